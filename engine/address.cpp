#include "engine/address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace kelvara {

namespace {

constexpr std::uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

std::uint32_t parse_address(const std::string& text) {
    in_addr parsed{};
    if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return no_address;
    return parsed.s_addr;
}

std::string address_text(std::uint32_t address) {
    in_addr a{};
    a.s_addr = address;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

ip_address::ip_address(std::uint32_t v4_network_order) {
    std::memcpy(bytes.data(), mapped_prefix, sizeof mapped_prefix);
    std::memcpy(bytes.data() + 12, &v4_network_order, 4);
}

ip_address ip_address::from_bytes(const void* sixteen) {
    ip_address a;
    std::memcpy(a.bytes.data(), sixteen, 16);
    return a;
}

bool ip_address::is_v4() const {
    return std::equal(std::begin(mapped_prefix), std::end(mapped_prefix), bytes.begin());
}

std::uint32_t ip_address::v4() const {
    std::uint32_t a;
    std::memcpy(&a, bytes.data() + 12, 4);
    return a;
}

std::optional<ip_address> parse_ip(std::string_view text) {
    // inet_pton wants a terminated string; no address text is longer than this.
    if (text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    char copy[INET6_ADDRSTRLEN] = {};
    std::memcpy(copy, text.data(), text.size());
    in_addr v4{};
    if (inet_pton(AF_INET, copy, &v4) == 1) return ip_address(v4.s_addr);
    in6_addr v6{};
    if (inet_pton(AF_INET6, copy, &v6) == 1) return ip_address::from_bytes(&v6);
    return std::nullopt;
}

std::string address_text(const ip_address& address) {
    if (address.is_v4()) return address_text(address.v4());
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, address.bytes.data(), text, sizeof text);
    return text;
}

std::string endpoint_text(const ip_address& address, std::uint16_t port) {
    const std::string p = std::to_string(ntohs(port));
    if (address.is_v4()) return address_text(address) + ":" + p;
    return "[" + address_text(address) + "]:" + p;
}

std::optional<host_port> split_host_port(std::string_view text) {
    host_port out;
    std::string_view port;
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        const std::string_view host = text.substr(1, close - 1);
        const std::optional<ip_address> literal = parse_ip(host);
        if (!literal || literal->is_v4() || host.find(':') == std::string_view::npos)
            return std::nullopt;
        out.host = host;
        out.bracketed = true;
        port = text.substr(close + 2);
    } else {
        const std::size_t colon = text.find(':');
        // A second colon: an IPv6 literal without brackets, whose port cannot be told apart.
        if (colon == 0 || colon == std::string_view::npos ||
            text.find(':', colon + 1) != std::string_view::npos)
            return std::nullopt;
        out.host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const unsigned long number = std::stoul(std::string(port));
    if (number == 0 || number > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(number);
    return out;
}

socklen_t to_sockaddr(const ip_address& address, std::uint16_t port, sockaddr_storage& out) {
    out = {};
    if (address.is_v4()) {
        auto& in = reinterpret_cast<sockaddr_in&>(out);
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = address.v4();
        in.sin_port = port;
        return sizeof in;
    }
    auto& in6 = reinterpret_cast<sockaddr_in6&>(out);
    in6.sin6_family = AF_INET6;
    std::memcpy(&in6.sin6_addr, address.bytes.data(), 16);
    in6.sin6_port = port;
    return sizeof in6;
}

ip_address from_sockaddr(const sockaddr_storage& in) {
    if (in.ss_family == AF_INET6)
        return ip_address::from_bytes(&reinterpret_cast<const sockaddr_in6&>(in).sin6_addr);
    if (in.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in&>(in).sin_addr.s_addr;
    return {};
}

int address_family(const ip_address& address) {
    return address.is_v4() ? AF_INET : AF_INET6;
}

}  // namespace kelvara
