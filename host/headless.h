// The host without a window: the engine runs on a plain glib main loop and the status of each
// torrent goes to the standard error stream once a second; the engine's log stays on stdout.
#pragma once

#include <string>
#include <vector>

namespace kelvara {

// Opens every source, runs until SIGINT or SIGTERM, and returns the exit status: non-zero
// (after the error's text on stderr) when a source cannot be opened.
int run_headless(const std::vector<std::string>& sources);

}  // namespace kelvara
