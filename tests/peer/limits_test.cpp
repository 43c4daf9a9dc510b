// What a peer may not send: each broken rule drops that peer (with its address on the error
// stream) while another peer of the same torrent keeps working; limits just inside are taken.
#include <gtest/gtest.h>

#include "fixture.h"

namespace kelvara {
namespace {

using namespace kelvara::testing;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

class limits : public peer_fixture {
  protected:
    // The witness asks for one byte of a verified piece 0 and gets it: the engine still serves.
    void expect_witness_works(link& witness, std::uint32_t offset) {
        witness.r.send(request_message(0, offset, 1));
        EXPECT_EQ(witness.r.read_message(), piece_message(0, offset, data.substr(offset, 1)));
        EXPECT_TRUE(alive(witness.p));
    }

    // Sends the bytes from a new peer and expects it dropped with "127.0.0.1: <reason>".
    void expect_dropped(const digest& hash, const std::string& bytes) {
        link bad = accepted(hash);
        ASSERT_TRUE(alive(bad.p));
        CaptureStderr();
        bad.r.send(bytes);
        bool gone = spin_until([&] { return !alive(bad.p); });
        std::string err = GetCapturedStderr();
        EXPECT_TRUE(gone);
        auto all = lines(err);
        ASSERT_EQ(all.size(), 1u) << err;
        EXPECT_EQ(all[0].rfind("127.0.0.1: ", 0), 0u) << err;
        EXPECT_GT(all[0].size(), std::string("127.0.0.1: ").size());
        EXPECT_TRUE(bad.r.closed());
    }

    // Sends the bytes and a have for `marker`, and expects the peer to have read both.
    void expect_kept(const digest& hash, const std::string& bytes, std::uint32_t marker) {
        link ok = accepted(hash);
        CaptureStderr();
        ok.r.send(bytes + have_message(marker));
        bool read = spin_until([&] {
            return alive(ok.p) && ok.p->peer_pieces.size() > marker && ok.p->peer_pieces[marker];
        });
        EXPECT_EQ(GetCapturedStderr(), "");
        EXPECT_TRUE(read);
    }
};

TEST_F(limits, brokenRulesDropThePeer) {
    // 10 pieces of 32 KiB; the last holds 1000 bytes.
    torrent& t = single(9 * 32768 + 1000, 32768);
    ASSERT_TRUE(has_piece(t, 0));
    ASSERT_TRUE(has_piece(t, 9));
    link witness = accepted_past_bitfield(t, every_piece(t));

    struct row {
        const char* what;
        std::string bytes;
    } rows[] = {
        {"bitfield of 3 bytes for 10 pieces", message(5, std::string("\xff\xc0\x00", 3))},
        {"bitfield of 1 byte for 10 pieces", message(5, "\xff")},
        {"bitfield of 3 bytes for 10 pieces after a have",
         have_message(2) + message(5, std::string("\xff\xc0\x00", 3))},
        {"second bitfield of 1 byte for 10 pieces", message(5, "\xff\xc0") + message(5, "\x80")},
        {"have of piece 10 of 10", have_message(10)},
        {"have of piece 2^32 - 1", have_message(0xffffffff)},
        {"message longer than 1 MiB + 16", be32((1u << 20) + 17)},
        {"message of 4 GiB - 1", be32(0xffffffff)},
        {"have of 5 bytes", be32(6) + "\x04" + be32(1) + "x"},
        {"have of 3 bytes", be32(4) + "\x04" + "abc"},
        {"request of 13 bytes", be32(14) + "\x06" + be32(0) + be32(0) + be32(16) + "x"},
        {"request of 11 bytes", be32(12) + "\x06" + be32(0) + be32(0) + "abc"},
        {"cancel of 11 bytes", be32(12) + "\x08" + be32(0) + be32(0) + "abc"},
        {"cancel of 16 bytes", be32(17) + "\x08" + be32(0) + be32(0) + be32(16) + be32(0)},
        {"request for piece 10 of 10", request_message(10, 0, 16)},
        {"request beyond the last piece's 1000 bytes", request_message(9, 0, 1001)},
        {"request ending past its piece", request_message(0, 32768 - 10, 11)},
        {"request starting past its piece", request_message(0, 40000, 1)},
        {"request with an offset that wraps", request_message(0, 0xfffffff0, 0x20)},
        {"request of length 0", request_message(0, 0, 0)},
        {"request of 128 KiB + 1", request_message(0, 0, 131073)},
        {"extended payload that does not decode", message(20, std::string("\0d1:m", 5))},
        {"extended handshake that is not bencode", message(20, std::string("\0zzz", 4))},
    };
    std::uint32_t offset = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        expect_dropped(t.info_hash, r.bytes);
        expect_witness_works(witness, offset++);
    }
    EXPECT_TRUE(alive(witness.p));
}

TEST_F(limits, limitsJustInsideAreTaken) {
    torrent& t = single(9 * 32768 + 1000, 32768);
    ASSERT_TRUE(has_piece(t, 9));
    struct row {
        const char* what;
        std::string bytes;
    } rows[] = {
        {"bitfield of 2 bytes for 10 pieces, padding bits set",
         message(5, std::string("\x00\x3f", 2))},
        {"have of the last piece", have_message(9)},
        {"request of the whole last piece", request_message(9, 0, 1000)},
        {"request ending at its piece's end", request_message(0, 32768 - 10, 10)},
        {"cancel for a piece that does not exist", cancel_message(77, 0, 0)},
        {"piece message for a block never asked for", piece_message(3, 0, "abc")},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        expect_kept(t.info_hash, r.bytes, 1);
    }
}

TEST_F(limits, requestsOfUpTo128KiBAreServed) {
    torrent& t = single(2 * 262144, 262144);
    link in = accepted_past_bitfield(t, every_piece(t));
    in.r.send(request_message(1, 262144 - 131072, 131072));
    EXPECT_EQ(in.r.read(131072 + 13),
              piece_message(1, 262144 - 131072, data.substr(2 * 262144 - 131072)));
    expect_dropped(t.info_hash, request_message(1, 0, 131073));
    EXPECT_TRUE(alive(in.p));
}

TEST_F(limits, requestsBeyondTheQueueOf1024AreDroppedAndOnlyAFloodDropsThePeer) {
    torrent& empty = single(4096, 4096, false);
    torrent& t = single(4096, 4096);
    link witness = accepted_past_bitfield(t, every_piece(t));
    // All requests arrive in one burst: reading comes before serving, so they all meet the
    // queue at once.
    auto burst = [](std::uint32_t count) {
        std::string bytes;
        for (std::uint32_t i = 0; i < count; ++i)
            bytes += request_message(0, i % 4096, 1);
        return bytes;
    };
    {
        SCOPED_TRACE("twice the queue: the first 1024 are served, the rest dropped unanswered");
        link twice = accepted_past_bitfield(t, every_piece(t));
        CaptureStderr();
        twice.r.send(burst(2 * 1024));
        EXPECT_TRUE(spin_until([&] { return twice.p->incoming_requests.size() == 1024; }));
        std::string got = twice.r.read(1024 * 14);
        ASSERT_EQ(got.size(), 1024u * 14);
        EXPECT_EQ(got.substr(13 * 14, 14), piece_message(0, 13, data.substr(13, 1)));
        EXPECT_EQ(twice.r.drain(), "");
        EXPECT_TRUE(alive(twice.p));
        EXPECT_EQ(GetCapturedStderr(), "");
        // Its queue serves on.
        twice.r.send(request_message(0, 7, 2));
        EXPECT_EQ(twice.r.read(15), piece_message(0, 7, data.substr(7, 2)));
    }
    {
        SCOPED_TRACE("more than four times the queue");
        expect_dropped(t.info_hash, burst(5 * 1024));
    }
    {
        SCOPED_TRACE("requests that are ignored do not count");
        expect_kept(empty.info_hash, burst(5 * 1024), 0);
    }
    expect_witness_works(witness, 7);
}

TEST_F(limits, beforeTheMetadataIsKnownAnnouncementsAreBoundedBy8MiPieces) {
    torrent& t = magnet("d4:name1:xe");
    ASSERT_EQ(piece_count(t), 0u);
    link witness = accepted(t.info_hash);
    ASSERT_TRUE(alive(witness.p));
    expect_dropped(t.info_hash, have_message(8u << 20));
    expect_dropped(t.info_hash, message(5, std::string((1u << 20) + 1, '\xff')));
    {
        SCOPED_TRACE("have of the last of 8 Mi pieces");
        link ok = accepted(t.info_hash);
        ok.r.send(have_message((8u << 20) - 1));
        EXPECT_TRUE(spin_until([&] { return ok.p->peer_pieces.size() == (8u << 20); }));
        EXPECT_TRUE(ok.p->peer_pieces.back());
    }
    {
        SCOPED_TRACE("bitfield of 1 MiB: 8 Mi pieces");
        link ok = accepted(t.info_hash);
        ok.r.send(message(5, std::string(1u << 20, '\x01')));
        EXPECT_TRUE(pump_until([&] { return ok.p->peer_pieces.size() == (8u << 20); }));
        EXPECT_TRUE(alive(ok.p));
    }
    witness.r.send(have_message(3));
    EXPECT_TRUE(pump_until([&] { return witness.p->peer_pieces.size() == 4; }));
}

// A 5-byte message head may announce a mebibyte: the peer's buffer holds about what has
// arrived, not what was announced (1000 such heads cost a gigabyte before), a payload without
// meaning is not held at all, and a payload that arrives in parts is whole in the end.
TEST_F(limits, aBufferGrowsWithWhatArrivesNotWithWhatIsAnnounced) {
    torrent& t = single(4 * 32768, 32768);
    const std::uint32_t announced = (1u << 20) - 1;  // payload bytes after the id
    std::string pex = "d5:added6:" + std::string("\x0a\x00\x00\x07\x1a\xe1", 6) + "3:pad";
    const std::size_t pad = announced - 1 - pex.size() - 1;  // extended id, "e"
    pex += std::to_string(pad - std::to_string(pad).size() - 1) + ":";
    pex += std::string(announced - 1 - pex.size() - 1, 'x') + "e";
    ASSERT_EQ(pex.size(), announced - 1u);
    const std::string whole = message(20, std::string(1, '\x01') + pex);

    link l = accepted_past_bitfield(t, every_piece(t));
    l.r.send(whole.substr(0, 5 + 100));
    l.r.drain(3);
    EXPECT_LE(l.p->payload.capacity(), 16384u);
    // Half of it: the buffer is about as large as that half.
    l.r.send(whole.substr(105, (1u << 19) - 105));
    spin_until([&] { return l.p->payload.size() >= (1u << 19) - 5; });
    EXPECT_LE(l.p->payload.capacity(), 2 * (1u << 19));
    l.r.send(whole.substr(1u << 19) + have_message(1));
    ASSERT_TRUE(spin_until([&] { return l.p->peer_pieces.size() > 1; }));
    ASSERT_EQ(t.candidates.size(), 1u);
    EXPECT_EQ(t.candidates[0].address, htonl(0x0a000007));

    // A message without meaning is read through a small buffer and dropped.
    link other = accepted_past_bitfield(t, every_piece(t));
    other.r.send(be32(1u << 20) + "\x63" + std::string(300000, 'y'));
    other.r.drain(3);
    EXPECT_LE(other.p->payload.capacity(), 16384u);
    other.r.send(std::string((1u << 20) - 1 - 300000, 'y') + have_message(2));
    ASSERT_TRUE(spin_until([&] { return other.p->peer_pieces.size() > 2; }));
    EXPECT_TRUE(alive(other.p));
}

}  // namespace
}  // namespace kelvara
