// The peer-wire protocol: message ids, the states a peer receives in, limits on what a peer
// may send, and big-endian helpers.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "common/byte_order.h"

namespace kelvara {

// A message longer than this is no message of ours: a bitfield for 8 Mi pieces fits.
inline constexpr std::uint32_t max_message_length = (1u << 20) + 16;
// The longest block a peer may ask for, and how many asks may wait at once (the "reqq" of
// the extended handshake). Requests beyond the queue are dropped unanswered; a peer whose
// dropped requests, less those served since, pass excess_request_factor times the queue is
// let go.
inline constexpr std::uint32_t max_request_length = 128 * 1024;
inline constexpr std::size_t max_incoming_requests = 1024;
inline constexpr std::uint32_t excess_request_factor = 3;
// A have index beyond this, or a bitfield of more bits, is refused while the torrent's piece
// count is unknown.
inline constexpr std::uint32_t max_unknown_pieces = 8u << 20;

// Message ids.
namespace msg {
enum id : std::uint8_t {
    choke = 0,
    unchoke = 1,
    interested = 2,
    not_interested = 3,
    have = 4,
    bitfield = 5,
    request = 6,
    piece = 7,
    cancel = 8,
    port = 9,  // the sender's DHT port
    extended = 20,
};
}  // namespace msg

// Extended message ids as this side numbers them in its extended handshake (0 is the
// handshake itself), and the ut_metadata message types.
namespace ext {
enum id : std::uint8_t { handshake = 0, ut_pex = 1, ut_metadata = 2 };
enum metadata_type : std::int64_t { metadata_request = 0, metadata_data = 1, metadata_reject = 2 };
}  // namespace ext

// Receive states: what a peer's armed read holds when it completes.
namespace receive {
enum state : std::uint32_t {
    pstrlen = 0,
    pstr = 1,
    handshake_rest = 2,
    message_length = 3,
    message_id = 4,
    extended_payload = 5,
    bitfield_payload = 6,
    block_header = 7,
    block_body = 8,
    request_fields = 9,
    cancel_fields = 10,
    have_index = 11,
    discarded = 12,     // a payload read only to be dropped
    payload_part = 13,  // a part of a payload that grows as it arrives
    dht_port_field = 14,
    pstr_or_key = 15,          // 19 more bytes after a pstrlen that is not 19
    encrypted_handshake = 16,  // a step of the encrypted handshake (peer_encryption.cpp)
};
}  // namespace receive

// Appends a message's length prefix and id, for a payload of `payload_length` bytes to follow.
inline void append_message_head(std::string& out, msg::id id, std::uint32_t payload_length) {
    append_u32(out, payload_length + 1);
    out += static_cast<char>(id);
}

}  // namespace kelvara
