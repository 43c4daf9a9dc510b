#include "peer/magnet_peers.h"

#include <arpa/inet.h>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "engine/resolver.h"
#include "peer/candidates.h"

namespace kelvara {

namespace {

// One compact entry, 6 or 18 bytes as the address is.
std::string compact_entry(const ip_address& address, std::uint16_t port) {
    std::string entry;
    if (address.is_v4()) {
        const std::uint32_t v4 = address.v4();
        entry.assign(reinterpret_cast<const char*>(&v4), 4);
    } else {
        entry.assign(reinterpret_cast<const char*>(address.bytes.data()), 16);
    }
    return entry + std::string(reinterpret_cast<const char*>(&port), 2);
}

void add_one(torrent& t, const ip_address& address, std::uint16_t port) {
    const std::string entry = compact_entry(address, port);
    if (address.is_v4())
        add_peers(t, entry, peer_source::magnet());
    else
        add_peers6(t, entry, peer_source::magnet());
}

}  // namespace

void add_magnet_peers(torrent& t) {
    std::vector<std::string> texts;
    texts.swap(t.magnet_peers);
    for (const std::string& text : texts) {
        const std::optional<host_port> named = split_host_port(text);
        if (!named) {
            std::cout.flush();
            std::cerr << "magnet link: peer " << text << " not taken: not HOST:PORT" << std::endl;
            continue;
        }
        const std::uint16_t port = htons(named->port);
        if (const std::optional<ip_address> literal = parse_ip(named->host)) {
            add_one(t, *literal, port);
            continue;
        }
        torrent* owner = &t;  // records live as long as the process
        resolve_async(named->host, [owner, port](std::uint32_t address) {
            if (address != no_address) add_one(*owner, address, port);
        });
    }
}

}  // namespace kelvara
