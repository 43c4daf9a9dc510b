// What strangers can send the server: requests with bodies, methods that would change state,
// requests that never end, answers never read, and more connections than it serves.
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "engine/clock.h"
#include "fixture.h"

namespace kelvara {
namespace {

using namespace kelvara::testing;

class bounds : public http_fixture {
  protected:
    std::string fetch_quiet(const std::string& request) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        std::string got = fetch(request);
        ::testing::internal::GetCapturedStderr();
        ::testing::internal::GetCapturedStdout();
        return got;
    }
};

const std::string plain_head =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n";
const std::string not_allowed =
    "HTTP/1.0 405 Method Not Allowed\r\nAllow: GET, HEAD\r\nConnection: close\r\n\r\n";

TEST_F(bounds, aRequestIsCompleteAtItsEmptyLineAndOnlyGetAndHeadAreServed) {
    struct row {
        const char* what;
        std::string request;
        std::string answer_starts;
    } rows[] = {
        {"GET with a body that ends in no line end",
         "GET / HTTP/1.1\r\nAccept: */*\r\nContent-Length: 3\r\n\r\nabc", plain_head},
        {"the body's lines are no header lines",
         "GET / HTTP/1.1\r\nAccept: */*\r\n\r\nAccept: text/html\r\n", plain_head},
        {"POST as a page's fetch sends it",
         "POST / HTTP/1.1\r\nHost: localhost:5700\r\nContent-Type: text/plain\r\n"
         "Content-Length: 5\r\n\r\nhello",
         not_allowed},
        {"PUT without a body", "PUT /quit HTTP/1.1\r\n\r\n", not_allowed},
        {"OPTIONS", "OPTIONS / HTTP/1.1\r\nHost: localhost\r\n\r\n", not_allowed},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string got = fetch_quiet(r.request);
        EXPECT_TRUE(got.starts_with(r.answer_starts)) << got;
        if (r.answer_starts == not_allowed) {
            EXPECT_EQ(got, not_allowed);
        }
    }
}

// A connection that never completes its request, or sends nothing, is closed after the request
// timeout, the first with a 408.
TEST_F(bounds, requestsThatNeverFormAreClosedAfterTheTimeout) {
    int partial = open_client();
    ::send(partial, "GET / HTTP/1.1\r\nAccept", 23, MSG_NOSIGNAL);
    int idle = open_client();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    std::int64_t start = wall_clock();
    std::string got[2];
    bool closed[2] = {false, false};
    while ((!closed[0] || !closed[1]) && wall_clock() < start + request_timeout_seconds + 5) {
        pump();
        int fds[2] = {partial, idle};
        for (int i = 0; i < 2; ++i) {
            char buffer[512];
            ssize_t n = ::recv(fds[i], buffer, sizeof buffer, 0);
            if (n > 0) got[i].append(buffer, static_cast<std::size_t>(n));
            if (n == 0) closed[i] = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::int64_t took = wall_clock() - start;
    ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    ::close(partial);
    ::close(idle);
    EXPECT_TRUE(closed[0] && closed[1]);
    EXPECT_GE(took, request_timeout_seconds - 1);
    EXPECT_EQ(got[0], "HTTP/1.0 408 Request Timeout\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(got[1], "HTTP/1.0 408 Request Timeout\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(http_clients.empty());
}

// While every slot is taken, newer connections wait in the listen queue, unanswered, and are
// served as slots free; the span is one line on the error stream, with how many waited.
TEST_F(bounds, connectionsBeyondTheCapWaitForASlotAndAreServedWhenOneFrees) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    std::vector<int> held;
    for (std::size_t i = 0; i < max_http_clients; ++i) {
        held.push_back(open_client());
        pump();
    }
    for (int i = 0; i < 50 && http_clients.size() < max_http_clients; ++i)
        pump();
    ASSERT_EQ(http_clients.size(), max_http_clients);
    constexpr int extra = 40;
    const std::string request = get("/", "Accept: */*\r\n");
    std::vector<int> waiting;
    for (int i = 0; i < extra; ++i) {
        waiting.push_back(open_client());
        ::send(waiting.back(), request.data(), request.size(), MSG_NOSIGNAL);
    }
    std::int64_t now = 2'000'000;
    http_server_step(now);
    bool open = false;
    const std::string early = collect(waiting[0], &open, 50);
    http_server_step(++now);
    EXPECT_EQ(http_clients.size(), max_http_clients);
    // Slots free: those held without a request go, one at a time, then the rest at once.
    ::close(held[0]);
    const std::string first = collect(waiting[0]);
    for (std::size_t i = 1; i < held.size(); ++i)
        ::close(held[i]);
    std::vector<std::string> answers;
    for (int i = 1; i < extra; ++i)
        answers.push_back(collect(waiting[i]));
    for (int i = 0; i < 20; ++i)
        pump();
    http_server_step(++now);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    for (int fd : waiting)
        ::close(fd);
    EXPECT_TRUE(open);
    EXPECT_EQ(early, "");
    EXPECT_TRUE(first.starts_with(plain_head)) << first;
    for (const std::string& a : answers)
        EXPECT_TRUE(a.starts_with(plain_head)) << a;
    EXPECT_EQ(errors, "HTTP server: all 256 client slots taken for 1 s; " + std::to_string(extra) +
                          " connections waited for one\n");
}

// A client whose answer is ready but who takes none of it keeps its slot for the send timeout
// and no longer; one that takes bytes now and then, or waits for a piece, keeps it.
TEST_F(bounds, aClientThatTakesNoByteOfAReadyAnswerIsResetAfterTheSendTimeout) {
    const std::string bytes = content(8 * 1024 * 1024, 3);
    torrent& big = make_torrent("big.bin", {{{}, bytes}}, 65536);
    std::string missing = content(1000, 4);
    torrent& later = make_torrent("later.bin", {{{}, missing}}, 256);
    missing[0] = '!';
    write_stored("later.bin", missing);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto ask = [&](torrent& t, const std::string& name) {
        int fd = open_client(4096);
        const std::string request = get("/" + hex_encode(t.info_hash) + "/files/" + name);
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        return fd;
    };
    const int unread = ask(big, "big.bin"), slow = ask(big, "big.bin"),
              waiting = ask(later, "later.bin");
    auto passes = [] {
        for (int i = 0; i < 50; ++i) {
            pump();
            ::poll(nullptr, 0, 1);
        }
    };
    passes();
    const std::int64_t timeout = http_send_timeout(), start = 3'000'000;
    std::size_t read = 0;
    char buffer[1024];
    // The unread client's window may take a moment to fill on a busy machine, and its time
    // counts from then: it goes at the timeout or a few seconds after, never before.
    std::int64_t s = 0;
    for (; s <= timeout + 5 && http_clients.size() == 3; ++s) {
        http_server_step(start + s);
        ssize_t n = ::recv(slow, buffer, sizeof buffer, 0);
        if (n > 0) read += static_cast<std::size_t>(n);
        passes();
    }
    const std::int64_t went = s - 1;
    http_server_step(start + s);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    EXPECT_GE(went, timeout);
    EXPECT_LE(went, timeout + 5);
    EXPECT_EQ(http_clients.size(), 2u);
    EXPECT_GT(read, 0u);
    // What reached the client before the reset is still there to read, then the reset.
    ssize_t n = 0;
    while ((n = ::recv(unread, buffer, sizeof buffer, 0)) > 0) {
    }
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_EQ(errors,
              "HTTP server: 1 client took no byte in " + std::to_string(timeout) + " s; closed\n");
    for (int fd : {unread, slow, waiting})
        ::close(fd);
}

// A burst of connections is taken in a few passes, not one a pass: the system's queue does not
// overflow, and no client waits seconds for its retry.
TEST_F(bounds, aBurstOfConnectionsIsAcceptedInAFewPasses) {
    ::testing::internal::CaptureStdout();
    std::vector<int> clients;
    for (int i = 0; i < 200; ++i)
        clients.push_back(open_client());
    for (int pass = 0; pass < 10 && http_clients.size() < 200; ++pass) {
        pump();
        ::poll(nullptr, 0, 5);
    }
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(http_clients.size(), 200u);
    for (int fd : clients)
        ::close(fd);
}

}  // namespace
}  // namespace kelvara
