// Log: trel's log lines live, filtered by piece or text, paused and resumed; the page keeps
// at most kMaxLines of them.
import { registerPanel } from './registry.js';
import { el, timeOn, clockLabel } from '../util.js';

const kMaxLines = 2000;
const lines = []; // {time, piece, line, node}
let held = [];
let paused = false;
let list, pieceSelect, filterInput, pauseButton, countText;
const pieces = new Set();

function matches(entry) {
  const piece = pieceSelect.value;
  const text = filterInput.value.trim().toLowerCase();
  return (!piece || entry.piece === piece) && (!text || entry.line.toLowerCase().includes(text));
}

function nodeFor(entry) {
  return el('li', { class: entry.notice ? 'notice' : '', dataset: { piece: entry.piece, time: entry.time } },
    timeOn(entry.time, 'wall'),
    el('span', { class: 'piece', text: entry.piece }),
    el('span', { class: 'line', text: entry.line }));
}

function updateCount() {
  countText.textContent = paused
    ? `Paused: ${held.length} new line${held.length === 1 ? '' : 's'} held`
    : `${lines.length} line${lines.length === 1 ? '' : 's'} kept (at most ${kMaxLines})`;
}

function addPiece(piece) {
  if (pieces.has(piece)) return;
  pieces.add(piece);
  const options = [...pieces].sort();
  pieceSelect.replaceChildren(el('option', { value: '', text: 'every piece' }),
    ...options.map((p) => el('option', { value: p, text: p })));
  pieceSelect.value = pieceSelect.dataset.want || '';
}

function append(batch) {
  const nearBottom = list.scrollHeight - list.scrollTop - list.clientHeight < 40;
  const fragment = document.createDocumentFragment();
  for (const entry of batch) {
    addPiece(entry.piece);
    entry.node = nodeFor(entry);
    entry.node.hidden = !matches(entry);
    lines.push(entry);
    fragment.append(entry.node);
  }
  list.append(fragment);
  while (lines.length > kMaxLines) lines.shift().node.remove();
  if (nearBottom) list.scrollTop = list.scrollHeight;
  updateCount();
}

function refilter() {
  pieceSelect.dataset.want = pieceSelect.value;
  for (const entry of lines) entry.node.hidden = !matches(entry);
}

function add(entry) {
  if (paused) {
    held.push(entry);
    if (held.length > kMaxLines) held.shift();
    updateCount();
    return;
  }
  append([entry]);
}

registerPanel({
  id: 'log',
  title: 'Log',
  area: 'log',
  column: 2,
  order: 30,
  kinds: ['log', 'dropped'],
  mount(body) {
    filterInput = el('input', { type: 'search', id: 'log-filter', placeholder: 'text in the line', oninput: refilter });
    pieceSelect = el('select', { id: 'log-piece', onchange: refilter }, el('option', { value: '', text: 'every piece' }));
    pauseButton = el('button', { type: 'button', 'aria-pressed': 'false', onclick() {
      paused = !paused;
      pauseButton.textContent = paused ? 'Resume' : 'Pause';
      pauseButton.setAttribute('aria-pressed', String(paused));
      if (!paused) {
        const batch = held;
        held = [];
        append(batch);
      }
      updateCount();
    } }, 'Pause');
    const clear = el('button', { type: 'button', class: 'quiet', onclick() {
      for (const entry of lines) entry.node.remove();
      lines.length = 0;
      held = [];
      updateCount();
    } }, 'Clear');
    countText = el('p', { class: 'count-text', 'aria-live': 'off' });
    list = el('ol', { class: 'log-lines', tabindex: '0', 'aria-label': 'Log lines (times on the wall clock)' });
    // The times beside the lines are the wall clock's, as is each line's own stamp.
    body.classList.add('clock-scope');
    body.append(
      el('div', { class: 'toolbar' },
        el('label', { for: 'log-filter', text: 'Filter' }), filterInput,
        el('label', { for: 'log-piece', text: 'Piece' }), pieceSelect,
        pauseButton, clear),
      list, el('div', { class: 'log-foot' }, countText, el('p', { class: 'log-clock' }, 'Times: ', clockLabel('wall'))));
    updateCount();
  },
  onEvent(event) {
    if (event.kind === 'dropped') {
      add({ time: Date.now() / 1000, piece: 'inspector', notice: true,
        line: `${event.count} event${event.count === 1 ? '' : 's'} dropped: the page fell behind` });
      return;
    }
    add({ time: event.time, piece: event.piece || '?', line: event.line || '' });
  },
  onTrel(trel) {
    add({ time: Date.now() / 1000, piece: 'inspector', notice: true,
      line: trel.running ? 'trel is running: live' : `trel is not running${trel.why ? ` (${trel.why})` : ''}` });
  },
});
