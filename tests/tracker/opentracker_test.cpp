// Announces to a real tracker: Debian's opentracker, started by the test on 127.0.0.1 for
// both HTTP and UDP. A peer announced to it beforehand, from a loopback address of its own,
// comes back as a candidate of the torrent through an HTTP and through a UDP announce.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tracker_testing.h"

namespace kelvara {
namespace {

using namespace std::string_literals;
using namespace kelvara::testing;

const std::string http_hash = "c0ffee0000000000000000000000000000000001";
const std::string udp_hash = "c0ffee0000000000000000000000000000000002";

sockaddr_in loopback_address(const char* address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(address);
    a.sin_port = htons(port);
    return a;
}

// A socket of the given kind bound to address (port of the system's choice) that gives up
// waiting for input after two seconds.
int bound_socket(int type, const char* address) {
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a = loopback_address(address, 0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    timeval timeout{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

bool port_free(int type, std::uint16_t port) {
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a = loopback_address("127.0.0.1", port);
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return free;
}

std::string binary_hash(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

class opentracker_test : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (std::system("command -v opentracker >/dev/null 2>&1") != 0) return;
        char dir_template[] = "/tmp/kelvara-opentracker-XXXXXX";
        dir = ::mkdtemp(dir_template);
        // It reads the whitelist after changing root to dir and dropping to user nobody.
        ::chmod(dir.c_str(), 0755);
        std::ofstream(dir + "/whitelist") << http_hash << "\n" << udp_hash << "\n";

        for (std::uint16_t p = 61000 + ::getpid() % 2000, tries = 0; tries < 100; ++p, ++tries) {
            if (p < 61000 || p >= 63000) p = 61000;
            if (port_free(SOCK_STREAM, p) && port_free(SOCK_DGRAM, p)) {
                port = p;
                break;
            }
        }
        if (port == 0) return;

        std::string port_text = std::to_string(port), log_path = dir + "/log";
        pid = ::fork();
        if (pid == 0) {
            int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(log, 1);
            ::dup2(log, 2);
            // The listening address must come before the ports, or it listens on all of them.
            ::execlp("opentracker", "opentracker", "-i", "127.0.0.1", "-p", port_text.c_str(), "-P",
                     port_text.c_str(), "-d", dir.c_str(), "-u", "nobody", "-w", "whitelist",
                     nullptr);
            ::_exit(127);
        }
        // Ready when it accepts connections, within five seconds.
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < limit && ::waitpid(pid, nullptr, WNOHANG) == 0) {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a = loopback_address("127.0.0.1", port);
            bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
            if (up) {
                running = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    static void TearDownTestSuite() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (::waitpid(pid, nullptr, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > limit) {
                    ::kill(pid, SIGKILL);
                    ::waitpid(pid, nullptr, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            pid = -1;
        }
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }

    void SetUp() override {
        if (dir.empty()) GTEST_SKIP() << "opentracker is not installed";
        ASSERT_TRUE(running) << "opentracker did not start on port " << port;
        make_peer_acceptor();
        retire_trackers();
    }
    void TearDown() override { retire_trackers(); }

    // Announces a peer on 127.0.0.11:61999 over HTTP, as a client of the test's own.
    static bool announce_http_peer(const std::string& hash) {
        std::string escaped;
        for (char c : binary_hash(hash)) {
            char part[4];
            std::snprintf(part, sizeof part, "%%%02x", static_cast<unsigned char>(c));
            escaped += part;
        }
        // The whitelist may still be loading just after start: a refusal is tried again.
        for (int attempt = 0; attempt < 20; ++attempt) {
            int fd = bound_socket(SOCK_STREAM, "127.0.0.11");
            sockaddr_in a = loopback_address("127.0.0.1", port);
            std::string response;
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                std::string request = "GET /announce?info_hash=" + escaped +
                                      "&peer_id=-TS0001-httppeer0001&port=61999&uploaded=0"
                                      "&downloaded=0&left=0&compact=1 HTTP/1.0\r\n\r\n";
                ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                char buffer[4096];
                for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
                    response.append(buffer, static_cast<std::size_t>(n));
            }
            ::close(fd);
            if (response.find("5:peers") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Announces a peer on 127.0.0.12:62001 over UDP.
    static bool announce_udp_peer(const std::string& hash) {
        auto be = [](std::uint64_t value, int bytes) {
            std::string out(static_cast<std::size_t>(bytes), '\0');
            for (int i = bytes - 1; i >= 0; --i, value >>= 8)
                out[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xff);
            return out;
        };
        int fd = bound_socket(SOCK_DGRAM, "127.0.0.12");
        sockaddr_in a = loopback_address("127.0.0.1", port);
        auto exchange = [&](const std::string& datagram) {
            ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&a),
                     sizeof a);
            std::string reply(2048, '\0');
            ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
            reply.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
            return reply;
        };
        std::string connected = exchange(be(0x41727101980, 8) + be(0, 4) + be(7, 4));
        bool ok = false;
        if (connected.size() >= 16) {
            std::string announced =
                exchange(connected.substr(8, 8) + be(1, 4) + be(8, 4) + binary_hash(hash) +
                         "-TS0001-udppeer00001" + be(0, 8) + be(0, 8) + be(0, 8) + be(0, 4) +
                         be(0, 4) + be(0, 4) + be(0xffffffff, 4) + be(62001, 2));
            ok = announced.size() >= 20 && announced.substr(0, 4) == be(1, 4);
        }
        ::close(fd);
        return ok;
    }

    static bool has_candidate(const torrent& t, const char* address, std::uint16_t p) {
        return std::any_of(t.candidates.begin(), t.candidates.end(), [&](const peer_endpoint& c) {
            return c.address == inet_addr(address) && c.port == htons(p);
        });
    }

    static inline std::string dir;
    static inline std::uint16_t port = 0;
    static inline pid_t pid = -1;
    static inline bool running = false;
};

TEST_F(opentracker_test, HttpAnnounceBringsBackAnnouncedPeer) {
    ASSERT_TRUE(announce_http_peer(http_hash));
    torrent& t = new_torrent(http_hash);
    add_tracker(t, "http://127.0.0.1:" + std::to_string(port) + "/announce");
    ::testing::internal::CaptureStdout();
    announce_due(1);
    bool found = pump_until([&] { return has_candidate(t, "127.0.0.11", 61999); });
    std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(found) << output;
    EXPECT_NE(output.find("got announce body\n"), std::string::npos) << output;
    // The tracker closes once it has answered, which ends the announce.
    EXPECT_TRUE(pump_until([] { return live_http_trackers() == 0; }));
}

TEST_F(opentracker_test, UdpAnnounceBringsBackAnnouncedPeer) {
    ASSERT_TRUE(announce_udp_peer(udp_hash));
    torrent& t = new_torrent(udp_hash);
    add_tracker(t, "udp://127.0.0.1:" + std::to_string(port) + "/announce");
    ::testing::internal::CaptureStdout();
    announce_due(1);
    bool found = pump_until([&] { return has_candidate(t, "127.0.0.12", 62001); });
    std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(found) << output;
}

}  // namespace
}  // namespace kelvara
