// Helper programs (ffmpeg, ffprobe) run as child processes of the engine, and the pipe on which
// each hands its output back.
//
// A child starts with the lowest CPU priority and the idle I/O class, standard input on
// /dev/null, standard error on /dev/null, no descriptor of the engine but its own output pipe,
// an environment of PATH and LC_ALL alone (no proxy setting reaches it), and dies with the
// engine (PR_SET_PDEATHSIG). Ending one sends SIGTERM at once and SIGKILL once kill_grace_us
// have passed without its exit; reap_children collects every exit without waiting and is called
// from each pump pass.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/socket.h"

namespace kelvara {

inline constexpr std::int64_t kill_grace_us = 400'000;

// The absolute path of `name` on PATH (an executable regular file), or "" when it has none.
std::string find_program(const std::string& name);

// The read end of a child's standard output, non-blocking, in the socket registry. It reads only
// while `sink` holds less than `cap` bytes (the pipe fills and the child waits: backpressure),
// appends what it reads to `sink` and calls `on_output` after each read and once at the end of
// the output (`ended`). Destroying it closes the pipe and ends the child. Owned by whoever
// started it; `sink` must outlive it.
class child_stream : public file {
  public:
    // Starts argv[0] (an absolute path) with the arguments that follow; `ok()` is false when the
    // system refused a pipe or a process.
    child_stream(const std::vector<std::string>& argv, std::string& sink, std::size_t cap);
    ~child_stream() override;

    void onread() override;
    bool wants_read() override { return socket >= 0 && !ended && sink_.size() < cap_; }

    bool ok() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    bool ended = false;
    std::function<void()> on_output;

  private:
    pid_t pid_ = -1;
    std::string& sink_;
    std::size_t cap_;
};

// Collects the exits of ended children and kills those that outlived their grace. Cheap: one
// waitpid per child still known.
void reap_children();
// Children started and not reaped yet, ending ones included.
std::size_t children_alive();
// SIGKILL to every child still known, then waits for each (the engine's shutdown).
void kill_children();

}  // namespace kelvara
