// Requests: every live request of the request registry (id, family, type, status, age),
// updated as it changes; ended and deleted ones fade out.
import { registerPanel } from './registry.js';
import { el, age } from '../util.js';

const kFadeMs = 4000;
const rows = new Map(); // id -> {tr, born (ms), status, gone}
let tbody, empty, ticker;

function statusText(status) {
  if (status === 1) return 'pending';
  if (status === 0) return 'done (0)';
  if (status === undefined || status === null) return '—';
  return `error ${status}`;
}

function cells(r) {
  return [
    el('td', { class: 'num', text: r.id }),
    el('td', {}, el('span', { class: 'badge', text: r.family || '?' })),
    el('td', { class: 'num', text: r.type ?? '' }),
    el('td', { class: `status s-${r.status === 1 ? 'pending' : r.status === 0 ? 'done' : 'failed'}`, text: statusText(r.status) }),
    el('td', { class: 'num age', text: age(Date.now() - r.born) }),
    el('td', { class: 'note', text: r.gone || '' }),
  ];
}

function draw(r) {
  const fresh = !r.tr;
  if (fresh) r.tr = el('tr', { dataset: { id: r.id } });
  // The time of the event the row last showed (for the benchmark of event to page).
  if (r.time) r.tr.dataset.time = r.time;
  r.tr.replaceChildren(...cells(r));
  if (fresh) tbody.append(r.tr);
  r.tr.classList.toggle('fading', Boolean(r.gone));
  empty.hidden = rows.size > 0;
}

function upsert(id, fields) {
  const r = rows.get(id) || { id, born: Date.now() };
  Object.assign(r, fields);
  rows.set(id, r);
  draw(r);
  return r;
}

function fade(r, why) {
  r.gone = why;
  draw(r);
  setTimeout(() => {
    if (rows.get(r.id) === r && r.gone) {
      r.tr.remove();
      rows.delete(r.id);
      empty.hidden = rows.size > 0;
    }
  }, kFadeMs);
}

registerPanel({
  id: 'requests',
  title: 'Requests',
  area: 'requests',
  column: 2,
  order: 20,
  kinds: ['request'],
  mount(body) {
    tbody = el('tbody');
    empty = el('p', { class: 'none', text: 'No live request.' });
    body.append(el('div', { class: 'table-wrap' },
      el('table', { class: 'grid-table' },
        el('caption', { class: 'visually-hidden', text: 'Live requests' }),
        el('thead', {}, el('tr', {}, ['id', 'family', 'type', 'status', 'age', ''].map((h) =>
          el('th', { scope: 'col', text: h })))),
        tbody)), empty);
    ticker = setInterval(() => {
      for (const r of rows.values()) if (r.tr && !r.gone) r.tr.querySelector('.age').textContent = age(Date.now() - r.born);
    }, 1000);
  },
  onState(state) {
    const live = new Set();
    for (const q of (state.running && state.requests) || []) {
      live.add(q.id);
      upsert(q.id, { family: q.family, type: q.type, status: q.status,
        born: Date.now() - (q.age_ms || 0), gone: null });
    }
    for (const r of [...rows.values()]) if (!live.has(r.id) && !r.gone) fade(r, state.running ? 'gone' : 'trel stopped');
  },
  onEvent(event) {
    if (event.event === 'created') {
      upsert(event.id, { family: event.family, type: event.type, status: 1, born: event.time * 1000, time: event.time, gone: null });
    } else if (event.event === 'ended') {
      const r = upsert(event.id, { family: event.family, type: event.type, status: event.status, time: event.time });
      fade(r, 'ended');
    } else if (event.event === 'deleted') {
      const fields = { family: event.family, type: event.type, time: event.time };
      if (event.status !== undefined) fields.status = event.status;
      fade(upsert(event.id, fields), 'deleted');
    }
  },
});
