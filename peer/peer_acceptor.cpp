#include "peer/peer_acceptor.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>

#include "engine/clock.h"
#include "peer/peer.h"
#include "peer/peer_port.h"
#include "peer/trust.h"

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

constexpr std::uint8_t utp_version = 1;
constexpr std::uint8_t utp_syn = 4, utp_reset = 3;

int utp_socket(std::uint16_t port) {
    int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        int off = 0;
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        any.sin6_addr = in6addr_any;
        any.sin6_port = htons(port);
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0 &&
            ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0)
            return fd;
        ::close(fd);
    }
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0) return fd;
    ::close(fd);
    return -1;
}

peer_acceptor* instance = nullptr;

}  // namespace

std::optional<std::array<std::uint8_t, 20>> utp_reset_for(const std::uint8_t* packet,
                                                          std::size_t length,
                                                          std::uint32_t now_us) {
    if (length < 20 || packet[0] != ((utp_syn << 4) | utp_version)) return std::nullopt;
    std::array<std::uint8_t, 20> reset{};
    reset[0] = (utp_reset << 4) | utp_version;
    // The SYN's connection id is the one its sender receives on; its sequence number is acked.
    reset[2] = packet[2];
    reset[3] = packet[3];
    for (int i = 0; i < 4; ++i)
        reset[4 + i] = static_cast<std::uint8_t>(now_us >> (24 - 8 * i));
    reset[18] = packet[16];
    reset[19] = packet[17];
    return reset;
}

utp_refuser::utp_refuser(std::uint16_t port) : sock(utp_socket(port)) {}

void utp_refuser::onread() {
    for (int i = 0; i < 64; ++i) {
        std::uint8_t packet[1500];
        sockaddr_storage from{};
        socklen_t from_length = sizeof from;
        const ssize_t n = ::recvfrom(socket, packet, sizeof packet, 0,
                                     reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n < 0) return;
        const auto reset = utp_reset_for(packet, static_cast<std::size_t>(n),
                                         static_cast<std::uint32_t>(monotonic_us()));
        if (reset)
            ::sendto(socket, reset->data(), reset->size(), 0, reinterpret_cast<sockaddr*>(&from),
                     from_length);
    }
}

peer_acceptor& get_peer_acceptor() {
    if (instance) return *instance;
    const peer_port_choice choice = choose_peer_port();
    instance = new peer_acceptor(true, choice.first);
    const std::uint16_t port = instance->local_port();
    if (choice.first != 0 && port != choice.first) {
        std::cout.flush();
        std::cerr << "peer port " << choice.first << " cannot be had"
                  << (choice.given ? "" : " again") << "; listening on " << port << std::endl;
    }
    if (choice.keep && (choice.given || port != choice.first) && !keep_peer_port(port)) {
        std::cout.flush();
        std::cerr << "peer port: cannot keep " << port << " in " << peer_port_path() << std::endl;
    }
    return *instance;
}

void refuse_utp_on_peer_port() {
    static bool tried = false;
    if (tried || !instance) return;
    tried = true;
    // Without it uTP peers only reach this process later, over TCP after their timeout.
    auto* refuser = new utp_refuser(instance->local_port());
    if (refuser->socket < 0) delete refuser;
}

std::uint16_t listen_port_if_listening() {
    return instance ? instance->local_port() : 0;
}

}  // namespace kelvara
