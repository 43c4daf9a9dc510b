#include "common/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvara {
namespace {

using namespace std::string_literals;

chunk chunk_of(std::string& s, std::size_t offset, std::size_t length) {
    return chunk{reinterpret_cast<std::uint8_t*>(s.data()) + offset,
                 static_cast<std::uint32_t>(length)};
}

TEST(Digest, Fips180Vectors) {
    // Run in sequence: each digest starts afresh on the reused hashing context.
    EXPECT_EQ(hex_encode(sha1_string("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(hex_encode(sha1_string("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(hex_encode(sha1_string("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    EXPECT_EQ(hex_encode(sha1_string(std::string(1000000, 'a'))),
              "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    EXPECT_EQ(hex_encode(sha1_string("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Digest, AStreamFedInPartsEqualsTheWhole) {
    std::string text = "The quick brown fox jumps over the lazy dog";
    sha1_stream s;
    EXPECT_EQ(s.finish(), digest{});  // nothing started
    for (int round = 0; round < 2; ++round) {
        s.start();
        s.feed(reinterpret_cast<const std::uint8_t*>(text.data()), 10);
        s.feed({chunk_of(text, 10, 0), chunk_of(text, 10, text.size() - 10)});
        EXPECT_EQ(hex_encode(s.finish()), "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12");
    }
    // Between digests the stream takes nothing.
    s.feed(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    EXPECT_EQ(s.finish(), digest{});
}

TEST(Digest, ChunkListEqualsConcatenation) {
    EXPECT_EQ(sha1({}), sha1_string(""));

    std::string abcd = "abcd";
    EXPECT_EQ(sha1({chunk_of(abcd, 0, 2), chunk_of(abcd, 2, 2)}), sha1_string("abcd"));

    // A piece cut at uneven places, with empty chunks among them.
    std::string piece(1 << 20, '\0');
    for (std::size_t i = 0; i < piece.size(); ++i)
        piece[i] = static_cast<char>(i * 131 + 7);
    std::vector<chunk> chunks;
    std::size_t offset = 0;
    for (std::size_t length : {0u, 1u, 63u, 64u, 65u, 16384u, 0u, 100000u}) {
        chunks.push_back(chunk_of(piece, offset, length));
        offset += length;
    }
    chunks.push_back(chunk_of(piece, offset, piece.size() - offset));
    EXPECT_EQ(sha1(chunks), sha1_string(piece));
    // Order matters.
    std::swap(chunks[1], chunks[2]);
    EXPECT_NE(sha1(chunks), sha1_string(piece));
}

TEST(Digest, HexEncode) {
    digest d{};
    d[0] = 0x00;
    d[1] = 0x0f;
    d[2] = 0xab;
    d[19] = 0xff;
    EXPECT_EQ(hex_encode(d), "000fab" + std::string(32, '0') + "ff");
}

TEST(Digest, HexDecode) {
    EXPECT_EQ(hex_decode("0F"), "\x0f");
    EXPECT_EQ(hex_decode("0f"), "\x0f");
    EXPECT_EQ(hex_decode("aBcD09"), "\xab\xcd\x09");
    EXPECT_EQ(hex_decode(""), "");
    // Nothing is refused: a non-hex character counts its lower-case code minus 87.
    EXPECT_EQ(hex_decode("zz"), "\x53");   // 35 * 16 + 35 = 595 = 0x253
    EXPECT_EQ(hex_decode("g0"), "\x00"s);  // 16 * 16 = 256

    digest d = sha1_string("round trip");
    std::string bytes = hex_decode(hex_encode(d));
    ASSERT_EQ(bytes.size(), d.size());
    EXPECT_EQ(std::string(d.begin(), d.end()), bytes);
}

}  // namespace
}  // namespace kelvara
