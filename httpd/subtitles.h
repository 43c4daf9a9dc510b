// Which subtitle files of a torrent belong to a video, in the order a viewer is offered them.
//
// A video's own subtitles are named after it: the video's file name without its extension,
// then optionally "." and a language or label, then ".srt" or ".vtt" ("E04.srt", "E04.en.srt",
// "E04.English.vtt"; letter case aside). They are looked for in the video's folder, in a
// "Subs" or "Subtitles" folder beside it, and in a folder of the video's name inside that
// ("Subs/E04/2_English.srt"). Among the videos of one folder a subtitle belongs to the one
// whose name it starts with the longest ("E04.1080p.srt" is E04.1080p.mkv's, not E04.mkv's).
// Subtitles in those places that belong to no video of the folder ("English.srt",
// "E04 extra.srt") are offered too, after the own ones and never chosen by default; those of
// another video are not offered. A video alone in its folder takes those as its own, after
// the ones named after it: a film's "Subs/2_English.srt" is the film's.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "httpd/status.h"
#include "torrent/torrent.h"

namespace kelvara {

struct subtitle {
    file_entry file;
    // The language or label of its name ("en", "English", "en forced"; a taken one's name
    // without its number, "English" for "2_English.srt"); for one named exactly after the
    // video its file name, for one of no video its path from the video's folder.
    std::string label;
    // A language code for the label ("en", "pt-BR"), or "" when the label names none.
    std::string language;
    // The video's own (named after it, or taken by it); the others belong to no video of its
    // folder.
    bool own;
    // WebVTT (".vtt"); else SubRip (".srt").
    bool webvtt;
};

// The subtitles of every video of a torrent, sorted out in one pass over its files, so that
// asking for each video of a large torrent stays linear. A single-file torrent has none.
// REQUIRES: the metadata is known.
class subtitle_index {
  public:
    explicit subtitle_index(torrent& t);
    // The video's own subtitles, the first the one to show by default: those named exactly
    // after the video before those with a label, in the video's folder before "Subs", in path
    // order, those it takes after those named after it, forced subtitles (a label part
    // "forced": only the foreign lines) last.
    std::vector<subtitle> own(const file_entry& video) const;
    // Those, then the subtitles of no video of its folder, in path order.
    std::vector<subtitle> of(const file_entry& video) const;

  private:
    enum class place { beside, subtitle_folder, video_folder };
    struct entry {
        file_entry file;
        place where;
        std::string label;     // as its name writes it, "" when it has none
        bool adopted = false;  // named after no video, taken by the one video of its folder
    };
    // By the folder of their video and the video's name (lower case, without extension).
    std::map<std::pair<std::string, std::string>, std::vector<entry>> own_;
    // Those of no video, by the folder they are offered in.
    std::map<std::string, std::vector<entry>> loose_;
};

// subtitle_index(t).of(video) and .own(video), for one video.
std::vector<subtitle> video_subtitles(torrent& t, const file_entry& video);
std::vector<subtitle> own_subtitles(torrent& t, const file_entry& video);

// Whether a file name ends in a subtitle extension (".srt" or ".vtt", any letter case).
bool is_subtitle(const std::string& path);

}  // namespace kelvara
