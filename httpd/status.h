// What a viewer's page or player asks about a torrent: its state as JSON, a playlist of its
// media, the watch page that plays a file and shows how far ahead it is buffered, the index of
// every playable file, and subtitles in WebVTT.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torrent/torrent.h"

namespace kelvara {

// A file of a torrent as the viewer's pages name it.
struct file_entry {
    std::uint32_t index;
    std::string path;  // the path inside the torrent, "/" between components; the name alone
                       // for a torrent of one file
    std::uint64_t offset, length;
};
// Every file, in metainfo order. REQUIRES: the metadata is known.
std::vector<file_entry> file_entries(torrent& t);
// The one of a torrent's several files whose path elements are exactly these.
std::optional<file_entry> find_file(torrent& t, const std::vector<std::string>& path);

// The file's streaming address on this machine's server, percent-encoded.
std::string file_url(torrent& t, const file_entry& f);
// Whether a file plays in a media element (its content type is audio or video).
bool playable(const file_entry& f);

// How much status.json tells beside the torrent's own figures: by default no file of it.
struct status_detail {
    bool files = false;  // "files": every file's record (?files=1)
    // One file's record as "file", with the have bits and the pieces on their way of its own
    // pieces only, in place of the whole torrent's "have" and "fetching" (?file=K).
    std::optional<std::uint32_t> file;
};
// The detail a query asks for ("files=1", "file=K"; anything else is ignored).
status_detail status_query(std::string_view query);

// The torrent's state as a JSON object; `status_list` for every torrent, as a JSON list.
// "storage" is null, or storage_words: why storage waits while a file waits, else the
// torrent's storage refusal. After "downloaded" come
// "current_down_rate" and "current_up_rate" (payload bytes per second over the last few
// seconds, peer/recent_rates.h), "eta" (seconds left at that rate, null while unknown),
// "state" ("checking", "downloading", "seeding", "waiting for storage" or "error") and
// "state_reason" (null, or why it waits or fails).
std::string status_json(torrent& t, const status_detail& detail = {});
std::string status_list(const status_detail& detail = {});
// "#EXTM3U", then each audio and video file with its absolute address.
std::string playlist(torrent& t);
// The watch page of one file, and the index of every torrent's playable files.
std::string watch_page(torrent& t, const file_entry& f);
std::string watch_index();
// SubRip text as WebVTT: a header, line ends as LF, commas of the cue times as points.
std::string srt_to_vtt(const std::string& srt);

// Characters for a JSON string (without the quotes). Invalid UTF-8 becomes U+FFFD, and "<", ">"
// and "&" are escaped too, so the text is safe inside a page.
std::string json_text(const std::string& text);

}  // namespace kelvara
