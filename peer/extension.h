// The extension protocol: extended handshakes, peer exchange and the metadata download of
// torrents opened from a magnet link.
#pragma once

#include <cstdint>

#include "peer/peer.h"

namespace kelvara {

// The largest info dictionary accepted from peers.
inline constexpr std::int64_t max_metadata_size = 16 << 20;

// One extended message in the peer's payload (extended id, then a bencoded dictionary).
void on_extended(peer& p);
// Checks the assembled metadata, or asks this peer for the next block it was not asked for.
void metadata_step(peer& p);
bool request_metadata(peer& p, std::uint32_t block);

}  // namespace kelvara
