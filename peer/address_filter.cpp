#include "peer/address_filter.h"

#include <arpa/inet.h>

#include "engine/address.h"
#include "engine/own_address.h"

namespace kelvara {

std::uint64_t peer_source::key() const {
    return std::uint64_t{static_cast<std::uint8_t>(from)} << 48 |
           std::uint64_t{ntohl(address)} << 16 | ntohs(port);
}

std::string peer_source::name() const {
    if (from == kind::peer_exchange) return "peer " + address_text(address);
    if (from == kind::dht)
        return "DHT node " + address_text(address) + ":" + std::to_string(ntohs(port));
    return "tracker " + address_text(address) + ":" + std::to_string(ntohs(port));
}

local_view this_machine() {
    return {is_own_address, is_broadcast_address, is_own_port};
}

bool is_this_process(std::uint32_t address, std::uint16_t port, const local_view& local) {
    return local.own_address(address) && local.own_port(ntohs(port));
}

const char* refusal(std::uint32_t address, std::uint16_t port, const peer_source& from,
                    const local_view& local) {
    const std::uint32_t a = ntohl(address);
    if (port == 0) return "port 0";
    if ((a >> 24) == 0) return "unspecified address";
    if ((a >> 28) == 0xe) return "multicast";
    if (local.broadcast(address)) return "broadcast";
    if ((a >> 28) == 0xf) return "reserved address";
    if (is_this_process(address, port, local)) return "this process";
    const bool loopback = (a >> 24) == 127;
    if (loopback && (ntohl(from.address) >> 24) != 127) return "loopback from afar";
    return nullptr;
}

}  // namespace kelvara
