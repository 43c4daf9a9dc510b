// An announce that cannot get a listening port for its peers (the peer acceptor's random port
// is taken) is skipped with a line on the error stream; the next announce creates the acceptor
// and goes through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tracker/udp_tracker.h"
#include "tracker_testing.h"

namespace kelvara {
namespace {

using namespace kelvara::testing;

// A stream socket bound to port on all interfaces, as the acceptor binds; -1 if taken.
int take_port(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    return -1;
}

TEST(peer_port, AnnounceWithoutPeerPortIsSkippedAndTheNextOneTriesAgain) {
    // Only a process in which no acceptor exists yet can show this (ctest runs each test in a
    // process of its own).
    if (peer_acceptor_made) GTEST_SKIP() << "the peer acceptor exists already";

    // The acceptor draws again when its port is taken, up to 65 draws: hold the ports of all
    // of them, so that its bind fails.
    const auto seed = static_cast<std::uint32_t>(::getpid());
    seed_random(seed);
    std::vector<int> blockers;
    std::uint16_t port = 0;  // the first draw, where the acceptor lands once it is free
    for (int i = 0; i < 65; ++i) {
        auto drawn = static_cast<std::uint16_t>(1000 + random_number());
        if (i == 0) port = drawn;
        int fd = take_port(drawn);
        if (fd >= 0) blockers.push_back(fd);
    }

    torrent& t = new_torrent();
    auto [listener, http_port] = listen_loopback();
    udp_tracker udp;
    udp_stand_in stand_in;

    // HTTP: the connection is made, but no request is sent and the announce ends.
    ::testing::internal::CaptureStderr();
    seed_random(seed);
    http_announce(t, "127.0.0.1", http_port, "/announce");
    wait_readable(listener);
    int accepted = ::accept(listener, nullptr, nullptr);
    EXPECT_TRUE(pump_until([] { return live_http_trackers() == 0; }));
    char byte;
    EXPECT_EQ(::recv(accepted, &byte, 1, MSG_DONTWAIT), 0);  // closed, nothing sent
    ::close(accepted);

    // UDP: the connect response gets no announce request.
    udp.send_connect(t, "127.0.0.1", stand_in.port);
    std::optional<std::string> connect = stand_in.receive();
    ASSERT_TRUE(connect);
    seed_random(seed);
    stand_in.send(std::string(4, '\0') + connect->substr(12) + "12345678");
    settle();
    EXPECT_FALSE(readable_now(stand_in.fd));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "http_tracker: no peer port (bind() failed: Address already in use) to announce to "
              "127.0.0.1; announce abandoned\n"
              "udp_tracker: no peer port (bind() failed: Address already in use) to announce to "
              "127.0.0.1:" +
                  std::to_string(ntohs(stand_in.port)) + "; announce abandoned\n");

    // Once the port is free, the next announce creates the acceptor on it.
    for (int fd : blockers)
        ::close(fd);
    seed_random(seed);
    udp.send_connect(t, "127.0.0.1", stand_in.port);
    std::optional<std::string> again = stand_in.receive();
    ASSERT_TRUE(again);
    stand_in.send(std::string(4, '\0') + again->substr(12) + "12345678");
    std::optional<std::string> announce = stand_in.receive();
    ASSERT_TRUE(announce);
    ASSERT_EQ(announce->size(), 98u);
    EXPECT_EQ(static_cast<std::uint8_t>((*announce)[96]) << 8 |
                  static_cast<std::uint8_t>((*announce)[97]),
              port);
    EXPECT_EQ(listen_port(), port);
    ::close(listener);
}

}  // namespace
}  // namespace kelvara
