// Storage files on Linux: open, ftruncate and MAP_SHARED views.
#include "torrent/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <utility>

#include "torrent/storage.h"

namespace kelvara {

std::string temp_dir() {
    const char* env = std::getenv("TMPDIR");
    std::string dir = env != nullptr && *env != '\0' ? env : "/tmp";
    if (dir.back() != '/') dir += '/';
    return dir;
}

std::uint64_t mapping_granularity() {
    static const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    return page;
}

void make_directory(const std::string& path) {
    ::mkdir(path.c_str(), 0755);
}

int open_sized_file(const std::string& path, std::uint64_t length, std::uint64_t& old_length,
                    int& error) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    struct stat st {};
    old_length = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    // One file named twice (two entries with the same path, or two torrents of the same name)
    // with different lengths: sizing it again would cut the mapping the other one holds.
    // (An entry whose descriptor no longer names a linked file of that identity is stale.)
    struct sized_file {
        int fd;
        std::uint64_t length;
    };
    static std::map<std::pair<dev_t, ino_t>, sized_file> sized;
    auto [it, fresh] = sized.try_emplace({st.st_dev, st.st_ino}, sized_file{fd, length});
    if (!fresh) {
        struct stat held {};
        bool alive = it->second.fd != fd && ::fstat(it->second.fd, &held) == 0 &&
                     held.st_dev == st.st_dev && held.st_ino == st.st_ino && held.st_nlink > 0;
        if (alive && it->second.length != length) {
            error = EBUSY;
            ::close(fd);
            return -1;
        }
        if (!alive) it->second = sized_file{fd, length};
    }
    // A length beyond off_t cannot be set; ftruncate refuses it like any other bad size.
    if (length > static_cast<std::uint64_t>(INT64_MAX) ||
        ::ftruncate(fd, static_cast<off_t>(length)) != 0) {
        error = length > static_cast<std::uint64_t>(INT64_MAX) ? EFBIG : errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

std::uint8_t* map_view(int fd, std::uint64_t offset, std::uint64_t size, int& error) {
    void* base =
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(offset));
    if (base == MAP_FAILED) {
        error = errno;
        return nullptr;
    }
    return static_cast<std::uint8_t*>(base);
}

void unmap_view(std::uint8_t* base, std::uint64_t size) {
    ::munmap(base, size);
}

}  // namespace kelvara
