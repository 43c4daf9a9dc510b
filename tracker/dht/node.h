// The DHT node's protocol (BEP 5), apart from its socket and its clock: it takes datagrams and
// the time, and gives datagrams to a send function. Everything a stranger can make it keep is
// bounded:
//  - queries answered: ping, find_node (at most 8 nodes), get_peers (a token, and at most
//    `max_values_sent` peers or else 8 nodes), announce_peer (stored when the token is right,
//    else error 203); any other method gets error 204. So no answer is longer than
//    `max_answer_size`, whatever the query;
//  - incoming queries per address: a burst of `address_burst`, then `address_rate` a second
//    (`max_rate_entries` addresses tracked; beyond them new addresses wait), and at most
//    `max_queries_per_second` from everyone together; the rest are dropped unanswered;
//  - queries of its own under way: at most `max_pending_queries`, each forgotten (and its node
//    charged a failure) after `query_timeout` seconds; an answer counts only from the endpoint
//    asked, with the transaction id it was asked with;
//  - pings of nodes it heard of (strangers' queries, peers' PORT messages): at most
//    `max_pings_per_second`, and only of nodes the routing table would take;
//  - nodes and peers from answers: only usable endpoints (routing_table.h), never this node's
//    id or endpoint, and loopback ones (127/8, ::1) only from a loopback sender.
//
// A node speaks one family, IPv4 unless `v6` is set before use. Beside a node of the other
// family (BEP 32) its queries ask for both ("want"), the other family's nodes of an answer go to
// `on_other_nodes`, and a query's "want" is answered from `other_nodes` too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tracker/dht/krpc.h"
#include "tracker/dht/lookup.h"
#include "tracker/dht/peer_store.h"
#include "tracker/dht/routing_table.h"

namespace kelvara::dht {

inline constexpr std::int64_t query_timeout = 3;  // whole seconds: 2 to 3 s
inline constexpr std::size_t max_pending_queries = 256;
inline constexpr int address_burst = 20;
inline constexpr int address_rate = 5;
inline constexpr std::size_t max_rate_entries = 4096;
inline constexpr std::size_t max_queries_per_second = 500;
inline constexpr std::size_t max_pings_per_second = 16;
// With both families' nodes in one answer (8 of each); 512 for one family.
inline constexpr std::size_t max_answer_size = 768;

// What the node dropped or did, for tests and the fuzz target.
struct node_counters {
    std::size_t malformed = 0;  // parse() refused it (oversized ones too)
    std::size_t rate_limited = 0;
    std::size_t unmatched = 0;  // an answer to nothing asked (or from elsewhere)
    std::size_t answered = 0;   // queries answered, errors included
    std::size_t sent = 0;       // queries sent
    std::size_t timed_out = 0;
    const char* last_refusal = nullptr;
};

class node {
  public:
    using send_function = std::function<void(const endpoint& to, const std::string& datagram)>;
    // Peers from one get_peers answer of a lookup (usable endpoints only, never empty).
    using peers_handler =
        std::function<void(const endpoint& from, const std::vector<endpoint>& peers)>;
    using done_handler = std::function<void(const lookup& finished)>;
    // IPv6 peers (18-byte compact entries, unfiltered) from a get_peers answer of a lookup for
    // `info_hash`, when set.
    std::function<void(const node_id& info_hash, const endpoint& from, std::string_view compact6)>
        on_peers6;

    node(const node_id& own, send_function send);

    // The family this node speaks: IPv6 when set (its endpoints, nodes6, 18-byte values).
    bool v6 = false;
    // What its queries ask for (want_n4 / want_n6 bits), 0 for no "want".
    int want = 0;
    // The other family's closest nodes to a target, for a query that asks for them.
    std::function<std::vector<node_info>(const node_id& target)> other_nodes;
    // The other family's nodes from an answer (usable and allowed as above).
    std::function<void(const std::vector<node_info>& nodes)> on_other_nodes;

    const node_id& id() const { return table.own(); }

    // This node's UDP port (host byte order): endpoints with it on loopback, or on the address
    // that answers report as this side's, are this node.
    void set_own_port(std::uint16_t port) { own_port_ = port; }
    bool is_self(const endpoint& e) const;

    void receive(const endpoint& from, std::string_view datagram, std::int64_t now);
    // The once-a-second work: time-outs, pings of questionable nodes, expiry.
    void tick(std::int64_t now);

    // Starts a lookup from the routing table's closest nodes, the given contacts (endpoints
    // whose ids are unknown, asked first) and `known` nodes (a last run's, asked by distance
    // like the table's); returns its id. on_done runs once, when it has finished (possibly at
    // once).
    std::uint32_t start_lookup(lookup::kind k, const node_id& target,
                               const std::vector<endpoint>& contacts, peers_handler on_peers,
                               done_handler on_done, std::int64_t now,
                               const std::vector<node_info>& known = {});
    bool running(std::uint32_t lookup_id) const { return lookups_.count(lookup_id) != 0; }
    std::size_t lookups_running() const { return lookups_.size(); }
    // announce_peer to each (node, token), port in host byte order.
    void announce(const node_id& info_hash, std::uint16_t port,
                  const std::vector<std::pair<node_info, std::string>>& targets, std::int64_t now);
    // A node's endpoint heard outside the DHT (a peer's PORT message or extension handshake):
    // pinged when the routing table has room for it.
    void contact(const endpoint& at, std::int64_t now);
    void ping(const endpoint& at, std::int64_t now);

    std::size_t pending_queries() const { return pending_.size(); }

    routing_table table;
    peer_store store;
    node_counters counters;

  private:
    struct pending {
        endpoint to;
        std::int64_t sent;
        std::uint32_t lookup;  // 0 for none
    };
    struct lookup_run {
        dht::lookup search;
        peers_handler on_peers;
        done_handler on_done;
    };
    struct rate {
        std::int64_t second;
        int tokens;
    };

    bool send_query(const endpoint& to, const std::string& transaction, const std::string& bytes,
                    std::uint32_t lookup, std::int64_t now);
    std::string new_transaction();
    void on_query(const endpoint& from, const message& m, std::int64_t now);
    void on_answer(const endpoint& from, const message& m, std::int64_t now);
    bool admit(const ip_address& address, std::int64_t now);
    bool from_loopback_ok(const endpoint& e, const endpoint& from) const;
    std::vector<node_info> nodes_for(const message& m, int& keys,
                                     std::vector<node_info>& nodes6) const;
    void drive(std::uint32_t lookup_id, std::int64_t now);
    bool acceptable(const endpoint& e, const endpoint& from) const;
    bool pinged_lately(const endpoint& at) const;
    void answer(const endpoint& to, const std::string& bytes);

    send_function send_;
    std::uint16_t own_port_ = 0;
    std::uint32_t external_address_ = 0;  // as answers report it; 0 while unknown
    token_keeper tokens_;
    std::map<std::string, pending> pending_;
    std::uint16_t next_transaction_ = 0;
    std::map<std::uint32_t, std::unique_ptr<lookup_run>> lookups_;
    std::uint32_t next_lookup_ = 1;
    std::map<ip_address, rate> rates_;
    std::int64_t second_ = 0;
    std::size_t queries_this_second_ = 0;
    std::size_t pings_this_second_ = 0;
    std::int64_t expired_ = 0;
};

}  // namespace kelvara::dht
