// Which files of a torrent the user wants: every file, until a choice is made.
//
// A file not wanted is not fetched and not made on disk; the pieces it shares with a wanted file
// (at their common boundary) are fetched whole all the same, and their bytes that belong to the
// file not wanted are kept in the torrent's own part file (torrent/storage.h) instead. A file
// already on disk that is dropped stays as it is: it is only no longer fetched.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "torrent/torrent.h"

namespace kelvara {

// Whether file k of the torrent is wanted; every file is, until a choice is made.
bool file_wanted(const torrent& t, std::uint32_t file);
// Wants or drops one file. Before the metadata is known the choice is kept and applied when it
// arrives. A bad index is ignored.
void set_file_wanted(torrent& t, std::uint32_t file, bool wanted);
// Wants exactly these files (before the metadata too); false, with the reason, when an index
// is past the last file (once known).
bool choose_files(torrent& t, const std::vector<std::uint32_t>& files, std::string& reason);

// Whether some file has been dropped (a choice leaves a file out).
bool choice_made(const torrent& t);

// Whether the piece touches a wanted file: the pieces to fetch. Every piece while no choice
// leaves a file out. REQUIRES: piece < piece_count(t).
bool piece_wanted(torrent& t, std::uint32_t piece);

// How many pieces are wanted, and whether every wanted piece is present (a torrent without a
// choice: every piece). False while the metadata is not known.
std::uint32_t wanted_piece_count(torrent& t);
bool wanted_complete(torrent& t);

}  // namespace kelvara
