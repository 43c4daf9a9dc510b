// The watch page's choice between the file's own address and the play address (watch_play.h).
#include "httpd/watch_play.h"

#include "common/digest.h"
#include "httpd/conversion.h"
#include "httpd/pages.h"

namespace kelvara {

std::string watch_video_tag(torrent& t, const file_entry& f) {
    const std::string hex = hex_encode(t.info_hash);
    const std::string file = file_url(t, f);
    const std::string own = file.substr(file.find('/', std::string("http://").size()));
    const std::string play = "/" + hex + "/play/" + url_encode(f.path);
    const bool direct = direct_by_name(f.path);
    return "<video id=\"player\"" + (direct ? " src=\"" + html_escape(own) + "\"" : std::string()) +
           " data-own=\"" + html_escape(own) + "\" data-play=\"" + html_escape(play) +
           "\" controls autoplay>";
}

std::string watch_play_controls() {
    return "<span id=\"here\"></span><span id=\"mode\"></span>"
           "<span id=\"play-controls\" hidden><input type=\"range\" id=\"seek\" min=\"0\" "
           "max=\"1000\" value=\"0\"> <span id=\"clock\"></span></span>";
}

// In converted mode the element's own timeline starts at each restart's time: the true
// position is that time plus the element's, and the duration is the probe's. Subtitle cues are
// moved onto the element's timeline at each restart.
const char watch_play_script[] = R"(<script>
const play = { converting: false, offset: 0, duration: 0, says: '', copiesVideo: false, turn: 0,
               resumeAt: null };
function player() { return document.getElementById('player'); }
function playTime() {
  return play.converting ? play.offset + player().currentTime : player().currentTime;
}
function playLength() { return play.converting ? play.duration : player().duration; }
function minutes(s) {
  return Math.floor(s / 60) + ':' + String(Math.floor(s % 60)).padStart(2, '0');
}
function sizeText(n) {
  return n < 1048576 ? (n / 1024).toFixed(0) + ' KiB' : (n / 1048576).toFixed(1) + ' MiB';
}
// The pieces verified from the playhead's piece on without a gap, as seconds at the file's
// average rate and as bytes.
function hereAhead() {
  if (typeof state === 'undefined' || !state || !state.file) return null;
  const f = state.file, [first, last] = f.pieces, n = last - first + 1, len = playLength();
  if (!(len > 0) || !(f.size > 0)) return null;
  const at = Math.min(1, Math.max(0, playTime() / len));
  let p = first + Math.min(n - 1, Math.floor(at * n));
  const have = (q) => (parseInt(f.have[(q - first) >> 2], 16) >> (3 - ((q - first) & 3))) & 1;
  while (p <= last && have(p)) p++;
  const bytes = Math.max(0, ((p - first) / n - at) * f.size);
  return { seconds: bytes / (f.size / len), bytes };
}
function showPlay() {
  const h = hereAhead();
  document.getElementById('here').textContent = h === null ? '' :
    h.seconds.toFixed(1) + ' s (' + sizeText(h.bytes) + ') downloaded ahead';
  if (!play.converting) return;
  document.getElementById('clock').textContent =
    minutes(playTime()) + ' / ' + minutes(play.duration);
  const seek = document.getElementById('seek');
  if (document.activeElement !== seek && play.duration > 0)
    seek.value = Math.round(playTime() / play.duration * 1000);
}
function shiftCues() {
  const tracks = player().textTracks;
  for (let i = 0; i < tracks.length; i++)
    for (const cue of Array.from(tracks[i].cues || [])) {
      if (cue.kelvaraAt === undefined) cue.kelvaraAt = [cue.startTime, cue.endTime];
      cue.startTime = cue.kelvaraAt[0] - play.offset;
      cue.endTime = cue.kelvaraAt[1] - play.offset;
    }
}
// A conversion that copies the video begins at the key frame at or before the asked time: the
// page asks for that time first, and shows it.
async function startAt(t) {
  const p = player(), d = document.body.dataset, turn = ++play.turn;
  let at = Math.max(0, Math.min(t, play.duration > 0 ? play.duration - 0.5 : t));
  // The running conversion's request ends first, so that its ffmpeg ends before the next starts.
  p.removeAttribute('src');
  p.load();
  if (play.copiesVideo && at > 0) {
    try {
      const k = await (await fetch('/' + d.hex + '/probe/' + d.file + '?t=' + at.toFixed(3),
        { cache: 'no-store' })).json();
      if (k.start >= 0 && k.start <= at) at = k.start;
    } catch (e) {}
    if (turn !== play.turn) return;  // a later seek took over
  }
  play.offset = at;
  p.src = p.dataset.play + '?t=' + at.toFixed(3);
  shiftCues();
  p.play().catch(() => {});
}
// Why the play address gave no video: its own answer's text (two conversions run already,
// ffmpeg missing, ...).
async function explainFailure() {
  const mode = document.getElementById('mode');
  const stop = new AbortController();
  try {
    const r = await fetch(player().dataset.play + '?t=' + playTime().toFixed(3),
      { cache: 'no-store', signal: stop.signal });
    if (!r.ok) mode.textContent = (await r.text()).trim();
    else mode.textContent = play.says + ': the conversion stopped; seek to go on';
  } catch (e) {}
  stop.abort();
}
function offerPlayer(text) {
  const mode = document.getElementById('mode'), hex = document.body.dataset.hex;
  mode.textContent = text + ' Play it with kelvara --player, or open ';
  const a = document.createElement('a');
  a.href = '/' + hex + '/playlist.m3u';
  a.textContent = 'the playlist';
  mode.append(a, ' in a player.');
}
async function pickSource() {
  const p = player(), d = document.body.dataset;
  let probe = null;
  for (let i = 0; i < 10; i++) {
    try {
      probe = await (await fetch('/' + d.hex + '/probe/' + d.file, { cache: 'no-store' })).json();
    } catch (e) {}
    if (probe && (probe.probed || !probe.ffmpeg)) break;
    await new Promise((r) => setTimeout(r, 1000));
  }
  if (!probe) return;
  if (probe.direct) {
    if (!p.getAttribute('src')) p.src = p.dataset.own;
    return;
  }
  if (!probe.ffmpeg) return offerPlayer('This file needs ffmpeg to play in the browser, and ' +
    'ffmpeg is not installed.');
  if (!probe.convertible) return offerPlayer('This browser cannot play this file.');
  play.converting = true;
  play.duration = probe.duration || 0;
  play.says = probe.says;
  play.copiesVideo = probe.copies_video;
  document.getElementById('mode').textContent = probe.says;
  document.getElementById('play-controls').hidden = false;
  const seek = document.getElementById('seek');
  seek.addEventListener('change', () => startAt(seek.value / 1000 * play.duration));
  p.addEventListener('error', () => { if (play.converting) explainFailure(); });
  // An answer that ends before the file does (a browser that stopped reading while paused is
  // let go after a while) goes on from where it ended at the next play.
  p.addEventListener('ended', () => {
    if (play.duration > 0 && playTime() < play.duration - 1) play.resumeAt = playTime();
  });
  p.addEventListener('play', () => {
    if (play.resumeAt === null) return;
    const t = play.resumeAt;
    play.resumeAt = null;
    startAt(t);
  });
  for (const track of p.querySelectorAll('track')) track.addEventListener('load', shiftCues);
  startAt(0);
}
window.addEventListener('DOMContentLoaded', pickSource);
</script>)";

}  // namespace kelvara
