// Block requesting: interest first, queue top-up with its margin and budget, the start piece
// for streaming, blocks held by other peers last, and HTTP clients choosing the torrents.
#include <gtest/gtest.h>

#include <optional>

#include "engine/clock.h"
#include "fixture.h"
#include "torrent/check.h"
#include "torrent/present.h"
#include "torrent/selection.h"

namespace kelvara {
namespace {

using namespace kelvara::testing;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

struct queue_case {
    std::uint32_t reqq, outstanding, expected;
};

struct asked {
    std::uint32_t index, offset, length;
    bool operator==(const asked&) const = default;
};

std::ostream& operator<<(std::ostream& out, const asked& a) {
    return out << a.index << "." << a.offset << "+" << a.length;
}

class scheduler : public peer_fixture {
  protected:
    // The scheduler's clock stands still unless a test moves it.
    static inline std::int64_t driven_us = 1'000'000'000;
    void SetUp() override {
        peer_fixture::SetUp();
        request_clock = [] { return driven_us; };
    }
    void TearDown() override {
        request_clock = monotonic_us;
        peer_fixture::TearDown();
    }
    // The peer's rate, as if it had just delivered `bytes_per_second` / 2 bytes at once: an
    // average over half a second then stands at `bytes_per_second` exactly while the clock
    // stands still.
    static void delivering(peer& p, std::uint64_t bytes_per_second) {
        p.delivery.update(p.bytes_received, driven_us);
        p.bytes_received += bytes_per_second / 2;
        p.delivery.update(p.bytes_received, driven_us);
    }
    // A client whose request has been routed to a file of `t`; -1 when it was not routed.
    int streaming_client(torrent& t, const std::string& request) {
        int fd = open_client();
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        CaptureStdout();
        bool routed =
            pump_until([&] { return http_clients.size() == 1 && http_clients[0]->_torrent == &t; });
        GetCapturedStdout();
        if (routed) return fd;
        ::close(fd);
        return -1;
    }
    // Closes a client's connection; true once the server has let the client go.
    bool close_client(int fd) {
        ::close(fd);
        CaptureStdout();
        bool gone = pump_until([&] { return http_clients.empty(); });
        GetCapturedStdout();
        return gone;
    }
    // A peer of the torrent that announces every piece, past the bitfield of this side, which
    // names the pieces stored; a ready one also got the interested message of a first pass and
    // has unchoked this side.
    link seeder(torrent& t, const std::vector<std::uint32_t>& stored = {}) {
        link l = accepted_past_bitfield(t, stored);
        const std::uint32_t n = piece_count(t);
        l.r.send(bitfield_message(n, every_piece(t)));
        EXPECT_TRUE(pump_until([&] { return l.p->peer_pieces.size() == (n + 7) / 8 * 8; }));
        // A fast peer: 2 GiB a second now, so that only the queue length it announced limits
        // its requests.
        delivering(*l.p, std::uint64_t{2} << 30);
        return l;
    }
    void unchoke(link& l) {
        l.r.send(message(1));
        EXPECT_TRUE(pump_until([&] { return l.p->peer_choking == 0; }));
    }
    link ready_seeder(torrent& t, const std::vector<std::uint32_t>& stored = {}) {
        link l = seeder(t, stored);
        step();
        EXPECT_EQ(l.r.read(5), interested_bytes);
        unchoke(l);
        return l;
    }

    // A fresh seeder that announced this queue length and has this many blocks outstanding
    // gets the expected number of requests in one call.
    void expect_top_up(const queue_case& r) {
        SCOPED_TRACE("reqq " + std::to_string(r.reqq) + ", " + std::to_string(r.outstanding) +
                     " outstanding");
        torrent& t = single(64 * 65536, 65536, false);  // 256 blocks
        link l = ready_seeder(t);
        l.r.send(extended_message(0, "d4:reqqi" + std::to_string(r.reqq) + "ee"));
        EXPECT_EQ(l.r.read_message(), our_extended_handshake_for(t));
        EXPECT_EQ(l.p->reqq, r.reqq);
        // Outstanding blocks from piece 0 on; the scan resumes after them.
        for (std::uint32_t i = 0; i < r.outstanding; ++i)
            l.p->outstanding[{static_cast<std::int32_t>(i / 4), i % 4 * 16384}] = 1;
        step();
        EXPECT_EQ(requests(l.r).size(), r.expected);
        EXPECT_EQ(l.p->outstanding.size(), r.outstanding + r.expected);
        delete l.p;  // the next case's passes are for its own peer only
    }

    // One call of the per-peer work; returns what it wrote on the output stream.
    // One pass of the scheduler, the pieces not hashed yet settled first (as the background
    // check leaves them before the peers come).
    std::string step() {
        settle_unknown();
        CaptureStdout();
        per_peer_work();
        return GetCapturedStdout();
    }

    // The requests that have arrived at the remote end.
    static std::vector<asked> requests(remote& r) {
        std::vector<asked> out;
        std::string bytes = r.drain(3);
        for (std::size_t at = 0; at + 17 <= bytes.size(); at += 17) {
            EXPECT_EQ(bytes.substr(at, 5), be32(13) + "\x06");
            out.push_back(
                {read_be32(bytes, at + 5), read_be32(bytes, at + 9), read_be32(bytes, at + 13)});
        }
        EXPECT_EQ(bytes.size() % 17, 0u);
        return out;
    }
    static std::vector<std::uint32_t> pieces_of(const std::vector<asked>& all) {
        std::vector<std::uint32_t> out;
        for (const asked& a : all)
            out.push_back(a.index);
        return out;
    }
};

TEST_F(scheduler, interestComesFirstAndRequestsFollowTheUnchoke) {
    torrent& t = single(4 * 16384, 16384, false);
    link l = seeder(t);
    std::string log = step();
    EXPECT_EQ(lines(log).front(), "127.0.0.1: 0/100 in queue ");
    EXPECT_EQ(log.find("offsets pending"), std::string::npos);
    EXPECT_EQ(l.r.drain(), interested_bytes);
    EXPECT_EQ(l.p->am_interested, 1);
    EXPECT_TRUE(l.p->outstanding.empty());
    EXPECT_EQ(l.p->bytes_sent, 68u + 5u);

    // Interested but choked: nothing to do.
    EXPECT_EQ(step(), "");
    EXPECT_EQ(l.r.drain(), "");

    unchoke(l);
    log = step();
    EXPECT_EQ(count_lines(log, "4 offsets pending"), 1u);
    EXPECT_EQ(requests(l.r),
              (std::vector<asked>{{0, 0, 16384}, {1, 0, 16384}, {2, 0, 16384}, {3, 0, 16384}}));
    EXPECT_EQ(l.p->outstanding.size(), 4u);
    EXPECT_EQ(l.p->bytes_sent, 68u + 5u + 4 * 17u);
    // Everything wanted is asked for: the next pass finds nothing new.
    EXPECT_EQ(count_lines(step(), "0 offsets pending"), 1u);
    EXPECT_EQ(l.r.drain(), "");
}

TEST_F(scheduler, aPeerWithOnlyPiecesThisSideHasGetsNoMessage) {
    torrent& t = single(4 * 16384, 16384);
    link l = seeder(t, every_piece(t));
    for (int pass = 0; pass < 2; ++pass) {
        std::string log = step();
        EXPECT_EQ(count_lines(log, "0 offsets pending"), 1u);
    }
    EXPECT_TRUE(l.p->outstanding.empty());
    EXPECT_EQ(l.p->am_interested, 0);
    EXPECT_EQ(l.r.drain(), "");
}

// A restart: storage holds pieces 0 to 3, nothing is hashed yet. Neither the scan nor a peer's
// request hashes a piece: both hand the pieces to the check, which settles them, and then only
// what it found missing is asked for.
TEST_F(scheduler, unknownStoredPiecesAreLeftToTheCheckByTheScanAndByRequests) {
    torrent& t = single(6 * 32768, 32768, false);
    std::string bytes = data;
    std::fill(bytes.begin() + 4 * 32768, bytes.end(), '\0');
    write_stored(file_name, bytes);
    pump_steps.check_pieces = nullptr;  // checked below, by hand
    link l = seeder(t);
    l.r.send(request_message(1, 0, 16384));
    CaptureStdout();
    for (int pass = 0; pass < 3; ++pass) {
        pump();
        per_peer_work();
    }
    std::string log = GetCapturedStdout();
    EXPECT_EQ(log.find("verify("), std::string::npos);
    EXPECT_EQ(t.pieces.unknown_count(), 6u);
    for (std::uint32_t i = 0; i < 6; ++i)
        EXPECT_TRUE(t.pieces.queued(i)) << i;
    EXPECT_TRUE(l.p->outstanding.empty());
    EXPECT_TRUE(l.p->incoming_requests.empty());
    EXPECT_EQ(l.p->am_interested, 0);

    CaptureStdout();
    check_budget budget;
    EXPECT_FALSE(check_step(t, budget));
    log = GetCapturedStdout();
    for (std::uint32_t i = 0; i < 6; ++i)
        EXPECT_EQ(count_lines(log, "verify(" + std::to_string(i) + ")"), 1u) << i;
    EXPECT_EQ(t.pieces.present_count(), 4u);
    EXPECT_EQ(missing_pieces(t), (std::set<std::uint32_t>{4, 5}));
    per_peer_work();
    EXPECT_EQ(l.r.read(5), interested_bytes);
    unchoke(l);
    step();
    EXPECT_EQ(
        requests(l.r),
        (std::vector<asked>{{4, 0, 16384}, {4, 16384, 16384}, {5, 0, 16384}, {5, 16384, 16384}}));
}

TEST_F(scheduler, theQueueIsToppedUpBelowTheMargin) {
    torrent& t = single(30 * 65536, 65536, false);  // 4 blocks a piece
    store_pieces(t, {29});                          // the last piece is not wanted first
    link l = ready_seeder(t, {29});
    peer& p = *l.p;
    for (std::uint32_t i = 0; i < 49; ++i)
        p.outstanding[{static_cast<std::int32_t>(i / 4), i % 4 * 16384}] = 1;

    ASSERT_EQ(p.outstanding.size(), 49u);
    step();
    // 50 more, as many as one call asks at most.
    std::vector<asked> got = requests(l.r);
    ASSERT_EQ(got.size(), 50u);
    // The scan resumes at the highest piece already asked of this peer.
    EXPECT_EQ(got[0], (asked{12, 16384, 16384}));
    EXPECT_EQ(got[2], (asked{12, 49152, 16384}));
    EXPECT_EQ(got[3], (asked{13, 0, 16384}));
    EXPECT_EQ(got[49], (asked{24, 2 * 16384, 16384}));
    EXPECT_EQ(p.outstanding.size(), 99u);

    // At the margin: no scan at all.
    while (p.outstanding.size() > 50)
        p.outstanding.erase(std::prev(p.outstanding.end()));
    EXPECT_EQ(step(), "");
    EXPECT_EQ(l.r.drain(), "");
    EXPECT_EQ(p.outstanding.size(), 50u);
}

TEST_F(scheduler, theQueueLengthThePeerAnnouncedSetsTheLimit) {
    for (const queue_case& r : std::vector<queue_case>{
             {250, 0, 50},  // never more than 50 in one call
             {250, 199, 50},
             {250, 200, 0},
             {60, 0, 50},
             {60, 9, 50},
             {60, 10, 0},
         })
        expect_top_up(r);
}

// Up to 50 there is no margin: the peer is filled up to its queue length.
TEST_F(scheduler, aPeerTakingFewerThan50RequestsIsFilledToItsQueueLength) {
    for (const queue_case& r : std::vector<queue_case>{
             {30, 0, 30},
             {30, 10, 20},
             {30, 30, 0},
             {1, 0, 1},
             {49, 48, 1},
             {50, 0, 50},
             {50, 49, 1},
             {50, 50, 0},
         })
        expect_top_up(r);
}

// The scan decides which 50 fresh blocks are taken; they go out in key order.
std::vector<std::uint32_t> range(std::uint32_t first, std::uint32_t last) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = first; i <= last; ++i)
        out.push_back(i);
    return out;
}

std::vector<std::uint32_t> joined(std::initializer_list<std::vector<std::uint32_t>> parts) {
    std::vector<std::uint32_t> out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(scheduler, theScanStartsWhereStreamingNeedsIt) {
    // 100 pieces of one block, the last of 500 bytes: the budget of 50 takes half of them.
    struct row {
        const char* what;
        std::optional<std::uint32_t> reader;  // where a client reads
        std::vector<std::uint32_t> present;
        std::vector<std::uint32_t> taken;
    } rows[] = {
        {"piece 0 present, the last missing: the last first",
         {},
         {0},
         joined({{99}, range(1, 49)})},
        {"nothing present", {}, {}, range(0, 49)},
        {"streaming at 70", 70, {}, joined({range(70, 99), range(0, 19)})},
        {"streaming at 70, present, the last missing", 70, {70}, joined({{99}, range(0, 48)})},
        {"first and last present", {}, {0, 99}, range(1, 50)},
        {"streaming beyond the end", 200, {}, range(0, 49)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        torrent& t = single(99 * 16384 + 500, 16384, false);
        store_pieces(t, r.present);
        link l = ready_seeder(t, r.present);
        // A client there waits for its piece when it is missing, and reads it when present.
        if (r.reader) t.http_readers.add(*r.reader, 99)->dry = !has_piece(t, *r.reader);
        step();
        std::vector<asked> got = requests(l.r);
        EXPECT_EQ(pieces_of(got), r.taken);
        for (const asked& a : got)
            EXPECT_EQ(a.length, a.index == 99 ? 500u : 16384u);
        t.http_readers = {};
        delete l.p;
    }
}

// The pieces in the order first asked for.
std::vector<std::uint32_t> distinct(const std::vector<std::uint32_t>& pieces) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t p : pieces)
        if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    return out;
}

// Readers that have run dry are served in the order they claimed, never by how far into the
// file each reads; one with bytes it has not taken, or without a claim, waits its turn.
TEST_F(scheduler, dryReadersAreServedInTheOrderTheyClaimed) {
    struct reader {
        std::uint32_t piece;
        bool dry = true, claimed = true;
    };
    struct row {
        const char* what;
        std::vector<reader> readers;  // in the order they came
        std::vector<std::uint32_t> taken;
    } rows[] = {
        {"the first to come reads before the other", {{5}, {30}}, {5, 6, 7, 8}},
        {"the first to come reads further into the file", {{30}, {5}}, {30, 31, 32, 33}},
        {"the first has bytes it has not taken", {{5, false}, {30}}, {30, 31, 32, 33}},
        {"the first gave its claim up", {{5, true, false}, {30}}, {30, 31, 32, 33}},
        {"three, the middle one further", {{12}, {35}, {2}}, {12, 13, 14, 15}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // 40 pieces of 16 blocks; one call asks 50 blocks.
        torrent& t = single(40 * 262144, 262144, false);
        link l = ready_seeder(t);
        for (const reader& each : r.readers) {
            auto h = t.http_readers.add(each.piece, 39);
            h->dry = each.dry;
            if (!each.claimed) t.http_readers.release(h);
        }
        step();
        EXPECT_EQ(distinct(pieces_of(requests(l.r))), r.taken);
        t.http_readers = {};
        delete l.p;
    }
}

// Once the most urgent reader's window (its piece and what follows, up to 4 MiB of what it
// reads) is asked for, the next reader's piece comes, also at another peer in the same pass.
TEST_F(scheduler, theNextReaderIsServedOnceTheFirstOnesWindowIsAskedFor) {
    torrent& t = single(40 * 262144, 262144, false);
    store_pieces(t, {39});  // the last piece is not wanted first
    link first = ready_seeder(t, {39});
    link second = ready_seeder(t, {39});
    for (link* l : {&first, &second}) {
        l->p->outstanding.clear();
        l->r.drain();
    }
    t.http_readers.add(5, 6);  // reads pieces 5 and 6 only
    t.http_readers.add(30, 38);
    step();
    // The first peer goes on past the window, the second starts at the next reader.
    EXPECT_EQ(distinct(pieces_of(requests(first.r))), (std::vector<std::uint32_t>{5, 6, 7, 8}));
    EXPECT_EQ(distinct(pieces_of(requests(second.r))),
              (std::vector<std::uint32_t>{30, 31, 32, 33}));
    t.http_readers = {};
    delete first.p;
    delete second.p;
}

TEST_F(scheduler, severalFilesStartAtTheLastPieceOfTheFirstUnfinishedFile) {
    const std::uint32_t b = 16384;
    // Files end in pieces 30, 60 and 99; an empty file comes first.
    auto files = [&] {
        return std::vector<test_file>{{{"empty"}, ""},
                                      {{"a"}, noise(30 * b + 100, counter())},
                                      {{"b"}, noise(30 * b, counter())},
                                      {{"c"}, noise(39 * b, counter())}};
    };
    struct row {
        const char* what;
        std::vector<std::uint32_t> present;
        std::optional<std::uint32_t> reader;  // where a client reads
        std::vector<std::uint32_t> taken;
    } rows[] = {
        {"nothing present", {}, {}, range(30, 79)},
        {"the first file's last piece present", {30}, {}, joined({range(60, 99), range(0, 9)})},
        {"every file's last piece present: the stream piece",
         {30, 60, 99},
         20,
         joined({range(20, 29), range(31, 59), range(61, 71)})},
        {"every file's last piece present, nobody reads",
         {30, 60, 99},
         {},
         joined({range(0, 29), range(31, 50)})},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        torrent& t = several(files(), b, false);
        ASSERT_EQ(piece_count(t), 100u);
        store_pieces(t, r.present);
        link l = ready_seeder(t, r.present);
        // A client there waits for its piece when it is missing, and reads it when present.
        if (r.reader) t.http_readers.add(*r.reader, 99)->dry = !has_piece(t, *r.reader);
        step();
        EXPECT_EQ(pieces_of(requests(l.r)), r.taken);
        t.http_readers = {};
        delete l.p;
    }
}

// A client that waits in a torrent of several files (after a seek) is served before the files'
// last pieces are fetched; the rest of its file comes next (the part before its place too), and
// the other files' pieces only once all of its file is asked for.
TEST_F(scheduler, aWaitingClientsPieceGoesAheadOfTheFilesLastPieces) {
    const std::uint32_t b = 16384;
    torrent& t = several({{{"a"}, noise(30 * b + 100, counter())},
                          {{"b"}, noise(30 * b, counter())},
                          {{"c"}, noise(39 * b, counter())}},
                         b, false);
    link l = ready_seeder(t);
    int client =
        streaming_client(t, get("/" + hex_encode(t.info_hash) + "/files/" + file_name + "/b",
                                "Range: bytes=" + std::to_string(15 * b) + "-\r\n"));
    ASSERT_GE(client, 0);
    ASSERT_EQ(stream_piece(t), 45u);
    step();
    // b is pieces 30-60: 31 of them, then 19 after it.
    EXPECT_EQ(pieces_of(requests(l.r)), range(30, 79));
    EXPECT_TRUE(close_client(client));
    delete l.p;
}

TEST_F(scheduler, aPeerWithRequestsContinuesAtItsHighestPiece) {
    torrent& t = single(40 * 32768, 32768, false);
    link l = ready_seeder(t);
    l.p->outstanding = {{{2, 0}, 1}, {{7, 0}, 1}, {{-1, 3}, 1}};
    step();
    std::vector<asked> got = requests(l.r);
    ASSERT_EQ(got.size(), 50u);
    EXPECT_EQ(got.front(), (asked{7, 16384, 16384}));
    EXPECT_EQ(got[1], (asked{8, 0, 16384}));
    EXPECT_EQ(got.back(), (asked{32, 0, 16384}));
}

// A block another peer was asked for is asked again only once that peer has had its delivery
// time for it (at most 20 s for a peer that delivers nothing), after the fresh blocks, oldest
// first; in the end game (no fresh block left) every held block is asked again.
TEST_F(scheduler, blocksHeldByAnotherPeerWaitForItsDeliveryTimeUnlessInTheEndGame) {
    torrent& t = single(4 * 16384, 16384, false);
    torrent& other_torrent = single(4 * 16384, 16384, false);
    link a = ready_seeder(t);
    link b = accepted(t.info_hash);  // announces nothing: never scheduled itself
    link c = accepted(other_torrent.info_hash);
    struct row {
        const char* what;
        std::map<block_key, std::int64_t> held_by_b;  // block -> seconds ago
        std::vector<std::uint32_t> asked_of_a;
        std::vector<std::string> repeated;
    } rows[] = {
        {"one overdue, one within b's time",
         {{{0, 0}, 5}, {{2, 0}, 30}},
         {1, 3, 2},
         {"requesting block #2.0 last requested 30 seconds ago"}},
        {"the end game",
         {{{0, 0}, 5}, {{1, 0}, 1}, {{2, 0}, 30}, {{3, 0}, 0}},
         {2, 0, 1, 3},
         {"requesting block #2.0 last requested 30 seconds ago",
          "requesting block #0.0 last requested 5 seconds ago",
          "requesting block #1.0 last requested 1 seconds ago",
          "requesting block #3.0 last requested 0 seconds ago"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        bool done = false;
        for (int attempt = 0; attempt < 3 && !done; ++attempt) {
            const std::int64_t now = wall_clock();
            b.p->outstanding.clear();
            for (auto [key, ago] : r.held_by_b)
                b.p->outstanding[key] = now - ago;
            c.p->outstanding = {{{1, 0}, now - 60}};  // another torrent's: no matter
            a.p->outstanding.clear();
            std::string log = step();
            std::vector<asked> got = requests(a.r);
            if (wall_clock() != now) continue;  // a second went by: the ages would be off by one
            done = true;
            EXPECT_EQ(pieces_of(got), r.asked_of_a);
            std::vector<std::string> repeated;
            for (const std::string& line : lines(log))
                if (line.starts_with("requesting block #")) repeated.push_back(line);
            EXPECT_EQ(repeated, r.repeated);
            // The other peer keeps its own requests.
            EXPECT_EQ(b.p->outstanding.size(), r.held_by_b.size());
        }
        EXPECT_TRUE(done) << "the clock moved during every attempt";
    }
}

// Within one pass, a peer scheduled later sees the requests sent to the peers before it.
TEST_F(scheduler, twoPeersOfOnePassAreAskedForDifferentBlocks) {
    torrent& t = single(8 * 65536, 65536, false);  // 32 blocks
    link a = ready_seeder(t);
    link b = ready_seeder(t);
    CaptureStdout();
    for (link* l : {&a, &b})
        l->r.send(extended_message(0, "d4:reqqi16ee"));
    EXPECT_TRUE(pump_until([&] { return a.p->reqq == 16 && b.p->reqq == 16; }));
    GetCapturedStdout();
    // What the passes so far asked is forgotten: the next one starts from empty queues.
    for (link* l : {&a, &b}) {
        l->r.drain(3);
        l->p->outstanding.clear();
    }
    std::string log = step();
    std::vector<asked> of_a = requests(a.r), of_b = requests(b.r);
    EXPECT_EQ(of_a.size(), 16u);
    EXPECT_EQ(of_b.size(), 16u);
    for (const asked& x : of_a)
        EXPECT_EQ(std::count(of_b.begin(), of_b.end(), x), 0) << x;
    EXPECT_EQ(log.find("requesting block #"), std::string::npos);
}

TEST_F(scheduler, blocksAlreadyReceivedAreNotAskedAgain) {
    torrent& t = single(2 * 32768 + 100, 32768, false);
    link l = ready_seeder(t);
    t.pieces.settle(0, false);
    t.pieces.add_block(0, 16384);
    step();
    EXPECT_EQ(requests(l.r),
              (std::vector<asked>{{0, 0, 16384}, {1, 0, 16384}, {1, 16384, 16384}, {2, 0, 100}}));
}

TEST_F(scheduler, aPieceOfTwoBlocksAnd100BytesIsAskedAsThreeBlocks) {
    torrent& t = single(2 * 16384 + 100 + 100, 2 * 16384 + 100, false);
    ASSERT_EQ(piece_count(t), 2u);
    link l = ready_seeder(t);
    step();
    EXPECT_EQ(requests(l.r),
              (std::vector<asked>{{0, 0, 16384}, {0, 16384, 16384}, {0, 32768, 100}, {1, 0, 100}}));
}

TEST_F(scheduler, whileHttpClientsReadOnlyTheirTorrentsAreServed) {
    torrent& read = single(4 * 16384, 16384, false);
    const std::string url = "/" + hex_encode(read.info_hash) + "/files/" + file_name;
    torrent& idle = single(4 * 16384, 16384, false);
    link a = seeder(read);
    link b = seeder(idle);
    step();
    for (link* l : {&a, &b}) {
        EXPECT_EQ(l->r.read(5), interested_bytes);
        unchoke(*l);
    }
    {
        int client = streaming_client(read, get(url));
        ASSERT_GE(client, 0);
        step();
        EXPECT_EQ(requests(a.r).size(), 4u);
        EXPECT_EQ(requests(b.r).size(), 0u);
        EXPECT_TRUE(b.p->outstanding.empty());
        EXPECT_TRUE(close_client(client));
    }
    {
        // A client whose request is still arriving (and may never end), and a connection opened
        // ahead of need (browsers keep a few idle), hold back nothing.
        int partial = open_client();
        int idle_connection = open_client();
        const std::string part = "GET /" + hex_encode(idle.info_hash);
        ::send(partial, part.data(), part.size(), MSG_NOSIGNAL);
        CaptureStdout();
        EXPECT_TRUE(pump_until([&] {
            return http_clients.size() == 2 &&
                   (!http_clients[0]->_request.empty() || !http_clients[1]->_request.empty());
        }));
        GetCapturedStdout();
        step();
        EXPECT_EQ(requests(b.r).size(), 4u);
        ::close(partial);
        ::close(idle_connection);
        CaptureStdout();
        EXPECT_TRUE(pump_until([&] { return http_clients.empty(); }));
        GetCapturedStdout();
    }
}

// A peer is asked for what it delivers in a second at its recent rate (one block more), never
// less than 16 blocks, whatever queue length it announced and whatever it averaged over its
// connection's life: a piece needed next does not wait behind megabytes.
TEST_F(scheduler, aPeersQueueFollowsWhatItDeliversNow) {
    struct row {
        std::uint32_t bytes_per_second, outstanding, expected;
    };
    // 400 kB/s is 24.4 blocks a second, 600 kB/s 36.6; 1 MB/s is 61: the margin and the budget
    // then work as for a queue length of 62.
    const row rows[] = {
        {400000, 0, 25}, {400000, 16, 9},  {400000, 25, 0},   {0, 0, 16},       {600000, 0, 37},
        {600000, 30, 7}, {1000000, 0, 50}, {1000000, 11, 50}, {1000000, 12, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.bytes_per_second) + " B/s, " + std::to_string(r.outstanding) +
                     " outstanding");
        torrent& t = single(100 * 65536, 65536, false);  // 400 blocks
        link l = ready_seeder(t);
        l.r.send(extended_message(0, "d4:reqqi2000ee"));
        EXPECT_EQ(l.r.read_message(), our_extended_handshake_for(t));
        EXPECT_EQ(l.p->reqq, 2000u);
        // Connected long ago and slow on the whole: its lifetime average says 20 kB/s.
        l.p->created = wall_clock() - 100;
        l.p->bytes_received = 2000000;
        l.p->delivery = recent_rate{};
        delivering(*l.p, r.bytes_per_second);
        for (std::uint32_t i = 0; i < r.outstanding; ++i)
            l.p->outstanding[{static_cast<std::int32_t>(i / 4), i % 4 * 16384}] = 1;
        step();
        EXPECT_EQ(requests(l.r).size(), r.expected);
        delete l.p;
    }
}

// The depth on a clock that moves: a peer that answers in batches every half second, each
// batch what it was asked for (as transmission does), is asked for more with every batch up
// to its queue length from the first second on, although it averaged little over its life;
// when it slows down, its depth falls back to what it delivers now.
TEST_F(scheduler, theDepthGrowsWithBatchesUpToTheQueueLengthAndFallsWhenThePeerSlows) {
    torrent& t = single(4 * 16384, 16384, false);
    link l = accepted_past_bitfield(t, {});
    peer& p = *l.p;
    p.reqq = 512;
    p.created = wall_clock() - 100;  // its first 100 s brought nothing
    std::int64_t now = driven_us;
    std::vector<std::uint32_t> depths;
    std::uint32_t depth = queue_depth(p, now);
    EXPECT_EQ(depth, 16u);
    for (int batch = 0; batch < 8; ++batch) {
        now += 500'000;
        p.bytes_received += std::uint64_t{depth} * block_size;
        depth = queue_depth(p, now);
        depths.push_back(depth);
    }
    SCOPED_TRACE(::testing::PrintToString(depths));
    EXPECT_GT(depths[1], 64u);  // after one second, more than four times the first depth
    for (std::size_t i = 1; i < depths.size(); ++i)
        EXPECT_GE(depths[i], std::min(depths[i - 1], 511u));
    EXPECT_EQ(depths.back(), 512u);            // and never past the queue length
    for (int batch = 0; batch < 4; ++batch) {  // 512 blocks a batch at most
        now += 500'000;
        p.bytes_received += 512 * block_size;
        EXPECT_EQ(queue_depth(p, now), 512u);
    }

    // Down to 20 blocks a second, one each 50 ms: after 4 s it is asked for about a second of that.
    for (int tick = 0; tick < 80; ++tick) {
        now += 50'000;
        p.bytes_received += block_size;
        depth = queue_depth(p, now);
    }
    EXPECT_GE(depth, 18u);
    EXPECT_LE(depth, 24u);
    // Silent: the floor of 16.
    EXPECT_EQ(queue_depth(p, now + 5'000'000), 16u);
    delete l.p;
}

// The last piece and the piece a client waits for are asked for at once, even of a peer whose
// queue holds requests further on; the blocks it already has are not asked again, and the
// scan goes on after them.
TEST_F(scheduler, aPieceWantedNowComesBeforeTheRestOfTheQueue) {
    {
        // Piece 0, where the stream is, on its way: the last piece comes next.
        torrent& t = single(200 * 16384, 16384, false);
        link l = ready_seeder(t);
        l.p->outstanding = {{{0, 0}, 1}, {{6, 0}, 1}};
        step();
        EXPECT_EQ(pieces_of(requests(l.r)), joined({range(1, 5), range(7, 50), {199}}));
        delete l.p;
    }
    torrent& t = single(200 * 16384, 16384, false);
    store_pieces(t, {0});
    link l = ready_seeder(t, {0});
    l.p->outstanding = {{{5, 0}, 1}, {{6, 0}, 1}, {{7, 0}, 1}};
    step();
    EXPECT_EQ(pieces_of(requests(l.r)), joined({range(1, 4), range(8, 52), {199}}));

    // A client reads the torrent and waits at piece 100: the scan starts there.
    t.pieces.settle(199, true);  // as if it had arrived
    l.p->outstanding = {{{5, 0}, 1}, {{6, 0}, 1}, {{7, 0}, 1}, {{120, 0}, 1}};
    int client = streaming_client(t, get("/" + hex_encode(t.info_hash) + "/files/" + file_name,
                                         "Range: bytes=" + std::to_string(100 * 16384) + "-\r\n"));
    ASSERT_GE(client, 0);
    step();
    EXPECT_EQ(pieces_of(requests(l.r)), joined({range(100, 119), range(121, 150)}));
    EXPECT_TRUE(close_client(client));
}

}  // namespace
}  // namespace kelvara

namespace kelvara {
namespace {

// Files a, b and c end in pieces 30, 60 and 99 (pieces of one block); b shares piece 30 with a
// and piece 60 with c.
class scheduler_files : public scheduler {
  protected:
    torrent& three_files() {
        const std::uint32_t b = 16384;
        return several({{{"a"}, noise(30 * b + 100, counter())},
                        {{"b"}, noise(30 * b, counter())},
                        {{"c"}, noise(39 * b, counter())}},
                       b, false);
    }
};

// Only pieces that hold bytes of a wanted file are asked for, the last piece of a wanted file
// first; the pieces shared with a file not wanted among them.
TEST_F(scheduler_files, onlyPiecesOfWantedFilesAreAskedFor) {
    struct row {
        const char* what;
        std::vector<std::uint32_t> chosen;
        std::vector<std::uint32_t> dropped;  // then, one by one
        std::vector<std::uint32_t> taken;
    } rows[] = {
        {"b alone: its pieces, the shared ones with them", {1}, {}, range(30, 60)},
        {"a and c: the walk starts at a's last piece",
         {0, 2},
         {},
         joined({range(0, 8), {30}, range(60, 99)})},
        {"c dropped from every file", {0, 1, 2}, {2}, joined({range(0, 18), range(30, 60)})},
        {"nothing wanted", {}, {}, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        torrent& t = three_files();
        std::string reason;
        ASSERT_TRUE(choose_files(t, r.chosen, reason));
        for (std::uint32_t k : r.dropped)
            set_file_wanted(t, k, false);
        link l = seeder(t);
        step();
        // The interest goes only where there is something to ask for.
        if (!r.taken.empty()) {
            EXPECT_EQ(l.r.read(5), interested_bytes);
            unchoke(l);
            step();
        }
        EXPECT_EQ(pieces_of(requests(l.r)), r.taken);
        delete l.p;
    }
}

// While a client reads a file, the other files' pieces (their last pieces among them) wait until
// every piece of that file this peer has is asked for; for a reader of a file not wanted, the
// files' last pieces come first as without a reader.
TEST_F(scheduler_files, whileAFileIsReadTheOtherFilesWaitForIt) {
    struct row {
        const char* what;
        std::uint32_t file, piece;  // where the client reads, its piece here
        std::vector<std::uint32_t> chosen;
        std::vector<std::uint32_t> taken;
    } rows[] = {
        // b's last piece, the rest of b, then 20 pieces of the others.
        {"b read", 1, 30, {0, 1, 2}, range(31, 80)},
        {"c read", 2, 60, {0, 1, 2}, joined({range(0, 10), range(61, 99)})},
        {"c read but not chosen", 2, 60, {0, 1}, joined({range(0, 19), range(30, 59)})},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        torrent& t = three_files();
        std::string reason;
        ASSERT_TRUE(choose_files(t, r.chosen, reason));
        store_pieces(t, {r.piece});
        link l = ready_seeder(t, {r.piece});
        // A client that has its piece and bytes it has not taken yet.
        auto reader = t.http_readers.add(r.piece, 99);
        reader->file = r.file;
        reader->dry = false;
        step();
        EXPECT_EQ(pieces_of(requests(l.r)), r.taken);
        t.http_readers = {};
        delete l.p;
    }
}

// The subtitles a page loads beside its video are read too: their piece comes with the video's,
// before the other files'.
TEST_F(scheduler_files, subtitlesReadBesideTheVideoComeWithIt) {
    const std::uint32_t b = 16384;
    // The video is pieces 0-19, the notes 20-59 and the subtitles piece 60.
    torrent& t = several({{{"v.mp4"}, noise(20 * b, counter())},
                          {{"notes.txt"}, noise(40 * b, counter())},
                          {{"v.srt"}, "1\n00:00:01,000 --> 00:00:02,000\nHello\n"}},
                         b, false);
    link l = ready_seeder(t);
    const std::string hex = hex_encode(t.info_hash);
    int video = streaming_client(t, get("/" + hex + "/files/" + file_name + "/v.mp4"));
    ASSERT_GE(video, 0);
    int subtitles = open_client();
    const std::string request = get("/" + hex + "/webvtt/2");
    ::send(subtitles, request.data(), request.size(), MSG_NOSIGNAL);
    CaptureStdout();
    EXPECT_TRUE(pump_until([&] { return t.http_readers.size() == 2; }));
    GetCapturedStdout();
    step();
    EXPECT_EQ(pieces_of(requests(l.r)), joined({range(0, 48), {60}}));
    ::close(subtitles);
    EXPECT_TRUE(close_client(video));
    delete l.p;
}

}  // namespace
}  // namespace kelvara
