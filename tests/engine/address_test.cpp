#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "engine/address.h"

#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/registry.h"
#include "engine/socket.h"
#include "loopback.h"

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

// IPv4 keeps its dotted text and its 32-bit value through the mapped form; IPv6 has the
// RFC 5952 text, bracketed beside a port.
TEST(address, ipAddressTextsOfBothFamilies) {
    struct row {
        const char* text;
        const char* shown;  // null: not an address
        bool v4;
        const char* with_port;
    } rows[] = {
        {"10.0.0.1", "10.0.0.1", true, "10.0.0.1:6881"},
        {"::ffff:10.0.0.1", "10.0.0.1", true, "10.0.0.1:6881"},
        {"::1", "::1", false, "[::1]:6881"},
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", false, "[2001:db8::1]:6881"},
        {"::", "::", false, "[::]:6881"},
        {"[::1]", nullptr, false, nullptr},
        {"localhost", nullptr, false, nullptr},
        {"1.2.3", nullptr, false, nullptr},
        {"::1%lo", nullptr, false, nullptr},
        {"", nullptr, false, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        const std::optional<ip_address> a = parse_ip(r.text);
        ASSERT_EQ(a.has_value(), r.shown != nullptr);
        if (!a) continue;
        EXPECT_EQ(address_text(*a), r.shown);
        EXPECT_EQ(a->is_v4(), r.v4);
        EXPECT_EQ(endpoint_text(*a, htons(6881)), r.with_port);
    }
    const ip_address v4 = htonl(0x0a000001);
    EXPECT_EQ(v4, *parse_ip("10.0.0.1"));
    EXPECT_EQ(v4.v4(), htonl(0x0a000001));
    EXPECT_NE(ip_address(0u), ip_address{});  // 0.0.0.0 is not ::
}

TEST(address, hostAndPortOfAPeerNamedByText) {
    struct row {
        const char* text;
        const char* host;  // null: refused
        std::uint16_t port;
    } rows[] = {
        {"10.0.0.1:6881", "10.0.0.1", 6881},
        {"[::1]:51413", "::1", 51413},
        {"[2001:db8::7]:1", "2001:db8::7", 1},
        {"peer.example:65535", "peer.example", 65535},
        {"10.0.0.1", nullptr, 0},                // no port
        {"10.0.0.1:", nullptr, 0},               // empty port
        {":6881", nullptr, 0},                   // no host
        {"10.0.0.1:0", nullptr, 0},              // port 0
        {"10.0.0.1:65536", nullptr, 0},          // beyond 16 bits
        {"10.0.0.1:0006881", nullptr, 0},        // too long
        {"10.0.0.1:68x1", nullptr, 0},           // not decimal
        {"10.0.0.1:+881", nullptr, 0},           // no sign
        {"::1:6881", nullptr, 0},                // IPv6 without brackets
        {"[::1]", nullptr, 0},                   // no port
        {"[::1]6881", nullptr, 0},               // no colon after the bracket
        {"[::1:6881", nullptr, 0},               // unclosed
        {"[10.0.0.1]:6881", nullptr, 0},         // brackets around IPv4
        {"[::ffff:10.0.0.1]:6881", nullptr, 0},  // ... also in mapped form
        {"[peer.example]:6881", nullptr, 0},     // brackets around a name
        {"[]:6881", nullptr, 0},
        {"", nullptr, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        const std::optional<host_port> got = split_host_port(r.text);
        ASSERT_EQ(got.has_value(), r.host != nullptr);
        if (!got) continue;
        EXPECT_EQ(got->host, r.host);
        EXPECT_EQ(got->port, r.port);
    }
}

// The dual-stack acceptor takes IPv4 and IPv6 connections on one port; an IPv4 peer has its
// IPv4 address, so that it reads and compares as when dialled; a connection dials IPv6 too.
struct recording_acceptor : acceptor {
    recording_acceptor() : acceptor(true) {}
    void onread() override {
        int fd = accept_socket();
        if (fd < 0) return;
        struct accepted : connection {
            explicit accepted(int f) : connection(f) {}
            void on_received(std::uint32_t) override {}
        };
        remotes.push_back(new accepted(fd));
    }
    std::vector<connection*> remotes;
};

struct dialled : connection {
    using connection::connection;
    void on_received(std::uint32_t) override {}
};

// Whether ::1 is there (not where IPv6 is switched off).
bool has_ipv6_loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) ::close(fd);
    return bound;
}

TEST(address, dualStackAcceptorTakesBothFamilies) {
    using namespace kelvara::testing;
    if (!has_ipv6_loopback()) GTEST_SKIP() << "no ::1 here";
    auto* listener = new recording_acceptor();
    const std::uint16_t port = htons(listener->local_port());
    auto* four = new dialled(loopback(), port);
    auto* six = new dialled(*parse_ip("::1"), port);
    ASSERT_GE(six->socket, 0) << "no IPv6 socket";
    ASSERT_TRUE(pump_until([&] { return listener->remotes.size() == 2 && six->connected; }));
    std::set<std::string> seen;
    for (connection* c : listener->remotes)
        seen.insert(address_text(c->remote_address));
    EXPECT_EQ(seen, (std::set<std::string>{"127.0.0.1", "::1"}));
    for (connection* c : listener->remotes)
        if (address_text(c->remote_address) == "127.0.0.1") {
            EXPECT_EQ(c->remote_address, ip_address(loopback()));
        }
    EXPECT_EQ(address_text(six->remote_address), "::1");
    for (connection* c : listener->remotes)
        delete c;
    delete four;
    delete six;
    delete listener;
}

}  // namespace
}  // namespace kelvara
