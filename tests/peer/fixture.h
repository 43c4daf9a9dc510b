// Peers driven over loopback sockets: the test plays the remote client on a plain non-blocking
// socket of its own and runs pump passes for the engine. Torrents get names of their own, so
// records of earlier tests (they live as long as the process) never meet a later test.
#pragma once

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/digest.h"
#include "common/peer_id.h"
#include "engine/loopback.h"
#include "engine/registry.h"
#include "httpd/fixture.h"
#include "peer/candidates.h"
#include "peer/extension.h"
#include "peer/peer.h"
#include "peer/peer_acceptor.h"
#include "torrent/check.h"
#include "torrent/storage.h"
#include "torrent/torrent.h"
#include "torrent/verify.h"

namespace kelvara::testing {

// Wire bytes, written out here rather than with the engine's helpers.
inline std::string be32(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[static_cast<std::size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
    return s;
}

inline std::uint32_t read_be32(std::string_view s, std::size_t at = 0) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i)
        v = (v << 8) | static_cast<std::uint8_t>(s[at + i]);
    return v;
}

inline std::string message(std::uint8_t id, std::string_view payload = "") {
    return be32(static_cast<std::uint32_t>(payload.size() + 1)) + static_cast<char>(id) +
           std::string(payload);
}

inline std::string have_message(std::uint32_t index) {
    return message(4, be32(index));
}

inline std::string request_message(std::uint32_t index, std::uint32_t offset,
                                   std::uint32_t length) {
    return message(6, be32(index) + be32(offset) + be32(length));
}

inline std::string cancel_message(std::uint32_t index, std::uint32_t offset, std::uint32_t length) {
    return message(8, be32(index) + be32(offset) + be32(length));
}

inline std::string piece_message(std::uint32_t index, std::uint32_t offset, std::string_view data) {
    return message(7, be32(index) + be32(offset) + std::string(data));
}

inline std::string extended_message(std::uint8_t extended_id, std::string_view body) {
    return message(20, std::string(1, static_cast<char>(extended_id)) + std::string(body));
}

// A bitfield for `count` pieces with the bits of these pieces set, high bit first.
inline std::string bitfield_message(std::uint32_t count, const std::vector<std::uint32_t>& pieces) {
    std::string bits((count + 7) / 8, '\0');
    for (std::uint32_t i : pieces)
        bits[i / 8] = static_cast<char>(bits[i / 8] | (0x80 >> (i % 8)));
    return message(5, bits);
}

inline const std::string unchoke_bytes("\0\0\0\1\1", 5);
inline const std::string interested_bytes("\0\0\0\1\2", 5);
// This side's extended handshake while the torrent's metadata is unknown: its extensions and
// its queue of 1024 incoming requests.
inline const std::string our_extended_handshake =
    std::string("\0\0\0\x31\x14\0", 6) + "d1:md11:ut_metadatai2e6:ut_pexi1ee4:reqqi1024ee";
// Once the metadata is known, its size comes before the queue.
inline std::string our_extended_handshake_for(const torrent& t) {
    if ((t.pieces.count() == 0)) return our_extended_handshake;
    const std::string d = "d1:md11:ut_metadatai2e6:ut_pexi1ee13:metadata_sizei" +
                          std::to_string(t.metadata.size()) + "e4:reqqi1024ee";
    return be32(static_cast<std::uint32_t>(d.size() + 2)) + std::string("\x14\0", 2) + d;
}

inline std::string digest_text(const digest& d) {
    return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

inline const std::string remote_peer_id = "-XX0000-remote-peer0";

inline std::string handshake_bytes(const digest& info_hash) {
    std::string h(1, '\x13');
    h += "BitTorrent protocol";
    h += std::string(8, '\0');
    h += digest_text(info_hash);
    h += remote_peer_id;
    return h;
}

// What this side sends as its handshake for the torrent.
inline std::string our_handshake(const digest& info_hash) {
    std::string h(1, '\x13');
    h += "BitTorrent protocol";
    h += std::string("\0\0\0\0\0\x10\0\0", 8);
    h += digest_text(info_hash);
    h += std::string(reinterpret_cast<const char*>(peer_id.data()), peer_id.size());
    return h;
}

// Bytes without a short period, so that a block written at the wrong offset shows.
inline std::string noise(std::size_t n, std::uint32_t seed) {
    std::string s(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

inline bool alive(const peer* p) {
    return std::find(all_peers.begin(), all_peers.end(), p) != all_peers.end();
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

inline std::size_t count_lines(const std::string& text, const std::string& line) {
    auto all = lines(text);
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
}

// The test's end of one peer connection.
class remote {
  public:
    explicit remote(int socket) : fd(socket) { ::fcntl(fd, F_SETFL, O_NONBLOCK); }
    ~remote() {
        if (fd >= 0) ::close(fd);
    }
    remote(const remote&) = delete;
    remote& operator=(const remote&) = delete;

    // All of it, with passes while the socket is full.
    void send(std::string_view bytes) {
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!bytes.empty() && std::chrono::steady_clock::now() < limit) {
            ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            pump();
            ::poll(nullptr, 0, 1);
        }
    }

    // Exactly n bytes, or what came within two seconds; passes run meanwhile.
    std::string read(std::size_t n) {
        std::string got;
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (got.size() < n && std::chrono::steady_clock::now() < limit) {
            char buffer[65536];
            ssize_t k = ::recv(fd, buffer, std::min(sizeof buffer, n - got.size()), 0);
            if (k > 0) {
                got.append(buffer, static_cast<std::size_t>(k));
                continue;
            }
            if (k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
            pump();
            wait_readable(1);
        }
        return got;
    }

    // One whole message, length prefix included.
    std::string read_message() {
        std::string head = read(4);
        if (head.size() < 4) return head;
        return head + read(read_be32(head));
    }

    // Whatever arrives while some passes run.
    std::string drain(int passes = 10) {
        std::string got;
        for (int i = 0; i < passes; ++i) {
            pump();
            ::poll(nullptr, 0, 1);
            char buffer[65536];
            ssize_t k;
            while ((k = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
                got.append(buffer, static_cast<std::size_t>(k));
        }
        return got;
    }

    // Whether the engine closed the connection within two seconds (bytes before are skipped).
    bool closed() {
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < limit) {
            char buffer[65536];
            ssize_t k = ::recv(fd, buffer, sizeof buffer, 0);
            if (k == 0) return true;
            if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return true;
            if (k > 0) continue;
            pump();
            wait_readable(1);
        }
        return false;
    }

    int fd;

  private:
    // Up to `ms` milliseconds for input: at once when a pass has just sent something.
    void wait_readable(int ms) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, ms);
    }
};

// Passes without pauses until the condition holds (bounded): for long bursts that are already
// in the socket.
inline bool spin_until(const std::function<bool()>& done) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        pump();
    }
    return true;
}

// A peer and the test's end of its connection.
struct link {
    peer* p;
    remote& r;
};

class peer_fixture : public http_fixture {
  protected:
    void SetUp() override {
        http_fixture::SetUp();
        for (torrent* t : torrents)
            t->candidates.clear();
    }

    void TearDown() override {
        remotes_.clear();
        std::vector<file*> left(socket_registry.begin(), socket_registry.end());
        for (file* object : left)
            if (object != server && !dynamic_cast<peer_acceptor*>(object)) delete object;
        for (torrent* t : torrents)
            t->candidates.clear();
        pump_steps = {};
        delete server;
        server = nullptr;
        scratch_dir::TearDown();
    }

    // A torrent of the test's own: a single file of `size` bytes or the given files, with its
    // content in storage unless `store` is false.
    torrent& single(std::size_t size, std::uint32_t piece_length, bool store = true) {
        return several({{{}, noise(size, counter())}}, piece_length, store);
    }
    torrent& several(std::vector<test_file> files, std::uint32_t piece_length, bool store) {
        file_name = next_name();
        files_ = files;
        data.clear();
        for (auto& f : files)
            data += f.bytes;
        torrent& t = make_torrent(file_name, files, piece_length, store);
        if (store) check_all(t);
        return t;
    }

    // Every piece of the peers' torrents that is not hashed yet hashed now (its log dropped), as
    // the background check leaves them before the scheduler's scans that a test looks at.
    static void settle_unknown() {
        std::ostringstream log;
        std::streambuf* out = std::cout.rdbuf(log.rdbuf());
        for (peer* p : all_peers)
            if (p->torrent && piece_count(*p->torrent) != 0)
                for (std::uint32_t i = p->torrent->pieces.next_unknown(0);
                     i < piece_count(*p->torrent); i = p->torrent->pieces.next_unknown(i + 1))
                    verify(*p->torrent, i);
        std::cout.rdbuf(out);
    }

    // Every piece verified, as the background check leaves a torrent whose storage is filled
    // before any peer comes; no peer was there to hear of them.
    static void check_all(torrent& t) {
        std::ostringstream log;
        std::streambuf* out = std::cout.rdbuf(log.rdbuf());
        for (std::uint32_t i = 0; i < piece_count(t); ++i)
            has_piece(t, i);
        std::cout.rdbuf(out);
        t.pieces.take_unannounced();
    }

    // Writes only these pieces of `data` into the storage of the torrent last made, the rest
    // of its byte space holding zeros, and verifies every piece (check_all).
    void store_pieces(torrent& t, const std::vector<std::uint32_t>& pieces) {
        const auto length = info_of(t).piece_length;
        std::string bytes(data.size(), '\0');
        for (std::uint32_t i : pieces)
            bytes.replace(std::size_t{i} * length, piece_size(t, i), data, std::size_t{i} * length,
                          piece_size(t, i));
        std::size_t at = 0;
        for (const test_file& f : files_) {
            std::string where = file_name;
            for (const std::string& e : f.path)
                where += "/" + e;
            write_stored(where, bytes.substr(at, f.bytes.size()));
            at += f.bytes.size();
        }
        check_all(t);
    }

    std::string stored() const {
        std::ifstream in(stored_path(file_name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Every piece of the torrent: what one made with its content stored offers.
    static std::vector<std::uint32_t> every_piece(const torrent& t) {
        std::vector<std::uint32_t> out(piece_count(t));
        for (std::uint32_t i = 0; i < out.size(); ++i)
            out[i] = i;
        return out;
    }

    remote& adopt(int fd) {
        remotes_.push_back(std::make_unique<remote>(fd));
        return *remotes_.back();
    }

    // An outgoing peer to a listener of the test; `handshake` gets the 68 bytes it sent.
    // Without `exchange` the remote handshake is not sent yet.
    link outgoing(torrent& t, std::string* handshake = nullptr, bool exchange = true) {
        auto [listener, listening_port] = listen_loopback();
        peer* p = new peer(t, loopback(), htons(listening_port));
        int fd = -1;
        pump_until([&] {
            pollfd w{listener, POLLIN, 0};
            if (::poll(&w, 1, 0) == 1) fd = ::accept(listener, nullptr, nullptr);
            return fd >= 0;
        });
        ::close(listener);
        remote& r = adopt(fd);
        std::string sent = r.read(68);
        if (handshake) *handshake = sent;
        if (exchange) {
            r.send(handshake_bytes(t.info_hash));
            pump_until([&] { return !alive(p) || p->next_state == 3; });
        }
        return {p, r};
    }

    // An accepted peer whose remote end has named the torrent; `handshake` gets its answer.
    link accepted(const digest& info_hash, std::string* handshake = nullptr) {
        auto [client, server_side] = tcp_pair();
        // As the peer acceptor hands them out: non-blocking.
        ::fcntl(server_side, F_SETFL, O_NONBLOCK);
        peer* p = new peer(server_side);
        remote& r = adopt(client);
        r.send(handshake_bytes(info_hash));
        std::string answer = r.read(68);
        if (handshake) *handshake = answer;
        pump_until([&] { return !alive(p) || p->next_state == 3; });
        return {p, r};
    }

    // An accepted peer of the torrent whose bitfield, sent right after its handshake, has been
    // read and names exactly these pieces. No pieces: no bitfield is expected and none is read.
    link accepted_past_bitfield(torrent& t, const std::vector<std::uint32_t>& pieces) {
        link l = accepted(t.info_hash);
        if (!pieces.empty()) {
            EXPECT_EQ(l.r.read_message(), bitfield_message(piece_count(t), pieces));
        }
        return l;
    }

    // A magnet-style torrent: only the info hash of `metadata` is known.
    torrent& magnet(const std::string& metadata) {
        return open_torrent(hex_encode(sha1_string(metadata)));
    }

    static std::uint32_t counter() {
        static std::uint32_t n = 0;
        return ++n;
    }

    std::string data;       // the content of the torrent last made
    std::string file_name;  // its name, the storage path below the scratch directory

  private:
    static std::string next_name() { return "peer" + std::to_string(counter()); }

    std::vector<test_file> files_;
    std::vector<std::unique_ptr<remote>> remotes_;
};

}  // namespace kelvara::testing
