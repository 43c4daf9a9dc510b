// Every address a viewer reaches works in a real browser: Chromium (playwright-core) follows
// every link of every page, from the torrent list down, of a torrent whose names hold blanks,
// "+", "#", "%", "?", UTF-8 and markup, and opens the folder addresses the window builds (with
// and without a final slash). Each page answers 200; each file answers 200 with its own bytes;
// no name runs as script.
//   node tests/e2e/links_test.mjs build/kelvara
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { base, check, onPath, run, startHost, stopProcess } from './host.mjs';

const bin = path.resolve(process.argv[2] ?? 'build/kelvara');
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvara-links-'));
const name = 'Show <b>&\'';
const files = {
  'Season 1/e01 déjà vu+1.bin': 70_001,
  'Season 1/Extras #2/100% ?.txt': 1_000,
  'Season 1/Extras #2/deeper/x.bin': 5,
  'clip<img src=x onerror=alert(1)>.txt': 30,
  'a+b c.txt': 12,
};

let host = null;
let browser = null;

async function main() {
  const root = path.join(dir, 'src', name);
  const bytes = {};
  for (const [rel, length] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
    const b = Buffer.alloc(length);
    for (let i = 0; i < length; i++) b[i] = (i * 31 + rel.length) & 0xff;
    fs.writeFileSync(path.join(root, rel), b);
    bytes[rel] = b;
  }
  const torrent = path.join(dir, 'show.torrent');
  run('mktorrent', ['-l', '15', '-a', 'http://127.0.0.1:61001/announce', '-o', torrent, root],
    'mktorrent');
  const hex = run('/usr/bin/python3', ['-c',
    'import sys, libtorrent as lt; print(str(lt.torrent_info(sys.argv[1]).info_hash()))',
    torrent], 'info hash').trim();

  // Complete storage (the host's private folder in its TMPDIR): every piece verifies.
  const tmpdir = path.join(dir, 'tmp');
  const store = path.join(tmpdir, `kelvara-${process.geteuid()}`);
  fs.mkdirSync(store, { recursive: true, mode: 0o700 });
  fs.cpSync(path.join(dir, 'src'), store, { recursive: true });
  host = await startHost(bin, path.join(dir, 'host.log'), tmpdir, [torrent], [hex]);

  const browserPath = process.env.CHROMIUM ?? onPath('chromium');
  check(browserPath, 'no chromium on PATH (scripts/setup installs Debian\'s)');
  browser = await chromium.launch({
    executablePath: browserPath,
    args: ['--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-quic'],
  });
  const page = await browser.newPage();
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss().catch(() => {}); });

  // The addresses the window opens for the root and folder items, as open_item builds them
  // (raw text; the browser encodes), then everything linked from the torrent list.
  const item = (p) => `http://localhost:5700/${hex}/files/${p}`;
  const start = [`${base}/`, `${base}/${hex}/files`, item(name), item(`${name}/Season 1`),
    item(`${name}/Season 1/Extras #2`.replace('#', '%23')), item(`${name}/Season 1/`)];
  const queue = [...start];
  const seen = new Set();
  const got = {};  // file path -> bytes
  let pagesSeen = 0;
  while (queue.length) {
    const url = queue.shift();
    const key = new URL(url).href;
    if (seen.has(key)) continue;
    seen.add(key);
    // Asked from a page of the same origin, as the browser's own fetch (a file answer would
    // become a download if navigated to).
    const origin = new URL(url).origin;
    if (new URL(page.url() === 'about:blank' ? 'http://none' : page.url()).origin !== origin)
      await page.goto(`${origin}/`);
    const r = await page.evaluate(async (u) => {
      const a = await fetch(u, { headers: { Accept: 'text/html,*/*' } });
      return { status: a.status, type: a.headers.get('content-type') ?? '', url: a.url,
        body: Array.from(new Uint8Array(await a.arrayBuffer())) };
    }, url);
    const status = r.status;
    if (!r.type.startsWith('text/html')) {
      check(status === 200, `${url}: ${status}`);
      const rel = decodeURIComponent(new URL(r.url).pathname).split('/').slice(4).join('/');
      got[rel] = Buffer.from(r.body);
      continue;
    }
    const response = await page.goto(url);
    check(response.status() === status, `${url}: ${response.status()} in a page, ${status} fetched`);
    check(status === 200, `page ${url}: ${status}`);
    pagesSeen++;
    const hrefs = await page.$$eval('a', (as) => as.map((a) => a.href));
    check(hrefs.length > 0, `page ${url} has no link`);
    for (const href of hrefs) {
      check(href.startsWith(`${base}/`) || href.startsWith('http://localhost:5700/'),
        `${url} links outside: ${href}`);
      queue.push(href);
      // Every folder address also without its final slash, as a user may type it.
      if (href.endsWith('/') && href !== `${base}/`) queue.push(href.slice(0, -1));
    }
  }
  for (const [rel, b] of Object.entries(bytes)) {
    check(got[rel], `no link led to ${rel}; files reached: ${JSON.stringify(Object.keys(got))}`);
    check(Buffer.compare(got[rel], b) === 0, `${rel}: the bytes differ`);
  }
  check(dialogs.length === 0, `a name ran as script: ${JSON.stringify(dialogs)}`);
  console.log(`links: ${pagesSeen} pages and ${Object.keys(got).length} files reached ` +
    `through ${seen.size} addresses`);
}

let failed = false;
const watchdog = setTimeout(() => {
  console.error('FAIL: links took longer than 80 s');
  process.exit(1);
}, 80_000);
try {
  await main();
} catch (e) {
  failed = true;
  console.error(`FAIL: ${e.message}`);
} finally {
  if (browser) await browser.close().catch(() => {});
  if (host) await stopProcess(host, 'SIGTERM');
  clearTimeout(watchdog);
  if (!process.env.KELVARA_KEEP) fs.rmSync(dir, { recursive: true, force: true });
}
if (failed) process.exit(1);
console.log('links: ok');
