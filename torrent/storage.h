// The torrent's content as memory-mapped files under the temporary directory.
//
// The files lie end to end in the torrent's byte space, in metainfo order. Any byte range is
// handed out as chunks pointing straight into mapped views; nothing is copied. Views are
// reference-counted and cached; one idle view (the oldest) is unmapped per map_range call.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/digest.h"
#include "torrent/torrent.h"

namespace kelvara {

// The temporary directory: $TMPDIR, else /tmp, always ending with "/".
std::string temp_dir();

std::uint64_t total_length(torrent& t);
std::uint32_t piece_size(torrent& t, std::uint32_t piece);
// Whether the first and the last piece that file k touches are both present.
// REQUIRES: piece_count(t) > 0.
bool file_ready(torrent& t, std::uint32_t file_index);

// The first and the last piece that file k touches. REQUIRES: piece_count(t) > 0.
std::pair<std::uint32_t, std::uint32_t> file_pieces(torrent& t, std::uint32_t file_index);

// Chunks covering [offset, offset + length) in order, each inside one view of one file.
// A range past the end of the byte space yields chunks for its inner part only. A file that
// cannot be opened, sized or mapped, or whose name is refused, yields no chunk: the list
// then stops before that file, so its total length is short of `length`.
std::vector<chunk> map_range(torrent& t, std::uint64_t offset, std::uint32_t length);

// Whether [offset, offset + length) lies where the opened files held only zeros when they
// were opened (files this process created or extended), so it need not be read to be known.
// Writes since then are recorded by the writer with note_written.
bool known_zero(torrent& t, std::uint64_t offset, std::uint32_t length);

// Whether the piece can be stored: false once a file it touches has been refused (its name,
// or it could not be created, sized or mapped, a full disk among the causes). Files not
// opened yet count as usable; storage opens a file the first time a range reaches it.
bool piece_storable(torrent& t, std::uint32_t piece);

// Records that [offset, offset + length) is being written through chunks, so that the pieces
// it touches are read when they are verified.
void note_written(torrent& t, std::uint64_t offset, std::uint32_t length);

// Writes `length` bytes at [offset, offset + length) of the byte space through the storage
// files themselves rather than through a mapping; every mapped view shows the bytes at once
// (they share the file's pages). Opens the files it reaches as map_range does. False when some
// byte could not be written (a refused or failing file, or a range past the end).
bool write_range(torrent& t, std::uint64_t offset, const std::uint8_t* data, std::uint32_t length);

// Gives chunks from map_range back and empties the list. Each list is released exactly once.
void release(torrent& t, std::vector<chunk>& chunks);

}  // namespace kelvara
