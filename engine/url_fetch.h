// Fetching one file by an http:// or https:// URL (a .torrent a user names by its address).
//
// fetch_url parses the URL (web_url.h), resolves its host (resolver.h), connects (through a
// TLS tunnel for https, tls_tunnel.h, with its certificate and name checks), sends one
// HTTP/1.0 GET and reads the answer: a 200 gives its body, read to its Content-Length or to
// the server's close; a redirect (301, 302, 303, 307, 308) is followed to its Location, at most
// `max_redirects` times and only to http:// or https://; anything else fails. Everything runs
// in the pump and is bounded: at most `max_fetch_bytes` of body, `max_response_head` of head,
// `fetch_connect_seconds` to connect each time and `fetch_seconds` for the whole fetch,
// redirects included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace kelvara {

inline constexpr std::size_t max_fetch_bytes = 10 << 20;
inline constexpr int max_redirects = 5;
inline constexpr std::int64_t fetch_connect_seconds = 10;
inline constexpr std::int64_t fetch_seconds = 60;

// Called once, from a later pump handler or step (at once only for a URL that is refused or
// when no socket can be made): `ok` with the body, or not with why
// (one line, no URL in it: "HTTP 404 Not Found", "more than 10485760 bytes", "more than 5
// redirects", "certificate verify failed: hostname mismatch", "no address for example.org", ...).
using fetch_done = std::function<void(bool ok, std::string body_or_error)>;

void fetch_url(const std::string& url, fetch_done done);

// Ends the fetches that have run out of time at `now` (pump clock), and the handshakes of
// their TLS tunnels (expire_tls_tunnels).
void expire_url_fetches(std::int64_t now);

// Fetches under way (for tests).
std::size_t url_fetches_live();

}  // namespace kelvara
