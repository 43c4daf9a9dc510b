// What a probe's lines say, how each kind of file reaches the browser, and what a conversion's
// command line may hold.
#include "httpd/conversion.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kelvara {
namespace {

TEST(conversion, readsTheProbeAndPlansEachKindOfFile) {
    struct row {
        const char* lines;
        bool direct, convertible, copy_video, copy_audio;
        const char* says;
    };
    const row rows[] = {
        {"stream|codec_name=h264|codec_type=video\nstream|codec_name=aac|codec_type=audio\n"
         "format|format_name=mov,mp4,m4a,3gp,3g2,mj2|duration=60.0\n",
         true, false, false, false, ""},
        {"stream|codec_name=hevc|codec_type=video\nstream|codec_name=aac|codec_type=audio\n"
         "format|format_name=mov,mp4,m4a,3gp,3g2,mj2|duration=60.0\n",
         false, true, false, false, "converting HEVC video for this browser"},
        {"stream|codec_name=h264|codec_type=video\nstream|codec_name=ac3|codec_type=audio\n"
         "format|format_name=matroska,webm|duration=N/A\n",
         false, true, true, false, "converting AC-3 sound for this browser"},
        {"stream|codec_name=h264|codec_type=video\nstream|codec_name=aac|codec_type=audio\n"
         "stream|codec_name=ttf|codec_type=attachment\nformat|format_name=matroska,webm\n",
         false, true, true, true, "repackaging the Matroska file for this browser"},
        {"stream|codec_name=vp9|codec_type=video\nstream|codec_name=opus|codec_type=audio\n"
         "format|format_name=matroska,webm|duration=5\n",
         true, false, false, false, ""},
        {"stream|codec_name=mpeg4|codec_type=video\r\nstream|codec_name=mp3|codec_type=audio\r\n"
         "format|format_name=avi|duration=5\r\n",
         false, true, false, false,
         "converting MPEG-4 part 2 video and MP3 sound for this browser"},
        {"stream|codec_name=dts|codec_type=audio\nformat|format_name=dts|duration=5\n", false, true,
         true, false, "converting DTS sound for this browser"},
        // A playlist or a list of other files is never converted: its demuxer is not allowed.
        {"stream|codec_name=h264|codec_type=video\nformat|format_name=hls|duration=5\n", false,
         false, true, true, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.lines);
        const std::optional<media_probe> p = parse_probe(r.lines);
        ASSERT_TRUE(p);
        const play_plan plan = plan_for(*p);
        EXPECT_EQ(plan.direct, r.direct);
        EXPECT_EQ(plan.convertible, r.convertible);
        if (!plan.convertible) continue;
        EXPECT_EQ(plan.copy_video, r.copy_video);
        EXPECT_EQ(plan.copy_audio, r.copy_audio);
        EXPECT_EQ(plan.says, r.says);
    }
    EXPECT_FALSE(parse_probe(""));
    EXPECT_FALSE(parse_probe("format|format_name=avi|duration=5\n"));  // no stream
    EXPECT_EQ(parse_probe("stream|codec_type=video|codec_name=h264\n"
                          "format|format_name=avi|duration=12.5\n")
                  ->duration,
              12.5);
    EXPECT_FALSE(parse_probe("stream|codec_type=video|codec_name=h264\n"
                             "format|format_name=avi|duration=inf\n")
                     ->duration);
}

TEST(conversion, theStartTimeIsAPlainNumberOrNothing) {
    const std::pair<const char*, double> rows[] = {
        {"t=12.5", 12.5}, {"x=1&t=3", 3}, {"t=", 0},      {"t=-4", 0},
        {"t=1e9", 0},     {"t=1.2.3", 0}, {"t=90000", 0}, {"", 0},
        {"t=nan", 0},     {"t=2;rm", 0},  {"t=0.000", 0}, {"tt=5", 0},
    };
    for (const auto& [query, want] : rows)
        EXPECT_EQ(play_start(query), want) << query;
}

TEST(conversion, aKeyFrameTimeIsTheFirstLinesNumber) {
    const std::pair<const char*, std::optional<double>> rows[] = {
        {"8.006000,K_\n", 8.006},   {"0.000000,K__\n12.0,K_\n", 0.0}, {"", std::nullopt},
        {"N/A,K_\n", std::nullopt}, {"-1.0,K_\n", std::nullopt},      {"7.5\n", std::nullopt},
    };
    for (const auto& [text, want] : rows)
        EXPECT_EQ(parse_key_frame(text), want) << text;
    const media_probe copied{"matroska,webm", "h264", "ac3", 60};
    EXPECT_NE(probe_json(copied, "a.mkv", true).find("\"copies_video\":true"), std::string::npos);
    const media_probe converted{"matroska,webm", "hevc", "aac", 60};
    EXPECT_NE(probe_json(converted, "a.mkv", true).find("\"copies_video\":false"),
              std::string::npos);
}

TEST(conversion, theCommandReadsOnlyTheGivenAddressAndWritesOnlyThePipe) {
    media_probe p{"matroska,webm", "hevc", "ac3", 60};
    const std::string url = "http://127.0.0.1:5700/HASH/files/a.mkv";
    const auto cmd = play_command("/usr/bin/ffmpeg", url, p, 30);
    ASSERT_TRUE(cmd);
    auto after = [&](const std::string& option) {
        auto it = std::find(cmd->begin(), cmd->end(), option);
        return it == cmd->end() || it + 1 == cmd->end() ? std::string("(none)") : *(it + 1);
    };
    EXPECT_EQ(after("-protocol_whitelist"), "http,tcp");
    EXPECT_EQ(after("-format_whitelist"), "matroska");
    EXPECT_EQ(after("-f"), "matroska");  // the first -f is the input's
    EXPECT_EQ(after("-i"), url);
    EXPECT_EQ(after("-ss"), "30.000");
    EXPECT_EQ(std::count(cmd->begin(), cmd->end(), "-i"), 1);
    EXPECT_EQ(cmd->back(), "pipe:1");
    EXPECT_EQ(after("-c:v"), "libx264");
    EXPECT_EQ(after("-c:a"), "aac");
    EXPECT_FALSE(play_command("/usr/bin/ffmpeg", url, {"concat", "h264", "", 5}, 0));
    const auto probe = probe_command("/usr/bin/ffprobe", url);
    EXPECT_EQ(probe.back(), url);
    EXPECT_NE(std::find(probe.begin(), probe.end(), "-format_whitelist"), probe.end());
}

}  // namespace
}  // namespace kelvara
