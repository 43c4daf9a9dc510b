#include "httpd/choose.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <string_view>

#include "common/digest.h"
#include "common/text.h"
#include "httpd/http_server.h"
#include "httpd/pages.h"
#include "torrent/selection.h"
#include "torrent/torrent.h"

namespace kelvara {

namespace {

// Whether the request comes from a page of this server: its Origin names it exactly.
bool own_origin(const std::map<std::string, std::string>& headers, std::uint16_t local_port) {
    auto origin = std::find_if(headers.begin(), headers.end(), [](const auto& h) {
        return equal_ignoring_case(h.first, "Origin");
    });
    if (origin == headers.end()) return false;
    for (const char* host : {"localhost", "127.0.0.1", "[::1]"})
        for (std::uint16_t port : {http_port, local_port})
            if (origin->second == std::string("http://") + host + ":" + std::to_string(port))
                return true;
    return false;
}

}  // namespace

std::optional<std::string> post_answer(const std::string& target,
                                       const std::map<std::string, std::string>& headers,
                                       std::uint16_t local_port) {
    // "/" + 40 hex digits + "/choose/" + the file's index in decimal, nothing else.
    constexpr std::string_view field = "/choose/";
    if (target.size() <= 41 + field.size() || target[0] != '/' ||
        target.compare(41, field.size(), field) != 0)
        return std::nullopt;
    const std::string index = target.substr(41 + field.size());
    if (index.size() > 10 ||
        !std::all_of(index.begin(), index.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    if (!own_origin(headers, local_port)) {
        std::cerr << "http_client: refused a choice from another page" << std::endl;
        return forbidden_answer;
    }
    torrent* t = nullptr;
    for (torrent* each : torrents)
        if (hex_encode(each->info_hash) == target.substr(1, 40)) t = each;
    const std::uint64_t k = std::stoull(index);
    if (!t || !metadata_verified(*t) || k >= info_of(*t).files.size()) return not_found_answer;
    set_file_wanted(*t, static_cast<std::uint32_t>(k), true);
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n"
           "Connection: close\r\n\r\n{\"wanted\":true}";
}

}  // namespace kelvara
