// Stream connections: connecting, block-mode and text-mode receives, and how they end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "engine/address.h"
#include "engine/clock.h"
#include "engine/pump.h"
#include "engine/socket.h"

namespace kelvara {

namespace {

// At most this many buffers go into one scatter receive; the rest wait for the next pass.
constexpr std::size_t max_scatter = 64;

// A readable event with fewer bytes than this is acknowledged at once (see onread).
constexpr int quick_ack_below = 4096;

// The connections whose output is held until the end of the running pass.
std::vector<connection*> held_connections;

void report(const std::string& what, int error_number) {
    std::cerr << what << ": " << std::strerror(error_number) << std::endl;
}

}  // namespace

connection::connection(const ip_address& address, std::uint16_t port)
    : sock(kind::stream, address_family(address)), remote_address(address), created(wall_clock()) {
    sockaddr_storage remote{};
    const socklen_t length = to_sockaddr(address, port, remote);
    // A pending attempt is the normal case; a failure surfaces through the poll.
    (void)::connect(socket, reinterpret_cast<sockaddr*>(&remote), length);
}

connection::connection(int accepted) : sock(accepted), created(wall_clock()), connected(1) {
    sockaddr_storage remote{};
    socklen_t length = sizeof remote;
    // A dual-stack acceptor sees an IPv4 peer as ::ffff:a.b.c.d: that is its IPv4 address.
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&remote), &length) == 0)
        remote_address = from_sockaddr(remote);
}

connection::~connection() {
    if (destroyed_) *destroyed_ = true;
    if (held_) std::erase(held_connections, this);
}

bool connection::hold_output() {
    if (!pass_running()) return false;
    if (!held_) {
        held_ = true;
        held_connections.push_back(this);
    }
    return true;
}

void release_held_output() {
    // A connection registered while another releases goes on the list and is released too.
    for (std::size_t i = 0; i < held_connections.size(); ++i) {
        held_connections[i]->held_ = false;
        held_connections[i]->release_output();
    }
    held_connections.clear();
}

void connection::receive(std::uint32_t state, void* buffer, std::uint32_t length) {
    requests.assign(1, receive_request{static_cast<std::uint8_t*>(buffer), length});
    next_state = state;
}

void connection::receive_string(std::uint32_t state, std::string& text, std::uint32_t n) {
    text.resize(n);
    receive(state, text.data(), n);
}

void connection::receive_parts(std::uint32_t state, std::vector<receive_request> parts) {
    requests = std::move(parts);
    next_state = state;
}

void connection::receive_until(std::uint32_t state, std::string_view delimit, std::string& target) {
    delimiter = delimit;
    text_target = &target;
    next_state = state;
}

void connection::end_connection() {
    int code = 0;
    socklen_t length = sizeof code;
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &code, &length) != 0) {
        report("getsockopt(SO_ERROR)", errno);
        std::cout << "disconnected" << '\n';
    } else if (code != 0) {
        report(address_text(remote_address), code);
    } else {
        // An orderly close from the other end leaves no error on the socket.
        std::cerr << address_text(remote_address) << ": closed by the peer" << std::endl;
    }
    on_closing();
    delete this;
}

void connection::onerror() {
    end_connection();
}

void connection::onwrite() {
    // A refused attempt may also be reported writable: it must end here, never connect.
    int code = 0;
    socklen_t length = sizeof code;
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &code, &length) == 0 && code != 0) {
        errno = code;
        end_connection();
        return;
    }
    connected = 1;
    on_connected();
}

bool connection::handle(std::uint32_t state) {
    bool destroyed = false;
    destroyed_ = &destroyed;
    on_received(state);
    if (destroyed) return false;
    destroyed_ = nullptr;
    return true;
}

void connection::onread() {
    int available = 0;
    if (ioctl(socket, FIONREAD, &available) != 0) available = 0;
    if (available <= 0) {
        end_connection();
        return;
    }

    if (delimiter) {
        if (ahead_ && ahead_->begin < ahead_->end) take_ahead_as_text();
        std::string incoming(static_cast<std::size_t>(available), '\0');
        ssize_t n = ::recv(socket, incoming.data(), incoming.size(), 0);
        if (n < 0) n = 0;
        bytes_received += static_cast<std::uint64_t>(n);
        text_target->append(incoming.data(), static_cast<std::size_t>(n));
        deliver_text();
        return;
    }

    // Block mode. Small input (requests, announcements) is acknowledged at once. A peer sends its
    // requests as small segments which, with Nagle's algorithm on its side, wait for the
    // acknowledgement of the previous one; a delayed acknowledgement (up to 40 ms, whenever this
    // side has nothing to send back) would stall the stream of requests, and the upload with it,
    // many times a second. Bulk input needs no help: every other full segment is acknowledged
    // anyway, and an acknowledgement per read would cost a segment each.
    if (available < quick_ack_below) {
        const int quick = 1;
        setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &quick, sizeof quick);
    }
    // What the socket already held when it became readable is delivered in this one event,
    // request after request, as each handler arms the next: a message per pass would cost a
    // whole pass (a poll of every socket and the re-arming) per protocol field. Data arriving
    // meanwhile waits for the next pass, and so does everything once the object is in text
    // mode or has nothing armed.
    auto buffered = static_cast<std::size_t>(available);
    for (bool first = true;; first = false) {
        auto wanted = std::find_if(requests.begin(), requests.end(),
                                   [](const receive_request& r) { return r.remaining > 0; });
        const bool read_ahead_left = ahead_ && ahead_->begin < ahead_->end;
        if (!first) {
            if (delimiter) {
                // Turned to text mode: what was read ahead is the start of its text.
                if (read_ahead_left) {
                    take_ahead_as_text();
                    deliver_text();
                }
                return;
            }
            // Later rounds stop where a pass would stop: a handler that arms only empty
            // requests has them completed by the next readable event, as before (at once when
            // bytes read ahead wait: the socket may not become readable again for them).
            if (!read_ahead_left && (buffered == 0 || wanted == requests.end())) return;
            if (read_ahead_left && requests.empty()) return;
        }
        // A request for no bytes is complete without reading.
        if (wanted == requests.end() && !requests.empty()) {
            requests.clear();
            if (!handle(next_state)) return;
            continue;
        }
        requests.erase(requests.begin(), wanted);
        if (read_ahead_left) take_ahead();

        if (!requests.empty() && buffered > 0) {
            iovec parts[max_scatter + 1];
            std::size_t count = std::min(requests.size(), max_scatter);
            std::size_t asked = 0;
            for (std::size_t i = 0; i < count; ++i) {
                parts[i] = {requests[i].buffer, requests[i].remaining};
                asked += requests[i].remaining;
            }
            // Only what the socket is known to hold is read ahead, into the empty buffer.
            std::size_t ahead = 0;
            if (ahead_ && count == requests.size() && buffered > asked) {
                ahead = std::min(buffered - asked, sizeof ahead_->bytes);
                parts[count++] = {ahead_->bytes, ahead};
            }
            ssize_t n = ::readv(socket, parts, static_cast<int>(count));
            if (n < 0) n = 0;
            bytes_received += static_cast<std::uint64_t>(n);
            buffered -= std::min(buffered, static_cast<std::size_t>(n));

            auto left = static_cast<std::size_t>(n);
            if (inbound) {
                // Only what reached the requests; the read-ahead part waits as it came.
                std::size_t rest = left;
                for (std::size_t i = 0; i < count - (ahead ? 1 : 0) && rest > 0; ++i) {
                    const std::size_t k = std::min(rest, parts[i].iov_len);
                    inbound->apply(static_cast<std::uint8_t*>(parts[i].iov_base), k);
                    rest -= k;
                }
            }
            auto it = requests.begin();
            while (left > 0 && it != requests.end()) {
                if (left < it->remaining) {
                    it->buffer += left;
                    it->remaining -= static_cast<std::uint32_t>(left);
                    left = 0;
                    break;
                }
                left -= it->remaining;
                ++it;
            }
            requests.erase(requests.begin(), it);
            if (ahead) {
                ahead_->begin = 0;
                ahead_->end = static_cast<std::uint32_t>(left);
            }
        }
        // Partly filled: the socket holds no more for now.
        if (!requests.empty()) return;
        // Also when nothing was armed to begin with: every readable event calls the handler.
        if (!handle(next_state)) return;
    }
}

void connection::read_ahead() {
    if (!ahead_) ahead_ = std::make_unique<ahead_buffer>();
}

void connection::take_ahead_as_text() {
    text_target->append(reinterpret_cast<const char*>(ahead_->bytes) + ahead_->begin,
                        ahead_->end - ahead_->begin);
    ahead_->begin = ahead_->end = 0;
}

void connection::take_ahead() {
    while (ahead_->begin < ahead_->end && !requests.empty()) {
        receive_request& first = requests.front();
        const std::uint32_t take = std::min(first.remaining, ahead_->end - ahead_->begin);
        std::memcpy(first.buffer, ahead_->bytes + ahead_->begin, take);
        if (inbound) inbound->apply(first.buffer, take);
        ahead_->begin += take;
        first.buffer += take;
        first.remaining -= take;
        if (first.remaining == 0) requests.erase(requests.begin());
    }
}

// Splits completed requests off the target; what follows a delimiter goes on to whatever the
// handler armed next. With an empty delimiter everything accumulates until the remote closes.
void connection::deliver_text() {
    while (delimiter && !delimiter->empty()) {
        std::size_t at = text_target->find(*delimiter);
        if (at == std::string::npos) return;
        std::size_t end = at + delimiter->size();
        std::string rest = text_target->substr(end);
        text_target->resize(end);
        delimiter.reset();
        text_target = nullptr;
        if (!handle(next_state)) return;
        if (delimiter) {
            *text_target = std::move(rest);
            continue;
        }
        std::size_t used = 0;
        if (!deliver_to_requests(rest, used)) return;
        if (!delimiter) return;
        // The handler switched back to text mode while the rest was being delivered.
        *text_target = rest.substr(used);
    }
}

bool connection::deliver_to_requests(std::string_view bytes, std::size_t& used) {
    // Nothing armed and no text mode: the handler wants no more input, the bytes are dropped.
    while (used < bytes.size() && !requests.empty()) {
        receive_request& first = requests.front();
        std::size_t take = std::min<std::size_t>(first.remaining, bytes.size() - used);
        std::memcpy(first.buffer, bytes.data() + used, take);
        if (inbound) inbound->apply(first.buffer, take);
        first.buffer += take;
        first.remaining -= static_cast<std::uint32_t>(take);
        used += take;
        if (first.remaining == 0) requests.erase(requests.begin());
        if (requests.empty()) {
            if (!handle(next_state)) return false;
            if (delimiter) return true;
        }
    }
    return true;
}

}  // namespace kelvara
