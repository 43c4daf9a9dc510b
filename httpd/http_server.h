// The local HTTP server on 127.0.0.1:5700 and its clients.
//
// One `http_server` per process, created by the first pump pass. Each accepted connection is
// an `http_client` that collects its request, answers it (a page built in memory, or a file
// streamed from storage) and destroys itself, which closes the connection: the server never
// keeps a connection for a second request. Registries refer to clients; nothing owns them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/socket.h"
#include "torrent/torrent.h"

namespace kelvara {

inline constexpr std::uint16_t http_port = 5700;
// A request that has not formed by this size is never going to: the connection is closed.
inline constexpr std::size_t max_request_size = 64 * 1024;

class http_server : public acceptor {
  public:
    // 127.0.0.1 on `port` (always http_port in the engine; tests pick their own).
    explicit http_server(std::uint16_t port = http_port);
    void onread() override;
};

class http_client : public sock {
  public:
    explicit http_client(int accepted);
    ~http_client() override;

    void onread() override;
    void onwrite() override;
    bool wants_write() override;

    // Every byte received, for the client's whole life (up to max_request_size).
    std::string _request;
    // The torrent whose file this client streams; null until a request is routed to a file.
    torrent* _torrent = nullptr;
    // Next byte to send, in the torrent's byte space, and how many are still to send.
    std::uint64_t _offset = 0;
    std::uint64_t _left = 0;

  private:
    using header_map = std::map<std::string, std::string>;

    void handle_request();
    void route(const std::string& target, const header_map& headers, bool html);
    void stream_file(torrent& t, const std::vector<std::string>& segments, const std::string& name,
                     const header_map& headers);
    // Sends the answer head or page; what the socket does not take now is sent on
    // writability. With `then_close` the client destroys itself once all of it has gone.
    void answer(std::string bytes, bool then_close);
    // Sends queued bytes; false when the client destroyed itself.
    bool flush();
    void send_body();

    std::string pending_;
    bool close_after_pending_ = false;
    bool routed_ = false;
};

// Every live client, in order of construction.
extern std::vector<http_client*> http_clients;

// The pump's first step: creates the server when it does not exist. A failure ("bind() failed")
// is reported once on the error stream and tried again on a later second.
void create_http_server();
// Closes the server and every client still connected (plug-in shutdown).
void destroy_http_server();
http_server* current_http_server();

// Percent escapes decoded, "+" as a space; throws std::runtime_error
// "urldecode(" + text + ") failed" for a malformed escape.
std::string urldecode(const std::string& text);

// The first and last byte of a "Range" value for a file of `length` bytes, as the design reads
// it (suffix, open end, clipping); throws "Unknown unit" unless the unit is "bytes". The pair
// may lie outside the file: the caller checks it.
std::pair<std::int64_t, std::int64_t> parse_range(const std::string& value, std::uint64_t length);

}  // namespace kelvara
