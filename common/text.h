// Small text codecs shared by the loaders and the HTTP server.
#pragma once

#include <string>
#include <string_view>

namespace kelvara {

// The value of a hexadecimal digit (either case), or -1 for any other character.
inline int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent escapes decoded; anything else (a "+" or a stray "%") stays as it is.
std::string percent_decode(std::string_view text);
// Every byte but the unreserved ones (letters, digits, "-", ".", "_", "~") and those of `keep`
// as "%XX", upper-case hexadecimal.
std::string percent_encode(std::string_view text, std::string_view keep = "");

// Whether two ASCII texts are the same but for letter case (header names, keywords).
bool equal_ignoring_case(std::string_view a, std::string_view b);

}  // namespace kelvara
