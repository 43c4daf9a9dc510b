#include "tracker/tracker_list.h"

#include <arpa/inet.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string_view>

#include "engine/pump.h"
#include "engine/resolver.h"
#include "peer/peer.h"
#include "torrent/storage.h"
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

// Entries announced while their torrent's check of stored data ran. Once the check is done and
// has found pieces, each goes once more at once: its tracker hears that there is something to
// give, and this side hears of the leechers that announced meanwhile, and dials them.
std::set<const tracker_entry*> announced_in_check;

bool checking(const torrent& t) {
    return t.check.at == piece_check::phase::file_starts ||
           t.check.at == piece_check::phase::every_piece;
}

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

std::int64_t regular_interval(const tracker_entry& e) {
    const std::int64_t wanted =
        std::max(e.interval ? e.interval : announce_interval, e.min_interval);
    return std::clamp(wanted, shortest_announce_interval, announce_interval);
}

std::int64_t lonely_interval(const tracker_entry& e) {
    return std::clamp(e.min_interval, shortest_announce_interval, announce_interval);
}

void tracker_answered(tracker_entry& e, std::int64_t interval, std::int64_t min_interval) {
    e.interval = std::max<std::int64_t>(interval, 0);
    e.min_interval = std::max<std::int64_t>(min_interval, 0);
    e.answered = true;
    if (e.last_announce) e.next_announce = e.last_announce + regular_interval(e);
}

bool torrent_complete(const torrent& t) {
    return t.pieces.complete();
}

announce_figures figures_of(torrent& t) {
    announce_figures figures{t.uploaded, t.downloaded, 0};
    if (torrent_complete(t)) return figures;
    if (t.pieces.count() == 0 || t.metadata.empty()) {
        figures.left = unknown_left;
        return figures;
    }
    for (std::uint32_t piece = 0; piece < piece_count(t); ++piece)
        if (!t.pieces.present(piece)) figures.left += piece_size(t, piece);
    return figures;
}

void announce(tracker_entry& e, std::int64_t now, announce_event event) {
    if (checking(*e.owner))
        announced_in_check.insert(&e);
    else
        announced_in_check.erase(&e);
    e.last_announce = now;
    e.next_announce = now + regular_interval(e);
    e.told_incomplete = !torrent_complete(*e.owner);
    std::cout << "announce(" << e.scheme << e.host << ":" << e.port << e.path << ")" << '\n';
    auto port = static_cast<std::uint16_t>(e.port);
    const announce_options options{&e, event};
    try {
        if (e.scheme == "http://") {
            http_announce(*e.owner, e.host, port, e.path, std::make_shared<announce_slot>(*e.owner),
                          options);
        } else if (e.scheme == "https://") {
            https_announce(e, std::make_shared<announce_slot>(*e.owner), options);
        } else if (e.scheme == "udp://") {
            get_udp_tracker().send_connect(*e.owner, e.host, htons(port),
                                           std::make_shared<announce_slot>(*e.owner), options);
        }
    } catch (const std::exception& error) {
        std::cout.flush();
        std::cerr << error.what() << std::endl;
    }
}

namespace {

bool has_peer(const torrent& t) {
    return std::any_of(all_peers.begin(), all_peers.end(),
                       [&](const peer* p) { return p->torrent == &t && p->past_handshake(); });
}

}  // namespace

void announce_due(std::int64_t now) {
    // Per pass, each torrent's state is looked at once.
    struct torrent_state {
        bool has_peer, complete, received;
    };
    std::map<const torrent*, torrent_state> looked;
    auto state = [&](const torrent& t) {
        auto [it, fresh] = looked.try_emplace(&t);
        if (fresh) it->second = {has_peer(t), torrent_complete(t), t.pieces.any_written()};
        return it->second;
    };
    // By index, so that an entry added while announcing (the list only grows) is safe to reach.
    for (std::size_t i = 0; i < tracker_list.size(); ++i) {
        tracker_entry& e = *tracker_list[i];
        if (announces_in_flight(*e.owner) >= max_announces_in_flight) continue;
        // An announce that corrects what the tracker heard goes once the last one has ended:
        // sent beside it, it could reach the tracker first and be overwritten.
        const bool settled = announces_in_flight(*e.owner) == 0;
        if (settled && announced_in_check.count(&e) && !checking(*e.owner)) {
            announced_in_check.erase(&e);
            if (e.owner->pieces.present_count() != 0) {
                announce(e, now);
                continue;
            }
        }
        if (e.answered && !e.completed_sent && state(*e.owner).complete &&
            state(*e.owner).received) {
            e.completed_sent = true;
            announce(e, now, announce_event::completed);
            continue;
        }
        // Found complete in storage after the tracker heard otherwise.
        if (settled && e.answered && e.told_incomplete && state(*e.owner).complete &&
            !state(*e.owner).received) {
            announce(e, now);
            continue;
        }
        const bool lonely = e.last_announce && now > e.last_announce + lonely_interval(e) &&
                            !state(*e.owner).has_peer;
        if (e.next_announce < now || lonely) announce(e, now);
    }
}

void announce_stopped(std::int64_t budget_ms) {
    const std::int64_t now = pump_clock();
    for (std::size_t i = 0; i < tracker_list.size(); ++i)
        if (tracker_list[i]->answered) announce(*tracker_list[i], now, announce_event::stopped);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget_ms);
    while (!in_flight.empty() && std::chrono::steady_clock::now() < end) {
        deliver_lookups();
        poll_sockets();
        ::poll(nullptr, 0, 10);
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
