#include "common/index_list.h"

#include <algorithm>
#include <stdexcept>

namespace kelvara {

std::vector<std::uint32_t> parse_index_list(std::string_view text) {
    std::vector<std::uint32_t> indexes;
    std::size_t at = 0;
    while (true) {
        const std::size_t end = std::min(text.find(',', at), text.size());
        const std::string_view element = text.substr(at, end - at);
        if (element.empty())
            throw std::invalid_argument("not a list of file indexes (N or N,M,...)");
        std::uint64_t value = 0;
        for (char c : element) {
            if (c < '0' || c > '9')
                throw std::invalid_argument("not a list of file indexes (N or N,M,...)");
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
            if (value > UINT32_MAX)
                throw std::invalid_argument("file index " + std::string(element) + " too large");
        }
        indexes.push_back(static_cast<std::uint32_t>(value));
        if (end == text.size()) return indexes;
        at = end + 1;
    }
}

std::string index_list_text(const std::vector<std::uint32_t>& indexes) {
    std::string text;
    for (std::uint32_t k : indexes)
        text += (text.empty() ? "" : ",") + std::to_string(k);
    return text;
}

}  // namespace kelvara
