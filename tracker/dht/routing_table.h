// The routing table of the DHT node: k-buckets over the 160-bit id space (BEP 5).
//
// Bucket i holds the nodes whose ids share exactly i leading bits with this node's id; the last
// bucket holds all that share more. When the last bucket is full and a node belongs in it, it
// splits (at most 160 buckets). Each bucket keeps up to `bucket_size` live nodes and as many
// replacements: nodes heard from while the bucket was full, newest last. So the table never
// holds more than 160 x 2 x 8 nodes, whatever the network sends.
//
// Only a node that answered one of this node's queries enters the live lists: a stranger's
// query earns it at most a ping (see wants()). A node whose queries time out `bad_failures`
// times in a row gives its place to the newest replacement; after `max_failures` it is removed
// even when there is none. A live node not heard from for `questionable_after` seconds is
// questionable: the node pings it before a replacement would have to wait for it.
//
// Never stored: this node's id, an endpoint with port 0, an address in 0.0.0.0/8, multicast
// (224/4) or reserved (240/4, which holds the broadcast address), the IPv6 addresses "::",
// multicast (ff00::/8) or IPv4-mapped, one of this node's own
// endpoints (`is_self`), a second id at an address already in the table (but an endpoint that
// answers with a new id replaces its old one: the node started anew).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "tracker/dht/krpc.h"

namespace kelvara::dht {

inline constexpr std::size_t bucket_size = 8;  // k
inline constexpr std::size_t max_buckets = 160;
inline constexpr int bad_failures = 2;
inline constexpr int max_failures = 5;
inline constexpr std::int64_t questionable_after = 15 * 60;
// A bucket untouched this long is refreshed with a lookup of a random id in its range.
inline constexpr std::int64_t refresh_after = 15 * 60;

// Whether an address may be a node's or a peer's at all (see above; network byte order).
bool usable_endpoint(const endpoint& e);

// The number of leading bits two ids share (160 when equal).
int common_prefix(const node_id& a, const node_id& b);
// Whether a is closer to target than b by XOR distance.
bool closer(const node_id& target, const node_id& a, const node_id& b);

struct table_node {
    node_info info;
    std::int64_t last_seen = 0;  // last answer from it, or query from it since it answered
    int failures = 0;            // queries to it timed out in a row
};

struct bucket {
    std::vector<table_node> live;
    std::vector<table_node> replacements;
    std::int64_t last_changed = 0;  // a node added, answering, or replaced
};

class routing_table {
  public:
    explicit routing_table(const node_id& own);

    const node_id& own() const { return own_; }
    // Whether an endpoint is this node itself; false until set.
    std::function<bool(const endpoint&)> is_self;

    enum class outcome { added, updated, replacement, refused };

    // The node answered a query of ours at `now`: it is added (splitting or replacing a bad
    // node when needed), refreshed, or kept as a replacement when its bucket is full of good
    // nodes.
    outcome replied(const node_info& n, std::int64_t now);
    // The node sent a query: only a node already live is refreshed by it.
    void queried(const node_info& n, std::int64_t now);
    // Whether a node not in the table would have a place if it answered: then it is worth a
    // ping. False for everything the table refuses.
    bool wants(const node_info& n) const;
    // A query to the endpoint timed out.
    void failed(const endpoint& e, std::int64_t now);

    // Up to `count` live nodes with fewer than bad_failures, closest to target first.
    std::vector<node_info> closest(const node_id& target, std::size_t count) const;
    // The questionable live nodes of buckets that have replacements waiting, oldest first.
    std::vector<node_info> to_ping(std::int64_t now) const;
    // A random id in the range of each bucket untouched for refresh_after (at most `limit`
    // of them, the rest wait), and those buckets' clocks restarted: the lookups that follow
    // are the refresh.
    std::vector<node_id> refresh_targets(std::int64_t now, std::size_t limit);

    std::size_t size() const;  // live nodes
    std::size_t replacement_count() const;
    std::size_t bucket_count() const { return buckets_.size(); }
    const std::vector<bucket>& buckets() const { return buckets_; }
    bool contains(const node_id& id) const;
    // Whether a live node or a replacement has this address (IPv4: network byte order).
    bool knows_address(const ip_address& address) const;
    // Every live node, for saving.
    std::vector<node_info> all() const;

  private:
    std::size_t index_for(const node_id& id) const;
    bool refused(const node_info& n) const;
    void split_last();
    table_node* find_live(const node_id& id, std::size_t& bucket_index);

    node_id own_;
    std::vector<bucket> buckets_;
};

}  // namespace kelvara::dht
