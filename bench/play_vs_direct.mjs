#!/usr/bin/env node
// The play address against the file's own address, and a conversion's speed.
//
//   first frame  one torrent holds the 60 s test video twice (tests/e2e/swarm.mjs): clip.mp4
//                (H.264 + AAC) and clip.mkv (the same H.264, its sound as AC-3), from one
//                libtorrent seeder at --rate bytes a second (default 1 MB/s). Each run starts
//                tracker, seeder and host anew on an empty TMPDIR and opens the file's watch page
//                in Chromium: the .mp4 plays from its own address, the .mkv through the play
//                address (ffmpeg converting its sound). Figure: from starting the host to the
//                page's first decoded video frame; median of --runs (default 3) each.
//                Target: the .mkv within 1.3 times the .mp4.
//   HEVC speed   a 720p HEVC + AAC Matroska file of --hevc-seconds (default 30) in complete
//                storage; the host runs on CPUs 0 and 1 (its ffmpeg with them) and curl reads
//                the whole play address. Figure: the file's duration over the conversion's wall
//                time (target: 1.0 or more, real time).
//                --hevc-noise adds grain to the picture (temporal noise): far harder to encode.
//   bench/play_vs_direct.mjs [--runs N] [--rate B/S] [--hevc-seconds S] [--hevc-noise]
//                            [--only first,hevc] [--json FILE] [--dry-run]
// KELVARA_BIN names a built host (default: build/kelvara); 127.0.0.1:5700 must be free.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { base, Failure, onPath, run, startHost, stopProcess } from '../tests/e2e/host.mjs';
import { makeTorrent, makeVideo, python, seederScript, Swarm, waitFor } from '../tests/e2e/swarm.mjs';

const top = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const runs = +option('--runs', 3);
const rate = +option('--rate', 1_000_000);
const hevcSeconds = +option('--hevc-seconds', 30);
const jsonOut = option('--json', null);
const hevcNoise = args.includes('--hevc-noise');
const only = option('--only', 'first,hevc').split(',');
const bin = path.resolve(process.env.KELVARA_BIN ?? path.join(top, 'build', 'kelvara'));

if (args.includes('--dry-run')) {
  const missing = [];
  for (const tool of ['opentracker', 'mktorrent', 'ffmpeg', 'ffprobe', 'curl', 'taskset'])
    if (!onPath(tool)) missing.push(tool);
  for (const file of [bin, python, seederScript])
    if (!fs.existsSync(file)) missing.push(file);
  if (!(process.env.CHROMIUM ?? onPath('chromium'))) missing.push('chromium');
  await import('playwright-core');
  if (missing.length) {
    console.error(`play_vs_direct: dry run: cannot start: ${missing.join('; ')}`);
    process.exit(1);
  }
  console.error('play_vs_direct: dry run: ok');
  process.exit(0);
}

const { chromium } = await import('playwright-core');
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvara-play-bench-'));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
let host = null;
let swarm = null;
let context = null;

async function cleanup() {
  if (context) await context.close().catch(() => {});
  context = null;
  if (host) await stopProcess(host);
  host = null;
  if (swarm) await swarm.stopAll();
}

async function firstFrames() {
  const src = path.join(dir, 'src', 'pair');
  fs.mkdirSync(src, { recursive: true });
  makeVideo(path.join(src, 'clip.mp4'));
  run('ffmpeg', ['-nostdin', '-loglevel', 'error', '-i', path.join(src, 'clip.mp4'), '-c:v', 'copy',
    '-c:a', 'ac3', '-y', path.join(src, 'clip.mkv')], 'ffmpeg');
  swarm = new Swarm(dir);
  const trackerPort = await swarm.freePort();
  const torrent = path.join(dir, 'pair.torrent');
  const hex = makeTorrent(src, torrent, trackerPort);
  context = await chromium.launchPersistentContext(path.join(dir, 'profile'), {
    executablePath: process.env.CHROMIUM ?? onPath('chromium'), headless: true,
    args: ['--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required'],
  });
  const page = context.pages()[0] ?? await context.newPage();
  const times = { mp4: [], mkv: [] };
  for (let r = 0; r < runs; r++) {
    for (const kind of ['mp4', 'mkv']) {
      swarm = new Swarm(dir);
      await swarm.startTracker(trackerPort, [hex]);
      await swarm.startSeeder(torrent, path.join(dir, 'src'), trackerPort, hex, rate);
      const tmp = path.join(dir, `tmp-${kind}-${r}`);
      fs.mkdirSync(tmp);
      const t0 = Date.now();
      host = await startHost(bin, path.join(dir, `host-${kind}-${r}.log`), tmp, [torrent], [hex]);
      await page.goto(`${base}/${hex}/watch/clip.${kind}`);
      await page.waitForFunction(() => {
        const v = document.getElementById('player');
        if (v.error) return true;
        return v.getVideoPlaybackQuality().totalVideoFrames > 0;
      }, null, { timeout: 60_000, polling: 10 });
      const seconds = (Date.now() - t0) / 1000;
      const error = await page.evaluate(() => document.getElementById('player').error?.message);
      if (error) throw new Failure(`clip.${kind}: media error ${error}`);
      times[kind].push(seconds);
      console.error(`play_vs_direct: clip.${kind} run ${r + 1}: first frame ${seconds.toFixed(2)} s`);
      await page.goto('about:blank');
      await stopProcess(host);
      host = null;
      await swarm.stopAll();
    }
  }
  await context.close();
  context = null;
  return { runs, rate, mp4: times.mp4, mkv: times.mkv, mp4_median: median(times.mp4),
    mkv_median: median(times.mkv) };
}

async function hevcSpeed() {
  const src = path.join(dir, 'hevc.mkv');
  run('ffmpeg', ['-nostdin', '-loglevel', 'error', '-f', 'lavfi', '-i',
    `testsrc2=duration=${hevcSeconds}:size=1280x720:rate=25${hevcNoise ? ',noise=alls=12:allf=t' : ''}`,
    '-f', 'lavfi', '-i',
    `sine=duration=${hevcSeconds}`, '-c:v', 'libx265', '-preset', 'ultrafast', '-b:v', '2500k',
    '-x265-params', 'log-level=error', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-y', src], 'ffmpeg');
  run('mktorrent', ['-d', '-l', '18', '-a', 'http://127.0.0.1:61001/announce', '-o',
    path.join(dir, 'hevc.torrent'), src], 'mktorrent');
  const hex = run(python, ['-c',
    'import sys, libtorrent as lt; print(str(lt.torrent_info(sys.argv[1]).info_hash()))',
    path.join(dir, 'hevc.torrent')], 'info hash').trim();
  const tmp = path.join(dir, 'tmp-hevc');
  const store = path.join(tmp, `kelvara-${os.userInfo().uid}`);
  fs.mkdirSync(store, { recursive: true, mode: 0o700 });
  fs.chmodSync(tmp, 0o700);
  fs.copyFileSync(src, path.join(store, 'hevc.mkv'));
  // The host and every child of it on CPUs 0 and 1.
  const wrapper = path.join(dir, 'kelvara-on-two');
  fs.writeFileSync(wrapper, `#!/bin/sh\nexec taskset -c 0,1 ${bin} "$@"\n`, { mode: 0o755 });
  host = await startHost(wrapper, path.join(dir, 'host-hevc.log'), tmp,
    [path.join(dir, 'hevc.torrent')], [hex]);
  await waitFor(async () => {
    const s = await (await fetch(`${base}/${hex}/status.json`)).json();
    return s.pieces_have === s.piece_count;
  }, 60_000, 'the stored HEVC file to be verified');
  const probe = await (await fetch(`${base}/${hex}/probe/0`)).json();
  const t0 = Date.now();
  const out = path.join(dir, 'hevc-converted.mp4');
  await new Promise((resolve, reject) => {
    const c = spawn('curl', ['-s', '--max-time', '600', '-o', out, `${base}/${hex}/play/hevc.mkv`]);
    c.on('exit', (code) => (code === 0 ? resolve() : reject(new Failure(`curl exit ${code}`))));
  });
  const elapsed = (Date.now() - t0) / 1000;
  const converted = parseFloat(run('ffprobe', ['-v', 'error', '-show_entries', 'format=duration',
    '-of', 'csv=p=0', out], 'ffprobe'));
  await stopProcess(host);
  host = null;
  return { seconds: probe.duration, converted, elapsed, speed: probe.duration / elapsed,
    says: probe.says };
}

let failed = false;
const result = {};
try {
  if (only.includes('first')) {
    result.first_frame = await firstFrames();
    console.error(`play_vs_direct: first frame: .mp4 ${result.first_frame.mp4_median.toFixed(2)} ` +
      `s, .mkv through the play address ${result.first_frame.mkv_median.toFixed(2)} s (medians)`);
  }
  if (only.includes('hevc')) {
    result.hevc = await hevcSpeed();
    console.error(`play_vs_direct: 720p HEVC${hevcNoise ? ' with grain' : ''}: ` +
      `${result.hevc.seconds} s converted in ${result.hevc.elapsed.toFixed(1)} s on CPUs 0,1: ` +
      `${result.hevc.speed.toFixed(2)}x real time`);
  }
  console.log(JSON.stringify(result));
  if (jsonOut) fs.writeFileSync(jsonOut, JSON.stringify(result));
} catch (e) {
  failed = true;
  console.error(`play_vs_direct: FAIL: ${e instanceof Failure ? e.message : e.stack}`);
} finally {
  await cleanup();
  fs.rmSync(dir, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
