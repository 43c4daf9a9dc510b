// What strangers can send the server: requests with bodies, methods that would change state,
// requests that never end, and more connections than it serves.
#include <gtest/gtest.h>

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

TEST_F(bounds, connectionsBeyondTheCapAreRefusedAndTheOthersStillServed) {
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
    int extra = open_client();
    std::string refused = collect(extra);
    ::close(extra);
    // One of the held connections still gets its answer.
    std::string request = get("/", "Accept: */*\r\n");
    ::send(held[0], request.data(), request.size(), MSG_NOSIGNAL);
    std::string answered = collect(held[0]);
    ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    for (int fd : held)
        ::close(fd);
    EXPECT_EQ(refused, "HTTP/1.0 503 Service Unavailable\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(answered.starts_with(plain_head));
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
