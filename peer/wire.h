// Limits on what a peer may send, and big-endian helpers of the peer-wire protocol.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace kelvara {

// A message longer than this is no message of ours: a bitfield for 8 Mi pieces fits.
inline constexpr std::uint32_t max_message_length = (1u << 20) + 16;
// The longest block a peer may ask for, and how many asks may wait at once.
inline constexpr std::uint32_t max_request_length = 128 * 1024;
inline constexpr std::size_t max_incoming_requests = 1024;
// A have index beyond this is refused while the torrent's piece count is unknown.
inline constexpr std::uint32_t max_unknown_pieces = 8u << 20;

inline std::uint32_t read_u32(const std::uint8_t* at) {
    std::uint32_t v;
    std::memcpy(&v, at, 4);
    return ntohl(v);
}

inline void append_u32(std::string& out, std::uint32_t v) {
    v = htonl(v);
    out.append(reinterpret_cast<const char*>(&v), 4);
}

}  // namespace kelvara
