// UDP trackers: one process-wide datagram socket serves every UDP tracker of every torrent.
//
// An announce is a connect request (sent by the announce step), the tracker's connect
// response (answered at once with the announce request) and the announce response, whose
// compact peers go to the torrent's candidates. Nothing is timed out or sent again: a lost
// datagram means no peers from that tracker until its next announce. The transaction id of
// every exchange is the torrent's index in `torrents`, written least significant byte first.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "engine/socket.h"

namespace kelvara {

struct torrent;

// A datagram longer than this is dropped whole.
inline constexpr std::size_t udp_datagram_capacity = 2072;

// An IPv4 address and port, both in network byte order.
struct udp_endpoint {
    std::uint32_t address;
    std::uint16_t port;
    auto operator<=>(const udp_endpoint&) const = default;
};

class udp_tracker : public sock {
  public:
    // An unbound datagram socket; the system binds it to an ephemeral port at the first send.
    udp_tracker();

    // Resolves host and sends the connect request to host:port (port in network byte order).
    // A host without an address sends nothing; a failed send is dropped. Throws
    // std::runtime_error when the torrent is not in `torrents`.
    void send_connect(torrent& t, const std::string& host, std::uint16_t port);

    // Takes one datagram. Only one whose sender and transaction id form a pair of `pending`
    // is read: a connect response (action 0) is answered with the announce request, an
    // announce response (1) adds the peers after its first 20 bytes, an error (3) writes
    // "udp_tracker::onread():" and its message to the error stream; other actions are ignored.
    void onread() override;

    // (tracker endpoint, transaction id) of every exchange under way. A pair joins when its
    // connect request is sent and leaves when the announce response or an error response for
    // it arrives, so a finished exchange accepts nothing more. A pair whose answer is lost
    // stays until the same tracker and torrent exchange again: at most one per tracker
    // endpoint and torrent.
    std::set<std::pair<udp_endpoint, std::uint32_t>> pending;
    // The pairs of `pending` whose connect response has been answered: each connect request
    // brings one announce request, so that a tracker that answers the announce request with
    // another connect response cannot make this side exchange datagrams without end.
    std::set<std::pair<udp_endpoint, std::uint32_t>> answered;
};

// The process-wide UDP tracker, created on first use and kept for the life of the process.
udp_tracker& get_udp_tracker();

}  // namespace kelvara
