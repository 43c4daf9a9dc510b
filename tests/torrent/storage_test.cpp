#include "torrent/storage.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "common/bencode.h"
#include "scratch.h"
#include "torrent/mapped_file.h"
#include "torrent/present.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;

struct file_entry {
    std::vector<std::string> path;
    std::uint64_t length;
};

bvalue integer(std::int64_t n) {
    bvalue v;
    v.integer = n;
    return v;
}

std::string single_file_info(const std::string& name, std::uint32_t piece_length,
                             std::uint64_t length) {
    std::uint64_t pieces = (length + piece_length - 1) / piece_length;
    return bencode(std::vector<bentry>{
        {"length", integer(static_cast<std::int64_t>(length))},
        {"name", name},
        {"piece length", integer(piece_length)},
        {"pieces", std::string(20 * pieces, 'x')},
    });
}

std::string multi_file_info(const std::string& name, std::uint32_t piece_length,
                            const std::vector<file_entry>& files) {
    std::vector<bvalue> list;
    std::uint64_t total = 0;
    for (const file_entry& f : files) {
        std::vector<bvalue> path(f.path.begin(), f.path.end());
        list.emplace_back(std::vector<bentry>{
            {"length", integer(static_cast<std::int64_t>(f.length))},
            {"path", path},
        });
        total += f.length;
    }
    std::uint64_t pieces = (total + piece_length - 1) / piece_length;
    return bencode(std::vector<bentry>{
        {"files", list},
        {"name", name},
        {"piece length", integer(piece_length)},
        {"pieces", std::string(20 * pieces, 'x')},
    });
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string bytes_of(const std::vector<chunk>& chunks) {
    std::string bytes;
    for (const chunk& c : chunks)
        bytes.append(reinterpret_cast<const char*>(c.data), c.length);
    return bytes;
}

std::vector<std::uint32_t> lengths_of(const std::vector<chunk>& chunks) {
    std::vector<std::uint32_t> lengths;
    for (const chunk& c : chunks)
        lengths.push_back(c.length);
    return lengths;
}

// Byte x of a test torrent's byte space.
char pattern(std::uint64_t x) {
    return static_cast<char>('A' + x % 23);
}

// Every test runs under a TMPDIR of its own; dir_ is the storage root inside it.
class storage : public testing::records_dir {
  protected:
    void SetUp() override {
        records_dir::SetUp();
        dir_ = make_store();
    }

    // Writes bytes at offset through storage, as a peer's block is received.
    void write(torrent& t, std::uint64_t offset, const std::string& bytes) {
        note_written(t, offset, static_cast<std::uint32_t>(bytes.size()));
        auto chunks = map_range(t, offset, static_cast<std::uint32_t>(bytes.size()));
        ASSERT_EQ(bytes_of(chunks).size(), bytes.size());
        std::size_t at = 0;
        for (const chunk& c : chunks) {
            std::copy_n(bytes.data() + at, c.length, c.data);
            at += c.length;
        }
        release(t, chunks);
    }

    fs::path dir_;
};

TEST_F(storage, tempDirIsAPrivateFolderInTmpdirElseTmpWithATrailingSlash) {
    const std::string own = "kelvara-" + std::to_string(::geteuid()) + "/";
    EXPECT_EQ(temp_dir(), root + "/" + own);
    setenv("TMPDIR", (root + "/").c_str(), 1);
    EXPECT_EQ(temp_dir(), root + "/" + own);
    unsetenv("TMPDIR");
    EXPECT_EQ(temp_dir(), "/tmp/" + own);
    setenv("TMPDIR", "", 1);
    EXPECT_EQ(temp_dir(), "/tmp/" + own);
    setenv("TMPDIR", root.c_str(), 1);
}

TEST_F(storage, firstRunCreatesTouchedFilesWithZerosAndASecondRunKeepsTheirContents) {
    const std::vector<file_entry> files = {
        {{"a"}, 1000}, {{"d", "b"}, 5000}, {{"d", "empty"}, 0}, {{"d", "e", "c"}, 3000}};
    const std::string info = multi_file_info("root", 4096, files);
    torrent& first = record(info);

    ::testing::internal::CaptureStdout();
    auto chunks = map_range(first, 0, 9000);
    const std::string top = dir_.string() + "/root";
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "opening" + top + "/a\nopening" + top + "/d/b\nopening" + top + "/d/e/c\n");
    EXPECT_EQ(bytes_of(chunks), std::string(9000, '\0'));
    release(first, chunks);
    EXPECT_EQ(read_file(top + "/a"), std::string(1000, '\0'));
    EXPECT_EQ(read_file(top + "/d/b"), std::string(5000, '\0'));
    EXPECT_EQ(read_file(top + "/d/e/c"), std::string(3000, '\0'));
    EXPECT_FALSE(fs::exists(top + "/d/empty"));

    write(first, 990, "written across a and b");
    write(first, 8990, "end of c!!");

    torrent& second = record(info);
    chunks = map_range(second, 0, 9000);
    std::string expected(9000, '\0');
    expected.replace(990, 22, "written across a and b");
    expected.replace(8990, 10, "end of c!!");
    EXPECT_EQ(bytes_of(chunks), expected);
    release(second, chunks);
    EXPECT_EQ(fs::file_size(top + "/d/e/c"), 3000u);
}

TEST_F(storage, aSingleFileTorrentIsTheFileItselfAndAShorterOneIsExtended) {
    std::ofstream(dir_ / "movie", std::ios::binary) << std::string(30000, 'q');  // resume
    torrent& t = record(single_file_info("movie", 16384, 50000));
    auto chunks = map_range(t, 29990, 100);
    EXPECT_EQ(bytes_of(chunks), std::string(10, 'q') + std::string(90, '\0'));
    release(t, chunks);
    EXPECT_EQ(fs::file_size(dir_ / "movie"), 50000u);
    EXPECT_EQ(total_length(t), 50000u);
}

TEST_F(storage, aLongerFileIsLeftAsItIsAndRefusedWithOneLine) {
    // Someone's file where the torrent's would be, or one path named twice with two lengths
    // (the second is refused for its path before its length is looked at).
    std::ofstream(dir_ / "movie", std::ios::binary) << std::string(70000, 'q');
    torrent& single = record(single_file_info("movie", 16384, 50000));
    torrent& twice = record(multi_file_info("dup", 100, {{{"a"}, 300}, {{"a"}, 10}}));
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(map_range(single, 0, 100).empty());
    EXPECT_TRUE(map_range(single, 0, 100).empty());
    auto chunks = map_range(twice, 0, 310);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "storage: refused " + (dir_ / "movie").string() +
                  ": 70000 bytes on disk, longer than the torrent's 50000; left as it is\n"
                  "storage: refused path of file 1: the same as file 0's\n");
    EXPECT_EQ(read_file(dir_ / "movie"), std::string(70000, 'q'));
    EXPECT_EQ(lengths_of(chunks), std::vector<std::uint32_t>{300});
    release(twice, chunks);
    EXPECT_EQ(fs::file_size(dir_ / "dup" / "a"), 300u);
    EXPECT_FALSE(piece_storable(twice, 3));
}

TEST_F(storage, onlyWhatFilesHeldBeforeTheyWereOpenedIsEverUnknown) {
    // a exists with 600 of its 1000 bytes, b (500) is created now, c (300) does not exist.
    fs::create_directory(dir_ / "z");
    std::ofstream(dir_ / "z" / "a", std::ios::binary) << std::string(600, 'a');
    torrent& t = record(multi_file_info("z", 100, {{{"a"}, 1000}, {{"b"}, 500}, {{"c"}, 300}}));
    EXPECT_FALSE(known_zero(t, 0, 100));    // looked for: a is found
    EXPECT_TRUE(known_zero(t, 1000, 800));  // b and c are not there: nothing is made
    EXPECT_FALSE(fs::exists(dir_ / "z" / "b"));
    auto chunks = map_range(t, 0, 1500);
    release(t, chunks);
    struct row {
        std::uint64_t offset;
        std::uint32_t length;
        bool zero;
    } rows[] = {
        {0, 100, false},    {550, 100, false}, {600, 400, true},
        {600, 900, true},   {1400, 100, true}, {1400, 400, true},  // c is not on disk
        {1700, 200, false},                                        // past the end
    };
    for (const row& r : rows)
        EXPECT_EQ(known_zero(t, r.offset, r.length), r.zero) << r.offset;
}

// Files a (1000), an empty one, b (5000), another empty one, c (3000); the byte space holds
// pattern() bytes, written to disk before storage opens the files.
class storage_layout : public storage {
  protected:
    void SetUp() override {
        storage::SetUp();
        fs::create_directory(dir_ / "set");
        std::uint64_t at = 0;
        for (const file_entry& f : files_) {
            if (f.length == 0) continue;
            std::ofstream out(dir_ / "set" / f.path[0], std::ios::binary);
            for (std::uint64_t i = 0; i < f.length; ++i)
                out.put(pattern(at + i));
            at += f.length;
        }
    }

    std::string expected(std::uint64_t offset, std::uint64_t length) {
        std::string bytes;
        for (std::uint64_t x = offset; x < std::min<std::uint64_t>(offset + length, 9000); ++x) {
            bytes += pattern(x);
        }
        return bytes;
    }

    const std::vector<file_entry> files_ = {
        {{"a"}, 1000}, {{"e0"}, 0}, {{"b"}, 5000}, {{"e1"}, 0}, {{"c"}, 3000}};
    const std::uint64_t file_ends_[3] = {1000, 6000, 9000};
};

TEST_F(storage_layout, rangesAreSplitExactlyAtFileBoundaries) {
    struct row {
        std::uint64_t offset;
        std::uint32_t length;
        std::vector<std::uint32_t> chunks;
    } rows[] = {
        {0, 1000, {1000}},               // exactly file a
        {900, 200, {100, 100}},          // a into b, past an empty file
        {1000, 10, {10}},                // starts at b (and at the empty file before it)
        {5990, 20, {10, 10}},            // b into c, past an empty file
        {0, 9000, {1000, 5000, 3000}},   // everything
        {500, 9000, {500, 5000, 3000}},  // past the end: the inner part only
        {8999, 2, {1}},                  // the last byte
        {9000, 10, {}},                  // starts at the end
        {20000, 10, {}},                 // starts past the end
    };
    for (const row& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.offset << "+" << r.length);
        torrent& t = record(multi_file_info("set", 4096, files_));
        auto chunks = map_range(t, r.offset, r.length);
        EXPECT_EQ(lengths_of(chunks), r.chunks);
        EXPECT_EQ(bytes_of(chunks), expected(r.offset, r.length));
        // No view reaches past the end of its file.
        for (const view& w : t.views) {
            const std::uint64_t* end = std::upper_bound(file_ends_, file_ends_ + 3, w.start);
            ASSERT_NE(end, file_ends_ + 3);
            EXPECT_LE(w.start + w.size, *end);
        }
        release(t, chunks);
    }
    EXPECT_FALSE(fs::exists(dir_ / "set" / "e0"));
    EXPECT_FALSE(fs::exists(dir_ / "set" / "e1"));
}

TEST_F(storage, viewsReachAheadAndAreSharedWhileHeld) {
    const std::uint64_t g = mapping_granularity();
    torrent& t = record(single_file_info("one", 1 << 20, 4 << 20));

    auto first = map_range(t, 100, 16384);
    ASSERT_EQ(t.views.size(), 1u);
    const view v = t.views[0];
    EXPECT_EQ(v.start, 0u);
    EXPECT_EQ(v.size, (g + 9 * 16384 + g - 1) / g * g);
    EXPECT_EQ(v.users, 1u);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].data, v.base + 100);

    // Inside the same view: no new view, a second user.
    auto second = map_range(t, 100 + 16384, 16384);
    ASSERT_EQ(t.views.size(), 1u);
    EXPECT_EQ(t.views[0].users, 2u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].data, v.base + 100 + 16384);

    // Running off the end of the view: the rest comes from a new view at the next boundary.
    auto third = map_range(t, v.size - 10, 20);
    ASSERT_EQ(t.views.size(), 2u);
    EXPECT_EQ(lengths_of(third), (std::vector<std::uint32_t>{10, 10}));
    EXPECT_EQ(third[0].data, v.base + v.size - 10);
    EXPECT_EQ(t.views[1].start, v.size);
    EXPECT_EQ(third[1].data, t.views[1].base);
    EXPECT_EQ(t.views[0].users, 3u);

    release(t, first);
    release(t, second);
    release(t, third);
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(t.views[0].users, 0u);
    EXPECT_EQ(t.views[1].users, 0u);
}

TEST_F(storage, aViewNeverReachesPastTheEndOfItsFile) {
    torrent& t = record(single_file_info("short", 16384, 10000));
    auto chunks = map_range(t, 9000, 500);
    ASSERT_EQ(t.views.size(), 1u);
    EXPECT_EQ(t.views[0].start + t.views[0].size, 10000u);
    release(t, chunks);
}

TEST_F(storage, oneCallUnmapsOnlyTheOldestIdleView) {
    torrent& t = record(single_file_info("big", 1 << 20, 8 << 20));
    auto a = map_range(t, 0, 4096);
    auto b = map_range(t, 2 << 20, 4096);
    ASSERT_EQ(t.views.size(), 2u);  // both held: nothing to evict
    std::uint8_t* b_base = t.views[1].base;
    release(t, a);
    release(t, b);

    auto c = map_range(t, 4 << 20, 4096);
    ASSERT_EQ(t.views.size(), 2u);
    EXPECT_EQ(t.views[0].base, b_base);
    EXPECT_EQ(t.views[1].start, 4u << 20);

    // A held view is never unmapped, however old.
    auto d = map_range(t, 2 << 20, 4096);
    EXPECT_EQ(t.views.size(), 2u);
    release(t, c);
    release(t, d);
}

TEST_F(storage, pieceSizeIsTheRemainderForTheLastPieceOnly) {
    struct row {
        std::uint64_t length;
        std::uint32_t piece;
        std::uint32_t size;
    } rows[] = {
        {40000, 0, 16384}, {40000, 1, 16384},
        {40000, 2, 7232},  {32768, 1, 16384},  // an exact multiple: the last piece is full
        {100, 0, 100},                         // a single short piece
        {16385, 1, 1},
    };
    for (const row& r : rows) {
        torrent& t = record(single_file_info("p", 16384, r.length));
        EXPECT_EQ(piece_size(t, r.piece), r.size) << r.length << " #" << r.piece;
    }
}

TEST_F(storage, totalLengthSumsAllFilesIn64Bits) {
    torrent& t = record(multi_file_info("big", 1 << 24, {{{"a"}, 3ull << 31}, {{"b"}, 5}}));
    EXPECT_EQ(total_length(t), (3ull << 31) + 5);
}

TEST_F(storage, fileReadyTestsTheFirstAndLastPieceTheFileTouches) {
    // Piece length 100: f0 [0,100) ends on a boundary, f1 [100,250), f2 empty at 250,
    // f3 [250,300), f4 empty at 300 = the very end of a torrent of exactly 3 pieces.
    const std::string info = multi_file_info(
        "ready", 100, {{{"f0"}, 100}, {{"f1"}, 150}, {{"f2"}, 0}, {{"f3"}, 50}, {{"f4"}, 0}});
    struct row {
        std::uint32_t file;
        std::vector<bool> have;
        bool ready;
    } rows[] = {
        {0, {1, 0, 0}, true},  {0, {0, 1, 1}, false},  // not the piece after its end
        {1, {0, 1, 1}, true},  {1, {0, 1, 0}, false}, {1, {1, 0, 1}, false}, {2, {0, 0, 1}, true},
        {2, {1, 1, 0}, false}, {3, {0, 0, 1}, true},  {4, {0, 0, 1}, true},  {4, {1, 1, 0}, false},
    };
    for (const row& r : rows) {
        torrent& t = record(info);
        ASSERT_EQ(piece_count(t), 3u);
        set_present(t, r.have);
        EXPECT_EQ(file_ready(t, r.file), r.ready) << "file " << r.file;
    }

    torrent& single = record(single_file_info("one", 100, 250));
    for (auto [have, ready] : std::vector<std::pair<std::vector<bool>, bool>>{
             {{1, 0, 1}, true}, {{1, 1, 0}, false}, {{0, 1, 1}, false}}) {
        set_present(single, have);
        EXPECT_EQ(file_ready(single, 0), ready);
    }
}

TEST_F(storage, refusedNamesCreateNothingAndYieldNoChunk) {
    const std::string escaped = dir_.filename().string() + "-escaped";
    struct row {
        std::string name;
        std::vector<std::string> path;  // empty: a single-file torrent
    } rows[] = {
        {"..", {}},
        {".", {}},
        {"", {}},
        {"a/b", {}},
        {"a\\b", {}},
        {"c:d", {}},
        {std::string("nu\0l", 4), {}},
        {"..", {escaped}},
        {"root", {"..", "..", escaped}},
        {"root", {"sub/dir", "x"}},
        {"root", {"sub", ""}},
        {"root", {"sub", "."}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name + " " + (r.path.empty() ? "" : r.path[0]));
        torrent& t = record(r.path.empty() ? single_file_info(r.name, 100, 300)
                                           : multi_file_info(r.name, 100, {{r.path, 300}}));
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
        auto chunks = map_range(t, 0, 300);
        EXPECT_TRUE(chunks.empty());
        EXPECT_TRUE(map_range(t, 0, 300).empty());
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "storage: refused path element for file 0\n");  // once, not per call
        EXPECT_TRUE(t.file_mappings.at(0).refused);
    }
    EXPECT_TRUE(fs::is_empty(dir_));
    EXPECT_FALSE(fs::exists(dir_.parent_path() / escaped));
}

TEST_F(storage, aMultiFileEntryWithoutPathIsRefused) {
    torrent& t = record(multi_file_info("root", 100, {{{}, 300}}));
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(map_range(t, 0, 300).empty());
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(storage, theWalkStopsAtAFileWithoutMapping) {
    torrent& t = record(
        multi_file_info("root", 100, {{{"good"}, 100}, {{".."}, 100}, {{"also good"}, 100}}));
    ::testing::internal::CaptureStderr();
    auto chunks = map_range(t, 50, 200);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lengths_of(chunks), std::vector<std::uint32_t>{50});
    release(t, chunks);
    chunks = map_range(t, 200, 100);
    EXPECT_EQ(lengths_of(chunks), std::vector<std::uint32_t>{100});
    release(t, chunks);
}

TEST_F(storage, aFileThatCannotBeOpenedIsReportedAndYieldsNoChunk) {
    fs::create_directory(dir_ / "taken");
    torrent& t = record(single_file_info("taken", 100, 300));
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(map_range(t, 0, 300).empty());
    EXPECT_TRUE(map_range(t, 0, 300).empty());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "opening" + (dir_ / "taken").string() + "\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "storage: cannot open " + (dir_ / "taken").string() + ": Is a directory\n");
    EXPECT_TRUE(t.views.empty());
}

}  // namespace
}  // namespace kelvara
