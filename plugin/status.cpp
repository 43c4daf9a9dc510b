#include "plugin/status.h"

#include <algorithm>

namespace kelvara {

std::string size_text(std::uint64_t v) {
    if (v <= 1024) return std::to_string(v) + "B";
    if (v / 1024 <= 1024) return std::to_string(v / 1024) + "KB";
    return std::to_string(v / 1048576) + "MB";
}

std::string status_line(const torrent& t, std::uint64_t connections, std::uint64_t down_rate,
                        std::uint64_t up_rate) {
    std::string line =
        std::to_string(connections) + "/" + std::to_string(t.candidates.size()) + " connections";
    std::uint64_t pieces = piece_count(t);
    if (pieces != 0) {
        auto present = static_cast<std::uint64_t>(t.pieces.present_count());
        line += "; " + std::to_string(present) + "/" + std::to_string(pieces) +
                " pieces downloaded (" + std::to_string(present * 100 / pieces) + "%); " +
                size_text(down_rate) + "/s DOWN; " + size_text(up_rate) + "/s UP   ";
    }
    if (!storage_words(t).empty())
        line += (line.ends_with("   ") ? "storage refused: " : "; storage refused: ") +
                storage_words(t);
    return line;
}

std::string with_dht_status(std::string line, const std::string& dht) {
    if (dht.empty()) return line;
    if (!line.ends_with("   ")) line += "; ";
    return line + dht;
}

}  // namespace kelvara
