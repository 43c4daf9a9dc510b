// IPv4 addresses: numeric parsing and dotted text (names are resolved by resolver.h).
//
// Addresses are 32-bit values in network byte order. The all-ones address (255.255.255.255)
// stands for "no address" and is what parsing and resolution answer on failure.
#pragma once

#include <cstdint>
#include <string>

namespace kelvara {

inline constexpr std::uint32_t no_address = 0xffffffffu;

// A numeric IPv4 address, or no_address when the text is not one.
std::uint32_t parse_address(const std::string& text);

// The dotted form, e.g. "10.0.0.1".
std::string address_text(std::uint32_t address);

}  // namespace kelvara
