// Loopback helpers for the engine tests: real TCP sockets on 127.0.0.1 and a bounded loop of
// pump passes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/pump.h"

namespace kelvara::testing {

inline std::uint32_t loopback() {
    return htonl(INADDR_LOOPBACK);
}

// A listening socket on 127.0.0.1 with a port of the system's choice; returns {fd, port}.
inline std::pair<int, std::uint16_t> listen_loopback() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = loopback();
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 128);
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return {fd, ntohs(a.sin_port)};
}

// A connected pair of plain blocking TCP sockets: {client, accepted}.
inline std::pair<int, int> tcp_pair() {
    auto [listener, port] = listen_loopback();
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = loopback();
    a.sin_port = htons(port);
    ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int accepted = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    return {client, accepted};
}

// A loopback port on which nothing listens.
inline std::uint16_t closed_port() {
    auto [fd, port] = listen_loopback();
    ::close(fd);
    return port;
}

inline void send_text(int fd, std::string_view text) {
    ::send(fd, text.data(), text.size(), 0);
}

// Waits until the descriptor has input (bounded), so that the next poll sees it.
inline void wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 2000);
}

// Up to n bytes from a blocking socket: what arrives within two seconds, or less at its end.
inline std::string read_text(int fd, std::size_t n) {
    std::string got;
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (got.size() < n && std::chrono::steady_clock::now() < limit) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[256];
        ssize_t k = ::recv(fd, buffer, std::min(sizeof buffer, n - got.size()), 0);
        if (k <= 0) break;
        got.append(buffer, static_cast<std::size_t>(k));
    }
    return got;
}

// Runs passes until the condition holds or two seconds have gone by; true if it held.
inline bool pump_until(const std::function<bool()>& done) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        pump();
        ::poll(nullptr, 0, 2);
    }
    return true;
}

}  // namespace kelvara::testing
