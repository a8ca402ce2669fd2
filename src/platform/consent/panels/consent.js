// Consent: the status, the answer, the geography (the profile's and the game's test setting),
// whether privacy options are required, the test device identifier, the IABTCF_ keys of the
// user defaults with the TC string decoded; reset. `trelctl consent ...` does the same.
import { registerPanel } from './registry.js';
import { serviceState, activityList, eventsSection } from './service_state.js';
import { el, labelledTime } from '../util.js';

const kActivityKept = 30;
const OFFLINE = 'The consent state shows while trel runs on this device folder.';
let activity = [];
const live = serviceState({ verb: 'consent', read: ['state'], offline: OFFLINE, what: 'The consent state', draw });

const geo = (g) => ({ eea: 'in the EEA', not_eea: 'outside the EEA', other: 'from the locale', disabled: 'disabled' }[g] || g);
const kStatusPill = { obtained: 'st-ok', not_required: 'st-ok', required: 'st-warn', unknown: 'st-warn' };

function tcFacts(tc) {
  if (!tc) return el('p', { class: 'none', text: 'No TC string in the user defaults.' });
  return el('dl', { class: 'facts tc' },
    el('dt', { text: 'Version' }), el('dd', { text: tc.version }),
    el('dt', { text: 'Created' }), el('dd', {}, labelledTime(tc.created, 'device')),
    el('dt', { text: 'Purposes consented' }), el('dd', { text: tc.purposes_consented.length ? tc.purposes_consented.join(', ') : 'none' }),
    el('dt', { text: 'CMP' }), el('dd', { text: `${tc.cmp_id} v${tc.cmp_version}, policy ${tc.policy_version}, language ${tc.consent_language}` }));
}

function draw() {
  if (!live.current) return;
  const s = live.current;
  const g = s.geography || {};
  const keys = Object.entries(s.keys || {});
  live.body.replaceChildren(
    live.notLive(),
    el('dl', { class: 'facts' },
      el('dt', { text: 'Status' }), el('dd', {}, el('span', { class: `state-pill ${kStatusPill[s.status_name] || 'st-warn'}`, text: s.status_name.replace('_', ' ') })),
      el('dt', { text: 'Answer' }), el('dd', { text: s.decision ? s.decision.replace('_', ' ') : 'none yet' }),
      el('dt', { text: 'Geography' }), el('dd', { text: `profile: ${geo(g.profile)}; game's test setting: ${g.test ? geo(g.test) : 'none'}${g.test && !g.test_device ? ' (ignored: not a test device)' : ''}` }),
      el('dt', { text: 'Privacy options' }), el('dd', { text: s.privacy_options_required ? 'required' : 'not required' }),
      el('dt', { text: 'Test device id' }), el('dd', { class: 'break', text: s.test_device_identifier })),
    el('h3', { class: 'sub', text: 'IABTCF_ keys in the user defaults' }),
    keys.length ? el('dl', { class: 'facts keys' }, keys.flatMap(([k, v]) => [el('dt', { text: k }), el('dd', { class: 'break', text: String(v) })]))
      : el('p', { class: 'none', text: 'None: no answer is stored.' }),
    el('h3', { class: 'sub', text: 'TC string, decoded' }), tcFacts(s.tc_string),
    el('div', { class: 'row-tools' }, el('button', { type: 'button', class: 'quiet danger', onclick: () => live.act(['reset'], 'The consent state is reset: the form comes again at the next update.') }, 'Reset consent')),
    live.message,
    eventsSection(activityList(activity, 'Consent events', 'No consent event yet')));
}

function describe(e) {
  if (e.event === 'update') return e.error ? `update failed: ${e.error}` : `update: ${e.status.replace('_', ' ')}${e.eea ? ' (EEA)' : ''}`;
  if (e.event === 'form-shown') return `${e.form} shown`;
  if (e.event === 'answered') return `answered: ${e.decision ? e.decision.replace('_', ' ') : 'closed without an answer'}`;
  if (e.event === 'reset') return 'reset';
  if (e.event === 'failed') return `failed: ${e.error}`;
  return e.event;
}

registerPanel({
  id: 'consent',
  title: 'Consent',
  area: 'consent',
  column: 4,
  order: 63,
  kinds: ['consent'],
  mount: live.mount,
  onState: live.onState,
  onEvent(event) {
    activity.unshift({ time: event.time, text: describe(event) });
    activity = activity.slice(0, kActivityKept);
    live.soon();
  },
});
