#include "torrent/torrent.h"

#include <algorithm>

namespace kelvara {

std::vector<torrent*> torrents;

torrent* find_torrent(const digest& info_hash) {
    auto it = std::find_if(torrents.begin(), torrents.end(),
                           [&](torrent* t) { return t->info_hash == info_hash; });
    return it == torrents.end() ? nullptr : *it;
}

bool metadata_verified(torrent& t) {
    if (t.metadata_changed) {
        t.metadata_matched = !t.metadata.empty() && sha1_string(t.metadata) == t.info_hash;
        t.metadata_changed = false;
    }
    return t.metadata_matched;
}

const metainfo& info_of(torrent& t) {
    if (t.pieces.count() == 0) {
        t.info = make_metainfo(bdecode(t.metadata));
        t.pieces.reset(t.info.piece_count());
    }
    return t.info;
}

}  // namespace kelvara
