// Device: the profile in force (defaults filled in), locale, model, system version, the device
// clock and network of a running trel, the device folder's pieces and files, the saved user
// defaults as a tree.
import { registerPanel } from './registry.js';
import { el, tree, labelledTime } from '../util.js';

let api, body, refreshButton, current = null;

function show(value) {
  return value === null || value === undefined || value === '' ? el('span', { class: 'muted', text: 'the system’s' }) : String(value);
}

// The device clock as the device read it, and how it stands to the wall clock.
function clockFacts(c) {
  const at = (iso) => Date.parse(iso) / 1000;
  const ahead = c.offset_s ? `${c.offset_s > 0 ? `${c.offset_s} s ahead of` : `${-c.offset_s} s behind`} the wall clock` : 'the same as the wall clock';
  return [
    el('dt', { text: 'Device clock' }), el('dd', {}, labelledTime(at(c.now), 'device', { millis: true }),
      el('span', { class: 'muted sans-text', text: ` ${ahead}${c.rate !== 1 ? `, running ${c.rate} times as fast` : ''}` })),
    ...(c.wall ? [el('dt', { text: 'Wall clock' }), el('dd', {}, labelledTime(at(c.wall), 'wall', { date: true }))] : []),
  ];
}

function draw(device, running) {
  body.replaceChildren();
  if (!device) return;
  const facts = el('dl', { class: 'facts' },
    el('dt', { text: 'Model' }), el('dd', {}, show(device.model)),
    el('dt', { text: 'Locale' }), el('dd', {}, show(device.locale)),
    el('dt', { text: 'System version' }), el('dd', {}, show(device.system_version)),
    ...(device.clock ? clockFacts(device.clock) : []),
    ...(device.network ? [el('dt', { text: 'Network' }), el('dd', { text: device.network })] : []),
    el('dt', { text: 'Source' }), el('dd', { text: running ? 'the running trel' : 'the device folder, read directly' }));
  const pieces = el('ul', { class: 'chips', 'aria-label': 'Pieces' },
    ...(device.pieces || []).map((p) => el('li', { class: 'chip', text: p })));
  const files = el('ul', { class: 'files' }, ...(device.files || []).map((f) => el('li', { text: f })));
  body.append(facts,
    el('h3', { class: 'sub', text: 'Pieces of the folder' }), (device.pieces || []).length ? pieces : el('p', { class: 'none', text: 'None' }),
    el('details', { class: 'section' }, el('summary', {}, el('h3', { class: 'sub inline', text: `Files (${(device.files || []).length})` })), files),
    el('details', { class: 'section', open: true }, el('summary', {}, el('h3', { class: 'sub inline', text: 'User defaults' })),
      el('div', { class: 'tree' }, tree(device.user_defaults || {}, { open: 2 }))),
    el('details', { class: 'section' }, el('summary', {}, el('h3', { class: 'sub inline', text: 'Profile in force' })),
      el('div', { class: 'tree' }, tree(device.profile || {}, { open: 1 }))));
  if (device.missing) body.prepend(el('p', { class: 'message error', text: 'The device folder does not exist yet.' }));
}

registerPanel({
  id: 'device',
  title: 'Device',
  area: 'device',
  column: 3,
  order: 50,
  mount(panelBody, page) {
    api = page.api;
    body = panelBody;
    refreshButton = el('button', { type: 'button', class: 'quiet', async onclick() {
      try {
        current = await api.verb('device');
        draw(current, true);
      } catch {
        page.refresh();
      }
    } }, 'Refresh');
    page.tools.append(refreshButton);
  },
  onState(state) {
    current = state.device;
    draw(current, state.running);
  },
});
