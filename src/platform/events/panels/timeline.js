// Timeline: the session's events on one time axis, one lane per kind (screens, requests, the
// store, ads, game centre, consent, push, links): a screen from shown to answered and a request from
// created to ended are bars, the rest are points. Each lane is also a list a screen reader
// reads, each mark with its time and what happened.
import { registerPanel } from './registry.js';
import { el, clock, timeOn, clockLabel } from '../util.js';

const kKept = 600;
const kLanes = [
  ['screen', 'Screens'], ['request', 'Requests'], ['store', 'Store'], ['ads', 'Ads'],
  ['gamecenter', 'Game centre'], ['consent', 'Consent'], ['push', 'Push'], ['link', 'Links'],
];
const marks = []; // {lane, start, end|null, text, tone, key}
const open = new Map(); // key -> mark still running (a screen up, a request pending)
let axis, lanes, span, redraw = null;

// The axis's steps: the first that puts at most kMostTicks ticks on the span, each tick a whole
// multiple of it (so no two ticks read alike at the precision the step needs).
const kSteps = [100, 200, 500, 1000, 2000, 5000, 10000, 15000, 30000, 60000, 120000, 300000, 600000,
  900000, 1800000, 3600000, 7200000, 21600000, 43200000, 86400000];
const kMostTicks = 6;

// A tick's text at the step's precision: tenths of a second, seconds, minutes; with the day
// once the span can pass a day's same hour twice.
function tickText(t, step) {
  const text = clock(t / 1000);
  if (step < 1000) return text.slice(0, 10);
  if (step < 60000) return text.slice(0, 8);
  if (step < 6 * 3600000) return text.slice(0, 5);
  const day = new Date(t).toLocaleDateString('en-CA').slice(5);
  return step < 86400000 ? `${day} ${text.slice(0, 5)}` : day;
}

export function ticks(from, to) {
  const step = kSteps.find((s) => (to - from) / s <= kMostTicks) || kSteps[kSteps.length - 1];
  // Whole multiples of the step in local time, as a clock on the wall reads them.
  const offset = new Date(from).getTimezoneOffset() * 60000;
  const out = [];
  for (let t = Math.ceil((from - offset) / step) * step + offset; t <= to; t += step) out.push({ t, text: tickText(t, step) });
  return out;
}

// What the colours and shapes mean, and the clock of the times.
function legend() {
  const item = (cls, text) => el('li', {}, el('span', { class: `legend-mark ${cls}`, 'aria-hidden': 'true' }), text);
  return el('ul', { class: 'legend', 'aria-label': 'Legend of the timeline' },
    item('tone-ok', 'done, purchased, rewarded'), item('tone-warn', 'pending, deferred'),
    item('tone-bad', 'failed'), item('tone-plain', 'other events'),
    item('bar', 'a bar: from start to end (a screen up, a request running)'),
    item('dot', 'a dot: at one moment'), item('bar running', 'still running'));
}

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
  span.replaceChildren(...(marks.length
    ? [timeOn(from / 1000, 'wall'), ' – ', timeOn(to / 1000, 'wall')]
    : ['No event yet']));
  const runningNow = new Set(open.values());
  for (const [lane, , list] of lanes) {
    const items = marks.filter((m) => m.lane === lane).map((m) => {
      const running = runningNow.has(m);
      const end = running ? now : m.end;
      const item = el('li', { class: `mark tone-${m.tone}${end > m.start ? ' bar' : ''}${running ? ' running' : ''}`, title: `${clock(m.start / 1000)} (wall clock) ${m.text}` },
        el('span', { class: 'visually-hidden', text: `${clock(m.start / 1000)} ${m.text}${running ? ' (still running)' : ''}` }));
      item.style.left = x(m.start);
      if (end > m.start) item.style.width = `max(3px, ${((end - m.start) / (to - from)) * 100}%)`;
      return item;
    });
    list.replaceChildren(...items);
  }
  axis.replaceChildren(...ticks(from, to).map(({ t, text: label }) => {
    // Centred on its moment; near an end, kept inside the axis.
    const at = (t - from) / (to - from);
    const tick = el('time', { class: `tick${at < 0.04 ? ' at-start' : at > 0.96 ? ' at-end' : ''}`,
      datetime: new Date(t).toISOString(), dataset: { clock: 'wall' }, text: label });
    tick.style.left = x(t);
    return tick;
  }));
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
    body.classList.add('clock-scope');
    body.append(
      el('div', { class: 'timeline' },
        ...lanes.map(([kind, label, list]) => el('div', { class: `lane lane-${kind}` },
          el('span', { class: 'lane-name', text: label }), list)),
        el('div', { class: 'lane axis-row' }, el('span', { class: 'lane-name' }, clockLabel('wall')), axis)),
      el('div', { class: 'timeline-foot' }, span, legend()));
    setInterval(draw, 1000);
    draw();
  },
  onEvent(event) {
    add(event);
    soon();
  },
});
