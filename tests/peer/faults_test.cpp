// Peers when something around them fails: storage that cannot keep some pieces, and a block
// that is still arriving from one peer when another's copy has already completed its piece.
#include <gtest/gtest.h>

#include "fixture.h"

namespace kelvara {
namespace {

using namespace kelvara::testing;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

class peer_faults : public peer_fixture {
  protected:
    // One call of the per-peer work, its log dropped, the pieces not hashed yet settled first.
    static void step() {
        settle_unknown();
        CaptureStdout();
        per_peer_work();
        GetCapturedStdout();
    }

    // The pieces of the requests that have arrived at the remote end.
    static std::vector<std::uint32_t> requested_pieces(remote& r) {
        std::vector<std::uint32_t> out;
        std::string bytes = r.drain(3);
        for (std::size_t at = 0; at + 17 <= bytes.size(); at += 17) {
            EXPECT_EQ(bytes.substr(at, 5), be32(13) + "\x06");
            out.push_back(read_be32(bytes, at + 5));
        }
        EXPECT_EQ(bytes.size() % 17, 0u);
        return out;
    }
};

TEST_F(peer_faults, aPeerWhoseBlocksFailSeveralPiecesIsBannedAndOneBadBlockIsForgiven) {
    // Pieces of one block each: every block is a whole piece, checked on arrival.
    torrent& t = single(8 * 16384, 16384, false);
    link liar = accepted(t.info_hash);
    link good = accepted(t.info_hash);
    liar.p->remote_address = htonl(0x7f630001);  // banned for the rest of the process
    good.p->remote_address = htonl(0x7f630002);
    for (link* l : {&liar, &good}) {
        l->r.send(bitfield_message(piece_count(t), every_piece(t)) + message(1));
        l->p->am_interested = 1;
    }
    ASSERT_TRUE(pump_until([&] {
        return !liar.p->peer_pieces.empty() && !good.p->peer_pieces.empty() &&
               !liar.p->peer_choking && !good.p->peer_choking;
    }));
    auto deliver = [&](link& l, std::uint32_t piece, const std::string& bytes) {
        l.p->outstanding[{static_cast<std::int32_t>(piece), 0}] = 1;
        l.r.send(piece_message(piece, 0, bytes));
        pump_until([&] {
            return !alive(l.p) || !l.p->outstanding.count({static_cast<std::int32_t>(piece), 0});
        });
    };
    auto right = [&](std::uint32_t piece) { return data.substr(piece * 16384u, 16384); };
    CaptureStderr();
    // One bad block among good ones.
    deliver(good, 0, noise(16384, 70));
    deliver(good, 1, right(1));
    deliver(good, 2, right(2));
    EXPECT_FALSE(has_piece(t, 0));
    // The failed piece goes to the other peer, which has it.
    step();
    const std::vector<std::uint32_t> from_good = requested_pieces(good.r);
    const std::vector<std::uint32_t> from_liar = requested_pieces(liar.r);
    EXPECT_EQ(std::count(from_good.begin(), from_good.end(), 0u), 0) << from_good.size();
    EXPECT_EQ(std::count(from_liar.begin(), from_liar.end(), 0u), 1) << from_liar.size();
    // Junk for three pieces: the third bans its sender, and only it.
    deliver(liar, 0, noise(16384, 71));
    deliver(liar, 3, noise(16384, 72));
    EXPECT_TRUE(alive(liar.p));
    deliver(liar, 4, noise(16384, 73));
    EXPECT_EQ(GetCapturedStderr(),
              "127.99.0.1: banned: 3 pieces it sent to failed their check, 0 verified\n");
    EXPECT_FALSE(alive(liar.p));
    EXPECT_TRUE(liar.r.closed());
    ASSERT_TRUE(alive(good.p));
    deliver(good, 0, right(0));
    EXPECT_TRUE(has_piece(t, 0));
    EXPECT_TRUE(alive(good.p));
}

TEST_F(peer_faults, piecesThatStorageCannotKeepAreNeverAskedFor) {
    // Pieces 1-10 touch a file whose name storage refuses; a request for any of them would
    // stay outstanding for good (its block is dropped on arrival) and fill the peer's queue.
    torrent& t = several({{{"a"}, noise(16384 + 100, 1)},
                          {{".."}, noise(10 * 16384 - 100, 2)},
                          {{"c"}, noise(3 * 16384, 3)}},
                         16384, false);
    CaptureStderr();
    link l = accepted(t.info_hash);
    l.r.send(bitfield_message(piece_count(t), every_piece(t)));
    ASSERT_TRUE(pump_until([&] { return !l.p->peer_pieces.empty(); }));
    l.p->bytes_received = 1u << 30;  // fast: only its queue length limits its requests
    step();                          // its scan looks at the pieces, and so storage at the files
    EXPECT_EQ(GetCapturedStderr(), "storage: refused path element for file 1\n");
    EXPECT_EQ(l.r.read(5), interested_bytes);
    l.r.send(message(1));
    ASSERT_TRUE(pump_until([&] { return l.p->peer_choking == 0; }));
    step();
    EXPECT_EQ(requested_pieces(l.r), (std::vector<std::uint32_t>{0, 11, 12, 13}));
    step();
    EXPECT_EQ(l.r.drain(), "");
}

TEST_F(peer_faults, aRefusedFileDoesNotHoldTheScanAtItsLastPiece) {
    // The first file can never be stored: the scan starts at the last piece of the next one,
    // as it would without the first, and the peer's queue of 10 requests includes it.
    torrent& t =
        several({{{".."}, noise(2 * 16384, 4)}, {{"b"}, noise(40 * 16384, 5)}}, 16384, false);
    CaptureStderr();
    link l = accepted(t.info_hash);
    GetCapturedStderr();
    l.r.send(extended_message(0, "d4:reqqi10ee"));
    EXPECT_EQ(l.r.read_message(), our_extended_handshake_for(t));
    l.r.send(bitfield_message(piece_count(t), every_piece(t)) + message(1));
    ASSERT_TRUE(pump_until([&] { return !l.p->peer_pieces.empty() && !l.p->peer_choking; }));
    step();
    EXPECT_EQ(l.r.read(5), interested_bytes);
    step();
    const std::vector<std::uint32_t> asked = requested_pieces(l.r);
    EXPECT_EQ(asked.size(), 10u);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), 41u), 1);
}

TEST_F(peer_faults, aBlockStillArrivingWhenItsPieceIsVerifiedLeavesThePieceAlone) {
    // Both peers were asked for the only block; b has sent part of a wrong copy when a's
    // right one completes the piece, which then verifies.
    torrent& t = single(16384, 16384, false);
    ASSERT_FALSE(has_piece(t, 0));
    link a = accepted(t.info_hash);
    link b = accepted(t.info_hash);
    a.p->outstanding = {{{0, 0}, 5}};
    b.p->outstanding = {{{0, 0}, 7}};
    const std::string wrong = piece_message(0, 0, noise(16384, 99));
    b.r.send(wrong.substr(0, 13 + 6000));
    ASSERT_TRUE(pump_until([&] { return b.p->bytes_received >= 68 + 13 + 6000; }));
    CaptureStdout();
    a.r.send(piece_message(0, 0, data));
    ASSERT_TRUE(pump_until([&] { return a.p->outstanding.empty(); }));
    ASSERT_TRUE(has_piece(t, 0));
    GetCapturedStdout();
    EXPECT_EQ(b.r.read(17), cancel_message(0, 0, 16384));

    // The rest of b's copy arrives after all: read, and dropped.
    CaptureStdout();
    b.r.send(wrong.substr(13 + 6000) + have_message(0));
    ASSERT_TRUE(pump_until([&] { return !b.p->peer_pieces.empty(); }));
    GetCapturedStdout();
    EXPECT_TRUE(stored() == data);
    EXPECT_TRUE(has_piece(t, 0));
    EXPECT_TRUE(alive(b.p));
}

}  // namespace
}  // namespace kelvara
