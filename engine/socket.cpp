// The platform side of the socket family: descriptors, binding, listening and accepting.
#include "engine/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>

#include "common/peer_id.h"
#include "engine/message_box.h"
#include "engine/own_address.h"
#include "engine/pump.h"
#include "engine/registry.h"
#include "engine/wakeup.h"

namespace kelvara {

namespace {

// A short backlog (5, say) overflows the accept queue under load: connections beyond it are
// dropped and their clients try again only after a second, then three.
constexpr int listen_backlog = SOMAXCONN;

// The error a failed bind raises: "bind() failed: ", then why (a socket that could not even
// be made, for want of a descriptor, says so here too).
std::runtime_error bind_failed(int error) {
    return std::runtime_error(std::string("bind() failed: ") + std::strerror(error));
}

bool bind_to(int fd, std::uint32_t address, std::uint16_t port) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = address;
    local.sin_port = htons(port);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
}

// Every IPv6 and IPv4 address of the machine.
bool bind_any6(int fd, std::uint16_t port) {
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_addr = in6addr_any;
    local.sin6_port = htons(port);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
}

// A non-blocking stream socket for both families, or -1 where the system has no IPv6 (a
// kernel built or booted without it). Where IPv6 is only switched off on the interfaces, the
// socket still takes IPv4 connections.
int dual_stack_socket() {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int off = 0;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

file::file(int handle) : socket(handle) {
    socket_registry.add(this);
}

file::~file() {
    if (socket >= 0) {
        forget_socket(socket);
        ::close(socket);
    }
    socket_registry.remove(this);
}

sock::sock(int handle) : file(handle) {}

sock::sock(kind k, int family) {
    int type = (k == kind::stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;
    socket = ::socket(family, type, 0);
}

std::uint16_t sock::local_port() const {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
    if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(local).sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in&>(local).sin_port);
}

acceptor::acceptor(bool dual_stack, std::uint16_t first_choice)
    : sock(dual_stack ? dual_stack_socket() : -1) {
    const bool six = socket >= 0;
    if (!six) socket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket < 0) throw bind_failed(errno);
    const bool first_bound = first_choice != 0 && (six ? bind_any6(socket, first_choice)
                                                       : bind_to(socket, INADDR_ANY, first_choice));
    // Ports below 1024 need privileges here, and another process (another Kelvara started in
    // the same second draws the same numbers) may hold the port: such a draw is drawn again.
    constexpr int attempts = 64;
    for (int i = 0; !first_bound; ++i) {
        auto port = static_cast<std::uint16_t>(1000 + random_number());
        if (six ? bind_any6(socket, port) : bind_to(socket, INADDR_ANY, port)) break;
        bool redraw = (errno == EACCES && port < 1024) || errno == EADDRINUSE;
        if (!redraw || i == attempts) throw bind_failed(errno);
    }
    if (::listen(socket, listen_backlog) != 0) {
        message_box("listen() failed.");
        throw std::runtime_error("listen() failed");
    }
    own_port_ = local_port();
    note_own_port(own_port_, false);
}

acceptor::acceptor(std::uint32_t address, std::uint16_t port) : sock(kind::stream) {
    const int socket_error = errno;
    // Ours by design, also when another program holds it now.
    note_own_port(port, true);
    if (socket < 0) throw bind_failed(socket_error);
    int reuse = 1;
    if (setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0)
        message_box("setsockopt() failed.");
    if (!bind_to(socket, address, port)) throw bind_failed(errno);
    ::listen(socket, listen_backlog);
    own_port_ = local_port();
    note_own_port(own_port_, false);
}

acceptor::~acceptor() {
    forget_own_port(own_port_);
}

bool acceptor::wants_read() {
    return pump_clock() >= resume_at_;
}

int acceptor::accept_socket() {
    int fd = ::accept4(socket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
        reported_ = false;
        return fd;
    }
    const int error = errno;
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        // The connection stays queued and the socket readable: without the pause every pass
        // would try again at once, and the engine would spin.
        resume_at_ = pump_clock() + 1;
        if (!reported_) {
            std::cout.flush();
            std::cerr << "accept() on port " << local_port() << ": " << std::strerror(error)
                      << "; accepting again each second" << std::endl;
            reported_ = true;
        }
    }
    return -1;
}

}  // namespace kelvara
