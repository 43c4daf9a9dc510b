// Storage files on Linux: a private folder, openat without following links, ftruncate and
// fallocate, and MAP_SHARED views.
#include "torrent/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "torrent/storage.h"

namespace kelvara {

std::string temp_dir() {
    const char* env = std::getenv("TMPDIR");
    std::string dir = env != nullptr && *env != '\0' ? env : "/tmp";
    if (dir.back() != '/') dir += '/';
    // The user does not change while the process runs; the folder is asked for per file.
    static const std::string user = std::to_string(::geteuid());
    return dir + "kelvara-" + user + "/";
}

std::uint64_t mapping_granularity() {
    static const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    return page;
}

namespace {

constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// After an open without following failed with `error`: whether `name` below `dir_fd` is a
// symbolic link (O_NOFOLLOW says ELOOP for a file, ENOTDIR when a folder was asked for).
bool is_link(int dir_fd, const char* name, int error) {
    struct stat st {};
    return (error == ELOOP || error == ENOTDIR) &&
           ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

int fail(path_fault& fault, path_fault::kind what, int error = 0) {
    fault.what = what;
    fault.error = error;
    return -1;
}

// Whether `length` more bytes plainly cannot fit on the file system of `fd`. Some file systems
// fill the disk up to the last block before they give up on a write or a reservation, so a
// file that cannot fit is refused without trying. (A file system that reports no size at all,
// as a tmpfs without a limit does, is not judged.)
bool cannot_fit(int fd, std::uint64_t length) {
    struct statvfs fs {};
    return ::fstatvfs(fd, &fs) == 0 && fs.f_blocks > 0 &&
           length > std::uint64_t{fs.f_bavail} * fs.f_frsize;
}

}  // namespace

namespace {

// Makes the missing folders of `dir` from the top down, each 0700, up to and including `dir`:
// 0, or the cause, with the folder that could not be made.
int make_folders(const std::string& dir, std::string& failed) {
    if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return 0;
    if (errno != ENOENT) {
        failed = dir;
        return errno;
    }
    for (std::size_t slash = dir.find('/', 1); slash != std::string::npos;
         slash = dir.find('/', slash + 1)) {
        const std::string parent = dir.substr(0, slash);
        if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
            failed = parent;
            return errno;
        }
    }
    if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return 0;
    failed = dir;
    return errno;
}

}  // namespace

int open_private_dir(const std::string& dir, bool create, path_fault& fault) {
    fault = {};
    std::string failed;
    const int made = create ? make_folders(dir, failed) : 0;
    const int fd = ::open(dir.c_str(), directory_flags);
    if (fd < 0) {
        const int error = errno;
        if (is_link(AT_FDCWD, dir.c_str(), error))
            return fail(fault, path_fault::kind::symbolic_link);
        if (error == ENOENT && !create) return fail(fault, path_fault::kind::missing);
        fault.making_directory = made != 0;
        if (failed != dir) fault.folder = failed;
        return fail(fault, path_fault::kind::system, made != 0 ? made : error);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(fault, path_fault::kind::system, error);
    }
    if (st.st_uid != ::geteuid()) {
        ::close(fd);
        return fail(fault, path_fault::kind::foreign);
    }
    if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(fault, path_fault::kind::system, error);
    }
    return fd;
}

int open_beneath(int dir_fd, const std::vector<std::string_view>& elements, bool create,
                 std::uint64_t length, bool& created, path_fault& fault) {
    fault = {};
    created = false;
    int dir = dir_fd;
    auto leave = [&](int result) {
        if (dir != dir_fd) ::close(dir);
        return result;
    };
    for (std::size_t i = 0; i + 1 < elements.size(); ++i) {
        fault.element = i;
        const std::string name(elements[i]);
        const int made =
            create && ::mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST ? errno : 0;
        const int next = ::openat(dir, name.c_str(), directory_flags);
        if (next < 0) {
            const int error = errno;
            if (is_link(dir, name.c_str(), error))
                return leave(fail(fault, path_fault::kind::symbolic_link));
            if (error == ENOENT && !create) return leave(fail(fault, path_fault::kind::missing));
            fault.making_directory = made != 0;
            return leave(fail(fault, path_fault::kind::system, made != 0 ? made : error));
        }
        if (dir != dir_fd) ::close(dir);
        dir = next;
    }
    fault.element = elements.size() - 1;
    const std::string name(elements.back());
    // Never through a link, and never taking a terminal (a pipe opened for reading and writing
    // does not block either; it is refused below).
    constexpr int file_flags = O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    int fd = ::openat(dir, name.c_str(), file_flags);
    if (fd < 0 && errno == ENOENT && create) {
        if (cannot_fit(dir, length)) return leave(fail(fault, path_fault::kind::system, ENOSPC));
        fd = ::openat(dir, name.c_str(), file_flags | O_CREAT | O_EXCL, 0644);
        created = fd >= 0;
    }
    if (fd < 0) {
        const int error = errno;
        if (is_link(dir, name.c_str(), error))
            return leave(fail(fault, path_fault::kind::symbolic_link));
        if (error == ENOENT && !create) return leave(fail(fault, path_fault::kind::missing));
        return leave(fail(fault, path_fault::kind::system, error));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return leave(fail(fault, path_fault::kind::not_regular));
    }
    return leave(fd);
}

int open_folder_beneath(int dir_fd, const std::vector<std::string_view>& elements) {
    int dir = dir_fd;
    for (const std::string_view element : elements) {
        const std::string name(element);
        const int next = ::openat(dir, name.c_str(), directory_flags);
        if (dir != dir_fd) ::close(dir);
        if (next < 0) return -1;
        dir = next;
    }
    return dir == dir_fd ? ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0) : dir;
}

void close_file(int fd) {
    ::close(fd);
}

bool status_of(int fd, file_status& status, int& error) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = errno;
        return false;
    }
    status.device = st.st_dev;
    status.inode = st.st_ino;
    status.length = static_cast<std::uint64_t>(st.st_size);
    status.allocated = static_cast<std::uint64_t>(st.st_blocks) * 512;
    return true;
}

int extend_file(int fd, const file_status& now, std::uint64_t length) {
    // A length beyond off_t cannot be set; ftruncate refuses it like any other bad size.
    if (length > static_cast<std::uint64_t>(INT64_MAX)) return EFBIG;
    if (length == now.length) return 0;
    if (length > now.allocated && cannot_fit(fd, length - now.allocated)) return ENOSPC;
    return ::ftruncate(fd, static_cast<off_t>(length)) == 0 ? 0 : errno;
}

int reserve_blocks(int fd, std::uint64_t offset, std::uint64_t length) {
    int reserved;
    do {
        reserved = ::fallocate(fd, 0, static_cast<off_t>(offset), static_cast<off_t>(length));
    } while (reserved != 0 && errno == EINTR);
    if (reserved == 0 || errno == EOPNOTSUPP || errno == ENOSYS) return 0;
    return errno;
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

bool read_file(int fd, std::uint64_t offset, std::uint8_t* data, std::uint64_t size, int& error) {
    while (size > 0) {
        ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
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
