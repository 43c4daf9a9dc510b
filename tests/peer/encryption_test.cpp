// Message stream encryption: the key exchange and RC4 against vectors worked out apart from this
// code, the handshake machine against itself, and peers that answer and dial encrypted
// handshakes on real sockets, against hostile handshakes too.
#include "peer/encryption.h"

#include <gtest/gtest.h>

#include "fixture.h"

namespace kelvara {
namespace {

using namespace kelvara::testing;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

std::string from_hex(std::string_view hex) {
    return hex_decode(hex);
}

const std::uint8_t* bytes_of(const std::string& s) {
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

// Private keys 01..14 and 21..34 (hex); the public key, the shared secret, key A for the SKEY
// of twenty 0xaa bytes and its RC4 keystream after the discarded 1024 bytes were computed with
// Python's pow(), hashlib and a textbook RC4.
TEST(encryption, keyExchangeAndKeystreamMatchRecordedVectors) {
    std::string xa, xb;
    for (int i = 0; i < 20; ++i) {
        xa += static_cast<char>(0x01 + i);
        xb += static_cast<char>(0x21 + i);
    }
    dh_key a(xa), b(xb);
    EXPECT_EQ(a.public_key(),
              from_hex("96e112dab29e8c5272accb9b17b26887ce54a144a4e3b697c7d159b7a817e556b0918db2b"
                       "4c658e02a87f7e5fb14b18a553e084cbf3dad2d30f16596ccb982d406258c61b30c5c1dae"
                       "2ddc60bdbd48d79896312aad63238c39e1a633821eb693"));
    const std::string s = from_hex(
        "cd8536d5f2c98f01f8f5a648f69f6f2d6a6aafd044666b01fc8beb81f63ddbea0a862b2b6306431"
        "f7a308b063f795d181ca711b22ab0602a9c4b5d1c53269837773ff53a4de47d9aace6b6a1b789"
        "ea37077507842742eb7581ea180b16748826");
    EXPECT_EQ(a.shared_secret(b.public_key()), s);
    EXPECT_EQ(b.shared_secret(a.public_key()), s);

    const digest key_a = sha1_string("keyA" + s + std::string(20, '\xaa'));
    EXPECT_EQ(hex_encode(key_a), "2728d4e3c6ce40c04c6a0e8840c4c3585efa66b5");
    rc4_stream rc4(key_a);
    std::string stream(16, '\0');
    rc4.apply(stream);
    EXPECT_EQ(stream, from_hex("cb54a65b377d988493cbbe05d20b9705"));

    // Public keys that would make the secret guessable.
    const std::string p = from_hex(
        "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A0879"
        "8E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A36"
        "210000000000090563");
    std::string p_minus_1 = p;
    p_minus_1.back() = static_cast<char>(p.back() - 1);
    for (const std::string& bad :
         {std::string(96, '\0'), std::string(95, '\0') + '\1', p_minus_1, p})
        EXPECT_FALSE(a.shared_secret(bad));
}

std::optional<digest> lookup_for(const digest& known, const digest& req2) {
    if (sha1_string("req2" + digest_text(known)) == req2) return known;
    return std::nullopt;
}

// Feeds `from` into `m` as it asks, in parts of at most `step` bytes; what it answers goes to
// `to`. Returns the last result (more when `from` ran dry).
mse_handshake::result feed_all(mse_handshake& m, std::string& from, std::string& to,
                               std::size_t step) {
    mse_handshake::result r = mse_handshake::result::more;
    while (!from.empty() && r == mse_handshake::result::more) {
        const auto n =
            static_cast<std::uint32_t>(std::min<std::size_t>({m.wanted(), step, from.size()}));
        r = m.feed(bytes_of(from), n, to);
        from.erase(0, n);
    }
    return r;
}

TEST(encryption, twoSidesAgreeOnAMethodAndCarryTheStream) {
    const digest skey = sha1_string("encrypted torrent");
    const std::string ia = handshake_bytes(skey);
    struct row {
        std::uint32_t provide, accept, selected;
        std::size_t step;
    };
    for (const row& c :
         {row{3, 3, crypto_rc4, 1000}, row{2, 3, crypto_rc4, 7}, row{1, 3, crypto_plaintext, 1},
          row{3, 1, crypto_plaintext, 64}, row{1, 2, 0, 1000}}) {
        SCOPED_TRACE("provide " + std::to_string(c.provide) + " accept " +
                     std::to_string(c.accept));
        mse_handshake initiator(skey, c.provide, ia);
        mse_handshake responder([&](const digest& r2) { return lookup_for(skey, r2); }, c.accept);
        std::string to_responder = initiator.start(), to_initiator;
        mse_handshake::result ri = mse_handshake::result::more, rr = ri;
        for (int round = 0; round < 10 && ri == mse_handshake::result::more; ++round) {
            if (rr == mse_handshake::result::more)
                rr = feed_all(responder, to_responder, to_initiator, c.step);
            ri = feed_all(initiator, to_initiator, to_responder, c.step);
        }
        if (c.selected == 0) {
            EXPECT_EQ(rr, mse_handshake::result::failed);
            EXPECT_EQ(responder.reason(), "no common encryption method");
            continue;
        }
        ASSERT_EQ(rr, mse_handshake::result::done);
        ASSERT_EQ(ri, mse_handshake::result::done);
        EXPECT_EQ(responder.selected(), c.selected);
        EXPECT_EQ(initiator.selected(), c.selected);
        EXPECT_EQ(responder.skey(), skey);
        ASSERT_EQ(responder.initial_payload_length(), ia.size());

        // What followed the handshake on the responder's side is the initial payload, then the
        // stream; both directions carry peer-wire bytes as the method says.
        auto r_in = responder.take_inbound(), r_out = responder.take_outbound();
        auto i_in = initiator.take_inbound(), i_out = initiator.take_outbound();
        EXPECT_EQ(r_out == nullptr, c.selected == crypto_plaintext);
        EXPECT_EQ(i_out == nullptr, c.selected == crypto_plaintext);
        std::string up = interested_bytes, down = unchoke_bytes + have_message(3);
        if (i_out) i_out->apply(up);
        if (r_out) r_out->apply(down);
        EXPECT_EQ(up == interested_bytes, c.selected == crypto_plaintext);
        std::string arrived = to_responder + up;
        ASSERT_TRUE(r_in);
        r_in->apply(arrived);
        EXPECT_EQ(arrived, ia + interested_bytes);
        if (i_in) i_in->apply(down);
        EXPECT_EQ(down, unchoke_bytes + have_message(3));
    }
}

TEST(encryption, hostileHandshakesFailWithinTheirBounds) {
    const digest skey = sha1_string("encrypted torrent");
    auto lookup = [&](const digest& r2) { return lookup_for(skey, r2); };
    for (std::size_t pad : {512u, 513u}) {
        SCOPED_TRACE("PadA of " + std::to_string(pad) + " bytes before the sync marker");
        dh_key mine;
        mse_handshake responder(lookup, 3);
        std::string in = mine.public_key(), out;
        ASSERT_EQ(feed_all(responder, in, out, 1000), mse_handshake::result::more);
        ASSERT_GE(out.size(), 96u);
        const std::string req1 =
            digest_text(sha1_string("req1" + *mine.shared_secret(out.substr(0, 96))));
        in = noise(pad, 7) + req1;
        const std::size_t before = in.size();
        const mse_handshake::result r = feed_all(responder, in, out, 1000);
        if (pad == 512) {
            EXPECT_EQ(r, mse_handshake::result::more);
            EXPECT_EQ(responder.wanted(), 20u);  // the hash naming the torrent comes next
            EXPECT_TRUE(in.empty());
        } else {
            EXPECT_EQ(r, mse_handshake::result::failed);
            EXPECT_EQ(responder.reason(), "no encryption sync marker within 512 bytes");
            // The padding and one window of the marker's size: not a byte more is read.
            EXPECT_EQ(before - in.size(), 512u + 20u);
        }
    }
    {
        SCOPED_TRACE("a hash for a torrent that is not here");
        mse_handshake initiator(sha1_string("another torrent"), 3, "");
        mse_handshake responder(lookup, 3);
        std::string to_r = initiator.start(), to_i;
        feed_all(responder, to_r, to_i, 1000);
        feed_all(initiator, to_i, to_r, 1000);
        EXPECT_EQ(feed_all(responder, to_r, to_i, 1000), mse_handshake::result::failed);
        EXPECT_EQ(responder.reason(), "encrypted handshake for no torrent here");
    }
}

class encrypted_peer : public peer_fixture {
  protected:
    // The test's side of the handshake over r, until it is done (true) or fails or stalls.
    static bool drive(mse_handshake& m, remote& r) {
        r.send(m.start());
        for (;;) {
            const std::string in = r.read(m.wanted());
            if (in.size() < m.wanted()) return false;
            std::string out;
            const mse_handshake::result result =
                m.feed(bytes_of(in), static_cast<std::uint32_t>(in.size()), out);
            if (!out.empty()) r.send(out);
            if (result != mse_handshake::result::more) return result == mse_handshake::result::done;
        }
    }

    // Reads n bytes and passes them through the cipher, when there is one.
    static std::string read_through(remote& r, rc4_stream* in, std::size_t n) {
        std::string bytes = r.read(n);
        if (in) in->apply(bytes);
        return bytes;
    }
};

// An accepted connection that opens with an encrypted handshake is answered on the same port,
// and what follows (handshake, bitfield, a request and the block it asks for) goes through
// RC4, or as it is when the remote offers plaintext only.
TEST_F(encrypted_peer, anAcceptedPeerAnswersAndServesThroughTheSelectedMethod) {
    torrent& t = single(50000, 16384);
    for (std::uint32_t provide : {crypto_rc4, crypto_plaintext, crypto_rc4 | crypto_plaintext}) {
        SCOPED_TRACE("provide " + std::to_string(provide));
        auto [client, server_side] = tcp_pair();
        ::fcntl(server_side, F_SETFL, O_NONBLOCK);
        CaptureStdout();
        peer* p = new peer(server_side);
        remote& r = adopt(client);
        mse_handshake m(t.info_hash, provide, handshake_bytes(t.info_hash));
        ASSERT_TRUE(drive(m, r));
        const bool rc4 = (provide & crypto_rc4) != 0;
        EXPECT_EQ(m.selected(), rc4 ? crypto_rc4 : crypto_plaintext);
        auto in = m.take_inbound(), out = m.take_outbound();
        EXPECT_EQ(read_through(r, in.get(), 68), our_handshake(t.info_hash));
        EXPECT_EQ(p->torrent, &t);
        EXPECT_EQ(read_through(r, in.get(), 4 + 1 + 1),
                  bitfield_message(piece_count(t), every_piece(t)));
        std::string ask = interested_bytes + request_message(2, 0, 16384);
        if (out) out->apply(ask);
        r.send(ask);
        EXPECT_EQ(read_through(r, in.get(), 5), unchoke_bytes);
        EXPECT_EQ(read_through(r, in.get(), 13 + 16384),
                  piece_message(2, 0, data.substr(2 * 16384, 16384)));
        EXPECT_TRUE(alive(p));
        EXPECT_NE(GetCapturedStdout().find(std::string("encrypted handshake, ") +
                                           (rc4 ? "rc4" : "plaintext")),
                  std::string::npos);
        delete p;
    }
}

// Many blocks through small socket buffers: the cipher runs over each gathered send whole, and
// what the socket does not take waits, already encrypted, in front of everything after it.
TEST_F(encrypted_peer, anEncryptedUploadThroughShortSendsArrivesWholeAndInOrder) {
    torrent& t = single(2 << 20, 65536);
    auto [client, server_side] = tcp_pair();
    ::fcntl(server_side, F_SETFL, O_NONBLOCK);
    peer* p = new peer(server_side);
    remote& r = adopt(client);
    int small = 16384;
    setsockopt(server_side, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    CaptureStdout();
    mse_handshake m(t.info_hash, crypto_rc4, handshake_bytes(t.info_hash));
    ASSERT_TRUE(drive(m, r));
    auto in = m.take_inbound(), out = m.take_outbound();
    ASSERT_EQ(read_through(r, in.get(), 68), our_handshake(t.info_hash));
    const std::string bitfield = bitfield_message(piece_count(t), every_piece(t));
    ASSERT_EQ(read_through(r, in.get(), bitfield.size()), bitfield);
    std::string ask = interested_bytes;
    std::string expected = unchoke_bytes;
    for (std::uint32_t piece = 0; piece < piece_count(t); ++piece)
        for (std::uint32_t offset = 0; offset < 65536; offset += 16384) {
            ask += request_message(piece, offset, 16384);
            expected += piece_message(piece, offset, data.substr(piece * 65536 + offset, 16384));
        }
    out->apply(ask);
    r.send(ask);
    std::string got;
    for (int i = 0; i < 200 && got.size() < expected.size(); ++i)
        got += read_through(r, in.get(), expected.size() - got.size());
    EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size() << " bytes";
    EXPECT_TRUE(alive(p));
    GetCapturedStdout();
}

// Input that is neither handshake ends the connection with the plain handshake's line; an
// encrypted handshake for a torrent that is not here ends it as soon as its hash arrives, and
// one that stalls ends 30 s after the connection began.
TEST_F(encrypted_peer, hostileAnswersEndTheConnection) {
    torrent& t = single(5000, 1024);
    {
        SCOPED_TRACE("no sync marker");
        auto [client, server_side] = tcp_pair();
        ::fcntl(server_side, F_SETFL, O_NONBLOCK);
        peer* p = new peer(server_side);
        remote& r = adopt(client);
        CaptureStderr();
        r.send("\x07" + noise(2000, 3));
        EXPECT_TRUE(pump_until([&] { return !alive(p); }));
        EXPECT_EQ(GetCapturedStderr(), "Unexpected pstrlen: \x07\n");
        EXPECT_TRUE(r.closed());
    }
    {
        SCOPED_TRACE("wrong req2 hash");
        auto [client, server_side] = tcp_pair();
        ::fcntl(server_side, F_SETFL, O_NONBLOCK);
        peer* p = new peer(server_side);
        remote& r = adopt(client);
        CaptureStderr();
        mse_handshake m(sha1_string("not loaded here"), 3, handshake_bytes(t.info_hash));
        EXPECT_FALSE(drive(m, r));
        EXPECT_TRUE(pump_until([&] { return !alive(p); }));
        EXPECT_EQ(GetCapturedStderr(), "127.0.0.1: encrypted handshake for no torrent here\n");
        EXPECT_TRUE(r.closed());
    }
    {
        SCOPED_TRACE("a handshake that stalls after part of its key");
        auto [client, server_side] = tcp_pair();
        ::fcntl(server_side, F_SETFL, O_NONBLOCK);
        peer* p = new peer(server_side);
        remote& r = adopt(client);
        r.send(dh_key().public_key().substr(0, 50));
        r.drain();
        ASSERT_TRUE(alive(p));
        end_slow_handshakes();
        EXPECT_TRUE(alive(p));  // within its time
        p->created -= 31;
        CaptureStderr();
        end_slow_handshakes();
        EXPECT_FALSE(alive(p));
        EXPECT_EQ(GetCapturedStderr(), "127.0.0.1: encrypted handshake not done in 30 s\n");
        EXPECT_TRUE(r.closed());
    }
}

// A plain dial that the remote closes unanswered is made once more with an encrypted handshake,
// which carries this side's handshake as its initial payload.
TEST_F(encrypted_peer, aPlainDialClosedUnansweredIsDialledAgainEncrypted) {
    torrent& t = single(5000, 1024);
    auto [listener, listening_port] = listen_loopback();
    auto accept_one = [&, listener = listener] {
        int fd = -1;
        pump_until([&] {
            pollfd w{listener, POLLIN, 0};
            if (::poll(&w, 1, 0) == 1) fd = ::accept(listener, nullptr, nullptr);
            return fd >= 0;
        });
        return fd;
    };
    CaptureStdout();
    CaptureStderr();
    new peer(t, loopback(), htons(listening_port));
    {
        remote& plain = adopt(accept_one());
        EXPECT_EQ(plain.read(68), our_handshake(t.info_hash));
        ::shutdown(plain.fd, SHUT_RDWR);
    }
    const int second = accept_one();
    ASSERT_GE(second, 0);
    remote& r = adopt(second);
    mse_handshake m([&](const digest& r2) { return lookup_for(t.info_hash, r2); }, 3);
    ASSERT_TRUE(drive(m, r));
    ::close(listener);
    EXPECT_EQ(m.selected(), crypto_rc4);
    ASSERT_EQ(m.initial_payload_length(), 68u);
    auto in = m.take_inbound(), out = m.take_outbound();
    EXPECT_EQ(read_through(r, in.get(), 68), our_handshake(t.info_hash));
    std::string answer = handshake_bytes(t.info_hash) + bitfield_message(piece_count(t), {1, 2});
    out->apply(answer);
    r.send(answer);
    ASSERT_EQ(all_peers.size(), 1u);
    peer* p = all_peers.front();
    EXPECT_TRUE(pump_until([&] { return p->past_handshake() && p->peer_pieces.size() >= 3; }));
    EXPECT_TRUE(p->peer_pieces[1] && p->peer_pieces[2] && !p->peer_pieces[0]);
    GetCapturedStderr();
    EXPECT_NE(GetCapturedStdout().find("connecting to 127.0.0.1 with encryption"),
              std::string::npos);
}

}  // namespace
}  // namespace kelvara
