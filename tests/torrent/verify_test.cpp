#include "torrent/verify.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>

#include "common/bencode.h"
#include "scratch.h"
#include "torrent/check.h"
#include "torrent/present.h"
#include "torrent/storage.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;

bvalue integer(std::int64_t n) {
    bvalue v;
    v.integer = n;
    return v;
}

std::string hash_text(std::string_view bytes) {
    digest d = sha1_string(bytes);
    return std::string(d.begin(), d.end());
}

// The "pieces" text for a byte space with this content.
std::string pieces_of(const std::string& content, std::uint32_t piece_length) {
    std::string pieces;
    for (std::size_t at = 0; at < content.size(); at += piece_length) {
        pieces += hash_text(std::string_view(content).substr(at, piece_length));
    }
    return pieces;
}

std::string single_file_info(const std::string& name, std::uint32_t piece_length,
                             std::uint64_t length, const std::string& pieces) {
    return bencode(std::vector<bentry>{
        {"length", integer(static_cast<std::int64_t>(length))},
        {"name", name},
        {"piece length", integer(piece_length)},
        {"pieces", pieces},
    });
}

std::string multi_file_info(std::uint32_t piece_length,
                            const std::vector<std::pair<std::string, std::uint64_t>>& files,
                            const std::string& pieces) {
    std::vector<bvalue> list;
    for (const auto& [name, length] : files) {
        list.emplace_back(std::vector<bentry>{
            {"length", integer(static_cast<std::int64_t>(length))},
            {"path", std::vector<bvalue>{name}},
        });
    }
    return bencode(std::vector<bentry>{
        {"files", list},
        {"name", std::string("multi")},
        {"piece length", integer(piece_length)},
        {"pieces", pieces},
    });
}

// Content that is nowhere zero, so no piece of it looks unwritten.
std::string content(std::size_t length, char salt = 0) {
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>(1 + (i * 7 + salt) % 250);
    return bytes;
}

// The log lines other than storage's "opening" lines.
std::string verification_log(const std::string& out) {
    std::istringstream lines(out);
    std::string result;
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("opening")) result += line + "\n";
    }
    return result;
}

class verification : public testing::records_dir {
  protected:
    void SetUp() override {
        records_dir::SetUp();
        dir_ = storage_root;
    }

    // Stores bytes at offset through storage, as received blocks are.
    void write(torrent& t, std::uint64_t offset, const std::string& bytes) {
        note_written(t, offset, static_cast<std::uint32_t>(bytes.size()));
        auto chunks = map_range(t, offset, static_cast<std::uint32_t>(bytes.size()));
        std::size_t at = 0;
        for (const chunk& c : chunks) {
            std::copy_n(bytes.data() + at, c.length, c.data);
            at += c.length;
        }
        ASSERT_EQ(at, bytes.size());
        release(t, chunks);
    }

    // Runs f and returns what it logged, without storage's "opening" lines.
    template <class F>
    std::string log_of(F f) {
        ::testing::internal::CaptureStdout();
        f();
        return verification_log(::testing::internal::GetCapturedStdout());
    }

    static bool all_views_idle(const torrent& t) {
        return std::all_of(t.views.begin(), t.views.end(),
                           [](const view& w) { return w.users == 0; });
    }

    fs::path dir_;
};

TEST_F(verification, aFreshTorrentLogsItsFirstPieceAsIncompleteAndMakesNoFile) {
    const std::string data = content(10 * 1024 - 300);
    torrent& t = record(single_file_info("fresh", 1024, data.size(), pieces_of(data, 1024)));
    ::testing::internal::CaptureStdout();
    check_files(t);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "verify(0)\npiece #1/10 incomplete\n");
    // Files, and the storage root itself, are made when something is written.
    EXPECT_FALSE(fs::exists(dir_));
    EXPECT_FALSE(t.pieces.present(0));
    EXPECT_EQ(missing_pieces(t), std::set<std::uint32_t>{0});
    EXPECT_TRUE(all_views_idle(t));
}

TEST_F(verification, checkFilesVerifiesTheFirstPieceOfEveryFileOnceWhenShared) {
    // Piece length 100: a [0,150), b [150,160), c empty at 160, d [160,400), e empty at 400.
    const std::string data = content(400);
    torrent& t = record(multi_file_info(
        100, {{"a", 150}, {"b", 10}, {"c", 0}, {"d", 240}, {"e", 0}}, pieces_of(data, 100)));
    EXPECT_EQ(log_of([&] { check_files(t); }),
              "verify(0)\npiece #1/4 incomplete\n"
              "verify(1)\npiece #2/4 incomplete\n");
    // The empty files are made there and then: no download ever reaches them.
    for (const char* empty : {"c", "e"}) {
        EXPECT_TRUE(fs::is_regular_file(dir_ / "multi" / empty)) << empty;
        EXPECT_EQ(fs::file_size(dir_ / "multi" / empty), 0u) << empty;
    }
    EXPECT_FALSE(fs::exists(dir_ / "multi" / "a"));

    // A present first piece is not hashed again.
    write(t, 0, data);
    recheck_all(t);
    EXPECT_EQ(log_of([&] { EXPECT_TRUE(verify(t, 1)); }), "verify(1)\n");
    EXPECT_EQ(log_of([&] { check_files(t); }), "verify(0)\n");
    EXPECT_TRUE(t.pieces.present(0));
}

TEST_F(verification, anUnwrittenPieceIsHashedOnceUntilReceivedAgain) {
    const std::string data = content(4096 * 3);
    torrent& t = record(single_file_info("lazy", 4096, data.size(), pieces_of(data, 4096)));

    EXPECT_EQ(log_of([&] { EXPECT_FALSE(has_piece(t, 1)); }), "verify(1)\npiece #2/3 incomplete\n");
    EXPECT_EQ(log_of([&] { EXPECT_FALSE(has_piece(t, 1)); }), "");

    // Received completely, but one byte is corrupt: hashed again, incomplete again.
    std::string corrupt = data.substr(4096, 4096);
    corrupt[77] ^= 1;
    write(t, 4096, corrupt);
    EXPECT_EQ(log_of([&] { EXPECT_FALSE(has_piece(t, 1)); }), "");
    t.pieces.recheck(1);
    EXPECT_EQ(log_of([&] { EXPECT_FALSE(has_piece(t, 1)); }), "verify(1)\npiece #2/3 incomplete\n");
    EXPECT_EQ(log_of([&] { EXPECT_FALSE(has_piece(t, 1)); }), "");

    // Received again, correctly: present, and from then on answered from `have`.
    write(t, 4096, data.substr(4096, 4096));
    t.pieces.recheck(1);
    EXPECT_EQ(log_of([&] { EXPECT_TRUE(has_piece(t, 1)); }), "verify(1)\n");
    EXPECT_EQ(log_of([&] { EXPECT_TRUE(has_piece(t, 1)); }), "");
    EXPECT_TRUE(missing_pieces(t).empty());
    EXPECT_TRUE(all_views_idle(t));
}

TEST_F(verification, piecesOfZerosArePresentWithoutDownloadIncludingTheShortLastOne) {
    // 16384 + 16384 + 7232 bytes; pieces 0 and 2 are meant to be zeros, piece 1 is data.
    std::string data(40000, '\0');
    std::copy_n(content(16384).begin(), 16384, data.begin() + 16384);
    torrent& t = record(single_file_info("zeros", 16384, data.size(), pieces_of(data, 16384)));
    EXPECT_TRUE(has_piece(t, 0));
    EXPECT_TRUE(has_piece(t, 2));
    EXPECT_FALSE(has_piece(t, 1));
    EXPECT_EQ(zero_digests.at(16384), sha1_string(std::string(16384, '\0')));
    EXPECT_EQ(zero_digests.at(7232), sha1_string(std::string(7232, '\0')));
}

TEST_F(verification, theZeroCacheServesUnwrittenPiecesOnlyAndIsFilledOncePerSize) {
    // A wrong entry for this size shows who reads the cache: unwritten pieces do, data does not.
    constexpr std::uint32_t size = 12345;
    zero_digests[size] = sha1_string("not zeros");
    std::string data = std::string(size, '\0') + content(size);
    torrent& t = record(single_file_info("cache", size, data.size(), pieces_of(data, size)));
    write(t, size, data.substr(size));
    EXPECT_FALSE(has_piece(t, 0));
    EXPECT_TRUE(has_piece(t, 1));
    zero_digests.erase(size);

    recheck_all(t);
    EXPECT_TRUE(has_piece(t, 0));
    EXPECT_EQ(zero_digests.at(size), sha1_string(std::string(size, '\0')));
}

TEST_F(verification, dataFromAnEarlierRunIsFoundPresent) {
    // The last piece is 1000 bytes: hashing it over the full piece length would fail.
    const std::string data = content(3 * 8192 + 1000, 5);
    const std::string info = single_file_info("earlier", 8192, data.size(), pieces_of(data, 8192));
    torrent& earlier = record(info);
    write(earlier, 0, data);

    torrent& now = record(info);
    EXPECT_EQ(log_of([&] { check_files(now); }), "verify(0)\n");
    for (std::uint32_t i = 0; i < piece_count(now); ++i)
        EXPECT_TRUE(has_piece(now, i)) << i;
    EXPECT_TRUE(missing_pieces(now).empty());
    EXPECT_TRUE(all_views_idle(now));
}

TEST_F(verification, aPieceThatStorageCannotServeFullyIsNeitherHashedNorCached) {
    // The piece spans a good file and one whose name is refused; it is meant to be zeros.
    constexpr std::uint32_t size = 777;
    const std::string pieces = hash_text(std::string(size, '\0'));
    torrent& t = record(multi_file_info(size, {{"good", 400}, {"..", 377}}, pieces));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(log_of([&] { EXPECT_FALSE(has_piece(t, 0)); }), "verify(0)\npiece #1/1 incomplete\n");
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(t.pieces.missing(0));
    EXPECT_FALSE(zero_digests.contains(size));
    EXPECT_TRUE(all_views_idle(t));
}

// The background check, step by step: what it reads, what it logs, what it leaves.
class background_check : public verification {
  protected:
    // A pass's budget of `bytes` without its deadline, so that what a step does never depends
    // on how fast this machine runs it.
    static check_budget untimed(std::uint64_t bytes = check_pass_bytes) {
        check_budget budget;
        budget.bytes = bytes;
        budget.deadline = std::chrono::steady_clock::time_point::max();
        return budget;
    }

    // Steps with a pass's budget until nothing is left; returns how many passes it took and
    // fills `most` with the largest number of bytes one pass read.
    static int passes(torrent& t, std::uint64_t& most) {
        int n = 0;
        most = 0;
        for (bool more = true; more && n < 10000; ++n) {
            check_budget budget;
            more = check_step(t, budget);
            most = std::max(most, check_pass_bytes - budget.bytes);
        }
        return n;
    }
};

TEST_F(background_check, findsWhatAnEarlierRunStoredASliceAtATime) {
    // Pieces of 2.5 MiB (three slices each) and a short last one; piece 2 is corrupt on disk.
    constexpr std::uint32_t length = 5 * check_slice / 2;
    const std::string data = content(3 * std::size_t{length} + 1000, 9);
    std::string stored = data;
    stored[2 * std::size_t{length} + check_slice + 5] ^= 1;
    write_stored("earlier", stored);
    torrent& t = record(single_file_info("earlier", length, data.size(), pieces_of(data, length)));
    EXPECT_EQ(log_of([&] { check_files(t); }), "verify(0)\n");
    EXPECT_EQ(t.pieces.unannounced(), std::vector<std::uint32_t>{0});

    // A step with nothing left to spend still makes one: a slice of piece 1.
    check_budget nothing = untimed(0);
    EXPECT_EQ(log_of([&] { EXPECT_TRUE(check_step(t, nothing)); }), "verify(1)\n");
    EXPECT_TRUE(t.check.hashing);
    EXPECT_EQ(t.check.taken, check_slice);
    EXPECT_FALSE(t.pieces.present(1));

    std::uint64_t most = 0;
    std::string log = log_of([&] { passes(t, most); });
    EXPECT_EQ(log, "verify(2)\npiece #3/4 incomplete\nverify(3)\n");
    EXPECT_LE(most, check_pass_bytes);
    EXPECT_EQ(t.pieces.present_bits(), (std::vector<bool>{true, true, false, true}));
    EXPECT_EQ(t.pieces.unannounced(), (std::vector<std::uint32_t>{0, 1, 3}));
    EXPECT_EQ(missing_pieces(t), std::set<std::uint32_t>{2});
    EXPECT_EQ(t.check.at, piece_check::phase::done);
    EXPECT_TRUE(all_views_idle(t));
    check_budget more;
    EXPECT_FALSE(check_step(t, more));
}

// With the hashing thread, the walk hands whole pieces over and the passes that follow
// settle them, every piece once: stored, corrupt, zeros written by an earlier run and a short
// last one. Nothing stays mapped.
TEST_F(background_check, theHashingThreadSettlesEveryPieceOnce) {
    // Also when the thread is stopped part way (the engine's stop): what it was handed is
    // settled by the steps after, and the passes hash the rest.
    for (const int stop_after : {-1, 3}) {
        SCOPED_TRACE(stop_after);
        constexpr std::uint32_t length = 64 * 1024;
        std::string data = content(40 * std::size_t{length} + 1000, 4);
        std::fill_n(data.begin() + 7 * length, length, '\0');
        std::string stored = data;
        stored[12 * std::size_t{length} + 3] ^= 1;
        const std::string name = "threaded" + std::to_string(stop_after);
        write_stored(name, stored);
        torrent& t = record(single_file_info(name, length, data.size(), pieces_of(data, length)));
        hash_slices_in_thread = true;
        std::string log = log_of([&] {
            start_check(t);
            for (int i = 0; i < 100000 && t.check.at != piece_check::phase::done; ++i) {
                if (i == stop_after) stop_hashing_thread();
                check_budget budget;
                if (!check_step(t, budget))
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
        hash_slices_in_thread = false;
        ASSERT_EQ(t.check.at, piece_check::phase::done);
        for (std::uint32_t i = 0; i < piece_count(t); ++i) {
            const std::string line = "verify(" + std::to_string(i) + ")\n";
            const std::size_t first = log.find(line);
            EXPECT_NE(first, std::string::npos) << i;
            EXPECT_EQ(log.find(line, first + 1), std::string::npos) << i;
        }
        EXPECT_EQ(missing_pieces(t), std::set<std::uint32_t>{12});
        EXPECT_EQ(t.pieces.present_count(), piece_count(t) - 1);
        EXPECT_TRUE(all_views_idle(t));
        check_budget more;
        EXPECT_FALSE(check_step(t, more));
    }
}

TEST_F(background_check, zerosThatStorageMadeArePresentOnlyWhereTheTorrentHoldsZeros) {
    // Storage creates the file: pieces 1 (meant to be zeros) and 2 (data) hold zeros unread;
    // piece 3, the last, is meant to be zeros too but has a size of its own.
    constexpr std::uint32_t length = 20000;
    std::string data = content(4 * length - 123, 3);
    std::fill_n(data.begin() + length, length, '\0');
    std::fill(data.begin() + 3 * length, data.end(), '\0');
    torrent& t = record(single_file_info("fresh", length, data.size(), pieces_of(data, length)));
    EXPECT_EQ(log_of([&] { check_files(t); }), "verify(0)\npiece #1/4 incomplete\n");
    std::uint64_t most = 0;
    // Piece 2 is found incomplete unread.
    EXPECT_EQ(log_of([&] { passes(t, most); }),
              "verify(1)\nverify(2)\npiece #3/4 incomplete\nverify(3)\n");
    EXPECT_EQ(t.pieces.present_bits(), (std::vector<bool>{false, true, false, true}));
    EXPECT_EQ(missing_pieces(t), (std::set<std::uint32_t>{0, 2}));
    EXPECT_EQ(log_of([&] { EXPECT_FALSE(has_piece(t, 2)); }), "");
}

TEST_F(background_check, aPieceAskedAboutWhileItIsHashedIsSettledOnce) {
    constexpr std::uint32_t length = 3 * check_slice + 77;
    const std::string data = content(2 * std::size_t{length}, 4);
    write_stored("asked", data);
    torrent& t = record(single_file_info("asked", length, data.size(), pieces_of(data, length)));
    log_of([&] { check_files(t); });
    check_budget one = untimed(0);
    log_of([&] { check_step(t, one); });
    ASSERT_TRUE(t.check.hashing);
    EXPECT_EQ(log_of([&] { EXPECT_TRUE(has_piece(t, 1)); }), "verify(1)\n");
    std::uint64_t most = 0;
    EXPECT_EQ(log_of([&] { passes(t, most); }), "");
    EXPECT_EQ(t.pieces.unannounced(), (std::vector<std::uint32_t>{0, 1}));
    EXPECT_FALSE(t.check.hashing);
    EXPECT_TRUE(all_views_idle(t));
}

TEST_F(background_check, theStartUpCheckOfManySmallFilesGoesByBoundedSteps) {
    // 3,000 one-byte files stored by an earlier run, 1,024 of them in each piece but the last;
    // file 1 is corrupt, so piece 0 is incomplete.
    constexpr std::size_t count = 3000;
    const std::string data = content(count, 2);
    std::vector<std::pair<std::string, std::uint64_t>> files;
    for (std::size_t k = 0; k < count; ++k) {
        files.emplace_back("f" + std::to_string(k), 1);
        write_stored("multi/f" + std::to_string(k), std::string(1, data[k] ^ (k == 1)));
    }
    torrent& t = record(multi_file_info(1024, files, pieces_of(data, 1024)));

    // Loading makes the check due and does nothing else.
    EXPECT_EQ(log_of([&] { start_check(t); }), "");
    EXPECT_TRUE(t.views.empty());
    EXPECT_EQ(t.check.at, piece_check::phase::file_starts);

    // One step takes a slice of at most check_slice_files files.
    check_budget one = untimed(0);
    EXPECT_EQ(log_of([&] { EXPECT_TRUE(check_step(t, one)); }), "verify(0)\n");
    EXPECT_EQ(t.check.taken, check_slice_files);
    // A slice across files is read through their descriptors: no view of each file.
    EXPECT_TRUE(t.views.empty());

    // Each piece is hashed once, whatever number of files start in it, and the torrent does
    // not keep a view of every file it read.
    std::uint64_t most = 0;
    EXPECT_EQ(log_of([&] { passes(t, most); }), "piece #1/3 incomplete\nverify(1)\nverify(2)\n");
    EXPECT_EQ(t.pieces.present_bits(), (std::vector<bool>{false, true, true}));
    EXPECT_EQ(t.check.at, piece_check::phase::done);
    EXPECT_TRUE(all_views_idle(t));
    EXPECT_TRUE(t.views.empty());
    // Every file was found on disk, and none had blocks reserved only to be read.
    ASSERT_EQ(t.file_mappings.size(), count);
    for (const file_mapping& f : t.file_mappings) {
        EXPECT_TRUE(f.looked_at && f.on_disk && !f.refused);
        EXPECT_EQ(f.reserved, nullptr);
    }
}

TEST_F(background_check, aWaitingClientEndsThePassAfterItsFirstStep) {
    constexpr std::uint32_t length = check_slice / 4 + 3;
    const std::string data = content(8 * std::size_t{length}, 6);
    write_stored("yielding", data);
    torrent& t = record(single_file_info("yielding", length, data.size(), pieces_of(data, length)));
    log_of([&] { check_files(t); });
    int asked = 0;
    for (std::uint32_t pass = 1; pass <= 7; ++pass) {
        // Only the waiting client ends the pass.
        check_budget budget = untimed();
        budget.yield = [&] { return ++asked > 0; };
        bool more = false;
        log_of([&] { more = check_step(t, budget); });
        EXPECT_EQ(more, pass < 7);
        EXPECT_EQ(t.pieces.present_count(), pass + 1);
    }
    EXPECT_EQ(asked, 7);
}

TEST_F(verification, aPieceIndexBeyondTheTorrentIsNotPresent) {
    const std::string data = content(100);
    torrent& t = record(single_file_info("small", 100, data.size(), pieces_of(data, 100)));
    EXPECT_EQ(log_of([&] { EXPECT_FALSE(has_piece(t, 1)); }), "");
    EXPECT_EQ(t.pieces.count(), 1u);
}

}  // namespace
}  // namespace kelvara
