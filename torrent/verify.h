// Lazy piece verification: a piece is present once its stored bytes hash to its entry in
// "pieces". Pieces are hashed when someone asks and the answer is not known yet.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "common/digest.h"
#include "torrent/torrent.h"

namespace kelvara {

// REQUIRES: the metadata is decoded and piece < piece_count(t).
bool has_piece(torrent& t, std::uint32_t piece);
// Lookups that never hash, for the block scheduler, the peers' requests and the HTTP readers:
// whether the piece is known present, and whether it is known missing (to be downloaded). A
// piece not hashed yet is neither; it is handed to the background check (torrent/check.h),
// which hashes it before the pieces nobody waits for. REQUIRES: piece < piece_count(t).
bool known_present(torrent& t, std::uint32_t piece);
bool known_missing(torrent& t, std::uint32_t piece);
// Hashes the stored piece and settles its state (record_digest); logs "verify(i)".
bool verify(torrent& t, std::uint32_t piece);
// Settles the piece by the digest of its stored bytes: present when it equals the piece's
// entry in "pieces" (the piece then also joins `unannounced`), otherwise incomplete (logged
// as "piece #i/n incomplete"). Returns whether it is present. Used by verify and by the
// checks that hash a piece in parts (torrent/check.h).
bool record_digest(torrent& t, std::uint32_t piece, const digest& d);
// The piece's 20 bytes in "pieces". REQUIRES: piece < piece_count(t).
const std::uint8_t* expected_digest(torrent& t, std::uint32_t piece);
// Whether every byte of the chunks is zero: what a piece never written looks like.
bool all_zero(const std::vector<chunk>& chunks);
// Like file_ready, but first and last piece are verified now when nobody has asked about them
// yet, so that content already in storage is offered whole (with byte ranges) at once.
bool file_verified(torrent& t, std::uint32_t file_index);

// SHA-1 of that many zero bytes, per piece size: never-written pieces take their digest from
// here. Shared by all torrents, filled on demand and never cleared.
extern std::map<std::uint32_t, digest> zero_digests;

}  // namespace kelvara
