// Small helpers the panels share.

// Makes an element: el('li', {class: 'row', dataset: {id: 3}}, child, 'text', ...).
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') node.className = value;
    else if (key === 'dataset') Object.assign(node.dataset, value);
    else if (key === 'text') node.textContent = value;
    else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, value === true ? '' : value);
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

// 14:03:07.512 of an event's time (seconds since the epoch).
export function clock(seconds) {
  const d = seconds ? new Date(seconds * 1000) : new Date();
  const pad = (n, w = 2) => String(n).padStart(w, '0');
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}.${pad(d.getMilliseconds(), 3)}`;
}

// The clocks a time on the page is read on. Every <time> the page shows says its clock
// (data-clock) and stands in a .clock-scope that shows the clock's label: the heading of its
// list, the header of its column, or beside it.
//   wall    this computer's clock: when an event happened (the watch stream's times, the log)
//   device  the sandbox device's clock (trelctl clock): transaction and renewal dates, report
//           times, fetches; it may run ahead of the wall clock or faster
//   writer  the clock of whoever wrote it: this device's clock for its own writes, the wall
//           clock of the machine for a write as another device
const kClocks = {
  wall: ['wall clock', 'The wall clock: this computer’s time'],
  device: ['device clock', 'The device clock: the sandbox device’s time (trelctl clock), which may be ahead of the wall clock'],
  writer: ['writer’s clock', 'The clock of the device that wrote it: this device’s clock for its own writes, the wall clock for a write as another device'],
};

export function clockLabel(which) {
  const [name, help] = kClocks[which];
  return el('span', { class: `clock-label clock-${which}`, dataset: { clock: which }, title: help, text: name });
}

// A <time> on clock `which`: the time of day for the wall clock, the date too for the others
// (a device clock moved by days would otherwise mislead); the whole moment on hover.
export function timeOn(seconds, which, { date = which !== 'wall', millis = which === 'wall' } = {}) {
  const d = new Date(seconds * 1000);
  const day = d.toLocaleDateString('en-CA');
  const of = clock(seconds);
  const text = `${date ? `${day} ` : ''}${millis ? of : of.slice(0, 8)}`;
  return el('time', { datetime: d.toISOString(), dataset: { clock: which }, title: `${day} ${of} · ${kClocks[which][0]}`, text });
}

// A time with its clock's label beside it (in a fact, a line of its own).
export function labelledTime(seconds, which, options) {
  return el('span', { class: 'clock-scope', dataset: { clock: which } }, timeOn(seconds, which, options), ' ', clockLabel(which));
}

// A heading (or any element) with the clock's label after its text, and what it heads, in one
// .clock-scope.
export function clockScope(which, heading, ...content) {
  if (heading) heading.append(' ', clockLabel(which));
  return el('div', { class: 'clock-scope', dataset: { clock: which } }, heading, ...content);
}

export function age(ms) {
  if (ms < 1000) return `${Math.max(0, Math.round(ms))} ms`;
  if (ms < 60000) return `${(ms / 1000).toFixed(1)} s`;
  const m = Math.floor(ms / 60000);
  return `${m} min ${Math.floor((ms % 60000) / 1000)} s`;
}

// A JSON value as a tree of nested <details>: objects and arrays open, leaves typed.
export function tree(value, { label = null, open = 1 } = {}) {
  const isBranch = value && typeof value === 'object';
  if (!isBranch) {
    const type = value === null ? 'null' : typeof value;
    const text = type === 'string' ? JSON.stringify(value) : String(value);
    return el('div', { class: 'leaf' },
      label !== null ? el('span', { class: 'key', text: label }) : null,
      el('span', { class: `value ${type}`, text }));
  }
  const entries = Array.isArray(value) ? value.map((v, i) => [String(i), v]) : Object.entries(value);
  const summaryText = Array.isArray(value) ? `[${entries.length}]` : `{${entries.length}}`;
  const details = el('details', { class: 'branch', open: open > 0 },
    el('summary', {},
      label !== null ? el('span', { class: 'key', text: label }) : null,
      el('span', { class: 'count', text: summaryText })));
  if (entries.length === 0) details.append(el('div', { class: 'leaf empty', text: 'empty' }));
  for (const [k, v] of entries) details.append(tree(v, { label: k, open: open - 1 }));
  return details;
}
