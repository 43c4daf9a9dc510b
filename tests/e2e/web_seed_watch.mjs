// Watching a video whose only source is a web seed: nginx serves the file at 600 KB/s a
// connection, so that it takes about half a minute; Kelvara (no tracker answers, no DHT) opens
// the torrent with an empty TMPDIR, and Chromium plays the file's address while most of it is
// still missing. status.json shows the web seed fetching, then the file arrives byte for byte.
//   node tests/e2e/web_seed_watch.mjs build/kelvara
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import {
  base, check, connects, Failure, freePort, onPath, run, sleep, startHost, startProcess,
  stopProcess, videoPage, waitPlayedPast,
} from './host.mjs';

const bin = path.resolve(process.argv[2] ?? 'build/kelvara');
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvara-web-seed-'));
fs.chmodSync(dir, 0o755);  // nginx's worker runs as another user
const www = path.join(dir, 'www');
fs.mkdirSync(www, { mode: 0o755 });
const processes = [];
let context = null;

async function waitFor(condition, ms, what) {
  const limit = Date.now() + ms;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > limit) throw new Failure(`timed out after ${ms / 1000} s waiting for ${what}`);
    await sleep(200);
  }
}

async function status(hex) {
  try {
    const r = await fetch(`${base}/${hex}/status.json`, { signal: AbortSignal.timeout(2000) });
    return await r.json();
  } catch {
    return null;
  }
}

async function main() {
  const video = path.join(www, 'clip.mp4');
  // H.264 + AAC, moov first, 30 s at about 3 Mbit/s: 11 MB.
  run('ffmpeg', ['-nostdin', '-loglevel', 'error', '-f', 'lavfi', '-i',
    'testsrc=duration=30:size=640x360:rate=25', '-f', 'lavfi', '-i', 'sine=duration=30',
    '-c:v', 'libx264', '-threads', '1', '-preset', 'veryfast', '-b:v', '3000k',
    '-minrate', '3000k', '-maxrate', '3000k', '-bufsize', '3000k', '-x264-params', 'nal-hrd=cbr',
    '-pix_fmt', 'yuv420p',
    '-c:a', 'aac', '-movflags', '+faststart', '-y', video], 'ffmpeg');
  fs.chmodSync(video, 0o644);
  const port = await freePort();
  const ngx = path.join(dir, 'nginx');
  fs.mkdirSync(ngx);
  fs.writeFileSync(path.join(dir, 'nginx.conf'), `daemon off;
worker_processes 1;
pid ${ngx}/nginx.pid;
error_log ${ngx}/error.log warn;
events { worker_connections 64; }
http {
  access_log ${ngx}/access.log;
  default_type application/octet-stream;
  client_body_temp_path ${ngx}/body;
  proxy_temp_path ${ngx}/proxy;
  fastcgi_temp_path ${ngx}/fastcgi;
  uwsgi_temp_path ${ngx}/uwsgi;
  scgi_temp_path ${ngx}/scgi;
  server { listen 127.0.0.1:${port}; location / { root ${www}; limit_rate 600k; } }
}
`);
  const nginx = startProcess('nginx', ['-p', ngx, '-c', path.join(dir, 'nginx.conf'), '-e',
    path.join(ngx, 'error.log')], path.join(dir, 'nginx.log'));
  processes.push(nginx);
  await waitFor(() => connects(port), 5000, 'nginx');

  const seedUrl = `http://127.0.0.1:${port}/clip.mp4`;
  const torrent = path.join(dir, 'clip.torrent');
  // A tracker nobody runs: the web seed is the only source.
  run('mktorrent', ['-l', '18', '-a', 'http://127.0.0.1:9/announce', '-w', seedUrl, '-o', torrent,
    video], 'mktorrent');
  const hex = run('/usr/bin/python3', ['-c',
    'import sys, libtorrent as lt; print(str(lt.torrent_info(sys.argv[1]).info_hash()))',
    torrent], 'info hash').trim();
  const tmp = path.join(dir, 'tmp');
  fs.mkdirSync(tmp);
  const host = await startHost(bin, path.join(dir, 'host.log'), tmp, [torrent], [hex],
    { KELVARA_DHT: 'off' });
  processes.push(host);

  const browserPath = process.env.CHROMIUM ?? onPath('chromium');
  check(browserPath, 'no chromium on PATH (scripts/setup installs Debian\'s)');
  context = await chromium.launchPersistentContext(path.join(dir, 'profile'), {
    executablePath: browserPath, headless: true,
    args: ['--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--autoplay-policy=no-user-gesture-required'],
  });
  const page = context.pages()[0] ?? await context.newPage();
  await page.setContent(videoPage(`http://localhost:5700/${hex}/files/clip.mp4`));
  const s = await waitPlayedPast(page, 1.0, 30_000, 'playback from the web seed');
  const now = await status(hex);
  console.log(`playing at ${s.time.toFixed(2)} s with ${now.pieces_have}/${now.piece_count} ` +
    `pieces; web seeds ${JSON.stringify(now.web_seeds)}`);
  check(now.pieces_have < now.piece_count / 2,
    `playback started only with ${now.pieces_have}/${now.piece_count} pieces`);
  check(now.web_seeds?.[0]?.url === seedUrl && now.web_seeds[0].downloaded > 0 &&
    now.peers === 0, `status.json: peers ${now.peers}, web seeds ${JSON.stringify(now.web_seeds)}`);
  await waitPlayedPast(page, 4.0, 30_000, 'playing on');
  const stored = path.join(tmp, `kelvara-${process.getuid()}`, 'clip.mp4');
  const same = () => fs.existsSync(stored) &&
    Buffer.compare(fs.readFileSync(stored), fs.readFileSync(video)) === 0;
  await waitFor(same, 60_000, 'the whole file, byte for byte');
  console.log('web seed watch: ok');
}

let code = 0;
try {
  await main();
} catch (e) {
  console.log(`web seed watch: FAILED: ${e.message}`);
  code = 1;
} finally {
  if (context) await context.close().catch(() => {});
  for (const p of processes.reverse()) await stopProcess(p);
  if (code === 0) fs.rmSync(dir, { recursive: true, force: true });
  else console.log(`kept ${dir}`);
}
process.exit(code);
