// Push: a payload editor that says what is wrong with a bad payload as it is typed, sends it
// to the running game in the foreground (the game is asked how to present it) or as the
// player's tap, as `trelctl push [--tap] PAYLOAD.json` does; and the pushes delivered.
import { registerPanel } from './registry.js';
import { el, clock } from '../util.js';

const kMaxBytes = 4096;
const kKept = 30;
const kExample = JSON.stringify({ aps: { alert: { title: 'Daily reward', body: 'Your chest is ready' }, badge: 1 }, 'gcm.message_id': '1700000000000001' }, null, 2);
let page, editor, check, message, list;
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

function draw() {
  list.replaceChildren(...(delivered.length
    ? delivered.map((d) => el('li', { dataset: { event: d.event } }, el('time', { text: clock(d.time) }),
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
  kinds: ['push'],
  mount(body, pageApi) {
    page = pageApi;
    editor = el('textarea', { id: 'push-payload', class: 'payload', rows: 8, spellcheck: 'false', 'aria-describedby': 'push-check' });
    editor.value = kExample;
    editor.addEventListener('input', validate);
    check = el('p', { id: 'push-check', class: 'message', 'aria-live': 'polite' });
    message = el('p', { class: 'message', role: 'status', 'aria-live': 'polite' });
    list = el('ol', { class: 'plain-list activity', 'aria-label': 'Pushes delivered' });
    body.append(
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
      el('h3', { class: 'sub', text: 'Delivered' }), list);
    validate();
    draw();
  },
  onEvent(event) {
    const shown = event.event === 'presented'
      ? `${JSON.stringify(event.payload)} (alert ${event.alert ? 'yes' : 'no'}, badge ${event.badge ? 'yes' : 'no'}, sound ${event.sound ? 'yes' : 'no'})`
      : JSON.stringify(event.payload);
    delivered.unshift({ time: event.time, event: event.event, text: shown });
    delivered.length = Math.min(delivered.length, kKept);
    draw();
  },
});
