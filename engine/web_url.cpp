#include "engine/web_url.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace kelvara {

namespace {

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (lower(text[i]) != prefix[i]) return false;
    return true;
}

bool equals_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && starts_with_nocase(a, b);
}

bool plain_byte(char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f;
}

std::string_view trim(std::string_view text) {
    std::size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) return {};
    std::size_t end = text.find_last_not_of(" \t\r");
    return text.substr(start, end - start + 1);
}

// Host and port from an authority ("host", "host:port"); false with the reason otherwise.
bool parse_authority(std::string_view authority, web_url& url, std::string& why) {
    if (authority.find('@') != std::string_view::npos) {
        why = "user information in the URL is not supported";
        return false;
    }
    if (authority.starts_with('[')) {
        why = "IPv6 addresses are not supported";
        return false;
    }
    std::string_view host = authority;
    if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        std::string_view digits = authority.substr(colon + 1);
        unsigned value = 0;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
            value == 0 || value > 65535) {
            why = "bad port \"" + std::string(digits) + "\"";
            return false;
        }
        url.port = static_cast<std::uint16_t>(value);
    }
    if (host.empty() || host.size() > 253) {
        why = "no host name";
        return false;
    }
    for (char c : host) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) {
            why = "bad host name";
            return false;
        }
    }
    url.host.clear();
    for (char c : host)
        url.host += lower(c);
    return true;
}

// The target from the rest of a URL after its authority: the fragment goes, "/" when empty.
bool set_target(std::string_view rest, web_url& url, std::string& why) {
    rest = rest.substr(0, rest.find('#'));
    if (!std::all_of(rest.begin(), rest.end(), plain_byte)) {
        why = "a blank or control character in the URL";
        return false;
    }
    url.target = rest.empty() ? "/" : std::string(rest);
    if (url.target.front() == '?') url.target.insert(0, "/");
    return true;
}

}  // namespace

std::string url_text(const web_url& url) {
    std::string text = url.secure ? "https://" : "http://";
    text += url.host;
    if (url.port != (url.secure ? 443 : 80)) text += ":" + std::to_string(url.port);
    return text + url.target;
}

bool is_web_url(std::string_view text) {
    return starts_with_nocase(text, "http://") || starts_with_nocase(text, "https://");
}

std::optional<web_url> parse_web_url(std::string_view text, std::string& why) {
    web_url url;
    std::string_view rest;
    if (starts_with_nocase(text, "https://")) {
        url.secure = true;
        url.port = 443;
        rest = text.substr(8);
    } else if (starts_with_nocase(text, "http://")) {
        rest = text.substr(7);
    } else {
        std::size_t colon = text.find(':');
        why = colon == std::string_view::npos || colon > 16
                  ? std::string("not an http:// or https:// URL")
                  : "the scheme \"" + std::string(text.substr(0, colon)) + ":\" is not supported";
        return std::nullopt;
    }
    std::size_t end = rest.find_first_of("/?#");
    if (end == std::string_view::npos) end = rest.size();
    std::string_view authority = rest.substr(0, end);
    if (!std::all_of(authority.begin(), authority.end(), plain_byte)) {
        why = "a blank or control character in the URL";
        return std::nullopt;
    }
    if (!parse_authority(authority, url, why)) return std::nullopt;
    if (!set_target(rest.substr(end), url, why)) return std::nullopt;
    return url;
}

std::optional<web_url> resolve_location(const web_url& base, std::string_view location,
                                        std::string& why) {
    location = trim(location);
    if (location.empty()) {
        why = "a redirect without a Location";
        return std::nullopt;
    }
    if (location.starts_with("//"))
        return parse_web_url((base.secure ? "https:" : "http:") + std::string(location), why);
    // A scheme: letters, digits, '+', '-', '.' up to a ':' before any '/', '?' or '#'.
    std::size_t colon = location.find(':');
    if (colon != std::string_view::npos && colon < location.find_first_of("/?#"))
        return parse_web_url(location, why);
    web_url next = base;
    if (location.starts_with('/')) {
        if (!set_target(location, next, why)) return std::nullopt;
        return next;
    }
    std::string_view path = base.target;
    path = path.substr(0, path.find('?'));
    std::string joined(path.substr(0, path.rfind('/') + 1));
    joined += location;
    if (!set_target(joined, next, why)) return std::nullopt;
    return next;
}

std::optional<response_head> parse_response_head(std::string_view head, std::string& why) {
    response_head r;
    std::size_t line_end = head.find('\n');
    std::string_view status = head.substr(0, line_end);
    if (status.ends_with('\r')) status.remove_suffix(1);
    r.status_line = std::string(status);
    // "HTTP/1.x NNN" and an optional reason.
    if (!status.starts_with("HTTP/1.") || status.size() < 12 || status[8] != ' ' ||
        !std::isdigit(static_cast<unsigned char>(status[9])) ||
        !std::isdigit(static_cast<unsigned char>(status[10])) ||
        !std::isdigit(static_cast<unsigned char>(status[11])) ||
        (status.size() > 12 && status[12] != ' ')) {
        why = "not an HTTP response";
        return std::nullopt;
    }
    r.status = (status[9] - '0') * 100 + (status[10] - '0') * 10 + (status[11] - '0');

    while (line_end != std::string_view::npos && line_end + 1 < head.size()) {
        std::size_t next = head.find('\n', line_end + 1);
        std::string_view line =
            head.substr(line_end + 1, next == std::string_view::npos ? std::string_view::npos
                                                                     : next - line_end - 1);
        line_end = next;
        if (line.ends_with('\r')) line.remove_suffix(1);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = line.substr(0, colon);
        std::string_view value = trim(line.substr(colon + 1));
        if (equals_nocase(name, "content-length")) {
            std::uint64_t length = 0;
            auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
            if (value.empty() || error != std::errc() || end != value.data() + value.size()) {
                why = "bad Content-Length \"" + std::string(value) + "\"";
                return std::nullopt;
            }
            if (r.content_length && *r.content_length != length) {
                why = "two different Content-Length fields";
                return std::nullopt;
            }
            r.content_length = length;
        } else if (equals_nocase(name, "location")) {
            r.location = std::string(value);
        } else if (equals_nocase(name, "transfer-encoding")) {
            std::string coding;
            for (char c : value)
                coding += lower(c);
            if (coding.find("chunked") != std::string::npos) r.chunked = true;
        }
    }
    return r;
}

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace kelvara
