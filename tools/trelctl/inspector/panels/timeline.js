// Timeline: the session's events on one time axis, one lane per kind (screens, requests, the
// store, ads, game centre, consent, push, links): a screen from shown to answered and a request from
// created to ended are bars, the rest are points. Each lane is also a list a screen reader
// reads, each mark with its time and what happened.
import { registerPanel } from './registry.js';
import { el, clock } from '../util.js';

const kKept = 600;
const kLanes = [
  ['screen', 'Screens'], ['request', 'Requests'], ['store', 'Store'], ['ads', 'Ads'],
  ['gamecenter', 'Game centre'], ['consent', 'Consent'], ['push', 'Push'], ['link', 'Links'],
];
const marks = []; // {lane, start, end|null, text, tone, key}
const open = new Map(); // key -> mark still running (a screen up, a request pending)
let axis, lanes, span, redraw = null;

function tone(e) {
  if (e.kind === 'store') return e.state === 'failed' ? 'bad' : e.state === 'purchased' || e.state === 'restored' ? 'ok' : 'warn';
  if (e.kind === 'ads') return e.event === 'failed' ? 'bad' : e.event === 'reward' ? 'ok' : 'plain';
  if (e.kind === 'request') return e.status === 0 || e.status === undefined ? 'plain' : e.status === 1 ? 'warn' : 'bad';
  if (e.error) return 'bad';
  return 'plain';
}

function text(e) {
  switch (e.kind) {
    case 'screen': return `${e.screen} ${e.event}${e.button ? ` (${e.button})` : ''}`;
    case 'request': return `request ${e.id} (${e.family} ${e.type}) ${e.event}${e.status !== undefined ? ` ${e.status}` : ''}`;
    case 'store': return e.event === 'transaction' ? `${e.product} ${e.state}${e.finished ? ', finished' : ''}` : e.event;
    case 'ads': return `${e.ad ? `${e.ad} ` : ''}${e.event}${e.fill && e.event === 'fill' ? ` ${e.fill}` : ''}`;
    case 'gamecenter': return `${e.event}${e.what ? ` ${e.what}` : ''}${e.error ? ` failed (${e.error})` : ''}`;
    case 'consent': return `${e.event}${e.status ? ` ${e.status}` : ''}${e.decision ? ` ${e.decision}` : ''}`;
    case 'push': return `push ${e.event}`;
    case 'link': return `${e.event} ${e.url}`;
    default: return e.event || e.kind;
  }
}

function add(e) {
  const t = e.time * 1000;
  if (e.kind === 'screen' && e.event === 'answered' && open.has(`screen:${e.screen}`)) {
    const m = open.get(`screen:${e.screen}`);
    m.end = t;
    m.text += `, answered ${e.button || ''}`.trimEnd();
    open.delete(`screen:${e.screen}`);
    return;
  }
  if (e.kind === 'request' && e.event !== 'created' && open.has(`request:${e.id}`)) {
    const m = open.get(`request:${e.id}`);
    m.end = t;
    m.text = text(e);
    m.tone = tone(e);
    open.delete(`request:${e.id}`);
    return;
  }
  if (e.kind === 'request' && e.event === 'deleted') return;
  const m = { lane: e.kind, start: t, end: null, text: text(e), tone: tone(e) };
  if (e.kind === 'screen' && e.event === 'shown') open.set(`screen:${e.screen}`, m);
  else if (e.kind === 'request' && e.event === 'created') open.set(`request:${e.id}`, m);
  else m.end = t; // a point
  marks.push(m);
  if (marks.length > kKept) {
    const gone = marks.shift();
    for (const [k, v] of open) if (v === gone) open.delete(k);
  }
}

function draw() {
  if (!lanes) return;
  const now = Date.now();
  const from = marks.length ? marks[0].start : now - 1000;
  const to = Math.max(now, from + 1000);
  const x = (t) => `${((t - from) / (to - from)) * 100}%`;
  span.textContent = marks.length ? `${clock(from / 1000)} – ${clock(to / 1000)}` : 'No event yet';
  const runningNow = new Set(open.values());
  for (const [lane, , list] of lanes) {
    const items = marks.filter((m) => m.lane === lane).map((m) => {
      const running = runningNow.has(m);
      const end = running ? now : m.end;
      const item = el('li', { class: `mark tone-${m.tone}${end > m.start ? ' bar' : ''}${running ? ' running' : ''}`, title: `${clock(m.start / 1000)} ${m.text}` },
        el('span', { class: 'visually-hidden', text: `${clock(m.start / 1000)} ${m.text}${running ? ' (still running)' : ''}` }));
      item.style.left = x(m.start);
      if (end > m.start) item.style.width = `max(3px, ${((end - m.start) / (to - from)) * 100}%)`;
      return item;
    });
    list.replaceChildren(...items);
  }
  const ticks = [];
  for (let i = 0; i <= 4; i++) {
    const t = from + ((to - from) * i) / 4;
    const tick = el('span', { class: 'tick', text: clock(t / 1000).slice(0, 8) });
    tick.style.left = `${i * 25}%`;
    ticks.push(tick);
  }
  axis.replaceChildren(...ticks);
}

function soon() {
  if (redraw) return;
  redraw = requestAnimationFrame(() => {
    redraw = null;
    draw();
  });
}

registerPanel({
  id: 'timeline',
  title: 'Timeline',
  area: 'timeline',
  column: 4,
  order: 59,
  kinds: kLanes.map(([kind]) => kind),
  mount(body) {
    span = el('p', { class: 'count-text timeline-span', 'aria-live': 'off' });
    lanes = kLanes.map(([kind, label]) => [kind, label, el('ul', { class: 'lane-track', 'aria-label': `${label} on the timeline` })]);
    axis = el('div', { class: 'axis', 'aria-hidden': 'true' });
    body.append(
      el('div', { class: 'timeline' },
        ...lanes.map(([kind, label, list]) => el('div', { class: `lane lane-${kind}` },
          el('span', { class: 'lane-name', text: label }), list)),
        el('div', { class: 'lane axis-row' }, el('span', { class: 'lane-name' }), axis)),
      span);
    setInterval(draw, 1000);
    draw();
  },
  onEvent(event) {
    add(event);
    soon();
  },
});
