// The listening socket for incoming peer connections: all interfaces, IPv6 and IPv4 on one
// dual-stack socket (IPv4 alone where the system has no IPv6), a random port in 1000..33767,
// one per process, created on first use and kept for the life of the process.
#pragma once

#include <cstdint>

#include "engine/socket.h"

namespace kelvara {

class peer_acceptor : public acceptor {
  public:
    using acceptor::acceptor;
    // "peer accepted", then a peer for every connection waiting (at most 64 per event).
    void onread() override;
};

// The peer acceptor, created now if it does not exist yet. Throws std::runtime_error
// "bind() failed: " + why, or "listen() failed", when it cannot be created; the next call tries
// again.
peer_acceptor& get_peer_acceptor();

// The port of the peer acceptor when it exists (host byte order), else 0; creates nothing.
std::uint16_t listen_port_if_listening();

// The port peers connect to, host byte order.
inline std::uint16_t listen_port() {
    return get_peer_acceptor().local_port();
}

}  // namespace kelvara
