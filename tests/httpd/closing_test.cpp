// How a connection ends: a request counts as complete before the client has sent its last
// header line, so the answer can be on its way, or wholly sent, while request bytes still
// arrive. Such bytes must not make the server's side reset the connection, or the client loses
// what it has not read yet (the end of a page, the end of a stream, the clean end of either).
// At shutdown every connection ends at once.
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "engine/clock.h"
#include "fixture.h"

namespace kelvara {
namespace {

using namespace kelvara::testing;

class closing : public http_fixture {
  protected:
    // Passes until `done` holds, at most `seconds` long.
    template <typename Done>
    bool passes_until(Done done, int seconds = 5) {
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            pump();
            ::poll(nullptr, 0, 1);
        }
        return true;
    }

    // Reads until the server's end closes (true) or resets (false), running passes meanwhile.
    bool read_to_end(int fd, std::string& got) {
        char buffer[65536];
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < limit) {
            pump();
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n == 0) return true;
            if (n > 0) {
                got.append(buffer, static_cast<std::size_t>(n));
            } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                return false;
            } else {
                ::poll(nullptr, 0, 1);
            }
        }
        ADD_FAILURE() << "the server's end neither closed nor reset within 5 s";
        return false;
    }

    bool only_the_server_left() const {
        return socket_registry.count() == 1 && *socket_registry.begin() == server;
    }
};

TEST_F(closing, headerLinesThatArriveAfterTheAnswerCostTheClientNothing) {
    std::vector<test_file> many;
    for (int i = 0; i < 2000; ++i)
        many.push_back({{"file-number-" + std::to_string(i) + ".txt"}, "x"});
    torrent& list = make_torrent("many", many, 1024);
    std::string bytes = content(256 * 1024 + 5, 3);
    torrent& movie = make_torrent("movie.mp4", {{{}, bytes}}, 65536);

    struct row {
        const char* name;
        std::string target;
        int receive_buffer;  // 0: the system's; small: most of the answer waits in the server
        std::string answer_starts, answer_ends;
    } rows[] = {
        {"a small page", "/", 0, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n",
         hex_encode(movie.info_hash) + "\n"},
        {"a page larger than the client's buffer", "/" + hex_encode(list.info_hash) + "/files/many",
         4096,
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\nfile-number-0.txt\n",
         "file-number-1999.txt\n"},
        {"a stream larger than the client's buffer",
         "/" + hex_encode(movie.info_hash) + "/files/movie.mp4", 4096,
         "HTTP/1.0 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: 262149\r\n", bytes},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        ::testing::internal::CaptureStdout();
        int fd = open_client(r.receive_buffer);
        // A request line and one header line already form a request: the server answers.
        std::string first = "GET " + r.target + " HTTP/1.1\r\nHost: localhost\r\n";
        ::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
        ASSERT_TRUE(passes_until([] { return !http_clients.empty(); }));
        ASSERT_TRUE(passes_until([] { return http_clients.empty(); }))
            << "the server did not finish its answer";
        // The rest of the client's header block, after the server is done with the answer.
        std::string rest = "User-Agent: late/1.0\r\nAccept: */*\r\n\r\n";
        EXPECT_EQ(::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(rest.size()));
        for (int i = 0; i < 20; ++i) {
            pump();
            ::poll(nullptr, 0, 2);
        }
        std::string got;
        bool clean = read_to_end(fd, got);
        ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(clean) << "the connection was reset after " << got.size() << " bytes";
        EXPECT_TRUE(got.starts_with(r.answer_starts)) << got.substr(0, 200);
        EXPECT_TRUE(got.ends_with(r.answer_ends)) << got.size() << " bytes";
        // The client goes: nothing of the connection stays on the server's side.
        ::close(fd);
        EXPECT_TRUE(passes_until([this] { return only_the_server_left(); }));
    }
}

TEST_F(closing, aClientThatNeverClosesIsLetGoAfterABoundedTimeOrAmount) {
    // A client that reads its answer and then neither sends nor closes; one that goes on
    // sending after its answer (more than the server reads at the end of a connection).
    for (std::size_t extra : {std::size_t{0}, linger_bytes + 1}) {
        SCOPED_TRACE(extra);
        ::testing::internal::CaptureStdout();
        int fd = open_client();
        std::string request = get("/");
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::string got;
        ASSERT_TRUE(passes_until([&] {
            char buffer[4096];
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
            return n == 0;
        })) << "no end of the answer";
        EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n"));
        const std::int64_t answered = wall_clock();
        std::string late(extra, 'x');
        for (std::size_t at = 0; at < late.size();) {
            ssize_t n = ::send(fd, late.data() + at, late.size() - at, MSG_NOSIGNAL);
            if (n > 0) {
                at += static_cast<std::size_t>(n);
            } else if (errno != EAGAIN) {
                break;  // the server's end has closed
            }
            pump();
        }
        EXPECT_TRUE(passes_until([this] { return only_the_server_left(); }));
        ::testing::internal::GetCapturedStdout();
        if (extra == 0) {
            EXPECT_GE(wall_clock() - answered, linger_seconds - 1);
        } else {
            EXPECT_LT(wall_clock() - answered, linger_seconds);
        }
        ::close(fd);
    }
}

TEST_F(closing, destroyingTheServerClosesEveryClientConnectedOrLingering) {
    // A client that waits for a missing piece in the middle of its body, one whose request has
    // not formed yet, and one whose answer is complete but that neither sends nor closes.
    std::string bytes = content(1000, 9);
    torrent& t = make_torrent("shutdown.mp4", {{{}, bytes}}, 256);
    std::string damaged = bytes;
    damaged[600] = '!';
    write_stored("shutdown.mp4", damaged);
    ::testing::internal::CaptureStdout();
    int waiting = open_client();
    std::string request = get("/" + hex_encode(t.info_hash) + "/files/shutdown.mp4");
    ::send(waiting, request.data(), request.size(), MSG_NOSIGNAL);
    bool open = false;
    std::string streamed = collect(waiting, &open, 100);
    int partial = open_client();
    ::send(partial, "GET / HT", 8, MSG_NOSIGNAL);
    int lingering = open_client();
    request = get("/");
    ::send(lingering, request.data(), request.size(), MSG_NOSIGNAL);
    std::string page;
    bool answered = read_to_end(lingering, page);
    bool both_connected = passes_until([] { return http_clients.size() == 2; });
    for (int i = 0; i < 20; ++i) {  // the partial request is read
        pump();
        ::poll(nullptr, 0, 1);
    }
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(open);
    EXPECT_EQ(stream_piece(t), 2u);
    EXPECT_TRUE(streamed.ends_with("\r\n\r\n" + bytes.substr(0, 512)));
    EXPECT_TRUE(answered);
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(both_connected);
    EXPECT_EQ(socket_registry.count(), 4u);

    // The process-wide server is not this fixture's: its own server stays, for TearDown.
    ASSERT_EQ(current_http_server(), nullptr);
    destroy_http_server();
    EXPECT_TRUE(http_clients.empty());
    EXPECT_TRUE(only_the_server_left());
    EXPECT_FALSE(read_by_client(t));

    // The connected clients see the end of the stream, with nothing more of the answer.
    for (int fd : {waiting, partial}) {
        std::string more;
        EXPECT_TRUE(read_to_end(fd, more)) << "reset instead of closed";
        EXPECT_EQ(more, "");
    }
    // The lingering one saw its end already; its socket is gone now, so a byte it still sends
    // is answered with a reset (EPIPE on a socket that has had its end) where a lingering
    // client would have read and dropped it.
    ::send(lingering, "x", 1, MSG_NOSIGNAL);
    int error = 0;
    passes_until(
        [&] {
            socklen_t size = sizeof error;
            ::getsockopt(lingering, SOL_SOCKET, SO_ERROR, &error, &size);
            return error != 0;
        },
        2);
    EXPECT_EQ(error, EPIPE);
    for (int fd : {waiting, partial, lingering})
        ::close(fd);
}

}  // namespace
}  // namespace kelvara
