// Block requesting for streaming: a circular scan from the piece the HTTP clients need, the
// last piece of a file early, and each peer's requests kept sequential.
#include <algorithm>
#include <iostream>
#include <set>

#include "engine/address.h"
#include "engine/clock.h"
#include "peer/extension.h"
#include "peer/peer.h"
#include "peer/upload_limit.h"
#include "torrent/storage.h"
#include "torrent/verify.h"

namespace kelvara {

namespace {

constexpr std::uint32_t request_budget = 50;

// A peer serves its requests in order, so a request made now waits behind every one already
// queued there: a peer is asked for no more than it delivers in half a second (at least a few
// blocks), so that a piece a player needs next is not stuck behind many megabytes of others.
constexpr std::uint64_t queue_milliseconds = 500;
constexpr std::uint32_t min_queue_depth = 16;

std::uint32_t queue_depth(const peer& p) {
    const std::int64_t elapsed = std::max<std::int64_t>(1, wall_clock() - p.created);
    const std::uint64_t blocks = std::uint64_t{p.bytes_received} * queue_milliseconds / 1000 /
                                     static_cast<std::uint64_t>(elapsed) / block_size +
                                 1;
    return static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(blocks, min_queue_depth, std::max(p.reqq, min_queue_depth)));
}

// How long a peer takes to deliver what it has been asked for, at the rate it has delivered so
// far: never less than a few seconds, and never so long that a peer gone silent keeps its
// blocks from the others for good.
constexpr std::int64_t min_delivery_seconds = 3;
constexpr std::int64_t max_delivery_seconds = 20;

std::int64_t delivery_seconds(const peer& p) {
    const std::int64_t elapsed = std::max<std::int64_t>(1, wall_clock() - p.created);
    const std::uint64_t rate =
        std::uint64_t{p.bytes_received} / static_cast<std::uint64_t>(elapsed) + 1;
    const std::uint64_t queued = std::uint64_t{p.outstanding.size()} * block_size;
    const std::uint64_t seconds = std::min<std::uint64_t>(queued / rate + 1, max_delivery_seconds);
    return std::max(min_delivery_seconds, static_cast<std::int64_t>(seconds));
}

// Every block of the piece has arrived or is outstanding at some peer of the torrent.
bool asked_for(kelvara::torrent& t, std::uint32_t idx) {
    const std::uint32_t size = piece_size(t, idx);
    auto received = t.received_blocks.find(idx);
    for (std::uint32_t offset = 0; offset < size; offset += block_size) {
        if (received != t.received_blocks.end() && received->second.count(offset)) continue;
        const block_key key{static_cast<std::int32_t>(idx), offset};
        if (std::none_of(all_peers.begin(), all_peers.end(), [&](const peer* other) {
                return other->torrent == &t && other->outstanding.count(key);
            }))
            return false;
    }
    return true;
}

std::uint32_t start_piece(peer& p) {
    kelvara::torrent& t = *p.torrent;
    const std::uint32_t n = piece_count(t);
    std::uint32_t s = t.stream_piece;
    // A piece wanted now: a file's last piece, fetched early, or the piece a client waits for.
    // The scan starts there even while requests are outstanding; it skips the blocks already
    // asked of this peer and so still goes on sequentially after them.
    bool wanted_now = false;
    const metainfo& info = info_of(t);
    const std::uint64_t piece_length = info.piece_length;
    // The piece a client reads and does not have yet goes ahead of everything until all of its
    // blocks are asked for: after a seek the player waits for nothing else.
    const bool client_waits = s < n && read_by_client(t) && !has_piece(t, s);
    if (client_waits && !asked_for(t, s)) {
        wanted_now = true;
    } else if (info.multi_file) {
        // The last piece of every file comes early: players read a file's end first. (Not of a
        // file that storage refused: that piece never comes.)
        for (const metainfo_file& f : info.files) {
            if (f.length == 0) continue;
            const auto k = static_cast<std::uint32_t>((f.offset + f.length - 1) / piece_length);
            if (!has_piece(t, k) && piece_storable(t, k)) {
                s = k;
                wanted_now = true;
                break;
            }
        }
    } else if (s < n && (has_piece(t, s) || asked_for(t, s)) && !has_piece(t, n - 1)) {
        // Once the stream's piece is on its way, the last piece comes next.
        s = n - 1;
        wanted_now = true;
    }
    if (!wanted_now && client_waits) wanted_now = true;
    if (!p.outstanding.empty() && !wanted_now)
        s = static_cast<std::uint32_t>(p.outstanding.rbegin()->first.index);
    return s;
}

void request_blocks(peer& p) {
    kelvara::torrent& t = *p.torrent;
    const std::uint32_t n = piece_count(t);
    const auto q = static_cast<std::uint32_t>(p.outstanding.size());
    const std::uint32_t limit = std::min(p.reqq, queue_depth(p));
    // A queue of no more than 50 requests is filled to its limit, without a margin.
    const std::uint32_t margin = limit > request_budget ? request_budget : 0;
    if (q >= limit - margin) return;
    std::cout << address_text(p.remote_address) << ": " << q << "/" << p.reqq << " in queue "
              << '\n';
    const std::uint32_t s = start_piece(p);
    std::uint32_t budget = std::min(limit - q, request_budget);

    // Each candidate block with the latest time another peer was asked for it (0: never).
    std::vector<std::pair<block_key, std::int64_t>> candidates;
    // The other peers' outstanding requests, walked alongside the offsets of a piece: its
    // blocks come in key order, and so do the entries of each map.
    // Requests made before `overdue_before` have had their peer's whole delivery time.
    struct other_requests {
        std::map<block_key, std::int64_t>::const_iterator asked, end;
        std::int64_t overdue_before;
    };
    std::vector<other_requests> others;
    // A block another peer holds, asked within its delivery time, waits for it: asking it of
    // both would fetch it twice.
    std::vector<std::pair<block_key, std::int64_t>> held_blocks;
    std::uint32_t fresh = 0;
    const std::int64_t now = wall_clock();
    const std::uint32_t room = budget;
    for (std::uint32_t j = 0; j < n && budget > 0; ++j) {
        const std::uint32_t idx = static_cast<std::uint32_t>(s + j) % n;
        // (has_piece looks at the files a piece touches: after it, storage knows whether it
        // can keep the piece at all, but for a file it cannot make, found when first written.)
        if (idx >= p.peer_pieces.size() || !p.peer_pieces[idx] || has_piece(t, idx) ||
            !piece_storable(t, idx))
            continue;
        if (!p.am_interested) {
            // Requests follow once the peer has unchoked us.
            p.send_bytes(std::string("\0\0\0\1\2", 5));
            p.am_interested = 1;
            return;
        }
        const std::uint32_t size = piece_size(t, idx);
        auto received = t.received_blocks.find(idx);
        others.clear();
        for (const peer* other : all_peers)
            if (other != &p && other->torrent == &t)
                others.push_back(
                    {other->outstanding.lower_bound({static_cast<std::int32_t>(idx), 0}),
                     other->outstanding.end(), now - delivery_seconds(*other)});
        for (std::uint32_t offset = 0; offset < size && budget > 0; offset += block_size) {
            const block_key key{static_cast<std::int32_t>(idx), offset};
            if ((received != t.received_blocks.end() && received->second.count(offset)) ||
                p.outstanding.count(key))
                continue;
            std::int64_t latest = 0;
            bool held = false;  // by a peer that may still deliver it in time
            for (other_requests& o : others) {
                while (o.asked != o.end && o.asked->first < key)
                    ++o.asked;
                if (o.asked != o.end && o.asked->first == key) {
                    latest = std::max(latest, o.asked->second);
                    held = held || o.asked->second > o.overdue_before;
                }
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
    std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second < b.second : a.first < b.first;
    });
    if (candidates.size() > room) candidates.resize(room);
    for (const auto& [key, time] : candidates) {
        if (time != 0)
            std::cout << "requesting block #" << key.index << "." << key.offset / block_size
                      << " last requested " << now - time << " seconds ago" << '\n';
        p.send_request(static_cast<std::uint32_t>(key.index), key.offset);
        p.outstanding[key] = now;
    }
}

}  // namespace

void per_peer_work() {
    grant_uploads();
    // While HTTP clients stream files, only the torrents they read are served. A client whose
    // request has not formed holds back nothing: anyone (a web page among them) can open
    // connections and never finish them.
    std::set<kelvara::torrent*> read;
    for (kelvara::torrent* t : torrents)
        if (read_by_client(*t)) read.insert(t);
    std::vector<peer*> peers = all_peers;
    for (peer* p : peers) {
        // A step may end a peer (a failed send does not, but stay safe): skip the departed.
        if (std::find(all_peers.begin(), all_peers.end(), p) == all_peers.end()) continue;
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
