#include "peer/trust.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "engine/address.h"
#include "peer/peer.h"

namespace kelvara {

namespace {

struct record {
    std::uint32_t verified = 0, failed = 0;
};

// The addresses whose blocks went into each piece now in progress, per torrent.
std::map<const torrent*, std::map<std::uint32_t, std::vector<ip_address>>> in_progress;
// The senders of each piece's last failed attempt, until the piece verifies.
std::map<const torrent*, std::map<std::uint32_t, std::vector<ip_address>>> last_failure;
// What each sender's pieces came to. Bounded: when it is full, the senders of no failed
// piece are forgotten first (they are the many good peers; a liar's count stays).
std::map<ip_address, record> records;
constexpr std::size_t max_records = 4096;
// Each ban has cost its peer several pieces of data: the set grows with traffic only.
std::set<ip_address> banned;
std::set<std::pair<ip_address, std::uint16_t>> self_endpoints;
constexpr std::size_t max_self_endpoints = 64;

record& record_of(const ip_address& address) {
    if (records.size() >= max_records && !records.count(address)) {
        std::erase_if(records, [](const auto& e) { return e.second.failed == 0; });
        if (records.size() >= max_records) records.erase(records.begin());
    }
    return records[address];
}

bool contains(const std::vector<ip_address>& list, const ip_address& address) {
    return std::find(list.begin(), list.end(), address) != list.end();
}

// Writes the line, forgets the address as a candidate and ends its connections but `except`'s.
void ban(const ip_address& address, const record& r, const peer* except) {
    banned.insert(address);
    std::cout.flush();
    std::cerr << address_text(address) << ": banned: " << r.failed << " pieces it sent to failed "
              << "their check, " << r.verified << " verified" << std::endl;
    for (torrent* t : torrents)
        std::erase_if(t->candidates,
                      [&address](const peer_endpoint& c) { return c.address == address; });
    const std::vector<peer*> peers = all_peers;
    for (peer* p : peers)
        if (p != except && p->remote_address == address &&
            std::find(all_peers.begin(), all_peers.end(), p) != all_peers.end())
            delete p;
}

}  // namespace

void note_block_source(torrent& t, std::uint32_t piece, const ip_address& address) {
    std::vector<ip_address>& senders = in_progress[&t][piece];
    if (!contains(senders, address)) senders.push_back(address);
}

bool judge_piece(torrent& t, std::uint32_t piece, bool verified, const peer* except) {
    auto pieces = in_progress.find(&t);
    if (pieces == in_progress.end()) return false;
    auto entry = pieces->second.find(piece);
    if (entry == pieces->second.end()) return false;
    const std::vector<ip_address> senders = std::move(entry->second);
    pieces->second.erase(entry);
    if (verified) {
        last_failure[&t].erase(piece);
        for (const ip_address& a : senders)
            ++record_of(a).verified;
        return false;
    }
    last_failure[&t][piece] = senders;
    bool except_banned = false;
    for (const ip_address& a : senders) {
        record& r = record_of(a);
        ++r.failed;
        if (banned.count(a) || r.failed < ban_failures || r.failed <= ban_ratio * r.verified)
            continue;
        ++t.bans;
        ban(a, r, except);
        if (except && except->remote_address == a) except_banned = true;
    }
    return except_banned;
}

bool leave_failed_piece(const peer& p, std::uint32_t piece) {
    auto pieces = last_failure.find(p.torrent);
    if (pieces == last_failure.end()) return false;
    auto entry = pieces->second.find(piece);
    if (entry == pieces->second.end() || !contains(entry->second, p.remote_address)) return false;
    return std::any_of(all_peers.begin(), all_peers.end(), [&](const peer* other) {
        return other->torrent == p.torrent && other->connected &&
               !contains(entry->second, other->remote_address) &&
               piece < other->peer_pieces.size() && other->peer_pieces[piece];
    });
}

bool banned_address(const ip_address& address) {
    return banned.count(address) != 0;
}

void note_self_endpoint(const ip_address& address, std::uint16_t port) {
    if (self_endpoints.size() >= max_self_endpoints) self_endpoints.erase(self_endpoints.begin());
    self_endpoints.insert({address, port});
    for (torrent* t : torrents)
        std::erase_if(t->candidates, [&](const peer_endpoint& c) {
            return c.address == address && c.port == port;
        });
}

bool refused_endpoint(const ip_address& address, std::uint16_t port) {
    return banned.count(address) || self_endpoints.count({address, port});
}

}  // namespace kelvara
