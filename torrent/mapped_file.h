// The platform side of storage: directories, sized files and shared read/write mappings.
//
// These wrappers never log; they hand back errno and the storage layer writes the line.
#pragma once

#include <cstdint>
#include <string>

namespace kelvara {

// The alignment of view offsets in a file (the page size).
std::uint64_t mapping_granularity();

// Creates a directory; failure (it exists, for one) is ignored, the next open decides.
void make_directory(const std::string& path);

// Opens path for reading and writing, creating it when missing and keeping its contents, and
// sets its length to exactly `length` bytes (new bytes read as zero). Returns the descriptor,
// which the caller keeps, or -1 with the cause in `error`; `old_length` is the length the
// file had before (0 when it was created).
int open_sized_file(const std::string& path, std::uint64_t length, std::uint64_t& old_length,
                    int& error);

// Maps `size` bytes at `offset` (a multiple of mapping_granularity()) of the file shared and
// writable. Returns the address, or null with the cause in `error`.
std::uint8_t* map_view(int fd, std::uint64_t offset, std::uint64_t size, int& error);
void unmap_view(std::uint8_t* base, std::uint64_t size);

}  // namespace kelvara
