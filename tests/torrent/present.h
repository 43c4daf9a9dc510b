// Sets what a test torrent's pieces are known to be, as if hashed: present where the bit is set,
// unknown elsewhere (nothing received, written or announced).
#pragma once

#include <set>
#include <vector>

#include "torrent/torrent.h"

namespace kelvara {

inline void set_present(torrent& t, const std::vector<bool>& bits) {
    t.pieces.reset(static_cast<std::uint32_t>(bits.size()));
    for (std::uint32_t i = 0; i < bits.size(); ++i)
        if (bits[i]) t.pieces.settle(i, true);
}

// The pieces known to be missing.
inline std::set<std::uint32_t> missing_pieces(const torrent& t) {
    std::set<std::uint32_t> out;
    for (std::uint32_t i = 0; i < t.pieces.count(); ++i)
        if (t.pieces.missing(i)) out.insert(i);
    return out;
}

// Every missing piece unknown again, to be hashed when next asked.
inline void recheck_all(torrent& t) {
    for (std::uint32_t i = 0; i < t.pieces.count(); ++i)
        t.pieces.recheck(i);
}

}  // namespace kelvara
