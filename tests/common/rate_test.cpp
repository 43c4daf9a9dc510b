// Rates as users write them: the forms taken and the reasons given for the others.
#include "common/rate.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace kelvara {
namespace {

TEST(rate, takesNumbersWithKMAndGForBinaryMultiples) {
    const struct {
        const char* text;
        std::uint64_t bytes;
    } cases[] = {
        {"250000", 250000},
        {"0", 0},
        {"000", 0},
        {"1", 1},
        {"400k", 409600},
        {"400K", 409600},
        {"2m", 2097152},
        {"2M", 2097152},
        {"1.5M", 1572864},
        {"1g", 1073741824},
        {"1.25G", 1342177280},
        {"0.000000001G", 1},
        {"0.5k", 512},
        {"1.0001k", 1024},  // a fraction of a byte is dropped
        {"2.5", 2},
        {"400KB/s", 409600},
        {"400kB", 409600},
        {"1000/s", 1000},
        {"1000B/s", 1000},
        {"1048576M", std::uint64_t{1} << 40},
        {"0.000", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_rate(c.text), c.bytes) << c.text;
}

TEST(rate, refusesAnythingElseWithItsReason) {
    const std::string malformed =
        "not a number of bytes per second (for example 250000, 400k or 1.5M)";
    const struct {
        const char* text;
        std::string reason;
    } cases[] = {
        {"", malformed},
        {"k", malformed},
        {"abc", malformed},
        {"-5", malformed},
        {"+5", malformed},
        {" 5", malformed},
        {"5 ", malformed},
        {"5x", malformed},
        {"5T", malformed},
        {"1e3", malformed},
        {"1.", malformed},
        {".5", malformed},
        {"1.2.3", malformed},
        {"5kk", malformed},
        {"5b", malformed},
        {"5/h", malformed},
        {"5B/s/s", malformed},
        {"0x10", malformed},
        {"0.1", "less than one byte per second"},
        {"0.000000000001M", "less than one byte per second"},
        {"1048577M", "more than 1 TiB per second"},
        {"1099511627777", "more than 1 TiB per second"},
        {"1048576.5M", "more than 1 TiB per second"},
        {"1025G", "more than 1 TiB per second"},
        {"99999999999999999999999999", "more than 1 TiB per second"},
    };
    for (const auto& c : cases) {
        try {
            parse_rate(c.text);
            ADD_FAILURE() << "taken: \"" << c.text << "\"";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), c.reason) << c.text;
        }
    }
}

}  // namespace
}  // namespace kelvara
