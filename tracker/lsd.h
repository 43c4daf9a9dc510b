// Local service discovery (BEP 14): peers of the same torrents on the same network, found with
// no tracker and no DHT.
//
// A socket on UDP port 6771 of every interface (address and port reuse on, so that other
// programs and other Kelvaras share it) joins the multicast group 239.192.152.143, and an
// IPv6-only one joins [ff15::efc0:988f], each on the interface the system routes the group
// through; either runs without the other. Every torrent is
// announced to both groups when it is added and then every `lsd_interval` seconds (a magnet
// link that gains its metadata keeps the times it had), several torrents to a datagram:
//
//     BT-SEARCH * HTTP/1.1\r\nHost: 239.192.152.143:6771\r\nPort: PEER_PORT\r\n
//     Infohash: 40 HEX\r\n ... cookie: COOKIE\r\n\r\n\r\n
//
// COOKIE is drawn once per process, so that its own announces, which come back to it, are
// ignored. An announce heard names the sender's torrents: for each torrent this process has,
// the datagram's source address with the Port header's port becomes a candidate through
// add_peers (source "local peer ADDRESS", under the address rules of address_filter.h: never
// this process's own ports on its own addresses, so never the HTTP server). A private torrent
// (its info dictionary's "private" is 1) is neither announced nor takes peers from here; a
// magnet link's torrent whose metadata has not come yet is not known to be private, and is
// announced and takes peers as any other.
//
// Limits on what is heard (parse_lsd_search): a datagram of at most `lsd_max_datagram` bytes
// (a longer one is dropped whole), at most `lsd_max_lines` header lines, at most
// `lsd_max_hashes` info hashes, a cookie of at most `lsd_max_cookie` characters; at most 64
// datagrams are read in one pass. KELVARA_LSD=off: no socket, nothing sent.
//
// Log lines on standard output: "lsd: listening on 239.192.152.143:6771" and "lsd: listening on
// [ff15::efc0:988f]:6771" as each socket starts, "lsd: peer ADDRESS:PORT for HASH" the first time
// an endpoint that may be dialled is heard for a torrent. A socket that cannot be made (no
// multicast route yet, say) is tried again every minute; when neither can be had at first,
// that is one line on the error stream, as is, once, an announce that could go out on neither.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/digest.h"

namespace kelvara {

struct torrent;

inline constexpr std::uint16_t lsd_port = 6771;
inline constexpr const char* lsd_group4 = "239.192.152.143";
inline constexpr const char* lsd_group6 = "ff15::efc0:988f";
inline constexpr std::int64_t lsd_interval = 60;
inline constexpr std::size_t lsd_max_datagram = 1400;
inline constexpr std::size_t lsd_max_lines = 24;
inline constexpr std::size_t lsd_max_hashes = 16;
inline constexpr std::size_t lsd_max_cookie = 64;
// Info hashes put into one announce of ours.
inline constexpr std::size_t lsd_hashes_per_datagram = 8;

// One announce as heard.
struct lsd_search {
    std::uint16_t port = 0;      // host byte order, 1..65535
    std::vector<digest> hashes;  // distinct, none all zeros
    std::string cookie;          // empty when the datagram has none
};

// The announce in `datagram`, or nothing when it is none: not a "BT-SEARCH * HTTP/1.1" request
// (the method and version in any case), lines not ended by CRLF (or LF), no end of the header,
// a header line without a colon, more than `lsd_max_lines` lines, no Port header or more than
// one, a port that is not 1..65535 in decimal digits, no usable Infohash, more than
// `lsd_max_hashes` of them, or a cookie longer than `lsd_max_cookie`. Header names are matched
// in any case; an Infohash that is not 40 hex digits is skipped, as is one all zeros. What
// follows the header's end is ignored.
std::optional<lsd_search> parse_lsd_search(std::string_view datagram);

// The announce of `hashes` (at most lsd_hashes_per_datagram) to the group `host` ("A.B.C.D" or
// "[ADDR]") from a peer listening on `port`.
std::string lsd_message(std::string_view host, std::uint16_t port,
                        const std::vector<digest>& hashes, std::string_view cookie);

// Which torrents are announced at `now`: those not announced yet and those whose last announce
// is `lsd_interval` seconds ago or more (a clock set back by more than that counts as due);
// never one that lsd_allowed refuses (a torrent whose metadata is not laid out yet is due once
// it is). Notes them as announced at `now`. The schedule forgets torrents no
// longer in the list.
class lsd_schedule {
  public:
    std::vector<torrent*> due(const std::vector<torrent*>& list, std::int64_t now);

  private:
    std::vector<std::pair<torrent*, std::int64_t>> last_;
};

// Whether a torrent takes part: its layout says it is not private, or it has no metadata yet.
bool lsd_allowed(torrent& t);

// The pump's step, every pass: makes the sockets on its first call (unless KELVARA_LSD=off)
// and once a second sends the announces that are due. The sockets are registry sockets: the
// pump reads them as it reads every other.
void lsd_step();
// Whether the IPv4 socket runs.
bool lsd_running();

}  // namespace kelvara
