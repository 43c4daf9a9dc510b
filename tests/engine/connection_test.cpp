// Connections on real loopback sockets: block mode, scatter receives, text mode with the
// delivery of what follows a delimiter, connecting, and how a connection ends.
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "engine/registry.h"
#include "engine/socket.h"
#include "loopback.h"

namespace kelvara {
namespace {

using namespace kelvara::testing;

// What a scripted reader arms after each completed receive: text mode up to a delimiter, a
// block of n bytes, or nothing.
struct arm {
    enum { text, block, none } how;
    std::string delimiter;
    std::uint32_t length = 0;
};

// An accepted connection that arms receives from a script and records what each completed
// receive delivered, as "state:bytes|".
struct scripted : connection {
    scripted(int fd, std::vector<arm> plan, std::string& record)
        : connection(fd), script(std::move(plan)), log(record) {
        arm_next(1);
    }
    ~scripted() override { log += "destroyed|"; }

    void on_received(std::uint32_t state) override {
        log += std::to_string(state) + ":" + (state_was_text ? target : block) + "|";
        if (state == destroy_at) {
            delete this;
            return;
        }
        arm_next(state + 1);
    }
    void on_closing() override { log += "closing|"; }
    void ahead() { read_ahead(); }

    void arm_next(std::uint32_t state) {
        if (step == script.size()) {
            state_was_text = false;
            block.clear();
            return;
        }
        const arm& a = script[step++];
        state_was_text = a.how == arm::text;
        if (a.how == arm::text) receive_until(state, script[step - 1].delimiter, target);
        if (a.how == arm::block) receive_string(state, block, a.length);
    }

    std::vector<arm> script;
    std::uint32_t destroy_at = 0;  // the completed state whose handler deletes the object
    std::size_t step = 0;
    bool state_was_text = false;
    std::string target, block;
    std::string& log;
};

class connection_test : public ::testing::Test {
  protected:
    void TearDown() override {
        std::vector<file*> left(socket_registry.begin(), socket_registry.end());
        for (file* object : left)
            delete object;
        if (client >= 0) ::close(client);
    }
    scripted* start(std::vector<arm> plan) {
        auto [c, accepted] = tcp_pair();
        client = c;
        return new scripted(accepted, std::move(plan), log);
    }
    // Sends each part and runs passes until it has been read.
    void feed(std::initializer_list<std::string_view> parts) {
        for (std::string_view part : parts) {
            std::uint32_t before = reader_received();
            send_text(client, part);
            pump_until([&] { return reader_received() >= before + part.size(); });
        }
    }
    std::uint32_t reader_received() {
        for (file* object : socket_registry)
            if (auto* c = dynamic_cast<connection*>(object)) return c->bytes_received;
        return 0;
    }
    int client = -1;
    std::string log;
};

TEST_F(connection_test, textModeDeliversWhatFollowsTheDelimiterToTheNextReceive) {
    struct scenario {
        const char* name;
        std::vector<arm> plan;
        std::vector<std::string_view> parts;
        std::string expected;
    };
    std::vector<scenario> cases = {
        {"delimiter split across reads, body in the same read",
         {{arm::text, "\r\n\r\n"}, {arm::block, "", 4}},
         {"GET / HTTP/1.0\r\n\r", "\nBODY"},
         "1:GET / HTTP/1.0\r\n\r\n|2:BODY|"},
        {"text mode armed again finds the rest in its new target",
         {{arm::text, "\r\n\r\n"}, {arm::text, "\r\n\r\n"}, {arm::text, "\r\n"}},
         {"A\r\n\r\nB\r\n\r\nC", "\r\n"},
         "1:A\r\n\r\n|2:B\r\n\r\n|3:C\r\n|"},
        {"the rest fills block requests, then text mode again",
         {{arm::text, "\n"}, {arm::block, "", 2}, {arm::block, "", 1}, {arm::text, "\n"}},
         {"head\nxyzT\n"},
         "1:head\n|2:xy|3:z|4:T\n|"},
        {"a body larger than one read accumulates in block requests",
         {{arm::text, "\n"}, {arm::block, "", 6}},
         {"h\nab", "cd", "ef"},
         "1:h\n|2:abcdef|"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        auto* reader = start(c.plan);
        for (auto part : c.parts)
            feed({part});
        EXPECT_EQ(log, c.expected);
        delete reader;
        ::close(client);
        client = -1;
    }
}

TEST_F(connection_test, blockModeFillsOnlyTheArmedRequests) {
    start({{arm::block, "", 4}, {arm::block, "", 2}});
    // One request filled in pieces completes once, with the last byte.
    feed({"a", "bc"});
    EXPECT_EQ(log, "");
    feed({"d"});
    EXPECT_EQ(log, "1:abcd|");

    // Data for more than the armed requests stays in the socket for a later pass.
    send_text(client, "efgh");
    pump_until([&] { return log.size() > 7; });
    EXPECT_EQ(log, "1:abcd|2:ef|");
    int left = 0;
    ioctl(socket_registry.begin()[0]->socket, FIONREAD, &left);
    EXPECT_EQ(left, 2);
}

TEST_F(connection_test, whatIsBufferedReachesTheArmedRequestsInOneEvent) {
    struct scenario {
        const char* name;
        std::vector<arm> plan;
        std::string sent;
        std::vector<std::string> after_each_pass;
    };
    std::vector<scenario> cases = {
        {"each handler arms the next request",
         {{arm::block, "", 2}, {arm::block, "", 3}, {arm::block, "", 1}},
         "abcdef",
         {"1:ab|2:cde|3:f|"}},
        {"a handler that turns to text mode leaves the rest to the next pass",
         {{arm::block, "", 2}, {arm::text, "\n"}},
         "abxy\n",
         {"1:ab|", "1:ab|2:xy\n|"}},
        {"an empty request completes with the next event, as before",
         {{arm::block, "", 2}, {arm::block, "", 0}, {arm::block, "", 2}},
         "abcd",
         {"1:ab|", "1:ab|2:|3:cd|"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        auto* reader = start(c.plan);
        send_text(client, c.sent);
        wait_readable(reader->socket);
        for (const std::string& expected : c.after_each_pass) {
            pump();
            EXPECT_EQ(log, expected);
        }
        delete reader;
        ::close(client);
        client = -1;
    }
}

TEST_F(connection_test, readingAheadFillsTheNextRequestsFromTheSameReceive) {
    struct scenario {
        const char* name;
        std::vector<arm> plan;
        std::string sent;
        std::string expected;
    };
    const std::string big(3000, 'b');
    std::vector<scenario> cases = {
        {"small fields one after another",
         {{arm::block, "", 2}, {arm::block, "", 3}, {arm::block, "", 1}},
         "abcdef",
         "1:ab|2:cde|3:f|"},
        {"a request larger than what was read ahead is completed from the socket",
         {{arm::block, "", 1}, {arm::block, "", 3000}, {arm::block, "", 1}},
         "a" + big + "z",
         "1:a|2:" + big + "|3:z|"},
        {"a handler that turns to text mode finds the bytes in its text",
         {{arm::block, "", 2}, {arm::text, "\n"}},
         "abxy\n",
         "1:ab|2:xy\n|"},
        {"an empty request completes at once while bytes wait",
         {{arm::block, "", 2}, {arm::block, "", 0}, {arm::block, "", 2}},
         "abcd",
         "1:ab|2:|3:cd|"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        auto* reader = start(c.plan);
        reader->ahead();
        send_text(client, c.sent);
        wait_readable(reader->socket);
        int held = 0;
        ioctl(reader->socket, FIONREAD, &held);
        ASSERT_EQ(held, static_cast<int>(c.sent.size()));
        pump();
        EXPECT_EQ(log, c.expected);
        EXPECT_EQ(reader->bytes_received, c.sent.size());
        delete reader;
        ::close(client);
        client = -1;
    }
}

TEST_F(connection_test, aHandlerThatDestroysItsObjectEndsTheEvent) {
    scripted* reader = start({{arm::block, "", 2}, {arm::block, "", 2}, {arm::block, "", 2}});
    reader->destroy_at = 2;
    send_text(client, "abcdef");
    wait_readable(reader->socket);
    pump();
    EXPECT_EQ(log, "1:ab|2:cd|destroyed|");
    EXPECT_EQ(socket_registry.count(), 0u);
}

TEST_F(connection_test, heldOutputIsReleasedOnceWhenThePassEnds) {
    // A sender that keeps what it says inside a pass and lets it out as the pass ends.
    struct sender : connection {
        using connection::connection;
        void on_received(std::uint32_t) override {}
        void say(std::string_view text) {
            kept += text;
            if (!hold_output()) release_output();
        }
        void release_output() override {
            ++releases;
            ::send(socket, kept.data(), kept.size(), MSG_NOSIGNAL);
            kept.clear();
        }
        std::string kept;
        int releases = 0;
    };
    auto [c, accepted] = tcp_pair();
    client = c;
    auto* s = new sender(accepted);

    // Outside a pass nothing is held.
    s->say("zero;");
    EXPECT_EQ(s->releases, 1);
    EXPECT_EQ(read_text(client, 5), "zero;");

    int arrived_in_pass = -1;
    pump_steps.per_peer_work = [&] {
        s->say("one;");
        s->say("two;");
        ioctl(client, FIONREAD, &arrived_in_pass);
    };
    pump();
    EXPECT_EQ(arrived_in_pass, 0);
    EXPECT_EQ(s->releases, 2);
    EXPECT_EQ(read_text(client, 8), "one;two;");

    // Destroyed while it holds output: it is not called after it is gone.
    pump_steps.per_peer_work = [&] {
        s->say("bye");
        delete s;
    };
    pump();
    pump_steps.per_peer_work = nullptr;
    EXPECT_EQ(socket_registry.count(), 0u);
}

TEST_F(connection_test, scatterReceiveFillsSeveralBuffersInOrderAndCompletesWithState8) {
    struct body : connection {
        explicit body(int fd) : connection(fd) { receive_parts(8, {{first, 3}, {second, 2}}); }
        void on_received(std::uint32_t state) override {
            completed = state;
            receive(9, spare, 1);
        }
        std::uint8_t first[3] = {}, second[2] = {}, spare[1] = {};
        std::uint32_t completed = 0;
    };
    auto [c, accepted] = tcp_pair();
    client = c;
    auto* b = new body(accepted);
    send_text(client, "abcde");
    pump_until([&] { return b->completed != 0; });
    EXPECT_EQ(b->completed, 8u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b->first), 3), "abc");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b->second), 2), "de");
}

TEST_F(connection_test, aRemoteCloseReportsAndDestroysWithoutCompletingAPartialRequest) {
    start({{arm::block, "", 4}});
    feed({"ab"});
    ::testing::internal::CaptureStderr();
    ::shutdown(client, SHUT_WR);
    pump_until([&] { return socket_registry.count() == 0; });
    std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "closing|destroyed|");
    EXPECT_EQ(errors, "127.0.0.1: closed by the peer\n");
}

TEST_F(connection_test, anOutgoingConnectionConnectsOnceThenStopsAskingToWrite) {
    struct outgoing : connection {
        explicit outgoing(std::uint16_t port) : connection(loopback(), htons(port)) {}
        void on_connected() override { ++connects; }
        void on_received(std::uint32_t) override {}
        int connects = 0;
    };
    auto [listener, port] = listen_loopback();
    auto* out = new outgoing(port);
    EXPECT_EQ(out->connected, 0);
    EXPECT_TRUE(out->wants_write());
    pump_until([&] { return out->connects > 0; });
    pump();
    EXPECT_EQ(out->connects, 1);
    EXPECT_EQ(out->connected, 1);
    EXPECT_FALSE(out->wants_write());
    EXPECT_EQ(out->remote_address, loopback());
    ::close(listener);
}

TEST_F(connection_test, acceptorsBindWhereTheyShouldAndUnregisterWhenTheyCannot) {
    struct listener : acceptor {
        using acceptor::acceptor;
        void onread() override {
            int fd = accept_socket();
            if (fd >= 0) ::close(fd), ++accepted;
        }
        int accepted = 0;
    };
    auto* any = new listener();
    EXPECT_GE(any->local_port(), 1000);
    EXPECT_LE(any->local_port(), 1000 + 32767);

    std::uint16_t port = closed_port();
    auto* fixed = new listener(loopback(), port);
    EXPECT_EQ(fixed->local_port(), port);
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = loopback();
    a.sin_port = htons(port);
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    pump_until([&] { return fixed->accepted == 1; });
    EXPECT_EQ(fixed->accepted, 1);
    ::close(c);

    // The port is taken: construction fails and leaves nothing registered.
    std::size_t before = socket_registry.count();
    try {
        new listener(loopback(), port);
        ADD_FAILURE() << "bind on a taken port succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "bind() failed: Address already in use");
    }
    EXPECT_EQ(socket_registry.count(), before);

    // No descriptor is left for the socket: the failure says so rather than blaming the port.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit tight = old;
    tight.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> taken;
    for (int fd; (fd = ::dup(0)) >= 0;)
        taken.push_back(fd);
    for (auto* make : {+[] { new listener(); }, +[] { new listener(loopback(), 0); }}) {
        try {
            make();
            ADD_FAILURE() << "an acceptor without a descriptor";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "bind() failed: Too many open files");
        }
    }
    for (int fd : taken)
        ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_EQ(socket_registry.count(), before);
}

// Out of descriptors, an accept fails and leaves the connection queued, so the socket stays
// readable: the acceptor then sits out the rest of the second instead of being called again by
// every pass (the engine spun at 100% CPU), and says so once.
TEST_F(connection_test, anAcceptorWithoutDescriptorsPausesUntilTheNextSecond) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers' own checks need descriptors (a pipe to probe memory): without any, they
    // report errors that are none.
    GTEST_SKIP() << "no descriptors left is beyond what the sanitizers survive";
#endif
    std::int64_t now = 3000;
    pump_steps.clock = [&] { return now; };
    struct listener : acceptor {
        using acceptor::acceptor;
        void onread() override {
            ++calls;
            int fd = accept_socket();
            if (fd >= 0) ::close(fd), ++accepted;
        }
        int calls = 0, accepted = 0;
    };
    std::uint16_t port = closed_port();
    auto* l = new listener(loopback(), port);
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = loopback();
    a.sin_port = htons(port);
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    rlimit limits{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limits), 0);
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit none = limits;
    none.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    for (int i = 0; i < 20; ++i)
        pump();
    const int within_a_second = l->calls;
    now += 1;
    for (int i = 0; i < 20; ++i)
        pump();
    const int next_second = l->calls;
    setrlimit(RLIMIT_NOFILE, &limits);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(within_a_second, 1);
    EXPECT_EQ(next_second, 2);
    EXPECT_EQ(l->accepted, 0);
    EXPECT_EQ(errors, "accept() on port " + std::to_string(port) +
                          ": Too many open files; accepting again each second\n");

    // With descriptors again, the queued connection is taken in the next second.
    pump();
    EXPECT_EQ(l->calls, 2);
    now += 1;
    pump_until([&] { return l->accepted == 1; });
    EXPECT_EQ(l->accepted, 1);
    ::close(c);
    pump_steps = {};
}

}  // namespace
}  // namespace kelvara
