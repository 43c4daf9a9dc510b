// The torrent's byte space as memory-mapped files under the temporary directory.
#include "torrent/storage.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <string_view>

#include "torrent/mapped_file.h"

namespace kelvara {

namespace {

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

// First touch of file k: creates its directories, then the file at its full length. A file
// that is refused or fails keeps an entry marked `refused` and is never tried again.
file_mapping& open_file(torrent& t, const file_list& files, std::uint32_t k) {
    file_mapping& f = t.file_mappings[k];
    f.length = files.length(k);
    if (!allowed_path(files, k)) {
        f.refused = true;
        std::cerr << "storage: refused path element for file " << k << std::endl;
        return f;
    }
    std::string p = temp_dir() + files.name();
    for (const bvalue& e : files.path(k)) {
        make_directory(p);
        p += '/';
        p += e.text;
    }
    std::cout << "opening" << p << '\n';
    int error = 0;
    std::uint64_t old_length = 0;
    f.fd = open_sized_file(p, f.length, old_length, error);
    f.zero_from = std::min(old_length, f.length);
    if (f.fd < 0) {
        f.refused = true;
        std::cerr << "storage: cannot open " << p << ": " << std::strerror(error) << std::endl;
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
        file_mapping& f = found != t.file_mappings.end() ? found->second : open_file(t, files, k);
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
                f.refused = true;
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

void release(torrent& t, std::vector<chunk>& chunks) {
    for (const chunk& c : chunks) {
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
