// The status line of a torrent, as the window's status text and the headless host show it.
#pragma once

#include <cstdint>
#include <string>

#include "torrent/torrent.h"

namespace kelvara {

// A byte count without fractions: "1024B", "1KB", "1024KB", "1MB".
std::string size_text(std::uint64_t count);

// "N/M connections", and once the metadata is known
// "; H/P pieces downloaded (Q%); D/s DOWN; U/s UP   "; where storage refuses the torrent or
// waits, then "storage refused: " and its words (storage_words; "; storage refused: " after
// the connections alone).
std::string status_line(const torrent& t, std::uint64_t connections, std::uint64_t down_rate,
                        std::uint64_t up_rate);

// The line with the DHT's state after it, the line itself staying a prefix: "3/41 connections;
// DHT: 12 nodes", or after a complete line's three spaces "...UP   DHT: 12 nodes". An empty
// `dht` (the DHT is off) leaves the line as it is.
std::string with_dht_status(std::string line, const std::string& dht);

}  // namespace kelvara
