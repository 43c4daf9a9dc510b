// The server socket and the life of a client: receiving, waiting for pieces, closing.
#include "httpd/http_server.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "engine/clock.h"
#include "torrent/verify.h"

namespace kelvara {

std::vector<http_client*> http_clients;

namespace {

http_server* server = nullptr;
// Every server object (the engine's one; tests make their own on ports of their own).
std::vector<http_server*> servers;
std::vector<lingering_client*> lingering_clients;

}  // namespace

http_server::http_server(std::uint16_t port) : acceptor(htonl(INADDR_LOOPBACK), port) {
    servers.push_back(this);
}

http_server::~http_server() {
    if (waiting_since_) report_waited();
    servers.erase(std::find(servers.begin(), servers.end(), this));
}

bool http_server::wants_read() {
    return http_clients.size() < max_http_clients && acceptor::wants_read();
}

void http_server::onread() {
    std::cout << "HTTP client accepted" << '\n';
    // Every connection waiting, up to a bound per event: one a pass let a burst of clients
    // overflow the system's queue, and each overflow cost its client a second or more.
    constexpr int most_per_event = 64;
    for (int i = 0; i < most_per_event && http_clients.size() < max_http_clients; ++i) {
        int fd = accept_socket();
        if (fd < 0) {
            // The queue is empty: nobody waits any more.
            if (waiting_since_) report_waited();
            return;
        }
        if (waiting_since_) ++waited_;
        new http_client(fd);
    }
}

void http_server::note_waiting(std::int64_t now) {
    now_ = now;
    if (waiting_since_ || http_clients.size() < max_http_clients) return;
    pollfd queued{socket, POLLIN, 0};
    if (::poll(&queued, 1, 0) <= 0 || !(queued.revents & POLLIN)) return;
    waiting_since_ = now;
    waited_ = 0;
}

void http_server::report_waited() {
    std::cerr << "HTTP server: all " << max_http_clients << " client slots taken for "
              << now_ - waiting_since_ << " s; " << waited_ << " connections waited for one"
              << std::endl;
    waiting_since_ = 0;
    waited_ = 0;
}

std::int64_t http_send_timeout() {
    static const std::int64_t timeout = [] {
        const char* text = std::getenv("KELVARA_HTTP_SEND_TIMEOUT");
        if (!text) return default_send_timeout_seconds;
        char* end = nullptr;
        const long long value = std::strtoll(text, &end, 10);
        return end != text && *end == '\0' && value >= 1 ? static_cast<std::int64_t>(value)
                                                         : default_send_timeout_seconds;
    }();
    return timeout;
}

void http_server_step(std::int64_t now) {
    static std::int64_t last = 0;
    // Every pass: helper programs that ended are collected, those told to end and still there
    // past their grace are killed.
    reap_children();
    if (now == last) return;
    last = now;
    const std::int64_t timeout = http_send_timeout();
    std::size_t closed = 0;
    std::vector<http_client*> clients = http_clients;
    for (http_client* c : clients) {
        if (!c->send_timed_out(now, timeout)) continue;
        c->reset_connection();
        ++closed;
    }
    if (closed)
        std::cerr << "HTTP server: " << closed << (closed == 1 ? " client" : " clients")
                  << " took no byte in " << timeout << " s; closed" << std::endl;
    for (http_server* s : servers)
        s->note_waiting(now);
    clients = http_clients;
    for (http_client* c : clients)
        c->check_probe(now);
}

void create_http_server() {
    static std::int64_t last_try = 0;
    static bool reported = false;
    if (server) return;
    std::int64_t now = wall_clock();
    if (now == last_try) return;
    last_try = now;
    try {
        server = new http_server();
        if (reported) std::cerr << "HTTP server: listening on 127.0.0.1:5700 now" << std::endl;
    } catch (const std::exception& e) {
        if (!reported) {
            std::cerr << "HTTP server on 127.0.0.1:5700: " << e.what() << "; trying again"
                      << std::endl;
            reported = true;
        }
    }
}

void destroy_http_server() {
    delete server;
    server = nullptr;
    std::vector<http_client*> clients = http_clients;
    for (http_client* c : clients)
        delete c;
    std::vector<lingering_client*> lingering = lingering_clients;
    for (lingering_client* c : lingering)
        delete c;
    kill_children();
}

http_server* current_http_server() {
    return server;
}

bool http_work_waiting() {
    std::vector<pollfd> polled;
    polled.reserve(http_clients.size() + 1);
    // A server whose slots are all taken accepts nothing, whatever waits.
    if (server && server->wants_read()) polled.push_back({server->socket, POLLIN, 0});
    for (const http_client* c : http_clients) {
        if (c->socket < 0) continue;
        const short events = c->has_output() ? POLLIN | POLLOUT : POLLIN;
        polled.push_back({c->socket, events, 0});
    }
    return !polled.empty() && ::poll(polled.data(), polled.size(), 0) > 0;
}

http_client::http_client(int accepted)
    : sock(accepted), request_deadline_(wall_clock() + request_timeout_seconds) {
    http_clients.push_back(this);
}

http_client::~http_client() {
    read_from(nullptr);
    auto it = std::find(http_clients.begin(), http_clients.end(), this);
    if (it != http_clients.end()) http_clients.erase(it);
}

void http_client::read_from(torrent* t) {
    if (_torrent) _torrent->http_readers.remove(reader_);
    _torrent = t;
    if (_torrent) {
        reader_ = _torrent->http_readers.add(0, 0);
        last_read_ = wall_clock();
        taken_at_ = monotonic_us();
    }
}

void http_client::place_reader() {
    const std::uint64_t piece_length = info_of(*_torrent).piece_length;
    reader_->piece = static_cast<std::uint32_t>(_offset / piece_length);
    reader_->last = static_cast<std::uint32_t>((_offset + (_left ? _left - 1 : 0)) / piece_length);
}

void http_client::note_reading(bool read) {
    const std::int64_t now = wall_clock();
    if (read) {
        last_read_ = now;
        _torrent->http_readers.claim(reader_);
    } else if (reader_->claimed && now - last_read_ >= reader_idle_seconds) {
        _torrent->http_readers.release(reader_);
    }
}

void http_client::onread() {
    int available = 0;
    if (ioctl(socket, FIONREAD, &available) != 0) available = 0;
    if (available <= 0) {
        std::cout << "http client disconnected" << '\n';
        delete this;
        return;
    }
    std::cout << "http_client::onread(): " << available << " bytes available" << '\n';
    std::string incoming(static_cast<std::size_t>(available), '\0');
    ssize_t n = ::recv(socket, incoming.data(), incoming.size(), 0);
    if (n <= 0) {
        std::cout << "http client disconnected" << '\n';
        delete this;
        return;
    }
    // Once a request has been routed, further bytes (a second request on the same
    // connection) are read and ignored: every answer closes the connection.
    if (routed_) return;
    if (_request.size() + static_cast<std::size_t>(n) > max_request_size) {
        std::cerr << "http_client: request larger than " << max_request_size << " bytes; closing"
                  << std::endl;
        delete this;
        return;
    }
    _request.append(incoming.data(), static_cast<std::size_t>(n));
    handle_request();
}

bool http_client::wants_write() {
    if (!pending_.empty()) {
        if (_torrent) note_reading(false);
        return true;
    }
    // A request that never forms is given up on; the answer goes out on writability.
    if (!routed_) return wall_clock() >= request_deadline_;
    if (!_torrent) return false;
    // Nothing left to send (an empty answer at the very end of the torrent): no piece to ask.
    if (_left == 0) return true;
    auto p = static_cast<std::uint32_t>(_offset / info_of(*_torrent).piece_length);
    // A piece not hashed yet waits for the check, which hashes it first and goes on ahead.
    if (known_present(*_torrent, p)) {
        note_reading(false);
        return true;
    }
    std::cout << "http_client: waiting for piece #" << p << '\n';
    // The wait is this client's own: others reading elsewhere keep their places. It has run dry
    // only once it has taken what it was sent: a connection nobody reads holds megabytes in the
    // system's buffers before its socket stops taking more.
    reader_->piece = p;
    int queued = 0;
    if (ioctl(socket, SIOCOUTQ, &queued) != 0) queued = 0;
    const std::int64_t now = monotonic_us();
    if (queued <= reader_slack_bytes || queued < queued_) taken_at_ = now;
    queued_ = queued;
    reader_->dry = now - taken_at_ < reader_taking_us;
    note_reading(reader_->dry);
    return false;
}

namespace {

// Bytes of the connection's output that the other end has acknowledged: what it took into its
// receive buffer, whether or not this side could send more meanwhile (a full send buffer only
// takes new bytes once a third of it has drained). 0 where the system does not say.
std::uint64_t bytes_taken(int socket) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
        return 0;
    return info.tcpi_bytes_acked;
}

}  // namespace

bool http_client::send_timed_out(std::int64_t now, std::int64_t timeout) {
    if (!has_output()) {
        stalled_since_ = 0;
        return false;
    }
    const std::uint64_t taken = bytes_taken(socket);
    if (!stalled_since_ || taken != taken_) {
        stalled_since_ = now;
        taken_ = taken;
        return false;
    }
    return now - stalled_since_ >= timeout;
}

void http_client::reset_connection() {
    const linger reset{1, 0};
    setsockopt(socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    delete this;
}

bool http_client::has_output() const {
    if (!pending_.empty()) return true;
    if (!_torrent) return false;
    if (_left == 0) return true;
    const auto p = static_cast<std::uint32_t>(_offset / info_of(*_torrent).piece_length);
    return p < piece_count(*_torrent) && _torrent->pieces.present(p);
}

void http_client::answer(std::string bytes, bool then_close) {
    pending_ += bytes;
    close_after_pending_ = then_close;
    flush();
}

bool http_client::flush() {
    while (!pending_.empty()) {
        ssize_t n = ::send(socket, pending_.data(), pending_.size(), MSG_NOSIGNAL);
        if (n <= 0) break;  // full (or gone: the next readable event ends the client)
        pending_.erase(0, static_cast<std::size_t>(n));
        stalled_since_ = 0;
        if (_torrent) note_reading(true);
    }
    if (!pending_.empty()) {
        if (_torrent) reader_->dry = false;
        return true;
    }
    if (close_after_pending_) {
        finish();
        return false;
    }
    return true;
}

void http_client::finish() {
    new lingering_client(socket);
    socket = -1;  // the descriptor now belongs to the lingering_client
    delete this;
}

void http_client::onwrite() {
    if (!routed_) {
        routed_ = true;
        std::cerr << "http_client: no request within " << request_timeout_seconds << " s; closing"
                  << std::endl;
        return answer("HTTP/1.0 408 Request Timeout\r\nConnection: close\r\n\r\n", true);
    }
    if (!flush()) return;
    if (pending_.empty() && _torrent) {
        if (subtitles_) return finish_subtitles();
        send_body();
    }
}

lingering_client::lingering_client(int connected)
    : sock(connected), close_at_(wall_clock() + linger_seconds + 1) {
    lingering_clients.push_back(this);
    // Everything queued still goes out, then the end of the stream.
    ::shutdown(socket, SHUT_WR);
}

lingering_client::~lingering_client() {
    auto it = std::find(lingering_clients.begin(), lingering_clients.end(), this);
    if (it != lingering_clients.end()) lingering_clients.erase(it);
}

bool lingering_client::drain() {
    char dropped[4096];
    for (;;) {
        ssize_t n = ::recv(socket, dropped, sizeof dropped, 0);
        if (n > 0) {
            dropped_ += static_cast<std::size_t>(n);
            if (dropped_ > linger_bytes) return false;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // 0: the client has closed; an error other than "nothing more now": it has gone.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

void lingering_client::onread() {
    if (!drain() || wall_clock() >= close_at_) delete this;
}

void lingering_client::onwrite() {
    // What arrived meanwhile is read first: unread bytes at the close would reset the
    // connection while answer bytes may still be on their way.
    drain();
    delete this;
}

bool lingering_client::wants_write() {
    return wall_clock() >= close_at_;
}

}  // namespace kelvara
