// Web seeds: the HTTP and HTTPS servers a torrent's "url-list" names as sources of its bytes.
//
// Each web seed of a torrent whose layout is known gets at most `web_seed_links` connections
// (HTTP/1.1, kept open between requests; https through the TLS tunnel and its certificate
// checks). A connection asks for a run of consecutive pieces, up to `web_seed_run_bytes`, as
// range requests, one per file the run crosses (peer/web_seed_http.h). The pieces come in the
// order the block scheduler serves HTTP readers: the claimed readers' pieces first, in the order
// they claimed, then on from the most urgent reader's piece (from the first piece when nobody
// reads); pieces that peers were asked for only once nothing else is left, and never a piece
// another connection of a web seed fetches. While web seeds fetch a piece, peers are not asked
// for it (`web_seed_pieces`).
//
// Every piece is hashed as it arrives, before anything of it is written: a piece that hashes
// right is written, becomes present and is withdrawn from every peer's requests; one that does
// not is never written. A web seed is dropped, with one line on the error stream ("web seed
// URL: dropped: REASON"), when a piece it sent fails its hash, it answers anything but the
// exact range asked (an HTTP error, another range, a body cut short or compressed, a head of
// more than max_response_head bytes), it redirects more than max_redirects times for one
// request or to anything but http(s), to this process itself, or from a host not on loopback
// to a loopback address (the peer address rules, peer/address_filter.h), or it sends nothing
// for `web_seed_silence_seconds` (or connects in no less). A dropped web seed is tried again
// after 30 s, twice as long after each drop in a row, up to an hour; a run delivered whole
// starts the count again. Its pieces go back to the others at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "torrent/torrent.h"

namespace kelvara {

inline constexpr std::size_t web_seed_links = 2;
inline constexpr std::uint64_t web_seed_run_bytes = 4 << 20;
inline constexpr std::int64_t web_seed_silence_seconds = 20;
inline constexpr std::int64_t web_seed_first_retry_seconds = 30;
inline constexpr std::int64_t web_seed_last_retry_seconds = 3600;
// A piece longer than this is not fetched from web seeds (each connection holds one piece).
inline constexpr std::uint32_t web_seed_max_piece = 32 << 20;

// The web seeds of a torrent as status.json shows them: the URL, the state ("connecting",
// "fetching", "idle", or "dropped: " + the reason) and the verified bytes it delivered.
struct web_seed_state {
    std::string url;
    std::string state;
    std::uint64_t downloaded = 0;
};
std::vector<web_seed_state> web_seed_states(const torrent& t);

// One pass's work: new runs for idle connections, and the end of silent ones.
void web_seed_step();

// Connections to web seeds alive (for tests).
std::size_t web_seed_connections_live();

}  // namespace kelvara
