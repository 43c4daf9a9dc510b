// libFuzzer target: the input is what an HTTP client sends to the server, over a real loopback
// connection to an http_server on a port of the system's choice. The torrents it can name: a
// single file and several files with their content in storage, a bigger file (192 KiB), one
// whose second file misses a piece (its client waits), and one known by its info hash only (no
// metadata yet). The input reaches the server at once, in two parts or in small pieces (see
// deliveries); for one input in four the client reads nothing until all of it is sent, through
// the smallest socket buffers (the server meets a full socket). Passes run until the client is
// gone or nothing moves any more; then the connection is reset and everything the input made
// is undone.
//
// Besides the sanitizers, the answer is checked: whatever the server sends starts with a status
// line, and an answer the server completed (it closed first) that names a Content-Length has
// exactly that many body bytes, which for a file (200, or 206 with its Content-Range) are that
// file's content. urldecode and parse_range also get slices of the input directly.
//
// A server that closes while request bytes are still arriving resets the connection and may
// cost the client the end of its answer (seen: a request whose header lines come after the
// first one in another segment); such an answer is not checked.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "httpd/http_server.h"

using namespace kelvara;
using namespace kelvara::fuzzing;

namespace {

struct setup {
    std::vector<std::unique_ptr<fixture>> fixtures;
    http_server* server = nullptr;
    std::uint16_t port = 0;
};

setup* fuzz_setup = nullptr;

// The contract of parse_range: "Unknown unit" unless the text before the first "=" is "bytes",
// and the last byte never beyond the end of the file.
void check_parse_range(const std::string& value) {
    static const std::uint64_t lengths[] = {0, 1, 1000, std::uint64_t{1} << 40, INT64_MAX};
    const bool bytes_unit = value.substr(0, value.find('=')) == "bytes";
    for (std::uint64_t length : lengths) {
        try {
            auto [first, last] = parse_range(value, length);
            if (!bytes_unit) std::abort();
            if (last > static_cast<std::int64_t>(length) - 1) std::abort();
            (void)first;
        } catch (const std::runtime_error&) {
            if (bytes_unit) std::abort();
        }
    }
}

void direct_calls(std::string_view input) {
    try {
        // Every escape takes three bytes for one: the result is never longer.
        if (urldecode(std::string(input)).size() > input.size()) std::abort();
    } catch (const std::runtime_error&) {
    }
    // Each of the first lines as a Range value, also without its "Range: " name.
    std::size_t at = 0;
    for (int line = 0; line < 8 && at < input.size(); ++line) {
        std::size_t end = input.find('\n', at);
        if (end == std::string_view::npos) end = input.size();
        std::string_view text = input.substr(at, end - at);
        if (text.ends_with('\r')) text.remove_suffix(1);
        check_parse_range(std::string(text));
        if (std::size_t colon = text.find(": "); colon != std::string_view::npos) {
            check_parse_range(std::string(text.substr(colon + 2)));
            try {
                (void)urldecode(std::string(text.substr(colon + 2)));
            } catch (const std::runtime_error&) {
            }
        }
        at = end + 1;
    }
}

// Whether `body` is the part [first, first + body.size()) of a file of `total` bytes of one of
// the torrents: the server streams nothing but verified content.
bool some_file_holds(std::uint64_t total, std::uint64_t first, std::string_view body) {
    for (const auto& f : fuzz_setup->fixtures) {
        for (const fixture_file& file : f->files()) {
            if (file.bytes.size() != total || first > total || body.size() > total - first)
                continue;
            if (std::string_view(file.bytes).substr(first, body.size()) == body) return true;
        }
    }
    return false;
}

std::uint64_t number_after(std::string_view head, std::string_view name) {
    std::size_t at = head.find(name);
    if (at == std::string_view::npos) return UINT64_MAX;
    return std::strtoull(std::string(head.substr(at + name.size(), 24)).c_str(), nullptr, 10);
}

// Checks what the server sent; `complete` when the server closed the connection itself.
void check_answer(const std::string& answer, bool complete) {
    if (answer.empty()) return;
    if (!answer.starts_with("HTTP/1.0 ") && !answer.starts_with("HTTP/1.1 ")) std::abort();
    if (!complete) return;
    std::size_t head_end = answer.find("\r\n\r\n");
    if (head_end == std::string::npos) std::abort();
    std::string_view head(answer.data(), head_end + 2);
    std::string_view body = std::string_view(answer).substr(head_end + 4);
    const std::uint64_t length = number_after(head, "\r\nContent-Length: ");
    if (length == UINT64_MAX) return;  // a page, or an answer without a body
    if (body.size() != length) std::abort();
    // A file: all of it, or the range the head names, as stored.
    if (head.starts_with("HTTP/1.0 200 ")) {
        if (!some_file_holds(length, 0, body)) std::abort();
    } else if (head.starts_with("HTTP/1.0 206 ")) {
        constexpr std::string_view name = "\r\nContent-Range: bytes ";
        const std::size_t range = head.find(name);
        if (range == std::string_view::npos) std::abort();
        const std::uint64_t first = number_after(head, name);
        const std::uint64_t total = number_after(head.substr(range), "/");
        if (!some_file_holds(total, first, body)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quiet_streams();
    scratch_root("kelvara-fuzz-http");
    pump_steps = {};
    fuzz_setup = new setup;
    auto& f = fuzz_setup->fixtures;
    f.push_back(std::make_unique<fixture>("movie.mp4",
                                          std::vector<fixture_file>{{{}, noise(1000, 1)}}, 256,
                                          std::set<std::uint32_t>{fixture::every_piece}));
    f.push_back(
        std::make_unique<fixture>("album",
                                  std::vector<fixture_file>{{{"a.txt"}, noise(300, 2)},
                                                            {{"dir", "clip.mp4"}, noise(700, 3)},
                                                            {{"README"}, noise(50, 4)},
                                                            {{"empty"}, ""}},
                                  256, std::set<std::uint32_t>{fixture::every_piece}));
    // Piece 2 is missing: "two.mkv" is not ready and its body stops there.
    f.push_back(std::make_unique<fixture>(
        "partial",
        std::vector<fixture_file>{{{"one.txt"}, noise(256, 5)}, {{"two.mkv"}, noise(900, 6)}}, 256,
        std::set<std::uint32_t>{0, 1, 3, 4}));
    f.push_back(std::make_unique<fixture>("big.mkv",
                                          std::vector<fixture_file>{{{}, noise(192 << 10, 8)}},
                                          16384, std::set<std::uint32_t>{fixture::every_piece}));
    f.push_back(std::make_unique<fixture>("fetching",
                                          std::vector<fixture_file>{{{}, noise(500, 7)}}, 256,
                                          std::set<std::uint32_t>{}, fixture::source::info_hash));
    std::vector<const fixture*> all;
    for (auto& one : f)
        all.push_back(one.get());
    export_fixtures(all);
    fuzz_setup->server = new http_server(0);
    fuzz_setup->port = fuzz_setup->server->local_port();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    direct_calls(input);

    const bool slow_reader = (input_hash(input) >> 32) % 4 == 0;
    int fd = connect_loopback(fuzz_setup->port);
    if (slow_reader) small_buffers(fd);
    const std::size_t before = http_clients.size();
    for (int i = 0; i < 2000 && http_clients.size() == before; ++i) {
        pump();
        if (http_clients.size() == before) readable(fuzz_setup->server->socket, 1);
    }
    if (http_clients.size() == before) std::abort();  // loopback refused the connection
    http_client* client = http_clients.back();
    if (slow_reader) small_buffers(client->socket);
    auto gone = [&] { return http_clients.empty(); };

    std::string answer;
    remote_state server_end = remote_state::open;
    for (std::string_view part : deliveries(input)) {
        while (!part.empty() && server_end == remote_state::open) {
            ssize_t n = ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
            if (n > 0) {
                part.remove_prefix(static_cast<std::size_t>(n));
            } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                break;  // reset: the server has gone
            }
            // The server reads what has arrived; what it answers is collected meanwhile.
            run_passes([&] { return gone() || bytes_waiting(client->socket) == 0; }, 16);
            if (!slow_reader) server_end = drain(fd, answer);
        }
        if (server_end != remote_state::open || gone()) break;
    }
    // Until the server closes, or a few passes change nothing (a client waiting for a piece).
    for (int pass = 0, idle = 0; pass < 2000 && server_end == remote_state::open && idle < 4;
         ++pass) {
        pump();
        const std::size_t had = answer.size();
        server_end = drain(fd, answer);
        idle = answer.size() == had ? idle + 1 : 0;
    }
    if (server_end == remote_state::open) server_end = drain(fd, answer);
    // Only an answer that ended with a clean close is complete (see the top of this file).
    if (verbose())
        std::fprintf(stderr, "fuzz: %zu answer bytes, server %s, client %s\n", answer.size(),
                     server_end == remote_state::closed  ? "closed"
                     : server_end == remote_state::reset ? "reset"
                                                         : "open",
                     gone() ? "gone" : "alive");
    check_answer(answer, server_end == remote_state::closed && gone());

    close_abortive(fd);
    run_passes(gone, 8);
    end_connections<http_client>();
    for (auto& f : fuzz_setup->fixtures)
        (void)f->restore(false);  // HTTP clients only read storage
    return 0;
}
