// Consent: the status, the answer, the geography (the profile's and the game's test setting),
// whether privacy options are required, the test device identifier, the IABTCF_ keys of the
// user defaults with the TC string decoded; reset. `trelctl consent ...` does the same.
import { registerPanel } from './registry.js';
import { el, clock } from '../util.js';

const kActivityKept = 30;
const OFFLINE = 'The consent state shows while trel runs on this device folder.';
let running = false, page, body, message, current = null, timer = null, asked = 0, activity = [];

function say(text, error = false) {
  message.className = error ? 'message error' : 'message';
  message.textContent = text;
}

async function load() {
  const ticket = ++asked;
  if (!running) {
    current = null;
    body.replaceChildren(el('p', { class: 'none', text: OFFLINE }), message);
    return;
  }
  try {
    const state = await page.api.verb('consent', ['status']);
    if (ticket === asked) {
      current = state;
      draw();
    }
  } catch (error) {
    if (ticket === asked) body.replaceChildren(el('p', { class: 'none', text: `The consent state cannot be read: ${error.message}` }), message);
  }
}

function soon() {
  clearTimeout(timer);
  timer = setTimeout(load, 40);
}

const geo = (g) => ({ eea: 'in the EEA', not_eea: 'outside the EEA', other: 'from the locale', disabled: 'disabled' }[g] || g);
const kStatusPill = { obtained: 'st-ok', not_required: 'st-ok', required: 'st-warn', unknown: 'st-warn' };

function tcFacts(tc) {
  if (!tc) return el('p', { class: 'none', text: 'No TC string in the user defaults.' });
  const date = (s) => `${new Date(s * 1000).toLocaleDateString('en-CA')} ${clock(s)}`;
  return el('dl', { class: 'facts tc' },
    el('dt', { text: 'Version' }), el('dd', { text: tc.version }),
    el('dt', { text: 'Created' }), el('dd', { text: date(tc.created) }),
    el('dt', { text: 'Purposes consented' }), el('dd', { text: tc.purposes_consented.length ? tc.purposes_consented.join(', ') : 'none' }),
    el('dt', { text: 'CMP' }), el('dd', { text: `${tc.cmp_id} v${tc.cmp_version}, policy ${tc.policy_version}, language ${tc.consent_language}` }));
}

function draw() {
  if (!current) return;
  const s = current;
  const g = s.geography || {};
  const keys = Object.entries(s.keys || {});
  body.replaceChildren(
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
    el('div', { class: 'row-tools' }, el('button', { type: 'button', class: 'quiet danger', async onclick() {
      say('');
      try {
        await page.api.verb('consent', ['reset']);
        say('The consent state is reset: the form comes again at the next update.');
      } catch (error) {
        say(error.message, true);
      }
      load();
    } }, 'Reset consent')),
    message,
    el('h3', { class: 'sub', text: 'Events' }),
    el('ol', { class: 'plain-list activity', 'aria-label': 'Consent events' },
      activity.length ? activity.map((a) => el('li', {}, el('time', { text: clock(a.time) }), el('span', { text: a.text })))
        : [el('li', { class: 'none', text: 'No consent event yet' })]));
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
  mount(panelBody, pageApi) {
    page = pageApi;
    body = panelBody;
    message = el('p', { class: 'message', role: 'status', 'aria-live': 'polite' });
    page.tools.append(el('button', { type: 'button', class: 'quiet', onclick: load }, 'Refresh'));
    body.append(el('p', { class: 'none', text: 'Loading…' }));
  },
  // The page hands each panel a copy of itself: whether trel runs comes with each snapshot.
  onState(state) {
    running = state.running;
    load();
  },
  onEvent(event) {
    activity.unshift({ time: event.time, text: describe(event) });
    activity = activity.slice(0, kActivityKept);
    soon();
  },
});
