// Push: the device's push token, the registration token the backend derives from it and the
// player's answer to the notification prompt (`trelctl backend push`); a payload editor that
// says what is wrong with a bad payload as it is typed, sends it to the running game in the
// foreground (the game is asked how to present it) or as the player's tap, as `trelctl push
// [--tap] PAYLOAD.json` does; and the pushes delivered.
import { registerPanel } from './registry.js';
import { el, timeOn, clockScope } from '../util.js';

const kMaxBytes = 4096;
const kKept = 30;
const kExample = JSON.stringify({ aps: { alert: { title: 'Daily reward', body: 'Your chest is ready' }, badge: 1 }, 'gcm.message_id': '1700000000000001' }, null, 2);
let page, editor, check, message, list, facts;
let running = false;
let asked = 0;
const delivered = [];

function say(text, error = false) {
  message.className = error ? 'message error' : 'message';
  message.textContent = text;
}

// What is wrong with the payload, or null; the same rules trel applies.
function problem(text) {
  const bytes = new TextEncoder().encode(text).length;
  if (bytes > kMaxBytes) return `The payload has ${bytes} bytes; a push may have at most ${kMaxBytes}.`;
  let value;
  try {
    value = JSON.parse(text);
  } catch (error) {
    return `The payload is not JSON: ${error.message}`;
  }
  if (!value || typeof value !== 'object' || Array.isArray(value)) return 'The payload must be a JSON object.';
  if (!value.aps || typeof value.aps !== 'object' || Array.isArray(value.aps)) return 'The payload needs an "aps" object.';
  return null;
}

function validate() {
  const p = problem(editor.value);
  check.className = p ? 'message error' : 'message';
  check.textContent = p || 'A valid payload.';
  editor.setAttribute('aria-invalid', p ? 'true' : 'false');
  return p;
}

async function send(tap) {
  say('');
  const wrong = validate();
  if (wrong) {
    say(`Not sent: ${wrong}`, true);
    editor.focus();
    return;
  }
  try {
    await page.api.verb('push', tap ? ['--tap', editor.value] : [editor.value]);
    say(tap ? 'Delivered as the player’s tap.' : 'Delivered in the foreground.');
  } catch (error) {
    say(error.message, true);
  }
}

// The token and the authorisation, read again when trel comes and after each push.
async function readFacts() {
  const ticket = ++asked;
  if (!running) {
    facts.replaceChildren(el('p', { class: 'none', text: 'The push token shows while trel runs on this device folder.' }));
    return;
  }
  try {
    const s = await page.api.verb('backend', ['push']);
    if (ticket !== asked) return;
    const answer = { allowed: 'ok-text', 'not allowed': 'bad-text' }[s.authorization] || 'warn-text';
    facts.replaceChildren(el('dl', { class: 'facts push-facts' },
      el('dt', { text: 'Authorisation' }), el('dd', { class: answer, text: s.authorization }),
      el('dt', { text: 'Messaging' }), el('dd', { text: s.messaging ? 'set up by the game' : 'not set up yet (qofb_m_init_service)' }),
      el('dt', { text: 'Device token' }), el('dd', { class: s.device_token ? 'break' : 'wrap-word', text: s.device_token || (s.configured ? 'not made yet' : 'none: the backend is not configured (no GoogleService-Info.plist in the bundle)') }),
      el('dt', { text: 'Registration token' }), el('dd', { class: 'break', text: s.registration_token || 'none yet' })));
  } catch (error) {
    if (ticket === asked) facts.replaceChildren(el('p', { class: 'message error', text: `The push token cannot be read: ${error.message}` }));
  }
}

function draw() {
  list.replaceChildren(...(delivered.length
    ? delivered.map((d) => el('li', { dataset: { event: d.event } }, timeOn(d.time, 'wall'),
      el('span', { class: `badge ${d.event === 'presented' ? 'link-taken' : ''}`, text: d.event }),
      el('span', { class: 'mono break', text: d.text })))
    : [el('li', { class: 'none', text: 'No push delivered yet' })]));
}

registerPanel({
  id: 'push',
  title: 'Push',
  area: 'push',
  column: 4,
  order: 64,
  kinds: ['push', 'screen'],
  mount(body, pageApi) {
    page = pageApi;
    editor = el('textarea', { id: 'push-payload', class: 'payload', rows: 8, spellcheck: 'false', 'aria-describedby': 'push-check' });
    editor.value = kExample;
    editor.addEventListener('input', validate);
    check = el('p', { id: 'push-check', class: 'message', 'aria-live': 'polite' });
    message = el('p', { class: 'message', role: 'status', 'aria-live': 'polite' });
    list = el('ol', { class: 'plain-list activity', 'aria-label': 'Pushes delivered (wall clock)' });
    facts = el('div', { class: 'push-token' });
    body.append(facts,
      el('form', { class: 'push-form', onsubmit(e) {
        e.preventDefault();
        send(e.submitter && e.submitter.value === 'tap');
      } },
      el('label', { for: 'push-payload', text: 'Payload (the JSON a simulator takes: "aps" and your keys)' }),
      editor, check,
      el('div', { class: 'row-tools' },
        el('button', { type: 'submit', value: 'foreground' }, 'Send in the foreground'),
        el('button', { type: 'submit', value: 'tap', class: 'quiet' }, 'Send as a tap'))),
      message,
      clockScope('wall', el('h3', { class: 'sub', text: 'Delivered' }), list));
    validate();
    draw();
  },
  onState(state) {
    running = state.running;
    readFacts();
  },
  onEvent(event) {
    if (event.kind === 'screen') {
      if (event.screen === 'notification-prompt') readFacts(); // answered: the authorisation
      return;
    }
    readFacts();
    const shown = event.event === 'presented'
      ? `${JSON.stringify(event.payload)} (alert ${event.alert ? 'yes' : 'no'}, badge ${event.badge ? 'yes' : 'no'}, sound ${event.sound ? 'yes' : 'no'})`
      : JSON.stringify(event.payload);
    delivered.unshift({ time: event.time, event: event.event, text: shown });
    delivered.length = Math.min(delivered.length, kKept);
    draw();
  },
});
