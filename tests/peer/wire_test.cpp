// The peer-wire protocol of one peer against a scripted remote client: handshakes, framing,
// choke and interest, announced pieces, serving requests and receiving blocks into storage.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "fixture.h"
#include "peer/wire.h"
#include "torrent/present.h"

namespace kelvara {
namespace {

using namespace kelvara::testing;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

class wire : public peer_fixture {};

bool views_idle(const torrent& t) {
    return std::all_of(t.views.begin(), t.views.end(), [](const view& v) { return v.users == 0; });
}

// Small messages leave a peer's socket at once rather than after the last one was acknowledged:
// the other tests rely on it to see that nothing more was sent.
bool sends_at_once(const peer* p) {
    int on = 0;
    socklen_t length = sizeof on;
    return getsockopt(p->socket, IPPROTO_TCP, TCP_NODELAY, &on, &length) == 0 && on != 0;
}

// Far less room than one 128 KiB block on both sides while the remote does not read.
void narrow(link& l) {
    int small = 16384;
    setsockopt(l.p->socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    small = 32768;
    setsockopt(l.r.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
}

TEST_F(wire, outgoingAndAcceptedPeersSendTheSameHandshake) {
    torrent& t = single(5000, 1024, false);
    std::string sent;
    CaptureStdout();
    link out = outgoing(t, &sent, false);
    std::string log = GetCapturedStdout();
    EXPECT_EQ(sent, our_handshake(t.info_hash));
    EXPECT_EQ(static_cast<std::uint8_t>(sent[25]), 0x10);
    EXPECT_EQ(count_lines(log, "peer::on_connected()"), 1u);
    EXPECT_EQ(out.p->bytes_sent, 68u);
    EXPECT_EQ(out.p->connected, 1);
    EXPECT_TRUE(sends_at_once(out.p));

    // An accepted connection has no torrent until the remote handshake names one.
    std::string answer;
    link in = accepted(t.info_hash, &answer);
    ASSERT_TRUE(alive(in.p));
    EXPECT_EQ(in.p->torrent, &t);
    EXPECT_EQ(answer, our_handshake(t.info_hash));
    EXPECT_EQ(in.p->bytes_sent, 68u);
    EXPECT_EQ(in.p->bytes_received, 68u);
    EXPECT_TRUE(sends_at_once(in.p));
}

TEST_F(wire, aHandshakeWithOurOwnPeerIdEndsThePeerAndItsEndpointIsNotDialledAgain) {
    torrent& t = single(5000, 1024);
    std::string ours = handshake_bytes(t.info_hash);
    ours.replace(48, 20, reinterpret_cast<const char*>(peer_id.data()), 20);
    {
        SCOPED_TRACE("accepted: it answers first, so that the dialling end learns it too");
        auto [client, server_side] = tcp_pair();
        ::fcntl(server_side, F_SETFL, O_NONBLOCK);
        peer* p = new peer(server_side);
        remote& r = adopt(client);
        CaptureStdout();
        r.send(ours);
        EXPECT_EQ(r.read(68), our_handshake(t.info_hash));
        EXPECT_TRUE(r.closed());
        EXPECT_FALSE(alive(p));
        EXPECT_EQ(GetCapturedStdout(), "connected to this process itself at 127.0.0.1\n");
    }
    {
        SCOPED_TRACE("outgoing: the endpoint it dialled is never dialled again");
        link out = outgoing(t, nullptr, false);
        // The port it dialled: the test's end of the connection.
        sockaddr_in local{};
        socklen_t size = sizeof local;
        ASSERT_EQ(::getsockname(out.r.fd, reinterpret_cast<sockaddr*>(&local), &size), 0);
        const std::uint16_t dialled = local.sin_port;
        const std::string endpoint =
            be32(0x7f000001) + std::string(reinterpret_cast<const char*>(&dialled), 2);
        add_peers(t, endpoint, peer_source::tracker(htonl(0x7f000001), htons(6969)));
        ASSERT_EQ(t.candidates.size(), 1u);
        CaptureStdout();
        out.r.send(ours);
        EXPECT_TRUE(out.r.closed());
        EXPECT_FALSE(alive(out.p));
        EXPECT_EQ(GetCapturedStdout(), "connected to this process itself at 127.0.0.1:" +
                                           std::to_string(ntohs(dialled)) +
                                           "; not dialled again\n");
        EXPECT_TRUE(t.candidates.empty());
        add_peers(t, endpoint, peer_source::tracker(htonl(0x7f000001), htons(6969)));
        CaptureStdout();
        connect_peers();
        EXPECT_EQ(GetCapturedStdout(), "");
        EXPECT_TRUE(t.candidates.empty());
    }
}

TEST_F(wire, aHandshakeThatIsNotOursEndsThePeer) {
    torrent& t = single(5000, 1024);
    {
        SCOPED_TRACE("protocol string length 20");
        auto [client, server_side] = tcp_pair();
        ::fcntl(server_side, F_SETFL, O_NONBLOCK);
        peer* p = new peer(server_side);
        remote& r = adopt(client);
        CaptureStderr();
        r.send(std::string(1, '\x14') + "BitTorrent protocol");
        EXPECT_TRUE(pump_until([&] { return !alive(p); }));
        EXPECT_EQ(GetCapturedStderr(), "Unexpected pstrlen: \x14\n");
        EXPECT_TRUE(r.closed());
    }
    {
        SCOPED_TRACE("unknown info hash");
        digest other = sha1_string("no such torrent");
        auto [client, server_side] = tcp_pair();
        ::fcntl(server_side, F_SETFL, O_NONBLOCK);
        peer* p = new peer(server_side);
        remote& r = adopt(client);
        CaptureStderr();
        r.send(handshake_bytes(other));
        EXPECT_TRUE(pump_until([&] { return !alive(p); }));
        EXPECT_EQ(GetCapturedStderr(), "torrent not found\n");
        // Nothing was sent back: the engine closed without its handshake.
        EXPECT_EQ(r.read(1), "");
        EXPECT_TRUE(r.closed());
    }
    // The torrent is still served.
    link in = accepted(t.info_hash);
    EXPECT_TRUE(alive(in.p));
}

TEST_F(wire, aBitfieldFollowsTheHandshakeOnlyWhenAPieceIsVerified) {
    // 10 pieces; the last holds 724 bytes.
    {
        SCOPED_TRACE("nothing verified");
        torrent& t = single(10 * 1024 - 300, 1024, false);
        std::string answer;
        link in = accepted(t.info_hash, &answer);
        EXPECT_EQ(answer, our_handshake(t.info_hash));
        in.r.send(message(2));
        // The first bytes after the handshake are the unchoke: no bitfield came before.
        EXPECT_EQ(in.r.read(5), unchoke_bytes);
        EXPECT_EQ(in.r.drain(), "");
        EXPECT_EQ(in.p->bytes_sent, 68u + 5u);
    }
    {
        SCOPED_TRACE("all of it stored and verified");
        torrent& t = single(10 * 1024 - 300, 1024);
        ASSERT_TRUE(missing_pieces(t).empty());
        link in = accepted(t.info_hash);
        EXPECT_EQ(in.r.read(7), be32(3) + "\x05\xff\xc0");
        EXPECT_EQ(in.r.drain(), "");
        EXPECT_EQ(in.p->bytes_sent, 68u + 7u);
    }
    // All of it stored, but only pieces 0, 3 and 9 verified (4 was found incomplete): the
    // bitfield names what is known, and nothing is hashed for a stranger's handshake.
    torrent& t = single(10 * 1024 - 300, 1024, false);
    write_stored(file_name, data);
    CaptureStdout();
    for (std::uint32_t i : {0, 3, 9})
        EXPECT_TRUE(has_piece(t, i));
    // Each hash tells itself in the log, so a handshake that hashed would show.
    EXPECT_EQ(count_lines(GetCapturedStdout(), "verify(3)"), 1u);
    t.pieces.settle(4, false);
    const std::string bitfield = be32(3) + "\x05\x90\x40";
    {
        SCOPED_TRACE("accepted");
        std::string answer;
        CaptureStdout();
        link in = accepted(t.info_hash, &answer);
        EXPECT_EQ(answer, our_handshake(t.info_hash));
        EXPECT_EQ(in.r.read(7), bitfield);
        EXPECT_EQ(in.r.drain(), "");
        EXPECT_EQ(GetCapturedStdout().find("verify("), std::string::npos);
        EXPECT_EQ(in.p->bytes_sent, 68u + 7u);
    }
    {
        SCOPED_TRACE("outgoing: the bitfield waits for the remote handshake");
        std::string sent;
        link out = outgoing(t, &sent, false);
        EXPECT_EQ(sent, our_handshake(t.info_hash));
        EXPECT_EQ(out.r.drain(), "");
        out.r.send(handshake_bytes(t.info_hash));
        EXPECT_EQ(out.r.read(7), bitfield);
        EXPECT_EQ(out.r.drain(), "");
        EXPECT_EQ(out.p->bytes_sent, 68u + 7u);
    }
}

TEST_F(wire, everyPieceVerifiedIsAnnouncedToThePeersPastTheirHandshake) {
    torrent& t = single(4 * 16384, 16384, false);  // 4 pieces of one block each
    const std::string content = data;
    torrent& other = single(16384, 16384, false);
    pump_steps.announce_pieces = announce_pieces;
    pump_steps.check_pieces = [] { check_pieces(); };
    link a = accepted(t.info_hash);
    link b = accepted(t.info_hash);
    link elsewhere = accepted(other.info_hash);
    // A peer of the torrent whose handshake is still on its way.
    auto [client, server_side] = tcp_pair();
    ::fcntl(server_side, F_SETFL, O_NONBLOCK);
    peer* late = new peer(server_side);
    remote& l = adopt(client);
    const std::string handshake = handshake_bytes(t.info_hash);
    l.send(handshake.substr(0, 20));
    auto store = [&](std::uint32_t piece) {
        note_written(t, piece * 16384ull, 16384);
        ASSERT_TRUE(write_range(
            t, piece * 16384ull,
            reinterpret_cast<const std::uint8_t*>(content.data()) + piece * 16384, 16384));
    };
    CaptureStdout();
    {
        SCOPED_TRACE("a received block completes piece 1");
        a.p->outstanding[{1, 0}] = 1;
        a.r.send(piece_message(1, 0, content.substr(16384, 16384)));
        EXPECT_EQ(b.r.read_message(), have_message(1));
        EXPECT_EQ(a.r.read_message(), have_message(1));
    }
    {
        SCOPED_TRACE("piece 2 verified when asked about, as for an HTTP client");
        store(2);
        ASSERT_TRUE(has_piece(t, 2));
        EXPECT_EQ(a.r.read_message(), have_message(2));
        EXPECT_EQ(b.r.read_message(), have_message(2));
    }
    {
        SCOPED_TRACE("pieces 0 and 3 found by the start-up and the background check");
        store(0);
        store(3);
        check_files(t);
        EXPECT_EQ(a.r.read(18), have_message(0) + have_message(3));
        EXPECT_EQ(b.r.read(18), have_message(0) + have_message(3));
    }
    GetCapturedStdout();
    EXPECT_EQ(a.r.drain(), "");
    EXPECT_EQ(b.r.drain(), "");
    EXPECT_EQ(elsewhere.r.drain(), "");
    // The late peer hears of all of them in its bitfield, and of none again.
    EXPECT_EQ(l.drain(), "");
    l.send(handshake.substr(20));
    EXPECT_EQ(l.read(68), our_handshake(t.info_hash));
    EXPECT_EQ(l.read_message(), bitfield_message(4, {0, 1, 2, 3}));
    EXPECT_EQ(l.drain(), "");
    EXPECT_TRUE(alive(late));
}

TEST_F(wire, chokeAndInterest) {
    torrent& t = single(20 * 1024, 1024, false);
    link in = accepted(t.info_hash);
    peer& p = *in.p;
    EXPECT_EQ(p.am_choking, 1);
    EXPECT_EQ(p.peer_choking, 1);

    // A keep-alive is consumed and the next message read at once; two interested, one unchoke.
    in.r.send(be32(0) + message(2) + be32(0) + message(2) + have_message(3));
    ASSERT_TRUE(pump_until([&] { return p.peer_pieces.size() == 4; }));
    EXPECT_EQ(p.peer_interested, 1);
    EXPECT_EQ(p.am_choking, 0);
    EXPECT_EQ(in.r.drain(), unchoke_bytes);

    // Not interested changes no choke of this side; interest again asks for no second unchoke.
    in.r.send(message(3) + have_message(4));
    ASSERT_TRUE(pump_until([&] { return p.peer_pieces.size() == 5; }));
    EXPECT_EQ(p.peer_interested, 0);
    EXPECT_EQ(p.am_choking, 0);
    in.r.send(message(2) + have_message(5));
    ASSERT_TRUE(pump_until([&] { return p.peer_pieces.size() == 6; }));
    EXPECT_EQ(p.peer_interested, 1);
    EXPECT_EQ(in.r.drain(), "");

    // A choke forgets every block asked of the peer.
    in.r.send(message(1));
    ASSERT_TRUE(pump_until([&] { return p.peer_choking == 0; }));
    p.outstanding[{2, 0}] = 1;
    p.outstanding[{-1, 0}] = 1;
    in.r.send(message(0));
    ASSERT_TRUE(pump_until([&] { return p.peer_choking == 1; }));
    EXPECT_TRUE(p.outstanding.empty());
    EXPECT_TRUE(alive(&p));
}

// A bitfield sets the pieces it names on top of what the peer announced before: aria2 sends a
// have ahead of its bitfield, and its bitfield twice on a connection (each was dropped as too
// long, once a second, while bitfields were appended). Only a bitfield whose own length is
// wrong for the torrent is refused (limits_test has those).
TEST_F(wire, aBitfieldAddsToWhatThePeerAnnouncedBefore) {
    // 120 pieces: a bitfield of 15 bytes, no padding.
    torrent& t = single(120 * 64, 64, false);
    const std::string first = bitfield_message(120, {0, 1, 2, 64, 119});
    const std::string more = bitfield_message(120, {0, 1, 2, 3, 64, 100, 119});
    struct row {
        const char* what;
        std::string bytes;
        std::vector<std::uint32_t> pieces;
    } rows[] = {
        {"a have, then the bitfield", have_message(7) + first, {0, 1, 2, 7, 64, 119}},
        {"the bitfield twice", first + first, {0, 1, 2, 64, 119}},
        {"a have between two bitfields", first + have_message(50) + first, {0, 1, 2, 50, 64, 119}},
        {"a second bitfield naming more", first + more, {0, 1, 2, 3, 64, 100, 119}},
        {"a second bitfield naming fewer takes nothing back",
         more + first,
         {0, 1, 2, 3, 64, 100, 119}},
        {"an empty bitfield announces nothing", message(5) + have_message(9) + message(5), {9}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        link in = accepted(t.info_hash);
        CaptureStderr();
        in.r.send(r.bytes + have_message(110));
        const bool read = pump_until([&] {
            return !alive(in.p) || (in.p->peer_pieces.size() > 110 && in.p->peer_pieces[110]);
        });
        EXPECT_EQ(GetCapturedStderr(), "");
        ASSERT_TRUE(read && alive(in.p));
        std::vector<bool> expected(in.p->peer_pieces.size(), false);
        for (std::uint32_t i : r.pieces)
            expected[i] = true;
        expected[110] = true;
        EXPECT_EQ(in.p->peer_pieces, expected);
    }
    {
        SCOPED_TRACE("a bitfield of 3 bytes for 20 pieces: 24 bits, padding included");
        torrent& u = single(20 * 64, 64);
        link in = accepted(u.info_hash);
        in.r.send(message(5, "\xa0\x01\x0f"));
        ASSERT_TRUE(pump_until([&] { return in.p->peer_pieces.size() == 24; }));
        std::string bits;
        for (bool b : in.p->peer_pieces)
            bits += b ? '1' : '0';
        EXPECT_EQ(bits, "101000000000000100001111");
    }
    {
        SCOPED_TRACE("before the metadata: a have beyond the bitfield grows it");
        torrent& m = magnet("d4:name1:ye");
        link in = accepted(m.info_hash);
        in.r.send(have_message(2) + message(5, std::string("\x0f\x00\x00\x00", 4)));
        ASSERT_TRUE(pump_until([&] { return in.p->peer_pieces.size() == 32; }));
        in.r.send(have_message(40));
        ASSERT_TRUE(pump_until([&] { return in.p->peer_pieces.size() == 41; }));
        std::vector<bool> expected(41, false);
        for (std::uint32_t i : {2, 4, 5, 6, 7, 40})
            expected[i] = true;
        EXPECT_EQ(in.p->peer_pieces, expected);
        in.r.send(have_message(35));
        ASSERT_TRUE(pump_until([&] { return in.p->peer_pieces[35]; }));
        EXPECT_EQ(in.p->peer_pieces.size(), 41u);
    }
}

TEST_F(wire, queuedRequestsAreServedInOrderByOneWritableEvent) {
    torrent& t = single(3 * 32768 + 1000, 32768);
    link in = accepted_past_bitfield(t, every_piece(t));
    peer& p = *in.p;
    in.r.send(request_message(1, 16384, 16384) + request_message(3, 200, 800));
    ASSERT_TRUE(pump_until([&] { return p.incoming_requests.size() == 2; }));
    EXPECT_TRUE(p.wants_write());
    const std::uint32_t before = p.bytes_sent;
    pump();
    EXPECT_TRUE(p.incoming_requests.empty());
    EXPECT_FALSE(p.wants_write());

    const std::string first = piece_message(1, 16384, data.substr(32768 + 16384, 16384));
    const std::string second = piece_message(3, 200, data.substr(3 * 32768 + 200, 800));
    EXPECT_EQ(first.substr(0, 13), be32(16393) + "\x07" + be32(1) + be32(16384));
    EXPECT_EQ(in.r.read(first.size()), first);
    EXPECT_EQ(in.r.read(second.size()), second);
    EXPECT_EQ(p.bytes_sent - before, first.size() + second.size());
    EXPECT_EQ(in.r.drain(), "");
}

TEST_F(wire, requestsAfterAShortSendStayQueuedInOrderAndCanBeCancelled) {
    torrent& t = single(8 * 65536, 65536);
    link in = accepted_past_bitfield(t, every_piece(t));
    peer& p = *in.p;
    narrow(in);

    // 32 blocks, far more than the socket takes while the remote does not read.
    std::string asks, expected;
    for (std::uint32_t i = 0; i < 32; ++i) {
        const std::uint32_t index = i / 4, offset = i % 4 * 16384;
        asks += request_message(index, offset, 16384);
        if (i != 20)
            expected += piece_message(index, offset, data.substr(index * 65536 + offset, 16384));
    }
    in.r.send(asks);
    ASSERT_TRUE(pump_until([&] { return p.bytes_received == 68 + 32 * 17; }));
    for (int i = 0; i < 3; ++i)
        pump();
    // What the socket did not take is still queued, untouched, from some block on.
    ASSERT_GT(p.incoming_requests.size(), 11u);
    EXPECT_EQ(ntohl(p.incoming_requests.back().offset), 3u * 16384);
    EXPECT_EQ(ntohl(p.incoming_requests.back().index), 7u);
    in.r.send(cancel_message(5, 0, 16384));
    std::string got = in.r.read(expected.size());
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the blocks differ from the requested ones in order";
    EXPECT_TRUE(p.incoming_requests.empty());
    EXPECT_EQ(p.bytes_sent, 68u + 6u + expected.size());  // handshake, bitfield, blocks
}

TEST_F(wire, aCancelRemovesOnlyTheRequestWithTheSameThreeFields) {
    torrent& t = single(2 * 32768, 32768);
    link in = accepted_past_bitfield(t, every_piece(t));
    peer& p = *in.p;
    in.r.send(request_message(0, 0, 16384) + request_message(1, 0, 16384) +
              cancel_message(0, 0, 100) + cancel_message(0, 16384, 16384) +
              cancel_message(1, 0, 16384) + cancel_message(5, 0, 16384) + have_message(1));
    ASSERT_TRUE(pump_until([&] { return p.peer_pieces.size() == 2; }));
    ASSERT_EQ(p.incoming_requests.size(), 1u);
    EXPECT_EQ(ntohl(p.incoming_requests.front().index), 0u);
    EXPECT_EQ(ntohl(p.incoming_requests.front().length), 16384u);
    EXPECT_EQ(in.r.drain(), piece_message(0, 0, data.substr(0, 16384)));
    EXPECT_TRUE(alive(&p));
}

TEST_F(wire, aRequestForAPieceNotVerifiedIsNeverServed) {
    torrent& t = single(3 * 4096, 4096, false);
    store_pieces(t, {0});  // pieces 1 and 2 hold zeros
    link in = accepted_past_bitfield(t, {0});
    peer& p = *in.p;
    in.r.send(request_message(1, 0, 4096) + request_message(2, 0, 100) +
              request_message(0, 0, 4096));
    EXPECT_EQ(in.r.read_message(), piece_message(0, 0, data.substr(0, 4096)));
    EXPECT_EQ(in.r.drain(), "");
    EXPECT_TRUE(p.incoming_requests.empty());
    EXPECT_FALSE(t.pieces.present(1));
    EXPECT_TRUE(alive(&p));
}

TEST_F(wire, aReceivedBlockCountsAndTheLastOneCompletesThePieceInStorage) {
    torrent& t = single(2 * 32768 + 100, 32768, false);
    ASSERT_FALSE(has_piece(t, 0));  // verified once: known incomplete from now on
    ASSERT_TRUE(t.pieces.missing(0));
    link a = accepted(t.info_hash);
    link b = accepted(t.info_hash);
    link c = accepted(t.info_hash);
    a.p->outstanding = {{{0, 0}, 5}, {{0, 16384}, 5}, {{2, 0}, 5}};
    b.p->outstanding = {{{0, 16384}, 7}, {{1, 0}, 7}};
    c.p->outstanding = {{{2, 0}, 9}};

    a.r.send(piece_message(0, 0, data.substr(0, 16384)));
    ASSERT_TRUE(pump_until([&] { return !a.p->outstanding.count({0, 0}); }));
    EXPECT_EQ(t.pieces.in_progress().at(0), std::set<std::uint32_t>{0});
    EXPECT_TRUE(a.p->outstanding.count({0, 16384}));
    EXPECT_TRUE(t.pieces.missing(0));

    CaptureStdout();
    a.r.send(piece_message(0, 16384, data.substr(16384, 16384)));
    bool done = pump_until([&] { return !a.p->outstanding.count({0, 16384}); });
    EXPECT_EQ(count_lines(GetCapturedStdout(), "piece #0 downloaded"), 1u);
    ASSERT_TRUE(done);
    EXPECT_EQ(stored().substr(0, 32768), data.substr(0, 32768));
    EXPECT_FALSE(t.pieces.in_progress().count(0));
    EXPECT_FALSE(t.pieces.missing(0));
    // The other peer that had the block outstanding gets a cancel and forgets it.
    EXPECT_EQ(b.r.read(17), cancel_message(0, 16384, 16384));
    EXPECT_EQ((std::map<block_key, std::int64_t>{{{1, 0}, 7}}), b.p->outstanding);
    EXPECT_EQ(c.r.drain(), "");
    EXPECT_TRUE(has_piece(t, 0));

    // The last piece has one block of 100 bytes; its cancel names that length.
    CaptureStdout();
    a.r.send(piece_message(2, 0, data.substr(65536)));
    done = pump_until([&] { return a.p->outstanding.empty(); });
    EXPECT_EQ(count_lines(GetCapturedStdout(), "piece #2 downloaded"), 1u);
    ASSERT_TRUE(done);
    EXPECT_EQ(c.r.read(17), cancel_message(2, 0, 100));
    EXPECT_TRUE(c.p->outstanding.empty());
    EXPECT_EQ(stored().substr(65536), data.substr(65536));
    EXPECT_TRUE(has_piece(t, 2));
    EXPECT_EQ(b.r.drain(), "");
}

TEST_F(wire, blocksCollectedByOnePeerAreInStorageWhenAnotherCompletesTheirPiece) {
    // Peer a holds blocks 0.16384 and 1.0 and is half-way through block 1.16384 when peer b
    // completes piece 0: everything collected is written before piece 0 is checked, and the
    // block a was receiving meanwhile still lands in its place.
    torrent& t = single(3 * 32768, 32768, false);
    link a = accepted(t.info_hash);
    link b = accepted(t.info_hash);
    a.p->outstanding = {{{1, 0}, 1}, {{1, 16384}, 1}, {{0, 16384}, 1}};
    b.p->outstanding = {{{0, 0}, 1}, {{0, 16384}, 1}};
    a.r.send(piece_message(0, 16384, data.substr(16384, 16384)));
    a.r.send(piece_message(1, 0, data.substr(32768, 16384)));
    const std::string second = piece_message(1, 16384, data.substr(49152, 16384));
    a.r.send(second.substr(0, 13 + 5000));
    ASSERT_TRUE(
        pump_until([&] { return a.p->bytes_received >= 68 + 2 * (13 + 16384) + 13 + 5000; }));

    CaptureStdout();
    b.r.send(piece_message(0, 0, data.substr(0, 16384)));
    ASSERT_TRUE(pump_until([&] { return t.pieces.present(0); }));
    a.r.send(second.substr(13 + 5000));
    ASSERT_TRUE(pump_until([&] { return t.pieces.present(1); }));
    std::string log = GetCapturedStdout();
    EXPECT_EQ(count_lines(log, "piece #0 downloaded"), 1u);
    EXPECT_EQ(count_lines(log, "piece #1 downloaded"), 1u);
    EXPECT_EQ(stored().substr(0, 65536), data.substr(0, 65536));
    EXPECT_TRUE(views_idle(t));
}

TEST_F(wire, blocksThatStorageCannotWriteAreAskedForAgainAndTheirPieceIsNotChecked) {
    // The file is made and reserved; then nothing may be written from byte 16384 on (a file
    // size limit stands for any write that fails). The piece's second block cannot be
    // written: both blocks of the run are no longer counted received, the piece is not
    // checked (no hash failure, nobody judged) and its blocks are asked for again.
    torrent& t = single(2 * 32768, 32768, false);
    std::vector<chunk> made = map_range(t, 0, 65536);
    ASSERT_EQ(made.size(), 1u);
    release(t, made);
    link a = accepted(t.info_hash);
    a.p->outstanding = {{{0, 0}, 5}, {{0, 16384}, 5}};
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto ignored = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved;
    limit.rlim_cur = 16384;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    CaptureStdout();
    CaptureStderr();
    a.r.send(piece_message(0, 0, data.substr(0, 16384)));
    a.r.send(piece_message(0, 16384, data.substr(16384, 16384)));
    const bool done = pump_until([&] { return a.p->outstanding.empty(); });
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, ignored);
    EXPECT_EQ(count_lines(GetCapturedStdout(), "piece #0 downloaded"), 0u);
    EXPECT_EQ(GetCapturedStderr(), "storage: cannot write file 0: File too large\n");
    ASSERT_TRUE(done);
    EXPECT_FALSE(t.pieces.in_progress().count(0));
    EXPECT_FALSE(t.pieces.present(0));
    EXPECT_EQ(t.hash_failures, 0u);
    EXPECT_TRUE(alive(a.p));
}

TEST_F(wire, pieceMessagesThatWereNotAskedForAreReadAndDropped) {
    torrent& t = single(8 * 32768, 32768, false);
    store_pieces(t, {2});
    ASSERT_TRUE(has_piece(t, 2));
    link in = accepted_past_bitfield(t, {2});
    peer& p = *in.p;
    p.outstanding = {{{0, 16384}, 1}, {{1, 0}, 1}, {{2, 0}, 1}};
    const std::string before = stored();
    const std::string junk = noise(16384, 99);
    struct row {
        const char* what;
        std::string bytes;
    } rows[] = {
        {"not outstanding at this peer", piece_message(0, 0, junk)},
        {"outstanding, but shorter than the block", piece_message(1, 0, junk.substr(0, 100))},
        {"outstanding, but longer than the block", piece_message(0, 16384, junk + "x")},
        {"a verified piece", piece_message(2, 0, junk)},
        {"beyond the last piece", piece_message(8, 0, junk)},
        {"an empty block", piece_message(1, 0, "")},
    };
    std::uint32_t bit = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        in.r.send(r.bytes + have_message(bit));
        ASSERT_TRUE(pump_until([&] { return p.peer_pieces.size() > bit; }));
        ++bit;
        EXPECT_EQ(stored(), before);
        EXPECT_TRUE(t.pieces.in_progress().empty());
        EXPECT_EQ(p.outstanding.size(), 3u);
        EXPECT_TRUE(alive(&p));
    }
    EXPECT_TRUE(has_piece(t, 2));
}

TEST_F(wire, messagesWithoutMeaningAreSkippedWhole) {
    torrent& t = single(8 * 64, 64, false);
    link in = accepted(t.info_hash);
    peer& p = *in.p;
    // A port message, ids above 20, and known messages carrying bytes they do not need.
    in.r.send(message(9, "\x1a\xe1") + message(21) + message(255, noise(3000, 1)) +
              message(1, "xyz") + message(2, "\2\2\2") + have_message(6));
    ASSERT_TRUE(pump_until([&] { return p.peer_pieces.size() == 7; }));
    EXPECT_EQ(p.peer_choking, 0);
    EXPECT_EQ(p.peer_interested, 1);
    EXPECT_EQ(in.r.drain(), unchoke_bytes);
}

TEST_F(wire, shortSendsKeepTheRestAndSendItFirst) {
    torrent& t = single(2 * 131072, 131072);
    link in = accepted_past_bitfield(t, every_piece(t));
    peer& p = *in.p;
    narrow(in);

    in.r.send(request_message(0, 0, 131072));
    ASSERT_TRUE(pump_until([&] { return p.incoming_requests.empty(); }));
    // The queue is empty but most of the block has not gone yet.
    for (int i = 0; i < 5; ++i)
        pump();
    EXPECT_TRUE(p.wants_write());
    // Messages composed meanwhile queue up behind the rest of the block.
    in.r.send(message(2) + request_message(1, 5, 70000));
    ASSERT_TRUE(pump_until([&] { return p.am_choking == 0; }));
    const std::string expected = piece_message(0, 0, data.substr(0, 131072)) + unchoke_bytes +
                                 piece_message(1, 5, data.substr(131072 + 5, 70000));
    const std::uint32_t sent_before = p.bytes_sent;
    std::string got = in.r.read(expected.size());
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the byte stream differs from the three messages in order";
    EXPECT_FALSE(p.wants_write());
    EXPECT_GT(p.bytes_sent, sent_before);
    // The handshake, the bitfield of one byte, the three messages.
    EXPECT_EQ(p.bytes_sent, 68u + 6u + expected.size());
}

TEST_F(wire, blocksAcrossAFileBoundaryAreReceivedAndServedInPieces) {
    // Piece 0 holds all of "a" (20000 bytes) and the start of "b": its second block spans both.
    torrent& t = several({{{"a"}, noise(20000, 1)}, {{"b"}, noise(30000, 2)}}, 32768, false);
    link in = accepted(t.info_hash);
    in.p->outstanding = {{{0, 0}, 1}, {{0, 16384}, 1}};
    const std::string m = piece_message(0, 16384, data.substr(16384, 16384));
    // The second block arrives in fragments over several passes.
    const std::vector<std::size_t> cuts{0, 3, 11, 5000, m.size()};
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        in.r.send(m.substr(cuts[i], cuts[i + 1] - cuts[i]));
        in.r.drain(2);
    }
    ASSERT_TRUE(pump_until([&] { return in.p->outstanding.size() == 1; }));
    EXPECT_EQ(t.pieces.in_progress().at(0), std::set<std::uint32_t>{16384});
    in.r.send(piece_message(0, 0, data.substr(0, 16384)));
    ASSERT_TRUE(pump_until([&] { return in.p->outstanding.empty(); }));
    auto file = [&](const std::string& name) {
        std::ifstream f(stored_path(file_name + "/" + name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    EXPECT_EQ(file("a"), data.substr(0, 20000));
    EXPECT_EQ(file("b").substr(0, 12768), data.substr(20000, 12768));
    EXPECT_TRUE(has_piece(t, 0));
    EXPECT_TRUE(views_idle(t));

    // Piece 0 was received whole; piece 1 is offered by nobody.
    link other = accepted_past_bitfield(t, {0});
    other.r.send(request_message(0, 10000, 16384));
    EXPECT_EQ(other.r.read_message(), piece_message(0, 10000, data.substr(10000, 16384)));
    EXPECT_TRUE(views_idle(t));
}

TEST_F(wire, aBlockCutOffByTheRemoteLeavesNothingBehind) {
    torrent& t = single(2 * 32768, 32768, false);
    link in = accepted(t.info_hash);
    peer* p = in.p;
    p->outstanding = {{{1, 0}, 1}};
    const std::string m = piece_message(1, 0, data.substr(32768, 16384));
    in.r.send(m.substr(0, 13 + 6000));
    ASSERT_TRUE(pump_until([&] { return p->bytes_received >= 68 + 13 + 6000; }));
    pump();
    EXPECT_EQ(p->next_state, receive::block_body);  // in the middle of the block
    ::shutdown(in.r.fd, SHUT_RDWR);
    CaptureStderr();
    bool gone = pump_until([&] { return !alive(p); });
    GetCapturedStderr();
    ASSERT_TRUE(gone);
    EXPECT_TRUE(t.pieces.in_progress().empty());
    EXPECT_TRUE(views_idle(t));
}

}  // namespace
}  // namespace kelvara
