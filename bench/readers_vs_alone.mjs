#!/usr/bin/env node
// A player beside a second reader of the same file, against the player alone: the second reader
// must not take the download order from the player.
//
// The 60 s test video (23 MB in 256 KiB pieces, tests/e2e/swarm.mjs) comes from one libtorrent
// seeder at --rate bytes a second (default 1 MB/s), announced to an opentracker of the run's
// own; the host starts with an empty TMPDIR every time, and tracker and seeder are started anew.
// Three scenarios, each measured with the second reader and without it, --runs times (default 3):
//
//   unread   the player asks for `Range: bytes=0-` as soon as the host answers, and a second
//            connection at once for `Range: bytes=15700000-`, which it never reads. Figure: from
//            starting the host to the player holding the first 4 MiB of its answer.
//   hidden   Chromium opens the watch page (/HASH/watch/clip.mp4), which plays; as soon as its
//            video has asked for the file, a page of another origin (127.0.0.1:PORT) opens in
//            a second tab holding a hidden <video> of the same file that seeks to 30 s.
//            Figure: from opening the watch page to its video having played 5 s.
//   tab      the same with a second tab of the watch page itself, which seeks to 30 s and plays.
//
// The table gives the median of each, and the ratio of the figure with the second reader to the
// figure alone (target: 1.20 or less). --json FILE writes the medians for bench/table.
//   bench/readers_vs_alone.mjs [--runs N] [--rate B/S] [--only unread,hidden,tab] [--json FILE]
//                              [--logs DIR] [--unread-first] [--dry-run]
// --unread-first: the unread range is asked for 0.2 s before the player's request.
// KELVARA_BIN names a built host (default: build/kelvara). The host takes 127.0.0.1:5700,
// which must be free; CHROMIUM names the browser (default: chromium on PATH).
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { base, check, Failure, onPath, sleep, startHost, stopProcess } from '../tests/e2e/host.mjs';
import { makeTorrent, makeVideo, python, seederScript, Swarm, waitFor } from '../tests/e2e/swarm.mjs';

const top = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const runs = +option('--runs', 3);
const rate = +option('--rate', 1_000_000);
const only = option('--only', 'unread,hidden,tab').split(',');
const jsonOut = option('--json', null);
const logs = option('--logs', null);
const bin = path.resolve(process.env.KELVARA_BIN ?? path.join(top, 'build', 'kelvara'));
const unreadAt = 15_700_000;
const playerBytes = 4 << 20;
const measureSeconds = 120;

if (args.includes('--dry-run')) {
  const missing = [];
  for (const tool of ['opentracker', 'mktorrent', 'ffmpeg'])
    if (!onPath(tool)) missing.push(tool);
  for (const file of [bin, python, seederScript])
    if (!fs.existsSync(file)) missing.push(file);
  const chromium = process.env.CHROMIUM ?? onPath('chromium');
  if (!chromium) missing.push('chromium');
  await import('playwright-core');
  if (missing.length) {
    console.error(`readers_vs_alone: dry run: cannot start: ${missing.join('; ')}`);
    process.exit(1);
  }
  console.error('readers_vs_alone: dry run: ok');
  process.exit(0);
}

const { chromium } = await import('playwright-core');
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvara-readers-bench-'));

// The content, made once.
const src = path.join(dir, 'src');
fs.mkdirSync(src);
const clip = path.join(src, 'clip.mp4');
makeVideo(clip);
const size = fs.statSync(clip).size;
let swarm = new Swarm(dir);
const trackerPort = await swarm.freePort();
const torrent = path.join(dir, 'clip.torrent');
const hex = makeTorrent(clip, torrent, trackerPort);
const fileUrl = `${base}/${hex}/files/clip.mp4`;

let host = null;
let browser = null;
let stranger = null;  // the other origin's server
let runIndex = 0;

// A fresh tracker and seeder, and the host on an empty TMPDIR; returns when the host answers.
async function freshSwarm() {
  swarm = new Swarm(dir);
  await swarm.startTracker(trackerPort, [hex]);
  await swarm.startSeeder(torrent, src, trackerPort, hex, rate);
  const tmp = path.join(dir, `tmp-${runIndex++}`);
  fs.mkdirSync(tmp);
  const t0 = Date.now();
  host = await startHost(bin, path.join(dir, `host-${runIndex}.log`), tmp, [torrent], [hex]);
  return t0;
}

async function endRun() {
  if (host) await stopProcess(host);
  host = null;
  await swarm.stopAll();
  if (logs) {
    fs.mkdirSync(logs, { recursive: true });
    for (const f of fs.readdirSync(dir))
      if (f.endsWith('.log') || f.endsWith('.err')) fs.copyFileSync(path.join(dir, f), path.join(logs, f));
  }
}

// A connection asking for the file from `from` on; `read`: whether its answer is read. Resolves
// `done` with the time at which `want` body bytes have arrived.
function rangeReader(from, read, want) {
  const s = net.connect({ port: 5700, host: '127.0.0.1' });
  if (!read) s.pause();
  s.write(`GET /${hex}/files/clip.mp4 HTTP/1.1\r\nHost: localhost:5700\r\nRange: bytes=${from}-\r\n\r\n`);
  let head = Buffer.alloc(0);
  let body = -1;
  s.done = new Promise((resolve, reject) => {
    s.on('data', (chunk) => {
      if (body < 0) {
        head = Buffer.concat([head, chunk]);
        const end = head.indexOf('\r\n\r\n');
        if (end < 0) return;
        body = head.length - end - 4;
      } else {
        body += chunk.length;
      }
      if (body >= want) resolve(Date.now());
    });
    s.on('error', reject);
    s.on('close', () => reject(new Failure(`the answer from ${from} ended at ${body} bytes`)));
  });
  s.done.catch(() => {});
  return s;
}

async function unread(beside) {
  const t0 = await freshSwarm();
  // With --unread-first the unread range is asked for before the player's.
  const first = beside && args.includes('--unread-first') ? rangeReader(unreadAt, false, 0) : null;
  if (first) await sleep(200);
  const player = rangeReader(0, true, playerBytes);
  const other = beside && !first ? rangeReader(unreadAt, false, 0) : first;
  try {
    const at = await Promise.race([player.done, sleep(measureSeconds * 1000).then(() => {
      throw new Failure('the player\'s 4 MiB did not come in time');
    })]);
    return (at - t0) / 1000;
  } finally {
    player.destroy();
    other?.destroy();
  }
}

// The page of another origin: a hidden video of the file that seeks to 30 s.
const hiddenPage = `<!DOCTYPE html><meta charset="utf-8"><body>
<video hidden muted preload="auto" src="${fileUrl}"></video>
<script>
  const v = document.querySelector('video');
  v.addEventListener('loadedmetadata', () => { v.currentTime = 30; }, { once: true });
</script></body>`;

async function page(second) {
  const context = await browser.newContext({ viewport: { width: 800, height: 500 } });
  try {
    await freshSwarm();
    const watch = await context.newPage();
    const asked = new Promise((resolve) => watch.on('request', (r) => {
      if (r.url().startsWith(`${base}/${hex}/files/clip.mp4`)) resolve();
    }));
    const t0 = Date.now();
    await watch.goto(`${base}/${hex}/watch/clip.mp4`);
    await watch.evaluate(() => { const v = document.getElementById('player'); v.muted = true; v.play(); });
    if (second) {
      await asked;
      const other = await context.newPage();
      if (second === 'hidden') {
        await other.goto(`http://127.0.0.1:${stranger.address().port}/`);
      } else {
        await other.goto(`${base}/${hex}/watch/clip.mp4`);
        await other.evaluate(() => {
          const v = document.getElementById('player');
          v.muted = true;
          v.currentTime = 30;
          v.play();
        });
      }
    }
    await watch.waitForFunction(() => {
      const v = document.getElementById('player');
      return v.error || v.currentTime >= 5;
    }, null, { timeout: measureSeconds * 1000, polling: 50 });
    const at = Date.now();
    const error = await watch.evaluate(() => document.getElementById('player').error?.message);
    check(!error, `the watch page's video: ${error}`);
    return (at - t0) / 1000;
  } finally {
    await context.close().catch(() => {});
  }
}

const scenarios = {
  unread: { what: 'unread range beside the player: its first 4 MiB', run: unread },
  hidden: { what: 'hidden video of another origin at 30 s: the watch page\'s 5 s of playback',
    run: (beside) => page(beside && 'hidden') },
  tab: { what: 'second tab at 30 s: the watch page\'s 5 s of playback',
    run: (beside) => page(beside && 'tab') },
};

const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

let failed = false;
const results = {};
const stop = async () => {
  await browser?.close().catch(() => {});
  stranger?.close();
  if (host) await stopProcess(host);
  await swarm.stopAll();
};
for (const sig of ['SIGTERM', 'SIGINT'])
  process.on(sig, () => stop().finally(() => {
    fs.rmSync(dir, { recursive: true, force: true });
    process.exit(130);
  }));
try {
  console.log(`video: ${size} bytes in ${Math.ceil(size / (1 << 18))} pieces of 256 KiB; ` +
    `1 seeder at ${rate} B/s; ${runs} run(s) of each`);
  if (only.includes('hidden') || only.includes('tab')) {
    const executablePath = process.env.CHROMIUM ?? onPath('chromium');
    check(executablePath, 'no chromium on PATH (scripts/setup installs Debian\'s)');
    browser = await chromium.launch({ executablePath, headless: true,
      args: ['--disable-gpu', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', '--disable-quic',
        '--autoplay-policy=no-user-gesture-required'] });
    stranger = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(hiddenPage);
    });
    await new Promise((resolve) => stranger.listen(0, '127.0.0.1', resolve));
  }
  for (let run = 0; run < runs; run++) {
    for (const name of only) {
      const s = scenarios[name];
      check(s, `unknown scenario ${name}`);
      for (const beside of [false, true]) {
        let seconds;
        try {
          seconds = await s.run(beside);
        } finally {
          await endRun();
        }
        (results[name] ??= { alone: [], beside: [] })[beside ? 'beside' : 'alone'].push(seconds);
        console.log(`run ${run + 1}: ${name.padEnd(6)} ${beside ? 'beside' : 'alone '} ` +
          `${seconds.toFixed(2)} s`);
      }
    }
  }
} catch (e) {
  failed = true;
  console.error(`FAILED: ${e instanceof Failure ? e.message : e.stack}`);
} finally {
  await stop();
  fs.rmSync(dir, { recursive: true, force: true });
}

console.log();
console.log(`median of ${runs} run(s); seconds`);
console.log('| scenario | alone | beside a second reader | ratio beside/alone |');
console.log('|----------|------:|-----------------------:|-------------------:|');
const medians = {};
for (const [name, r] of Object.entries(results)) {
  if (!r.alone.length || !r.beside.length) continue;
  const alone = median(r.alone);
  const beside = median(r.beside);
  medians[name] = { what: scenarios[name].what, alone, beside };
  console.log(`| ${name.padEnd(8)} | ${alone.toFixed(2)} | ${beside.toFixed(2)} | ` +
    `${(beside / alone).toFixed(2)} (target: 1.20 or less) |`);
}
for (const [name, m] of Object.entries(medians)) console.log(`${name}: ${m.what}`);
if (jsonOut) fs.writeFileSync(jsonOut, JSON.stringify({ rate, runs, scenarios: medians }));
process.exit(failed ? 1 : 0);
