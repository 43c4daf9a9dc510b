#include "torrent/torrent.h"

#include <algorithm>

namespace kelvara {

std::vector<torrent*> torrents;

torrent* find_torrent(const digest& info_hash) {
    auto it = std::find_if(torrents.begin(), torrents.end(),
                           [&](torrent* t) { return t->info_hash == info_hash; });
    return it == torrents.end() ? nullptr : *it;
}

bvalue& info_dict(torrent& t) {
    if (!t.info.dict.empty()) return t.info;
    t.info = bdecode(t.metadata);
    t.have.resize(t.info.lookup("pieces").text.size() / 20);
    return t.info;
}

}  // namespace kelvara
