// Storage files have their blocks reserved, in steps, before a range of them is used, so that a
// full disk shows as a refused file rather than as SIGBUS on a write (or, on a tmpfs, a read)
// through a mapping; a file takes disk space as it is downloaded, not all at once. Refused
// files make the pieces that touch them unstorable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "common/bencode.h"
#include "scratch.h"
#include "torrent/storage.h"

namespace kelvara {
namespace {

bvalue integer(std::int64_t n) {
    bvalue v;
    v.integer = n;
    return v;
}

// A torrent of these files (path elements, length), with dummy piece hashes.
std::string info_of(const std::string& name, std::uint32_t piece_length,
                    const std::vector<std::pair<std::vector<std::string>, std::uint64_t>>& files) {
    std::vector<bvalue> list;
    std::uint64_t total = 0;
    for (const auto& [path, length] : files) {
        list.emplace_back(std::vector<bentry>{
            {"length", integer(static_cast<std::int64_t>(length))},
            {"path", std::vector<bvalue>(path.begin(), path.end())},
        });
        total += length;
    }
    std::vector<bentry> info{
        {"name", name},
        {"piece length", integer(piece_length)},
        {"pieces", std::string(20 * ((total + piece_length - 1) / piece_length), 'x')}};
    if (files.size() == 1 && files[0].first.empty()) {
        info.insert(info.begin(), {"length", integer(static_cast<std::int64_t>(total))});
    } else {
        info.insert(info.begin(), {"files", list});
    }
    return bencode(info);
}

std::uint64_t allocated(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

class reserve : public testing::records_dir {
  protected:
    void SetUp() override {
        records_dir::SetUp();
        // Reserving is what is tested: a scratch file system without it has nothing to show.
        int fd = ::open(path("probe").c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        const bool supported = ::fallocate(fd, 0, 0, 4096) == 0;
        ::close(fd);
        if (!supported) GTEST_SKIP() << "the scratch file system reserves no blocks";
    }

    std::string stored(torrent& t, std::uint64_t offset, std::uint32_t length) {
        std::vector<chunk> chunks = map_range(t, offset, length);
        std::string bytes;
        for (const chunk& c : chunks)
            bytes.append(reinterpret_cast<const char*>(c.data), c.length);
        release(t, chunks);
        return bytes;
    }
};

TEST_F(reserve, aFileTakesBlocksOnlyWhereItIsUsedEvenWithAPieceOf2GiB) {
    constexpr std::uint64_t mib = 1 << 20;
    constexpr std::uint32_t piece = 1u << 31;
    torrent& t = record(info_of("huge.bin", piece, {{{}, piece + std::uint64_t{5}}}));
    EXPECT_EQ(stored(t, 3 * mib + 100, 16384), std::string(16384, '\0'));
    const std::string p = stored_path("huge.bin");
    EXPECT_EQ(std::filesystem::file_size(p), piece + std::uint64_t{5});
    // The step around the block (plus what the file system adds), not the piece.
    EXPECT_GE(allocated(p), 16384u);
    EXPECT_LE(allocated(p), 2 * mib);
    // A block further on takes its own step; one inside a reserved step takes nothing more.
    stored(t, 1500 * mib, 16384);
    const std::uint64_t two_steps = allocated(p);
    EXPECT_LE(two_steps, 4 * mib);
    stored(t, 3 * mib + 500000, 16384);
    EXPECT_EQ(allocated(p), two_steps);
    // Reserved blocks still read as zeros that were never written: nothing needs reading.
    EXPECT_TRUE(known_zero(t, 0, piece));
}

TEST_F(reserve, aFileFromAnEarlierRunKeepsItsBytesAndItsHolesAreReservedWhenRead) {
    // An earlier run left data at the start and in the middle, holes around it, and a file
    // shorter than the torrent wants. On a tmpfs, reading a hole through a mapping takes a
    // page just as writing does.
    const std::string head(600, 'h'), middle(100, 'm');
    const std::string p = stored_path("partial.bin");
    make_store();
    {
        int fd = ::open(p.c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), 600);
        ASSERT_EQ(::pwrite(fd, middle.data(), middle.size(), 50000), 100);
        ASSERT_EQ(::ftruncate(fd, 80000), 0);
        ::close(fd);
    }
    ASSERT_LT(allocated(p), 80000u);
    torrent& t = record(info_of("partial.bin", 16384, {{{}, 200000}}));
    EXPECT_EQ(stored(t, 0, 600), head);
    EXPECT_EQ(stored(t, 600, 49400), std::string(49400, '\0'));
    EXPECT_EQ(stored(t, 50000, 100), middle);
    EXPECT_EQ(stored(t, 50100, 149900), std::string(149900, '\0'));
    EXPECT_GE(allocated(p), 200000u);
    // What the file held before is unknown and must be read; its new part is known zeros.
    EXPECT_FALSE(known_zero(t, 60000, 100));
    EXPECT_TRUE(known_zero(t, 80000, 120000));
}

TEST_F(reserve, aFileThatNeverFitsKeepsNoOtherWaitingFileFromItsTurn) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers' own checks need descriptors (a pipe to probe memory): without any, they
    // fail.
    GTEST_SKIP() << "no descriptors left is beyond what the sanitizers survive";
#endif
    // 32 TiB never fit here, and wait for room all the same; the small file waits because no
    // descriptor was left when it was first written. Each round of tries ends at the first
    // file that still fails, and the next begins after it.
    constexpr std::uint64_t huge = std::uint64_t{1} << 45;
    torrent& t = record(info_of("two", 1u << 31, {{{"huge.bin"}, huge}, {{"small.bin"}, 100}}));
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(stored(t, 0, 100), "");
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowest = ::dup(0);
    ::close(lowest);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const std::string none = stored(t, huge, 100);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(none, "");
    EXPECT_EQ(t.waiting_files.size(), 2u);
    for (int round = 0; round < 2; ++round) {
        t.storage_retry_at = 0;  // as if the seconds had passed
        retry_storage(t);
    }
    ASSERT_EQ(t.waiting_files.size(), 1u);
    EXPECT_EQ(t.waiting_files.begin()->first, 0u);
    EXPECT_EQ(stored(t, huge, 100), std::string(100, '\0'));
    ::testing::internal::GetCapturedStdout();
    const std::string told = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(told.find("huge.bin: No space left on device; waiting"), std::string::npos) << told;
    EXPECT_NE(told.find("small.bin can be stored again"), std::string::npos) << told;
    // Why storage waits: the file that still waits.
    EXPECT_NE(storage_words(t).find("huge.bin: No space left on device"), std::string::npos);
}

TEST_F(reserve, piecesThatTouchARefusedFileCannotBeStored) {
    // Bytes 150-400 belong to two refused files side by side; pieces of 100 bytes.
    torrent& t = record(info_of(
        "mixed", 100, {{{"a"}, 150}, {{".."}, 100}, {{"b:c"}, 150}, {{"d"}, 250}, {{"e"}, 0}}));
    ::testing::internal::CaptureStderr();
    // As verification does: each piece's range is asked for, which opens its files.
    for (std::uint32_t piece = 0; piece < piece_count(t); ++piece)
        stored(t, piece * std::uint64_t{100}, piece_size(t, piece));
    ::testing::internal::GetCapturedStderr();
    const bool expected[] = {true, false, false, false, true, true, true};
    ASSERT_EQ(piece_count(t), std::size(expected));
    for (std::uint32_t piece = 0; piece < piece_count(t); ++piece)
        EXPECT_EQ(piece_storable(t, piece), expected[piece]) << "piece " << piece;
    EXPECT_EQ(t.refused_ranges, (std::map<std::uint64_t, std::uint64_t>{{150, 400}}));
}

TEST_F(reserve, aFileNotOpenedYetCountsAsStorable) {
    torrent& t = record(info_of("later", 100, {{{"a"}, 100}, {{".."}, 100}}));
    EXPECT_TRUE(piece_storable(t, 1));
    ::testing::internal::CaptureStderr();
    stored(t, 100, 100);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "storage: refused path element for file 1\n");
    EXPECT_FALSE(piece_storable(t, 1));
    EXPECT_TRUE(piece_storable(t, 0));
}

}  // namespace
}  // namespace kelvara
