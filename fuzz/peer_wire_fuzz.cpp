// libFuzzer target: the peer-wire receive state machine. The input is a flag byte, then the
// bytes the remote peer sends, written from the other end of a real connection while pump
// passes run, one armed read each, until the engine has taken them all or the peer is gone.
//
// The flag byte:
//   bits 0-1  the torrent: 0 "seed.bin" (one file, all in storage), 1 "swarm" (two files,
//             pieces 1 and 3 missing), 2 and 3 "fetched.bin" (known by its info hash only:
//             its metadata comes from the peer through ut_metadata)
//   bit 2     no handshake is sent first: the input starts at the remote's pstrlen (and an
//             accepted peer learns its torrent from the input)
//   bit 3     the engine dials (an outgoing peer over TCP on loopback); otherwise it accepted
//             the connection (one end of a socket pair)
//   bit 4     the per-pass peer work (interest, block and metadata requests) does not run
//   bits 5-7  0, 2: the bytes go at once; 1, 3: at once, and the remote end reads nothing
//             until all of them are in, through socket buffers as small as can be (the
//             engine's sends come up short); 4: one byte at a time, 5: seven, 6: 64, 7: 1000
// After the input, the peer is destroyed, the connection closed and the torrents restored.
//
// Checked besides the sanitizers: the engine's handshake names one of the torrents (an accepted
// peer whose remote opened with anything but a plain handshake answers it as an encrypted one:
// a public key and its padding, never more, since the input cannot know the shared secret's
// hashes), every block it serves holds that torrent's content, the stored pieces are still intact
// in storage (blocks go only into pieces that do not verify), and peer exchange leaves at most 999
// candidates, one per address and port.
#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "peer/peer.h"

using namespace kelvara;
using namespace kelvara::fuzzing;

namespace {

struct setup {
    std::vector<std::unique_ptr<fixture>> fixtures;
    int listener = -1;  // where outgoing peers connect
    std::uint16_t port = 0;
};

setup* fuzz_setup = nullptr;

bool alive(const peer* p) {
    return std::find(all_peers.begin(), all_peers.end(), p) != all_peers.end();
}

// A remote handshake naming the torrent, with the extension protocol bit set, as clients send.
std::string handshake(const digest& info_hash) {
    std::string h(1, '\x13');
    h += "BitTorrent protocol";
    h += std::string("\0\0\0\0\0\x10\0\0", 8);
    h.append(reinterpret_cast<const char*>(info_hash.data()), info_hash.size());
    h += "-LT2080-fuzzfuzzfuzz";
    return h;
}

// The engine's side of a new connection and the remote's end of it.
struct connected_peer {
    peer* engine = nullptr;
    int remote = -1;
    bool tcp = false;
};

connected_peer connect_peer(torrent& t, bool outgoing) {
    connected_peer l;
    if (!outgoing) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
        ::fcntl(pair[0], F_SETFL, O_NONBLOCK);
        ::fcntl(pair[1], F_SETFL, O_NONBLOCK);
        l.engine = new peer(pair[0]);
        l.remote = pair[1];
        return l;
    }
    l.tcp = true;
    l.engine = new peer(t, htonl(INADDR_LOOPBACK), htons(fuzz_setup->port));
    for (int i = 0; i < 2000 && l.remote < 0; ++i) {
        if (readable(fuzz_setup->listener, i ? 1 : 0))
            l.remote = ::accept4(fuzz_setup->listener, nullptr, nullptr, SOCK_NONBLOCK);
        pump();
    }
    if (l.remote < 0) std::abort();  // loopback refused the connection
    // The connect completes and the engine sends its handshake.
    run_passes([&] { return !alive(l.engine) || l.engine->connected; }, 200);
    return l;
}

std::uint32_t be32(std::string_view s, std::size_t at) {
    return std::uint32_t{static_cast<std::uint8_t>(s[at])} << 24 |
           std::uint32_t{static_cast<std::uint8_t>(s[at + 1])} << 16 |
           std::uint32_t{static_cast<std::uint8_t>(s[at + 2])} << 8 |
           static_cast<std::uint8_t>(s[at + 3]);
}

// What the engine sent: its handshake names a torrent of ours, and every block it served
// holds that torrent's content (only verified pieces are served).
void check_sent(std::string_view sent, std::string_view remote_sent, bool outgoing) {
    constexpr std::string_view plain(
        "\x13"
        "BitTorrent protocol");
    if (!outgoing && remote_sent.size() >= plain.size() && !remote_sent.starts_with(plain)) {
        if (sent.size() > 96 + 512) std::abort();
        return;
    }
    if (sent.size() < 68) return;
    if (!sent.starts_with(plain)) std::abort();
    const fixture* f = nullptr;
    for (const auto& one : fuzz_setup->fixtures)
        if (sent.substr(28, 20) ==
            std::string_view(reinterpret_cast<const char*>(one->info_hash().data()), 20))
            f = one.get();
    if (!f) std::abort();
    for (std::size_t at = 68; at + 4 <= sent.size();) {
        const std::uint32_t n = be32(sent, at);
        if (sent.size() - at - 4 < n) break;  // the rest did not go out
        if (n >= 9 && sent[at + 4] == 7) {
            const std::uint64_t start =
                std::uint64_t{be32(sent, at + 5)} * f->piece_length() + be32(sent, at + 9);
            std::string_view block = sent.substr(at + 13, n - 9);
            if (start > f->content().size() || block.size() > f->content().size() - start ||
                std::string_view(f->content()).substr(start, block.size()) != block)
                std::abort();
        }
        at += 4 + n;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quiet_streams();
    scratch_root("kelvara-fuzz-peer");
    pump_steps = {};
    fuzz_setup = new setup;
    auto& f = fuzz_setup->fixtures;
    f.push_back(std::make_unique<fixture>("seed.bin",
                                          std::vector<fixture_file>{{{}, noise(1000, 11)}}, 256,
                                          std::set<std::uint32_t>{fixture::every_piece}));
    f.push_back(std::make_unique<fixture>(
        "swarm",
        std::vector<fixture_file>{{{"a.bin"}, noise(700, 12)}, {{"sub", "b.bin"}, noise(300, 13)}},
        256, std::set<std::uint32_t>{0, 2}));
    f.push_back(std::make_unique<fixture>("fetched.bin",
                                          std::vector<fixture_file>{{{}, noise(600, 14)}}, 256,
                                          std::set<std::uint32_t>{}, fixture::source::info_hash));
    export_fixtures({f[0].get(), f[1].get(), f[2].get()});
    auto [fd, port] = listen_loopback();
    fuzz_setup->listener = fd;
    fuzz_setup->port = port;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t flags = data[0];
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    fixture& f = *fuzz_setup->fixtures[std::min<std::size_t>(flags & 3, 2)];
    const bool with_handshake = !(flags & 4), outgoing = flags & 8;
    pump_steps.per_peer_work = flags & 16 ? nullptr : per_peer_work;
    static constexpr std::size_t steps[] = {0, 0, 0, 0, 1, 7, 64, 1000};
    const std::size_t step = steps[flags >> 5];
    const bool tight = (flags >> 5) == 1 || (flags >> 5) == 3;

    connected_peer l = connect_peer(f.record(), outgoing);
    if (tight && alive(l.engine)) {
        small_buffers(l.engine->socket);
        small_buffers(l.remote);
    }
    std::string bytes = with_handshake ? handshake(f.info_hash()) : std::string();
    bytes += input;

    std::string received;  // what the engine sends, read so that its socket does not fill
    std::string_view rest(bytes);
    while (!rest.empty() && alive(l.engine)) {
        std::string_view part = rest.substr(0, step ? step : rest.size());
        rest.remove_prefix(part.size());
        while (!part.empty() && alive(l.engine)) {
            ssize_t n = ::send(l.remote, part.data(), part.size(), MSG_NOSIGNAL);
            if (n > 0) part.remove_prefix(static_cast<std::size_t>(n));
            if (n <= 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
            // Each pass completes at most one armed read: a message takes a few of them.
            const int bound = 64 + 4 * static_cast<int>(bytes.size());
            run_passes(
                [&] {
                    if (!tight) drain(l.remote, received);
                    return !alive(l.engine) || bytes_waiting(l.engine->socket) == 0;
                },
                bound);
        }
    }
    // The engine answers what it has taken: requests served, interest, block requests; what
    // waited for room in a full socket goes out as the remote reads.
    run_passes(
        [&] {
            drain(l.remote, received);
            return !alive(l.engine);
        },
        tight ? 64 : 8);

    if (verbose())
        std::fprintf(stderr, "fuzz: peer %s, %zu bytes received from it\n",
                     alive(l.engine) ? "alive" : "gone", received.size());
    if (alive(l.engine)) delete l.engine;
    if (l.tcp) {
        close_abortive(l.remote);
    } else {
        ::close(l.remote);
    }
    end_connections<peer>();
    check_sent(received, bytes, outgoing);
    // Blocks are written only into pieces that do not verify.
    for (auto& one : fuzz_setup->fixtures) {
        check_candidates(one->record());
        if (!one->restore()) std::abort();
    }
    return 0;
}
