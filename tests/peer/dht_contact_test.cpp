// What peers tell the DHT node: a PORT message names the peer's DHT port, an extension
// handshake's "p" its peer port; a peer that sets the DHT bit hears this side's DHT port while
// the node runs, and the handshake itself stays the same.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "fixture.h"
#include "peer/dht_contact.h"

namespace kelvara {
namespace {

using namespace kelvara::testing;

class dht_contact_test : public peer_fixture {
  protected:
    void SetUp() override {
        peer_fixture::SetUp();
        dht_contact.node_heard = [this](std::uint32_t address, std::uint16_t node_port) {
            heard.emplace_back(address, ntohs(node_port));
        };
    }
    void TearDown() override {
        dht_contact = {};
        peer_fixture::TearDown();
    }

    // An accepted peer whose handshake sets the DHT bit; `answer` gets this side's 68 bytes.
    link accepted_with_dht_bit(const digest& info_hash, std::string& answer) {
        auto [client, server_side] = tcp_pair();
        ::fcntl(server_side, F_SETFL, O_NONBLOCK);
        peer* p = new peer(server_side);
        remote& r = adopt(client);
        std::string h = handshake_bytes(info_hash);
        h[27] = '\x01';
        r.send(h);
        answer = r.read(68);
        pump_until([&] { return !alive(p) || p->next_state == 3; });
        return {p, r};
    }

    std::vector<std::pair<std::uint32_t, std::uint16_t>> heard;
};

TEST_F(dht_contact_test, aPortMessageNamesTheNodeAtThePeersAddress) {
    torrent& t = single(4 * 1024, 1024, false);
    link in = accepted(t.info_hash);
    in.r.send(message(9, std::string("\x1a\xe1", 2)));  // 6881
    in.r.drain();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].first, loopback());
    EXPECT_EQ(heard[0].second, 6881);
    // A PORT message of another size, or of port 0, names nothing and ends nothing.
    in.r.send(message(9, std::string("\x1a\xe1\x00", 3)) + message(9, std::string("\0\0", 2)));
    in.r.drain();
    EXPECT_EQ(heard.size(), 1u);
    EXPECT_TRUE(alive(in.p));
}

TEST_F(dht_contact_test, anExtensionHandshakesPortNamesANodeToo) {
    torrent& t = single(4 * 1024, 1024, false);
    link in = accepted(t.info_hash);
    in.r.send(extended_message(0, "d1:md6:ut_pexi1ee1:pi51413ee"));
    EXPECT_EQ(in.r.read_message(), our_extended_handshake_for(t));
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].second, 51413);
}

TEST_F(dht_contact_test, aPeerWithTheDhtBitHearsThePortWhileTheNodeRuns) {
    torrent& t = single(4 * 1024, 1024, false);
    std::string answer;
    // No node: nothing after the handshake, which is the plain one.
    link quiet = accepted_with_dht_bit(t.info_hash, answer);
    EXPECT_EQ(answer, our_handshake(t.info_hash));
    EXPECT_EQ(quiet.r.drain(), "");

    dht_contact.port = 7001;
    link told = accepted_with_dht_bit(t.info_hash, answer);
    EXPECT_EQ(answer, our_handshake(t.info_hash));
    EXPECT_EQ(told.r.read_message(), message(9, std::string("\x1b\x59", 2)));
    // A peer without the bit hears nothing of it.
    link plain = accepted(t.info_hash, &answer);
    EXPECT_EQ(answer, our_handshake(t.info_hash));
    EXPECT_EQ(plain.r.drain(), "");
}

}  // namespace
}  // namespace kelvara
