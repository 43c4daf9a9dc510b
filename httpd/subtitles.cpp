#include "httpd/subtitles.h"

#include <algorithm>
#include <cctype>
#include <map>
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

// A label without the number that orders the files of a folder ("2_English" is "English").
std::string without_number(const std::string& stem) {
    std::size_t digits = 0;
    while (digits < stem.size() && std::isdigit(static_cast<unsigned char>(stem[digits])))
        ++digits;
    return digits > 0 && digits + 1 < stem.size() && stem[digits] == '_' ? stem.substr(digits + 1)
                                                                         : stem;
}

bool webvtt(const std::string& path) {
    return lower(file_extension(base_name(path))) == ".vtt";
}

}  // namespace

bool is_subtitle(const std::string& path) {
    const std::string ext = lower(file_extension(base_name(path)));
    return ext == ".vtt" || ext == ".srt";
}

subtitle_index::subtitle_index(torrent& t) {
    if (!info_of(t).multi_file) return;
    const std::vector<file_entry> files = file_entries(t);
    // The names (lower case, without extension) of the videos of each folder.
    std::map<std::string, std::set<std::string, std::less<>>, std::less<>> videos;
    for (const file_entry& f : files)
        if (playable(f)) videos[folder_of(f.path)].insert(lower(stem_of(f.path)));

    // Files a subtitle is named after in `folder`: the longest of its folder's videos that the
    // subtitle's name is, or starts with before a "."; the rest of the name is its label.
    auto add_named = [&](const file_entry& f, const std::string& folder, place where) {
        auto in = videos.find(folder);
        if (in == videos.end()) return;  // no video there to offer it
        const std::string stem = stem_of(f.path), l = lower(stem);
        for (std::size_t end = l.size(); end != std::string::npos;
             end = end == 0 ? std::string::npos : l.rfind('.', end - 1)) {
            if (in->second.contains(std::string_view(l).substr(0, end))) {
                own_[{folder, l.substr(0, end)}].push_back(
                    {f, where, end < stem.size() ? stem.substr(end + 1) : ""});
                return;
            }
        }
        loose_[folder].push_back({f, where, without_number(stem)});
    };
    for (const file_entry& f : files) {
        if (!is_subtitle(f.path)) continue;
        const std::string dir = folder_of(f.path);
        add_named(f, dir, place::beside);
        if (dir.empty()) continue;
        const std::string parent = folder_of(dir);
        if (subtitle_folder(base_name(dir))) {
            add_named(f, parent, place::subtitle_folder);
        } else if (!parent.empty() && subtitle_folder(base_name(parent))) {
            // "Subs/E04/2_English.srt": the folder names the video, the file its language.
            const std::string video_folder = folder_of(parent);
            auto in = videos.find(video_folder);
            if (in == videos.end()) continue;
            entry e{f, place::video_folder, without_number(stem_of(f.path))};
            const std::string named = lower(base_name(dir));
            if (in->second.contains(named)) {
                own_[{video_folder, named}].push_back(std::move(e));
            } else {
                loose_[video_folder].push_back(std::move(e));
            }
        }
    }
    // A video alone in its folder takes the subtitles named after no video there as its own,
    // after those named after it ("Movie.mkv" beside "Subs/2_English.srt").
    for (const auto& [folder, names] : videos) {
        auto found = loose_.find(folder);
        if (names.size() != 1 || found == loose_.end()) continue;
        for (entry& e : found->second) {
            e.adopted = true;
            own_[{folder, *names.begin()}].push_back(std::move(e));
        }
        loose_.erase(found);
    }
    auto own_key = [](const entry& e) {
        return std::make_tuple(forced(e.label), !e.label.empty(), e.adopted, e.where, e.file.path);
    };
    for (auto& [key, list] : own_)
        std::stable_sort(list.begin(), list.end(),
                         [&](const entry& a, const entry& b) { return own_key(a) < own_key(b); });
    for (auto& [folder, list] : loose_)
        std::stable_sort(list.begin(), list.end(), [](const entry& a, const entry& b) {
            return std::tie(a.where, a.file.path) < std::tie(b.where, b.file.path);
        });
}

std::vector<subtitle> subtitle_index::own(const file_entry& video) const {
    std::vector<subtitle> out;
    auto found = own_.find({folder_of(video.path), lower(stem_of(video.path))});
    if (found == own_.end()) return out;
    for (const entry& e : found->second) {
        std::string label = e.label;
        std::replace(label.begin(), label.end(), '.', ' ');
        out.push_back({e.file, e.label.empty() ? base_name(e.file.path) : label,
                       language_of(e.label), true, webvtt(e.file.path)});
    }
    return out;
}

std::vector<subtitle> subtitle_index::of(const file_entry& video) const {
    std::vector<subtitle> out = own(video);
    const std::string folder = folder_of(video.path);
    auto found = loose_.find(folder);
    if (found == loose_.end()) return out;
    for (const entry& e : found->second)
        out.push_back({e.file, e.file.path.substr(folder.empty() ? 0 : folder.size() + 1), "",
                       false, webvtt(e.file.path)});
    return out;
}

std::vector<subtitle> video_subtitles(torrent& t, const file_entry& video) {
    return subtitle_index(t).of(video);
}

std::vector<subtitle> own_subtitles(torrent& t, const file_entry& video) {
    return subtitle_index(t).own(video);
}

}  // namespace kelvara
