// What the DHT node keeps for others: the peers announced to it, and the tokens it hands out.
//
// Peers: per info hash at most `max_peers_per_hash` (a new one replaces the oldest), at most
// `max_stored_hashes` info hashes (a new hash finds no room while all of them hold peers that
// have not expired), each entry forgotten `peer_lifetime` seconds after its last announce. An
// answer takes at most `max_values_sent` of them, newest first.
//
// Tokens (BEP 5): the first 8 bytes of SHA-1(secret, requester's address). The secret changes
// every `token_rotation` seconds and the one before stays valid, so a token handed out is good
// for 5 to 10 minutes, and only from the address it was given to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tracker/dht/krpc.h"

namespace kelvara::dht {

inline constexpr std::size_t max_peers_per_hash = 100;
inline constexpr std::size_t max_stored_hashes = 500;
inline constexpr std::size_t max_values_sent = 32;
inline constexpr std::int64_t peer_lifetime = 30 * 60;
inline constexpr std::int64_t token_rotation = 5 * 60;

class peer_store {
  public:
    // False when there is no room for a new info hash (or the peer is unusable).
    bool announce(const node_id& info_hash, const endpoint& peer, std::int64_t now);
    std::vector<endpoint> peers(const node_id& info_hash, std::int64_t now) const;
    // Drops what has expired.
    void expire(std::int64_t now);
    std::size_t hash_count() const { return hashes_.size(); }
    std::size_t peer_count() const;

  private:
    struct entry {
        endpoint peer;
        std::int64_t announced;
    };
    std::map<node_id, std::vector<entry>> hashes_;  // oldest entry first
};

class token_keeper {
  public:
    token_keeper();
    std::string token_for(const ip_address& address, std::int64_t now);
    bool valid(std::string_view token, const ip_address& address, std::int64_t now);

  private:
    void rotate(std::int64_t now);
    std::string make(const digest& secret, const ip_address& address) const;

    digest current_{}, previous_{};
    std::int64_t rotated_ = -1;  // when current_ was made; -1 before the first use
};

}  // namespace kelvara::dht
