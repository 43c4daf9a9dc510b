// A list of file indexes as a user writes it on a command line or in a page: "4" or "4,5,7".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara {

// Decimal numbers from 0 to 2^32 - 1 separated by single commas, nothing else (no spaces, no
// sign, no empty element); repeats are kept. Raises std::invalid_argument with the reason.
std::vector<std::uint32_t> parse_index_list(std::string_view text);

// The list as parse_index_list reads it back: the indexes joined by commas.
std::string index_list_text(const std::vector<std::uint32_t>& indexes);

}  // namespace kelvara
