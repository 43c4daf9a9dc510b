// HTTP announces against a stand-in tracker on a loopback socket of the test: the exact
// request, the ways a response can arrive and end, and the bound on what a tracker may send.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "common/peer_id.h"
#include "peer/peer_acceptor.h"
#include "tracker_testing.h"

namespace kelvara {
namespace {

using namespace std::string_literals;
using namespace kelvara::testing;

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class http_tracker_test : public ::testing::Test {
  protected:
    void SetUp() override {
        make_peer_acceptor();
        std::tie(listener, port) = listen_loopback();
    }
    void TearDown() override {
        if (accepted >= 0) ::close(accepted);
        ::close(listener);
        EXPECT_TRUE(pump_until([] { return live_http_trackers() == 0; }));
    }

    // Starts an announce and returns the request as the stand-in received it.
    std::string start(torrent& t, const std::string& host = "127.0.0.1",
                      const std::string& path = "/announce", announce_options options = {}) {
        http_announce(t, host, port, path, nullptr, options);
        // A name is resolved by a later pass.
        pump_until([&] { return readable_now(listener); });
        if (!readable_now(listener)) {
            ADD_FAILURE() << "no connection from the announce";
            return {};
        }
        accepted = ::accept(listener, nullptr, nullptr);
        std::string request;
        pump_until([&] {
            read_available(request);
            return request.find("\r\n\r\n") != std::string::npos;
        });
        return request;
    }

    // Appends what has arrived; false once the announcing side has shut its end down.
    bool read_available(std::string& into) {
        char buffer[4096];
        for (;;) {
            ssize_t n = ::recv(accepted, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0) return false;
            if (n < 0) return true;
            into.append(buffer, static_cast<std::size_t>(n));
        }
    }
    bool announcer_shut_down() {
        std::string ignored;
        return !read_available(ignored);
    }

    // Sends everything, running passes whenever the socket buffers are full; stops when the
    // announcing side has closed. False if not all of it went out.
    bool send_pumping(std::string_view bytes) {
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!bytes.empty() && std::chrono::steady_clock::now() < limit) {
            ssize_t n = ::send(accepted, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
            } else if (errno == EAGAIN) {
                pump();
            } else {
                return false;
            }
        }
        return bytes.empty();
    }

    int listener = -1;
    int accepted = -1;
    std::uint16_t port = 0;
};

struct request_case {
    std::string host;
    std::string path;
    std::string target;  // what the request line asks for before the info hash
};

void PrintTo(const request_case& c, std::ostream* out) {
    *out << c.host << " " << c.path;
}

class http_request : public http_tracker_test,
                     public ::testing::WithParamInterface<request_case> {};

// Every info hash byte is escaped in lower case, letters and digits too; the peer id goes
// raw; a bare info hash has no size yet, so left is not 0; Host names the host alone, as
// written in the URL.
TEST_P(http_request, IsTheExactAnnounce) {
    const request_case& c = GetParam();
    torrent& t = new_torrent("0aff00415a617a30392d2e5f7e20ffeeddccbbaa");
    ::testing::internal::CaptureStdout();
    std::string request = start(t, c.host, c.path);
    std::string output = ::testing::internal::GetCapturedStdout();

    std::string expected = "GET " + c.target +
                           "info_hash=%0a%ff%00%41%5a%61%7a%30%39%2d%2e%5f%7e%20%ff%ee%dd%cc%bb%aa"
                           "&peer_id=" +
                           std::string(peer_id.begin(), peer_id.end()) +
                           "&port=" + std::to_string(listen_port()) +
                           "&uploaded=0&downloaded=0&left=16384&compact=1 HTTP/1.0\r\n"
                           "User-Agent: Kelvara\r\n"
                           "Host: " +
                           c.host + "\r\n\r\n";
    EXPECT_EQ(request, expected);
    EXPECT_NE(output.find("http_tracker::on_connected()\n"), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(Requests, http_request,
                         ::testing::Values(request_case{"127.0.0.1", "/announce", "/announce?"},
                                           request_case{"localhost", "/a?passkey=k",
                                                        "/a?passkey=k&"},
                                           request_case{"127.0.0.1", "/", "/?"}));

// The figures of the query, as the torrent stands when the connection is made: the payload
// counters, and left = the bytes of the pieces not verified (not 0 before the metadata).
TEST_F(http_tracker_test, TheQueryTellsHowFarTheTorrentIs) {
    for (const figures_case& c : figures_cases()) {
        torrent& t = torrent_for(c);
        ::testing::internal::CaptureStdout();
        std::string request = start(t);
        ::testing::internal::GetCapturedStdout();
        const std::string figures = "&uploaded=" + std::to_string(c.uploaded) +
                                    "&downloaded=" + std::to_string(c.downloaded) +
                                    "&left=" + std::to_string(c.left) + "&compact=1 HTTP/1.0\r\n";
        EXPECT_NE(request.find(figures), std::string::npos) << c.name << ": " << request;
        ::close(accepted);
        accepted = -1;
        EXPECT_TRUE(pump_until([] { return live_http_trackers() == 0; }));
    }
}

// One response, sent in segments with passes between them.
struct response_case {
    std::string name;
    std::vector<std::string> segments;
    bool tracker_closes;  // else the announcer must shut the connection down by itself
    std::string peers;    // the torrent's candidates afterwards
    std::size_t bodies;   // "got announce body" lines
    bool undecodable;     // a "Failed to bdecode (" line
    std::string log = "";
};

void PrintTo(const response_case& c, std::ostream* out) {
    *out << c.name;
}

const std::string peer_a = compact_peer("127.0.0.21", 6881);
const std::string peer_b = compact_peer("10.1.2.3", 51413);
const std::string two_peers = "d8:intervali1800e5:peers12:" + peer_a + peer_b + "e";

// A dictionary of exactly `size` bytes whose "peers" holds peer_a.
std::string body_of_size(std::size_t size) {
    std::string tail = "5:peers6:" + peer_a + "e";
    // "d", "4:fill", the filler's length and ":" come before it.
    std::size_t filler = size - 8 - tail.size();
    filler -= std::to_string(filler).size();
    return "d4:fill" + std::to_string(filler) + ":" + std::string(filler, 'x') + tail;
}

std::string with_length(const std::string& body, const std::string& field = "Content-Length") {
    return "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n" + field + ": " +
           std::to_string(body.size()) + "\r\n\r\n";
}

// Later announces: the event at the end of the query; the answer's intervals go to the entry.
TEST_F(http_tracker_test, EventsEndTheQueryAndTheIntervalsGoToTheEntry) {
    torrent& t = new_torrent();
    tracker_entry& e = add_tracker(t, "x://h:1/");
    e.last_announce = 7000;
    struct row {
        announce_event event;
        std::string tail;
    } rows[] = {
        {announce_event::completed, "&compact=1&event=completed HTTP/1.0\r\n"},
        {announce_event::stopped, "&compact=1&event=stopped HTTP/1.0\r\n"},
        {announce_event::none, "&compact=1 HTTP/1.0\r\n"},
    };
    for (const row& r : rows) {
        ::testing::internal::CaptureStdout();
        std::string request = start(t, "127.0.0.1", "/announce", {&e, r.event});
        EXPECT_NE(request.find("&left=" + std::to_string(unknown_left) + r.tail), std::string::npos)
            << request;
        const std::string body = "d8:intervali120e12:min intervali300e5:peers0:e";
        ASSERT_TRUE(send_pumping(with_length(body) + body));
        EXPECT_TRUE(pump_until([&] { return e.interval == 120; }));
        EXPECT_EQ(e.min_interval, 300);
        EXPECT_EQ(e.next_announce, 7000 + 300);
        ::close(accepted);
        accepted = -1;
        EXPECT_TRUE(pump_until([] { return live_http_trackers() == 0; }));
        ::testing::internal::GetCapturedStdout();
        e.interval = 0;
    }
}

class http_response : public http_tracker_test,
                      public ::testing::WithParamInterface<response_case> {};

TEST_P(http_response, GivesPeersAndEnds) {
    const response_case& c = GetParam();
    torrent& t = new_torrent();
    ::testing::internal::CaptureStdout();
    start(t);
    for (const std::string& segment : c.segments) {
        ASSERT_TRUE(send_pumping(segment));
        settle(3);
    }
    if (c.tracker_closes) {
        ::close(accepted);
        accepted = -1;
    } else {
        EXPECT_TRUE(pump_until([&] { return announcer_shut_down(); }));
    }
    EXPECT_TRUE(pump_until([] { return live_http_trackers() == 0; }));
    std::string output = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(endpoints_text(t.candidates), c.peers);
    EXPECT_EQ(occurrences(output, "got announce body\n"), c.bodies) << output;
    EXPECT_EQ(occurrences(output, "Failed to bdecode (") == 1, c.undecodable) << output;
    EXPECT_NE(output.find(c.log), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(
    Responses, http_response,
    ::testing::Values(
        response_case{"BodyInTheHeadersSegment",
                      {with_length(body_of_size(120)) + body_of_size(120)},
                      false,
                      "127.0.0.21:6881 ",
                      1,
                      false,
                      "content-length: 120\n"},
        response_case{"BodyAfterTheHeader",
                      {with_length(two_peers), two_peers},
                      false,
                      "127.0.0.21:6881 10.1.2.3:51413 ",
                      1,
                      false,
                      with_length(two_peers) + "\n"},
        // The length's name is case-sensitive: this one is not read (its value is wrong on
        // purpose), the body is read until the tracker closes and handed out as the
        // connection ends.
        response_case{"LowerCaseLengthReadUntilClose",
                      {"HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\n" + two_peers},
                      true,
                      "127.0.0.21:6881 10.1.2.3:51413 ",
                      1,
                      false},
        response_case{"NoLengthBodyInPieces",
                      {"HTTP/1.0 200 OK\r\n\r\nd5:pe", "ers6:" + peer_a, "e"},
                      true,
                      "127.0.0.21:6881 ",
                      1,
                      false},
        // Any status reads like 200.
        response_case{
            "ErrorStatusWithPeers",
            {"HTTP/1.0 404 Not Found\r\nContent-Length: 17\r\n\r\nd5:peers6:" + peer_a + "e"},
            false,
            "127.0.0.21:6881 ",
            1,
            false},
        response_case{"HtmlPage",
                      {with_length("<html></html>") + "<html></html>"},
                      false,
                      "",
                      1,
                      true,
                      "Failed to bdecode (Unexpected character): <html></html>\n"},
        response_case{"FailureReason",
                      {with_length("d14:failure reason4:nopee") + "d14:failure reason4:nopee"},
                      false,
                      "",
                      1,
                      false},
        // Only the compact form is read.
        response_case{"PeersAsList",
                      {with_length("d5:peersld2:ip9:127.0.0.14:porti1eeee") +
                       "d5:peersld2:ip9:127.0.0.14:porti1eeee"},
                      false,
                      "",
                      1,
                      false},
        response_case{"EmptyBody", {with_length("")}, false, "", 1, true, "content-length: 0\n"},
        // What follows the body is read and dropped; the body is taken once.
        response_case{"BytesBeyondTheLength",
                      {with_length(two_peers), two_peers + "\r\n\r\ntrailing bytes"},
                      false,
                      "127.0.0.21:6881 10.1.2.3:51413 ",
                      1,
                      false},
        // A body cut short keeps zero bytes where nothing arrived.
        response_case{"ClosedBeforeTheLength",
                      {"HTTP/1.0 200 OK\r\nContent-Length: 40\r\n\r\nd5:peers12:" + peer_a},
                      true,
                      "",
                      1,
                      true},
        response_case{"ClosedInTheHeader", {"HTTP/1.0 200 OK\r\nContent-Len"}, true, "", 0, false}),
    [](const ::testing::TestParamInfo<response_case>& p) { return p.param.name; });

// A tracker that takes the connection and never answers: the announce waits 30 s (pump
// clock) for the whole answer, then ends with one line; a tracker that never takes the
// connection (its queue is full, the connect stays pending) is given 10 s.
TEST_F(http_tracker_test, TrackerThatNeverAnswersIsAbandonedInTime) {
    std::int64_t now = 7000;
    pump_steps.clock = [&] { return now; };
    torrent& t = new_torrent();
    auto ticket = std::make_shared<announce_slot>(t);
    ::testing::internal::CaptureStdout();
    http_announce(t, "127.0.0.1", port, "/announce", ticket);
    ticket.reset();
    EXPECT_EQ(announces_in_flight(t), 1u);
    ASSERT_TRUE(pump_until([&] { return readable_now(listener); }));
    accepted = ::accept(listener, nullptr, nullptr);
    settle();
    now += tracker_answer_seconds - 1;
    expire_http_announces(now);
    settle();
    EXPECT_EQ(live_http_trackers(), 1u);
    ::testing::internal::CaptureStderr();
    now += 1;
    expire_http_announces(now);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "http_tracker: no answer from 127.0.0.1 within 30 s; announce abandoned\n");
    EXPECT_EQ(live_http_trackers(), 0u);
    EXPECT_EQ(announces_in_flight(t), 0u);
    EXPECT_TRUE(pump_until([&] { return announcer_shut_down(); }));
    std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(output.find("got announce body"), std::string::npos) << output;

    // A listener whose queue is full: the connection attempt stays pending.
    auto [full, full_port] = listen_loopback();
    ::listen(full, 0);
    std::vector<int> queued;
    for (int i = 0; i < 4; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = loopback();
        a.sin_port = htons(full_port);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        queued.push_back(fd);
    }
    http_announce(t, "127.0.0.1", full_port, "/announce");
    settle();
    ASSERT_EQ(live_http_trackers(), 1u);
    ASSERT_FALSE(
        dynamic_cast<http_tracker*>(
            *std::find_if(socket_registry.begin(), socket_registry.end(),
                          [](file* f) { return dynamic_cast<http_tracker*>(f) != nullptr; }))
            ->connected);
    now += tracker_connect_seconds - 1;
    expire_http_announces(now);
    EXPECT_EQ(live_http_trackers(), 1u);
    ::testing::internal::CaptureStderr();
    now += 1;
    expire_http_announces(now);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "http_tracker: no connection to 127.0.0.1 within 10 s; announce abandoned\n");
    EXPECT_EQ(live_http_trackers(), 0u);
    for (int fd : queued)
        ::close(fd);
    ::close(full);
    pump_steps = {};
}

TEST_F(http_tracker_test, RefusedConnectionEndsTheAnnounce) {
    torrent& t = new_torrent();
    ::testing::internal::CaptureStderr();
    http_announce(t, "127.0.0.1", closed_port(), "/announce");
    EXPECT_TRUE(pump_until([] { return live_http_trackers() == 0; }));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "127.0.0.1: Connection refused\n");
}

// A body of up to 1 MiB is taken; a larger announced length, or more than that much read
// until close, abandons the announce without waiting for the tracker.
TEST_F(http_tracker_test, BodyOfOneMebibyteIsTaken) {
    torrent& t = new_torrent();
    std::string body = body_of_size(max_tracker_response);
    ASSERT_EQ(body.size(), max_tracker_response);
    ::testing::internal::CaptureStdout();
    start(t);
    EXPECT_TRUE(send_pumping(with_length(body) + body));
    EXPECT_TRUE(pump_until([&] { return announcer_shut_down(); }));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(endpoints_text(t.candidates), "127.0.0.21:6881 ");
}

TEST_F(http_tracker_test, LongerAnnouncedBodyIsAbandoned) {
    torrent& t = new_torrent();
    ::testing::internal::CaptureStdout();
    start(t);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(send_pumping("HTTP/1.0 200 OK\r\nContent-Length: 1048577\r\n\r\nd5:peers"));
    EXPECT_TRUE(pump_until([] { return live_http_trackers() == 0; }));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "http_tracker: body of 1048577 bytes from 127.0.0.1 exceeds 1048576 bytes; "
              "announce abandoned\n");
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(t.candidates.empty());
}

TEST_F(http_tracker_test, LongerBodyUntilCloseIsAbandoned) {
    torrent& t = new_torrent();
    ::testing::internal::CaptureStdout();
    start(t);
    ::testing::internal::CaptureStderr();
    std::string body = "d5:peers6:" + peer_a + "4:fill" + std::to_string(3 << 20) + ":";
    send_pumping("HTTP/1.0 200 OK\r\n\r\n" + body + std::string(3 << 20, 'x') + "e");
    EXPECT_TRUE(pump_until([] { return live_http_trackers() == 0; }));
    std::string errors = ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(errors,
              "http_tracker: response from 127.0.0.1 exceeds 1048576 bytes; announce abandoned\n");
    EXPECT_TRUE(t.candidates.empty());
}

}  // namespace
}  // namespace kelvara
