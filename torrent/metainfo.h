// A torrent's layout as its info dictionary gives it: its name, its pieces and its files.
//
// Built once, when the info dictionary becomes known (from a .torrent file or from peers), and
// read by everything that needs a piece length, a file's place or a piece's hash. Nothing
// outside this folder looks a key up in the bencoded dictionary; its exact bytes stay in the
// torrent record's `metadata`, since they are what the info hash names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/bencode.h"

namespace kelvara {

// One file of the torrent's byte space.
struct metainfo_file {
    // The "path" elements below the torrent's folder; none for a single-file torrent (and for
    // an entry without a "path" list).
    std::vector<std::string> path;
    std::uint64_t offset = 0;  // its first byte in the byte space
    std::uint64_t length = 0;

    // The elements joined with "/".
    std::string path_text() const;
};

struct metainfo {
    std::string name;
    std::uint32_t piece_length = 0;
    // 20 bytes of SHA-1 a piece.
    std::string piece_hashes;
    // Whether the dictionary lists "files" (a folder) rather than one "length".
    bool multi_file = false;
    // "private" is 1: its peers come from its trackers alone, and none are exchanged.
    bool is_private = false;
    // Every file in order; a single-file torrent has one, of the whole length.
    std::vector<metainfo_file> files;
    std::uint64_t total_length = 0;
    // Every file's offset in order, then the total length: what a search for the file that
    // holds a byte runs over.
    std::vector<std::uint64_t> file_starts;

    std::uint32_t piece_count() const {
        return static_cast<std::uint32_t>(piece_hashes.size() / 20);
    }
    std::string_view piece_hash(std::uint32_t piece) const {
        return std::string_view(piece_hashes).substr(std::size_t{piece} * 20, 20);
    }
    std::uint64_t piece_offset(std::uint32_t piece) const {
        return std::uint64_t{piece} * piece_length;
    }
};

// The layout of a decoded info dictionary.
// REQUIRES: check_info (torrent.h) accepted it.
metainfo make_metainfo(const bvalue& info);

}  // namespace kelvara
