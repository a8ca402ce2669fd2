// Analytics: the events the game logged, newest first, as the backend got them (name,
// parameters, time), updating live; and those the client dropped, with why. `trelctl backend
// analytics` reads the same.
import { registerPanel } from './registry.js';
import { serviceState } from './service_state.js';
import { el, timeOn, clockLabel, clockScope } from '../util.js';

const OFFLINE = 'The analytics events show while trel runs on this device folder (they are in backend/analytics.jsonl).';
const live = serviceState({ verb: 'backend', read: ['analytics'], offline: OFFLINE, what: 'Analytics', draw });

// Analytics keeps the device clock's time of each event (as the client stamps it on a device).
const at = (iso) => {
  const ms = Date.parse(iso);
  return Number.isNaN(ms) ? el('span', { class: 'muted', text: String(iso) }) : timeOn(ms / 1000, 'device', { millis: true });
};

function parameters(p) {
  const entries = Object.entries(p || {});
  if (!entries.length) return el('span', { class: 'muted small-text', text: 'none' });
  return el('ul', { class: 'chips' }, entries.map(([k, v]) => el('li', { class: 'chip', text: `${k} = ${v}` })));
}

function draw(s) {
  const events = s.events.length
    ? el('div', { class: 'table-wrap scroll-box' }, el('table', { class: 'grid-table analytics-events clock-scope' },
      el('caption', { class: 'visually-hidden', text: 'Analytics events, newest first' }),
      el('thead', {}, el('tr', {}, el('th', { scope: 'col' }, 'time ', clockLabel('device')),
        ['event', 'parameters'].map((h) => el('th', { scope: 'col', text: h })))),
      el('tbody', {}, s.events.map((e) => el('tr', { dataset: { name: e.name } },
        el('td', {}, at(e.time)), el('td', { text: e.name }), el('td', {}, parameters(e.parameters)))))))
    : el('p', { class: 'none', text: s.configured ? 'No event logged yet.' : 'No event: the backend is not configured yet (the game has not initialised it).' });
  const dropped = s.dropped.length
    ? el('ol', { class: 'plain-list activity analytics-dropped', 'aria-label': 'Dropped by the client' },
      s.dropped.map((d) => el('li', { dataset: { name: d.name } }, at(d.time),
        el('span', { class: 'badge bad-badge', text: d.parameter ? 'parameter dropped' : 'event dropped' }),
        el('span', { class: 'mono wrap-word', text: d.parameter ? `${d.name} · ${d.parameter}` : d.name }),
        el('span', { class: 'drop-why', text: d.why }))))
    : el('p', { class: 'none', text: 'Nothing dropped in this run.' });
  live.body.replaceChildren(
    el('h3', { class: 'sub', text: `Events (${s.events.length}${s.events.length >= 200 ? ', the newest' : ''}), newest first` }), events,
    clockScope('device', el('h3', { class: 'sub', text: 'Dropped by the client, and why' }), dropped), live.message);
}

registerPanel({
  id: 'analytics',
  title: 'Analytics',
  area: 'analytics',
  column: 4,
  order: 66,
  kinds: ['backend'],
  mount: live.mount,
  onState: live.onState,
  onEvent(event) {
    if (event.event === 'logged' || event.event === 'dropped') live.soon();
  },
});
