// UDP trackers: one process-wide datagram socket serves every UDP tracker of every torrent.
//
// An announce is an exchange of two requests once the tracker's name is resolved: the connect
// request, whose connect response is answered at once with the announce request, whose
// announce response brings compact peers for the torrent's candidates. Every request carries a
// transaction id of its own, drawn from the system's random source, and takes one reply: only
// a datagram from the request's endpoint that carries its id is read. A request that has no
// reply is sent again after 15 * 2^n seconds (n = 0, 1, ..., BEP 15), `udp_tries` times in all;
// then the exchange ends with one line on the error stream.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/socket.h"
#include "tracker/tracker_list.h"

namespace kelvara {

struct torrent;

// A datagram longer than this is dropped whole.
inline constexpr std::size_t udp_datagram_capacity = 2072;
// How often a request goes out at most, and how long the first one waits for its reply.
inline constexpr unsigned udp_tries = 2;
inline constexpr std::int64_t udp_first_wait = 15;

// An IPv4 address and port, both in network byte order.
struct udp_endpoint {
    std::uint32_t address;
    std::uint16_t port;
    auto operator<=>(const udp_endpoint&) const = default;
};

// How long request number `sent` (1, 2, ...) waits for its reply: 15 * 2^(sent - 1) seconds.
constexpr std::int64_t udp_wait(unsigned sent) {
    return udp_first_wait << (sent - 1);
}

// 32 bits from the system's random source.
std::uint32_t random_transaction_id();

class udp_tracker : public sock {
  public:
    // An unbound datagram socket; the system binds it to an ephemeral port at the first send.
    udp_tracker();

    // Resolves host (resolver.h), then sends the connect request to host:port (port in network
    // byte order); an exchange under way between the same tracker and torrent ends first. A
    // host without an address sends nothing; a failed send counts as sent (the request goes
    // again after its wait). The ticket is held until the exchange ends.
    // REQUIRES: the object outlives the name lookup (the process-wide one lives for ever).
    void send_connect(torrent& t, const std::string& host, std::uint16_t port,
                      announce_ticket ticket = nullptr, announce_options options = {});

    // Takes one datagram. A connect response (action 0) to a connect request is answered with
    // the announce request, an announce response (1) to an announce request adds the peers
    // after its first 20 bytes (and gives its interval, bytes 8-11, to the options' entry), an
    // error (3) writes "udp_tracker::onread():" and its message
    // to the error stream and ends the exchange; anything else is ignored.
    void onread() override;

    // Sends again each request whose wait is over at `now` (pump clock), and ends the
    // exchanges whose last request has waited in vain.
    void expire(std::int64_t now);

    struct exchange {
        torrent* owner;
        udp_endpoint tracker;
        bool announcing;          // the connect response has come: the announce request is out
        unsigned sent;            // how often the current request has gone out
        std::int64_t next_check;  // when it goes again, or the exchange ends
        std::vector<std::uint8_t> request;
        announce_ticket ticket;
        // The event goes in the announce request (1 completed, 3 stopped; else 0).
        announce_options options = {};
    };
    // The exchanges under way by the transaction id of their current request.
    std::map<std::uint32_t, exchange> exchanges;

  private:
    void start(torrent& t, const udp_endpoint& to, announce_ticket ticket,
               announce_options options);
    std::uint32_t unused_transaction_id() const;
    void send(exchange& e, std::int64_t now);
    void answer_connect(std::uint32_t id, const std::uint8_t* response);
};

// The process-wide UDP tracker, created on first use and kept for the life of the process.
udp_tracker& get_udp_tracker();
// The same, or null before its first use.
udp_tracker* existing_udp_tracker();

}  // namespace kelvara
