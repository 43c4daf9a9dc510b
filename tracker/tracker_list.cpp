#include "tracker/tracker_list.h"

namespace kelvara {

std::vector<tracker_entry*> tracker_list;

void add_tracker(torrent& t, const std::string& url) {
    tracker_list.push_back(new tracker_entry{&t, url});
}

}  // namespace kelvara
