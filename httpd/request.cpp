// Requests: when the text is complete, its request line and headers, the URL grammar and the
// pages built in memory. The request text is matched by hand in one linear pass with the same
// results as the whole-text pattern "(\S+) (\S+) (HTTP\S+)\r\n((.*\r\n)+)" and the header
// search "(\S+): (\S+)", so no input can cost quadratic time or deep recursion.
#include <algorithm>
#include <cstring>
#include <iostream>
#include <optional>
#include <string_view>

#include <arpa/inet.h>

#include "common/digest.h"
#include "httpd/http_server.h"
#include "peer/peer_acceptor.h"
#include "torrent/storage.h"
#include "torrent/verify.h"

namespace kelvara {

namespace {

bool blank(char c) {
    return std::strchr(" \t\n\v\f\r", c) != nullptr && c != '\0';
}

struct request_line {
    std::string_view method, target, version, header_block;
};

// A run of non-blank characters from `at`; returns its end.
std::size_t token_end(std::string_view s, std::size_t at) {
    while (at < s.size() && !blank(s[at]))
        ++at;
    return at;
}

std::optional<request_line> complete_request(std::string_view s) {
    request_line r;
    std::size_t a = token_end(s, 0);
    if (a == 0 || a >= s.size() || s[a] != ' ') return std::nullopt;
    std::size_t b = token_end(s, a + 1);
    if (b == a + 1 || b >= s.size() || s[b] != ' ') return std::nullopt;
    std::size_t c = token_end(s, b + 1);
    std::string_view version = s.substr(b + 1, c - b - 1);
    if (version.size() < 5 || !version.starts_with("HTTP")) return std::nullopt;
    if (s.substr(c, 2) != "\r\n") return std::nullopt;
    // One or more lines, each of characters other than CR and LF, each ended by CR LF.
    std::string_view rest = s.substr(c + 2);
    if (rest.empty() || !rest.ends_with("\r\n")) return std::nullopt;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '\r' && i + 1 < rest.size() && rest[i + 1] == '\n') {
            ++i;
        } else if (rest[i] == '\r' || rest[i] == '\n') {
            return std::nullopt;
        }
    }
    r.method = s.substr(0, a);
    r.target = s.substr(a + 1, b - a - 1);
    r.version = version;
    r.header_block = rest;
    return r;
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

std::string page_head(bool html) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Type: text/") + (html ? "html" : "plain") +
           "\r\nConnection: close\r\n\r\n";
}

const std::string not_found = "HTTP/1.0 404 Not Found\r\nConnection: close\r\n\r\nNot found";

bool metadata_verified(const torrent& t) {
    return !t.metadata.empty() && sha1_string(t.metadata) == t.info_hash;
}

std::string torrent_list(bool html) {
    std::string page = page_head(html);
    if (html) page += "<!DOCTYPE html>\n";
    for (torrent* t : torrents) {
        std::string hex = hex_encode(t->info_hash);
        if (!html) {
            page += hex + "\n";
        } else if (metadata_verified(*t)) {
            page += "<a href='" + hex + "/files/'>" + hex + " / " +
                    info_dict(*t).lookup("name").text + "</a><br />\n";
        }
    }
    return page;
}

std::string tracker_answer() {
    std::uint16_t port = htons(listen_port());
    std::string entry = {'\x7f', '\0', '\0', '\x01'};
    entry.append(reinterpret_cast<const char*>(&port), 2);
    return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" +
           bencode(bvalue(std::vector<bentry>{{"peers", bvalue(entry)}}));
}

std::string folder_page(const std::string& name, bool html) {
    std::string page = page_head(html);
    page += html ? "<!DOCTYPE html>\n<a href='" + name + "/'>" + name + "</a>" : name;
    return page;
}

std::string file_list(torrent& t, bool html) {
    std::string page = std::string("HTTP/1.1 200 OK\r\nContent-Type: text/") +
                       (html ? "html" : "plain") + "; charset=UTF-8\r\n\r\n";
    const std::vector<bvalue>& files = info_dict(t).lookup("files").list;
    std::vector<bool> ready(files.size());
    for (std::size_t k = 0; k < files.size(); ++k)
        ready[k] = file_verified(t, static_cast<std::uint32_t>(k));
    if (html) {
        page += "<!DOCTYPE html>\n";
        if (std::find(ready.begin(), ready.end(), false) != ready.end())
            page += "<meta http-equiv='refresh' content='9'>\n";
    }
    for (std::size_t k = 0; k < files.size(); ++k) {
        std::string path;
        for (const bvalue& e : files[k].lookup("path").list)
            path += (path.empty() ? "" : "/") + e.text;
        if (!html) {
            page += path + "\n";
            continue;
        }
        if (ready[k]) page += "<b>";
        page += "<a href='" + path + "'>" + path + "\n</a>";
        if (ready[k]) page += "</b>";
        page += "<br />";
    }
    return page;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string urldecode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c != '%') {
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

void http_client::handle_request() {
    auto r = complete_request(_request);
    if (!r) {
        std::cout << "request incomplete" << std::endl;
        return;
    }
    routed_ = true;
    std::cout << "got request: " << _request << std::endl;
    std::cout << "verb=" << r->method << " uri=" << r->target << " version=" << r->version
              << std::endl;
    header_map headers;
    bool html = false;
    for_each_header(r->header_block, [&](std::string name, std::string value) {
        std::cout << name << "=" << value << std::endl;
        if (name == "Accept" && value.find("text/html") != std::string::npos) html = true;
        headers[std::move(name)] = std::move(value);
    });
    route(std::string(r->target), headers, html);
}

void http_client::route(const std::string& target, const header_map& headers, bool html) {
    std::string decoded;
    try {
        decoded = urldecode(target);
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return answer(not_found, true);
    }
    field_reader fields(decoded);
    fields.next();  // the text before the first "/"
    std::string arg0 = fields.next().value_or("");
    std::cout << "arg0=" << arg0 << std::endl;
    if (arg0.empty()) return answer(torrent_list(html), true);
    arg0 = arg0.substr(0, arg0.find('?'));
    std::cout << "arg0=" << arg0 << std::endl;
    if (arg0 == "quit") {
        std::cout << "got quit request" << std::endl;
        finish();
        return;
    }
    if (arg0 == "announce") {
        try {
            return answer(tracker_answer(), true);
        } catch (const std::exception& e) {
            std::cerr << "announce page: no peer acceptor: " << e.what() << std::endl;
            return answer(not_found, true);
        }
    }

    torrent* found = nullptr;
    for (torrent* t : torrents) {
        std::string hex = hex_encode(t->info_hash);
        std::cout << hex << std::endl;
        if (hex == arg0) {
            found = t;
            break;
        }
    }
    if (!found) return answer(not_found, true);
    std::cout << "torrent found" << std::endl;
    // Without its info dictionary (a magnet link still fetching it) a torrent has no files.
    if (!metadata_verified(*found)) return answer(not_found, true);
    std::string files_field = fields.next().value_or("");
    std::cout << files_field << std::endl;
    if (files_field != "files") return answer(not_found, true);

    std::vector<std::string> segments;
    while (auto field = fields.next()) {
        if (field->empty()) break;
        segments.push_back(*field);
    }
    if (segments.empty())
        return answer(folder_page(info_dict(*found).lookup("name").text, html), true);
    const std::string& name = info_dict(*found).lookup("name").text;
    std::cout << segments.front() << std::endl << name << std::endl;
    if (segments.front() != name) return answer(not_found, true);
    segments.erase(segments.begin());
    if (segments.empty() && info_dict(*found).has("files"))
        return answer(file_list(*found, html), true);
    stream_file(*found, segments, name, headers);
}

}  // namespace kelvara
