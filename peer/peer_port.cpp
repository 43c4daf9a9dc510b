#include "peer/peer_port.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "common/state_folder.h"

namespace kelvara {

namespace {

bool make_folders(const std::string& folder) {
    for (std::size_t at = 1; at <= folder.size(); ++at) {
        if (at != folder.size() && folder[at] != '/') continue;
        const std::string part = folder.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::uint16_t> read_saved(const std::string& path) {
    if (path.empty()) return std::nullopt;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    char bytes[max_peer_port_file + 1];
    struct stat st {};
    ssize_t n = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = ::read(fd, bytes, sizeof bytes);
    ::close(fd);
    if (n <= 0 || static_cast<std::size_t>(n) > max_peer_port_file) return std::nullopt;
    return parse_peer_port(std::string_view(bytes, static_cast<std::size_t>(n)));
}

}  // namespace

std::optional<std::uint16_t> parse_peer_port(std::string_view text) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::string peer_port_path() {
    const std::string folder = state_folder();
    return folder.empty() ? "" : folder + "/peer_port";
}

peer_port_choice choose_peer_port() {
    peer_port_choice choice;
    if (const char* given = std::getenv("KELVARA_PEER_PORT"); given && *given) {
        if (std::string_view(given) == "random") {
            choice.keep = false;
            return choice;
        }
        if (std::optional<std::uint16_t> port = parse_peer_port(given)) {
            choice.first = *port;
            choice.given = true;
            return choice;
        }
        std::cout.flush();
        std::cerr << "peer port: KELVARA_PEER_PORT=" << given << " is no port (1 to 65535): ignored"
                  << std::endl;
    }
    choice.first = read_saved(peer_port_path()).value_or(0);
    return choice;
}

bool keep_peer_port(std::uint16_t port) {
    const std::string path = peer_port_path();
    const std::size_t slash = path.rfind('/');
    if (path.empty() || slash == std::string::npos || !make_folders(path.substr(0, slash)))
        return false;
    const std::string next = path + ".new";
    ::unlink(next.c_str());
    const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string text = std::to_string(port) + "\n";
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = ::rename(next.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(next.c_str());
    return ok;
}

}  // namespace kelvara
