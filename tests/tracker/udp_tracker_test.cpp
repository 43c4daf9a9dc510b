// UDP announces against a stand-in tracker on a loopback datagram socket of the test: the
// exact datagrams, transaction ids by torrent index, and the replies a real tracker would not
// send (short, unasked, erroneous, oversized).
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/peer_id.h"
#include "peer/peer_acceptor.h"
#include "tracker/udp_tracker.h"
#include "tracker_testing.h"

namespace kelvara {
namespace {

using namespace std::string_literals;
using namespace kelvara::testing;

std::string be(std::uint64_t value, int bytes) {
    std::string out(static_cast<std::size_t>(bytes), '\0');
    for (int i = bytes - 1; i >= 0; --i, value >>= 8)
        out[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xff);
    return out;
}

std::string le32(std::uint32_t value) {
    std::string out = be(value, 4);
    return {out.rbegin(), out.rend()};
}

std::string bytes_of(const digest& d) {
    return {d.begin(), d.end()};
}

const std::string peer_a = compact_peer("127.0.0.21", 6881);
const std::string peer_b = compact_peer("10.1.2.3", 51413);

class udp_tracker_test : public ::testing::Test {
  protected:
    void SetUp() override { make_peer_acceptor(); }

    // Sends the connect request for t, answers it with `connect_response` and returns the
    // announce request that comes back (empty when none does).
    std::string announce_request(torrent& t, const std::string& connection_id) {
        std::uint32_t id = static_cast<std::uint32_t>(index_of(t));
        tracker.send_connect(t, "127.0.0.1", stand_in.port);
        std::optional<std::string> connect = stand_in.receive();
        if (!connect) return "";
        stand_in.send(be(0, 4) + le32(id) + connection_id);
        return stand_in.receive().value_or("");
    }
    void answer(torrent& t, const std::string& peers, std::uint32_t action = 1) {
        stand_in.send(be(action, 4) + le32(static_cast<std::uint32_t>(index_of(t))) + be(1800, 4) +
                      be(0, 4) + be(1, 4) + peers);
    }

    udp_tracker tracker;
    udp_stand_in stand_in;
};

TEST_F(udp_tracker_test, ExchangeSendsTheExactDatagramsAndAddsThePeers) {
    torrent& t = new_torrent();
    std::uint32_t id = static_cast<std::uint32_t>(index_of(t));
    tracker.send_connect(t, "127.0.0.1", stand_in.port);
    std::optional<std::string> connect = stand_in.receive();
    ASSERT_TRUE(connect);
    EXPECT_EQ(*connect, "\x00\x00\x04\x17\x27\x10\x19\x80"s + be(0, 4) + le32(id));

    stand_in.send(be(0, 4) + le32(id) + "\x11\x22\x33\x44\x55\x66\x77\x88");
    std::optional<std::string> announce = stand_in.receive();
    ASSERT_TRUE(announce);
    std::uint16_t port = listen_port();
    EXPECT_EQ(*announce, "\x11\x22\x33\x44\x55\x66\x77\x88" + be(1, 4) + le32(id) +
                             bytes_of(t.info_hash) + std::string(peer_id.begin(), peer_id.end()) +
                             std::string(24, '\0') +  // downloaded, left, uploaded
                             std::string(12, '\0') +  // event, IP address, key
                             "\xff\xff\xff\xff" + be(port, 2));
    EXPECT_EQ(announce->size(), 98u);

    answer(t, peer_a);
    EXPECT_TRUE(pump_until([&] { return !t.candidates.empty(); }));
    EXPECT_EQ(endpoints_text(t.candidates), "127.0.0.21:6881 ");

    // The exchange is over: a late second response is not read.
    answer(t, peer_b);
    settle();
    EXPECT_EQ(endpoints_text(t.candidates), "127.0.0.21:6881 ");
}

// Replies in the opposite order still reach their torrents: the transaction id says which.
TEST_F(udp_tracker_test, TwoTorrentsAreToldApartByTransactionId) {
    torrent& first = new_torrent();
    torrent& second = new_torrent();
    std::map<std::string, torrent*> by_id = {{le32(index_of(first)), &first},
                                             {le32(index_of(second)), &second}};
    tracker.send_connect(first, "127.0.0.1", stand_in.port);
    tracker.send_connect(second, "127.0.0.1", stand_in.port);
    std::optional<std::string> c1 = stand_in.receive(), c2 = stand_in.receive();
    ASSERT_TRUE(c1 && c2);
    EXPECT_EQ(c1->substr(12), le32(index_of(first)));
    EXPECT_EQ(c2->substr(12), le32(index_of(second)));

    stand_in.send(be(0, 4) + c2->substr(12) + "second!!");
    stand_in.send(be(0, 4) + c1->substr(12) + "first!!!");
    for (int i = 0; i < 2; ++i) {
        std::optional<std::string> announce = stand_in.receive();
        ASSERT_TRUE(announce);
        torrent* t = by_id.at(announce->substr(12, 4));
        EXPECT_EQ(announce->substr(0, 8), t == &first ? "first!!!" : "second!!");
        EXPECT_EQ(announce->substr(16, 20), bytes_of(t->info_hash));
    }
    answer(second, peer_b);
    answer(first, peer_a);
    EXPECT_TRUE(
        pump_until([&] { return !first.candidates.empty() && !second.candidates.empty(); }));
    EXPECT_EQ(endpoints_text(first.candidates), "127.0.0.21:6881 ");
    EXPECT_EQ(endpoints_text(second.candidates), "10.1.2.3:51413 ");
}

// Missing bytes of a short connect response read as zero.
TEST_F(udp_tracker_test, ConnectResponseOfEightBytesGivesZeroConnectionId) {
    torrent& t = new_torrent();
    std::uint32_t id = static_cast<std::uint32_t>(index_of(t));
    std::string announce = announce_request(t, "");
    ASSERT_EQ(announce.size(), 98u);
    EXPECT_EQ(announce.substr(0, 16), std::string(8, '\0') + be(1, 4) + le32(id));
}

TEST_F(udp_tracker_test, AnnounceResponseAddsPeersAfterItsTwentyBytes) {
    struct sized {
        std::string peers;
        std::string expected;
    };
    for (const sized& c : {sized{"", ""}, sized{peer_a, "127.0.0.21:6881 "},
                           sized{peer_a + "\x01", "127.0.0.21:6881 "},
                           sized{peer_a + peer_b, "127.0.0.21:6881 10.1.2.3:51413 "}}) {
        SCOPED_TRACE(20 + c.peers.size());
        torrent& t = new_torrent();
        ASSERT_EQ(announce_request(t, "12345678").size(), 98u);
        answer(t, c.peers);
        settle();
        EXPECT_EQ(endpoints_text(t.candidates), c.expected);
    }
}

TEST_F(udp_tracker_test, ErrorResponseIsOneLineOnTheErrorStream) {
    for (auto [message, line] : {std::pair{"x"s, "udp_tracker::onread():x\n"s},
                                 std::pair{"denied\0tail"s, "udp_tracker::onread():denied\n"s},
                                 std::pair{""s, "udp_tracker::onread():\n"s}}) {
        torrent& t = new_torrent();
        std::uint32_t id = static_cast<std::uint32_t>(index_of(t));
        tracker.send_connect(t, "127.0.0.1", stand_in.port);
        ASSERT_TRUE(stand_in.receive());
        ::testing::internal::CaptureStderr();
        stand_in.send(be(3, 4) + le32(id) + message);
        settle();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), line);
        // The error ends the exchange.
        stand_in.send(be(0, 4) + le32(id) + "12345678");
        settle();
        EXPECT_FALSE(readable_now(stand_in.fd));
    }
}

// Only the endpoint that was asked, with the transaction id it was given, is answered.
TEST_F(udp_tracker_test, RepliesNobodyAskedForAreIgnored) {
    torrent& t = new_torrent();
    torrent& other = new_torrent();
    std::uint32_t id = static_cast<std::uint32_t>(index_of(t));
    tracker.send_connect(t, "127.0.0.1", stand_in.port);
    ASSERT_TRUE(stand_in.receive());

    // Another address, and the asked address from another port.
    udp_stand_in elsewhere("127.0.0.2"), other_port("127.0.0.1");
    for (udp_stand_in* stranger : {&elsewhere, &other_port}) {
        stranger->sender = stand_in.sender;  // the tracker's socket
        stranger->send(be(0, 4) + le32(id) + "12345678");
    }
    // The asked endpoint with the transaction id of a torrent it was not asked for.
    stand_in.send(be(0, 4) + le32(static_cast<std::uint32_t>(index_of(other))) + "12345678");
    settle();
    EXPECT_FALSE(readable_now(stand_in.fd));
    EXPECT_FALSE(readable_now(elsewhere.fd));
    EXPECT_FALSE(readable_now(other_port.fd));

    // The exchange that was asked for is still open.
    stand_in.send(be(0, 4) + le32(id) + "12345678");
    EXPECT_TRUE(stand_in.receive());
}

// The receive buffer holds 2072 bytes: a datagram that fits is read, a longer one is dropped
// whole rather than read cut short.
TEST_F(udp_tracker_test, DatagramLongerThanTheBufferIsDropped) {
    torrent& t = new_torrent();
    ASSERT_EQ(announce_request(t, "12345678").size(), 98u);
    std::string peers;
    for (int i = 0; i < 342; ++i)
        peers += compact_peer(
            ("10.0." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1)).c_str(),
            static_cast<std::uint16_t>(7000 + i));
    ASSERT_EQ(20 + peers.size(), udp_datagram_capacity);

    ::testing::internal::CaptureStderr();
    answer(t, peers + "\x01");
    settle();
    std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(t.candidates.empty());
    EXPECT_EQ(errors,
              "udp_tracker: datagram from 127.0.0.1:" + std::to_string(ntohs(stand_in.port)) +
                  " longer than 2072 bytes dropped\n");

    answer(t, peers);
    EXPECT_TRUE(pump_until([&] { return !t.candidates.empty(); }));
    EXPECT_EQ(t.candidates.size(), 342u);
}

}  // namespace
}  // namespace kelvara
