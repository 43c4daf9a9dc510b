// Loading torrents from .torrent files made by real tools, from magnet links as real clients
// write them, and from bare info hashes; refusing metainfo that storage cannot lay out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/bencode.h"
#include "common/digest.h"
#include "scratch.h"
#include "torrent/torrent.h"

namespace kelvara {
namespace {

using testing::scratch_dir;

std::string pattern(std::size_t n, int seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + seed) % 251);
    return s;
}

std::vector<std::string> trackers_of(const torrent& t) {
    return t.tracker_urls;
}

class loading : public scratch_dir {
  protected:
    // mktorrent's metainfo for a file or folder under the scratch dir, plain v1, 32 KiB pieces.
    std::string make_torrent(const std::string& target, const std::string& extra = "") {
        std::string out = path(std::filesystem::path(target).filename().string() + ".torrent");
        std::string command = "mktorrent -d -l 15 -a http://127.0.0.1:61001/announce " + extra +
                              " -o '" + out + "' '" + path(target) + "' >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return out;
    }
    // The info hash as libtorrent reads it from the same file.
    std::string reference_hash(const std::string& torrent_file) {
        std::string out =
            run("/usr/bin/python3 -c 'import sys, libtorrent as lt; "
                "print(lt.torrent_info(sys.argv[1]).info_hash())' '" +
                torrent_file + "'");
        return out.substr(0, 40);
    }
    std::string write_metainfo(const std::string& name, const bvalue& metainfo) {
        write_file(name, bencode(metainfo));
        return path(name);
    }
};

bvalue text(const std::string& s) {
    return bvalue(s);
}
bvalue integer(std::int64_t v) {
    bvalue b;
    b.integer = v;
    return b;
}
bvalue dict(std::vector<bentry> entries) {
    return bvalue(std::move(entries));
}
bvalue list(std::vector<bvalue> items) {
    return bvalue(std::move(items));
}

bvalue single_info(std::int64_t length, std::int64_t piece_length, std::size_t hashes) {
    return dict({{"length", integer(length)},
                 {"name", text("x.bin")},
                 {"piece length", integer(piece_length)},
                 {"pieces", text(std::string(20 * hashes, 'h'))}});
}

TEST_F(loading, torrentFilesFromMktorrentHaveTheInfoHashLibtorrentReports) {
    // A single file whose last piece is short, and a folder with nested directories, a
    // zero-length file, a file ending exactly on a piece boundary and non-ASCII names.
    write_file("single file.bin", pattern(100000, 1));
    write_file("Album ü/a b.txt", pattern(32768, 2));
    write_file("Album ü/sub/deeper/ñ clip.mp4", pattern(50000, 3));
    write_file("Album ü/empty.dat", "");

    for (std::string target : {"single file.bin", "Album ü"}) {
        SCOPED_TRACE(target);
        std::string file = make_torrent(target);
        std::string expected = reference_hash(file);
        ASSERT_EQ(expected.size(), 40u);

        ::testing::internal::CaptureStdout();
        torrent& t = open_torrent(file);
        std::string log = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(hex_encode(t.info_hash), expected);
        EXPECT_EQ(sha1_string(t.metadata), t.info_hash);
        // The info hash as one hex dump line of 20 groups and the bytes as text (printable
        // ASCII, "." for any other), then an empty line.
        std::string dump;
        for (int i = 0; i < 20; ++i)
            dump += expected.substr(2 * i, 2) + " ";
        for (std::uint8_t byte : t.info_hash)
            dump += byte >= 0x20 && byte < 0x7f ? static_cast<char>(byte) : '.';
        EXPECT_EQ(log, dump + "\n\n");
        EXPECT_EQ(trackers_of(t), std::vector<std::string>{"http://127.0.0.1:61001/announce"});

        const metainfo& info = info_of(t);
        std::uint64_t total = target == "Album ü" ? 32768 + 50000 : 100000;
        EXPECT_EQ(piece_count(t), (total + 32767) / 32768);
        EXPECT_EQ(t.pieces.present_count(), 0);
        EXPECT_EQ(info.name, target);

        // Opening the same file again finds the record and adds no trackers.
        EXPECT_EQ(&open_torrent(file), &t);
        EXPECT_EQ(trackers_of(t).size(), 1u);
    }
}

// The info hash is that of the info dictionary's bytes as they stand in the file: values that
// decode to nothing (an empty text, list or dictionary) and keys out of order are hashed and
// kept as written, as libtorrent and the torrent's swarm know them.
TEST_F(loading, theInfoHashIsThatOfTheInfoDictionarysOwnBytes) {
    const std::string pieces(20, 'h');
    const std::string info = "d6:lengthi5e4:name5:x.bin12:piece lengthi16384e6:pieces20:" + pieces +
                             "7:privatei0e6:source0:7:x-emptyle6:x-nonedee";
    struct row {
        const char* what;
        std::string metainfo;
    } rows[] = {
        {"empty values", "d8:announce3:url4:info" + info + "e"},
        {"info first, other keys after", "d4:info" + info + "13:creation datei1e8:announce3:urle"},
    };
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string name = "raw" + std::to_string(n++) + ".torrent";
        write_file(name, r.metainfo);
        ::testing::internal::CaptureStdout();
        torrent& t = open_torrent(path(name));
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(t.metadata, info);
        EXPECT_EQ(t.info_hash, sha1_string(info));
        EXPECT_EQ(hex_encode(t.info_hash), reference_hash(path(name)));
    }
}

TEST_F(loading, announceListTakesPrecedenceInTierOrder) {
    struct row {
        const char* name;
        std::vector<bentry> keys;
        std::vector<std::string> expected;
    };
    bvalue tiers = list({list({text("A"), text("B")}), list({text("C")})});
    std::vector<row> rows = {
        {"both keys", {{"announce", text("X")}, {"announce-list", tiers}}, {"A", "B", "C"}},
        {"announce only", {{"announce", text("X")}}, {"X"}},
        {"tiers that are texts",
         {{"announce", text("X")}, {"announce-list", list({text("Y")})}},
         {}},
        {"neither", {}, {}},
    };
    int n = 0;
    for (row& r : rows) {
        SCOPED_TRACE(r.name);
        auto keys = r.keys;
        // Each metainfo gets its own info dictionary, so each makes a new record.
        keys.push_back({"info", single_info(1000 + n, 32768, 1)});
        std::string file = write_metainfo("t" + std::to_string(n++) + ".torrent", dict(keys));
        ::testing::internal::CaptureStdout();
        torrent& t = open_torrent(file);
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(trackers_of(t), r.expected);
    }
}

TEST_F(loading, magnetLinksAsClientsWriteThem) {
    const std::string hex = "c12fe1c06bba254a9dc9f519b335aa7c1367a88a";
    struct row {
        std::string link;
        std::vector<std::string> trackers;
    };
    std::vector<row> rows = {
        // Percent-encoded tracker URLs, a display name, numbered tr parameters.
        {"magnet:?xt=urn:btih:" + hex + "&dn=Big%20Buck&tr=udp%3A%2F%2Ftracker.example.org%3A6969" +
             "%2Fannounce&tr.1=http%3A%2F%2F127.0.0.1%3A61001%2Fannounce",
         {"udp://tracker.example.org:6969/announce", "http://127.0.0.1:61001/announce"}},
        {"magnet:?xt=urn:btih:" + hex + "&dn=x&tr=A&tr.1=B", {"A", "B"}},
        // A segment with two "=" splits at the last one.
        {"magnet:?xt=urn:btih:" + hex + "&tr=a=b", {"b"}},
        // The same hash in upper-case hex and in base 32.
        {"magnet:?xt=urn:btih:C12FE1C06BBA254A9DC9F519B335AA7C1367A88A", {}},
        {"magnet:?xt=urn:btih:YEX6DQDLXISUVHOJ6UM3GNNKPQJWPKEK&tr=T", {"T"}},
    };
    for (row& r : rows) {
        SCOPED_TRACE(r.link);
        ::testing::internal::CaptureStdout();
        torrent& t = open_torrent(r.link);
        std::string log = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(hex_encode(t.info_hash), hex);
        EXPECT_TRUE(t.metadata.empty());
        EXPECT_EQ(trackers_of(t), r.trackers);
        std::string expected_log = "_infohash=" + hex + "\n";
        for (auto& url : r.trackers)
            expected_log += "tracker: " + url + "\n";
        EXPECT_EQ(log, expected_log);
    }
    // Each magnet link made a record of its own; the first one is found.
    EXPECT_EQ(find_torrent(torrents.back()->info_hash), torrents[torrents.size() - rows.size()]);
}

// The error an open_torrent of `source` throws; "" when it opens.
std::string refusal(const std::string& source) {
    ::testing::internal::CaptureStdout();
    std::string error;
    try {
        open_torrent(source);
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    ::testing::internal::GetCapturedStdout();
    return error;
}

TEST_F(loading, sourcesThatAreNothingAreRefusedWithTheReasonAndRegisterNothing) {
    std::size_t before = torrents.size();
    write_file("plain.txt", "text");
    std::filesystem::create_directories(path("folder.torrent"));
    ASSERT_EQ(::mkfifo(path("pipe.torrent").c_str(), 0600), 0);
    const std::string bad_hash =
        "the info hash in the magnet link is neither 40 hexadecimal digits nor 32 base-32 "
        "characters";
    const std::string no_hash =
        "no such file, and not an info hash: a hash has 40 hexadecimal digits (0-9, a-f), this "
        "has ";
    struct row {
        std::string source, why;
    };
    std::vector<row> rows = {
        {"magnet:?xt=urn:btih:12345", bad_hash},
        {"magnet:?xt=urn:btih:", bad_hash},
        {"magnet:?xt=urn:sha1:c12fe1c06bba254a9dc9f519b335aa7c1367a88a",
         "not a BitTorrent magnet link (it must begin with \"magnet:?xt=urn:btih:\")"},
        {"magnet:?xt=urn:btih:c12fe1c06bba254a9dc9f519b335aa7c1367a88a\n",
         "a line end inside the magnet link"},
        {"no-such-file.torrent", "No such file or directory"},
        {path("missing/dir/x.torrent"), "No such file or directory"},
        {path("plain.txt/x.torrent"), "Not a directory"},
        {path("folder.torrent"), "Is a directory"},
        {path("pipe.torrent"), "not a regular file"},
        {"", "No such file or directory"},
        {"notes", "No such file or directory"},
        // No file, and letters and digits only: an info hash meant, and what one is.
        {std::string(41, 'a'), no_hash + "41 characters"},
        {"0123456789abcdef", no_hash + "16 characters"},
        {"0123456789abcdef0123456789abcdef0123456z", no_hash + "40 characters"},
    };
    for (const row& r : rows)
        EXPECT_EQ(refusal(r.source), "Failed to open " + r.source + ": " + r.why);
    EXPECT_EQ(torrents.size(), before);

    // Exactly 40 characters are a hash, digits or not.
    torrent& t = open_torrent("c12fe1c06bba254a9dc9f519b335aa7c1367a88a");
    EXPECT_EQ(hex_encode(t.info_hash), "c12fe1c06bba254a9dc9f519b335aa7c1367a88a");
    EXPECT_TRUE(trackers_of(t).empty());
}

TEST_F(loading, filesThatAreNoTorrentSayWhy) {
    // A torrent from mktorrent, cut in the middle of its piece hashes.
    write_file("clip.bin", pattern(100000, 4));
    std::string whole;
    {
        std::ifstream in(make_torrent("clip.bin"), std::ios::binary);
        whole.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_GT(whole.size(), 200u);
    // What an .mp4 file starts with: the size of its first box, then "ftyp".
    std::string mp4(
        "\0\0\0\x20"
        "ftypisom\0\0\x02\0isomiso2avc1mp41",
        32);
    mp4 += pattern(5000, 5);
    const std::string text_at = "Unexpected character: not a torrent file (bencode error at byte ";
    struct row {
        std::string name, bytes, error;
    };
    std::vector<row> rows = {
        {"empty", "", "Unexpected character: not a torrent file (the file is empty)"},
        {"mp4", mp4, text_at + "0)"},
        {"text", "hello\n", text_at + "0)"},
        {"bad byte inside", "d4:infod4:name1:x?", text_at + "17)"},
        {"cut short", whole.substr(0, whole.size() / 2),
         "Unexpected character: cut short or not a torrent file (its data ends inside a value, "
         "at byte " +
             std::to_string(whole.size() / 2) + ")"},
        {"nested too deep", "d4:info" + std::string(300, 'l'),
         "Nesting too deep: not a torrent file (lists and dictionaries more than 256 deep at "
         "byte 262)"},
        {"no dictionary", "i5e", "Unusable metainfo: missing key \"info\""},
        {"no info", "d8:announce3:urle", "Unusable metainfo: missing key \"info\""},
        {"info a text", "d4:info4:spame", "Unusable metainfo: \"info\" is not a dictionary"},
    };
    std::size_t before = torrents.size();
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string file = "bad" + std::to_string(n++) + ".torrent";
        write_file(file, r.bytes);
        EXPECT_EQ(refusal(path(file)), r.error);
    }

    // A file larger than a torrent file may be, with no value ending in its first 64 MiB; the
    // rest of it is not read.
    { std::ofstream(path("big.torrent"), std::ios::binary) << "d4:info1000000000:"; }
    std::filesystem::resize_file(path("big.torrent"), (std::uintmax_t{1} << 30));
    EXPECT_EQ(refusal(path("big.torrent")),
              "Unexpected character: not a torrent file (no bencoded value ends within its first "
              "64 MiB)");
    EXPECT_EQ(torrents.size(), before);
}

TEST_F(loading, metainfoThatStorageCannotLayOutIsRefused) {
    bvalue no_pieces = single_info(1000, 32768, 1);
    no_pieces.dict.pop_back();
    bvalue no_piece_length = single_info(1000, 32768, 1);
    no_piece_length.dict.erase(no_piece_length.dict.begin() + 2);
    bvalue no_length = single_info(1000, 32768, 1);
    no_length.dict.erase(no_length.dict.begin());
    bvalue odd_pieces = single_info(1000, 32768, 1);
    odd_pieces.dict.back().value.text += "x";
    bvalue negative_file =
        dict({{"files", list({dict({{"length", integer(-5)}, {"path", list({text("a")})}})})},
              {"name", text("n")},
              {"piece length", integer(32768)},
              {"pieces", text(std::string(20, 'h'))}});
    bvalue overflow = negative_file;
    overflow.dict[0].value =
        list({dict({{"length", integer(INT64_MAX)}, {"path", list({text("a")})}}),
              dict({{"length", integer(INT64_MAX)}, {"path", list({text("b")})}}),
              dict({{"length", integer(INT64_MAX)}, {"path", list({text("c")})}})});
    // A path of 64 folders and a file loads; one folder more is refused, whatever the file's
    // place in the list (a 30 KB torrent of 10,000 folders would make them all).
    auto deep = [&](std::size_t folders) {
        bvalue info = negative_file;
        std::vector<bvalue> path(folders, text("d"));
        path.push_back(text("f"));
        info.dict[0].value = list({dict({{"length", integer(5)}, {"path", list({text("a")})}}),
                                   dict({{"length", integer(5)}, {"path", list(path)}})});
        return info;
    };
    EXPECT_NO_THROW(check_info(deep(64)));
    struct row {
        const char* name;
        bvalue info;
        const char* error;
    } rows[] = {
        {"a path 65 folders deep", deep(65),
         "Unusable metainfo: the path of file 1 is 65 folders deep, more than 64"},
        {"a path 10,000 folders deep", deep(10000),
         "Unusable metainfo: the path of file 1 is 10000 folders deep, more than 64"},
        {"no pieces", no_pieces, "Unusable metainfo: missing key \"pieces\""},
        {"no piece length", no_piece_length, "Unusable metainfo: missing key \"piece length\""},
        {"no length", no_length, "Unusable metainfo: missing key \"length\" (or \"files\")"},
        {"piece length 0", single_info(1000, 0, 1), "Unusable metainfo: \"piece length\" is 0"},
        {"piece length beyond 32 bits", single_info(1000, std::int64_t{1} << 32, 1),
         "Unusable metainfo: \"piece length\" is 4294967296, beyond 32 bits"},
        {"pieces empty", single_info(1000, 32768, 0), "Unusable metainfo: \"pieces\" is empty"},
        {"pieces not a multiple of 20", odd_pieces,
         "Unusable metainfo: \"pieces\" is 21 bytes long, not a multiple of 20"},
        {"negative length", negative_file, "Unusable metainfo: negative file length"},
        {"lengths overflow", overflow, "Unusable metainfo: file lengths overflow"},
        {"too few hashes", single_info(100000, 32768, 3),
         "Unusable metainfo: 3 piece hashes for 4 pieces"},
    };
    std::size_t before = torrents.size();
    int n = 0;
    for (row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string file =
            write_metainfo("bad" + std::to_string(n++) + ".torrent", dict({{"info", r.info}}));
        EXPECT_EQ(refusal(file), r.error);
    }
    EXPECT_EQ(torrents.size(), before);
    // Nothing was created beside the metainfo files.
    for (auto& entry : std::filesystem::directory_iterator(root))
        EXPECT_TRUE(entry.path().string().ends_with(".torrent")) << entry.path();
}

}  // namespace
}  // namespace kelvara
