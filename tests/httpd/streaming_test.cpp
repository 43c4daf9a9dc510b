// File answers: ranges, heads, content types, offsets in torrents of several files, waiting
// for a missing piece and resuming exactly where the body stopped.
#include <gtest/gtest.h>

#include <fstream>

#include "fixture.h"

namespace kelvara {
namespace {

using namespace kelvara::testing;

class streaming : public http_fixture {
  protected:
    void SetUp() override {
        http_fixture::SetUp();
        movie_bytes = content(1000, 1);
        movie = &make_torrent("movie.mp4", {{{}, movie_bytes}}, 256);
        clip_bytes = content(700, 3);
        album = &make_torrent("album",
                              {{{"a.txt"}, content(300, 2)},
                               {{"dir", "clip.mp4"}, clip_bytes},
                               {{"README"}, content(50, 4)}},
                              256);
    }
    std::string movie_url() const {
        return "/" + hex_encode(movie->info_hash) + "/files/movie.mp4";
    }
    std::string album_url(const std::string& path) const {
        return "/" + hex_encode(album->info_hash) + "/files/album/" + path;
    }

    std::string movie_bytes, clip_bytes;
    torrent *movie, *album;
};

std::string head(int status, const std::string& type, std::uint64_t length,
                 const std::string& range_line) {
    std::string h = "HTTP/1.0 " + std::to_string(status) + " OK\r\n";
    if (!type.empty()) h += "Content-Type: " + type + "\r\n";
    h += "Content-Length: " + std::to_string(length) + "\r\n" + range_line;
    if (!type.starts_with("video/") && !type.starts_with("audio/"))
        h += "Content-Security-Policy: sandbox\r\n";
    h += "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
    return h;
}

TEST_F(streaming, rangesOfAReadyFile) {
    const std::string ranges = "Accept-Ranges: bytes\r\n";
    auto range = [](std::uint64_t f, std::uint64_t l) {
        return "Content-Range: bytes " + std::to_string(f) + "-" + std::to_string(l) + "/1000\r\n";
    };
    struct row {
        std::string range_header;
        std::string expected;
    } rows[] = {
        {"", head(200, "video/mp4", 1000, ranges) + movie_bytes},
        {"bytes=100-", head(206, "video/mp4", 900, range(100, 999)) + movie_bytes.substr(100)},
        {"bytes=-100", head(206, "video/mp4", 100, range(900, 999)) + movie_bytes.substr(900)},
        {"bytes=0-99999", head(206, "video/mp4", 1000, range(0, 999)) + movie_bytes},
        {"bytes=5-5", head(206, "video/mp4", 1, range(5, 5)) + movie_bytes.substr(5, 1)},
        {"bytes=250-260",
         head(206, "video/mp4", 11, range(250, 260)) + movie_bytes.substr(250, 11)},
        {"bytes=10-19,30-39",
         head(206, "video/mp4", 10, range(10, 19)) + movie_bytes.substr(10, 10)},
        // Ranges that cannot be served.
        {"bytes=1000-",
         "HTTP/1.0 416 Range Not Satisfiable\r\nContent-Range: bytes */1000\r\n"
         "Connection: close\r\n\r\n"},
        {"bytes=500-400",
         "HTTP/1.0 416 Range Not Satisfiable\r\nContent-Range: bytes */1000\r\n"
         "Connection: close\r\n\r\n"},
        {"bytes=-2000",
         "HTTP/1.0 416 Range Not Satisfiable\r\nContent-Range: bytes */1000\r\n"
         "Connection: close\r\n\r\n"},
        // Another unit: the header is ignored.
        {"items=0-5", head(200, "video/mp4", 1000, ranges) + movie_bytes},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.range_header);
        ::testing::internal::CaptureStdout();
        std::string got = fetch(
            get(movie_url(), r.range_header.empty() ? "" : "Range: " + r.range_header + "\r\n"));
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(got, r.expected);
        EXPECT_FALSE(read_by_client(*movie));  // no reader left once the client went away
    }
}

// A file whose first or last piece is missing still honours ranges (a player told once that a
// stream cannot seek never seeks in it again), and a whole answer still says it could: the body
// waits at the missing piece.
TEST_F(streaming, aFileNotReadyYetHonoursRangesAndWaitsAtTheMissingPiece) {
    struct row {
        std::uint64_t damaged;
        std::string range;
        std::string head;
        std::size_t body;  // bytes sent before the wait
        std::uint32_t waits_for;
    } rows[] = {
        {0, "bytes=0-9", head(206, "video/mp4", 10, "Content-Range: bytes 0-9/1000\r\n"), 0, 0},
        {0, "bytes=600-", head(206, "video/mp4", 400, "Content-Range: bytes 600-999/1000\r\n"), 400,
         0},
        {999, "bytes=100-", head(206, "video/mp4", 900, "Content-Range: bytes 100-999/1000\r\n"),
         668, 3},
        {999, "", head(200, "video/mp4", 1000, "Accept-Ranges: bytes\r\n"), 768, 3},
    };
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.range + " with byte " + std::to_string(r.damaged) + " damaged");
        std::string bytes = content(1000, 9);
        std::string name = "part" + std::to_string(n++) + ".mp4";
        torrent& t = make_torrent(name, {{{}, bytes}}, 256);
        {
            std::fstream f(stored_path(name), std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(static_cast<std::streamoff>(r.damaged));
            f.put('!');
        }
        int fd = open_client();
        std::string request = get("/" + hex_encode(t.info_hash) + "/files/" + name,
                                  r.range.empty() ? "" : "Range: " + r.range + "\r\n");
        ::send(fd, request.data(), request.size(), 0);
        ::testing::internal::CaptureStdout();
        bool open = false;
        std::string got = collect(fd, &open, 50);
        std::string log = ::testing::internal::GetCapturedStdout();
        ::close(fd);
        ASSERT_TRUE(got.starts_with(r.head)) << got.substr(0, 200);
        std::size_t first = r.range.empty() ? 0 : std::stoul(r.range.substr(6));
        EXPECT_EQ(got.substr(r.head.size()), bytes.substr(first, r.body));
        if (r.waits_for != 0 || r.body == 0) {
            EXPECT_TRUE(open);
            EXPECT_NE(log.find("http_client: waiting for piece #" + std::to_string(r.waits_for)),
                      std::string::npos);
        }
    }
}

TEST_F(streaming, filesOfATorrentWithSeveralFilesStartAtTheirOffset) {
    ::testing::internal::CaptureStdout();
    std::string got = fetch(get(album_url("dir/clip.mp4"), "Range: bytes=10-19\r\n"));
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, head(206, "video/mp4", 10, "Content-Range: bytes 10-19/700\r\n") +
                       clip_bytes.substr(10, 10));
    EXPECT_NE(log.find("file found offset=300 length=700\n"), std::string::npos);

    ::testing::internal::CaptureStdout();
    got = fetch(get(album_url("README")));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, head(200, "", 50, "Accept-Ranges: bytes\r\n") + content(50, 4));
}

// An empty last file of a torrent whose length is a multiple of the piece length starts at
// the very end of the byte space, where no piece is: its answer is the head alone.
TEST_F(streaming, anEmptyFileAtTheVeryEndIsAnsweredWithItsHeadAlone) {
    torrent& t = make_torrent("tail", {{{"a.bin"}, content(1024, 5)}, {{"empty.txt"}, ""}}, 256);
    ASSERT_EQ(piece_count(t), 4u);
    ::testing::internal::CaptureStdout();
    std::string got = fetch(get("/" + hex_encode(t.info_hash) + "/files/tail/empty.txt"));
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, head(200, "text/plain", 0, "Accept-Ranges: bytes\r\n"));
    EXPECT_NE(log.find("file found offset=1024 length=0\n"), std::string::npos);
    EXPECT_EQ(log.find("waiting for piece"), std::string::npos);
}

TEST_F(streaming, theBodyWaitsAtAMissingPieceAndResumesAtItsFirstByte) {
    // Piece 2 of 4 is damaged on disk: the body stops at byte 512.
    std::string bytes = content(1000, 7);
    torrent& t = make_torrent("wait.mp4", {{{}, bytes}}, 256);
    std::string damaged = bytes;
    damaged[600] = '!';
    write_stored("wait.mp4", damaged);

    int fd = open_client(4096);
    std::string request = get("/" + hex_encode(t.info_hash) + "/files/wait.mp4");
    ::send(fd, request.data(), request.size(), 0);
    ::testing::internal::CaptureStdout();
    bool open = false;
    std::string got = collect(fd, &open, 100);
    std::string log = ::testing::internal::GetCapturedStdout();
    std::string h = head(200, "video/mp4", 1000, "Accept-Ranges: bytes\r\n");
    ASSERT_TRUE(open);
    EXPECT_EQ(got, h + bytes.substr(0, 512));
    EXPECT_NE(log.find("http_client: waiting for piece #2\n"), std::string::npos);
    EXPECT_EQ(stream_piece(t), 2u);

    // The piece arrives whole (as the peer-wire side would record it) and verifies.
    write_stored("wait.mp4", bytes);
    t.pieces.recheck(2);
    ::testing::internal::CaptureStdout();
    got += collect(fd, &open);
    ::testing::internal::GetCapturedStdout();
    ::close(fd);
    EXPECT_FALSE(open);
    EXPECT_EQ(got, h + bytes);
}

TEST_F(streaming, aSlowReaderGetsEveryByteOfALargeFile) {
    std::string bytes = content(3 * 1024 * 1024 + 17, 5);
    torrent& t = make_torrent("large.bin", {{{}, bytes}}, 65536);
    ::testing::internal::CaptureStdout();
    std::string got = fetch(get("/" + hex_encode(t.info_hash) + "/files/large.bin"), 8192);
    ::testing::internal::GetCapturedStdout();
    std::string h = head(200, "application/octet-stream", bytes.size(), "Accept-Ranges: bytes\r\n");
    ASSERT_EQ(got.size(), h.size() + bytes.size());
    EXPECT_TRUE(got == h + bytes);
}

// Storage complete when the engine starts, nothing hashed yet (a restart): a reader in the
// middle of the file waits on hashing only where it overtakes the check, which takes the
// reader's piece first and walks on ahead of it; another client is answered meanwhile.
TEST_F(streaming, afterARestartTheCheckRunsAheadOfAReaderAndOthersAreAnswered) {
    const std::uint32_t piece = 1 << 20, count = 40, from = 16;
    std::string bytes = content(std::size_t{count} * piece, 9);
    torrent& t = make_torrent("resumed.bin", {{{}, bytes}}, piece);
    const std::string url = "/" + hex_encode(t.info_hash) + "/files/resumed.bin";
    ::testing::internal::CaptureStdout();
    start_check(t);
    // The check waits until the reader is there.
    pump_steps.check_pieces = nullptr;
    int reader = open_client();
    std::string request = get(url, "Range: bytes=" + std::to_string(from * piece) + "-\r\n");
    ::send(reader, request.data(), request.size(), MSG_NOSIGNAL);
    for (int i = 0; i < 1000 && !(http_clients.size() == 1 && http_clients[0]->_torrent); ++i) {
        pump();
        ::poll(nullptr, 0, 1);
    }
    ASSERT_EQ(t.pieces.unknown_count(), count);
    pump_steps.check_pieces = [] { check_pieces(); };

    // A pass hashes a few MiB at most: the page comes long before the check is done.
    std::string page = fetch(get("/"));
    EXPECT_NE(page.find(hex_encode(t.info_hash)), std::string::npos);
    EXPECT_GT(t.pieces.unknown_count(), 0u);

    bool open = true;
    std::string got = collect(reader, &open);
    ::close(reader);
    for (int i = 0; i < 1000 && t.check.at != piece_check::phase::done; ++i)
        pump();
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(open);
    EXPECT_EQ(t.pieces.present_count(), count);
    const std::string body = bytes.substr(std::size_t{from} * piece);
    ASSERT_GE(got.size(), body.size());
    EXPECT_TRUE(got.substr(got.size() - body.size()) == body);
    // The pieces in the order they were hashed, the start-up check's piece 0 aside: from the
    // reader's piece to the end first.
    std::vector<std::uint32_t> hashed;
    for (std::size_t at = log.find("verify("); at != std::string::npos;
         at = log.find("verify(", at + 1))
        if (auto i = static_cast<std::uint32_t>(std::stoul(log.substr(at + 7))); i != 0)
            hashed.push_back(i);
    std::vector<std::uint32_t> ahead;
    for (std::uint32_t i = from; i < count; ++i)
        ahead.push_back(i);
    ASSERT_GE(hashed.size(), ahead.size());
    EXPECT_EQ(std::vector<std::uint32_t>(hashed.begin(), hashed.begin() + ahead.size()), ahead);
}

TEST_F(streaming, offsetsBeyondFourGibibytes) {
    // A sparse first file of 4.5 GiB (never read), then a small file whose pieces are real.
    const std::uint64_t big = 4608ull * 1024 * 1024;
    const std::uint32_t piece = 1024 * 1024;
    std::string tail = content(1000, 8);
    std::string pieces(20 * (big / piece), '\0');
    digest d = sha1_string(tail);
    pieces.append(reinterpret_cast<const char*>(d.data()), 20);
    auto integer = [](std::int64_t v) {
        bvalue b;
        b.integer = v;
        return b;
    };
    std::vector<bvalue> files = {
        bvalue(std::vector<bentry>{{"length", integer(static_cast<std::int64_t>(big))},
                                   {"path", bvalue(std::vector<bvalue>{bvalue("huge.bin")})}}),
        bvalue(std::vector<bentry>{{"length", integer(1000)},
                                   {"path", bvalue(std::vector<bvalue>{bvalue("tail.mp4")})}})};
    bvalue info(std::vector<bentry>{{"files", bvalue(files)},
                                    {"name", bvalue("sparse")},
                                    {"piece length", integer(piece)},
                                    {"pieces", bvalue(pieces)}});
    write_file("sparse.torrent", bencode(bvalue(std::vector<bentry>{{"info", info}})));
    write_stored("sparse/tail.mp4", tail);
    ::testing::internal::CaptureStdout();
    torrent& t = open_torrent(path("sparse.torrent"));
    info_of(t);
    std::string got = fetch(
        get("/" + hex_encode(t.info_hash) + "/files/sparse/tail.mp4", "Range: bytes=-10\r\n"));
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("file found offset=4831838208 length=1000\n"), std::string::npos);
    EXPECT_EQ(got, head(206, "video/mp4", 10, "Content-Range: bytes 990-999/1000\r\n") +
                       tail.substr(990));
}

TEST(parse_range, readsTheValueAsATextStream) {
    struct row {
        std::string value;
        std::int64_t first, last;
    } rows[] = {
        {"bytes=100-200", 100, 200}, {"bytes=100-", 100, 999}, {"bytes=-100", 900, 999},
        {"bytes=0-5000", 0, 999},    {"bytes= 7 - 9", 7, 999}, {"bytes=x-5", 0, 999},
        {"bytes=-0", 0, 999},        {"bytes=5--7", 5, 999},   {"bytes", 0, 999},
    };
    for (const row& r : rows) {
        ::testing::internal::CaptureStdout();
        std::pair<std::int64_t, std::int64_t> got{-1, -1};
        try {
            got = parse_range(r.value, 1000);
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Unknown unit");
            got = {0, 999};
        }
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(got, std::make_pair(r.first, r.last)) << r.value;
    }
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(parse_range("items=0-5", 1000), std::runtime_error);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "range=items=0-5\nunit=items from=0 to=-5\nunit=items from=0 to=5\n");
}

}  // namespace
}  // namespace kelvara
