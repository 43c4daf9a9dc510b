// Probes, plans and command lines for the play address (conversion.h).
#include "httpd/conversion.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>
#include <utility>

#include "httpd/child.h"
#include "httpd/content_type.h"
#include "httpd/status.h"

namespace kelvara {

const char conversions_busy_text[] =
    "Kelvara converts at most two files at once for the browser: close another watch page "
    "that converts, then play this one again.";
const char needs_ffmpeg_text[] =
    "This file needs ffmpeg to play in the browser, and ffmpeg is not installed.";

namespace {

// Demuxers a conversion may use: containers of one file each. Those that open further
// addresses (hls, dash, concat, image sequences, ...) are not among them.
const char* const safe_demuxers[] = {"matroska", "mov",  "avi", "mpegts", "flv",  "asf",
                                     "ogg",      "mpeg", "mp3", "wav",    "flac", "aac",
                                     "ac3",      "eac3", "dts", "nut",    "rm",   "m4v"};

std::string safe_demuxer_list() {
    std::string out;
    for (const char* d : safe_demuxers)
        out += (out.empty() ? "" : ",") + std::string(d);
    return out;
}

// The first of the container's names that is a safe demuxer, or "".
std::string demuxer_of(const std::string& container) {
    std::size_t at = 0;
    while (at <= container.size()) {
        std::size_t end = container.find(',', at);
        if (end == std::string::npos) end = container.size();
        const std::string name = container.substr(at, end - at);
        for (const char* d : safe_demuxers)
            if (name == d) return name;
        at = end + 1;
    }
    return "";
}

bool has_name(const std::string& list, std::string_view name) {
    std::size_t at = 0;
    while (at <= list.size()) {
        std::size_t end = list.find(',', at);
        if (end == std::string::npos) end = list.size();
        if (std::string_view(list).substr(at, end - at) == name) return true;
        at = end + 1;
    }
    return false;
}

template <std::size_t N>
bool among(const std::string& codec, const char* const (&set)[N]) {
    return std::find(std::begin(set), std::end(set), codec) != std::end(set);
}

// What Chromium decodes, and in which containers it takes them from a plain address.
const char* const mp4_video[] = {"h264", "vp9", "av1"};
const char* const mp4_audio[] = {"aac", "mp3", "opus", "flac"};
const char* const webm_video[] = {"vp8", "vp9", "av1"};
const char* const webm_audio[] = {"opus", "vorbis"};
// What a conversion copies into fragmented MP4 as it is.
const char* const copied_video[] = {"h264", "vp9", "av1"};
const char* const copied_audio[] = {"aac", "opus"};

std::string codec_words(const std::string& codec) {
    static const std::map<std::string, std::string> names = {{"hevc", "HEVC"},
                                                             {"mpeg4", "MPEG-4 part 2"},
                                                             {"msmpeg4v3", "MPEG-4 part 2"},
                                                             {"mpeg2video", "MPEG-2"},
                                                             {"mpeg1video", "MPEG-1"},
                                                             {"vc1", "VC-1"},
                                                             {"wmv3", "WMV"},
                                                             {"vp8", "VP8"},
                                                             {"ac3", "AC-3"},
                                                             {"eac3", "E-AC-3"},
                                                             {"dts", "DTS"},
                                                             {"mp2", "MP2"},
                                                             {"mp3", "MP3"},
                                                             {"truehd", "TrueHD"},
                                                             {"flac", "FLAC"},
                                                             {"vorbis", "Vorbis"},
                                                             {"wmav2", "WMA"},
                                                             {"h264", "H.264"}};
    auto it = names.find(codec);
    if (it != names.end()) return it->second;
    if (codec.starts_with("pcm_")) return "PCM";
    std::string upper = codec;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return upper;
}

std::string container_words(const std::string& container) {
    if (has_name(container, "matroska")) return "Matroska";
    if (has_name(container, "avi")) return "AVI";
    if (has_name(container, "mpegts")) return "MPEG-TS";
    if (has_name(container, "flv")) return "FLV";
    if (has_name(container, "asf")) return "ASF";
    std::string first = container.substr(0, container.find(','));
    std::transform(first.begin(), first.end(), first.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return first;
}

std::string number_text(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", v);
    return text;
}

std::string quoted(const std::string& text) {
    return "\"" + json_text(text) + "\"";
}

std::map<std::pair<const torrent*, std::uint32_t>, media_probe> probes;

}  // namespace

std::optional<media_probe> parse_probe(std::string_view text) {
    media_probe out;
    bool any_stream = false, format = false;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        const std::size_t bar = line.find('|');
        const std::string_view section = line.substr(0, bar);
        std::map<std::string, std::string> fields;
        while (bar != std::string_view::npos && !line.empty()) {
            const std::size_t from = line.find('|');
            if (from == std::string_view::npos) break;
            line.remove_prefix(from + 1);
            const std::size_t next = line.find('|');
            const std::string_view field = line.substr(0, next);
            const std::size_t eq = field.find('=');
            if (eq != std::string_view::npos)
                fields[std::string(field.substr(0, eq))] = std::string(field.substr(eq + 1));
        }
        if (section == "stream") {
            any_stream = true;
            const std::string& type = fields["codec_type"];
            const std::string& name = fields["codec_name"];
            if (type == "video" && out.video.empty()) out.video = name.empty() ? "unknown" : name;
            if (type == "audio" && out.audio.empty()) out.audio = name.empty() ? "unknown" : name;
        } else if (section == "format") {
            format = true;
            out.container = fields["format_name"];
            const std::string& d = fields["duration"];
            char* stop = nullptr;
            const double seconds = std::strtod(d.c_str(), &stop);
            if (!d.empty() && stop && *stop == '\0' && std::isfinite(seconds) && seconds > 0)
                out.duration = seconds;
        }
    }
    if (!any_stream || !format || out.container.empty()) return std::nullopt;
    return out;
}

play_plan plan_for(const media_probe& p) {
    play_plan plan;
    const bool mp4 = has_name(p.container, "mov") || has_name(p.container, "mp4");
    const bool webm = has_name(p.container, "webm") || has_name(p.container, "ogg");
    const bool audio_only_format = has_name(p.container, "mp3") || has_name(p.container, "wav") ||
                                   has_name(p.container, "flac");
    auto fits = [&](const auto& video_set, const auto& audio_set) {
        return (p.video.empty() || among(p.video, video_set)) &&
               (p.audio.empty() || among(p.audio, audio_set));
    };
    // Matroska and WebM share a demuxer: only WebM's codecs count as WebM (and the page takes
    // a Matroska file for WebM when they are all it holds).
    if ((mp4 && fits(mp4_video, mp4_audio)) || (webm && fits(webm_video, webm_audio)) ||
        (audio_only_format && p.video.empty())) {
        plan.direct = true;
        return plan;
    }
    plan.convertible = !demuxer_of(p.container).empty() && (!p.video.empty() || !p.audio.empty());
    plan.copy_video = p.video.empty() || among(p.video, copied_video);
    // Sound is copied only beside copied video: after a start time, copied streams begin at the
    // key frame before it and converted ones at the time itself, and the muxer would stretch the
    // first sample of the late one over the gap. Converted video takes converted sound along.
    plan.copy_audio = p.audio.empty() || (plan.copy_video && among(p.audio, copied_audio));
    if (!plan.convertible) return plan;
    std::vector<std::string> parts;
    if (!plan.copy_video) parts.push_back(codec_words(p.video) + " video");
    // What the browser could not play; sound converted only to stay beside converted video is
    // not named.
    if (!p.audio.empty() && !among(p.audio, copied_audio))
        parts.push_back(codec_words(p.audio) + " sound");
    if (parts.empty()) {
        plan.says = "repackaging the " + container_words(p.container) + " file for this browser";
    } else {
        plan.says = "converting " + parts[0] + (parts.size() > 1 ? " and " + parts[1] : "") +
                    " for this browser";
    }
    return plan;
}

bool direct_by_name(const std::string& path) {
    std::string ext = file_extension(path);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* e : {".mp4", ".m4v", ".m4a", ".webm", ".mp3", ".ogg", ".oga", ".ogv", ".opus",
                          ".wav", ".flac", ".mov"})
        if (ext == e) return true;
    return false;
}

std::vector<std::string> probe_command(const std::string& ffprobe, const std::string& url,
                                       bool seekable) {
    return {ffprobe,

            "-hide_banner", "-loglevel", "fatal", "-protocol_whitelist", "http,tcp",
            "-format_whitelist", safe_demuxer_list(),
            // The codecs' names come from the container's headers: the first piece or two
            // hold them, and no byte is served before its piece is here.
            "-probesize", "65536", "-analyzeduration", "500000", "-show_entries",
            "stream=codec_type,codec_name:format=format_name,duration", "-of", "compact",
            "-seekable", seekable ? "1" : "0", url};
}

std::optional<std::vector<std::string>> play_command(const std::string& ffmpeg,
                                                     const std::string& url,
                                                     const media_probe& probe, double start) {
    const std::string demuxer = demuxer_of(probe.container);
    if (demuxer.empty()) return std::nullopt;
    const play_plan plan = plan_for(probe);
    std::vector<std::string> cmd = {ffmpeg,
                                    "-nostdin",
                                    "-hide_banner",
                                    "-nostats",
                                    "-loglevel",
                                    "fatal",
                                    "-protocol_whitelist",
                                    "http,tcp",
                                    "-format_whitelist",
                                    demuxer,
                                    "-f",
                                    demuxer};
    // Containers whose headers describe their streams need few packets to start from; the
    // others (MPEG-TS, raw streams) are read further before the streams are known.
    const bool described = demuxer == "matroska" || demuxer == "mov" || demuxer == "avi";
    cmd.insert(cmd.end(), {"-probesize", described ? "131072" : "300000", "-analyzeduration",
                           described ? "500000" : "1000000"});
    if (start > 0) {
        cmd.push_back("-ss");
        cmd.push_back(number_text(start));
    } else if (demuxer == "matroska") {
        // From the start Matroska needs no index (its cues at the end): read in order only.
        cmd.insert(cmd.end(), {"-seekable", "0"});
    }
    cmd.insert(cmd.end(), {"-i", url, "-map", "0:v:0?", "-map", "0:a:0?", "-sn", "-dn",
                           "-map_metadata", "-1", "-map_chapters", "-1"});
    if (plan.copy_video) {
        cmd.insert(cmd.end(), {"-c:v", "copy"});
    } else {
        cmd.insert(cmd.end(), {"-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency",
                               "-crf", "23", "-pix_fmt", "yuv420p"});
    }
    if (plan.copy_audio) {
        cmd.insert(cmd.end(), {"-c:a", "copy"});
    } else {
        cmd.insert(cmd.end(), {"-c:a", "aac", "-b:a", "192k", "-ac", "2"});
    }
    // Fragments of half a second, whatever the key frames: the browser has its first frame as
    // soon as the first fragment is out, not after a whole group of pictures.
    cmd.insert(cmd.end(), {"-f", "mp4", "-movflags", "frag_keyframe+empty_moov+default_base_moof",
                           "-frag_duration", "500000", "pipe:1"});
    return cmd;
}

std::vector<std::string> key_frame_command(const std::string& ffprobe, const std::string& url,
                                           double start) {
    return {ffprobe,
            "-hide_banner",
            "-loglevel",
            "fatal",
            "-protocol_whitelist",
            "http,tcp",
            "-format_whitelist",
            safe_demuxer_list(),
            "-select_streams",
            "v:0",
            "-read_intervals",
            number_text(start) + "%+#1",
            "-show_entries",
            "packet=pts_time,flags",
            "-of",
            "csv=p=0",
            url};
}

std::optional<double> parse_key_frame(std::string_view text) {
    const std::string line(text.substr(0, text.find('\n')));
    char* stop = nullptr;
    const double seconds = std::strtod(line.c_str(), &stop);
    if (stop == line.c_str() || *stop != ',' || !std::isfinite(seconds) || seconds < 0)
        return std::nullopt;
    return seconds;
}

double play_start(std::string_view query) {
    std::size_t at = 0;
    while (at <= query.size()) {
        std::size_t end = query.find('&', at);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view pair = query.substr(at, end - at);
        at = end + 1;
        if (!pair.starts_with("t=")) continue;
        const std::string_view value = pair.substr(2);
        if (value.empty() || value.size() > 16 ||
            !std::all_of(value.begin(), value.end(),
                         [](char c) { return (c >= '0' && c <= '9') || c == '.'; }) ||
            std::count(value.begin(), value.end(), '.') > 1)
            return 0;
        const double seconds = std::strtod(std::string(value).c_str(), nullptr);
        return std::isfinite(seconds) && seconds <= 86400 ? seconds : 0;
    }
    return 0;
}

std::string probe_json(const std::optional<media_probe>& probe, const std::string& path,
                       bool have_ffmpeg) {
    std::string json = std::string("{\"ffmpeg\":") + (have_ffmpeg ? "true" : "false") +
                       ",\"probed\":" + (probe ? "true" : "false");
    if (!probe) {
        const bool direct = direct_by_name(path);
        return json + ",\"direct\":" + (direct ? "true" : "false") +
               ",\"convertible\":" + (direct ? "false" : "true") + ",\"copies_video\":false" +
               ",\"says\":\"\",\"container\":null,\"video\":null,\"audio\":null,"
               "\"duration\":null}";
    }
    const play_plan plan = plan_for(*probe);
    auto codec = [](const std::string& c) { return c.empty() ? std::string("null") : quoted(c); };
    return json + ",\"direct\":" + (plan.direct ? "true" : "false") +
           ",\"convertible\":" + (plan.convertible ? "true" : "false") + ",\"copies_video\":" +
           (plan.convertible && plan.copy_video && !probe->video.empty() ? "true" : "false") +
           ",\"says\":" + quoted(plan.says) + ",\"container\":" + quoted(probe->container) +
           ",\"video\":" + codec(probe->video) + ",\"audio\":" + codec(probe->audio) +
           ",\"duration\":" + (probe->duration ? number_text(*probe->duration) : "null") + "}";
}

const media_probe* cached_probe(const torrent& t, std::uint32_t file) {
    auto it = probes.find({&t, file});
    return it == probes.end() ? nullptr : &it->second;
}

void cache_probe(const torrent& t, std::uint32_t file, const media_probe& probe) {
    probes[{&t, file}] = probe;
}

std::string ffmpeg_program() {
    return find_program("ffmpeg");
}

std::string ffprobe_program() {
    return find_program("ffprobe");
}

}  // namespace kelvara
