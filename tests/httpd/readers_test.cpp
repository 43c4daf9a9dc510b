// Each streaming client's place among its torrent's readers: its own piece, the order of the
// claims, a client that stops reading giving its claim up and taking it again when it reads.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "fixture.h"
#include "httpd/status.h"
#include "torrent/present.h"

namespace kelvara {
namespace {

using namespace kelvara::testing;

struct place {
    std::uint32_t piece;
    bool dry, claimed;
    bool operator==(const place&) const = default;
};

std::ostream& operator<<(std::ostream& out, const place& p) {
    return out << p.piece << (p.dry ? " dry" : "") << (p.claimed ? " claimed" : "");
}

class readers : public http_fixture {
  protected:
    // The torrent's readers, most urgent first.
    static std::vector<place> places(const torrent& t) {
        std::vector<place> out;
        for (const stream_reader& r : t.http_readers)
            out.push_back({r.piece, r.dry, r.claimed});
        return out;
    }
    // Passes (and reads of `drained`, whose bytes are dropped) until `done` holds, for at most
    // `seconds`.
    bool passes_until(const std::function<bool()>& done, int seconds = 5,
                      const std::vector<int>& drained = {}) {
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        ::testing::internal::CaptureStdout();
        bool ok = false;
        while (!(ok = done()) && std::chrono::steady_clock::now() < limit) {
            pump();
            char buffer[65536];
            for (int fd : drained)
                while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
                }
            ::poll(nullptr, 0, 2);
        }
        ::testing::internal::GetCapturedStdout();
        return ok;
    }
    int request(const std::string& target, const std::string& headers = "") {
        int fd = open_client();
        std::string r = get(target, headers);
        ::send(fd, r.data(), r.size(), MSG_NOSIGNAL);
        return fd;
    }
};

TEST_F(readers, eachClientWaitsAtItsOwnPieceAndTheFirstToComeIsTheMostUrgent) {
    // Pieces 1 and 3 of 4 are damaged on disk: missing.
    std::string bytes = content(1024, 5);
    torrent& t = make_torrent("order.mp4", {{{}, bytes}}, 256);
    std::string damaged = bytes;
    damaged[300] = damaged[800] = '!';
    write_stored("order.mp4", damaged);
    const std::string url = "/" + hex_encode(t.info_hash) + "/files/order.mp4";

    // The first client waits at piece 1, the second, which came later, further into the file.
    int first = request(url);
    ASSERT_TRUE(passes_until(
        [&] {
            return places(t) == std::vector<place>{{1, true, true}};
        },
        5, {first}));
    int second = request(url, "Range: bytes=768-\r\n");
    ASSERT_TRUE(passes_until([&] { return places(t).size() == 2 && places(t)[1].piece == 3; }, 5,
                             {first, second}));
    EXPECT_EQ(places(t), (std::vector<place>{{1, true, true}, {3, true, true}}));
    EXPECT_EQ(stream_piece(t), 1u);
    EXPECT_NE(status_json(t).find("\"streaming\":1,"), std::string::npos);

    // The first goes away: the second keeps its place and its piece.
    ::close(first);
    ASSERT_TRUE(passes_until([&] { return t.http_readers.size() == 1; }, 5, {second}));
    EXPECT_EQ(places(t), (std::vector<place>{{3, true, true}}));
    EXPECT_NE(status_json(t).find("\"streaming\":3,"), std::string::npos);
    ::close(second);
    ASSERT_TRUE(passes_until([&] { return t.http_readers.empty(); }));
    EXPECT_NE(status_json(t).find("\"streaming\":null,"), std::string::npos);
}

// A client that waits for a piece while what it was sent still sits unread in the system's
// buffers has not run dry; once it has taken everything, it has.
TEST_F(readers, aClientWaitingWithBytesItHasNotTakenHasNotRunDry) {
    const std::uint32_t piece = 1 << 20;
    std::string bytes = content(2 * piece, 7);
    torrent& t = make_torrent("queued.mp4", {{{}, bytes}}, piece);
    std::string damaged = bytes;
    damaged[piece + 1] = '!';
    write_stored("queued.mp4", damaged);
    int fd = open_client(4096);
    std::string r = get("/" + hex_encode(t.info_hash) + "/files/queued.mp4");
    ::send(fd, r.data(), r.size(), MSG_NOSIGNAL);
    ASSERT_TRUE(passes_until([&] { return places(t).size() == 1 && !places(t)[0].dry; }));
    // However far the system took the first piece, more than a few blocks of it wait unread.
    for (int i = 0; i < 50; ++i)
        passes_until([] { return false; }, 0);
    EXPECT_FALSE(places(t)[0].dry);
    ASSERT_TRUE(passes_until([&] { return places(t)[0] == place{1, true, true}; }, 5, {fd}));
    ::close(fd);
    ASSERT_TRUE(passes_until([&] { return t.http_readers.empty(); }));
}

TEST_F(readers, aClientThatStopsReadingGivesItsClaimUpUntilItReadsAgain) {
    // 8 MiB present but for its last piece: more than a client that never reads can hold.
    const std::uint32_t piece = 1 << 20;
    std::string bytes = content(8 * piece, 6);
    torrent& t = make_torrent("idle.mp4", {{{}, bytes}}, piece);
    std::string damaged = bytes;
    damaged[7 * piece + 1] = '!';
    write_stored("idle.mp4", damaged);
    // As hashed already: the answer goes out as fast as the socket takes it.
    std::vector<bool> present(8, true);
    present[7] = false;
    set_present(t, present);
    t.pieces.settle(7, false);
    const std::string url = "/" + hex_encode(t.info_hash) + "/files/idle.mp4";

    // A player that reads nothing of its answer, and one that waits at the missing piece.
    int paused = open_client(4096);
    std::string r = get(url);
    ::send(paused, r.data(), r.size(), MSG_NOSIGNAL);
    ASSERT_TRUE(passes_until([&] { return places(t).size() == 1 && !places(t)[0].dry; }));
    int waiting = request(url, "Range: bytes=" + std::to_string(7 * piece) + "-\r\n");
    ASSERT_TRUE(passes_until([&] { return places(t).size() == 2; }, 5, {waiting}));
    const std::uint32_t at = places(t)[0].piece;
    EXPECT_EQ(places(t), (std::vector<place>{{at, false, true}, {7, true, true}}));

    // Some seconds without reading: the paused one claims nothing, and comes after the other.
    const auto since = std::chrono::steady_clock::now();
    ASSERT_TRUE(passes_until(
        [&] { return !t.http_readers.begin()->claimed || t.http_readers.begin()->piece == 7; },
        reader_idle_seconds + 3, {waiting}));
    EXPECT_GE(std::chrono::steady_clock::now() - since,
              std::chrono::seconds(reader_idle_seconds - 2));
    EXPECT_EQ(places(t), (std::vector<place>{{7, true, true}, {at, false, false}}));
    EXPECT_EQ(stream_piece(t), 7u);

    // It reads again: it claims again, after the one that kept reading.
    ASSERT_TRUE(passes_until([&] { return places(t)[1].claimed; }, 5, {waiting, paused}));
    EXPECT_EQ(places(t)[0], (place{7, true, true}));
    ::close(paused);
    ::close(waiting);
    ASSERT_TRUE(passes_until([&] { return t.http_readers.empty(); }));
}

}  // namespace
}  // namespace kelvara
