// Where the engine's log goes, and where the host's own lines go. The engine writes its log to
// the standard output and its errors to the standard error stream (one thread, plain writes);
// the host moves those two descriptors, not the engine's writes: with a log file both point at
// it, and the host's own lines ("kelvara: ...") and the console form's tree and status keep the
// terminal, the standard error stream as it was when the process started.
#pragma once

#include <string>

namespace kelvara::host {

// The terminal: a duplicate of the standard error stream taken at the first call, before any
// redirection (so the console form and say() reach it whatever the log does).
int terminal_fd();

// Writes "kelvara: " + text and a line end to the terminal, in one write.
void say(const std::string& text);

// The default log file of window mode: $XDG_STATE_HOME/kelvara/kelvara.log, without
// XDG_STATE_HOME ~/.local/state/kelvara/kelvara.log; empty when neither can be named.
std::string default_log_path();

// The log file is rotated once at the start of a run (the previous run's log is kept as
// PATH.1) and again whenever it passes this size while the run goes on.
inline constexpr long log_rotate_bytes = 64L << 20;

// Sends the standard output and the standard error stream to `path`: appended to, or, with
// `rotate`, started afresh after the earlier file is kept as PATH.1 (its folder made 0700 when
// missing). Returns an empty text, or why the log stays where it was.
std::string send_log_to(const std::string& path, bool rotate);

// While the main loop runs: a log file sent with `rotate` is rotated when it passes
// log_rotate_bytes (checked every few seconds).
void watch_log_size();

}  // namespace kelvara::host
