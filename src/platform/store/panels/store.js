// Store: the catalogue of the .storekit file with its prices as the game formats them and the
// settings in force, each of which can be changed while the game runs, with the error an
// operation is made to end with; every transaction of the device, newest first, with approve
// and decline for a deferred one, resolve for an interrupted one, refund for a purchase and
// delete for any; promote (a purchase started on the product page); clear; the subscriptions
// with their renewal chains (the original transaction, how many periods, when the running one
// ends and whether it renews, is in billing retry or a grace period, cancelled, expired or
// refunded), with resolve for one in billing retry; the store account's purchases; the
// identifiers the game has not popped; the review prompts of the last year. `trelctl store ...`
// does the same.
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

// The settings `store set` takes that are switches, with what the page calls them.
const kSwitches = [
  ['askToBuyEnabled', 'ask_to_buy', 'Ask to buy'],
  ['failTransactionsEnabled', 'fail_transactions', 'Fail transactions'],
  ['disableDialogs', 'disable_dialogs', 'No purchase sheet'],
  ['interruptedPurchasesEnabled', 'interrupted_purchases', 'Interrupted purchases'],
  ['shouldEnterBillingRetryOnRenewal', 'billing_retry', 'Renewals fail to bill'],
  ['billingGracePeriodIsEnabled', 'billing_grace_period', 'Grace period'],
];
const kApis = { loadProducts: ['load_products_error', 'loading products'], purchase: ['purchase_error', 'a purchase'], appStoreSync: ['restore_error', 'a restore'] };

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
  const changed = (name) => ((s.set_at_run_time || []).includes(name) ? ' (set while the game runs)' : '');
  return el('dl', { class: 'facts' },
    el('dt', { text: 'Storefront' }), el('dd', { text: `${s.storefront} · ${s.locale}${changed('storefront') || changed('locale')}` }),
    el('dt', { text: 'Catalogue' }), el('dd', { class: 'break', text: state.configuration || 'unknown' }),
    el('dt', { text: 'Payments allowed' }), el('dd', { text: state.can_make_payments ? 'yes' : 'no' }),
    el('dt', { text: 'Errors' }), el('dd', {},
      s.load_products_error || s.purchase_error || s.restore_error
        ? [['load products', s.load_products_error], ['purchase', s.purchase_error], ['restore', s.restore_error]]
          .filter(([, e]) => e).map(([what, e]) => el('span', { class: 'bad-text', text: `${what}: ${e} ` }))
        : 'none'),
    el('dt', { text: 'Review prompts' }), el('dd', { text: `${state.reviews_in_last_year} of ${state.reviews_per_year} in the last 365 days` }));
}

// The storefront's and locale's fields live across redraws, so that what a person types is not
// replaced by the store's state while they type.
const fields = {};
function fieldInput(name, value) {
  let input = fields[name];
  if (!input) {
    input = el('input', { id: `store-set-${name}`, size: 7, class: 'short', oninput: () => { input.dataset.edited = 'yes'; } });
    fields[name] = input;
  }
  if (!input.dataset.edited) input.value = value;
  return input;
}

// The settings a store-testing session changes on a running game, as switches and fields, and
// the error each operation is made to end with.
function settingsControls(s, choices) {
  const flags = kSwitches.map(([name, key, label]) => {
    const id = `store-set-${name}`;
    return el('div', { class: 'switch' },
      el('input', { type: 'checkbox', id, checked: Boolean(s[key]), onchange: (e) => live.act(['set', name, String(e.target.checked)],
        `${label}: ${e.target.checked ? 'on' : 'off'} from the next payment or request.`) }),
      el('label', { for: id, text: label, title: name }));
  });
  const field = (name, value, label) => {
    const input = fieldInput(name, value);
    return el('div', { class: 'switch' }, el('label', { for: input.id, text: label }), input,
      el('button', { type: 'button', class: 'quiet small', 'aria-label': `Set the ${label.toLowerCase()}`,
        onclick: () => {
          delete input.dataset.edited;
          live.act(['set', name, input.value.trim()], `${label}: ${input.value.trim()} from the next products request.`);
        } }, 'Set'));
  };
  const errors = Object.entries(kApis).map(([api, [key, label]]) => {
    const id = `store-error-${api}`;
    return el('div', { class: 'switch' }, el('label', { for: id, text: label }),
      el('select', { id, class: 'short', onchange: (e) => live.act(['error', api, e.target.value],
        e.target.value === 'off' ? `No error for ${label}.` : `${label} now fails with ${e.target.value}.`) },
      el('option', { value: 'off', text: 'no error', selected: !s[key] }),
      s[key] ? el('option', { value: '', text: 'as now', selected: true, disabled: true }) : null,
      (choices.errors || []).map((code) => el('option', { value: code, text: code }))));
  });
  return [
    el('fieldset', { class: 'switches' }, el('legend', { text: 'Settings for the next payment or request' }),
      ...flags, field('storefront', s.storefront, 'Storefront'), field('locale', s.locale, 'Locale')),
    el('fieldset', { class: 'switches' }, el('legend', { text: 'Simulated error for' }), ...errors),
  ];
}

function catalogue(products, unknown) {
  if (unknown) return el('p', { class: 'none', text: 'The catalogue is not known: no trel has run on this device folder, and its profile names no store.configuration.' });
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

function transactionActions(t) {
  const name = `${t.product} (${short(t.id)})`;
  const button = (label, args, done, quiet = true) => el('button', { type: 'button', class: quiet ? 'quiet small' : 'small', 'aria-label': `${label} ${name}`,
    onclick: () => live.act(args, done) }, label);
  return el('div', { class: 'cell-actions' },
    t.state === 'deferred' ? [button('Approve', ['approve', t.id], `Approved: ${t.product} goes through.`, false),
      button('Decline', ['decline', t.id], `Declined: ${t.product} fails.`)] : null,
    t.issue === 'interrupted' ? button('Resolve', ['resolve', t.id], `Resolved: ${t.product} is purchased.`, false) : null,
    t.state === 'purchased' && !t.refunded ? button('Refund', ['refund', t.id], `Refunded: a restore no longer gives ${t.product}.`) : null,
    button('Delete', ['delete', t.id], `Deleted: ${t.product} (${short(t.id)}) is forgotten.`));
}

function transactions(list) {
  if (!list.length) return el('p', { class: 'none', text: 'No transaction on this device.' });
  return el('div', { class: 'table-wrap' }, el('table', { class: 'grid-table transactions clock-scope' },
    el('caption', { class: 'visually-hidden', text: 'Transactions, newest first' }),
    el('thead', {}, el('tr', {}, el('th', { scope: 'col', text: 'state' }), el('th', { scope: 'col', text: 'product' }),
      clockHeader('date', 'device'), el('th', { scope: 'col', text: 'transaction · original' }), el('th', { scope: 'col', text: 'finished' }))),
    el('tbody', {}, list.map((t) => el('tr', { dataset: { id: t.id, state: t.state, ...(t.refunded ? { refunded: 'yes' } : {}), ...(t.issue ? { issue: t.issue } : {}) } },
      el('td', {}, el('span', { class: `state-pill st-${kStates[t.state] || 'warn'}`, text: t.state }),
        t.refunded ? el('span', { class: 'state-pill st-bad', text: 'refunded', title: `refunded ${timeOn(t.refunded, 'device').title}` }) : null,
        t.issue ? el('span', { class: `state-pill st-${t.issue === 'interrupted' ? 'warn' : 'ok'}`, text: t.issue }) : null,
        t.error ? el('div', { class: 'bad-text small-text', text: t.error }) : null,
        transactionActions(t)),
      el('td', { text: t.product }),
      dateCell(t.date),
      el('td', { title: `${t.id} · original ${t.original}`, text: `${short(t.id)} · ${t.original === t.id ? 'itself' : short(t.original)}${t.period > 1 ? ` · renewal ${t.period - 1}` : ''}` }),
      el('td', { class: t.finished ? 'ok-text' : 'warn-text', text: t.finished ? 'yes' : 'no' }))))));
}

// A renewal's place in its chain: the first purchase is 1, each renewal one more.
function renewalNumbers(list) {
  const chains = new Map();
  for (const t of [...list].sort((a, b) => a.date - b.date)) {
    if (t.type !== 'AutoRenewable' || t.state !== 'purchased') continue; // a restore is a copy, not a period
    const n = (chains.get(t.original) || 0) + 1;
    chains.set(t.original, n);
    t.period = n;
  }
}

const kSubStates = { renews: 'ok', 'grace-period': 'warn', 'billing-retry': 'bad', cancelled: 'warn', expired: 'bad', refunded: 'bad' };

// When the running period ends, or the retry or grace period that runs.
function periodEnds(sub) {
  if (sub.state === 'grace-period') return ['in grace period until ', sub.grace_until];
  if (sub.state === 'billing-retry') return ['billing retry until ', sub.retry_until];
  if (sub.state === 'renews') return ['renews ', sub.expires];
  if (sub.state === 'cancelled') return ['cancelled: ends ', sub.expires];
  return [sub.state === 'refunded' ? 'refunded: ended ' : 'expired ', sub.expires];
}

function subscriptions(list, all) {
  if (!list.length) return el('p', { class: 'none', text: 'No auto-renewable subscription on this device.' });
  return el('div', { class: 'table-wrap' }, el('table', { class: 'grid-table subscriptions clock-scope' },
    el('caption', { class: 'visually-hidden', text: 'Subscriptions and their renewals' }),
    el('thead', {}, el('tr', {}, ['state', 'product', 'original transaction', 'periods'].map((h) => el('th', { scope: 'col', text: h })),
      clockHeader('period ends', 'device'))),
    el('tbody', {}, list.map((sub) => {
      const periods = all.filter((t) => t.original === sub.original && t.period).length;
      const [ends, when] = periodEnds(sub);
      const retrying = sub.state === 'grace-period' || sub.state === 'billing-retry';
      return el('tr', { dataset: { product: sub.product, state: sub.state } },
        el('td', {}, el('span', { class: `state-pill st-${kSubStates[sub.state] || 'warn'}`, text: sub.state }),
          retrying ? el('div', { class: 'cell-actions' }, el('button', { type: 'button', class: 'small', 'aria-label': `Resolve the billing of ${sub.product}`,
            onclick: () => live.act(['resolve', sub.product], `Billing recovered: ${sub.product} renews.`) }, 'Resolve')) : null),
        el('td', { text: sub.product }),
        el('td', { title: sub.original, text: short(sub.original) }),
        el('td', { class: 'num', text: String(periods) }),
        el('td', { class: 'sans when' }, ends, timeOn(when, 'device')));
    }))));
}

// The store account's purchase history, which the other devices of the account share.
function account(a) {
  if (!a) return null;
  const rows = [...(a.purchases || [])].reverse();
  return [el('h3', { class: 'sub', text: `Store account (${rows.length} purchases)` }),
    el('p', { class: 'small-text break', text: `Shared with every device whose profile names ${a.folder}: their restores give these.` }),
    rows.length ? el('ul', { class: 'chips', 'aria-label': 'The store account\'s purchases, newest first' },
      rows.map((t) => el('li', { class: 'chip', title: t.id, text: `${t.product} · ${short(t.id)}${t.refunded ? ' · refunded' : ''}` })))
      : el('p', { class: 'none', text: 'No purchase in the account yet.' })];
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
    ...settingsControls(s.settings, s.choices || {}),
    el('h3', { class: 'sub', text: `Catalogue (${s.products.length})` }), catalogue(s.products, s.catalogue_unknown),
    el('h3', { class: 'sub', text: `Transactions (${s.transactions.length}), newest first` }), transactions(s.transactions),
    el('h3', { class: 'sub', text: `Subscriptions (${(s.subscriptions || []).length})` }), subscriptions(s.subscriptions || [], s.transactions),
    ...[account(s.account)].flat().filter(Boolean),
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
  if (e.event === 'setting') return `setting ${e.name} = ${e.value}`;
  if (e.event === 'simulated-error') return e.error === 'off' ? `no error for ${e.api}` : `${e.api} fails with ${e.error}`;
  if (e.event === 'refunded') return `refunded ${e.product || e.id}${e.account ? ' (store account)' : ''}`;
  if (e.event === 'deleted') return `deleted ${(e.deleted || []).length} transaction(s)`;
  if (e.event === 'interrupted') return `${e.product}: purchase interrupted`;
  if (e.event === 'resolved') return `${e.product}: interrupted purchase resolved`;
  if (e.event === 'billing-retry') return `${e.product}: renewal failed to bill${e.grace_until ? ', in a grace period' : ''}`;
  if (e.event === 'billing-recovered') return `${e.product}: billing recovered, renewed`;
  if (e.event === 'billing-retry-ended') return `${e.product}: billing retry ran out, expired`;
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
