// The platform side of storage: the private storage folder, files opened below it without
// ever following a symbolic link, file sizes, block reservations and shared read/write
// mappings.
//
// These wrappers never log; they hand back what went wrong and the storage layer writes the line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara {

// The alignment of view offsets in a file (the page size).
std::uint64_t mapping_granularity();

// What stopped a storage path from being opened.
struct path_fault {
    enum class kind {
        none,
        missing,        // it does not exist (and was not to be made)
        symbolic_link,  // it is a symbolic link: never followed
        foreign,        // the private folder belongs to another user
        not_regular,    // the file is a directory, device, pipe or socket
        system,         // `error` says why; with `making_directory`, mkdir said so
    };
    kind what = kind::none;
    int error = 0;
    // Which element of the path is at fault (for open_beneath; the last one is the file).
    std::size_t element = 0;
    bool making_directory = false;
    // For open_private_dir: the folder that could not be made, when it was a missing parent.
    std::string folder;
};

// Opens the private folder `dir` (a path without the trailing "/"), making it with mode 0700
// when it is missing and `create` is set, and its missing parents with it (each made 0700;
// parents that exist are left as they are, links among them followed). A folder that is a
// symbolic link or belongs to another user is refused; one of ours that others may enter is
// made private (0700).
// Returns the descriptor, or -1 with the fault.
int open_private_dir(const std::string& dir, bool create, path_fault& fault);

// Opens the regular file elements[0]/.../elements[n-1] below the folder `dir_fd` for reading
// and writing, never through a symbolic link (each element is opened on its own, without
// following). With `create`, missing folders are made and a missing file too, unless
// `length` bytes plainly cannot fit on its file system (ENOSPC: then no file is made);
// `created` tells whether this call made it. Returns the descriptor, or -1 with the fault.
// REQUIRES: !elements.empty().
int open_beneath(int dir_fd, const std::vector<std::string_view>& elements, bool create,
                 std::uint64_t length, bool& created, path_fault& fault);

// Opens the folder elements[0]/.../elements[n-1] below `dir_fd` as open_beneath does, never
// through a symbolic link and making nothing. Returns the descriptor, or -1.
int open_folder_beneath(int dir_fd, const std::vector<std::string_view>& elements);

void close_file(int fd);

// Which file a descriptor names, and how long it is and how much of it the disk holds.
struct file_status {
    std::uint64_t device = 0, inode = 0;
    std::uint64_t length = 0;
    std::uint64_t allocated = 0;
};
// False with the cause in `error` when the descriptor cannot be asked.
bool status_of(int fd, file_status& status, int& error);

// Extends a file of status `now` to `length` bytes (new bytes read as zero, no blocks taken):
// 0, or the cause. A length that plainly cannot fit beside what is on the disk fails with
// ENOSPC without touching the file. REQUIRES: now.length <= length.
int extend_file(int fd, const file_status& now, std::uint64_t length);

// Reserves the blocks of [offset, offset + length) of the file, holes included (data already
// there stays). A write, or on some file systems a read, through a mapping into a hole that
// the file system cannot fill kills the process with SIGBUS: a full disk must show here, as
// ENOSPC. File systems that cannot reserve count as done. Returns 0 or the cause.
int reserve_blocks(int fd, std::uint64_t offset, std::uint64_t length);

// Maps `size` bytes at `offset` (a multiple of mapping_granularity()) of the file shared and
// writable. Returns the address, or null with the cause in `error`. The mapping stays usable
// after the descriptor is closed.
std::uint8_t* map_view(int fd, std::uint64_t offset, std::uint64_t size, int& error);
void unmap_view(std::uint8_t* base, std::uint64_t size);

// Writes `size` bytes at `offset` of the file through its descriptor (the file's mapped views
// show them at once). False with the cause in `error` when not all of them could be written.
bool write_file(int fd, std::uint64_t offset, const std::uint8_t* data, std::uint64_t size,
                int& error);

// Reads `size` bytes at `offset` of the file into `data` (a hole reads as zeros). False with
// the cause in `error` when not all of them could be read (EIO for a file that ends early).
bool read_file(int fd, std::uint64_t offset, std::uint8_t* data, std::uint64_t size, int& error);

// Drops the whole pages inside [data, data + size) of a view from this process's page tables:
// the file keeps them (in the page cache, or on disk) and the next touch maps them again.
void forget_pages(const std::uint8_t* data, std::uint64_t size);

}  // namespace kelvara
