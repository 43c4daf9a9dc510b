#include "common/digest.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdio>
#include <memory>

namespace kelvara {

namespace {

// SHA-1 is fetched from the provider once: initialising with the fetched algorithm skips the
// per-digest implicit fetch that the built-in EVP_sha1() handle costs on OpenSSL 3.
const EVP_MD* sha1_algorithm() {
    static const EVP_MD* const algorithm = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA1", nullptr);
        return fetched != nullptr ? fetched : EVP_sha1();
    }();
    return algorithm;
}

int last_error() {
    return static_cast<int>(ERR_get_error());
}

void report(const char* format) {
    std::printf(format, last_error());
}

}  // namespace

// One OpenSSL context, reused from digest to digest; a context that failed is dropped so the
// next digest starts on a fresh one.
struct sha1_stream::context {
    EVP_MD_CTX* evp = nullptr;
    ~context() { EVP_MD_CTX_free(evp); }
};

sha1_stream::sha1_stream() : context_(std::make_unique<context>()) {}

sha1_stream::~sha1_stream() = default;

void sha1_stream::fail(const char* format) {
    report(format);
    under_way_ = false;
    EVP_MD_CTX_free(context_->evp);
    context_->evp = nullptr;
}

void sha1_stream::start() {
    under_way_ = true;
    if (!context_->evp) context_->evp = EVP_MD_CTX_new();
    if (!context_->evp || EVP_DigestInit_ex(context_->evp, sha1_algorithm(), nullptr) != 1)
        fail("CryptAcquireContext failed: %d\n");
}

void sha1_stream::feed(const std::uint8_t* data, std::size_t length) {
    if (under_way_ && EVP_DigestUpdate(context_->evp, data, length) != 1)
        fail("CryptHashData failed: %d\n");
}

void sha1_stream::feed(const std::vector<chunk>& chunks) {
    for (const chunk& c : chunks)
        feed(c.data, c.length);
}

digest sha1_stream::finish() {
    digest result{};
    if (!under_way_) return result;
    under_way_ = false;
    if (EVP_DigestFinal_ex(context_->evp, result.data(), nullptr) != 1) {
        fail("CryptGetHashParam failed: %d\n");
        result = digest{};
    }
    return result;
}

namespace {

sha1_stream& the_stream() {
    thread_local sha1_stream instance;
    return instance;
}

}  // namespace

digest sha1(const std::vector<chunk>& chunks) {
    sha1_stream& s = the_stream();
    s.start();
    s.feed(chunks);
    return s.finish();
}

digest sha1_string(std::string_view bytes) {
    sha1_stream& s = the_stream();
    s.start();
    s.feed(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return s.finish();
}

std::string hex_encode(const digest& d) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(d.size() * 2, '0');
    for (std::size_t i = 0; i < d.size(); ++i) {
        text[2 * i] = digits[d[i] >> 4];
        text[2 * i + 1] = digits[d[i] & 0xf];
    }
    return text;
}

namespace {

// A decimal digit counts its value; anything else counts its lower-case code minus 87, so
// a-f and A-F give 10-15 and no character is refused.
unsigned nibble(char c) {
    auto code = static_cast<unsigned char>(c);
    if (code >= '0' && code <= '9') return code - '0';
    if (code >= 'A' && code <= 'Z') code = static_cast<unsigned char>(code + ('a' - 'A'));
    return code - 87u;
}

}  // namespace

std::string hex_decode(std::string_view text) {
    std::string bytes(text.size() / 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>((16 * nibble(text[2 * i]) + nibble(text[2 * i + 1])) & 0xff);
    }
    return bytes;
}

}  // namespace kelvara
