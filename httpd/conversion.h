// Playing a file the browser cannot play as it is: what a file holds (ffprobe on its own address
// on this server, cached per file once it answered), whether the browser plays it directly, and
// the ffmpeg run that turns it into fragmented MP4 for the play address /HASH/play/PATH?t=S.
//
// Both helpers read nothing but the one URL Kelvara builds for the file (HTTP to this server,
// the demuxer named and no other), so that a file's own references (playlists, concatenation
// lists, external tracks) lead nowhere. Their input is an ordinary reader of the file: it waits
// for pieces and steers the download like any other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torrent/torrent.h"

namespace kelvara {

// Conversions at once; the next play request is answered 503 with conversions_busy_text.
inline constexpr std::size_t max_conversions = 2;
// Converted bytes held for a browser that has not taken them yet; beyond it ffmpeg waits.
inline constexpr std::size_t conversion_buffer_bytes = 512 * 1024;
// A probe's output is small; more than this is not a probe's answer.
inline constexpr std::size_t probe_output_bytes = 64 * 1024;
// Probes at once (each an ffprobe process); a probe asked beyond them is answered 503 and the page
// asks again.
inline constexpr std::size_t max_probes = 4;
// A probe that has not answered by then (its file's first pieces have not come) is ended and
// answered as unknown; the page asks again.
inline constexpr std::int64_t probe_timeout_seconds = 20;

extern const char conversions_busy_text[];
extern const char needs_ffmpeg_text[];

// What ffprobe found: the demuxer's names, the first video and audio stream's codecs ("" for
// none), the duration in seconds.
struct media_probe {
    std::string container;  // e.g. "matroska,webm", "mov,mp4,m4a,3gp,3g2,mj2", "avi"
    std::string video, audio;
    std::optional<double> duration;
};
// ffprobe's "-of compact" lines for stream=codec_type,codec_name:format=format_name,duration;
// std::nullopt when they name no format or no stream.
std::optional<media_probe> parse_probe(std::string_view text);

// How a file reaches the browser.
struct play_plan {
    bool direct = false;       // the file's own address plays as it is
    bool convertible = false;  // else: the play address can make it playable
    bool copy_video = false, copy_audio = false;
    std::string
        says;  // what the page tells the viewer, e.g. "converting AC-3 sound for this browser"
};
play_plan plan_for(const media_probe& probe);
// Without a probe (no ffprobe): whether a file of this name plays directly, by its extension.
bool direct_by_name(const std::string& path);

// ffprobe's and ffmpeg's command lines for the file's address `url`. The demuxer of a
// conversion is the probe's, from a fixed list only (std::nullopt for any other).
// `seekable` false reads the file from its start only (no index at its end is looked for).
std::vector<std::string> probe_command(const std::string& ffprobe, const std::string& url,
                                       bool seekable = true);
std::optional<std::vector<std::string>> play_command(const std::string& ffmpeg,
                                                     const std::string& url,
                                                     const media_probe& probe, double start);
// ffprobe's command line for the time of the first video key frame at or before `start`: where
// a conversion that copies the video begins when asked to start there.
std::vector<std::string> key_frame_command(const std::string& ffprobe, const std::string& url,
                                           double start);
// That time from the command's output ("SECONDS,FLAGS" lines), if it names one.
std::optional<double> parse_key_frame(std::string_view text);
// The start time of a play query ("t=SECONDS", decimal, up to a day); 0 when absent or not a
// plain number.
double play_start(std::string_view query);

// The probe's answer for the page, as a JSON object: "ffmpeg" (whether conversions can run),
// "probed", "direct", "convertible", "copies_video" (a conversion starts at a key frame: the page
// asks for it first), "says", "container", "video", "audio", "duration".
std::string probe_json(const std::optional<media_probe>& probe, const std::string& path,
                       bool have_ffmpeg);

// The cached probe of a torrent's file, if one answered.
const media_probe* cached_probe(const torrent& t, std::uint32_t file);
void cache_probe(const torrent& t, std::uint32_t file, const media_probe& probe);

// The helpers' absolute paths on PATH, or "" (looked up on each call: cheap, and a helper
// installed while Kelvara runs is found).
std::string ffmpeg_program();
std::string ffprobe_program();

}  // namespace kelvara
