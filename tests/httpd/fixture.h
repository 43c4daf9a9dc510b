// Torrents with their content in storage under a scratch TMPDIR, a server on a port of the
// system's choice, and a raw client that collects everything the server sends until it closes.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/bencode.h"
#include "common/digest.h"
#include "engine/pump.h"
#include "engine/registry.h"
#include "httpd/http_server.h"
#include "torrent/check.h"
#include "torrent/scratch.h"
#include "torrent/storage.h"
#include "torrent/torrent.h"
#include "torrent/verify.h"

namespace kelvara::testing {

inline std::string content(std::size_t n, int seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
    return s;
}

struct test_file {
    std::vector<std::string> path;  // empty for a single-file torrent
    std::string bytes;
};

class http_fixture : public scratch_dir {
  protected:
    void SetUp() override {
        scratch_dir::SetUp();
        pump_steps = {};
        // Pieces the readers wait for are hashed by the check, as in the engine.
        pump_steps.check_pieces = [] { check_pieces(); };
        server = new http_server(0);
        port = server->local_port();
    }
    void TearDown() override {
        std::vector<file*> left(socket_registry.begin(), socket_registry.end());
        for (file* object : left)
            if (object != server) delete object;
        delete server;
        scratch_dir::TearDown();
    }

    // A torrent of these files (one file without a path: a single-file torrent), opened from
    // its metainfo, with the content written to storage unless `store` is false.
    torrent& make_torrent(const std::string& name, const std::vector<test_file>& files,
                          std::uint32_t piece_length, bool store = true) {
        std::string all;
        for (auto& f : files)
            all += f.bytes;
        std::string pieces;
        for (std::size_t at = 0; at < all.size(); at += piece_length) {
            digest d = sha1_string(std::string_view(all).substr(at, piece_length));
            pieces.append(reinterpret_cast<const char*>(d.data()), d.size());
        }
        std::vector<bentry> info;
        if (files.size() == 1 && files[0].path.empty()) {
            info.push_back({"length", integer(static_cast<std::int64_t>(all.size()))});
        } else {
            std::vector<bvalue> list;
            for (auto& f : files) {
                std::vector<bvalue> path(f.path.begin(), f.path.end());
                list.push_back(std::vector<bentry>{
                    {"length", integer(static_cast<std::int64_t>(f.bytes.size()))},
                    {"path", bvalue(path)}});
            }
            info.push_back({"files", bvalue(list)});
        }
        info.push_back({"name", bvalue(name)});
        info.push_back({"piece length", integer(piece_length)});
        info.push_back({"pieces", bvalue(pieces)});
        std::string metainfo = bencode(bvalue(std::vector<bentry>{{"info", bvalue(info)}}));
        write_file(name + ".torrent", metainfo);
        ::testing::internal::CaptureStdout();
        torrent& t = open_torrent(path(name + ".torrent"));
        info_of(t);
        if (store) {
            for (auto& f : files) {
                std::string where = name;
                for (auto& e : f.path)
                    where += "/" + e;
                write_stored(where, f.bytes);
            }
        }
        ::testing::internal::GetCapturedStdout();
        return t;
    }

    static bvalue integer(std::int64_t v) {
        bvalue b;
        b.integer = v;
        return b;
    }

    // Sends the request and runs passes until the server closes the connection (bounded).
    // A small receive buffer makes the server meet a full socket.
    std::string fetch(const std::string& request, int receive_buffer = 0) {
        int fd = open_client(receive_buffer);
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::string got = collect(fd);
        ::close(fd);
        return got;
    }

    int open_client(int receive_buffer = 0) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receive_buffer) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(int));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fcntl(fd, F_SETFL, O_NONBLOCK);
        return fd;
    }

    // Everything received until the server closes, or until `passes` passes found nothing new
    // (then `open` is left true).
    std::string collect(int fd, bool* open = nullptr, int idle_passes = 300) {
        std::string got;
        char buffer[65536];
        int idle = 0;
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < limit) {
            pump();
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n == 0) {
                if (open) *open = false;
                return got;
            }
            if (n > 0) {
                got.append(buffer, static_cast<std::size_t>(n));
                idle = 0;
                continue;
            }
            if (++idle > idle_passes) break;
            ::poll(nullptr, 0, 1);
        }
        if (open) *open = true;
        return got;
    }

    http_server* server = nullptr;
    std::uint16_t port = 0;
};

inline std::string get(const std::string& target, const std::string& headers = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n";
}

}  // namespace kelvara::testing
