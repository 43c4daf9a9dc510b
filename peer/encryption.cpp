// Message stream encryption: the setting, RC4, Diffie-Hellman and the handshake machine.
#include "peer/encryption.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace kelvara {

namespace {

// The protocol's prime, 768 bits (RFC 2409's first Oakley group); the generator is 2.
constexpr const char* prime_hex =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A0879"
    "8E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A36"
    "210000000000090563";

constexpr std::size_t private_key_size = 20;  // 160 bits
constexpr std::size_t discarded_keystream = 1024;

const BIGNUM* prime() {
    static BIGNUM* p = [] {
        BIGNUM* n = nullptr;
        BN_hex2bn(&n, prime_hex);
        return n;
    }();
    return p;
}

// RC4 lives in OpenSSL 3's legacy provider. It is loaded into a context of its own with the
// default provider beside it, so that the process's other algorithms stay as they were.
const EVP_CIPHER* rc4_cipher() {
    static EVP_CIPHER* cipher = [] {
        OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
        if (!context || !OSSL_PROVIDER_load(context, "legacy") ||
            !OSSL_PROVIDER_load(context, "default"))
            return static_cast<EVP_CIPHER*>(nullptr);
        return EVP_CIPHER_fetch(context, "RC4", nullptr);
    }();
    return cipher;
}

std::string random_bytes(std::size_t n) {
    std::string bytes(n, '\0');
    if (n > 0 &&
        RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1)
        throw std::runtime_error("RAND_bytes failed");
    return bytes;
}

// Random padding of 0..512 bytes.
std::string padding() {
    const std::string length = random_bytes(2);
    const std::size_t n =
        (static_cast<std::uint8_t>(length[0]) << 8 | static_cast<std::uint8_t>(length[1])) %
        (max_padding + 1);
    return random_bytes(n);
}

std::string bn_bytes(const BIGNUM* n) {
    std::string bytes(dh_key_size, '\0');
    BN_bn2binpad(n, reinterpret_cast<unsigned char*>(bytes.data()), dh_key_size);
    return bytes;
}

digest hash_of(std::string_view a, std::string_view b, std::string_view c = {}) {
    std::string all;
    all.reserve(a.size() + b.size() + c.size());
    all.append(a).append(b).append(c);
    return sha1_string(all);
}

std::string_view text_of(const digest& d) {
    return {reinterpret_cast<const char*>(d.data()), d.size()};
}

void append_u16(std::string& out, std::uint32_t v) {
    out += static_cast<char>((v >> 8) & 0xff);
    out += static_cast<char>(v & 0xff);
}

void append_u32_be(std::string& out, std::uint32_t v) {
    append_u16(out, v >> 16);
    append_u16(out, v & 0xffff);
}

std::uint32_t be(const std::string& s, std::size_t at, std::size_t n) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i)
        v = v << 8 | static_cast<std::uint8_t>(s[at + i]);
    return v;
}

}  // namespace

encryption_policy encryption_setting() {
    static const encryption_policy policy = [] {
        const char* v = std::getenv("KELVARA_ENCRYPTION");
        const std::string_view text = v ? v : "";
        if (text == "prefer") return encryption_policy::prefer;
        if (text == "require") return encryption_policy::require;
        if (text == "off") return encryption_policy::off;
        return encryption_policy::both;
    }();
    return policy;
}

bool rc4_available() {
    return rc4_cipher() != nullptr;
}

rc4_stream::rc4_stream(const digest& key) {
    const EVP_CIPHER* cipher = rc4_cipher();
    if (!cipher) throw std::runtime_error("RC4 is not available (OpenSSL legacy provider)");
    context_ = EVP_CIPHER_CTX_new();
    if (!context_ || EVP_CipherInit_ex2(context_, cipher, nullptr, nullptr, 1, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_key_length(context_, static_cast<int>(key.size())) != 1 ||
        EVP_CipherInit_ex2(context_, nullptr, key.data(), nullptr, 1, nullptr) != 1) {
        EVP_CIPHER_CTX_free(context_);
        throw std::runtime_error("RC4 key setup failed");
    }
    std::uint8_t dropped[discarded_keystream] = {};
    apply(dropped, sizeof dropped);
}

rc4_stream::~rc4_stream() {
    EVP_CIPHER_CTX_free(context_);
}

void rc4_stream::apply(std::uint8_t* bytes, std::size_t n) {
    apply(bytes, bytes, n);
}

void rc4_stream::apply(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
    if (limit_) {
        if (*limit_ < n) {
            if (in != out) std::memcpy(out + *limit_, in + *limit_, n - *limit_);
            n = static_cast<std::size_t>(*limit_);
        }
        *limit_ -= n;
    }
    // EVP takes int lengths: long runs go in parts.
    constexpr std::size_t most = 1 << 30;
    while (n > 0) {
        const std::size_t part = std::min(n, most);
        int written = 0;
        EVP_CipherUpdate(context_, out, &written, in, static_cast<int>(part));
        in += part;
        out += part;
        n -= part;
    }
}

dh_key::dh_key(std::string_view secret) {
    const std::string x = secret.empty() ? random_bytes(private_key_size) : std::string(secret);
    private_ = BN_bin2bn(reinterpret_cast<const unsigned char*>(x.data()),
                         static_cast<int>(x.size()), nullptr);
    BIGNUM* generator = BN_new();
    BIGNUM* y = BN_new();
    BN_CTX* context = BN_CTX_new();
    BN_set_word(generator, 2);
    BN_mod_exp(y, generator, private_, prime(), context);
    public_ = bn_bytes(y);
    BN_CTX_free(context);
    BN_free(y);
    BN_free(generator);
}

dh_key::~dh_key() {
    BN_clear_free(private_);
}

std::optional<std::string> dh_key::shared_secret(std::string_view remote_public) const {
    BIGNUM* y = BN_bin2bn(reinterpret_cast<const unsigned char*>(remote_public.data()),
                          static_cast<int>(remote_public.size()), nullptr);
    BIGNUM* top = BN_dup(prime());
    BN_sub_word(top, 1);
    std::optional<std::string> secret;
    if (BN_cmp(y, BN_value_one()) > 0 && BN_cmp(y, top) < 0) {
        BIGNUM* s = BN_new();
        BN_CTX* context = BN_CTX_new();
        BN_mod_exp(s, y, private_, prime(), context);
        secret = bn_bytes(s);
        BN_CTX_free(context);
        BN_clear_free(s);
    }
    BN_free(top);
    BN_free(y);
    return secret;
}

mse_handshake::mse_handshake(const digest& skey, std::uint32_t provide, std::string initial_payload)
    : role_(role::initiator),
      skey_(skey),
      provide_(provide),
      initial_payload_(std::move(initial_payload)) {}

mse_handshake::mse_handshake(skey_lookup lookup, std::uint32_t accept)
    : role_(role::responder), lookup_(std::move(lookup)), provide_(accept) {}

mse_handshake::~mse_handshake() = default;

std::string mse_handshake::start() {
    if (role_ == role::responder) return {};
    return key_.public_key() + padding();
}

void mse_handshake::want(step s, std::uint32_t n) {
    step_ = s;
    wanted_ = n;
    buffer_.clear();
}

mse_handshake::result mse_handshake::fail(std::string why) {
    reason_ = std::move(why);
    step_ = step::finished;
    wanted_ = 1;
    return result::failed;
}

void mse_handshake::keys_from(const digest& skey) {
    auto a = std::make_unique<rc4_stream>(hash_of("keyA", secret_, text_of(skey)));
    auto b = std::make_unique<rc4_stream>(hash_of("keyB", secret_, text_of(skey)));
    if (role_ == role::initiator) {
        out_ = std::move(a);
        in_ = std::move(b);
    } else {
        in_ = std::move(a);
        out_ = std::move(b);
    }
}

mse_handshake::result mse_handshake::feed(const std::uint8_t* bytes, std::uint32_t n,
                                          std::string& out) {
    if (step_ == step::finished) return fail("handshake already over");
    if (n > wanted_) n = wanted_;
    // Everything after the public key and its padding arrives encrypted but the responder's
    // two hashes; the sync scan compares raw bytes (the marker is in wire form).
    const std::size_t at = buffer_.size();
    buffer_.append(reinterpret_cast<const char*>(bytes), n);
    wanted_ -= n;
    if (in_ && step_ != step::sync && step_ != step::req2)
        in_->apply(reinterpret_cast<std::uint8_t*>(buffer_.data()) + at, n);
    if (wanted_ > 0) return result::more;
    switch (step_) {
        case step::public_key:
            return on_public_key(out);
        case step::sync:
            return on_sync_byte(out);
        case step::req2:
            return on_req2(out);
        case step::vc_provide:
            return on_vc_provide();
        case step::pad_c:
            want(step::ia_length, 2);
            return result::more;
        case step::ia_length:
            return on_ia_length(out);
        case step::select:
            return on_select();
        case step::pad_d:
            if (selected_ == crypto_plaintext) in_.reset();
            step_ = step::finished;
            return result::done;
        case step::finished:
            break;
    }
    return fail("handshake already over");
}

mse_handshake::result mse_handshake::on_public_key(std::string& out) {
    std::optional<std::string> secret = key_.shared_secret(buffer_);
    if (!secret) return fail("encryption key out of range");
    secret_ = std::move(*secret);
    if (role_ == role::responder) {
        out += key_.public_key() + padding();
        marker_ = std::string(text_of(hash_of("req1", secret_)));
    } else {
        keys_from(skey_);
        // req1, then req2 ^ req3, then the encrypted part with the initial payload.
        out += text_of(hash_of("req1", secret_));
        const digest req2 = hash_of("req2", text_of(skey_));
        const digest req3 = hash_of("req3", secret_);
        for (std::size_t i = 0; i < req2.size(); ++i)
            out += static_cast<char>(req2[i] ^ req3[i]);
        std::string sealed(vc_size, '\0');
        append_u32_be(sealed, provide_);
        const std::string pad_c = padding();
        append_u16(sealed, static_cast<std::uint32_t>(pad_c.size()));
        sealed += pad_c;
        append_u16(sealed, static_cast<std::uint32_t>(initial_payload_.size()));
        sealed += initial_payload_;
        out_->apply(sealed);
        out += sealed;
        initial_payload_.clear();
        // The responder's VC in wire form: the first keystream bytes of its direction.
        marker_.assign(vc_size, '\0');
        in_->apply(marker_);
    }
    scanned_ = 0;
    want(step::sync, static_cast<std::uint32_t>(marker_.size()));
    return result::more;
}

mse_handshake::result mse_handshake::on_sync_byte(std::string& out) {
    (void)out;
    // buffer_ holds the padding scanned so far and the window after it.
    if (buffer_.size() >= marker_.size() &&
        buffer_.compare(buffer_.size() - marker_.size(), marker_.size(), marker_) == 0) {
        if (role_ == role::responder) {
            want(step::req2, 20);
        } else {
            want(step::select, 6);
        }
        return result::more;
    }
    if (++scanned_ > max_padding) return fail("no encryption sync marker within 512 bytes");
    step_ = step::sync;
    wanted_ = 1;
    return result::more;
}

mse_handshake::result mse_handshake::on_req2(std::string& out) {
    (void)out;
    const digest req3 = hash_of("req3", secret_);
    digest req2;
    for (std::size_t i = 0; i < req2.size(); ++i)
        req2[i] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(buffer_[i]) ^ req3[i]);
    std::optional<digest> skey = lookup_ ? lookup_(req2) : std::nullopt;
    if (!skey) return fail("encrypted handshake for no torrent here");
    skey_ = *skey;
    keys_from(skey_);
    want(step::vc_provide, vc_size + 6);
    return result::more;
}

mse_handshake::result mse_handshake::on_vc_provide() {
    if (buffer_.compare(0, vc_size, std::string(vc_size, '\0')) != 0)
        return fail("encryption verification constant wrong");
    const std::uint32_t provide = be(buffer_, vc_size, 4);
    const std::uint32_t pad = be(buffer_, vc_size + 4, 2);
    if (pad > max_padding) return fail("encryption padding of " + std::to_string(pad) + " bytes");
    if (provide & provide_ & crypto_rc4)
        selected_ = crypto_rc4;
    else if (provide & provide_ & crypto_plaintext)
        selected_ = crypto_plaintext;
    else
        return fail("no common encryption method");
    if (pad == 0) {
        want(step::ia_length, 2);
    } else {
        want(step::pad_c, pad);
    }
    return result::more;
}

mse_handshake::result mse_handshake::on_ia_length(std::string& out) {
    ia_length_ = be(buffer_, 0, 2);
    std::string sealed(vc_size, '\0');
    append_u32_be(sealed, selected_);
    const std::string pad_d = padding();
    append_u16(sealed, static_cast<std::uint32_t>(pad_d.size()));
    sealed += pad_d;
    out_->apply(sealed);
    out += sealed;
    // With plaintext selected only the initial payload is still encrypted, and nothing more
    // that goes out.
    if (selected_ == crypto_plaintext) {
        in_->stop_after(ia_length_);
        out_.reset();
    }
    step_ = step::finished;
    return result::done;
}

mse_handshake::result mse_handshake::on_select() {
    const std::uint32_t select = be(buffer_, 0, 4);
    const std::uint32_t pad = be(buffer_, 4, 2);
    if ((select != crypto_rc4 && select != crypto_plaintext) || !(select & provide_))
        return fail("encryption method " + std::to_string(select) + " not offered");
    if (pad > max_padding) return fail("encryption padding of " + std::to_string(pad) + " bytes");
    selected_ = select;
    if (pad == 0) {
        step_ = step::finished;
    } else {
        want(step::pad_d, pad);
    }
    // PadD is still read through the cipher (feed does that); what follows it is plaintext if
    // so selected, and so is all that goes out after the initial payload.
    if (selected_ == crypto_plaintext) {
        if (pad == 0) in_.reset();
        out_.reset();
    }
    return step_ == step::finished ? result::done : result::more;
}

}  // namespace kelvara
