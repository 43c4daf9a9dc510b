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

struct context_deleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using context_ptr = std::unique_ptr<EVP_MD_CTX, context_deleter>;

int last_error() {
    return static_cast<int>(ERR_get_error());
}

// Every digest runs on one context, reinitialised each time; a context that failed is
// dropped so the next digest starts on a fresh one.
class hasher {
  public:
    bool start() {
        if (!context_) context_.reset(EVP_MD_CTX_new());
        if (!context_ || EVP_DigestInit_ex(context_.get(), sha1_algorithm(), nullptr) != 1) {
            return fail("CryptAcquireContext failed: %d\n");
        }
        return true;
    }

    bool feed(const void* data, std::size_t length) {
        if (EVP_DigestUpdate(context_.get(), data, length) != 1) {
            return fail("CryptHashData failed: %d\n");
        }
        return true;
    }

    // On failure the result stays all zero bytes.
    digest finish() {
        digest result{};
        if (EVP_DigestFinal_ex(context_.get(), result.data(), nullptr) != 1) {
            fail("CryptGetHashParam failed: %d\n");
            result = digest{};
        }
        return result;
    }

  private:
    bool fail(const char* format) {
        std::printf(format, last_error());
        context_.reset();
        return false;
    }

    context_ptr context_;
};

hasher& the_hasher() {
    thread_local hasher instance;
    return instance;
}

}  // namespace

digest sha1(const std::vector<chunk>& chunks) {
    hasher& h = the_hasher();
    if (!h.start()) return digest{};
    for (const chunk& c : chunks) {
        if (!h.feed(c.data, c.length)) return digest{};
    }
    return h.finish();
}

digest sha1_string(std::string_view bytes) {
    hasher& h = the_hasher();
    if (!h.start() || !h.feed(bytes.data(), bytes.size())) return digest{};
    return h.finish();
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
