#include "peer/web_seed.h"

#include <arpa/inet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "common/digest.h"
#include "engine/clock.h"
#include "engine/pump.h"
#include "engine/resolver.h"
#include "engine/socket.h"
#include "engine/tls_tunnel.h"
#include "engine/url_fetch.h"
#include "engine/wakeup.h"
#include "engine/web_url.h"
#include "peer/address_filter.h"
#include "peer/peer.h"
#include "peer/trust.h"
#include "peer/web_seed_http.h"
#include "torrent/selection.h"
#include "torrent/storage.h"
#include "torrent/verify.h"

namespace kelvara {

namespace {

class link;

// A run of pieces asked of one connection, and where its bytes stand.
struct run {
    std::uint32_t first = 0, last = 0;  // pieces, inclusive
    std::vector<seed_span> spans;
    std::size_t span = 0;          // the request under way
    std::uint64_t span_taken = 0;  // its body bytes received
    int redirects = 0;             // of the request under way
    std::uint32_t piece = 0;       // the piece being filled
    std::uint32_t filled = 0;
};

struct web_seed;

// One of a web seed's connections, with the run it fetches.
struct slot {
    web_seed* seed = nullptr;
    std::optional<run> job;
    link* conn = nullptr;
    // The URL of the request under way (a redirect's), and its resolved endpoint.
    web_url url;
    std::uint32_t address = 0;  // network byte order
    std::uint16_t port = 0;     // host byte order
    bool resolving = false;
    std::uint64_t generation = 0;  // callbacks of an older attempt find a newer one
    std::int64_t quiet_since = 0;  // pump clock of the last byte or start
    std::uint64_t last_bytes = 0;
    // Where the connection leads, and whether the server closes it after the answer.
    web_url endpoint;
    bool close_after = false;
    // The request under way went out on a connection kept from an earlier one: a server may
    // have closed that meanwhile, so a close before the head is answered tries a new one.
    bool reused = false;
    // Two piece buffers: one fills while the hashing thread hashes the other (`busy`).
    std::vector<std::uint8_t> buffers[2];
    bool busy[2] = {false, false};
    int filling = 0;
    // Pieces handed to the hashing thread and not settled yet, of the runs since the last drop;
    // the thread's answers for older ones (another `run_id`) are not taken.
    std::vector<std::uint32_t> pending;
    std::uint64_t run_id = 0;
};

struct web_seed {
    torrent* t = nullptr;
    std::string text;
    web_url base;
    bool dropped = false;
    std::string reason;
    std::int64_t retry_at = 0;
    std::int64_t backoff = web_seed_first_retry_seconds;
    std::uint64_t downloaded = 0;
    slot slots[web_seed_links];
};

// The web seeds of each torrent, made once its layout is known; never freed (nor are torrents).
std::vector<std::unique_ptr<web_seed>> seeds;
std::set<const torrent*> seeded;
std::size_t live_connections = 0;

void drop(web_seed& s, const std::string& why);
void start_request(slot& sl);
void on_head(slot& sl, const std::string& head);
void on_body(slot& sl, std::uint32_t got);
void on_closed(slot& sl, const std::string& why);
void next_run(slot& sl);
std::optional<std::pair<std::uint32_t, std::uint32_t>> pick_run(web_seed& s);
void begin_run(slot& sl, std::uint32_t first, std::uint32_t last);

std::vector<std::uint8_t>& buffer_of(slot& sl) {
    return sl.buffers[sl.filling];
}

// The hashing thread of the pieces web seeds send: the engine thread hands it a filled buffer
// and goes on receiving into the slot's other one; the thread hands the digest back and wakes
// the engine, which settles the piece. The queues are under the mutex; never destroyed (the
// thread may outlive the engine).
struct hash_job {
    slot* sl;
    std::uint64_t run_id;
    int buffer;
    std::uint32_t piece;
    std::uint32_t size;
    digest d{};
};
struct seed_hasher {
    std::mutex lock;
    std::condition_variable work, done;
    std::deque<hash_job> in, out;
    int state = 0;  // 0 not started, 1 running, -1 none could be started: hashed in the engine
};
seed_hasher& hasher = *new seed_hasher;

void hashing_loop() {
    for (;;) {
        std::unique_lock<std::mutex> held(hasher.lock);
        hasher.work.wait(held, [] { return !hasher.in.empty(); });
        hash_job job = hasher.in.front();
        hasher.in.pop_front();
        held.unlock();
        job.d = sha1_string(std::string_view(
            reinterpret_cast<const char*>(job.sl->buffers[job.buffer].data()), job.size));
        held.lock();
        hasher.out.push_back(job);
        hasher.done.notify_all();
        held.unlock();
        wake_from_any_thread();
    }
}

enum : std::uint32_t { reading_head = 0, reading_body = 1, waiting = 2 };
constexpr std::string_view head_end = "\r\n\r\n";

class link : public connection {
  public:
    link(slot& s, std::uint32_t address, std::uint16_t port) : connection(address, port), sl(&s) {
        ++live_connections;
    }
    link(slot& s, int tunnel, std::uint32_t address) : connection(tunnel), sl(&s) {
        ++live_connections;
        remote_address = address;
        connected = 0;
    }
    ~link() override {
        if (gone_) *gone_ = true;
        --live_connections;
        if (sl && sl->conn == this) sl->conn = nullptr;
    }

    void onerror() override { fail(); }
    void onwrite() override {
        int code = 0;
        socklen_t length = sizeof code;
        if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &code, &length) == 0 && code != 0) {
            errno = code;
            fail();
            return;
        }
        connection::onwrite();
    }
    void onread() override {
        if (next_state == reading_body && requests.size() == 1) {
            read_body();
            return;
        }
        int available = 0;
        if (ioctl(socket, FIONREAD, &available) != 0) available = 0;
        if (available <= 0) {
            on_closed(*sl, next_state == waiting ? ""
                                                 : "the server closed the connection before "
                                                   "the end of its answer");
            return;
        }
        if (next_state == waiting) {
            // Nothing was asked: a server that talks out of turn is not listened to.
            on_closed(*sl, "");
            return;
        }
        if (text_target && text_target->size() > max_response_head) {
            on_closed(
                *sl, "an answer head of more than " + std::to_string(max_response_head) + " bytes");
            return;
        }
        connection::onread();
    }
    void on_connected() override { start_request(*sl); }
    void on_received(std::uint32_t state) override {
        if (state == reading_head) {
            std::string head = std::move(text);
            text.clear();
            on_head(*sl, head);
        } else if (state == reading_body) {
            on_body(*sl, armed_);
        }
    }

    void send_text(const std::string& request) {
        ssize_t sent = ::send(socket, request.data(), request.size(), MSG_NOSIGNAL);
        if (sent != static_cast<ssize_t>(request.size())) {
            fail();
            return;
        }
        receive_until(reading_head, head_end, text);
    }
    void arm_body(std::uint8_t* at, std::uint32_t n) {
        armed_ = n;
        receive(reading_body, at, n);
    }
    void idle() {
        delimiter.reset();
        text_target = nullptr;
        requests.clear();
        next_state = waiting;
    }

    slot* sl;
    std::string text;

  private:
    // The body straight into the piece buffer, as much as the socket holds (up to a bound, so
    // that the other sockets of the pass get their turn), each filled part handed on at once.
    void read_body() {
        std::size_t budget = 8 << 20;
        while (budget > 0 && next_state == reading_body && requests.size() == 1) {
            receive_request& want = requests.front();
            const ssize_t n = ::recv(socket, want.buffer, want.remaining, MSG_DONTWAIT);
            if (n == 0) {
                on_closed(*sl, "the server closed the connection before the end of its answer");
                return;
            }
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
                fail();
                return;
            }
            const auto got = static_cast<std::uint32_t>(n);
            bytes_received += got;
            budget -= std::min<std::size_t>(budget, got);
            want.buffer += got;
            want.remaining -= got;
            if (want.remaining > 0) continue;
            bool gone = false;
            gone_ = &gone;
            on_body(*sl, armed_);
            if (gone) return;
            gone_ = nullptr;
        }
    }

    bool* gone_ = nullptr;

    void fail() {
        int code = errno;
        int pending = 0;
        socklen_t length = sizeof pending;
        if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending != 0)
            code = pending;
        on_closed(*sl, code != 0 ? std::strerror(code) : "the connection failed");
    }
    std::uint32_t armed_ = 0;
};

std::string state_of(const web_seed& s) {
    if (s.dropped) return "dropped: " + s.reason;
    bool connecting = false, fetching = false;
    for (const slot& sl : s.slots) {
        if (!sl.job) continue;
        if (sl.conn && sl.conn->connected && sl.conn->next_state != waiting)
            fetching = true;
        else
            connecting = true;
    }
    return fetching ? "fetching" : connecting ? "connecting" : "idle";
}

void close_link(slot& sl) {
    if (!sl.conn) return;
    link* l = sl.conn;
    sl.conn = nullptr;
    l->sl = nullptr;
    delete l;
}

// Gives the run's pieces not yet delivered back to the others.
void release_run(slot& sl) {
    torrent& t = *sl.seed->t;
    for (std::uint32_t p : sl.pending)
        t.web_seed_pieces.erase(p);
    sl.pending.clear();
    ++sl.run_id;
    if (!sl.job) return;
    for (std::uint32_t p = sl.job->piece; p <= sl.job->last; ++p)
        t.web_seed_pieces.erase(p);
    sl.job.reset();
}

void drop(web_seed& s, const std::string& why) {
    std::cerr << "web seed " << s.text << ": dropped: " << why << std::endl;
    s.dropped = true;
    s.reason = why;
    s.retry_at = pump_clock() + s.backoff;
    s.backoff = std::min(s.backoff * 2, web_seed_last_retry_seconds);
    for (slot& sl : s.slots) {
        ++sl.generation;
        sl.resolving = false;
        release_run(sl);
        close_link(sl);
    }
}

// The file URL of the run's request under way, before any redirect.
void aim_at_span(slot& sl) {
    const metainfo& info = info_of(*sl.seed->t);
    sl.url = web_seed_file_url(sl.seed->base, info, sl.job->spans[sl.job->span].file);
    sl.job->redirects = 0;
}

void connect_slot(slot& sl, const std::uint32_t* from_address, std::uint16_t from_port) {
    close_link(sl);
    sl.resolving = true;
    sl.quiet_since = pump_clock();
    const std::uint64_t generation = ++sl.generation;
    slot* target = &sl;
    std::optional<peer_source> source;
    if (from_address) source = peer_source::tracker(*from_address, htons(from_port));
    resolve_async(sl.url.host, [target, generation, source](std::uint32_t address) {
        slot& s = *target;
        if (s.generation != generation || !s.job) return;
        s.resolving = false;
        if (address == no_address) {
            drop(*s.seed, "no address for " + s.url.host);
            return;
        }
        const std::uint16_t port = htons(s.url.port);
        // Never this process (its HTTP server above all), and a redirect from a server out
        // there never to this machine's loopback services.
        if (is_this_process(address, port)) {
            drop(*s.seed, "it leads to this process itself");
            return;
        }
        if (source) {
            if (const char* why = refusal(address, port, *source)) {
                drop(*s.seed, std::string("redirect refused: ") + why);
                return;
            }
        }
        s.address = address;
        s.port = s.url.port;
        s.endpoint = s.url;
        s.quiet_since = pump_clock();
        if (!s.url.secure) {
            s.conn = new link(s, address, port);
            if (s.conn->socket < 0) drop(*s.seed, std::strerror(errno));
            return;
        }
        open_tls_tunnel(address, port, s.url.host,
                        [target, generation, address](int descriptor, const std::string& error) {
                            slot& k = *target;
                            if (k.generation != generation || !k.job) {
                                if (descriptor >= 0) ::close(descriptor);
                                return;
                            }
                            if (descriptor < 0) {
                                drop(*k.seed, error);
                                return;
                            }
                            k.conn = new link(k, descriptor, address);
                        });
    });
}

void start_request(slot& sl) {
    run& r = *sl.job;
    const seed_span& span = r.spans[r.span];
    r.span_taken = 0;
    sl.quiet_since = pump_clock();
    sl.conn->send_text(seed_request(sl.url, span.offset, span.length));
}

// Stores a piece whose digest is known, when it is right; drops the seed when it is not.
void settle_piece(slot& sl, std::uint32_t piece, const std::uint8_t* bytes, const digest& d) {
    web_seed& s = *sl.seed;
    torrent& t = *s.t;
    const std::uint32_t size = piece_size(t, piece);
    t.web_seed_pieces.erase(piece);
    if (t.pieces.present(piece)) {
        s.downloaded += size;
        return;
    }
    if (std::memcmp(d.data(), expected_digest(t, piece), d.size()) != 0) {
        ++t.hash_failures;
        drop(s, "piece " + std::to_string(piece) + " failed its hash check");
        return;
    }
    s.downloaded += size;
    t.downloaded += size;
    // Blocks of the piece that peers sent may wait unwritten in their runs: they go first, so
    // that these verified bytes are the last written.
    write_runs(t);
    const std::uint64_t at = info_of(t).piece_offset(piece);
    note_written(t, at, size);
    if (!write_range(t, at, bytes, size)) {
        // Storage has reported it; the piece stays missing and is asked for again.
        return;
    }
    for (std::uint32_t offset = 0; offset < size; offset += block_size)
        t.pieces.add_block(piece, offset);
    t.pieces.piece_received(piece);
    record_digest(t, piece, d);
    for (peer* p : all_peers) {
        if (p->torrent != &t) continue;
        const auto index = static_cast<std::int32_t>(piece);
        for (auto at_key = p->outstanding.lower_bound({index, 0});
             at_key != p->outstanding.end() && at_key->first.index == index;) {
            p->send_cancel(piece, at_key->first.offset);
            at_key = p->outstanding.erase(at_key);
        }
    }
    // Peers that sent blocks of an earlier attempt of the piece are credited.
    judge_piece(t, piece, true, nullptr);
    // The readers waiting for the piece are answered in the next pass, which comes at once.
    post_pump_message();
}

// Settles the pieces the hashing thread has hashed; with `wait`, first waits for at least one.
void collect_hashed(bool wait) {
    std::deque<hash_job> got;
    {
        std::unique_lock<std::mutex> held(hasher.lock);
        if (wait) hasher.done.wait(held, [] { return !hasher.out.empty(); });
        got.swap(hasher.out);
    }
    for (const hash_job& job : got) {
        slot& sl = *job.sl;
        sl.busy[job.buffer] = false;
        if (job.run_id != sl.run_id) continue;
        std::erase(sl.pending, job.piece);
        settle_piece(sl, job.piece, sl.buffers[job.buffer].data(), job.d);
    }
}

// The filled piece goes to the hashing thread (or is hashed here when there is none), and the
// next one fills the other buffer, once the thread is done with it. False when the seed was
// dropped meanwhile.
bool piece_filled(slot& sl) {
    run& r = *sl.job;
    const std::uint32_t piece = r.piece;
    const std::uint32_t size = piece_size(*sl.seed->t, piece);
    const int buffer = sl.filling;
    ++r.piece;
    r.filled = 0;
    if (hasher.state == 0) {
        try {
            std::thread(hashing_loop).detach();
            hasher.state = 1;
        } catch (const std::exception& e) {
            std::cerr << "web seeds: no hashing thread (" << e.what() << ")" << std::endl;
            hasher.state = -1;
        }
    }
    if (hasher.state < 0) {
        const digest d = sha1_string(
            std::string_view(reinterpret_cast<const char*>(sl.buffers[buffer].data()), size));
        const std::uint64_t id = sl.run_id;
        settle_piece(sl, piece, sl.buffers[buffer].data(), d);
        return sl.run_id == id;
    }
    sl.busy[buffer] = true;
    sl.pending.push_back(piece);
    {
        std::lock_guard<std::mutex> held(hasher.lock);
        hasher.in.push_back({&sl, sl.run_id, buffer, piece, size});
    }
    hasher.work.notify_one();
    sl.filling = 1 - buffer;
    // Hashing is faster than any link: a wait here is short (one piece's hash at most).
    const std::uint64_t id = sl.run_id;
    while (sl.busy[sl.filling]) {
        collect_hashed(true);
        if (sl.run_id != id) return false;
    }
    return true;
}

void arm_next(slot& sl) {
    run& r = *sl.job;
    const seed_span& span = r.spans[r.span];
    torrent& t = *sl.seed->t;
    const std::uint32_t size = piece_size(t, r.piece);
    const std::uint64_t left = std::min<std::uint64_t>(span.length - r.span_taken, size - r.filled);
    sl.conn->arm_body(buffer_of(sl).data() + r.filled, static_cast<std::uint32_t>(left));
}

void on_head(slot& sl, const std::string& head) {
    web_seed& s = *sl.seed;
    run& r = *sl.job;
    const seed_span& span = r.spans[r.span];
    const metainfo& info = info_of(*s.t);
    const seed_answer a =
        check_seed_answer(head, span.offset, span.length, info.files[span.file].length);
    sl.quiet_since = pump_clock();
    if (a.what == seed_answer::kind::refused) {
        drop(s, a.why);
        return;
    }
    if (a.what == seed_answer::kind::redirect) {
        std::string why;
        const std::optional<web_url> next = resolve_location(sl.url, a.location, why);
        if (!next) {
            drop(s, "redirect to \"" + a.location.substr(0, 200) + "\": " + why);
            return;
        }
        if (++r.redirects > max_redirects) {
            drop(s, "more than " + std::to_string(max_redirects) + " redirects");
            return;
        }
        const int redirects = r.redirects;
        const std::uint32_t from = sl.address;
        const std::uint16_t from_port = sl.port;
        sl.url = *next;
        r.redirects = redirects;
        connect_slot(sl, &from, from_port);
        return;
    }
    sl.reused = false;
    sl.close_after = !a.keep_alive;
    arm_next(sl);
}

void on_body(slot& sl, std::uint32_t got) {
    web_seed& s = *sl.seed;
    torrent& t = *s.t;
    run& r = *sl.job;
    r.span_taken += got;
    r.filled += got;
    sl.quiet_since = pump_clock();
    if (r.filled == piece_size(t, r.piece) && !piece_filled(sl)) return;
    if (r.span_taken < r.spans[r.span].length) {
        arm_next(sl);
        return;
    }
    if (++r.span == r.spans.size()) {
        // The whole run: the seed answers as it should, and the next drop waits the least.
        sl.job.reset();
        s.backoff = web_seed_first_retry_seconds;
        if (sl.close_after)
            close_link(sl);
        else
            sl.conn->idle();
        // The next run goes out at once: with every connection idle, no socket would wake the
        // pump for it.
        next_run(sl);
        return;
    }
    aim_at_span(sl);
    if (sl.close_after || sl.url.host != sl.endpoint.host || sl.url.port != sl.endpoint.port ||
        sl.url.secure != sl.endpoint.secure) {
        connect_slot(sl, nullptr, 0);
        return;
    }
    start_request(sl);
}

void next_run(slot& sl) {
    web_seed& s = *sl.seed;
    torrent& t = *s.t;
    if (s.dropped || sl.job || t.pieces.complete()) return;
    for (const torrent* other : torrents)
        if (other != &t && read_by_client(*other) && !read_by_client(t)) return;
    if (const auto next = pick_run(s)) begin_run(sl, next->first, next->second);
}

void on_closed(slot& sl, const std::string& why) {
    if (!sl.job || why.empty()) {
        close_link(sl);
        if (sl.job) connect_slot(sl, nullptr, 0);
        return;
    }
    if (sl.reused && sl.conn && sl.conn->next_state == reading_head && sl.conn->text.empty()) {
        sl.reused = false;
        aim_at_span(sl);
        connect_slot(sl, nullptr, 0);
        return;
    }
    drop(*sl.seed, why);
}

// The next run for a connection of the seed: its first piece and its last.
std::optional<std::pair<std::uint32_t, std::uint32_t>> pick_run(web_seed& s) {
    torrent& t = *s.t;
    const std::uint32_t n = piece_count(t);
    // The pieces peers were asked for, each with its oldest request.
    std::map<std::uint32_t, std::int64_t> asked;
    for (const peer* p : all_peers) {
        if (p->torrent != &t) continue;
        for (const auto& [key, when] : p->outstanding) {
            auto [at, fresh] = asked.emplace(static_cast<std::uint32_t>(key.index), when);
            if (!fresh) at->second = std::min(at->second, when);
        }
    }
    const auto usable = [&](std::uint32_t idx) {
        return !t.web_seed_pieces.contains(idx) && known_missing(t, idx) && piece_wanted(t, idx) &&
               piece_storable(t, idx);
    };
    const auto fresh = [&](std::uint32_t idx) { return !asked.contains(idx) && usable(idx); };
    std::optional<std::uint32_t> start;
    for (const stream_reader& r : t.http_readers) {
        if (!r.claimed) break;
        for (std::uint32_t idx = r.piece; idx <= r.last && idx < n && !start; ++idx)
            if (fresh(idx)) start = idx;
        if (start) break;
    }
    if (!start) {
        // A wanted file's last piece comes early, alone, as from peers: players read a file's
        // end first.
        const metainfo& info = info_of(t);
        for (std::uint32_t file = 0; file < info.files.size(); ++file) {
            const metainfo_file& f = info.files[file];
            if (f.length == 0 || !file_wanted(t, file)) continue;
            const auto k =
                static_cast<std::uint32_t>((f.offset + f.length - 1) / info.piece_length);
            if (fresh(k)) return std::pair{k, k};
        }
    }
    const std::uint32_t from = stream_piece(t).value_or(0);
    for (std::uint32_t j = 0; j < n && !start; ++j)
        if (fresh((from + j) % n)) start = (from + j) % n;
    if (!start) {
        // Everything is asked of someone: the piece asked of a peer longest ago, alone.
        std::optional<std::int64_t> oldest;
        for (const auto& [idx, when] : asked)
            if ((!oldest || when < *oldest) && idx < n && usable(idx)) {
                oldest = when;
                start = idx;
            }
        if (!start) return std::nullopt;
        return std::pair{*start, *start};
    }
    const std::uint64_t width =
        std::max<std::uint64_t>(1, web_seed_run_bytes / info_of(t).piece_length);
    std::uint32_t last = *start;
    while (last + 1 < n && last + 1 - *start < width && fresh(last + 1))
        ++last;
    return std::pair{*start, last};
}

void begin_run(slot& sl, std::uint32_t first, std::uint32_t last) {
    torrent& t = *sl.seed->t;
    const metainfo& info = info_of(t);
    run r;
    r.first = r.piece = first;
    r.last = last;
    const std::uint64_t start = info.piece_offset(first);
    const std::uint64_t end =
        std::min(info.total_length, info.piece_offset(last) + info.piece_length);
    r.spans = seed_spans(info, start, end - start);
    if (r.spans.empty()) return;
    for (std::uint32_t p = first; p <= last; ++p)
        t.web_seed_pieces.insert(p);
    for (int b = 0; b < 2; ++b)
        if (!sl.busy[b] && sl.buffers[b].size() < info.piece_length)
            sl.buffers[b].resize(info.piece_length);
    sl.job = std::move(r);
    aim_at_span(sl);
    if (sl.conn && sl.conn->connected && sl.conn->next_state == waiting && !sl.close_after &&
        sl.url.host == sl.endpoint.host && sl.url.port == sl.endpoint.port &&
        sl.url.secure == sl.endpoint.secure) {
        sl.reused = true;
        start_request(sl);
        return;
    }
    connect_slot(sl, nullptr, 0);
}

void make_seeds(torrent& t) {
    seeded.insert(&t);
    if (info_of(t).piece_length > web_seed_max_piece) {
        std::cerr << "web seeds: pieces of more than " << web_seed_max_piece
                  << " bytes are not fetched from them" << std::endl;
        return;
    }
    for (const std::string& text : t.web_seed_urls) {
        std::string why;
        const std::optional<web_url> url = parse_web_url(text, why);
        if (!url) {
            std::cerr << "web seed " << text.substr(0, 200) << ": refused: " << why << std::endl;
            continue;
        }
        auto s = std::make_unique<web_seed>();
        s->t = &t;
        s->text = text;
        s->base = *url;
        for (slot& sl : s->slots)
            sl.seed = s.get();
        seeds.push_back(std::move(s));
    }
}

}  // namespace

std::vector<web_seed_state> web_seed_states(const torrent& t) {
    std::vector<web_seed_state> states;
    for (const auto& s : seeds)
        if (s->t == &t) states.push_back({s->text, state_of(*s), s->downloaded});
    return states;
}

void web_seed_step() {
    if (hasher.state > 0) collect_hashed(false);
    bool any_read = false;
    for (torrent* t : torrents) {
        if (!seeded.contains(t) && !t->web_seed_urls.empty() && piece_count(*t) > 0) make_seeds(*t);
        any_read = any_read || read_by_client(*t);
    }
    const std::int64_t now = pump_clock();
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        web_seed& s = *seeds[i];
        if (s.dropped) {
            if (now < s.retry_at) continue;
            s.dropped = false;
        }
        torrent& t = *s.t;
        for (slot& sl : s.slots) {
            if (s.dropped) break;
            if (sl.job) {
                if (sl.conn && sl.conn->bytes_received != sl.last_bytes) {
                    sl.last_bytes = sl.conn->bytes_received;
                    sl.quiet_since = now;
                }
                if (sl.quiet_since > now) sl.quiet_since = now;
                if (now - sl.quiet_since >= web_seed_silence_seconds)
                    drop(s, "nothing within " + std::to_string(web_seed_silence_seconds) + " s");
                continue;
            }
            if (t.pieces.complete() || (any_read && !read_by_client(t))) continue;
            const auto next = pick_run(s);
            if (!next) break;
            begin_run(sl, next->first, next->second);
        }
    }
}

std::size_t web_seed_connections_live() {
    return live_connections;
}

}  // namespace kelvara
