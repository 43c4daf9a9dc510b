// The status line of a torrent, as the window's status text and the headless host show it.
#pragma once

#include <cstdint>
#include <string>

#include "torrent/torrent.h"

namespace kelvara {

// A byte count without fractions: "1024B", "1KB", "1024KB", "1MB".
std::string size_text(std::uint64_t count);

// "N/M connections", and once the metadata is known
// "; H/P pieces downloaded (Q%); D/s DOWN; U/s UP   ".
std::string status_line(const torrent& t, std::uint64_t connections, std::uint64_t down_rate,
                        std::uint64_t up_rate);

}  // namespace kelvara
