#include "tracker/dht/lookup.h"

#include <algorithm>

#include "tracker/dht/routing_table.h"

namespace kelvara::dht {

lookup::lookup(kind k, const node_id& target) : kind_(k), target_(target) {}

lookup::candidate* lookup::find(const endpoint& at) {
    for (auto* list : {&contacts_, &candidates_})
        for (candidate& c : *list)
            if (c.node.at == at) return &c;
    return nullptr;
}

void lookup::insert(const candidate& c) {
    auto at = std::upper_bound(candidates_.begin(), candidates_.end(), c,
                               [&](const candidate& a, const candidate& b) {
                                   return closer(target_, a.node.id, b.node.id);
                               });
    if (candidates_.size() >= max_lookup_candidates) {
        if (at == candidates_.end()) return;  // farther than every one kept
        // The farthest that is not waiting for its answer makes room.
        auto drop = std::find_if(candidates_.rbegin(), candidates_.rend(),
                                 [](const candidate& x) { return x.st != state::asked; });
        if (drop == candidates_.rend()) return;
        auto victim = std::prev(drop.base());
        if (victim < at) --at;
        candidates_.erase(victim);
    }
    candidates_.insert(at, c);
}

void lookup::add(const std::vector<node_info>& nodes) {
    for (const node_info& n : nodes) {
        if (!usable_endpoint(n.at) || find(n.at)) continue;
        if (std::any_of(candidates_.begin(), candidates_.end(),
                        [&](const candidate& c) { return c.node.id == n.id; }))
            continue;
        insert({n, true, state::fresh, {}});
    }
}

void lookup::add_contact(const endpoint& at) {
    if (!usable_endpoint(at) || find(at)) return;
    contacts_.push_back({{node_id{}, at}, false, state::fresh, {}});
}

std::vector<endpoint> lookup::next() {
    std::vector<endpoint> out;
    auto ask = [&](candidate& c) {
        if (c.st != state::fresh || in_flight_ >= alpha || queries_ >= max_lookup_queries) return;
        c.st = state::asked;
        ++in_flight_;
        ++queries_;
        out.push_back(c.node.at);
    };
    for (candidate& c : contacts_)
        ask(c);
    std::size_t considered = 0;
    for (candidate& c : candidates_) {
        if (c.st == state::failed) continue;
        if (considered++ >= bucket_size) break;
        ask(c);
    }
    return out;
}

void lookup::answered(const endpoint& from, const node_id& id, const std::string& token,
                      const std::vector<node_info>& nodes) {
    candidate* c = find(from);
    if (!c || c->st != state::asked) return;  // not asked, or answered (or timed out) before
    --in_flight_;
    ++answers_;
    candidate done{{id, from}, true, state::answered, token};
    // A contact, or a node that answers with another id than it was named with, takes its
    // place by the id it gave.
    bool in_contacts = c >= contacts_.data() && c < contacts_.data() + contacts_.size();
    if (in_contacts || c->node.id != id) {
        if (in_contacts) {
            c->st = state::answered;
        } else {
            candidates_.erase(candidates_.begin() + (c - candidates_.data()));
        }
        insert(done);
    } else {
        c->st = state::answered;
        c->token = token;
    }
    add(nodes);
}

void lookup::failed(const endpoint& from) {
    candidate* c = find(from);
    if (!c || c->st != state::asked) return;
    --in_flight_;
    c->st = state::failed;
}

bool lookup::done() const {
    if (in_flight_ > 0) return false;
    if (queries_ >= max_lookup_queries) return true;
    if (std::any_of(contacts_.begin(), contacts_.end(),
                    [](const candidate& c) { return c.st == state::fresh; }))
        return false;
    std::size_t considered = 0;
    for (const candidate& c : candidates_) {
        if (c.st == state::failed) continue;
        if (considered++ >= bucket_size) break;
        if (c.st == state::fresh) return false;
    }
    return true;
}

std::vector<std::pair<node_info, std::string>> lookup::announce_targets() const {
    std::vector<std::pair<node_info, std::string>> out;
    for (const candidate& c : candidates_) {
        if (out.size() >= bucket_size) break;
        if (c.st == state::answered && !c.token.empty()) out.emplace_back(c.node, c.token);
    }
    return out;
}

}  // namespace kelvara::dht
