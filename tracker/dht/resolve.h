// Host names of bootstrap routers to IPv4 addresses, without blocking the engine: glib's
// resolver looks the name up on its own thread and answers on the main context.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kelvara::dht {

// `done` runs later on the main loop with one IPv4 address (network byte order), or with
// no_address when the name has none. It never runs from inside this call.
void resolve_name(const std::string& host, std::function<void(std::uint32_t)> done);

}  // namespace kelvara::dht
