// The live peers, the once-a-second connection policy and per-torrent rates.
#include <algorithm>
#include <iostream>
#include <set>
#include <utility>

#include "engine/address.h"
#include "engine/clock.h"
#include "peer/address_filter.h"
#include "peer/candidates.h"
#include "peer/magnet_peers.h"
#include "peer/peer.h"
#include "peer/trust.h"

namespace kelvara {

std::vector<peer*> all_peers;

std::pair<std::uint64_t, std::uint64_t> torrent_rates(kelvara::torrent& t) {
    // 64-bit sums: the bytes of a few connections pass 4 GiB within the hour.
    std::uint64_t up = 0, down = 0;
    std::int64_t earliest = 2147483647;
    for (peer* p : all_peers) {
        if (p->torrent != &t) continue;
        up += p->bytes_sent;
        down += p->bytes_received;
        earliest = std::min(earliest, p->created);
    }
    const std::int64_t now = wall_clock();
    const std::uint64_t elapsed = now > earliest ? static_cast<std::uint64_t>(now - earliest) : 1;
    return {up / elapsed, down / elapsed};
}

void connect_peers() {
    end_slow_handshakes();
    // The endpoints this process has dialled and still holds a connection to (for any
    // torrent), and those connected per torrent. A peer that dialled in is known only by the
    // port it dialled from, not by its listening one: it holds back no candidate.
    std::set<std::pair<ip_address, std::uint16_t>> dialled;
    std::set<std::pair<const kelvara::torrent*, std::pair<ip_address, std::uint16_t>>> reached;
    for (peer* p : all_peers) {
        if (!p->dialled_port || !p->torrent) continue;
        dialled.insert({p->remote_address, p->dialled_port});
        if (p->connected) reached.insert({p->torrent, {p->remote_address, p->dialled_port}});
    }
    // A peer that dialled in and told its listening port is that endpoint: dialling it too
    // makes a second connection, and the remote keeps one of the two, often the older one with
    // its requests under way.
    for (peer* p : all_peers)
        if (!p->dialled_port && p->torrent && p->listen_port)
            dialled.insert({p->remote_address, p->listen_port});
    const std::int64_t now = wall_clock();
    for (kelvara::torrent* t : torrents) {
        if (!t->magnet_peers.empty()) add_magnet_peers(*t);
        auto key = [&](const peer_endpoint& c) {
            return std::make_pair(static_cast<const kelvara::torrent*>(t),
                                  std::make_pair(c.address, c.port));
        };
        for (peer_endpoint& c : t->candidates)
            if (reached.count(key(c))) c.reached = true;
        // Candidates waiting for a retry are passed over and keep their place; so are the
        // seeders while the torrent has every piece (neither side has anything for the other).
        const bool complete = t->pieces.complete();
        auto dialable = [&](const peer_endpoint& c) {
            return candidate_due(c, now) && !(complete && c.seed);
        };
        std::size_t due = static_cast<std::size_t>(
            std::count_if(t->candidates.begin(), t->candidates.end(), dialable));
        const std::size_t tries = std::min<std::size_t>(due, 3);
        // Each try goes to a source that has had none yet this second, while there is one: a
        // source that listed hundreds of addresses cannot hold back the others for minutes.
        std::set<std::uint64_t> sources_tried;
        for (std::size_t i = 0; i < tries; ++i) {
            auto next = std::find_if(t->candidates.begin(), t->candidates.end(),
                                     [&](const peer_endpoint& c) {
                                         return dialable(c) && !sources_tried.count(c.source);
                                     });
            if (next == t->candidates.end())
                next = std::find_if(t->candidates.begin(), t->candidates.end(), dialable);
            // The list rotates: every candidate tried or skipped goes to the back.
            peer_endpoint c = *next;
            t->candidates.erase(next);
            sources_tried.insert(c.source);
            // A banned peer, or this process reached through another address: the entry goes.
            if (refused_endpoint(c.address, c.port)) continue;
            // Listening ports may have come after the entry (the filter saw it without them).
            const bool skip =
                dialled.count({c.address, c.port}) || is_this_process(c.address, c.port);
            if (!skip) c.tried = true;
            t->candidates.push_back(c);
            if (skip) continue;
            std::cout << "connecting to " << address_text(c.address) << '\n';
            // Without descriptors no other attempt of this second can succeed either.
            if (!dial_peer(*t, c.address, c.port)) return;
        }
    }
}

void drop_peer() {
    end_slow_handshakes();
    std::vector<peer*> peers = all_peers;
    if (peers.empty()) return;
    if (std::any_of(peers.begin(), peers.end(), [](peer* p) { return !p->connected; })) return;
    // The newest connection goes first; of those opened in the same second, the quietest.
    std::stable_sort(peers.begin(), peers.end(), [](peer* a, peer* b) {
        if (a->created != b->created) return a->created > b->created;
        return a->bytes_sent + a->bytes_received < b->bytes_sent + b->bytes_received;
    });
    std::cout << "disconnecting from " << address_text(peers.front()->remote_address) << '\n';
    delete peers.front();
}

}  // namespace kelvara
