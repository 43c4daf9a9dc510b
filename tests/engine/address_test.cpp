#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "engine/address.h"

namespace kelvara {
namespace {

TEST(address, parsesOnlyNumericIpv4Text) {
    struct row {
        const char* text;
        std::uint32_t expected;
    } rows[] = {
        {"192.168.1.20", htonl(0xc0a80114)},
        {"127.0.0.1", htonl(0x7f000001)},
        {"0.0.0.0", 0},
        {"255.255.255.255", no_address},
        {"localhost", no_address},
        {"1.2.3", no_address},
        {"", no_address},
        {"::1", no_address},
    };
    for (const row& r : rows)
        EXPECT_EQ(parse_address(r.text), r.expected) << r.text;
}

TEST(address, dottedTextOfNetworkOrderAddresses) {
    EXPECT_EQ(address_text(htonl(0x7f000001)), "127.0.0.1");
    EXPECT_EQ(address_text(htonl(0x0a000001)), "10.0.0.1");
}

}  // namespace
}  // namespace kelvara
