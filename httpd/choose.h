// The one request that changes state: a page of this server asks for a file that is not chosen
// (POST /HASH/choose/K, no body needed). Any web page the user visits can send a POST to
// 127.0.0.1, so it is taken only from this server's own pages, as their Origin header tells;
// every other POST is refused as before.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace kelvara {

// The answer to a POST of `target` (as it came, percent escapes and all), or none for an address
// that takes no POST (the server's 405 then). 403 without the Origin of this server (port 5700 or
// `local_port`, the port the request came in on), 404 for a torrent, a file or a metadata that is
// not known, else 200 with {"wanted":true} once file K is wanted.
std::optional<std::string> post_answer(const std::string& target,
                                       const std::map<std::string, std::string>& headers,
                                       std::uint16_t local_port);

}  // namespace kelvara
