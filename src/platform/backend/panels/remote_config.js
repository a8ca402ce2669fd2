// Remote configuration: the template's parameters with their default and conditional values,
// the template's conditions as they hold for this device, the values of the last fetch and the
// active ones with the condition that chose each, when the last fetch was, the minimum fetch
// interval; the fetch and activate events. `trelctl backend remote-config` reads the same.
import { registerPanel } from './registry.js';
import { serviceState, activityList, eventsSection } from './service_state.js';
import { el, labelledTime } from '../util.js';

const kKept = 30;
const OFFLINE = 'Remote configuration shows while trel runs on this device folder (backend/remote_config/ holds the fetched and active values).';
let activity = [];
const live = serviceState({ verb: 'backend', read: ['remote-config'], offline: OFFLINE, what: 'Remote configuration', draw: () => draw() });

// A fetch's time, on the device clock (the fetch interval runs on it).
const when = (t) => (t ? labelledTime(t, 'device') : 'never');

function interval(seconds) {
  if (seconds === 0) return '0 s (firebase_rc_debug_on)';
  if (seconds % 3600 === 0) return `${seconds / 3600} h`;
  return `${seconds} s`;
}

// A value with the condition that chose it, or a dash.
function valueCell(stored, key) {
  if (!stored || !(key in stored.values)) return el('td', { class: 'muted', text: '—' });
  const by = stored.conditions && stored.conditions[key];
  return el('td', {}, el('span', { text: stored.values[key] }),
    el('div', { class: 'small-text muted', text: by ? `by ${by}` : 'default' }));
}

function parametersTable(s) {
  const t = s.template;
  const keys = new Set(t.parameters.map((p) => p.key));
  // Values fetched for keys the template no longer has still show.
  const extra = [...new Set([...Object.keys(s.fetched ? s.fetched.values : {}), ...Object.keys(s.active ? s.active.values : {})])]
    .filter((k) => !keys.has(k)).map((key) => ({ key, group: null, default: null, conditional: {}, gone: true }));
  const rows = [...t.parameters, ...extra];
  if (!rows.length) return el('p', { class: 'none', text: 'The template has no parameter.' });
  return el('div', { class: 'table-wrap' }, el('table', { class: 'grid-table rc-parameters' },
    el('caption', { class: 'visually-hidden', text: 'Remote configuration parameters' }),
    el('thead', {}, el('tr', {}, ['parameter', 'template', 'fetched', 'active'].map((h) => el('th', { scope: 'col', text: h })))),
    el('tbody', {}, rows.map((p) => el('tr', { dataset: { key: p.key } },
      el('td', {}, el('span', { text: p.key }), p.group ? el('div', { class: 'small-text muted', text: `group ${p.group}` }) : null,
        p.gone ? el('div', { class: 'small-text muted', text: 'not in the template now' }) : null),
      el('td', { class: 'sans' },
        p.gone ? '' : el('div', { class: 'mono', text: `default: ${p.default === null ? '(none)' : p.default}` }),
        Object.entries(p.conditional).map(([name, v]) => el('div', { class: 'mono small-mono', text: `${name}: ${v}` }))),
      valueCell(s.fetched, p.key),
      valueCell(s.active, p.key))))));
}

function draw() {
  const s = live.current;
  if (!s) return;
  const t = s.template;
  live.body.replaceChildren(
    el('dl', { class: 'facts' },
      el('dt', { text: 'Last fetch' }), el('dd', {}, s.fetched ? when(s.fetched.time) : 'never'),
      el('dt', { text: 'Active since' }), el('dd', {}, s.active ? ['the fetch of ', when(s.active.time)] : 'nothing activated'),
      el('dt', { text: 'Minimum interval' }), el('dd', { text: interval(s.minimum_fetch_interval) }),
      el('dt', { text: 'Fetches' }), el('dd', { class: s.fetch_mode === 'normal' ? '' : 'bad-text', text: s.fetch_mode === 'normal' ? 'normal' : `${s.fetch_mode} (remote_config.fetch in the profile)` }),
      el('dt', { text: 'Template' }), el('dd', { class: 'break', title: t.file, text: t.file.split('/').pop() })),
    el('p', { class: 'bad-text', hidden: !t.error, text: t.error ? `The template cannot be used: ${t.error}` : '' }),
    el('h3', { class: 'sub', text: 'Conditions, for this device' }),
    t.conditions.length
      ? el('ul', { class: 'chips rc-conditions', 'aria-label': 'Conditions' }, t.conditions.map((c) => el('li', {
        class: `chip ${c.holds ? 'ok-text' : 'muted'}`, title: c.expression,
        text: `${c.name}: ${c.understood ? (c.holds ? 'holds' : 'does not hold') : 'not understood (never holds)'}`,
      })))
      : el('p', { class: 'none', text: 'The template has no condition.' }),
    el('h3', { class: 'sub', text: 'Parameters' }), parametersTable(s),
    live.message,
    eventsSection(activityList(activity, 'Remote configuration events', 'No fetch or activation while this page watched')));
}

function describe(e) {
  if (e.event === 'fetch') {
    if (e.status === 'success') return `fetch: ${e.values} values from ${e.served}`;
    return `fetch ${e.status}: ${e.error || ''}`;
  }
  if (e.changed) return 'activate: the fetched values are active';
  return `activate: nothing changed${e.error ? ` (${e.error})` : ' (already active)'}`;
}

registerPanel({
  id: 'remote-config',
  title: 'Remote config',
  area: 'remote-config',
  column: 4,
  order: 68,
  kinds: ['backend'],
  mount: live.mount,
  onState: live.onState,
  onEvent(e) {
    if (e.event !== 'fetch' && e.event !== 'activate') return;
    activity.unshift({ time: e.time, event: e.event, text: describe(e) });
    activity = activity.slice(0, kKept);
    live.soon();
  },
});
