#include "peer/candidates.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <set>
#include <string>

#include "engine/address.h"

namespace kelvara {

namespace {

std::uint32_t arrivals = 0;

// Sources whose refused entries have been reported. Bounded: once it is full, sources are
// reported again.
std::set<std::uint64_t> reported_sources;
constexpr std::size_t max_reported_sources = 4096;

// The entry to give up for a newcomer, among those `eligible` picks: dialled and never reached
// first, then never dialled, then any; the oldest of its kind.
template <typename Pick>
std::vector<peer_endpoint>::iterator victim(std::vector<peer_endpoint>& list, Pick eligible) {
    auto rank = [](const peer_endpoint& c) { return c.reached ? 2 : c.tried ? 0 : 1; };
    auto best = list.end();
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (!eligible(*it)) continue;
        if (best == list.end() || rank(*it) < rank(*best) ||
            (rank(*it) == rank(*best) && it->added < best->added))
            best = it;
    }
    return best;
}

void report(const peer_source& from, std::size_t refused, const std::string& examples) {
    if (refused == 0) return;
    if (reported_sources.size() >= max_reported_sources) reported_sources.clear();
    if (!reported_sources.insert(from.key()).second) return;
    std::cout.flush();
    std::cerr << "add_peers: " << refused << " address" << (refused == 1 ? "" : "es") << " from "
              << from.name() << " not taken: " << examples << std::endl;
}

// Entries of `width` bytes: the address (4 or 16 bytes), then the port.
void add_compact(torrent& t, std::string_view compact, std::size_t width, const peer_source& from) {
    const std::uint64_t source = from.key();
    std::vector<peer_endpoint>& list = t.candidates;
    std::size_t taken = 0, refused = 0;
    std::string examples;
    for (std::size_t at = 0; at + width <= compact.size() && taken < max_peers_per_message;
         at += width) {
        peer_endpoint entry{};
        if (width == 6) {
            std::uint32_t v4;
            std::memcpy(&v4, compact.data() + at, 4);
            entry.address = v4;
        } else {
            entry.address = ip_address::from_bytes(compact.data() + at);
        }
        std::memcpy(&entry.port, compact.data() + at + width - 2, 2);
        if (const char* why = refusal(entry.address, entry.port, from)) {
            // The first three are named, the rest counted.
            if (++refused <= 3)
                examples += (refused > 1 ? ", " : "") + endpoint_text(entry.address, entry.port) +
                            " (" + why + ")";
            else if (refused == 4)
                examples += ", ...";
            continue;
        }
        if (auto listed = std::find(list.begin(), list.end(), static_cast<peer_address&>(entry));
            listed != list.end()) {
            entry.failures = listed->failures;
            entry.retry_at = listed->retry_at;
            entry.seed = listed->seed;
            list.erase(listed);
        }
        const auto from_source = static_cast<std::size_t>(std::count_if(
            list.begin(), list.end(), [&](const peer_endpoint& c) { return c.source == source; }));
        if (from_source >= max_candidates_per_source)
            list.erase(victim(list, [&](const peer_endpoint& c) { return c.source == source; }));
        else if (list.size() >= max_candidates)
            list.erase(victim(list, [](const peer_endpoint&) { return true; }));
        entry.source = source;
        entry.added = ++arrivals;
        list.push_back(entry);
        ++taken;
    }
    report(from, refused, examples);
}

}  // namespace

void add_peers(torrent& t, std::string_view compact, const peer_source& from) {
    add_compact(t, compact, 6, from);
}

void add_peers6(torrent& t, std::string_view compact, const peer_source& from) {
    add_compact(t, compact, 18, from);
}

void candidate_ended(torrent& t, const peer_address& to, bool reached, bool seed,
                     std::int64_t now) {
    auto c = std::find(t.candidates.begin(), t.candidates.end(), to);
    if (c == t.candidates.end()) return;
    if (seed) c->seed = true;
    if (reached) {
        c->failures = 0;
        c->retry_at = 0;
        return;
    }
    if (++c->failures >= max_candidate_failures) {
        t.candidates.erase(c);
        return;
    }
    c->retry_at = now + candidate_wait(c->failures);
}

void note_seed(torrent& t, const peer_address& to) {
    auto c = std::find(t.candidates.begin(), t.candidates.end(), to);
    if (c != t.candidates.end()) c->seed = true;
}

}  // namespace kelvara
