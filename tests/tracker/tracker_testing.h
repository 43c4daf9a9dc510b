// Helpers of the tracker tests: torrents of their own, tracker stand-ins on loopback sockets,
// and keeping the process-wide tracker list from announcing entries of earlier tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/peer_id.h"
#include "engine/address.h"
#include "engine/loopback.h"
#include "engine/pump.h"
#include "engine/registry.h"
#include "peer/peer_acceptor.h"
#include "torrent/torrent.h"
#include "tracker/http_tracker.h"
#include "tracker/tracker_list.h"

namespace kelvara::testing {

// A new torrent record with an info hash of its own (derived from a counter unless given).
inline torrent& new_torrent(std::string hex = "") {
    static unsigned counter = 0;
    if (hex.empty()) {
        char text[41];
        std::snprintf(text, sizeof text, "5eed%036x", ++counter);
        hex = text;
    }
    return open_torrent(hex);
}

// A torrent whose metadata is known: one file of 100000 bytes in pieces of 32768 (the last
// one 1696 bytes), a name of its own, and no piece yet.
inline constexpr std::uint64_t sized_torrent_length = 100000;
inline torrent& new_sized_torrent() {
    static unsigned counter = 0;
    const std::string name = "sized-" + std::to_string(++counter) + ".bin";
    const std::string info = "d6:lengthi100000e4:name" + std::to_string(name.size()) + ":" + name +
                             "12:piece lengthi32768e6:pieces80:" + std::string(80, 'h') + "e";
    torrent& t = open_torrent_bytes("d4:info" + info + "e");
    info_of(t);
    return t;
}

// How far along a torrent is, as an announce tells it, and what it should say.
struct figures_case {
    const char* name;
    bool metadata;                      // else a bare info hash
    std::vector<std::uint32_t> pieces;  // verified pieces
    std::uint64_t uploaded, downloaded;
    std::uint64_t left;  // what the announce should say
};

inline const std::vector<figures_case>& figures_cases() {
    static const std::vector<figures_case> cases = {
        {"before the metadata", false, {}, 0, 0, unknown_left},
        {"empty", true, {}, 0, 0, sized_torrent_length},
        {"half", true, {0, 1}, 7, 65536, sized_torrent_length - 65536},
        {"the short last piece alone", true, {3}, 0, 1696, sized_torrent_length - 1696},
        {"complete", true, {0, 1, 2, 3}, 5'000'000'000, 100000, 0},
    };
    return cases;
}

// The torrent a case describes, its counters set.
inline torrent& torrent_for(const figures_case& c) {
    torrent& t = c.metadata ? new_sized_torrent() : new_torrent();
    for (std::uint32_t piece : c.pieces)
        t.pieces.settle(piece, true);
    t.uploaded = c.uploaded;
    t.downloaded = c.downloaded;
    return t;
}

inline std::size_t index_of(const torrent& t) {
    for (std::size_t i = 0; i < torrents.size(); ++i)
        if (torrents[i] == &t) return i;
    return std::numeric_limits<std::size_t>::max();
}

inline bool peer_acceptor_made = false;

// Test processes started in the same second share the generator's seed and so would draw the
// same listening port: each draws from a seed of its own, and again while the port is taken.
inline void make_peer_acceptor() {
    for (unsigned attempt = 0; attempt < 50 && !peer_acceptor_made; ++attempt) {
        seed_random(static_cast<std::uint32_t>(::getpid()) * 7919u + attempt);
        try {
            get_peer_acceptor();
            peer_acceptor_made = true;
        } catch (const std::exception&) {
        }
    }
}

// Entries of earlier tests are never due again.
inline void retire_trackers() {
    for (tracker_entry* e : tracker_list) {
        e->next_announce = std::numeric_limits<std::int64_t>::max();
        e->last_announce = 0;
        e->answered = false;
        e->completed_sent = true;
    }
}

// Some passes, for what must not happen: loopback delivers at once, so a datagram or segment
// sent before is seen by the first of them.
inline void settle(int passes = 10) {
    for (int i = 0; i < passes; ++i) {
        pump();
        ::poll(nullptr, 0, 2);
    }
}

inline std::size_t live_http_trackers() {
    std::size_t n = 0;
    for (file* object : socket_registry)
        n += dynamic_cast<http_tracker*>(object) != nullptr;
    return n;
}

inline bool readable_now(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

inline std::string endpoints_text(const std::vector<peer_endpoint>& list) {
    std::string text;
    for (const peer_endpoint& p : list)
        text += address_text(p.address) + ":" + std::to_string(ntohs(p.port)) + " ";
    return text;
}

// 6 bytes of a compact peer.
inline std::string compact_peer(const char* address, std::uint16_t port) {
    std::uint32_t a = inet_addr(address);
    std::uint16_t p = htons(port);
    std::string bytes(reinterpret_cast<const char*>(&a), 4);
    bytes.append(reinterpret_cast<const char*>(&p), 2);
    return bytes;
}

// A tracker stand-in's datagram socket on a loopback address of its choice.
struct udp_stand_in {
    explicit udp_stand_in(const char* address = "127.0.0.1") {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = inet_addr(address);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t length = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        port = a.sin_port;
    }
    ~udp_stand_in() { ::close(fd); }
    udp_stand_in(const udp_stand_in&) = delete;
    udp_stand_in& operator=(const udp_stand_in&) = delete;

    // The next datagram, pumping passes while waiting (bounded); remembers its sender.
    std::optional<std::string> receive() {
        if (!pump_until([&] { return readable_now(fd); })) return std::nullopt;
        std::string datagram(65536, '\0');
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ssize_t n = ::recvfrom(fd, datagram.data(), datagram.size(), 0,
                               reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) return std::nullopt;
        sender = from;
        datagram.resize(static_cast<std::size_t>(n));
        return datagram;
    }
    // To the sender of the last datagram received.
    void send(std::string_view datagram) {
        ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&sender),
                 sizeof sender);
    }

    int fd;
    std::uint16_t port;  // network byte order
    sockaddr_in sender{};
};

}  // namespace kelvara::testing
