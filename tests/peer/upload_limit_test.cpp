// The upload limit: the token bucket on a clock of the test's own, then peers on loopback that
// ask for more than the limit lets through: what they get, and in turn, and an engine on the
// glib main loop that waits for tokens without polling.
#include <glib.h>
#include <gtest/gtest.h>

#include "engine/clock.h"
#include "engine/wakeup.h"
#include "peer/fixture.h"
#include "peer/upload_limit.h"

namespace kelvara {
namespace {

using namespace kelvara::testing;

TEST(token_bucket, fillsAtItsRateUpToAQuarterSecondAndPaysDebtsFirst) {
    token_bucket b;
    b.set_rate(400000, 0);
    EXPECT_EQ(b.burst(), 100000);
    EXPECT_EQ(b.tokens(), 100000);  // starts full
    EXPECT_EQ(b.wait_us(), 0);

    b.take(150000);
    EXPECT_EQ(b.tokens(), -50000);
    // 50001 bytes at 400000 B/s: 125002.5 us, rounded up.
    EXPECT_EQ(b.wait_us(), 125003);
    b.refill(125003);
    EXPECT_EQ(b.tokens(), 1);
    EXPECT_EQ(b.wait_us(), 0);

    b.refill(100);  // a clock that went back gives nothing, and counts on from there
    EXPECT_EQ(b.tokens(), 1);
    b.refill(100 + 10);
    EXPECT_EQ(b.tokens(), 5);

    b.refill(std::int64_t{1} << 62);  // idle for ages: full, no more
    EXPECT_EQ(b.tokens(), 100000);
    b.take(10);
    b.give_back(20);
    EXPECT_EQ(b.tokens(), 100000);
}

TEST(token_bucket, keepsWhatARefillGaveBelowAWholeByte) {
    // 3 B/s refilled every 0.1 s: 0.3 bytes each time, a byte every fourth time or so, and
    // exactly 3 bytes a second.
    token_bucket b;
    b.set_rate(3, 0);
    EXPECT_EQ(b.burst(), 1);
    b.take(7);  // a block granted whole on the last token
    const std::int64_t start = b.tokens();
    for (int i = 1; i <= 20; ++i)
        b.refill(i * 100000);
    EXPECT_EQ(b.tokens() - start, 6);
    EXPECT_EQ(b.wait_us(), (1'000'000 + 2) / 3);  // the last byte needs a third of a second
}

class upload_limit_test : public peer_fixture {
  protected:
    void SetUp() override {
        peer_fixture::SetUp();
        pump_steps.per_peer_work = per_peer_work;
    }
    void TearDown() override {
        set_upload_limit(0);
        peer_fixture::TearDown();
    }

    // Requests for `blocks` whole blocks of the torrent, from the start.
    static std::string requests(std::uint32_t blocks, std::uint32_t piece_length) {
        std::string out;
        for (std::uint32_t b = 0; b < blocks; ++b) {
            const std::uint32_t at = b * block_size;
            out += request_message(at / piece_length, at % piece_length, block_size);
        }
        return out;
    }

    // Whole piece messages that have arrived at the remote end; passes run meanwhile.
    static std::size_t blocks_arrived(remote& r, std::string& got) {
        got += r.drain(1);
        return got.size() / (block_size + 13);
    }
};

TEST_F(upload_limit_test, aPeerGetsNoMoreThanTheBurstAndTheRateAllow) {
    // 64 KiB/s: a burst of 16 KiB; a block granted on the last token puts the bucket in debt.
    set_upload_limit(65536);
    const auto started = monotonic_us();
    torrent& t = single(16 * block_size, 65536);
    link in = accepted_past_bitfield(t, every_piece(t));
    in.r.send(requests(16, 65536));

    std::string got;
    ASSERT_TRUE(pump_until([&] { return blocks_arrived(in.r, got) >= 2; }));
    // Requests wait for their tokens, and the peer does not ask to write meanwhile.
    EXPECT_FALSE(in.p->incoming_requests.empty());
    EXPECT_FALSE(in.p->wants_write());

    // It goes on as tokens come: however slowly this machine runs, never more than the burst,
    // the rate over the time it took, and one block on the last token.
    ASSERT_TRUE(pump_until([&] { return blocks_arrived(in.r, got) >= 5; }));
    const double seconds = static_cast<double>(monotonic_us() - started) / 1e6;
    EXPECT_LE(got.size(), (16384 + 65536 * seconds + 16384) / 16384 * (16384 + 13));
    // What arrives is the same piece messages as ever.
    const std::size_t whole = got.size() / (block_size + 13) * (block_size + 13);
    std::string want;
    for (std::uint32_t b = 0; b * (block_size + 13) < whole; ++b)
        want += piece_message(b / 4, b % 4 * block_size, data.substr(b * block_size, block_size));
    EXPECT_EQ(got.substr(0, whole), want);
}

TEST_F(upload_limit_test, peersThatWaitTogetherAreServedInTurn) {
    set_upload_limit(65536);
    torrent& t = single(8 * block_size, 65536);
    link a = accepted_past_bitfield(t, every_piece(t));
    link b = accepted_past_bitfield(t, every_piece(t));
    a.r.send(requests(8, 65536));
    b.r.send(requests(8, 65536));
    std::string got_a, got_b;
    auto total = [&] { return blocks_arrived(a.r, got_a) + blocks_arrived(b.r, got_b); };
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (total() < 6 && std::chrono::steady_clock::now() < limit) {
    }
    const std::size_t of_a = got_a.size() / (block_size + 13),
                      of_b = got_b.size() / (block_size + 13);
    ASSERT_GE(of_a + of_b, 6u);
    EXPECT_GE(of_a, 2u);
    EXPECT_GE(of_b, 2u);
}

TEST_F(upload_limit_test, anEngineWaitingForTokensSleepsUntilTheyAreThere) {
    int passes = 0;
    pump_steps.per_peer_work = [&] {
        ++passes;
        per_peer_work();
    };
    set_upload_limit(65536);
    torrent& t = single(16 * block_size, 65536);
    link in = accepted_past_bitfield(t, every_piece(t));
    in.r.send(requests(16, 65536));
    start_pump();

    std::string got;
    const int before = passes;
    gint64 until = g_get_monotonic_time() + 2500 * 1000;
    while (g_get_monotonic_time() < until) {
        g_main_context_iteration(nullptr, FALSE);
        char buffer[65536];
        ssize_t k;
        while ((k = ::recv(in.r.fd, buffer, sizeof buffer, 0)) > 0)
            got.append(buffer, static_cast<std::size_t>(k));
        ::poll(nullptr, 0, 1);
    }
    // Blocks went on arriving, each after a wake-up at the moment its tokens were there: a
    // block every 250 ms after the first two, 11 or 12 in all (left to the 999 ms timer and the
    // turn of the second, 6 to 8 would come), at a few passes a block, not a pass after
    // another while the requests wait.
    EXPECT_GE(got.size() / (block_size + 13), 9u);
    EXPECT_LE(passes - before, 80);
}

}  // namespace
}  // namespace kelvara
