// Scaffolding of the fuzz targets: quiet log streams, a storage directory of the target's own,
// torrents built in memory with their content in storage and put back as they were after every
// input, loopback sockets, bounded pump passes, and how an input is cut into deliveries.
//
// Torrent records live as long as the process (open_torrent never removes one), so a target
// makes its fixtures once and restores them after each input: the next input meets the same
// state, and a crash reproduces from its input alone.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bencode.h"
#include "common/digest.h"
#include "engine/pump.h"
#include "engine/registry.h"
#include "engine/socket.h"
#include "peer/candidates.h"
#include "torrent/storage.h"
#include "torrent/torrent.h"

namespace kelvara::fuzzing {

// The engine logs every step on std::cout and std::cerr; failed streams drop the writes, which
// keeps runs fast. KELVARA_FUZZ_VERBOSE=1 keeps the log (to follow one input). Sanitizer and
// libFuzzer reports do not go through these streams.
inline bool verbose() {
    static const bool on = [] {
        const char* v = std::getenv("KELVARA_FUZZ_VERBOSE");
        return v && *v == '1';
    }();
    return on;
}

inline void quiet_streams() {
    if (verbose()) return;
    std::cout.setstate(std::ios::badbit);
    std::cerr.setstate(std::ios::badbit);
}

// Makes a directory of the target's own below $TMPDIR (else /tmp) the process's TMPDIR, so
// that storage lives there, and removes it when the process exits normally.
inline const std::string& scratch_root(const std::string& name) {
    static std::string root;
    if (!root.empty()) return root;
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + name + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    root = pattern;
    ::setenv("TMPDIR", root.c_str(), 1);
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    });
    return root;
}

inline void write_file(const std::string& path, std::string_view bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Bytes without a short period, the same on every run.
inline std::string noise(std::size_t n, std::uint32_t seed) {
    std::string s(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (char& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

inline bvalue integer(std::int64_t v) {
    bvalue b;
    b.integer = v;
    return b;
}

struct fixture_file {
    std::vector<std::string> path;  // empty for the one file of a single-file torrent
    std::string bytes;
};

// A torrent the target keeps for its whole run: opened from its .torrent file (or from its
// info hash alone, like a magnet link), with the chosen pieces of its content in storage.
class fixture {
  public:
    enum class source { metainfo, info_hash };
    static constexpr std::uint32_t every_piece = 0xffffffffu;

    // `stored`: the pieces whose content is in storage (every_piece for all of them; the
    // rest of the byte space holds zeros), or empty for no storage at all.
    fixture(std::string name, std::vector<fixture_file> files, std::uint32_t piece_length,
            std::set<std::uint32_t> stored, source from = source::metainfo)
        : name_(std::move(name)),
          files_(std::move(files)),
          piece_length_(piece_length),
          stored_(std::move(stored)),
          from_(from) {
        for (const fixture_file& f : files_)
            content_ += f.bytes;
        stored_bytes_ = content_;
        if (!stored_.count(every_piece)) {
            stored_bytes_.assign(content_.size(), '\0');
            for (std::uint32_t p : stored_) {
                std::size_t at = std::size_t{p} * piece_length_;
                if (at < content_.size())
                    stored_bytes_.replace(at, piece_length_, content_, at, piece_length_);
            }
        }
        std::string pieces;
        for (std::size_t at = 0; at < content_.size(); at += piece_length_) {
            digest d = sha1_string(std::string_view(content_).substr(at, piece_length_));
            pieces.append(reinterpret_cast<const char*>(d.data()), d.size());
        }
        // Keys in sorted order, as every client writes them.
        std::vector<bentry> info;
        if (files_.size() == 1 && files_[0].path.empty()) {
            info.push_back({"length", integer(static_cast<std::int64_t>(content_.size()))});
        } else {
            std::vector<bvalue> list;
            for (const fixture_file& f : files_) {
                std::vector<bvalue> path(f.path.begin(), f.path.end());
                list.push_back(std::vector<bentry>{
                    {"length", integer(static_cast<std::int64_t>(f.bytes.size()))},
                    {"path", bvalue(path)}});
            }
            info.push_back({"files", bvalue(list)});
        }
        info.push_back({"name", bvalue(name_)});
        info.push_back({"piece length", integer(piece_length_)});
        info.push_back({"pieces", bvalue(pieces)});
        metadata_ = bencode(bvalue(info));
        metainfo_ = bencode(bvalue(std::vector<bentry>{{"info", bvalue(info)}}));
        info_hash_ = sha1_string(metadata_);

        if (from_ == source::metainfo) {
            const std::string torrent_file = temp_dir() + name_ + ".torrent";
            write_file(torrent_file, metainfo_);
            record_ = &open_torrent(torrent_file);
            std::filesystem::remove(torrent_file);
        } else {
            record_ = &open_torrent(hex_encode(info_hash_));
        }
        (void)restore();
    }

    torrent& record() const { return *record_; }
    const digest& info_hash() const { return info_hash_; }
    const std::string& metainfo() const { return metainfo_; }
    const std::string& name() const { return name_; }
    std::uint32_t piece_length() const { return piece_length_; }

    // Everything an input may have changed goes back to the state after construction: the
    // record is made anew in place (same address, fields of a new record), its mappings
    // closed, and storage rewritten. Returns whether the stored pieces were still intact in
    // storage (nothing may write into a piece that verifies). A target whose engine side never
    // writes storage passes `storage_written` false and leaves storage alone (reading all of it
    // back costs time). REQUIRES: no peer or client refers to the record.
    bool restore(bool storage_written = true) {
        torrent& t = *record_;
        close_storage(t);
        t.~torrent();
        new (&t) torrent();
        t.info_hash = info_hash_;
        if (from_ == source::metainfo) {
            t.metadata = metadata_;
            info_of(t);
        }
        return storage_written ? store() : true;
    }

    // Writes the whole content, for a stand-in that seeds it.
    void write_content(const std::string& root) const { write_layout(root, content_); }

    // The torrent's whole content, and its files.
    const std::string& content() const { return content_; }
    const std::vector<fixture_file>& files() const { return files_; }

  private:
    bool piece_stored(std::uint32_t piece) const {
        return stored_.count(every_piece) || stored_.count(piece);
    }

    // Storage as after construction; false if a stored piece had changed. A file that already
    // holds what it should is left alone: creating files costs far more than reading them,
    // and most inputs write nothing.
    bool store() const {
        std::error_code ignored;
        if (stored_.empty()) {
            if (std::filesystem::exists(temp_dir() + name_, ignored))
                std::filesystem::remove_all(temp_dir() + name_, ignored);
            return true;
        }
        std::string now;
        std::size_t at = 0;
        for (const fixture_file& f : files_) {
            const std::string where = storage_path(temp_dir(), f);
            std::string_view expected = std::string_view(stored_bytes_).substr(at, f.bytes.size());
            at += f.bytes.size();
            std::string got = read_up_to(where, expected.size());
            if (got != expected) write_file(where, expected);
            got.resize(expected.size(), '\0');
            now += got;
        }
        for (std::size_t p = 0; p < content_.size(); p += piece_length_)
            if (piece_stored(static_cast<std::uint32_t>(p / piece_length_)) &&
                now.compare(p, piece_length_, content_, p, piece_length_) != 0)
                return false;
        return true;
    }

    std::string storage_path(const std::string& root, const fixture_file& f) const {
        std::string where = root + (root.ends_with('/') ? "" : "/") + name_;
        for (const std::string& e : f.path)
            where += "/" + e;
        return where;
    }

    void write_layout(const std::string& root, const std::string& bytes) const {
        std::size_t at = 0;
        for (const fixture_file& f : files_) {
            write_file(storage_path(root, f), std::string_view(bytes).substr(at, f.bytes.size()));
            at += f.bytes.size();
        }
    }

    // The file's first n + 1 bytes at most (one more shows a file that grew).
    static std::string read_up_to(const std::string& path, std::size_t n) {
        std::ifstream in(path, std::ios::binary);
        std::string got(n + 1, '\0');
        if (!in) return std::string();
        in.read(got.data(), static_cast<std::streamsize>(got.size()));
        got.resize(static_cast<std::size_t>(in.gcount()));
        return got;
    }

    std::string name_;
    std::vector<fixture_file> files_;
    std::uint32_t piece_length_;
    std::set<std::uint32_t> stored_;
    source from_;
    std::string content_, stored_bytes_, metadata_, metainfo_;
    digest info_hash_{};
    torrent* record_ = nullptr;
};

// When KELVARA_FUZZ_FIXTURES names a directory, the fixtures' .torrent files and content go
// there (for a stand-in client that seeds them while seed inputs are recorded).
inline void export_fixtures(const std::vector<const fixture*>& fixtures) {
    const char* to = std::getenv("KELVARA_FUZZ_FIXTURES");
    if (!to || !*to) return;
    for (const fixture* f : fixtures) {
        write_file(std::string(to) + "/" + f->name() + ".torrent", f->metainfo());
        f->write_content(to);
    }
}

// Every stream connection of the engine still registered (peers, HTTP clients, HTTP tracker
// announces) is destroyed; listeners and the datagram socket stay.
template <typename... Kinds>
void end_connections() {
    std::vector<file*> left(socket_registry.begin(), socket_registry.end());
    for (file* object : left)
        if ((dynamic_cast<Kinds*>(object) || ...)) delete object;
}

// What add_peers promises: at most 999 candidates, one per address and port.
inline void check_candidates(const torrent& t) {
    if (t.candidates.size() > max_candidates) std::abort();
    std::set<std::pair<ip_address, std::uint16_t>> endpoints;
    for (const peer_endpoint& c : t.candidates)
        if (!endpoints.insert({c.address, c.port}).second) std::abort();
}

// Passes until done() holds, at most `passes` of them; true if it held.
template <typename Done>
bool run_passes(Done done, int passes) {
    for (int i = 0; i < passes; ++i) {
        if (done()) return true;
        pump();
    }
    return done();
}

inline int bytes_waiting(int fd) {
    int n = 0;
    if (::ioctl(fd, FIONREAD, &n) != 0) return 0;
    return n;
}

inline bool readable(int fd, int wait_ms = 0) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, wait_ms) == 1;
}

// A listening socket on 127.0.0.1 at a port of the system's choice (host byte order).
inline std::pair<int, std::uint16_t> listen_loopback() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd, 64) != 0) {
        std::perror("listen");
        std::abort();
    }
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return {fd, ntohs(a.sin_port)};
}

// A non-blocking connection attempt to 127.0.0.1:port (host byte order).
inline int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

// Socket buffers as small as the system allows, so that sends come up short.
inline void small_buffers(int fd) {
    int size = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// Closes with a reset rather than a FIN: thousands of connections a second leave no TIME_WAIT
// behind on either side.
inline void close_abortive(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

// What the remote end of a connection has done so far.
enum class remote_state { open, closed, reset };

// Appends what the descriptor has now. A reset (bytes of ours reached the remote after it had
// closed) may have cost some of what it sent before.
inline remote_state drain(int fd, std::string& into) {
    char buffer[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return remote_state::closed;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return remote_state::open;
        return remote_state::reset;
    }
}

// FNV-1a of the input: choices made from it are the same each time the input runs.
inline std::uint64_t input_hash(std::string_view input) {
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : input)
        h = (h ^ c) * 1099511628211ull;
    return h;
}

// How an input reaches the engine: all at once, in two parts, or in small pieces, chosen by
// the low bits of input_hash.
inline std::vector<std::string_view> deliveries(std::string_view input) {
    const std::uint64_t h = input_hash(input);
    std::vector<std::string_view> parts;
    if (input.size() < 2 || h % 4 < 2) {
        parts.push_back(input);
        return parts;
    }
    if (h % 4 == 2) {
        std::size_t at = 1 + (h >> 8) % (input.size() - 1);
        parts.push_back(input.substr(0, at));
        parts.push_back(input.substr(at));
        return parts;
    }
    const std::size_t step = 1 + (h >> 8) % 61;
    for (std::size_t at = 0; at < input.size(); at += step)
        parts.push_back(input.substr(at, step));
    return parts;
}

}  // namespace kelvara::fuzzing
