// The Cloud panel of the device inspector in a real browser: a test game saves a slot and
// syncs it with a legacy save of an earlier release; the page shows both (the legacy one
// decoded); a slot written on the page as another device reaches the game's change handler;
// bad input gets a 4xx on the page and one error line from trelctl and leaves the device folder
// as it was; once the game has ended, the service panels show what the folder holds, marked as
// not live, without changing it. It saves the panel's screenshot into --screenshots.
//
// usage: node cloud.test.mjs --trel T --trelctl T --game DIR [--screenshots DIR]
import { join } from 'node:path';
import {
  options, check, until, makeDevice, folderPrint, start, trelctlRun, oneLineJsonError,
  openInspector, untilConnection, finish, checkTimesLabelled, checkTablesFit,
} from './harness.mjs';

const opts = options(['trel', 'trelctl', 'game']);

const storekit = {
  identifier: 'T1',
  products: [
    { displayPrice: '0.99', productID: 'com.trel.test.gems', referenceName: 'Gems', type: 'Consumable',
      localizations: [{ locale: 'en_GB', displayName: 'A Bag of Gems', description: 'Fifty gems' }] },
  ],
  settings: { _locale: 'en_GB', _storefront: 'GBR' },
  nonRenewingSubscriptions: [], subscriptionGroups: [], version: { major: 3, minor: 0 },
};
const legacy = '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict><key>coins</key><integer>12</integer></dict></plist>\n';
const { tmp, device, env } = makeDevice({ locale: 'en_GB', store: { configuration: 'Test.storekit' } },
  { 'Test.storekit': JSON.stringify(storekit), 'old-save.plist': legacy });

// The folder's files, without SQLite's shared-memory index (-shm): every reader of a database
// in WAL mode, trel's own included, records its read position there.
const dataPrint = () => JSON.stringify(Object.fromEntries(Object.entries(folderPrint(device)).filter(([name]) => !name.endsWith('-shm'))));
const trelctl = (...words) => trelctlRun(opts.trelctl, device, env, ...words);
let trel;
const gameSaid = (text) => until(`the game says "${text}"`, () => trel.lines.find((l) => l.includes(text)));

// A bad action: 4xx on the page with a one-line JSON error, one line from trelctl with status
// 1, and the device folder unchanged.
async function refused(post, args, what, cliArgs = args) {
  const before = dataPrint();
  const r = await post('cloudstore', args);
  check(r.status >= 400 && r.status < 500 && oneLineJsonError(r), `${what}: the page gets a 4xx with one line: ${r.status} ${r.text.slice(0, 200)}`);
  const c = trelctl('cloudstore', ...cliArgs);
  check(c.status === 1 && c.stderr.trim().split('\n').length === 1 && c.stdout === '', `${what}: trelctl says one line and exits 1: ${c.status} ${c.stderr.slice(0, 200)}`);
  check(dataPrint() === before, `${what}: the device folder is unchanged`);
}

let session;
try {
  // A save of an earlier release, in the account before the game ever ran.
  const seeded = trelctl('cloud', 'set', 'old-save', join(device, 'old-save.plist'));
  check(seeded.status === 0, `trelctl cloud seeds the legacy save: ${seeded.stderr}`);
  session = await openInspector(opts.trelctl, device, env, tmp);
  const { page, post } = session;
  trel = start(opts.trel, [opts.game], env);
  await untilConnection(page, 'the page goes live', /^Live/);
  await gameSaid('game: sync ended 0');
  await gameSaid('game: cached slot1 = level 3');
  await gameSaid('game: cached old-save = <?xml');
  await gameSaid('game: popped com.trel.test.gems:purchased;');

  // ---- the game's save on the page -----------------------------------------------------------
  const cloud = page.getByRole('region', { name: 'Cloud' });
  check(await cloud.getByRole('heading', { name: 'Cloud', level: 2 }).count() === 1, 'the Cloud panel is a landmark with its heading');
  const slot1 = cloud.locator('table.slots tr[data-slot="slot1"]');
  await until('the panel shows the game\'s slot with its size', async () => {
    const text = await slot1.textContent();
    return text.includes('slot text') && text.includes('7 B') && text.includes('this device');
  });
  check((await cloud.locator('table.slots tr[data-slot="old-save"]').textContent()).includes('legacy save'), 'the legacy save is marked as one');
  check(await cloud.locator('table.slots tr[data-kind="marker"]').count() === 1, 'the initialisation marker is listed as one');
  check((await cloud.locator('.devices').textContent()).includes('trelctl'), 'the other devices: the one that seeded the account');
  check(/of 1024 keys/.test(await cloud.locator('.facts').textContent()), 'the quota figures');
  await cloud.getByRole('button', { name: 'Show old-save' }).click();
  await until('the legacy save shows decoded as its XML property list', async () => {
    const caption = await cloud.locator('.slot-text figcaption').textContent();
    return caption.includes('XML property list') && (await cloud.getByLabel('Text of old-save').textContent()).includes('<key>coins</key>');
  });

  // ---- written as another device from the page: the game's change handler hears it ----------
  trel.lines.length = 0;
  await cloud.getByLabel('Device', { exact: true }).fill('tester-ipad');
  await cloud.getByLabel('Slot', { exact: true }).fill('slot1');
  await cloud.getByLabel('Text', { exact: true }).fill('level 9 from the iPad');
  await cloud.getByRole('button', { name: 'Write as that device' }).click();
  await gameSaid('game: cached slot1 = level 9 from the iPad');
  await gameSaid('game: push ended 0'); // its answer, pushed when it heard
  await until('the page shows the write, the external change with its reason, the sync and the game\'s push', async () => {
    const text = await cloud.locator('.activity').textContent();
    return text.includes('written as tester-ipad: slot1, 21 B') && text.includes('external change (server-change): slot1') &&
      text.includes('sync') && text.includes('push ack: 6 B');
  });
  await until('the slot now shows the other device as its writer', async () => (await slot1.textContent()).includes('21 B') && (await slot1.textContent()).includes('tester-ipad'));
  check((await cloud.locator('.devices').textContent()).includes('tester-ipad'), 'the writer is among the other devices');
  await cloud.getByRole('button', { name: 'Show slot1' }).click();
  await until('the slot\'s text shows as text', async () => (await cloud.getByLabel('Text of slot1').textContent()) === 'level 9 from the iPad');
  if (opts.screenshots) await cloud.screenshot({ path: join(opts.screenshots, 'inspector-cloud.png') });
  await checkTimesLabelled(page, 8, 'the cloud game');
  await checkTablesFit(page, 1, 'the cloud game at 1280 pixels');

  // ---- bad input -------------------------------------------------------------------------------
  const own = JSON.parse(trelctl('cloudstore', 'state').stdout).device_id;
  check(/^[0-9a-f-]{36}$/.test(own), `trelctl cloudstore state names this device: ${own}`);
  await refused(post, ['write', 'tester-ipad', 's'.repeat(65), 'x'], 'a slot name over 64 bytes');
  await refused(post, ['write', 'tester-ipad', '', 'x'], 'an empty slot name');
  await refused(post, ['write', 'no such device', 'slot1', 'x'], 'a device name that names no device');
  await refused(post, ['write', own, 'slot1', 'x'], 'this device itself');
  await refused(post, ['show', 'no-such-slot'], 'showing a slot that is not there');
  await refused(post, ['frobnicate'], 'an unknown cloudstore sub-verb');
  {
    // Too large for the page (its bodies are 8 KiB at most) and for device control (64 KiB).
    const before = dataPrint();
    const r = await post('cloudstore', ['write', 'tester-ipad', 'slot1', 'x'.repeat(9000)]);
    check(r.status === 413 && oneLineJsonError(r), `a text too large for the page: 413 with one line: ${r.status} ${r.text}`);
    const c = trelctl('cloudstore', 'write', 'tester-ipad', 'slot1', 'x'.repeat(70000));
    check(c.status === 1 && c.stderr.trim().split('\n').length === 1, `a text too large for trelctl: one line, status 1: ${c.status} ${c.stderr}`);
    check(dataPrint() === before, 'a text too large: the device folder is unchanged');
  }

  // ---- no trel: the folder's state, not live -------------------------------------------------
  const ended = trelctl('cloudstore', 'write', 'tester-ipad', 'quit', 'bye');
  check(ended.status === 0, `trelctl writes as another device: ${ended.stderr}`);
  await gameSaid('game: cached quit = bye');
  check((await trel.exited).code === 0, 'the game ends on the slot another device wrote');
  await untilConnection(page, 'the page says no trel runs', /^No trel is running/);
  const untouched = dataPrint();
  await page.goto(session.url); // the printed URL again: the token lives in the page's memory alone
  await until('the Cloud panel shows the folder, marked as not live', async () => {
    const text = await cloud.textContent();
    return text.includes('Not live') && (await slot1.textContent()).includes('tester-ipad') && text.includes('quit');
  });
  check(await cloud.getByRole('button', { name: 'Write as that device' }).isEnabled(), 'writing as another device works on the folder too');
  const store = page.getByRole('region', { name: 'Store' });
  await until('the Store panel shows the folder\'s purchase, marked as not live', async () => {
    const text = await store.textContent();
    return text.includes('Not live') && (await store.locator('table.transactions tr[data-state="purchased"]').count()) === 1 && text.includes('£0.99');
  });
  check(await store.getByRole('button', { name: 'Clear history' }).isDisabled(), 'the store\'s actions are disabled with no trel');
  check((await store.textContent()).includes('The actions need the running game'), 'the Store panel says why its actions are disabled');
  const cli = trelctl('cloudstore', 'state');
  check(cli.status === 0 && JSON.parse(cli.stdout).slots.some((s) => s.slot === 'quit'), `trelctl cloudstore state reads the folder with no trel: ${cli.status} ${cli.stderr}`);
  check(dataPrint() === untouched, 'reading the folder with no trel changes nothing in it');
  check(session.consoleErrors.length === 0, `no error in the page's console: ${session.consoleErrors.join(' | ')}`);
} catch (error) {
  check(false, `the test stopped: ${error.stack || error}`);
} finally {
  await finish({ session, trel, tmp, panels: ['cloud', 'store'] });
}
