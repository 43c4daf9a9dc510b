// The torrent's byte space as memory-mapped files below the private storage root.
#include "torrent/storage.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <iostream>
#include <string_view>

#include "torrent/mapped_file.h"
#include "torrent/storage_files.h"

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

// How much of [offset, offset + length) storage can serve: the files it reaches are found or
// made and their blocks reserved, up to the first file that cannot be used.
std::uint32_t usable_length(torrent& t, std::uint64_t offset, std::uint32_t length) {
    const std::vector<std::uint64_t>& starts = file_offsets(t);
    const auto count = static_cast<std::uint32_t>(starts.size() - 1);
    std::uint32_t usable = 0;
    for (std::uint32_t k = file_at(t, offset); k < count && usable < length; ++k) {
        const std::uint64_t file_length = starts[k + 1] - starts[k];
        if (file_length == 0) continue;
        const std::uint64_t o = offset + usable - starts[k];
        const auto m =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(file_length - o, length - usable));
        const file_mapping& f = storage_file(t, k, true);
        if (f.refused || !f.on_disk || !reserve_range(t, k, o, m)) break;
        usable += m;
    }
    return usable;
}

// Serves [offset, offset + length) from new views, file by file. REQUIRES: the range is usable
// (usable_length); a file whose descriptor or view fails stops the list there.
void map_files(torrent& t, std::uint64_t offset, std::uint32_t length, std::vector<chunk>& chunks) {
    const std::vector<std::uint64_t>& starts = file_offsets(t);
    const std::uint64_t granularity = mapping_granularity();
    for (std::uint32_t k = file_at(t, offset); length > 0; ++k) {
        const std::uint64_t file_start = starts[k];
        const std::uint64_t file_length = starts[k + 1] - file_start;
        if (file_length == 0) continue;
        std::uint64_t o = offset - file_start;  // relative to the start of file k
        const int fd = file_descriptor(t, k);
        if (fd < 0) return;
        // One view normally covers the rest of the range in this file; only a view capped at
        // the 32-bit size limit makes a second one here.
        while (length > 0 && o < file_length) {
            const std::uint64_t v = o / granularity * granularity;
            const std::uint64_t reach =
                std::min<std::uint64_t>(file_length - v, granularity + 9 * std::uint64_t{length});
            const std::uint64_t s = std::min(
                {round_up(reach, granularity), file_length - v, max_view_size(granularity)});
            int error = 0;
            std::uint8_t* base = map_view(fd, v, s, error);
            if (base == nullptr) {
                if (error == ENOMEM) {
                    hold_file(t, k,
                              "cannot map file " + std::to_string(k) + ": " + std::strerror(error),
                              o);
                } else {
                    refuse_file(t, k);
                    note_refusal(
                        t, "cannot map file " + std::to_string(k) + ": " + std::strerror(error));
                }
                return;
            }
            t.views.push_back({file_start + v, base, static_cast<std::uint32_t>(s), 1});
            const auto m = static_cast<std::uint32_t>(
                std::min({file_length - o, std::uint64_t{length}, v + s - o}));
            chunks.push_back({base + (o - v), m});
            length -= m;
            o += m;
            offset += m;
        }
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

// The views a torrent keeps: beyond them, idle ones are unmapped, oldest first. Every file of
// a range is a view of its own, and the kernel allows a process some 65,000 mappings: reading
// through a torrent of very many small files must not keep a view of each.
constexpr std::size_t max_views = 1024;

}  // namespace

std::uint64_t total_length(torrent& t) {
    return file_offsets(t).back();
}

std::uint32_t piece_size(torrent& t, std::uint32_t piece) {
    const std::uint32_t p = info_of(t).piece_length;
    if (piece + std::uint64_t{1} >= piece_count(t)) {
        const auto r = static_cast<std::uint32_t>(total_length(t) % p);
        if (r != 0) return r;
    }
    return p;
}

std::pair<std::uint32_t, std::uint32_t> file_pieces(torrent& t, std::uint32_t file_index) {
    const std::uint32_t n = piece_count(t);
    const metainfo& info = info_of(t);
    if (!info.multi_file) return {0, n - 1};
    const std::uint32_t p = info.piece_length;
    const std::uint64_t f = file_offsets(t)[file_index];
    const std::uint64_t l = file_offsets(t)[file_index + 1] - f;
    // An empty file at the very end of a torrent that fills its last piece starts at
    // piece_count; it is ready with that last piece.
    const std::uint64_t first = std::min<std::uint64_t>(f / p, n - 1);
    const std::uint64_t last = l > 0 ? std::min<std::uint64_t>((f + l - 1) / p, n - 1) : first;
    return {static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last)};
}

bool file_ready(torrent& t, std::uint32_t file_index) {
    if (piece_count(t) == 0) return false;
    auto [first, last] = file_pieces(t, file_index);
    return t.pieces.present(first) && t.pieces.present(last);
}

bool known_zero(torrent& t, std::uint64_t offset, std::uint32_t length) {
    const std::vector<std::uint64_t>& starts = file_offsets(t);
    const auto count = static_cast<std::uint32_t>(starts.size() - 1);
    const std::uint64_t end = offset + length;
    if (end > starts.back()) return false;
    for (std::uint32_t k = file_at(t, offset); k < count && starts[k] < end; ++k) {
        if (starts[k + 1] == starts[k]) continue;
        // A file not on disk is looked for once; one that is not there reads as zeros.
        const file_mapping& known = mapping_of(t, k);
        const file_mapping& f = known.looked_at ? known : storage_file(t, k, false);
        if (f.refused) return false;
        // (A waiting file that an earlier run left keeps its old bytes below zero_from.)
        if ((f.on_disk || f.waiting) && std::max(offset, starts[k]) - starts[k] < f.zero_from)
            return false;
    }
    return true;
}

bool piece_storable(torrent& t, std::uint32_t piece) {
    if (t.refused_ranges.empty() && t.waiting_files.empty()) return true;
    const std::uint64_t p = info_of(t).piece_length;
    const std::uint64_t begin = piece * p, end = begin + piece_size(t, piece);
    // The first refused range that ends after the piece begins, if it starts before its end.
    auto r = t.refused_ranges.upper_bound(begin);
    if (r != t.refused_ranges.begin() && std::prev(r)->second > begin) --r;
    if (r != t.refused_ranges.end() && r->first < end && r->second > begin) return false;
    // The waiting files from the one that holds the piece's first byte, while they start
    // before its end (an empty one holds no byte of it).
    const std::vector<std::uint64_t>& starts = file_offsets(t);
    for (auto w = t.waiting_files.lower_bound(file_at(t, begin));
         w != t.waiting_files.end() && starts[w->first] < end; ++w)
        if (starts[w->first + 1] > starts[w->first]) return false;
    return true;
}

void note_written(torrent& t, std::uint64_t offset, std::uint32_t length) {
    if (length == 0) return;
    const std::uint64_t p = info_of(t).piece_length;
    for (std::uint64_t i = offset / p; i <= (offset + length - 1) / p; ++i)
        t.pieces.note_written(static_cast<std::uint32_t>(i));
}

std::vector<chunk> map_range(torrent& t, std::uint64_t offset, std::uint32_t length) {
    std::vector<chunk> chunks;
    // Cached views reach ahead over bytes whose files may have been refused or whose blocks
    // are not reserved yet: the range is cut to what storage can serve first.
    length = usable_length(t, offset, length);
    while (length > 0) {
        auto it = std::find_if(t.views.begin(), t.views.end(), [&](const view& w) {
            return !w.retired && w.start <= offset && offset - w.start < w.size;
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
    if (t.views.size() > max_views) {
        // The oldest idle views go, in one pass, until at most max_views are left.
        std::size_t excess = t.views.size() - max_views, kept = 0;
        for (view& w : t.views) {
            if (excess > 0 && w.users == 0) {
                unmap_view(w.base, w.size);
                --excess;
            } else {
                t.views[kept++] = w;
            }
        }
        t.views.resize(kept);
    }
    return chunks;
}

std::vector<file_region> file_regions(torrent& t, std::uint64_t offset, std::uint32_t length) {
    std::vector<file_region> regions;
    if (usable_length(t, offset, length) != length) return {};
    const std::vector<std::uint64_t>& starts = file_offsets(t);
    for (std::uint32_t k = file_at(t, offset); length > 0; ++k) {
        const std::uint64_t file_length = starts[k + 1] - starts[k];
        if (file_length == 0) continue;
        const std::uint64_t o = offset - starts[k];
        const auto m = static_cast<std::uint32_t>(std::min<std::uint64_t>(file_length - o, length));
        const int fd = file_descriptor(t, k);
        if (fd < 0) return {};
        regions.push_back({fd, o, m});
        offset += m;
        length -= m;
    }
    // A descriptor taken for a later file may have closed an earlier one's (a pool of one).
    for (std::size_t i = 0; i + 1 < regions.size(); ++i)
        if (::fcntl(regions[i].fd, F_GETFD) < 0) return {};
    return regions;
}

bool write_range(torrent& t, std::uint64_t offset, const std::uint8_t* data, std::uint32_t length) {
    // Writing into a shared mapping costs a page fault per page that reads (or zero-fills) the
    // page and then marks it dirty; a write through the descriptor replaces whole pages
    // without either, and the views see the same pages.
    const std::vector<std::uint64_t>& starts = file_offsets(t);
    const std::uint32_t usable = usable_length(t, offset, length);
    std::uint32_t written = 0;
    for (std::uint32_t k = file_at(t, offset); written < usable; ++k) {
        const std::uint64_t file_length = starts[k + 1] - starts[k];
        if (file_length == 0) continue;
        const std::uint64_t o = offset + written - starts[k];
        const auto m =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(file_length - o, usable - written));
        const int fd = file_descriptor(t, k);
        int error = 0;
        if (fd < 0) return false;
        if (!write_file(fd, o, data + written, m, error)) {
            fail_write(t, k, o, error);
            return false;
        }
        written += m;
    }
    return written == length;
}

std::uint32_t read_range(torrent& t, std::uint64_t offset, std::uint8_t* out,
                         std::uint32_t length) {
    const std::vector<std::uint64_t>& starts = file_offsets(t);
    const auto count = static_cast<std::uint32_t>(starts.size() - 1);
    std::uint32_t done = 0;
    for (std::uint32_t k = file_at(t, offset); k < count && done < length; ++k) {
        const std::uint64_t file_length = starts[k + 1] - starts[k];
        if (file_length == 0) continue;
        const std::uint64_t o = offset + done - starts[k];
        const auto m =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(file_length - o, length - done));
        const file_mapping& f = storage_file(t, k, false);
        if (f.refused || !f.on_disk) break;
        const int fd = file_descriptor(t, k);
        int error = 0;
        if (fd < 0) break;
        if (!read_file(fd, o, out + done, m, error)) {
            std::cerr << "storage: cannot read file " << k << ": " << std::strerror(error)
                      << std::endl;
            break;
        }
        done += m;
    }
    return done;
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
        if (it != t.views.end() && it->retired && it->users == 0) {
            unmap_view(it->base, it->size);
            t.views.erase(it);
        }
    }
    chunks.clear();
}

}  // namespace kelvara
