// SHA-1 digests of byte strings and of chunk lists, and their 40-character hex text.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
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

// SHA-1 of input that comes in parts, over as many calls as it takes (a piece hashed a slice
// per pump pass). A failed step writes its line, and the digest then comes out as 20 zero
// bytes, which no real input hashes to.
class sha1_stream {
  public:
    sha1_stream();
    ~sha1_stream();
    sha1_stream(const sha1_stream&) = delete;
    sha1_stream& operator=(const sha1_stream&) = delete;

    // Begins a new digest; whatever was fed before is forgotten.
    void start();
    void feed(const std::uint8_t* data, std::size_t length);
    void feed(const std::vector<chunk>& chunks);
    // The digest of everything fed since start.
    digest finish();

  private:
    struct context;
    void fail(const char* format);

    std::unique_ptr<context> context_;
    // Started, and no step of this digest has failed.
    bool under_way_ = false;
};

// 40 lower-case hex characters, high nibble first.
std::string hex_encode(const digest& d);
// Each pair of characters becomes one byte; callers pass an even count (40 for a digest).
std::string hex_decode(std::string_view text);

}  // namespace kelvara
