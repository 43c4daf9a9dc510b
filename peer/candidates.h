// A torrent's peer addresses to try, learned from trackers and peer exchange.
//
// The list holds at most `max_candidates` entries, one per address, and takes at most
// `max_peers_per_message` from one tracker answer or peer-exchange message: a long list (a
// tracker answering a megabyte of addresses) cannot fill it alone. One source (a tracker, or
// a peer by exchange) holds at most `max_candidates_per_source` of its entries. When a new
// entry finds no room, it replaces an older entry: first one that was dialled and never
// reached, then one never dialled, then any, oldest first each time, and among the source's
// own entries when the source holds its share. Entries this side must not dial
// (address_filter.h) never enter; what one source had refused is written once per source as
// one line on the error stream.
#pragma once

#include <cstddef>
#include <string_view>

#include "peer/address_filter.h"
#include "torrent/torrent.h"

namespace kelvara {

inline constexpr std::size_t max_candidates = 999;
inline constexpr std::size_t max_peers_per_message = 200;
inline constexpr std::size_t max_candidates_per_source = max_candidates / 2;

// Appends the compact entries (4 bytes address, 2 bytes port, network order) to the torrent's
// candidates. An address already listed moves to the end with its newest port and source. A
// remainder of fewer than 6 bytes is ignored.
void add_peers(torrent& t, std::string_view compact, const peer_source& from);
// The same for compact IPv6 entries (BEP 7: 16 bytes address, 2 bytes port): a tracker's
// "peers6", a peer's "added6". An IPv4-mapped entry is that IPv4 address. A remainder of fewer
// than 18 bytes is ignored.
void add_peers6(torrent& t, std::string_view compact, const peer_source& from);

}  // namespace kelvara
