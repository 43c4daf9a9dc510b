// A small swarm for the browser tests and benchmarks that watch a video while it downloads: the
// test video, its torrent, an opentracker of the run's own and rate-limited libtorrent seeders
// (tests/swarm/seeder.py), all on loopback. Every program started is recorded in `processes`
// of the swarm, which stops them by their ids.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  connects, Failure, freePort, readText, run, sleep, startProcess, stopProcess, trackerSeeds,
} from './host.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const seederScript = path.join(here, '..', 'swarm', 'seeder.py');
export const python = '/usr/bin/python3';
export const pieceLog = 18;  // 256 KiB pieces

// The test video: H.264 + AAC, moov atom first, about 3 Mbit/s at a constant bit rate (23 MB,
// the same bytes on every machine), 60 s.
export function makeVideo(out, source = 'testsrc') {
  run('ffmpeg', ['-nostdin', '-loglevel', 'error', '-f', 'lavfi', '-i',
    `${source}=duration=60:size=640x360:rate=25`, '-f', 'lavfi', '-i', 'sine=duration=60',
    '-c:v', 'libx264', '-threads', '1', '-preset', 'veryfast', '-b:v', '3000k',
    '-minrate', '3000k', '-maxrate', '3000k', '-bufsize', '3000k', '-x264-params', 'nal-hrd=cbr',
    '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-movflags', '+faststart', '-y', out], 'ffmpeg');
}

// A plain v1 torrent of `source` announcing to the tracker; returns its info hash in hex.
export function makeTorrent(source, out, trackerPort) {
  run('mktorrent', ['-d', '-l', String(pieceLog), '-a', `http://127.0.0.1:${trackerPort}/announce`,
    '-o', out, source], 'mktorrent');
  return run(python, ['-c',
    'import sys, libtorrent as lt; print(str(lt.torrent_info(sys.argv[1]).info_hash()))', out],
  'info hash').trim();
}

// Waits (bounded) for `condition` (sync or async) to give a true value, and returns it.
export async function waitFor(condition, ms, what, poll = 100) {
  const limit = Date.now() + ms;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > limit) throw new Failure(`timed out after ${ms / 1000} s waiting for ${what}`);
    await sleep(poll);
  }
}

export class Swarm {
  // `dir`: the run's folder, for the logs and the tracker's files.
  constructor(dir) {
    this.dir = dir;
    this.processes = [];
  }

  start(cmd, args, log, options = {}) {
    const p = startProcess(cmd, args, path.join(this.dir, log), options);
    this.processes.push(p);
    return p;
  }

  // A loopback port above the ephemeral range, free for both TCP and UDP.
  freePort() {
    return freePort(new Set(this.processes.map((p) => p.port)), this.processes.length);
  }

  async startTracker(port, hashes) {
    const tdir = path.join(this.dir, 'tracker');
    fs.rmSync(tdir, { recursive: true, force: true });
    fs.mkdirSync(tdir, { recursive: true });
    fs.writeFileSync(path.join(tdir, 'whitelist'), hashes.map((h) => h + '\n').join(''));
    // The address must come before the ports, or it listens on every interface.
    const p = this.start('opentracker', ['-i', '127.0.0.1', '-p', String(port), '-P', String(port),
      '-d', tdir, '-u', 'nobody', '-w', 'whitelist'], 'tracker.log', { cwd: tdir });
    p.port = port;
    await waitFor(() => connects(port), 5000, 'the tracker');
    return p;
  }

  // A seeder at `rate` bytes a second; returns once the tracker lists it, so that the host finds
  // it in its first announce.
  async startSeeder(torrent, save, trackerPort, hex, rate, address = '127.0.0.11') {
    const port = await this.freePort();
    const p = this.start(python, [seederScript, torrent, save, address, String(port),
      '--rate', String(rate), '--seconds', '300'], `seeder-${address}.log`);
    p.port = port;
    await waitFor(() => readText(p.log).includes('ready'), 15_000, 'the seeder');
    await waitFor(async () => await trackerSeeds(trackerPort, hex) > 0, 10_000,
      'the seeder\'s announce');
    return p;
  }

  async stopAll() {
    for (const p of this.processes.reverse()) await stopProcess(p);
    this.processes = [];
  }
}
