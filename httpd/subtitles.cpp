#include "httpd/subtitles.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>

#include "httpd/content_type.h"

namespace kelvara {

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string base_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file name without its extension.
std::string stem_of(const std::string& path) {
    const std::string name = base_name(path);
    return name.substr(0, name.size() - file_extension(name).size());
}

bool subtitle_folder(const std::string& name) {
    const std::string l = lower(name);
    return l == "subs" || l == "subtitles";
}

// Language names and three-letter codes as release names write them, with their codes.
const std::map<std::string, std::string, std::less<>> language_names = {
    {"english", "en"},    {"eng", "en"},     {"french", "fr"},  {"fre", "fr"},
    {"fra", "fr"},        {"german", "de"},  {"ger", "de"},     {"deu", "de"},
    {"spanish", "es"},    {"spa", "es"},     {"italian", "it"}, {"ita", "it"},
    {"portuguese", "pt"}, {"por", "pt"},     {"dutch", "nl"},   {"dut", "nl"},
    {"nld", "nl"},        {"russian", "ru"}, {"rus", "ru"},     {"japanese", "ja"},
    {"jpn", "ja"},        {"chinese", "zh"}, {"chi", "zh"},     {"zho", "zh"},
    {"korean", "ko"},     {"kor", "ko"},     {"arabic", "ar"},  {"ara", "ar"},
    {"polish", "pl"},     {"pol", "pl"},     {"swedish", "sv"}, {"swe", "sv"},
    {"turkish", "tr"},    {"tur", "tr"},
};

bool letters(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalpha(c); });
}

// The language code the label's first part names: two letters ("en"), two letters and a
// region ("pt-BR", "pt_BR"), or a name or three-letter code of the table; else "".
std::string language_of(const std::string& label) {
    const std::string part = label.substr(0, label.find_first_of(". "));
    if (part.size() == 2 && letters(part)) return lower(part);
    if (part.size() == 5 && (part[2] == '-' || part[2] == '_') && letters(part.substr(0, 2)) &&
        letters(part.substr(3))) {
        std::string region = part.substr(3);
        std::transform(region.begin(), region.end(), region.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        return lower(part.substr(0, 2)) + "-" + region;
    }
    auto found = language_names.find(lower(part));
    return found == language_names.end() ? "" : found->second;
}

// Whether a part of the label, between characters that are neither letters nor digits, is
// "forced": such a file holds only the lines of foreign speech.
bool forced(const std::string& label) {
    const std::string l = lower(label);
    std::size_t at = 0;
    while (at < l.size()) {
        std::size_t end = at;
        while (end < l.size() && std::isalnum(static_cast<unsigned char>(l[end])))
            ++end;
        if (l.compare(at, end - at, "forced") == 0 && end - at == 6) return true;
        at = end + 1;
    }
    return false;
}

// Where a subtitle lies as seen from a video's folder.
enum class place { beside, subtitle_folder, video_folder };

struct candidate {
    file_entry file;
    place where;
    std::string owner;  // the lower-case name (without extension) of the video it belongs to,
                        // or "" for none
    std::string label;  // as written in its name, "" when it has none
};

}  // namespace

bool is_subtitle(const std::string& path) {
    const std::string ext = lower(file_extension(base_name(path)));
    return ext == ".vtt" || ext == ".srt";
}

std::vector<subtitle> video_subtitles(torrent& t, const file_entry& video) {
    if (!info_of(t).multi_file) return {};
    const std::vector<file_entry> files = file_entries(t);
    const std::string folder = folder_of(video.path);
    const std::string own_name = lower(stem_of(video.path));
    // The names of the folder's videos: a subtitle belongs to the longest that its name starts.
    std::set<std::string, std::less<>> videos = {own_name};
    for (const file_entry& f : files)
        if (playable(f) && folder_of(f.path) == folder) videos.insert(lower(stem_of(f.path)));

    std::vector<candidate> found;
    for (const file_entry& f : files) {
        if (!is_subtitle(f.path)) continue;
        std::string dir = folder_of(f.path);
        // The folders between the video's and the subtitle's: none, "Subs", or "Subs/NAME".
        if (!folder.empty()) {
            if (!dir.starts_with(folder) ||
                (dir.size() > folder.size() && dir[folder.size()] != '/'))
                continue;
            dir.erase(0, std::min(dir.size(), folder.size() + 1));
        }
        const std::string stem = stem_of(f.path);
        candidate c{f, place::beside, "", ""};
        if (dir.empty() || subtitle_folder(dir)) {
            c.where = dir.empty() ? place::beside : place::subtitle_folder;
            // The name itself, then each part of it before a ".", longest first.
            const std::string l = lower(stem);
            for (std::size_t end = l.size(); end != std::string::npos;
                 end = end == 0 ? std::string::npos : l.rfind('.', end - 1)) {
                if (videos.contains(std::string_view(l).substr(0, end))) {
                    c.owner = l.substr(0, end);
                    c.label = end < stem.size() ? stem.substr(end + 1) : "";
                    break;
                }
            }
        } else if (const std::size_t slash = dir.find('/');
                   slash != std::string::npos && dir.find('/', slash + 1) == std::string::npos &&
                   subtitle_folder(dir.substr(0, slash))) {
            // "Subs/E04/2_English.srt": the folder names the video, the name its language.
            c.where = place::video_folder;
            const std::string named = lower(dir.substr(slash + 1));
            if (videos.contains(named)) c.owner = named;
            std::size_t digits = 0;
            while (digits < stem.size() && std::isdigit(static_cast<unsigned char>(stem[digits])))
                ++digits;
            c.label = digits > 0 && digits < stem.size() - 1 && stem[digits] == '_'
                          ? stem.substr(digits + 1)
                          : stem;
        } else {
            continue;
        }
        if (c.owner.empty() || c.owner == own_name) found.push_back(std::move(c));
    }

    auto key = [](const candidate& c) {
        return std::make_tuple(c.owner.empty(), forced(c.label), !c.label.empty(), c.where,
                               c.file.path);
    };
    std::stable_sort(found.begin(), found.end(),
                     [&](const candidate& a, const candidate& b) { return key(a) < key(b); });
    std::vector<subtitle> out;
    out.reserve(found.size());
    for (candidate& c : found) {
        subtitle s{c.file, "", language_of(c.label), !c.owner.empty(),
                   lower(file_extension(base_name(c.file.path))) == ".vtt"};
        if (!s.own) {
            s.label = c.file.path.substr(folder.empty() ? 0 : folder.size() + 1);
            s.language = "";
        } else if (c.label.empty()) {
            s.label = base_name(c.file.path);
        } else {
            s.label = c.label;
            std::replace(s.label.begin(), s.label.end(), '.', ' ');
        }
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<subtitle> own_subtitles(torrent& t, const file_entry& video) {
    std::vector<subtitle> all = video_subtitles(t, video);
    std::erase_if(all, [](const subtitle& s) { return !s.own; });
    return all;
}

}  // namespace kelvara
