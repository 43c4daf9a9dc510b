#include "tracker/tracker_list.h"

#include <arpa/inet.h>

#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <string_view>

#include "engine/pump.h"
#include "torrent/torrent.h"
#include "tracker/http_tracker.h"
#include "tracker/https_tracker.h"
#include "tracker/udp_tracker.h"

namespace kelvara {

std::vector<tracker_entry*> tracker_list;

namespace {

std::map<const torrent*, std::size_t> in_flight;

// Entries live until the process ends; this owns them, `tracker_list` only refers to them.
std::vector<std::unique_ptr<tracker_entry>> entries;

void parse_url(tracker_entry& e, std::string_view url) {
    std::string_view rest = url;
    if (std::size_t at = url.find("://"); at != std::string_view::npos) {
        e.scheme = url.substr(0, at + 3);
        rest = url.substr(at + 3);
    } else {
        e.scheme = "http://";
    }

    std::size_t colon = rest.find(':');
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) slash = rest.size();
    if (colon != std::string_view::npos) {
        e.host = rest.substr(0, colon);
        e.port = 0;
        for (std::size_t i = colon + 1; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i)
            e.port = e.port * 10 + static_cast<std::uint32_t>(rest[i] - '0');
    } else {
        e.host = rest.substr(0, slash);
        e.port = 80;
    }
    e.path = slash < rest.size() ? rest.substr(slash) : "/";
}

}  // namespace

announce_slot::announce_slot(const torrent& t) : owner_(&t) {
    ++in_flight[owner_];
}

announce_slot::~announce_slot() {
    auto it = in_flight.find(owner_);
    if (it != in_flight.end() && --it->second == 0) in_flight.erase(it);
}

std::size_t announces_in_flight(const torrent& t) {
    auto it = in_flight.find(&t);
    return it == in_flight.end() ? 0 : it->second;
}

tracker_entry& add_tracker(torrent& t, const std::string& url) {
    auto& e = *entries.emplace_back(std::make_unique<tracker_entry>());
    e.owner = &t;
    e.url = url;
    tracker_list.push_back(&e);
    parse_url(e, url.c_str());
    return e;
}

void announce(tracker_entry& e) {
    std::cout << "announce(" << e.scheme << e.host << ":" << e.port << e.path << ")" << '\n';
    auto port = static_cast<std::uint16_t>(e.port);
    try {
        if (e.scheme == "http://") {
            http_announce(*e.owner, e.host, port, e.path,
                          std::make_shared<announce_slot>(*e.owner));
        } else if (e.scheme == "https://") {
            https_announce(e, std::make_shared<announce_slot>(*e.owner));
        } else if (e.scheme == "udp://") {
            get_udp_tracker().send_connect(*e.owner, e.host, htons(port),
                                           std::make_shared<announce_slot>(*e.owner));
        }
    } catch (const std::exception& error) {
        std::cout.flush();
        std::cerr << error.what() << std::endl;
    }
}

void announce_due(std::int64_t now) {
    // By index, so that an entry added while announcing (the list only grows) is safe to reach.
    for (std::size_t i = 0; i < tracker_list.size(); ++i) {
        tracker_entry& e = *tracker_list[i];
        if (e.next_announce < now && announces_in_flight(*e.owner) < max_announces_in_flight) {
            e.next_announce = now + announce_interval;
            announce(e);
        }
    }
}

void take_tracker_urls() {
    // How many of each torrent's URLs have entries.
    static std::map<const torrent*, std::size_t> taken;
    for (torrent* t : torrents) {
        std::size_t& n = taken[t];
        for (; n < t->tracker_urls.size(); ++n)
            add_tracker(*t, t->tracker_urls[n]);
    }
}

void announce_trackers() {
    const std::int64_t now = pump_clock();
    expire_http_announces(now);
    if (udp_tracker* udp = existing_udp_tracker()) udp->expire(now);
    take_tracker_urls();
    announce_due(now);
}

}  // namespace kelvara
