// Rates as a user writes them on a command line or in a page: bytes per second.
#pragma once

#include <cstdint>
#include <string_view>

namespace kelvara {

// The largest rate taken: 1 TiB per second.
inline constexpr std::uint64_t max_rate = std::uint64_t{1} << 40;

// A number of bytes per second with an optional fraction, then optionally k or K (times 1024),
// m or M (times 1024^2) or g or G (times 1024^3), then optionally "B" and "/s": "250000",
// "400k", "1.5M", "400KB/s". A fraction of a byte is dropped; "0" is 0. Raises
// std::invalid_argument with the reason: not of that form, below one byte per second (but not
// zero), or above max_rate.
std::uint64_t parse_rate(std::string_view text);

}  // namespace kelvara
