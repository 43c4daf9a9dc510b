// A torrent's peer addresses to try, learned from trackers and peer exchange.
#pragma once

#include <cstddef>
#include <string_view>

#include "torrent/torrent.h"

namespace kelvara {

inline constexpr std::size_t max_candidates = 999;

// Appends the compact entries (4 bytes address, 2 bytes port, network order) to the torrent's
// candidates. An address already listed moves to the end with its newest port; beyond 999
// entries the newest are dropped. A remainder of fewer than 6 bytes is ignored, and so is an
// entry naming this process (a loopback address with the listening port).
void add_peers(torrent& t, std::string_view compact);

}  // namespace kelvara
