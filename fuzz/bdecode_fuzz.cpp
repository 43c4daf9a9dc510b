// libFuzzer target: bdecode of arbitrary bytes must either fail with std::runtime_error or
// give a value whose encoding decodes back to the same encoding. It must never read past the
// input (AddressSanitizer watches) nor exhaust the stack.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

#include "common/bencode.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Failures dump hex to std::cout; a failed stream drops the writes and keeps runs fast.
    std::cout.setstate(std::ios::badbit);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of exactly the input, so any read beyond it lands on the heap redzone.
    std::string input(reinterpret_cast<const char*>(data), size);
    const char* begin = input.data();
    const char* end = begin + input.size();
    const char* cursor = begin;
    std::string encoded;
    try {
        kelvara::bvalue value = kelvara::bdecode(cursor, end);
        if (cursor <= begin || cursor > end) std::abort();
        encoded = kelvara::bencode(value);
    } catch (const std::runtime_error&) {
        if (cursor != begin) std::abort();
        return 0;
    }
    // The encoder's output is in its own canonical form: decoding and encoding it again must
    // reproduce it byte for byte and consume all of it.
    const char* again = encoded.data();
    kelvara::bvalue reread = kelvara::bdecode(again, encoded.data() + encoded.size());
    if (again != encoded.data() + encoded.size()) std::abort();
    if (kelvara::bencode(reread) != encoded) std::abort();
    return 0;
}
