// One announce to an HTTP tracker: a short-lived connection that sends one HTTP/1.0 GET,
// reads the response, hands the compact peers of its body to the torrent's candidates and
// ends. Nothing of it survives the announce; the next one is a new object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/socket.h"
#include "tracker/tracker_list.h"

namespace kelvara {

struct torrent;

// The most a response header or body may hold. A tracker that sends more has its announce
// abandoned, with a line on the error stream, and its connection closed.
inline constexpr std::size_t max_tracker_response = 1 << 20;
// A tracker that has not taken the connection within the first, or not sent its whole answer
// within the second (from the connection on), has its announce abandoned the same way.
inline constexpr std::int64_t tracker_connect_seconds = 10;
inline constexpr std::int64_t tracker_answer_seconds = 30;

// Lives in the socket registry from construction until its connection ends. The request
// asks for compact peers with the torrent's figures as the connection is made (uploaded,
// downloaded and left: figures_of) and the options' event, if any ("&event=completed"
// or "&event=stopped" at the end of the query). The response is read up to its blank line; its body
// is Content-Length bytes (that exact, case-sensitive name) or else everything until the tracker
// closes, in which case the destructor processes it. Any status is read like 200. Only the body's
// "peers" byte string is used, and the integers "interval" and "min interval", which go to the
// options' entry; a body that does not decode gives the line "Failed to bdecode (" on stdout.
class http_tracker : public connection {
  public:
    // address and port in network byte order. The ticket is held until the answer is in.
    http_tracker(torrent& t, std::uint32_t address, std::uint16_t port, std::string host,
                 std::string path, announce_ticket ticket = nullptr, announce_options options = {});
    // The same announce over a descriptor already joined to the tracker at address:port (a
    // TLS tunnel's, engine/tls_tunnel.h); the object owns it. Its first writable event counts
    // as the connection.
    http_tracker(torrent& t, int joined, std::uint32_t address, std::uint16_t port,
                 std::string host, std::string path, announce_ticket ticket,
                 announce_options options = {});
    ~http_tracker() override;

    void onread() override;
    void on_connected() override;
    void on_received(std::uint32_t state) override;

    torrent* owner;    // not owned
    std::string host;  // as in the URL; sent in the Host header without the port
    std::string path;  // path and query, starting with "/"
    std::string header;
    std::string body;

    // Ends the announce if it has run out of time (see tracker_connect_seconds); false when
    // the object is gone.
    bool check_time(std::int64_t now);

  private:
    void take_peers();
    // Writes why to the error stream and destroys the object; the body is not processed.
    void abandon(const std::string& why);

    announce_ticket ticket_;
    announce_options options_;
    std::int64_t started_, connected_at_ = 0;
    std::uint16_t port_;  // the tracker's, network byte order
    bool answered_ = false;
};

// Starts an announce to host:port (host byte order) once the host's name is resolved
// (resolver.h). A host without an address starts nothing (the resolver has said "No address
// found"). Throws std::runtime_error when the system gives no socket; the ticket is held from
// now until the answer is in.
void http_announce(torrent& t, const std::string& host, std::uint16_t port, const std::string& path,
                   announce_ticket ticket = nullptr, announce_options options = {});

// Ends every HTTP announce that has run out of time at `now` (pump clock).
void expire_http_announces(std::int64_t now);

}  // namespace kelvara
