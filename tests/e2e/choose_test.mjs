// Choosing a file from its watch page in a real browser: Kelvara runs a two-file torrent with
// only the first file chosen (--select 0, no peer needed); the second file's watch page says it
// is not chosen, and its button makes it wanted (status.json), while a page of another origin
// that posts the same address (as any site the user visits could) is refused and changes
// nothing.
//   node tests/e2e/choose_test.mjs build/kelvara
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import {
  base, check, Failure, freePort, onPath, run, sleep, startHost, stopProcess,
} from './host.mjs';

const bin = path.resolve(process.argv[2] ?? 'build/kelvara');
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvara-choose-'));
let host = null;
let browser = null;
let elsewhere = null;

async function wanted(hex) {
  const r = await fetch(`${base}/${hex}/status.json?files=1`);
  return (await r.json()).files.map((f) => f.wanted);
}

try {
  const src = path.join(dir, 'Pack');
  fs.mkdirSync(src);
  fs.writeFileSync(path.join(src, 'E1.mp4'), Buffer.alloc(70_000, 1));
  fs.writeFileSync(path.join(src, 'E2.mp4'), Buffer.alloc(90_000, 2));
  const torrent = path.join(dir, 'Pack.torrent');
  run('mktorrent', ['-l', '15', '-a', 'http://127.0.0.1:1/announce', '-o', torrent, src],
    'mktorrent');
  const hex = run('/usr/bin/python3', ['-c', 'import sys, libtorrent as lt\n' +
    'print(lt.torrent_info(sys.argv[1]).info_hash())', torrent], 'info hash').trim();
  fs.mkdirSync(path.join(dir, 'tmp'));
  host = await startHost(bin, path.join(dir, 'host.log'), path.join(dir, 'tmp'),
    ['--select', '0', torrent], [hex], { KELVARA_DHT: 'off' });
  check(JSON.stringify(await wanted(hex)) === '[true,false]', 'only E1 chosen at the start');

  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM ?? onPath('chromium'),
    args: ['--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-quic'],
  });
  // Another origin posts the address, with and without CORS: the server refuses both.
  const port = await freePort();
  const page = `<!DOCTYPE html><title>elsewhere</title><script>
    window.results = [];
    for (const mode of ['no-cors', 'cors'])
      fetch('${base}/${hex}/choose/1', { method: 'POST', mode })
        .then((r) => results.push(mode + ' ' + r.status), (e) => results.push(mode + ' failed'));
  </script>`;
  elsewhere = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(page);
  }).listen(port, '127.0.0.1');
  const other = await browser.newPage();
  await other.goto(`http://127.0.0.1:${port}/`);
  for (let i = 0; i < 50 && (await other.evaluate(() => window.results.length)) < 2; i++)
    await sleep(100);
  console.log(`another origin's posts: ${JSON.stringify(await other.evaluate(() => results))}`);
  check(JSON.stringify(await wanted(hex)) === '[true,false]', 'another origin chose nothing');
  check(fs.readFileSync(path.join(dir, 'host.log.err'), 'utf8')
    .includes('refused a choice from another page'), 'the refusal told on the error stream');

  // The watch page of E2 offers it; its button chooses it.
  const watch = await browser.newPage();
  await watch.goto(`${base}/${hex}/watch/E2.mp4`);
  const said = await watch.textContent('#choice');
  check(said.includes('This file is not chosen'), `the page says so: ${said}`);
  await watch.click('#choose');
  await watch.waitForFunction(
    () => document.getElementById('choice').textContent.startsWith('Chosen'), null,
    { timeout: 10_000 });
  check(JSON.stringify(await wanted(hex)) === '[true,true]', 'E2 chosen by its page');
  const index = await (await fetch(`${base}/watch`)).text();
  check(!index.includes('not chosen'), 'the index marks nothing once both are chosen');
  console.log('choose: ok');
} catch (e) {
  console.log(`choose: FAILED: ${e instanceof Failure ? e.message : e.stack}`);
  process.exitCode = 1;
} finally {
  if (browser) await browser.close();
  if (elsewhere) elsewhere.close();
  if (host) await stopProcess(host);
  fs.rmSync(dir, { recursive: true, force: true });
}
