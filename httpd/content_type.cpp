#include "httpd/content_type.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>

namespace kelvara {

namespace {

std::map<std::string, std::string> read_table() {
    std::map<std::string, std::string> table;
    std::ifstream in("/etc/mime.types");
    if (!in) {
        table = {
            {"mp4", "video/mp4"},   {"m4v", "video/mp4"},       {"mkv", "video/x-matroska"},
            {"webm", "video/webm"}, {"avi", "video/x-msvideo"}, {"ogv", "video/ogg"},
            {"mp3", "audio/mpeg"},  {"m4a", "audio/mp4"},       {"ogg", "audio/ogg"},
            {"flac", "audio/flac"}, {"wav", "audio/x-wav"},     {"txt", "text/plain"},
            {"html", "text/html"},  {"htm", "text/html"},       {"srt", "application/x-subrip"},
            {"jpg", "image/jpeg"},  {"png", "image/png"}};
        return table;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string type, extension;
        words >> type;
        while (words >> extension)
            table.emplace(extension, type);
    }
    return table;
}

}  // namespace

std::string file_extension(const std::string& name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) return "";
    if (name.find_first_of(" \\", dot) != std::string::npos) return "";
    return name.substr(dot);
}

std::string content_type(const std::string& extension) {
    static const std::map<std::string, std::string> table = read_table();
    if (extension.size() < 2) return "";
    std::string key = extension.substr(1);
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto it = table.find(key);
    return it == table.end() ? "" : it->second.substr(0, 1024);
}

}  // namespace kelvara
