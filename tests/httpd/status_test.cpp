// What players and the watch page ask: status.json in known states, the playlist, the watch
// page and its index, and subtitles as WebVTT, also while their pieces are missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "fixture.h"
#include "httpd/conversion.h"
#include "httpd/pages.h"
#include "httpd/status.h"
#include "peer/encryption.h"
#include "peer/fixture.h"
#include "torrent/present.h"
#include "torrent/selection.h"

namespace kelvara {
namespace {

using namespace kelvara::testing;

class status : public http_fixture {
  protected:
    std::string fetch_quiet(const std::string& request) {
        ::testing::internal::CaptureStdout();
        std::string got = fetch(request);
        ::testing::internal::GetCapturedStdout();
        return got;
    }
    std::string body(const std::string& target) {
        std::string got = fetch_quiet(get(target));
        return got.substr(got.find("\r\n\r\n") + 4);
    }
    // Damages one byte of a stored file.
    void damage(const std::string& where, std::size_t at) {
        std::fstream f(stored_path(where), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(at));
        f.put('!');
    }
};

const std::string srt =
    "\xef\xbb\xbf"
    "1\r\n00:00:01,000 --> 00:00:02,500\r\nHello, <i>world</i>\r\n\r\n"
    "2\r\n00:00:03,000 --> 00:00:04,000\r\nTwo\r\n";
const std::string vtt =
    "WEBVTT\n\n1\n00:00:01.000 --> 00:00:02.500\nHello, <i>world</i>\n\n"
    "2\n00:00:03.000 --> 00:00:04.000\nTwo\n";

// The counters and peer states after the pieces, for a torrent with no peers yet whose storage
// refuses nothing.
const std::string no_peers =
    "\"hash_failures\":0,\"bans\":0,\"connections\":{\"connecting\":0,\"handshaking\":0,"
    "\"connected\":0,\"encrypted\":0},\"storage\":null,\"uploaded\":0,\"downloaded\":0";

// What follows them when nothing moves: the current rates, the time left and the state.
std::string still(const char* eta, const char* state) {
    return ",\"current_down_rate\":0,\"current_up_rate\":0,\"eta\":" + std::string(eta) +
           ",\"state\":\"" + state + "\",\"state_reason\":null";
}

// Last: the router's port mapping, which nothing here asks for.
const std::string port_mapping = ",\"port_mapping\":null";

// status.json of a torrent by default, with every file (?files=1) and with one (?file=K): the
// same figures, the file list only when asked, one file's record with its own pieces' bits in
// place of the torrent's.
TEST_F(status, statusJsonTellsEveryFieldInKnownStates) {
    // Pieces of 256 bytes: clip.mp4 is pieces 0-3, "sub/notes é.srt" piece 3, "b.txt" 3-4.
    torrent& t = make_torrent("Show",
                              {{{"clip.mp4"}, content(1000, 1)},
                               {{"sub", "notes é.srt"}, content(20, 2)},
                               {{"b.txt"}, content(100, 3)}},
                              256);
    std::string hex = hex_encode(t.info_hash);
    std::string url = "http://127.0.0.1:5700/" + hex + "/files/Show/";
    struct state {
        int have;
        std::string bits, bits_b;  // every piece's, and those of b.txt (pieces 3-4)
        const char* eta;
        const char* name;
        bool r0, r1, r2;
        int h0, h1, h2;
        std::string wanted;  // each file's choice, a digit a file
    };
    auto b = [](bool v) { return v ? "true" : "false"; };
    auto record = [&](const state& s, int k) {
        const std::string wanted = std::string(",\"wanted\":") + b(s.wanted[k] == '1');
        const std::string files[] = {
            "{\"path\":\"clip.mp4\",\"size\":1000,\"ready\":" + std::string(b(s.r0)) +
                ",\"have_bytes\":" + std::to_string(s.h0) + ",\"url\":\"" + url +
                "clip.mp4\",\"pieces\":[0,3]" + wanted,
            "{\"path\":\"sub/notes é.srt\",\"size\":20,\"ready\":" + std::string(b(s.r1)) +
                ",\"have_bytes\":" + std::to_string(s.h1) + ",\"url\":\"" + url +
                "sub/notes%20%C3%A9.srt\",\"pieces\":[3,3]" + wanted,
            "{\"path\":\"b.txt\",\"size\":100,\"ready\":" + std::string(b(s.r2)) +
                ",\"have_bytes\":" + std::to_string(s.h2) + ",\"url\":\"" + url +
                "b.txt\",\"pieces\":[3,4]" + wanted};
        return files[k];
    };
    enum class detail { none, files, file_b };
    auto expected = [&](const state& s, detail d) {
        std::string json =
            "{\"info_hash\":\"" + hex +
            "\",\"name\":\"Show\",\"size\":1120,\"piece_length\":256,\"piece_count\":5,"
            "\"pieces_have\":" +
            std::to_string(s.have) +
            ",\"down_rate\":0,\"up_rate\":0,\"peers\":0,\"candidates\":0,\"eta_seconds\":" + s.eta +
            ",\"streaming\":null";
        if (d == detail::files)
            json +=
                ",\"files\":[" + record(s, 0) + "}," + record(s, 1) + "}," + record(s, 2) + "}]";
        if (d != detail::file_b) json += ",\"have\":\"" + s.bits + "\",\"fetching\":[]";
        json += "," + no_peers + still(s.eta, s.name);
        if (d == detail::file_b)
            json += ",\"file\":" + record(s, 2) + ",\"have\":\"" + s.bits_b + "\",\"fetching\":[]}";
        return json + ",\"web_seeds\":[]" + port_mapping + "}";
    };
    std::string head = fetch_quiet(get("/" + hex + "/status.json"));
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"));
    const state complete{5, "f8", "c", "0", "seeding", true, true, true, 1000, 20, 100, "111"};
    // Piece 1 damaged and found so.
    const state part{4, "b8", "c", "null", "downloading", true, true, true, 744, 20, 100, "111"};
    const state none{0, "00", "0", "null", "downloading", false, false, false, 0, 0, 0, "111"};
    // Only clip.mp4 chosen, all of its pieces here (b.txt's last piece is not): nothing is left
    // to fetch, yet the torrent is no seed.
    const state chosen{4, "f0", "8", "0", "downloading", true, true, false, 1000, 20, 4, "100"};
    auto check_all = [&](const state& s) {
        EXPECT_EQ(body("/" + hex + "/status.json"), expected(s, detail::none));
        EXPECT_EQ(body("/" + hex + "/status.json?files=1"), expected(s, detail::files));
        EXPECT_EQ(body("/" + hex + "/status.json?file=2"), expected(s, detail::file_b));
        // A file the torrent does not have, and a query it does not know, ask for nothing more.
        EXPECT_EQ(body("/" + hex + "/status.json?file=3&x=1"), expected(s, detail::none));
    };
    // Complete (each piece verified as it is first asked: the status asks nothing itself).
    for (std::uint32_t p = 0; p < 5; ++p)
        has_piece(t, p);
    check_all(complete);
    damage("Show/clip.mp4", 300);
    t.pieces.settle(1, false);
    check_all(part);
    // Nothing at all.
    t.pieces.reset(t.pieces.count());
    check_all(none);
    std::string reason;
    ASSERT_TRUE(choose_files(t, {0}, reason));
    for (std::uint32_t p = 0; p < 4; ++p)
        t.pieces.settle(p, true);
    check_all(chosen);

    // Before the metadata: what the magnet link says.
    ::testing::internal::CaptureStdout();
    torrent& m =
        open_torrent("magnet:?xt=urn:btih:00112233445566778899aabbccddeeff00112299&dn=My+Film%21");
    ::testing::internal::GetCapturedStdout();
    const std::string magnet =
        "{\"info_hash\":\"00112233445566778899aabbccddeeff00112299\",\"name\":\"My Film!\","
        "\"size\":0,\"piece_length\":0,\"piece_count\":0,\"pieces_have\":0,\"down_rate\":0,"
        "\"up_rate\":0,\"peers\":0,\"candidates\":0,\"eta_seconds\":null,\"streaming\":null,";
    EXPECT_EQ(body("/00112233445566778899aabbccddeeff00112299/status.json"),
              magnet + "\"have\":\"\",\"fetching\":[]," + no_peers + still("null", "downloading") +
                  ",\"web_seeds\":[]" + port_mapping + "}");
    EXPECT_EQ(body("/00112233445566778899aabbccddeeff00112299/status.json?files=1&file=0"),
              magnet + "\"files\":[],\"have\":\"\",\"fetching\":[]," + no_peers +
                  still("null", "downloading") + ",\"web_seeds\":[]" + port_mapping + "}");
    // The list holds every torrent, this one among them, with their files when asked.
    std::string list = body("/status.json");
    EXPECT_TRUE(list.starts_with("[{") && list.ends_with("}]"));
    EXPECT_NE(list.find(status_json(m)), std::string::npos);
    EXPECT_NE(list.find(status_json(t)), std::string::npos);
    EXPECT_EQ(list.find("\"files\":"), std::string::npos);
    EXPECT_NE(
        body("/status.json?files=1").find(status_json(t, {.files = true, .file = std::nullopt})),
        std::string::npos);
}

// A number field of a status.json object, as text ("null" for none).
std::string field(const std::string& json, const std::string& name) {
    const std::size_t at = json.find("\"" + name + "\":");
    if (at == std::string::npos) return "absent";
    const std::size_t from = at + name.size() + 3;
    return json.substr(from, json.find_first_of(",}", from) - from);
}

// The current rates and the time left as a download goes, second by second: nothing is told
// before a few seconds of samples, then the rate of the last seconds and the time left at it;
// when the transfer stops the rate falls to 0 within the window and the time left is unknown
// again; a complete torrent has 0 left. The lifetime figures keep their own meaning beside them.
TEST_F(status, currentRatesAndTimeLeftFollowTheLastSeconds) {
    torrent& t = make_torrent("Rates", {{{"a.bin"}, content(100000, 1)}}, 16384);
    const std::string target = "/" + hex_encode(t.info_hash) + "/status.json";
    std::int64_t now = 1'000'000;
    pump_steps.clock = [&] { return now; };
    struct step {
        std::uint64_t down, up;  // payload that arrives (is sent) during the second before
        const char* rate;        // then: current_down_rate
        const char* up_rate;     // current_up_rate
        const char* eta;
    };
    // 1000 bytes a second arriving of 100000 (none verified yet, so all of them are left): 1 s
    // and 2 s of samples tell no time left yet.
    const step steps[] = {
        {0, 0, "0", "0", "null"},  // the first sample: nothing to compare with
        {1000, 500, "1000", "500", "null"},
        {1000, 500, "1000", "500", "null"},
        {1000, 500, "1000", "500", "100"},  // 3 s of samples
        {4000, 0, "1750", "375", "58"},     // the last 4 s: 7000 bytes
        {0, 0, "1400", "300", "72"},        // 5 s: 7000 bytes
        {0, 0, "1200", "200", "84"},        // the window leaves the first second out
        {0, 0, "1000", "100", "100"},
        {0, 0, "800", "0", "125"},
        {0, 0, "0", "0", "null"},  // 5 s without a byte: 0, and no time left told
        // Moving again after the pause: the rate of the new seconds alone, and a time left
        // only after 3 s of them.
        {2000, 0, "2000", "0", "null"},
        {2000, 0, "2000", "0", "null"},
        {2000, 0, "2000", "0", "50"},
    };
    for (const step& s : steps) {
        ++now;
        t.downloaded += s.down;
        t.uploaded += s.up;
        const std::string json = body(target);
        SCOPED_TRACE("at second " + std::to_string(now) + ": " + json);
        EXPECT_EQ(field(json, "current_down_rate"), s.rate);
        EXPECT_EQ(field(json, "current_up_rate"), s.up_rate);
        EXPECT_EQ(field(json, "eta"), s.eta);
        EXPECT_EQ(field(json, "down_rate"), "0");  // the peers' lifetime average: no peers
    }
    // Asked again within the second: what arrived meanwhile counts in that second's sample.
    // After a silence longer than the window, no rate comes from stale samples.
    t.downloaded += 5000;
    EXPECT_EQ(field(body(target), "current_down_rate"), "3666");  // 11000 bytes in 3 s
    now += 60;
    EXPECT_EQ(field(body(target), "current_down_rate"), "0");
    for (std::uint32_t p = 0; p < piece_count(t); ++p)
        has_piece(t, p);
    EXPECT_EQ(field(body(target), "eta"), "0");
}

// What the torrent is doing, with the reason where it cannot go on.
TEST_F(status, theStateSaysWhatTheTorrentIsDoing) {
    torrent& t = make_torrent("State", {{{"a.bin"}, content(1000, 1)}, {{"b.bin"}, "b"}}, 256);
    const std::string target = "/" + hex_encode(t.info_hash) + "/status.json";
    using phase = piece_check::phase;
    const std::string no_space =
        "cannot reserve space for /x/State/a.bin: " + std::string(std::strerror(ENOSPC));
    const std::string unusable = "refused /tmp/kelvara-0: a symbolic link; nothing is stored";
    // The pieces as the check leaves them: none hashed yet, all found missing, all present.
    enum class pieces { unknown, missing, present };
    struct row {
        phase check;
        pieces known;
        std::uint64_t downloaded;
        std::string refusal;
        const char* state;
        std::string reason;
        std::string waiting{};  // why storage waits for a file
    };
    const row rows[] = {
        {phase::file_starts, pieces::unknown, 0, "", "checking", ""},
        {phase::every_piece, pieces::unknown, 0, "", "checking", ""},
        // Data arrives while the background check goes on: downloading.
        {phase::every_piece, pieces::unknown, 10, "", "downloading", ""},
        {phase::every_piece, pieces::missing, 0, "", "downloading", ""},
        {phase::done, pieces::missing, 0, "", "downloading", ""},
        {phase::every_piece, pieces::present, 0, "", "seeding", ""},
        {phase::done, pieces::present, 0, "", "seeding", "", no_space},
        {phase::done, pieces::missing, 0, "", "waiting for storage", no_space, no_space},
        {phase::done, pieces::missing, 0, "refused /x/State/b.bin: not a regular file",
         "waiting for storage", no_space, no_space},
        {phase::done, pieces::missing, 0, "refused /x/State/b.bin: not a regular file",
         "downloading", ""},
        {phase::file_starts, pieces::present, 0, unusable, "error", unusable},
    };
    // The phase stays as each row sets it: no check runs while the status is asked.
    pump_steps.check_pieces = {};
    for (const row& r : rows) {
        t.check.at = r.check;
        t.pieces.reset(t.pieces.count());
        for (std::uint32_t p = 0; r.known != pieces::unknown && p < t.pieces.count(); ++p)
            t.pieces.settle(p, r.known == pieces::present);
        t.downloaded = r.downloaded;
        t.storage_refusal = r.refusal;
        t.storage_waiting = r.waiting;
        const std::string json = body(target);
        SCOPED_TRACE(json);
        EXPECT_EQ(field(json, "state"), "\"" + std::string(r.state) + "\"");
        EXPECT_EQ(field(json, "state_reason"),
                  r.reason.empty() ? "null" : "\"" + json_text(r.reason) + "\"");
    }
}

TEST_F(status, thePlaylistListsTheMediaFilesInOrder) {
    torrent& t = make_torrent("Mix",
                              {{{"a.txt"}, "x"},
                               {{"S 1", "e1.mp4"}, content(10, 1)},
                               {{"song.mp3"}, content(10, 2)},
                               {{"e2.mkv"}, content(10, 3)}},
                              256);
    std::string hex = hex_encode(t.info_hash);
    std::string got = fetch_quiet(get("/" + hex + "/playlist.m3u"));
    std::string url = "http://127.0.0.1:5700/" + hex + "/files/Mix/";
    EXPECT_EQ(got,
              "HTTP/1.1 200 OK\r\nContent-Type: audio/x-mpegurl\r\nCache-Control: no-store\r\n"
              "Connection: close\r\n\r\n#EXTM3U\n#EXTINF:-1,S 1/e1.mp4\n" +
                  url + "S%201/e1.mp4\n#EXTINF:-1,song.mp3\n" + url +
                  "song.mp3\n#EXTINF:-1,e2.mkv\n" + url + "e2.mkv\n");
}

TEST_F(status, theWatchPagePlaysTheFileWithItsSubtitlesAndNamesAreEscaped) {
    torrent& t = make_torrent("W <x>",
                              {{{"d", "film \"1\".mp4"}, content(10, 1)},
                               {{"d", "film \"1\".srt"}, srt},
                               {{"d", "film \"1\".en.vtt"}, "WEBVTT\n"},
                               {{"film \"1\".srt"}, srt}},
                              256);
    std::string hex = hex_encode(t.info_hash);
    std::string page = body("/" + hex + "/watch/d/film%20%221%22.mp4");
    EXPECT_NE(page.find("<video id=\"player\" src=\"/" + hex +
                        "/files/W%20%3Cx%3E/d/film%20%221%22.mp4\""),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("<title>d/film &quot;1&quot;.mp4</title>"), std::string::npos);
    // The subtitles beside it, not those elsewhere.
    EXPECT_NE(page.find("<track kind=\"subtitles\" src=\"/" + hex +
                        "/webvtt/1\" label=\"film &quot;1&quot;.srt\" default>"),
              std::string::npos)
        << page;
    EXPECT_NE(
        page.find("<track kind=\"subtitles\" src=\"/" + hex +
                  "/files/W%20%3Cx%3E/d/film%20%221%22.en.vtt\" label=\"en\" srclang=\"en\">"),
        std::string::npos);
    EXPECT_EQ(page.find("webvtt/3"), std::string::npos);
    EXPECT_EQ(page.find("<x>"), std::string::npos);
    EXPECT_TRUE(fetch_quiet(get("/" + hex + "/watch/d/none.mp4")).starts_with("HTTP/1.0 404"));
    // The index links the page.
    for (std::uint32_t p = 0; p < piece_count(t); ++p)
        has_piece(t, p);
    std::string index = body("/watch");
    EXPECT_NE(index.find("<a href=\"/" + hex +
                         "/watch/d/film%20%221%22.mp4\">d/film &quot;1&quot;"
                         ".mp4</a> ready, 100% here"),
              std::string::npos)
        << index;
    // Once its probe has answered, a file the browser cannot play as it is says how it plays.
    cache_probe(t, 0, media_probe{"matroska,webm", "h264", "ac3", 60.0});
    index = body("/watch");
    EXPECT_NE(index.find("% here; converting AC-3 sound for this browser</li>"), std::string::npos)
        << index;
}

// A season pack: each episode's page offers the subtitles named after it (the first by
// default), then those of no episode, off; never another episode's. The playlist gives VLC
// each entry's first own subtitle.
TEST_F(status, eachEpisodeGetsItsOwnSubtitles) {
    const std::vector<std::string> paths = {"E01.mp4",
                                            "E02.mkv",
                                            "E03.mp4",
                                            "E04.mkv",
                                            "E05.mp4",
                                            "E05.dc.mp4",
                                            "E02.vtt",
                                            "E04.srt",
                                            "e04.EN.srt",
                                            "E04.en.forced.srt",
                                            "E04 extra.srt",
                                            "E05.dc.srt",
                                            "Subs/E04.English.vtt",
                                            "SUBS/E04/2_pt_BR.srt",
                                            "Subtitles/E05.srt",
                                            "Extras/E04.srt",
                                            "Extras/E04.mkv.txt",
                                            "Extras/Making of.mkv",
                                            "Extras/Making of.srt",
                                            "Extras/Subs/2_English.srt"};
    std::vector<test_file> files;
    for (const std::string& p : paths) {
        std::vector<std::string> parts;
        for (std::size_t at = 0, end; at <= p.size(); at = end + 1) {
            end = std::min(p.find('/', at), p.size());
            parts.push_back(p.substr(at, end - at));
        }
        files.push_back({parts, p.ends_with(".vtt") ? "WEBVTT\n" : srt});
    }
    torrent& t = make_torrent("Show", files, 256);
    const std::string hex = hex_encode(t.info_hash);
    // A track as the page writes it: SubRip files by their converted address.
    auto track = [&](const std::string& path, const std::string& label, const std::string& lang,
                     bool on) {
        const auto k = std::find(paths.begin(), paths.end(), path) - paths.begin();
        const std::string src = path.ends_with(".vtt") ? "/" + hex + "/files/Show/" + path
                                                       : "/" + hex + "/webvtt/" + std::to_string(k);
        return "<track kind=\"subtitles\" src=\"" + src + "\" label=\"" + label + "\"" +
               (lang.empty() ? "" : " srclang=\"" + lang + "\"") + (on ? " default" : "") + ">";
    };
    const std::string extra = track("E04 extra.srt", "E04 extra.srt", "", false);
    const struct {
        const char* video;
        std::vector<std::string> tracks;
    } pages[] = {
        {"E01.mp4", {extra}},
        {"E02.mkv", {track("E02.vtt", "E02.vtt", "", true), extra}},
        {"E03.mp4", {extra}},
        {"E04.mkv",
         {track("E04.srt", "E04.srt", "", true), track("e04.EN.srt", "EN", "en", false),
          track("Subs/E04.English.vtt", "English", "en", false),
          track("SUBS/E04/2_pt_BR.srt", "pt_BR", "pt-BR", false),
          track("E04.en.forced.srt", "en forced", "en", false), extra}},
        {"E05.mp4", {track("Subtitles/E05.srt", "E05.srt", "", true), extra}},
        // Its subtitle is E05.dc's, not E05's with the label "dc".
        {"E05.dc.mp4", {track("E05.dc.srt", "E05.dc.srt", "", true), extra}},
        // Alone in its folder, it takes the subtitles named after no video there, after its
        // own.
        {"Extras/Making of.mkv",
         {track("Extras/Making of.srt", "Making of.srt", "", true),
          track("Extras/E04.srt", "E04", "", false),
          track("Extras/Subs/2_English.srt", "English", "en", false)}},
    };
    for (const auto& p : pages) {
        SCOPED_TRACE(p.video);
        const std::string page = body("/" + hex + "/watch/" + url_encode(p.video));
        std::vector<std::string> got;
        for (std::size_t at = page.find("<track"); at != std::string::npos;
             at = page.find("<track", at + 1))
            got.push_back(page.substr(at, page.find('>', at) + 1 - at));
        EXPECT_EQ(got, p.tracks);
    }

    const std::string url = "http://127.0.0.1:5700/" + hex + "/files/Show/";
    std::string expected = "#EXTM3U\n";
    const std::pair<std::string, std::string> entries[] = {
        {"E01.mp4", ""},
        {"E02.mkv", "E02.vtt"},
        {"E03.mp4", ""},
        {"E04.mkv", "E04.srt"},
        {"E05.mp4", "Subtitles/E05.srt"},
        {"E05.dc.mp4", "E05.dc.srt"},
        {"Extras/Making of.mkv", "Extras/Making of.srt"}};
    for (const auto& [video, sub] : entries) {
        expected += "#EXTINF:-1," + video + "\n";
        if (!sub.empty()) expected += "#EXTVLCOPT:sub-file=" + url + url_encode(sub) + "\n";
        expected += url + url_encode(video) + "\n";
    }
    EXPECT_EQ(body("/" + hex + "/playlist.m3u"), expected);
}

// A file storage refuses (one an earlier program left longer than the torrent's): status.json
// and the watch page say why in words, escaped; the other torrent says nothing.
TEST_F(status, aStorageRefusalIsToldInWords) {
    torrent& ok = make_torrent("Fine.mp4", {{{}, content(300, 1)}}, 256);
    torrent& t = make_torrent("R&D.mp4", {{{}, content(300, 2)}}, 256, false);
    write_stored("R&D.mp4", content(900, 3));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(has_piece(t, 0));
    ::testing::internal::GetCapturedStderr();
    const std::string words = "refused " + stored_path("R&D.mp4") +
                              ": 900 bytes on disk, longer than the torrent's 300; " +
                              "left as it is";
    const std::string hex = hex_encode(t.info_hash);
    EXPECT_TRUE(
        body("/" + hex + "/status.json").find(",\"storage\":\"" + json_text(words) + "\",") !=
        std::string::npos);
    EXPECT_NE(status_json(ok).find(",\"storage\":null,"), std::string::npos);
    std::string page = body("/" + hex + "/watch/R%26D.mp4");
    EXPECT_NE(
        page.find("<span id=\"storage\">Storage refused: refused " + stored_path("R&amp;D.mp4")),
        std::string::npos)
        << page;
    EXPECT_NE(page.find("'Storage refused: ' + state.storage"), std::string::npos);
    EXPECT_NE(body("/" + hex_encode(ok.info_hash) + "/watch/Fine.mp4")
                  .find("<span id=\"storage\"></span>"),
              std::string::npos);
}

TEST_F(status, subtitlesAreConvertedOnceTheirPiecesAreHere) {
    torrent& t = make_torrent("Subs", {{{"a.bin"}, content(600, 1)}, {{"a.srt"}, srt}}, 256);
    std::string hex = hex_encode(t.info_hash);
    EXPECT_EQ(body("/" + hex + "/webvtt/1"), vtt);
    // With the pieces missing, the client waits for them, then gets the same text.
    damage("Subs/a.srt", 10);
    t.pieces.reset(t.pieces.count());
    int fd = open_client();
    std::string request = get("/" + hex + "/webvtt/1");
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ::testing::internal::CaptureStdout();
    bool open = false;
    std::string got = collect(fd, &open, 50);
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(open);
    EXPECT_EQ(got, "");
    EXPECT_NE(log.find("http_client: waiting for piece #2"), std::string::npos);
    write_stored("Subs/a.srt", srt);  // the piece arrives
    recheck_all(t);
    ::testing::internal::CaptureStdout();
    got = collect(fd);
    ::testing::internal::GetCapturedStdout();
    ::close(fd);
    EXPECT_EQ(got,
              "HTTP/1.1 200 OK\r\nContent-Type: text/vtt; charset=UTF-8\r\n"
              "Connection: close\r\n\r\n" +
                  vtt);
}

class status_of_peers : public peer_fixture {};

// The counters and the peers by state, as status.json tells them: failed pieces, bans, then
// each peer of the torrent in exactly one of the first three states.
std::string counts(std::uint64_t failures, std::uint64_t bans, int connecting, int handshaking,
                   int connected, int encrypted) {
    auto n = [](auto v) { return std::to_string(v); };
    return "\"hash_failures\":" + n(failures) + ",\"bans\":" + n(bans) +
           ",\"connections\":{\"connecting\":" + n(connecting) +
           ",\"handshaking\":" + n(handshaking) + ",\"connected\":" + n(connected) +
           ",\"encrypted\":" + n(encrypted) + "},\"storage\":null";
}

std::string counts_of(torrent& t) {
    const std::string json = status_json(t);
    const std::size_t at = json.find("\"hash_failures\"");
    const std::size_t end = json.find(",\"uploaded\"", at);
    return at == std::string::npos ? json : json.substr(at, end - at);
}

TEST_F(status_of_peers, statusJsonCountsFailedPiecesBansAndPeersByState) {
    // Pieces of one block each: every block is a whole piece, checked on arrival.
    torrent& t = single(6 * 16384, 16384, false);
    EXPECT_EQ(counts_of(t), counts(0, 0, 0, 0, 0, 0));

    // A dial no pass has seen complete.
    auto [listener, listening_port] = listen_loopback();
    peer* dialling = new peer(t, loopback(), htons(listening_port));
    ASSERT_FALSE(dialling->connected);
    EXPECT_EQ(counts_of(t), counts(0, 0, 1, 0, 0, 0));
    delete dialling;
    ::close(listener);

    // Connected, this side's handshake sent and the remote's not yet; then the remote's.
    link plain = outgoing(t, nullptr, false);
    EXPECT_EQ(counts_of(t), counts(0, 0, 0, 1, 0, 0));
    plain.r.send(handshake_bytes(t.info_hash));
    ASSERT_TRUE(pump_until([&] { return plain.p->past_handshake(); }));
    EXPECT_EQ(counts_of(t), counts(0, 0, 0, 0, 1, 0));

    // An accepted connection whose stream the encrypted handshake turned to RC4.
    auto [client, server_side] = tcp_pair();
    ::fcntl(server_side, F_SETFL, O_NONBLOCK);
    peer* sealed = new peer(server_side);
    remote& r = adopt(client);
    mse_handshake m(t.info_hash, crypto_rc4, handshake_bytes(t.info_hash));
    r.send(m.start());
    while (true) {
        const std::string in = r.read(m.wanted());
        ASSERT_EQ(in.size(), m.wanted());
        std::string out;
        const mse_handshake::result result =
            m.feed(reinterpret_cast<const std::uint8_t*>(in.data()),
                   static_cast<std::uint32_t>(in.size()), out);
        if (!out.empty()) r.send(out);
        ASSERT_NE(result, mse_handshake::result::failed);
        if (result == mse_handshake::result::done) break;
    }
    ASSERT_TRUE(pump_until([&] { return alive(sealed) && sealed->past_handshake(); }));
    EXPECT_TRUE(sealed->rc4_encrypted());
    EXPECT_EQ(counts_of(t), counts(0, 0, 0, 0, 2, 1));

    // The plain peer sends one right piece, then junk: each failure counts, and the fifth
    // (more than four times the verified one) bans its sender, whose connection ends.
    plain.p->remote_address = htonl(0x7f630021);
    plain.r.send(bitfield_message(piece_count(t), every_piece(t)) + message(1));
    plain.p->am_interested = 1;
    ASSERT_TRUE(
        pump_until([&] { return !plain.p->peer_pieces.empty() && !plain.p->peer_choking; }));
    auto deliver = [&](std::uint32_t piece, const std::string& bytes) {
        const block_key key{static_cast<std::int32_t>(piece), 0};
        plain.p->outstanding[key] = 1;
        plain.r.send(piece_message(piece, 0, bytes));
        ASSERT_TRUE(
            pump_until([&] { return !alive(plain.p) || !plain.p->outstanding.count(key); }));
    };
    deliver(0, data.substr(0, 16384));
    EXPECT_TRUE(t.pieces.present(0));
    EXPECT_EQ(counts_of(t), counts(0, 0, 0, 0, 2, 1));
    for (std::uint32_t piece = 1; piece <= 5; ++piece) {
        deliver(piece, noise(16384, 80 + piece));
        EXPECT_EQ(alive(plain.p), piece < 5);
        EXPECT_EQ(counts_of(t),
                  piece < 5 ? counts(piece, 0, 0, 0, 2, 1) : counts(5, 1, 0, 0, 1, 1));
    }
}

TEST(status_text, jsonTextIsValidAndSafeInAPage) {
    EXPECT_EQ(json_text("a\"b\\c\n</script>\x01"),
              "a\\\"b\\\\c\\u000a\\u003c/script\\u003e\\u0001");
    EXPECT_EQ(json_text("caf\xc3\xa9 \xff\xc3"), "caf\xc3\xa9 \\ufffd\\ufffd");
    EXPECT_EQ(srt_to_vtt(srt), vtt);
}

}  // namespace
}  // namespace kelvara
