// The device inspector in a real browser (the system's Chromium, driven by playwright-core):
// a test game runs under trel, `trelctl inspect` serves the page, and the test uses the page
// as a person would: it answers a screen the profile leaves manual, opens a link, follows the
// log and the requests, sees trel go and come back, and checks the server's refusals with a
// plain HTTP client. It saves a screenshot of the page at 1280×800.
//
// usage: node inspector.test.mjs --trel T --trelctl T --game DIR --source DIR [--screenshot F]
import { execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, rmSync, realpathSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import http from 'node:http';
import {
  options, results, check, sleep, until, children, start as startChild, raw, oneLineJsonError,
  openInspector, streamEvents, checkTimesLabelled, checkTablesFit,
} from './harness.mjs';

const opts = options(['trel', 'trelctl', 'game', 'source']);

const tmp = realpathSync(mkdtempSync(join(tmpdir(), 'trel-browser-')));
const device = join(tmp, 'device');
mkdirSync(join(device, 'Library', 'Preferences'), { recursive: true });
writeFileSync(join(device, 'device.json'), JSON.stringify({
  model: 'iPhone15,2', locale: 'en_GB',
  screens: { 'consent-form': { button: 'manual' } },
}, null, 2));
writeFileSync(join(device, 'Library', 'Preferences', 'trel.plist'), `<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>best_score</key><integer>4200</integer>
<key>player</key><dict><key>name</key><string>Ada</string><key>level</key><integer>7</integer></dict>
</dict></plist>
`);
const env = {
  ...process.env, TREL_DEVICE: device, TREL_BUNDLE: join(tmp, 'bundle'),
  XDG_DATA_HOME: join(tmp, 'xdg'),
};
mkdirSync(env.TREL_BUNDLE);

const start = (exe, args) => startChild(exe, args, env);
const trelctl = (...words) => execFileSync(opts.trelctl, ['--device', device, ...words], { env, encoding: 'utf8' });
const startTrel = () => start(opts.trel, [opts.game]);
const gameSaid = (trel, text) => until(`the game says "${text}"`, () => trel.lines.find((l) => l.includes(text)));

let browser;
try {
  // ---- trelctl inspect, before any trel runs -------------------------------------------------
  const opened = await openInspector(opts.trelctl, device, env, tmp);
  const { inspect, page, port, token, url, origin, consoleErrors } = opened;
  browser = opened.browser;
  check(!new URL(page.url()).searchParams.has('token'), 'the token leaves the address bar');

  // No trel: the page says so and shows the folder.
  const connection = page.locator('#connection');
  await until('the page says no trel runs', async () => /No trel is running/.test(await connection.textContent()));
  const devicePanel = page.getByRole('region', { name: 'Device' });
  await until('the Device panel lists device.json', async () => (await devicePanel.locator('.files li').allTextContents()).includes('device.json'));
  await until('the Device panel shows the model', async () => (await devicePanel.locator('.facts').textContent()).includes('iPhone15,2'));
  await until('the Device panel shows the saved user defaults', async () => (await devicePanel.locator('.tree').first().textContent()).includes('Ada'));
  for (const name of ['Screen', 'Requests', 'Log', 'Links', 'Device']) {
    check(await page.getByRole('region', { name }).getByRole('heading', { name, level: 2 }).count() === 1, `a landmark with the heading ${name}`);
  }
  check(await page.getByRole('main').count() === 1, 'the page has a main landmark');

  // ---- trel starts: the page goes live by itself --------------------------------------------
  let trel = startTrel();
  await until('the page goes live', async () => /^Live/.test(await connection.textContent()));
  const formLine = await gameSaid(trel, 'game: consent form requested');
  const formId = formLine && formLine.split(' ').pop();
  const dialog = page.getByRole('dialog', { name: 'We value your privacy' });
  await until('the screen dialog shows, named by its title', async () => await dialog.count() === 1);
  const listed = JSON.parse(trelctl('screens'));
  const shown = listed.find((s) => s.kind === 'consent-form' && !s.waiting);
  check(shown, `trelctl screens lists the consent form: ${JSON.stringify(listed)}`);
  for (const button of (shown && shown.buttons) || []) {
    check(await dialog.getByRole('button', { name: button, exact: true }).count() === 1, `a button named "${button}"`);
  }
  check(await dialog.getByRole('button').count() === ((shown && shown.buttons) || []).length, 'one button per screen button');

  const requests = page.getByRole('region', { name: 'Requests' });
  const formRow = requests.locator(`tr[data-id="${formId}"]`);
  await until(`the Requests panel lists the form's request ${formId} as pending`, async () => (await formRow.textContent()).includes('pending'));

  // Two pages at once: a second page opened with the printed URL stays live too.
  const second = await browser.newPage();
  await second.goto(url);
  check(!new URL(second.url()).searchParams.has('token'), 'the token leaves the second page\'s address bar');
  await until('the second page goes live', async () => /^Live/.test(await second.locator('#connection').textContent()));

  // A click answers the screen as `trelctl tap` does; the game's request ends.
  await dialog.getByRole('button', { name: 'consent', exact: true }).click();
  await until('the Requests panel shows the request ended', async () => /done|ended/.test(await formRow.textContent()), 3500);
  await gameSaid(trel, 'game: consent form ended 0');
  await until('the dialog goes', async () => await dialog.count() === 0);
  const history = page.getByRole('region', { name: 'Screen' }).locator('.history');
  await until('the history shows the answer', async () => (await history.textContent()).includes('answered “consent”'));
  await until('the second page saw the answer too', async () => (await second.locator('.history').textContent()).includes('answered “consent”'));

  // The log: live lines, the filter, pause and resume.
  const log = page.getByRole('region', { name: 'Log' });
  const lines = log.locator('.log-lines li');
  await until('the Log panel shows the answer', async () => (await lines.allTextContents()).some((t) => t.includes('screen answered: consent-form: consent')));
  await log.getByLabel('Filter').fill('screen answered');
  const visible = await log.locator('.log-lines li:visible').allTextContents();
  check(visible.length > 0 && visible.every((t) => t.includes('screen answered')), `the filter keeps only matching lines: ${visible.length}`);
  check(await lines.count() > visible.length, 'the filter hides the other lines');
  await log.getByLabel('Filter').fill('');
  const pause = log.getByRole('button', { name: 'Pause' });
  await pause.click();
  check(await log.getByRole('button', { name: 'Resume' }).getAttribute('aria-pressed') === 'true', 'Pause is a pressed toggle');
  const before = await lines.count();
  trelctl('test-screen'); // answered by the profile at once: log lines
  await until('the Log panel holds lines while paused', async () => /Paused: [1-9]/.test(await log.locator('.count-text').textContent()));
  check(await lines.count() === before, 'no line is added while paused');
  await log.getByRole('button', { name: 'Resume' }).click();
  await until('Resume shows the held lines', async () => (await lines.allTextContents()).some((t) => t.includes('test-screen')));

  // Links: the form opens a universal link as `trelctl openurl`; the game takes it.
  const links = page.getByRole('region', { name: 'Links' });
  const link = 'https://trel-inspector.example/level/7';
  await links.getByLabel('Universal link').fill(link);
  await links.getByRole('button', { name: 'Open link' }).press('Enter'); // the keyboard works
  await gameSaid(trel, `game: took link ${link}`);
  await until('the Links panel shows the link taken', async () => {
    const items = await links.locator('li[data-event]').allTextContents();
    return items.some((t) => t.includes(link) && t.includes('taken'));
  });
  await until('the second page lists the link too', async () => (await second.locator('#links li[data-event]').allTextContents()).some((t) => t.includes(link)));
  const filtered = 'https://elsewhere.example/x';
  await links.getByLabel('Universal link').fill(filtered);
  await links.getByRole('button', { name: 'Open link' }).click();
  await until('the Links panel shows a link filtered out', async () => (await links.locator('li[data-event="filtered"]').allTextContents()).some((t) => t.includes(filtered)));

  // ---- a page opened late, and a page reloaded, show the run from its start -------------------
  // The journal: the consent form shown and answered, its request, the log lines and the links,
  // all from before these pages (re)connected.
  const late = await browser.newPage();
  await late.goto(url);
  await second.goto(url); // opened again: the page made anew
  for (const [name, p] of [['the page opened late', late], ['the page opened again', second]]) {
    await until(`${name} goes live`, async () => /^Live/.test(await p.locator('#connection').textContent()));
    await until(`${name}'s screen history has the answer from before`, async () => (await p.locator('#screen .history').textContent()).includes('answered “consent”'));
    await until(`${name}'s log has the lines from before`, async () => (await p.locator('#log .log-lines li').allTextContents()).some((t) => t.includes('screen answered: consent-form: consent')));
    await until(`${name}'s timeline has the screen from shown to answered`, async () => (await p.locator('.lane-screen li').allTextContents()).some((t) => t.includes('consent-form shown') && t.includes('answered consent')));
    await until(`${name}'s timeline has the form's request, ended`, async () => (await p.locator('.lane-request li').allTextContents()).some((t) => t.includes(`request ${formId} `) && t.includes('ended')));
    await until(`${name}'s links list has the link from before`, async () => (await p.locator('#links li[data-event]').allTextContents()).some((t) => t.includes(link)));
    // Each event once: the stream began at the run's first event and did not repeat it.
    const answers = (await p.locator('#screen .history li').allTextContents()).filter((t) => t.includes('answered “consent”'));
    check(answers.length === 1, `${name} shows the answer once: ${answers.length}`);
  }
  await late.close();
  // A stream taken up again (Last-Event-ID "RUN SEQ") goes on after the event it had.
  const fromStart = await streamEvents(port, token, 6);
  const [run, firstSeq] = fromStart[0].id.split(' ');
  check(fromStart.every((e) => e.id === `${run} ${e.event.seq}`), `each event's id is "RUN SEQ": ${fromStart.map((e) => e.id)}`);
  check(Number(firstSeq) === 1 && fromStart[0].event.seq === 1, `the stream begins at the run's first event: ${firstSeq}`);
  const resumed = await streamEvents(port, token, 1, fromStart[4].id);
  check(resumed[0].event.seq === fromStart[5].event.seq, `taken up again after ${fromStart[4].id}: ${resumed[0].id}`);
  const otherRun = await streamEvents(port, token, 1, `another-run ${fromStart[4].event.seq}`);
  check(otherRun[0].event.seq === fromStart[0].event.seq, `an id of another run starts the run over: ${otherRun[0].id}`);

  // ---- the refusals, with a plain HTTP client ----------------------------------------------
  const auth = { Authorization: `Bearer ${token}` };
  const json = { 'Content-Type': 'application/json', Origin: origin, ...auth };
  const refusals = [
    ['no token', { path: '/api/state' }, 403],
    ['a wrong token', { path: '/api/state', headers: { Authorization: `Bearer ${'0'.repeat(64)}` } }, 403],
    ['the token in the URL alone', { path: `/api/state?token=${token}` }, 403],
    ['the token in the old cookie alone', { path: '/api/state', headers: { Cookie: `trel_inspector_${port}=${token}` } }, 403],
    ['the old cookie alone on a change', { method: 'POST', path: '/api/verb', headers: { 'Content-Type': 'application/json', Origin: origin, Cookie: `trel_inspector_${port}=${token}` }, body: '{"verb":"openurl","args":["https://trel-inspector.example/x"]}' }, 403],
    ['the event stream without the token', { path: '/api/events' }, 403],
    ['another Host (rebinding)', { path: '/api/state', headers: { ...auth, Host: `evil.example:${port}` } }, 403],
    ['a Host with another port', { path: '/api/state', headers: { ...auth, Host: `127.0.0.1:${port + 1}` } }, 403],
    ['the page under another Host', { path: '/', headers: { Host: `evil.example:${port}` } }, 403],
    ['a POST from another origin', { method: 'POST', path: '/api/verb', headers: { ...json, Origin: 'http://evil.example' }, body: '{"verb":"screens"}' }, 403],
    ['a POST without an origin', { method: 'POST', path: '/api/verb', headers: { 'Content-Type': 'application/json', ...auth }, body: '{"verb":"screens"}' }, 403],
    ['a POST that is no JSON form', { method: 'POST', path: '/api/verb', headers: { ...json, 'Content-Type': 'text/plain' }, body: '{"verb":"screens"}' }, 415],
    ['an unknown verb', { method: 'POST', path: '/api/verb', headers: json, body: '{"verb":"rm-rf","args":[]}' }, 400],
    ['a verb trelctl has but the page has not', { method: 'POST', path: '/api/verb', headers: json, body: '{"verb":"test-screen","args":[]}' }, 400],
    ['malformed JSON', { method: 'POST', path: '/api/verb', headers: json, body: '{"verb": tap' }, 400],
    ['arguments that are not texts', { method: 'POST', path: '/api/verb', headers: json, body: '{"verb":"openurl","args":[{"x":1}]}' }, 400],
    ['an oversized body', { method: 'POST', path: '/api/verb', headers: { ...json, 'Content-Length': 64 * 1024 + 30 }, body: `{"verb":"openurl","args":["${'a'.repeat(64 * 1024)}"]}` }, 413],
    ['a tap when no such screen is up', { method: 'POST', path: '/api/verb', headers: json, body: '{"verb":"tap","args":["consent-form","consent"]}' }, 409],
    ['an unknown page', { path: '/etc/passwd', headers: auth }, 404],
  ];
  for (const [what, request, status] of refusals) {
    const r = await raw(port, request);
    check(r.status === status, `${what}: HTTP ${r.status}, expected ${status}: ${r.text}`);
    check(oneLineJsonError(r), `${what}: a one-line JSON error: ${r.text.slice(0, 200)}`);
    check(!('access-control-allow-origin' in r.headers), `${what}: no CORS header`);
  }
  const okPage = await raw(port, { path: '/', headers: { Origin: 'http://evil.example' } });
  check(okPage.status === 200, `the page's own file: ${okPage.status}`);
  check(!Object.keys(okPage.headers).some((h) => h.startsWith('access-control-')), 'no CORS headers on the page');
  const csp = okPage.headers['content-security-policy'] || '';
  check(/default-src 'none'/.test(csp) && /script-src 'self'/.test(csp) && !/unsafe-inline|unsafe-eval|\*/.test(csp), `a strict CSP: ${csp}`);
  const withToken = await raw(port, { path: `/?token=${token}` });
  check(!('set-cookie' in okPage.headers) && !('set-cookie' in withToken.headers), `no cookie is set: ${withToken.headers['set-cookie']}`);
  check(!okPage.text.includes(token) && !withToken.text.includes(token), 'the page\'s file does not hold the token');
  const viaLocalhost = await raw(port, { path: '/api/state', headers: { Host: `localhost:${port}`, ...auth } });
  check(viaLocalhost.status === 200, `Host localhost:PORT is served: ${viaLocalhost.status}`);
  check(!/<script>|<script [^>]*>[^<]/.test(okPage.text) && !/ on[a-z]+=/.test(okPage.text), 'no inline script in the page');
  // Only 127.0.0.1 answers: another loopback address does not.
  const other = await new Promise((resolve) => {
    const req = http.request({ host: '127.0.0.2', port, path: '/' }, () => resolve('answered'));
    req.on('error', (e) => resolve(e.code));
    req.end();
  });
  check(other === 'ECONNREFUSED', `127.0.0.2:${port} is not served: ${other}`);

  // trelctl and trel still answer.
  check(JSON.parse((await raw(port, { path: '/api/state', headers: auth })).text).running === true, 'trel still runs after the bad input');
  check(inspect.exitCode === null, 'trelctl inspect still runs after the bad input');

  // ---- the README's table: every page action is a verb trelctl and the page's allow-list have
  const readme = readFileSync(join(opts.source, 'README.md'), 'utf8');
  const section = readme.split(/\n(?=## )/).find((s) => s.startsWith('## Inspecting the device')) || '';
  const tableVerbs = [...section.matchAll(/^\|[^|\n]+\|\s*`([a-z-]+)(?: [^`]*)?`\s*\|/gm)].map((m) => m[1]);
  check(tableVerbs.length > 0, 'the README has the table "page action → verb"');
  const allowed = JSON.parse((await raw(port, { path: '/api/verbs', headers: auth })).text).map((v) => v.verb);
  const trelVerbs = trelctl('--help');
  for (const verb of tableVerbs) {
    check(allowed.includes(verb), `the page's allow-list has ${verb}`);
    check(new RegExp(`^  ${verb}\\b`, 'm').test(trelVerbs), `trelctl has the verb ${verb}`);
  }
  for (const verb of allowed) check(tableVerbs.includes(verb), `the README's table lists the page's verb ${verb}`);

  // ---- the token lives in the page alone: a reload has no session, the printed URL again has
  const reloaded = await browser.newPage();
  await reloaded.goto(url);
  await until('a third page goes live', async () => /^Live/.test(await reloaded.locator('#connection').textContent()));
  await reloaded.reload();
  await until('a reloaded page says it has no session', async () => /open the URL that trelctl inspect printed/.test(await reloaded.locator('#connection').textContent()));
  await reloaded.goto(url);
  await until('the printed URL makes it live again', async () => /^Live/.test(await reloaded.locator('#connection').textContent()));
  check((await browser.cookies()).length === 0, `the browser holds no cookie: ${JSON.stringify(await browser.cookies())}`);
  await reloaded.close();

  // ---- trel exits and starts again: the page reconnects by itself ----------------------------
  trelctl('openurl', 'https://trel-inspector.example/quit');
  check((await trel.exited).code === 0, 'the game ends on the quit link');
  await until('the page says trel has gone', async () => /No trel is running/.test(await connection.textContent()));
  trel = startTrel();
  await until('the page goes live again', async () => /^Live/.test(await connection.textContent()));
  await until('the screen shows again', async () => await dialog.count() === 1);
  const bad = await raw(port, { method: 'POST', path: '/api/verb', headers: json, body: '{"verb":"tap","args":["consent-form","buy"]}' });
  check(bad.status === 400 && oneLineJsonError(bad), `a button the screen has not: ${bad.status} ${bad.text}`);
  check(await dialog.count() === 1, 'the screen is still up after the bad tap');

  // The screenshot, with the screen up and the panels full.
  await page.setViewportSize({ width: 1280, height: 800 });
  await until('the log has lines', async () => await lines.count() > 3);
  // The device the profile names: an iPhone, with its notch, the model under it.
  const frame = page.getByRole('group', { name: 'The device: iPhone15,2, an iPhone' });
  check(await frame.count() === 1, 'the Screen panel draws an iPhone for iPhone15,2');
  const box = await frame.boundingBox();
  check(box && box.height / box.width > 1.6, `an iPhone's frame is tall: ${box && `${box.width}×${box.height}`}`);
  check(await page.locator('.device-frame[data-family="iphone"] .device-notch').evaluate((n) => n.offsetWidth > 50), 'an iPhone has its notch');
  await checkTimesLabelled(page, 10, 'the inspector game');
  await checkTablesFit(page, 1, 'the inspector game at 1280 pixels');
  if (opts.screenshot) await page.screenshot({ path: opts.screenshot });

  // Answered by the keyboard this time: focus and Enter.
  await dialog.getByRole('button', { name: 'do-not-consent', exact: true }).focus();
  await page.keyboard.press('Enter');
  await gameSaid(trel, 'game: consent form ended 0');

  // A narrow window: nothing wider than the window.
  await page.setViewportSize({ width: 420, height: 800 });
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  check(overflow <= 0, `the page fits a narrow window (${overflow}px too wide)`);

  check(consoleErrors.length === 0, `no error in the page's console: ${consoleErrors.join(' | ')}`);
  trelctl('openurl', 'https://trel-inspector.example/quit');
  await trel.exited;

  // Interrupted, trelctl inspect exits 0.
  inspect.kill('SIGINT');
  const end = await Promise.race([inspect.exited, sleep(10000).then(() => ({ code: 'timeout' }))]);
  check(end.code === 0, `trelctl inspect exits 0 on SIGINT: ${JSON.stringify(end)}`);
} catch (error) {
  check(false, `the test stopped: ${error.stack || error}`);
} finally {
  if (browser) await browser.close().catch(() => {});
  for (const child of children) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  if (results.failed) for (const child of children) if (child.errors) console.log(`--- stderr of ${child.spawnfile}:\n${child.errors.slice(-3000)}`);
  rmSync(tmp, { recursive: true, force: true });
}
console.log(`${results.passed} passed, ${results.failed} failed`);
process.exit(results.failed === 0 && results.passed > 0 ? 0 : 1);
