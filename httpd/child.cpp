// Starting, ending and reaping helper programs (child.h).
#include "httpd/child.h"

#include <fcntl.h>
#include <linux/ioprio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "engine/clock.h"

namespace kelvara {

namespace {

// A child that was told to end: when, so that SIGKILL follows after the grace.
struct ending_child {
    pid_t pid;
    std::int64_t told_at;  // monotonic microseconds; 0 while it still runs on
};
std::vector<ending_child> children;

void end_child(pid_t pid) {
    for (ending_child& c : children) {
        if (c.pid != pid || c.told_at) continue;
        ::kill(pid, SIGTERM);
        c.told_at = monotonic_us();
    }
    reap_children();
}

}  // namespace

std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t at = 0;
    while (at <= dirs.size()) {
        std::size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(at, end - at);
        at = end + 1;
        if (dir.empty() || dir[0] != '/') continue;  // only absolute folders
        std::string candidate = dir + "/" + name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

child_stream::child_stream(const std::vector<std::string>& argv, std::string& sink, std::size_t cap)
    : sink_(sink), cap_(cap) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // Everything the child needs is made before fork: after it only async-signal-safe calls.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    char path_entry[] = "PATH=/usr/bin:/bin";
    char locale_entry[] = "LC_ALL=C";
    char* env[] = {path_entry, locale_entry, nullptr};
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);  // the engine died before the line above
        ::setpriority(PRIO_PROCESS, 0, 19);
        ::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0));
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(fds[1], 1) < 0 || ::dup2(null, 2) < 0)
            ::_exit(127);
        ::syscall(SYS_close_range, 3u, ~0u, 0u);
        ::execve(args[0], args.data(), env);
        ::_exit(127);
    }
    ::close(fds[1]);
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    socket = fds[0];
    pid_ = pid;
    children.push_back({pid, 0});
}

child_stream::~child_stream() {
    if (pid_ > 0) end_child(pid_);
}

void child_stream::onread() {
    char buffer[64 * 1024];
    const std::size_t room = cap_ > sink_.size() ? cap_ - sink_.size() : 0;
    const ssize_t n = ::read(socket, buffer, std::min(room, sizeof buffer));
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n > 0) {
        sink_.append(buffer, static_cast<std::size_t>(n));
    } else {
        ended = true;  // the child closed its output (it exited, or failed to start)
    }
    // The handler may destroy this object (and the handler with it): it runs from a copy, and
    // nothing here touches the object after it.
    if (on_output) {
        const std::function<void()> handler = on_output;
        handler();
    }
}

void reap_children() {
    const std::int64_t now = monotonic_us();
    for (std::size_t i = 0; i < children.size();) {
        ending_child& c = children[i];
        int status = 0;
        const pid_t r = ::waitpid(c.pid, &status, WNOHANG);
        if (r == c.pid || (r < 0 && errno == ECHILD)) {
            children.erase(children.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        if (c.told_at && now - c.told_at >= kill_grace_us) ::kill(c.pid, SIGKILL);
        ++i;
    }
}

std::size_t children_alive() {
    return children.size();
}

void kill_children() {
    for (const ending_child& c : children)
        ::kill(c.pid, SIGKILL);
    for (const ending_child& c : children)
        ::waitpid(c.pid, nullptr, 0);
    children.clear();
}

}  // namespace kelvara
