// Files the browser cannot play as they are, watched while they download: a folder of an
// H.264 + AC-3 .mkv, an HEVC + AAC .mkv and an MPEG-4 part 2 + MP2 .avi (short clips ffmpeg
// makes here) from a rate-limited libtorrent seeder. Each watch page converts its file through
// the play address, says what it converts, plays sound and picture (decoded audio bytes and
// video frames above zero), seeks to 80 % with its own seek bar, shows the true position and
// plays on from there.
//   node tests/e2e/play_test.mjs build/kelvara            the three files, downloading
//   node tests/e2e/play_test.mjs build/kelvara refusals   the .mkv's page without ffmpeg and
//                                                         ffprobe on the host's PATH says the file
//                                                         needs ffmpeg and offers --player and the
//                                                         playlist; with two conversions running
//                                                         (their file's end never comes), it says
//                                                         so, and plays once one has ended
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { base, check, Failure, onPath, run, startHost, stopProcess } from './host.mjs';
import { makeTorrent, Swarm, waitFor } from './swarm.mjs';

const bin = path.resolve(process.argv[2] ?? 'build/kelvara');
const scenario = process.argv[3] ?? 'download';
const busyText = 'Kelvara converts at most two files at once for the browser: close another ' +
  'watch page that converts, then play this one again.';
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvara-play-'));
const started = Date.now();
const note = (text) => console.log(`[${((Date.now() - started) / 1000).toFixed(1)} s] ${text}`);
const swarm = new Swarm(dir);
let host = null;
let context = null;

// 12 s clips at 320x240, about 600 kbit/s: about 1 MB each, over ten seconds each at the
// seeder's rate, so that every page starts while its file is still coming.
const seconds = 12;
const rate = 80_000;
const clips = [
  { name: 'E01 h264 ac3.mkv', video: ['-c:v', 'libx264', '-preset', 'veryfast', '-b:v', '600k'],
    audio: ['-c:a', 'ac3'], says: 'converting AC-3 sound for this browser',
    subtitles: 'E01 h264 ac3.srt', copiesVideo: true },
  { name: 'E02 hevc.mkv', video: ['-c:v', 'libx265', '-preset', 'ultrafast', '-b:v', '600k',
    '-x265-params', 'log-level=error'], audio: ['-c:a', 'aac'],
    says: 'converting HEVC video for this browser' },
  { name: 'E03 mpeg4.avi', video: ['-c:v', 'mpeg4', '-b:v', '600k'], audio: ['-c:a', 'mp2'],
    says: 'converting MPEG-4 part 2 video and MP2 sound for this browser' },
];

// The time of the last video key frame at or before `t`, as ffprobe lists them.
function keyFrameBefore(file, t) {
  const times = run('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-skip_frame', 'nokey',
    '-show_entries', 'frame=pts_time', '-of', 'csv=p=0', file], 'ffprobe').split('\n')
    .filter(Boolean).map(Number);
  return Math.max(...times.filter((k) => k <= t));
}

function makeClip(out, clip) {
  run('ffmpeg', ['-nostdin', '-loglevel', 'error', '-f', 'lavfi', '-i',
    `testsrc=duration=${seconds}:size=320x240:rate=25`, '-f', 'lavfi', '-i',
    `sine=duration=${seconds}`, ...clip.video, '-g', '50', '-threads', '1', '-pix_fmt', 'yuv420p',
    ...clip.audio, '-y', out], 'ffmpeg');
}

// What the page's video has decoded so far, and where the page says it plays.
const figures = (page) => page.evaluate(() => {
  const v = document.getElementById('player');
  return { time: v.currentTime, paused: v.paused, error: v.error && v.error.message,
    audio: v.webkitAudioDecodedByteCount, frames: v.getVideoPlaybackQuality().totalVideoFrames,
    position: playTime(), length: playLength(), mode: document.getElementById('mode').textContent,
    clock: document.getElementById('clock').textContent,
    here: document.getElementById('here').textContent, src: v.currentSrc,
    cue: v.textTracks.length ? v.textTracks[0].activeCues?.[0]?.text ?? null : null };
});

async function watch(page, hex, clip) {
  const status = await (await fetch(`${base}/${hex}/status.json?files=1`)).json();
  const own = status.files.find((f) => f.path === clip.name);
  check(own && own.have_bytes < own.size, `${clip.name} was complete before its page opened`);
  note(`${clip.name}: the watch page opens with ${own.have_bytes} of its ${own.size} bytes here`);
  await page.goto(`${base}/${hex}/watch/${encodeURIComponent(clip.name)}`);
  let f = await waitFor(async () => {
    const g = await figures(page);
    if (g.error) throw new Failure(`${clip.name}: media error ${g.error} (${g.mode})`);
    return !g.paused && g.time > 1 && g.audio > 0 && g.frames > 0 && g;
  }, 60_000, `${clip.name} to play sound and picture`);
  check(f.mode === clip.says, `${clip.name}: the page says "${f.mode}", want "${clip.says}"`);
  check(f.src.includes('/play/'), `${clip.name}: plays ${f.src}, not the play address`);
  check(Math.abs(f.length - seconds) < 0.5, `${clip.name}: the page's duration is ${f.length}`);
  note(`${clip.name}: playing at ${f.time.toFixed(1)} s, ${f.audio} audio bytes, ${f.frames} ` +
    `frames; "${f.mode}", ${f.clock}, ${f.here}`);
  // What Kelvara holds ahead of the playhead, beside the browser's own buffer.
  const ahead = (g) => /^(\d+\.\d) s \(\d+(\.\d)? [KM]iB\) downloaded ahead$/.exec(g.here);
  check(ahead(f) && +ahead(f)[1] > 0, `${clip.name}: "#here" says "${f.here}"`);
  // A conversion that copies the video starts at the key frame at or before the asked time.
  const target = 0.8 * f.length;
  const start = clip.copiesVideo ? keyFrameBefore(clip.file, target) : target;
  await page.evaluate(() => {
    const s = document.getElementById('seek');
    s.value = 800;
    s.dispatchEvent(new Event('change'));
  });
  f = await waitFor(async () => {
    const g = await figures(page);
    if (g.error) throw new Failure(`${clip.name} after the seek: media error ${g.error}`);
    return !g.paused && g.time > 0.5 && g.frames > 0 && g.audio > 0 && g;
  }, 60_000, `${clip.name} to play on after the seek to ${target} s`);
  check(f.src.endsWith(`?t=${start.toFixed(3)}`), `${clip.name}: the seek asked ${f.src}`);
  check(f.position >= start && f.position < seconds + 0.5,
    `${clip.name}: after the seek the page says ${f.position} s, want ${start} s and more`);
  const [m, s] = f.clock.split(' / ')[0].split(':').map(Number);
  check(Math.abs(m * 60 + s - f.position) <= 1, `${clip.name}: the clock says ${f.clock}`);
  // From the true position on: at most what is left of the file.
  f = await waitFor(async () => { const g = await figures(page); return ahead(g) && g; }, 5000,
    `"#here" after the seek`);
  check(+ahead(f)[1] <= f.length - f.position + 1,
    `${clip.name}: at ${f.position.toFixed(1)} s "#here" says "${f.here}"`);
  if (clip.subtitles) {
    // The cues follow the true position, not the element's own time since the restart.
    f = await waitFor(async () => {
      const g = await figures(page);
      return g.cue && g;
    }, 10_000, `${clip.subtitles}'s cue after the seek`);
    const shown = +f.cue.replace('Second ', '');
    check(Math.abs(shown - Math.floor(f.position)) <= 1,
      `${clip.name}: at ${f.position.toFixed(2)} s the subtitle says "${f.cue}"`);
  }
  note(`${clip.name}: after the seek at ${f.position.toFixed(1)} s (${f.clock}), ${f.frames} ` +
    `frames${f.cue ? `, subtitle "${f.cue}"` : ''}`);
}

async function cleanup() {
  if (context) await context.close().catch(() => {});
  context = null;
  if (host) await stopProcess(host);
  host = null;
  await swarm.stopAll();
}

let failed = false;
const watchdog = setTimeout(() => {
  console.error('FAIL: took longer than 170 s');
  cleanup().finally(() => process.exit(1));
}, 170_000);
async function launch() {
  const browserPath = process.env.CHROMIUM ?? onPath('chromium');
  check(browserPath, 'no chromium on PATH (scripts/setup installs Debian\'s)');
  context = await chromium.launchPersistentContext(path.join(dir, 'profile'), {
    executablePath: browserPath, headless: true,
    args: ['--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required'],
  });
  return context.pages()[0] ?? await context.newPage();
}

// The page's text and link, once it says why it does not play.
async function pageSays(page) {
  return waitFor(async () => {
    const m = await page.evaluate(() => ({ text: document.getElementById('mode').textContent,
      link: document.querySelector('#mode a')?.getAttribute('href') }));
    return m.text && m;
  }, 20_000, 'the page to say why it does not play');
}

// A request for the play address whose answer is never read: its conversion runs on.
function holdConversion(url) {
  return new Promise((resolve, reject) => {
    const req = http.get(url, (res) => {
      res.pause();
      if (res.statusCode !== 200) reject(new Failure(`${url}: ${res.statusCode}`));
      else resolve(req);
    });
    req.on('error', () => {});
  });
}

async function refusals() {
  // 40 s written as a stream (no index at its end); storage holds its first third, and no peer
  // has the rest.
  const src = path.join(dir, 'E01.mkv');
  const out = fs.openSync(src, 'w');
  const made = spawnSync('ffmpeg', ['-nostdin', '-loglevel', 'error', '-f', 'lavfi', '-i',
    'testsrc=duration=40:size=320x240:rate=25', '-f', 'lavfi', '-i', 'sine=duration=40',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-threads', '1', '-b:v', '800k', '-g', '25',
    '-pix_fmt', 'yuv420p', '-c:a', 'ac3', '-f', 'matroska', 'pipe:1'],
  { stdio: ['ignore', out, 'pipe'], timeout: 60_000 });
  fs.closeSync(out);
  check(made.status === 0, `ffmpeg: ${made.stderr}`);
  const torrent = path.join(dir, 'e01.torrent');
  const hex = makeTorrent(src, torrent, 61001);
  const tmp = path.join(dir, 'tmp');
  const store = path.join(tmp, `kelvara-${os.userInfo().uid}`);
  fs.mkdirSync(store, { recursive: true, mode: 0o700 });
  fs.chmodSync(tmp, 0o700);
  const bytes = fs.readFileSync(src);
  fs.writeFileSync(path.join(store, 'E01.mkv'), bytes.subarray(0, Math.floor(bytes.length / 3)));
  fs.mkdirSync(path.join(dir, 'nothing'));
  const alone = path.join(dir, 'kelvara-alone');
  fs.writeFileSync(alone, `#!/bin/sh\nPATH=${path.join(dir, 'nothing')} exec ${bin} "$@"\n`,
    { mode: 0o755 });
  host = await startHost(alone, path.join(dir, 'host.log'), tmp, [torrent], [hex]);
  const page = await launch();
  await page.goto(`${base}/${hex}/watch/E01.mkv`);
  const mode = await pageSays(page);
  check(mode.text === 'This file needs ffmpeg to play in the browser, and ffmpeg is not ' +
    'installed. Play it with kelvara --player, or open the playlist in a player.',
  `the page says "${mode.text}"`);
  check(mode.link === `/${hex}/playlist.m3u`, `the page links ${mode.link}`);
  const src2 = await page.evaluate(() => document.getElementById('player').getAttribute('src'));
  check(src2 === null, `the video has the source ${src2}`);
  note(`without ffmpeg: "${mode.text}"`);
  await page.goto('about:blank');
  await stopProcess(host);

  host = await startHost(bin, path.join(dir, 'host2.log'), tmp, [torrent], [hex]);
  const play = `${base}/${hex}/play/E01.mkv`;
  const held = [await holdConversion(play), await holdConversion(`${play}?t=5`)];
  await page.goto(`${base}/${hex}/watch/E01.mkv`);
  let said = '';
  const busy = await waitFor(async () => {
    said = await page.evaluate(() => document.getElementById('mode').textContent);
    return said === busyText && said;
  }, 20_000, 'the page to say that two conversions run').catch(() => {
    throw new Failure(`with two conversions running the page says "${said}"`);
  });
  note(`two conversions running: "${busy}"`);
  held[0].destroy();
  await page.reload();
  const f = await waitFor(async () => {
    const g = await figures(page);
    return g.frames > 0 && g.audio > 0 && g.time > 0.5 && g;
  }, 30_000, 'the page to play once a conversion has ended');
  note(`one conversion ended: the page plays, "${f.mode}"`);
  held[1].destroy();
}

async function download() {
  const root = path.join(dir, 'src', 'pack');
  fs.mkdirSync(root, { recursive: true });
  for (const clip of clips) {
    clip.file = path.join(root, clip.name);
    makeClip(clip.file, clip);
  }
  // A cue a second, each naming its second.
  let srt = '';
  for (let i = 0; i < seconds; i++)
    srt += `${i + 1}\n00:00:${String(i).padStart(2, '0')},000 --> 00:00:${String(i).padStart(2, '0')},950\nSecond ${i}\n\n`;
  fs.writeFileSync(path.join(root, clips[0].subtitles), srt);
  const trackerPort = await swarm.freePort();
  const torrent = path.join(dir, 'pack.torrent');
  const hex = makeTorrent(root, torrent, trackerPort);
  await swarm.startTracker(trackerPort, [hex]);
  await swarm.startSeeder(torrent, path.join(dir, 'src'), trackerPort, hex, rate);
  const tmp = path.join(dir, 'tmp');
  fs.mkdirSync(tmp);
  host = await startHost(bin, path.join(dir, 'host.log'), tmp, [torrent], [hex]);
  const page = await launch();
  for (const clip of clips) await watch(page, hex, clip);
}

try {
  if (scenario === 'refusals') {
    await refusals();
  } else {
    await download();
  }
} catch (e) {
  failed = true;
  console.error(`FAIL: ${e instanceof Failure ? e.message : e.stack}`);
} finally {
  clearTimeout(watchdog);
  await cleanup();
  if (failed || process.env.KELVARA_KEEP) console.log(`kept ${dir}`);
  else fs.rmSync(dir, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
