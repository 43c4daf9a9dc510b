#include "tracker/dht/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "common/bencode.h"
#include "common/state_folder.h"

namespace kelvara::dht {

namespace {

// Each missing folder of the path, made private to the user.
bool make_folders(const std::string& folder) {
    for (std::size_t at = 1; at <= folder.size(); ++at) {
        if (at != folder.size() && folder[at] != '/') continue;
        std::string part = folder.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string state_path() {
    std::string folder = state_folder();
    return folder.empty() ? "" : folder + "/dht.dat";
}

std::string encode_state(const saved_state& state) {
    std::string nodes = compact_nodes(
        state.nodes.size() > max_saved_nodes
            ? std::vector<node_info>(state.nodes.begin(), state.nodes.begin() + max_saved_nodes)
            : state.nodes);
    std::string out = "d2:id20:";
    out.append(reinterpret_cast<const char*>(state.id.data()), state.id.size());
    out += "5:nodes" + std::to_string(nodes.size()) + ":" + nodes + "e";
    return out;
}

std::optional<saved_state> decode_state(std::string_view bytes) {
    if (bytes.size() > max_state_size || bytes.empty() || bytes[0] != 'd' ||
        !strict_bencoding(bytes))
        return std::nullopt;
    bvalue root;
    try {
        root = bdecode(bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    saved_state state;
    const std::string& id = root.lookup("id").text;
    const std::string& nodes = root.lookup("nodes").text;
    if (id.size() != state.id.size() || nodes.size() % compact_node_size != 0 ||
        nodes.size() / compact_node_size > max_saved_nodes)
        return std::nullopt;
    std::memcpy(state.id.data(), id.data(), id.size());
    for (std::size_t at = 0; at < nodes.size(); at += compact_node_size) {
        node_info n;
        std::memcpy(n.id.data(), nodes.data() + at, 20);
        std::memcpy(&n.at.address, nodes.data() + at + 20, 4);
        std::memcpy(&n.at.port, nodes.data() + at + 24, 2);
        state.nodes.push_back(n);
    }
    return state;
}

std::optional<saved_state> read_state(const std::string& path) {
    if (path.empty()) return std::nullopt;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::string bytes;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::size_t>(st.st_size) <= max_state_size) {
        bytes.resize(static_cast<std::size_t>(st.st_size));
        ssize_t n = ::read(fd, bytes.data(), bytes.size());
        bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    }
    ::close(fd);
    return decode_state(bytes);
}

bool write_state(const std::string& path, const saved_state& state) {
    std::size_t slash = path.rfind('/');
    if (path.empty() || slash == std::string::npos || !make_folders(path.substr(0, slash)))
        return false;
    const std::string next = path + ".new";
    ::unlink(next.c_str());  // left by a run that ended in between; a link goes, not its target
    int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string bytes = encode_state(state);
    bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = ::rename(next.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(next.c_str());
    return ok;
}

}  // namespace kelvara::dht
