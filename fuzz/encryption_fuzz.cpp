// libFuzzer target: the encrypted handshake machine (peer/encryption.h). The first byte chooses:
//   bit 0     the side under test: 0 the responder (an answer to a stranger's handshake), 1 the
//             initiator (a dial answered by a stranger)
//   bit 1     0: the rest of the input is what the stranger sends, fed as it is; 1: an honest
//             machine plays the stranger and the rest of the input is XORed over what it sends,
//             from the offset in bytes 1-2 (big-endian) on, so that the corruption reaches the
//             steps behind the sync marker and the hashes
//   bits 2-4  the size of the parts the bytes arrive in: 1, 2, 7, 20, 64, 96, 513, all at once
//   bits 5-6  what the side under test offers or accepts: both methods, RC4, plaintext, both
//
// Checked besides the sanitizers: a machine reads no more than a handshake can hold (the key,
// the longest paddings, the hashes and fields: 1,176 bytes for a responder before the initial
// payload, 1,134 for an initiator), never asks for 0 bytes, and one that is done selected a method
// both sides allow; an honest stranger without corruption always completes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/digest.h"
#include "peer/encryption.h"

using namespace kelvara;

namespace {

const digest& known_skey() {
    static const digest d = sha1_string("fuzzed torrent");
    return d;
}

std::optional<digest> lookup(const digest& req2) {
    std::string text("req2");
    text.append(reinterpret_cast<const char*>(known_skey().data()), known_skey().size());
    if (sha1_string(text) == req2) return known_skey();
    return std::nullopt;
}

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "encryption_fuzz: %s\n", what);
    std::abort();
}

constexpr std::size_t part_sizes[] = {1, 2, 7, 20, 64, 96, 513, 1 << 20};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::uint8_t flags = data[0];
    const bool test_initiator = flags & 1;
    const bool honest = flags & 2;
    const std::size_t part = part_sizes[(flags >> 2) & 7];
    const std::uint32_t methods[] = {3, crypto_rc4, crypto_plaintext, 3};
    const std::uint32_t mine = methods[(flags >> 5) & 3];
    const std::size_t offset = std::size_t{data[1]} << 8 | data[2];
    const std::string input(reinterpret_cast<const char*>(data) + 3, size - 3);
    const std::string ia = "initial payload";

    mse_handshake under_test =
        test_initiator ? mse_handshake(known_skey(), mine, ia) : mse_handshake(lookup, mine);
    const std::size_t most =
        test_initiator ? 96 + 512 + 8 + 6 + 512 : 96 + 512 + 20 + 20 + 14 + 512 + 2;
    std::optional<mse_handshake> stranger;
    if (honest) {
        if (test_initiator)
            stranger.emplace(lookup, 3);
        else
            stranger.emplace(known_skey(), 3, ia);
    }

    std::string to_stranger = under_test.start(), from_stranger;
    if (stranger) {
        from_stranger = stranger->start();
    } else {
        from_stranger = input;
    }
    std::size_t sent = 0;  // of the stranger's bytes, for the corruption offset
    std::size_t read = 0;
    mse_handshake::result mine_result = mse_handshake::result::more;
    mse_handshake::result stranger_result = mse_handshake::result::more;
    for (int round = 0; round < 64 && mine_result == mse_handshake::result::more; ++round) {
        if (stranger && stranger_result == mse_handshake::result::more) {
            while (!to_stranger.empty() && stranger_result == mse_handshake::result::more) {
                const auto n = static_cast<std::uint32_t>(
                    std::min<std::size_t>(stranger->wanted(), to_stranger.size()));
                std::string out;
                stranger_result = stranger->feed(
                    reinterpret_cast<const std::uint8_t*>(to_stranger.data()), n, out);
                to_stranger.erase(0, n);
                // The corruption: the input XORed over the stranger's bytes from the offset.
                for (std::size_t i = 0; i < out.size(); ++i) {
                    const std::size_t at = sent + i;
                    if (at >= offset && at - offset < input.size())
                        out[i] = static_cast<char>(out[i] ^ input[at - offset]);
                }
                sent += out.size();
                from_stranger += out;
            }
        }
        if (from_stranger.empty()) break;
        while (!from_stranger.empty() && mine_result == mse_handshake::result::more) {
            check(under_test.wanted() > 0, "asks for no bytes");
            const auto n = static_cast<std::uint32_t>(
                std::min({std::size_t{under_test.wanted()}, part, from_stranger.size()}));
            mine_result = under_test.feed(
                reinterpret_cast<const std::uint8_t*>(from_stranger.data()), n, to_stranger);
            from_stranger.erase(0, n);
            read += n;
            check(read <= most, "read beyond what a handshake holds");
        }
    }
    if (mine_result == mse_handshake::result::done) {
        const std::uint32_t selected = under_test.selected();
        check(selected == crypto_rc4 || selected == crypto_plaintext, "no method selected");
        check((selected & mine) != 0, "a method this side does not allow");
    }
    if (honest && offset > 2000)
        check(mine_result == mse_handshake::result::done, "an honest exchange did not complete");
    return 0;
}
