// What the browser tests share: starting and stopping the host and helper programs, asking the
// host's torrent list, and watching a page's video element.
import { spawn, spawnSync } from 'node:child_process';
import dgram from 'node:dgram';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { StringDecoder } from 'node:string_decoder';

export const base = 'http://127.0.0.1:5700';
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A failure the test explains itself: its message is the report, without a stack.
export class Failure extends Error {}

export function check(ok, what) {
  if (!ok) throw new Failure(what);
}

// A loopback port above the ephemeral range, free for both TCP and UDP and not among TAKEN
// (the ports already handed out); SALT spreads the start of the search.
export async function freePort(taken = new Set(), salt = 0) {
  for (let port = 61000 + (process.pid * 7 + salt * 13) % 3000; port < 65000; port++) {
    if (taken.has(port)) continue;
    const tcp = await new Promise((resolve) => {
      const s = net.createServer();
      s.once('error', () => resolve(false));
      s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
    });
    if (!tcp) continue;
    const udp = await new Promise((resolve) => {
      const s = dgram.createSocket('udp4');
      s.once('error', () => { s.close(); resolve(false); });
      s.bind(port, '127.0.0.1', () => s.close(() => resolve(true)));
    });
    if (udp) return port;
  }
  throw new Failure('no free port');
}

// Whether a TCP connection to ADDRESS:PORT completes within half a second.
export function connects(port, address = '127.0.0.1') {
  return new Promise((resolve) => {
    const s = net.connect({ port, host: address, timeout: 500 });
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
    s.once('timeout', () => { s.destroy(); resolve(false); });
  });
}

// The seeds opentracker on 127.0.0.1:TRACKERPORT lists for the info hash HEX, from its scrape
// answer; 0 while it does not answer.
export async function trackerSeeds(trackerPort, hex) {
  const digest = hex.match(/../g).map((b) => `%${b}`).join('');
  try {
    const r = await fetch(`http://127.0.0.1:${trackerPort}/scrape?info_hash=${digest}`,
      { signal: AbortSignal.timeout(2000) });
    const m = /8:completei(\d+)e/.exec(Buffer.from(await r.arrayBuffer()).toString('latin1'));
    return m ? +m[1] : 0;
  } catch {
    return 0;
  }
}

export function onPath(name) {
  for (const d of (process.env.PATH ?? '').split(':')) {
    const p = path.join(d || '.', name);
    try {
      fs.accessSync(p, fs.constants.X_OK);
      return p;
    } catch {}
  }
  return null;
}

// Everything a log that a process is writing holds so far, read as it grows: each look reads
// only what was appended since the last one ('' while there is no such file). A file written
// anew (another inode, or shorter than what was read) is read from its start; a file truncated
// in place by this process is forgotten by forgetText first.
const texts = new Map();
export function readText(file) {
  let fd;
  try {
    fd = fs.openSync(file, 'r');
  } catch {
    return '';
  }
  try {
    const st = fs.fstatSync(fd);
    let t = texts.get(file);
    if (!t || t.dev !== st.dev || t.ino !== st.ino || st.size < t.size) {
      t = { dev: st.dev, ino: st.ino, size: 0, text: '', decoder: new StringDecoder('utf8') };
      texts.set(file, t);
    }
    if (st.size > t.size) {
      const grown = Buffer.alloc(st.size - t.size);
      const n = fs.readSync(fd, grown, 0, grown.length, t.size);
      t.size += n;
      t.text += t.decoder.write(grown.subarray(0, n));
    }
    return t.text;
  } finally {
    fs.closeSync(fd);
  }
}

export function forgetText(file) {
  texts.delete(file);
}

// Runs a program to its end (at most 60 s) and returns its standard output.
export function run(cmd, args, what) {
  const r = spawnSync(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], timeout: 60_000 });
  if (r.status !== 0)
    throw new Failure(`${what}: ${cmd} exit ${r.status ?? r.signal}: ${r.stderr?.toString()}`);
  return r.stdout.toString();
}

// The plain torrent list, or null when nothing answers.
export async function torrentList() {
  try {
    const r = await fetch(`${base}/`, { signal: AbortSignal.timeout(1000) });
    return await r.text();
  } catch {
    return null;
  }
}

// Starts `kelvara --headless SOURCES` with TMPDIR `tmpdir` (and `env` added to the
// environment), its standard output in `log` and its standard error in `log`.err, and waits
// (bounded) until its torrent list holds every one of `hashes`, so that another program on the
// port is never taken for this host.
export async function startHost(bin, log, tmpdir, sources, hashes, env = {}) {
  if (await torrentList() !== null)
    throw new Failure('127.0.0.1:5700 already answers: another host is running');
  const out = fs.openSync(log, 'w');
  const err = fs.openSync(`${log}.err`, 'w');
  forgetText(log);
  forgetText(`${log}.err`);
  const host = spawn(bin, ['--headless', ...sources], {
    env: { ...process.env, ...env, TMPDIR: tmpdir + '/' }, stdio: ['ignore', out, err] });
  fs.closeSync(out);
  fs.closeSync(err);
  host.exited = once(host, 'exit');
  for (let i = 0; i < 100; i++) {
    if (host.exitCode !== null) throw new Failure(`host exited at start: ${host.exitCode}`);
    if (readText(`${log}.err`).includes('bind() failed'))
      throw new Failure('the host could not bind 127.0.0.1:5700');
    const list = await torrentList();
    if (list !== null) {
      const lines = list.split('\n');
      for (const h of hashes)
        check(lines.includes(h), `127.0.0.1:5700 answers without ${h}: another host?`);
      return host;
    }
    await sleep(100);
  }
  await stopProcess(host);
  throw new Failure('127.0.0.1:5700 did not answer within 10 s');
}

// Starts a helper program with its output in `log`; `exited` resolves when it ends.
export function startProcess(cmd, args, log, options = {}) {
  const out = fs.openSync(log, 'w');
  forgetText(log);
  const p = spawn(cmd, args, { stdio: ['ignore', out, out], ...options });
  fs.closeSync(out);
  p.log = log;
  p.exited = once(p, 'exit');
  return p;
}

// `signal` (SIGTERM unless told), and SIGKILL when the program is still there after 5 s.
// Returns the exit code, or the signal that ended it.
export async function stopProcess(p, signal = 'SIGTERM') {
  if (p.exitCode !== null || p.signalCode !== null) return p.exitCode ?? p.signalCode;
  p.kill(signal);
  const t = setTimeout(() => p.kill('SIGKILL'), 5000);
  const [code, ended] = await p.exited;
  clearTimeout(t);
  return ended ?? code;
}

// The state of the page's (or media document's) video element.
export const videoState = (page) => page.evaluate(() => {
  const v = document.querySelector('video');
  const buffered = [];
  for (let i = 0; v && i < v.buffered.length; i++)
    buffered.push(`${v.buffered.start(i).toFixed(1)}-${v.buffered.end(i).toFixed(1)}`);
  return v && {
    time: v.currentTime, paused: v.paused, readyState: v.readyState, duration: v.duration,
    error: v.error && `${v.error.code} ${v.error.message}`, events: window.events ?? [],
    buffered: buffered.join(' '),
  };
});

// Waits (bounded) until the video has played past `time`, failing at once on a media error.
// `more` adds to the report of a timeout.
export async function waitPlayedPast(page, time, timeout, what, more = () => '') {
  try {
    await page.waitForFunction((t) => {
      const v = document.querySelector('video');
      return v && (v.error || (!v.paused && v.currentTime > t));
    }, time, { timeout, polling: 100 });
  } catch (e) {
    throw new Failure(`${what}: not past ${time} s within ${timeout / 1000} s: ` +
      JSON.stringify(await videoState(page)) + more());
  }
  const s = await videoState(page);
  check(!s.error, `${what}: media error ${s.error}`);
  return s;
}

// A page of our own holding the video, as a user's page would, that records the video element's
// events (name@time) in window.events.
export function videoPage(src) {
  return `<!DOCTYPE html>
<meta charset="utf-8">
<body style="margin:0;background:#222">
<video src="${src}" muted autoplay width="640" height="360"></video>
<script>
  window.events = [];
  const v = document.querySelector('video');
  for (const e of ['loadedmetadata', 'playing', 'waiting', 'stalled', 'seeking', 'seeked', 'error'])
    v.addEventListener(e, () => window.events.push(e + '@' + v.currentTime.toFixed(2)));
</script>
</body>`;
}
