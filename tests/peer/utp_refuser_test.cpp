// The answer to uTP connection requests on the peer port: a reset for each SYN, nothing for
// anything else, so that a uTP peer dials over TCP at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "peer/peer_acceptor.h"

namespace kelvara {
namespace {

// A uTP header (BEP 29): type and version, extension, connection id, timestamp, its
// difference, window, sequence and acknowledgement numbers.
std::vector<std::uint8_t> utp_packet(std::uint8_t type_version, std::uint16_t connection,
                                     std::uint16_t seq, std::size_t length = 20) {
    std::vector<std::uint8_t> p(length, 0xee);
    p[0] = type_version;
    p[1] = 0;
    p[2] = static_cast<std::uint8_t>(connection >> 8);
    p[3] = static_cast<std::uint8_t>(connection);
    p[16] = static_cast<std::uint8_t>(seq >> 8);
    p[17] = static_cast<std::uint8_t>(seq);
    return p;
}

TEST(utp_refusal, onlyAWholeVersion1SynIsAnswered) {
    struct row {
        const char* what;
        std::vector<std::uint8_t> packet;
        bool answered;
    };
    const std::vector<row> rows = {
        {"a SYN", utp_packet(0x41, 0x1234, 0x0102), true},
        {"a SYN with extensions after the header", utp_packet(0x41, 7, 9, 26), true},
        {"a SYN cut short", utp_packet(0x41, 7, 9, 19), false},
        {"a SYN of another version", utp_packet(0x42, 7, 9), false},
        {"a data packet", utp_packet(0x01, 7, 9), false},
        {"a reset (never answered: two refusers would bounce resets)", utp_packet(0x31, 7, 9),
         false},
        {"a DHT query", std::vector<std::uint8_t>{'d', '1', ':', 'a', 'd', 'e', 'e'}, false},
    };
    for (const row& r : rows) {
        auto reset = utp_reset_for(r.packet.data(), r.packet.size(), 0x0a0b0c0d);
        EXPECT_EQ(reset.has_value(), r.answered) << r.what;
    }
    const auto syn = utp_packet(0x41, 0xbeef, 0x0102);
    const auto reset = utp_reset_for(syn.data(), syn.size(), 0x0a0b0c0d);
    ASSERT_TRUE(reset);
    const std::array<std::uint8_t, 20> expected = {
        0x31, 0, 0xbe, 0xef, 0x0a, 0x0b, 0x0c, 0x0d, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x02};
    EXPECT_EQ(*reset, expected);
}

TEST(utp_refusal, aSynToThePortGetsItsResetBack) {
    // A port that is free for datagrams: the system's choice for a socket of the test's own.
    int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(probe, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    socklen_t size = sizeof local;
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&local), &size), 0);
    const std::uint16_t port = ntohs(local.sin_port);
    ::close(probe);

    utp_refuser refuser(port);
    ASSERT_GE(refuser.socket, 0);
    EXPECT_EQ(refuser.local_port(), port);

    int client = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(client, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    // Junk first, then the SYN: one event answers what waits, the junk with nothing.
    const std::vector<std::uint8_t> junk = {'d', 'e'};
    const auto syn = utp_packet(0x41, 0x4242, 0x0007);
    for (const auto* p : {&junk, &syn})
        ASSERT_EQ(
            ::sendto(client, p->data(), p->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(p->size()));
    pollfd ready{refuser.socket, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 10'000), 1);
    refuser.onread();

    pollfd answer{client, POLLIN, 0};
    ASSERT_EQ(::poll(&answer, 1, 10'000), 1);
    std::uint8_t got[64];
    const ssize_t n = ::recv(client, got, sizeof got, 0);
    ASSERT_EQ(n, 20);
    EXPECT_EQ(got[0], 0x31);
    EXPECT_EQ(got[2], 0x42);
    EXPECT_EQ(got[3], 0x42);
    EXPECT_EQ(got[18], 0x00);
    EXPECT_EQ(got[19], 0x07);
    // Nothing else came back.
    EXPECT_EQ(::recv(client, got, sizeof got, MSG_DONTWAIT), -1);
    ::close(client);
}

}  // namespace
}  // namespace kelvara
