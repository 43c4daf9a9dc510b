// The storage files of a torrent, below the private storage root (temp_dir()): each is found
// on disk or made when first needed, opened without following any symbolic link, kept in a
// bounded pool of open descriptors shared by all torrents, and has its blocks reserved in steps
// as ranges of it are used. Internal to storage.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/bencode.h"
#include "torrent/torrent.h"

namespace kelvara {

// F(k) of every file k, then the total length.
const std::vector<std::uint64_t>& file_offsets(torrent& t);
// The file that holds byte `offset` of the byte space (never an empty one), or the number of
// files when `offset` lies at or past the end.
std::uint32_t file_at(torrent& t, std::uint64_t offset);

// File k's record as it stands, without looking at the file (`looked_at` tells whether
// storage_file has).
file_mapping& mapping_of(torrent& t, std::uint32_t k);

// File k's entry. The first look finds the file on disk (it is then opened, and extended when
// it is shorter); with `create` a missing file is made at its full length. An entry neither
// refused nor on disk stands for a file that does not exist (it reads as zeros), and is not
// looked for again unless `create` is set. A file whose name, place, length or disk refuses
// it, or a storage root that is a symbolic link or another user's (then every file of the
// torrent), is marked refused with one line on the standard error stream.
file_mapping& storage_file(torrent& t, std::uint32_t k, bool create);

// An open descriptor of file k, opened again when the pool had closed it; -1 when that fails
// (the file is refused then). Valid until the next call that may open a storage file.
// REQUIRES: storage_file(t, k, ...) found or made it (on disk, not refused).
int file_descriptor(torrent& t, std::uint32_t k);

// Reserves the blocks under [o, o + m) of file k, in steps; false when they cannot be had (the
// file is refused then, with its line). REQUIRES: as file_descriptor.
bool reserve_range(torrent& t, std::uint32_t k, std::uint64_t o, std::uint64_t m);

// "storage: " and the words on the error stream; the torrent keeps its first refusal's words
// (storage_refusal).
void note_refusal(torrent& t, const std::string& words);

// File k waits: a cause that can pass (no space left, ...) keeps it from being made, grown,
// reserved, mapped or written at file offset `at`. The first time, its line (the words, and
// that it waits) goes to the error stream; the words are the torrent's `storage_waiting`.
void hold_file(torrent& t, std::uint32_t k, const std::string& words, std::uint64_t at);
// File k no longer waits (it could be made, reserved, ...); nothing when it did not wait.
void stop_waiting(torrent& t, std::uint32_t k);
// A write at file offset `o` of file k failed with `error`: the file waits when the cause can
// pass; any other failure is told on the error stream.
void fail_write(torrent& t, std::uint32_t k, std::uint64_t o, int error);

// File k is never used (again): its entry is marked, its descriptor closed and its range
// noted, so that nothing is fetched for the pieces that touch it.
void refuse_file(torrent& t, std::uint32_t k);

}  // namespace kelvara
