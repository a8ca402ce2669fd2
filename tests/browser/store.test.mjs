// The Store panel's controls of the store-testing session in a real browser: a test game that
// takes its orders as universal links buys and restores under trel; from the page the test
// switches settings and errors while the game runs, refunds, resolves an interrupted purchase
// and a subscription in billing retry, deletes a transaction, changes the storefront, and sees
// the game observe each; bad actions get a 4xx and change nothing; with the game ended, the
// panel shows the device's own catalogue. It saves the panel's screenshot into --screenshots.
//
// usage: node store.test.mjs --trel T --trelctl T --game DIR [--screenshots DIR]
import { join } from 'node:path';
import {
  options, check, until, makeDevice, folderPrint, start, trelctlRun, oneLineJsonError,
  openInspector, untilConnection, finish,
} from './harness.mjs';

const opts = options(['trel', 'trelctl', 'game']);

const storekit = {
  identifier: 'T2',
  products: [
    { displayPrice: '0.99', productID: 'com.trel.test.gems', type: 'Consumable',
      localizations: [{ locale: 'en_GB', displayName: 'A Bag of Gems', description: 'Fifty gems' }] },
    { displayPrice: '2.99', productID: 'com.trel.test.noads', type: 'NonConsumable',
      localizations: [{ locale: 'en_GB', displayName: 'No Ads', description: 'Plays without ads' }] },
  ],
  subscriptionGroups: [{ id: '1', subscriptions: [
    { displayPrice: '4.99', productID: 'com.trel.test.club', recurringSubscriptionPeriod: 'P1M',
      localizations: [{ locale: 'en_GB', displayName: 'The Club', description: 'Monthly' }] }] }],
  settings: { _locale: 'en_GB', _storefront: 'GBR' },
  nonRenewingSubscriptions: [], version: { major: 3, minor: 0 },
};
const { tmp, device, env } = makeDevice({
  locale: 'en_GB',
  store: { configuration: 'Test.storekit', renewal_every_s: 600 },
}, { 'Test.storekit': JSON.stringify(storekit) });

const trelctl = (...words) => trelctlRun(opts.trelctl, device, env, ...words);
// The folder's files but SQLite's shared-memory index, which a reader of a database may touch.
const dataPrint = () => JSON.stringify(Object.fromEntries(Object.entries(folderPrint(device)).filter(([name]) => !name.endsWith('-shm'))));
let orders = 0;
const order = (path) => trelctl('openurl', `https://trel-store.example/${path}?n=${++orders}`);
let trel;
const gameSaid = (text) => until(`the game says "${text}"`, () => trel.lines.find((l) => l.includes(text)));
const storeState = () => JSON.parse(trelctl('store', 'state').stdout);

async function refused(post, args, what) {
  const before = dataPrint();
  const r = await post('store', args);
  check(r.status >= 400 && r.status < 500 && oneLineJsonError(r), `${what}: the page gets a 4xx with one line: ${r.status} ${r.text}`);
  const c = trelctl('store', ...args);
  check(c.status === 1 && c.stderr.trim().split('\n').length === 1 && c.stdout === '', `${what}: trelctl says one line and exits 1: ${c.status} ${c.stderr}`);
  check(dataPrint() === before, `${what}: the device folder is unchanged`);
}

let session;
try {
  session = await openInspector(opts.trelctl, device, env, tmp);
  const { page, post } = session;
  trel = start(opts.trel, [opts.game], env);
  await untilConnection(page, 'the page goes live', /^Live/);
  await gameSaid('game: products sync ended 0');
  const store = page.getByRole('region', { name: 'Store' });
  const rows = (state) => store.locator(`table.transactions tr[data-state="${state}"]`);

  order('buy/com.trel.test.noads');
  await gameSaid('game: purchase com.trel.test.noads ended 0');
  order('buy/com.trel.test.club');
  await gameSaid('game: purchase com.trel.test.club ended 0');
  await until('the panel shows both purchases', async () => await rows('purchased').count() === 2);

  // ---- an interrupted purchase, switched on and resolved from the page -------------------------
  await store.getByLabel('Interrupted purchases').check();
  await until('trelctl sees the switch', () => storeState().settings.interrupted_purchases === true);
  order('buy/com.trel.test.gems');
  await gameSaid('game: purchase com.trel.test.gems ended 9602');
  const interrupted = store.locator('table.transactions tr[data-issue="interrupted"]');
  await until('the panel marks the purchase interrupted', async () => await interrupted.count() === 1);
  await store.getByLabel('Interrupted purchases').uncheck();
  await store.getByRole('button', { name: /^Resolve com\.trel\.test\.gems/ }).click();
  await gameSaid('game: popped com.trel.test.gems:purchased;');
  await until('the panel marks it resolved', async () => await store.locator('table.transactions tr[data-issue="resolved"]').count() === 1);

  // ---- a refund: the game's next restore lacks it ----------------------------------------------
  await store.getByRole('button', { name: /^Refund com\.trel\.test\.noads/ }).click();
  await until('the panel marks the refund', async () => await store.locator('table.transactions tr[data-refunded="yes"]').count() === 1);
  check(storeState().transactions.some((t) => t.product === 'com.trel.test.noads' && t.refunded), 'trelctl store state shows the refund');
  order('restore');
  await gameSaid('game: restore ended 0');
  await gameSaid('game: popped com.trel.test.club:restored;');
  check(!trel.lines.some((l) => l.includes('com.trel.test.noads:restored')), 'the refunded purchase is not restored');

  // ---- billing retry with a grace period, resolved from the page ---------------------------------
  await store.getByLabel('Renewals fail to bill').check();
  await store.getByLabel('Grace period').check();
  await until('trelctl sees both switches', () => {
    const s = storeState().settings;
    return s.billing_retry && s.billing_grace_period;
  });
  check(trelctl('clock', 'advance', '601s').status === 0, 'the clock moves past the period');
  const club = store.locator('table.subscriptions tr[data-product="com.trel.test.club"]');
  await until('the subscription shows its grace period', async () => (await club.getAttribute('data-state')) === 'grace-period' &&
    (await club.textContent()).includes('in grace period until'));
  if (opts.screenshots) await store.screenshot({ path: join(opts.screenshots, 'inspector-store-cases.png') });
  await store.getByRole('button', { name: 'Resolve the billing of com.trel.test.club' }).click();
  await gameSaid('game: popped com.trel.test.club:purchased;');
  await until('the subscription renews again', async () => (await club.getAttribute('data-state')) === 'renews');
  await store.getByLabel('Renewals fail to bill').uncheck();

  // ---- a simulated error, and the storefront of the next products request ------------------------
  await store.getByLabel('a purchase', { exact: true }).selectOption('paymentNotAllowed');
  await until('trelctl sees the error', () => (storeState().settings.purchase_error || '').includes('Code=4'));
  order('buy/com.trel.test.gems');
  await gameSaid('game: purchase com.trel.test.gems ended 9602');
  await store.getByLabel('a purchase', { exact: true }).selectOption('off');
  await until('the error is off', () => storeState().settings.purchase_error === null);
  // What a person types goes on into the field when an event redraws the panel meanwhile.
  const storefront = store.getByLabel('Storefront', { exact: true });
  await storefront.click();
  await page.keyboard.press('Control+A');
  await page.keyboard.type('DE');
  const drawn = await store.locator('fieldset').first().elementHandle();
  check(trelctl('store', 'set', 'askToBuyEnabled', 'false').status === 0, 'trelctl sets a switch while the field is typed in');
  await until('the panel redraws', async () => !(await drawn.evaluate((node) => node.isConnected)));
  await page.keyboard.type('U');
  check(await storefront.inputValue() === 'DEU', `typing goes on into the field after a redraw: ${await storefront.inputValue()}`);
  check(await storefront.evaluate((node) => node === document.activeElement), 'the field keeps the focus through a redraw');
  await store.getByRole('button', { name: 'Set the storefront' }).click();
  await until('trelctl sees the storefront', () => storeState().settings.storefront === 'DEU');
  order('sync-products');
  await gameSaid('@currency=EUR');
  await until('the panel prices in euros', async () => (await store.locator('table.products').textContent()).includes('€'));

  // ---- a delete --------------------------------------------------------------------------------
  const failedBefore = await rows('failed').count();
  const last = storeState().transactions.find((t) => t.state === 'failed' && !t.issue);
  await store.getByRole('button', { name: `Delete com.trel.test.gems (${last.id.slice(0, 8)})` }).click();
  await until('the deleted transaction is gone', async () => await rows('failed').count() === failedBefore - 1);
  check(!storeState().transactions.some((t) => t.id === last.id), 'trelctl no longer lists it');

  // ---- bad actions -----------------------------------------------------------------------------
  await refused(post, ['refund', 'no-such-transaction'], 'refunding an unknown transaction');
  await refused(post, ['refund', storeState().transactions.find((t) => t.refunded).id], 'refunding a refunded purchase');
  await refused(post, ['resolve', 'com.trel.test.club'], 'resolving what is not in billing retry');
  await refused(post, ['set', 'nonsense', 'true'], 'an unknown setting');
  await refused(post, ['set', 'askToBuyEnabled', 'perhaps'], 'a setting\'s bad value');
  await refused(post, ['error', 'restore', 'unknown'], 'an unknown API');
  await refused(post, ['error', 'purchase', 'sometimes'], 'an unknown error');

  // ---- no trel: the device's own catalogue, not live -----------------------------------------------
  order('quit');
  check((await trel.exited).code === 0, 'the game ends on its order');
  await untilConnection(page, 'the page says no trel runs', /^No trel is running/);
  await until('the storefront field waits for a trel', () => storefront.isDisabled());
  // The field the panel keeps across redraws takes input again once a trel runs.
  trel = start(opts.trel, [opts.game], env);
  await untilConnection(page, 'the page goes live again', /^Live/);
  await until('the storefront field takes input again', async () => !(await storefront.isDisabled()));
  order('quit');
  check((await trel.exited).code === 0, 'the game started again ends on its order');
  await untilConnection(page, 'the page says no trel runs again', /^No trel is running/);
  const untouched = dataPrint();
  await page.goto(session.url); // the printed URL again: the token lives in the page's memory alone
  await until('the Store panel shows the device\'s own catalogue, not live', async () => {
    const text = await store.textContent();
    return text.includes('Not live') && text.includes('com.trel.test.gems') && !text.includes('com.trel.demo');
  });
  check(await store.getByLabel('Interrupted purchases').isDisabled(), 'the switches are disabled with no trel');
  check(dataPrint() === untouched, 'reading the folder with no trel changes nothing in it');
  check(session.consoleErrors.length === 0, `no error in the page's console: ${session.consoleErrors.join(' | ')}`);
} catch (error) {
  check(false, `the test stopped: ${error.stack || error}`);
} finally {
  await finish({ session, trel, tmp, panels: ['store'] });
}
