// Block requesting for streaming: a circular scan from the piece the HTTP readers need (the
// readers that have run dry in the order they claimed, each with a window ahead of it), the last
// piece of a file early, and each peer's requests kept sequential. Only the pieces of wanted
// files are fetched, and while readers read files, the pieces of the other files wait until
// every piece of the files read is asked for.
#include <algorithm>
#include <iostream>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "engine/address.h"
#include "engine/clock.h"
#include "peer/extension.h"
#include "peer/peer.h"
#include "peer/trust.h"
#include "peer/upload_limit.h"
#include "torrent/selection.h"
#include "torrent/storage.h"
#include "torrent/verify.h"

namespace kelvara {

namespace {

constexpr std::uint32_t request_budget = 50;

// A peer serves its requests in order, so a request made now waits behind every one already
// queued there: a peer is asked for about what it delivers in a second at its recent rate (at
// least a few blocks), so that a piece a player needs next is not stuck behind many megabytes
// of others. The rate is the recent one, not the average over the connection's life: a peer
// that unchoked late, or was kept short of requests, would otherwise stay at the few blocks
// it was given. A second's worth, not less, also lets the queue grow at a peer that answers
// in batches (every half second, say): whatever it delivers in one batch is asked of it about
// twice over for the next one, until the queue length it announced.
constexpr std::uint64_t queue_milliseconds = 1000;
constexpr std::uint32_t min_queue_depth = 16;

// How long a peer takes to deliver what it has been asked for, at the rate it delivers now:
// never less than a few seconds, and never so long that a peer gone silent keeps its blocks
// from the others for good.
constexpr std::int64_t min_delivery_seconds = 3;
constexpr std::int64_t max_delivery_seconds = 20;

std::int64_t delivery_seconds(const peer& p, std::int64_t now_us) {
    const std::uint64_t rate = p.delivery.per_second(now_us) + 1;
    const std::uint64_t queued = std::uint64_t{p.outstanding.size()} * block_size;
    const std::uint64_t seconds = std::min<std::uint64_t>(queued / rate + 1, max_delivery_seconds);
    return std::max(min_delivery_seconds, static_cast<std::int64_t>(seconds));
}

// The requests outstanding at the peers of a torrent, piece by piece: which peer holds which
// block of the piece, and since when. A piece's list is gathered from the peers the first time
// a pass looks at the piece, kept for the rest of the pass and brought up to date with the
// requests the pass sends; a peer's scan then looks at the holders of each block instead of
// walking every other peer's requests for every block.
struct request_index {
    struct holder {
        std::uint32_t offset;
        std::uint32_t slot;  // in `peers`
        std::int64_t asked;
    };
    struct peer_slot {
        const peer* p;
        std::int64_t delivery;  // delivery_seconds of the peer, as its queue now stands
    };
    std::vector<peer_slot> peers;
    std::unordered_map<const peer*, std::uint32_t> slots;
    std::unordered_map<const kelvara::torrent*, std::vector<std::uint32_t>> peers_of;
    // By torrent, then by piece: the holders in offset order.
    std::unordered_map<const kelvara::torrent*,
                       std::unordered_map<std::uint32_t, std::vector<holder>>>
        pieces;
    bool built = false;

    void build() {
        built = true;
        for (const peer* p : all_peers) {
            if (!p->torrent) continue;
            const auto slot = static_cast<std::uint32_t>(peers.size());
            peers.push_back({p, delivery_seconds(*p, request_clock())});
            slots.emplace(p, slot);
            if (!p->outstanding.empty()) peers_of[p->torrent].push_back(slot);
        }
    }
    std::vector<holder>& piece(const kelvara::torrent& t, std::uint32_t idx) {
        auto& of_torrent = pieces[&t];
        auto found = of_torrent.find(idx);
        if (found != of_torrent.end()) return found->second;
        std::vector<holder>& list = of_torrent[idx];
        auto holding = peers_of.find(&t);
        if (holding == peers_of.end()) return list;
        const auto index = static_cast<std::int32_t>(idx);
        for (std::uint32_t slot : holding->second) {
            const auto& outstanding = peers[slot].p->outstanding;
            for (auto at = outstanding.lower_bound({index, 0});
                 at != outstanding.end() && at->first.index == index; ++at)
                list.push_back({at->first.offset, slot, at->second});
        }
        std::stable_sort(list.begin(), list.end(),
                         [](const holder& a, const holder& b) { return a.offset < b.offset; });
        return list;
    }
    // `p` asked for `key` at `asked`.
    void add(const peer& p, const block_key& key, std::int64_t asked) {
        auto slot = slots.find(&p);
        if (slot == slots.end()) return;
        auto& list = piece(*p.torrent, static_cast<std::uint32_t>(key.index));
        auto at = std::upper_bound(
            list.begin(), list.end(), key.offset,
            [](std::uint32_t offset, const holder& h) { return offset < h.offset; });
        list.insert(at, {key.offset, slot->second, asked});
        auto& holding = peers_of[p.torrent];
        if (std::find(holding.begin(), holding.end(), slot->second) == holding.end())
            holding.push_back(slot->second);
    }
    void queue_changed(const peer& p) {
        auto slot = slots.find(&p);
        if (slot != slots.end())
            peers[slot->second].delivery = delivery_seconds(p, request_clock());
    }
};

request_index* pass_index = nullptr;

request_index& requests_of_the_pass() {
    if (!pass_index->built) pass_index->build();
    return *pass_index;
}

// Every block of the piece has arrived or is outstanding at some peer of the torrent.
bool asked_for(kelvara::torrent& t, std::uint32_t idx) {
    // A web seed's piece comes whole from it.
    if (t.web_seed_pieces.contains(idx)) return true;
    const std::vector<request_index::holder>& holders = requests_of_the_pass().piece(t, idx);
    const std::uint32_t size = piece_size(t, idx);
    auto holder = holders.begin();
    for (std::uint32_t offset = 0; offset < size; offset += block_size) {
        if (t.pieces.has_block(idx, offset)) continue;
        while (holder != holders.end() && holder->offset < offset)
            ++holder;
        if (holder == holders.end() || holder->offset != offset) return false;
    }
    return true;
}

// What each HTTP reader that has run dry claims ahead of its position: its piece and the pieces
// after it up to this many bytes (within what it reads), fetched before the next reader in order
// of urgency gets anything.
constexpr std::uint64_t reader_window_bytes = 4 << 20;

// The last piece of the reader's window.
std::uint32_t window_end(kelvara::torrent& t, const stream_reader& r) {
    const std::uint64_t width =
        std::max<std::uint64_t>(1, reader_window_bytes / info_of(t).piece_length);
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>({r.last, r.piece + width, std::uint64_t{piece_count(t)} - 1}));
}

// The piece a reader needs next once it has run dry: the first missing piece of its window. None
// for a reader that claims nothing, has bytes it has not taken, or whose window is all present,
// nor while the first piece not known present is not hashed yet (the check settles it first).
std::optional<std::uint32_t> need_of(kelvara::torrent& t, const stream_reader& r) {
    if (!r.claimed || !r.dry) return std::nullopt;
    const std::uint32_t end = window_end(t, r);
    for (std::uint32_t idx = r.piece; idx <= end && idx < piece_count(t); ++idx) {
        if (known_present(t, idx)) continue;
        // (A piece of files not wanted alone is never fetched: the reader waits for nothing.)
        if (known_missing(t, idx)) return piece_wanted(t, idx) ? std::optional(idx) : std::nullopt;
        break;
    }
    return std::nullopt;
}

// Whether the reader's window holds, from the piece it needs on, a piece that this peer has and
// that nobody was asked for.
bool window_open(peer& p, const stream_reader& r, std::uint32_t need) {
    kelvara::torrent& t = *p.torrent;
    const std::uint32_t end = window_end(t, r);
    for (std::uint32_t idx = need; idx <= end; ++idx)
        if (idx < p.peer_pieces.size() && p.peer_pieces[idx] && known_missing(t, idx) &&
            piece_storable(t, idx) && !asked_for(t, idx))
            return true;
    return false;
}

// The pieces of the files the HTTP readers read (wanted files only), each file's first and last
// piece: what a peer is asked for before anything else of the torrent. Empty while nobody reads
// one file.
using piece_span = std::pair<std::uint32_t, std::uint32_t>;
std::vector<piece_span> files_read(kelvara::torrent& t) {
    std::vector<piece_span> spans;
    const std::size_t files = info_of(t).files.size();
    for (const stream_reader& r : t.http_readers) {
        if (r.file >= files || !file_wanted(t, r.file) || info_of(t).files[r.file].length == 0)
            continue;
        const piece_span span = file_pieces(t, r.file);
        if (std::find(spans.begin(), spans.end(), span) == spans.end()) spans.push_back(span);
    }
    return spans;
}

bool within(const std::vector<piece_span>& spans, std::uint32_t idx) {
    return std::any_of(spans.begin(), spans.end(),
                       [&](const piece_span& s) { return s.first <= idx && idx <= s.second; });
}

std::uint32_t start_piece(peer& p, const std::vector<piece_span>& read) {
    kelvara::torrent& t = *p.torrent;
    const std::uint32_t n = piece_count(t);
    // The readers are served in order of urgency, never by how far into the file each reads: the
    // piece the most urgent reader that has run dry needs, else the most urgent reader's.
    std::optional<std::uint32_t> need;
    for (auto r = t.http_readers.begin(); r != t.http_readers.end() && r->claimed && !need; ++r)
        need = need_of(t, *r);
    std::uint32_t s = need ? *need : stream_piece(t).value_or(0);
    // A piece wanted now: a file's last piece, fetched early, or the piece a client waits for.
    // The scan starts there even while requests are outstanding; it skips the blocks already
    // asked of this peer and so still goes on sequentially after them.
    bool wanted_now = false;
    const metainfo& info = info_of(t);
    const std::uint64_t piece_length = info.piece_length;
    // The piece the most urgent waiting client reads goes ahead of everything until all of its
    // blocks are asked for: after a seek the player waits for nothing else.
    // (Pieces not hashed yet are neither wanted nor skipped here: the check settles them first.)
    const bool client_waits = need.has_value();
    if (client_waits && !asked_for(t, s)) {
        wanted_now = true;
    } else if (info.multi_file) {
        // The last piece of every wanted file comes early: players read a file's end first.
        // (Not of a file that storage refused: that piece never comes.) While readers read
        // files, only those files' last pieces: the others wait.
        for (std::uint32_t file = 0; file < info.files.size(); ++file) {
            const metainfo_file& f = info.files[file];
            if (f.length == 0 || !file_wanted(t, file)) continue;
            const auto k = static_cast<std::uint32_t>((f.offset + f.length - 1) / piece_length);
            if (!read.empty() && !within(read, k)) continue;
            if (known_missing(t, k) && piece_storable(t, k)) {
                s = k;
                wanted_now = true;
                break;
            }
        }
    } else if (s < n && (!known_missing(t, s) || asked_for(t, s)) && known_missing(t, n - 1)) {
        // Once the stream's piece is on its way, the last piece comes next.
        s = n - 1;
        wanted_now = true;
    }
    if (!wanted_now && client_waits) {
        // Then each waiting reader's window in turn, from its piece; once every window is asked
        // for, the most urgent reader's stream goes on past its window.
        wanted_now = true;
        for (const stream_reader& r : t.http_readers) {
            if (!r.claimed) break;
            const std::optional<std::uint32_t> next = need_of(t, r);
            if (next && window_open(p, r, *next)) {
                s = *next;
                break;
            }
        }
    }
    if (!p.outstanding.empty() && !wanted_now)
        s = static_cast<std::uint32_t>(p.outstanding.rbegin()->first.index);
    // A peer whose requests lie in another file than those read turns to the most urgent
    // reader's (the reader of a file that is read comes first).
    if (!read.empty() && !within(read, s)) {
        for (const stream_reader& r : t.http_readers)
            if (r.file < info.files.size() && within(read, r.piece)) {
                s = r.piece;
                break;
            }
        if (!within(read, s)) s = read.front().first;
    }
    return s;
}

// A peer serves its requests in order: a piece a reader waits for, asked now, would come after
// everything queued there (a second's worth at the peer's rate), as after a player's jump to a
// file's end, behind the window of the read it left. When the most urgent waiting reader's
// piece is not all asked for, of any peer, and this peer has it, the peer's requests that no
// claimed reader will read are taken back (cancel), so that the piece comes sooner; what the
// peer sent before the cancel reached it is kept all the same (`cancelled`).
constexpr std::int64_t cancelled_kept_us = 10'000'000;

void make_way(peer& p) {
    kelvara::torrent& t = *p.torrent;
    const std::int64_t now = request_clock();
    std::erase_if(p.cancelled, [&](const auto& c) { return now - c.second > cancelled_kept_us; });
    if (p.outstanding.empty()) return;
    std::optional<std::uint32_t> need;
    for (auto r = t.http_readers.begin(); r != t.http_readers.end() && r->claimed && !need; ++r)
        need = need_of(t, *r);
    if (!need || *need >= p.peer_pieces.size() || !p.peer_pieces[*need] ||
        !piece_storable(t, *need) || asked_for(t, *need))
        return;
    // What a claimed reader will still read stays asked: the pieces from its position to the
    // last one its request covers (a file's end fetched early among them).
    const auto read_later = [&](std::uint32_t idx) {
        for (const stream_reader& r : t.http_readers) {
            if (!r.claimed) break;
            if (idx >= r.piece && idx <= r.last) return true;
        }
        return false;
    };
    bool taken_back = false;
    for (auto at = p.outstanding.begin(); at != p.outstanding.end();) {
        if (read_later(static_cast<std::uint32_t>(at->first.index))) {
            ++at;
            continue;
        }
        p.send_cancel(static_cast<std::uint32_t>(at->first.index), at->first.offset);
        p.cancelled[at->first] = now;
        at = p.outstanding.erase(at);
        taken_back = true;
    }
    // The pass's index is made again, without the requests taken back.
    if (taken_back && pass_index) *pass_index = request_index{};
}

void request_blocks(peer& p) {
    make_way(p);
    kelvara::torrent& t = *p.torrent;
    const std::uint32_t n = piece_count(t);
    const auto q = static_cast<std::uint32_t>(p.outstanding.size());
    const std::uint32_t limit = std::min(p.reqq, queue_depth(p, request_clock()));
    // A queue of no more than 50 requests is filled to its limit, without a margin.
    const std::uint32_t margin = limit > request_budget ? request_budget : 0;
    if (q >= limit - margin) return;
    std::cout << address_text(p.remote_address) << ": " << q << "/" << p.reqq << " in queue "
              << '\n';
    const std::vector<piece_span> read = files_read(t);
    const std::uint32_t s = start_piece(p, read);
    std::uint32_t budget = std::min(limit - q, request_budget);

    // Each candidate block with the latest time another peer was asked for it (0: never).
    std::vector<std::pair<block_key, std::int64_t>> candidates;
    // A block another peer holds, asked within its delivery time, waits for it: asking it of
    // both would fetch it twice.
    std::vector<std::pair<block_key, std::int64_t>> held_blocks;
    std::uint32_t fresh = 0;
    const std::int64_t now = wall_clock();
    const std::uint32_t room = budget;
    request_index& index = requests_of_the_pass();
    // While files are read, the scan goes round twice: first over the pieces of those files
    // alone, then over the others, which come only when budget is left, that is once every
    // block of the files read that this peer has is asked for.
    const std::uint32_t rounds = read.empty() ? 1 : 2;
    for (std::uint32_t j = 0; j < rounds * n && budget > 0; ++j) {
        const std::uint32_t idx = static_cast<std::uint32_t>(s + j % n) % n;
        if (rounds == 2 && within(read, idx) != (j < n)) continue;
        // Only pieces known missing are fetched; one not hashed yet goes to the check. (Hashing
        // looked at the files a piece touches: storage knows whether it can keep the piece at
        // all, but for a file it cannot make, found when first written.) Nor a piece of files
        // not wanted alone.
        if (idx >= p.peer_pieces.size() || !p.peer_pieces[idx] || !known_missing(t, idx) ||
            !piece_storable(t, idx) || !piece_wanted(t, idx) || leave_failed_piece(p, idx) ||
            t.web_seed_pieces.contains(idx))
            continue;
        if (!p.am_interested) {
            // Requests follow once the peer has unchoked us.
            p.send_bytes(std::string("\0\0\0\1\2", 5));
            p.am_interested = 1;
            return;
        }
        const std::uint32_t size = piece_size(t, idx);
        // This peer's own requests of the piece and every peer's, walked alongside its offsets
        // (both in offset order).
        auto own = p.outstanding.lower_bound({static_cast<std::int32_t>(idx), 0});
        const std::vector<request_index::holder>& holders = index.piece(t, idx);
        auto holder = holders.begin();
        for (std::uint32_t offset = 0; offset < size && budget > 0; offset += block_size) {
            const block_key key{static_cast<std::int32_t>(idx), offset};
            while (own != p.outstanding.end() && own->first < key)
                ++own;
            if (t.pieces.has_block(idx, offset) ||
                (own != p.outstanding.end() && own->first == key))
                continue;
            // Every holder of the block is another peer: this one does not hold it.
            std::int64_t latest = 0;
            bool held = false;  // by a peer that may still deliver it in time
            while (holder != holders.end() && holder->offset < offset)
                ++holder;
            for (auto h = holder; h != holders.end() && h->offset == offset; ++h) {
                latest = std::max(latest, h->asked);
                // Asked after `now - delivery`: that peer has not had its delivery time.
                held = held || h->asked > now - index.peers[h->slot].delivery;
            }
            if (latest == 0) {
                --budget;
                ++fresh;
            }
            (held ? held_blocks : candidates).emplace_back(key, latest);
        }
    }
    // The end game: nothing is left that no peer was asked for, so what the others hold is
    // asked again, lest the last piece wait for the slowest peer.
    if (fresh == 0) candidates.insert(candidates.end(), held_blocks.begin(), held_blocks.end());
    std::cout << candidates.size() << " offsets pending" << '\n';
    if (candidates.empty()) return;

    // Fresh blocks first, then those asked of another peer longest ago; key order otherwise.
    // Only the first `room` are asked for: those alone are put in order (the keys differ, so the
    // order is total and the same blocks come first as with a whole sort). Mostly fresh blocks
    // of a scan that did not wrap around are in order already.
    const auto before = [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second < b.second : a.first < b.first;
    };
    if (candidates.size() > room) {
        std::partial_sort(candidates.begin(), candidates.begin() + room, candidates.end(), before);
        candidates.resize(room);
    } else if (!std::is_sorted(candidates.begin(), candidates.end(), before)) {
        std::sort(candidates.begin(), candidates.end(), before);
    }
    for (const auto& [key, time] : candidates) {
        if (time != 0)
            std::cout << "requesting block #" << key.index << "." << key.offset / block_size
                      << " last requested " << now - time << " seconds ago" << '\n';
        p.send_request(static_cast<std::uint32_t>(key.index), key.offset);
        p.outstanding[key] = now;
        index.add(p, key, now);
    }
    index.queue_changed(p);
}

}  // namespace

std::int64_t (*request_clock)() = monotonic_us;

std::uint32_t queue_depth(peer& p, std::int64_t now_us) {
    p.delivery.update(p.bytes_received, now_us);
    const std::uint64_t blocks =
        p.delivery.per_second(now_us) * queue_milliseconds / 1000 / block_size + 1;
    return static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(blocks, min_queue_depth, std::max(p.reqq, min_queue_depth)));
}

void per_peer_work() {
    grant_uploads();
    exchange_peers();
    // While HTTP clients stream files, only the torrents they read are served. A client whose
    // request has not formed holds back nothing: anyone (a web page among them) can open
    // connections and never finish them.
    std::set<kelvara::torrent*> read;
    for (kelvara::torrent* t : torrents)
        if (read_by_client(*t)) read.insert(t);
    request_index index;
    pass_index = &index;
    struct clear_index {
        ~clear_index() { pass_index = nullptr; }
    } clear;
    const std::vector<peer*> peers = all_peers;
    for (std::size_t i = 0; i < peers.size(); ++i) {
        peer* p = peers[i];
        // A step may end a peer (a failed send does not, but stay safe): skip the departed.
        // While the list is as it was, each peer is still in its place.
        if (all_peers.size() != peers.size() || all_peers[i] != p) {
            if (std::find(all_peers.begin(), all_peers.end(), p) == all_peers.end()) continue;
            index = request_index{};  // made again, without the departed
        }
        if (!p->connected || !p->torrent) continue;
        if (!read.empty() && !read.count(p->torrent)) continue;
        if (piece_count(*p->torrent) != 0) {
            if (p->peer_pieces.empty() || (p->am_interested && p->peer_choking)) continue;
            request_blocks(*p);
        } else {
            metadata_step(*p);
        }
    }
}

}  // namespace kelvara
