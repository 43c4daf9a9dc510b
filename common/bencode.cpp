#include "common/bencode.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstring>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace kelvara {

// Lists and dicts grow by moving their elements; a throwing move would make that a copy.
static_assert(std::is_nothrow_move_constructible_v<bvalue>);

bvalue::bvalue(std::string bytes) : text(std::move(bytes)) {}
bvalue::bvalue(std::vector<bvalue> items) : list(std::move(items)) {}
bvalue::bvalue(std::vector<bentry> entries) : dict(std::move(entries)) {}

bool bvalue::has(std::string_view key) const {
    for (const bentry& e : dict) {
        if (e.key == key) return true;
    }
    return false;
}

const bvalue& bvalue::lookup(std::string_view key) const& {
    for (const bentry& e : dict) {
        if (e.key == key) return e.value;
    }
    static const bvalue empty;
    return empty;
}

bvalue bvalue::lookup(std::string_view key) && {
    for (bentry& e : dict) {
        if (e.key == key) return std::move(e.value);
    }
    return bvalue();
}

const bvalue& bvalue::item(std::size_t i) const& {
    return list.at(i);
}

bvalue bvalue::item(std::size_t i) && {
    return std::move(list.at(i));
}

std::size_t bvalue::size() const {
    return text.size() + list.size() + dict.size();
}

void hexdump(const char* begin, const char* end) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(static_cast<std::size_t>(end - begin) * 4 + 1);
    std::size_t count = 0;
    for (const char* p = begin; p != end; ++p) {
        auto byte = static_cast<unsigned char>(*p);
        out += digits[byte >> 4];
        out += digits[byte & 0xf];
        out += ' ';
        if (++count % 20 == 0) {
            // The bytes themselves as text where they are printable: raw bytes (line ends,
            // escape sequences) would break the log's lines and play on a terminal.
            for (const char* q = p - 19; q <= p; ++q)
                out += *q >= 0x20 && *q < 0x7f ? *q : '.';
            out += '\n';
        }
    }
    out += '\n';
    std::cout.write(out.data(), static_cast<std::streamsize>(out.size()));
    std::cout << std::dec;
}

namespace {

// Deeper input is refused before the call stack can suffer; torrents and extension messages
// nest a handful of levels.
constexpr int max_depth = 256;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// White space as strtoll sees it in the C locale.
bool is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

class decoder {
  public:
    decoder(const char* begin, const char* end) : begin_(begin), p_(begin), end_(end) {}

    const char* position() const { return p_; }

    // Fills an empty value with the one starting at the cursor.
    void value(bvalue& out, int depth) {
        if (p_ == end_) unexpected(p_);
        char c = *p_;
        if (is_digit(c)) {
            text(&out.text);
        } else if (c == 'i') {
            out.integer = integer();
        } else if (c == 'l') {
            enter(depth);
            ++p_;
            while (!at_close())
                value(out.list.emplace_back(), depth + 1);
            ++p_;
        } else if (c == 'd') {
            enter(depth);
            ++p_;
            while (!at_close()) {
                bentry& entry = out.dict.emplace_back();
                key(entry.key, depth + 1);
                value(entry.value, depth + 1);
            }
            ++p_;
        } else {
            unexpected(p_);
        }
    }

    // Moves past the value starting at the cursor as value() would, with the same errors, and
    // keeps nothing of it.
    void skip(int depth) {
        if (p_ == end_) unexpected(p_);
        char c = *p_;
        if (is_digit(c)) {
            text(nullptr);
        } else if (c == 'i') {
            integer();
        } else if (c == 'l' || c == 'd') {
            enter(depth);
            ++p_;
            while (!at_close()) {
                if (c == 'd') skip(depth + 1);  // the key, whatever it is
                skip(depth + 1);
            }
            ++p_;
        } else {
            unexpected(p_);
        }
    }

  private:
    // Dumps up to 10 bytes from start (the failing value) and fails at `at`, the byte that
    // cannot go there or the end of the input.
    [[noreturn]] void unexpected(const char* start, const char* at) const {
        hexdump(start, start + std::min<std::ptrdiff_t>(end_ - start, 10));
        throw bdecode_error("Unexpected character", static_cast<std::size_t>(at - begin_),
                            at == end_);
    }
    [[noreturn]] void unexpected(const char* start) const { unexpected(start, start); }

    void enter(int depth) const {
        if (depth >= max_depth)
            throw bdecode_error("Nesting too deep", static_cast<std::size_t>(p_ - begin_), false);
    }

    // At the end of input this is false: decoding the missing member then fails.
    bool at_close() const { return p_ != end_ && *p_ == 'e'; }

    // A key is the text part of whatever value stands there (empty when it is no text).
    void key(std::string& out, int depth) {
        if (p_ != end_ && is_digit(*p_)) {
            text(&out);
            return;
        }
        bvalue other;
        value(other, depth);
        out = std::move(other.text);
    }

    // Decimal length (saturating at 2147483647), one byte skipped, then that many bytes (kept in
    // `out` unless it is null).
    void text(std::string* out) {
        const char* start = p_;
        std::uint64_t length = 0;
        for (; p_ != end_ && is_digit(*p_); ++p_) {
            length = std::min<std::uint64_t>(length * 10 + static_cast<unsigned>(*p_ - '0'),
                                             std::numeric_limits<std::int32_t>::max());
        }
        if (p_ == end_) unexpected(start, end_);
        ++p_;
        if (static_cast<std::uint64_t>(end_ - p_) < length) unexpected(start, end_);
        if (out) out->assign(p_, static_cast<std::size_t>(length));
        p_ += length;
    }

    // "i", a number read the way strtoll reads it, then one byte skipped whatever it is.
    std::int64_t integer() {
        const char* start = p_;
        const char* number = ++p_;
        const char* q = number;
        while (q != end_ && is_space(*q))
            ++q;
        bool negative = false;
        if (q != end_ && (*q == '+' || *q == '-')) {
            negative = *q == '-';
            ++q;
        }
        const std::uint64_t limit =
            negative ? std::uint64_t{1} << 63 : std::numeric_limits<std::int64_t>::max();
        std::uint64_t magnitude = 0;
        const char* digits = q;
        for (; q != end_ && is_digit(*q); ++q) {
            auto d = static_cast<unsigned>(*q - '0');
            magnitude = magnitude > (limit - d) / 10 ? limit : magnitude * 10 + d;
        }
        // Without digits strtoll consumes nothing, not even the white space or sign.
        p_ = q == digits ? number : q;
        if (p_ == end_) unexpected(start, end_);
        ++p_;
        // Two's complement wrap-around gives -2^63 for the largest magnitude.
        return negative ? static_cast<std::int64_t>(0 - magnitude)
                        : static_cast<std::int64_t>(magnitude);
    }

    const char* begin_;
    const char* p_;
    const char* end_;
};

std::size_t decimal_length(std::uint64_t n) {
    std::size_t length = 1;
    while (n >= 10) {
        n /= 10;
        ++length;
    }
    return length;
}

std::size_t encoded_size(const bvalue& v) {
    if (!v.text.empty()) return decimal_length(v.text.size()) + 1 + v.text.size();
    if (!v.list.empty()) {
        std::size_t size = 2;
        for (const bvalue& item : v.list)
            size += encoded_size(item);
        return size;
    }
    if (!v.dict.empty()) {
        std::size_t size = 2;
        for (const bentry& e : v.dict) {
            size += decimal_length(e.key.size()) + 1 + e.key.size() + encoded_size(e.value);
        }
        return size;
    }
    std::uint64_t magnitude = v.integer < 0 ? 0 - static_cast<std::uint64_t>(v.integer)
                                            : static_cast<std::uint64_t>(v.integer);
    return 2 + (v.integer < 0 ? 1 : 0) + decimal_length(magnitude);
}

// Writes into a buffer sized by encoded_size, so nothing is checked or grown on the way.
class encoder {
  public:
    explicit encoder(char* out) : p_(out) {}

    const char* position() const { return p_; }

    void value(const bvalue& v) {
        if (!v.text.empty()) {
            bytes(v.text);
        } else if (!v.list.empty()) {
            *p_++ = 'l';
            for (const bvalue& item : v.list)
                value(item);
            *p_++ = 'e';
        } else if (!v.dict.empty()) {
            *p_++ = 'd';
            for (const bentry& e : v.dict) {
                bytes(e.key);
                value(e.value);
            }
            *p_++ = 'e';
        } else {
            *p_++ = 'i';
            p_ = std::to_chars(p_, p_ + 20, v.integer).ptr;
            *p_++ = 'e';
        }
    }

  private:
    void bytes(const std::string& s) {
        p_ = std::to_chars(p_, p_ + 20, s.size()).ptr;
        *p_++ = ':';
        std::memcpy(p_, s.data(), s.size());
        p_ += s.size();
    }

    char* p_;
};

}  // namespace

bvalue bdecode(const char*& cursor, const char* end) {
    decoder d(cursor, end);
    bvalue result;
    d.value(result, 0);
    cursor = d.position();
    return result;
}

bvalue bdecode(std::string_view bytes) {
    const char* cursor = bytes.data();
    return bdecode(cursor, bytes.data() + bytes.size());
}

std::optional<std::string_view> raw_entry(std::string_view bytes, std::string_view key) {
    const char* cursor = bytes.data();
    const char* end = cursor + bytes.size();
    if (cursor == end || *cursor != 'd') return std::nullopt;
    ++cursor;
    while (cursor != end && *cursor != 'e') {
        bvalue name = bdecode(cursor, end);
        const char* start = cursor;
        // The value, only to find where it ends: nothing of it is built (an info dictionary
        // of many files would be a tree of as many values).
        decoder d(cursor, end);
        d.skip(0);
        cursor = d.position();
        if (name.text == key)
            return std::string_view(start, static_cast<std::size_t>(cursor - start));
    }
    return std::nullopt;
}

bvalue bdecode(std::istream& in) {
    std::string bytes;
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    return bdecode(std::string_view(bytes));
}

std::string bencode(const bvalue& value) {
    std::string out(encoded_size(value), '\0');
    encoder writer(out.data());
    writer.value(value);
    assert(writer.position() == out.data() + out.size());
    return out;
}

}  // namespace kelvara
