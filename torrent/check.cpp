// The start-up check and the background check, as steps of one walk over a torrent's pieces.
#include "torrent/check.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/wakeup.h"

#include "torrent/storage.h"
#include "torrent/storage_files.h"
#include "torrent/verify.h"

namespace kelvara {

bool hash_slices_in_thread = false;

namespace {

using phase = piece_check::phase;

std::uint64_t piece_offset(torrent& t, std::uint32_t piece) {
    return info_of(t).piece_offset(piece);
}

// A whole piece for the hashing thread. The engine thread makes it and hands it over; the
// thread fills in `zeros` and `d` and hands it back; the engine then settles the piece and
// deletes the job. Its chunks stay mapped (their views in use) until then.
struct piece_job {
    torrent* owner;
    std::uint32_t piece;
    std::vector<chunk> chunks;
    bool zeros = false;
    digest d{};
};

// The hashing thread's queues, under the mutex; never destroyed (the thread may outlive the
// engine). `out` is the engine thread's own: every job not taken back yet.
struct hashing_thread {
    std::mutex m;
    std::condition_variable handed;
    std::condition_variable idle;
    std::deque<piece_job*> pending, finished;
    bool started = false;
    bool busy = false;  // a job taken from `pending` is being hashed
    std::vector<piece_job*> out;
};
hashing_thread& hasher = *new hashing_thread;

void hashing_loop() {
    for (;;) {
        std::unique_lock lock(hasher.m);
        hasher.handed.wait(lock, [] { return !hasher.pending.empty(); });
        piece_job* job = hasher.pending.front();
        hasher.pending.pop_front();
        hasher.busy = true;
        lock.unlock();
        job->zeros = all_zero(job->chunks);
        job->d = sha1(job->chunks);
        lock.lock();
        hasher.finished.push_back(job);
        hasher.busy = false;
        lock.unlock();
        hasher.idle.notify_all();
        wake_from_any_thread();
    }
}

bool out_in_thread(const torrent& t) {
    return std::any_of(hasher.out.begin(), hasher.out.end(),
                       [&](const piece_job* j) { return j->owner == &t; });
}

bool out_in_thread(const torrent& t, std::uint32_t piece) {
    return std::any_of(hasher.out.begin(), hasher.out.end(),
                       [&](const piece_job* j) { return j->owner == &t && j->piece == piece; });
}

// Settles the torrent's pieces that the thread has hashed (a piece settled meanwhile, where
// someone asked, is left as it is).
void take_back(torrent& t) {
    std::vector<piece_job*> done;
    {
        std::lock_guard lock(hasher.m);
        for (auto at = hasher.finished.begin(); at != hasher.finished.end();) {
            if ((*at)->owner != &t) {
                ++at;
                continue;
            }
            done.push_back(*at);
            at = hasher.finished.erase(at);
        }
    }
    for (piece_job* job : done) {
        std::erase(hasher.out, job);
        release(t, job->chunks);
        if (t.pieces.unknown(job->piece)) {
            if (job->zeros && job->d != digest{})
                zero_digests.try_emplace(piece_size(t, job->piece), job->d);
            record_digest(t, job->piece, job->d);
        }
        delete job;
    }
}

// Hands piece i to the hashing thread, mapped whole; logs "verify(i)". A piece storage cannot
// serve whole is settled at once (as in verify). False, with nothing done, when no thread can
// be started.
bool hand_over(torrent& t, std::uint32_t i) {
    if (!hasher.started) {
        try {
            std::thread(hashing_loop).detach();
        } catch (const std::exception& e) {
            std::cerr << "check: no hashing thread (" << e.what() << ")" << std::endl;
            hash_slices_in_thread = false;
            return false;
        }
        hasher.started = true;
    }
    std::cout << "verify(" << i << ")" << '\n';
    const std::uint32_t length = piece_size(t, i);
    auto* job = new piece_job{&t, i, map_range(t, piece_offset(t, i), length)};
    std::uint64_t mapped = 0;
    for (const chunk& ch : job->chunks)
        mapped += ch.length;
    if (mapped != length) {
        release(t, job->chunks);
        delete job;
        record_digest(t, i, digest{});
        return true;
    }
    hasher.out.push_back(job);
    {
        std::lock_guard lock(hasher.m);
        hasher.pending.push_back(job);
    }
    hasher.handed.notify_one();
    return true;
}

// Whether the thread takes whole piece i: small enough, and in few enough files to map.
bool for_thread(torrent& t, std::uint32_t i) {
    if (!hash_slices_in_thread || piece_size(t, i) > thread_piece) return false;
    const std::uint64_t at = piece_offset(t, i);
    const std::vector<std::uint64_t>& starts = file_offsets(t);
    const std::size_t last = std::size_t{file_at(t, at)} + check_slice_files;
    return last >= starts.size() - 1 || starts[last] >= at + piece_size(t, i);
}

// Set by a step that found the rest of the torrent's work with the hashing thread: the pass
// goes on without it, and the thread wakes the engine when it is done.
bool stalled = false;

bool due(const torrent& t) {
    if (out_in_thread(t)) return true;
    return piece_count(t) != 0 &&
           (t.check.at == phase::file_starts || t.check.at == phase::every_piece ||
            t.pieces.any_wanted() || t.check.hashing);
}

void feed_zeros(sha1_stream& sha, std::uint64_t count) {
    static const std::vector<std::uint8_t> zeros(64 * 1024);
    for (; count > 0;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(count, zeros.size()));
        sha.feed(zeros.data(), n);
        count -= n;
    }
}

std::uint64_t slice_step(torrent& t);

// Starts hashing piece i a slice at a time (slice_step); logs "verify(i)". Returns the bytes
// read by its first slice.
std::uint64_t begin_hashing(torrent& t, std::uint32_t i) {
    piece_check& c = t.check;
    std::cout << "verify(" << i << ")" << '\n';
    c.hashing = true;
    c.wanted = false;
    c.piece = i;
    c.taken = 0;
    c.zeros = true;
    c.defer_zeros = zero_digests.contains(piece_size(t, i));
    c.sha.start();
    return slice_step(t);
}

// The start-up check's step: a slice of the piece under way, or the first piece of the next
// file (verify(0) for a single file). A piece that holds no stored bytes (its files are not
// on disk, or were made and never written) or that storage cannot serve is settled at once,
// as verify does; any other is hashed a slice at a time. Returns the bytes read.
std::uint64_t file_step(torrent& t) {
    piece_check& c = t.check;
    if (c.hashing) return slice_step(t);
    const metainfo& info = info_of(t);
    if (!info.multi_file) {
        c.at = phase::every_piece;
        verify(t, 0);
        return piece_size(t, 0);
    }
    if (c.next_file >= info.files.size()) {
        c.at = phase::every_piece;
        return 0;
    }
    const std::uint64_t first = c.file_offset / info.piece_length;
    c.file_offset += info.files[c.next_file].length;
    ++c.next_file;
    // A piece that several files start in is hashed for the first of them only.
    if (first >= piece_count(t) || !t.pieces.unknown(static_cast<std::uint32_t>(first))) return 0;
    const auto piece = static_cast<std::uint32_t>(first);
    const std::uint32_t length = piece_size(t, piece);
    if (!piece_storable(t, piece) ||
        (!t.pieces.written(piece) && known_zero(t, piece_offset(t, piece), length))) {
        // Reads nothing; only the digest of zeros of a new size is computed.
        const bool new_size = !zero_digests.contains(length);
        verify(t, piece);
        return new_size ? length : 0;
    }
    return begin_hashing(t, piece);
}

// Hashes the next slice of the piece under way and settles the piece after its last slice.
// Returns the bytes read.
std::uint64_t slice_step(torrent& t) {
    piece_check& c = t.check;
    const std::uint32_t i = c.piece;
    // Someone asked about the piece since the last slice, and it was verified there and then.
    if (!t.pieces.unknown(i)) {
        c.hashing = false;
        return 0;
    }
    const std::uint32_t length = piece_size(t, i);
    const std::uint64_t at = piece_offset(t, i) + c.taken;
    std::uint32_t part = std::min(check_slice, length - c.taken);
    // A slice reaches into at most check_slice_files files: each is a view of its own.
    const std::vector<std::uint64_t>& starts = file_offsets(t);
    const std::size_t last = std::size_t{file_at(t, at)} + check_slice_files;
    if (last < starts.size() - 1)
        part = static_cast<std::uint32_t>(std::min<std::uint64_t>(part, starts[last] - at));
    // A slice inside one file is hashed straight from a view of it. One across files is read
    // into a buffer instead: a view of each small file (a map, a reservation and an unmap
    // apiece) costs far more than copying its bytes.
    static std::vector<std::uint8_t> buffer;
    const bool across_files = std::size_t{file_at(t, at + part - 1)} != file_at(t, at);
    std::vector<chunk> chunks;
    std::uint64_t mapped = 0;
    if (across_files) {
        buffer.resize(check_slice);
        mapped = read_range(t, at, buffer.data(), part);
        chunks.push_back({buffer.data(), static_cast<std::uint32_t>(mapped)});
    } else {
        chunks = map_range(t, at, part);
        for (const chunk& ch : chunks)
            mapped += ch.length;
    }
    auto give_back = [&] {
        if (across_files)
            chunks.clear();
        else
            release(t, chunks);
    };
    if (mapped != part) {
        // Storage cannot serve the whole piece: it cannot be present (as in verify).
        give_back();
        c.hashing = false;
        record_digest(t, i, digest{});
        return mapped;
    }
    if (c.zeros && all_zero(chunks)) {
        if (!c.defer_zeros) c.sha.feed(chunks);
    } else {
        // The first byte that is not zero: the zeros before it were not fed yet.
        if (c.zeros && c.defer_zeros) feed_zeros(c.sha, c.taken);
        c.zeros = false;
        c.sha.feed(chunks);
    }
    give_back();
    c.taken += part;
    if (c.taken == length) {
        c.hashing = false;
        digest d;
        if (c.zeros && c.defer_zeros) {
            d = zero_digests.at(length);
        } else {
            d = c.sha.finish();
            if (c.zeros && d != digest{}) zero_digests.emplace(length, d);
        }
        record_digest(t, i, d);
    }
    return part;
}

// Settles piece i, or starts hashing it: a piece storage cannot keep, or zeros that storage
// made, is settled at once without reading (as verify does; only the first piece of a size
// hashes the zeros once); any other is hashed a slice at a time. Returns the bytes read.
std::uint64_t look_at(torrent& t, std::uint32_t i) {
    if (!t.pieces.unknown(i)) return 0;
    if (out_in_thread(t, i)) {
        stalled = true;  // the walk has come round to what the thread hashes
        return 0;
    }
    if (!piece_storable(t, i)) {
        verify(t, i);  // reads nothing: storage serves no byte of it
        return 0;
    }
    const std::uint32_t length = piece_size(t, i);
    if (!t.pieces.written(i) && known_zero(t, piece_offset(t, i), length)) {
        const bool new_size = !zero_digests.contains(length);
        verify(t, i);
        return new_size ? length : 0;
    }
    if (for_thread(t, i) && hand_over(t, i)) return 0;
    return begin_hashing(t, i);
}

// A piece someone waits for: it goes before the walk (a piece the walk was hashing is left,
// to be hashed from its start when the walk comes back to it), and the walk goes on from it,
// ahead of a reader. Returns the bytes read.
std::uint64_t wanted_step(torrent& t) {
    piece_check& c = t.check;
    const std::uint32_t i = t.pieces.take_wanted();
    if (i >= piece_count(t)) return 0;
    c.next_piece = i + 1;
    if (!c.hashing || c.piece != i) {
        c.hashing = false;
        const std::uint64_t read = look_at(t, i);
        c.wanted = c.hashing;
        return read;
    }
    c.wanted = true;
    return slice_step(t);
}

// The next slice of the piece under way, or a look at the next unknown piece from where the
// walk stands (wrapping around to the first). Returns the bytes read.
std::uint64_t sweep_step(torrent& t) {
    piece_check& c = t.check;
    if (c.hashing) return slice_step(t);
    std::uint32_t i = t.pieces.next_unknown(c.next_piece);
    if (i >= piece_count(t)) i = t.pieces.next_unknown(0);
    if (i >= piece_count(t)) return 0;
    c.next_piece = i + 1;
    return look_at(t, i);
}

// One step of the checks: the slices of a piece someone waits for, the next such piece, the
// start-up check, the walk, or the slices of a piece the walk left. Returns the bytes read.
std::uint64_t next_step(torrent& t);

// The background check's step; once no piece is unknown, the check is done.
std::uint64_t piece_step(torrent& t) {
    const std::uint64_t read = sweep_step(t);
    piece_check& c = t.check;
    if (!c.hashing && t.pieces.unknown_count() == 0) c.at = phase::done;
    return read;
}

std::uint64_t next_step(torrent& t) {
    piece_check& c = t.check;
    if (c.hashing && c.wanted) return slice_step(t);
    if (hasher.out.size() >= thread_pieces) {
        stalled = true;  // the thread has enough to do
        return 0;
    }
    if (t.pieces.any_wanted()) return wanted_step(t);
    if (c.at == phase::file_starts) return file_step(t);
    if (c.at == phase::every_piece) return piece_step(t);
    if (c.hashing) return slice_step(t);
    stalled = out_in_thread(t);
    return 0;
}

}  // namespace

void check_budget::spend(std::uint64_t read) {
    bytes -= std::min(bytes, read);
    // Steps that read nothing are bounded by the time alone.
    const bool reading = read > 0;
    if ((reading && bytes == 0) || std::chrono::steady_clock::now() >= deadline ||
        (reading && yield && yield()))
        exhausted = true;
}

void start_check(torrent& t) {
    // The files no range reaches are made now, with the rest of the torrent's storage.
    make_empty_files(t);
    piece_check& c = t.check;
    c.at = phase::file_starts;
    c.next_file = 0;
    c.file_offset = 0;
}

void check_files(torrent& t) {
    start_check(t);
    while (t.check.at == phase::file_starts)
        file_step(t);
}

void stop_hashing_thread() {
    hash_slices_in_thread = false;
    if (!hasher.started) return;
    std::unique_lock lock(hasher.m);
    hasher.idle.wait_for(lock, std::chrono::seconds(2),
                         [] { return hasher.pending.empty() && !hasher.busy; });
}

bool check_step(torrent& t, check_budget& budget) {
    take_back(t);
    while (due(t)) {
        if (budget.exhausted) return true;
        stalled = false;
        const std::uint64_t read = next_step(t);
        // What comes next is with the hashing thread, which wakes the engine when it is done.
        if (stalled) return false;
        budget.spend(read);
        take_back(t);
    }
    return false;
}

bool check_pieces(const std::function<bool()>& yield) {
    static std::size_t turn = 0;
    check_budget budget;
    budget.yield = yield;
    bool more = false;
    const std::size_t count = torrents.size();
    for (std::size_t k = 0; k < count; ++k) {
        torrent& t = *torrents[(turn + k) % count];
        try {
            retry_storage(t);
            if (check_step(t, budget)) more = true;
        } catch (const std::exception& e) {
            std::cerr << "check: " << e.what() << "; no further check of this torrent" << std::endl;
            t.check.at = phase::done;
            t.check.hashing = false;
        }
    }
    ++turn;
    return more;
}

}  // namespace kelvara
