// UDP announces against a stand-in tracker on a loopback datagram socket of the test: the
// exact datagrams, a random transaction id for every request, the replies a real tracker would
// not send (short, unasked, forged, erroneous, oversized), and requests sent again on the
// BEP 15 schedule until the exchange ends.
#include <gtest/gtest.h>

#include <map>
#include <set>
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

std::string bytes_of(const digest& d) {
    return {d.begin(), d.end()};
}

// The transaction id of a request, as it stands on the wire.
std::string id_of(const std::string& request) {
    return request.substr(12, 4);
}

const std::string peer_a = compact_peer("127.0.0.21", 6881);
const std::string peer_b = compact_peer("10.1.2.3", 51413);

class udp_tracker_test : public ::testing::Test {
  protected:
    void SetUp() override {
        make_peer_acceptor();
        pump_steps = {};
        pump_steps.clock = [this] { return now; };
    }
    void TearDown() override { pump_steps = {}; }

    // Sends the connect request for t, answers it with `connection_id` and returns the
    // announce request that comes back (empty when none does).
    std::string announce_request(torrent& t, const std::string& connection_id) {
        tracker.send_connect(t, "127.0.0.1", stand_in.port);
        std::optional<std::string> connect = stand_in.receive();
        if (!connect) return "";
        stand_in.send(be(0, 4) + id_of(*connect) + connection_id);
        return stand_in.receive().value_or("");
    }
    void answer(const std::string& request, const std::string& peers, std::uint32_t action = 1) {
        stand_in.send(be(action, 4) + id_of(request) + be(1800, 4) + be(0, 4) + be(1, 4) + peers);
    }

    std::int64_t now = 5000;
    udp_tracker tracker;
    udp_stand_in stand_in;
};

TEST_F(udp_tracker_test, ExchangeSendsTheExactDatagramsAndAddsThePeers) {
    torrent& t = new_torrent();
    tracker.send_connect(t, "127.0.0.1", stand_in.port);
    std::optional<std::string> connect = stand_in.receive();
    ASSERT_TRUE(connect);
    ASSERT_EQ(connect->size(), 16u);
    EXPECT_EQ(connect->substr(0, 12), "\x00\x00\x04\x17\x27\x10\x19\x80"s + be(0, 4));

    stand_in.send(be(0, 4) + id_of(*connect) + "\x11\x22\x33\x44\x55\x66\x77\x88");
    std::optional<std::string> announce = stand_in.receive();
    ASSERT_TRUE(announce);
    std::uint16_t port = listen_port();
    ASSERT_EQ(announce->size(), 98u);
    // A transaction id of its own.
    EXPECT_NE(id_of(*announce), id_of(*connect));
    EXPECT_EQ(*announce, "\x11\x22\x33\x44\x55\x66\x77\x88" + be(1, 4) + id_of(*announce) +
                             bytes_of(t.info_hash) + std::string(peer_id.begin(), peer_id.end()) +
                             be(0, 8) + be(unknown_left, 8) + be(0, 8) +  // down, left, up
                             std::string(12, '\0') +                      // event, IP address, key
                             "\xff\xff\xff\xff" + be(port, 2));

    // The connect request's id no longer takes anything.
    answer(*connect, peer_b);
    settle();
    EXPECT_TRUE(t.candidates.empty());
    answer(*announce, peer_a);
    EXPECT_TRUE(pump_until([&] { return !t.candidates.empty(); }));
    EXPECT_EQ(endpoints_text(t.candidates), "127.0.0.21:6881 ");

    // The exchange is over: a late second response is not read.
    answer(*announce, peer_b);
    settle();
    EXPECT_EQ(endpoints_text(t.candidates), "127.0.0.21:6881 ");
    EXPECT_TRUE(tracker.exchanges.empty());
}

// The event goes at offset 80 of the announce request (1 completed, 3 stopped); the answer's
// interval goes to the entry. The rest of the request is as without an event.
TEST_F(udp_tracker_test, EventsGoInTheAnnounceAndTheIntervalToTheEntry) {
    torrent& t = new_torrent();
    tracker_entry& e = add_tracker(t, "x://h:1/");
    e.last_announce = 4000;
    for (auto [event, code] :
         {std::pair{announce_event::completed, 1u}, std::pair{announce_event::stopped, 3u}}) {
        tracker.send_connect(t, "127.0.0.1", stand_in.port, nullptr, {&e, event});
        std::optional<std::string> connect = stand_in.receive();
        ASSERT_TRUE(connect);
        stand_in.send(be(0, 4) + id_of(*connect) + std::string(8, 'c'));
        std::optional<std::string> announce = stand_in.receive();
        ASSERT_TRUE(announce);
        ASSERT_EQ(announce->size(), 98u);
        EXPECT_EQ(announce->substr(56, 24), be(0, 8) + be(unknown_left, 8) + be(0, 8));
        EXPECT_EQ(announce->substr(80, 4), be(code, 4));
        EXPECT_EQ(announce->substr(84, 8), std::string(8, '\0'));
        answer(*announce, peer_a);
        ASSERT_TRUE(pump_until([&] { return tracker.exchanges.empty(); }));
        EXPECT_EQ(e.interval, 1800);
        EXPECT_EQ(e.next_announce, 4000 + 1800);
        e.interval = 0;
    }
}

// Downloaded, left and uploaded (offsets 56, 64, 72) as the torrent stands when the announce
// request goes: the payload counters, and the bytes of the pieces not verified.
TEST_F(udp_tracker_test, TheAnnounceTellsHowFarTheTorrentIs) {
    for (const figures_case& c : figures_cases()) {
        torrent& t = torrent_for(c);
        const std::string announce = announce_request(t, "12345678");
        ASSERT_EQ(announce.size(), 98u) << c.name;
        EXPECT_EQ(announce.substr(56, 24), be(c.downloaded, 8) + be(c.left, 8) + be(c.uploaded, 8))
            << c.name;
        answer(announce, "");
        ASSERT_TRUE(pump_until([&] { return tracker.exchanges.empty(); }));
    }
}

// Every request draws a fresh id from the system's random source: ids are neither the
// torrents' indexes nor repeated.
TEST_F(udp_tracker_test, TransactionIdsAreRandomAndTellTorrentsApart) {
    std::set<std::string> ids;
    std::map<std::string, torrent*> by_id;
    std::vector<torrent*> all;
    for (int i = 0; i < 8; ++i) {
        torrent& t = new_torrent();
        all.push_back(&t);
        tracker.send_connect(t, "127.0.0.1", stand_in.port);
        std::optional<std::string> connect = stand_in.receive();
        ASSERT_TRUE(connect);
        ids.insert(id_of(*connect));
        by_id[id_of(*connect)] = &t;
    }
    EXPECT_EQ(ids.size(), 8u);
    std::set<std::uint32_t> draws;
    for (int i = 0; i < 64; ++i)
        draws.insert(random_transaction_id());
    EXPECT_GT(draws.size(), 60u);

    // Replies in the opposite order still reach their torrents.
    for (auto it = by_id.rbegin(); it != by_id.rend(); ++it)
        stand_in.send(be(0, 4) + it->first + "conn-id!");
    std::map<std::string, torrent*> announces;
    for (std::size_t i = 0; i < by_id.size(); ++i) {
        std::optional<std::string> announce = stand_in.receive();
        ASSERT_TRUE(announce);
        for (torrent* t : all)
            if (announce->substr(16, 20) == bytes_of(t->info_hash)) announces[id_of(*announce)] = t;
    }
    ASSERT_EQ(announces.size(), 8u);
    std::uint32_t n = 1;
    for (auto& [id, t] : announces)
        stand_in.send(be(1, 4) + id + std::string(12, '\0') +
                      compact_peer(("10.9.0." + std::to_string(n++)).c_str(), 7000));
    ASSERT_TRUE(pump_until([&] {
        return std::all_of(all.begin(), all.end(),
                           [](torrent* t) { return !t->candidates.empty(); });
    }));
    n = 1;
    for (auto& [id, t] : announces)
        EXPECT_EQ(endpoints_text(t->candidates), "10.9.0." + std::to_string(n++) + ":7000 ");
}

// Missing bytes of a short connect response read as zero.
TEST_F(udp_tracker_test, ConnectResponseOfEightBytesGivesZeroConnectionId) {
    torrent& t = new_torrent();
    std::string announce = announce_request(t, "");
    ASSERT_EQ(announce.size(), 98u);
    EXPECT_EQ(announce.substr(0, 12), std::string(8, '\0') + be(1, 4));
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
        std::string request = announce_request(t, "12345678");
        ASSERT_EQ(request.size(), 98u);
        answer(request, c.peers);
        settle();
        EXPECT_EQ(endpoints_text(t.candidates), c.expected);
    }
}

TEST_F(udp_tracker_test, ErrorResponseIsOneLineOnTheErrorStream) {
    for (auto [message, line] : {std::pair{"x"s, "udp_tracker::onread():x\n"s},
                                 std::pair{"denied\0tail"s, "udp_tracker::onread():denied\n"s},
                                 std::pair{""s, "udp_tracker::onread():\n"s}}) {
        torrent& t = new_torrent();
        tracker.send_connect(t, "127.0.0.1", stand_in.port);
        std::optional<std::string> connect = stand_in.receive();
        ASSERT_TRUE(connect);
        ::testing::internal::CaptureStderr();
        stand_in.send(be(3, 4) + id_of(*connect) + message);
        settle();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), line);
        // The error ends the exchange.
        stand_in.send(be(0, 4) + id_of(*connect) + "12345678");
        settle();
        EXPECT_FALSE(readable_now(stand_in.fd));
    }
}

// Only the endpoint that was asked, with the transaction id it was given, is answered.
TEST_F(udp_tracker_test, RepliesNobodyAskedForAreIgnored) {
    torrent& t = new_torrent();
    torrent& other = new_torrent();
    tracker.send_connect(t, "127.0.0.1", stand_in.port);
    std::optional<std::string> connect = stand_in.receive();
    ASSERT_TRUE(connect);
    tracker.send_connect(other, "127.0.0.1", stand_in.port);
    std::optional<std::string> other_connect = stand_in.receive();
    ASSERT_TRUE(other_connect);

    // Another address, and the asked address from another port, with the right id: a
    // forgery from elsewhere.
    udp_stand_in elsewhere("127.0.0.2"), other_port("127.0.0.1");
    for (udp_stand_in* stranger : {&elsewhere, &other_port}) {
        stranger->sender = stand_in.sender;  // the tracker's socket
        stranger->send(be(0, 4) + id_of(*connect) + "12345678");
    }
    // The asked endpoint with ids that were never given (what the old ids were: the torrents'
    // indexes), and with the id of the announce stage before it came.
    for (std::uint32_t index = 0; index < torrents.size(); ++index) {
        std::string le(4, '\0');
        for (int i = 0; i < 4; ++i)
            le[static_cast<std::size_t>(i)] = static_cast<char>(index >> (8 * i));
        if (le != id_of(*connect) && le != id_of(*other_connect))
            stand_in.send(be(0, 4) + le + "12345678");
    }
    stand_in.send(be(1, 4) + id_of(*connect) + std::string(12, '\0') + peer_a);  // wrong stage
    settle();
    EXPECT_FALSE(readable_now(stand_in.fd));
    EXPECT_FALSE(readable_now(elsewhere.fd));
    EXPECT_FALSE(readable_now(other_port.fd));
    EXPECT_TRUE(t.candidates.empty());

    // The exchange that was asked for is still open, and takes one reply.
    stand_in.send(be(0, 4) + id_of(*connect) + "12345678");
    std::optional<std::string> announce = stand_in.receive();
    ASSERT_TRUE(announce);
    EXPECT_EQ(announce->size(), 98u);
    stand_in.send(be(0, 4) + id_of(*connect) + "12345678");
    stand_in.send(be(0, 4) + id_of(*announce) + "12345678");  // a connect answer to an announce
    settle();
    EXPECT_FALSE(readable_now(stand_in.fd));
}

// A silent tracker gets each request again after 15 s and then 30 s more... then the exchange
// ends with one line. A reply to the first send of a request still counts after the second.
TEST_F(udp_tracker_test, RequestsGoAgainOnTheBackoffScheduleThenTheExchangeEnds) {
    static_assert(udp_tries == 2 && udp_wait(1) == 15 && udp_wait(2) == 30);
    torrent& t = new_torrent();
    auto ticket = std::make_shared<announce_slot>(t);
    tracker.send_connect(t, "127.0.0.1", stand_in.port, ticket);
    ticket.reset();
    EXPECT_EQ(announces_in_flight(t), 1u);
    std::optional<std::string> first = stand_in.receive();
    ASSERT_TRUE(first);

    auto expire_at = [&](std::int64_t at) {
        now = at;
        tracker.expire(now);
    };
    expire_at(5014);
    settle();
    EXPECT_FALSE(readable_now(stand_in.fd));
    expire_at(5015);
    std::optional<std::string> again = stand_in.receive();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);  // the same request, the same id

    // Answered now (as if to the first send): the announce request has a schedule of its own.
    stand_in.send(be(0, 4) + id_of(*first) + "12345678");
    std::optional<std::string> announce = stand_in.receive();
    ASSERT_TRUE(announce);
    expire_at(5015 + 14);
    settle();
    EXPECT_FALSE(readable_now(stand_in.fd));
    expire_at(5015 + 15);
    std::optional<std::string> announce_again = stand_in.receive();
    ASSERT_TRUE(announce_again);
    EXPECT_EQ(*announce_again, *announce);

    expire_at(5030 + 29);
    EXPECT_EQ(tracker.exchanges.size(), 1u);
    ::testing::internal::CaptureStderr();
    expire_at(5030 + 30);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "udp_tracker: no answer from 127.0.0.1:" + std::to_string(ntohs(stand_in.port)) +
                  " to 2 announce requests; announce abandoned\n");
    EXPECT_TRUE(tracker.exchanges.empty());
    EXPECT_EQ(announces_in_flight(t), 0u);
    settle();
    EXPECT_FALSE(readable_now(stand_in.fd));
    // Its late reply is a stranger's.
    answer(*announce, peer_a);
    settle();
    EXPECT_TRUE(t.candidates.empty());
}

// A second announce between the same tracker and torrent ends the first exchange.
TEST_F(udp_tracker_test, OneExchangePerTrackerAndTorrent) {
    torrent& t = new_torrent();
    tracker.send_connect(t, "127.0.0.1", stand_in.port);
    std::optional<std::string> first = stand_in.receive();
    tracker.send_connect(t, "127.0.0.1", stand_in.port);
    std::optional<std::string> second = stand_in.receive();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(tracker.exchanges.size(), 1u);
    stand_in.send(be(0, 4) + id_of(*first) + "12345678");
    settle();
    EXPECT_FALSE(readable_now(stand_in.fd));
}

// The receive buffer holds 2072 bytes: a datagram that fits is read, a longer one is dropped
// whole rather than read cut short.
TEST_F(udp_tracker_test, DatagramLongerThanTheBufferIsDropped) {
    torrent& t = new_torrent();
    std::string request = announce_request(t, "12345678");
    ASSERT_EQ(request.size(), 98u);
    std::string peers;
    for (int i = 0; i < 342; ++i)
        peers += compact_peer(
            ("10.0." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1)).c_str(),
            static_cast<std::uint16_t>(7000 + i));
    ASSERT_EQ(20 + peers.size(), udp_datagram_capacity);

    ::testing::internal::CaptureStderr();
    answer(request, peers + "\x01");
    settle();
    std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(t.candidates.empty());
    EXPECT_EQ(errors,
              "udp_tracker: datagram from 127.0.0.1:" + std::to_string(ntohs(stand_in.port)) +
                  " longer than 2072 bytes dropped\n");

    // One answer gives at most 200 candidates.
    answer(request, peers);
    EXPECT_TRUE(pump_until([&] { return !t.candidates.empty(); }));
    EXPECT_EQ(t.candidates.size(), 200u);
}

}  // namespace
}  // namespace kelvara
