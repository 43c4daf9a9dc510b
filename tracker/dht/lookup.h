// An iterative lookup (BEP 5): find_node or get_peers toward a target, asking the closest nodes
// known, `alpha` at a time, and each answer's closer nodes in turn, until the `bucket_size`
// closest nodes that did not fail have all answered.
//
// The candidates are kept sorted by XOR distance to the target, at most `max_candidates` of
// them (farther ones are forgotten), and a lookup sends at most `max_queries` queries in all:
// a network that keeps answering with new nodes cannot make it run for ever. It holds no
// sockets and no clock: the node sends what next() names and reports answers and time-outs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tracker/dht/krpc.h"

namespace kelvara::dht {

inline constexpr std::size_t alpha = 3;
inline constexpr std::size_t max_lookup_candidates = 64;
inline constexpr std::size_t max_lookup_queries = 128;

class lookup {
  public:
    enum class kind : std::uint8_t { find_node, get_peers };

    lookup(kind k, const node_id& target);

    kind what() const { return kind_; }
    const node_id& target() const { return target_; }

    // Nodes that may be asked: the routing table's closest, or an answer's "nodes".
    void add(const std::vector<node_info>& nodes);
    // A node outside the candidates to ask first (a bootstrap contact: its id is unknown).
    void add_contact(const endpoint& at);

    // The nodes to ask now (marked as asked); at most alpha are in flight at once.
    std::vector<endpoint> next();
    // An answer from the node at `from` with id `id`: its token (get_peers) and closer nodes.
    void answered(const endpoint& from, const node_id& id, const std::string& token,
                  const std::vector<node_info>& nodes);
    // The query to `from` timed out or was answered with an error.
    void failed(const endpoint& from);

    bool done() const;
    std::size_t in_flight() const { return in_flight_; }
    std::size_t queries() const { return queries_; }
    std::size_t answers() const { return answers_; }

    // The closest nodes that answered with a token, up to bucket_size: where to announce.
    std::vector<std::pair<node_info, std::string>> announce_targets() const;

  private:
    enum class state : std::uint8_t { fresh, asked, answered, failed };
    struct candidate {
        node_info node;
        bool id_known;
        state st;
        std::string token;
    };

    candidate* find(const endpoint& at);
    void insert(const candidate& c);

    kind kind_;
    node_id target_;
    std::vector<candidate> contacts_;    // unknown ids, asked first
    std::vector<candidate> candidates_;  // by distance
    std::size_t in_flight_ = 0;
    std::size_t queries_ = 0;
    std::size_t answers_ = 0;
};

}  // namespace kelvara::dht
