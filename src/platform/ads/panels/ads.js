// Ads: whether the SDK has started, the tracking-permission answer, the loaded ads with their
// units, and the fill the next loads get (switchable); the SDK's events. `trelctl ads ...`
// does the same.
import { registerPanel } from './registry.js';
import { serviceState, activityList, eventsSection } from './service_state.js';
import { el } from '../util.js';

const kActivityKept = 30;
const OFFLINE = 'The ad SDK shows while trel runs on this device folder.';
const kFills = [['fill', 'Fill'], ['no_fill', 'No fill'], ['error', 'Network error']];
let activity = [];
const live = serviceState({ verb: 'ads', read: ['state'], offline: OFFLINE, what: 'The ad SDK', draw });

function fillChoice(fill) {
  return el('fieldset', { class: 'switches' }, el('legend', { text: 'The next loads get' }),
    kFills.map(([value, label]) => {
      const id = `ads-fill-${value}`;
      return el('div', { class: 'switch' },
        el('input', { type: 'radio', name: 'ads-fill', id, value, checked: fill === value,
          onchange: () => live.act(['fill', value], `The next loads get: ${label.toLowerCase()}.`) }),
        el('label', { for: id, text: label }));
    }));
}

function loaded(list) {
  if (!list.length) return el('p', { class: 'none', text: 'No ad loaded.' });
  return el('div', { class: 'table-wrap' }, el('table', { class: 'grid-table loaded-ads' },
    el('caption', { class: 'visually-hidden', text: 'Loaded ads' }),
    el('thead', {}, el('tr', {}, ['kind', 'unit', 'personalised', 'shown'].map((h) => el('th', { scope: 'col', text: h })))),
    el('tbody', {}, list.map((a) => el('tr', { dataset: { kind: a.kind } },
      el('td', { text: a.kind }), el('td', { text: a.unit }),
      el('td', { text: a.personalised ? 'yes' : 'no' }), el('td', { text: a.presented ? 'yes' : 'no' }))))));
}

function draw() {
  if (!live.current) return;
  const s = live.current;
  const tags = [s.tag_for_child_directed_treatment && 'child-directed', s.tag_for_under_age_of_consent && 'under age of consent'].filter(Boolean);
  live.body.replaceChildren(
    live.notLive(),
    el('dl', { class: 'facts' },
      el('dt', { text: 'SDK' }), el('dd', {}, el('span', { class: `state-pill ${s.started ? 'st-ok' : 'st-warn'}`, text: s.started ? 'started' : 'not started' })),
      el('dt', { text: 'Tracking' }), el('dd', { text: s.tracking ? s.tracking.name : '—' }),
      el('dt', { text: 'Tags' }), el('dd', { text: tags.length ? tags.join(', ') : 'none' })),
    el('h3', { class: 'sub', text: 'Loaded ads' }), loaded(s.loaded),
    fillChoice(s.fill),
    el('div', { class: 'row-tools' }, el('button', { type: 'button', class: 'quiet', onclick: () => live.act(['reset-tracking'], 'The tracking answer is forgotten: the next request prompts.') }, 'Forget the tracking answer')),
    live.message,
    eventsSection(activityList(activity, 'Ad events', 'No ad event yet')));
}

function describe(e) {
  if (e.event === 'started') return 'the SDK started';
  if (e.event === 'fill') return `the next loads get: ${e.fill}`;
  if (e.event === 'load-started') return `${e.ad} load started for ${e.unit} (${e.fill})`;
  if (e.event === 'loaded') return `${e.ad} ad loaded (${e.personalised ? 'personalised' : 'not personalised'})`;
  if (e.event === 'failed') return `${e.ad} load failed: ${e.error} (code ${e.code})`;
  if (e.event === 'shown') return `${e.ad} ad shown`;
  if (e.event === 'reward') return 'the player earned the reward';
  if (e.event === 'dismissed') return `${e.ad} ad dismissed`;
  return e.event;
}

registerPanel({
  id: 'ads',
  title: 'Ads',
  area: 'ads',
  column: 4,
  order: 62,
  kinds: ['ads'],
  mount: live.mount,
  onState: live.onState,
  onEvent(event) {
    activity.unshift({ time: event.time, event: event.event, text: describe(event) });
    activity = activity.slice(0, kActivityKept);
    live.soon();
  },
});
