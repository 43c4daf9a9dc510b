// Watching a torrent in a real browser while it downloads: one libtorrent seeder on 127.0.0.11
// at a limited upload rate, found through an opentracker of the test's own; Kelvara starts with
// an empty TMPDIR; Debian's Chromium (driven by playwright-core) opens the file's address the way
// the plug-in's open_item builds it. Screenshots go to /tmp/kelvara-shots/.
//   node tests/e2e/watch_test.mjs build/kelvara single   a single-file video torrent
//   node tests/e2e/watch_test.mjs build/kelvara folder   the video inside a folder of a
//                                                        multi-file torrent, with blanks and
//                                                        non-ASCII characters in its path
//   node tests/e2e/watch_test.mjs build/kelvara pages    the torrent list and file list pages
//                                                        while the files arrive
//   node tests/e2e/watch_test.mjs build/kelvara early    videos opened before they are ready:
//                                                        ffmpeg -ss 45, and a seek to 45 s
//   node tests/e2e/watch_test.mjs build/kelvara readers  the watch page beside other readers of
//                                                        the file: a hidden video of another
//                                                        origin seeking to 30 s and a range
//                                                        request nobody reads
// single and folder: playback starts while most pieces are missing, the answer waits at a
// missing piece ("http_client: waiting for piece #p") and resumes, and once the file's first
// and last pieces are in place a seek to the middle makes a range request of its own, is
// answered from the middle, and playback goes on from there.
// KELVARA_KEEP=1 keeps the test's folder (logs, fixtures) and names it at the end.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import {
  base, check, connects, Failure, freePort as freeLoopbackPort, onPath, readText, run, sleep,
  startHost as startKelvara, startProcess as startLogged, stopProcess, trackerSeeds, videoPage,
  videoState, waitPlayedPast as waitPlayed,
} from './host.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const seederScript = path.join(here, '..', 'swarm', 'seeder.py');
const python = '/usr/bin/python3';
const bin = path.resolve(process.argv[2] ?? 'build/kelvara');
const scenario = process.argv[3] ?? 'single';
const shots = '/tmp/kelvara-shots';
// The seeder's upload rate, bytes per second: the 23 MB video takes about a minute.
const rate = 400_000;
const pieceLog = 18;  // 256 KiB pieces
const pieceLength = 1 << pieceLog;
const seederAddress = '127.0.0.11';

const dir = fs.mkdtempSync(path.join(os.tmpdir(), `kelvara-watch-${scenario}-`));
const hostLog = path.join(dir, 'host.log');
const started = Date.now();
const elapsed = () => ((Date.now() - started) / 1000).toFixed(1);
const note = (text) => console.log(`[${elapsed()} s] ${text}`);
const processes = [];
let host = null;
let context = null;

// Faults that leave the rest of the scenario worth running: all are reported at the end.
const faults = [];
function soft(ok, what) {
  if (!ok) {
    faults.push(what);
    note(`FAULT: ${what}`);
  }
}

// 0 1 2 3 7 8 -> "0-3 7-8"
function compact(list) {
  const out = [];
  for (const v of list) {
    const last = out.at(-1);
    if (last && v === last[1] + 1) last[1] = v;
    else out.push([v, v]);
  }
  return out.map(([a, b]) => (a === b ? `${a}` : `${a}-${b}`)).join(' ');
}

// A loopback port above the ephemeral range that is free for both TCP and UDP.
function freePort() {
  return freeLoopbackPort(new Set(processes.map((p) => p.port)), processes.length);
}

// Starts a helper program with its output in DIR/LOG; it is stopped by its id at the end.
function startProcess(cmd, args, log, options = {}) {
  const p = startLogged(cmd, args, path.join(dir, log), options);
  processes.push(p);
  return p;
}

// Waits (bounded) for `condition` (sync or async) to give a true value, and returns it.
async function waitFor(condition, ms, what, poll = 100) {
  const limit = Date.now() + ms;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (host && host.exitCode !== null) throw new Failure(`host exited (${host.exitCode}) while waiting for ${what}`);
    if (Date.now() > limit) throw new Failure(`timed out after ${ms / 1000} s waiting for ${what}`);
    await sleep(poll);
  }
}

function makeTorrent(source, out, trackerPort) {
  run('mktorrent', ['-d', '-l', String(pieceLog), '-a', `http://127.0.0.1:${trackerPort}/announce`,
    '-o', out, source], 'mktorrent');
  return run(python, ['-c',
    'import sys, libtorrent as lt; print(str(lt.torrent_info(sys.argv[1]).info_hash()))', out],
  'info hash').trim();
}

// The test video: H.264 + AAC, moov atom first, about 3 Mbit/s (constant bit rate, so the size
// is the same on every machine): 23 MB, about a minute at the seeder's rate.
function makeVideo(out, source = 'testsrc') {
  run('ffmpeg', ['-nostdin', '-loglevel', 'error', '-f', 'lavfi', '-i',
    `${source}=duration=60:size=640x360:rate=25`, '-f', 'lavfi', '-i', 'sine=duration=60',
    '-c:v', 'libx264', '-threads', '1', '-preset', 'veryfast', '-b:v', '3000k',
    '-minrate', '3000k', '-maxrate', '3000k', '-bufsize', '3000k', '-x264-params', 'nal-hrd=cbr',
    '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-movflags', '+faststart', '-y', out], 'ffmpeg');
}

async function startTracker(port, hashes) {
  const tdir = path.join(dir, 'tracker');
  fs.mkdirSync(tdir, { recursive: true });
  fs.writeFileSync(path.join(tdir, 'whitelist'), hashes.map((h) => h + '\n').join(''));
  // The address must come before the ports, or it listens on every interface.
  const p = startProcess('opentracker', ['-i', '127.0.0.1', '-p', String(port), '-P', String(port),
    '-d', tdir, '-u', 'nobody', '-w', 'whitelist'], 'tracker.log', { cwd: tdir });
  p.port = port;
  await waitFor(() => connects(port), 5000, 'the tracker');
}

// The seeder; returns once the tracker lists it, so that the host finds it in its first
// announce.
async function startSeeder(torrent, save, trackerPort, hex, address = seederAddress) {
  const port = await freePort();
  const p = startProcess(python, [seederScript, torrent, save, address, String(port),
    '--rate', String(rate), '--seconds', '200'], `seeder-${address}.log`);
  p.port = port;
  await waitFor(() => readText(p.log).includes('ready'), 15_000, 'the seeder');
  await waitFor(async () => await trackerSeeds(trackerPort, hex) > 0, 10_000, 'the seeder\'s announce');
}

// The tracker, the seeder of one torrent (its content below `save`) and the host on an empty
// TMPDIR of its own.
async function startSwarm(torrent, save, trackerPort, hex) {
  await startTracker(trackerPort, [hex]);
  await startSeeder(torrent, save, trackerPort, hex);
  const tmp = path.join(dir, 'tmp');
  fs.mkdirSync(tmp);
  await startHost(tmp, [torrent], [hex]);
}

async function startHost(tmpdir, sources, hashes) {
  host = await startKelvara(bin, hostLog, tmpdir, sources, hashes);
}

// The pieces in place, from the host's latest status line: { present, total }.
function pieces() {
  const lines = readText(`${hostLog}.err`).split('\n');
  for (let i = lines.length - 1; i >= 0; i--) {
    const m = /; (\d+)\/(\d+) pieces downloaded/.exec(lines[i]);
    if (m) return { present: +m[1], total: +m[2] };
  }
  return { present: 0, total: 0 };
}

function statusLine() {
  return readText(`${hostLog}.err`).split('\n').filter((l) => l.includes(' connections')).at(-1)
    ?.trim() ?? '';
}

// The console form of the plug-in prints the file tree when a mark changes: "[x] NAME" for a
// ready item (its file's first and last pieces are in place), "[ ] NAME" for one not ready.
// Each torrent prints a tree of its own. The mark of `item` in the last tree that lists it: 'x',
// ' ', or null while none does.
function treeMark(item) {
  const line = readText(`${hostLog}.err`).split('\n').map((l) => l.trim())
    .findLast((l) => l === `[x] ${item}` || l === `[ ] ${item}`);
  return line ? line[1] : null;
}
const treeReady = (item) => treeMark(item) === 'x';

// Host log lines "piece #i downloaded", in order.
function downloadedPieces(log = readText(hostLog)) {
  return [...log.matchAll(/^piece #(\d+) downloaded$/gm)].map((m) => +m[1]);
}

function waitingPieces(log = readText(hostLog)) {
  return [...log.matchAll(/^http_client: waiting for piece #(\d+)$/gm)].map((m) => +m[1]);
}

async function launchBrowser() {
  const browserPath = process.env.CHROMIUM ?? onPath('chromium');
  check(browserPath, 'no chromium on PATH (scripts/setup installs Debian\'s)');
  context = await chromium.launchPersistentContext(path.join(dir, 'profile'), {
    executablePath: browserPath,
    headless: true,
    args: ['--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-quic',
      '--autoplay-policy=no-user-gesture-required'],
    viewport: { width: 800, height: 500 },
  });
  return context.pages()[0] ?? await context.newPage();
}

// Waits (bounded) until the video has played past `time`; a timeout reports the pieces too.
const waitPlayedPast = (page, time, timeout, what) =>
  waitPlayed(page, time, timeout, what, () => `; pieces ${JSON.stringify(pieces())}`);

// The address open_item builds for a tree item: "http://localhost:5700/" + hex + "/files/" +
// the item's path from the torrent's name. The browser percent-encodes what it must (blanks,
// non-ASCII characters as UTF-8) when it parses the address.
const itemAddress = (hex, itemPath) => `http://localhost:5700/${hex}/files/${itemPath}`;

// --- watching a video -----------------------------------------------------------------------------
// `item`: the video's path from the torrent's name; `file`: its source; `fileOffset`: where it
// starts in the torrent; `treeName`: its line in the console tree.
async function watch({ hex, item, file, fileOffset, treeName }) {
  const size = fs.statSync(file).size;
  // The user opens the file once its tree item is marked ready: its first and last pieces are
  // in place. They come first, soon after start. (Opening it earlier is the "early" scenario.)
  const ready = await waitFor(() => treeReady(treeName) && pieces(), 60_000,
    `the file's first and last pieces (the "[x] ${treeName}" mark)`);
  note(`ready with ${ready.present}/${ready.total} pieces`);
  check(ready.present < ready.total / 4, `the file's last piece came only with ` +
    `${ready.present}/${ready.total} pieces in place (pieces downloaded in the order ` +
    `${compact(downloadedPieces())}): its first and last pieces are not fetched first`);
  const page = await launchBrowser();
  const url = itemAddress(hex, item);
  const encoded = new URL(url).href;
  note(`opening ${url} (as sent: ${encoded})`);
  // What the browser asks for and what it is answered, for this file only.
  const asked = [];
  page.on('request', (r) => {
    if (r.url() === encoded) asked.push({ range: r.headers().range ?? '(none)', at: Date.now() });
  });
  const answers = [];
  page.on('response', (r) => {
    if (r.url() === encoded)
      answers.push({ status: r.status(), range: r.headers()['content-range'] ?? '(whole)',
        at: Date.now() });
  });
  const described = () => answers.map((a) => `${a.status} ${a.range}`).join(', ');
  // A page of our own with the video, as a user's page would hold it.
  await page.setContent(videoPage(encoded));

  // Playback starts while most pieces are still missing.
  let s = await waitPlayedPast(page, 0.5, 30_000, 'playback start');
  const atStart = pieces();
  note(`playing at ${s.time.toFixed(2)} s with ${atStart.present}/${atStart.total} pieces; ` +
    `events ${s.events.join(' ')}`);
  check(Math.abs(s.duration - 60) < 0.5, `duration ${s.duration}, want 60 s`);
  check(atStart.total > 0 && atStart.present < atStart.total / 2,
    `playback started only with ${atStart.present}/${atStart.total} pieces in place`);
  check(answers[0]?.status === 206, `the first answer for the file was ${described()}, not a ` +
    `range of a file ready for seeking`);
  await page.screenshot({ path: `${shots}/watch-${scenario}-playing.png` });

  // The answer stops at a missing piece of the file, and goes on once it has arrived: the host
  // waits for a later piece, and the video plays on.
  const firstPiece = Math.floor(fileOffset / pieceLength);
  const waited = await waitFor(() => waitingPieces().find((p) => p > firstPiece), 20_000,
    'a "waiting for piece" line of the host');
  note(`the host waits for piece #${waited}`);
  const resumed = await waitFor(() => waitingPieces().find((p) => p > waited), 30_000,
    `the answer to go on past piece #${waited}`);
  s = await videoState(page);
  const before = s.time;
  s = await waitPlayedPast(page, before + 2, 20_000, 'playback after a wait');
  note(`the answer went on to piece #${resumed}; the video plays at ${s.time.toFixed(2)} s`);

  // A seek to the middle: the browser asks for the middle with a range of its own and plays on
  // from there.
  const requestsBefore = asked.length;
  const middle = 30;
  const seekAt = Date.now();
  const atSeek = pieces();
  const beforeSeek = await videoState(page);
  const seekedAt = await page.evaluate((t) => new Promise((resolve, reject) => {
    const v = document.querySelector('video');
    const timer = setTimeout(() => reject(new Error('no seeked event within 30 s')), 30_000);
    v.addEventListener('seeked', () => { clearTimeout(timer); resolve(v.currentTime); },
      { once: true });
    v.currentTime = t;
  }), middle).catch(async (e) => {
    throw new Failure(`seek to ${middle} s: ${e.message}: ${JSON.stringify(await videoState(page))}` +
      `; requests since: ${JSON.stringify(asked.slice(requestsBefore))}; answers ${described()}`);
  });
  const seekSeconds = (Date.now() - seekAt) / 1000;
  note(`seeked to ${seekedAt.toFixed(2)} s in ${seekSeconds.toFixed(1)} s ` +
    `(${atSeek.present}/${atSeek.total} pieces at the seek)`);
  const since = () => asked.slice(requestsBefore).map((a) => a.range);
  if (!(seekedAt >= middle && seekedAt < middle + 1)) {
    // The picture where it landed: the screenshot after the video's next time update.
    await page.evaluate(() => new Promise((resolve) => {
      document.querySelector('video').addEventListener('timeupdate', resolve, { once: true });
      setTimeout(resolve, 5000);
    }));
    await page.screenshot({ path: `${shots}/watch-${scenario}-after-seek.png` });
    soft(false, `a seek to ${middle} s (the video at ${beforeSeek.time.toFixed(2)} s, buffered ` +
      `${beforeSeek.buffered}) landed at ${seekedAt.toFixed(2)} s; requests for the file since: ` +
      `${JSON.stringify(since())}; answers: ${described()}`);
  } else {
    s = await waitPlayedPast(page, middle + 3, 30_000, 'playback after the seek');
    check(s.time < middle + 15, `after the seek the video is at ${s.time} s, not near ${middle} s`);
    await page.screenshot({ path: `${shots}/watch-${scenario}-after-seek.png` });
    note(`playing at ${s.time.toFixed(2)} s after the seek`);
    const fromMiddle = answers.find((a) => {
      const m = /^bytes (\d+)-(\d+)\/(\d+)$/.exec(a.range);
      return a.at >= seekAt && a.status === 206 && m && +m[1] > size / 4 && +m[1] < size * 3 / 4 &&
        +m[3] === size;
    });
    soft(fromMiddle, `no 206 answer from the middle of the file (${size} bytes) after the seek; ` +
      `requests since: ${JSON.stringify(since())}; answers ${described()}`);
    if (fromMiddle) {
      // The middle came ahead of the pieces before it: when the piece the seek asked for
      // arrived, pieces before it were still missing.
      const seekByte = +/^bytes (\d+)-/.exec(fromMiddle.range)[1];
      const seekPiece = Math.floor((fileOffset + seekByte) / pieceLength);
      const order = downloadedPieces();
      const arrival = order.indexOf(seekPiece);
      note(`the seek's piece #${seekPiece} arrived as download number ${arrival + 1}`);
      soft(atSeek.present >= seekPiece || (arrival >= 0 && arrival < seekPiece),
        `the seek's piece #${seekPiece} came only in sequence (download number ` +
        `${arrival + 1}): no priority for the piece the client waits for`);
    }
  }
  note(`answers for the file: ${described()}`);
  note(`video events: ${(await videoState(page)).events.join(' ')}`);
}

// --- scenarios -------------------------------------------------------------------------------------
async function scenarioSingle() {
  const trackerPort = await freePort();
  const src = path.join(dir, 'src');
  fs.mkdirSync(src);
  const clip = path.join(src, 'clip.mp4');
  makeVideo(clip);
  const torrent = path.join(dir, 'clip.torrent');
  const hex = makeTorrent(clip, torrent, trackerPort);
  await startSwarm(torrent, src, trackerPort, hex);
  await watch({ hex, item: 'clip.mp4', file: clip, fileOffset: 0, treeName: 'clip.mp4' });
}

// A multi-file torrent whose name and paths hold blanks and non-ASCII characters; the video
// starts inside a piece, after two other files.
const showName = 'Test Show';
const videoDir = 'Säsong 1';
const videoName = 'Épisode 1 – café au lait.mp4';

async function scenarioFolder() {
  const trackerPort = await freePort();
  const root = path.join(dir, 'src', showName);
  fs.mkdirSync(path.join(root, videoDir), { recursive: true });
  fs.mkdirSync(path.join(root, 'Bonus'), { recursive: true });
  fs.writeFileSync(path.join(root, 'Bonus', 'intro.bin'), Buffer.alloc(300_001, 7));
  fs.writeFileSync(path.join(root, videoDir, 'notes.txt'), 'Notes\n');
  const clip = path.join(root, videoDir, videoName);
  makeVideo(clip);
  const torrent = path.join(dir, 'show.torrent');
  const hex = makeTorrent(root, torrent, trackerPort);
  await startSwarm(torrent, path.join(dir, 'src'), trackerPort, hex);
  await watch({ hex, item: `${showName}/${videoDir}/${videoName}`, file: clip,
    fileOffset: 300_001 + 'Notes\n'.length, treeName: videoName });
}

// The torrent list and the file list in the browser while the files arrive: the file list
// asks to be refreshed every 9 s while a file is not ready, and once every file is ready it
// shows them all in bold and asks no more.
async function scenarioPages() {
  const trackerPort = await freePort();
  const name = 'Pages Album';
  const root = path.join(dir, 'src', name);
  const files = {
    'a first.bin': 1_500_001, 'b/second track.bin': 2_000_000, 'b/ünïcode.txt': 40_000,
    'c/third.bin': 3_200_000, 'c/d/last file.bin': 2_500_000,
  };
  for (const [rel, length] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
    const bytes = Buffer.alloc(length);
    for (let i = 0; i < length; i += 4096) bytes.writeUInt32LE((i * 2654435761) >>> 0, i);
    fs.writeFileSync(path.join(root, rel), bytes);
  }
  const torrent = path.join(dir, 'album.torrent');
  const hex = makeTorrent(root, torrent, trackerPort);
  const listed = run(python, ['-c', 'import sys, libtorrent as lt\n' +
    'fs = lt.torrent_info(sys.argv[1]).files()\n' +
    'print("\\n".join(fs.file_path(k).split("/", 1)[1] for k in range(fs.num_files())))', torrent],
  'file paths').trim().split('\n');
  await startSwarm(torrent, path.join(dir, 'src'), trackerPort, hex);

  let page = await launchBrowser();
  await page.goto(`${base}/`);
  const links = await page.locator('a').allTextContents();
  check(links.includes(`${hex} / ${name}`), `torrent list links: ${JSON.stringify(links)}`);
  await page.screenshot({ path: `${shots}/watch-pages-torrent-list.png` });
  await page.click(`text=${hex} / ${name}`);
  await page.click(`a:text-is("${name}")`);
  check(page.url() === `${base}/${hex}/files/${encodeURIComponent(name)}/`,
    `file list at ${page.url()}`);

  // Every load of the page, as the browser sees it: when, the files in bold, the refresh asked.
  const loads = [];
  const look = async () => {
    const bold = (await page.locator('b > a').allTextContents()).map((t) => t.trim());
    const all = (await page.locator('a').allTextContents()).map((t) => t.trim());
    // (A locator would wait for a refresh element that a complete list does not have.)
    const refresh = await page.evaluate(
      () => document.querySelector('meta[http-equiv=refresh]')?.getAttribute('content') ?? null);
    return { at: Date.now(), bold, all, refresh, pieces: pieces(), html: await page.content(),
      scripts: await page.evaluate(() => document.scripts.length) };
  };
  loads.push(await look());
  check(JSON.stringify(loads[0].all) === JSON.stringify(listed),
    `file list ${JSON.stringify(loads[0].all)}, want ${JSON.stringify(listed)}`);
  check(loads[0].refresh === '9' && loads[0].bold.length < listed.length,
    `the first file list (${loads[0].bold.length} of ${listed.length} in bold) ` +
    `asks for refresh ${loads[0].refresh}`);
  await page.screenshot({ path: `${shots}/watch-pages-file-list-arriving.png` });
  note(`file list: ${loads[0].bold.length}/${listed.length} in bold, ` +
    `pieces ${JSON.stringify(loads[0].pieces)}`);

  // The page reloads itself until every file is ready. The download goes on meanwhile: no
  // piece at all within 25 s (the whole torrent takes about 25 s) is a fault of its own; the
  // rest is then checked with the page away until the download is complete.
  let navigations = 0;
  page.on('framenavigated', (f) => { if (f === page.mainFrame()) navigations++; });
  let seen = 0;
  const limit = Date.now() + 80_000;
  let stalled = false;
  while (loads.at(-1).refresh !== null) {
    check(Date.now() < limit, 'the file list still asks to refresh after 80 s: ' +
      JSON.stringify(loads.at(-1)));
    if (Date.now() - loads[0].at > 25_000 && pieces().present === 0) {
      let sockets = '?';
      try {
        sockets = run('ss', ['-Htn', 'state', 'established', 'sport = :5700'], 'ss')
          .trim().split('\n').filter(Boolean).length;
      } catch {}
      const log = readText(hostLog);
      const accepted = (log.match(/^HTTP client accepted$/gm) ?? []).length;
      const requests = (log.match(/^got request: /gm) ?? []).length;
      soft(false, `no piece downloaded in 25 s while the browser shows the file list ` +
        `(status "${statusLine()}"; ${loads.length} loads of the page; ${sockets} ` +
        `connection(s) of the browser open on 127.0.0.1:5700 now; the host accepted ` +
        `${accepted} connections and got ${requests} requests)`);
      stalled = true;
      break;
    }
    if (navigations > seen) {
      seen = navigations;
      await page.waitForLoadState('load');
      const l = await look();
      loads.push(l);
      note(`reloaded after ${((l.at - loads.at(-2).at) / 1000).toFixed(1)} s: ` +
        `${l.bold.length}/${listed.length} in bold, refresh ${l.refresh}, ` +
        `pieces ${JSON.stringify(l.pieces)}`);
      if (l.bold.length > 0 && l.bold.length < listed.length &&
          !fs.existsSync(`${shots}/watch-pages-file-list-partial.png`))
        await page.screenshot({ path: `${shots}/watch-pages-file-list-partial.png` });
    }
    await sleep(100);
  }
  check(loads.length >= 2, 'the file list was never refreshed');
  for (let i = 1; i < loads.length; i++) {
    // Never sooner than the 9 s asked for; later by at most what a loaded machine may add.
    const gap = (loads[i].at - loads[i - 1].at) / 1000;
    check(gap > 8 && gap < 30, `the file list refreshed after ${gap.toFixed(1)} s, want 9 s`);
    for (const b of loads[i - 1].bold)
      check(loads[i].bold.includes(b), `${b} was bold, and is no more`);
  }
  if (stalled) {
    // The browser closed (its connections with it), the download may go on; then the file list
    // in a new browser.
    await context.close();
    context = null;
    const away = Date.now();
    await waitFor(() => { const p = pieces(); return p.present === p.total; }, 60_000,
      'the whole download with the browser closed');
    note(`complete ${((Date.now() - away) / 1000).toFixed(1)} s after the browser closed`);
    page = await launchBrowser();
    await page.goto(`${base}/${hex}/files/${encodeURIComponent(name)}/`);
    page.on('framenavigated', (f) => { if (f === page.mainFrame()) navigations++; });
    loads.push(await look());
  }
  const last = loads.at(-1);
  const navigationsAtLast = navigations;
  await page.screenshot({ path: `${shots}/watch-pages-file-list-ready.png` });
  check(last.refresh === null, `the complete file list asks for refresh ${last.refresh}`);
  check(JSON.stringify(last.bold) === JSON.stringify(listed),
    `the file list without refresh shows in bold ${JSON.stringify(last.bold)}, ` +
    `want every file ${JSON.stringify(listed)}`);
  // No further refresh comes: the complete list has nothing that could reload it, neither the
  // <meta http-equiv=refresh> of the lists before it (seen above, 9 s apart), nor a Refresh
  // header, nor a script; and no reload came meanwhile.
  const refreshing = /<meta[^>]*http-equiv=["']?refresh/i;
  check(refreshing.test(loads[0].html) && loads[0].scripts === 0,
    `the first file list: no refresh element seen in ${loads[0].html.slice(0, 400)}`);
  check(!refreshing.test(last.html) && last.scripts === 0,
    `the complete file list can still reload itself: ${last.html.slice(0, 400)}`);
  const completeList = await fetch(page.url());
  const completeBody = await completeList.text();
  check(completeList.headers.get('refresh') === null && !/<script/i.test(completeBody),
    `the complete file list, as served: Refresh header ${completeList.headers.get('refresh')}; ` +
    `${completeBody.slice(0, 400)}`);
  check(navigations === navigationsAtLast, 'the complete file list reloaded itself');
  // The torrent list, now that the files are there.
  await page.goto(`${base}/`);
  await page.screenshot({ path: `${shots}/watch-pages-torrent-list-after.png` });
}

// Opened early: the viewer does not wait for the tree's mark. ffmpeg asked for one frame at 45 s
// of a video whose first and last pieces are still missing answers within seconds (the ranges
// it asks for are honoured), and Chromium, opening the other video the moment the server knows
// it, plays 3 s, seeks to 45 s, lands there and plays on.
async function scenarioEarly() {
  const trackerPort = await freePort();
  const src = path.join(dir, 'src');
  fs.mkdirSync(src);
  const clip = path.join(src, 'clip.mp4');
  const other = path.join(src, 'other.mp4');
  makeVideo(clip);
  makeVideo(other, 'testsrc2');
  const hex = makeTorrent(clip, path.join(dir, 'clip.torrent'), trackerPort);
  const otherHex = makeTorrent(other, path.join(dir, 'other.torrent'), trackerPort);
  await startTracker(trackerPort, [hex, otherHex]);
  await startSeeder(path.join(dir, 'clip.torrent'), src, trackerPort, hex);
  await startSeeder(path.join(dir, 'other.torrent'), src, trackerPort, otherHex, '127.0.0.12');
  const tmp = path.join(dir, 'tmp');
  fs.mkdirSync(tmp);
  await startHost(tmp, [path.join(dir, 'clip.torrent'), path.join(dir, 'other.torrent')],
    [hex, otherHex]);

  // ffmpeg at 45 s of a file that is not ready.
  // Both videos are in the tree, not ready.
  await waitFor(() => treeMark('other.mp4') !== null && treeMark('clip.mp4') !== null, 15_000,
    'a tree listing both videos');
  check(treeMark('other.mp4') === ' ', 'other.mp4 was ready before anything was asked of it');
  const t0 = Date.now();
  const probe = spawnSync('ffmpeg', ['-nostdin', '-loglevel', 'error', '-ss', '45', '-i',
    itemAddress(otherHex, 'other.mp4'), '-frames:v', '1', '-f', 'null', '-'],
  { stdio: ['ignore', 'ignore', 'pipe'], timeout: 60_000 });
  const probeSeconds = (Date.now() - t0) / 1000;
  const otherPieces = pieces();
  note(`ffmpeg -ss 45 on a file not ready: exit ${probe.status ?? probe.signal} in ` +
    `${probeSeconds.toFixed(1)} s (${otherPieces.present}/${otherPieces.total} pieces of the ` +
    `last status line)`);
  check(probe.status === 0, `ffmpeg -ss 45: ${probe.stderr?.toString()}`);
  // Reading the whole video up to 45 s at the seeder's rate takes about 45 s.
  soft(probeSeconds < 20, `ffmpeg -ss 45 took ${probeSeconds.toFixed(1)} s: the range it asked ` +
    `for was not served first`);

  // Chromium on the other video, opened at once.
  check(treeMark('clip.mp4') === ' ', 'clip.mp4 was ready before the browser opened it');
  const page = await launchBrowser();
  const encoded = new URL(itemAddress(hex, 'clip.mp4')).href;
  const answers = [];
  page.on('response', (r) => {
    if (r.url() === encoded)
      answers.push(`${r.status()} ${r.headers()['content-range'] ?? r.headers()['accept-ranges']}`);
  });
  await page.setContent(videoPage(encoded));
  let s = await waitPlayedPast(page, 3, 40_000, 'three seconds of playback');
  const seekAt = Date.now();
  const seekedAt = await page.evaluate(() => new Promise((resolve, reject) => {
    const v = document.querySelector('video');
    const timer = setTimeout(() => reject(new Error('no seeked event within 40 s')), 40_000);
    v.addEventListener('seeked', () => { clearTimeout(timer); resolve(v.currentTime); },
      { once: true });
    v.currentTime = 45;
  })).catch((e) => { throw new Failure(`seek to 45 s: ${e.message}; answers ${answers}`); });
  note(`seeked to ${seekedAt.toFixed(2)} s in ${((Date.now() - seekAt) / 1000).toFixed(1)} s; ` +
    `answers ${answers.join(', ')}`);
  check(seekedAt >= 45 && seekedAt < 46, `the seek to 45 s landed at ${seekedAt} s ` +
    `(answers ${answers.join(', ')})`);
  s = await waitPlayedPast(page, 47, 40_000, 'playback after the seek');
  check(s.time < 55, `after the seek the video is at ${s.time} s, not near 45 s`);
  await page.screenshot({ path: `${shots}/watch-early-after-seek.png` });
  note(`playing at ${s.time.toFixed(2)} s after the seek; events ${s.events.join(' ')}`);
}

// The watch page of a video with subtitles beside it, while the torrent downloads: the video
// plays, "#buffered" tells how far ahead it is buffered (above zero while playing, growing while
// paused), the piece map "#pieces" changes as pieces arrive and marks the playhead, which moves
// after a seek, and the video's own .srt shows as a text track, another one switched off. The
// playlist names the .srt for VLC, opens in mpv and its first entry is the video, with its
// duration, for ffprobe.
async function scenarioWatchPage() {
  const trackerPort = await freePort();
  const root = path.join(dir, 'src', 'Film');
  fs.mkdirSync(root, { recursive: true });
  const clip = path.join(root, 'clip.mp4');
  makeVideo(clip);
  let srt = '';
  for (let i = 0; i < 60; i++)
    srt += `${i + 1}\r\n00:00:${String(i).padStart(2, '0')},000 --> 00:00:${String(i).padStart(2, '0')},900\r\nSecond ${i}\r\n\r\n`;
  fs.writeFileSync(path.join(root, 'clip.srt'), srt);
  // Named after no video: the lone video takes it, after its own one, switched off.
  fs.writeFileSync(path.join(root, 'notes.srt'), '1\r\n00:00:00,000 --> 00:00:01,000\r\nNote\r\n');
  const torrent = path.join(dir, 'film.torrent');
  const hex = makeTorrent(root, torrent, trackerPort);
  await startSwarm(torrent, path.join(dir, 'src'), trackerPort, hex);

  // The playlist, as a player reads it.
  const list = await (await fetch(`${base}/${hex}/playlist.m3u`)).text();
  check(list.startsWith('#EXTM3U\n#EXTINF:-1,clip.mp4\n'), `playlist ${JSON.stringify(list)}`);
  // VLC's option line names the video's own subtitle before the entry.
  const lines = list.split('\n');
  check(lines[2] === `#EXTVLCOPT:sub-file=${base}/${hex}/files/Film/clip.srt`,
    `playlist's subtitle line ${JSON.stringify(lines[2])}`);
  const first = lines[3];
  const mpv = spawnSync('mpv', ['--no-config', '--vo=null', '--ao=null', '--frames=10',
    '--term-playing-msg=playing ${path} for ${duration} s', `--playlist=${base}/${hex}/playlist.m3u`],
  { encoding: 'utf8', timeout: 60_000 });
  check(mpv.status === 0 && mpv.stdout.includes(`playing ${first} for 00:01:00`),
    `mpv on the playlist: exit ${mpv.status}: ${mpv.stdout} ${mpv.stderr}`);
  const probe = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration',
    '-of', 'csv=p=0', first], { encoding: 'utf8', timeout: 60_000 });
  const duration = parseFloat(probe.stdout);
  check(Math.abs(duration - 60) < 1, `ffprobe of the playlist's first entry: ${probe.stdout} ` +
    `${probe.stderr}`);
  note(`the playlist played in mpv; its first entry lasts ${duration} s (ffprobe)`);

  const page = await launchBrowser();
  // What the page asks of the status: its own file's record, not the whole torrent's list.
  const statusAnswers = [];
  page.on('response', async (r) => {
    if (!r.url().includes('/status.json')) return;
    const body = await r.text().catch(() => '');
    statusAnswers.push({ url: r.url(), bytes: body.length, json: body });
  });
  await page.goto(`${base}/${hex}/watch/clip.mp4`);
  const figures = () => page.evaluate(() => {
    const v = document.getElementById('player');
    const c = document.getElementById('pieces');
    return { time: v.currentTime, paused: v.paused, ahead: parseFloat(
      document.getElementById('buffered').textContent), map: c.toDataURL(),
    playhead: +c.dataset.playhead, info: document.getElementById('info').innerText,
    cues: v.textTracks.length ? (v.textTracks[0].cues?.length ?? 0) : -1,
    tracks: [...v.textTracks].map((t) => `${t.label}: ${t.mode}`) };
  });
  await page.evaluate(() => { const v = document.getElementById('player'); v.muted = true; v.play(); });
  await waitPlayedPast(page, 2, 40_000, 'the watch page\'s video');
  let f = await figures();
  note(`playing at ${f.time.toFixed(1)} s, "${f.info}"`);
  check(f.ahead > 0, `"#buffered" says ${f.ahead} s ahead while playing`);
  await page.screenshot({ path: `${shots}/watch-page-playing.png` });
  const mapBefore = f.map;
  await page.evaluate(() => document.getElementById('player').pause());
  const paused = await waitFor(async () => { const g = await figures(); return g.paused && g; },
    10_000, 'the video to pause');
  const pausedAt = Date.now();
  // The download goes on while the video is paused: what is buffered ahead grows, and the piece
  // map shows the pieces that arrive.
  f = await waitFor(async () => {
    const g = await figures();
    return g.ahead > paused.ahead && g.map !== mapBefore && g;
  }, 40_000, `"#buffered" to grow past ${paused.ahead} s while paused, and the piece map to change`);
  check(f.paused, 'the video played on while paused');
  note(`paused: ${paused.ahead} s ahead, ${((Date.now() - pausedAt) / 1000).toFixed(1)} s later ` +
    `${f.ahead} s`);
  const playheadBefore = f.playhead;
  await page.evaluate(() => { const v = document.getElementById('player'); v.currentTime = 30; v.play(); });
  await waitPlayedPast(page, 31, 40_000, 'the watch page after a seek');
  f = await waitFor(async () => { const g = await figures(); return g.playhead > playheadBefore + 10 && g; },
    5000, 'the playhead mark to move');
  note(`after the seek the playhead mark is at piece ${f.playhead} (was ${playheadBefore})`);
  const withCues = await waitFor(async () => { const g = await figures(); return g.cues > 0 && g; },
    30_000, 'the .srt as a text track');
  check(withCues.cues === 60, `the text track has ${withCues.cues} cues, want 60`);
  check(withCues.tracks.join(', ') === 'clip.srt: showing, notes: disabled',
    `the text tracks: ${withCues.tracks.join(', ')}`);
  await page.screenshot({ path: `${shots}/watch-page-after-seek.png` });
  note(`subtitles: ${withCues.cues} cues; "${withCues.info}"`);
  check(statusAnswers.length >= 3, `the page fetched status.json ${statusAnswers.length} times`);
  for (const a of statusAnswers) {
    const s = JSON.parse(a.json);
    check(a.url.endsWith(`/${hex}/status.json?file=0`) && !('files' in s) && s.file &&
      s.file.path === 'clip.mp4' && typeof s.file.have === 'string' && 'eta' in s &&
      'current_down_rate' in s, `the page fetched ${a.url}: ${a.json.slice(0, 300)}`);
  }
  // The figures beside the map: the current rates, the peers and the time left, in words.
  check(/\/s down, .*\/s up/.test(withCues.info) && /peers?/.test(withCues.info) &&
    /left|complete|time left unknown/.test(withCues.info), `the page's figures: "${withCues.info}"`);
  note(`status.json as the page fetched it: ${statusAnswers.length} times, at most ` +
    `${Math.max(...statusAnswers.map((a) => a.bytes))} bytes`);
}

// The watch page beside two other readers of the same file that came after it: a page of
// another origin holding a hidden video that seeks to 30 s, and a connection asking for a range
// far into the file that never reads it. Neither takes the download order from the player: the
// pieces its first 5 s need come before theirs, and status.json says the player's piece.
async function scenarioReaders() {
  const trackerPort = await freePort();
  const src = path.join(dir, 'src');
  fs.mkdirSync(src);
  const clip = path.join(src, 'clip.mp4');
  makeVideo(clip);
  const size = fs.statSync(clip).size;
  const hex = makeTorrent(clip, path.join(dir, 'clip.torrent'), trackerPort);
  await startSwarm(path.join(dir, 'clip.torrent'), src, trackerPort, hex);
  const fileUrl = `${base}/${hex}/files/clip.mp4`;
  const unreadAt = 15_700_000;
  const unreadPiece = Math.floor(unreadAt / pieceLength);
  const seekPiece = Math.floor(size / 2 / pieceLength);  // about where 30 s lies
  const lastPiece = Math.floor((size - 1) / pieceLength);
  const stranger = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(`<!DOCTYPE html><meta charset="utf-8"><body>
<video hidden muted preload="auto" src="${fileUrl}"></video>
<script>
  const v = document.querySelector('video');
  v.addEventListener('loadedmetadata', () => { v.currentTime = 30; }, { once: true });
</script></body>`);
  });
  await new Promise((resolve) => stranger.listen(0, '127.0.0.1', resolve));
  let unread = null;
  try {
    const page = await launchBrowser();
    const asked = new Promise((resolve) => page.on('request', (r) => {
      if (r.url().startsWith(fileUrl)) resolve();
    }));
    await page.goto(`${base}/${hex}/watch/clip.mp4`);
    await page.evaluate(() => { const v = document.getElementById('player'); v.muted = true; v.play(); });
    await asked;
    const other = await context.newPage();
    await other.goto(`http://127.0.0.1:${stranger.address().port}/`);
    unread = net.connect({ port: 5700, host: '127.0.0.1' });
    unread.pause();
    unread.on('error', () => {});
    unread.write(`GET /${hex}/files/clip.mp4 HTTP/1.1\r\nHost: localhost:5700\r\n` +
      `Range: bytes=${unreadAt}-\r\n\r\n`);
    // Both are waiting for their pieces while the player plays.
    await waitFor(() => {
      const waits = waitingPieces();
      return waits.includes(unreadPiece) && waits.some((p) => p >= seekPiece - 2 && p < unreadPiece);
    }, 30_000, `the hidden video waiting near piece #${seekPiece} and the unread range at #${unreadPiece}`);
    const s = await waitPlayedPast(page, 5, 60_000, 'the watch page beside the other readers');
    const status = await (await fetch(`${base}/${hex}/status.json`)).json();
    const before = downloadedPieces();
    const theirs = before.filter((p) => p >= seekPiece - 2 && p !== lastPiece);
    note(`the watch page played 5 s with pieces ${compact([...before].sort((a, b) => a - b))} ` +
      `(status.json streaming ${status.streaming}); events ${s.events.join(' ')}`);
    check(theirs.length <= 2, `before the watch page had played 5 s, pieces ${compact(theirs)} of ` +
      `the other readers came (in the order ${compact(before)})`);
    check(status.streaming !== null && status.streaming < seekPiece - 2,
      `status.json says streaming ${status.streaming}: not the watch page's piece`);
    await page.screenshot({ path: `${shots}/watch-readers-playing.png` });
  } finally {
    unread?.destroy();
    stranger.close();
  }
}

const SCENARIOS = {
  single: scenarioSingle, folder: scenarioFolder, pages: scenarioPages, early: scenarioEarly,
  watchpage: scenarioWatchPage, readers: scenarioReaders,
};

async function cleanup() {
  if (context) await context.close().catch(() => {});
  context = null;
  if (host) {
    const h = host;
    host = null;
    await stopProcess(h);
  }
  for (const p of processes.reverse()) await stopProcess(p);
}

let failed = false;
// Everything started is stopped also when the test is stopped, or its output goes away.
for (const sig of ['SIGTERM', 'SIGINT', 'SIGHUP'])
  process.on(sig, () => cleanup().finally(() => {
    fs.rmSync(dir, { recursive: true, force: true });
    process.exit(1);
  }));
process.stdout.on('error', () => {});
process.stderr.on('error', () => {});
const watchdog = setTimeout(() => {
  console.error(`FAIL: ${scenario} took longer than 170 s`);
  failed = true;
  cleanup().finally(() => process.exit(1));
}, 170_000);
try {
  check(SCENARIOS[scenario], `unknown scenario ${scenario}`);
  fs.mkdirSync(shots, { recursive: true });
  for (const f of fs.readdirSync(shots))
    if (f.startsWith(`watch-${scenario}-`)) fs.rmSync(path.join(shots, f));
  await SCENARIOS[scenario]();
  if (faults.length) throw new Failure(`${faults.length} fault(s):\n  - ${faults.join('\n  - ')}`);
} catch (e) {
  failed = true;
  console.error(`FAIL: ${scenario}: ${e instanceof Failure ? e.message : e.stack}`);
  const log = readText(hostLog);
  const order = downloadedPieces(log);
  const waits = [...new Set(waitingPieces(log))];
  console.error(`--- pieces downloaded, in order: ${compact(order)}`);
  console.error(`--- pieces waited for: ${compact(waits)}`);
  console.error('--- requests and answers of the host');
  console.error(log.split('\n').filter((l) => /^(got request|Range=|HTTP\/1\.[01] |Content-Range)/.test(l))
    .slice(-30).join('\n'));
  console.error(`--- host's stderr (last lines)\n${readText(`${hostLog}.err`).split('\n').slice(-6).join('\n')}`);
} finally {
  clearTimeout(watchdog);
  await cleanup();
  if (!process.env.KELVARA_KEEP) fs.rmSync(dir, { recursive: true, force: true });
  else console.log(`kept ${dir}`);
}
if (failed) process.exit(1);
console.log(`watch ${scenario}: ok in ${elapsed()} s (screenshots in ${shots})`);
