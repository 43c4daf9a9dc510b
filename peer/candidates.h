// A torrent's peer addresses to try, learned from trackers and peer exchange.
//
// The list holds at most `max_candidates` entries, one per address and port (peers sharing an
// address are all kept), and takes at most
// `max_peers_per_message` from one tracker answer or peer-exchange message: a long list (a
// tracker answering a megabyte of addresses) cannot fill it alone. One source (a tracker, or
// a peer by exchange) holds at most `max_candidates_per_source` of its entries. When a new
// entry finds no room, it replaces an older entry: first one that was dialled and never
// reached, then one never dialled, then any, oldest first each time, and among the source's
// own entries when the source holds its share. Entries this side must not dial
// (address_filter.h) never enter; what one source had refused is written once per source as
// one line on the error stream.
//
// A candidate dialled whose connection ends before the peer announced a piece (the connect
// failed, or the peer closed before its bitfield or first have) waits before the next dial:
// 5 s after the first failure, doubling with each failure in a row up to 10 min. The
// `max_candidate_failures`th failure in a row removes it. A connection on which the peer
// announced a piece clears the count, and the candidate is dialled again as it comes round;
// unless the peer closed it before a block passed either way: a peer that closes right after
// the handshake (a seeder meeting a seeder, a peer without room) counts as a failure too.
// A candidate that announced every piece on a connection is known as a seeder from then on,
// and a torrent that has every piece does not dial it (peer/policy.cpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "peer/address_filter.h"
#include "torrent/torrent.h"

namespace kelvara {

inline constexpr std::size_t max_candidates = 999;
inline constexpr std::size_t max_peers_per_message = 200;
inline constexpr std::size_t max_candidates_per_source = max_candidates / 2;

inline constexpr std::int64_t candidate_first_wait = 5;
inline constexpr std::int64_t candidate_longest_wait = 600;
inline constexpr unsigned max_candidate_failures = 10;

// The wait after `failures` (1, 2, ...) failed attempts in a row: 5, 10, 20, ... 320, then
// 600 s from the eighth on; none before the first.
constexpr std::int64_t candidate_wait(unsigned failures) {
    if (failures == 0) return 0;
    return failures >= 8 ? candidate_longest_wait
                         : std::min(candidate_longest_wait, candidate_first_wait << (failures - 1));
}

// Appends the compact entries (4 bytes address, 2 bytes port, network order) to the torrent's
// candidates. An endpoint already listed moves to the end with its newest source, keeping its
// failures and wait. A remainder of fewer than 6 bytes is ignored.
void add_peers(torrent& t, std::string_view compact, const peer_source& from);
// The same for compact IPv6 entries (BEP 7: 16 bytes address, 2 bytes port): a tracker's
// "peers6", a peer's "added6". An IPv4-mapped entry is that IPv4 address. A remainder of fewer
// than 18 bytes is ignored.
void add_peers6(torrent& t, std::string_view compact, const peer_source& from);

// Whether the candidate may be dialled at `now` (wall-clock seconds): it waits for no retry.
inline bool candidate_due(const peer_endpoint& c, std::int64_t now) {
    // A clock set back by more than the longest wait restarts the wait.
    return c.retry_at <= now || c.retry_at - now > candidate_longest_wait;
}

// A connection dialled to `to` has ended at `now`; `reached` says whether it counts as
// reached (the peer announced a piece, and did not close before a block passed), `seed` whether
// the peer announced every piece. Clears or counts the candidate's failures (see above) and
// notes a seeder; nothing happens when `to` is not listed.
void candidate_ended(torrent& t, const peer_address& to, bool reached, bool seed, std::int64_t now);
// A peer that dialled in, listening at `to`, announced every piece: the candidate at `to`,
// where listed, is known as a seeder.
void note_seed(torrent& t, const peer_address& to);

}  // namespace kelvara
