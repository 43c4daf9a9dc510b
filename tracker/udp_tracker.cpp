#include "tracker/udp_tracker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <random>
#include <string_view>

#include "common/byte_order.h"
#include "common/peer_id.h"
#include "engine/address.h"
#include "engine/pump.h"
#include "engine/resolver.h"
#include "peer/candidates.h"
#include "peer/peer_acceptor.h"
#include "torrent/torrent.h"

namespace kelvara {

namespace {

constexpr std::uint64_t protocol_id = 0x41727101980;
enum : std::uint32_t { action_connect = 0, action_announce = 1, action_error = 3 };
constexpr std::size_t connect_request_size = 16;
constexpr std::size_t announce_request_size = 98;
constexpr std::size_t announce_header_size = 20;

std::uint32_t get_le32(const std::uint8_t* at) {
    return std::uint32_t{at[3]} << 24 | std::uint32_t{at[2]} << 16 | std::uint32_t{at[1]} << 8 |
           at[0];
}

void put_le32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i, value >>= 8)
        at[i] = static_cast<std::uint8_t>(value);
}

std::string endpoint_text(const udp_endpoint& e) {
    return address_text(e.address) + ":" + std::to_string(ntohs(e.port));
}

// The two platform calls of the UDP tracker.

// Whatever goes wrong, nothing is sent again: the result is dropped.
void send_datagram(int fd, const udp_endpoint& to, const std::uint8_t* data, std::size_t size) {
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = to.address;
    remote.sin_port = to.port;
    (void)::sendto(fd, data, size, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&remote),
                   sizeof remote);
}

// The datagram's length, or nothing when the receive failed or the datagram did not fit:
// MSG_TRUNC in the reply flags says that its tail was cut off.
std::optional<std::size_t> receive_datagram(int fd,
                                            std::array<std::uint8_t, udp_datagram_capacity>& buffer,
                                            udp_endpoint& from) {
    sockaddr_in remote{};
    iovec part{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_name = &remote;
    message.msg_namelen = sizeof remote;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    ssize_t n = ::recvmsg(fd, &message, 0);
    if (n < 0) return std::nullopt;
    from = {remote.sin_addr.s_addr, remote.sin_port};
    if (message.msg_flags & MSG_TRUNC) {
        std::cerr << "udp_tracker: datagram from " << endpoint_text(from) << " longer than "
                  << udp_datagram_capacity << " bytes dropped" << std::endl;
        return std::nullopt;
    }
    return static_cast<std::size_t>(n);
}

}  // namespace

std::uint32_t random_transaction_id() {
    std::uint32_t id = 0;
    if (getrandom(&id, sizeof id, 0) == sizeof id) return id;
    // Without getrandom (an old kernel): the library's own source of randomness.
    std::random_device device;
    return static_cast<std::uint32_t>(device());
}

udp_tracker::udp_tracker() : sock(kind::datagram) {}

void udp_tracker::send_connect(torrent& t, const std::string& host, std::uint16_t port,
                               announce_ticket ticket, announce_options options) {
    torrent* owner = &t;  // records live as long as the process
    resolve_async(host, [this, owner, port, ticket, options](std::uint32_t address) {
        if (address != no_address) start(*owner, {address, port}, ticket, options);
    });
}

std::uint32_t udp_tracker::unused_transaction_id() const {
    for (;;) {
        const std::uint32_t id = random_transaction_id();
        if (!exchanges.count(id)) return id;
    }
}

void udp_tracker::start(torrent& t, const udp_endpoint& to, announce_ticket ticket,
                        announce_options options) {
    std::erase_if(exchanges,
                  [&](const auto& e) { return e.second.owner == &t && e.second.tracker == to; });
    const std::uint32_t id = unused_transaction_id();
    std::vector<std::uint8_t> request(connect_request_size);
    put_be(&request[0], protocol_id, 8);
    put_be(&request[8], action_connect, 4);
    put_le32(&request[12], id);
    exchange& e =
        exchanges[id] = {&t, to, false, 0, 0, std::move(request), std::move(ticket), options};
    send(e, pump_clock());
}

void udp_tracker::send(exchange& e, std::int64_t now) {
    ++e.sent;
    e.next_check = now + udp_wait(e.sent);
    send_datagram(socket, e.tracker, e.request.data(), e.request.size());
}

void udp_tracker::expire(std::int64_t now) {
    for (auto it = exchanges.begin(); it != exchanges.end();) {
        exchange& e = it->second;
        // A clock set back restarts the wait.
        if (e.next_check - now > udp_wait(e.sent)) e.next_check = now + udp_wait(e.sent);
        if (now < e.next_check) {
            ++it;
        } else if (e.sent < udp_tries) {
            send(e, now);
            ++it;
        } else {
            std::cout.flush();
            std::cerr << "udp_tracker: no answer from " << endpoint_text(e.tracker) << " to "
                      << e.sent << (e.announcing ? " announce" : " connect")
                      << " requests; announce abandoned" << std::endl;
            it = exchanges.erase(it);
        }
    }
}

void udp_tracker::answer_connect(std::uint32_t id, const std::uint8_t* response) {
    exchange e = std::move(exchanges.at(id));
    exchanges.erase(id);
    std::uint16_t peer_port = 0;
    try {
        peer_port = listen_port();
    } catch (const std::exception& error) {
        // This announce is skipped; the next one creates the acceptor anew.
        std::cerr << "udp_tracker: no peer port (" << error.what() << ") to announce to "
                  << endpoint_text(e.tracker) << "; announce abandoned" << std::endl;
        return;
    }
    const std::uint32_t next = unused_transaction_id();
    std::vector<std::uint8_t> request(announce_request_size);
    std::memcpy(&request[0], response + 8, 8);  // connection id
    put_be(&request[8], action_announce, 4);
    put_le32(&request[12], next);
    std::memcpy(&request[16], e.owner->info_hash.data(), 20);
    std::memcpy(&request[36], peer_id.data(), 20);
    // downloaded, left and uploaded as the request goes, the event (none unless the options
    // give one), ip 0 (the sender's), key 0
    const announce_figures figures = figures_of(*e.owner);
    put_be(&request[56], figures.downloaded, 8);
    put_be(&request[64], figures.left, 8);
    put_be(&request[72], figures.uploaded, 8);
    if (e.options.event == announce_event::completed) put_be(&request[80], 1, 4);
    if (e.options.event == announce_event::stopped) put_be(&request[80], 3, 4);
    put_be(&request[92], 0xffffffffu, 4);  // num want: the tracker's default
    put_be(&request[96], peer_port, 2);
    e.announcing = true;
    e.sent = 0;
    e.request = std::move(request);
    send(exchanges[next] = std::move(e), pump_clock());
}

void udp_tracker::onread() {
    // Zero-filled, so that fields missing from a short datagram read as zero.
    std::array<std::uint8_t, udp_datagram_capacity> datagram{};
    udp_endpoint from{};
    std::optional<std::size_t> size = receive_datagram(socket, datagram, from);
    if (!size) return;

    const std::uint32_t id = get_le32(&datagram[4]);
    auto it = exchanges.find(id);
    // Only the endpoint that was asked, with the id it was given.
    if (it == exchanges.end() || !(it->second.tracker == from)) return;
    exchange& e = it->second;

    switch (read_u32(&datagram[0])) {
        case action_connect:
            // One announce request per connect request: a connect response to the announce
            // request is not answered, so a tracker cannot keep this side sending without end.
            if (!e.announcing) answer_connect(id, datagram.data());
            break;
        case action_announce: {
            if (!e.announcing) break;
            torrent& t = *e.owner;
            if (e.options.entry && *size >= 12)
                tracker_answered(*e.options.entry, read_u32(&datagram[8]), 0);
            exchanges.erase(it);
            if (*size > announce_header_size) {
                add_peers(t,
                          std::string_view(reinterpret_cast<const char*>(datagram.data()), *size)
                              .substr(announce_header_size),
                          peer_source::tracker(from.address, from.port));
            }
            break;
        }
        case action_error: {
            exchanges.erase(it);
            const char* text = reinterpret_cast<const char*>(datagram.data());
            std::string_view message =
                *size > 8 ? std::string_view(text + 8, *size - 8) : std::string_view();
            message = message.substr(0, message.find('\0'));
            std::cout.flush();
            std::cerr << "udp_tracker::onread():" << message << std::endl;
            break;
        }
        default:
            break;
    }
}

namespace {

udp_tracker* instance = nullptr;

}  // namespace

udp_tracker& get_udp_tracker() {
    if (!instance) instance = new udp_tracker();
    return *instance;
}

udp_tracker* existing_udp_tracker() {
    return instance;
}

}  // namespace kelvara
