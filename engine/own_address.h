// Where this process can be reached: the machine's own addresses and the ports it listens on.
//
// An address is this machine's when it is a loopback address (127.0.0.0/8, ::1) or the address
// of one of its interfaces; the interface list is read again at most every
// `interface_refresh_seconds`. The ports are those of the live acceptors: the fixed HTTP port
// counts from the moment its acceptor is first built (it is this process's by design, even
// while another program holds it), a random listening port while its acceptor lives.
#pragma once

#include <cstdint>

#include "engine/address.h"

namespace kelvara {

inline constexpr std::int64_t interface_refresh_seconds = 10;

// REQUIRES of both: network byte order.
bool is_own_address(std::uint32_t address);
// Either family; an IPv4 address as is_own_address.
bool is_own_ip(const ip_address& address);
// 255.255.255.255 or the broadcast address of one of the machine's interfaces.
bool is_broadcast_address(std::uint32_t address);

// Host byte order. A port noted `lasting` is never forgotten.
void note_own_port(std::uint16_t port, bool lasting);
void forget_own_port(std::uint16_t port);
bool is_own_port(std::uint16_t port);

}  // namespace kelvara
