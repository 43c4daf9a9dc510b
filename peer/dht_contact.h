// What peers tell the DHT node, and what it tells them. The node lives above the peers
// (tracker/dht): it fills these while it runs, and a peer only reads them.
#pragma once

#include <cstdint>
#include <functional>

#include "engine/address.h"

namespace kelvara {

struct dht_contact_hooks {
    // The node's UDP port (host byte order) while it runs, else 0. A peer whose handshake sets
    // the DHT bit (BEP 5) hears it in a PORT message after the bitfield.
    std::uint16_t port = 0;
    // A DHT node endpoint (network byte order) that a peer named: its PORT message, or the
    // port ("p") of its extension handshake at its own address.
    std::function<void(std::uint32_t address, std::uint16_t port)> node_heard;
};

extern dht_contact_hooks dht_contact;

// Passes an endpoint to node_heard when it is set, the port is not 0 and the address is IPv4
// (the node speaks IPv4 only).
void tell_dht(const ip_address& address, std::uint16_t port);

}  // namespace kelvara
