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
