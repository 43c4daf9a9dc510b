#include "common/bencode.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

namespace kelvara {
namespace {

using namespace std::string_literals;

// True when every part of the value is empty: what lookup gives for an absent key.
bool is_empty(const bvalue& v) {
    return v.integer == 0 && v.text.empty() && v.list.empty() && v.dict.empty();
}

TEST(Bencode, DictionaryLookup) {
    bvalue v = bdecode("d3:fooi42ee");
    EXPECT_TRUE(v.has("foo"));
    EXPECT_EQ(v.lookup("foo").integer, 42);
    EXPECT_FALSE(v.has("bar"));
    EXPECT_TRUE(is_empty(v.lookup("bar")));
    // Keys compare by length as well as bytes.
    EXPECT_FALSE(v.has("fo"));
    EXPECT_FALSE(v.has("fooo"));
    EXPECT_TRUE(is_empty(v.lookup("fo")));
}

TEST(Bencode, DuplicateKeysAreKeptAndTheFirstWins) {
    bvalue v = bdecode("d1:ai1e1:ai2ee");
    ASSERT_EQ(v.dict.size(), 2u);
    EXPECT_EQ(v.lookup("a").integer, 1);
    EXPECT_EQ(v.dict[1].value.integer, 2);
    EXPECT_EQ(bencode(v), "d1:ai1e1:ai2ee");
}

TEST(Bencode, KeysWithZeroBytes) {
    bvalue v = bdecode("d2:a\0i1e1:ai2ee"s);
    EXPECT_TRUE(v.has("a\0"s));
    EXPECT_EQ(v.lookup("a\0"s).integer, 1);
    EXPECT_EQ(v.lookup("a").integer, 2);
}

// Decoding input, then encoding the value; consumed is where the cursor stops.
struct recode_case {
    std::string input;
    std::string encoding;
    std::size_t consumed;
};

// Test names show the input, not the bytes of the case record.
void PrintTo(const recode_case& c, std::ostream* out) {
    *out << testing::PrintToString(c.input);
}

// A small metainfo file in the encoder's form, binary piece hashes included.
const std::string torrent =
    "d8:announce9:udp://x:14:infod6:lengthi1048576e4:name1:f12:piece "
    "lengthi262144e6:pieces4:"
    "\x01\x00\xfe\xff"
    "ee"s;

class Recode : public testing::TestWithParam<recode_case> {};

TEST_P(Recode, DecodesAndReencodes) {
    const recode_case& c = GetParam();
    const char* cursor = c.input.data();
    bvalue v = bdecode(cursor, c.input.data() + c.input.size());
    EXPECT_EQ(static_cast<std::size_t>(cursor - c.input.data()), c.consumed);
    EXPECT_EQ(bencode(v), c.encoding);
}

INSTANTIATE_TEST_SUITE_P(
    Integers, Recode,
    testing::Values(recode_case{"i42e", "i42e", 4}, recode_case{"i-17e", "i-17e", 5},
                    recode_case{"i+5e", "i5e", 4}, recode_case{"i007e", "i7e", 5},
                    recode_case{"i-0e", "i0e", 4}, recode_case{"i \t\n-3e", "i-3e", 7},
                    recode_case{"i9223372036854775807e", "i9223372036854775807e", 21},
                    recode_case{"i-9223372036854775808e", "i-9223372036854775808e", 22},
                    // Beyond the 64-bit range the number saturates.
                    recode_case{"i9223372036854775808e", "i9223372036854775807e", 21},
                    recode_case{"i-99999999999999999999e", "i-9223372036854775808e", 23},
                    // The byte after the digits is skipped whatever it is.
                    recode_case{"i12x", "i12e", 4}, recode_case{"i12eXYZ", "i12e", 4},
                    // No digits: nothing is read, not even a sign; one byte is skipped.
                    recode_case{"ie", "i0e", 2}, recode_case{"i-e", "i0e", 2},
                    recode_case{"i  e", "i0e", 2}));

INSTANTIATE_TEST_SUITE_P(
    Texts, Recode,
    testing::Values(recode_case{"4:spam", "4:spam", 6}, recode_case{"4:spamrest", "4:spam", 6},
                    recode_case{"3:a\0b"s, "3:a\0b"s, 5},
                    recode_case{"2:\xff\xfe", "2:\xff\xfe", 4}, recode_case{"02:ab", "2:ab", 5},
                    // The byte after the length is skipped whatever it is.
                    recode_case{"4xspam", "4:spam", 6},
                    // Empty text, list and dict have nothing to tell them from integer 0.
                    recode_case{"0:", "i0e", 2}, recode_case{"le", "i0e", 2},
                    recode_case{"de", "i0e", 2}, recode_case{"leXX", "i0e", 2}));

INSTANTIATE_TEST_SUITE_P(
    Containers, Recode,
    testing::Values(recode_case{"d1:bi1e1:ai2ee", "d1:bi1e1:ai2ee", 14},
                    recode_case{"l4:spami-3ed1:xle1:y0:ee", "l4:spami-3ed1:xi0e1:yi0eee", 24},
                    recode_case{"lli1eeli2eee", "lli1eeli2eee", 12},
                    // A key that is not a text becomes the empty key.
                    recode_case{"di1ei2ee", "d0:i2ee", 8}, recode_case{"dle3:fooe", "d0:3:fooe", 9},
                    recode_case{"d0:i1ee", "d0:i1ee", 7},
                    recode_case{torrent, torrent, torrent.size()}));

// Malformed input: the exact error, the hex dump written before it, and where the error
// lies: "at N" (the byte at offset N) or "end N" (the input ends at N where more is expected).
struct failure_case {
    std::string name;
    std::string input;
    std::string error;
    std::string dump;
    std::string where;
};

void PrintTo(const failure_case& c, std::ostream* out) {
    *out << c.name;
}

class Malformed : public testing::TestWithParam<failure_case> {};

TEST_P(Malformed, FailsWithoutMovingTheCursor) {
    const failure_case& c = GetParam();
    const char* cursor = c.input.data();
    std::string error, where;
    testing::internal::CaptureStdout();
    try {
        bdecode(cursor, c.input.data() + c.input.size());
    } catch (const bdecode_error& e) {
        error = e.what();
        where = (e.at_end ? "end " : "at ") + std::to_string(e.offset);
    }
    std::string dump = testing::internal::GetCapturedStdout();
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(dump, c.dump);
    EXPECT_EQ(where, c.where);
    EXPECT_EQ(cursor, c.input.data());
}

std::string repeat(const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

const std::string unexpected = "Unexpected character";
const std::string too_deep = "Nesting too deep";

INSTANTIATE_TEST_SUITE_P(
    Cases, Malformed,
    testing::Values(failure_case{"BadByte", "x", unexpected, "78 \n", "at 0"},
                    failure_case{"ClosingWithoutOpening", "e", unexpected, "65 \n", "at 0"},
                    failure_case{"NegativeLength", "-1:a", unexpected, "2d 31 3a 61 \n", "at 0"},
                    failure_case{"Empty", "", unexpected, "\n", "end 0"},
                    failure_case{"EndInsideList", "l", unexpected, "\n", "end 1"},
                    failure_case{"EndAfterListItem", "li1e", unexpected, "\n", "end 4"},
                    failure_case{"EndBeforeKey", "d", unexpected, "\n", "end 1"},
                    failure_case{"EndBeforeValue", "d3:foo", unexpected, "\n", "end 6"},
                    failure_case{"EndAfterDigits", "i12", unexpected, "69 31 32 \n", "end 3"},
                    failure_case{"EndAfterI", "i", unexpected, "69 \n", "end 1"},
                    failure_case{"EndAfterLength", "5", unexpected, "35 \n", "end 1"},
                    failure_case{"TruncatedText", "5:ab", unexpected, "35 3a 61 62 \n", "end 4"},
                    failure_case{"TruncatedTextInList", "l1:a5:ab", unexpected, "35 3a 61 62 \n",
                                 "end 8"},
                    failure_case{"HugeLength", "2147483648:abc", unexpected,
                                 "32 31 34 37 34 38 33 36 34 38 \n", "end 14"},
                    failure_case{"SaturatedLength", "99999999999999999999:a", unexpected,
                                 "39 39 39 39 39 39 39 39 39 39 \n", "end 22"},
                    // The dump stops after 10 bytes.
                    failure_case{"DumpIsCut", "l4:spamxyzzy0123456789", unexpected,
                                 "78 79 7a 7a 79 30 31 32 33 34 \n", "at 7"},
                    failure_case{"BadKey", "dx", unexpected, "78 \n", "at 1"},
                    failure_case{"DeepLists", std::string(100000, 'l'), too_deep, "", "at 256"},
                    failure_case{"DeepDicts", repeat("d1:a", 100000), too_deep, "", "at 1024"},
                    failure_case{"DeepKeys", std::string(1, 'd') + std::string(100000, 'l'),
                                 too_deep, "", "at 256"},
                    failure_case{"OneLevelTooDeep", std::string(257, 'l') + std::string(257, 'e'),
                                 too_deep, "", "at 256"}),
    [](const testing::TestParamInfo<failure_case>& c) { return c.param.name; });

TEST(Bencode, NestingUpToTheLimitDecodes) {
    std::string input = std::string(256, 'l') + "i7e" + std::string(256, 'e');
    bvalue v = bdecode(input);
    EXPECT_EQ(bencode(v), input);
    input = std::string(128, 'l') + repeat("d1:a", 128) + "i7e" + repeat("e", 256);
    EXPECT_EQ(bencode(bdecode(input)), input);
}

TEST(Bencode, HexdumpLines) {
    testing::internal::CaptureStdout();
    std::string bytes = "abcdefghijklmnopqrstuvw";
    hexdump(bytes.data(), bytes.data() + bytes.size());
    // Only a complete group of 20 is followed by its characters.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f 70 71 72 73 74 abcdefghijklmnopqrst\n"
              "75 76 77 \n");

    // Bytes that are not printable text are shown as dots: the line stays one line.
    testing::internal::CaptureStdout();
    bytes = "r\x13\x30|\xf7\x81\x09\x85\xb8\xffq,F\xe5:\x09\x8c\x91\x1b\n"s;
    hexdump(bytes.data(), bytes.data() + bytes.size());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "72 13 30 7c f7 81 09 85 b8 ff 71 2c 46 e5 3a 09 8c 91 1b 0a r.0|......q,F.:.....\n"
              "\n");

    testing::internal::CaptureStdout();
    bytes = "\xff\x0a\x00"s;
    hexdump(bytes.data(), bytes.data() + bytes.size());
    std::cout << 255 << "\n";  // decimal again afterwards
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ff 0a 00 \n255\n");
}

TEST(Bencode, StreamIsReadToItsEnd) {
    // Longer than any one read, with zero bytes, and trailing bytes after the value.
    std::string big(200000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    std::string file = "d6:pieces" + std::to_string(big.size()) + ":" + big + "ejunk";
    std::istringstream in(file);
    bvalue v = bdecode(in);
    EXPECT_EQ(v.lookup("pieces").text, big);

    std::istringstream empty;
    testing::internal::CaptureStdout();
    EXPECT_THROW(bdecode(empty), std::runtime_error);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n");
}

TEST(Bencode, BuiltValues) {
    // The one-entry answer dictionary built in place: 17 bytes for 6 bytes of peers.
    std::string peers("\x7f\x00\x00\x01\x1a\xe1", 6);
    bvalue answer(std::vector<bentry>{{"peers", peers}});
    EXPECT_EQ(bencode(answer), "d5:peers6:" + peers + "e");
    EXPECT_EQ(bencode(answer).size(), 17u);

    bvalue list(std::vector<bvalue>{bvalue("ab"), bvalue(), bvalue(std::string(10, 'x'))});
    list.list[1].integer = -5;
    EXPECT_EQ(bencode(list), "l2:abi-5e10:xxxxxxxxxxe");
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(list.item(2).size(), 10u);
    EXPECT_EQ(answer.size(), 1u);
    EXPECT_EQ(bvalue().size(), 0u);
    EXPECT_THROW(list.item(3), std::out_of_range);

    bvalue big;
    big.integer = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(bencode(big), "i-9223372036854775808e");
}

TEST(Bencode, LookupOnATemporaryOwnsItsResult) {
    // Bound straight to a reference: the decoded tree is gone, the looked-up value is not.
    const bvalue& info = bdecode("d4:infod4:name5:movie6:lengthi7eee").lookup("info");
    EXPECT_EQ(info.lookup("name").text, "movie");
    EXPECT_EQ(info.lookup("length").integer, 7);
    const bvalue& second = bdecode("l1:a3:bcde").item(1);
    EXPECT_EQ(second.text, "bcd");
    EXPECT_TRUE(is_empty(bdecode("de").lookup("x")));
}

TEST(raw_entry, givesAnEntrysBytesAsTheyStand) {
    const std::string text = "d1:ai0e4:infod1:x0:1:yle1:zdee1:bi7e4:infoi9ee";
    EXPECT_EQ(raw_entry(text, "info"), std::optional<std::string_view>("d1:x0:1:yle1:zdee"));
    EXPECT_EQ(raw_entry(text, "b"), std::optional<std::string_view>("i7e"));
    EXPECT_EQ(raw_entry(text, "none"), std::nullopt);
    EXPECT_EQ(raw_entry("li1ee", "a"), std::nullopt);
    EXPECT_THROW(raw_entry("d1:ai0e4:info", "info"), std::runtime_error);
}

}  // namespace
}  // namespace kelvara
