// Store: the catalogue of the .storekit file with its prices as the game formats them and the
// file's settings; every transaction of the device, newest first, with approve and decline for
// a deferred one; promote (a purchase started on the product page); clear; the subscriptions
// with their renewal chains (the original transaction, how many periods, when the running one
// ends and whether it renews, is cancelled or expired); the identifiers the game has not
// popped; the review prompts of the last year. `trelctl store ...` does the same.
import { registerPanel } from './registry.js';
import { serviceState, activityList as sharedActivityList, eventsSection } from './service_state.js';
import { el, timeOn, clockLabel } from '../util.js';

const kActivityKept = 30;
const OFFLINE = 'The store shows while trel runs on this device folder.';
let activity = [];
const live = serviceState({ verb: 'store', read: ['state'], folder: 'reads', offline: OFFLINE, what: 'The store', draw });

const kStates = {
  purchasing: 'warn', deferred: 'warn', purchased: 'ok', restored: 'ok', failed: 'bad',
};

// 2027-01-04 14:03:07 on the device clock in the table, to the millisecond on hover.
function dateCell(seconds) {
  return el('td', { class: 'when' }, timeOn(seconds, 'device'));
}

// A column header with the clock its times are read on.
function clockHeader(text, which) {
  return el('th', { scope: 'col' }, text, ' ', clockLabel(which));
}

function short(id) {
  return id ? id.slice(0, 8) : '';
}

function settingsFacts(s, state) {
  const flag = (on) => (on ? 'on' : 'off');
  const err = (text) => (text ? el('span', { class: 'bad-text', text }) : 'off');
  return el('dl', { class: 'facts' },
    el('dt', { text: 'Storefront' }), el('dd', { text: `${s.storefront} · ${s.locale}` }),
    el('dt', { text: 'Payments allowed' }), el('dd', { text: state.can_make_payments ? 'yes' : 'no' }),
    el('dt', { text: 'Ask to buy' }), el('dd', { text: flag(s.ask_to_buy) }),
    el('dt', { text: 'Purchase sheet' }), el('dd', { text: s.disable_dialogs ? 'off (dialogs disabled)' : 'shown' }),
    el('dt', { text: 'Fail transactions' }), el('dd', {}, err(s.fail_transactions)),
    el('dt', { text: 'Errors' }), el('dd', {},
      s.load_products_error || s.purchase_error || s.restore_error
        ? [['load products', s.load_products_error], ['purchase', s.purchase_error], ['restore', s.restore_error]]
          .filter(([, e]) => e).map(([what, e]) => el('span', { class: 'bad-text', text: `${what}: ${e} ` }))
        : 'none'),
    el('dt', { text: 'Review prompts' }), el('dd', { text: `${state.reviews_in_last_year} of ${state.reviews_per_year} in the last 365 days` }));
}

function catalogue(products) {
  if (!products.length) return el('p', { class: 'none', text: 'The catalogue is empty (no .storekit file, or one without products).' });
  return el('div', { class: 'table-wrap' }, el('table', { class: 'grid-table products' },
    el('caption', { class: 'visually-hidden', text: 'Catalogue' }),
    el('thead', {}, el('tr', {}, ['product', 'type', 'title', 'price', ''].map((h) => el('th', { scope: 'col', text: h })))),
    el('tbody', {}, products.map((p) => el('tr', { dataset: { product: p.id } },
      el('td', { text: p.id }),
      el('td', { class: 'sans', text: p.type }),
      el('td', { class: 'sans', title: p.description, text: p.title }),
      el('td', { class: 'num', title: `${p.price} (${p.price_locale})`, text: p.formatted_price }),
      el('td', {}, el('button', { type: 'button', class: 'quiet small', 'aria-label': `Promote ${p.id}`,
        title: 'Start a purchase as the App Store product page does',
        onclick: () => live.act(['promote', p.id], `Purchase of ${p.id} started from the product page.`) }, 'Promote')))))));
}

function transactions(list) {
  if (!list.length) return el('p', { class: 'none', text: 'No transaction on this device.' });
  return el('div', { class: 'table-wrap' }, el('table', { class: 'grid-table transactions clock-scope' },
    el('caption', { class: 'visually-hidden', text: 'Transactions, newest first' }),
    el('thead', {}, el('tr', {}, el('th', { scope: 'col', text: 'state' }), el('th', { scope: 'col', text: 'product' }),
      clockHeader('date', 'device'), el('th', { scope: 'col', text: 'transaction · original' }), el('th', { scope: 'col', text: 'finished' }))),
    el('tbody', {}, list.map((t) => el('tr', { dataset: { id: t.id, state: t.state } },
      el('td', {}, el('span', { class: `state-pill st-${kStates[t.state] || 'warn'}`, text: t.state }),
        t.error ? el('div', { class: 'bad-text small-text', text: t.error }) : null,
        t.state === 'deferred' ? el('div', { class: 'cell-actions' },
          el('button', { type: 'button', class: 'small', 'aria-label': `Approve ${t.product} (${short(t.id)})`,
            onclick: () => live.act(['approve', t.id], `Approved: ${t.product} goes through.`) }, 'Approve'),
          el('button', { type: 'button', class: 'quiet small', 'aria-label': `Decline ${t.product} (${short(t.id)})`,
            onclick: () => live.act(['decline', t.id], `Declined: ${t.product} fails.`) }, 'Decline')) : null),
      el('td', { text: t.product }),
      dateCell(t.date),
      el('td', { title: `${t.id} · original ${t.original}`, text: `${short(t.id)} · ${t.original === t.id ? 'itself' : short(t.original)}${t.period > 1 ? ` · renewal ${t.period - 1}` : ''}` }),
      el('td', { class: t.finished ? 'ok-text' : 'warn-text', text: t.finished ? 'yes' : 'no' }))))));
}

// A renewal's place in its chain: the first purchase is 1, each renewal one more.
function renewalNumbers(list) {
  const chains = new Map();
  for (const t of [...list].sort((a, b) => a.date - b.date)) {
    if (t.type !== 'AutoRenewable' || (t.state !== 'purchased' && t.state !== 'restored')) continue;
    const n = (chains.get(t.original) || 0) + 1;
    chains.set(t.original, n);
    t.period = n;
  }
}

const kSubStates = { renews: 'ok', cancelled: 'warn', expired: 'bad' };

function subscriptions(list, all) {
  if (!list.length) return el('p', { class: 'none', text: 'No auto-renewable subscription on this device.' });
  return el('div', { class: 'table-wrap' }, el('table', { class: 'grid-table subscriptions clock-scope' },
    el('caption', { class: 'visually-hidden', text: 'Subscriptions and their renewals' }),
    el('thead', {}, el('tr', {}, ['state', 'product', 'original transaction', 'periods'].map((h) => el('th', { scope: 'col', text: h })),
      clockHeader('period ends', 'device'))),
    el('tbody', {}, list.map((sub) => {
      const periods = all.filter((t) => t.original === sub.original && t.period).length;
      const ends = sub.state === 'renews' ? 'renews' : sub.state === 'cancelled' ? 'cancelled: ends' : 'expired';
      return el('tr', { dataset: { product: sub.product, state: sub.state } },
        el('td', {}, el('span', { class: `state-pill st-${kSubStates[sub.state] || 'warn'}`, text: sub.state })),
        el('td', { text: sub.product }),
        el('td', { title: sub.original, text: short(sub.original) }),
        el('td', { class: 'num', text: String(periods) }),
        el('td', { class: 'sans when' }, `${ends} `, timeOn(sub.expires, 'device')));
    }))));
}

function activityList() {
  return sharedActivityList(activity, 'Store events', 'No store event yet');
}

function draw() {
  if (!live.current) return;
  const s = live.current;
  renewalNumbers(s.transactions);
  const waiting = s.waiting.length
    ? el('ul', { class: 'chips', 'aria-label': 'Identifiers waiting to be popped' },
      s.waiting.map((w) => el('li', { class: 'chip', text: `${w.product} · ${w.list}` })))
    : el('p', { class: 'none', text: 'Nothing waits: the game has popped every purchase.' });
  live.body.replaceChildren(
    live.notLive(),
    settingsFacts(s.settings, s),
    el('h3', { class: 'sub', text: `Catalogue (${s.products.length})` }), catalogue(s.products),
    el('h3', { class: 'sub', text: `Transactions (${s.transactions.length}), newest first` }), transactions(s.transactions),
    el('h3', { class: 'sub', text: `Subscriptions (${(s.subscriptions || []).length})` }), subscriptions(s.subscriptions || [], s.transactions),
    el('h3', { class: 'sub', text: 'Waiting to be popped by the game' }), waiting,
    el('div', { class: 'row-tools' },
      el('button', { type: 'button', class: 'quiet danger',
        onclick: () => live.act(['clear'], 'The device’s transactions and review dates are forgotten.') }, 'Clear history')),
    live.message,
    eventsSection(activityList()));
}

function describe(e) {
  if (e.event === 'transaction') return `${e.product}: ${e.state}${e.finished ? ', finished' : ''}${e.error ? ` (${e.error})` : ''}`;
  if (e.event === 'products-requested') return `products requested: ${(e.products || []).join(', ') || '(none)'}${e.failed ? ' — the request fails' : ''}`;
  if (e.event === 'review-prompt') return `review prompt: ${e.outcome === 'shown' ? 'shown' : e.outcome === 'limit' ? 'not shown (the yearly limit)' : 'not shown (another screen is up)'}, ${e.in_last_year} in the last year`;
  if (e.event === 'waiting') return `waiting for the game: ${(e.waiting || []).map((w) => w.product).join(', ') || 'nothing'}`;
  if (e.event === 'cleared') return 'history cleared';
  return e.event;
}

registerPanel({
  id: 'store',
  title: 'Store',
  area: 'store',
  column: 4,
  order: 60,
  kinds: ['store'],
  mount: live.mount,
  onState: live.onState,
  onEvent(event) {
    activity.unshift({ time: event.time, text: describe(event) });
    activity = activity.slice(0, kActivityKept);
    live.soon();
  },
});
