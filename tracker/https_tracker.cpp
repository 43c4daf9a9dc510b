#include "tracker/https_tracker.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <iostream>
#include <string_view>

#include "engine/address.h"
#include "engine/resolver.h"
#include "engine/tls_tunnel.h"
#include "tracker/http_tracker.h"

namespace kelvara {

static_assert(tls_handshake_seconds == tracker_connect_seconds,
              "a TLS tracker gets the time of a plain one to be reached");

std::uint16_t https_port(const tracker_entry& entry) {
    std::string_view rest(entry.url);
    rest = rest.substr(rest.find("://") + 3);
    std::string_view authority = rest.substr(0, rest.find('/'));
    return authority.find(':') == std::string_view::npos ? 443
                                                         : static_cast<std::uint16_t>(entry.port);
}

void https_announce(tracker_entry& entry, announce_ticket ticket, announce_options options) {
    torrent* owner = entry.owner;  // records live as long as the process
    std::string url = entry.url, host = entry.host, path = entry.path;
    std::uint16_t port = htons(https_port(entry));
    resolve_async(host, [=](std::uint32_t address) {
        if (address == no_address) return;
        open_tls_tunnel(address, port, host, [=](int joined, const std::string& error) {
            if (joined < 0) {
                std::cout.flush();
                std::cerr << "https_tracker: " << url << ": " << error << "; announce skipped"
                          << std::endl;
                return;
            }
            new http_tracker(*owner, joined, address, port, host, path, ticket, options);
        });
    });
}

}  // namespace kelvara
