// Keeps one watch page open in headless Chromium for bench/many_files: prints "open" once the
// page has fetched its first status.json, then, when stopped (SIGTERM), how many status.json
// answers it received and the largest in bytes.
//   node bench/watch_page_open.mjs URL
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const url = process.argv[2];
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvara-bench-watch-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: ['--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required'],
});
let fetches = 0;
let largest = 0;
let opened = false;
const page = context.pages()[0] ?? await context.newPage();
page.on('response', async (r) => {
  if (!r.url().includes('/status.json')) return;
  const body = await r.body().catch(() => Buffer.alloc(0));
  fetches += 1;
  largest = Math.max(largest, body.length);
  if (!opened) {
    opened = true;
    process.stdout.write('open\n');
  }
});
async function finish() {
  process.stdout.write(`status fetches ${fetches}, largest ${largest}\n`);
  await context.close().catch(() => {});
  fs.rmSync(profile, { recursive: true, force: true });
  process.exit(0);
}
process.on('SIGTERM', finish);
process.on('SIGINT', finish);
await page.goto(url);
setTimeout(() => {
  if (!opened) {
    process.stdout.write('no status.json within 30 s\n');
    finish();
  }
}, 30_000);
