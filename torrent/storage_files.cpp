// Storage files: found or made below the private root, a pool of open descriptors, and block
// reservations in steps.
#include "torrent/storage_files.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string_view>

#include "common/digest.h"
#include "engine/clock.h"
#include "torrent/mapped_file.h"
#include "torrent/selection.h"
#include "torrent/storage.h"

namespace kelvara {

namespace {

// Blocks are reserved in aligned steps of this many bytes of a file (the last one ends with
// the file): a range's first use reserves the steps it touches, so a torrent takes disk space
// as it is downloaded, and one reservation serves many blocks.
constexpr std::uint64_t reserve_step = 1 << 20;

// Open descriptors of storage files, least recently used first.
std::list<file_mapping*> pool;

void leave_pool(file_mapping& f) {
    if (f.fd < 0) return;
    close_file(f.fd);
    f.fd = -1;
    pool.erase(f.in_pool);
}

void enter_pool(file_mapping& f, int fd) {
    while (pool.size() >= max_open_storage_files)
        leave_pool(*pool.front());
    f.fd = fd;
    f.in_pool = pool.insert(pool.end(), &f);
}

// Adds [start, end) to a map of disjoint ranges, merging it with the ranges it meets.
void add_range(std::map<std::uint64_t, std::uint64_t>& ranges, std::uint64_t start,
               std::uint64_t end) {
    auto next = ranges.lower_bound(start);
    if (next != ranges.begin() && std::prev(next)->second >= start) {
        --next;
        start = next->first;
        end = std::max(end, next->second);
    }
    while (next != ranges.end() && next->first <= end) {
        end = std::max(end, next->second);
        next = ranges.erase(next);
    }
    ranges[start] = end;
}

bool covers(const std::map<std::uint64_t, std::uint64_t>& ranges, std::uint64_t start,
            std::uint64_t end) {
    auto r = ranges.upper_bound(start);
    return r != ranges.begin() && std::prev(r)->second >= end;
}

// One name per element: anything that could step out of the torrent's root, or name the
// root itself, is refused.
bool single_element(std::string_view e) {
    constexpr std::string_view forbidden("/\\:\0", 4);
    return !e.empty() && e != "." && e != ".." && e.find_first_of(forbidden) == e.npos;
}

bool allowed_path(const metainfo& files, std::size_t k) {
    if (!single_element(files.name)) return false;
    const std::vector<std::string>& elements = files.files[k].path;
    // A file of a multi-file torrent needs a name of its own inside the root directory.
    if (files.multi_file && elements.empty()) return false;
    return std::all_of(elements.begin(), elements.end(),
                       [](const std::string& e) { return single_element(e); });
}

// The elements below the storage root: the torrent's name, then the file's path.
std::vector<std::string_view> elements_of(const metainfo& files, std::size_t k) {
    std::vector<std::string_view> elements{files.name};
    for (const std::string& e : files.files[k].path)
        elements.push_back(e);
    return elements;
}

// The storage root without its trailing "/".
std::string root_dir() {
    std::string root = temp_dir();
    root.pop_back();
    return root;
}

// The path of the first `n` elements below the root.
std::string path_of(const std::vector<std::string_view>& elements, std::size_t n) {
    std::string p = root_dir();
    for (std::size_t i = 0; i < n; ++i) {
        p += '/';
        p += elements[i];
    }
    return p;
}

std::string file_path(const metainfo& files, std::size_t k) {
    const std::vector<std::string_view> elements = elements_of(files, k);
    return path_of(elements, elements.size());
}

// What refuses the storage root `dir`, in words ending "; nothing is stored".
std::string root_refusal(const std::string& dir, const path_fault& fault) {
    switch (fault.what) {
        case path_fault::kind::symbolic_link:
            return "refused " + dir + ": a symbolic link; nothing is stored";
        case path_fault::kind::foreign:
            return "refused " + dir + ": it belongs to another user; nothing is stored";
        default:
            return (fault.making_directory
                        ? "cannot create directory " + (fault.folder.empty() ? dir : fault.folder)
                        : "cannot open " + dir) +
                   ": " + std::strerror(fault.error) + "; nothing is stored";
    }
}

// One line on the error stream, "storage: " and the words; the torrent's first refusal is kept
// for the status line, status.json and the watch page.
void tell_refusal(torrent& t, const std::string& words) {
    std::cerr << "storage: " << words << std::endl;
    if (t.storage_refusal.empty()) t.storage_refusal = words;
}

// Why a file could not be opened below the root, in words.
std::string fault_words(const std::vector<std::string_view>& elements, const path_fault& fault) {
    const std::string p = path_of(elements, elements.size());
    const std::string at = path_of(elements, fault.element + 1);
    switch (fault.what) {
        case path_fault::kind::symbolic_link:
            return "refused " + p + ": " + (at == p ? std::string("a") : at + " is a") +
                   " symbolic link, never followed";
        case path_fault::kind::not_regular:
            return "refused " + p + ": not a regular file";
        default: {
            // Which folder could not be made or entered, when it was not the file itself.
            std::string words = "cannot open " + p + ": ";
            if (fault.making_directory) {
                words += "cannot create directory " + at + ": ";
            } else if (at != p) {
                words += at + ": ";
            }
            return words + std::strerror(fault.error);
        }
    }
}

// Whether a file that failed for this cause may succeed later: it is then kept waiting and
// tried again, not refused. A full disk or quota, and a lack of memory or descriptors, pass;
// permissions, names and kinds of file are taken as lasting.
bool can_pass(int error) {
    switch (error) {
        case ENOSPC:
        case EDQUOT:
        case ENOMEM:
        case EMFILE:
        case ENFILE:
        case EAGAIN:
        case EINTR:
        case EBUSY:
        case ETXTBSY:
            return true;
        default:
            return false;
    }
}

// File k cannot be used now: it waits when the cause can pass, else it is refused; either way
// with its line, the first time.
void fail_file(torrent& t, std::uint32_t k, int error, const std::string& words,
               std::uint64_t at = 0) {
    if (can_pass(error)) {
        hold_file(t, k, words, at);
    } else {
        refuse_file(t, k);
        tell_refusal(t, words);
    }
}

void report(torrent& t, std::uint32_t k, const std::vector<std::string_view>& elements,
            const path_fault& fault) {
    const int error = fault.what == path_fault::kind::system ? fault.error : 0;
    fail_file(t, k, error, fault_words(elements, fault));
}

// The root is a symbolic link or another user's: nothing of the torrent is stored anywhere.
void refuse_storage(torrent& t, const metainfo& files, const path_fault& fault) {
    tell_refusal(t, root_refusal(root_dir(), fault));
    for (std::uint32_t k = 0; k < files.files.size(); ++k) {
        file_mapping& f = mapping_of(t, k);
        f.length = files.files[k].length;
        refuse_file(t, k);
    }
}

// The folder the last storage file was opened in, kept open: the files of a torrent come in
// folder order, so most opens are one openat beside it instead of a walk from the root (the
// root opened and checked, each folder opened in turn). It names the folder it was opened as,
// whatever happens to the path since, so no link is ever followed through it.
struct open_folder {
    std::string root;                // the storage root it lies below
    std::vector<std::string> names;  // its elements below the root
    int fd = -1;
};
open_folder last_folder;

bool in_last_folder(const std::string& root, const std::vector<std::string_view>& elements) {
    if (last_folder.fd < 0 || last_folder.root != root ||
        last_folder.names.size() + 1 != elements.size())
        return false;
    return std::equal(last_folder.names.begin(), last_folder.names.end(), elements.begin());
}

void keep_folder(const std::string& root, const std::vector<std::string_view>& elements, int fd) {
    if (last_folder.fd >= 0) close_file(last_folder.fd);
    last_folder.root = root;
    last_folder.names.assign(elements.begin(), elements.end() - 1);
    last_folder.fd = fd;
}

// The folder of the part files below the root. No torrent's name can be it: a name with ":" is
// refused.
constexpr std::string_view parts_folder = ":parts";

// The elements of file k's part file below the root: the folder of part files, the torrent's
// info hash, then the file's index. It holds the file's bytes at the file's own offsets.
struct part_path {
    std::string hash, index;
    std::vector<std::string_view> elements() const { return {parts_folder, hash, index}; }
};
part_path part_of(const torrent& t, std::uint32_t k) {
    return {hex_encode(t.info_hash), std::to_string(k)};
}

int open_elements(torrent& t, const metainfo& files, std::uint32_t k,
                  const std::vector<std::string_view>& elements, bool create, bool& created);

// While storage_file_wanted makes the file itself: no part file is looked for.
bool making_file_itself = false;

// Whether the torrent has a folder of part files (looked for once, and known once one is made).
bool has_parts(torrent& t) {
    if (t.choice.part_folder < 0) {
        path_fault fault;
        const int root = open_private_dir(root_dir(), false, fault);
        const std::string hash = hex_encode(t.info_hash);
        const int dir = root >= 0 ? open_folder_beneath(root, {parts_folder, hash}) : -1;
        t.choice.part_folder = dir >= 0 ? 1 : 0;
        if (dir >= 0) close_file(dir);
        if (root >= 0) close_file(root);
    }
    return t.choice.part_folder > 0;
}

// Opens the file below the root; -1 when it is missing or refused (then with its line, and
// the file or the whole torrent refused). A file not wanted is the file itself where that is on
// disk, else its part file. A wanted file missing on disk whose bytes an earlier run kept in its
// part file (it was not wanted then) is that part file, until storage_file moves them.
int open_below_root(torrent& t, const metainfo& files, std::uint32_t k, bool create,
                    bool& created) {
    file_mapping& f = mapping_of(t, k);
    const part_path part = part_of(t, k);
    if (!f.in_part && (file_wanted(t, k) || !files.multi_file)) {
        if (!files.multi_file || making_file_itself || !has_parts(t))
            return open_elements(t, files, k, elements_of(files, k), create, created);
        int fd = open_elements(t, files, k, elements_of(files, k), false, created);
        if (fd >= 0 || f.refused) return fd;
        fd = open_elements(t, files, k, part.elements(), false, created);
        if (fd >= 0) {
            f.in_part = true;
            return fd;
        }
        if (f.refused || !create) return -1;
        return open_elements(t, files, k, elements_of(files, k), true, created);
    }
    if (!f.in_part) {
        const int fd = open_elements(t, files, k, elements_of(files, k), false, created);
        if (fd >= 0 || f.refused) return fd;
    }
    const int fd = open_elements(t, files, k, part.elements(), create, created);
    if (fd >= 0) {
        f.in_part = true;
        t.choice.part_folder = 1;
    }
    return fd;
}

int open_elements(torrent& t, const metainfo& files, std::uint32_t k,
                  const std::vector<std::string_view>& elements, bool create, bool& created) {
    created = false;
    path_fault fault;
    const std::string root_path = root_dir();
    if (in_last_folder(root_path, elements)) {
        const int fd = open_beneath(last_folder.fd, {elements.back()}, create,
                                    mapping_of(t, k).length, created, fault);
        if (fd >= 0) return fd;
        // Missing or refused there: the walk from the root below is the authority (the folder
        // may have been removed and made anew), and tells a refusal with its place.
        fault = {};
    }
    const int root = open_private_dir(root_path, create, fault);
    if (root < 0) {
        if (fault.what == path_fault::kind::missing) return -1;
        if (fault.what == path_fault::kind::symbolic_link ||
            fault.what == path_fault::kind::foreign) {
            refuse_storage(t, files, fault);
            return -1;
        }
        fault.element = static_cast<std::size_t>(-1);  // the root itself: no element of the path
        report(t, k, elements, fault);
        return -1;
    }
    const int fd = open_beneath(root, elements, create, mapping_of(t, k).length, created, fault);
    if (fd >= 0 && elements.size() > 1) {
        // The file's folder, for the next file in it (it exists now, and is no link).
        const int dir = open_folder_beneath(root, {elements.begin(), elements.end() - 1});
        if (dir >= 0) keep_folder(root_path, elements, dir);
    }
    close_file(root);
    if (fd < 0 && fault.what != path_fault::kind::missing) report(t, k, elements, fault);
    return fd;
}

// Works out which files' paths clash with an earlier file's, in the order of the file list:
// a path that repeats an earlier one, that runs through an earlier file as if it were a
// folder, or that names a folder an earlier file lies in. Storage takes the elements as they
// are, byte for byte (no case or Unicode folding), so they are compared so; a file whose path
// is refused anyway takes no place. The paths are walked as a tree of elements, its nodes in
// one array found through one open-addressed table keyed by (parent, element): two
// allocations whatever the number of files, given back whole when done.
void compare_paths(torrent& t, const metainfo& files) {
    t.paths_compared = true;
    if (!files.multi_file) return;
    constexpr std::uint32_t none = UINT32_MAX;
    // A folder, or a file (no node lies below a file's: that path would clash).
    struct node {
        std::uint32_t parent;
        std::uint32_t made_by;  // the file that made it; its element `depth` - 1 is the name
        std::uint8_t depth;     // (info_of's torrents have at most max_path_folders + 1)
        bool file;
    };
    std::vector<node> nodes;
    nodes.reserve(files.files.size() + 1);
    nodes.push_back({none, none, 0, false});  // the torrent's folder
    std::size_t slots = 16;
    while (slots < 2 * nodes.capacity())
        slots *= 2;
    std::vector<std::uint32_t> table(slots, none);
    auto name_of = [&](const node& n) -> const std::string& {
        return files.files[n.made_by].path[n.depth - 1u];
    };
    // The slot of (parent, name): the node's, or the free one where it would go.
    auto slot_of = [&](std::uint32_t parent, const std::string& name) {
        std::size_t h =
            (std::hash<std::string_view>{}(name) ^ (parent * 0x9e3779b97f4a7c15ull)) & (slots - 1);
        while (table[h] != none &&
               (nodes[table[h]].parent != parent || name_of(nodes[table[h]]) != name))
            h = (h + 1) & (slots - 1);
        return h;
    };
    for (std::uint32_t k = 0; k < files.files.size(); ++k) {
        if (!allowed_path(files, k)) continue;
        const std::vector<std::string>& path = files.files[k].path;
        std::uint32_t at = 0;
        std::size_t i = 0;
        for (; i < path.size(); ++i) {
            const std::uint32_t child = table[slot_of(at, path[i])];
            if (child == none) break;
            at = child;
            if (nodes[at].file) break;
        }
        // The same path or one through a file, or a folder of an earlier file.
        if (i == path.size() || nodes[at].file) {
            t.path_clashes[k] = nodes[at].made_by;
            continue;
        }
        for (; i < path.size(); ++i) {
            if (2 * (nodes.size() + 1) > slots) {
                // Half full: twice the slots, every node placed again.
                slots *= 2;
                table.assign(slots, none);
                for (std::uint32_t n = 1; n < nodes.size(); ++n)
                    table[slot_of(nodes[n].parent, name_of(nodes[n]))] = n;
            }
            const std::size_t slot = slot_of(at, path[i]);
            table[slot] = static_cast<std::uint32_t>(nodes.size());
            nodes.push_back({at, k, static_cast<std::uint8_t>(i + 1), false});
            at = table[slot];
        }
        nodes[at].file = true;
    }
}

// The line for file k, whose path clashes with earlier file j's.
std::string clash_words(const metainfo& files, std::uint32_t k, std::uint32_t j) {
    const std::vector<std::string>& mine = files.files[k].path;
    const std::vector<std::string>& theirs = files.files[j].path;
    const std::string head = "refused path of file " + std::to_string(k) + ": ";
    if (mine == theirs) return head + "the same as file " + std::to_string(j) + "'s";
    if (mine.size() > theirs.size()) return head + "it runs through file " + std::to_string(j);
    return head + "a folder of file " + std::to_string(j);
}

}  // namespace

std::string storage_root_refusal() {
    const std::string root = root_dir();
    path_fault fault;
    const int fd = open_private_dir(root, true, fault);
    // A root that cannot be made for now (no space left) is no refusal: the files wait for it.
    if (fd < 0 && fault.what == path_fault::kind::system && can_pass(fault.error)) return "";
    if (fd < 0) return root_refusal(root, fault);
    close_file(fd);
    // Our own folder, made 0700: only a read-only file system (or, for a user bound by
    // permissions, a folder it cannot write) keeps files from being made in it.
    if (::access(root.c_str(), W_OK | X_OK) != 0)
        return "cannot write in " + root + ": " + std::strerror(errno) + "; nothing is stored";
    return "";
}

void note_refusal(torrent& t, const std::string& words) {
    tell_refusal(t, words);
}

file_mapping& mapping_of(torrent& t, std::uint32_t k) {
    // Made for every file at once, before any descriptor enters the pool.
    if (t.file_mappings.empty()) t.file_mappings.resize(info_of(t).files.size());
    return t.file_mappings.at(k);
}

const std::vector<std::uint64_t>& file_offsets(torrent& t) {
    return info_of(t).file_starts;
}

std::uint32_t file_at(torrent& t, std::uint64_t offset) {
    const std::vector<std::uint64_t>& starts = file_offsets(t);
    const auto count = static_cast<std::uint32_t>(starts.size() - 1);
    if (offset >= starts.back()) return count;
    // The last file that starts at or before the offset: it holds the offset, since the next
    // one starts after it, so it is not empty.
    const auto after = std::upper_bound(starts.begin(), starts.end() - 1, offset);
    return static_cast<std::uint32_t>(after - starts.begin() - 1);
}

file_mapping& storage_file(torrent& t, std::uint32_t k, bool create) {
    const metainfo& files = info_of(t);
    if (!t.paths_compared) compare_paths(t, files);
    file_mapping& f = mapping_of(t, k);
    const bool fresh = !f.looked_at;
    f.looked_at = true;
    if (fresh) {
        f.length = files.files[k].length;
        if (!allowed_path(files, k)) {
            refuse_file(t, k);
            tell_refusal(t, "refused path element for file " + std::to_string(k));
            return f;
        }
        if (const auto clash = t.path_clashes.find(k); clash != t.path_clashes.end()) {
            refuse_file(t, k);
            tell_refusal(t, clash_words(files, k, clash->second));
            return f;
        }
    }
    if (f.refused || f.on_disk || (!fresh && !create)) return f;

    const std::string p = file_path(files, k);
    // (Once, not at every try of a waiting file.)
    const bool tell = !f.waiting;
    if (create && tell) std::cout << "opening" << p << '\n';
    bool created = false;
    const int fd = open_below_root(t, files, k, create, created);
    if (fd < 0) return f;
    if (!create && tell) std::cout << "opening" << p << '\n';
    file_status now;
    int error = 0;
    if (!status_of(fd, now, error)) {
        close_file(fd);
        fail_file(t, k, error, "cannot open " + p + ": " + std::strerror(error));
        return f;
    }
    // What is there and longer is someone's file: it is left as it is.
    if (now.length > f.length) {
        close_file(fd);
        refuse_file(t, k);
        tell_refusal(t, "refused " + p + ": " + std::to_string(now.length) +
                            " bytes on disk, longer than the torrent's " +
                            std::to_string(f.length) + "; left as it is");
        return f;
    }
    // A shorter one is what an earlier run left: it is extended, its content kept.
    if (const int cause = extend_file(fd, now, f.length); cause != 0) {
        close_file(fd);
        // While it waits, its old bytes are not taken for zeros.
        f.zero_from = now.length;
        fail_file(t, k, cause, "cannot open " + p + ": " + std::strerror(cause));
        return f;
    }
    f.on_disk = true;
    f.zero_from = now.length;
    f.device = now.device;
    f.inode = now.inode;
    enter_pool(f, fd);
    stop_waiting(t, k);
    // A wanted file found in its part file (an earlier run did not want it) moves out now.
    if (f.in_part && file_wanted(t, k)) storage_file_wanted(t, k);
    return f;
}

void make_empty_files(torrent& t) {
    const metainfo& info = info_of(t);
    for (std::uint32_t k = 0; k < info.files.size(); ++k) {
        if (info.files[k].length != 0 || !file_wanted(t, k)) continue;
        // Made (or found) and closed again: it needs no descriptor and no mapping.
        file_mapping& f = storage_file(t, k, true);
        leave_pool(f);
    }
}

void refuse_file(torrent& t, std::uint32_t k) {
    file_mapping& f = mapping_of(t, k);
    f.looked_at = true;
    f.refused = true;
    stop_waiting(t, k);  // (a waiting file refused since: it waits no more, silently)
    leave_pool(f);
    const std::uint64_t start = file_offsets(t)[k];
    if (f.length > 0) add_range(t.refused_ranges, start, start + f.length);
}

void hold_file(torrent& t, std::uint32_t k, const std::string& words, std::uint64_t at) {
    file_mapping& f = mapping_of(t, k);
    leave_pool(f);
    t.storage_waiting = words + "; waiting, tried again every " +
                        std::to_string(storage_retry_seconds) + " seconds";
    if (t.waiting_files.empty()) t.storage_retry_at = wall_clock() + storage_retry_seconds;
    t.waiting_files[k] = at;
    if (f.waiting) return;  // told when it began to wait
    f.waiting = true;
    std::cerr << "storage: " << t.storage_waiting << std::endl;
}

void stop_waiting(torrent& t, std::uint32_t k) {
    file_mapping& f = mapping_of(t, k);
    if (!f.waiting) return;
    f.waiting = false;
    t.waiting_files.erase(k);
    if (t.waiting_files.empty()) t.storage_waiting.clear();
    if (f.refused) return;
    std::cerr << "storage: " << file_path(info_of(t), k) << " can be stored again" << std::endl;
    // Pieces in bytes an earlier run left were found missing while storage could not read
    // them; they are hashed again (those receiving blocks now are being written over anyway).
    if (f.zero_from > 0 && f.length > 0) {
        const auto [first, last] = file_pieces(t, k);
        for (std::uint32_t i = first; i <= last; ++i)
            if (!t.pieces.in_progress().contains(i)) t.pieces.recheck(i);
    }
}

int file_descriptor(torrent& t, std::uint32_t k) {
    file_mapping& f = mapping_of(t, k);
    if (f.fd >= 0) {
        pool.splice(pool.end(), pool, f.in_pool);
        return f.fd;
    }
    const metainfo& files = info_of(t);
    bool created = false;
    const int fd = open_below_root(t, files, k, false, created);
    const std::string p = file_path(files, k);
    if (fd < 0) {
        if (!f.refused && !f.waiting) {  // it has gone
            refuse_file(t, k);
            tell_refusal(t, "cannot open " + p + " again: it has gone");
        }
        return -1;
    }
    file_status now;
    int error = 0;
    if (!status_of(fd, now, error) || now.device != f.device || now.inode != f.inode ||
        now.length < f.length) {
        close_file(fd);
        refuse_file(t, k);
        tell_refusal(t, "refused " + p + ": it is no longer the file it was");
        return -1;
    }
    enter_pool(f, fd);
    return fd;
}

bool reserve_range(torrent& t, std::uint32_t k, std::uint64_t o, std::uint64_t m) {
    file_mapping& f = mapping_of(t, k);
    const std::uint64_t start = o / reserve_step * reserve_step;
    const std::uint64_t end =
        std::min((o + m + reserve_step - 1) / reserve_step * reserve_step, f.length);
    if (f.reserved && covers(*f.reserved, start, end)) return true;
    const int fd = file_descriptor(t, k);
    if (fd < 0) return false;
    if (const int cause = reserve_blocks(fd, start, end - start); cause != 0) {
        const metainfo& files = info_of(t);
        fail_file(t, k, cause,
                  "cannot reserve space for " + file_path(files, k) + ": " + std::strerror(cause),
                  o);
        return false;
    }
    if (!f.reserved) f.reserved = std::make_unique<std::map<std::uint64_t, std::uint64_t>>();
    add_range(*f.reserved, start, end);
    stop_waiting(t, k);
    return true;
}

void fail_write(torrent& t, std::uint32_t k, std::uint64_t o, int error) {
    // Any other failure is only told; the writer asks for the bytes again.
    if (!can_pass(error)) {
        std::cerr << "storage: cannot write file " << k << ": " << std::strerror(error)
                  << std::endl;
        return;
    }
    hold_file(t, k, "cannot write " + file_path(info_of(t), k) + ": " + std::strerror(error), o);
}

void retry_storage(torrent& t) {
    if (t.waiting_files.empty()) return;
    const std::int64_t now = wall_clock();
    if (now < t.storage_retry_at) return;
    t.storage_retry_at = now + storage_retry_seconds;
    // A few files a pass, in turn from where the last round stopped (wrapping around); the
    // first that still fails ends the round: the others most likely wait for the same room,
    // and the next round begins after it, so that no file keeps the others from their turn.
    std::vector<std::uint32_t> due;
    for (auto k = t.waiting_files.lower_bound(t.storage_retry_next);
         due.size() < 64 && due.size() < t.waiting_files.size(); ++k) {
        if (k == t.waiting_files.end()) k = t.waiting_files.begin();
        due.push_back(k->first);
    }
    for (const std::uint32_t k : due) {
        t.storage_retry_next = k + 1;
        file_mapping& f = mapping_of(t, k);
        if (f.on_disk) {
            const std::uint64_t at = t.waiting_files.at(k);
            if (file_descriptor(t, k) >= 0 && reserve_range(t, k, at, 1)) stop_waiting(t, k);
        } else {
            storage_file(t, k, true);
        }
        if (f.waiting) return;
    }
    // Every file tried came back: the next ones are tried in the next pass.
    if (!t.waiting_files.empty()) t.storage_retry_at = now;
}

void storage_file_wanted(torrent& t, std::uint32_t k) {
    if (piece_count(t) == 0 || t.file_mappings.empty()) return;
    file_mapping& f = mapping_of(t, k);
    if (!f.looked_at || f.refused) return;
    if (f.length == 0) {
        // An empty file wanted late is made as make_empty_files makes the others.
        if (t.check.at != piece_check::phase::idle) leave_pool(storage_file(t, k, true));
        return;
    }
    if (!f.in_part || !f.on_disk) {
        f.in_part = false;
        return;
    }
    const int held = file_descriptor(t, k);
    const int part = held >= 0 ? ::dup(held) : -1;
    if (part < 0) return;  // refused already (or no descriptor now): it stays where it is
    // Chunks handed out keep the part file's views until they are released; nothing new
    // comes from them.
    const std::uint64_t start = file_offsets(t)[k], end = start + f.length;
    for (auto w = t.views.begin(); w != t.views.end();) {
        if (w->start < start || w->start >= end) {
            ++w;
        } else if (w->users > 0) {
            w->retired = true;
            ++w;
        } else {
            unmap_view(w->base, w->size);
            w = t.views.erase(w);
        }
    }
    leave_pool(f);
    f.reserved.reset();
    f.on_disk = false;
    f.in_part = false;
    f.zero_from = 0;
    making_file_itself = true;
    storage_file(t, k, true);
    making_file_itself = false;
    // The bytes the part file holds (its data between holes) go to the real file; where they
    // cannot, the pieces they belong to are fetched again.
    bool moved = f.on_disk && !f.in_part;
    std::vector<std::uint8_t> buffer;
    for (off_t from = 0; moved;) {
        from = ::lseek(part, from, SEEK_DATA);
        if (from < 0 || static_cast<std::uint64_t>(from) >= f.length) break;  // no data after
        const off_t hole = ::lseek(part, from, SEEK_HOLE);
        const std::uint64_t to = std::min<std::uint64_t>(
            hole < 0 ? f.length : static_cast<std::uint64_t>(hole), f.length);
        if (!reserve_range(t, k, static_cast<std::uint64_t>(from), to - from)) {
            moved = false;
            break;
        }
        note_written(t, start + static_cast<std::uint64_t>(from),
                     static_cast<std::uint32_t>(std::min<std::uint64_t>(to - from, UINT32_MAX)));
        for (std::uint64_t at = static_cast<std::uint64_t>(from); at < to && moved;) {
            const std::uint64_t m = std::min<std::uint64_t>(to - at, 1 << 20);
            buffer.resize(m);
            int error = 0;
            const int fd = file_descriptor(t, k);
            moved = fd >= 0 && read_file(part, at, buffer.data(), m, error) &&
                    write_file(fd, at, buffer.data(), m, error);
            at += m;
        }
        from = static_cast<off_t>(to);
    }
    close_file(part);
    if (moved) {
        // Ours alone: made by storage, its bytes now in the real file.
        path_fault fault;
        const int root = open_private_dir(root_dir(), false, fault);
        const part_path p = part_of(t, k);
        const int dir = root >= 0 ? open_folder_beneath(root, {parts_folder, p.hash}) : -1;
        if (dir >= 0) {
            ::unlinkat(dir, p.index.c_str(), 0);
            close_file(dir);
        }
        if (root >= 0) close_file(root);
        return;
    }
    std::cerr << "storage: the part of file " << k << " could not be moved to "
              << file_path(info_of(t), k) << "; its pieces are fetched again" << std::endl;
    const auto [first, last] = file_pieces(t, k);
    for (std::uint32_t i = first; i <= last; ++i)
        if (t.pieces.present(i)) t.pieces.settle(i, false);
}

void close_storage(torrent& t) {
    for (const view& w : t.views)
        unmap_view(w.base, w.size);
    t.views.clear();
    for (file_mapping& f : t.file_mappings)
        leave_pool(f);
}

std::size_t open_storage_files() {
    return pool.size();
}

}  // namespace kelvara
