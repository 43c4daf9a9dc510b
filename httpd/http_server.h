// The local HTTP server on 127.0.0.1:5700 and its clients.
//
// One `http_server` per process, created by the first pump pass. Each accepted connection is
// an `http_client` that collects its request, answers it (a page built in memory, or a file
// streamed from storage) and destroys itself; a `lingering_client` then closes the connection
// once the client has stopped sending. The server never keeps a connection for a second
// request. Registries refer to clients; nothing owns them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/socket.h"
#include "httpd/child.h"
#include "httpd/request_scan.h"
#include "torrent/torrent.h"

namespace kelvara {

inline constexpr std::uint16_t http_port = 5700;
// A request that has not formed by this size is never going to: the connection is closed.
inline constexpr std::size_t max_request_size = 64 * 1024;
// How long, and for how many bytes, a connection the server is done with keeps reading what
// the client still sends before it is closed (see lingering_client).
inline constexpr std::int64_t linger_seconds = 2;
inline constexpr std::size_t linger_bytes = 64 * 1024;
// A request that has not formed this many seconds after the connection was accepted never will
// (or its sender means to hold the connection): it is answered 408 and closed.
inline constexpr std::int64_t request_timeout_seconds = 10;
// Connections served at once. While every slot is taken, newer connections wait in the
// system's listen queue (a connection refused would be an error the browser does not retry);
// each is taken as soon as a slot frees.
inline constexpr std::size_t max_http_clients = 256;
// How long a client whose answer has bytes ready may take none of them before its connection
// is closed: a paused player's browser stops reading, holds the connection and, when it plays
// on, asks again with a range. KELVARA_HTTP_SEND_TIMEOUT (whole seconds, at least 1) replaces
// it.
inline constexpr std::int64_t default_send_timeout_seconds = 60;
// Subtitle files larger than this are not converted.
inline constexpr std::uint64_t max_subtitle_size = 8 * 1024 * 1024;
// A streaming client that has had bytes to send for this many seconds without its socket taking
// any has stopped reading (a paused or hidden player, a connection nobody reads): it gives up
// its claim on the download order until it reads again (torrent/readers.h).
inline constexpr std::int64_t reader_idle_seconds = 5;
// A streaming client that waits for a piece with more of its answer than this still queued at
// this side's socket (sent, and not taken by the other side), and whose queue has not shrunk for
// reader_taking_us microseconds, has not run dry.
inline constexpr int reader_slack_bytes = 64 * 1024;
inline constexpr std::int64_t reader_taking_us = 500'000;

class http_server : public acceptor {
  public:
    // 127.0.0.1 on `port` (always http_port in the engine; tests pick their own).
    explicit http_server(std::uint16_t port = http_port);
    ~http_server() override;
    // Accepts what waits, as long as a client slot is free.
    void onread() override;
    // Not polled while every client slot is taken: what connects meanwhile waits in the queue.
    bool wants_read() override;
    // Notes, while every slot is taken, that connections wait for one (see http_server_step).
    void note_waiting(std::int64_t now);

  private:
    // Writes the one line of a span in which connections waited, and ends it.
    void report_waited();

    // Since when connections have been waiting for a slot (0: none is), and how many of them
    // were taken since.
    std::int64_t waiting_since_ = 0;
    std::size_t waited_ = 0;
    std::int64_t now_ = 0;  // as of the last step
};

class http_client : public sock {
  public:
    explicit http_client(int accepted);
    ~http_client() override;

    void onread() override;
    void onwrite() override;
    bool wants_write() override;
    // Whether the client has an answer to send as soon as its socket takes it: a head, or body
    // bytes that are present. (A client whose next piece is not hashed yet waits for the
    // check, which must not give way to it.) Unlike wants_write it changes nothing.
    bool has_output() const;
    // Called once a second: whether the client has had output ready, and the other end has
    // taken none of it (acknowledged no byte), for `timeout` seconds up to `now`. Waiting for a
    // piece does not count.
    bool send_timed_out(std::int64_t now, std::int64_t timeout);
    // Ends the connection at once, with a reset: what the kernel still holds of the answer is
    // dropped rather than kept for a reader that takes nothing.
    void reset_connection();
    // Whether the client answers with a conversion that runs (conversion.h).
    bool converting() const { return child_ && converting_; }
    // Called once a second: a probe that has not answered within probe_timeout_seconds is
    // ended and answered as unknown.
    void check_probe(std::int64_t now);
    // Whether the other end has closed or reset the connection (polled now, nothing read).
    bool peer_closed() const;

    // Every byte received, for the client's whole life (up to max_request_size).
    std::string _request;
    // The torrent whose file this client streams; null until a request is routed to a file.
    // Set through read_from, which keeps the client's entry among the torrent's readers.
    torrent* _torrent = nullptr;
    // Next byte to send, in the torrent's byte space, and how many are still to send.
    std::uint64_t _offset = 0;
    std::uint64_t _left = 0;

  private:
    using header_map = std::map<std::string, std::string>;

    void read_from(torrent* t);
    // Puts the client's reader entry at `_offset`, up to the last byte it has to send.
    void place_reader();
    // `read`: the socket took bytes, or the client waits for a piece with nothing to send; it
    // claims the download order again if it had given its claim up. Otherwise (it has bytes the
    // socket does not take) it gives the claim up once it has not read for reader_idle_seconds.
    void note_reading(bool read);
    void handle_request();
    void route(const std::string& target, const header_map& headers, bool html);
    void stream_file(torrent& t, const std::vector<std::string>& segments, const std::string& name,
                     const header_map& headers);
    // Sends the answer head or page; what the socket does not take now is sent on
    // writability. With `then_close` the client destroys itself once all of it has gone.
    void answer(std::string bytes, bool then_close);
    // A complete answer built in memory, then the end of the connection; a HEAD request gets
    // its head alone.
    void answer_page(const std::string& page);
    // Sends queued bytes; false when the client destroyed itself.
    bool flush();
    void send_body();
    // A subtitle file as WebVTT: the client waits until every piece of the file is present, as
    // a streaming client waits at a missing piece, then answers the converted text.
    void send_subtitles(torrent& t, std::uint64_t offset, std::uint64_t length);
    void finish_subtitles();
    // /HASH/play/PATH?t=S and /HASH/probe/K (`target` as requested, undecoded).
    void route_media(torrent& t, const std::string& target);
    // The play address (conversion.h): fragmented MP4 from ffmpeg, once the file is probed.
    void play_file(torrent& t, std::uint32_t index, std::string_view query);
    void start_conversion();
    // Conversions of the other clients, those waiting for their probe included.
    std::size_t conversions_running() const;
    std::size_t probes_running() const;
    // The file's probe as JSON: cached, or from an ffprobe run the client waits for.
    void probe_file(torrent& t, std::uint32_t index);
    void on_child_output();
    void finish_probe(bool timed_out);
    // Starts ffprobe on the file: first reading it from the start only, then seeking.
    void run_probe(bool seekable);
    // /HASH/probe/K?t=S: {"start": the key frame's time a conversion from S begins at}.
    void probe_key_frame(torrent& t, std::uint32_t index, double start);
    // The client is done: it destroys itself and leaves its connection to a lingering_client.
    void finish();

    // The client's entry among `_torrent`'s readers, and when it last read (wall-clock seconds).
    stream_readers::handle reader_{};
    std::int64_t last_read_ = 0;
    // The bytes queued at its socket when last looked at, and when the other side last took some
    // (monotonic microseconds).
    int queued_ = 0;
    std::int64_t taken_at_ = 0;
    std::string pending_;
    bool close_after_pending_ = false;
    // Where the scan of _request for a complete request stopped.
    request_scanner scanner_;
    // Since when output has been ready and the other end has taken none of it (0 while nothing
    // is ready or a send has just taken bytes), and how many it had taken then.
    std::int64_t stalled_since_ = 0;
    std::uint64_t taken_ = 0;
    // Until a request has formed: when the client is given up on.
    std::int64_t request_deadline_;
    bool routed_ = false;
    // The request is a HEAD: every answer is its head alone.
    bool head_only_ = false;
    // Set while a subtitle file is awaited: where it starts in the torrent's byte space.
    bool subtitles_ = false;
    std::uint64_t subtitle_start_ = 0;
    // The helper program the answer comes from, its output for a probe, and the file it is
    // about. A client that plays waits for the probe first when the file has none yet.
    std::unique_ptr<child_stream> child_;
    std::string child_output_;
    bool converting_ = false;
    bool play_after_probe_ = false;
    torrent* media_torrent_ = nullptr;
    std::uint32_t media_file_ = 0;
    double play_start_ = 0;
    // Set while the probe is one for a key frame, not for the file.
    bool key_frame_ = false;
    bool probe_seekable_ = false;
    std::int64_t probe_deadline_ = 0;
};

// Every live client, in order of construction.
extern std::vector<http_client*> http_clients;

// The end of a connection whose answer is complete. A request is complete before its last
// header lines have come, so the client may still be sending when the server is done; bytes
// that reach a closed socket make the kernel reset the connection, and a reset costs the client
// whatever answer bytes it has not read yet. So the connection's write side is shut (the client
// sees the end of the answer after its last byte), and what the client still sends is read and
// dropped until it closes, for at least linger_seconds (wall-clock seconds, so up to one more)
// and at most linger_bytes; then the socket is closed. Owns the descriptor it is given and
// destroys itself; it is no http_client (the scheduler does not see it).
class lingering_client : public sock {
  public:
    explicit lingering_client(int connected);
    ~lingering_client() override;

    void onread() override;
    // Called once the time is up: a socket whose write side is shut always polls writable.
    void onwrite() override;
    bool wants_write() override;

  private:
    // Reads and drops what has arrived; false when the client closed or the cap is reached.
    bool drain();

    std::int64_t close_at_;
    std::size_t dropped_ = 0;
};

// The pump's first step: creates the server when it does not exist. A failure ("bind() failed: "
// and why) is reported once on the error stream and tried again on a later second.
void create_http_server();
// Once a second of `now` (further calls in that second do nothing): closes the clients that
// took no byte of a ready answer for http_send_timeout() seconds, with one line on the error
// stream for those closed at once, and notes whether connections wait for a client slot.
// While every slot is taken, one line is written for the whole span in which connections
// waited, when it ends ("HTTP server: all 256 client slots taken for N s; M connections waited
// for one"), however many came meanwhile.
void http_server_step(std::int64_t now);
// The send timeout in seconds: KELVARA_HTTP_SEND_TIMEOUT when it holds a whole number of at
// least 1, else default_send_timeout_seconds (read once).
std::int64_t http_send_timeout();
// Closes the server and every client still connected or lingering (plug-in shutdown).
void destroy_http_server();
http_server* current_http_server();

// Whether the server or a client has something the next pass would do at once: a connection
// to accept, request bytes that have arrived, or an answer a writable client can take. Polls
// without waiting; work that can wait (the background check) gives way to it.
bool http_work_waiting();

// Percent escapes decoded ("+" stays a plus); throws std::runtime_error
// "urldecode(" + text + ") failed" for a malformed escape.
std::string urldecode(const std::string& text);

// The first and last byte of a "Range" value for a file of `length` bytes (a suffix, an open
// end, clipped to the file); throws "Unknown unit" unless the unit is "bytes". The pair
// may lie outside the file: the caller checks it.
std::pair<std::int64_t, std::int64_t> parse_range(const std::string& value, std::uint64_t length);

}  // namespace kelvara
