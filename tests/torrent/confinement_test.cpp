// Storage touches nothing that is not its own: everything lies below the private root in
// TMPDIR, nothing is opened through a symbolic link, nothing on disk is cut, a root that is a
// link or another user's stores nothing; and any number of files shares a bounded pool of
// descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "common/bencode.h"
#include "common/digest.h"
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

struct entry {
    std::vector<std::string> path;  // empty: a single-file torrent
    std::string bytes;
};

// A torrent of these files with the right piece hashes.
std::string info_of(const std::string& name, std::uint32_t piece_length,
                    const std::vector<entry>& files) {
    std::string all;
    std::vector<bvalue> list;
    for (const entry& f : files) {
        all += f.bytes;
        list.emplace_back(
            std::vector<bentry>{{"length", integer(static_cast<std::int64_t>(f.bytes.size()))},
                                {"path", std::vector<bvalue>(f.path.begin(), f.path.end())}});
    }
    std::string pieces;
    for (std::size_t at = 0; at < all.size(); at += piece_length) {
        const digest d = sha1_string(std::string_view(all).substr(at, piece_length));
        pieces.append(reinterpret_cast<const char*>(d.data()), d.size());
    }
    std::vector<bentry> info{
        {"name", name}, {"piece length", integer(piece_length)}, {"pieces", pieces}};
    if (files.size() == 1 && files[0].path.empty()) {
        info.insert(info.begin(), {"length", integer(static_cast<std::int64_t>(all.size()))});
    } else {
        info.insert(info.begin(), {"files", list});
    }
    return bencode(info);
}

// Everything below `dir`, links not followed: path -> kind and size, content digest or target.
std::map<std::string, std::string> listing(const fs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(dir, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        const fs::path p = it->path();
        std::string what;
        if (fs::is_symlink(fs::symlink_status(p))) {
            what = "link to " + fs::read_symlink(p).string();
        } else if (fs::is_directory(p)) {
            what = "folder";
        } else {
            std::ifstream in(p, std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            what = std::to_string(bytes.str().size()) + " " + hex_encode(sha1_string(bytes.str()));
        }
        struct stat st {};
        ::lstat(p.c_str(), &st);
        out[fs::relative(p, dir).string()] = what + " mode " + std::to_string(st.st_mode & 07777);
    }
    return out;
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

class confinement : public testing::records_dir {
  protected:
    // Stores the whole content as peers do (the start-up check first), piece by piece; returns
    // what storage said on the standard error stream.
    std::string download(torrent& t, const std::string& content) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        check_files(t);
        const auto p = info_of(t).piece_length;
        for (std::uint32_t i = 0; i < piece_count(t); ++i) {
            if (!piece_storable(t, i)) continue;
            const std::uint64_t at = std::uint64_t{i} * p;
            note_written(t, at, piece_size(t, i));
            std::vector<chunk> chunks = map_range(t, at, piece_size(t, i));
            std::uint64_t length = 0;
            for (const chunk& c : chunks)
                length += c.length;
            release(t, chunks);
            if (length == piece_size(t, i))
                write_range(t, at, reinterpret_cast<const std::uint8_t*>(content.data() + at),
                            piece_size(t, i));
            t.pieces.recheck(i);
            has_piece(t, i);
        }
        ::testing::internal::GetCapturedStdout();
        return ::testing::internal::GetCapturedStderr();
    }

    static std::string join(const std::vector<entry>& files) {
        std::string all;
        for (const entry& f : files)
            all += f.bytes;
        return all;
    }
};

TEST_F(confinement, plantedFilesAndLinksAreNeverCutOrFollowedAndTheOtherFilesDownload) {
    // Outside the storage root: files of the user's in TMPDIR (as in the shared /tmp) and a
    // folder that links lead to.
    write_file("victim.txt", std::string(1000, 'v'));
    write_file("victimdir/keep.txt", std::string(1000, 'k'));
    write_file("outside/secret.txt", std::string(1000, 's'));
    write_file("outside/dir/keep.txt", std::string(100, 'd'));
    // In the storage root: a link to a file outside, a link to a folder outside (as a
    // torrent's root and as a folder inside one), a dangling link, and a longer file.
    const std::string& store = make_store();
    fs::create_symlink(path("outside/secret.txt"), store + "/flink");
    fs::create_symlink(path("outside/dir"), store + "/link");
    fs::create_directory(store + "/album");
    fs::create_symlink(path("outside/dir"), store + "/album/sub");
    fs::create_symlink(path("outside/none"), store + "/album/dangling");
    write_stored("album/long.bin", std::string(1500, 'L'));
    write_stored("album/full.txt", "12345");
    const auto before = listing(root);

    // Files fill whole pieces, so that a refused one leaves its neighbours storable.
    const std::vector<entry> album = {{{"first.bin"}, std::string(3000, '1')},
                                      {{"sub", "x.bin"}, std::string(2000, 'x')},
                                      {{"dangling"}, std::string(1000, 'n')},
                                      {{"long.bin"}, std::string(1000, 'l')},
                                      {{"good.bin"}, std::string(4000, 'g')},
                                      // Empty: made with their folders, or left as they are.
                                      {{"nested", "deeper", "empty.txt"}, ""},
                                      {{"full.txt"}, ""}};
    const std::string link = ": a symbolic link, never followed\n";
    struct row {
        std::string name;
        std::vector<entry> files;
        std::string refusals;
    } rows[] = {
        {"victim.txt", {{{}, "0123456789"}}, ""},
        {"victimdir", {{{"keep.txt"}, "short"}}, ""},
        {"flink", {{{}, "abc"}}, "storage: refused " + store + "/flink" + link},
        {"link",
         {{{"new.txt"}, "new"}},
         "storage: refused " + store + "/link/new.txt: " + store +
             "/link is a symbolic link, never followed\n"},
        {"album", album,
         "storage: refused " + store +
             "/album/full.txt: 5 bytes on disk, longer than the torrent's 0; left as it is\n"
             "storage: refused " +
             store + "/album/sub/x.bin: " + store +
             "/album/sub is a symbolic link, never followed\n"
             "storage: refused " +
             store + "/album/dangling" + link + "storage: refused " + store +
             "/album/long.bin: 1500 bytes on disk, longer than the torrent's 1000; left as it "
             "is\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        torrent& t = record(info_of(r.name, 1000, r.files));
        EXPECT_EQ(download(t, join(r.files)), r.refusals);
        // The files beside the refused ones are complete and present.
        for (std::uint32_t k = 0; k < r.files.size(); ++k) {
            std::string where = store + "/" + r.name;
            for (const std::string& e : r.files[k].path)
                where += "/" + e;
            if (!t.file_mappings.at(k).refused) {
                EXPECT_EQ(read_all(where), r.files[k].bytes);
            }
        }
    }
    // Nothing outside the root changed, nor anything planted in it; what is new is storage's.
    auto after = listing(root);
    const std::string own = fs::path(store).filename().string() + "/";
    for (const std::string made :
         {"victim.txt", "victimdir", "victimdir/keep.txt", "album/first.bin", "album/good.bin",
          "album/nested", "album/nested/deeper", "album/nested/deeper/empty.txt"})
        EXPECT_EQ(after.erase(own + made), 1u) << made;
    EXPECT_EQ(after, before);
}

TEST_F(confinement, aPathThatRepeatsOrRunsThroughAnEarlierFilesIsRefusedAndNeverCounted) {
    // Every file is one piece of its own (or empty). Storage takes path elements byte for byte,
    // so "A" and "a" are two files (the scratch file system tells case apart).
    const std::string head = "storage: refused path of file ";
    struct row {
        std::string name;
        std::vector<entry> files;
        std::string refusals;
    } rows[] = {
        {"twice", {{{"a"}, "1111"}, {{"a"}, "2222"}}, head + "1: the same as file 0's\n"},
        {"through", {{{"a"}, "1111"}, {{"a", "b"}, "2222"}}, head + "1: it runs through file 0\n"},
        {"folder", {{{"a", "b"}, "1111"}, {{"a"}, "2222"}}, head + "1: a folder of file 0\n"},
        {"chain",
         {{{"d", "a"}, "1111"},
          {{"d", "a", "b"}, "2222"},
          {{"d", "a", "b"}, "3333"},
          {{"d", "c"}, "4444"}},
         head + "1: it runs through file 0\n" + head + "2: it runs through file 0\n"},
        {"empty first",
         {{{"e"}, ""}, {{"e"}, "2222"}, {{"f"}, "3333"}, {{"f", "g"}, ""}},
         head + "3: it runs through file 2\n" + head + "1: the same as file 0's\n"},
        {"apart",
         {{{"A"}, "1111"}, {{"a"}, "2222"}, {{"d", "x"}, "3333"}, {{"d", "y"}, "4444"}},
         ""},
        // A file refused for its name takes no place.
        {"refused first",
         {{{"x", ".."}, "1111"}, {{"x"}, "2222"}},
         "storage: refused path element for file 0\n"},
    };
    const std::string& store = make_store();
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        torrent& t = record(info_of(r.name, 4, r.files));
        EXPECT_EQ(download(t, join(r.files)), r.refusals);
        std::uint64_t at = 0;
        for (std::uint32_t k = 0; k < r.files.size(); ++k) {
            const bool refused = t.file_mappings.at(k).refused;
            const std::uint64_t piece = at / 4;
            at += r.files[k].bytes.size();
            if (r.files[k].bytes.empty()) continue;
            // A refused file's piece is never counted, whatever its place on disk holds.
            EXPECT_EQ(t.pieces.present(static_cast<std::uint32_t>(piece)), !refused)
                << "file " << k;
            if (refused) continue;
            std::string where = store + "/" + r.name;
            for (const std::string& e : r.files[k].path)
                where += "/" + e;
            EXPECT_EQ(read_all(where), r.files[k].bytes) << "file " << k;
        }
    }
}

TEST_F(confinement, aFileThatCannotBeMadeForNowWaitsAndIsTriedAgain) {
    // No descriptor left is a cause that passes, as a full disk is: the file waits, its pieces
    // are not stored meanwhile, and it is made when a range next reaches it or when the wait's
    // next try comes.
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers' own checks need descriptors (a pipe to probe memory): without any, they
    // fail. The tmpfs that fills (faults_storage_recovers) shows the same under them.
    GTEST_SKIP() << "no descriptors left is beyond what the sanitizers survive";
#endif
    const std::vector<entry> files = {{{"a.bin"}, std::string(100, 'a')},
                                      {{"b.bin"}, std::string(100, 'b')},
                                      {{"c.bin"}, std::string(100, 'c')}};
    torrent& t = record(info_of("later", 100, files));
    const std::string& store = make_store();
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Map a range with every descriptor taken (the lowest free one is above the limit).
    auto starved = [&](std::uint64_t offset) {
        const int lowest = ::dup(0);
        ::close(lowest);
        rlimit tight = saved;
        tight.rlim_cur = static_cast<rlim_t>(lowest);
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        std::vector<chunk> chunks = map_range(t, offset, 100);
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
        const bool none = chunks.empty();
        release(t, chunks);
        return none;
    };
    const std::string waits = ": Too many open files; waiting, tried again every 3 seconds";
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(starved(100));
    EXPECT_TRUE(starved(100));  // told once
    EXPECT_FALSE(t.file_mappings.at(1).refused);
    EXPECT_FALSE(piece_storable(t, 1));
    EXPECT_TRUE(piece_storable(t, 0));
    EXPECT_EQ(storage_words(t), "cannot open " + store + "/later/b.bin: " + store + waits);
    EXPECT_EQ(t.storage_refusal, "");
    // When a range reaches it again, it is tried at once.
    std::vector<chunk> again = map_range(t, 100, 100);
    EXPECT_EQ(again.size(), 1u);
    release(t, again);
    EXPECT_TRUE(piece_storable(t, 1));
    EXPECT_EQ(storage_words(t), "");

    EXPECT_TRUE(starved(200));
    retry_storage(t);  // not due yet
    EXPECT_FALSE(piece_storable(t, 2));
    t.storage_retry_at = 0;  // as if the seconds had passed
    retry_storage(t);
    EXPECT_TRUE(piece_storable(t, 2));
    EXPECT_TRUE(fs::exists(store + "/later/c.bin"));
    EXPECT_EQ(storage_words(t), "");
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "storage: cannot open " + store + "/later/b.bin: " + store + waits + "\n" +
                  "storage: " + store + "/later/b.bin can be stored again\n" +
                  "storage: cannot open " + store + "/later/c.bin: " + store + waits + "\n" +
                  "storage: " + store + "/later/c.bin can be stored again\n");
}

TEST_F(confinement, aRootThatIsALinkOrAnotherUsersStoresNothingAtAll) {
    write_file("outside/keep.txt", std::string(100, 'k'));
    const std::vector<entry> files = {{{"a.bin"}, std::string(1500, 'a')},
                                      {{"b.bin"}, std::string(700, 'b')}};
    struct row {
        std::string why;
        std::function<bool()> plant;  // false: cannot be arranged here
    } rows[] = {
        {"a symbolic link",
         [&] {
             fs::create_symlink(path("outside"), storage_root);
             return true;
         }},
        {"it belongs to another user",
         [&] {
             if (::geteuid() != 0) return false;  // only root can give a folder away
             make_store();
             return ::chown(storage_root.c_str(), 65534, 65534) == 0;
         }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.why);
        fs::remove_all(storage_root);
        if (!r.plant()) continue;
        const auto before = listing(root);
        torrent& t = record(info_of("set", 1000, files));
        EXPECT_EQ(download(t, join(files)),
                  "storage: refused " + storage_root + ": " + r.why + "; nothing is stored\n");
        for (std::uint32_t i = 0; i < piece_count(t); ++i)
            EXPECT_FALSE(piece_storable(t, i));
        EXPECT_TRUE(map_range(t, 0, 2200).empty());
        EXPECT_EQ(listing(root), before);
    }
    fs::remove_all(storage_root);
}

TEST_F(confinement, theRootIsMadePrivateWhenAFileIsFirstWritten) {
    torrent& t = record(info_of("one.bin", 1000, {{{}, std::string(10, 'x')}}));
    ::testing::internal::CaptureStdout();
    check_files(t);
    EXPECT_FALSE(fs::exists(storage_root));  // a check makes nothing
    auto chunks = map_range(t, 0, 10);
    release(t, chunks);
    ::testing::internal::GetCapturedStdout();
    struct stat st {};
    ASSERT_EQ(::lstat(storage_root.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // One of ours that others may enter is made private.
    close_storage(t);
    ASSERT_EQ(::chmod(storage_root.c_str(), 0755), 0);
    torrent& again = record(info_of("two.bin", 1000, {{{}, std::string(10, 'y')}}));
    ::testing::internal::CaptureStdout();
    chunks = map_range(again, 0, 10);
    release(again, chunks);
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(::lstat(storage_root.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A TMPDIR that does not exist yet ($HOME/Videos on a machine without it) is made with its
// missing parents, each private, at the look a load takes; folders that were there keep their
// mode, and the torrent stores in it. Where no root can be had, the words say why.
TEST_F(confinement, aMissingTmpdirIsMadeWithItsParentsAndARootThatCannotBeHadIsToldInWords) {
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    const std::string tmpdir = root + "/home/Videos";
    setenv("TMPDIR", tmpdir.c_str(), 1);
    const std::string made_root = tmpdir + "/kelvara-" + std::to_string(::geteuid());
    EXPECT_EQ(storage_root_refusal(), "");
    for (const std::string& folder : {root + "/home", tmpdir, made_root}) {
        struct stat st {};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
    struct stat st {};
    ASSERT_EQ(::stat(root.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    torrent& t = record(info_of("film.bin", 1000, {{{}, std::string(10, 'f')}}));
    ::testing::internal::CaptureStdout();
    auto chunks = map_range(t, 0, 10);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(chunks.size(), 1u);
    release(t, chunks);
    close_storage(t);
    EXPECT_TRUE(fs::is_regular_file(made_root + "/film.bin"));

    // A file where a folder should be, and a root that is a link.
    write_file("plain", "x");
    setenv("TMPDIR", path("plain/sub").c_str(), 1);
    const std::string under_file = path("plain/sub/kelvara-") + std::to_string(::geteuid());
    EXPECT_EQ(storage_root_refusal(),
              "cannot create directory " + under_file + ": Not a directory; nothing is stored");
    setenv("TMPDIR", root.c_str(), 1);
    fs::create_symlink(path("outside"), storage_root);
    EXPECT_EQ(storage_root_refusal(),
              "refused " + storage_root + ": a symbolic link; nothing is stored");
}

// The number of descriptors this process has open.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

TEST_F(confinement, anyNumberOfFilesSharesABoundedPoolAndHeldViewsOutliveTheirDescriptor) {
    // 600 files under a limit that leaves room for the pool and a few sockets, no more.
    constexpr std::uint32_t count = 600;
    std::vector<entry> files;
    for (std::uint32_t k = 0; k < count; ++k)
        files.push_back({{"d" + std::to_string(k % 7), "f" + std::to_string(k)},
                         std::string(300 + k % 5, static_cast<char>('A' + k % 26))});
    const std::string all = join(files);
    torrent& t = record(info_of("many", 1024, files));
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit tight = old;
    tight.rlim_cur = open_descriptors() + max_open_storage_files + 16;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);

    ::testing::internal::CaptureStdout();
    std::vector<chunk> first = map_range(t, 0, 10);  // held while all the others are opened
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(download(t, all), "");
    EXPECT_LE(open_storage_files(), max_open_storage_files);
    // A socket still finds a descriptor.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(s, 0);
    if (s >= 0) ::close(s);
    // The held view still reads and writes file 0, whose descriptor went long ago.
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(first[0].data), 10), all.substr(0, 10));
    first[0].data[0] = 'z';
    release(t, first);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);

    for (std::uint32_t i = 0; i < piece_count(t); ++i)
        EXPECT_TRUE(t.pieces.present(i)) << "piece " << i;
    const auto stored_file = [&](std::uint32_t k) {
        return stored_path("many/d" + std::to_string(k % 7) + "/f" + std::to_string(k));
    };
    EXPECT_EQ(read_all(stored_file(0)), "z" + files[0].bytes.substr(1));
    for (std::uint32_t k = 1; k < count; ++k)
        ASSERT_EQ(read_all(stored_file(k)), files[k].bytes) << k;

    // A file replaced while its descriptor was closed is not taken for the one it was.
    fs::remove(stored_file(0));
    write_stored("many/d0/f0", files[0].bytes);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(write_range(t, 0, reinterpret_cast<const std::uint8_t*>("zz"), 2));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "storage: refused " + stored_file(0) + ": it is no longer the file it was\n");
    EXPECT_EQ(read_all(stored_file(0)), files[0].bytes);
}

}  // namespace
}  // namespace kelvara
