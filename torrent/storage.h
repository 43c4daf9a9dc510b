// The torrent's content as memory-mapped files below the private storage root.
//
// The files lie end to end in the torrent's byte space, in metainfo order. Any byte range is
// handed out as chunks pointing straight into mapped views; nothing is copied. Views are
// reference-counted and cached; one idle view (the oldest) is unmapped per map_range call, and
// more while a torrent holds over 1,024 views.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/digest.h"
#include "torrent/torrent.h"

namespace kelvara {

// The storage root: the private folder "kelvara-" + the user id inside the temporary
// directory ($TMPDIR, else /tmp), always ending with "/". Every torrent's files lie below it.
// It is made (mode 0700, with its missing parents, each 0700) when a torrent is loaded or a
// first file is; one that is a symbolic link or belongs to another user is refused, and then
// nothing is stored at all.
std::string temp_dir();

// Makes the storage root where it is missing and looks at it: "" when files can be made in
// it, else why not, in words ending "; nothing is stored" ("refused ROOT: a symbolic link",
// "refused ROOT: it belongs to another user", "cannot create directory FOLDER: REASON",
// "cannot write in ROOT: REASON", ...). A root that cannot be made for a cause that can pass
// (no space left) gives "" too: its files wait until it can be made.
std::string storage_root_refusal();

// Storage files keep at most this many descriptors open, all torrents together (the least
// recently used is closed first and opened again when needed), so that a torrent of any number
// of files leaves descriptors for the sockets.
constexpr std::size_t max_open_storage_files = 128;
// How many storage descriptors are open now.
std::size_t open_storage_files();

std::uint64_t total_length(torrent& t);
std::uint32_t piece_size(torrent& t, std::uint32_t piece);
// Whether the first and the last piece that file k touches are both present.
// REQUIRES: piece_count(t) > 0.
bool file_ready(torrent& t, std::uint32_t file_index);

// The first and the last piece that file k touches. REQUIRES: piece_count(t) > 0.
std::pair<std::uint32_t, std::uint32_t> file_pieces(torrent& t, std::uint32_t file_index);

// Chunks covering [offset, offset + length) in order, each inside one view of one file. The
// files the range reaches are made when missing, and their blocks under the range reserved.
// A range past the end of the byte space yields chunks for its inner part only. A file that
// cannot be opened, sized, reserved or mapped, or whose name or place is refused, yields no
// chunk: the list then stops before that file, so its total length is short of `length`.
std::vector<chunk> map_range(torrent& t, std::uint64_t offset, std::uint32_t length);

// Whether [offset, offset + length) lies where the files held only zeros when they were
// opened (files this process created or extended), or in files that do not exist, so it
// need not be read to be known (and no file is made to find out). Writes since then are
// recorded by the writer with note_written.
bool known_zero(torrent& t, std::uint64_t offset, std::uint32_t length);

// Whether the piece can be stored: false once a file it touches has been refused (its name or
// path, its place, its kind), and while one waits (it could not be created, grown, reserved,
// mapped or written for a cause that can pass: a full disk, too many open files, ...). Files
// not opened yet count as usable; storage opens a file the first time a range reaches it.
bool piece_storable(torrent& t, std::uint32_t piece);

// A waiting file is tried again this often (retry_storage), and whenever a range reaches it.
inline constexpr int storage_retry_seconds = 3;

// Tries the torrent's waiting files again when they are due: a file that can now be made,
// grown and reserved no longer waits, its pieces are fetched again and the words of why
// storage waited clear once no file waits. A few files a call; called every pump pass.
void retry_storage(torrent& t);

// Records that [offset, offset + length) is being written through chunks, so that the pieces
// it touches are read when they are verified.
void note_written(torrent& t, std::uint64_t offset, std::uint32_t length);

// Writes `length` bytes at [offset, offset + length) of the byte space through the storage
// files themselves rather than through a mapping; every mapped view shows the bytes at once
// (they share the file's pages). Opens the files it reaches as map_range does. False when some
// byte could not be written (a refused or failing file, or a range past the end); a file whose
// write failed for a cause that can pass (no space left) then waits.
bool write_range(torrent& t, std::uint64_t offset, const std::uint8_t* data, std::uint32_t length);

// Reads [offset, offset + length) of the byte space into `out` through the descriptors
// of the storage files, for a range that is only read and spans many files: no view is mapped and
// no block reserved (a hole reads as zeros), and no file is made. Returns how many bytes were read
// from the start: short of `length` at the first file that is refused, not on disk, or cannot be
// read.
std::uint32_t read_range(torrent& t, std::uint64_t offset, std::uint8_t* out, std::uint32_t length);

// Where [offset, offset + length) lies in the storage files, for sending straight from them:
// each part as an open descriptor and the offset in its file, valid until the next storage call
// that may open a file. Empty when some part cannot be had so (a file not on disk, refused, or
// not reserved): map_range serves those.
struct file_region {
    int fd;
    std::uint64_t offset;
    std::uint32_t length;
};
std::vector<file_region> file_regions(torrent& t, std::uint64_t offset, std::uint32_t length);

// Makes every file of length 0 (and its folders) that is missing, below the root as any
// storage file, so that the torrent's tree is whole on disk: no range ever reaches such a
// file. One already there with bytes in it is left alone and reported (one line).
void make_empty_files(torrent& t);

// File k has become wanted: when storage kept its bytes in the torrent's part file (the bytes of
// pieces shared with wanted files), they move to the file itself, made now, and the part file
// goes; where they cannot, the pieces they belong to are fetched again. An empty file is made.
void storage_file_wanted(torrent& t, std::uint32_t k);

// Gives chunks from map_range back and empties the list. Each list is released exactly once.
void release(torrent& t, std::vector<chunk>& chunks);

// Unmaps every view of t and closes its descriptors, for a record that goes away (records
// live as long as the process in the engine; tests and fuzz targets make and drop them).
// REQUIRES: no chunk of t is held.
void close_storage(torrent& t);

}  // namespace kelvara
