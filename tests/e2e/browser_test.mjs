// Kelvara's HTTP server in a real browser: Debian's Chromium, driven by playwright-core, plays
// an H.264 MP4 from a torrent with complete storage, seeks to its middle and plays on from
// there; it shows the HTML torrent list and a multi-file torrent's file list, and a click on a
// listed video or text file opens it. Screenshots go to /tmp/kelvara-shots/.
//   node tests/e2e/browser_test.mjs build/kelvara
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import {
  base, check, onPath, run, startHost as startKelvara, stopProcess, videoPage, waitPlayedPast,
} from './host.mjs';

const bin = path.resolve(process.argv[2] ?? 'build/kelvara');
const shots = '/tmp/kelvara-shots';

const browserPath = process.env.CHROMIUM ?? onPath('chromium');
if (!browserPath) {
  console.error('FAIL: no chromium on PATH (scripts/setup installs Debian\'s)');
  process.exit(1);
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvara-browser-'));
const hostLog = path.join(dir, 'host.log');
let host = null;
let context = null;

function makeTorrent(source, out) {
  run('mktorrent', ['-d', '-l', '16', '-a', 'http://127.0.0.1:61001/announce', '-o', out, source],
    'mktorrent');
  return run('/usr/bin/python3', ['-c',
    'import sys, libtorrent as lt; print(str(lt.torrent_info(sys.argv[1]).info_hash()))', out],
    'info hash').trim();
}

async function startHost(tmpdir, torrents, hashes) {
  host = await startKelvara(bin, hostLog, tmpdir, torrents, hashes);
}

// `signal` (SIGTERM unless told), then SIGKILL after 5 s: the exit code or the signal.
async function stopHost(signal = 'SIGTERM') {
  if (!host) return 0;
  const h = host;
  host = null;
  return stopProcess(h, signal);
}

async function main() {
  const watchdog = setTimeout(() => {
    console.error('FAIL: browser e2e took longer than 100 s');
    cleanup().finally(() => process.exit(1));
  }, 100_000);

  // --- fixtures ------------------------------------------------------------------------------
  const src = path.join(dir, 'src');
  const clip = path.join(src, 'clip.mp4');
  fs.mkdirSync(path.join(src, 'show', 'extras'), { recursive: true });
  run('ffmpeg', ['-nostdin', '-loglevel', 'error', '-f', 'lavfi', '-i',
    'testsrc=duration=60:size=640x360:rate=25', '-f', 'lavfi', '-i', 'sine=duration=60',
    '-c:v', 'libx264', '-threads', '1', '-pix_fmt', 'yuv420p', '-c:a', 'aac',
    '-movflags', '+faststart', clip], 'ffmpeg');
  fs.copyFileSync(clip, path.join(src, 'show', 'clip.mp4'));
  const notes = 'Notes on the making of the test clip.\nSecond line.\n';
  fs.writeFileSync(path.join(src, 'show', 'extras', 'making of.txt'), notes);
  const single = makeTorrent(clip, path.join(dir, 'clip.torrent'));
  const multi = makeTorrent(path.join(src, 'show'), path.join(dir, 'show.torrent'));

  // Complete storage (the host's private folder in its TMPDIR): every piece verifies.
  const tmpdir = path.join(dir, 'tmp');
  const store = path.join(tmpdir, `kelvara-${process.geteuid()}`);
  fs.mkdirSync(store, { recursive: true, mode: 0o700 });
  fs.copyFileSync(clip, path.join(store, 'clip.mp4'));
  fs.cpSync(path.join(src, 'show'), path.join(store, 'show'), { recursive: true });
  await startHost(tmpdir, [path.join(dir, 'clip.torrent'), path.join(dir, 'show.torrent')],
    [single, multi]);

  fs.mkdirSync(shots, { recursive: true });
  const profile = path.join(dir, 'profile');
  context = await chromium.launchPersistentContext(profile, {
    executablePath: browserPath,
    headless: true,
    args: ['--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-quic'],
    viewport: { width: 800, height: 500 },
  });
  let page = context.pages()[0] ?? await context.newPage();
  const answers = [];
  page.on('response', (r) => {
    if (r.url().endsWith('/clip.mp4'))
      answers.push({ status: r.status(), range: r.headers()['content-range'] ?? '(whole)' });
  });

  // --- playing and seeking -------------------------------------------------------------------
  // On loopback Chromium has the whole clip (0.9 MB) before the seek and seeks in its buffer.
  // At 64 kB/s it is still reading the start at the seek, so it asks for the middle with a range
  // of its own, the way it does with a long film.
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions',
    { offline: false, latency: 0, downloadThroughput: 64 * 1024, uploadThroughput: -1 });
  const src_url = `${base}/${single}/files/clip.mp4`;
  await page.setContent(videoPage(src_url));
  let s = await waitPlayedPast(page, 0.3, 20_000, 'autoplay');
  check(s.events.some((e) => e.startsWith('playing')), `no playing event: ${s.events}`);
  check(Math.abs(s.duration - 60) < 0.5, `duration ${s.duration}, want 60 s`);
  await waitPlayedPast(page, s.time + 1, 10_000, 'playback advancing');

  const seekedAt = await page.evaluate(() => new Promise((resolve, reject) => {
    const v = document.querySelector('video');
    const t = setTimeout(() => reject(new Error('no seeked event within 15 s')), 15_000);
    v.addEventListener('seeked', () => { clearTimeout(t); resolve(v.currentTime); },
      { once: true });
    v.currentTime = 30;
  }));
  check(seekedAt >= 30 && seekedAt < 31, `seeked to ${seekedAt}, want 30`);
  s = await waitPlayedPast(page, 31, 10_000, 'playback after the seek');
  check(s.time < 40, `after the seek the video is at ${s.time} s, not near 30 s`);
  const described = answers.map((a) => `${a.status} ${a.range}`).join(', ');
  const size = fs.statSync(clip).size;
  const fromMiddle = answers.some((a) => {
    const m = /^bytes (\d+)-(\d+)\/(\d+)$/.exec(a.range);
    return m && +m[1] > size / 4 && +m[2] === size - 1 && +m[3] === size;
  });
  check(fromMiddle, `no range answer from the middle of the clip (${size} bytes): ${described}`);
  check(answers.every((a) => a.status === 206), `answers for the clip: ${described}`);
  await page.screenshot({ path: `${shots}/player-after-seek.png` });
  console.log(`video: played, seeked to ${seekedAt}, at ${s.time.toFixed(2)} s; ` +
    `events ${s.events.join(' ')}; answers ${described}`);
  await cdp.detach();
  await page.close();
  page = await context.newPage();

  // --- pages -----------------------------------------------------------------------------------
  // Chromium's Accept header for pages holds text/html: the HTML torrent list.
  await page.goto(`${base}/`);
  const links = await page.locator('a').allTextContents();
  check(links.includes(`${single} / clip.mp4`) && links.includes(`${multi} / show`),
    `torrent list links: ${JSON.stringify(links)}`);
  await page.screenshot({ path: `${shots}/torrent-list.png` });

  // The file list as its URL names it.
  await page.goto(`${base}/${multi}/files/show`);
  await page.screenshot({ path: `${shots}/file-list.png` });

  // Following the links as a person would: list, folder page, file list, then the files.
  await page.goto(`${base}/`);
  await page.click(`text=${multi} / show`);
  await page.click('a:text-is("show")');
  check(page.url() === `${base}/${multi}/files/show/`, `file list at ${page.url()}`);
  const bold = await page.locator('b > a').allTextContents();
  check(JSON.stringify(bold.map((t) => t.trim())) === JSON.stringify(['clip.mp4', 'extras/making of.txt']),
    `ready files in bold: ${JSON.stringify(bold)}`);
  check(await page.locator('meta[http-equiv=refresh]').count() === 0,
    'file list of a complete torrent asks to refresh');

  await page.click('a:text-is("extras/making of.txt")');
  const text = await page.evaluate(() => document.body.innerText);
  check(text.trim() === notes.trim(), `text file shows ${JSON.stringify(text)}`);
  await page.goBack();

  // The video opens in Chromium's own player, muted so that it may play on its own.
  await page.click('a:text-is("clip.mp4")');
  check(page.url() === `${base}/${multi}/files/show/clip.mp4`, `video at ${page.url()}`);
  await page.waitForSelector('video', { timeout: 10_000 });
  await page.evaluate(() => { const v = document.querySelector('video'); v.muted = true; v.play(); });
  s = await waitPlayedPast(page, 1, 20_000, 'video of the file list');
  await page.screenshot({ path: `${shots}/media-document.png` });

  await context.close();
  context = null;
  // Ctrl+C ends the host cleanly.
  const code = await stopHost('SIGINT');
  check(code === 0, `host after SIGINT: ${code}, want exit status 0`);
  clearTimeout(watchdog);
}

async function cleanup() {
  if (context) await context.close().catch(() => {});
  context = null;
  await stopHost();
}

let failed = false;
try {
  await main();
} catch (e) {
  failed = true;
  console.error(`FAIL: ${e.message}`);
  try {
    const lines = fs.readFileSync(hostLog, 'utf8').split('\n');
    console.error(`--- last lines of the host's stdout\n${lines.slice(-30).join('\n')}`);
    console.error(`--- host's stderr\n${fs.readFileSync(`${hostLog}.err`, 'utf8').split('\n').slice(-10).join('\n')}`);
  } catch {}
} finally {
  await cleanup();
  fs.rmSync(dir, { recursive: true, force: true });
}
if (failed) process.exit(1);
console.log(`browser e2e: ok (screenshots in ${shots})`);
