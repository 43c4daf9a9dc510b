#include "peer/candidates.h"

#include <algorithm>
#include <cstring>

namespace kelvara {

void add_peers(torrent& t, std::string_view compact) {
    for (std::size_t at = 0; at + 6 <= compact.size(); at += 6) {
        peer_endpoint entry{};
        std::memcpy(&entry.address, compact.data() + at, 4);
        std::memcpy(&entry.port, compact.data() + at + 4, 2);
        std::erase_if(t.candidates,
                      [&](const peer_endpoint& c) { return c.address == entry.address; });
        t.candidates.push_back(entry);
    }
    if (t.candidates.size() > max_candidates) t.candidates.resize(max_candidates);
}

}  // namespace kelvara
