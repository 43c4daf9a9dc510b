#include "tracker/http_tracker.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "common/bencode.h"
#include "common/peer_id.h"
#include "engine/address.h"
#include "engine/pump.h"
#include "engine/resolver.h"
#include "peer/candidates.h"
#include "peer/peer_acceptor.h"
#include "torrent/torrent.h"

namespace kelvara {

namespace {

// Receive states: the header up to its blank line, the body, and after the body whatever the
// tracker still sends before it closes (read and dropped).
enum : std::uint32_t { reading_header = 0, reading_body = 1, draining = 2 };

constexpr std::string_view header_end = "\r\n\r\n";
constexpr std::string_view until_close = "";

// Leading blanks skipped, then the decimal digits; none give 0, too many saturate.
std::uint64_t decimal_value(std::string_view text) {
    std::size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) return 0;
    std::uint64_t value = 0;
    std::errc error = std::from_chars(text.data() + start, text.data() + text.size(), value).ec;
    if (error == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
    return error == std::errc() ? value : 0;
}

// The live announces, for their time limits.
std::vector<http_tracker*> http_trackers;

}  // namespace

http_tracker::http_tracker(torrent& t, std::uint32_t address, std::uint16_t port,
                           std::string host_name, std::string announce_path, announce_ticket ticket,
                           announce_options options)
    : connection(address, port),
      owner(&t),
      host(std::move(host_name)),
      path(std::move(announce_path)),
      ticket_(std::move(ticket)),
      options_(options),
      started_(pump_clock()),
      port_(port) {
    http_trackers.push_back(this);
}

http_tracker::http_tracker(torrent& t, int joined, std::uint32_t address, std::uint16_t port,
                           std::string host_name, std::string announce_path, announce_ticket ticket,
                           announce_options options)
    : connection(joined),
      owner(&t),
      host(std::move(host_name)),
      path(std::move(announce_path)),
      ticket_(std::move(ticket)),
      options_(options),
      started_(pump_clock()),
      port_(port) {
    remote_address = address;
    connected = 0;
    http_trackers.push_back(this);
}

bool http_tracker::check_time(std::int64_t now) {
    // A clock set back restarts the time.
    if (now < started_) started_ = now;
    if (connected_at_ > now) connected_at_ = now;
    if (!connected) {
        if (now - started_ < tracker_connect_seconds) return true;
        abandon("no connection to " + host + " within " + std::to_string(tracker_connect_seconds) +
                " s");
        return false;
    }
    if (now - connected_at_ < tracker_answer_seconds) return true;
    if (answered_) {
        // The answer was taken; the tracker only never closed the connection.
        delete this;
        return false;
    }
    abandon("no answer from " + host + " within " + std::to_string(tracker_answer_seconds) + " s");
    return false;
}

void expire_http_announces(std::int64_t now) {
    std::vector<http_tracker*> live = http_trackers;
    for (http_tracker* t : live)
        if (std::find(http_trackers.begin(), http_trackers.end(), t) != http_trackers.end())
            t->check_time(now);
}

http_tracker::~http_tracker() {
    std::erase(http_trackers, this);
    // A body read until the tracker closed arrives here, with the close.
    if (body.empty()) return;
    if (body.size() > max_tracker_response) {
        std::cerr << "http_tracker: response from " << host << " exceeds " << max_tracker_response
                  << " bytes; announce abandoned" << std::endl;
        return;
    }
    take_peers();
}

void http_tracker::onread() {
    // Text mode grows its target with every read: the bound is checked before each one.
    if (text_target && text_target->size() > max_tracker_response) {
        abandon("response from " + host + " exceeds " + std::to_string(max_tracker_response) +
                " bytes");
        return;
    }
    connection::onread();
}

void http_tracker::on_connected() {
    std::cout << "http_tracker::on_connected()" << '\n';
    connected_at_ = pump_clock();
    std::uint16_t peer_port = 0;
    try {
        peer_port = listen_port();
    } catch (const std::exception& error) {
        // No port to announce: this announce is skipped, the next one creates the acceptor anew.
        abandon(std::string("no peer port (") + error.what() + ") to announce to " + host);
        return;
    }

    static constexpr char hex_digits[] = "0123456789abcdef";
    std::string request = "GET " + path + (path.find('?') == std::string::npos ? "?" : "&");
    request += "info_hash=";
    for (std::uint8_t byte : owner->info_hash) {
        request += '%';
        request += hex_digits[byte >> 4];
        request += hex_digits[byte & 15];
    }
    request += "&peer_id=";
    request.append(peer_id.begin(), peer_id.end());
    request += "&port=" + std::to_string(peer_port);
    const announce_figures figures = figures_of(*owner);
    request += "&uploaded=" + std::to_string(figures.uploaded) +
               "&downloaded=" + std::to_string(figures.downloaded) +
               "&left=" + std::to_string(figures.left) + "&compact=1";
    if (options_.event == announce_event::completed) request += "&event=completed";
    if (options_.event == announce_event::stopped) request += "&event=stopped";
    request += " HTTP/1.0\r\n";
    request += "User-Agent: Kelvara\r\n";
    request += "Host: " + host + "\r\n";
    request += "\r\n";

    // One send: a short write on the non-blocking socket is not completed later.
    ssize_t sent = ::send(socket, request.data(), request.size(), MSG_NOSIGNAL);
    if (sent > 0) bytes_sent += static_cast<std::uint32_t>(sent);
    receive_until(reading_header, header_end, header);
}

void http_tracker::on_received(std::uint32_t state) {
    if (state == reading_header) {
        std::cout << header << '\n';
        // Lines end at each line feed; the status line is skipped, any status reads like 200.
        std::string_view lines(header);
        std::size_t start = lines.find('\n');
        while (start != std::string_view::npos && start + 1 < lines.size()) {
            std::size_t end = lines.find('\n', start + 1);
            std::string_view line =
                lines.substr(start + 1, end == std::string_view::npos ? std::string_view::npos
                                                                      : end - start - 1);
            start = end;
            std::size_t colon = line.find(':');
            if (line.substr(0, colon) != "Content-Length") continue;

            std::uint64_t length =
                colon == std::string_view::npos ? 0 : decimal_value(line.substr(colon + 1));
            std::cout << "content-length: " << length << '\n';
            if (length > max_tracker_response) {
                abandon("body of " + std::to_string(length) + " bytes from " + host + " exceeds " +
                        std::to_string(max_tracker_response) + " bytes");
                return;
            }
            // An empty body is complete at once: a request for no bytes would never complete.
            if (length == 0) {
                body.clear();
                on_received(reading_body);
                return;
            }
            receive_string(reading_body, body, static_cast<std::uint32_t>(length));
            return;
        }
        receive_until(reading_body, until_close, body);
        return;
    }

    if (state == reading_body) {
        take_peers();
        // The announce is done; what follows is only the end of the connection.
        ticket_.reset();
        answered_ = true;
        ::shutdown(socket, SHUT_RDWR);
        body.clear();
        // Bytes the tracker sent beyond the body would otherwise stay readable and, with no
        // receive armed, complete the body again on every pass; they are read and dropped
        // until the close ends the object.
        header.clear();
        receive_until(draining, until_close, header);
    }
}

void http_tracker::take_peers() {
    std::cout << "got announce body" << '\n';
    bvalue response;
    try {
        response = bdecode(body);
    } catch (const std::exception& error) {
        std::cout << "Failed to bdecode (" << error.what() << "): " << body << '\n';
        return;
    }
    const peer_source from = peer_source::tracker(remote_address, port_);
    add_peers(*owner, response.lookup("peers").text, from);
    // BEP 7: the IPv6 peers in entries of their own.
    if (response.has("peers6")) add_peers6(*owner, response.lookup("peers6").text, from);
    // Absent keys read as 0: not given.
    if (options_.entry)
        tracker_answered(*options_.entry, response.lookup("interval").integer,
                         response.lookup("min interval").integer);
}

void http_tracker::abandon(const std::string& why) {
    std::cout.flush();
    std::cerr << "http_tracker: " << why << "; announce abandoned" << std::endl;
    body.clear();
    delete this;
}

void http_announce(torrent& t, const std::string& host, std::uint16_t port, const std::string& path,
                   announce_ticket ticket, announce_options options) {
    torrent* owner = &t;  // records live as long as the process
    resolve_async(host, [=](std::uint32_t address) {
        if (address == no_address) return;
        auto* tracker = new http_tracker(*owner, address, htons(port), host, path, ticket, options);
        if (tracker->socket < 0) {
            // Without a descriptor the pump could never end the object.
            delete tracker;
            throw std::runtime_error("socket() failed");
        }
    });
}

}  // namespace kelvara
