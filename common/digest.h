// SHA-1 digests of byte strings and of chunk lists, and their 40-character hex text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara {

// 20 bytes of SHA-1 output: info hashes and piece hashes.
using digest = std::array<std::uint8_t, 20>;

// A byte range the holder does not own. Storage hands out its bytes as lists of these.
struct chunk {
    std::uint8_t* data;
    std::uint32_t length;
};

// SHA-1 of the concatenation of the chunks, in order; an empty list digests empty input.
digest sha1(const std::vector<chunk>& chunks);
digest sha1_string(std::string_view bytes);

// 40 lower-case hex characters, high nibble first.
std::string hex_encode(const digest& d);
// Each pair of characters becomes one byte; callers pass an even count (40 for a digest).
std::string hex_decode(std::string_view text);

}  // namespace kelvara
