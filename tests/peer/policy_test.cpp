// The peer registry and the connection policy: candidates from compact peer lists, the
// once-a-second connect and drop steps, rates, and the acceptor for incoming peers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <functional>
#include <set>

#include "engine/address.h"
#include "engine/clock.h"
#include "fixture.h"

namespace kelvara {
namespace {

using namespace kelvara::testing;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

std::uint32_t ip(std::uint32_t host_order) {
    return htonl(host_order);
}

std::string compact(std::uint32_t host_address, std::uint16_t host_port) {
    return be32(host_address) + static_cast<char>(host_port >> 8) + static_cast<char>(host_port);
}

// A tracker on loopback, as the test's trackers are: its loopback addresses are taken.
const peer_source loopback_tracker = peer_source::tracker(htonl(0x7f000001), htons(6969));

void add(torrent& t, const std::string& compact_peers, const peer_source& from = loopback_tracker) {
    add_peers(t, compact_peers, from);
}

std::vector<std::pair<std::uint32_t, std::uint16_t>> listed(const torrent& t) {
    std::vector<std::pair<std::uint32_t, std::uint16_t>> out;
    for (const peer_endpoint& e : t.candidates)
        out.push_back({ntohl(e.address.v4()), ntohs(e.port)});
    return out;
}

// The addresses (host order) of the torrent's live peers, in the order they were made.
std::vector<std::uint32_t> dialled(const torrent& t) {
    std::vector<std::uint32_t> out;
    for (const peer* p : all_peers)
        if (p->torrent == &t) out.push_back(ntohl(p->remote_address.v4()));
    return out;
}

class policy : public peer_fixture {
  protected:
    // A peer that is never pumped: its connect attempt to a closed port stays pending.
    peer* idle_peer(torrent& t, std::uint32_t host_address) {
        return new peer(t, ip(host_address), htons(closed_port()));
    }

    // The port of the process's peer acceptor, which is created now if need be (its random
    // port may be taken: another seed of the generator tries another one).
    static std::uint16_t acceptor_port() {
        for (std::uint32_t attempt = 0; attempt < 50; ++attempt) {
            seed_random(static_cast<std::uint32_t>(::getpid()) * 7919u + attempt);
            try {
                get_peer_acceptor();
                break;
            } catch (const std::exception&) {
            }
        }
        return listen_port();
    }
};

TEST_F(policy, compactListsBecomeCandidates) {
    torrent& t = single(1024, 1024);
    add(t, compact(0x0a000001, 1) + compact(0x0a000002, 2));
    // One address on other ports: peers of their own. The same endpoint again moves to the end.
    add(t, compact(0x0a000001, 3) + compact(0x0a000001, 4) + compact(0x0a000001, 1));
    EXPECT_EQ(listed(t), (decltype(listed(t)){
                             {0x0a000002, 2}, {0x0a000001, 3}, {0x0a000001, 4}, {0x0a000001, 1}}));
    // A remainder of fewer than 6 bytes is ignored.
    add(t, compact(0x0a000003, 5) + "\x0a\x00\x00");
    EXPECT_EQ(listed(t).size(), 5u);
    EXPECT_EQ(listed(t).back(), std::make_pair(0x0a000003u, std::uint16_t{5}));
    add(t, "");
    EXPECT_EQ(listed(t).size(), 5u);

    // One answer gives at most 200 entries, its first.
    torrent& u = single(1024, 1024);
    std::string many;
    for (std::uint32_t i = 0; i < 1005; ++i)
        many += compact(0x0b000000 + i, 6881);
    add(u, many);
    ASSERT_EQ(u.candidates.size(), max_peers_per_message);
    EXPECT_EQ(listed(u).front().first, 0x0b000000u);
    EXPECT_EQ(listed(u).back().first, 0x0b000000u + 199);
    EXPECT_EQ(listed(t).size(), 5u);
}

// What used to happen: a tracker answering a megabyte of addresses filled the list, and the
// real seeder another tracker named afterwards was cut off.
TEST_F(policy, aFullListMakesRoomForNewcomersAndNoSourceHoldsMoreThanHalf) {
    torrent& t = single(1024, 1024);
    const peer_source junk = peer_source::tracker(htonl(0x7f000005), htons(80)),
                      other = peer_source::tracker(htonl(0x7f000006), htons(80));
    auto run = [](std::uint32_t first, std::uint32_t n) {
        std::string c;
        for (std::uint32_t i = 0; i < n; ++i)
            c += compact(first + i, 6881);
        return c;
    };
    auto from = [&](const peer_source& s) {
        return std::count_if(t.candidates.begin(), t.candidates.end(),
                             [&](const peer_endpoint& c) { return c.source == s.key(); });
    };
    // Five answers of 200 from one tracker: it keeps its newest 499.
    for (std::uint32_t k = 0; k < 5; ++k)
        add(t, run(0x0b000000 + 200 * k, 200), junk);
    ASSERT_EQ(t.candidates.size(), max_candidates_per_source);
    EXPECT_EQ(listed(t).front().first, 0x0b000000u + 1000 - 499);
    EXPECT_EQ(listed(t).back().first, 0x0b000000u + 999);
    // Another source fills the rest but for one entry, a third takes the last place.
    for (std::uint32_t k = 0; k < 3; ++k)
        add(t, run(0x0c000000 + 200 * k, 200), other);
    EXPECT_EQ(from(other), 499);
    add(t, compact(0x0d000001, 1), loopback_tracker);
    ASSERT_EQ(t.candidates.size(), max_candidates);

    // Full: a newcomer replaces the oldest entry never dialled.
    add(t, compact(0x0d000002, 2), loopback_tracker);
    ASSERT_EQ(t.candidates.size(), max_candidates);
    EXPECT_EQ(from(junk), 498);
    EXPECT_EQ(listed(t).back(), std::make_pair(0x0d000002u, std::uint16_t{2}));
    // An entry dialled without reaching its peer goes before it; one reached goes last.
    for (peer_endpoint& c : t.candidates) {
        if (ntohl(c.address.v4()) == 0x0c000000 + 300) c.tried = true;
        if (c.source == junk.key()) c.reached = true;
    }
    add(t, compact(0x0d000003, 3), loopback_tracker);
    EXPECT_EQ(std::count_if(t.candidates.begin(), t.candidates.end(),
                            [](const peer_endpoint& c) { return c.tried; }),
              0);
    add(t, compact(0x0d000004, 4), loopback_tracker);
    EXPECT_EQ(from(junk), 498);
    EXPECT_EQ(from(other), 497);
    EXPECT_EQ(from(loopback_tracker), 4);
    EXPECT_EQ(listed(t).back(), std::make_pair(0x0d000004u, std::uint16_t{4}));
}

TEST_F(policy, eachTryOfASecondGoesToASourceNotYetTriedInIt) {
    torrent& t = single(1024, 1024);
    const std::uint16_t closed = closed_port();
    const peer_source junk = peer_source::tracker(htonl(0x7f000005), htons(80));
    std::string c;
    for (std::uint32_t i = 1; i <= 5; ++i)
        c += compact(0x7f050000 + i, closed);
    add(t, c, junk);
    add(t, compact(0x7f060001, closed));
    CaptureStdout();
    connect_peers();
    EXPECT_EQ(dialled(t), (std::vector<std::uint32_t>{0x7f050001, 0x7f060001, 0x7f050002}));
    // Each dial is told as it starts.
    EXPECT_EQ(lines(GetCapturedStdout()),
              (std::vector<std::string>{"connecting to 127.5.0.1", "connecting to 127.6.0.1",
                                        "connecting to 127.5.0.2"}));
    // Tried entries are marked as such; the list has rotated them to its end.
    ASSERT_EQ(t.candidates.size(), 6u);
    EXPECT_TRUE(t.candidates.back().tried);
    EXPECT_FALSE(t.candidates.front().tried);
}

TEST_F(policy, eachSecondTakesUpTo3CandidatesPerTorrentInRotation) {
    torrent& t = single(1024, 1024);
    torrent& u = single(1024, 1024);
    const std::uint16_t closed = closed_port();
    add(t, compact(0x7f010001, closed) + compact(0x7f010002, closed));
    std::string ten;
    for (std::uint32_t i = 1; i <= 10; ++i)
        ten += compact(0x7f020000 + i, closed);
    add(u, ten);
    // An endpoint this process has dialled, for any torrent, is passed over but still rotates.
    torrent& other = single(1024, 1024);
    peer* live = new peer(other, ip(0x7f020002), htons(closed));

    CaptureStdout();
    connect_peers();
    GetCapturedStdout();
    ASSERT_EQ(all_peers.size(), 5u);
    EXPECT_EQ(all_peers[0], live);
    EXPECT_EQ(dialled(t), (std::vector<std::uint32_t>{0x7f010001, 0x7f010002}));
    EXPECT_EQ(dialled(u), (std::vector<std::uint32_t>{0x7f020001, 0x7f020003}));
    EXPECT_EQ(all_peers[3]->torrent, &u);
    std::vector<std::uint32_t> order;
    for (auto& [address, p] : listed(u))
        order.push_back(address - 0x7f020000);
    EXPECT_EQ(order, (std::vector<std::uint32_t>{4, 5, 6, 7, 8, 9, 10, 1, 2, 3}));
    EXPECT_EQ(listed(t).size(), 2u);

    // The next second: the next three; the connected addresses of t are passed over.
    CaptureStdout();
    connect_peers();
    GetCapturedStdout();
    EXPECT_EQ(dialled(u), (std::vector<std::uint32_t>{0x7f020001, 0x7f020003, 0x7f020004,
                                                      0x7f020005, 0x7f020006}));
    EXPECT_EQ(dialled(t).size(), 2u);
    EXPECT_EQ(all_peers.size(), 8u);
}

TEST_F(policy, oneAddressMayBeConnectedForTwoTorrentsInOneSecond) {
    torrent& t = single(1024, 1024);
    torrent& u = single(1024, 1024);
    const std::uint16_t closed = closed_port();
    add(t, compact(0x7f030001, closed));
    add(u, compact(0x7f030001, closed));
    CaptureStdout();
    connect_peers();
    GetCapturedStdout();
    EXPECT_EQ(dialled(t), std::vector<std::uint32_t>{0x7f030001});
    EXPECT_EQ(dialled(u), std::vector<std::uint32_t>{0x7f030001});
    EXPECT_EQ(all_peers.size(), 2u);
}

TEST_F(policy, thisProcessListedByATrackerNeverBecomesACandidate) {
    torrent& t = single(1024, 1024);
    const std::uint16_t own = acceptor_port();
    const std::uint16_t closed = closed_port();
    ASSERT_NE(own, closed);
    // This process, as a tracker lists it: on 127.0.0.1 (after a real peer at that address,
    // which it must not replace) and on another loopback address. The own port elsewhere than
    // on loopback is another host.
    add(t, compact(0x7f000001, closed) + compact(0x7f000001, own) + compact(0x7f080002, own) +
               compact(0x0a000001, own));
    EXPECT_EQ(listed(t), (decltype(listed(t)){{0x7f000001, closed}, {0x0a000001, own}}));
    t.candidates.clear();
    // So the connect step's three tries go to real peers.
    torrent& u = single(1024, 1024);
    add(u, compact(0x7f080001, closed) + compact(0x7f000001, own) + compact(0x7f080002, closed) +
               compact(0x7f080003, closed));
    CaptureStdout();
    connect_peers();
    GetCapturedStdout();
    EXPECT_EQ(dialled(u), (std::vector<std::uint32_t>{0x7f080001, 0x7f080002, 0x7f080003}));
}

TEST_F(policy, theDropStepEndsTheNewestConnectionFirst) {
    torrent& t = single(1024, 1024);
    struct row {
        std::uint32_t address;
        std::int64_t created;
        std::uint64_t sent, received;
    } rows[] = {
        {0x7f040001, 100, 0, 0},      // oldest, no traffic: last
        {0x7f040002, 200, 500, 500},  // newest second, most traffic
        {0x7f040003, 200, 10, 20},
        {0x7f040004, 200, 0xffffffff, 2},  // beyond 32 bits, and counted whole: last of its second
        {0x7f040005, 150, 1, 1},
        {0x7f040006, 150, 2, 0},  // the same in both keys: the one opened first goes first
    };
    for (const row& r : rows) {
        peer* p = idle_peer(t, r.address);
        p->connected = 1;
        p->created = r.created;
        p->bytes_sent = r.sent;
        p->bytes_received = r.received;
        p->peer_pieces = {true};
    }
    // Each second the peer that is gone, and the line that tells it.
    std::vector<std::uint32_t> dropped;
    for (int second = 0; second < 6; ++second) {
        const std::vector<std::uint32_t> before = dialled(t);
        CaptureStdout();
        drop_peer();
        const std::string line = GetCapturedStdout();
        const std::vector<std::uint32_t> after = dialled(t);
        ASSERT_EQ(after.size() + 1, before.size());
        std::uint32_t gone = 0;
        for (std::uint32_t a : before)
            if (std::find(after.begin(), after.end(), a) == after.end()) gone = a;
        dropped.push_back(gone);
        EXPECT_EQ(line, "disconnecting from " + address_text(ip(gone)) + "\n");
    }
    EXPECT_EQ(dropped, (std::vector<std::uint32_t>{0x7f040003, 0x7f040002, 0x7f040004, 0x7f040005,
                                                   0x7f040006, 0x7f040001}));
    CaptureStdout();
    drop_peer();
    GetCapturedStdout();
    EXPECT_TRUE(all_peers.empty());
}

TEST_F(policy, noPeerIsDroppedWhileOneIsStillConnecting) {
    torrent& t = single(1024, 1024);
    peer* a = idle_peer(t, 0x7f050001);
    a->connected = 1;
    peer* connecting = idle_peer(t, 0x7f050002);
    ASSERT_EQ(connecting->connected, 0);
    CaptureStdout();
    drop_peer();
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(all_peers.size(), 2u);
}

TEST_F(policy, peersSharingAnAddressAreAllDialledAndAStaleOneHidesNone) {
    torrent& t = single(1024, 1024);
    const std::uint16_t stale = closed_port();
    std::string listing = compact(0x7f0a0001, stale);
    for (std::uint16_t listening = 7001; listening <= 7004; ++listening)
        listing += compact(0x7f0a0001, listening);
    add(t, listing);
    ASSERT_EQ(t.candidates.size(), 5u);
    CaptureStdout();
    connect_peers();
    connect_peers();
    EXPECT_EQ(count_lines(GetCapturedStdout(), "connecting to 127.10.0.1"), 5u);
    std::set<std::uint16_t> dialled;
    for (peer* p : all_peers)
        dialled.insert(ntohs(p->dialled_port));
    EXPECT_EQ(dialled, (std::set<std::uint16_t>{stale, 7001, 7002, 7003, 7004}));
    // Each endpoint has its connection: none is dialled twice.
    CaptureStdout();
    connect_peers();
    GetCapturedStdout();
    EXPECT_EQ(all_peers.size(), 5u);
}

TEST_F(policy, aFailedCandidateWaitsLongerEachTimeAndGoesAfterItsTenthFailure) {
    const std::int64_t waits[] = {5, 10, 20, 40, 80, 160, 320, 600, 600};
    for (unsigned failures = 1; failures <= 9; ++failures)
        EXPECT_EQ(candidate_wait(failures), waits[failures - 1]) << failures;

    torrent& t = single(1024, 1024);
    const std::uint16_t closed = closed_port();
    add(t, compact(0x7f000001, closed));
    CaptureStdout();
    connect_peers();
    GetCapturedStdout();
    ASSERT_EQ(dialled(t), std::vector<std::uint32_t>{0x7f000001});
    peer* attempt = all_peers[0];
    const std::int64_t ended = wall_clock();
    EXPECT_TRUE(pump_until([&] { return !alive(attempt); }));
    // Kept, waiting: not dialled while it waits.
    ASSERT_EQ(t.candidates.size(), 1u);
    EXPECT_EQ(t.candidates[0].failures, 1u);
    EXPECT_GE(t.candidates[0].retry_at, ended + 5);
    EXPECT_LE(t.candidates[0].retry_at, wall_clock() + 5);
    CaptureStdout();
    connect_peers();
    GetCapturedStdout();
    EXPECT_TRUE(all_peers.empty());
    // Listed again by a tracker, it keeps its wait.
    add(t, compact(0x7f000001, closed));
    EXPECT_EQ(t.candidates[0].failures, 1u);
    EXPECT_FALSE(candidate_due(t.candidates[0], wall_clock()));
    EXPECT_TRUE(candidate_due(t.candidates[0], t.candidates[0].retry_at));

    // Failures 2 to 9 wait as the table says; the tenth removes it.
    const peer_address at{ip(0x7f000001), htons(closed)};
    for (unsigned failures = 2; failures < max_candidate_failures; ++failures) {
        candidate_ended(t, at, false, false, 1000);
        ASSERT_EQ(t.candidates.size(), 1u);
        EXPECT_EQ(t.candidates[0].retry_at, 1000 + waits[failures - 1]);
    }
    candidate_ended(t, at, false, false, 1000);
    EXPECT_TRUE(t.candidates.empty());
}

TEST_F(policy, withoutADescriptorNoPeerIsMadeAndTheDropStepStillWorks) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers' own checks need descriptors (a pipe to probe memory): without any, they
    // report errors that are none.
    GTEST_SKIP() << "no descriptors left is beyond what the sanitizers survive";
#endif
    torrent& t = single(1024, 1024);
    peer* a = idle_peer(t, 0x7f050101);
    a->connected = 1;
    add(t, compact(0x7f050102, closed_port()) + compact(0x7f050103, closed_port()));
    // Every descriptor the limit allows is taken: the system has no socket to give.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit tight = old;
    tight.rlim_cur = 64;
    CaptureStdout();  // (the captures need descriptors of their own)
    CaptureStderr();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        filler.push_back(fd);
    connect_peers();
    for (int fd : filler)
        ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    const std::string out = GetCapturedStdout(), err = GetCapturedStderr();
    // One attempt, and the step gives up for this second; both candidates stay listed.
    EXPECT_EQ(out, "connecting to 127.5.1.2\n");
    EXPECT_EQ(err, "127.5.1.2: no socket for the connection\n");
    EXPECT_EQ(all_peers.size(), 1u);
    EXPECT_EQ(t.candidates.size(), 2u);
    CaptureStdout();
    drop_peer();
    EXPECT_EQ(GetCapturedStdout(), "disconnecting from 127.5.1.1\n");
    EXPECT_TRUE(all_peers.empty());
}

// A dialled connection counts as reached when the peer announced a piece on it and did not
// close it before a block passed either way; anything else is a failed attempt, which waits.
TEST_F(policy, aPeerThatClosesBeforeABlockPassedCountsAsAFailure) {
    torrent& t = single(1024, 1024);
    const std::string piece0 = piece_message(0, 0, data);
    struct row {
        const char* what;
        std::function<void(link&)> act;  // what the remote end does before its connection ends
        bool this_side_ends;
        unsigned failures_after;  // with 3 before
    } rows[] = {
        {"an empty bitfield, then the remote closes",
         [](link& l) { l.r.send(message(5) + be32(0)); }, false, 4},
        {"a have, then the remote closes right after the handshake (a seeder meeting a seeder)",
         [](link& l) {
             l.r.send(have_message(0));
             ASSERT_TRUE(pump_until([&] { return l.p->peer_pieces.size() == 1; }));
         },
         false, 4},
        {"a have and a block served, then the remote closes",
         [&](link& l) {
             l.r.send(have_message(0) + message(2) + request_message(0, 0, 1024));
             EXPECT_EQ(l.r.read(5), std::string("\0\0\0\1\1", 5));  // the unchoke
             EXPECT_EQ(l.r.read_message(), piece0);
         },
         false, 0},
        {"a have, then this side ends the connection",
         [](link& l) {
             l.r.send(have_message(0));
             ASSERT_TRUE(pump_until([&] { return l.p->peer_pieces.size() == 1; }));
         },
         true, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        link l = outgoing(t);
        l.r.read_message();  // this side's bitfield
        add(t, compact(0x7f000001, ntohs(l.p->dialled_port)));
        t.candidates[0].failures = 3;
        r.act(l);
        CaptureStderr();
        if (r.this_side_ends) {
            delete l.p;
        } else {
            ::shutdown(l.r.fd, SHUT_RDWR);
            EXPECT_TRUE(pump_until([&] { return !alive(l.p); }));
        }
        const std::string err = GetCapturedStderr();
        ASSERT_EQ(t.candidates.size(), 1u);
        EXPECT_EQ(t.candidates[0].failures, r.failures_after);
        EXPECT_EQ(t.candidates[0].retry_at == 0, r.failures_after == 0);
        // The line of a remote close says so, never "Success".
        EXPECT_EQ(err, r.this_side_ends ? "" : "127.0.0.1: closed by the peer\n");
        t.candidates.clear();
    }
    {
        SCOPED_TRACE("a peer that dialled in leaves the candidates alone");
        link l = accepted(t.info_hash);
        add(t, compact(0x7f000001, 1234));
        ::shutdown(l.r.fd, SHUT_RDWR);
        CaptureStderr();
        EXPECT_TRUE(pump_until([&] { return !alive(l.p); }));
        GetCapturedStderr();
        EXPECT_EQ(t.candidates.back().failures, 0u);
    }
}

// A seeder is known from its bitfield, on a connection this side dialled or one that dialled
// in (by its listening port); while the torrent has every piece it is not dialled, whatever its
// wait, and a torrent still missing pieces dials it as ever.
TEST_F(policy, aCompleteTorrentDialsNoPeerKnownToBeASeeder) {
    torrent& complete = single(2048, 1024);
    torrent& missing = single(2048, 1024, false);
    const std::uint16_t closed = closed_port();
    for (torrent* t : {&complete, &missing}) {
        SCOPED_TRACE(t == &complete ? "complete" : "missing pieces");
        {
            link l = outgoing(*t);
            add(*t, compact(0x7f000001, ntohs(l.p->dialled_port)));
            l.r.send(bitfield_message(2, {0, 1}));
            ASSERT_TRUE(pump_until([&] { return l.p->peer_pieces.size() == 8; }));
            CaptureStderr();
            ::shutdown(l.r.fd, SHUT_RDWR);
            EXPECT_TRUE(pump_until([&] { return !alive(l.p); }));
            EXPECT_EQ(GetCapturedStderr(), "127.0.0.1: closed by the peer\n");
        }
        {
            link in = accepted(t->info_hash);
            in.p->listen_port = htons(closed);
            add(*t, compact(0x7f000001, closed));
            in.r.send(have_message(0) + have_message(1));
            ASSERT_TRUE(pump_until([&] { return in.p->peer_pieces.size() == 2; }));
            delete in.p;
        }
        add(*t, compact(0x7f000003, closed));  // a peer not seen
        ASSERT_EQ(t->candidates.size(), 3u);
        // Listed again by a tracker, the seeder is still known.
        add(*t, compact(0x7f000001, closed));
        for (peer_endpoint& c : t->candidates)
            c.retry_at = 0;
        EXPECT_EQ(std::count_if(t->candidates.begin(), t->candidates.end(),
                                [](const peer_endpoint& c) { return c.seed; }),
                  2);
        CaptureStdout();
        connect_peers();
        const std::string out = GetCapturedStdout();
        if (t == &complete)
            EXPECT_EQ(out, "connecting to 127.0.0.3\n");
        else
            EXPECT_EQ(lines(out).size(), 3u) << out;
        for (peer* p : std::vector<peer*>(all_peers))
            delete p;
        EXPECT_EQ(t->candidates.size(), 3u);
    }
}

TEST_F(policy, ratesAverageTheLivePeersOverTheOldestOne) {
    torrent& t = single(1024, 1024);
    torrent& u = single(1024, 1024);
    EXPECT_EQ(torrent_rates(t), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
    const std::int64_t now = wall_clock();
    peer* a = idle_peer(t, 0x7f070001);
    a->created = now - 100;
    a->bytes_sent = 3000;
    a->bytes_received = 50000;
    peer* b = idle_peer(t, 0x7f070002);
    b->created = now - 10;
    b->bytes_sent = 7000;
    b->bytes_received = 50000;
    peer* c = idle_peer(u, 0x7f070003);
    c->created = now - 1;
    c->bytes_sent = std::uint64_t{5} << 30;  // past 32 bits
    auto [up, down] = torrent_rates(t);
    EXPECT_GE(up, 10000u / 101);  // a second may go by
    EXPECT_LE(up, 100u);
    EXPECT_GE(down, 100000u / 101);
    EXPECT_LE(down, 1000u);
    // No division by zero within the first second.
    c->created = wall_clock();
    EXPECT_EQ(torrent_rates(u).first, std::uint64_t{5} << 30);
    delete a;
    delete b;
    EXPECT_EQ(torrent_rates(t), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
}

TEST_F(policy, theAcceptorTurnsIncomingConnectionsIntoPeers) {
    torrent& t = single(1024, 1024);
    const std::uint16_t listening = acceptor_port();
    EXPECT_GE(listening, 1000);
    EXPECT_LE(listening, 1000 + 32767);
    EXPECT_EQ(&get_peer_acceptor(), &get_peer_acceptor());

    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = loopback();
    a.sin_port = htons(listening);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    remote& r = adopt(fd);
    CaptureStdout();
    EXPECT_TRUE(pump_until([&] { return all_peers.size() == 1; }));
    EXPECT_EQ(count_lines(GetCapturedStdout(), "peer accepted"), 1u);
    peer* p = all_peers.front();
    EXPECT_EQ(p->connected, 1);
    EXPECT_EQ(p->torrent, nullptr);
    r.send(handshake_bytes(t.info_hash));
    EXPECT_EQ(r.read(68), our_handshake(t.info_hash));
    EXPECT_EQ(p->torrent, &t);

    // A readable event with no connection waiting (the client gave up): no peer is made.
    CaptureStdout();
    get_peer_acceptor().onread();
    EXPECT_EQ(GetCapturedStdout(), "peer accepted\n");
    EXPECT_EQ(all_peers.size(), 1u);
}

}  // namespace
}  // namespace kelvara
