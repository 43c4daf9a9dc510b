// The announces of local service discovery: parsing what is heard, writing what is sent, and
// when each torrent is announced.
#include <algorithm>
#include <cctype>

#include "common/text.h"
#include "torrent/torrent.h"
#include "tracker/lsd.h"

namespace kelvara {

namespace {

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// The next line of `rest` without its CRLF (or LF), taken off `rest`; nothing when no line end
// is left.
std::optional<std::string_view> next_line(std::string_view& rest) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

std::optional<std::uint16_t> port_number(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    std::uint32_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (n == 0 || n > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(n);
}

std::optional<digest> hash_of(std::string_view text) {
    if (text.size() != 40 || !std::all_of(text.begin(), text.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c)) != 0;
        }))
        return std::nullopt;
    const std::string bytes = hex_decode(text);
    digest d{};
    std::copy(bytes.begin(), bytes.end(), d.begin());
    if (d == digest{}) return std::nullopt;
    return d;
}

}  // namespace

std::optional<lsd_search> parse_lsd_search(std::string_view datagram) {
    if (datagram.size() > lsd_max_datagram) return std::nullopt;
    std::string_view rest = datagram;
    std::optional<std::string_view> line = next_line(rest);
    if (!line || !equal_ignoring_case(*line, "BT-SEARCH * HTTP/1.1")) return std::nullopt;
    lsd_search out;
    bool have_port = false;
    std::size_t lines = 0, hashes = 0;
    for (;;) {
        line = next_line(rest);
        if (!line) return std::nullopt;  // the header never ends
        if (line->empty()) break;
        if (++lines > lsd_max_lines) return std::nullopt;
        const std::size_t colon = line->find(':');
        if (colon == std::string_view::npos || colon == 0) return std::nullopt;
        const std::string_view name = line->substr(0, colon);
        const std::string_view value = trimmed(line->substr(colon + 1));
        if (equal_ignoring_case(name, "Port")) {
            std::optional<std::uint16_t> port = port_number(value);
            if (have_port || !port) return std::nullopt;
            have_port = true;
            out.port = *port;
        } else if (equal_ignoring_case(name, "Infohash")) {
            if (++hashes > lsd_max_hashes) return std::nullopt;
            std::optional<digest> h = hash_of(value);
            if (h && std::find(out.hashes.begin(), out.hashes.end(), *h) == out.hashes.end())
                out.hashes.push_back(*h);
        } else if (equal_ignoring_case(name, "cookie")) {
            if (value.size() > lsd_max_cookie) return std::nullopt;
            out.cookie = std::string(value);
        }
        // Host and any other header: not needed.
    }
    if (!have_port || out.hashes.empty()) return std::nullopt;
    return out;
}

std::string lsd_message(std::string_view host, std::uint16_t port,
                        const std::vector<digest>& hashes, std::string_view cookie) {
    std::string out = "BT-SEARCH * HTTP/1.1\r\nHost: ";
    out += host;
    out += ":" + std::to_string(lsd_port) + "\r\nPort: " + std::to_string(port) + "\r\n";
    for (const digest& h : hashes)
        out += "Infohash: " + hex_encode(h) + "\r\n";
    if (!cookie.empty()) {
        out += "cookie: ";
        out += cookie;
        out += "\r\n";
    }
    out += "\r\n\r\n";
    return out;
}

bool lsd_allowed(torrent& t) {
    if (piece_count(t) != 0) return !t.info.is_private;
    // A magnet link's torrent before its metadata: not known to be private. Metadata that is
    // there but not laid out yet waits until it is (the next pass, or never when it is
    // unusable), so that nothing here decodes or hashes it.
    return t.metadata.empty();
}

std::vector<torrent*> lsd_schedule::due(const std::vector<torrent*>& list, std::int64_t now) {
    std::erase_if(last_, [&](const auto& entry) {
        return std::find(list.begin(), list.end(), entry.first) == list.end();
    });
    std::vector<torrent*> out;
    for (torrent* t : list) {
        if (!lsd_allowed(*t)) continue;
        auto at = std::find_if(last_.begin(), last_.end(),
                               [t](const auto& entry) { return entry.first == t; });
        if (at == last_.end()) {
            last_.emplace_back(t, now);
            out.push_back(t);
        } else if (now - at->second >= lsd_interval || now < at->second - lsd_interval) {
            at->second = now;
            out.push_back(t);
        }
    }
    return out;
}

}  // namespace kelvara
