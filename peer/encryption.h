// Message stream encryption (MSE/PE), the obfuscated handshake that precedes the peer-wire
// protocol in most clients: a Diffie-Hellman exchange over the protocol's 768-bit prime with
// generator 2, RC4 keyed by SHA-1 of the shared secret and the info hash (first 1024 bytes of
// each keystream discarded), and the choice of plaintext or RC4 for the rest of the stream.
//
// The handshake here is a pure state machine over bytes: it says how many it reads next, takes
// exactly those as they came off the wire and appends what goes back. It knows no sockets, so
// the peer drives it through its armed receives and a fuzzer drives it from memory.
//
//   initiator:  Ya PadA                  ->
//                                        <-  Yb PadB
//               HASH('req1' S) HASH('req2' SKEY)^HASH('req3' S)
//               ENCRYPT(VC crypto_provide len(PadC) PadC len(IA)) ENCRYPT(IA)  ->
//                                        <-  ENCRYPT(VC crypto_select len(PadD) PadD)
//   then the peer-wire stream, through RC4 or as it is, as crypto_select says.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/digest.h"
#include "engine/socket.h"

namespace kelvara {

// KELVARA_ENCRYPTION, read once: unset (or anything else) accepts both kinds of handshake and
// dials plain first; "prefer" dials encrypted first; "require" speaks only RC4-encrypted
// streams, both ways; "off" speaks only plain ones and refuses encrypted handshakes.
enum class encryption_policy { both, prefer, require, off };
encryption_policy encryption_setting();

// The crypto_provide / crypto_select bits.
inline constexpr std::uint32_t crypto_plaintext = 0x01;
inline constexpr std::uint32_t crypto_rc4 = 0x02;

// The sizes the protocol fixes: a public key, the most padding, the verification constant.
inline constexpr std::size_t dh_key_size = 96;
inline constexpr std::size_t max_padding = 512;
inline constexpr std::size_t vc_size = 8;

// RC4 with the first 1024 bytes of its keystream discarded, on libcrypto's RC4, which OpenSSL 3
// keeps in its legacy provider (loaded into a library context of this module's own, so nothing
// else of the process sees it). With a limit it passes bytes unchanged once that many went
// through: the inbound side of a stream that turns to plaintext after its initial payload.
class rc4_stream : public byte_transform {
  public:
    // Throws std::runtime_error when libcrypto has no RC4.
    explicit rc4_stream(const digest& key);
    ~rc4_stream() override;
    rc4_stream(const rc4_stream&) = delete;
    rc4_stream& operator=(const rc4_stream&) = delete;

    void apply(std::uint8_t* bytes, std::size_t n) override;
    // The same from `in` to `out` (which may be the same bytes) in one pass.
    void apply(const std::uint8_t* in, std::uint8_t* out, std::size_t n);
    void apply(std::string& bytes) {
        apply(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size());
    }
    void stop_after(std::uint64_t n) { limit_ = n; }

  private:
    EVP_CIPHER_CTX* context_ = nullptr;
    std::optional<std::uint64_t> limit_;
};

// Whether libcrypto offers RC4 here (the legacy provider can be loaded).
bool rc4_available();

// Diffie-Hellman over the protocol's prime: a random 160-bit private key and its public key.
class dh_key {
  public:
    // A fresh random key; `secret`, when given, is the private key (big-endian), for tests.
    explicit dh_key(std::string_view secret = {});
    ~dh_key();
    dh_key(const dh_key&) = delete;
    dh_key& operator=(const dh_key&) = delete;

    // 2^X mod P, 96 bytes big-endian.
    const std::string& public_key() const { return public_; }
    // The remote public key to the power X mod P, 96 bytes big-endian; nullopt for a key
    // outside 2..P-2 (one that would make the secret guessable).
    std::optional<std::string> shared_secret(std::string_view remote_public) const;

  private:
    BIGNUM* private_ = nullptr;
    std::string public_;
};

class mse_handshake {
  public:
    enum class role { initiator, responder };
    enum class result { more, done, failed };
    // Responder: the SKEY (info hash) whose HASH('req2', SKEY) this is, if a torrent has one.
    using skey_lookup = std::function<std::optional<digest>(const digest& req2)>;

    // The initiator offers `provide` for the torrent `skey` and sends `initial_payload` (its
    // peer-wire handshake) inside the handshake.
    mse_handshake(const digest& skey, std::uint32_t provide, std::string initial_payload);
    // The responder accepts what `accept` allows (crypto_rc4 chosen when offered and allowed).
    mse_handshake(skey_lookup lookup, std::uint32_t accept);
    ~mse_handshake();

    // What opens the exchange (the initiator's Ya PadA; nothing for a responder).
    std::string start();
    // How many bytes feed() takes next (at least 1).
    std::uint32_t wanted() const { return wanted_; }
    // Takes up to wanted() bytes as they came off the wire, appends to `out` what goes back.
    // On failure `reason` says which rule the remote broke.
    result feed(const std::uint8_t* bytes, std::uint32_t n, std::string& out);

    const std::string& reason() const { return reason_; }
    // After done: crypto_rc4 or crypto_plaintext.
    std::uint32_t selected() const { return selected_; }
    // After done, for a responder: how many bytes of initial payload follow, encrypted
    // whatever was selected.
    std::uint32_t initial_payload_length() const { return ia_length_; }
    // After done: the ciphers of the stream (RC4 for the initial payload even when plaintext
    // was selected). The caller owns them from then on.
    std::unique_ptr<rc4_stream> take_inbound() { return std::move(in_); }
    std::unique_ptr<rc4_stream> take_outbound() { return std::move(out_); }
    // After done, for a responder: the SKEY the remote named.
    const digest& skey() const { return skey_; }

  private:
    enum class step {
        public_key,  // Ya or Yb
        sync,        // scanning PadA for HASH('req1', S), or PadB for ENCRYPT(VC)
        req2,        // responder: HASH('req2', SKEY) ^ HASH('req3', S)
        vc_provide,  // responder: VC crypto_provide len(PadC)
        pad_c,       // responder: PadC
        ia_length,   // responder: len(IA)
        select,      // initiator: crypto_select len(PadD)
        pad_d,       // initiator: PadD
        finished,
    };

    result fail(std::string why);
    result on_public_key(std::string& out);
    result on_sync_byte(std::string& out);
    result on_req2(std::string& out);
    result on_vc_provide();
    result on_ia_length(std::string& out);
    result on_select();
    void keys_from(const digest& skey);
    void want(step s, std::uint32_t n);

    role role_;
    step step_ = step::public_key;
    std::uint32_t wanted_ = dh_key_size;
    std::string buffer_;  // the bytes of the current step so far
    dh_key key_;
    std::string secret_;
    digest skey_{};
    skey_lookup lookup_;
    std::uint32_t provide_ = 0;  // initiator: offered; responder: acceptable
    std::uint32_t selected_ = 0;
    std::uint32_t ia_length_ = 0;
    std::string initial_payload_;
    // The sync scan: the marker and how many bytes of padding went by.
    std::string marker_;
    std::size_t scanned_ = 0;
    std::unique_ptr<rc4_stream> in_, out_;
    std::string reason_;
};

}  // namespace kelvara
