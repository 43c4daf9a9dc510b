// File answers: locating the file, byte ranges, the answer head, and sending the body straight
// from mapped storage, piece by piece, waiting where a piece is missing.
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <iostream>

#include "httpd/content_type.h"
#include "httpd/http_server.h"
#include "httpd/pages.h"
#include "httpd/status.h"
#include "torrent/storage.h"
#include "torrent/verify.h"

namespace kelvara {

namespace {

// Reads a signed decimal the way a text stream does: leading blanks, an optional sign, then
// digits; saturates beyond 64 bits. Returns false (value unchanged) when no digit follows.
bool read_integer(std::string_view text, std::size_t& at, std::int64_t& value) {
    std::size_t i = at;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    // Magnitude up to 2^63, so that the most negative value is reached exactly.
    constexpr std::uint64_t limit = std::uint64_t{1} << 63;
    std::uint64_t v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        v = v > (limit - static_cast<std::uint64_t>(text[i] - '0')) / 10
                ? limit
                : v * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (negative) {
        value = v >= limit ? INT64_MIN : -static_cast<std::int64_t>(v);
    } else {
        value = v >= limit ? INT64_MAX : static_cast<std::int64_t>(v);
    }
    at = i;
    return true;
}

// sendfile without a SIGPIPE for a closed connection (sendfile takes no MSG_NOSIGNAL): the
// signal is blocked around the call, and one that the call raised is taken back before the
// mask is restored.
ssize_t send_file_part(int socket, int fd, off_t* at, std::size_t count) {
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    ssize_t n = ::sendfile(socket, fd, at, count);
    const int error = errno;
    if (n < 0 && error == EPIPE && !was_pending) {
        const timespec none{0, 0};
        sigtimedwait(&pipe_only, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = error;
    return n;
}

}  // namespace

std::pair<std::int64_t, std::int64_t> parse_range(const std::string& value, std::uint64_t length) {
    std::cout << "range=" << value << '\n';
    const auto l = static_cast<std::int64_t>(length);
    std::int64_t first = 0, last = l;
    std::size_t eq = value.find('=');
    std::string unit = value.substr(0, eq);
    if (eq != std::string::npos) {
        std::size_t at = eq + 1;
        // The "-" between the numbers reads as the sign of the second one.
        if (read_integer(value, at, first)) read_integer(value, at, last);
    }
    std::cout << "unit=" << unit << " from=" << first << " to=" << last << '\n';
    if (first < 0) {
        first = first == INT64_MIN ? INT64_MIN : l + first;
        last = l - 1;
    } else {
        if (last < 0) last = last == INT64_MIN ? INT64_MAX : -last;
        if (last >= l - 1) last = l - 1;
    }
    std::cout << "unit=" << unit << " from=" << first << " to=" << last << '\n';
    if (unit != "bytes") throw std::runtime_error("Unknown unit");
    return {first, last};
}

void http_client::stream_file(torrent& t, const std::vector<std::string>& segments,
                              const std::string& name, const header_map& headers) {
    read_from(&t);
    _offset = 0;
    const metainfo& info = info_of(t);
    std::uint64_t length = 0;
    std::uint32_t file_index = 0;
    if (info.multi_file) {
        std::optional<file_entry> f = find_file(t, segments);
        if (!f) {
            finish();  // no such file: the connection closes without an answer
            return;
        }
        _offset = f->offset;
        length = f->length;
        file_index = f->index;
        std::cout << "file found offset=" << _offset << " length=" << length << '\n';
    } else {
        length = info.total_length;
    }

    int status = 200;
    std::string content_range;
    _left = length;
    // Ranges are honoured as soon as the file's length is known, ready or not: a player that
    // was once told otherwise never seeks in that stream again. The body waits at missing
    // pieces as always.
    auto range = headers.find("Range");
    if (range != headers.end()) {
        try {
            auto [first, last] = parse_range(range->second, length);
            // A range outside the file (first at or past the end, first after last, a suffix
            // longer than the file) cannot be served.
            if (first < 0 || first > last || static_cast<std::uint64_t>(first) >= length) {
                read_from(nullptr);
                return answer("HTTP/1.0 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
                                  std::to_string(length) + "\r\nConnection: close\r\n\r\n",
                              true);
            }
            content_range = "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                            std::to_string(length);
            _offset += static_cast<std::uint64_t>(first);
            _left = static_cast<std::uint64_t>(last - first + 1);
            status = 206;
        } catch (const std::runtime_error&) {
            // Another unit than bytes: the header is ignored and the whole file is sent.
        }
    }

    std::string type = content_type(file_extension(segments.empty() ? name : segments.back()));
    std::string head = "HTTP/1.0 " + std::to_string(status) + " OK\r\n";
    if (!type.empty()) head += "Content-Type: " + type + "\r\n";
    head += "Content-Length: " + std::to_string(_left) + "\r\n";
    if (!content_range.empty()) {
        head += "Content-Range: " + content_range + "\r\n";
    } else {
        head += "Accept-Ranges: bytes\r\n";
    }
    // A torrent's own page or image must not run its scripts with the rights of this origin's
    // pages, nor be taken for another type than the one named. Audio and video are left out of
    // the sandbox: Chromium's player does not load the media of a sandboxed document, and with
    // their type named and no sniffing their bytes never become a page.
    if (!type.starts_with("video/") && !type.starts_with("audio/"))
        head += "Content-Security-Policy: sandbox\r\n";
    head += "X-Content-Type-Options: nosniff\r\n";
    head += "Connection: close\r\n\r\n";
    std::cout << head << '\n';
    place_reader();
    reader_->file = file_index;
    if (head_only_) {
        // Nothing of the body is sent, so nothing is fetched for it.
        read_from(nullptr);
        _left = 0;
        return answer(std::move(head), true);
    }
    answer(std::move(head), false);
}

void http_client::send_body() {
    std::cout << "http_client::onwrite()" << '\n';
    const std::uint64_t piece_length = info_of(*_torrent).piece_length;
    bool stop = false;
    while (_left > 0) {
        auto p = static_cast<std::uint32_t>(_offset / piece_length);
        if (!known_present(*_torrent, p)) break;
        std::uint64_t len = std::min<std::uint64_t>(
            {_left, piece_length - _offset % piece_length, std::uint64_t{INT32_MAX}});
        std::cout << "len=" << len << '\n';
        std::uint64_t sum = 0;
        // Verified bytes go from the storage files to the socket inside the kernel; the mapped
        // views serve what the files cannot (bytes of a file that is not on disk read as zeros).
        std::vector<file_region> regions =
            file_regions(*_torrent, _offset, static_cast<std::uint32_t>(len));
        std::vector<chunk> chunks;
        if (regions.empty())
            chunks = map_range(*_torrent, _offset, static_cast<std::uint32_t>(len));
        for (const file_region& r : regions) {
            auto at = static_cast<off_t>(r.offset);
            ssize_t n = send_file_part(socket, r.fd, &at, r.length);
            if (n < 0) {
                stop = true;  // full, or the connection is gone
                break;
            }
            std::cout << "sent=" << n << '\n';
            sum += static_cast<std::uint64_t>(n);
            if (static_cast<std::uint32_t>(n) < r.length) break;
        }
        for (const chunk& c : chunks) {
            ssize_t n = ::send(socket, c.data, c.length, MSG_NOSIGNAL);
            if (n < 0) {
                stop = true;  // full, or the connection is gone
                break;
            }
            std::cout << "sent=" << n << '\n';
            sum += static_cast<std::uint64_t>(n);
            if (static_cast<std::uint32_t>(n) < c.length) break;
        }
        // Storage that cannot serve the whole piece: nothing more can be sent from here.
        if (regions.empty() && chunks.empty()) stop = true;
        _offset += sum;
        _left -= sum;
        if (sum) stalled_since_ = 0;
        std::cout << "_left=" << _left << " _offset=" << _offset << '\n';
        release(*_torrent, chunks);
        reader_->piece = static_cast<std::uint32_t>(_offset / piece_length);
        if (sum > 0) note_reading(true);
        if (stop) {
            reader_->dry = false;  // it has bytes to take before it needs more
            break;
        }
    }
    if (_left == 0) finish();
}

void http_client::send_subtitles(torrent& t, std::uint64_t offset, std::uint64_t length) {
    if (length > max_subtitle_size) return answer_page(not_found_answer);
    read_from(&t);
    _offset = subtitle_start_ = offset;
    _left = length;
    subtitles_ = true;
    place_reader();
    // The file it reads, so that its pieces come beside the video's (the first file that
    // starts there and holds bytes).
    const std::vector<metainfo_file>& files = info_of(t).files;
    for (std::uint32_t k = 0; k < files.size(); ++k)
        if (files[k].offset == offset && (files[k].length > 0 || length == 0)) {
            reader_->file = k;
            break;
        }
    finish_subtitles();
}

void http_client::finish_subtitles() {
    const std::uint64_t piece_length = info_of(*_torrent).piece_length;
    // Past every present piece; wants_write waits at the first missing one.
    while (_left > 0 &&
           known_present(*_torrent, static_cast<std::uint32_t>(_offset / piece_length))) {
        std::uint64_t step = std::min(_left, piece_length - _offset % piece_length);
        _offset += step;
        _left -= step;
    }
    if (_left > 0) return;
    const std::uint64_t length = _offset - subtitle_start_;
    std::vector<chunk> chunks =
        map_range(*_torrent, subtitle_start_, static_cast<std::uint32_t>(length));
    std::string srt;
    for (const chunk& c : chunks)
        srt.append(reinterpret_cast<const char*>(c.data), c.length);
    release(*_torrent, chunks);
    read_from(nullptr);
    subtitles_ = false;
    if (srt.size() != length) return answer_page(not_found_answer);  // storage failed
    answer_page(
        "HTTP/1.1 200 OK\r\nContent-Type: text/vtt; charset=UTF-8\r\nConnection: close\r\n\r\n" +
        srt_to_vtt(srt));
}

}  // namespace kelvara
