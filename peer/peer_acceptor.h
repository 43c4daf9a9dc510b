// The listening socket for incoming peer connections: all interfaces, IPv6 and IPv4 on one
// dual-stack socket (IPv4 alone where the system has no IPv6), the port of peer_port.h or a
// random one in 1000..33767, one per process, created on first use and kept for the life of the
// process.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "engine/socket.h"

namespace kelvara {

class peer_acceptor : public acceptor {
  public:
    using acceptor::acceptor;
    // "peer accepted", then a peer for every connection waiting (at most 64 per event).
    void onread() override;
};

// Peers that speak uTP (BEP 29) try it first and wait seconds for an answer before dialling
// over TCP. A datagram socket on the acceptor's port answers each uTP connection request (a
// SYN) with a reset at once, so that such a peer dials the TCP port straight away; everything
// else that arrives there is dropped.
class utp_refuser : public sock {
  public:
    // Bound on every interface at `port` (IPv6 and IPv4 on one socket where the system has
    // IPv6); keeps socket -1 when the port cannot be had for datagrams.
    explicit utp_refuser(std::uint16_t port);
    // Answers the datagrams waiting (at most 64 per event).
    void onread() override;
};

// The reset that answers a uTP SYN of `length` bytes: version 1, the SYN's connection id, its
// sequence number acknowledged, `now_us` as the timestamp; nothing for anything else.
std::optional<std::array<std::uint8_t, 20>> utp_reset_for(const std::uint8_t* packet,
                                                          std::size_t length, std::uint32_t now_us);

// Where the DHT does not hold the peer port's datagrams (it is off), a utp_refuser takes them:
// made once, after the peer acceptor exists; nothing before it does. With the DHT on, its
// socket on the same port answers uTP requests with utp_reset_for.
void refuse_utp_on_peer_port();

// The peer acceptor, created now if it does not exist yet, on the port peer_port.h chooses
// (one line on the error stream when that port cannot be had). Throws
// std::runtime_error "bind() failed: " + why, or "listen() failed", when it cannot be created; the
// next call tries again.
peer_acceptor& get_peer_acceptor();

// The port of the peer acceptor when it exists (host byte order), else 0; creates nothing.
std::uint16_t listen_port_if_listening();

// The port peers connect to, host byte order.
inline std::uint16_t listen_port() {
    return get_peer_acceptor().local_port();
}

}  // namespace kelvara
