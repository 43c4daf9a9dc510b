// The tracker list: parsing tracker URLs, the hourly schedule, and the choice of the HTTP or
// UDP client by the URL's exact scheme, with stand-in trackers on loopback sockets.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <sstream>
#include <string>
#include <vector>

#include "torrent/present.h"
#include "tracker/udp_tracker.h"
#include "tracker_testing.h"

namespace kelvara {
namespace {

using namespace std::string_literals;
using namespace kelvara::testing;

class tracker_list_test : public ::testing::Test {
  protected:
    void SetUp() override {
        make_peer_acceptor();
        retire_trackers();
    }
    void TearDown() override { retire_trackers(); }
};

struct url_case {
    std::string url;
    std::string scheme;
    std::string host;
    std::uint32_t port;
    std::string path;
};

void PrintTo(const url_case& c, std::ostream* out) {
    *out << ::testing::PrintToString(c.url);
}

class tracker_url : public tracker_list_test, public ::testing::WithParamInterface<url_case> {};

TEST_P(tracker_url, ParsesIntoEntry) {
    const url_case& c = GetParam();
    torrent& t = new_torrent();
    tracker_entry& e = add_tracker(t, c.url);
    EXPECT_EQ(tracker_list.back(), &e);
    EXPECT_EQ(e.owner, &t);
    EXPECT_EQ(e.url, c.url);
    EXPECT_EQ(e.scheme, c.scheme);
    EXPECT_EQ(e.host, c.host);
    EXPECT_EQ(e.port, c.port);
    EXPECT_EQ(e.path, c.path);
    EXPECT_EQ(e.next_announce, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, tracker_url,
    ::testing::Values(
        url_case{"http://h:451/announce", "http://", "h", 451, "/announce"},
        url_case{"udp://h:80", "udp://", "h", 80, "/"}, url_case{"h/a", "http://", "h", 80, "/a"},
        // The first ':' of the whole remainder is taken, even inside the path.
        url_case{"http://h/a:b", "http://", "h/a", 0, "/a:b"},
        url_case{"udp://tracker.example.org:451/announce", "udp://", "tracker.example.org", 451,
                 "/announce"},
        // Without a port, 80 also for UDP.
        url_case{"udp://h/announce", "udp://", "h", 80, "/announce"},
        url_case{"http://h:6969/ann?passkey=x:y", "http://", "h", 6969, "/ann?passkey=x:y"},
        // The port is its leading digits; none give 0.
        url_case{"http://h:12ab/x", "http://", "h", 12, "/x"},
        url_case{"http://h:/x", "http://", "h", 0, "/x"},
        url_case{"http://h:99999/x", "http://", "h", 99999, "/x"},
        // The scheme is kept as written and is whatever comes before the first "://".
        url_case{"HTTP://h:1/a", "HTTP://", "h", 1, "/a"},
        url_case{"wss://h:2://x", "wss://", "h", 2, "//x"}, url_case{"", "http://", "", 80, "/"},
        // The URL ends at its first zero byte.
        url_case{"http://h:5/a\0/b"s, "http://", "h", 5, "/a"}));

// Each announce line of the captured output, in order.
std::vector<std::string> announce_lines(const std::string& output) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("announce(")) lines.push_back(line);
    return lines;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The torrents here have no peer: an entry goes again a minute after its last announce, or
// its tracker's "min interval" when that is longer.
TEST_F(tracker_list_test, AnnouncesInListOrderAgainWhileTheTorrentHasNoPeer) {
    // Schemes of no client: only the announce line shows that an entry was announced.
    torrent& t = new_torrent();
    for (const char* url : {"x://one:1/a", "x://two:2", "x://three/c?d"})
        add_tracker(t, url);
    auto run = [](std::int64_t now) {
        ::testing::internal::CaptureStdout();
        announce_due(now);
        return announce_lines(::testing::internal::GetCapturedStdout());
    };
    const std::vector<std::string> all = {"announce(x://one:1/a)", "announce(x://two:2/)",
                                          "announce(x://three:80/c?d)"};

    EXPECT_EQ(run(1000), all);
    EXPECT_EQ(tracker_list.back()->next_announce, 1000 + 3600);
    EXPECT_TRUE(run(1001).empty());
    // Due only when the time lies strictly before the clock.
    EXPECT_TRUE(run(1060).empty());
    EXPECT_EQ(run(1061), all);
    // A tracker's min interval holds it back; a clock set back makes nothing due.
    for (tracker_entry* e : tracker_list)
        if (e->owner == &t) tracker_answered(*e, 1800, 900);
    EXPECT_EQ(tracker_list.back()->next_announce, 1061 + 1800);
    EXPECT_TRUE(run(10).empty());
    EXPECT_TRUE(run(1961).empty());
    EXPECT_EQ(run(1962), all);
}

TEST_F(tracker_list_test, IntervalsAreTheTrackersBoundedTo60To3600Seconds) {
    struct row {
        std::int64_t interval, min_interval, regular, lonely;
    } rows[] = {
        {0, 0, 3600, 60},       // nothing given: an hour, a minute without peers
        {1800, 0, 1800, 60},    //
        {10, 0, 60, 60},        // too short
        {100000, 0, 3600, 60},  // too long
        {120, 900, 900, 900},   // min interval raises both
        {0, 5000, 3600, 3600},  //
        {-5, -5, 3600, 60},     // negative: not given
    };
    tracker_entry& e = add_tracker(new_torrent(), "x://h:1/");
    for (const row& r : rows) {
        tracker_answered(e, r.interval, r.min_interval);
        EXPECT_EQ(regular_interval(e), r.regular) << r.interval << " " << r.min_interval;
        EXPECT_EQ(lonely_interval(e), r.lonely) << r.interval << " " << r.min_interval;
    }
}

// The first announce may leave before the check of stored data is done: once the check is done
// and has found pieces, each entry announced meanwhile goes once more at once (and once only);
// a check that found nothing sends nobody again, nor does an entry announced after the check.
TEST_F(tracker_list_test, AnEntryAnnouncedWhileTheCheckRanGoesAgainOnceTheCheckFoundPieces) {
    auto run = [](std::int64_t now) {
        ::testing::internal::CaptureStdout();
        announce_due(now);
        return announce_lines(::testing::internal::GetCapturedStdout());
    };
    for (bool found : {true, false}) {
        SCOPED_TRACE(found ? "pieces found" : "nothing found");
        torrent& t = new_torrent();
        set_present(t, std::vector<bool>(4, false));
        t.check.at = piece_check::phase::every_piece;
        add_tracker(t, found ? "x://found:1/" : "x://none:1/");
        EXPECT_EQ(run(1000).size(), 1u);
        EXPECT_TRUE(run(1001).empty()) << "the check still runs";
        if (found) t.pieces.settle(1, true);
        t.check.at = piece_check::phase::done;
        EXPECT_EQ(run(1002).size(), found ? 1u : 0u);
        EXPECT_TRUE(run(1003).empty());
    }
    torrent& later = new_torrent();
    set_present(later, std::vector<bool>(2, true));
    later.check.at = piece_check::phase::done;
    add_tracker(later, "x://later:1/");
    EXPECT_EQ(run(1004).size(), 1u);
    EXPECT_TRUE(run(1005).empty());
}

// A torrent that received pieces here and now has them all: each entry whose tracker answered
// goes once more at once, with "completed" (the HTTP stand-in sees the request).
TEST_F(tracker_list_test, CompletionIsAnnouncedOnceToEveryTracker) {
    auto [listener, tcp_port] = listen_loopback();
    torrent& t = new_torrent();
    tracker_entry& http = add_tracker(t, "http://127.0.0.1:" + std::to_string(tcp_port) + "/a");
    tracker_entry& other = add_tracker(t, "x://h:1/");
    tracker_entry& silent = add_tracker(t, "x://silent:1/");
    set_present(t, std::vector<bool>(3, true));
    announce_due(1000);
    tracker_answered(http, 0, 0);
    tracker_answered(other, 0, 0);
    ASSERT_TRUE(pump_until([&] { return readable_now(listener); }));
    int first = ::accept(listener, nullptr, nullptr);
    ::testing::internal::CaptureStdout();
    announce_due(1001);
    EXPECT_TRUE(announce_lines(::testing::internal::GetCapturedStdout()).empty())
        << "complete from the start: no event";
    t.pieces.note_written(2);
    ::testing::internal::CaptureStdout();
    announce_due(1002);
    announce_due(1003);
    EXPECT_EQ(announce_lines(::testing::internal::GetCapturedStdout()).size(), 2u);
    EXPECT_TRUE(http.completed_sent && other.completed_sent);
    EXPECT_FALSE(silent.completed_sent);
    EXPECT_EQ(http.last_announce, 1002);
    ASSERT_TRUE(pump_until([&] { return readable_now(listener); }));
    int second = ::accept(listener, nullptr, nullptr);
    std::string request;
    pump_until([&] {
        char buffer[4096];
        ssize_t n = ::recv(second, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) request.append(buffer, static_cast<std::size_t>(n));
        return request.find("\r\n\r\n") != std::string::npos;
    });
    EXPECT_NE(request.find("&uploaded=0&downloaded=0&left=0&compact=1&event=completed HTTP/1.0"),
              std::string::npos)
        << request;
    ::close(first);
    ::close(second);
    ::close(listener);
    pump_until([] { return live_http_trackers() == 0; });
}

// A torrent that storage's check finds complete after its trackers heard it lacked pieces:
// each entry whose tracker answered goes once more at once, without an event, so that the
// tracker counts a seeder; then nothing more until its interval.
TEST_F(tracker_list_test, FoundCompleteInStorageIsAnnouncedOnceMore) {
    torrent& t = new_torrent();
    tracker_entry& answered = add_tracker(t, "x://answered:1/");
    tracker_entry& silent = add_tracker(t, "x://silent:1/");
    set_present(t, std::vector<bool>(3, false));
    announce_due(1000);
    tracker_answered(answered, 0, 0);
    EXPECT_TRUE(answered.told_incomplete);
    set_present(t, std::vector<bool>(3, true));
    ::testing::internal::CaptureStdout();
    announce_due(1001);
    announce_due(1002);
    EXPECT_EQ(announce_lines(::testing::internal::GetCapturedStdout()),
              std::vector<std::string>{"announce(x://answered:1/)"});
    EXPECT_EQ(answered.last_announce, 1001);
    EXPECT_FALSE(answered.told_incomplete);
    EXPECT_FALSE(answered.completed_sent) << "nothing was downloaded: no completed event";
    EXPECT_EQ(silent.last_announce, 1000);
}

// A tracker that knows no peer at the first announce and asks for announces every 5 s: the
// torrent, still without a peer, goes again only a minute later, on the pump's clock, and the
// peer the tracker has learned of meanwhile becomes a candidate.
TEST_F(tracker_list_test, ALonelyTorrentTakesTheTrackersLaterPeersAMinuteOn) {
    auto [listener, tcp_port] = listen_loopback();
    torrent& t = new_torrent();
    tracker_entry& e = add_tracker(t, "http://127.0.0.1:" + std::to_string(tcp_port) + "/a");
    // Accepts the announce and answers it with PEERS (compact), then closes.
    auto answer = [&, listener = listener](const std::string& peers) {
        EXPECT_TRUE(pump_until([&] { return readable_now(listener); }));
        int c = ::accept(listener, nullptr, nullptr);
        std::string request;
        pump_until([&] {
            char buffer[4096];
            ssize_t n = ::recv(c, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) request.append(buffer, static_cast<std::size_t>(n));
            return request.find("\r\n\r\n") != std::string::npos;
        });
        const std::string body =
            "d8:intervali5e5:peers" + std::to_string(peers.size()) + ":" + peers + "e";
        const std::string response =
            "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        EXPECT_EQ(::send(c, response.data(), response.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(response.size()));
        ::close(c);
        EXPECT_TRUE(pump_until([] { return live_http_trackers() == 0; }));
    };
    std::int64_t now = 1000;
    pump_steps.clock = [&now] { return now; };
    ::testing::internal::CaptureStdout();
    announce_trackers();
    answer("");
    EXPECT_TRUE(e.answered);
    EXPECT_EQ(e.interval, 5);
    EXPECT_TRUE(t.candidates.empty());
    for (now = 1001; now <= 1060; now += 1)
        announce_trackers();
    settle();
    EXPECT_FALSE(readable_now(listener)) << "announced again before the minute";
    now = 1061;
    announce_trackers();
    answer(compact_peer("127.0.0.13", 6881));
    ::testing::internal::GetCapturedStdout();
    pump_steps.clock = nullptr;
    EXPECT_EQ(endpoints_text(t.candidates), "127.0.0.13:6881 ");
    EXPECT_EQ(e.last_announce, 1061);
    ::close(listener);
}

TEST_F(tracker_list_test, ThePumpsClockDrivesTheAnnounceStep) {
    tracker_entry& e = add_tracker(new_torrent(), "x://h:1/");
    pump_steps.clock = [] { return std::int64_t{5000}; };
    ::testing::internal::CaptureStdout();
    announce_trackers();
    std::string output = ::testing::internal::GetCapturedStdout();
    pump_steps.clock = nullptr;
    EXPECT_EQ(announce_lines(output), std::vector<std::string>{"announce(x://h:1/)"});
    EXPECT_EQ(e.next_announce, 5000 + 3600);
}

// Trackers that take the connection and never answer: a torrent has at most 8 announces under
// way; the entries beyond wait, due, and go as the silent ones are given up (30 s each).
TEST_F(tracker_list_test, ATorrentHasAtMostEightAnnouncesUnderWay) {
    std::int64_t now = 20000;
    pump_steps.clock = [&] { return now; };
    torrent& t = new_torrent();
    torrent& other = new_torrent();
    auto [silent, silent_port] = listen_loopback();
    const std::string url = "http://127.0.0.1:" + std::to_string(silent_port) + "/announce?n=";
    for (int i = 0; i < 12; ++i)
        add_tracker(t, url + std::to_string(i));
    add_tracker(other, url + "other");
    auto run = [&] {
        ::testing::internal::CaptureStdout();
        announce_trackers();
        settle(3);
        return announce_lines(::testing::internal::GetCapturedStdout()).size();
    };
    EXPECT_EQ(run(), 8u + 1u);  // the other torrent has slots of its own
    EXPECT_EQ(announces_in_flight(t), 8u);
    EXPECT_EQ(live_http_trackers(), 9u);
    EXPECT_EQ(run(), 0u);
    now += tracker_answer_seconds;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run(), 4u);
    EXPECT_EQ(count_of(::testing::internal::GetCapturedStderr(), "within 30 s; announce abandoned"),
              9u);
    EXPECT_EQ(announces_in_flight(t), 4u);
    now += tracker_answer_seconds;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run(), 0u);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(announces_in_flight(t), 0u);
    EXPECT_EQ(live_http_trackers(), 0u);
    ::close(silent);
    pump_steps = {};
}

// A TCP stand-in and a UDP stand-in on loopback: each URL reaches exactly the client its
// scheme names, compared byte for byte; "HTTP://" and "UDP://" reach nobody ("https://" goes
// through TLS: tests/swarm/tls_reach.py).
TEST_F(tracker_list_test, SchemeChoosesTheClient) {
    auto [listener, tcp_port] = listen_loopback();
    udp_stand_in udp;
    std::string tcp = "127.0.0.1:" + std::to_string(tcp_port);
    std::string udp_address = "127.0.0.1:" + std::to_string(ntohs(udp.port));
    torrent& t = new_torrent();

    for (const std::string& url : {"HTTP://" + tcp + "/a", "UDP://" + udp_address})
        add_tracker(t, url);
    ::testing::internal::CaptureStdout();
    announce_due(1);
    std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(announce_lines(output).size(), 2u) << output;
    settle();
    EXPECT_EQ(live_http_trackers(), 0u);
    EXPECT_FALSE(readable_now(listener));
    EXPECT_FALSE(readable_now(udp.fd));

    add_tracker(t, "udp://" + udp_address + "/announce");
    add_tracker(t, "http://" + tcp + "/announce");
    ::testing::internal::CaptureStdout();
    announce_due(2);
    output = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(announce_lines(output),
              (std::vector<std::string>{"announce(udp://" + udp_address + "/announce)",
                                        "announce(http://" + tcp + "/announce)"}));
    std::optional<std::string> connect = udp.receive();
    ASSERT_TRUE(connect);
    EXPECT_EQ(connect->size(), 16u);
    EXPECT_EQ(live_http_trackers(), 1u);
    EXPECT_TRUE(pump_until([&] { return readable_now(listener); }));
    ::close(listener);
    EXPECT_TRUE(pump_until([] { return live_http_trackers() == 0; }));
}

// An error while starting one announce is written to the error stream; the entries after it
// are still announced in the same pass.
TEST_F(tracker_list_test, ErrorOfOneEntryDoesNotStopTheOthers) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers' own checks need descriptors (a pipe to probe memory): without any, they
    // report errors that are none.
    GTEST_SKIP() << "no descriptors left is beyond what the sanitizers survive";
#endif
    torrent& t = new_torrent();
    udp_stand_in udp;
    add_tracker(t, "http://127.0.0.1:" + std::to_string(closed_port()) + "/announce");
    add_tracker(t, "udp://127.0.0.1:" + std::to_string(ntohs(udp.port)));
    get_udp_tracker();  // its socket exists already

    // No descriptor left for the HTTP announce's socket.
    rlimit limits{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limits), 0);
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit none = limits;
    none.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    announce_due(1);
    setrlimit(RLIMIT_NOFILE, &limits);
    std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors, "socket() failed\n");
    std::optional<std::string> connect = udp.receive();
    ASSERT_TRUE(connect);
    EXPECT_EQ(connect->size(), 16u);
}

}  // namespace
}  // namespace kelvara
