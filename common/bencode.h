// Bencoded values: .torrent files, tracker responses and extension-protocol messages.
//
// One value type serves every kind. A bvalue carries no kind tag: every part starts empty
// and exactly the part of its kind is filled. Readers use the part they expect; the encoder
// takes the first non-empty part in the order text, list, dict, and falls back to the
// integer. So an empty text, list or dict re-encodes as "i0e".
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara {

struct bentry;

struct bvalue {
    std::int64_t integer = 0;
    std::string text;  // any bytes, zero bytes included
    std::vector<bvalue> list;
    std::vector<bentry> dict;  // input order; keys neither sorted nor made unique

    bvalue() = default;
    // Not explicit, so lists and entries can be written in place: {"peers", bytes}.
    bvalue(std::string bytes);
    bvalue(std::vector<bvalue> items);
    bvalue(std::vector<bentry> entries);

    // Whether the dict part has an entry with exactly this key.
    bool has(std::string_view key) const;

    // The value of the first entry with this key, or a shared empty value when there is none
    // (integer 0, empty text, list and dict), so absent keys read as the natural defaults.
    // On a temporary (bdecode(...).lookup("info")) the result is a value of its own, so a
    // reference bound to it cannot outlive the decoded tree.
    const bvalue& lookup(std::string_view key) const&;
    bvalue lookup(std::string_view key) &&;

    // The i-th list element; i must be below list.size() (std::out_of_range otherwise).
    const bvalue& item(std::size_t i) const&;
    bvalue item(std::size_t i) &&;

    // Text length + list elements + dict entries: the length of a value of one kind.
    std::size_t size() const;
};

struct bentry {
    std::string key;
    bvalue value;
};

// What bdecode throws: the error's text, and where in the input (counted from the cursor) the
// decoding failed: the byte that cannot go there, or, when `at_end`, the input's end, where
// more was expected (a value, a closing "e" or the rest of a text).
class bdecode_error : public std::runtime_error {
  public:
    bdecode_error(const char* text, std::size_t where, bool ended)
        : std::runtime_error(text), offset(where), at_end(ended) {}
    std::size_t offset;
    bool at_end;
};

// Decodes one value starting at cursor and moves cursor just past it; bytes after the value
// are left alone. Never reads at or beyond end. On failure cursor is unchanged and a
// bdecode_error is thrown:
//  - "Unexpected character" for a byte that cannot start a value, an input that ends where a
//    value, a closing "e" or a text's bytes are still expected; a hex dump of up to 10 bytes
//    from the start of the failing value goes to std::cout first;
//  - "Nesting too deep" for lists and dicts nested more than 256 levels (no dump); its offset
//    is that of the list or dict one level too deep.
// Integers read like strtoll (white space, sign, saturation, no digits gives 0) and the byte
// after them is skipped unread, as is the byte after a text's length.
bvalue bdecode(const char*& cursor, const char* end);
// The first value of a byte string.
bvalue bdecode(std::string_view bytes);
// Reads the stream to its end, then decodes the first value.
bvalue bdecode(std::istream& in);

// The exact bytes of the value of the first entry `key` of the dictionary that `bytes` starts
// with, as they stand there (an info dictionary is hashed and served as it stands in the file:
// encoding the decoded value again need not give the same bytes); none when the dictionary has
// no such entry. Throws what bdecode throws for the entries before it.
std::optional<std::string_view> raw_entry(std::string_view bytes, std::string_view key);

// The encoded form. Dict entries keep their stored order.
std::string bencode(const bvalue& value);

// Writes each byte as two lower-case hex digits and a space to std::cout; after every 20th
// byte also those 20 bytes as characters (a byte that is not printable ASCII as ".") and a line
// break; a line break at the end.
void hexdump(const char* begin, const char* end);

}  // namespace kelvara
