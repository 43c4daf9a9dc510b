#include "tracker/dht/routing_table.h"

#include <arpa/inet.h>

#include <algorithm>
#include <bit>

#include "tracker/dht/random.h"

namespace kelvara::dht {

bool usable_endpoint(const endpoint& e) {
    if (e.v6) {
        // Not "::", not multicast (ff00::/8), not an IPv4 address in IPv6 clothing.
        const auto& b = e.address6;
        const bool unspecified = std::all_of(b.begin(), b.end(), [](auto x) { return x == 0; });
        return e.port != 0 && !unspecified && b[0] != 0xff && !host_of(e).is_v4();
    }
    const std::uint32_t a = ntohl(e.address);
    const std::uint32_t top = a >> 24;
    return e.port != 0 && top != 0 && (a >> 28) != 0xe && (a >> 28) != 0xf;
}

int common_prefix(const node_id& a, const node_id& b) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto x = static_cast<std::uint8_t>(a[i] ^ b[i]);
        if (x != 0) return static_cast<int>(i * 8) + std::countl_zero(x);
    }
    return 160;
}

bool closer(const node_id& target, const node_id& a, const node_id& b) {
    for (std::size_t i = 0; i < target.size(); ++i) {
        auto da = static_cast<std::uint8_t>(a[i] ^ target[i]);
        auto db = static_cast<std::uint8_t>(b[i] ^ target[i]);
        if (da != db) return da < db;
    }
    return false;
}

routing_table::routing_table(const node_id& own) : own_(own), buckets_(1) {}

std::size_t routing_table::index_for(const node_id& id) const {
    return std::min(static_cast<std::size_t>(common_prefix(own_, id)), buckets_.size() - 1);
}

bool routing_table::refused(const node_info& n) const {
    if (n.id == own_ || !usable_endpoint(n.at) || (is_self && is_self(n.at))) return true;
    // One id per address: a host cannot fill the table with made-up ids.
    for (const bucket& b : buckets_) {
        for (const auto* list : {&b.live, &b.replacements})
            for (const table_node& t : *list)
                if (host_of(t.info.at) == host_of(n.at) && t.info.id != n.id) return true;
    }
    return false;
}

table_node* routing_table::find_live(const node_id& id, std::size_t& bucket_index) {
    bucket_index = index_for(id);
    for (table_node& t : buckets_[bucket_index].live)
        if (t.info.id == id) return &t;
    return nullptr;
}

bool routing_table::contains(const node_id& id) const {
    const bucket& b = buckets_[index_for(id)];
    return std::any_of(b.live.begin(), b.live.end(),
                       [&](const table_node& t) { return t.info.id == id; });
}

bool routing_table::knows_address(const ip_address& address) const {
    for (const bucket& b : buckets_)
        for (const auto* list : {&b.live, &b.replacements})
            for (const table_node& t : *list)
                if (host_of(t.info.at) == address) return true;
    return false;
}

void routing_table::split_last() {
    const std::size_t last = buckets_.size() - 1;
    buckets_.emplace_back();
    bucket& old = buckets_[last];
    bucket& fresh = buckets_.back();
    fresh.last_changed = old.last_changed;
    auto deeper = [&](const table_node& t) {
        return static_cast<std::size_t>(common_prefix(own_, t.info.id)) > last;
    };
    for (auto lists :
         {std::pair{&old.live, &fresh.live}, std::pair{&old.replacements, &fresh.replacements}}) {
        auto [from, to] = lists;
        for (const table_node& t : *from)
            if (deeper(t)) to->push_back(t);
        std::erase_if(*from, deeper);
    }
    // Room made by the split goes to the replacements that wait for it, newest first.
    for (bucket* b : {&old, &fresh}) {
        while (b->live.size() < bucket_size && !b->replacements.empty()) {
            b->live.push_back(b->replacements.back());
            b->replacements.pop_back();
        }
    }
}

routing_table::outcome routing_table::replied(const node_info& n, std::int64_t now) {
    // The endpoint answered with another id than the table has for it: the node started anew.
    for (bucket& b : buckets_)
        for (auto* list : {&b.live, &b.replacements})
            std::erase_if(
                *list, [&](const table_node& t) { return t.info.at == n.at && t.info.id != n.id; });
    if (refused(n)) return outcome::refused;
    std::size_t index;
    if (table_node* t = find_live(n.id, index)) {
        // An id does not move to another endpoint while its own one still answers.
        if (t->info.at != n.at && t->failures < bad_failures) return outcome::refused;
        t->info.at = n.at;
        t->last_seen = now;
        t->failures = 0;
        buckets_[index].last_changed = now;
        return outcome::updated;
    }
    for (;;) {
        index = index_for(n.id);
        bucket& b = buckets_[index];
        std::erase_if(b.replacements, [&](const table_node& r) { return r.info.id == n.id; });
        const table_node fresh{n, now, 0};
        if (b.live.size() < bucket_size) {
            b.live.push_back(fresh);
            b.last_changed = now;
            return outcome::added;
        }
        if (index == buckets_.size() - 1 && buckets_.size() < max_buckets) {
            split_last();
            continue;
        }
        auto worst = std::max_element(
            b.live.begin(), b.live.end(),
            [](const table_node& x, const table_node& y) { return x.failures < y.failures; });
        if (worst->failures >= bad_failures) {
            *worst = fresh;
            b.last_changed = now;
            return outcome::added;
        }
        b.replacements.push_back(fresh);
        if (b.replacements.size() > bucket_size) b.replacements.erase(b.replacements.begin());
        return outcome::replacement;
    }
}

void routing_table::queried(const node_info& n, std::int64_t now) {
    std::size_t index;
    table_node* t = find_live(n.id, index);
    if (!t || t->info.at != n.at) return;
    t->last_seen = now;
    t->failures = 0;
}

bool routing_table::wants(const node_info& n) const {
    if (refused(n) || contains(n.id)) return false;
    const std::size_t index = index_for(n.id);
    const bucket& b = buckets_[index];
    if (b.live.size() < bucket_size || b.replacements.size() < bucket_size) return true;
    if (index == buckets_.size() - 1 && buckets_.size() < max_buckets) return true;
    return std::any_of(b.live.begin(), b.live.end(),
                       [](const table_node& t) { return t.failures >= bad_failures; });
}

void routing_table::failed(const endpoint& e, std::int64_t now) {
    for (bucket& b : buckets_) {
        std::erase_if(b.replacements, [&](const table_node& r) { return r.info.at == e; });
        for (auto it = b.live.begin(); it != b.live.end(); ++it) {
            if (it->info.at != e) continue;
            ++it->failures;
            if (it->failures >= bad_failures && !b.replacements.empty()) {
                *it = b.replacements.back();
                b.replacements.pop_back();
                b.last_changed = now;
            } else if (it->failures >= max_failures) {
                b.live.erase(it);
            }
            return;
        }
    }
}

std::vector<node_info> routing_table::closest(const node_id& target, std::size_t count) const {
    std::vector<node_info> out;
    for (const bucket& b : buckets_)
        for (const table_node& t : b.live)
            if (t.failures < bad_failures) out.push_back(t.info);
    auto by_distance = [&](const node_info& a, const node_info& b) {
        return closer(target, a.id, b.id);
    };
    if (out.size() > count) {
        std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(count), out.end(),
                          by_distance);
        out.resize(count);
    } else {
        std::sort(out.begin(), out.end(), by_distance);
    }
    return out;
}

std::vector<node_info> routing_table::to_ping(std::int64_t now) const {
    std::vector<const table_node*> stale;
    for (const bucket& b : buckets_) {
        if (b.replacements.empty()) continue;
        for (const table_node& t : b.live)
            if (now - t.last_seen >= questionable_after) stale.push_back(&t);
    }
    std::sort(stale.begin(), stale.end(),
              [](const table_node* a, const table_node* b) { return a->last_seen < b->last_seen; });
    std::vector<node_info> out;
    for (const table_node* t : stale)
        out.push_back(t->info);
    return out;
}

std::vector<node_id> routing_table::refresh_targets(std::int64_t now, std::size_t limit) {
    std::vector<node_id> out;
    for (std::size_t i = 0; i < buckets_.size() && out.size() < limit; ++i) {
        bucket& b = buckets_[i];
        if (now - b.last_changed < refresh_after) continue;
        b.last_changed = now;
        // Own id's first i bits, then (but in the last bucket) bit i flipped, then random.
        node_id id = random_id();
        for (std::size_t bit = 0; bit <= i && bit < 160; ++bit) {
            const auto byte = bit / 8;
            const auto mask = static_cast<std::uint8_t>(0x80 >> (bit % 8));
            bool value = own_[byte] & mask;
            if (bit == i) {
                if (i == buckets_.size() - 1) break;
                value = !value;
            }
            id[byte] = static_cast<std::uint8_t>(value ? id[byte] | mask : id[byte] & ~mask);
        }
        out.push_back(id);
    }
    return out;
}

std::size_t routing_table::size() const {
    std::size_t n = 0;
    for (const bucket& b : buckets_)
        n += b.live.size();
    return n;
}

std::size_t routing_table::replacement_count() const {
    std::size_t n = 0;
    for (const bucket& b : buckets_)
        n += b.replacements.size();
    return n;
}

std::vector<node_info> routing_table::all() const {
    std::vector<node_info> out;
    for (const bucket& b : buckets_)
        for (const table_node& t : b.live)
            out.push_back(t.info);
    return out;
}

}  // namespace kelvara::dht
