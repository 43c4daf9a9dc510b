// Requests: when the text is complete (request_scan.h), its request line and headers, the URL
// grammar and the pages built in memory. The request text is matched by hand, each byte looked
// at once however the request arrives, with the same results as the whole-text pattern of
// request_scan.h and the header search "(\S+): (\S+)", so no input can cost quadratic time or
// deep recursion.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <iostream>
#include <optional>
#include <string_view>

#include <netinet/in.h>
#include <sys/socket.h>

#include "common/digest.h"
#include "common/text.h"
#include "httpd/choose.h"
#include "httpd/conversion.h"
#include "httpd/http_server.h"
#include "httpd/pages.h"
#include "httpd/status.h"

namespace kelvara {

namespace {

bool blank(char c) {
    return std::strchr(" \t\n\v\f\r", c) != nullptr && c != '\0';
}

// A run of non-blank characters from `at`; returns its end.
std::size_t token_end(std::string_view s, std::size_t at) {
    while (at < s.size() && !blank(s[at]))
        ++at;
    return at;
}

// Successive "name: value" matches: a run of non-blanks ending in ":", one space, and the
// value as the run of non-blanks after it.
template <typename Each>
void for_each_header(std::string_view s, Each each) {
    std::size_t at = 0;
    while (at < s.size()) {
        while (at < s.size() && blank(s[at]))
            ++at;
        std::size_t start = at, end = token_end(s, at);
        if (end - start >= 2 && s[end - 1] == ':' && end + 1 < s.size() && s[end] == ' ' &&
            !blank(s[end + 1])) {
            std::size_t value_end = token_end(s, end + 1);
            each(std::string(s.substr(start, end - 1 - start)),
                 std::string(s.substr(end + 1, value_end - end - 1)));
            at = value_end;
        } else {
            at = end;
        }
    }
}

// Fields of a decoded target, read one after another up to each "/".
class field_reader {
  public:
    explicit field_reader(std::string_view text) : text_(text) {}
    // The next field; std::nullopt when the text has no further field.
    std::optional<std::string> next() {
        if (done_) return std::nullopt;
        std::size_t slash = text_.find('/', at_);
        std::string field(text_.substr(at_, slash == text_.npos ? text_.npos : slash - at_));
        if (slash == text_.npos) {
            done_ = true;
        } else {
            at_ = slash + 1;
        }
        return field;
    }

  private:
    std::string_view text_;
    std::size_t at_ = 0;
    bool done_ = false;
};

}  // namespace

void request_scanner::step(std::string_view text) {
    const char c = text[at_];
    switch (phase_) {
        case phase::method:
        case phase::target:
            if (!blank(c)) return;
            // Each token is non-empty and ended by one space.
            if (c != ' ' || at_ == (phase_ == phase::method ? 0 : method_end_ + 1)) {
                phase_ = phase::dead;
            } else if (phase_ == phase::method) {
                method_end_ = at_;
                phase_ = phase::target;
            } else {
                target_end_ = at_;
                phase_ = phase::version;
            }
            return;
        case phase::version: {
            if (!blank(c)) return;
            version_end_ = at_;
            std::string_view version = text.substr(target_end_ + 1, at_ - target_end_ - 1);
            const bool fits = version.size() >= 5 && version.starts_with("HTTP") && c == '\r';
            phase_ = fits ? phase::version_end : phase::dead;
            return;
        }
        case phase::version_end:
            phase_ = c == '\n' ? phase::lines : phase::dead;
            return;
        case phase::lines:
            // Lines of anything but CR and LF, each ended by CR LF.
            if (pending_cr_) {
                pending_cr_ = false;
                line_ended_ = c == '\n';
                if (!line_ended_) phase_ = phase::dead;
            } else if (c == '\r') {
                pending_cr_ = true;
                line_ended_ = false;
            } else if (c == '\n') {
                phase_ = phase::dead;
            } else {
                line_ended_ = false;
            }
            return;
        case phase::dead:
            return;
    }
}

std::optional<request_parts> request_scanner::scan(std::string_view text) {
    while (!cut_ && phase_ != phase::dead && at_ < text.size()) {
        step(text);
        ++at_;
        if (at_ >= 4 && text.substr(at_ - 4, 4) == "\r\n\r\n") cut_ = true;
    }
    if (phase_ != phase::lines || !line_ended_) return std::nullopt;
    request_parts r;
    r.method = text.substr(0, method_end_);
    r.target = text.substr(method_end_ + 1, target_end_ - method_end_ - 1);
    r.version = text.substr(target_end_ + 1, version_end_ - target_end_ - 1);
    r.header_block = text.substr(version_end_ + 2, at_ - version_end_ - 2);
    return r;
}

std::string urldecode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A "+" stays a plus: only a query carries "+" for a space, and no query is read.
        char c = text[i];
        if (c != '%') {
            out += c;
        } else {
            // The two bytes read as a base-16 number the way a text stream reads one: leading
            // blanks, an optional sign, then as many digits as those two bytes hold.
            if (text.size() - i < 3) throw std::runtime_error("urldecode(" + text + ") failed");
            std::string_view two(text.data() + i + 1, 2);
            std::size_t j = 0;
            while (j < 2 && blank(two[j]))
                ++j;
            bool negative = false;
            if (j < 2 && (two[j] == '+' || two[j] == '-')) negative = two[j++] == '-';
            int value = 0, digits = 0;
            for (; j < 2 && hex_digit(two[j]) >= 0; ++j, ++digits)
                value = value * 16 + hex_digit(two[j]);
            if (digits == 0) throw std::runtime_error("urldecode(" + text + ") failed");
            out += static_cast<char>((negative ? -value : value) & 0xff);
            i += 2;
        }
    }
    return out;
}

namespace {

// Only addresses of this machine's own loopback may name the server: a page that has a name of
// its own resolve to 127.0.0.1 (DNS rebinding) must not read what the user watches. A request
// without a Host line (HTTP/1.0 clients) is taken.
bool host_allowed(const std::optional<std::string>& host, std::uint16_t local_port) {
    if (!host) return true;
    std::string_view h = *host;
    for (std::string_view name : {"localhost", "127.0.0.1", "[::1]"}) {
        if (!equal_ignoring_case(h.substr(0, name.size()), name)) continue;
        std::string_view port = h.substr(name.size());
        if (port.empty() || port == ":" + std::to_string(http_port) ||
            port == ":" + std::to_string(local_port))
            return true;
    }
    return false;
}

std::uint16_t local_port_of(int fd) {
    sockaddr_storage a{};
    socklen_t size = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) return 0;
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    return 0;
}

const std::string json_head =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n"
    "Connection: close\r\n\r\n";

// The answer head alone: everything up to and including the empty line.
std::string head_of(const std::string& answer) {
    std::size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? answer : answer.substr(0, end + 4);
}

}  // namespace

void http_client::handle_request() {
    auto r = scanner_.scan(_request);
    if (!r) {
        std::cout << "request incomplete" << '\n';
        return;
    }
    routed_ = true;
    std::cout << "got request: " << _request << '\n';
    std::cout << "verb=" << r->method << " uri=" << r->target << " version=" << r->version << '\n';
    header_map headers;
    bool html = false;
    std::optional<std::string> host;
    for_each_header(r->header_block, [&](std::string name, std::string value) {
        std::cout << name << "=" << value << '\n';
        if (name == "Accept" && value.find("text/html") != std::string::npos) html = true;
        if (equal_ignoring_case(name, "Host")) host = value;
        headers[std::move(name)] = std::move(value);
    });
    head_only_ = r->method == "HEAD";
    if (!host_allowed(host, local_port_of(socket))) {
        std::cerr << "http_client: refused a request for host " << *host << std::endl;
        return answer(forbidden_answer, true);
    }
    // Nothing here changes state but the choice of a file by this server's own pages
    // (httpd/choose.h), and nothing takes a body: what a page could send by POST is refused (a
    // body that follows is read and dropped until the connection closes).
    if (r->method == "POST")
        if (auto chosen = post_answer(std::string(r->target), headers, local_port_of(socket)))
            return answer(*chosen, true);
    if (r->method != "GET" && !head_only_) {
        return answer(
            "HTTP/1.0 405 Method Not Allowed\r\nAllow: GET, HEAD\r\nConnection: close\r\n\r\n",
            true);
    }
    route(std::string(r->target), headers, html);
}

void http_client::answer_page(const std::string& page) {
    answer(head_only_ ? head_of(page) : page, true);
}

void http_client::route(const std::string& target, const header_map& headers, bool html) {
    std::string decoded;
    try {
        decoded = urldecode(target);
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return answer_page(not_found_answer);
    }
    field_reader fields(decoded);
    fields.next();  // the text before the first "/"
    std::string arg0 = fields.next().value_or("");
    std::cout << "arg0=" << arg0 << '\n';
    if (arg0.empty()) return answer_page(torrent_list(html));
    const std::string arg0_query =
        arg0.find('?') == std::string::npos ? "" : arg0.substr(arg0.find('?') + 1);
    arg0 = arg0.substr(0, arg0.find('?'));
    std::cout << "arg0=" << arg0 << '\n';
    // "quit" stops nothing but this connection: it closes without an answer.
    if (arg0 == "quit") {
        std::cout << "got quit request" << '\n';
        finish();
        return;
    }
    if (arg0 == "status.json")
        return answer_page(json_head + status_list(status_query(arg0_query)));
    if (arg0 == "watch") return answer_page(watch_index());
    if (arg0 == "announce") {
        try {
            return answer_page(tracker_answer());
        } catch (const std::exception& e) {
            std::cerr << "announce page: no peer acceptor: " << e.what() << std::endl;
            return answer_page(not_found_answer);
        }
    }

    torrent* found = nullptr;
    for (torrent* t : torrents) {
        std::string hex = hex_encode(t->info_hash);
        std::cout << hex << '\n';
        if (hex == arg0) {
            found = t;
            break;
        }
    }
    if (!found) return answer_page(not_found_answer);
    std::cout << "torrent found" << '\n';
    std::string files_field = fields.next().value_or("");
    // What is known of a torrent, also before its metadata.
    if (files_field.starts_with("status.json") &&
        (files_field.size() == 11 || files_field[11] == '?'))
        return answer_page(
            json_head + status_json(*found, status_query(files_field.substr(
                                                std::min<std::size_t>(12, files_field.size())))));
    // Without its info dictionary (a magnet link still fetching it) a torrent has no files.
    if (!metadata_verified(*found)) return answer_page(not_found_answer);
    if (files_field == "playlist.m3u")
        return answer_page(
            "HTTP/1.1 200 OK\r\nContent-Type: audio/x-mpegurl\r\nCache-Control: no-store\r\n"
            "Connection: close\r\n\r\n" +
            playlist(*found));
    if (files_field == "play" || files_field == "probe") return route_media(*found, target);
    if (files_field == "watch" || files_field == "webvtt") {
        std::string rest;
        while (auto field = fields.next())
            rest += (rest.empty() ? "" : "/") + *field;
        for (const file_entry& f : file_entries(*found)) {
            if (files_field == "watch" && f.path == rest) return answer_page(watch_page(*found, f));
            if (files_field == "webvtt" && std::to_string(f.index) == rest)
                return send_subtitles(*found, f.offset, f.length);
        }
        return answer_page(not_found_answer);
    }
    std::cout << files_field << '\n';
    if (files_field != "files") return answer_page(not_found_answer);

    std::vector<std::string> segments;
    while (auto field = fields.next()) {
        if (field->empty()) break;
        segments.push_back(*field);
    }
    // Pages link relative to their own address; one without its final "/" puts its last field
    // in front of every link, so that the links lead to the same places either way.
    const std::string base = decoded.ends_with('/')
                                 ? ""
                                 : url_encode(segments.empty() ? "files" : segments.back()) + "/";
    const std::string& name = info_of(*found).name;
    if (segments.empty()) return answer_page(folder_page(name, base, html));
    std::cout << segments.front() << '\n' << name << '\n';
    if (segments.front() != name) return answer_page(not_found_answer);
    segments.erase(segments.begin());
    const bool several = info_of(*found).multi_file;
    if (segments.empty() && several) return answer_page(file_list(*found, base, html));
    // A folder inside the torrent (no file has exactly that path) gets the page of what lies
    // directly below it.
    if (several && !find_file(*found, segments)) {
        std::string page = sub_folder_page(*found, segments, base, html);
        if (!page.empty()) return answer_page(page);
    }
    stream_file(*found, segments, name, headers);
}

void http_client::route_media(torrent& t, const std::string& target) {
    // The query is the target's own, before any "?" a decoded name may hold; the path after
    // /HASH/play/ (a file's path) or /HASH/probe/ (a file's index) is decoded as elsewhere.
    const std::size_t mark = target.find('?');
    const std::string query = mark == std::string::npos ? "" : target.substr(mark + 1);
    std::string decoded;
    try {
        decoded = urldecode(target.substr(0, mark));
    } catch (const std::exception&) {
        return answer_page(not_found_answer);
    }
    field_reader fields(decoded);
    fields.next();
    fields.next();  // the info hash
    const std::string what = fields.next().value_or("");
    std::string rest;
    while (auto field = fields.next())
        rest += (rest.empty() ? "" : "/") + *field;
    for (const file_entry& f : file_entries(t)) {
        if (what == "play" && f.path == rest && playable(f)) return play_file(t, f.index, query);
        if (what == "probe" && std::to_string(f.index) == rest && playable(f))
            return query.empty() ? probe_file(t, f.index)
                                 : probe_key_frame(t, f.index, play_start(query));
    }
    answer_page(not_found_answer);
}

}  // namespace kelvara
