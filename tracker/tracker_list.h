// The tracker list: one entry per tracker URL of every torrent, announced when due.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvara {

struct torrent;

struct tracker_entry {
    torrent* owner;
    std::string url;
};

// Every tracker entry in order of addition. Entries are never removed.
extern std::vector<tracker_entry*> tracker_list;

// A tracker URL of a torrent, as the metainfo or magnet link names it; any text is accepted.
void add_tracker(torrent& t, const std::string& url);

}  // namespace kelvara
