// The choice of files: kept before the metadata, files not chosen never made, the bytes of
// the pieces they share with chosen files kept in the torrent's part files, moved into the
// file once it is chosen, and a file already on disk left as it is when dropped.
#include "torrent/selection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/bencode.h"
#include "scratch.h"
#include "torrent/check.h"
#include "torrent/storage.h"
#include "torrent/verify.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;

bvalue integer(std::int64_t n) {
    bvalue v;
    v.integer = n;
    return v;
}

// Content that is nowhere zero, so that no piece of it looks unwritten.
std::string content(std::size_t length, char salt) {
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>(1 + (i * 7 + salt) % 250);
    return bytes;
}

constexpr std::uint32_t piece_length = 256;

// Three files of 1000 bytes, "a", "b" and "c", in pieces of 256 bytes: a is pieces 0-3, b 3-7
// and c 7-11; pieces 3 and 7 are shared.
class selection : public testing::records_dir {
  protected:
    void SetUp() override {
        records_dir::SetUp();
        for (char salt : {'a', 'b', 'c'})
            space_ += content(1000, salt);
        std::string pieces;
        for (std::size_t at = 0; at < space_.size(); at += piece_length) {
            const digest d = sha1_string(std::string_view(space_).substr(at, piece_length));
            pieces.append(d.begin(), d.end());
        }
        std::vector<bvalue> list;
        for (const std::string name : {"a", "b", "c"})
            list.emplace_back(std::vector<bentry>{{"length", integer(1000)},
                                                  {"path", std::vector<bvalue>{name}}});
        metadata_ = bencode(std::vector<bentry>{{"files", list},
                                                {"name", std::string("pack")},
                                                {"piece length", integer(piece_length)},
                                                {"pieces", pieces}});
    }

    torrent& pack(const std::vector<std::uint32_t>& chosen) {
        torrent& t = record(metadata_);
        std::string reason;
        EXPECT_TRUE(choose_files(t, chosen, reason)) << reason;
        return t;
    }

    // Piece i as a peer delivers it: written through storage, then hashed.
    void receive(torrent& t, std::uint32_t i) {
        const std::uint64_t at = std::uint64_t{i} * piece_length;
        const std::uint32_t size = piece_size(t, i);
        note_written(t, at, size);
        std::vector<chunk> reserved = map_range(t, at, size);  // made and reserved, as peers do
        release(t, reserved);
        ASSERT_TRUE(
            write_range(t, at, reinterpret_cast<const std::uint8_t*>(space_.data() + at), size));
        t.pieces.recheck(i);
    }

    std::string on_disk(const std::string& name) const {
        std::ifstream in(stored_path("pack/" + name), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }
    std::string part(const torrent& t, std::uint32_t k) const {
        return stored_path(":parts/" + hex_encode(t.info_hash) + "/" + std::to_string(k));
    }

    std::string space_, metadata_;
};

TEST_F(selection, aChoiceIsKeptBeforeTheMetadataAndIndexesPastTheLastFileAreRefusedOnceKnown) {
    records_.push_back(std::make_unique<torrent>());
    torrent& t = *records_.back();
    std::string reason;
    EXPECT_TRUE(file_wanted(t, 5));
    EXPECT_TRUE(choose_files(t, {1, 7}, reason));
    set_file_wanted(t, 2, true);
    set_file_wanted(t, 1, false);
    EXPECT_TRUE(choice_made(t));
    t.metadata = metadata_;
    info_of(t);
    EXPECT_FALSE(file_wanted(t, 0));
    EXPECT_FALSE(file_wanted(t, 1));
    EXPECT_TRUE(file_wanted(t, 2));
    EXPECT_FALSE(file_wanted(t, 7));  // past the last file: nothing
    const std::vector<bool> wanted{false, false, false, false, false, false,
                                   false, true,  true,  true,  true,  true};
    for (std::uint32_t i = 0; i < piece_count(t); ++i)
        EXPECT_EQ(piece_wanted(t, i), wanted[i]) << "piece " << i;
    EXPECT_EQ(wanted_piece_count(t), 5u);

    EXPECT_FALSE(choose_files(t, {0, 3}, reason));
    EXPECT_EQ(reason, "no file 3: the torrent has 3 files (0 to 2)");
    EXPECT_TRUE(file_wanted(t, 2));  // a refused choice changes nothing
    set_file_wanted(t, 3, true);     // ignored
    EXPECT_FALSE(file_wanted(t, 3));
    // Every file chosen is no choice at all.
    EXPECT_TRUE(choose_files(t, {0, 1, 2}, reason));
    EXPECT_FALSE(choice_made(t));
    EXPECT_TRUE(piece_wanted(t, 0));
}

TEST_F(selection, filesNotChosenAreNeverMadeAndTheirSharedBytesVerifyFromPartFiles) {
    torrent& t = pack({1});
    check_files(t);
    for (std::uint32_t i = 3; i <= 7; ++i)
        receive(t, i);
    for (std::uint32_t i = 3; i <= 7; ++i)
        EXPECT_TRUE(has_piece(t, i)) << "piece " << i;
    EXPECT_TRUE(wanted_complete(t));
    EXPECT_FALSE(t.pieces.complete());
    EXPECT_FALSE(fs::exists(stored_path("pack/a")));
    EXPECT_FALSE(fs::exists(stored_path("pack/c")));
    EXPECT_EQ(on_disk("b"), space_.substr(1000, 1000));
    EXPECT_TRUE(fs::exists(part(t, 0)));
    EXPECT_TRUE(fs::exists(part(t, 2)));
    // A shared piece is served to peers from both files.
    std::vector<chunk> chunks = map_range(t, 3 * piece_length, piece_length);
    std::string served;
    for (const chunk& c : chunks)
        served.append(reinterpret_cast<const char*>(c.data), c.length);
    release(t, chunks);
    EXPECT_EQ(served, space_.substr(3 * piece_length, piece_length));

    // A later run with the same choice finds them there.
    close_storage(t);
    torrent& again = pack({1});
    check_files(again);
    for (std::uint32_t i = 0; i < piece_count(again); ++i)
        EXPECT_EQ(has_piece(again, i), i >= 3 && i <= 7) << "piece " << i;
    EXPECT_FALSE(fs::exists(stored_path("pack/a")));

    // A run that wants a too: its bytes move from the part file into it.
    close_storage(again);
    torrent& more = pack({0, 1});
    check_files(more);
    for (std::uint32_t i = 0; i < piece_count(more); ++i)
        EXPECT_EQ(has_piece(more, i), i >= 3 && i <= 7) << "piece " << i;
    EXPECT_EQ(on_disk("a").substr(768), space_.substr(768, 232));
    EXPECT_FALSE(fs::exists(part(more, 0)));
    EXPECT_TRUE(fs::exists(part(more, 2)));
}

TEST_F(selection, aFileChosenLaterTakesItsBytesFromThePartFileWhileHeldChunksStayValid) {
    torrent& t = pack({1});
    check_files(t);
    receive(t, 3);
    ASSERT_TRUE(has_piece(t, 3));
    std::vector<chunk> held = map_range(t, 3 * piece_length, piece_length);
    set_file_wanted(t, 0, true);
    EXPECT_EQ(on_disk("a").substr(768), space_.substr(768, 232));
    EXPECT_EQ(on_disk("a").size(), 1000u);
    EXPECT_FALSE(fs::exists(part(t, 0)));
    // The chunk handed out before still reads the piece; new ones come from the file itself.
    std::string served;
    for (const chunk& c : held)
        served.append(reinterpret_cast<const char*>(c.data), c.length);
    EXPECT_EQ(served, space_.substr(768, 256));
    release(t, held);
    EXPECT_TRUE(piece_wanted(t, 0));
    for (std::uint32_t i = 0; i < 3; ++i)
        receive(t, i);
    // Hashed again from the file itself.
    t.pieces.settle(3, false);
    t.pieces.recheck(3);
    for (std::uint32_t i = 0; i <= 3; ++i)
        EXPECT_TRUE(has_piece(t, i)) << "piece " << i;
    EXPECT_EQ(on_disk("a"), space_.substr(0, 1000));
}

TEST_F(selection, aFileDroppedOnDiskIsLeftAsItIsAndNoLongerFetched) {
    torrent& t = pack({0, 1, 2});
    check_files(t);
    for (std::uint32_t i = 6; i < piece_count(t); ++i)
        receive(t, i);
    set_file_wanted(t, 2, false);
    EXPECT_EQ(on_disk("c"), space_.substr(2000));
    EXPECT_TRUE(piece_wanted(t, 7));
    EXPECT_FALSE(piece_wanted(t, 8));
    // Its shared piece is still written into it, not into a part file.
    t.pieces.settle(7, false);
    receive(t, 7);
    EXPECT_TRUE(has_piece(t, 7));
    EXPECT_FALSE(fs::exists(part(t, 2)));
    EXPECT_EQ(on_disk("c"), space_.substr(2000));
}

}  // namespace
}  // namespace kelvara
