// libFuzzer target: what an HTTP tracker answers. Each input starts an http_announce to a
// stand-in tracker listening on loopback; once the announce's request has arrived, the
// stand-in sends the input as its response (at once, in two parts or in small pieces: see
// deliveries), then closes its end, or keeps it open until the passes run out (chosen by a
// hash bit of the input), and the announce object is destroyed if it is still there.
//
// Checked besides the sanitizers: the request is one GET of the announce path ending with an
// empty line, and the candidates stay within 999 distinct endpoints.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tracker/http_tracker.h"

using namespace kelvara;
using namespace kelvara::fuzzing;

namespace {

struct setup {
    std::unique_ptr<fixture> torrent_fixture;
    int listener = -1;
    std::uint16_t port = 0;
};

setup* fuzz_setup = nullptr;

std::size_t live_announces() {
    std::size_t n = 0;
    for (file* object : socket_registry)
        n += dynamic_cast<http_tracker*>(object) != nullptr;
    return n;
}

// Bytes the announce has not read yet (0 when it is gone).
int unread() {
    for (file* object : socket_registry)
        if (dynamic_cast<http_tracker*>(object)) return bytes_waiting(object->socket);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quiet_streams();
    scratch_root("kelvara-fuzz-http-tracker");
    pump_steps = {};
    fuzz_setup = new setup;
    fuzz_setup->torrent_fixture =
        std::make_unique<fixture>("announced", std::vector<fixture_file>{{{}, noise(300, 30)}}, 256,
                                  std::set<std::uint32_t>{}, fixture::source::info_hash);
    export_fixtures({fuzz_setup->torrent_fixture.get()});
    auto [fd, port] = listen_loopback();
    fuzz_setup->listener = fd;
    fuzz_setup->port = port;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    torrent& t = fuzz_setup->torrent_fixture->record();
    http_announce(t, "127.0.0.1", fuzz_setup->port, "/announce?key=fuzz");

    // The connection, then the request up to its empty line.
    int fd = -1;
    for (int i = 0; i < 2000 && fd < 0; ++i) {
        if (readable(fuzz_setup->listener, i ? 1 : 0))
            fd = ::accept4(fuzz_setup->listener, nullptr, nullptr, SOCK_NONBLOCK);
        pump();
    }
    if (fd < 0) std::abort();  // loopback refused the connection
    std::string request;
    for (int i = 0; i < 2000 && !request.ends_with("\r\n\r\n"); ++i) {
        pump();
        if (drain(fd, request) != remote_state::open) break;
        if (!request.ends_with("\r\n\r\n")) readable(fd, 1);
    }
    if (!request.starts_with("GET /announce?key=fuzz&info_hash=") ||
        !request.ends_with("\r\n\r\n") || request.find("\r\n\r\n") + 4 != request.size())
        std::abort();

    std::string ignored;
    for (std::string_view part : deliveries(input)) {
        while (!part.empty() && live_announces() > 0) {
            ssize_t n = ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
            if (n > 0) part.remove_prefix(static_cast<std::size_t>(n));
            if (n <= 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
            run_passes(
                [&] {
                    drain(fd, ignored);
                    return unread() == 0;
                },
                16);
        }
    }
    const bool close_after = (input_hash(input) >> 40) & 1;
    if (close_after) ::shutdown(fd, SHUT_WR);
    run_passes([] { return live_announces() == 0; }, close_after ? 200 : 16);
    close_abortive(fd);
    end_connections<http_tracker>();

    if (verbose()) std::fprintf(stderr, "fuzz: %zu candidates\n", t.candidates.size());
    check_candidates(t);
    (void)fuzz_setup->torrent_fixture->restore();
    return 0;
}
