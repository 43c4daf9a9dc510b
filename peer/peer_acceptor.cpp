#include "peer/peer_acceptor.h"

#include "peer/peer.h"
#include "peer/trust.h"

#include <iostream>

namespace kelvara {

void peer_acceptor::onread() {
    std::cout << "peer accepted" << '\n';
    // Every connection waiting, up to a bound per event: one per pass lets a burst of them
    // overflow the system's queue.
    constexpr int most_per_event = 64;
    for (int i = 0; i < most_per_event; ++i) {
        int fd = accept_socket();
        if (fd < 0) return;  // nothing (more) was waiting, or no descriptor for it
        // A banned peer is let go before it says anything.
        auto* p = new peer(fd);
        if (banned_address(p->remote_address)) delete p;
    }
}

namespace {

peer_acceptor* instance = nullptr;

}  // namespace

peer_acceptor& get_peer_acceptor() {
    if (!instance) instance = new peer_acceptor(true);
    return *instance;
}

std::uint16_t listen_port_if_listening() {
    return instance ? instance->local_port() : 0;
}

}  // namespace kelvara
