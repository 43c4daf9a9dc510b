// libFuzzer target: the URL fetcher without TLS. The first byte chooses what the rest is:
//  - even: a base URL and, after its first line feed, a redirect's Location, for
//    parse_web_url and resolve_location;
//  - odd: what a stand-in web server on loopback answers a fetch_url of an http:// URL (at
//    once, in two parts or in small pieces: see deliveries), then closes; every connection the
//    fetcher makes (it follows redirects to the same server) gets the same answer. Every
//    input also goes through parse_response_head.
//
// Checked besides the sanitizers: a URL that parses has a lower-case host of the allowed
// characters, a target that starts with "/" and holds no blank, control character or "#", and
// parses again to itself from its text; a redirect never leaves http:// and https://; the
// fetch answers exactly once, within its bounds (body at most max_fetch_bytes, redirects at
// most max_redirects), and leaves no connection behind.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/address.h"
#include "engine/resolver.h"
#include "engine/url_fetch.h"
#include "engine/web_url.h"
#include "fuzz/fuzz_support.h"

using namespace kelvara;
using namespace kelvara::fuzzing;

namespace {

int listener = -1;
std::uint16_t port = 0;
std::int64_t now = 1'000'000;

// Names lead nowhere: only the stand-in's numeric address is reached.
std::vector<std::uint32_t> no_lookup(const std::string&) {
    return {};
}

void check_url(const web_url& url) {
    if (url.host.empty() || url.target.empty() || url.target.front() != '/') std::abort();
    for (char c : url.host)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.'))
            std::abort();
    for (char c : url.target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '#') std::abort();
    std::string why;
    std::optional<web_url> again = parse_web_url(url_text(url), why);
    if (!again || url_text(*again) != url_text(url) || again->secure != url.secure ||
        again->port != url.port)
        std::abort();
}

void parse_urls(std::string_view input) {
    std::size_t line = input.find('\n');
    std::string_view base_text = input.substr(0, line);
    std::string_view location = line == std::string_view::npos ? "" : input.substr(line + 1);
    std::string why;
    std::optional<web_url> base = parse_web_url(base_text, why);
    if (!base) base = parse_web_url("https://fuzz.example:8443/dir/page?q=1", why);
    check_url(*base);
    if (std::optional<web_url> next = resolve_location(*base, location, why)) check_url(*next);
}

void fetch(std::string_view answer) {
    int calls = 0;
    bool ok = false;
    std::size_t length = 0;
    fetch_url("http://127.0.0.1:" + std::to_string(port) + "/fuzz.torrent",
              [&](bool is_ok, std::string text) {
                  ++calls;
                  ok = is_ok;
                  length = text.size();
              });
    std::vector<int> served;
    std::string ignored;
    // At most one more connection than the redirects allowed.
    for (int round = 0; round < 400 && calls == 0 && served.size() <= max_redirects + 1; ++round) {
        pump();
        if (!readable(listener, round ? 1 : 0)) continue;
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
        if (fd < 0) continue;
        served.push_back(fd);
        // The request first (its blank line), then the answer.
        std::string request;
        for (int i = 0; i < 200 && !request.ends_with("\r\n\r\n"); ++i) {
            pump();
            if (drain(fd, request) != remote_state::open) break;
            if (!request.ends_with("\r\n\r\n")) readable(fd, 1);
        }
        if (!request.starts_with("GET /") || !request.ends_with("\r\n\r\n")) std::abort();
        for (std::string_view part : deliveries(answer)) {
            for (int i = 0; i < 2000 && !part.empty() && calls == 0; ++i) {
                ssize_t n = ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
                if (n > 0) part.remove_prefix(static_cast<std::size_t>(n));
                if (n <= 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
                pump();
                drain(fd, ignored);
            }
        }
        ::shutdown(fd, SHUT_WR);
        run_passes([&] { return calls != 0 || url_fetches_live() == 0; }, 50);
    }
    // Whatever is still under way ends with its time.
    now += fetch_seconds;
    expire_url_fetches(now);
    for (int fd : served)
        close_abortive(fd);
    run_passes([] { return false; }, 4);
    if (verbose())
        std::fprintf(stderr, "fuzz: %d answers, %zu connections\n", calls, served.size());
    if (calls != 1 || url_fetches_live() != 0) std::abort();
    if (ok && length > max_fetch_bytes) std::abort();
    if (served.size() > max_redirects + 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quiet_streams();
    pump_steps = {};
    pump_steps.clock = [] { return now; };
    set_name_lookup(no_lookup);
    auto [fd, p] = listen_loopback();
    listener = fd;
    port = p;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string why;
    if (std::optional<response_head> head = parse_response_head(input, why))
        if (head->status < 0 || head->status > 999) std::abort();
    if (data[0] & 1)
        fetch(input);
    else
        parse_urls(input);
    return 0;
}
