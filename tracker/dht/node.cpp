#include "tracker/dht/node.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace kelvara::dht {

namespace {

bool loopback(std::uint32_t address) {
    return (ntohl(address) >> 24) == 127;
}

bool loopback(const endpoint& e) {
    if (!e.v6) return loopback(e.address);
    static const std::array<std::uint8_t, 16> one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return e.address6 == one;
}

}  // namespace

node::node(const node_id& own, send_function send) : table(own), send_(std::move(send)) {
    table.is_self = [this](const endpoint& e) { return is_self(e); };
}

bool node::is_self(const endpoint& e) const {
    if (own_port_ == 0 || ntohs(e.port) != own_port_) return false;
    if (e.v6) return loopback(e);
    return loopback(e.address) || (external_address_ != 0 && e.address == external_address_);
}

bool node::from_loopback_ok(const endpoint& e, const endpoint& from) const {
    // A node out there has no business sending this side to its own machine's services.
    return usable_endpoint(e) && (!loopback(e) || loopback(from));
}

bool node::acceptable(const endpoint& e, const endpoint& from) const {
    return e.v6 == v6 && !is_self(e) && from_loopback_ok(e, from);
}

std::string node::new_transaction() {
    for (;;) {
        std::uint16_t n = next_transaction_++;
        std::string t{static_cast<char>(n >> 8), static_cast<char>(n & 0xff)};
        if (!pending_.count(t)) return t;
    }
}

bool node::send_query(const endpoint& to, const std::string& transaction, const std::string& bytes,
                      std::uint32_t lookup, std::int64_t now) {
    if (pending_.size() >= max_pending_queries) return false;
    pending_[transaction] = {to, now, lookup};
    ++counters.sent;
    send_(to, bytes);
    return true;
}

bool node::pinged_lately(const endpoint& at) const {
    return std::any_of(pending_.begin(), pending_.end(),
                       [&](const auto& p) { return p.second.to == at; });
}

void node::ping(const endpoint& at, std::int64_t now) {
    if (at.v6 != v6 || !usable_endpoint(at) || is_self(at) || pinged_lately(at)) return;
    std::string t = new_transaction();
    send_query(at, t, ping_query(t, id()), 0, now);
}

void node::contact(const endpoint& at, std::int64_t now) {
    if (now != second_) {
        second_ = now;
        queries_this_second_ = pings_this_second_ = 0;
    }
    if (pings_this_second_ >= max_pings_per_second) return;
    // Its id is unknown until it answers: a node at an address the table knows is no news.
    if (at.v6 != v6 || !usable_endpoint(at) || is_self(at) || table.knows_address(host_of(at)))
        return;
    ++pings_this_second_;
    ping(at, now);
}

void node::answer(const endpoint& to, const std::string& bytes) {
    ++counters.answered;
    send_(to, bytes);
}

bool node::admit(const ip_address& address, std::int64_t now) {
    if (now != second_) {
        second_ = now;
        queries_this_second_ = pings_this_second_ = 0;
    }
    if (queries_this_second_ >= max_queries_per_second) return false;
    auto it = rates_.find(address);
    if (it == rates_.end()) {
        if (rates_.size() >= max_rate_entries) return false;
        it = rates_.emplace(address, rate{now, address_burst}).first;
    }
    rate& r = it->second;
    const std::int64_t refill = (now - r.second) * address_rate;
    r.tokens = static_cast<int>(std::min<std::int64_t>(address_burst, r.tokens + refill));
    r.second = now;
    if (r.tokens <= 0) return false;
    --r.tokens;
    ++queries_this_second_;
    return true;
}

void node::receive(const endpoint& from, std::string_view datagram, std::int64_t now) {
    message m;
    if (const char* why = parse(datagram, m)) {
        ++counters.malformed;
        counters.last_refusal = why;
        return;
    }
    if (m.kind == message_kind::query) {
        on_query(from, m, now);
    } else {
        on_answer(from, m, now);
    }
}

void node::on_query(const endpoint& from, const message& m, std::int64_t now) {
    if (!admit(host_of(from), now)) {
        ++counters.rate_limited;
        return;
    }
    if (m.id == id() || !usable_endpoint(from)) return;
    const node_info sender{m.id, from};
    if (!m.read_only) {
        table.queried(sender, now);
        if (!table.contains(m.id) && table.wants(sender) &&
            pings_this_second_ < max_pings_per_second) {
            ++pings_this_second_;
            ping(from, now);
        }
    }
    const std::string& t = m.transaction;
    if (m.method == "ping") return answer(from, id_response(t, id(), from));
    if (m.method == "find_node") {
        int keys = 0;
        std::vector<node_info> nodes6;
        std::vector<node_info> nodes = nodes_for(m, keys, nodes6);
        return answer(from, nodes_response(t, id(), from, nodes, nodes6, keys));
    }
    if (m.method == "get_peers") {
        std::vector<endpoint> values = store.peers(m.target, now);
        int keys = 0;
        std::vector<node_info> nodes, nodes6;
        if (values.empty()) nodes = nodes_for(m, keys, nodes6);
        return answer(from, get_peers_response(t, id(), from, tokens_.token_for(host_of(from), now),
                                               nodes, values, nodes6, keys ? keys : want_n4));
    }
    if (m.method == "announce_peer") {
        if (!tokens_.valid(m.token, host_of(from), now))
            return answer(from, error_response(t, protocol_error, "bad token"));
        endpoint peer = from;
        peer.port = m.implied_port ? from.port : htons(m.port);
        store.announce(m.target, peer, now);
        return answer(from, id_response(t, id(), from));
    }
    answer(from, error_response(t, method_unknown, "Method Unknown"));
}

// The closest nodes for a find_node or get_peers query: this family's when it asks for no other
// (or names none), the other family's too when it asks and there is a node of it. Returns the
// IPv4 list, fills the IPv6 one and the keys to write.
std::vector<node_info> node::nodes_for(const message& m, int& keys,
                                       std::vector<node_info>& nodes6) const {
    const int own = v6 ? want_n6 : want_n4;
    keys = m.want & (want_n4 | want_n6);
    if (!other_nodes) keys &= own;
    if (keys == 0) keys = own;
    std::vector<node_info> mine, other;
    if (keys & own) mine = table.closest(m.target, bucket_size);
    if (keys & ~own) other = other_nodes(m.target);
    if (v6) {
        nodes6 = std::move(mine);
        return other;
    }
    nodes6 = std::move(other);
    return mine;
}

void node::on_answer(const endpoint& from, const message& m, std::int64_t now) {
    auto it = pending_.find(m.transaction);
    if (it == pending_.end() || it->second.to != from) {
        ++counters.unmatched;
        return;
    }
    const std::uint32_t lookup_id = it->second.lookup;
    pending_.erase(it);
    auto run = lookups_.find(lookup_id);
    if (m.kind == message_kind::error || m.id == id()) {
        if (run != lookups_.end()) run->second->search.failed(from);
        return drive(lookup_id, now);
    }
    table.replied({m.id, from}, now);
    // What this side looks like from out there: the own address then counts as self.
    if (m.has_observed && ntohs(m.observed.port) == own_port_ && usable_endpoint(m.observed) &&
        !loopback(m.observed.address))
        external_address_ = m.observed.address;
    if (run == lookups_.end()) return;
    lookup_run& r = *run->second;
    std::vector<node_info> nodes;
    for (const node_info& n : v6 ? m.nodes6 : m.nodes)
        if (n.id != id() && acceptable(n.at, from)) nodes.push_back(n);
    r.search.answered(from, m.id, m.token, nodes);
    if (on_other_nodes) {
        std::vector<node_info> other;
        for (const node_info& n : v6 ? m.nodes : m.nodes6)
            if (n.id != id() && from_loopback_ok(n.at, from)) other.push_back(n);
        if (!other.empty()) on_other_nodes(other);
    }
    const bool get_peers = r.search.what() == lookup::kind::get_peers;
    if (get_peers && !v6 && !m.values.empty() && r.on_peers) {
        std::vector<endpoint> peers;
        for (const endpoint& v : m.values)
            if (from_loopback_ok(v, from)) peers.push_back(v);
        if (!peers.empty()) r.on_peers(from, peers);
    }
    if (get_peers && v6 && !m.values6.empty() && r.on_peers) {
        std::vector<endpoint> peers;
        for (std::size_t at = 0; at < m.values6.size(); at += compact_peer6_size) {
            std::uint16_t port;
            std::memcpy(&port, m.values6.data() + at + 16, 2);
            endpoint v = endpoint6(m.values6.data() + at, port);
            if (from_loopback_ok(v, from)) peers.push_back(v);
        }
        if (!peers.empty()) r.on_peers(from, peers);
    }
    if (get_peers && !v6 && !m.values6.empty() && on_peers6)
        on_peers6(r.search.target(), from, m.values6);
    drive(lookup_id, now);
}

void node::drive(std::uint32_t lookup_id, std::int64_t now) {
    auto it = lookups_.find(lookup_id);
    if (it == lookups_.end()) return;
    lookup& l = it->second->search;
    for (const endpoint& to : l.next()) {
        std::string t = new_transaction();
        std::string bytes = l.what() == lookup::kind::get_peers
                                ? get_peers_query(t, id(), l.target(), want)
                                : find_node_query(t, id(), l.target(), want);
        if (!send_query(to, t, bytes, lookup_id, now)) l.failed(to);
    }
    if (!l.done()) return;
    // The handler may start lookups of its own: this one is out of the map first.
    std::unique_ptr<lookup_run> finished = std::move(it->second);
    lookups_.erase(it);
    if (finished->on_done) finished->on_done(finished->search);
}

std::uint32_t node::start_lookup(lookup::kind k, const node_id& target,
                                 const std::vector<endpoint>& contacts, peers_handler on_peers,
                                 done_handler on_done, std::int64_t now,
                                 const std::vector<node_info>& known) {
    const std::uint32_t lookup_id = next_lookup_++;
    auto run = std::make_unique<lookup_run>(
        lookup_run{lookup(k, target), std::move(on_peers), std::move(on_done)});
    run->search.add(table.closest(target, 2 * bucket_size));
    std::vector<node_info> usable;
    for (const node_info& n : known)
        if (n.id != id() && !is_self(n.at)) usable.push_back(n);
    run->search.add(usable);
    for (const endpoint& c : contacts)
        if (!is_self(c)) run->search.add_contact(c);
    lookups_.emplace(lookup_id, std::move(run));
    drive(lookup_id, now);
    return lookup_id;
}

void node::announce(const node_id& info_hash, std::uint16_t port,
                    const std::vector<std::pair<node_info, std::string>>& targets,
                    std::int64_t now) {
    for (const auto& [n, token] : targets) {
        std::string t = new_transaction();
        send_query(n.at, t, announce_peer_query(t, id(), info_hash, port, token), 0, now);
    }
}

void node::tick(std::int64_t now) {
    std::vector<std::uint32_t> touched;
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (now - it->second.sent < query_timeout) {
            ++it;
            continue;
        }
        ++counters.timed_out;
        table.failed(it->second.to, now);
        if (auto run = lookups_.find(it->second.lookup); run != lookups_.end()) {
            run->second->search.failed(it->second.to);
            touched.push_back(it->second.lookup);
        }
        it = pending_.erase(it);
    }
    for (std::uint32_t l : touched)
        drive(l, now);

    // Questionable nodes of full buckets are asked whether they are still there, a few a
    // second: the answer keeps them, silence gives their place to a replacement.
    std::size_t pings = 0;
    for (const node_info& n : table.to_ping(now)) {
        if (pings++ == 4) break;
        ping(n.at, now);
    }

    std::erase_if(rates_, [&](const auto& r) {
        return (now - r.second.second) * address_rate + r.second.tokens >= address_burst;
    });
    if (now - expired_ >= 60) {
        store.expire(now);
        expired_ = now;
    }
}

}  // namespace kelvara::dht
