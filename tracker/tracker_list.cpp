#include "tracker/tracker_list.h"

#include <memory>

namespace kelvara {

std::vector<tracker_entry*> tracker_list;

namespace {
// Entries live until the process ends; this owns them, `tracker_list` only refers to them.
std::vector<std::unique_ptr<tracker_entry>> entries;
}  // namespace

void add_tracker(torrent& t, const std::string& url) {
    entries.push_back(std::make_unique<tracker_entry>(tracker_entry{&t, url}));
    tracker_list.push_back(entries.back().get());
}

}  // namespace kelvara
