// Which peer addresses from trackers and peer exchange may be dialled.
//
// A tracker answer or a peer-exchange message may list any address: this process itself (its
// HTTP server, whose request never ends for a peer's handshake, or its own peer port), the
// machine's other local services, or addresses no peer can have. An address is refused when:
//  - its port is 0;
//  - it is 0.0.0.0/8 ("this network"), multicast (224.0.0.0/4), reserved (240.0.0.0/4) or a
//    broadcast address (255.255.255.255, or an interface's);
//  - an IPv6 address that is unspecified (::), multicast (ff00::/8), link-local (fe80::/10: it
//    names no interface to dial through) or of the old IPv4-compatible form (::/96 beside
//    :: and ::1); an IPv4-mapped address is its IPv4 address in every rule;
//  - it is one of this machine's addresses with one of this process's listening ports;
//  - it is a loopback address (127.0.0.0/8, ::1) and the source is not on loopback itself: a
//    tracker or peer out there has no business sending this side to its own machine's services.
//    A magnet link is this machine's user's own word, as if from loopback.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <string>

#include "engine/address.h"
#include "torrent/torrent.h"

namespace kelvara {

// Where a list of peers came from.
struct peer_source {
    enum class kind : std::uint8_t { tracker, peer_exchange, dht, magnet, local };
    kind from;
    ip_address address;  // the tracker's or the sending peer's
    std::uint16_t port;  // the tracker's (network byte order); 0 for a peer

    static peer_source tracker(const ip_address& address, std::uint16_t port) {
        return {kind::tracker, address, port};
    }
    static peer_source exchange(const ip_address& address) {
        return {kind::peer_exchange, address, 0};
    }
    // The peers ("x.pe") of the magnet link a torrent was opened from.
    static peer_source magnet() { return {kind::magnet, htonl(0x7f000001), 0}; }
    // A DHT node that answered a get_peers query, at its address and port (network order).
    static peer_source dht(const ip_address& address, std::uint16_t port) {
        return {kind::dht, address, port};
    }
    // A peer on the same network that announced itself by local service discovery.
    static peer_source local_peer(const ip_address& address) { return {kind::local, address, 0}; }
    // One number per source, as the candidates record it.
    std::uint64_t key() const;
    // "tracker 10.0.0.1:6969", "peer 10.0.0.2", "DHT node 10.0.0.3:6881", "local peer
    // 10.0.0.4" or "magnet link"
    // (an IPv6 source as "peer 2001:db8::2" or "tracker [2001:db8::1]:6969").
    std::string name() const;
};

// What the filter asks about this machine and process; the engine answers in the running
// process (own_address.h), a table of cases in a test.
struct local_view {
    bool (*own_address)(std::uint32_t address);
    bool (*broadcast)(std::uint32_t address);
    bool (*own_port)(std::uint16_t port);  // host byte order
    // An IPv6 address of this machine; without one, only ::1 is.
    bool (*own_address6)(const ip_address& address) = nullptr;
};

local_view this_machine();

// Why the endpoint (network byte order) from this source is not dialled, or null when it may be.
const char* refusal(const ip_address& address, std::uint16_t port, const peer_source& from,
                    const local_view& local = this_machine());

// Whether the endpoint is this process (one of its addresses with one of its listening ports).
bool is_this_process(const ip_address& address, std::uint16_t port,
                     const local_view& local = this_machine());

}  // namespace kelvara
