#include "host/log_file.h"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "common/state_folder.h"

namespace kelvara::host {

namespace {

std::string rotated_path;  // the log that watch_log_size() keeps small; empty: none
constexpr guint size_check_seconds = 5;

// Opens `path` for the log and puts it on descriptors 1 and 2; returns why not, or "".
std::string attach(const std::string& path, bool truncate) {
    const int flags =
        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | (truncate ? O_TRUNC : 0);
    const int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) return std::strerror(errno);
    terminal_fd();  // taken before descriptor 2 moves
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    // A line at a time, so that the file can be followed while the engine runs.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return "";
}

// The log file becomes PATH.1 (an older PATH.1 goes) and PATH starts empty.
std::string rotate(const std::string& path) {
    std::error_code error;
    if (std::filesystem::exists(path, error)) std::filesystem::rename(path, path + ".1", error);
    return attach(path, true);
}

gboolean check_size(gpointer) {
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > log_rotate_bytes) {
        if (const std::string why = rotate(rotated_path); !why.empty())
            say("cannot rotate the log " + rotated_path + ": " + why);
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

int terminal_fd() {
    static const int fd = [] {
        const int copy = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        return copy >= 0 ? copy : STDERR_FILENO;
    }();
    return fd;
}

void say(const std::string& text) {
    const std::string line = "kelvara: " + text + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(terminal_fd(), line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::string default_log_path() {
    const std::string folder = state_folder();
    return folder.empty() ? "" : folder + "/kelvara.log";
}

std::string send_log_to(const std::string& path, bool rotate_now) {
    if (!rotate_now) return attach(path, false);
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::error_code error;
    if (!folder.empty() && !std::filesystem::is_directory(folder, error)) {
        std::filesystem::create_directories(folder, error);
        if (error) return error.message();
        ::chmod(folder.c_str(), 0700);
    }
    if (std::string why = rotate(path); !why.empty()) return why;
    rotated_path = path;
    return "";
}

void watch_log_size() {
    if (!rotated_path.empty()) g_timeout_add_seconds(size_check_seconds, check_size, nullptr);
}

}  // namespace kelvara::host
