// Lazy piece verification against the "pieces" hashes, with a cache of all-zero digests.
#include "torrent/verify.h"

#include <algorithm>
#include <cstring>
#include <iostream>

#include "torrent/storage.h"

namespace kelvara {

std::map<std::uint32_t, digest> zero_digests;

namespace {

// What sha1 yields when the digest could not be computed. No real input hashes to it, so a
// "pieces" entry of 20 zero bytes never makes a failed computation count as a match.
constexpr digest failed_digest{};

// Whether any byte of the range is not zero. Never-written pieces are all zero and scanned to
// the end, so the loop ORs whole blocks of words (which the compiler vectorises) and looks at
// the result once per block; written data usually stops it in the first block.
bool has_nonzero(const std::uint8_t* data, std::size_t length) {
    constexpr std::size_t block = 256;
    std::size_t i = 0;
    for (; i + block <= length; i += block) {
        std::uint64_t any = 0;
        for (std::size_t j = 0; j < block; j += sizeof any) {
            std::uint64_t word;
            std::memcpy(&word, data + i + j, sizeof word);
            any |= word;
        }
        if (any != 0) return true;
    }
    for (; i < length; ++i) {
        if (data[i] != 0) return true;
    }
    return false;
}

// SHA-1 of `length` zero bytes, hashed from one small block of zeros given again and again
// (a piece may be 2 GiB long).
digest sha1_of_zeros(std::uint32_t length) {
    static const std::vector<std::uint8_t> zeros(1 << 20);
    std::vector<chunk> chunks;
    for (std::uint32_t left = length; left > 0;) {
        const auto n = std::min(left, static_cast<std::uint32_t>(zeros.size()));
        chunks.push_back({const_cast<std::uint8_t*>(zeros.data()), n});
        left -= n;
    }
    return sha1(chunks);
}

}  // namespace

bool all_zero(const std::vector<chunk>& chunks) {
    for (const chunk& c : chunks) {
        if (has_nonzero(c.data, c.length)) return false;
    }
    return true;
}

const std::uint8_t* expected_digest(torrent& t, std::uint32_t piece) {
    return reinterpret_cast<const std::uint8_t*>(info_of(t).piece_hash(piece).data());
}

bool record_digest(torrent& t, std::uint32_t piece, const digest& d) {
    const bool match =
        d != failed_digest && std::memcmp(d.data(), expected_digest(t, piece), d.size()) == 0;
    t.pieces.settle(piece, match);
    if (!match)
        std::cout << "piece #" << piece + std::uint64_t{1} << "/" << piece_count(t) << " incomplete"
                  << '\n';
    return match;
}

bool has_piece(torrent& t, std::uint32_t piece) {
    if (piece >= piece_count(t)) return false;
    if (t.pieces.present(piece)) return true;
    if (t.pieces.missing(piece)) return false;
    return verify(t, piece);
}

bool known_present(torrent& t, std::uint32_t piece) {
    if (t.pieces.present(piece)) return true;
    t.pieces.want_checked(piece);
    return false;
}

bool known_missing(torrent& t, std::uint32_t piece) {
    if (t.pieces.missing(piece)) return true;
    t.pieces.want_checked(piece);
    return false;
}

bool verify(torrent& t, std::uint32_t piece) {
    if (piece >= piece_count(t)) return false;
    std::cout << "verify(" << piece << ")" << '\n';
    const std::uint32_t length = piece_size(t, piece);
    const std::uint32_t p = info_of(t).piece_length;

    // A piece in files this process created, never written since, or in files that do not
    // exist, is zeros: no need to read it (reading a hole makes the file system fill pages
    // with zeros), nor to make its files.
    const bool untouched =
        !t.pieces.written(piece) && known_zero(t, std::uint64_t{piece} * p, length);
    std::vector<chunk> chunks;
    if (!untouched) chunks = map_range(t, std::uint64_t{piece} * p, length);
    std::uint64_t mapped = 0;
    for (const chunk& c : chunks)
        mapped += c.length;
    // Storage could not serve the whole piece (a refused or failing file, or a range past the
    // end): nothing to hash, and such a list must not seed the zero cache.
    digest d = failed_digest;
    if (untouched || mapped == length) {
        if (!untouched && !all_zero(chunks)) {
            d = sha1(chunks);
        } else {
            auto cached = zero_digests.find(length);
            if (cached != zero_digests.end()) {
                d = cached->second;
            } else {
                d = untouched ? sha1_of_zeros(length) : sha1(chunks);
                if (d != failed_digest) zero_digests.emplace(length, d);
            }
        }
    }
    release(t, chunks);
    return record_digest(t, piece, d);
}

bool file_verified(torrent& t, std::uint32_t file_index) {
    if (piece_count(t) == 0) return false;
    auto [first, last] = file_pieces(t, file_index);
    return has_piece(t, first) && has_piece(t, last);
}

}  // namespace kelvara
