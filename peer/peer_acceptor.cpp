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

peer_acceptor& get_peer_acceptor() {
    static peer_acceptor* instance = nullptr;
    if (!instance) instance = new peer_acceptor();
    return *instance;
}

}  // namespace kelvara
