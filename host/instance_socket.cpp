#include "host/instance_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "common/index_list.h"

namespace kelvara::host {

namespace {

constexpr const char* request_tag = "kelvara/1";
constexpr std::uint16_t http_port = 5700;
// How long a second instance waits for the first one's answer: the load of a .torrent file
// (read, decoded, checked) is quick, but the first may be busy with a pass of its own.
constexpr int answer_seconds = 30;

int listen_fd = -1;
std::string listen_path;

std::string system_error(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Whether `folder` is a folder of this user's alone; makes it (0700) when missing.
std::string private_folder(const std::string& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return system_error("cannot make " + folder);
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return system_error("cannot look at " + folder);
    if (S_ISLNK(st.st_mode)) return folder + " is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return folder + " is not a folder";
    if (st.st_uid != ::geteuid()) return folder + " is not this user's";
    if ((st.st_mode & 077) != 0) return folder + " is open to others (mode not 0700)";
    return "";
}

// The network namespace's number, as /proc names it ("net:[4026531840]").
std::string namespace_id() {
    char link[64] = {};
    const ssize_t n = ::readlink("/proc/self/ns/net", link, sizeof link - 1);
    std::string text(link, n > 0 ? static_cast<std::size_t>(n) : 0);
    std::string digits;
    for (char c : text)
        if (c >= '0' && c <= '9') digits += c;
    return digits;
}

bool owned_private_dir(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

std::optional<uid_t> peer_uid(int fd) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return std::nullopt;
    return cred.uid;
}

std::optional<pid_t> peer_pid(int fd) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return std::nullopt;
    return cred.pid;
}

sockaddr_un address_of(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return a;
}

// Connects to the socket at `path`: the descriptor, or -1 (errno set) when nobody listens.
int connect_to(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const sockaddr_un a = address_of(path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The second instance's side: the request sent, the answer read; the exit status.
int hand_to(int fd, const hand_over& request, const std::vector<std::string>& given) {
    const std::optional<uid_t> uid = peer_uid(fd);
    if (!uid || *uid != ::geteuid()) {
        std::cerr << "kelvara: the instance socket " << listen_path
                  << " is not this user's: nothing handed over" << std::endl;
        return 1;
    }
    const std::optional<pid_t> pid = peer_pid(fd);
    timeval limit{.tv_sec = answer_seconds, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::string bytes = std::string(request_tag) + '\0';
    if (request.upload_limit)
        bytes += "upload-limit=" + std::to_string(*request.upload_limit) + '\0';
    if (request.select) bytes += "select=" + index_list_text(*request.select) + '\0';
    for (const std::string& s : request.sources)
        bytes += "source=" + s + '\0';
    if (bytes.size() > max_request_bytes) {
        std::cerr << "kelvara: the sources are more than " << max_request_bytes
                  << " bytes long: nothing handed over" << std::endl;
        return 1;
    }
    if (!send_all(fd, bytes) || ::shutdown(fd, SHUT_WR) != 0) {
        std::cerr << "kelvara: " << system_error("cannot hand the sources over") << std::endl;
        return 1;
    }
    std::string answer;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::cerr << "kelvara: " << system_error("no answer from the running Kelvara")
                      << std::endl;
            return 1;
        }
        if (n == 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
        if (answer.size() > max_request_bytes) break;
    }
    const std::string who =
        "the running Kelvara" + (pid ? " (pid " + std::to_string(*pid) + ")" : std::string());
    int status = 0;
    std::size_t at = 0;
    for (const std::string& source : given) {
        const std::size_t end = answer.find('\n', at);
        const std::string line = end == std::string::npos ? "" : answer.substr(at, end - at);
        at = end == std::string::npos ? answer.size() : end + 1;
        if (line == "ok") {
            std::cerr << "kelvara: " << source << ": opened by " << who << std::endl;
        } else if (line.starts_with("error ")) {
            std::cerr << "kelvara: " << source << ": " << line.substr(6) << std::endl;
            status = 1;
        } else {
            std::cerr << "kelvara: " << source << ": no answer from " << who << std::endl;
            status = 1;
        }
    }
    return status;
}

// The first instance's side: one connection, read as it comes.
struct pending {
    int fd = -1;
    std::string bytes;
    guint watch = 0;
    guint timer = 0;
};

std::vector<std::unique_ptr<pending>> requests;
open_handed_over opener;
guint accept_watch = 0;

void finish(pending* r, const std::string& answer) {
    if (!answer.empty()) {
        // A short answer into a fresh socket's buffer; a peer that does not read loses it.
        const ssize_t n = ::send(r->fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)n;
    }
    if (r->watch) g_source_remove(r->watch);
    if (r->timer) g_source_remove(r->timer);
    ::close(r->fd);
    std::erase_if(requests, [r](const std::unique_ptr<pending>& p) { return p.get() == r; });
}

std::optional<hand_over> parse(const std::string& bytes) {
    std::vector<std::string> records;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t end = bytes.find('\0', at);
        if (end == std::string::npos) return std::nullopt;
        records.push_back(bytes.substr(at, end - at));
        at = end + 1;
    }
    if (records.empty() || records.front() != request_tag) return std::nullopt;
    hand_over request;
    for (std::size_t i = 1; i < records.size(); ++i) {
        const std::string& r = records[i];
        if (r.starts_with("source=")) {
            request.sources.push_back(r.substr(7));
        } else if (r.starts_with("upload-limit=")) {
            char* end = nullptr;
            const unsigned long long value = std::strtoull(r.c_str() + 13, &end, 10);
            if (!end || *end != '\0' || r.size() == 13) return std::nullopt;
            request.upload_limit = value;
        } else if (r.starts_with("select=")) {
            try {
                request.select = parse_index_list(std::string_view(r).substr(7));
            } catch (const std::invalid_argument&) {
                return std::nullopt;
            }
        } else {
            return std::nullopt;
        }
    }
    if (request.sources.empty()) return std::nullopt;
    return request;
}

void answer(pending* r) {
    const std::optional<hand_over> request = parse(r->bytes);
    if (!request) {
        finish(r, "error not a request of this Kelvara's\n");
        return;
    }
    std::vector<std::string> results = opener(*request);
    std::string text;
    for (std::string& why : results) {
        std::replace(why.begin(), why.end(), '\n', ' ');
        text += why.empty() ? "ok\n" : "error " + why + "\n";
    }
    finish(r, text);
}

gboolean on_request_readable(gint, GIOCondition, gpointer data) {
    auto* r = static_cast<pending*>(data);
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(r->fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
        if (n > 0 && r->bytes.size() + static_cast<std::size_t>(n) <= max_request_bytes) {
            r->bytes.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        // Every case below ends the request, and this watch with it.
        r->watch = 0;
        if (n < 0) {
            finish(r, "");
        } else if (n == 0) {
            answer(r);
        } else {
            finish(r, "error the request is larger than " + std::to_string(max_request_bytes) +
                          " bytes\n");
        }
        return G_SOURCE_REMOVE;
    }
}

gboolean on_request_late(gpointer data) {
    auto* r = static_cast<pending*>(data);
    r->timer = 0;
    finish(r,
           "error the request did not arrive within " + std::to_string(request_seconds) + " s\n");
    return G_SOURCE_REMOVE;
}

gboolean on_connection(gint, GIOCondition, gpointer) {
    for (int i = 0; i < 8; ++i) {
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        const std::optional<uid_t> uid = peer_uid(fd);
        if (!uid || *uid != ::geteuid() || requests.size() >= max_pending_requests) {
            // Another user's process (the folder is private, so only root could have come in),
            // or more hand-overs at once than any user makes.
            ::close(fd);
            continue;
        }
        auto r = std::make_unique<pending>();
        r->fd = fd;
        pending* p = requests.emplace_back(std::move(r)).get();
        p->watch = g_unix_fd_add(fd, G_IO_IN, on_request_readable, p);
        p->timer = g_timeout_add_seconds(request_seconds, on_request_late, p);
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

socket_place instance_socket_place() {
    socket_place place;
    const std::string uid = std::to_string(::geteuid());
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') {
        place.folder = std::string(runtime) + "/kelvara";
    } else if (owned_private_dir("/run/user/" + uid)) {
        place.folder = "/run/user/" + uid + "/kelvara";
    } else {
        const char* tmp = std::getenv("TMPDIR");
        std::string dir = tmp && *tmp ? tmp : "/tmp";
        if (dir.back() == '/') dir.pop_back();
        place.folder = dir + "/kelvara-run-" + uid;
    }
    place.why = private_folder(place.folder);
    if (!place.why.empty()) return place;
    const std::string id = namespace_id();
    place.path = place.folder + "/instance" + (id.empty() ? "" : "-" + id) + ".sock";
    if (place.path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        place.why = place.path + " is too long for a socket's name";
        place.path.clear();
    }
    return place;
}

hand_over hand_over_of(const std::vector<std::string>& sources,
                       std::optional<std::uint64_t> upload_limit,
                       const std::optional<std::vector<std::uint32_t>>& select) {
    hand_over request{.sources = {}, .upload_limit = upload_limit, .select = select};
    for (const std::string& s : sources) {
        // A path, or what reads as one; magnet links, URLs and bare hashes go as they are. (A
        // text too long for a file name is no file: no exception.)
        std::error_code error;
        const bool path = std::filesystem::exists(s, error) || s.find('/') != std::string::npos ||
                          s.ends_with(".torrent");
        const bool text =
            s.starts_with("magnet:") || s.starts_with("http://") || s.starts_with("https://");
        error.clear();
        const std::filesystem::path full = std::filesystem::absolute(s, error);
        request.sources.push_back(path && !text && !error && !s.empty() ? full.string() : s);
    }
    return request;
}

std::optional<int> hand_over_or_claim(const hand_over& request,
                                      const std::vector<std::string>& given) {
    const socket_place place = instance_socket_place();
    if (place.path.empty()) {
        std::cerr << "kelvara: no instance socket (" << place.why << "); this one runs on its own"
                  << std::endl;
        return std::nullopt;
    }
    listen_path = place.path;
    // Two instances started at once: one of them claims the socket, the other finds it.
    const std::string lock_path = place.path.substr(0, place.path.size() - 5) + ".lock";
    const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    std::optional<int> status;
    if (const int fd = connect_to(place.path); fd >= 0) {
        status = hand_to(fd, request, given);
        ::close(fd);
    } else {
        // Nobody answers: a socket left by an instance that did not end cleanly goes.
        struct stat st {};
        if (::lstat(place.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
            st.st_uid == ::geteuid())
            ::unlink(place.path.c_str());
        const int fd2 = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const sockaddr_un a = address_of(place.path);
        if (fd2 >= 0 && ::bind(fd2, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
            ::chmod(place.path.c_str(), 0600) == 0 && ::listen(fd2, 16) == 0) {
            listen_fd = fd2;
        } else {
            std::cerr << "kelvara: no instance socket ("
                      << system_error("cannot listen on " + place.path)
                      << "); this one runs on its own" << std::endl;
            if (fd2 >= 0) ::close(fd2);
            listen_path.clear();
        }
    }
    if (lock >= 0) ::close(lock);
    return status;
}

std::optional<std::string> http_port_taken() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(http_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::optional<std::string> why;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE)
        why = std::strerror(errno);
    ::close(fd);
    return why;
}

void serve_instance_socket(open_handed_over open) {
    if (listen_fd < 0) return;
    opener = std::move(open);
    accept_watch = g_unix_fd_add(listen_fd, G_IO_IN, on_connection, nullptr);
}

void close_instance_socket() {
    while (!requests.empty())
        finish(requests.back().get(), "");
    if (accept_watch) g_source_remove(accept_watch);
    accept_watch = 0;
    if (listen_fd < 0) return;
    ::close(listen_fd);
    listen_fd = -1;
    struct stat st {};
    if (::lstat(listen_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        ::unlink(listen_path.c_str());
}

}  // namespace kelvara::host
