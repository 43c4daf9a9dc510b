// What this side gives through the extension protocol: the metadata's blocks, and peer
// exchange.
#include <gtest/gtest.h>

#include "fixture.h"

namespace kelvara {
namespace {

using namespace kelvara::testing;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// A request as the peer sends it: under this side's id for ut_metadata, 2.
std::string asked(std::int64_t block) {
    return extended_message(2, "d8:msg_typei0e5:piecei" + std::to_string(block) + "ee");
}

std::string data_answer(std::uint8_t their_id, std::int64_t block, std::size_t total,
                        std::string_view bytes) {
    return extended_message(their_id, "d8:msg_typei1e5:piecei" + std::to_string(block) +
                                          "e10:total_sizei" + std::to_string(total) + "ee" +
                                          std::string(bytes));
}

std::string reject_answer(std::uint8_t their_id, std::int64_t block) {
    return extended_message(their_id, "d8:msg_typei2e5:piecei" + std::to_string(block) + "ee");
}

// The msg_type of a ut_metadata message this side sent.
std::int64_t type_of(const std::string& m) {
    return bdecode(std::string_view(m).substr(6)).lookup("msg_type").integer;
}

class serving : public peer_fixture {
  protected:
    link greeted(torrent& t, const std::string& dictionary) {
        link l = accepted(t.info_hash);
        l.r.send(extended_message(0, dictionary));
        EXPECT_EQ(l.r.read_message(), our_extended_handshake_for(t));
        return l;
    }

    std::string run_step() {
        CaptureStdout();
        per_peer_work();
        return GetCapturedStdout();
    }

    std::int64_t now = 200000;
};

TEST_F(serving, metadataRequestsAreAnsweredWithTheInfoDictionarysOwnBytes) {
    // 1,000 pieces: the info dictionary takes two blocks, the second one shorter.
    torrent& t = single(1000 * 1024, 1024, false);
    const std::string& info = t.metadata;
    ASSERT_GT(info.size(), 16384u);
    ASSERT_LT(info.size(), 2 * 16384u);
    link in = greeted(t, "d1:md11:ut_metadatai7eee");
    std::string blocks;
    struct row {
        std::int64_t block;
        bool served;
    } rows[] = {{0, true}, {1, true}, {2, false}, {-1, false}, {4294967296, false}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.block);
        in.r.send(asked(r.block));
        std::string m = in.r.read_message();
        if (!r.served) {
            EXPECT_EQ(m, reject_answer(7, r.block));
            continue;
        }
        const std::string bytes = info.substr(static_cast<std::size_t>(r.block) * 16384, 16384);
        EXPECT_EQ(m, data_answer(7, r.block, info.size(), bytes));
        blocks += bytes;
    }
    EXPECT_EQ(sha1_string(blocks), t.info_hash);
    EXPECT_EQ(in.r.drain(), "");
    EXPECT_TRUE(alive(in.p));
}

TEST_F(serving, aMagnetTorrentRejectsRequestsUntilItsMetadataIsAccepted) {
    const std::string name = "served" + std::to_string(counter());
    const std::string info = "d6:lengthi16384e4:name" + std::to_string(name.size()) + ":" + name +
                             "12:piece lengthi16384e6:pieces20:" + noise(20, 1) + "e";
    torrent& m = magnet(info);
    ASSERT_EQ(piece_count(m), 0u);
    const std::string sized =
        "d1:md11:ut_metadatai3ee13:metadata_sizei" + std::to_string(info.size()) + "ee";
    link in = greeted(m, sized);
    in.r.send(asked(0));
    EXPECT_EQ(in.r.read_message(), reject_answer(3, 0));

    run_step();
    EXPECT_EQ(in.r.read_message(), extended_message(3, "d8:msg_typei0e5:piecei0ee"));
    in.r.send(extended_message(2, "d8:msg_typei1e5:piecei0ee" + info));
    ASSERT_TRUE(pump_until([&] { return m.metadata == info; }));
    EXPECT_EQ(count_lines(run_step(), "metadata ok"), 1u);
    // Peers that take metadata hear its size at once.
    EXPECT_EQ(in.r.read_message(), our_extended_handshake_for(m));
    EXPECT_NE(our_extended_handshake_for(m), our_extended_handshake);
    in.r.send(asked(0));
    EXPECT_EQ(in.r.read_message(), data_answer(3, 0, info.size(), info));
}

TEST_F(serving, aPeerIsServedAtMost64BlocksASecondAndTheRestRejected) {
    pump_steps.clock = [this] { return now; };
    torrent& t = single(4 * 1024, 1024, false);
    link in = greeted(t, "d1:md11:ut_metadatai7eee");
    std::string burst;
    for (int i = 0; i < 66; ++i)
        burst += asked(0);
    in.r.send(burst);
    std::size_t served = 0, rejected = 0;
    for (int i = 0; i < 66; ++i) {
        const std::int64_t type = type_of(in.r.read_message());
        served += type == 1;
        rejected += type == 2;
    }
    EXPECT_EQ(served, 64u);
    EXPECT_EQ(rejected, 2u);
    // The next second has its own count.
    ++now;
    in.r.send(asked(0));
    EXPECT_EQ(in.r.read_message(), data_answer(7, 0, t.metadata.size(), t.metadata));
    EXPECT_EQ(in.r.drain(), "");
}

TEST_F(serving, aPeerThatAsksAndNeverReadsMakesThisSideHoldAMebibyteAtMost) {
    pump_steps.clock = [this] { return now; };
    torrent& t = single(1000 * 1024, 1024, false);
    link in = greeted(t, "d1:md11:ut_metadatai7eee");
    int small = 4096;
    ::setsockopt(in.p->socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string second;
    for (int i = 0; i < 64; ++i)
        second += asked(0);
    std::size_t most = 0;
    for (int s = 0; s < 3; ++s, ++now) {
        in.r.send(second);
        for (int pass = 0; pass < 20; ++pass) {
            pump();
            most = std::max(most, in.p->unsent_bytes());
        }
    }
    EXPECT_GE(most, max_metadata_backlog - 16500);
    EXPECT_LE(most, max_metadata_backlog + 16500);
    // What was held goes once the peer reads: answers only, no more than the backlog's worth.
    int large = 4 << 20;
    ::setsockopt(in.p->socket, SOL_SOCKET, SO_SNDBUF, &large, sizeof large);
    std::string got;
    for (int quiet = 0; quiet < 3;) {
        std::string more = in.r.drain();
        quiet = more.empty() ? quiet + 1 : 0;
        got += more;
    }
    std::size_t served = 0, rejected = 0;
    for (std::size_t at = 0; at + 4 <= got.size(); at += 4 + read_be32(got, at)) {
        const std::int64_t type = type_of(got.substr(at, 4 + read_be32(got, at)));
        served += type == 1;
        rejected += type == 2;
    }
    EXPECT_EQ(rejected, 0u);
    EXPECT_GE(served, 60u);
    EXPECT_LT(served, 3 * 64u);
    in.r.send(asked(1));
    EXPECT_EQ(type_of(in.r.read_message()), 1);
}

// ut_pex dictionaries: the compact endpoints, their flags, and what was dropped.
std::string compact(std::uint32_t host_order_address, std::uint16_t port) {
    return be32(host_order_address) + std::string{static_cast<char>(port >> 8)} +
           static_cast<char>(port & 0xff);
}

pex_peer entry(std::uint32_t host_order_address, std::uint16_t port, std::uint8_t flags = 0) {
    return {{htonl(host_order_address), htons(port)}, flags};
}

TEST(pex_delta, namesWhatWasAddedAndDroppedSinceTheLastMessage) {
    std::set<pex_endpoint> told;
    const std::vector<pex_peer> first{entry(0x0a000001, 6881, pex_connectable | pex_seed),
                                      entry(0x0a000002, 80), entry(0x0a000003, 51413, pex_seed)};
    const std::string added =
        compact(0x0a000001, 6881) + compact(0x0a000002, 80) + compact(0x0a000003, 51413);
    EXPECT_EQ(pex_delta(first, told), "d5:added18:" + added + "7:added.f3:" +
                                          std::string("\x12\0\x02", 3) + "7:dropped0:e");
    EXPECT_EQ(told.size(), 3u);
    // Nothing new: no message.
    EXPECT_EQ(pex_delta(first, told), "");
    // One gone, one new.
    const std::vector<pex_peer> second{entry(0x0a000001, 6881), entry(0x0a000003, 51413),
                                       entry(0x0a000001, 6882)};
    EXPECT_EQ(pex_delta(second, told), "d5:added6:" + compact(0x0a000001, 6882) +
                                           "7:added.f1:" + std::string(1, '\0') +
                                           "7:dropped6:" + compact(0x0a000002, 80) + "e");
    EXPECT_EQ(pex_delta({}, told), "d5:added0:7:added.f0:7:dropped18:" + compact(0x0a000001, 6881) +
                                       compact(0x0a000001, 6882) + compact(0x0a000003, 51413) +
                                       "e");
    EXPECT_TRUE(told.empty());
}

TEST(pex_delta, ipv6EndpointsHaveKeysOfTheirOwn) {
    const ip_address v6 = *parse_ip("2001:db8::7");
    const std::string v6_compact =
        std::string(reinterpret_cast<const char*>(v6.bytes.data()), 16) + "\x1a\xe1";
    std::set<pex_endpoint> told;
    EXPECT_EQ(pex_delta({entry(0x0a000001, 80), {{v6, htons(6881)}, pex_seed}}, told),
              "d5:added6:" + compact(0x0a000001, 80) + "7:added.f1:" + std::string(1, '\0') +
                  "6:added618:" + v6_compact + "8:added6.f1:\x02" + "7:dropped0:e");
    EXPECT_EQ(pex_delta({entry(0x0a000001, 80)}, told),
              "d5:added0:7:added.f0:7:dropped0:8:dropped618:" + v6_compact + "e");
}

TEST(pex_delta, aLongListGoesOutFiftyAtATime) {
    std::vector<pex_peer> many;
    for (std::uint32_t i = 0; i < 120; ++i)
        many.push_back(entry(0x0a000100 + i, 6881));
    std::set<pex_endpoint> told;
    for (std::size_t expected : {50u, 50u, 20u}) {
        bvalue d = bdecode(pex_delta(many, told));
        EXPECT_EQ(d.lookup("added").text.size(), 6 * expected);
        EXPECT_EQ(d.lookup("added.f").text.size(), expected);
        EXPECT_TRUE(d.lookup("dropped").text.empty());
    }
    EXPECT_EQ(told.size(), 120u);
    EXPECT_EQ(pex_delta(many, told), "");
    for (std::size_t expected : {50u, 50u, 20u}) {
        bvalue d = bdecode(pex_delta({}, told));
        EXPECT_TRUE(d.lookup("added").text.empty());
        EXPECT_EQ(d.lookup("dropped").text.size(), 6 * expected);
    }
    EXPECT_EQ(pex_delta({}, told), "");
}

TEST_F(serving, peerExchangeNamesTheReachablePeersOnceAMinute) {
    pump_steps.clock = [this] { return now; };
    torrent& t = single(8 * 1024, 1024, false);
    // The peer told: dialled by this side, it takes ut_pex under its id 5.
    link to = outgoing(t);
    to.r.send(extended_message(0, "d1:md6:ut_pexi5eee"));
    EXPECT_EQ(to.r.read_message(), our_extended_handshake_for(t));
    // Dialled, and a seed.
    link seed = outgoing(t);
    seed.r.send(bitfield_message(piece_count(t), every_piece(t)));
    ASSERT_TRUE(pump_until([&] { return seed.p->peer_pieces.size() >= piece_count(t); }));
    // Accepted, with its listening port in its handshake; it takes no peer exchange itself.
    link told_port = greeted(t, "d1:pi6881ee");
    // Not named: accepted without a port, dialled but not past its handshake, and this very
    // process (its own address and listening port).
    link no_port = accepted(t.info_hash);
    link connecting = outgoing(t, nullptr, false);
    link self = greeted(t, "d1:pi" + std::to_string(listen_port()) + "ee");
    const std::uint16_t seed_port = ntohs(seed.p->listen_port);

    now += pex_first_delay_seconds - 1;
    run_step();
    EXPECT_EQ(to.r.drain(), "");
    now += 1;
    run_step();
    EXPECT_EQ(to.r.read_message(),
              extended_message(5, "d5:added12:" + compact(0x7f000001, seed_port) +
                                      compact(0x7f000001, 6881) + "7:added.f2:\x12" +
                                      std::string(1, '\0') + "7:dropped0:e"));

    // The seed leaves: the next message, a minute later, drops it.
    delete seed.p;
    now += pex_interval_seconds - 1;
    run_step();
    EXPECT_EQ(to.r.drain(), "");
    now += 1;
    run_step();
    EXPECT_EQ(to.r.read_message(), extended_message(5, "d5:added0:7:added.f0:7:dropped6:" +
                                                           compact(0x7f000001, seed_port) + "e"));
    // Nothing changed: nothing sent.
    now += pex_interval_seconds;
    run_step();
    EXPECT_EQ(to.r.drain(), "");
    // Nobody else takes peer exchange.
    EXPECT_EQ(told_port.r.drain() + no_port.r.drain() + self.r.drain(), "");
    // Loopback addresses are never named to a peer that is not on loopback.
    to.p->remote_address = inet_addr("10.0.0.1");
    EXPECT_TRUE(exchangeable_peers(*to.p).empty());
    EXPECT_TRUE(alive(connecting.p));
}

}  // namespace
}  // namespace kelvara
