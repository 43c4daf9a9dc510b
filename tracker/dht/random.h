// Unpredictable bytes for the DHT: node ids, token secrets, ids to look up. The process's
// generator (common/peer_id.h) is seeded with the time and yields 15 bits a draw: a stranger
// could guess what it gives, so these come from the kernel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tracker/dht/krpc.h"

namespace kelvara::dht {

void random_bytes(std::uint8_t* out, std::size_t n);
node_id random_id();

}  // namespace kelvara::dht
