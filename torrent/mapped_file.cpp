// Storage files on Linux: open, ftruncate and MAP_SHARED views.
#include "torrent/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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
