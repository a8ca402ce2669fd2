// What the browser tests share: checks, waiting, child processes, a device folder, a plain
// HTTP client, the page in Debian's Chromium.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, realpathSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import http from 'node:http';
import { chromium } from 'playwright-core';

export function options(need) {
  const opts = {};
  for (let i = 2; i < process.argv.length; i += 2) opts[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
  for (const name of need) {
    if (!opts[name]) {
      console.error(`usage: node ${process.argv[1]} ${need.map((n) => `--${n} X`).join(' ')} [--screenshots DIR]`);
      process.exit(2);
    }
  }
  return opts;
}

export const results = { passed: 0, failed: 0 };
export function check(ok, what) {
  if (ok) results.passed++;
  else {
    results.failed++;
    console.log(`FAIL: ${what}`);
  }
  return ok;
}
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export async function until(what, fn, timeout = 15000) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(50);
  }
  check(false, `${what} (within ${timeout} ms; last: ${last})`);
  return null;
}

// Until the page's connection line (what it says of trel) matches `pattern`.
export function untilConnection(page, what, pattern) {
  return until(what, async () => pattern.test(await page.locator('#connection').textContent()));
}

// A fresh device folder with its profile and files ({relative path: text}). Its frames come
// unpaced unless the profile names a display: every click waits for the game's next frame.
export function makeDevice(profile, files = {}) {
  const tmp = realpathSync(mkdtempSync(join(tmpdir(), 'trel-browser-')));
  const device = join(tmp, 'device');
  mkdirSync(device, { recursive: true });
  const unpaced = { display: { refresh_hz: 0 }, ...profile };
  writeFileSync(join(device, 'device.json'), JSON.stringify(unpaced, null, 2));
  for (const [path, text] of Object.entries(files)) writeFileSync(join(device, path), text);
  const env = { ...process.env, TREL_DEVICE: device, TREL_BUNDLE: join(tmp, 'bundle'), XDG_DATA_HOME: join(tmp, 'xdg') };
  mkdirSync(env.TREL_BUNDLE);
  return { tmp, device, env };
}

// What the device folder holds, file by file (sockets left out): to show nothing changed.
export function folderPrint(dir) {
  const out = {};
  const walk = (d, prefix) => {
    for (const name of readdirSync(d).sort()) {
      const full = join(d, name);
      const st = statSync(full);
      if (st.isDirectory()) walk(full, `${prefix}${name}/`);
      else if (st.isFile()) out[`${prefix}${name}`] = createHash('sha256').update(readFileSync(full)).digest('hex');
    }
  };
  walk(dir, '');
  return out;
}

export const children = [];
export function start(exe, args, env) {
  const child = spawn(exe, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  children.push(child);
  child.lines = [];
  child.errors = '';
  let partial = '';
  child.stdout.on('data', (d) => {
    partial += d;
    const parts = partial.split('\n');
    partial = parts.pop();
    child.lines.push(...parts);
  });
  child.stderr.on('data', (d) => { child.errors += d; });
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return child;
}

// trelctl with its exit status, standard output and standard error.
export function trelctlRun(exe, device, env, ...words) {
  const r = spawnSync(exe, ['--device', device, ...words], { env, encoding: 'utf8' });
  return { status: r.status, stdout: r.stdout, stderr: r.stderr };
}

// A plain HTTP request, with whatever headers the test wants (a browser would not send them).
export function raw(port, { method = 'GET', path = '/', headers = {}, body = null }) {
  return new Promise((resolve, reject) => {
    if (body !== null && !('Content-Length' in headers)) headers = { ...headers, 'Content-Length': Buffer.byteLength(body) };
    const req = http.request({ host: '127.0.0.1', port, method, path, headers, agent: false, setHost: !('Host' in headers) }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
    });
    req.on('error', reject);
    if (body !== null) req.write(body);
    req.end();
  });
}

// The first `count` events of the page's event stream (/api/events), each {id, event}; with
// `lastId` sent as Last-Event-ID, as a browser does when it takes a stream up again.
export function streamEvents(port, token, count, lastId = null) {
  return new Promise((resolve, reject) => {
    const headers = { Authorization: `Bearer ${token}` };
    if (lastId) headers['Last-Event-ID'] = lastId;
    const got = [];
    const req = http.request({ host: '127.0.0.1', port, path: '/api/events', headers, agent: false }, (res) => {
      let text = '';
      res.on('data', (d) => {
        text += d;
        let at;
        while ((at = text.indexOf('\n\n')) >= 0) {
          const block = text.slice(0, at);
          text = text.slice(at + 2);
          const id = /^id: (.*)$/m.exec(block);
          const data = /^data: (.*)$/m.exec(block);
          if (id && data) got.push({ id: id[1], event: JSON.parse(data[1]) });
          if (got.length >= count) {
            resolve(got);
            req.destroy();
            return;
          }
        }
      });
    });
    req.setTimeout(15000, () => req.destroy(new Error(`${got.length} of ${count} events in 15 s`)));
    req.on('error', (e) => (got.length >= count ? null : reject(e)));
    req.end();
  });
}

export const oneLineJsonError = (r) => {
  try {
    return !r.text.trim().includes('\n') && typeof JSON.parse(r.text).error === 'string';
  } catch {
    return false;
  }
};

// `trelctl inspect` on the device and a headless Chromium on its page.
export async function openInspector(trelctl, device, env, tmp) {
  const inspect = start(trelctl, ['--device', device, 'inspect'], env);
  const first = await until('trelctl inspect prints its URL', () => inspect.lines[0]);
  const match = /^inspector: (http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9a-f]{64}))$/.exec(first || '');
  if (!check(match, `first line is the URL: ${first}`)) throw new Error('no inspector');
  const [, url, portText, token] = match;
  const port = Number(portText);
  const browser = await chromium.launchPersistentContext(mkdtempSync(join(tmp, 'chromium-')), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 1280, height: 800 },
  });
  // As long as `until` waits: on a loaded machine a live page can take seconds to settle for
  // an action (a click waits until its target is visible and stable).
  browser.setDefaultTimeout(15000);
  browser.setDefaultNavigationTimeout(60000);
  const page = browser.pages()[0] || await browser.newPage();
  const consoleErrors = [];
  page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });
  page.on('pageerror', (e) => consoleErrors.push(String(e)));
  await page.goto(url);
  const origin = `http://127.0.0.1:${port}`;
  const post = (verb, args) => raw(port, {
    method: 'POST', path: '/api/verb',
    headers: { 'Content-Type': 'application/json', Origin: origin, Authorization: `Bearer ${token}` },
    body: JSON.stringify({ verb, args }),
  });
  return { inspect, browser, page, port, token, url, origin, consoleErrors, post };
}

// Every time the page shows says its clock: each <time> has a data-clock and stands in a
// .clock-scope of that clock that shows the clock's label, visibly. Checks at least `least`
// times, so that a page which shows none passes nothing.
export async function checkTimesLabelled(page, least, what) {
  const found = await page.evaluate(() => {
    const visible = (e) => !!(e.offsetWidth || e.offsetHeight || e.getClientRects().length);
    const out = { times: 0, bad: [] };
    for (const time of document.querySelectorAll('main time')) {
      if (!visible(time)) continue;
      out.times++;
      const which = time.dataset.clock;
      const scope = time.closest('.clock-scope');
      const labels = scope ? [...scope.querySelectorAll(`.clock-label[data-clock="${which}"]`)].filter(visible) : [];
      const panel = time.closest('section.panel');
      if (!which || !labels.length || !scope || !panel || !panel.contains(scope))
        out.bad.push(`${panel ? panel.id : '?'}: "${time.textContent}" (clock ${which || 'none'}, ${scope ? 'a scope' : 'no scope'}, ${labels.length} labels)`);
    }
    return out;
  });
  check(found.times >= least, `${what}: the page shows at least ${least} times (${found.times})`);
  check(found.bad.length === 0, `${what}: every time shown is labelled with its clock: ${found.bad.slice(0, 5).join('; ')}`);
}

// At this width no table cuts off its last columns: every table fits the box that holds it
// (its scrolling wrapper, else its panel), to the pixel. Checks at least `least` tables.
export async function checkTablesFit(page, least, what) {
  const found = await page.evaluate(() => {
    const out = { tables: 0, bad: [] };
    for (const table of document.querySelectorAll('main table')) {
      if (!table.offsetWidth) continue;
      out.tables++;
      const box = table.closest('.table-wrap') || table.closest('.panel-body');
      const over = box.classList.contains('table-wrap') ? box.scrollWidth - box.clientWidth
        : table.getBoundingClientRect().right - box.getBoundingClientRect().right;
      if (over > 1) out.bad.push(`${table.closest('section.panel').id} ${table.className}: ${over}px cut off`);
    }
    return out;
  });
  check(found.tables >= least, `${what}: at least ${least} tables shown (${found.tables})`);
  check(found.bad.length === 0, `${what}: no table is cut off at ${await page.evaluate(() => window.innerWidth)} pixels: ${found.bad.join('; ')}`);
}

// The timeline: its axis's labels never repeat, at the span shown and at spans from a second
// to days (the axis's own ticks, from its module); they do not overlap; it has its legend.
export async function checkTimeline(page, what) {
  const shown = await page.evaluate(() => [...document.querySelectorAll('#timeline .axis .tick')].map((t) => {
    const r = t.getBoundingClientRect();
    return { text: t.textContent, left: r.left, right: r.right };
  }));
  const texts = shown.map((t) => t.text);
  check(shown.length >= 2, `${what}: the timeline's axis has ticks: ${texts}`);
  check(new Set(texts).size === texts.length, `${what}: no axis label repeats: ${texts}`);
  check(shown.every((t, i) => i === 0 || shown[i - 1].right <= t.left), `${what}: the axis labels do not overlap`);
  const spans = await page.evaluate(async () => {
    const { ticks } = await import('/panels/timeline.js');
    const from = Date.UTC(2027, 0, 4, 20, 10, 47, 516);
    return [800, 1500, 2600, 5631, 61000, 7 * 60000, 3600000, 5 * 3600000, 3 * 86400000]
      .map((ms) => ({ ms, texts: ticks(from, from + ms).map((t) => t.text) }));
  });
  for (const { ms, texts: t } of spans)
    check(t.length >= 2 && t.length <= 6 && new Set(t).size === t.length, `${what}: over ${ms} ms the axis reads ${t}`);
  const legend = await page.getByRole('list', { name: 'Legend of the timeline' }).allTextContents();
  check(['done', 'pending', 'failed', 'a bar', 'a dot'].every((w) => legend.join(' ').includes(w)), `${what}: the timeline has its legend: ${legend}`);
  check((await page.locator('#timeline .axis-row .clock-label').textContent()) === 'wall clock', `${what}: the axis says its clock`);
}

// The end of a test that drove the page: on a failure, what the named panels, the page's
// console, the children and the game said; then everything closed and the verdict as the exit
// status (a test that checked nothing fails).
export async function finish({ session, trel, tmp, panels = [] }) {
  if (session && results.failed) {
    for (const id of panels) {
      const text = await session.page.locator(`#${id}`).textContent({ timeout: 1000 }).catch((e) => String(e));
      console.log(`--- the ${id} panel:\n${text.slice(0, 2000)}`);
    }
    console.log(`--- the page's console: ${session.consoleErrors.join(' | ')}`);
  }
  if (session) await session.browser.close().catch(() => {});
  for (const child of children) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  if (results.failed) for (const child of children) if (child.errors) console.log(`--- stderr of ${child.spawnfile}:\n${child.errors.slice(-3000)}`);
  if (results.failed && trel) console.log(`--- the game said:\n${trel.lines.join('\n')}`);
  rmSync(tmp, { recursive: true, force: true });
  console.log(`${results.passed} passed, ${results.failed} failed`);
  process.exit(results.failed === 0 && results.passed > 0 ? 0 : 1);
}
