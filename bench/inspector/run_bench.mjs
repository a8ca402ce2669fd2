// The inspector's latency: an event's time from the game to the page's DOM. A game at 60
// frames a second makes requests; `trelctl inspect` serves the page in the system's Chromium;
// a MutationObserver in the page takes, for each row of the Requests panel that an event
// adds or changes, the wall clock minus the event's own time (trel stamps it when the piece
// publishes it). Prints the median and the 95th percentile.
//
// usage: node run_bench.mjs --trel T --trelctl T --game DIR [--seconds N]
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync, realpathSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import net from 'node:net';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, '..', '..', 'tests', 'browser', 'package.json'));
const { chromium } = require('playwright-core');

const opts = { seconds: '20' };
for (let i = 2; i < process.argv.length; i += 2) opts[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];

const closedPort = await new Promise((resolve) => {
  const s = net.createServer().listen(0, '127.0.0.1', () => {
    const { port } = s.address();
    s.close(() => resolve(port));
  });
});
const tmp = realpathSync(mkdtempSync(join(tmpdir(), 'trel-bench-inspector-')));
const device = join(tmp, 'device');
mkdirSync(device);
mkdirSync(join(tmp, 'bundle'));
writeFileSync(join(device, 'device.json'), '{}');
const env = { ...process.env, TREL_DEVICE: device, TREL_BUNDLE: join(tmp, 'bundle'),
  XDG_DATA_HOME: join(tmp, 'xdg'), BENCH_CLOSED_PORT: String(closedPort) };

function start(exe, args) {
  const child = spawn(exe, args, { env, stdio: ['ignore', 'pipe', 'ignore'] });
  child.lines = [];
  let partial = '';
  child.stdout.on('data', (d) => {
    partial += d;
    const parts = partial.split('\n');
    partial = parts.pop();
    child.lines.push(...parts);
  });
  return child;
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(fn, timeout = 20000) {
  for (const end = Date.now() + timeout; Date.now() < end; await sleep(50)) if (await fn()) return true;
  throw new Error('timed out');
}

const trel = start(opts.trel, [opts.game]);
const inspect = start(opts.trelctl, ['--device', device, 'inspect']);
let browser;
try {
  await until(() => trel.lines.includes('ready') && inspect.lines.length > 0);
  const url = inspect.lines[0].replace(/^inspector: /, '');
  browser = await chromium.launchPersistentContext(mkdtempSync(join(tmp, 'chromium-')), {
    executablePath: '/usr/bin/chromium', headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 1280, height: 800 },
  });
  const page = browser.pages()[0] || await browser.newPage();
  await page.goto(url);
  await until(async () => /^Live/.test(await page.locator('#connection').textContent()));
  await page.evaluate(() => {
    window.benchLatencies = [];
    const seen = new WeakMap();
    new MutationObserver(() => {
      const now = Date.now();
      for (const tr of document.querySelectorAll('#requests tbody tr[data-time]')) {
        const t = tr.dataset.time;
        if (seen.get(tr) === t) continue;
        seen.set(tr, t);
        window.benchLatencies.push(now - Number(t) * 1000);
      }
    }).observe(document.querySelector('#requests tbody'), { childList: true, subtree: true, attributes: true, attributeFilter: ['data-time'] });
  });
  await sleep(Number(opts.seconds) * 1000);
  const samples = (await page.evaluate(() => window.benchLatencies)).sort((a, b) => a - b);
  const at = (q) => samples[Math.min(samples.length - 1, Math.floor(q * samples.length))];
  console.log(`events measured: ${samples.length} in ${opts.seconds} s`);
  console.log(`game to page DOM: median ${at(0.5).toFixed(1)} ms, 95th percentile ${at(0.95).toFixed(1)} ms, max ${samples[samples.length - 1].toFixed(1)} ms`);
  execFileSync(opts.trelctl, ['--device', device, 'openurl', 'https://bench.example/quit'], { env });
} finally {
  if (browser) await browser.close();
  for (const c of [trel, inspect]) if (c.exitCode === null) c.kill('SIGINT');
  await sleep(300);
  rmSync(tmp, { recursive: true, force: true });
}
