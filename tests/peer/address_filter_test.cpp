// Which peer addresses are dialled: a table of addresses and sources against a machine of the
// test's own (its addresses, broadcast addresses and listening ports), then the running process
// as trackers and peer exchange see it, with the one line per source that names what was left.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "engine/own_address.h"
#include "fixture.h"
#include "peer/address_filter.h"
#include "peer/candidates.h"
#include "peer/magnet_peers.h"

namespace kelvara {
namespace {

using namespace kelvara::testing;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

std::uint32_t ip(const char* text) {
    return inet_addr(text);
}

// A machine with the interface 192.168.1.10/24 and the listening ports 5700 and 6881.
const local_view machine = {
    [](std::uint32_t a) { return (ntohl(a) >> 24) == 127 || a == inet_addr("192.168.1.10"); },
    [](std::uint32_t a) { return a == INADDR_BROADCAST || a == inet_addr("192.168.1.255"); },
    [](std::uint16_t port) { return port == 5700 || port == 6881; },
};

TEST(address_filter, refusesWhatNoPeerCanBeAndThisProcess) {
    const peer_source far_tracker = peer_source::tracker(ip("203.0.113.5"), htons(80)),
                      near_tracker = peer_source::tracker(ip("127.0.0.1"), htons(6969)),
                      far_peer = peer_source::exchange(ip("198.51.100.7")),
                      near_peer = peer_source::exchange(ip("127.0.0.11"));
    struct row {
        const char* address;
        std::uint16_t port;
        const peer_source& from;
        const char* refused;  // null: dialled
    } rows[] = {
        {"198.51.100.20", 6881, far_tracker, nullptr},
        {"198.51.100.20", 0, far_tracker, "port 0"},
        {"0.0.0.0", 6881, far_tracker, "unspecified address"},
        {"0.1.2.3", 6881, near_tracker, "unspecified address"},
        {"224.0.0.1", 6881, far_tracker, "multicast"},
        {"239.255.255.250", 1900, near_peer, "multicast"},
        {"255.255.255.255", 6881, near_tracker, "broadcast"},
        {"192.168.1.255", 6881, far_tracker, "broadcast"},
        {"240.0.0.1", 6881, far_tracker, "reserved address"},
        // This process: any of its addresses with one of its ports, from any source.
        {"127.0.0.1", 5700, near_tracker, "this process"},
        {"127.0.0.1", 6881, near_peer, "this process"},
        {"127.5.6.7", 5700, near_tracker, "this process"},
        {"192.168.1.10", 5700, far_tracker, "this process"},
        {"192.168.1.10", 6881, far_peer, "this process"},
        // Its address with another port, another host with its port: somebody else.
        {"192.168.1.10", 6882, far_tracker, nullptr},
        {"192.168.1.11", 5700, far_tracker, nullptr},
        // Loopback only from a source that is on loopback itself.
        {"127.0.0.1", 6882, far_tracker, "loopback from afar"},
        {"127.0.0.12", 51413, far_peer, "loopback from afar"},
        {"127.0.0.1", 6882, near_tracker, nullptr},
        {"127.0.0.12", 51413, near_peer, nullptr},
        {"10.0.0.1", 6881, near_peer, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.address) + ":" + std::to_string(r.port) + " from " +
                     r.from.name());
        const char* why = refusal(ip(r.address), htons(r.port), r.from, machine);
        EXPECT_EQ(why ? std::string(why) : "dialled", r.refused ? r.refused : "dialled");
    }
}

TEST(address_filter, sourcesHaveNamesAndKeysOfTheirOwn) {
    const peer_source t = peer_source::tracker(ip("10.0.0.1"), htons(6969));
    EXPECT_EQ(t.name(), "tracker 10.0.0.1:6969");
    EXPECT_EQ(peer_source::exchange(ip("10.0.0.1")).name(), "peer 10.0.0.1");
    EXPECT_NE(t.key(), peer_source::exchange(ip("10.0.0.1")).key());
    EXPECT_NE(t.key(), peer_source::tracker(ip("10.0.0.1"), htons(6970)).key());
}

ip_address ip6(const char* text) {
    return *parse_ip(text);
}

// IPv6: the same rules where they apply, an IPv4-mapped address exactly as its IPv4 address.
TEST(address_filter, ipv6AddressesAndMappedOnes) {
    local_view six = machine;
    six.own_address6 = [](const ip_address& a) {
        return a == ip6("::1") || a == ip6("2001:db8::10");
    };
    const peer_source far_tracker = peer_source::tracker(ip6("2001:db8:1::5"), htons(80)),
                      near_tracker = peer_source::tracker(ip("127.0.0.1"), htons(6969)),
                      near_peer6 = peer_source::exchange(ip6("::1")),
                      magnet = peer_source::magnet();
    struct row {
        const char* address;
        std::uint16_t port;
        const peer_source& from;
        const char* refused;
    } rows[] = {
        {"2001:db8::20", 6881, far_tracker, nullptr},
        {"2001:db8::20", 0, far_tracker, "port 0"},
        {"::", 6881, near_tracker, "unspecified address"},
        {"ff02::1", 6881, near_tracker, "multicast"},
        {"fe80::1", 6881, near_tracker, "link-local address"},
        {"::10.0.0.1", 6881, near_tracker, "reserved address"},
        {"::1", 5700, near_tracker, "this process"},
        {"2001:db8::10", 6881, far_tracker, "this process"},
        {"2001:db8::10", 6882, far_tracker, nullptr},
        {"::1", 6882, far_tracker, "loopback from afar"},
        {"::1", 6882, near_tracker, nullptr},
        {"::1", 6882, near_peer6, nullptr},
        {"127.0.0.1", 6882, near_peer6, nullptr},
        {"::1", 6882, magnet, nullptr},
        {"127.0.0.1", 6882, magnet, nullptr},
        // Mapped: every IPv4 rule, by the IPv4 address.
        {"::ffff:127.0.0.1", 5700, near_tracker, "this process"},
        {"::ffff:127.0.0.1", 6882, far_tracker, "loopback from afar"},
        {"::ffff:224.0.0.1", 6881, far_tracker, "multicast"},
        {"::ffff:192.168.1.255", 6881, far_tracker, "broadcast"},
        {"::ffff:0.0.0.0", 6881, far_tracker, "unspecified address"},
        {"::ffff:198.51.100.20", 6881, far_tracker, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.address) + " port " + std::to_string(r.port) + " from " +
                     r.from.name());
        const char* why = refusal(ip6(r.address), htons(r.port), r.from, six);
        EXPECT_EQ(why ? std::string(why) : "dialled", r.refused ? r.refused : "dialled");
    }
    EXPECT_EQ(far_tracker.name(), "tracker [2001:db8:1::5]:80");
    EXPECT_EQ(peer_source::exchange(ip6("2001:db8::2")).name(), "peer 2001:db8::2");
    EXPECT_EQ(magnet.name(), "magnet link");
    // An IPv6 source never shares its key (and its share of the list) with an IPv4 one.
    EXPECT_NE(peer_source::exchange(ip6("::1")).key(), peer_source::exchange(ip("0.0.0.1")).key());
    EXPECT_EQ(peer_source::exchange(ip6("::ffff:10.0.0.1")).key(),
              peer_source::exchange(ip("10.0.0.1")).key());
}

class filtered_candidates : public peer_fixture {};

// The running process: its loopback addresses with the peer port and with a fixed HTTP port
// (own the moment its acceptor is built, even when another program holds it).
TEST_F(filtered_candidates, thisProcessIsNeverACandidateAndEachSourceIsReportedOnce) {
    torrent& t = single(1024, 1024);
    acceptor* fixed = nullptr;
    try {
        struct fixed_acceptor : acceptor {
            fixed_acceptor() : acceptor(htonl(INADDR_LOOPBACK), 5700) {}
            void onread() override {}
        };
        fixed = new fixed_acceptor();
    } catch (const std::exception&) {
        // Held by another program: the port is this process's all the same.
    }
    delete fixed;
    EXPECT_TRUE(is_own_port(5700));
    EXPECT_TRUE(is_own_address(ip("127.0.0.1")));
    EXPECT_TRUE(is_own_address(ip("127.9.9.9")));
    EXPECT_FALSE(is_own_address(ip("203.0.113.9")));

    auto compact = [](const char* a, std::uint16_t host_port) {
        std::uint32_t address = ip(a);
        std::uint16_t p = htons(host_port);
        return std::string(reinterpret_cast<const char*>(&address), 4) +
               std::string(reinterpret_cast<const char*>(&p), 2);
    };
    const peer_source tracker = peer_source::tracker(ip("127.0.0.1"), htons(6969));
    const peer_source far_peer = peer_source::exchange(ip("203.0.113.9"));
    CaptureStderr();
    add_peers(t,
              compact("127.0.0.1", 5700) + compact("127.0.0.11", 6881) + compact("0.0.0.0", 6881) +
                  compact("127.0.0.12", 0) + compact("224.1.1.1", 5) + compact("127.0.0.13", 6881),
              tracker);
    add_peers(t, compact("127.0.0.1", 5700), tracker);  // reported already
    add_peers(t, compact("127.0.0.14", 6881) + compact("10.0.0.5", 6881), far_peer);
    EXPECT_EQ(GetCapturedStderr(),
              "add_peers: 4 addresses from tracker 127.0.0.1:6969 not taken: 127.0.0.1:5700 "
              "(this process), 0.0.0.0:6881 (unspecified address), 127.0.0.12:0 (port 0), ...\n"
              "add_peers: 1 address from peer 203.0.113.9 not taken: 127.0.0.14:6881 "
              "(loopback from afar)\n");
    ASSERT_EQ(t.candidates.size(), 3u);
    EXPECT_EQ(t.candidates[0].address, ip("127.0.0.11"));
    EXPECT_EQ(t.candidates[1].address, ip("127.0.0.13"));
    EXPECT_EQ(t.candidates[2].address, ip("10.0.0.5"));
    EXPECT_EQ(t.candidates[2].source, far_peer.key());
}

std::string compact6(const char* a, std::uint16_t host_port) {
    const ip_address address = ip6(a);
    const std::uint16_t p = htons(host_port);
    return std::string(reinterpret_cast<const char*>(address.bytes.data()), 16) +
           std::string(reinterpret_cast<const char*>(&p), 2);
}

// 18-byte entries (a tracker's peers6, a peer's added6): IPv6 candidates beside IPv4 ones, a
// mapped entry the same candidate as its IPv4 address, a short remainder ignored.
TEST_F(filtered_candidates, compactIpv6EntriesBecomeCandidates) {
    torrent& t = single(1024, 1024);
    const peer_source tracker = peer_source::tracker(ip("127.0.0.1"), htons(6970));
    const std::uint32_t v4 = ip("127.0.0.11");
    const std::uint16_t p4 = htons(6881);
    add_peers(t,
              std::string(reinterpret_cast<const char*>(&v4), 4) +
                  std::string(reinterpret_cast<const char*>(&p4), 2),
              tracker);
    CaptureStderr();
    add_peers6(t,
               compact6("::1", 6882) + compact6("2001:db8::3", 51413) +
                   compact6("::ffff:127.0.0.11", 6881) + compact6("ff02::1", 6881) +
                   compact6("::1", 6883).substr(0, 17),
               tracker);
    EXPECT_EQ(GetCapturedStderr(),
              "add_peers: 1 address from tracker 127.0.0.1:6970 not taken: [ff02::1]:6881 "
              "(multicast)\n");
    ASSERT_EQ(t.candidates.size(), 3u);
    EXPECT_EQ(endpoint_text(t.candidates[0].address, t.candidates[0].port), "[::1]:6882");
    EXPECT_EQ(endpoint_text(t.candidates[1].address, t.candidates[1].port), "[2001:db8::3]:51413");
    // The mapped entry is the IPv4 one of the same address and port: it moved to the end.
    EXPECT_EQ(endpoint_text(t.candidates[2].address, t.candidates[2].port), "127.0.0.11:6881");
    EXPECT_TRUE(t.candidates[2].address.is_v4());
}

// A magnet link's x.pe peers: IPv4 and [IPv6] literals and a name (through the resolver), the
// malformed ones named once each and dropped.
TEST_F(filtered_candidates, magnetLinkPeersBecomeCandidates) {
    torrent& t = open_torrent("magnet:?xt=urn:btih:" + std::string(40, 'a') +
                              "&x.pe=127.0.0.21:6881&x.pe=%5B::1%5D:6882&x.pe=localhost:6883"
                              "&x.pe=::1:6884&x.pe=127.0.0.22&x.pe=[ff02::1]:6885");
    ASSERT_EQ(t.magnet_peers.size(), 6u);
    EXPECT_EQ(t.magnet_peers[1], "[::1]:6882");
    CaptureStderr();
    add_magnet_peers(t);
    EXPECT_TRUE(pump_until([&] { return t.candidates.size() == 3; }));
    EXPECT_EQ(GetCapturedStderr(),
              "magnet link: peer ::1:6884 not taken: not HOST:PORT\n"
              "magnet link: peer 127.0.0.22 not taken: not HOST:PORT\n"
              "add_peers: 1 address from magnet link not taken: [ff02::1]:6885 (multicast)\n");
    EXPECT_TRUE(t.magnet_peers.empty());
    std::set<std::string> listed;
    for (const peer_endpoint& c : t.candidates)
        listed.insert(endpoint_text(c.address, c.port));
    EXPECT_EQ(listed, (std::set<std::string>{"127.0.0.21:6881", "[::1]:6882", "127.0.0.1:6883"}));
}

}  // namespace
}  // namespace kelvara
