// Cloud: this device's save slots (name, kind, size, write time), the other devices of the
// account, the quota figures; a slot's text (a legacy save as its XML property list); a slot
// written as another device, which the running game sees as an external change. With no trel
// the folder's copy shows, and writing as another device still works. `trelctl cloudstore ...`
// does the same.
import { registerPanel } from './registry.js';
import { serviceState, activityList as sharedActivityList, eventsSection } from './service_state.js';
import { el, timeOn, clockLabel, clockScope } from '../util.js';

const kActivityKept = 30;
let activity = [];
let shown = null; // the slot whose text is open: {slot, kind, form, text, bytes}
let form = null;
const live = serviceState({ verb: 'cloudstore', read: ['state'], folder: 'acts', what: 'The cloud', draw });

function size(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KiB`;
  return `${(bytes / 1024 / 1024).toFixed(2)} MiB`;
}

// A write's time on the writer's clock: this device stamps its writes with the device clock, a
// write as another device (trelctl) has the machine's wall clock.
function when(seconds) {
  if (!seconds) return el('td', { class: 'muted', text: '—' });
  return el('td', { class: 'when' }, timeOn(seconds, 'writer'));
}

// A device's identifier is a UUID: its first eight characters tell it apart on the page; a
// name given to another device shows whole.
function short(id) {
  if (!id) return '';
  return /^[0-9a-f]{8}-[0-9a-f-]{27}$/.test(id) ? id.slice(0, 8) : id;
}

const kKinds = { text: 'slot text', marker: 'initialisation marker', legacy: 'legacy save' };

function quotaLine(use, limits) {
  return `${use.keys} of ${limits.keys} keys · ${size(use.bytes)} of ${size(limits.bytes)}`;
}

function facts(s) {
  const q = s.quota;
  return el('dl', { class: 'facts' },
    el('dt', { text: 'Account' }), el('dd', { text: s.account === null ? 'none: the device is signed out of the cloud' : `${s.account}${s.account_id ? ` · ${short(s.account_id)}` : ' (no copy yet)'}` }),
    el('dt', { text: 'This device' }), el('dd', { title: s.device_id, text: s.device_id ? short(s.device_id) : 'no copy yet (the game has not opened the cloud)' }),
    el('dt', { text: 'Quota, this device' }), el('dd', { text: quotaLine(q.device, q.limits) }),
    el('dt', { text: 'Quota, account' }), el('dd', { text: quotaLine(q.account, q.limits) }),
    el('dt', { text: 'Limits' }), el('dd', { text: `a key ${q.limits.key_bytes} B, a value ${size(q.limits.value_bytes)}` }),
    ...(s.problem ? [el('dt', { text: 'Profile' }), el('dd', { class: 'bad-text', text: s.problem })] : []));
}

async function showSlot(slot) {
  try {
    shown = await live.page.api.verb('cloudstore', ['show', slot]);
    live.say('');
  } catch (error) {
    shown = null;
    live.say(error.message, true);
  }
  draw();
}

function slots(list, deviceId) {
  if (!list.length) return el('p', { class: 'none', text: 'No slot in this device’s copy.' });
  return el('div', { class: 'table-wrap' }, el('table', { class: 'grid-table slots clock-scope' },
    el('caption', { class: 'visually-hidden', text: 'Slots of this device' }),
    el('thead', {}, el('tr', {}, ['slot', 'kind', 'size'].map((h) => el('th', { scope: 'col', text: h })),
      el('th', { scope: 'col' }, 'written ', clockLabel('writer')), ['by', ''].map((h) => el('th', { scope: 'col', text: h })))),
    el('tbody', {}, list.map((s) => el('tr', { dataset: { slot: s.slot, kind: s.kind } },
      el('td', { class: 'slot-name', title: s.slot, text: s.slot }),
      el('td', { class: 'sans', text: kKinds[s.kind] || s.kind }),
      el('td', { class: 'num', text: size(s.bytes) }),
      when(s.time),
      el('td', { title: s.by || '', text: s.pending ? 'this device, not sent yet' : s.by === deviceId ? 'this device' : s.by ? short(s.by) : '—' }),
      el('td', {}, el('button', { type: 'button', class: 'quiet small', 'aria-label': `Show ${s.slot}`, onclick: () => showSlot(s.slot) }, 'Show')))))));
}

function devices(list) {
  if (!list.length) return el('p', { class: 'none', text: 'No other device has written to the account.' });
  return el('ul', { class: 'plain-list devices', 'aria-label': 'Other devices on the account' },
    list.map((d) => el('li', { dataset: { device: d.device } },
      el('strong', { title: d.device, text: short(d.device) }),
      el('span', { text: ` · ${d.slots.length} ${d.slots.length === 1 ? 'entry' : 'entries'}${d.slots.length ? `: ${d.slots.map((s) => s.slot).join(', ')}` : ''}` }),
      d.time ? el('span', { class: 'muted' }, ' · last write ', timeOn(d.time, 'writer')) : null)));
}

function slotText() {
  if (!shown) return null;
  return el('figure', { class: 'slot-text' },
    el('figcaption', {},
      el('strong', { text: shown.slot }),
      ` · ${kKinds[shown.kind] || shown.kind}, ${size(shown.bytes)}`,
      shown.form === 'xml' ? ' · a structured save of an earlier release, shown as its XML property list' : ' · as text',
      el('button', { type: 'button', class: 'quiet small', onclick: () => { shown = null; draw(); } }, 'Close')),
    el('pre', { class: 'slot-pre', 'aria-label': `Text of ${shown.slot}`, text: shown.text }));
}

// The form keeps what the person typed across redraws.
function writeForm(s) {
  if (!form) {
    const device = el('input', { id: 'cloud-device', name: 'device', value: 'tester-ipad', list: 'cloud-devices', autocomplete: 'off', spellcheck: 'false' });
    const slot = el('input', { id: 'cloud-slot', name: 'slot', value: 'slot1', autocomplete: 'off', spellcheck: 'false' });
    const text = el('textarea', { id: 'cloud-text', name: 'text', rows: 3, spellcheck: 'false' });
    const datalist = el('datalist', { id: 'cloud-devices' });
    const submit = el('button', { type: 'submit' }, 'Write as that device');
    const node = el('form', { class: 'cloud-write', 'aria-label': 'Write a slot as another device', async onsubmit(event) {
      event.preventDefault();
      await live.act(['write', device.value, slot.value, text.value], `Written as ${device.value}: ${slot.value}. The game hears of it as an external change.`);
    } },
    el('div', { class: 'form-row' },
      el('label', { for: 'cloud-device', text: 'Device' }), device, datalist,
      el('label', { for: 'cloud-slot', text: 'Slot' }), slot),
    el('label', { for: 'cloud-text', text: 'Text' }), text,
    el('div', { class: 'row-tools' }, submit));
    form = { node, datalist };
  }
  form.datalist.replaceChildren(...s.devices.map((d) => el('option', { value: d.device })));
  return form.node;
}

function activityList() {
  return sharedActivityList(activity, 'Cloud events', 'No cloud event yet');
}

function draw() {
  if (!live.current) return;
  const s = live.current;
  live.body.replaceChildren(...[
    live.notLive(),
    facts(s),
    el('h3', { class: 'sub', text: `Slots of this device (${s.slots.length})` }), slots(s.slots, s.device_id),
    slotText(),
    clockScope('writer', el('h3', { class: 'sub', text: `Other devices on the account (${s.devices.length})` }), devices(s.devices)),
    el('h3', { class: 'sub', text: 'Write a slot as another device' }), writeForm(s),
    live.message,
    eventsSection(activityList())].filter((node) => node));
}

function describe(e) {
  if (e.event === 'push') return `push ${e.slot}: ${e.bytes} B${e.stored ? '' : ' — refused by the store (over its limits)'}`;
  if (e.event === 'delete') return `delete ${e.slot}`;
  if (e.event === 'sync') return e.ok ? `sync${e.offline ? ': offline, the changes wait' : ''}` : `sync failed: ${e.error}`;
  if (e.event === 'external-change') return `external change (${e.reason}): ${(e.keys || []).join(', ')}`;
  if (e.event === 'written-as') return `written as ${e.device}: ${e.slot}, ${e.bytes} B`;
  return e.event;
}

registerPanel({
  id: 'cloud',
  title: 'Cloud',
  area: 'cloud',
  column: 4,
  order: 64,
  kinds: ['cloud'],
  mount: live.mount,
  onState: live.onState,
  onEvent(event) {
    activity.unshift({ time: event.time, text: describe(event) });
    activity = activity.slice(0, kActivityKept);
    live.soon();
  },
});
