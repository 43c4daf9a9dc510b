#include "peer/peer_acceptor.h"

#include "peer/peer.h"

#include <iostream>

namespace kelvara {

void peer_acceptor::onread() {
    std::cout << "peer accepted" << '\n';
    int fd = accept_socket();
    if (fd < 0) return;  // nothing was waiting after all
    new peer(fd);
}

namespace {

peer_acceptor* instance = nullptr;

}  // namespace

peer_acceptor& get_peer_acceptor() {
    if (!instance) instance = new peer_acceptor();
    return *instance;
}

std::uint16_t listen_port_if_listening() {
    return instance ? instance->local_port() : 0;
}

}  // namespace kelvara
