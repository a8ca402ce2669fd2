// Game centre: the player and whether signed in (sign out, sign in as someone), every
// achievement with its percentage, completion and date, every leaderboard with its scores,
// reset, and a failure switch per operation. `trelctl gamecenter ...` does the same.
import { registerPanel } from './registry.js';
import { serviceState, activityList as sharedActivityList, eventsSection } from './service_state.js';
import { el, timeOn, clockLabel, clockScope } from '../util.js';

const kActivityKept = 30;
const OFFLINE = 'The game centre shows while trel runs on this device folder.';
const kOperations = [['load', 'Loading achievements'], ['report', 'Reporting achievements'], ['score', 'Reporting scores'], ['reset', 'Resetting achievements']];
let activity = [];
const live = serviceState({ verb: 'gamecenter', read: ['state'], offline: OFFLINE, what: 'The game centre', draw });

function player(s) {
  const alias = el('input', { id: 'gc-alias', name: 'alias', value: s.alias, autocomplete: 'off', required: true });
  const id = el('input', { id: 'gc-id', name: 'id', value: s.id, autocomplete: 'off', required: true });
  return el('div', { class: 'gc-player' },
    el('p', { class: 'player-line' },
      el('span', { class: `state-pill ${s.signed_in ? 'st-ok' : 'st-warn'}`, text: s.signed_in ? 'signed in' : 'signed out' }),
      ' ', el('strong', { text: s.alias }), ' ', el('span', { class: 'muted mono', text: s.id })),
    s.signed_in
      ? el('button', { type: 'button', class: 'quiet', onclick: () => live.act(['signout'], 'The player is signed out.') }, 'Sign out')
      : el('form', { class: 'inline-form', onsubmit(e) {
        e.preventDefault();
        live.act(['signin', alias.value, id.value], `${alias.value} is signed in.`);
      } },
      el('label', { for: 'gc-alias', text: 'Alias' }), alias,
      el('label', { for: 'gc-id', text: 'Player id' }), id,
      el('button', { type: 'submit' }, 'Sign in')));
}

// A bar of the percentage (set through the style property: the page allows no inline style).
function meter(percent) {
  const fill = el('span', { class: 'meter-fill' });
  fill.style.width = `${Math.max(0, Math.min(100, percent))}%`;
  return el('span', { class: 'meter', 'aria-hidden': 'true' }, fill);
}

function achievements(list) {
  if (!list.length) return el('p', { class: 'none', text: 'No achievement reported by this player.' });
  return el('div', { class: 'table-wrap' }, el('table', { class: 'grid-table achievements clock-scope' },
    el('caption', { class: 'visually-hidden', text: 'Achievements' }),
    el('thead', {}, el('tr', {}, ['achievement', 'progress', 'completed'].map((h) => el('th', { scope: 'col', text: h })),
      el('th', { scope: 'col' }, 'date ', clockLabel('device')))),
    el('tbody', {}, list.map((a) => el('tr', { dataset: { id: a.id } },
      el('td', { text: a.id }),
      el('td', {}, meter(a.percent), ` ${a.percent}%`),
      el('td', { class: a.completed ? 'ok-text' : 'muted', text: a.completed ? 'yes' : 'no' }),
      el('td', { class: 'when' }, timeOn(a.date, 'device')))))));
}

function leaderboards(list) {
  if (!list.length) return el('p', { class: 'none', text: 'No leaderboard: the game declares none and no score was reported.' });
  return list.map((b) => clockScope('device',
    el('h4', { class: 'board-name', text: `${b.id} · ${b.order === 'low-first' ? 'lowest first' : 'highest first'} · reported` }),
    el('div', { class: 'board', dataset: { board: b.id } },
      b.scores.length ? el('ol', { class: 'plain-list scores', 'aria-label': `Scores on ${b.id}` },
        b.scores.map((sc) => el('li', {}, el('strong', { class: 'mono', text: sc.value }),
          timeOn(sc.reported_ms / 1000, 'device'), sc.context ? el('span', { class: 'muted', text: `context ${sc.context}` }) : null)))
        : el('p', { class: 'none', text: 'No score yet.' }))));
}

function switches(fail) {
  return el('fieldset', { class: 'switches' }, el('legend', { text: 'Fail these operations (as a lost connection)' }),
    kOperations.map(([op, label]) => {
      const id = `gc-fail-${op}`;
      return el('div', { class: 'switch' },
        el('input', { type: 'checkbox', id, checked: fail[op], onchange: (e) => live.act(['fail', op, e.target.checked ? 'on' : 'off'],
          `${label} now ${e.target.checked ? 'fails' : 'works'}.`) }),
        el('label', { for: id, text: label }));
    }));
}

function activityList() {
  return sharedActivityList(activity, 'Game centre events', 'No game centre event yet');
}

function draw() {
  if (!live.current) return;
  const s = live.current;
  live.body.replaceChildren(live.notLive(), player(s),
    el('h3', { class: 'sub', text: `Achievements (${s.achievements.length})` }), achievements(s.achievements),
    el('h3', { class: 'sub', text: 'Leaderboards' }), ...[leaderboards(s.leaderboards)].flat(),
    switches(s.fail),
    el('div', { class: 'row-tools' }, el('button', { type: 'button', class: 'quiet danger', onclick: () => live.act(['reset'], 'The player’s achievements are reset.') }, 'Reset achievements')),
    live.message,
    eventsSection(activityList()));
}

const err = (e) => (e.error ? ` — failed (code ${e.error})` : '');
function describe(e) {
  if (e.kind === 'screen') return `screen ${e.screen} ${e.event}${e.button ? `: ${e.button}` : ''}`;
  if (e.event === 'sign-in') return e.signed_in ? `${e.alias} signed in (${e.by})` : `signed out (${e.by})`;
  if (e.event === 'report' && e.what === 'achievements') return `reported ${(e.achievements || []).map((a) => `${a.id} ${a.percent}%`).join(', ')}${err(e)}`;
  if (e.event === 'report') return `reported ${(e.scores || []).map((x) => `${x.value} to ${x.leaderboard}`).join(', ')}${err(e)}`;
  if (e.event === 'load') return `achievements loaded${e.count !== null && e.count !== undefined ? `: ${e.count}` : ''}${err(e)}`;
  if (e.event === 'reset') return `achievements reset${e.by ? ` (${e.by})` : ''}${err(e)}`;
  if (e.event === 'fail') return `${e.operation} ${e.fail ? 'fails' : 'works'} from now on`;
  return e.event;
}

registerPanel({
  id: 'gamecenter',
  title: 'Game centre',
  area: 'gamecenter',
  column: 4,
  order: 61,
  kinds: ['gamecenter', 'screen'],
  mount: live.mount,
  onState: live.onState,
  onEvent(event) {
    if (event.kind === 'screen' && !String(event.screen || '').startsWith('game-center')) return;
    activity.unshift({ time: event.time, text: describe(event) });
    activity = activity.slice(0, kActivityKept);
    live.soon();
  },
});
