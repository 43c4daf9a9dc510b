// Name lookups off the engine thread: answers come from a later pass, are cached, and a lookup
// that never ends answers "none" after its time. A lookup of the test's own stands in for
// getaddrinfo where a name must hang or a count must be kept.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "engine/address.h"
#include "engine/pump.h"
#include "engine/resolver.h"
#include "loopback.h"

namespace kelvara {
namespace {

using namespace kelvara::testing;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// Names starting with "hang" block until released; others answer 10.0.0.n for "name-n".
std::mutex gate_lock;
std::condition_variable gate;
bool released = false;
std::atomic<int> lookups{0};

std::vector<std::uint32_t> test_lookup(const std::string& host) {
    ++lookups;
    if (host.rfind("hang", 0) == 0) {
        std::unique_lock held(gate_lock);
        gate.wait(held, [] { return released; });
        return {htonl(0x0a0000fe)};
    }
    if (host.rfind("name-", 0) == 0) return {htonl(0x0a000000 + std::stoul(host.substr(5)))};
    return {};
}

class resolver : public ::testing::Test {
  protected:
    void SetUp() override {
        pump_steps = {};
        pump_steps.clock = [this] { return now; };
        forget_resolved();
        set_name_lookup(test_lookup);
        lookups = 0;
    }
    void TearDown() override {
        release();
        // Whatever still waits is answered now.
        now += lookup_timeout;
        deliver_lookups();
        EXPECT_EQ(lookups_waiting(), 0u);
        set_name_lookup(nullptr);
        pump_steps = {};
    }
    static void release() {
        {
            std::lock_guard held(gate_lock);
            released = true;
        }
        gate.notify_all();
    }
    std::int64_t now = 1000;
};

TEST_F(resolver, numericTextIsAnsweredAtOnceAndSilently) {
    std::uint32_t got = 0;
    CaptureStdout();
    resolve_async("192.168.1.20", [&](std::uint32_t a) { got = a; });
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(got, htonl(0xc0a80114));
    EXPECT_EQ(lookups, 0);
}

TEST_F(resolver, aNameIsAnsweredByALaterPassAndThenFromTheCache) {
    std::vector<std::uint32_t> got;
    auto record = [&](std::uint32_t a) { got.push_back(a); };
    CaptureStdout();
    resolve_async("name-7", record);
    resolve_async("name-7", record);  // the same name waits for the same lookup
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(pump_until([&] { return got.size() == 2; }));
    EXPECT_EQ(GetCapturedStdout(), "name-7=10.0.0.7\nname-7=10.0.0.7\n");
    EXPECT_EQ(got, (std::vector<std::uint32_t>{htonl(0x0a000007), htonl(0x0a000007)}));
    EXPECT_EQ(lookups, 1);

    // Cached: at once, without a lookup, until the cache time is over.
    resolve_async("name-7", record);
    EXPECT_EQ(got.size(), 3u);
    now += cache_seconds;
    resolve_async("name-7", record);
    EXPECT_EQ(got.size(), 3u);
    EXPECT_TRUE(pump_until([&] { return got.size() == 4; }));
    EXPECT_EQ(lookups, 2);

    // A name without an address, also cached, for a shorter time.
    CaptureStdout();
    resolve_async("nothing", record);
    EXPECT_TRUE(pump_until([&] { return got.size() == 5; }));
    resolve_async("nothing", record);
    EXPECT_EQ(GetCapturedStdout(), "No address found\nNo address found\n");
    EXPECT_EQ(got.back(), no_address);
    EXPECT_EQ(lookups, 3);
    now += failure_cache_seconds;
    resolve_async("nothing", record);
    EXPECT_TRUE(pump_until([&] { return got.size() == 7; }));
    EXPECT_EQ(lookups, 4);
}

TEST_F(resolver, aLookupThatNeverEndsAnswersNoneAfterItsTimeAndHoldsOneThread) {
    {
        std::lock_guard held(gate_lock);
        released = false;
    }
    std::vector<std::uint32_t> hung, others;
    resolve_async("hang-1", [&](std::uint32_t a) { hung.push_back(a); });
    // Other names are answered meanwhile, by the other threads.
    for (int i = 1; i <= 6; ++i)
        resolve_async("name-" + std::to_string(i), [&](std::uint32_t a) { others.push_back(a); });
    EXPECT_TRUE(pump_until([&] { return others.size() == 6; }));
    EXPECT_TRUE(hung.empty());

    now += lookup_timeout - 1;
    deliver_lookups();
    EXPECT_TRUE(hung.empty());
    now += 1;
    CaptureStderr();
    CaptureStdout();
    deliver_lookups();
    EXPECT_EQ(GetCapturedStdout(), "No address found\n");
    EXPECT_EQ(GetCapturedStderr(), "resolve: no answer for hang-1 within 15 s\n");
    EXPECT_EQ(hung, (std::vector<std::uint32_t>{no_address}));

    // Asked again while the first lookup still hangs: no second thread goes into it.
    const int before = lookups;
    resolve_async("hang-1", [&](std::uint32_t a) { hung.push_back(a); });
    pump_until([] { return false; });
    EXPECT_EQ(lookups, before);
    // Its late answer serves the caller still waiting, and the cache.
    release();
    EXPECT_TRUE(pump_until([&] { return hung.size() == 2; }));
    EXPECT_EQ(hung.back(), htonl(0x0a0000fe));
}

TEST_F(resolver, theSystemLookupFindsLocalhost) {
    set_name_lookup(nullptr);
    std::uint32_t got = 0;
    CaptureStdout();
    resolve_async("localhost", [&](std::uint32_t a) { got = a; });
    EXPECT_TRUE(pump_until([&] { return got != 0; }));
    EXPECT_EQ(GetCapturedStdout(), "localhost=127.0.0.1\n");
    EXPECT_EQ(got, htonl(0x7f000001));
}

}  // namespace
}  // namespace kelvara
