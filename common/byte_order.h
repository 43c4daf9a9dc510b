// Big-endian (network order) integers in byte buffers, as the wire protocols write them.
#pragma once

#include <cstdint>
#include <string>

namespace kelvara {

inline std::uint32_t read_u32(const std::uint8_t* at) {
    return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 |
           at[3];
}

// The low `bytes` bytes of `value`, most significant first.
inline void put_be(std::uint8_t* at, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i, value >>= 8)
        at[i] = static_cast<std::uint8_t>(value);
}

inline void append_u32(std::string& out, std::uint32_t v) {
    std::uint8_t bytes[4];
    put_be(bytes, v, 4);
    out.append(reinterpret_cast<const char*>(bytes), 4);
}

}  // namespace kelvara
