// The torrent record and the registry of all torrents.
//
// One record per torrent, created by open_torrent and never destroyed while the process runs;
// `torrents` holds them in creation order, so a record's index is stable (the UDP tracker
// uses it as its transaction id). The record owns all of its fields.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/bencode.h"
#include "common/digest.h"
#include "engine/address.h"
#include "torrent/metainfo.h"
#include "torrent/piece_states.h"
#include "torrent/readers.h"

namespace kelvara {

// A peer address to try: IPv4 or IPv6 address and port (network byte order), and what the
// candidate list knows of it (peer/candidates.h).
// A peer's listening endpoint, the port in network byte order: what tells two candidates
// apart (several peers may share one address).
struct peer_address {
    ip_address address;
    std::uint16_t port;
    bool operator==(const peer_address&) const = default;
};

struct peer_endpoint : peer_address {
    std::uint64_t source = 0;  // who listed it last (a tracker, or a peer by exchange)
    std::uint32_t added = 0;   // order of arrival in the list
    bool tried = false;        // dialled at least once
    bool reached = false;      // a connection to it completed
    bool seed = false;         // it announced every piece on a connection
    // Attempts in a row that ended before the peer announced a piece, and the wall-clock
    // second before which it is not dialled again (peer/candidates.h).
    std::uint8_t failures = 0;
    std::int64_t retry_at = 0;
};

// A mapped window of one storage file. `start` is the offset of its first byte in the
// torrent's byte space; a view never reaches past the end of its file.
struct view {
    std::uint64_t start;
    std::uint8_t* base;
    std::uint32_t size;
    std::uint32_t users;  // chunks handed out from it and not yet released
    // Its file has moved since (a part file whose bytes went to the real file): no new chunk
    // comes from it, and it is unmapped once the last one is released.
    bool retired = false;
};

// A storage file of a torrent, from the first time storage looks at it. It is on disk once it
// has been found there or created (created when first written, or read where it must exist);
// until then it reads as zeros. Its descriptor is open only while it is in the process's pool
// of open storage files (the least recently used is closed first), and is opened again when
// needed; mapped views stay usable without it.
struct file_mapping {
    int fd = -1;             // -1 while closed
    bool looked_at = false;  // storage has looked for it (or refused it): the rest is known
    bool refused = false;    // its name, its place or its kind refused it: never used
    bool on_disk = false;
    // It is the torrent's part file for file k rather than the file itself: the bytes of a file
    // not wanted that pieces shared with wanted files hold (torrent/selection.h).
    bool in_part = false;
    // It could not be made, grown, reserved, mapped or written for a cause that can pass (no
    // space left, too many open files, ...): it is one of the torrent's `waiting_files`, and
    // storage tries it again (retry_storage).
    bool waiting = false;
    std::uint64_t length = 0;
    // From this file offset on the file held only zeros when it was opened (its old length).
    std::uint64_t zero_from = 0;
    // The file it is, so that a descriptor opened again is known to name the same file.
    std::uint64_t device = 0, inode = 0;
    // File ranges whose blocks are reserved, start -> end, neighbours merged; none until the
    // first reservation (a torrent of many files keeps one record per file it looked at, most
    // of them only read).
    std::unique_ptr<std::map<std::uint64_t, std::uint64_t>> reserved;
    // Its place in the pool while fd >= 0.
    std::list<file_mapping*>::iterator in_pool{};
};

// Where the checks of what storage already holds stand: first the start-up check (the first
// piece of every file), then the background check (every piece still unknown), a few at a
// time in each pump pass, the pieces someone waits for before the others. See torrent/check.h.
struct piece_check {
    enum class phase { idle, file_starts, every_piece, done };
    phase at = phase::idle;
    // The start-up check: the next file to look at and its offset in the byte space.
    std::size_t next_file = 0;
    std::uint64_t file_offset = 0;
    // The background check: the next piece to look at.
    std::uint32_t next_piece = 0;
    // The piece being hashed part by part while `hashing`: the bytes taken so far and, while
    // `zeros` holds, that all of them were zero (they are then not fed: the digest of a piece
    // of zeros is known).
    bool hashing = false;
    // The piece being hashed was taken from the pieces wanted checked: it is finished first.
    bool wanted = false;
    std::uint32_t piece = 0;
    std::uint32_t taken = 0;
    bool zeros = true;
    bool defer_zeros = false;
    sha1_stream sha;
};

// What a magnet torrent's metadata download knows besides its buffer (peer/extension.h). Peers
// are known by address, so that one that reconnects stays known.
struct metadata_download {
    ip_address size_from = 0u;                    // the peer whose size the buffer has
    ip_address last_from = 0u;                    // the peer whose size was tried before
    std::int64_t last_block = 0;                  // when the size was taken or a block last written
    std::map<std::uint32_t, ip_address> written;  // block -> the peer that wrote it
    std::set<ip_address> failed;                  // never asked again
    std::map<ip_address, std::int64_t> resting;   // passed over as a size until then
    bool one_source = false;                      // blocks from the size's peer alone
};

// The payload counters of a torrent at one second of the wall clock (peer/recent_rates.h).
struct transfer_sample {
    std::int64_t second = 0;
    std::uint64_t downloaded = 0, uploaded = 0;
};

// The files chosen (torrent/selection.h), kept before the metadata is known: whether a file not
// listed in `others` is wanted, and the files whose choice is the other way.
struct file_choice {
    bool rest_wanted = true;
    std::set<std::uint32_t> others;
    // Once the metadata is known: whether each piece touches a wanted file, and how many do;
    // made again when the choice changes (`stale`).
    std::vector<bool> pieces;
    std::uint32_t wanted_pieces = 0;
    bool stale = true;
    // Storage's: whether the torrent's folder of part files exists (-1 until looked for).
    signed char part_folder = -1;
};

struct torrent {
    torrent() = default;
    torrent(const torrent&) = delete;
    torrent& operator=(const torrent&) = delete;

    // HTTP clients streaming a file of the torrent (or waiting for one of its pieces) now, in
    // order of urgency: where each reads and which claim the download order (torrent/readers.h).
    stream_readers http_readers;
    digest info_hash{};
    // The bencoded info dictionary; empty until known (magnet links get it from peers).
    std::string metadata;
    // Whether `metadata` hashed to `info_hash` when last compared, and whether it may have
    // changed since (its writers set this), so that the comparison runs only when needed.
    bool metadata_matched = false;
    bool metadata_changed = true;
    metadata_download metadata_fetch;
    // The layout `metadata` describes; read it through info_of, which builds it.
    metainfo info;
    // The name a magnet link gives ("dn"), for showing before the metadata is known.
    std::string display_name;
    // What is known of each piece and of the blocks received (torrent/piece_states.h). No
    // pieces means the metadata is not decoded yet.
    piece_states pieces;
    file_choice choice;
    // One per file, by index, from the first time storage looks at any file (the pool points
    // into it, so it is never resized after that).
    std::vector<file_mapping> file_mappings;
    // The byte ranges of refused files, start -> end, neighbours merged: pieces that touch
    // them can never be stored.
    std::map<std::uint64_t, std::uint64_t> refused_ranges;
    // The waiting files (file_mapping::waiting), each with the file offset that failed when
    // it is on disk: pieces that touch them are not fetched until storage can take them again.
    std::map<std::uint32_t, std::uint64_t> waiting_files;
    // When storage next tries the waiting files (wall-clock seconds), and the file it tries
    // first then (the one after the last it tried).
    std::int64_t storage_retry_at = 0;
    std::uint32_t storage_retry_next = 0;
    // Files whose path storage refuses because it clashes with an earlier file's: the file
    // -> that earlier file. Worked out when storage first looks at a file (`paths_compared`).
    std::map<std::uint32_t, std::uint32_t> path_clashes;
    bool paths_compared = false;
    std::vector<peer_endpoint> candidates;
    // The tracker URLs the metainfo or the magnet link gives, in their order; the tracker list
    // (tracker/tracker_list.h) takes each up on its next announce step.
    std::vector<std::string> tracker_urls;
    // The metainfo's web seeds ("url-list": its http:// and https:// URLs, in order), and the
    // pieces web seeds fetch now, which peers are not asked for (peer/web_seed.h).
    std::vector<std::string> web_seed_urls;
    std::set<std::uint32_t> web_seed_pieces;
    // The peers a magnet link named ("x.pe", each "HOST:PORT" as decoded), until the peer layer
    // takes them as candidates (peer/magnet_peers.h).
    std::vector<std::string> magnet_peers;
    // Mapped views, oldest first.
    std::vector<view> views;
    piece_check check;
    // Pieces downloaded whole that then failed their hash check, and the peer addresses banned
    // for pieces of this torrent that failed (peer/trust.h); status.json tells both.
    std::uint64_t hash_failures = 0;
    std::uint64_t bans = 0;
    // Payload bytes (the blocks of piece messages) sent to peers and received from them since
    // the torrent was loaded: what announces tell trackers as "uploaded" and "downloaded".
    std::uint64_t uploaded = 0;
    std::uint64_t downloaded = 0;
    // Why storage refuses the torrent, in words ("" while it does not): the storage root
    // cannot be made or is not ours, or a file of the torrent was refused (its path, its
    // place, its permissions). The first refusal stays.
    std::string storage_refusal;
    // Why storage waits, in words, while a file waits ("" otherwise): the last refusal that
    // can pass (no space left, ...).
    std::string storage_waiting;
    // `downloaded` and `uploaded` once a second over the last few seconds, oldest first: what
    // the current rates and the time left are taken from (peer/recent_rates.h).
    std::deque<transfer_sample> recent_transfer;
};

// What the status line, status.json and the watch page show of storage: why it waits while a
// file waits, else its first lasting refusal, else "".
inline const std::string& storage_words(const torrent& t) {
    return t.storage_waiting.empty() ? t.storage_refusal : t.storage_waiting;
}

// Every torrent, in creation order. Records are never removed.
extern std::vector<torrent*> torrents;

// A torrent from the path of a .torrent file, a magnet link or a 40-character info hash.
// Opening a .torrent whose info dictionary is already loaded returns that record. Throws
// std::runtime_error, each text followed by ": " and the reason, and registers nothing:
//  - "Failed to open " + source: not a readable regular file (the system's reason: "No such
//    file or directory", "Is a directory", "Permission denied", ...), nor a 40-character
//    hash, nor a magnet link (then what is wrong with the link);
//  - "Unexpected character" or "Nesting too deep": the file is no bencoded value (empty, a
//    bad byte at some offset, cut short, or more than 64 MiB without a value's end);
//  - "Unusable metainfo": what makes it no torrent (a missing "info", see check_info).
torrent& open_torrent(const std::string& source);

// The same for the bytes of a .torrent file that came from elsewhere (a URL, url_fetch.h):
// loaded as the file would be, with the same errors but for "Failed to open".
torrent& open_torrent_bytes(std::string bytes);

// Throws std::runtime_error "Unusable metainfo: ..." for an info dictionary that storage
// cannot lay out: a missing key ("piece length", "pieces", "length" without "files"), a piece
// length of 0 or beyond 32 bits, "pieces" empty or not a multiple of 20 bytes, a negative
// length, lengths whose sum overflows, a piece count that does not cover the total length, or
// a file whose path lies more than max_path_folders folders deep.
void check_info(const bvalue& info);

// The folders a file's path may go through below the torrent's own folder.
inline constexpr std::size_t max_path_folders = 64;

// Whether `metadata` is known and hashes to `info_hash`. The bytes are hashed again only after
// a writer of them has set `metadata_changed`.
bool metadata_verified(torrent& t);

// The first torrent with this info hash, or null.
torrent* find_torrent(const digest& info_hash);

// The torrent's layout, built from `metadata` on first use; gives `pieces` its count.
// REQUIRES: `metadata` holds a complete info dictionary that check_info accepts.
const metainfo& info_of(torrent& t);

// Whether an HTTP client streams a file of this torrent (or waits for one of its pieces).
inline bool read_by_client(const torrent& t) {
    return !t.http_readers.empty();
}

// The piece of the torrent's most urgent reader, where the block scheduler starts; none while
// no client reads it.
inline std::optional<std::uint32_t> stream_piece(const torrent& t) {
    return stream_piece(t.http_readers);
}

inline std::uint32_t piece_count(const torrent& t) {
    return t.pieces.count();
}

}  // namespace kelvara
