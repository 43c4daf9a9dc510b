// The extension protocol: extended handshakes, peer exchange and the metadata download of
// torrents opened from a magnet link.
#pragma once

#include <cstdint>

#include "peer/peer.h"

namespace kelvara {

// The largest info dictionary accepted from peers.
inline constexpr std::int64_t max_metadata_size = 16 << 20;

// The metadata buffer takes its size from one peer's extended handshake. Only peers that gave
// that size (or none) are asked for its blocks, and each block is taken from the first peer
// that sends it whole. Metadata whose hash fails is discarded together with its size, and the
// next size comes from another peer; a peer that alone delivered metadata that failed is never
// asked again, and after a failure shared by several peers the blocks come from the size's
// peer alone. When no block has come for `metadata_stall_seconds`, the buffer is discarded as
// well and the peer that gave its size is passed over for `metadata_rest_seconds`.
inline constexpr std::int64_t metadata_stall_seconds = 15;
inline constexpr std::int64_t metadata_rest_seconds = 60;

// One extended message in the peer's payload (extended id, then a bencoded dictionary).
void on_extended(peer& p);
// Checks the assembled metadata, or asks this peer for the next block it was not asked for.
void metadata_step(peer& p);
bool request_metadata(peer& p, std::uint32_t block);

}  // namespace kelvara
