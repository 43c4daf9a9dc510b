// The platform side of own_address.h: the interface list from getifaddrs.
#include "engine/own_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <map>
#include <set>

#include "engine/clock.h"

namespace kelvara {

namespace {

struct interface_list {
    std::set<std::uint32_t> addresses, broadcasts;
    std::set<ip_address> addresses6;
    std::int64_t read_at = 0;
    bool read = false;
};

interface_list& interfaces() {
    static interface_list list;
    const std::int64_t now = wall_clock();
    if (list.read && now >= list.read_at && now - list.read_at < interface_refresh_seconds)
        return list;
    list.read = true;
    list.read_at = now;
    ifaddrs* all = nullptr;
    // Without a list the last one stays: addresses change rarely, and loopback is known anyway.
    if (getifaddrs(&all) != 0) return list;
    list.addresses.clear();
    list.broadcasts.clear();
    list.addresses6.clear();
    for (ifaddrs* i = all; i; i = i->ifa_next) {
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET6)
            list.addresses6.insert(
                ip_address::from_bytes(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr));
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        list.addresses.insert(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        if ((i->ifa_flags & IFF_BROADCAST) && i->ifa_broadaddr)
            list.broadcasts.insert(
                reinterpret_cast<sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr);
    }
    freeifaddrs(all);
    return list;
}

// Port -> how many live acceptors hold it; lasting ports count as held for ever.
std::map<std::uint16_t, unsigned>& own_ports() {
    static std::map<std::uint16_t, unsigned> ports;
    return ports;
}
std::set<std::uint16_t>& lasting_ports() {
    static std::set<std::uint16_t> ports;
    return ports;
}

}  // namespace

bool is_own_address(std::uint32_t address) {
    if ((ntohl(address) >> 24) == 127) return true;
    return interfaces().addresses.count(address) > 0;
}

bool is_own_ip(const ip_address& address) {
    if (address.is_v4()) return is_own_address(address.v4());
    if (address == ip_address::from_bytes(&in6addr_loopback)) return true;
    return interfaces().addresses6.count(address) > 0;
}

bool is_broadcast_address(std::uint32_t address) {
    if (address == INADDR_BROADCAST) return true;
    return interfaces().broadcasts.count(address) > 0;
}

void note_own_port(std::uint16_t port, bool lasting) {
    if (port == 0) return;
    if (lasting) lasting_ports().insert(port);
    ++own_ports()[port];
}

void forget_own_port(std::uint16_t port) {
    auto it = own_ports().find(port);
    if (it == own_ports().end()) return;
    if (--it->second == 0) own_ports().erase(it);
}

bool is_own_port(std::uint16_t port) {
    return own_ports().count(port) > 0 || lasting_ports().count(port) > 0;
}

}  // namespace kelvara
