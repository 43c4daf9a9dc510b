// The extension protocol: extended handshakes, peer exchange, and the metadata download of a
// torrent known only by its info hash.
#include <gtest/gtest.h>

#include "fixture.h"

namespace kelvara {
namespace {

using namespace kelvara::testing;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// A usable info dictionary of exactly `size` encoded bytes (a padding key makes it fit).
std::string info_of_size(std::size_t size, const std::string& name) {
    auto integer = [](std::int64_t v) {
        bvalue b;
        b.integer = v;
        return b;
    };
    for (std::size_t digits = 1; digits < 9; ++digits) {
        std::vector<bentry> entries{{"length", integer(3 * 16384)},
                                    {"name", bvalue(name)},
                                    {"piece length", integer(16384)},
                                    {"pieces", bvalue(noise(60, 5))}};
        const std::size_t base = bencode(bvalue(entries)).size() + 5 + digits + 1;  // "3:pad" N:
        if (base > size) break;
        const std::size_t pad = size - base;
        if (std::to_string(pad).size() != digits) continue;
        entries.push_back({"pad", bvalue(noise(pad, 6))});
        return bencode(bvalue(entries));
    }
    return "";
}

std::string metadata_request(std::uint8_t their_id, std::uint32_t block) {
    return extended_message(their_id, "d8:msg_typei0e5:piecei" + std::to_string(block) + "ee");
}

std::string metadata_data(std::int64_t block, std::string_view bytes) {
    return extended_message(2, "d8:msg_typei1e5:piecei" + std::to_string(block) +
                                   "e10:total_sizei32868ee" + std::string(bytes));
}

class extension : public peer_fixture {
  protected:
    // A peer of the torrent that has sent this extended handshake, and got ours back.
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
};

TEST_F(extension, theFirstExtendedHandshakeIsAnsweredWithOursNamingTheMetadataSize) {
    torrent& t = single(4 * 1024, 1024, false);
    const std::string ours = our_extended_handshake_for(t);
    const std::string d = "d1:md11:ut_metadatai2e6:ut_pexi1ee13:metadata_sizei" +
                          std::to_string(t.metadata.size()) + "e4:reqqi1024ee";
    EXPECT_EQ(ours, be32(static_cast<std::uint32_t>(2 + d.size())) + std::string("\x14\0", 2) + d);
    link in = accepted(t.info_hash);
    peer& p = *in.p;
    EXPECT_EQ(p.reqq, 100u);
    in.r.send(extended_message(0, "d1:md11:ut_metadatai3e6:ut_pexi4ee4:reqqi250e1:v3:abce"));
    EXPECT_EQ(in.r.read_message(), ours);
    EXPECT_EQ(p.reqq, 250u);
    EXPECT_EQ(p.extensions.lookup("ut_metadata").integer, 3);
    EXPECT_EQ(p.extensions.lookup("ut_pex").integer, 4);
    // The torrent's metadata is known: a size from the peer changes nothing. Later handshakes
    // change what the peer takes, and are not answered.
    const std::string metadata = t.metadata;
    in.r.send(extended_message(0, "d1:md6:ut_pexi9ee13:metadata_sizei5ee"));
    EXPECT_EQ(in.r.drain(), "");
    EXPECT_FALSE(p.extensions.has("ut_metadata"));
    EXPECT_EQ(p.extensions.lookup("ut_pex").integer, 9);
    EXPECT_EQ(p.reqq, 250u);
    EXPECT_EQ(t.metadata, metadata);
    EXPECT_EQ(p.bytes_sent, 68u + ours.size());

    // A queue length beyond 32 bits keeps its low 32 bits.
    in.r.send(extended_message(0, "d4:reqqi4294967297ee"));
    ASSERT_TRUE(pump_until([&] { return p.reqq == 1u; }));
    EXPECT_TRUE(p.extensions.dict.empty());
    EXPECT_EQ(in.r.drain(), "");
}

TEST_F(extension, aPeerWhoseHandshakeSetsTheExtensionBitHearsOursFirst) {
    torrent& t = single(4 * 1024, 1024);
    auto [client, server_side] = tcp_pair();
    ::fcntl(server_side, F_SETFL, O_NONBLOCK);
    peer* p = new peer(server_side);
    remote& r = adopt(client);
    std::string handshake = handshake_bytes(t.info_hash);
    handshake[25] = '\x10';
    r.send(handshake);
    EXPECT_EQ(r.read(68), our_handshake(t.info_hash));
    // Before the bitfield: a peer that parses an extended handshake inside its own handshake
    // step only when it comes first (rtorrent) learns the metadata size there.
    EXPECT_EQ(r.read_message(), our_extended_handshake_for(t));
    EXPECT_EQ(r.read_message(), bitfield_message(piece_count(t), every_piece(t)));
    // Its own handshake is not answered again.
    r.send(extended_message(0, "d1:md11:ut_metadatai3eee"));
    ASSERT_TRUE(pump_until([&] { return !p->extensions.dict.empty(); }));
    EXPECT_EQ(r.drain(), "");
}

TEST_F(extension, extendedMessagesWithoutMeaningAreLoggedAndNotAnswered) {
    torrent& t = single(16 * 1024, 1024, false);
    link in = accepted(t.info_hash);
    struct row {
        std::string bytes;
        std::string logged;
    } rows[] = {
        {extended_message(7, "de"), "Unknown extended cmd: 7\n"},
        {extended_message(200, "de"), "Unknown extended cmd: -56\n"},
        {extended_message(2, "d8:msg_typei9ee"), "Unknown extended cmd: 2\n"},
        // A request from a peer that named no ut_metadata: no id to answer with.
        {extended_message(2, "d8:msg_typei0e5:piecei0ee"), ""},
        {extended_message(2, "d8:msg_typei2e5:piecei0ee"), ""},  // a reject
        {extended_message(1, "d7:dropped6:abcdefe"), ""},
        {message(20), ""},
    };
    std::uint32_t marker = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.logged);
        CaptureStderr();
        in.r.send(r.bytes + have_message(marker));
        bool read = pump_until([&] { return in.p->peer_pieces.size() > marker; });
        EXPECT_EQ(GetCapturedStderr(), r.logged);
        ASSERT_TRUE(read);
        ++marker;
    }
    EXPECT_EQ(in.r.drain(), "");
    EXPECT_TRUE(t.candidates.empty());
}

TEST_F(extension, peerExchangeAddsTheAddedPeersToTheCandidates) {
    torrent& t = single(4 * 1024, 1024, false);
    link in = accepted(t.info_hash);
    const std::string added = std::string("\x0a\0\0\x01\x1a\xe1\x0a\0\0\x02\x00\x50", 12) + "xy";
    // IPv6 (2001:db8::7, port 51413) in 18-byte entries; the short rest is ignored.
    const std::string added6 =
        std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x07\xc8\xd5" + "short";
    in.r.send(extended_message(1, "d5:added" + std::to_string(added.size()) + ":" + added +
                                      "7:added.f2:\x01\x02" + "6:added6" +
                                      std::to_string(added6.size()) + ":" + added6 + "e"));
    ASSERT_TRUE(pump_until([&] { return t.candidates.size() == 3; }));
    EXPECT_EQ(t.candidates[0].address, htonl(0x0a000001));
    EXPECT_EQ(t.candidates[0].port, htons(6881));
    EXPECT_EQ(t.candidates[1].address, htonl(0x0a000002));
    EXPECT_EQ(t.candidates[1].port, htons(80));
    EXPECT_EQ(endpoint_text(t.candidates[2].address, t.candidates[2].port), "[2001:db8::7]:51413");
    EXPECT_EQ(in.r.drain(), "");
}

TEST_F(extension, metadataIsFetchedBlockByBlockFromEveryPeerAndAccepted) {
    const std::string info = info_of_size(2 * 16384 + 100, "meta" + std::to_string(counter()));
    ASSERT_EQ(info.size(), 32868u);
    torrent& t = magnet(info);
    ASSERT_EQ(piece_count(t), 0u);
    // The first handshake that names a size sizes the buffer; later ones do not resize it.
    link a = greeted(t, "d1:md11:ut_metadatai3ee13:metadata_sizei32868ee");
    EXPECT_EQ(t.metadata, std::string(32868, '\0'));
    link b = greeted(t, "d1:md11:ut_metadatai258e6:ut_pexi1ee13:metadata_sizei32868ee");
    link c = greeted(t, "d1:md11:ut_metadatai9eee");
    // A peer of another size has no blocks that fit this buffer: it is not asked.
    link other = greeted(t, "d1:md11:ut_metadatai4ee13:metadata_sizei99ee");
    EXPECT_EQ(t.metadata.size(), 32868u);

    // One block per peer per pass, in block order, every peer asked for every block.
    for (std::uint32_t block = 0; block < 3; ++block) {
        SCOPED_TRACE(block);
        std::string log = run_step();
        EXPECT_EQ(count_lines(log, "requesting metadata block #" + std::to_string(block)), 3u);
        EXPECT_EQ(a.r.read_message(), metadata_request(3, block));
        EXPECT_EQ(b.r.read_message(), metadata_request(2, block));  // the low byte of 258
        EXPECT_EQ(c.r.read_message(), metadata_request(9, block));
    }
    EXPECT_EQ(metadata_request(3, 0).size(), 4u + 27u);
    std::string log = run_step();
    EXPECT_EQ(log.find("requesting"), std::string::npos);
    EXPECT_EQ(a.r.drain() + b.r.drain() + c.r.drain() + other.r.drain(), "");
    for (peer* p : {a.p, b.p, c.p})
        EXPECT_EQ(p->outstanding.size(), 3u);
    EXPECT_TRUE(other.p->outstanding.empty());

    // The blocks come from different peers in any order; each lands at its place.
    a.r.send(metadata_data(1, info.substr(16384, 16384)));
    ASSERT_TRUE(
        pump_until([&] { return t.metadata.substr(16384, 16384) == info.substr(16384, 16384); }));
    EXPECT_EQ(t.metadata.substr(0, 16384), std::string(16384, '\0'));
    EXPECT_EQ(t.metadata.substr(32768), std::string(100, '\0'));
    c.r.send(metadata_data(2, info.substr(32768)));
    b.r.send(metadata_data(0, info.substr(0, 16384)));
    ASSERT_TRUE(pump_until([&] { return t.metadata == info; }));
    EXPECT_EQ(piece_count(t), 0u);

    log = run_step();
    EXPECT_EQ(count_lines(log, "metadata ok"), 1u);
    EXPECT_EQ(piece_count(t), 3u);
    // Metadata requests no longer count in any peer's queue.
    for (peer* p : {a.p, b.p, c.p})
        EXPECT_TRUE(p->outstanding.empty());
    EXPECT_EQ(count_lines(run_step(), "metadata ok"), 0u);
}

TEST_F(extension, aSizeIsNeededBeforeAnyBlockIsAsked) {
    const std::string info = info_of_size(500, "meta" + std::to_string(counter()));
    torrent& t = magnet(info);
    link silent = accepted(t.info_hash);  // no extended handshake at all
    link a = greeted(t, "d1:md11:ut_metadatai3eee");
    link b = greeted(t, "d1:md11:ut_metadatai3ee13:metadata_sizei0ee");
    // Every connected peer of the torrent reports it, on every pass.
    EXPECT_EQ(count_lines(run_step(), "metadata size unknown"), 3u);
    EXPECT_EQ(count_lines(run_step(), "metadata size unknown"), 3u);
    EXPECT_EQ(a.r.drain() + b.r.drain() + silent.r.drain(), "");

    // Once a size is known, only peers that sent an extended handshake are asked.
    link sized = greeted(t, "d1:md11:ut_metadatai5ee13:metadata_sizei500ee");
    std::string log = run_step();
    EXPECT_EQ(count_lines(log, "requesting metadata block #0"), 3u);
    EXPECT_EQ(sized.r.read_message(), metadata_request(5, 0));
    EXPECT_EQ(a.r.read_message(), metadata_request(3, 0));
    EXPECT_EQ(silent.r.drain(), "");
    EXPECT_TRUE(silent.p->outstanding.empty());
    // A single block: nothing more to ask.
    EXPECT_EQ(run_step().find("requesting"), std::string::npos);
}

TEST_F(extension, aPeerWithoutMetadataExchangeIsNeitherAskedNorMarked) {
    struct row {
        const char* what;
        std::string extensions;  // the "m" of the peer's extended handshake
    } rows[] = {
        {"no ut_metadata", "d6:ut_pexi1ee"},
        {"ut_metadata switched off with id 0", "d11:ut_metadatai0e6:ut_pexi1ee"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string info = info_of_size(20000, "meta" + std::to_string(counter()));
        torrent& t = magnet(info);
        link off = greeted(t, "d1:m" + r.extensions + "13:metadata_sizei20000ee");
        ASSERT_FALSE(off.p->extensions.dict.empty());
        for (int pass = 0; pass < 2; ++pass)
            EXPECT_EQ(run_step().find("requesting metadata block"), std::string::npos);
        EXPECT_TRUE(off.p->outstanding.empty());
        EXPECT_EQ(off.r.drain(), "");
        EXPECT_FALSE(request_metadata(*off.p, 7));
        EXPECT_FALSE(off.p->outstanding.count({-1, 7}));
    }
}

TEST_F(extension, metadataRequestsNameTheBlockInDecimal) {
    torrent& t = single(4 * 1024, 1024, false);
    link in = greeted(t, "d1:md11:ut_metadatai4eee");
    const std::uint32_t before = in.p->bytes_sent;
    ASSERT_TRUE(request_metadata(*in.p, 3));
    std::string m = in.r.read_message();
    EXPECT_EQ(m, be32(27) + "\x14\x04" + "d8:msg_typei0e5:piecei3ee");
    EXPECT_EQ(m.size() - 6, 25u);
    ASSERT_TRUE(request_metadata(*in.p, 12));
    EXPECT_EQ(in.r.read_message(), be32(28) + "\x14\x04" + "d8:msg_typei0e5:piecei12ee");
    EXPECT_EQ(in.p->bytes_sent - before, 31u + 32u);
    // Asked once while the key stays outstanding.
    EXPECT_TRUE(in.p->outstanding.count({-1, 3}));
    EXPECT_FALSE(request_metadata(*in.p, 3));
    EXPECT_EQ(in.r.drain(), "");
}

TEST_F(extension, implausibleSizesAndBlocksOutsideTheBufferAreIgnored) {
    const std::string info = info_of_size(2 * 16384 + 100, "meta" + std::to_string(counter()));
    torrent& t = magnet(info);
    link in = accepted(t.info_hash);
    // A block before any size is known has nowhere to go.
    in.r.send(metadata_data(0, "abc") + have_message(0));
    ASSERT_TRUE(pump_until([&] { return in.p->peer_pieces.size() == 1; }));
    EXPECT_TRUE(t.metadata.empty());
    std::uint32_t marker = 1;
    for (const char* size : {"i-1e", "i0e", "i16777217e", "i-9223372036854775808e", "3:abc"}) {
        SCOPED_TRACE(size);
        in.r.send(extended_message(0, std::string("d13:metadata_size") + size + "e") +
                  have_message(marker));
        ASSERT_TRUE(pump_until([&] { return in.p->peer_pieces.size() > marker; }));
        ++marker;
        EXPECT_TRUE(t.metadata.empty());
    }
    EXPECT_EQ(in.r.read(our_extended_handshake.size()), our_extended_handshake);
    in.r.send(extended_message(0, "d13:metadata_sizei32868ee"));
    ASSERT_TRUE(pump_until([&] { return t.metadata.size() == 32868u; }));

    const std::string zeros(32868, '\0');
    struct row {
        const char* what;
        std::string bytes;
    } rows[] = {
        {"block 3 of 3", metadata_data(3, "abc")},
        {"last block one byte too long", metadata_data(2, std::string(101, 'x'))},
        {"negative block", metadata_data(-1, "abc")},
        {"block far beyond", metadata_data(4294967296, "abc")},
        {"block whose offset would wrap", metadata_data(1125899906842624, "abc")},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        in.r.send(r.bytes + have_message(marker));
        ASSERT_TRUE(pump_until([&] { return in.p->peer_pieces.size() > marker; }));
        ++marker;
        EXPECT_TRUE(t.metadata == zeros);
    }
    // The last block exactly fits.
    in.r.send(metadata_data(2, info.substr(32768)));
    ASSERT_TRUE(pump_until([&] { return t.metadata != zeros; }));
    EXPECT_EQ(t.metadata.substr(32768), info.substr(32768));
    EXPECT_EQ(t.metadata.size(), 32868u);
    EXPECT_TRUE(alive(in.p));
}

TEST_F(extension, theLargestAcceptedSizeIs16MiB) {
    torrent& t = magnet(info_of_size(1000, "meta" + std::to_string(counter())));
    link in = accepted(t.info_hash);
    in.r.send(extended_message(0, "d13:metadata_sizei16777216ee"));
    EXPECT_EQ(in.r.read(our_extended_handshake.size()), our_extended_handshake);
    EXPECT_EQ(t.metadata.size(), 16u << 20);
}

TEST_F(extension, metadataThatIsKnownIsNeverOverwritten) {
    {
        SCOPED_TRACE("loaded from a .torrent file");
        torrent& t = single(4 * 1024, 1024, false);
        const std::string metadata = t.metadata;
        link in = greeted(t, "d1:md11:ut_metadatai3eee");
        in.r.send(metadata_data(0, "garbage") + have_message(1));
        ASSERT_TRUE(pump_until([&] { return in.p->peer_pieces.size() == 2; }));
        EXPECT_TRUE(t.metadata == metadata);
        EXPECT_EQ(sha1_string(t.metadata), t.info_hash);
    }
    {
        SCOPED_TRACE("accepted from peers");
        const std::string info = info_of_size(1000, "meta" + std::to_string(counter()));
        torrent& t = magnet(info);
        link in = greeted(t, "d1:md11:ut_metadatai3ee13:metadata_sizei1000ee");
        in.r.send(metadata_data(0, info));
        ASSERT_TRUE(pump_until([&] { return t.metadata == info; }));
        EXPECT_EQ(count_lines(run_step(), "metadata ok"), 1u);
        // A late or wrong block after the metadata was accepted.
        in.r.send(metadata_data(0, std::string(1000, 'x')) + have_message(1));
        ASSERT_TRUE(pump_until([&] { return in.p->peer_pieces.size() == 2; }));
        EXPECT_TRUE(t.metadata == info);
    }
}

// Peers that lie about the metadata: the buffer sized by the first of them would never take
// an honest peer's blocks. Metadata that fails the info hash is thrown away with its size; the
// next size comes from another peer, and the one that delivered it alone is never asked again.
class metadata_liars : public extension {
  protected:
    // A greeted peer that the engine knows by its own address.
    link from(const char* address, torrent& t, const std::string& dictionary) {
        link l = accepted(t.info_hash);
        l.p->remote_address = inet_addr(address);
        l.r.send(extended_message(0, dictionary));
        EXPECT_EQ(l.r.read(our_extended_handshake.size()), our_extended_handshake);
        return l;
    }
    static std::string sized(std::size_t size) {
        return "d1:md11:ut_metadatai3ee13:metadata_sizei" + std::to_string(size) + "ee";
    }
    // Answers every metadata request that has come with these bytes (the block's part).
    static void answer_requests(link& l, const std::string& bytes) {
        for (std::string m = l.r.drain(); !m.empty();) {
            const std::uint32_t length = read_be32(m);
            const std::string body = m.substr(4, length);
            m.erase(0, 4 + length);
            const std::size_t at = body.find("5:piecei");
            if (at == std::string::npos) continue;
            const std::uint32_t block = static_cast<std::uint32_t>(std::stoul(body.substr(at + 8)));
            l.r.send(metadata_data(block, bytes.substr(std::size_t{block} * 16384, 16384)));
        }
    }
    std::int64_t now = 100000;
};

TEST_F(metadata_liars, aFailedSizeIsDiscardedAndItsPeerNeverAskedAgain) {
    pump_steps.clock = [this] { return now; };
    const std::string info = info_of_size(20000, "meta" + std::to_string(counter()));
    torrent& t = magnet(info);
    link liar = from("10.0.0.1", t, sized(40000));
    link honest = from("10.0.0.2", t, sized(20000));
    ASSERT_EQ(t.metadata.size(), 40000u);

    // Only the liar has blocks of its size; it sends noise for every one.
    for (int pass = 0; pass < 3; ++pass)
        run_step();
    EXPECT_EQ(honest.r.drain(), "");
    CaptureStderr();
    answer_requests(liar, noise(40000, 9));
    ASSERT_TRUE(pump_until([&] { return t.metadata.size() != 40000; }));
    EXPECT_EQ(GetCapturedStderr(),
              "metadata of " + hex_encode(t.info_hash) +
                  ": 40000 bytes from 10.0.0.1 fail the info hash; discarded\n");

    // The honest peer's size now; the liar is not asked again, its late blocks not taken.
    run_step();
    EXPECT_EQ(t.metadata.size(), 20000u);
    for (int pass = 0; pass < 3; ++pass)
        run_step();
    liar.r.send(metadata_data(0, noise(16384, 3)));
    EXPECT_EQ(liar.r.drain(), "");
    answer_requests(honest, info);
    ASSERT_TRUE(pump_until([&] { return t.metadata == info; }));
    EXPECT_EQ(count_lines(run_step(), "metadata ok"), 1u);
    EXPECT_EQ(piece_count(t), 3u);
}

TEST_F(metadata_liars, aSizeWhoseBlocksNeverComeIsGivenUpAfterItsTime) {
    pump_steps.clock = [this] { return now; };
    const std::string info = info_of_size(20000, "meta" + std::to_string(counter()));
    torrent& t = magnet(info);
    link silent = from("10.0.0.3", t, sized(10000));
    link honest = from("10.0.0.4", t, sized(20000));
    run_step();
    ASSERT_EQ(t.metadata.size(), 10000u);
    now += metadata_stall_seconds - 1;
    run_step();
    EXPECT_EQ(t.metadata.size(), 10000u);
    now += 1;
    CaptureStderr();
    run_step();
    EXPECT_EQ(GetCapturedStderr(), "metadata of " + hex_encode(t.info_hash) +
                                       ": no block in 15 s for the size 10000 of 10.0.0.3; "
                                       "discarded\n");
    run_step();
    ASSERT_EQ(t.metadata.size(), 20000u);
    for (int pass = 0; pass < 2; ++pass)
        run_step();
    answer_requests(honest, info);
    ASSERT_TRUE(pump_until([&] { return t.metadata == info; }));
    EXPECT_EQ(count_lines(run_step(), "metadata ok"), 1u);
    EXPECT_EQ(silent.r.drain().find("5:piecei1e"), std::string::npos);  // never asked beyond
}

// A liar of the right size whose noise mixes with an honest peer's blocks: nobody can be
// blamed, so the next tries take their blocks from one peer at a time.
TEST_F(metadata_liars, aFailureSharedByPeersMakesTheNextTriesTakeOnePeerAtATime) {
    pump_steps.clock = [this] { return now; };
    const std::string info = info_of_size(20000, "meta" + std::to_string(counter()));
    torrent& t = magnet(info);
    link liar = from("10.0.0.5", t, sized(20000));
    link honest = from("10.0.0.6", t, sized(20000));
    for (int pass = 0; pass < 2; ++pass)
        run_step();
    // Block 0 from the liar, block 1 from the honest peer.
    liar.r.drain();
    liar.r.send(metadata_data(0, noise(16384, 4)));
    ASSERT_TRUE(pump_until([&] { return t.metadata_fetch.written.size() == 1; }));
    CaptureStderr();
    honest.r.drain();
    honest.r.send(metadata_data(1, info.substr(16384)));
    ASSERT_TRUE(pump_until([&] { return t.metadata.empty(); }));
    EXPECT_EQ(
        count_lines(GetCapturedStderr(),
                    "metadata of " + hex_encode(t.info_hash) +
                        ": 20000 bytes from 10.0.0.5, 10.0.0.6 fail the info hash; discarded"),
        1u);
    EXPECT_TRUE(t.metadata_fetch.one_source);

    // Now from the honest peer alone (another than the last size's): the liar is not asked.
    run_step();
    EXPECT_EQ(t.metadata_fetch.size_from, inet_addr("10.0.0.6"));
    for (int pass = 0; pass < 2; ++pass)
        run_step();
    EXPECT_EQ(liar.r.drain(), "");
    answer_requests(honest, info);
    ASSERT_TRUE(pump_until([&] { return t.metadata == info; }));
    EXPECT_EQ(count_lines(run_step(), "metadata ok"), 1u);
}

}  // namespace
}  // namespace kelvara
