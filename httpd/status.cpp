#include "httpd/status.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <tuple>

#include "common/digest.h"
#include "engine/pump.h"
#include "httpd/content_type.h"
#include "httpd/conversion.h"
#include "httpd/http_server.h"
#include "httpd/pages.h"
#include "httpd/subtitles.h"
#include "httpd/watch_play.h"
#include "peer/peer.h"
#include "peer/port_mapping.h"
#include "peer/recent_rates.h"
#include "peer/web_seed.h"
#include "torrent/selection.h"
#include "torrent/storage.h"

namespace kelvara {

namespace {

const std::string server_address = "http://127.0.0.1:5700";

// The length of the UTF-8 sequence at `at`, or 0 when the bytes there are none.
std::size_t utf8_length(const std::string& s, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = byte(at);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || at + n > s.size()) return 0;
    for (std::size_t i = 1; i < n; ++i)
        if ((byte(at + i) >> 6) != 2) return 0;
    if (n == 2 && c < 0xc2) return 0;                           // overlong
    if (n == 3 && c == 0xe0 && byte(at + 1) < 0xa0) return 0;   // overlong
    if (n == 3 && c == 0xed && byte(at + 1) >= 0xa0) return 0;  // surrogates
    if (n == 4 &&
        (c > 0xf4 || (c == 0xf0 && byte(at + 1) < 0x90) || (c == 0xf4 && byte(at + 1) >= 0x90)))
        return 0;
    return n;
}

std::string json_string(const std::string& text) {
    return "\"" + json_text(text) + "\"";
}

std::string number(std::uint64_t v) {
    return std::to_string(v);
}

std::string name_of(torrent& t) {
    return piece_count(t) ? info_of(t).name : t.display_name;
}

std::string file_path_address(torrent& t, const file_entry& f) {
    std::string address = "/" + hex_encode(t.info_hash) + "/files/" + url_encode(name_of(t));
    if (info_of(t).multi_file) address += "/" + url_encode(f.path);
    return address;
}

std::string watch_address(torrent& t, const file_entry& f) {
    return "/" + hex_encode(t.info_hash) + "/watch/" + url_encode(f.path);
}

// Bytes of verified pieces within the file.
std::uint64_t have_bytes(torrent& t, const file_entry& f) {
    if (f.length == 0) return 0;
    const std::uint64_t piece_length = info_of(t).piece_length;
    auto [first, last] = file_pieces(t, f.index);
    std::uint64_t sum = 0;
    for (std::uint32_t p = first; p <= last && p < piece_count(t); ++p) {
        if (!t.pieces.present(p)) continue;
        std::uint64_t start = std::max<std::uint64_t>(std::uint64_t{p} * piece_length, f.offset);
        std::uint64_t end = std::min<std::uint64_t>(
            std::uint64_t{p} * piece_length + piece_size(t, p), f.offset + f.length);
        if (end > start) sum += end - start;
    }
    return sum;
}

// The pieces on their way: blocks of them have arrived or are asked of a peer.
std::set<std::uint32_t> fetching(torrent& t) {
    std::set<std::uint32_t> out;
    for (const auto& [piece, blocks] : t.pieces.in_progress())
        if (!blocks.empty() && piece < piece_count(t) && !t.pieces.present(piece))
            out.insert(piece);
    for (const peer* p : all_peers)
        if (p->torrent == &t)
            for (const auto& [key, when] : p->outstanding)
                if (key.index >= 0) out.insert(static_cast<std::uint32_t>(key.index));
    return out;
}

// The have bits as hexadecimal digits, four pieces a digit, the first piece the highest bit.
std::string have_hex(const torrent& t) {
    static const char digits[] = "0123456789abcdef";
    const std::vector<bool>& have = t.pieces.present_bits();
    std::string out((have.size() + 3) / 4, '0');
    for (std::size_t p = 0; p < have.size(); ++p)
        if (have[p]) {
            int d = out[p / 4] <= '9' ? out[p / 4] - '0' : out[p / 4] - 'a' + 10;
            out[p / 4] = digits[d | (8 >> (p % 4))];
        }
    return out;
}

std::string html_head(const std::string& title) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: "
           "no-store\r\n"
           "Connection: close\r\n\r\n<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
           "<title>" +
           html_escape(title) + "</title>";
}

const char watch_style[] =
    "<style>body{margin:0;background:#111;color:#ddd;font:14px sans-serif}"
    "video{display:block;width:100%;max-height:78vh;background:#000}"
    "#pieces{display:block;width:100%;height:22px}"
    "#info{padding:6px 10px}#info span{margin-right:2em}"
    "a{color:#9cf}</style>";

// Refreshes the page's figures: the file's status.json (its own pieces only) once a second, the
// video's own buffered ranges four times a second. The rates and the time left are the current
// ones (the last few seconds), not the status line's averages.
const char watch_script[] = R"(<script>
const v = document.getElementById('player'), d = document.body.dataset, index = +d.file;
let state = null;
const $ = (id) => document.getElementById(id);
function ahead() {
  const t = v.currentTime;
  for (let i = 0; i < v.buffered.length; i++)
    if (v.buffered.start(i) <= t + 0.05 && t <= v.buffered.end(i)) return v.buffered.end(i) - t;
  return 0;
}
function bytes(n) {
  return n < 1024 ? n + ' B' : n < 1048576 ? (n / 1024).toFixed(1) + ' KiB' :
    (n / 1048576).toFixed(1) + ' MiB';
}
function clock(s) {
  return Math.floor(s / 60) + ':' + String(Math.floor(s % 60)).padStart(2, '0');
}
function draw() {
  const c = $('pieces'), g = c.getContext('2d');
  c.width = c.clientWidth || 800;
  g.fillStyle = '#333';
  g.fillRect(0, 0, c.width, c.height);
  if (!state || !state.file) return;
  const f = state.file, [first, last] = f.pieces, n = last - first + 1;
  const on = new Set(f.fetching);
  for (let p = first; p <= last; p++) {
    const i = p - first, have = (parseInt(f.have[i >> 2], 16) >> (3 - (i & 3))) & 1;
    const x0 = Math.floor((p - first) * c.width / n);
    const x1 = Math.max(x0 + 1, Math.floor((p - first + 1) * c.width / n));
    g.fillStyle = have ? '#3b3' : on.has(p) ? '#db3' : '#333';
    g.fillRect(x0, 0, x1 - x0, c.height);
  }
  if (playLength() > 0) {
    const x = Math.floor(playTime() / playLength() * c.width);
    g.fillStyle = '#fff';
    g.fillRect(x - 1, 0, 3, c.height);
    c.dataset.playhead = first + Math.min(n - 1, Math.floor(playTime() / playLength() * n));
  }
}
function show() {
  $('buffered').textContent = ahead().toFixed(1) + ' s ahead';
  if (state) {
    $('rates').textContent = bytes(state.current_down_rate) + '/s down, ' +
      bytes(state.current_up_rate) + '/s up';
    $('peers').textContent = state.peers + (state.peers === 1 ? ' peer' : ' peers');
    $('eta').textContent = state.eta === null ? 'time left unknown' :
      state.eta === 0 ? 'complete' : clock(state.eta) + ' left';
    $('storage').textContent = state.storage ? 'Storage refused: ' + state.storage : '';
  }
  showPlay();
  draw();
}
async function refresh() {
  try {
    state = await (await fetch('/' + d.hex + '/status.json?file=' + index,
      { cache: 'no-store' })).json();
  } catch (e) {}
  show();
}
refresh();
setInterval(refresh, 1000);
setInterval(show, 250);
v.addEventListener('timeupdate', show);
</script>)";

}  // namespace

std::string json_text(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t n = utf8_length(text, i);
        if (n == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out.append(text, i, n);
        }
        i += n;
    }
    return out;
}

std::vector<file_entry> file_entries(torrent& t) {
    const metainfo& info = info_of(t);
    if (!info.multi_file) return {{0, info.name, 0, info.total_length}};
    std::vector<file_entry> out;
    out.reserve(info.files.size());
    for (std::size_t k = 0; k < info.files.size(); ++k) {
        const metainfo_file& f = info.files[k];
        out.push_back({static_cast<std::uint32_t>(k), f.path_text(), f.offset, f.length});
    }
    return out;
}

std::optional<file_entry> find_file(torrent& t, const std::vector<std::string>& path) {
    const metainfo& info = info_of(t);
    if (!info.multi_file) return std::nullopt;
    for (std::size_t k = 0; k < info.files.size(); ++k) {
        const metainfo_file& f = info.files[k];
        if (f.path == path)
            return file_entry{static_cast<std::uint32_t>(k), "", f.offset, f.length};
    }
    return std::nullopt;
}

std::string file_url(torrent& t, const file_entry& f) {
    return server_address + file_path_address(t, f);
}

bool playable(const file_entry& f) {
    std::string type = content_type(file_extension(f.path));
    return type.starts_with("video/") || type.starts_with("audio/");
}

status_detail status_query(std::string_view query) {
    status_detail detail;
    // "name=value" pairs between "&"; names other than these are ignored.
    std::size_t at = 0;
    while (at <= query.size()) {
        std::size_t end = query.find('&', at);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view pair = query.substr(at, end - at);
        const std::size_t eq = pair.find('=');
        const std::string_view name = pair.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
        if (name == "files") detail.files = value != "0" && value != "";
        if (name == "file" && !value.empty() && value.size() <= 10 &&
            std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
            if (const std::uint64_t k = std::stoull(std::string(value)); k <= UINT32_MAX)
                detail.file = static_cast<std::uint32_t>(k);
        at = end + 1;
    }
    return detail;
}

namespace {

std::string file_json(torrent& t, const file_entry& f) {
    auto [first, last] = file_pieces(t, f.index);
    return "{\"path\":" + json_string(f.path) + ",\"size\":" + number(f.length) +
           ",\"ready\":" + (file_ready(t, f.index) ? "true" : "false") +
           ",\"have_bytes\":" + number(have_bytes(t, f)) +
           ",\"url\":" + json_string(file_url(t, f)) + ",\"pieces\":[" + number(first) + "," +
           number(last) + "],\"wanted\":" + (file_wanted(t, f.index) ? "true" : "false");
}

// The pieces [first, last] of the have bits as have_hex gives them.
std::string have_hex(const torrent& t, std::uint32_t first, std::uint32_t last) {
    static const char digits[] = "0123456789abcdef";
    std::string out((last - first + 4) / 4, '0');
    for (std::uint32_t p = first; p <= last; ++p)
        if (t.pieces.present(p)) {
            const std::size_t at = (p - first) / 4;
            int d = out[at] <= '9' ? out[at] - '0' : out[at] - 'a' + 10;
            out[at] = digits[d | (8 >> ((p - first) % 4))];
        }
    return out;
}

// What the torrent is doing, and why when it cannot go on: "error" when storage can hold none
// of it, "waiting for storage" while a file of it waits (no space left, storage_waiting),
// "checking" while the check of stored pieces runs, some are not hashed yet and nothing has
// arrived, "seeding" with every piece, else "downloading" (the metadata of a magnet link among it).
std::pair<std::string, std::string> torrent_state(torrent& t) {
    const std::uint32_t n = piece_count(t);
    const bool complete = t.pieces.complete();
    const std::string& refusal = t.storage_refusal;
    if (refusal.ends_with("; nothing is stored")) return {"error", refusal};
    if (complete) return {"seeding", ""};
    if (!t.storage_waiting.empty()) return {"waiting for storage", t.storage_waiting};
    const bool checking = t.check.at == piece_check::phase::file_starts ||
                          t.check.at == piece_check::phase::every_piece;
    if (n != 0 && checking && t.pieces.unknown_count() != 0 && t.downloaded == 0)
        return {"checking", ""};
    return {"downloading", ""};
}

}  // namespace

std::string status_json(torrent& t, const status_detail& detail) {
    const std::string hex = hex_encode(t.info_hash);
    std::uint64_t connected = 0;
    // The torrent's peers by state: dialling, handshaking, past the handshake, and of those the
    // ones speaking RC4.
    std::uint64_t dialling = 0, handshaking = 0, talking = 0, encrypted = 0;
    for (const peer* p : all_peers) {
        if (p->torrent != &t) continue;
        ++connected;
        if (!p->connected) {
            ++dialling;
        } else if (!p->past_handshake()) {
            ++handshaking;
        } else {
            ++talking;
            if (p->rc4_encrypted()) ++encrypted;
        }
    }
    auto [up, down] = torrent_rates(t);
    std::string json = "{\"info_hash\":\"" + hex + "\",\"name\":" + json_string(name_of(t));
    const std::uint32_t n = piece_count(t);
    // The bytes of verified pieces (the files share the byte space without overlapping).
    std::uint64_t size = n ? total_length(t) : 0, have = 0;
    for (std::uint32_t p = 0; p < n; ++p)
        if (t.pieces.present(p)) have += piece_size(t, p);
    std::string files;
    if (detail.files) {
        files = "[";
        if (n)
            for (const file_entry& f : file_entries(t)) {
                if (files.size() > 1) files += ",";
                files += file_json(t, f) + "}";
            }
        files += "]";
    }
    const auto pieces_have = static_cast<std::uint64_t>(t.pieces.present_count());
    // What is left to fetch: the bytes of the wanted pieces not here yet (all of them while no
    // choice leaves a file out).
    std::uint64_t left_bytes = size - std::min(size, have);
    if (n && choice_made(t)) {
        left_bytes = 0;
        for (std::uint32_t p = 0; p < n; ++p)
            if (!t.pieces.present(p) && piece_wanted(t, p)) left_bytes += piece_size(t, p);
    }
    std::string eta = "null";
    if (n && (pieces_have == n || left_bytes == 0)) {
        eta = "0";
    } else if (n && down > 0) {
        eta = number((left_bytes + down - 1) / down);
    }
    const std::set<std::uint32_t> on_way = n ? fetching(t) : std::set<std::uint32_t>{};
    // One file's record, with its own pieces' have bits and those on their way, in place of
    // the whole torrent's: what the watch page of the file draws.
    std::string file;
    std::uint32_t file_first = 0, file_last = 0;
    const bool one_file = n && detail.file && *detail.file < info_of(t).files.size();
    if (one_file) {
        const metainfo_file& m = info_of(t).files[*detail.file];
        const file_entry f{*detail.file, info_of(t).multi_file ? m.path_text() : info_of(t).name,
                           m.offset, m.length};
        std::tie(file_first, file_last) = file_pieces(t, f.index);
        file = file_json(t, f) + ",\"have\":\"" + have_hex(t, file_first, file_last) +
               "\",\"fetching\":[";
        bool first = true;
        for (auto p = on_way.lower_bound(file_first); p != on_way.end() && *p <= file_last; ++p) {
            file += (first ? "" : ",") + number(*p);
            first = false;
        }
        file += "]}";
    }
    std::string fetched;
    for (std::uint32_t p : on_way)
        fetched += (fetched.empty() ? "" : ",") + number(p);
    json += ",\"size\":" + number(size) +
            ",\"piece_length\":" + number(n ? info_of(t).piece_length : 0) +
            ",\"piece_count\":" + number(n) + ",\"pieces_have\":" + number(pieces_have) +
            ",\"down_rate\":" + number(down) + ",\"up_rate\":" + number(up) +
            ",\"peers\":" + number(connected) + ",\"candidates\":" + number(t.candidates.size()) +
            ",\"eta_seconds\":" + eta +
            ",\"streaming\":" + (n && stream_piece(t) ? number(*stream_piece(t)) : "null");
    if (detail.files) json += ",\"files\":" + files;
    if (!one_file) json += ",\"have\":\"" + have_hex(t) + "\",\"fetching\":[" + fetched + "]";
    json += ",\"hash_failures\":" + number(t.hash_failures) + ",\"bans\":" + number(t.bans) +
            ",\"connections\":{\"connecting\":" + number(dialling) +
            ",\"handshaking\":" + number(handshaking) + ",\"connected\":" + number(talking) +
            ",\"encrypted\":" + number(encrypted) + "},\"storage\":" +
            (storage_words(t).empty() ? std::string("null") : json_string(storage_words(t))) +
            ",\"uploaded\":" + number(t.uploaded) + ",\"downloaded\":" + number(t.downloaded);
    // The current rates and the time left at them (peer/recent_rates.h), and the state.
    const std::int64_t now = pump_clock();
    sample_transfer(t, now);
    const current_rates rates = recent_rates(t, now);
    const std::optional<std::uint64_t> left = n ? time_left(rates, left_bytes) : std::nullopt;
    const auto [state, reason] = torrent_state(t);
    json += ",\"current_down_rate\":" + number(rates.down) +
            ",\"current_up_rate\":" + number(rates.up) +
            ",\"eta\":" + (left ? number(*left) : std::string("null")) +
            ",\"state\":" + json_string(state) +
            ",\"state_reason\":" + (reason.empty() ? std::string("null") : json_string(reason));
    if (one_file) json += ",\"file\":" + file;
    json += ",\"web_seeds\":[";
    bool first_seed = true;
    for (const web_seed_state& w : web_seed_states(t)) {
        json += std::string(first_seed ? "" : ",") + "{\"url\":" + json_string(w.url) +
                ",\"state\":" + json_string(w.state) + ",\"downloaded\":" + number(w.downloaded) +
                "}";
        first_seed = false;
    }
    json += "]";
    json += ",\"port_mapping\":" + port_mapping_json();
    return json + "}";
}

std::string status_list(const status_detail& detail) {
    std::string json = "[";
    for (torrent* t : torrents) {
        if (json.size() > 1) json += ",";
        json += status_json(*t, detail);
    }
    return json + "]";
}

std::string playlist(torrent& t) {
    std::string out = "#EXTM3U\n";
    const subtitle_index subtitles(t);
    for (const file_entry& f : file_entries(t)) {
        if (!playable(f)) continue;
        std::string title = f.path;
        std::replace_if(
            title.begin(), title.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
        out += "#EXTINF:-1," + title + "\n";
        // VLC takes one subtitle file an entry; other players pass over the line.
        const std::vector<subtitle> own = subtitles.own(f);
        if (!own.empty()) out += "#EXTVLCOPT:sub-file=" + file_url(t, own.front().file) + "\n";
        out += file_url(t, f) + "\n";
    }
    return out;
}

namespace {

// For a file not chosen: a line that says so, and a button that asks this server to fetch it too
// (a POST that only this server's own pages can make, httpd/choose.h).
std::string choose_element(torrent& t, const file_entry& f) {
    if (file_wanted(t, f.index)) return "";
    const std::string address = "/" + hex_encode(t.info_hash) + "/choose/" + number(f.index);
    return "<p id=\"choice\">This file is not chosen: nothing of it is fetched. <button "
           "id=\"choose\" data-address=\"" +
           html_escape(address) +
           "\">Fetch it too</button></p><script>document.getElementById('choose').onclick ="
           " async (e) => { const b = e.target; b.disabled = true; const r = await "
           "fetch(b.dataset.address, {method: 'POST'}).catch(() => null); if (r && r.ok) "
           "document.getElementById('choice').textContent = 'Chosen: this file is fetched.';"
           " else b.disabled = false; };</script>";
}

// The video's subtitles as <track> elements: its own first, the first of them shown by
// default, then those of no video, off. SubRip files come converted to WebVTT.
std::string subtitle_tracks(torrent& t, const file_entry& f) {
    std::string tracks;
    for (const subtitle& s : video_subtitles(t, f)) {
        const std::string src =
            s.webvtt ? file_path_address(t, s.file)
                     : "/" + hex_encode(t.info_hash) + "/webvtt/" + number(s.file.index);
        tracks += "<track kind=\"subtitles\" src=\"" + html_escape(src) + "\" label=\"" +
                  html_escape(s.label) + "\"" +
                  (s.language.empty() ? "" : " srclang=\"" + html_escape(s.language) + "\"") +
                  (s.own && tracks.empty() ? " default" : "") + ">";
    }
    return tracks;
}

}  // namespace

std::string watch_page(torrent& t, const file_entry& f) {
    const std::string hex = hex_encode(t.info_hash);
    const std::string tracks = subtitle_tracks(t, f);
    return html_head(f.path) + watch_style + "</head><body data-hex=\"" + hex + "\" data-file=\"" +
           number(f.index) + "\">" + watch_video_tag(t, f) + tracks +
           "</video><canvas id=\"pieces\" height=\"22\"></canvas><div id=\"info\">"
           "<span id=\"buffered\">0.0 s ahead</span>" +
           watch_play_controls() +
           "<span id=\"rates\"></span>"
           "<span id=\"peers\"></span><span id=\"eta\"></span><span id=\"storage\">" +
           (storage_words(t).empty() ? "" : "Storage refused: " + html_escape(storage_words(t))) +
           "</span><a href=\"/watch\">all videos</a></div>" + watch_play_script + watch_script +
           choose_element(t, f) + "</body></html>";
}

namespace {

// For the index: how a file whose probe has answered reaches the browser when it does not play
// as it is ("; converting AC-3 sound for this browser"); nothing before the probe.
std::string conversion_words(torrent& t, const file_entry& f) {
    const media_probe* probe = cached_probe(t, f.index);
    if (!probe) return "";
    const play_plan plan = plan_for(*probe);
    if (plan.direct) return "";
    return "; " + html_escape(plan.convertible ? plan.says : "does not play in the browser");
}

}  // namespace

std::string watch_index() {
    std::string page = html_head("Kelvara: watch") + watch_style + "</head><body><div id=\"info\">";
    bool any = false;
    for (torrent* t : torrents) {
        if (!metadata_verified(*t)) continue;
        std::string items;
        for (const file_entry& f : file_entries(*t)) {
            if (!playable(f)) continue;
            std::uint64_t percent = f.length ? have_bytes(*t, f) * 100 / f.length : 100;
            items += "<li><a href=\"" + html_escape(watch_address(*t, f)) + "\">" +
                     html_escape(f.path) + "</a> " + (file_ready(*t, f.index) ? "ready, " : "") +
                     number(percent) + "% here" + (file_wanted(*t, f.index) ? "" : ", not chosen") +
                     conversion_words(*t, f) + "</li>";
        }
        if (items.empty()) continue;
        any = true;
        page += "<h3>" + html_escape(name_of(*t)) + "</h3><ul>" + items + "</ul>";
    }
    if (!any) page += "<p>No video or audio file in any torrent yet.</p>";
    return page + "</div></body></html>";
}

std::string srt_to_vtt(const std::string& srt) {
    std::string text = srt;
    if (text.starts_with("\xef\xbb\xbf")) text.erase(0, 3);
    std::string out = "WEBVTT\n\n";
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.ends_with('\r')) line.pop_back();
        // The cue times: "00:00:01,000 --> 00:00:02,500" becomes "00:00:01.000 --> ...".
        if (line.find("-->") != std::string::npos) std::replace(line.begin(), line.end(), ',', '.');
        if (end == std::string::npos && line.empty()) break;  // the text ended with a line end
        out += line;
        out += '\n';
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

}  // namespace kelvara
