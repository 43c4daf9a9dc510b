#include "tracker/dht/peer_store.h"

#include <algorithm>
#include <cstring>

#include "tracker/dht/random.h"
#include "tracker/dht/routing_table.h"

namespace kelvara::dht {

bool peer_store::announce(const node_id& info_hash, const endpoint& peer, std::int64_t now) {
    if (!usable_endpoint(peer)) return false;
    auto it = hashes_.find(info_hash);
    if (it == hashes_.end()) {
        if (hashes_.size() >= max_stored_hashes) {
            expire(now);
            if (hashes_.size() >= max_stored_hashes) return false;
        }
        it = hashes_.emplace(info_hash, std::vector<entry>{}).first;
    }
    std::vector<entry>& list = it->second;
    std::erase_if(list, [&](const entry& e) { return host_of(e.peer) == host_of(peer); });
    if (list.size() >= max_peers_per_hash) list.erase(list.begin());
    list.push_back({peer, now});
    return true;
}

std::vector<endpoint> peer_store::peers(const node_id& info_hash, std::int64_t now) const {
    std::vector<endpoint> out;
    auto it = hashes_.find(info_hash);
    if (it == hashes_.end()) return out;
    for (auto e = it->second.rbegin(); e != it->second.rend() && out.size() < max_values_sent; ++e)
        if (now - e->announced < peer_lifetime) out.push_back(e->peer);
    return out;
}

void peer_store::expire(std::int64_t now) {
    for (auto it = hashes_.begin(); it != hashes_.end();) {
        std::erase_if(it->second,
                      [&](const entry& e) { return now - e.announced >= peer_lifetime; });
        it = it->second.empty() ? hashes_.erase(it) : std::next(it);
    }
}

std::size_t peer_store::peer_count() const {
    std::size_t n = 0;
    for (const auto& [hash, list] : hashes_)
        n += list.size();
    return n;
}

token_keeper::token_keeper() {
    random_bytes(current_.data(), current_.size());
    random_bytes(previous_.data(), previous_.size());
}

void token_keeper::rotate(std::int64_t now) {
    if (rotated_ < 0) {
        rotated_ = now;
        return;
    }
    // On a fixed schedule, whether tokens were asked for meanwhile or not: a token is accepted
    // for the rest of its period and the whole next one.
    const std::int64_t periods = (now - rotated_) / token_rotation;
    if (periods <= 0) return;
    if (periods >= 2) random_bytes(current_.data(), current_.size());
    previous_ = current_;
    random_bytes(current_.data(), current_.size());
    rotated_ += periods * token_rotation;
}

std::string token_keeper::make(const digest& secret, const ip_address& address) const {
    std::string input(reinterpret_cast<const char*>(secret.data()), secret.size());
    if (address.is_v4()) {
        const std::uint32_t v4 = address.v4();
        input.append(reinterpret_cast<const char*>(&v4), 4);
    } else {
        input.append(reinterpret_cast<const char*>(address.bytes.data()), 16);
    }
    digest d = sha1_string(input);
    return std::string(reinterpret_cast<const char*>(d.data()), 8);
}

std::string token_keeper::token_for(const ip_address& address, std::int64_t now) {
    rotate(now);
    return make(current_, address);
}

bool token_keeper::valid(std::string_view token, const ip_address& address, std::int64_t now) {
    rotate(now);
    return token == make(current_, address) || token == make(previous_, address);
}

}  // namespace kelvara::dht
