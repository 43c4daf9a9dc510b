// The checks of what storage already holds: the start-up check and the background check.
//
// Nothing but the storage files is kept between runs, so a run finds the data of earlier runs
// by hashing it. The start-up check looks at the first piece of every file, each such piece
// once however many files start in it; after it the background check walks every piece still
// unknown (torrent/piece_states.h), from where it stands to the end and then from the first,
// until none is left. Both run a few steps in each pump pass from the moment the torrent is
// loaded, so that the engine answers HTTP clients and signals at once however many files the
// torrent has, and within seconds the status line, the tree marks, the pages and the peers
// (through have messages) know what storage holds.
//
// The block scheduler, the peers' requests and the HTTP readers never hash (known_present,
// known_missing): an unknown piece they need is queued, and the checks take the queued pieces
// before anything else, in any phase (also before the start-up check and after the walk is
// done), a piece the walk was hashing being left for later. The walk then goes on from the
// piece after the one taken, so that it runs ahead of a reader, which waits on hashing only
// where it overtakes the walk.
//
// A pass spends at most check_pass_bytes and about check_pass_time on the checks, and stops
// early when someone waits for the engine (the pump's `yield`); a piece larger than
// check_slice, or reaching into more than check_slice_files files, is hashed a slice at a
// time, over several passes. A piece that someone hashes meanwhile (has_piece, which the
// pages and a downloaded piece still use) is left by the check. A piece that storage created
// and nobody has written since is known to hold zeros: it is not read, and is found present
// only where the torrent holds zeros; one storage cannot serve is found missing unread.
//
// Both checks are phases of one walk, kept in the torrent's `check` (piece_check), and both
// advance by steps.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "torrent/torrent.h"

namespace kelvara {

inline constexpr std::uint32_t check_slice = 256 * 1024;
inline constexpr std::size_t check_slice_files = 256;
inline constexpr std::uint64_t check_pass_bytes = 4 << 20;
inline constexpr std::chrono::microseconds check_pass_time{2000};

// With this set (the engine sets it), the background check hands the pieces of its walk and
// those someone waits for to a hashing thread of their own, whole (pieces up to thread_piece
// bytes in at most check_slice_files files; larger ones are hashed a slice at a time in the
// passes as without it): up to thread_pieces at a time, mapped by the engine, hashed beside it
// while it goes on (answering a reader, say), and settled by the pass after the thread is done
// with them (the thread wakes the engine). A pass spends nothing on what the thread hashes.
// Without it (or when no thread can be started) every piece is hashed in the passes. While a
// piece is with the thread its views stay in use: storage must not be closed (close_storage).
extern bool hash_slices_in_thread;

// Hands the thread nothing more and waits (at most 2 s: a few pieces) until it has hashed what
// it holds; the next check step settles those. For the engine's stop, so that nothing of the
// process's exit (the crypto library's clean-up, say) runs under a digest in progress.
void stop_hashing_thread();
inline constexpr std::uint32_t thread_piece = 4 << 20;
inline constexpr std::size_t thread_pieces = 8;

// What the checks may still spend in one pass. A step is one file or piece looked at, or one
// slice hashed. Steps are made until one that read bytes finds the bytes spent or a client
// waiting, or until the deadline; so a pass always hashes at least one slice, whatever the
// budget says, and the check goes on beside a client that is always ready.
struct check_budget {
    std::uint64_t bytes = check_pass_bytes;
    std::chrono::steady_clock::time_point deadline =
        std::chrono::steady_clock::now() + check_pass_time;
    // Asked after each step that read bytes: true when someone waits for the engine, and the
    // rest of the work waits for a later pass.
    std::function<bool()> yield;
    bool exhausted = false;

    // Counts a step that read `read` bytes; sets `exhausted` once nothing more may be spent.
    void spend(std::uint64_t read);
};

// Makes the start-up check of the torrent due, from its first file, for check_pieces (or
// check_step) to run: for each file of a multi-file torrent in list order (files of length 0
// included), the first piece it touches when that piece is neither present nor known to be
// incomplete; for a single file, verify(0). The background check follows it (where it stood,
// if it has run before). Hashes nothing itself; makes the files of length 0 (make_empty_files).
// REQUIRES: the metadata is decoded.
void start_check(torrent& t);

// The start-up check at once: start_check, then its steps until the background check is due.
void check_files(torrent& t);

// Runs the due checks of the torrent until the budget is exhausted or nothing is left to do.
// Returns whether work remains.
bool check_step(torrent& t, check_budget& budget);

// The pump's step: the due checks of every torrent within one pass's budget, the torrents
// taking turns at going first, and a try of each torrent's waiting storage files when due
// (retry_storage). Returns whether work remains, for which the pump should run
// another pass soon. A torrent whose check fails (an error from storage) is reported on the
// error stream and not checked further.
bool check_pieces(const std::function<bool()>& yield = {});

}  // namespace kelvara
