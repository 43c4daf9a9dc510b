// IP addresses: numeric parsing, text forms and the socket address conversions.
//
// IPv4 addresses are 32-bit values in network byte order where only IPv4 goes (trackers, the
// DHT, the name resolver). The all-ones address (255.255.255.255) stands for "no address" and is
// what parsing and resolution answer on failure.
//
// A peer's address is an `ip_address`: 16 bytes in network order, an IPv4 address in its
// IPv4-mapped form (::ffff:a.b.c.d), so that an IPv4 peer accepted on a dual-stack socket and
// the same peer dialled over IPv4 are one address. Its text is the dotted form for IPv4
// ("10.0.0.1") and the RFC 5952 form for IPv6 ("::1"); with a port, an IPv6 address is
// bracketed ("[::1]:6881").
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvara {

inline constexpr std::uint32_t no_address = 0xffffffffu;

// A numeric IPv4 address, or no_address when the text is not one.
std::uint32_t parse_address(const std::string& text);

// The dotted form, e.g. "10.0.0.1".
std::string address_text(std::uint32_t address);

struct ip_address {
    std::array<std::uint8_t, 16> bytes{};  // all zeros: the unspecified IPv6 address "::"

    constexpr ip_address() = default;
    // The IPv4 address (network byte order) in its mapped form. Implicit: an IPv4 address is
    // an IP address wherever one is asked for.
    ip_address(std::uint32_t v4_network_order);  // NOLINT(google-explicit-constructor)
    // From 16 bytes in network order (a compact IPv6 entry, a sockaddr_in6); a mapped address
    // among them is the IPv4 address.
    static ip_address from_bytes(const void* sixteen);

    bool is_v4() const;
    // REQUIRES: is_v4(). Network byte order.
    std::uint32_t v4() const;

    auto operator<=>(const ip_address&) const = default;
};

// A numeric IPv4 or IPv6 address (IPv6 without brackets), or nothing.
std::optional<ip_address> parse_ip(std::string_view text);

// "10.0.0.1" or "2001:db8::1".
std::string address_text(const ip_address& address);
// With a port (network byte order): "10.0.0.1:6881" or "[2001:db8::1]:6881".
std::string endpoint_text(const ip_address& address, std::uint16_t port);

// A peer named by text, "HOST:PORT": a host name, an IPv4 literal or a bracketed IPv6 literal,
// and a decimal port 1..65535 (host byte order here). `host` keeps no brackets.
struct host_port {
    std::string host;
    std::uint16_t port = 0;
    bool bracketed = false;  // the host was an [IPv6] literal
};
// Nothing when the text is no such form: no port, an empty host, a port out of range or with
// other characters, an unbracketed IPv6 literal, brackets around anything but an IPv6 literal.
std::optional<host_port> split_host_port(std::string_view text);

// The socket address for an endpoint (port in network byte order): sockaddr_in for an IPv4
// address, sockaddr_in6 otherwise. Returns its length.
socklen_t to_sockaddr(const ip_address& address, std::uint16_t port, sockaddr_storage& out);
// The address of a sockaddr_in or sockaddr_in6 (IPv4-mapped ones as IPv4).
ip_address from_sockaddr(const sockaddr_storage& in);
// AF_INET or AF_INET6: the family a socket to this address needs.
int address_family(const ip_address& address);

}  // namespace kelvara
