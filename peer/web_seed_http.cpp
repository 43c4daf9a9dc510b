#include "peer/web_seed_http.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "common/text.h"

namespace kelvara {

namespace {

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

bool same_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool contains_nocase(std::string_view text, std::string_view word) {
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i)
        if (same_nocase(text.substr(i, word.size()), word)) return true;
    return false;
}

// The value of the first field of that name, if any.
std::optional<std::string_view> field(std::string_view head, std::string_view name) {
    std::size_t line_end = head.find('\n');
    while (line_end != std::string_view::npos && line_end + 1 < head.size()) {
        const std::size_t next = head.find('\n', line_end + 1);
        std::string_view line =
            head.substr(line_end + 1, next == std::string_view::npos ? std::string_view::npos
                                                                     : next - line_end - 1);
        line_end = next;
        if (line.ends_with('\r')) line.remove_suffix(1);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && same_nocase(trimmed(line.substr(0, colon)), name))
            return trimmed(line.substr(colon + 1));
    }
    return std::nullopt;
}

bool parse_number(std::string_view text, std::uint64_t& out) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

std::string range_text(std::uint64_t offset, std::uint64_t length) {
    return std::to_string(offset) + "-" + std::to_string(offset + length - 1);
}

}  // namespace

std::string percent_encode_element(std::string_view element) {
    return percent_encode(element);
}

web_url web_seed_file_url(const web_url& base, const metainfo& info, std::uint32_t file) {
    web_url url = base;
    if (!info.multi_file) return url;
    if (!url.target.ends_with('/')) url.target += '/';
    url.target += percent_encode_element(info.name);
    for (const std::string& element : info.files[file].path)
        url.target += "/" + percent_encode_element(element);
    return url;
}

std::vector<seed_span> seed_spans(const metainfo& info, std::uint64_t start, std::uint64_t length) {
    std::vector<seed_span> spans;
    const std::uint64_t end = start + length;
    // The file that holds `start`: the last whose offset is at or before it.
    auto at = std::upper_bound(info.file_starts.begin(), info.file_starts.end() - 1, start);
    auto file = static_cast<std::uint32_t>(at - info.file_starts.begin());
    file = file == 0 ? 0 : file - 1;
    for (; file < info.files.size() && start < end; ++file) {
        const metainfo_file& f = info.files[file];
        if (f.length == 0 || f.offset + f.length <= start) continue;
        const std::uint64_t to = std::min(end, f.offset + f.length);
        spans.push_back({file, start - f.offset, to - start});
        start = to;
    }
    return spans;
}

std::string seed_request(const web_url& url, std::uint64_t offset, std::uint64_t length) {
    std::string host = url.host;
    if (url.port != (url.secure ? 443 : 80)) host += ":" + std::to_string(url.port);
    return "GET " + url.target + " HTTP/1.1\r\nHost: " + host +
           "\r\nUser-Agent: Kelvara\r\nAccept: */*\r\nAccept-Encoding: identity\r\nRange: bytes=" +
           range_text(offset, length) + "\r\n\r\n";
}

seed_answer check_seed_answer(std::string_view head, std::uint64_t offset, std::uint64_t length,
                              std::uint64_t file_length) {
    seed_answer a;
    if (head.size() > max_response_head) {
        a.why = "an answer head of more than " + std::to_string(max_response_head) + " bytes";
        return a;
    }
    std::string why;
    const std::optional<response_head> h = parse_response_head(head, why);
    if (!h) {
        // The reason may quote a field's value: a line of the log stays short.
        a.why = why.substr(0, 200);
        return a;
    }
    if (is_redirect(h->status) && !h->location.empty()) {
        a.what = seed_answer::kind::redirect;
        a.location = h->location;
        return a;
    }
    if (h->status != 200 && h->status != 206) {
        a.why = "HTTP " + h->status_line.substr(9, 200);
        return a;
    }
    if (h->chunked) {
        a.why = "a chunked answer to a range request";
        return a;
    }
    if (const auto coding = field(head, "content-encoding");
        coding && !coding->empty() && !same_nocase(*coding, "identity")) {
        a.why = "a body in Content-Encoding " + std::string(coding->substr(0, 100));
        return a;
    }
    if (h->status == 200) {
        // The whole file, which is what was asked only when the range is the whole file.
        if (offset != 0 || length != file_length) {
            a.why = "HTTP 200 (the whole file) for bytes " + range_text(offset, length);
            return a;
        }
    } else {
        const auto range = field(head, "content-range");
        if (!range) {
            a.why = "HTTP 206 without Content-Range";
            return a;
        }
        // "bytes FIRST-LAST/TOTAL" (or "/*").
        std::string_view r = *range;
        const std::string expected = range_text(offset, length);
        bool good = r.size() > 6 && same_nocase(r.substr(0, 6), "bytes ");
        if (good) {
            r = trimmed(r.substr(6));
            const std::size_t slash = r.find('/');
            good = slash != std::string_view::npos && r.substr(0, slash) == expected;
            std::uint64_t total = 0;
            if (good && r.substr(slash + 1) != "*")
                good = parse_number(r.substr(slash + 1), total) && total == file_length;
        }
        if (!good) {
            a.why = "Content-Range " + std::string(range->substr(0, 100)) + " for bytes " +
                    expected + " asked";
            return a;
        }
    }
    if (h->content_length && *h->content_length != length) {
        a.why = "a body of " + std::to_string(*h->content_length) + " bytes for " +
                std::to_string(length) + " asked";
        return a;
    }
    const auto connection = field(head, "connection");
    const bool http10 = h->status_line.starts_with("HTTP/1.0");
    a.keep_alive = connection ? !contains_nocase(*connection, "close") &&
                                    (!http10 || contains_nocase(*connection, "keep-alive"))
                              : !http10;
    a.what = seed_answer::kind::body;
    return a;
}

}  // namespace kelvara
