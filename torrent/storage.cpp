// The torrent's byte space as memory-mapped files under the temporary directory.
#include "torrent/storage.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <iostream>
#include <string_view>

#include "torrent/mapped_file.h"

namespace kelvara {

namespace {

// Large ranges given back (pieces hashed or streamed) keep their pages in this process's page
// tables while they are among the last `recent_budget` bytes of such ranges; older ones are
// dropped from them (the file keeps the pages, and a later read maps them again). So resident
// memory does not grow by the whole reach of the cached views, while a range that is read
// again and again (many clients reading one part of a file) is not mapped anew each time.
// Block-sized ranges are left alone: the call would cost more than it saves.
constexpr std::uint32_t forget_from = 256 * 1024;
constexpr std::uint64_t recent_budget = 1 << 20;

struct recent_range {
    std::uint8_t* data;
    std::uint32_t length;
};
std::deque<recent_range> recent;  // oldest first
std::uint64_t recent_bytes = 0;

// Whether the range still lies inside a mapped view: its view may have been unmapped since,
// and its addresses taken by other memory, which must not be touched.
bool still_mapped(const recent_range& r) {
    for (const torrent* t : torrents)
        for (const view& w : t->views)
            if (w.base <= r.data && r.data + r.length <= w.base + w.size) return true;
    return false;
}

void note_read(const chunk& c) {
    auto same = std::find_if(recent.begin(), recent.end(), [&](const recent_range& r) {
        return r.data == c.data && r.length == c.length;
    });
    if (same != recent.end()) {
        recent_bytes -= same->length;
        recent.erase(same);
    }
    recent.push_back({c.data, c.length});
    recent_bytes += c.length;
    while (recent_bytes > recent_budget) {
        const recent_range old = recent.front();
        recent.pop_front();
        recent_bytes -= old.length;
        if (still_mapped(old)) forget_pages(old.data, old.length);
    }
}

// A view's size is a 32-bit count: no view reaches beyond the largest aligned size below 4 GiB.
std::uint64_t max_view_size(std::uint64_t granularity) {
    return UINT32_MAX / granularity * granularity;
}

std::uint64_t round_up(std::uint64_t x, std::uint64_t granularity) {
    return (x + granularity - 1) / granularity * granularity;
}

// The storage file list: info["files"], or for a single-file torrent one entry of
// info["length"] bytes with no path elements.
class file_list {
  public:
    explicit file_list(const bvalue& info)
        : info_(info), files_(info.lookup("files").list), multi_(info.has("files")) {}

    bool multi() const { return multi_; }
    std::size_t count() const { return multi_ ? files_.size() : 1; }
    std::uint64_t length(std::size_t k) const {
        const bvalue& entry = multi_ ? files_[k] : info_;
        return static_cast<std::uint64_t>(entry.lookup("length").integer);
    }
    const std::vector<bvalue>& path(std::size_t k) const {
        return multi_ ? files_[k].lookup("path").list : no_elements_;
    }
    const std::string& name() const { return info_.lookup("name").text; }

  private:
    const bvalue& info_;
    const std::vector<bvalue>& files_;
    bool multi_;
    const std::vector<bvalue> no_elements_;
};

// One name per element: anything that could step out of the torrent's root, or name the
// root itself, is refused.
bool single_element(std::string_view e) {
    constexpr std::string_view forbidden("/\\:\0", 4);
    return !e.empty() && e != "." && e != ".." && e.find_first_of(forbidden) == e.npos;
}

bool allowed_path(const file_list& files, std::size_t k) {
    if (!single_element(files.name())) return false;
    const std::vector<bvalue>& elements = files.path(k);
    // A file of a multi-file torrent needs a name of its own inside the root directory.
    if (files.multi() && elements.empty()) return false;
    return std::all_of(elements.begin(), elements.end(),
                       [](const bvalue& e) { return single_element(e.text); });
}

// File k, which starts at `start` in the byte space, is never used: its entry is marked and its
// range noted, so that nothing is fetched for the pieces that touch it.
void refuse(torrent& t, file_mapping& f, std::uint64_t start) {
    f.refused = true;
    std::uint64_t end = start + f.length;
    auto next = t.refused_ranges.lower_bound(start);
    if (next != t.refused_ranges.begin() && std::prev(next)->second >= start) {
        --next;
        start = next->first;
        end = std::max(end, next->second);
    }
    while (next != t.refused_ranges.end() && next->first <= end) {
        end = std::max(end, next->second);
        next = t.refused_ranges.erase(next);
    }
    t.refused_ranges[start] = end;
}

// First touch of file k, which starts at `start`: creates its directories, then the file at
// its full length. A file that is refused or fails keeps an entry marked `refused` and is
// never tried again.
file_mapping& open_file(torrent& t, const file_list& files, std::uint32_t k, std::uint64_t start) {
    file_mapping& f = t.file_mappings[k];
    f.length = files.length(k);
    if (!allowed_path(files, k)) {
        refuse(t, f, start);
        std::cerr << "storage: refused path element for file " << k << std::endl;
        return f;
    }
    std::string p = temp_dir() + files.name();
    // The first directory that could not be made, and why: a file below it cannot be opened,
    // and that is the cause worth telling.
    std::string missing;
    int missing_error = 0;
    for (const bvalue& e : files.path(k)) {
        const int made = make_directory(p);
        if (made != 0 && missing.empty()) {
            missing = p;
            missing_error = made;
        }
        p += '/';
        p += e.text;
    }
    std::cout << "opening" << p << '\n';
    int error = 0;
    std::uint64_t old_length = 0;
    f.fd = open_sized_file(p, f.length, old_length, error);
    f.zero_from = std::min(old_length, f.length);
    if (f.fd < 0) {
        refuse(t, f, start);
        std::cerr << "storage: cannot open " << p << ": ";
        if (error == ENOENT && !missing.empty()) {
            std::cerr << "cannot create directory " << missing << ": "
                      << std::strerror(missing_error) << std::endl;
        } else {
            std::cerr << std::strerror(error) << std::endl;
        }
    }
    return f;
}

// Serves [offset, offset + length) from new views, file by file; stops at the first file
// that has no usable mapping, and after the last file.
void map_files(torrent& t, std::uint64_t offset, std::uint32_t length, std::vector<chunk>& chunks) {
    const file_list files(info_dict(t));
    const std::uint64_t granularity = mapping_granularity();
    std::uint64_t o = offset;  // relative to the start of file k
    std::uint64_t file_start = 0;
    for (std::uint32_t k = 0; k < files.count() && length > 0; ++k) {
        const std::uint64_t file_length = files.length(k);
        if (o >= file_length) {  // also skips files of length 0
            o -= file_length;
            file_start += file_length;
            continue;
        }
        auto found = t.file_mappings.find(k);
        file_mapping& f =
            found != t.file_mappings.end() ? found->second : open_file(t, files, k, file_start);
        if (f.refused) return;
        // One view normally covers the rest of the range in this file; only a view capped at
        // the 32-bit size limit makes a second one here.
        while (length > 0 && o < file_length) {
            const std::uint64_t v = o / granularity * granularity;
            const std::uint64_t reach =
                std::min<std::uint64_t>(file_length - v, granularity + 9 * std::uint64_t{length});
            const std::uint64_t s = std::min(
                {round_up(reach, granularity), file_length - v, max_view_size(granularity)});
            int error = 0;
            std::uint8_t* base = map_view(f.fd, v, s, error);
            if (base == nullptr) {
                refuse(t, f, file_start);
                std::cerr << "storage: cannot map file " << k << ": " << std::strerror(error)
                          << std::endl;
                return;
            }
            t.views.push_back({file_start + v, base, static_cast<std::uint32_t>(s), 1});
            const auto m = static_cast<std::uint32_t>(
                std::min({file_length - o, std::uint64_t{length}, v + s - o}));
            chunks.push_back({base + (o - v), m});
            length -= m;
            o += m;
        }
        o = 0;
        file_start += file_length;
    }
}

// Unmaps the oldest idle view, if any.
void evict_one(torrent& t) {
    auto idle =
        std::find_if(t.views.begin(), t.views.end(), [](const view& w) { return w.users == 0; });
    if (idle == t.views.end()) return;
    unmap_view(idle->base, idle->size);
    t.views.erase(idle);
}

}  // namespace

std::uint64_t total_length(torrent& t) {
    const file_list files(info_dict(t));
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < files.count(); ++k)
        total += files.length(k);
    return total;
}

std::uint32_t piece_size(torrent& t, std::uint32_t piece) {
    const auto p = static_cast<std::uint32_t>(info_dict(t).lookup("piece length").integer);
    if (piece + std::uint64_t{1} >= piece_count(t)) {
        const auto r = static_cast<std::uint32_t>(total_length(t) % p);
        if (r != 0) return r;
    }
    return p;
}

std::pair<std::uint32_t, std::uint32_t> file_pieces(torrent& t, std::uint32_t file_index) {
    const std::uint32_t n = piece_count(t);
    const bvalue& info = info_dict(t);
    const file_list files(info);
    if (!files.multi()) return {0, n - 1};
    const auto p = static_cast<std::uint32_t>(info.lookup("piece length").integer);
    std::uint64_t f = 0;
    for (std::uint32_t k = 0; k < file_index; ++k)
        f += files.length(k);
    const std::uint64_t l = files.length(file_index);
    // An empty file at the very end of a torrent that fills its last piece starts at
    // piece_count; it is ready with that last piece.
    const std::uint64_t first = std::min<std::uint64_t>(f / p, n - 1);
    const std::uint64_t last = l > 0 ? std::min<std::uint64_t>((f + l - 1) / p, n - 1) : first;
    return {static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last)};
}

bool file_ready(torrent& t, std::uint32_t file_index) {
    if (piece_count(t) == 0) return false;
    auto [first, last] = file_pieces(t, file_index);
    return t.have[first] && t.have[last];
}

bool known_zero(torrent& t, std::uint64_t offset, std::uint32_t length) {
    const file_list files(info_dict(t));
    std::uint64_t start = 0;
    const std::uint64_t end = offset + length;
    for (std::uint32_t k = 0; k < files.count() && start < end; ++k) {
        const std::uint64_t file_length = files.length(k);
        const std::uint64_t file_end = start + file_length;
        if (file_length > 0 && file_end > offset) {
            auto f = t.file_mappings.find(k);
            if (f == t.file_mappings.end() || f->second.refused) return false;
            if (std::max(offset, start) - start < f->second.zero_from) return false;
        }
        start = file_end;
    }
    return start >= end;
}

bool piece_storable(torrent& t, std::uint32_t piece) {
    if (t.refused_ranges.empty()) return true;
    const auto p = static_cast<std::uint64_t>(info_dict(t).lookup("piece length").integer);
    const std::uint64_t begin = piece * p, end = begin + piece_size(t, piece);
    // The first refused range that ends after the piece begins, if it starts before its end.
    auto r = t.refused_ranges.upper_bound(begin);
    if (r != t.refused_ranges.begin() && std::prev(r)->second > begin) --r;
    return r == t.refused_ranges.end() || r->first >= end || r->second <= begin;
}

void note_written(torrent& t, std::uint64_t offset, std::uint32_t length) {
    if (length == 0) return;
    const auto p = static_cast<std::uint64_t>(info_dict(t).lookup("piece length").integer);
    for (std::uint64_t i = offset / p; i <= (offset + length - 1) / p; ++i)
        t.written_pieces.insert(static_cast<std::uint32_t>(i));
}

std::vector<chunk> map_range(torrent& t, std::uint64_t offset, std::uint32_t length) {
    std::vector<chunk> chunks;
    while (length > 0) {
        auto it = std::find_if(t.views.begin(), t.views.end(), [&](const view& w) {
            return w.start <= offset && offset - w.start < w.size;
        });
        if (it == t.views.end()) break;
        const auto n = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(length, it->start + it->size - offset));
        chunks.push_back({it->base + (offset - it->start), n});
        ++it->users;
        offset += n;
        length -= n;
    }
    if (length > 0) map_files(t, offset, length, chunks);
    evict_one(t);
    return chunks;
}

bool write_range(torrent& t, std::uint64_t offset, const std::uint8_t* data, std::uint32_t length) {
    // Writing into a shared mapping costs a page fault per page that reads (or zero-fills) the
    // page and then marks it dirty; a write through the descriptor replaces whole pages
    // without either, and the views see the same pages.
    const file_list files(info_dict(t));
    std::uint64_t o = offset;  // relative to the start of file k
    std::uint64_t file_start = 0;
    for (std::uint32_t k = 0; k < files.count() && length > 0; file_start += files.length(k++)) {
        const std::uint64_t file_length = files.length(k);
        if (o >= file_length) {
            o -= file_length;
            continue;
        }
        auto found = t.file_mappings.find(k);
        file_mapping& f =
            found != t.file_mappings.end() ? found->second : open_file(t, files, k, file_start);
        if (f.refused) return false;
        const auto m = static_cast<std::uint32_t>(std::min<std::uint64_t>(file_length - o, length));
        int error = 0;
        if (!write_file(f.fd, o, data, m, error)) {
            std::cerr << "storage: cannot write file " << k << ": " << std::strerror(error)
                      << std::endl;
            return false;
        }
        data += m;
        length -= m;
        o = 0;
    }
    return length == 0;
}

void release(torrent& t, std::vector<chunk>& chunks) {
    for (const chunk& c : chunks) {
        if (c.length >= forget_from) note_read(c);
        const auto address = reinterpret_cast<std::uintptr_t>(c.data);
        auto it = std::find_if(t.views.begin(), t.views.end(), [&](const view& w) {
            const auto base = reinterpret_cast<std::uintptr_t>(w.base);
            return base <= address && address - base < w.size;
        });
        if (it != t.views.end() && it->users > 0) --it->users;
    }
    chunks.clear();
}

}  // namespace kelvara
