// The app-services backend's panels of the device inspector in a real browser: a test game
// that takes its orders as universal links runs under trel. The game logs analytics events
// (one the client drops) and they show in the Analytics table; it syncs remote configuration
// and the Remote config card shows the fetched and active values with the condition that chose
// each; it sets up messaging and the Push panel shows the token and the authorisation; a link
// resolved from the resolver's form shows its target; the game crashes through the crash
// log, and the Crash reports card shows its report from the device folder while trel is away
// (the game's file and line, the native function), and sent once trel runs again; then by
// SIGSEGV in native code, and its report shows the same way. Bad input to the
// backend's verb gets a 4xx on the page and one error line from trelctl, and leaves the device
// folder as it was. It saves a screenshot of each card into --screenshots.
//
// usage: node backend.test.mjs --trel T --trelctl T --game DIR [--screenshots DIR]
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  options, check, until, makeDevice, folderPrint, start, trelctlRun, oneLineJsonError,
  openInspector, untilConnection, finish, checkTimesLabelled, checkTablesFit,
} from './harness.mjs';

const opts = options(['trel', 'trelctl', 'game']);

const { tmp, device, env } = makeDevice({
  locale: 'de_DE',
  dynamic_links: { short_links: { 'https://trel.page.link/castle': 'https://example.com/level/9' } },
});
// The backend's configuration and a remote-configuration template, as the console hands them.
writeFileSync(join(env.TREL_BUNDLE, 'GoogleService-Info.plist'), `<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>API_KEY</key><string>browser-test-key</string>
<key>GOOGLE_APP_ID</key><string>1:000000000000:ios:0000000000000000</string>
<key>PROJECT_ID</key><string>trel-browser</string>
</dict></plist>
`);
writeFileSync(join(env.TREL_BUNDLE, 'remote_config_template.json'), JSON.stringify({
  conditions: [
    { name: 'german', expression: "device.language in ['de']" },
    { name: 'french', expression: "device.language in ['fr']" },
  ],
  parameters: {
    welcome_text: { defaultValue: { value: 'Welcome' }, conditionalValues: { german: { value: 'Willkommen' }, french: { value: 'Bienvenue' } } },
    daily_bonus: { defaultValue: { value: '50' } },
  },
  parameterGroups: { shop: { parameters: { sale_active: { defaultValue: { value: 'false' } } } } },
}, null, 2));

const trelctl = (...words) => trelctlRun(opts.trelctl, device, env, ...words);
let orders = 0;
const order = (path) => trelctl('openurl', `https://trel-backend.example/${path}?n=${++orders}`);
let trel;
const gameSaid = (text) => until(`the game says "${text}"`, () => trel.lines.find((l) => l.includes(text)));
const shot = async (locator, name) => {
  if (opts.screenshots) await locator.screenshot({ path: join(opts.screenshots, name) });
};

// A bad action: 4xx on the page with a one-line JSON error, one line from trelctl with status
// 1, and the device folder unchanged.
async function refused(post, args, what) {
  const before = folderPrint(device);
  const r = await post('backend', args);
  check(r.status >= 400 && r.status < 500 && oneLineJsonError(r), `${what}: the page gets a 4xx with one line: ${r.status} ${r.text}`);
  const c = trelctl('backend', ...args);
  check(c.status === 1 && c.stderr.trim().split('\n').length === 1 && c.stdout === '', `${what}: trelctl says one line and exits 1: ${c.status} ${c.stderr}`);
  check(JSON.stringify(folderPrint(device)) === JSON.stringify(before), `${what}: the device folder is unchanged`);
}

let session;
try {
  session = await openInspector(opts.trelctl, device, env, tmp);
  const { page, post } = session;
  trel = start(opts.trel, [opts.game], env);
  await untilConnection(page, 'the page goes live', /^Live/);
  await gameSaid('game: started');

  // ---- Analytics: a live table, and what the client dropped ----------------------------------
  const analytics = page.getByRole('region', { name: 'Analytics' });
  check(await analytics.getByRole('heading', { name: 'Analytics', level: 2 }).count() === 1, 'the Analytics panel is a landmark with its heading');
  order('event/level_start/level/3');
  const row = analytics.locator('table.analytics-events tr[data-name="level_start"]');
  await until('the table shows the event with its parameter', async () => (await row.count()) === 1 && (await row.textContent()).includes('level = 3'));
  order('event/firebase_level/level/4');
  order('event/level_end/ga_score/9');
  await until('the dropped event shows with why', async () => (await analytics.locator('.analytics-dropped li[data-name="firebase_level"]').textContent()).includes('reserved prefix firebase_'));
  await until('the dropped parameter shows with why', async () => (await analytics.locator('.analytics-dropped').textContent()).includes('level_end · ga_score'));
  await until('the event whose parameter was dropped is in the table without it', async () => {
    const end = analytics.locator('table.analytics-events tr[data-name="level_end"]');
    return (await end.count()) === 1 && (await end.textContent()).includes('none');
  });
  check(await analytics.locator('table.analytics-events tr[data-name="firebase_level"]').count() === 0, 'a dropped event is not in the table');
  const cli = JSON.parse(trelctl('backend', 'analytics').stdout);
  check(cli.events[0].name === 'level_end' && cli.events.some((e) => e.name === 'level_start' && e.parameters.level === '3'), 'trelctl backend analytics agrees, newest first');
  const watchedKinds = JSON.stringify(cli.dropped.map((d) => d.name));
  check(watchedKinds.includes('firebase_level'), `trelctl lists the dropped event: ${watchedKinds}`);
  await shot(analytics, 'inspector-analytics.png');

  // ---- Remote configuration: fetched and activated, each value with its condition -----------
  const rc = page.getByRole('region', { name: 'Remote config' });
  await until('the template shows before any fetch', async () => (await rc.locator('tr[data-key="welcome_text"]').textContent()).includes('german: Willkommen'));
  check((await rc.locator('.rc-conditions').textContent()).includes('german: holds'), 'the german condition holds on a de_DE device');
  check((await rc.locator('.facts').textContent()).includes('never'), 'no fetch yet');
  order('sync');
  await gameSaid('game: rc sync ended 0');
  await gameSaid('game: rc values daily_bonus=50;sale_active=false;welcome_text=Willkommen');
  await until('the card shows the fetched and active values and the condition that chose them', async () => {
    const cells = await rc.locator('tr[data-key="welcome_text"] td').allTextContents();
    return cells[2] === 'Willkommenby german' && cells[3] === 'Willkommenby german';
  });
  check((await rc.locator('tr[data-key="daily_bonus"] td').nth(3).textContent()) === '50default', 'a default value says so');
  check((await rc.locator('.facts').textContent()).includes('0 s (firebase_rc_debug_on)'), 'the minimum interval the game set');
  await until('the fetch and the activation are among the events', async () => {
    const kinds = await rc.locator('.activity li').evaluateAll((items) => items.map((i) => i.dataset.event));
    return kinds.includes('fetch') && kinds.includes('activate');
  });
  check((await rc.locator('.activity').textContent()).includes('fetch: 3 values from the template'), 'the fetch event says where the values came from');
  await shot(rc, 'inspector-remote-config.png');

  // ---- Dynamic links: resolved from the form -------------------------------------------------
  const links = page.getByRole('region', { name: 'Dynamic link resolver' });
  const url = links.getByLabel(/^A link that opened the game/);
  await until('the resolver form shows', async () => await url.count() === 1);
  await url.fill('https://trel.page.link/?link=https%3A%2F%2Fexample.com%2Flevel%2F3&apn=x');
  await links.getByRole('button', { name: 'Resolve' }).click();
  await until('the long link resolves to its target', async () => (await links.locator('.link-result').getAttribute('data-target')) === 'https://example.com/level/3');
  check((await links.locator('.link-result').textContent()).includes('long link'), 'the result says what kind of link it was');
  await url.fill('https://trel.page.link/castle');
  await links.getByRole('button', { name: 'Resolve' }).click();
  await until('the short link of the profile resolves', async () => (await links.locator('.link-result').getAttribute('data-target')) === 'https://example.com/level/9');
  await url.fill('game://open?deep_link_id=ftp%3A%2F%2Fexample.com%2Ffile');
  await links.getByRole('button', { name: 'Resolve' }).click();
  await until('a target that is not http(s) resolves to none, with why', async () => (await links.locator('.link-result').textContent()).includes('not an absolute http(s) URL'));
  await url.fill('level 3 please');
  await links.getByRole('button', { name: 'Resolve' }).click();
  await until('text that is not a URL gets an error on the page', async () => (await links.locator('.message.error').textContent()).includes('is not a URL'));
  await url.fill('https://trel.page.link/?link=https%3A%2F%2Fexample.com%2Flevel%2F3&apn=x');
  await links.getByRole('button', { name: 'Resolve' }).click();
  await until('resolved again', async () => (await links.locator('.link-result').getAttribute('data-target')) === 'https://example.com/level/3');
  await shot(links, 'inspector-dynamic-links.png');

  // ---- Push: the token and the player's answer -----------------------------------------------
  const push = page.getByRole('region', { name: 'Push' });
  await until('the push panel says nobody was asked yet', async () => (await push.locator('.push-facts').textContent()).includes('not asked'));
  order('messaging');
  await until('the push panel shows the authorisation and the token', async () => {
    const text = await push.locator('.push-facts').textContent();
    return text.includes('allowed') && !text.includes('not asked') && /[0-9a-f]{64}/.test(text) && text.includes('set up by the game');
  });
  const token = JSON.parse(trelctl('backend', 'push').stdout);
  check((await push.locator('.push-facts').textContent()).includes(token.registration_token), 'the registration token trelctl reads');

  // ---- Bad input ----------------------------------------------------------------------------
  await refused(post, ['resolve', 'not a url'], 'a link that is not a URL');
  await refused(post, ['resolve', ''], 'an empty link');
  await refused(post, ['resolve'], 'resolve without a link');
  await refused(post, ['resolve', 'https://a.example/', 'extra'], 'resolve with two links');
  await refused(post, ['frobnicate'], 'an unknown backend sub-verb');
  await refused(post, ['state', 'now'], 'state with an argument');

  // ---- Crash reports: written by a crash, sent by the next launch ---------------------------
  const crashes = page.getByRole('region', { name: 'Crash reports' });
  await until('no report yet', async () => (await crashes.textContent()).includes('No unsent report.'));
  // The line of the game's main.lua that makes each crash.
  const crashLine = (kind) => readFileSync(join(opts.game, 'main.lua'), 'utf8').split('\n')
    .findIndex((l) => l.trimEnd().endsWith(`CRASH LINE ${kind}`)) + 1;
  const unsent = crashes.locator('li.crash-report[data-state="unsent"]');
  order('crash/the-castle-gate-is-stuck');
  const ended = await trel.exited;
  check(ended.signal === 'SIGABRT', `the game ended through the crash log: ${JSON.stringify(ended)}`);
  await until('the page saw the report written', async () => (await crashes.locator('.activity li[data-event="crash-written"]').count()) === 1, 5000);
  await untilConnection(page, 'the page goes offline', /^(?!Live)/);
  // trel is gone: the card reads the report from the device folder, its frames named.
  await until('the unsent report shows from the folder, with the script\'s line and the native function', async () => {
    if (await unsent.count() !== 1) return false;
    const where = await unsent.locator('.crash-where').textContent();
    return where.includes(`main.lua:${crashLine('crash')}:`) && /native: trel::QoFirebase::aLogAndCrash\(char const\*\) \(QoFirebase\.cpp:\d+\)/.test(where);
  });
  check((await unsent.locator('.native-stack').textContent()).includes('qofb_a_log_and_crash at qofirebase_requests.cpp:'), 'the function the script called is among the native frames');
  check((await crashes.locator('.not-live').count()) === 1, 'the card says it is not live');
  {
    const frames = await unsent.locator('.native-stack li').allTextContents();
    const runtime = frames.findIndex((f) => f.includes('libstdc++'));
    const game = frames.findIndex((f) => f.includes('qofb_a_log_and_crash'));
    check(runtime >= 0 && runtime < game, 'the native frames pass through the C++ runtime that ended the process before the function the script called');
  }
  trel = start(opts.trel, [opts.game], env);
  await gameSaid('game: started');
  await untilConnection(page, 'the page goes live again', /^Live/);
  const sent = crashes.locator('li.crash-report[data-state="sent"]');
  await until('the report shows sent, with its exception and text', async () => {
    if (await sent.count() !== 1) return false;
    const text = await sent.textContent();
    return text.includes('QoFBALogAndCrash') && text.includes('the-castle-gate-is-stuck');
  });
  check((await sent.locator('.native-stack').textContent()).includes('qofb_a_log_and_crash at qofirebase_requests.cpp:'), 'the running trel names the native frames too');
  await sent.locator('summary').last().click();
  check((await sent.locator('pre.crash-log').textContent()).includes('the-castle-gate-is-stuck'), 'the crash log\'s last lines show');
  await checkTimesLabelled(page, 10, 'the backend game');
  await checkTablesFit(page, 2, 'the backend game at 1280 pixels');

  // A signal in native code: a null pointer passed on to ffi.string.
  order('segv');
  const segv = await trel.exited;
  check(segv.signal === 'SIGSEGV', `the game ended by SIGSEGV: ${JSON.stringify(segv)}`);
  const segvLine = /^trel: crashed by SIGSEGV \(segmentation fault at address 0x0, in native code\); crash report: .*crash-\d+-\d+\.json$/m;
  await until('one line on standard error names the signal and the report', () => segvLine.test(trel.errors));
  await untilConnection(page, 'the page goes offline again', /^(?!Live)/);
  await until('the SIGSEGV report shows from the folder, with the script\'s line', async () => {
    if (await unsent.count() !== 1) return false;
    const text = await unsent.textContent();
    return text.includes('SIGSEGV') && (await unsent.locator('.crash-where').textContent()).includes(`main.lua:${crashLine('segv')}:`);
  });
  const segvFrames = await unsent.locator('.native-stack').textContent();
  check((await unsent.locator('.native-stack li').first().textContent()).includes('libc.so.6'), 'the signal came in the C library');
  check(/boot_once at boot\.cpp:\d+/.test(segvFrames), `trel's own frames are named: ${segvFrames}`);
  await shot(crashes, 'inspector-crashes.png');
  trel = start(opts.trel, [opts.game], env);
  await gameSaid('game: started');
  await untilConnection(page, 'the page goes live once more', /^Live/);

  // ---- the end -------------------------------------------------------------------------------
  // The page's own requests that were refused, as they should be: the link that is not a URL
  // (400) and the reads while the crash had ended trel (503). Nothing else.
  const refusedLoad = (status) => (e) => e === `Failed to load resource: the server responded with a status of ${status} (${status === 400 ? 'Bad Request' : 'Service Unavailable'})`;
  check(session.consoleErrors.filter(refusedLoad(400)).length === 1, `one 400 in the page's console, the bad link: ${session.consoleErrors.join(' | ')}`);
  const others = session.consoleErrors.filter((e) => !refusedLoad(400)(e) && !refusedLoad(503)(e));
  check(others.length === 0, `no other error in the page's console: ${others.join(' | ')}`);
  order('quit');
  check((await trel.exited).code === 0, 'the game ends on its quit order');
} catch (error) {
  check(false, `the test stopped: ${error.stack || error}`);
} finally {
  await finish({ session, trel, tmp, panels: ['analytics', 'crashes', 'remote-config', 'dynamic-links', 'push'] });
}
