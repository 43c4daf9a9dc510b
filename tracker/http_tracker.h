// One announce to an HTTP tracker: a short-lived connection that sends one HTTP/1.0 GET,
// reads the response, hands the compact peers of its body to the torrent's candidates and
// ends. Nothing of it survives the announce; the next one is a new object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/socket.h"

namespace kelvara {

struct torrent;

// The most a response header or body may hold. A tracker that sends more has its announce
// abandoned, with a line on the error stream, and its connection closed.
inline constexpr std::size_t max_tracker_response = 1 << 20;

// Lives in the socket registry from construction until its connection ends. The request
// asks for compact peers with the constant counters uploaded 0, downloaded 0, left 1 and no
// event. The response is read up to its blank line; its body is Content-Length bytes (that
// exact, case-sensitive name) or else everything until the tracker closes, in which case the
// destructor processes it. Any status is read like 200. Only the body's "peers" byte string
// is used; a body that does not decode gives the line "Failed to bdecode (" on stdout.
class http_tracker : public connection {
  public:
    // address and port in network byte order.
    http_tracker(torrent& t, std::uint32_t address, std::uint16_t port, std::string host,
                 std::string path);
    ~http_tracker() override;

    void onread() override;
    void on_connected() override;
    void on_received(std::uint32_t state) override;

    torrent* owner;    // not owned
    std::string host;  // as in the URL; sent in the Host header without the port
    std::string path;  // path and query, starting with "/"
    std::string header;
    std::string body;

  private:
    void take_peers();
    // Writes why to the error stream and destroys the object; the body is not processed.
    void abandon(const std::string& why);
};

// Starts an announce to host:port (host byte order). A host without an address starts
// nothing (the resolver has said "No address found"). Throws std::runtime_error when the
// system gives no socket.
void http_announce(torrent& t, const std::string& host, std::uint16_t port,
                   const std::string& path);

}  // namespace kelvara
