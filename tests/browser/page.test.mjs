// The page's own mends in a real browser: the screen drawn in the device the profile names (an
// iPad here), prompts that name the application from the bundle (the game's identity, then the
// Info.plist's display name), every time labelled with its clock, tables that fit a 1,280-pixel
// window with long product identifiers, and a timeline whose axis labels never repeat, with its
// legend. It saves the Screen panel with the tracking prompt and the Store card at 1280 pixels.
//
// usage: node page.test.mjs --trel T --trelctl T --game DIR [--screenshots DIR]
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  options, check, until, makeDevice, start, trelctlRun, openInspector, untilConnection, finish,
  checkTimesLabelled, checkTablesFit, checkTimeline,
} from './harness.mjs';

const opts = options(['trel', 'trelctl', 'game']);

const loc = (name, description) => [{ locale: 'de_DE', displayName: name, description }];
const storekit = {
  identifier: 'P1',
  products: [
    { displayPrice: '9.99', productID: 'com.example.skyhop.coins.treasure_chest', referenceName: 'Chest', type: 'Consumable',
      localizations: loc('Schatztruhe', '5000 Münzen') },
    { displayPrice: '3.49', productID: 'com.example.skyhop.remove_ads_forever', referenceName: 'No Ads', type: 'NonConsumable',
      localizations: loc('Werbefrei', 'Für immer ohne Werbung') },
  ],
  subscriptionGroups: [{ id: '1', name: 'Club', localizations: [], subscriptions: [
    { displayPrice: '4.99', productID: 'com.example.skyhop.club.monthly', referenceName: 'Club Monthly', groupNumber: 1,
      type: 'RecurringSubscription', recurringSubscriptionPeriod: 'P1M', localizations: loc('Club, monatlich', 'Jedes Level') }] }],
  settings: { _locale: 'de_DE', _storefront: 'DEU' },
  nonRenewingSubscriptions: [], version: { major: 3, minor: 0 },
};
const { tmp, device, env } = makeDevice({
  model: 'iPad8,1',
  locale: 'de_DE',
  store: { configuration: 'Page.storekit' },
  screens: { 'tracking-prompt': { button: 'manual' }, 'review-prompt': { button: 'manual' } },
}, { 'Page.storekit': JSON.stringify(storekit) });

const trelctl = (...words) => trelctlRun(opts.trelctl, device, env, ...words);
let orders = 0;
const order = (path) => trelctl('openurl', `https://trel-page.example/${path}?n=${++orders}`);
let trel;
const gameSaid = (text) => until(`the game says "${text}"`, () => trel.lines.find((l) => l.includes(text)));
const shot = async (locator, name) => {
  if (opts.screenshots) await locator.screenshot({ path: join(opts.screenshots, name) });
};

let session;
try {
  session = await openInspector(opts.trelctl, device, env, tmp);
  const { page } = session;
  trel = start(opts.trel, [opts.game], env);
  await untilConnection(page, 'the page goes live', /^Live/);
  await gameSaid('game: started as SkyHop');
  await gameSaid('game: products sync ended 0');

  // ---- the device the profile names: an iPad, upright, its model under it -------------------
  const screen = page.getByRole('region', { name: 'Screen' });
  const frame = screen.getByRole('group', { name: /^The device: iPad8,1, an iPad$/ });
  await until('the Screen panel draws an iPad for iPad8,1', async () => await frame.count() === 1);
  const box = await frame.boundingBox();
  check(box && Math.abs(box.width / box.height - 3 / 4) < 0.03, `the iPad's frame is 3:4: ${box && `${box.width}×${box.height}`}`);
  check(await screen.locator('.device-frame[data-family="ipad"] .device-notch').evaluate((n) => n.offsetWidth < 10), 'an iPad has no notch: a camera dot');
  check((await screen.locator('.device-caption').textContent()) === 'iPad8,1 · an iPad', 'the model under the frame');

  // ---- a store with long identifiers, a subscription, several transactions ---------------------
  for (const product of ['com.example.skyhop.coins.treasure_chest', 'com.example.skyhop.remove_ads_forever',
    'com.example.skyhop.club.monthly', 'com.example.skyhop.coins.treasure_chest']) {
    trel.lines.length = 0;
    order(`buy/${product}`);
    await gameSaid(`game: purchase ${product} ended 0`);
  }
  const store = page.getByRole('region', { name: 'Store' });
  await until('the Store panel lists the four purchases', async () => await store.locator('table.transactions tbody tr').count() === 4);
  await until('the subscription shows with its period', async () => await store.locator('table.subscriptions tbody tr').count() === 1);

  // ---- prompts name the application: the game's identity (no Info.plist in the bundle) --------
  order('tracking');
  const tracking = page.getByRole('dialog', { name: 'Allow "SkyHop" to track your activity across other companies\' apps and websites?' });
  await until('the tracking prompt names the game by its identity', async () => await tracking.count() === 1);
  check(JSON.parse(trelctl('screens').stdout).some((s) => s.title.startsWith('Allow "SkyHop" to track')), 'trelctl screens says the same title');
  await shot(screen, 'inspector-screen.png');
  await tracking.getByRole('button', { name: 'allow', exact: true }).click();
  await until('the tracking prompt goes', async () => await tracking.count() === 0);
  order('review');
  const review = page.getByRole('dialog', { name: 'Enjoying SkyHop?' });
  await until('the rating prompt names the game', async () => await review.count() === 1);
  await review.getByRole('button', { name: 'not now', exact: true }).click();
  await until('the rating prompt goes', async () => await review.count() === 0);

  // ---- 1,280 pixels: every table whole, every time with its clock, the timeline readable -------
  await page.setViewportSize({ width: 1280, height: 800 });
  await checkTablesFit(page, 4, 'the page game at 1280 pixels');
  await checkTimesLabelled(page, 15, 'the page game');
  const labels = await store.locator('table.transactions thead .clock-label').allTextContents();
  check(labels.join() === 'device clock', `the transactions' dates are on the device clock: ${labels}`);
  check((await store.locator('.activity').getAttribute('aria-label')).includes('wall clock'), 'the store events are on the wall clock');
  await checkTimeline(page, 'the page game');
  await shot(store, 'inspector-store-1280.png');

  check(session.consoleErrors.length === 0, `no error in the page's console: ${session.consoleErrors.join(' | ')}`);

  // ---- the bundle names the application: its Info.plist's display name wins --------------------
  order('quit');
  check((await trel.exited).code === 0, 'the game ends on its quit order');
  writeFileSync(join(env.TREL_BUNDLE, 'Info.plist'), `<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>CFBundleName</key><string>skyhop</string>
<key>CFBundleDisplayName</key><string>Sky Hop</string></dict></plist>
`);
  trel = start(opts.trel, [opts.game], env);
  await untilConnection(page, 'the page goes live again', /^Live/);
  await gameSaid('game: started as SkyHop');
  order('review');
  const named = page.getByRole('dialog', { name: 'Enjoying Sky Hop?' });
  await until('the rating prompt names the game by the bundle\'s display name', async () => await named.count() === 1);
  await named.getByRole('button', { name: 'not now', exact: true }).click();
  order('quit');
  check((await trel.exited).code === 0, 'the game ends on its quit order again');
} catch (error) {
  check(false, `the test stopped: ${error.stack || error}`);
} finally {
  await finish({ session, trel, tmp, panels: ['screen', 'store', 'timeline'] });
}
