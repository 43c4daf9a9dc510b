// A web page of another origin that posts to Kelvara's HTTP server, the way any site the user
// visits could: three fetch(..., {method: 'POST', mode: 'no-cors'}) with bodies, in Chromium
// (playwright-core). The page stays open for SECONDS, then the browser closes.
//   node post_page.mjs PORT SECONDS
import http from 'node:http';
import { chromium } from 'playwright-core';
import { onPath } from '../e2e/host.mjs';

const [port, seconds] = process.argv.slice(2).map(Number);
const page = `<!DOCTYPE html><title>elsewhere</title><script>
  window.results = [];
  for (let i = 0; i < 3; i++)
    fetch('http://127.0.0.1:5700/', { method: 'POST', mode: 'no-cors', body: 'x'.repeat(100000) })
      .then(() => results.push('answered'), (e) => results.push('failed: ' + e.message));
</script>`;
const server = http.createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/html' });
  res.end(page);
}).listen(port, '127.0.0.1');

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM ?? onPath('chromium'),
  args: ['--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--disable-quic'],
});
try {
  const p = await browser.newPage();
  await p.goto(`http://127.0.0.1:${port}/`);
  console.log('posted');
  await p.waitForTimeout(seconds * 1000);
  console.log(`results: ${JSON.stringify(await p.evaluate(() => window.results))}`);
} finally {
  await browser.close();
  server.close();
}
