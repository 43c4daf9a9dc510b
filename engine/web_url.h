// http:// and https:// URLs and the head of an HTTP response, as the URL fetcher reads them
// (url_fetch.h). Nothing here touches a socket: these are the fetcher's checks of text that
// comes from outside, a user's source or a server's answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvara {

struct web_url {
    bool secure = false;  // https
    // A name of letters, digits, '-', '_' and '.', or a dotted IPv4 address; lower case.
    std::string host;
    std::uint16_t port = 80;
    // Path and query, starting with "/"; never a blank, a control character or a fragment.
    std::string target;
};

// The URL as text again: scheme, host, the port when it is not the scheme's own, target.
std::string url_text(const web_url& url);

// Whether the text starts with "http://" or "https://" (any case): a source that is a URL.
bool is_web_url(std::string_view text);

// An absolute http:// or https:// URL (the scheme in any case). Refused, with the reason in
// `why`: another scheme, user information ("user@host"), an IPv6 literal, an empty or odd host
// name, a port of 0 or beyond 65535, a blank or control character anywhere. The fragment is
// dropped; a URL without a path has the target "/".
std::optional<web_url> parse_web_url(std::string_view text, std::string& why);

// Where a redirect's Location leads from `base`: an absolute http(s) URL, "//host/...", an
// absolute path, or a path relative to the base's directory ("." and ".." segments are kept as
// they are; the server resolves them). Refused as parse_web_url refuses, so a redirect never
// leads to another scheme (file:, ftp:, ...).
std::optional<web_url> resolve_location(const web_url& base, std::string_view location,
                                        std::string& why);

// The most a response head (status line and header fields) may hold.
inline constexpr std::size_t max_response_head = 16 * 1024;

struct response_head {
    int status = 0;
    std::string status_line;  // without its line end
    std::optional<std::uint64_t> content_length;
    std::string location;
    bool chunked = false;  // Transfer-Encoding names chunked
};

// The head up to and including its blank line ("\r\n\r\n"; bare "\n" line ends too). Refused:
// no "HTTP/1.x NNN" status line, a Content-Length that is not all digits or beyond 64 bits,
// two Content-Length fields that differ. Field names are compared without regard to case.
std::optional<response_head> parse_response_head(std::string_view head, std::string& why);

// Whether a status is a redirect the fetcher follows: 301, 302, 303, 307 and 308.
bool is_redirect(int status);

}  // namespace kelvara
