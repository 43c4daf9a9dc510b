#include "torrent/selection.h"

#include <algorithm>

#include "torrent/storage.h"

namespace kelvara {

namespace {

// The number of files once the metadata is known, else none.
std::size_t known_files(const torrent& t) {
    return t.pieces.count() == 0 ? 0 : t.info.files.size();
}

// Drops what lies past the last file, once the count is known.
void trim(torrent& t) {
    const std::size_t n = known_files(t);
    if (n == 0) return;
    file_choice& c = t.choice;
    c.others.erase(
        c.others.lower_bound(static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX))),
        c.others.end());
}

// Builds the wanted bit of every piece after the choice or the metadata changed.
void refresh(torrent& t) {
    file_choice& c = t.choice;
    const std::uint32_t n = piece_count(t);
    if (!c.stale && c.pieces.size() == n) return;
    trim(t);
    c.stale = false;
    c.pieces.assign(n, false);
    c.wanted_pieces = 0;
    if (n == 0) return;
    const metainfo& info = t.info;
    const std::uint64_t p = info.piece_length;
    for (std::uint32_t k = 0; k < info.files.size(); ++k) {
        const metainfo_file& f = info.files[k];
        if (f.length == 0 || !file_wanted(t, k)) continue;
        const std::uint64_t first = f.offset / p;
        const std::uint64_t last = std::min<std::uint64_t>((f.offset + f.length - 1) / p, n - 1);
        for (std::uint64_t i = first; i <= last; ++i)
            c.pieces[i] = true;
    }
    c.wanted_pieces =
        static_cast<std::uint32_t>(std::count(c.pieces.begin(), c.pieces.end(), true));
}

}  // namespace

bool file_wanted(const torrent& t, std::uint32_t file) {
    const std::size_t n = known_files(t);
    if (n != 0 && file >= n) return false;
    return t.choice.rest_wanted != t.choice.others.contains(file);
}

void set_file_wanted(torrent& t, std::uint32_t file, bool wanted) {
    const std::size_t n = known_files(t);
    if (n != 0 && file >= n) return;
    const bool was = file_wanted(t, file);
    file_choice& c = t.choice;
    if (wanted == c.rest_wanted)
        c.others.erase(file);
    else
        c.others.insert(file);
    c.stale = true;
    if (wanted && !was) storage_file_wanted(t, file);
}

bool choose_files(torrent& t, const std::vector<std::uint32_t>& files, std::string& reason) {
    const std::size_t n = known_files(t);
    for (std::uint32_t k : files) {
        if (n != 0 && k >= n) {
            reason = "no file " + std::to_string(k) + ": the torrent has " + std::to_string(n) +
                     (n == 1 ? " file" : " files") + " (0 to " + std::to_string(n - 1) + ")";
            return false;
        }
    }
    std::vector<std::uint32_t> added;
    for (std::uint32_t k : files)
        if (!file_wanted(t, k)) added.push_back(k);
    file_choice& c = t.choice;
    c.rest_wanted = false;
    c.others = std::set<std::uint32_t>(files.begin(), files.end());
    c.stale = true;
    for (std::uint32_t k : added)
        storage_file_wanted(t, k);
    return true;
}

bool choice_made(const torrent& t) {
    const std::size_t n = known_files(t);
    const file_choice& c = t.choice;
    if (n == 0) return !c.rest_wanted || !c.others.empty();
    if (c.rest_wanted) return !c.others.empty();
    // Every file listed as wanted is no choice at all.
    return c.others.size() < n;
}

bool piece_wanted(torrent& t, std::uint32_t piece) {
    if (t.choice.rest_wanted && t.choice.others.empty()) return true;
    refresh(t);
    return piece < t.choice.pieces.size() && t.choice.pieces[piece];
}

std::uint32_t wanted_piece_count(torrent& t) {
    if (t.choice.rest_wanted && t.choice.others.empty()) return piece_count(t);
    refresh(t);
    return t.choice.wanted_pieces;
}

bool wanted_complete(torrent& t) {
    const std::uint32_t n = piece_count(t);
    if (n == 0) return false;
    if (t.pieces.complete()) return true;
    if (!choice_made(t)) return false;
    refresh(t);
    for (std::uint32_t i = 0; i < n; ++i)
        if (t.choice.pieces[i] && !t.pieces.present(i)) return false;
    return true;
}

}  // namespace kelvara
