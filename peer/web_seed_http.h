// The text side of web seeds (a torrent's "url-list"): where a range of the torrent's bytes
// lies on a web seed, the request that asks for it, and the check of what the server answers.
// Nothing here touches a socket; the answer a server gives comes from outside and is checked
// here before anything is taken from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/web_url.h"
#include "torrent/metainfo.h"

namespace kelvara {

// The percent-encoded form of one path element: letters, digits and "-._~" stay, every other
// byte becomes %XX (upper-case hex).
std::string percent_encode_element(std::string_view element);

// The URL of a file of the torrent on the web seed `base`. A single-file torrent's URL is the
// file itself; for a folder, "/" is added unless the URL ends in one, then the torrent's name
// and the file's path, each element percent-encoded.
web_url web_seed_file_url(const web_url& base, const metainfo& info, std::uint32_t file);

// One request of a range: `length` bytes of file `file` from `offset` in that file.
struct seed_span {
    std::uint32_t file;
    std::uint64_t offset;
    std::uint64_t length;
    bool operator==(const seed_span&) const = default;
};

// The requests for the torrent's bytes [start, start + length): one per file the range crosses,
// in order; empty files are skipped. REQUIRES: start + length <= info.total_length.
std::vector<seed_span> seed_spans(const metainfo& info, std::uint64_t start, std::uint64_t length);

// An HTTP/1.1 GET of bytes [offset, offset + length) of the URL, keeping the connection.
// REQUIRES: length > 0.
std::string seed_request(const web_url& url, std::uint64_t offset, std::uint64_t length);

// What a server's answer head says of a range request.
struct seed_answer {
    enum class kind { body, redirect, refused };
    kind what = kind::refused;
    // kind::refused: why, in one line of at most 300 bytes ("HTTP 404 Not Found", "a body of
    // 10 bytes for 16384 asked", "Content-Range bytes 5-9/100 for bytes 0-4 asked", ...).
    std::string why;
    // kind::redirect: the Location as given.
    std::string location;
    // kind::body: the server keeps the connection open after the body.
    bool keep_alive = false;
};

// The head (status line to its blank line, at most max_response_head bytes) of the answer to
// a request of [offset, offset + length) of a file of `file_length` bytes. A body is taken
// only when it is exactly the bytes asked, sent as is: a 206 whose Content-Range (required)
// names the range asked and whose Content-Length (when given) is its length, or a 200 of the
// whole file when the whole file was asked. A chunked or compressed body, a 206 for another
// range and any other status are refused; 301, 302, 303, 307 and 308 with a Location are
// redirects (the caller decides whether to follow them). Connections close after the body for
// an HTTP/1.0 answer without "Connection: keep-alive" and for "Connection: close".
seed_answer check_seed_answer(std::string_view head, std::uint64_t offset, std::uint64_t length,
                              std::uint64_t file_length);

}  // namespace kelvara
