// One Kelvara per user (and network namespace, whose 127.0.0.1:5700 it serves): the first
// instance listens on a UNIX socket in a private folder of the user's; a later `kelvara
// SOURCE...` hands its sources to it and ends. The socket's folder is $XDG_RUNTIME_DIR/kelvara/,
// without XDG_RUNTIME_DIR /run/user/UID/kelvara/ when that is the user's own, else
// $TMPDIR/kelvara-run-UID/ (/tmp without TMPDIR): made 0700, and refused when it is a symbolic
// link, not a folder, not the user's own or open to others. A socket is named after the
// network namespace ("instance-NETNS.sock"), so that every namespace has its own first
// instance, as it has its own port 5700.
//
// The request: NUL-ended records "kelvara/1", then "upload-limit=N" and "select=N,M..."
// (optional) and one "source=TEXT" per source, then the end of the stream (at most
// max_request_bytes, within request_seconds). The answer: one line per source, "ok" or "error " +
// the reason, then the end of the stream. Both sides check that the other is the same user
// (SO_PEERCRED).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelvara::host {

inline constexpr std::size_t max_request_bytes = 64 * 1024;
inline constexpr unsigned request_seconds = 5;
inline constexpr std::size_t max_pending_requests = 4;

struct hand_over {
    // As the first instance reads them: a file's path made absolute (the two run in different
    // folders).
    std::vector<std::string> sources;
    std::optional<std::uint64_t> upload_limit;
    // The files to fetch of each source (--select).
    std::optional<std::vector<std::uint32_t>> select;
};

// The request for these sources as given on this instance's command line.
hand_over hand_over_of(const std::vector<std::string>& sources,
                       std::optional<std::uint64_t> upload_limit,
                       const std::optional<std::vector<std::uint32_t>>& select);

// The socket's folder and path, or why there is none (`path` empty).
struct socket_place {
    std::string folder;
    std::string path;
    std::string why;
};
socket_place instance_socket_place();

// Hands `request` to the running instance when one answers on the socket: returns the exit
// status for this process (0, or 1 when a source could not be loaded there or the hand-over
// failed), after writing what happened to the standard error stream, each source named as
// `given`. Without a running
// instance the socket is taken for this one (kept for serve_instance_socket) and nothing is
// returned; also when the socket cannot be had at all (this instance then runs on its own, and
// says why).
std::optional<int> hand_over_or_claim(const hand_over& request,
                                      const std::vector<std::string>& given);

// Whether 127.0.0.1:5700 can be bound now (with address reuse, as the HTTP server binds it);
// otherwise the system's reason.
std::optional<std::string> http_port_taken();

// Every source of one hand-over, opened as this instance's own: for each, "" or the reason it
// could not be loaded.
using open_handed_over = std::function<std::vector<std::string>(const hand_over&)>;

// Watches the claimed socket on the main loop (non-blocking: a request is read as it comes,
// bounded in size, time and number) and calls `open` for each complete request.
void serve_instance_socket(open_handed_over open);

// Stops listening and removes the socket (at the end of the run).
void close_instance_socket();

}  // namespace kelvara::host
