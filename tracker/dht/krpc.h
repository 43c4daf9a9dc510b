// KRPC, the DHT's message format (BEP 5): one bencoded dictionary per UDP datagram.
//
// A datagram is read only when it is strict bencoding from its first byte to its last (integers
// without leading zeros, strings within the datagram, nesting and element counts bounded) and
// carries what its kind needs: "t" of 1..16 bytes, "y" of "q", "r" or "e", for a query "q" and
// "a" with a 20-byte "id", for a response "r" with a 20-byte "id", for an error "e" as a list of
// code and text. Arguments a known query needs (target, info_hash, token, port) must be there
// and well formed; "nodes" must be whole 26-byte entries, "nodes6" (BEP 32) whole 38-byte ones,
// and every "values" item 6 bytes, or 18 for an IPv6 peer. A query's "want" (BEP 32) is read
// for the families it names, anything else in it ignored. What
// fails any of this is dropped whole, with the reason parse() names (for tests and counters):
// nothing of a malformed datagram is used and nothing is answered to it.
//
// Encoding writes the keys of every dictionary in sorted order, as BEP 5 asks.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/digest.h"
#include "engine/address.h"

namespace kelvara::dht {

using node_id = digest;

// A UDP endpoint: IPv4 address and port, both in network byte order; or, when `v6`, the IPv6
// address in `address6` (and `address` 0).
struct endpoint {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    bool v6 = false;
    std::array<std::uint8_t, 16> address6{};
    auto operator<=>(const endpoint&) const = default;
};

// An IPv6 endpoint from 16 address bytes and a port (network byte order).
endpoint endpoint6(const void* sixteen, std::uint16_t port);
// The endpoint's address as an ip_address (an IPv4 one in its mapped form).
ip_address host_of(const endpoint& e);

// A node of the DHT: its id and where it answers.
struct node_info {
    node_id id{};
    endpoint at;
    bool operator==(const node_info&) const = default;
};

inline constexpr std::size_t compact_node_size = 26;
inline constexpr std::size_t compact_node6_size = 38;
inline constexpr std::size_t compact_peer_size = 6;
inline constexpr std::size_t compact_peer6_size = 18;
// The longest datagram read; a longer one is dropped whole.
inline constexpr std::size_t max_datagram_size = 2048;
inline constexpr std::size_t max_transaction_size = 16;
inline constexpr std::size_t max_token_size = 64;
// More nodes than this in one "nodes" string, or more values, make a datagram malformed (no
// answer carries that many: 2048 bytes hold 78 nodes or 255 values).
inline constexpr std::size_t max_nodes_read = 64;
inline constexpr std::size_t max_values_read = 200;

// The families of a "want" list, as bits.
inline constexpr int want_n4 = 1;
inline constexpr int want_n6 = 2;

// BEP 5 error codes.
enum error_code : int {
    generic_error = 201,
    server_error = 202,
    protocol_error = 203,
    method_unknown = 204
};

enum class message_kind : std::uint8_t { query, response, error };

// One decoded KRPC message. Only the fields of its kind (and query method) are filled.
struct message {
    message_kind kind = message_kind::query;
    std::string transaction;
    std::string method;      // queries: "ping", "find_node", "get_peers", "announce_peer" or other
    node_id id{};            // the sender's id (queries and responses)
    bool read_only = false;  // "ro": 1 (BEP 43): the sender answers no queries
    // find_node's target, or get_peers' and announce_peer's info_hash.
    node_id target{};
    std::string token;
    std::uint16_t port = 0;  // announce_peer, host byte order
    bool implied_port = false;
    int want = 0;                   // queries: the want_n4 / want_n6 bits of "want", 0 without
    std::vector<node_info> nodes;   // responses
    std::vector<node_info> nodes6;  // responses: "nodes6", IPv6 endpoints
    std::vector<endpoint> values;   // get_peers responses
    // Its IPv6 values, 18-byte compact entries one after the other.
    std::string values6;
    bool has_values = false;  // "values" present (also when empty)
    // "ip" of a response (BEP 42): this side's address and port as the responder saw them.
    bool has_observed = false;
    endpoint observed;
    std::int64_t error = 0;  // errors: code and text
    std::string error_text;
};

// Decodes a datagram into `out`; null when it is good, else why it is dropped.
const char* parse(std::string_view datagram, message& out);

// Whether the bytes are exactly one strictly bencoded value within the limits above.
bool strict_bencoding(std::string_view bytes);

// Compact forms: 20-byte id, 4-byte address, 2-byte port per node; address and port per peer.
// IPv6 endpoints take 16 address bytes: 38 per node, 18 per peer.
std::string compact_nodes(const std::vector<node_info>& nodes);
std::string compact_peer(const endpoint& e);

// Queries: transaction, this node's id, the arguments. `want` (want_n4 / want_n6 bits) adds a
// "want" list; 0 leaves it out.
std::string ping_query(std::string_view transaction, const node_id& own);
std::string find_node_query(std::string_view transaction, const node_id& own, const node_id& target,
                            int want = 0);
std::string get_peers_query(std::string_view transaction, const node_id& own,
                            const node_id& info_hash, int want = 0);
// port in host byte order; implied_port 0.
std::string announce_peer_query(std::string_view transaction, const node_id& own,
                                const node_id& info_hash, std::uint16_t port,
                                std::string_view token);

// Responses. `requester` goes in "ip" (BEP 42) so that the other side learns its address.
// The answer to ping and announce_peer:
std::string id_response(std::string_view transaction, const node_id& own,
                        const endpoint& requester);
// find_node's answer: "nodes" (IPv4 nodes) when `keys` has want_n4, "nodes6" (IPv6 nodes) when
// it has want_n6.
std::string nodes_response(std::string_view transaction, const node_id& own,
                           const endpoint& requester, const std::vector<node_info>& nodes,
                           const std::vector<node_info>& nodes6 = {}, int keys = want_n4);
// get_peers' answer: the token and values when there are any, else nodes as above.
std::string get_peers_response(std::string_view transaction, const node_id& own,
                               const endpoint& requester, std::string_view token,
                               const std::vector<node_info>& nodes,
                               const std::vector<endpoint>& values,
                               const std::vector<node_info>& nodes6 = {}, int keys = want_n4);
std::string error_response(std::string_view transaction, int code, std::string_view text);

// "a.b.c.d:port", or "[v6]:port".
std::string endpoint_text(const endpoint& e);

}  // namespace kelvara::dht
