// The platform side of storage: directories, sized files and shared read/write mappings.
//
// These wrappers never log; they hand back errno and the storage layer writes the line.
#pragma once

#include <cstdint>
#include <string>

namespace kelvara {

// The alignment of view offsets in a file (the page size).
std::uint64_t mapping_granularity();

// Creates a directory. Returns 0 when it exists afterwards, else the cause (errno).
int make_directory(const std::string& path);

// Opens path for reading and writing, creating it when missing and keeping its contents, and
// sets its length to exactly `length` bytes (new bytes read as zero), reserving its blocks
// where the file system can, so that a file that does not fit fails here (ENOSPC) and not
// later, on a write through a mapping. Returns the descriptor, which the caller keeps, or -1
// with the cause in `error`; `old_length` is the length the file had before (0 when it was
// created).
int open_sized_file(const std::string& path, std::uint64_t length, std::uint64_t& old_length,
                    int& error);

// Maps `size` bytes at `offset` (a multiple of mapping_granularity()) of the file shared and
// writable. Returns the address, or null with the cause in `error`.
std::uint8_t* map_view(int fd, std::uint64_t offset, std::uint64_t size, int& error);
void unmap_view(std::uint8_t* base, std::uint64_t size);

// Writes `size` bytes at `offset` of the file through its descriptor (the file's mapped views
// show them at once). False with the cause in `error` when not all of them could be written.
bool write_file(int fd, std::uint64_t offset, const std::uint8_t* data, std::uint64_t size,
                int& error);

// Drops the whole pages inside [data, data + size) of a view from this process's page tables:
// the file keeps them (in the page cache, or on disk) and the next touch maps them again.
void forget_pages(const std::uint8_t* data, std::uint64_t size);

}  // namespace kelvara
