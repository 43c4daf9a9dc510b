// Which peer addresses are dialled: a table of addresses and sources against a machine of the
// test's own (its addresses, broadcast addresses and listening ports), then the running process
// as trackers and peer exchange see it, with the one line per source that names what was left.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "engine/own_address.h"
#include "fixture.h"
#include "peer/address_filter.h"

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

}  // namespace
}  // namespace kelvara
