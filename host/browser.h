// The browser's part, played for npkelvara.so: the library is loaded with dlopen and used only
// through its exports, one page element (an instance with its window) per source, each fed the
// source as a stream saved to a file, and the browser services the plug-in calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvara::host {

struct options {
    std::vector<std::string> sources;
    // No window: the plug-in's console form writes to the standard error stream.
    bool headless = false;
    // Bytes per second, given to every instance as the element attribute "upload-limit";
    // none: no attribute at all.
    std::optional<std::uint64_t> upload_limit;
    // A command that plays a streaming address (the address is its last argument); it takes
    // the place of KELVARA_PLAYER.
    std::optional<std::string> player;
    // The files to fetch of every source (indexes into its file list), given to every instance
    // as the element attribute "select" ("4,5"); none: every file, no attribute at all.
    std::optional<std::vector<std::uint32_t>> select;
    // Where the engine's log goes: a file (appended to), or "-" for the standard output; none:
    // the default file in window mode, the standard output in headless mode (host/log_file.h).
    std::optional<std::string> log;
};

// Loads every source, then opens their windows and runs until the last window is closed, or
// SIGINT or SIGTERM; returns the exit status: 0, or 1 when the library cannot be used or a
// source could not be loaded. A source that cannot be loaded ends the run at once, before any
// window opens, with "kelvara: SOURCE: " and the plug-in's error and reason on stderr.
int run(const options& opts);

// Where the host finds the plug-in: npkelvara.so beside its own executable.
std::string plugin_path();

}  // namespace kelvara::host
