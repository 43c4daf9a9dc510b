// libFuzzer target: arbitrary bytes as a .torrent file, through open_torrent and info_dict;
// an input that starts with "magnet:" or has 40 bytes is also opened as a source text. For a
// torrent that opens, the storage arithmetic runs for every file, and when its content is small
// (at most 1 MiB in at most 256 files) check_files and file_verified run on real storage in
// the target's own TMPDIR, whose files are removed after every input.
//
// Checked besides the sanitizers: a torrent that opens has a usable layout (check_info's
// promise): at least one piece, as many pieces as its length needs, and the pieces of each file
// within the torrent, first not after last.
//
// Records and tracker entries are never removed (open_torrent's and add_tracker's contracts),
// so each new record is emptied in place and taken out of `torrents` after its input, and its
// tracker entries emptied and taken out of `tracker_list`: only the empty objects stay behind,
// some hundred bytes for each torrent that opens. Inputs with more than 8 tracker URLs are not
// opened. A run grows by about 1 GiB in 10 minutes: scripts/fuzz runs longer ones with -fork=1.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "torrent/check.h"
#include "torrent/verify.h"

using namespace kelvara;
using namespace kelvara::fuzzing;

namespace {

constexpr std::uint64_t max_checked_length = 1 << 20;
constexpr std::size_t max_checked_files = 256;

std::string input_file;

void exercise(torrent& t) {
    const metainfo& info = info_of(t);
    const std::uint32_t n = piece_count(t);
    const std::uint64_t p = info.piece_length;
    const std::uint64_t total = total_length(t);
    if (n == 0 || p == 0 || total / p + (total % p != 0) != n) std::abort();
    if (total != info.total_length) std::abort();
    const std::size_t files = info.files.size();
    if (verbose()) {
        std::fprintf(stderr, "fuzz: name \"%s\", piece length %llu, %u pieces, %llu bytes\n",
                     info.name.c_str(), static_cast<unsigned long long>(p), n,
                     static_cast<unsigned long long>(total));
        for (const metainfo_file& f : info.files)
            std::fprintf(stderr, "fuzz:   %llu bytes, path \"/%s\"\n",
                         static_cast<unsigned long long>(f.length), f.path_text().c_str());
    }
    for (std::size_t k = 0; k < files; ++k) {
        auto [first, last] = file_pieces(t, static_cast<std::uint32_t>(k));
        if (first > last || last >= n) std::abort();
        if (piece_size(t, first) > p || piece_size(t, last) > p) std::abort();
    }
    if (total > max_checked_length || files > max_checked_files) return;
    check_files(t);
    for (std::size_t k = 0; k < files; ++k)
        (void)file_verified(t, static_cast<std::uint32_t>(k));
}

// Empties a record this input made and takes it out of the registries.
void forget(torrent& t) {
    close_storage(t);
    std::erase(torrents, &t);
    t.~torrent();
    new (&t) torrent();
}

void open_and_forget(const std::string& source) {
    const std::size_t records = torrents.size();
    try {
        torrent& t = open_torrent(source);
        if (torrents.size() == records) return;  // a torrent of an earlier input: none left
        if (!t.metadata.empty()) exercise(t);
        forget(t);
    } catch (const std::runtime_error&) {
        // Nothing is registered when opening fails.
        if (torrents.size() != records) std::abort();
    }
}

// Tracker entries are never freed either: inputs naming more trackers than this are not
// opened, so that a long run does not fill the memory with entries.
constexpr std::size_t max_trackers = 8;

std::size_t tracker_urls(std::string_view input) {
    try {
        const bvalue metainfo = bdecode(input);
        std::size_t n = metainfo.lookup("announce").text.empty() ? 0 : 1;
        for (const bvalue& tier : metainfo.lookup("announce-list").list)
            n += tier.list.size();
        return n;
    } catch (const std::runtime_error&) {
        return 0;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quiet_streams();
    const std::string& root = scratch_root("kelvara-fuzz-metainfo");
    pump_steps = {};
    // Storage goes to a directory of its own, so that the input file is never among it.
    input_file = root + "/input.torrent";
    const std::string storage = root + "/storage";
    std::filesystem::create_directories(storage);
    ::setenv("TMPDIR", storage.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (tracker_urls(input) <= max_trackers) {
        write_file(input_file, input);
        open_and_forget(input_file);
    }
    if ((input.starts_with("magnet:") &&
         std::count(input.begin(), input.end(), '&') <= static_cast<long>(max_trackers)) ||
        input.size() == 40)
        open_and_forget(std::string(input));

    // What storage created for this input.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(temp_dir(), ignored))
        std::filesystem::remove_all(entry.path(), ignored);
    return 0;
}
