// The live peers, the once-a-second connection policy and per-torrent rates.
#include <algorithm>
#include <iostream>
#include <set>

#include "engine/address.h"
#include "engine/clock.h"
#include "peer/peer.h"

namespace kelvara {

std::vector<peer*> all_peers;

std::pair<std::uint32_t, std::uint32_t> torrent_rates(kelvara::torrent& t) {
    std::uint32_t up = 0, down = 0;
    std::int64_t earliest = 2147483647;
    for (peer* p : all_peers) {
        if (p->torrent != &t) continue;
        up += p->bytes_sent;
        down += p->bytes_received;
        earliest = std::min(earliest, p->created);
    }
    auto elapsed = static_cast<std::uint32_t>(static_cast<std::uint32_t>(wall_clock()) -
                                              static_cast<std::uint32_t>(earliest));
    if (elapsed == 0) elapsed = 1;
    return {up / elapsed, down / elapsed};
}

void connect_peers() {
    std::set<std::uint32_t> connected_addresses;
    for (peer* p : all_peers)
        connected_addresses.insert(p->remote_address);
    for (kelvara::torrent* t : torrents) {
        const std::size_t tries = std::min<std::size_t>(t->candidates.size(), 3);
        for (std::size_t i = 0; i < tries; ++i) {
            // The list rotates: every candidate tried or skipped goes to the back.
            peer_endpoint c = t->candidates.front();
            t->candidates.erase(t->candidates.begin());
            t->candidates.push_back(c);
            if (connected_addresses.count(c.address)) continue;
            std::cout << "connecting to " << address_text(c.address) << '\n';
            new peer(*t, c.address, c.port);
        }
    }
}

void drop_peer() {
    std::vector<peer*> peers = all_peers;
    if (peers.empty()) return;
    if (std::any_of(peers.begin(), peers.end(), [](peer* p) { return !p->connected; })) return;
    // The newest connection goes first; of those opened in the same second, the quietest.
    std::stable_sort(peers.begin(), peers.end(), [](peer* a, peer* b) {
        if (a->created != b->created) return a->created > b->created;
        return static_cast<std::uint32_t>(a->bytes_sent + a->bytes_received) <
               static_cast<std::uint32_t>(b->bytes_sent + b->bytes_received);
    });
    std::cout << "disconnecting from " << address_text(peers.front()->remote_address) << '\n';
    delete peers.front();
}

}  // namespace kelvara
