// Lazy piece verification: a piece is present once its stored bytes hash to its entry in
// "pieces". Pieces are hashed when someone asks and the answer is not known yet.
#pragma once

#include <cstdint>
#include <map>

#include "common/digest.h"
#include "torrent/torrent.h"

namespace kelvara {

// REQUIRES: the metadata is decoded and piece < piece_count(t).
bool has_piece(torrent& t, std::uint32_t piece);
// Hashes the stored piece and updates `have` and `incomplete_pieces`; logs "verify(i)".
bool verify(torrent& t, std::uint32_t piece);
// Like file_ready, but first and last piece are verified now when nobody has asked about them
// yet, so that content already in storage is offered whole (with byte ranges) at once.
bool file_verified(torrent& t, std::uint32_t file_index);
// The start-up check: the first piece of every file (the first piece of a single file).
void check_files(torrent& t);

// SHA-1 of that many zero bytes, per piece size: never-written pieces take their digest from
// here. Shared by all torrents, filled on demand and never cleared.
extern std::map<std::uint32_t, digest> zero_digests;

}  // namespace kelvara
