// What this process knows of each piece of a torrent, and of the blocks of the pieces it
// downloads: the one owner of that state. Lookups only look; nothing here hashes, maps or
// reserves storage (hashing is torrent/verify.h and torrent/check.h, which report to this).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <vector>

namespace kelvara {

// Every piece is in exactly one of three states:
//  - unknown: not hashed since the process began, or since its last block arrived. Storage may
//    hold it; only hashing tells. The background check hashes every unknown piece in time, and
//    those wanted now (`want_checked`: a reader waits, a peer asks) first.
//  - present: its stored bytes hashed to its entry in "pieces".
//  - missing: its last hashing failed (never written, partly written or corrupt). It is
//    downloaded; once it has received as many distinct blocks as it has, it is unknown again
//    (`piece_received`) and hashed.
//
// Invariants, kept by the member functions:
//  - `present_count()` is the number of present pieces, `unknown_count()` of unknown ones;
//  - received blocks are kept for missing pieces only: a piece that leaves the missing state
//    leaves them behind;
//  - `unannounced()` holds present pieces only, each once, in the order they became present;
//  - the queue of pieces wanted checked holds unknown pieces (a piece that is settled is
//    skipped when its turn comes), each at most once at a time;
//  - `written` is apart from the state: the pieces this process has written blocks into, so
//    that their storage no longer is known to hold zeros.
// Tied to the peers: a peer's outstanding requests (peer::outstanding) are for blocks of
// missing pieces not yet received when asked. When a block arrives it is withdrawn from every
// peer (cancelled), so a piece that has received all its blocks is asked of nobody; a block
// that arrives for a piece present meanwhile is dropped, never written.
class piece_states {
  public:
    enum class state : std::uint8_t { unknown, present, missing };

    // `count` pieces, all unknown, nothing received, written or queued.
    void reset(std::uint32_t count);

    std::uint32_t count() const { return static_cast<std::uint32_t>(state_.size()); }
    // REQUIRES for the lookups of one piece: piece < count().
    state of(std::uint32_t piece) const { return state_[piece]; }
    bool present(std::uint32_t piece) const { return state_[piece] == state::present; }
    bool missing(std::uint32_t piece) const { return state_[piece] == state::missing; }
    bool unknown(std::uint32_t piece) const { return state_[piece] == state::unknown; }
    std::uint32_t present_count() const { return present_count_; }
    std::uint32_t unknown_count() const { return unknown_count_; }
    // Every piece present (false while the piece count is not known).
    bool complete() const { return !state_.empty() && present_count_ == count(); }
    // One bit per piece, set for the present ones: what a bitfield message tells.
    const std::vector<bool>& present_bits() const { return present_; }
    // The first unknown piece at or after `from`, or count() if there is none.
    std::uint32_t next_unknown(std::uint32_t from) const;

    // The outcome of hashing the piece: present when `match`, otherwise missing. A piece that
    // becomes present joins `unannounced`; one that becomes missing keeps no blocks.
    void settle(std::uint32_t piece, bool match);
    // A missing piece to be hashed again (its blocks are all in, or storage changed under it):
    // unknown, without blocks. Pieces in other states are left as they are.
    void recheck(std::uint32_t piece);

    // Blocks of pieces in progress, by begin offset. `add_block` records one and returns how
    // many distinct blocks the piece has received; a piece unknown until then is missing from
    // now on (its stored bytes are being written over). For a present piece it records
    // nothing and returns 0.
    std::size_t add_block(std::uint32_t piece, std::uint32_t offset);
    bool has_block(std::uint32_t piece, std::uint32_t offset) const;
    // Forgets the piece's blocks at offsets in [from, to): storage could not keep them, so
    // they are asked for again. The piece stays missing. Returns how many blocks it has left.
    std::size_t drop_blocks(std::uint32_t piece, std::uint32_t from, std::uint32_t to);
    // The pieces with received blocks and their offsets, in piece order.
    const std::map<std::uint32_t, std::set<std::uint32_t>>& in_progress() const { return blocks_; }
    // The piece has received all its blocks: it is hashed next (unknown, its blocks dropped).
    void piece_received(std::uint32_t piece) { recheck(piece); }

    void note_written(std::uint32_t piece) { written_.insert(piece); }
    bool written(std::uint32_t piece) const { return written_.contains(piece); }
    bool any_written() const { return !written_.empty(); }

    // Present pieces the peers have not been told of yet, in order; `take_unannounced` hands
    // them over and forgets them.
    const std::vector<std::uint32_t>& unannounced() const { return unannounced_; }
    std::vector<std::uint32_t> take_unannounced();

    // The piece is wanted now while unknown: the check hashes it before the others. Pieces in
    // other states are not queued.
    void want_checked(std::uint32_t piece);
    // The first queued piece still unknown, taken from the queue; count() when none is left.
    std::uint32_t take_wanted();
    bool any_wanted() const { return !wanted_.empty(); }
    // Whether the piece waits in the queue.
    bool queued(std::uint32_t piece) const { return queued_[piece]; }

  private:
    void leave(std::uint32_t piece);

    std::vector<state> state_;
    std::vector<bool> present_;
    std::uint32_t present_count_ = 0, unknown_count_ = 0;
    std::map<std::uint32_t, std::set<std::uint32_t>> blocks_;
    std::set<std::uint32_t> written_;
    std::vector<std::uint32_t> unannounced_;
    std::deque<std::uint32_t> wanted_;
    std::vector<bool> queued_;
};

}  // namespace kelvara
