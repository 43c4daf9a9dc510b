// A paused player in Chromium: its browser stops reading the film, the host resets the
// connection after the send timeout (3 s here, KELVARA_HTTP_SEND_TIMEOUT) so that the slot is
// free, and when the user plays on, Chromium asks again with a range and the film plays on
// without a media error.
//   node tests/e2e/paused_test.mjs build/kelvara
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import {
  base, check, Failure, onPath, readText, run, sleep, startHost, stopProcess, videoPage,
  videoState, waitPlayedPast,
} from './host.mjs';

const bin = path.resolve(process.argv[2] ?? 'build/kelvara');
const browserPath = process.env.CHROMIUM ?? onPath('chromium');
const sendTimeout = 3;
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvara-paused-'));
const hostLog = path.join(dir, 'host.log');
let host = null;
let context = null;

async function main() {
  check(browserPath, 'no chromium on PATH (scripts/setup installs Debian\'s)');
  // A minute at 10 Mbit/s (75 MB): more than Chromium reads ahead of a paused film.
  const film = path.join(dir, 'film.mp4');
  run('ffmpeg', ['-nostdin', '-loglevel', 'error', '-f', 'lavfi', '-i',
    'testsrc=duration=60:size=640x360:rate=25', '-f', 'lavfi', '-i', 'sine=duration=60',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-threads', '1', '-b:v', '10M', '-minrate', '10M',
    '-maxrate', '10M', '-bufsize', '2M', '-x264-params', 'nal-hrd=cbr', '-pix_fmt', 'yuv420p',
    '-c:a', 'aac', '-movflags', '+faststart', film], 'ffmpeg');
  const torrent = path.join(dir, 'film.torrent');
  run('mktorrent', ['-l', '20', '-a', 'http://127.0.0.1:61001/announce', '-o', torrent, film],
    'mktorrent');
  const hash = run('/usr/bin/python3', ['-c',
    'import sys, libtorrent as lt; print(str(lt.torrent_info(sys.argv[1]).info_hash()))',
    torrent], 'info hash').trim();
  const tmpdir = path.join(dir, 'tmp');
  const store = path.join(tmpdir, `kelvara-${process.geteuid()}`);
  fs.mkdirSync(store, { recursive: true, mode: 0o700 });
  fs.copyFileSync(film, path.join(store, 'film.mp4'));
  host = await startHost(bin, hostLog, tmpdir, [torrent], [hash],
    { KELVARA_HTTP_SEND_TIMEOUT: String(sendTimeout) });

  context = await chromium.launchPersistentContext(path.join(dir, 'profile'), {
    executablePath: browserPath,
    headless: true,
    args: ['--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-quic'],
  });
  const page = context.pages()[0] ?? await context.newPage();
  const answers = [];
  page.on('response', (r) => {
    if (r.url().endsWith('/film.mp4'))
      answers.push(`${r.status()} ${r.headers()['content-range'] ?? '(whole)'}`);
  });
  await page.setContent(videoPage(`${base}/${hash}/files/film.mp4`));
  let s = await waitPlayedPast(page, 1, 20_000, 'autoplay');
  await page.evaluate(() => document.querySelector('video').pause());
  const pausedAt = (await videoState(page)).time;

  const closed = `took no byte in ${sendTimeout} s; closed`;
  for (let i = 0; i < 300 && !readText(`${hostLog}.err`).includes(closed); i++)
    await sleep(100);
  check(readText(`${hostLog}.err`).includes(closed),
    `the paused film's connection was not closed within 30 s: ${answers.join(', ')}`);
  await sleep(1000);
  s = await videoState(page);
  check(!s.error, `media error while paused: ${s.error}`);

  await page.evaluate(() => document.querySelector('video').play());
  s = await waitPlayedPast(page, pausedAt + 20, 60_000, 'playing on after the reset');
  const again = answers.slice(1).filter((a) => /^206 bytes [1-9]\d*-/.test(a));
  check(again.length > 0, `no range asked again after the reset: ${answers.join(', ')}`);
  console.log(`paused at ${pausedAt.toFixed(2)} s; the connection reset after ${sendTimeout} s; ` +
    `played on to ${s.time.toFixed(2)} s; buffered ${s.buffered}; answers ${answers.join(', ')}`);
}

async function cleanup() {
  if (context) await context.close().catch(() => {});
  if (host) await stopProcess(host);
  fs.rmSync(dir, { recursive: true, force: true });
}

const watchdog = setTimeout(() => {
  console.error('FAIL: the paused-player test took longer than 150 s');
  cleanup().finally(() => process.exit(1));
}, 150_000);
main().then(async () => {
  clearTimeout(watchdog);
  await cleanup();
  console.log('PASS');
}, async (e) => {
  clearTimeout(watchdog);
  console.error(`FAIL: ${e instanceof Failure ? e.message : e.stack}`);
  await cleanup();
  process.exit(1);
});
