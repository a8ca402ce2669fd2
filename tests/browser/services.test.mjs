// The services' panels of the device inspector in a real browser: a test game that takes its
// orders as universal links runs under trel; for each panel the test changes the device
// through the game, sees it on the page, acts from the page and sees the game observe it; a
// bad action gets a 4xx on the page and one error line from trelctl, and leaves the device
// folder as it was. It saves a screenshot of each panel into --screenshots.
//
// usage: node services.test.mjs --trel T --trelctl T --game DIR [--screenshots DIR]
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  options, check, until, makeDevice, folderPrint, start, trelctlRun, oneLineJsonError,
  openInspector, untilConnection, finish, checkTimesLabelled, checkTablesFit, checkTimeline,
} from './harness.mjs';

const opts = options(['trel', 'trelctl', 'game']);

const storekit = {
  identifier: 'T1',
  products: [
    { displayPrice: '0.99', productID: 'com.trel.test.gems', referenceName: 'Gems', type: 'Consumable',
      localizations: [{ locale: 'en_GB', displayName: 'A Bag of Gems', description: 'Fifty gems' }] },
    { displayPrice: '2.99', productID: 'com.trel.test.noads', referenceName: 'No Ads', type: 'NonConsumable',
      localizations: [{ locale: 'en_GB', displayName: 'No Ads', description: 'Plays without ads' }] },
  ],
  settings: { _askToBuyEnabled: true, _locale: 'en_GB', _storefront: 'GBR' },
  nonRenewingSubscriptions: [], subscriptionGroups: [], version: { major: 3, minor: 0 },
};
const { tmp, device, env } = makeDevice({
  locale: 'en_GB',
  store: { configuration: 'Test.storekit' },
  // The parent answers later: the purchase stays deferred until a person decides on the page.
  // The consent form waits for a click on the page.
  screens: { 'ask-to-buy': { button: 'later' }, 'consent-form': { button: 'manual' } },
}, { 'Test.storekit': JSON.stringify(storekit) });

const trelctl = (...words) => trelctlRun(opts.trelctl, device, env, ...words);
// An order to the game; numbered, so that the same order twice is two links.
let orders = 0;
const order = (path) => trelctl('openurl', `https://trel-services.example/${path}?n=${++orders}`);
let trel;
const gameSaid = (text) => until(`the game says "${text}"`, () => trel.lines.find((l) => l.includes(text)));
const shot = async (locator, name) => {
  if (opts.screenshots) await locator.screenshot({ path: join(opts.screenshots, name) });
};

// A bad action: 4xx on the page with a one-line JSON error, one line from trelctl with a
// non-zero status, and the device folder unchanged.
async function refused(post, verb, args, what, cliArgs = args) {
  const before = folderPrint(device);
  const r = await post(verb, args);
  check(r.status >= 400 && r.status < 500 && oneLineJsonError(r), `${what}: the page gets a 4xx with one line: ${r.status} ${r.text}`);
  const c = trelctl(verb, ...cliArgs);
  check(c.status === 1 && c.stderr.trim().split('\n').length === 1 && c.stdout === '', `${what}: trelctl says one line and exits 1: ${c.status} ${c.stderr}`);
  check(JSON.stringify(folderPrint(device)) === JSON.stringify(before), `${what}: the device folder is unchanged`);
}

let session;
try {
  session = await openInspector(opts.trelctl, device, env, tmp);
  const { page, post } = session;
  trel = start(opts.trel, [opts.game], env);
  await untilConnection(page, 'the page goes live', /^Live/);
  await gameSaid('game: products sync ended 0');

  // ---- Store ---------------------------------------------------------------------------------
  const store = page.getByRole('region', { name: 'Store' });
  check(await store.getByRole('heading', { name: 'Store', level: 2 }).count() === 1, 'the Store panel is a landmark with its heading');
  const gemsRow = store.locator('table.products tr[data-product="com.trel.test.gems"]');
  await until('the catalogue shows the price as the game formats it', async () => (await gemsRow.textContent()).includes('£0.99'));
  order('sync-products'); // the page watches now: it sees this one
  await until('the Store panel shows the catalogue sync', async () => (await store.locator('.activity').textContent()).includes('products requested: com.trel.test.gems, com.trel.test.noads'));
  check((await store.locator('.facts').textContent()).includes('GBR'), 'the file\'s settings: the storefront');

  // The game buys; ask-to-buy defers it; the page shows it deferred.
  order('buy/com.trel.test.gems');
  await gameSaid('game: purchase com.trel.test.gems requested');
  const deferred = store.locator('table.transactions tr[data-state="deferred"]');
  await until('the Store panel shows the deferred purchase', async () => await deferred.count() === 1);
  const id = await deferred.getAttribute('data-id');
  const listed = JSON.parse(trelctl('store', 'transactions').stdout);
  check(listed.some((t) => t.id === id && t.state === 'deferred' && !t.finished), 'trelctl store transactions agrees');
  await shot(store, 'inspector-store.png');

  // Bad input before the approval: unknown transaction and product.
  await refused(post, 'store', ['approve', 'no-such-transaction'], 'approving an unknown transaction');
  await refused(post, 'store', ['promote', 'com.trel.test.nothing'], 'promoting an unknown product');
  await refused(post, 'store', ['frobnicate'], 'an unknown store sub-verb');

  // Approved from the page: the game's purchase request ends done and it pops the product.
  await store.getByRole('button', { name: /^Approve com\.trel\.test\.gems/ }).click();
  await gameSaid('game: purchase com.trel.test.gems ended 0');
  await gameSaid('game: popped com.trel.test.gems:purchased;');
  const row = store.locator(`table.transactions tr[data-id="${id}"]`);
  await until('the page shows the purchase finished', async () => {
    const text = await row.textContent();
    return text.includes('purchased') && /yes/.test(await row.locator('td').nth(4).textContent());
  });
  await until('nothing waits to be popped', async () => (await store.textContent()).includes('Nothing waits'));

  // Promoted from the page (the product page): a new deferred purchase the game did not ask for.
  await store.getByRole('button', { name: 'Promote com.trel.test.noads' }).click();
  const promoted = store.locator('table.transactions tr[data-state="deferred"]');
  await until('the promoted purchase shows deferred', async () => await promoted.count() === 1);
  await store.getByRole('button', { name: /^Decline com\.trel\.test\.noads/ }).click();
  await until('the declined purchase shows failed', async () => (await store.locator('table.transactions tr[data-state="failed"]').count()) === 1);
  check(!trel.lines.some((l) => l.includes('popped com.trel.test.noads')), 'a declined purchase never reaches the game');

  // The rating prompt the game asks for counts against the year's three.
  order('review');
  await until('the Store panel counts the review prompt', async () => (await store.locator('.facts').textContent()).includes('1 of 3 in the last 365 days'));
  check((await store.locator('.activity').textContent()).includes('review prompt: shown'), 'the review prompt is among the store events');

  await store.getByRole('button', { name: 'Clear history' }).click();
  await until('Clear history empties the transactions', async () => (await store.textContent()).includes('No transaction on this device.'));
  check(JSON.parse(trelctl('store', 'transactions').stdout).length === 0, 'trelctl sees the history cleared');

  // ---- Game centre --------------------------------------------------------------------------
  const gc = page.getByRole('region', { name: 'Game centre' });
  check(await gc.getByRole('heading', { name: 'Game centre', level: 2 }).count() === 1, 'the Game centre panel is a landmark with its heading');
  await gameSaid('game: player status 1');
  order('unlock/ach.first');
  order('score/board.main/42');
  await until('the page shows the achievement completed', async () => {
    const text = await gc.locator('table.achievements tr[data-id="ach.first"]').textContent();
    return text.includes('100%') && text.includes('yes');
  });
  await until('the page shows the score on its leaderboard', async () => (await gc.locator('[data-board="board.main"] .scores').textContent()).includes('42'));
  await until('the events list the reports', async () => (await gc.locator('.activity').textContent()).includes('reported 42 to board.main'));

  // A failure switch from the page: the game's next sync fails as a lost connection does.
  await gc.getByRole('checkbox', { name: 'Loading achievements' }).check();
  await until('the switch is on in the device', async () => JSON.parse(trelctl('gamecenter', 'state').stdout).fail.load === true);
  order('sync-achievements');
  await gameSaid('game: achievements sync ended 9101');
  await gc.getByRole('checkbox', { name: 'Loading achievements' }).uncheck();
  await until('the switch is off again', async () => JSON.parse(trelctl('gamecenter', 'state').stdout).fail.load === false);

  // Reset from the page: the game's next sync finds nothing.
  await gc.getByRole('button', { name: 'Reset achievements' }).click();
  await until('the page shows no achievement', async () => (await gc.textContent()).includes('No achievement reported'));
  trel.lines.length = 0;
  order('sync-achievements');
  await gameSaid('game: achievements cached []');

  // Sign out and in from the page: the game sees its player go and come back.
  await gc.getByRole('button', { name: 'Sign out' }).click();
  await gameSaid('game: player status 0');
  await shot(gc, 'inspector-gamecenter.png');
  trel.lines.length = 0;
  await gc.getByLabel('Alias').fill('Grace');
  await gc.getByRole('button', { name: 'Sign in' }).click();
  await gameSaid('game: player status 1');
  await until('the page shows the new player', async () => (await gc.locator('.player-line').textContent()).includes('Grace'));
  await refused(post, 'gamecenter', ['fail', 'teleport', 'on'], 'a failure switch of no operation');
  await refused(post, 'gamecenter', ['fail', 'load', 'maybe'], 'a failure switch neither on nor off');
  await refused(post, 'gamecenter', ['signin', 'Nobody', ''], 'signing in without a player id');

  // ---- Ads ----------------------------------------------------------------------------------
  const ads = page.getByRole('region', { name: 'Ads' });
  check(await ads.getByRole('heading', { name: 'Ads', level: 2 }).count() === 1, 'the Ads panel is a landmark with its heading');
  await until('the page shows the SDK started', async () => (await ads.locator('.facts').textContent()).includes('started'));
  check((await ads.locator('.facts').textContent()).includes('authorized'), 'the tracking answer shows');
  trel.lines.length = 0;
  order('cache-rewarded');
  await gameSaid('game: rewarded ad ready true');
  await until('the page shows the loaded rewarded ad', async () => (await ads.locator('table.loaded-ads tr[data-kind="rewarded"]').textContent()).includes('1712485313'));
  order('show-rewarded');
  await gameSaid('game: show rewarded ended 0');
  await until('the events show the reward and the dismissal', async () => {
    const kinds = await ads.locator('.activity li').evaluateAll((items) => items.map((i) => i.dataset.event));
    return ['load-started', 'loaded', 'shown', 'reward', 'dismissed'].every((k) => kinds.includes(k));
  });
  // The fill switched from the page: the game's next load fails, so it has no ad to show.
  await ads.getByRole('radio', { name: 'No fill' }).check();
  await until('the device has the new fill', async () => JSON.parse(trelctl('ads', 'status').stdout).fill === 'no_fill');
  trel.lines.length = 0;
  order('cache-rewarded');
  await until('the page shows the load failed', async () => await ads.locator('.activity li[data-event="failed"]').count() === 1);
  order('show-rewarded');
  await gameSaid('game: show rewarded requested -1');
  check(!trel.lines.some((l) => l.includes('rewarded ad ready true')), 'the game never had an ad after the switch');
  await shot(ads, 'inspector-ads.png');
  await refused(post, 'ads', ['fill', 'plenty'], 'a fill of no such name');

  // ---- Consent ------------------------------------------------------------------------------
  const consent = page.getByRole('region', { name: 'Consent' });
  check(await consent.getByRole('heading', { name: 'Consent', level: 2 }).count() === 1, 'the Consent panel is a landmark with its heading');
  order('consent');
  await gameSaid('game: consent form requested');
  await until('the page shows consent required, the game\'s EEA test setting', async () => {
    const text = await consent.locator('.facts').first().textContent();
    return text.includes('required') && text.includes("game's test setting: in the EEA");
  });
  // The form is answered on the page, as a person would on the device.
  const form = page.getByRole('dialog', { name: 'We value your privacy' });
  await until('the consent form shows on the page', async () => await form.count() === 1);
  await form.getByRole('button', { name: 'consent', exact: true }).click();
  await gameSaid('game: consent form ended 0');
  await gameSaid(`game: consent status ${3}`);
  await until('the page shows the answer and the decoded TC string', async () => {
    const text = await consent.textContent();
    return text.includes('obtained') && text.includes('consented') && text.includes('1, 2, 3, 4, 5, 6, 7, 8, 9, 10') && text.includes('IABTCF_TCString');
  });
  await shot(consent, 'inspector-consent.png');
  trel.lines.length = 0;
  await consent.getByRole('button', { name: 'Reset consent' }).click();
  await gameSaid('game: consent status 0');
  await until('the page shows the keys gone', async () => (await consent.textContent()).includes('None: no answer is stored.'));
  await refused(post, 'consent', ['forget-everything'], 'an unknown consent sub-verb');

  // ---- Push -----------------------------------------------------------------------------------
  const push = page.getByRole('region', { name: 'Push' });
  check(await push.getByRole('heading', { name: 'Push', level: 2 }).count() === 1, 'the Push panel is a landmark with its heading');
  order('messaging');
  await until('the game set up messaging (its notification prompt answered)', () => trel.errors.includes('screen answered: notification-prompt'));
  // The answer is kept just after the line: a push sent before that is refused as unanswered.
  await until('the device keeps the authorisation', () => JSON.parse(trelctl('backend', 'push').stdout).authorization === 'allowed');
  const payload = push.getByLabel(/^Payload/);
  const good = await payload.inputValue();
  await payload.fill('{"aps": ');
  await until('the editor says what is wrong', async () => (await push.locator('#push-check').textContent()).includes('not JSON'));
  await push.getByRole('button', { name: 'Send in the foreground' }).click();
  await until('a bad payload is not sent', async () => (await push.textContent()).includes('Not sent: The payload is not JSON'));
  await payload.fill(good);
  await push.getByRole('button', { name: 'Send in the foreground' }).click();
  await until('the page shows the push presented', async () => (await push.locator('li[data-event="presented"]').textContent()).includes('alert yes'));
  await until('the game presented it', () => trel.errors.includes('Notification presented with options'));
  await push.getByRole('button', { name: 'Send as a tap' }).click();
  await until('the page shows the tap', async () => await push.locator('li[data-event="tapped"]').count() === 1);
  await until('the game handled the tap', () => trel.errors.includes('Message ID: 1700000000000001'));
  await shot(push, 'inspector-push.png');
  const notJson = join(tmp, 'not-json.json');
  const tooLarge = join(tmp, 'too-large.json');
  writeFileSync(notJson, '{"aps": ');
  writeFileSync(tooLarge, JSON.stringify({ aps: {}, pad: 'x'.repeat(5000) }));
  await refused(post, 'push', ['{"aps": '], 'a payload that is not JSON', [notJson]);
  await refused(post, 'push', [JSON.stringify({ aps: {}, pad: 'x'.repeat(5000) })], 'a payload over 4096 bytes', [tooLarge]);

  // ---- Timeline: the session on one axis -----------------------------------------------------
  const timeline = page.getByRole('region', { name: 'Timeline' });
  const lane = (name) => timeline.getByRole('list', { name: `${name} on the timeline` });
  const lanes = [
    ['Screens', 'purchase-sheet shown'], ['Screens', 'consent-form shown, answered consent'],
    ['Store', 'com.trel.test.gems purchased, finished'], ['Store', 'com.trel.test.noads failed'],
    ['Ads', 'rewarded reward'], ['Ads', 'rewarded failed'], ['Requests', 'request'],
    ['Game centre', 'report scores'], ['Consent', 'answered consented'], ['Push', 'push presented'], ['Links', 'taken https://trel-services.example/buy/com.trel.test.gems?n='],
  ];
  for (const [name, text] of lanes) {
    await until(`the timeline's ${name} lane has "${text}"`, async () => (await lane(name).textContent()).includes(text), 3000);
  }
  await checkTimeline(page, 'the services game');
  await shot(timeline, 'inspector-timeline.png');
  await checkTimesLabelled(page, 40, 'the services game');
  await checkTablesFit(page, 2, 'the services game at 1280 pixels');

  // ---- the end -------------------------------------------------------------------------------
  check(session.consoleErrors.length === 0, `no error in the page's console: ${session.consoleErrors.join(' | ')}`);
  order('quit');
  check((await trel.exited).code === 0, 'the game ends on its quit order');
} catch (error) {
  check(false, `the test stopped: ${error.stack || error}`);
} finally {
  await finish({ session, trel, tmp, panels: ['timeline', 'store', 'gamecenter', 'ads', 'consent'] });
}
