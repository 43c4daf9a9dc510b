// Local service discovery in the engine: the multicast sockets, what they hear, and the
// announces sent once a minute.
#include "tracker/lsd.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <random>
#include <set>
#include <utility>

#include "engine/address.h"
#include "engine/clock.h"
#include "engine/pump.h"
#include "engine/socket.h"
#include "peer/candidates.h"
#include "peer/peer_acceptor.h"
#include "torrent/torrent.h"

namespace kelvara {

namespace {

constexpr int datagrams_per_event = 64;
constexpr std::int64_t start_retry = 60;
// Endpoints whose first announce has been logged; once full, it starts again.
constexpr std::size_t max_logged = 1024;

void heard(const lsd_search& search, const ip_address& from);

class lsd_socket : public sock {
  public:
    explicit lsd_socket(bool v6) : sock(kind::datagram, v6 ? AF_INET6 : AF_INET), v6_(v6) {}
    // Binds to port 6771 of every interface and joins the group; the reason when it cannot.
    const char* open();
    void onread() override;
    // False with errno set when the datagram could not go.
    bool send(const std::string& datagram);

  private:
    bool v6_;
};

const char* lsd_socket::open() {
    if (socket < 0) return "no socket";
    int one = 1;
    (void)::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#ifdef SO_REUSEPORT
    (void)::setsockopt(socket, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
#endif
    if (v6_) {
        if (::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0)
            return "IPV6_V6ONLY";
        sockaddr_in6 local{};
        local.sin6_family = AF_INET6;
        local.sin6_addr = in6addr_any;
        local.sin6_port = htons(lsd_port);
        if (::bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return "bind";
        ipv6_mreq join{};
        (void)::inet_pton(AF_INET6, lsd_group6, &join.ipv6mr_multiaddr);
        if (::setsockopt(socket, IPPROTO_IPV6, IPV6_JOIN_GROUP, &join, sizeof join) != 0)
            return "IPV6_JOIN_GROUP";
        (void)::setsockopt(socket, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &one, sizeof one);
        (void)::setsockopt(socket, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &one, sizeof one);
        return nullptr;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = INADDR_ANY;
    local.sin_port = htons(lsd_port);
    if (::bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return "bind";
    ip_mreq join{};
    (void)::inet_pton(AF_INET, lsd_group4, &join.imr_multiaddr);
    join.imr_interface.s_addr = INADDR_ANY;
    if (::setsockopt(socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0)
        return "IP_ADD_MEMBERSHIP";
    // Other Kelvaras and clients on this machine hear it too; the network beyond the link not.
    unsigned char loop = 1, ttl = 1;
    (void)::setsockopt(socket, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    (void)::setsockopt(socket, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    return nullptr;
}

bool lsd_socket::send(const std::string& datagram) {
    sockaddr_storage to{};
    socklen_t length = 0;
    if (v6_) {
        auto& six = reinterpret_cast<sockaddr_in6&>(to);
        six.sin6_family = AF_INET6;
        (void)::inet_pton(AF_INET6, lsd_group6, &six.sin6_addr);
        six.sin6_port = htons(lsd_port);
        length = sizeof six;
    } else {
        auto& four = reinterpret_cast<sockaddr_in&>(to);
        four.sin_family = AF_INET;
        (void)::inet_pton(AF_INET, lsd_group4, &four.sin_addr);
        four.sin_port = htons(lsd_port);
        length = sizeof four;
    }
    return ::sendto(socket, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&to),
                    length) == static_cast<ssize_t>(datagram.size());
}

void lsd_socket::onread() {
    // One byte more than the longest datagram taken, so that a longer one shows as truncated.
    char buffer[lsd_max_datagram + 1];
    for (int i = 0; i < datagrams_per_event; ++i) {
        sockaddr_storage remote{};
        iovec part{buffer, sizeof buffer};
        msghdr message{};
        message.msg_name = &remote;
        message.msg_namelen = sizeof remote;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        const ssize_t n = ::recvmsg(socket, &message, MSG_DONTWAIT);
        if (n < 0) return;
        if (message.msg_flags & MSG_TRUNC) continue;
        std::optional<lsd_search> search =
            parse_lsd_search(std::string_view(buffer, static_cast<std::size_t>(n)));
        if (!search) continue;
        ip_address from;
        if (remote.ss_family == AF_INET6) {
            from = ip_address::from_bytes(&reinterpret_cast<const sockaddr_in6&>(remote).sin6_addr);
        } else if (remote.ss_family == AF_INET) {
            from = reinterpret_cast<const sockaddr_in&>(remote).sin_addr.s_addr;
        } else {
            continue;
        }
        heard(*search, from);
    }
}

struct service {
    bool enabled = true;
    bool told_socket = false;
    bool told_send = false;
    std::int64_t next_start = 0;
    std::int64_t last_second = -1;
    std::string cookie;
    lsd_socket* four = nullptr;
    lsd_socket* six = nullptr;
    lsd_schedule schedule;
    std::set<std::pair<digest, std::pair<ip_address, std::uint16_t>>> logged;
};

service& the() {
    static service* s = [] {
        auto* made = new service;
        const char* off = std::getenv("KELVARA_LSD");
        made->enabled = !(off && std::string(off) == "off");
        std::random_device random;
        char text[9];
        std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(random()));
        made->cookie = text;
        return made;
    }();
    return *s;
}

void heard(const lsd_search& search, const ip_address& from) {
    service& s = the();
    if (search.cookie == s.cookie) return;  // our own, back from the group
    for (const digest& hash : search.hashes) {
        torrent* t = find_torrent(hash);
        if (!t || !lsd_allowed(*t)) continue;
        std::string entry;
        const std::uint16_t port = htons(search.port);
        if (from.is_v4()) {
            const std::uint32_t a = from.v4();
            entry.append(reinterpret_cast<const char*>(&a), 4);
            entry.append(reinterpret_cast<const char*>(&port), 2);
            add_peers(*t, entry, peer_source::local_peer(from));
        } else {
            entry.append(reinterpret_cast<const char*>(from.bytes.data()), 16);
            entry.append(reinterpret_cast<const char*>(&port), 2);
            add_peers6(*t, entry, peer_source::local_peer(from));
        }
        // Refused endpoints (this process, say) are reported by the candidates, once.
        if (refusal(from, port, peer_source::local_peer(from))) continue;
        if (s.logged.size() >= max_logged) s.logged.clear();
        if (s.logged.insert({hash, {from, port}}).second)
            std::cout << "lsd: peer " << endpoint_text(from, port) << " for " << hex_encode(hash)
                      << '\n';
    }
}

// Opens the group socket of one family that is missing; the reason when it cannot.
std::string open_socket(lsd_socket*& slot, bool v6) {
    auto* made = new lsd_socket(v6);
    if (const char* why = made->open()) {
        const int error = errno;
        delete made;
        return std::string(why) + ": " + std::strerror(error);
    }
    slot = made;
    std::cout << "lsd: listening on "
              << (v6 ? "[" + std::string(lsd_group6) + "]" : std::string(lsd_group4)) << ":"
              << lsd_port << '\n';
    return {};
}

// The sockets that are missing, tried again every `start_retry` seconds: a network that comes
// up later (no multicast route yet, say) is joined then.
void start(service& s, std::int64_t now) {
    if (now < s.next_start) return;
    s.next_start = now + start_retry;
    std::string why4, why6;
    if (!s.four) why4 = open_socket(s.four, false);
    if (!s.six) why6 = open_socket(s.six, true);
    if ((s.four || s.six) || s.told_socket) return;
    std::cout.flush();
    std::cerr << "lsd: no socket on UDP port " << lsd_port << " (" << why4 << "; IPv6: " << why6
              << "); tried again every minute" << std::endl;
    s.told_socket = true;
}

void announce(service& s, std::int64_t now) {
    if (torrents.empty()) return;
    // The peer port that the announces name, made now if no tracker or DHT has asked for it.
    std::uint16_t port = 0;
    try {
        port = listen_port();
    } catch (const std::exception&) {
        return;  // tried again in a second, as every user of the port does
    }
    std::vector<torrent*> due = s.schedule.due(torrents, now);
    bool failed = false;
    int error = 0;
    for (std::size_t at = 0; at < due.size(); at += lsd_hashes_per_datagram) {
        std::vector<digest> hashes;
        for (std::size_t i = at; i < std::min(due.size(), at + lsd_hashes_per_datagram); ++i)
            hashes.push_back(due[i]->info_hash);
        const bool sent4 = s.four && s.four->send(lsd_message(lsd_group4, port, hashes, s.cookie));
        if (s.four && !sent4) error = errno;
        const std::string host6 = "[" + std::string(lsd_group6) + "]";
        const bool sent6 = s.six && s.six->send(lsd_message(host6, port, hashes, s.cookie));
        if (s.six && !sent6 && error == 0) error = errno;
        if (!sent4 && !sent6) failed = true;
    }
    if (failed && !s.told_send) {
        std::cout.flush();
        std::cerr << "lsd: announces cannot be sent (" << std::strerror(error) << ")" << std::endl;
        s.told_send = true;
    }
}

}  // namespace

void lsd_step() {
    service& s = the();
    if (!s.enabled) return;
    const std::int64_t now = pump_clock();
    if (now == s.last_second) return;
    s.last_second = now;
    if (!s.four || !s.six) start(s, now);
    if (s.four || s.six) announce(s, now);
}

bool lsd_running() {
    return the().four != nullptr;
}

}  // namespace kelvara
