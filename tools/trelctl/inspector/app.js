// The inspector page: lays out the registered panels, feeds them the live view and the
// snapshots, and says whether trel runs.
import * as api from './api.js';
import { el } from './util.js';
import { panels } from './panels/registry.js';
// Every piece's panels, as the pieces registered them (made by the build).
import './panels.js';

api.takeToken();

const connection = document.getElementById('connection');
const folder = document.getElementById('folder');
const root = document.getElementById('panels');
const byKind = new Map();

function setConnection(kind, text) {
  connection.dataset.state = kind;
  connection.textContent = text;
}

// Events seen per kind: a snapshot fetched while an event of a panel's kind arrived may be older
// than what the event already showed, so that panel waits for a snapshot taken after it.
const eventsSeen = new Map();
const seen = (kinds) => kinds.reduce((sum, kind) => sum + (eventsSeen.get(kind) || 0), 0);
const kStaleRetries = 20;

const page = {
  api,
  running: false,
  seen,
  // Fetches the snapshot again and hands it to every panel it is not older than; the others get
  // a later one.
  async refresh(only = panels, retries = 0) {
    const before = only.map((panel) => seen(panel.kinds));
    let state;
    try {
      state = await api.state();
    } catch (error) {
      setConnection('lost', `The inspector cannot be reached (${error.message}).`);
      return;
    }
    page.running = state.running;
    if (state.device && state.device.folder) folder.textContent = state.device.folder;
    const stale = [];
    only.forEach((panel, i) => {
      if (seen(panel.kinds) !== before[i] && retries < kStaleRetries) stale.push(panel);
      else panel.onState(state);
    });
    if (stale.length) setTimeout(() => page.refresh(stale, retries + 1), 50);
  },
};

// Three columns: the device (Screen), the stream (Requests, Log), the state (Links, Device);
// below them, one card per service (Store, ...) across the page's width.
const columns = new Map();
function column(n) {
  if (!columns.has(n)) {
    columns.set(n, el('div', { class: `column column-${n}` }));
    root.replaceChildren(...[...columns.keys()].sort().map((k) => columns.get(k)));
  }
  return columns.get(n);
}

for (const panel of panels) {
  const headingId = `${panel.id}-heading`;
  const body = el('div', { class: 'panel-body' });
  const section = el('section', { class: `panel area-${panel.area}`, id: panel.id, 'aria-labelledby': headingId },
    el('header', { class: 'panel-head' },
      el('h2', { id: headingId, text: panel.title }),
      el('div', { class: 'panel-tools', id: `${panel.id}-tools` })));
  section.append(body);
  column(panel.column || 2).append(section);
  panel.mount(body, { ...page, tools: section.querySelector('.panel-tools') });
  for (const kind of panel.kinds) {
    if (!byKind.has(kind)) byKind.set(kind, []);
    byKind.get(kind).push(panel);
  }
}

let refreshTimer = null;
api.events({
  onEvent(event) {
    eventsSeen.set(event.kind, (eventsSeen.get(event.kind) || 0) + 1);
    for (const panel of byKind.get(event.kind) || []) panel.onEvent(event);
    for (const panel of byKind.get('*') || []) panel.onEvent(event);
  },
  onTrel(trel) {
    page.running = trel.running;
    if (trel.running && trel.live) setConnection('live', 'Live: trel is running on this device folder.');
    else if (trel.running) setConnection('offline', `trel is running but gives no live view: ${trel.why || 'it refused to be watched'}.`);
    else setConnection('offline', 'No trel is running for this device folder: showing what the folder holds. The page reconnects when trel starts.');
    for (const panel of panels) panel.onTrel(trel);
    // One snapshot per change, after the burst of status events settles.
    clearTimeout(refreshTimer);
    refreshTimer = setTimeout(() => page.refresh(), 50);
  },
  onLost() {
    setConnection('lost', 'The inspector (trelctl inspect) is out of reach: retrying…');
  },
  onRefused() {
    setConnection('lost', 'This page has no session: open the URL that trelctl inspect printed (the page keeps it only while it stays open).');
  },
});
