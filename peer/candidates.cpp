#include "peer/candidates.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "peer/peer_acceptor.h"

namespace kelvara {

namespace {

// Trackers (this process's own tracker answer among them) list this process too: a loopback
// address with our listening port can only be ourselves.
bool is_self(const peer_endpoint& e) {
    const std::uint16_t own = listen_port_if_listening();
    return own != 0 && (ntohl(e.address) >> 24) == 127 && ntohs(e.port) == own;
}

}  // namespace

void add_peers(torrent& t, std::string_view compact) {
    for (std::size_t at = 0; at + 6 <= compact.size(); at += 6) {
        peer_endpoint entry{};
        std::memcpy(&entry.address, compact.data() + at, 4);
        std::memcpy(&entry.port, compact.data() + at + 4, 2);
        // Never a candidate: it would take one of the connect step's tries every time round,
        // and replace a real peer listed at the same address.
        if (is_self(entry)) continue;
        std::erase_if(t.candidates,
                      [&](const peer_endpoint& c) { return c.address == entry.address; });
        t.candidates.push_back(entry);
    }
    if (t.candidates.size() > max_candidates) t.candidates.resize(max_candidates);
}

}  // namespace kelvara
