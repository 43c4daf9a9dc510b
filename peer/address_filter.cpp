#include "peer/address_filter.h"

#include <arpa/inet.h>

#include <algorithm>

#include "engine/address.h"
#include "engine/own_address.h"

namespace kelvara {

namespace {

const ip_address ip6_loopback = ip_address::from_bytes(&in6addr_loopback);

bool is_loopback(const ip_address& a) {
    return a.is_v4() ? (ntohl(a.v4()) >> 24) == 127 : a == ip6_loopback;
}

// The address's share of a source's key: the IPv4 address itself, an IPv6 address folded
// (FNV-1a) with a bit of its own so that it never stands for an IPv4 one.
std::uint64_t address_key(const ip_address& a) {
    if (a.is_v4()) return ntohl(a.v4());
    std::uint32_t h = 2166136261u;
    for (std::uint8_t b : a.bytes)
        h = (h ^ b) * 16777619u;
    return std::uint64_t{1} << 32 | h;
}

const char* refusal6(const ip_address& address) {
    const std::array<std::uint8_t, 16>& b = address.bytes;
    if (address == ip_address{}) return "unspecified address";
    if (b[0] == 0xff) return "multicast";
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return "link-local address";
    const bool compatible =
        std::all_of(b.begin(), b.begin() + 12, [](std::uint8_t x) { return !x; });
    if (compatible && address != ip6_loopback) return "reserved address";
    return nullptr;
}

}  // namespace

std::uint64_t peer_source::key() const {
    return std::uint64_t{static_cast<std::uint8_t>(from)} << 56 | address_key(address) << 16 |
           ntohs(port);
}

std::string peer_source::name() const {
    if (from == kind::magnet) return "magnet link";
    if (from == kind::peer_exchange) return "peer " + address_text(address);
    if (from == kind::dht) return "DHT node " + endpoint_text(address, port);
    if (from == kind::local) return "local peer " + address_text(address);
    return "tracker " + endpoint_text(address, port);
}

local_view this_machine() {
    return {is_own_address, is_broadcast_address, is_own_port, is_own_ip};
}

bool is_this_process(const ip_address& address, std::uint16_t port, const local_view& local) {
    if (!local.own_port(ntohs(port))) return false;
    if (address.is_v4()) return local.own_address(address.v4());
    return local.own_address6 ? local.own_address6(address) : address == ip6_loopback;
}

const char* refusal(const ip_address& address, std::uint16_t port, const peer_source& from,
                    const local_view& local) {
    if (port == 0) return "port 0";
    if (address.is_v4()) {
        const std::uint32_t a = ntohl(address.v4());
        if ((a >> 24) == 0) return "unspecified address";
        if ((a >> 28) == 0xe) return "multicast";
        if (local.broadcast(address.v4())) return "broadcast";
        if ((a >> 28) == 0xf) return "reserved address";
    } else if (const char* why = refusal6(address)) {
        return why;
    }
    if (is_this_process(address, port, local)) return "this process";
    if (is_loopback(address) && !is_loopback(from.address)) return "loopback from afar";
    return nullptr;
}

}  // namespace kelvara
