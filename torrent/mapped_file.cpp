// Storage files on Linux: open, ftruncate and fallocate, and MAP_SHARED views.
#include "torrent/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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

int make_directory(const std::string& path) {
    return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST ? 0 : errno;
}

namespace {

// Back to its old length a file that is not used after all; its bytes up to there are kept.
// (Should that fail, a longer file of zeros stays behind, refused all the same.)
void truncate_quietly(int fd, std::uint64_t length) {
    const int cut = ::ftruncate(fd, static_cast<off_t>(length));
    static_cast<void>(cut);
}

}  // namespace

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
    const auto inserted = sized.try_emplace({st.st_dev, st.st_ino}, sized_file{fd, length});
    const auto it = inserted.first;
    const bool fresh = inserted.second;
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
    auto fail = [&](int cause) {
        error = cause;
        if (fresh) sized.erase(it);
        ::close(fd);
        return -1;
    };
    // A length beyond off_t cannot be set; ftruncate refuses it like any other bad size.
    if (length > static_cast<std::uint64_t>(INT64_MAX)) return fail(EFBIG);
    if (::ftruncate(fd, static_cast<off_t>(length)) != 0) return fail(errno);
    // The file's blocks are reserved now, holes included (data already there stays): a write
    // through a mapping into a hole that the file system cannot fill kills the process with
    // SIGBUS, so a full disk must show here, as an error. File systems that cannot reserve
    // (EOPNOTSUPP) are used as they are.
    if (length > 0) {
        // Some file systems fill the disk up to the last block before they give up; a file
        // that plainly cannot fit is refused without trying. (A file system that reports no
        // size at all, as a tmpfs without a limit does, is not judged.)
        struct statvfs fs {};
        const std::uint64_t held = static_cast<std::uint64_t>(st.st_blocks) * 512;
        if (::fstatvfs(fd, &fs) == 0 && fs.f_blocks > 0 && length > held &&
            length - held > std::uint64_t{fs.f_bavail} * fs.f_frsize) {
            if (old_length < length) truncate_quietly(fd, old_length);
            return fail(ENOSPC);
        }
        int reserved;
        do {
            reserved = ::fallocate(fd, 0, 0, static_cast<off_t>(length));
        } while (reserved != 0 && errno == EINTR);
        if (reserved != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
            const int cause = errno;
            // What was reserved for a file that does not fit is given back to the other files.
            if (old_length < length) truncate_quietly(fd, old_length);
            return fail(cause);
        }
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

bool write_file(int fd, std::uint64_t offset, const std::uint8_t* data, std::uint64_t size,
                int& error) {
    while (size > 0) {
        ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;
            return false;
        }
        data += n;
        offset += static_cast<std::uint64_t>(n);
        size -= static_cast<std::uint64_t>(n);
    }
    return true;
}

void forget_pages(const std::uint8_t* data, std::uint64_t size) {
    const std::uint64_t page = mapping_granularity();
    const auto from = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
    const auto to = (reinterpret_cast<std::uintptr_t>(data) + size) / page * page;
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

}  // namespace kelvara
