// The pump pass: dispatch precedence, every socket polled, the snapshot, the per-second step
// and the wake-up on the glib main context, all on real loopback sockets.
#include <glib.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/pump.h"
#include "engine/registry.h"
#include "engine/socket.h"
#include "engine/wakeup.h"
#include "loopback.h"

namespace kelvara {
namespace {

using namespace kelvara::testing;

// A registered socket that records which handler the pump called: 'r', 'w' or 'e'.
struct probe : sock {
    probe(int fd, std::string& record, bool write = false)
        : sock(fd), log(record), want_write(write) {}
    void onread() override {
        log += 'r';
        if (on_read) on_read();
    }
    void onwrite() override { log += 'w'; }
    void onerror() override { log += 'e'; }
    bool wants_write() override { return want_write; }

    std::string& log;
    bool want_write;
    std::function<void()> on_read;
};

// An outgoing connection that records its events.
struct dialer : connection {
    dialer(std::uint16_t port, std::string& record)
        : connection(loopback(), htons(port)), log(record) {}
    void on_connected() override { log += "connected;"; }
    void on_received(std::uint32_t) override { log += "received;"; }
    void on_closing() override { log += "closing;"; }
    std::string& log;
};

class pump_test : public ::testing::Test {
  protected:
    void SetUp() override {
        pump_steps = {};
        last_tick = 0;
    }
    void TearDown() override {
        std::vector<file*> left(socket_registry.begin(), socket_registry.end());
        for (file* object : left)
            delete object;
        for (int fd : peers)
            ::close(fd);
    }
    // A registered socket whose remote end has already sent a byte, so it polls readable.
    int readable_socket() {
        auto [client, accepted] = tcp_pair();
        send_text(client, "x");
        wait_readable(accepted);
        peers.push_back(client);
        return accepted;
    }
    int quiet_socket() {
        auto [client, accepted] = tcp_pair();
        peers.push_back(client);
        return accepted;
    }
    std::vector<int> peers;
};

TEST_F(pump_test, dispatchesOneHandlerPerObjectWithErrorBeforeReadBeforeWrite) {
    std::string readable_and_writable, only_writable, refused;
    new probe(readable_socket(), readable_and_writable, true);
    new probe(quiet_socket(), only_writable, true);
    auto* failing = new dialer(closed_port(), refused);
    wait_readable(failing->socket);

    ::testing::internal::CaptureStderr();
    pump();
    std::string errors = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(readable_and_writable, "r");
    EXPECT_EQ(only_writable, "w");
    // A refused attempt is exceptional, also writable and readable: only onerror runs, it
    // reports and the object is gone.
    EXPECT_EQ(refused, "closing;");
    EXPECT_EQ(errors, "127.0.0.1: Connection refused\n");
    EXPECT_EQ(socket_registry.count(), 2u);
}

// Sixty-four sockets are no limit: the newest of many is read, and written when it wants to.
TEST_F(pump_test, everyRegisteredSocketIsPolledEveryPass) {
    std::vector<std::string> logs(202);
    for (int i = 0; i < 200; ++i)
        new probe(readable_socket(), logs[i]);
    new probe(readable_socket(), logs[200], true);  // readable and wants to write: read first
    new probe(quiet_socket(), logs[201], true);     // only writable
    pump();
    for (int i = 0; i < 201; ++i)
        EXPECT_EQ(logs[i], "r") << "object " << i;
    EXPECT_EQ(logs[201], "w");
}

TEST_F(pump_test, anObjectDestroyedByAnotherHandlerIsNotDispatched) {
    std::string first, second, third;
    auto* a = new probe(readable_socket(), first);
    auto* b = new probe(readable_socket(), second);
    new probe(readable_socket(), third);
    a->on_read = [b] { delete b; };
    pump();
    EXPECT_EQ(first, "r");
    EXPECT_EQ(second, "");
    EXPECT_EQ(third, "r");
    EXPECT_EQ(socket_registry.count(), 2u);
}

TEST_F(pump_test, objectsCreatedByAHandlerWaitForTheNextPass) {
    std::string first, created;
    auto* a = new probe(readable_socket(), first);
    int later = readable_socket();
    bool made = false;
    a->on_read = [&] {
        if (!made) new probe(later, created), made = true;
    };
    pump();
    EXPECT_EQ(created, "");
    pump();
    EXPECT_EQ(created, "r");
}

TEST_F(pump_test, perSecondStepRunsOnceForEachChangeOfTheSecond) {
    std::int64_t now = 100;
    int connects = 0, refreshes = 0, work = 0;
    pump_steps.clock = [&] { return now; };
    pump_steps.connect_peers = [&] { ++connects; };
    pump_steps.refresh_status = [&] { ++refreshes; };
    pump_steps.per_peer_work = [&] { ++work; };

    // 100 (first pass: the last tick starts at 0), 100, 101, 101, then the clock set back.
    for (std::int64_t second : {100, 100, 101, 101, 40}) {
        now = second;
        pump();
    }
    EXPECT_EQ(connects, 3);
    EXPECT_EQ(refreshes, 3);
    EXPECT_EQ(work, 5);
    EXPECT_EQ(last_tick, 40);
}

TEST_F(pump_test, dropThresholdUsesTheCountTakenBeforeThePoll) {
    int connects = 0, drops = 0;
    pump_steps.connect_peers = [&] { ++connects; };
    pump_steps.drop_peer = [&] { ++drops; };
    std::vector<std::string> logs(55);
    auto* leaving = new probe(readable_socket(), logs[0]);
    leaving->on_read = [leaving] { delete leaving; };
    for (int i = 1; i < 55; ++i)
        new probe(quiet_socket(), logs[i]);

    pump();
    EXPECT_EQ(socket_registry.count(), 54u);
    EXPECT_EQ(drops, 1);
    EXPECT_EQ(connects, 0);

    last_tick = 0;
    pump();
    EXPECT_EQ(connects, 1);
}

// Told how many peers there are, the threshold counts those alone: sockets of HTTP clients
// and trackers push no peer out.
TEST_F(pump_test, dropThresholdCountsPeersWhenTheEngineSaysHowMany) {
    int connects = 0, drops = 0;
    std::size_t peer_count = 54;
    pump_steps.connect_peers = [&] { ++connects; };
    pump_steps.drop_peer = [&] { ++drops; };
    pump_steps.count_peers = [&] { return peer_count; };
    std::vector<std::string> logs(80);
    for (int i = 0; i < 80; ++i)
        new probe(quiet_socket(), logs[static_cast<std::size_t>(i)]);
    pump();
    EXPECT_EQ(connects, 1);
    EXPECT_EQ(drops, 0);
    peer_count = 55;
    last_tick = 0;
    pump();
    EXPECT_EQ(drops, 1);
}

TEST_F(pump_test, stepsRunInOrderAndANestedPassReturnsAtOnce) {
    std::string order;
    pump_steps.create_http_server = [&] { order += "server;"; };
    pump_steps.announce_trackers = [&] { order += "announce;"; };
    pump_steps.per_peer_work = [&] {
        order += "work;";
        pump();  // as a modal dialog's message loop would
    };
    pump_steps.check_pieces = [&] { order += "check;"; };
    pump_steps.connect_peers = [&] { order += "connect;"; };
    pump_steps.refresh_status = [&] { order += "status;"; };
    pump_steps.announce_pieces = [&] { order += "haves;"; };
    pump();
    EXPECT_EQ(order, "server;announce;work;check;connect;status;haves;");
}

TEST_F(pump_test, glibWakeupRunsAPassWhenASocketBecomesReadable) {
    int passes = 0;
    pump_steps.announce_trackers = [&] { ++passes; };
    std::string log;
    auto [client, accepted] = tcp_pair();
    peers.push_back(client);
    new probe(accepted, log);

    start_pump();  // one pass at once, then the timer
    EXPECT_EQ(passes, 1);
    EXPECT_FALSE(pump_message_queued());

    send_text(client, "x");
    gint64 limit = g_get_monotonic_time() + 3 * G_USEC_PER_SEC;
    while (log.empty() && g_get_monotonic_time() < limit)
        g_main_context_iteration(nullptr, TRUE);
    EXPECT_EQ(log.substr(0, 1), "r");

    // Once nothing is ready, only the 999 ms timer and the turn of each second wake the
    // engine: no busy loop.
    delete socket_registry.begin()[0];
    int before = passes;
    bool waited = false;
    g_timeout_add(
        1500,
        [](gpointer flag) {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &waited);
    while (!waited)
        g_main_context_iteration(nullptr, TRUE);
    EXPECT_GE(passes - before, 1);
    EXPECT_LE(passes - before, 5);
}

// Runs the glib main loop for the given time; returns how many passes ran meanwhile.
int passes_during(int milliseconds, const int& passes) {
    const int before = passes;
    bool over = false;
    g_timeout_add(
        static_cast<guint>(milliseconds),
        [](gpointer flag) {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &over);
    while (!over)
        g_main_context_iteration(nullptr, TRUE);
    return passes - before;
}

TEST_F(pump_test, glibWatchesFollowWhatEachObjectWantsAfterEachPass) {
    int passes = 0;
    pump_steps.announce_trackers = [&] { ++passes; };
    std::string log;
    auto* p = new probe(quiet_socket(), log);
    start_pump();

    // Wanting to write, on a socket that can always take more: pass follows pass, and each
    // one calls onwrite, as a writer's notification arming demands.
    p->want_write = true;
    post_pump_message();
    const int before = passes;
    gint64 limit = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    while (passes - before <= 20 && g_get_monotonic_time() < limit)
        g_main_context_iteration(nullptr, TRUE);
    EXPECT_GT(passes - before, 20);
    EXPECT_GT(log.size(), 20u);
    EXPECT_EQ(log.find_first_not_of('w'), std::string::npos);

    // No longer wanting to: the pass that notices it arms for reading only, and then only the
    // timer and the turn of the second wake the engine.
    p->want_write = false;
    EXPECT_LE(passes_during(300, passes), 4);
}

}  // namespace
}  // namespace kelvara
