// Crash reports: those a crash wrote and no launch has sent yet, and those sent, newest first,
// each with its exception, time, where the script was and the native frames named (function,
// file and line, from the build's debug information), the crash log's last lines; the
// collection flag; the reports' events. `trelctl backend crash` reads the same; with no trel
// running it reads the device folder, as after a crash.
import { registerPanel } from './registry.js';
import { serviceState, activityList as sharedActivityList, eventsSection } from './service_state.js';
import { el, timeOn, clockLabel } from '../util.js';

const kKept = 30;
const OFFLINE = 'The crash reports cannot be read from this device folder (they are in backend/crash/); a crash ends trel, and the next launch sends its report.';
let activity = [];
const live = serviceState({ verb: 'backend', read: ['crash'], offline: OFFLINE, what: 'The crash reports', draw: () => draw(), folder: 'reads' });

const base = (path) => (typeof path === 'string' ? path.split('/').pop() : '');
const place = (file, line) => (file ? `${base(file)}${line ? `:${line}` : ''}` : '');

// A script frame as a traceback line: "main.lua:9: in function 'explode'".
function scriptLine(f) {
  const at = f.line > 0 ? `${f.source}:${f.line}:` : `${f.source}:`;
  const what = f.function ? `in function '${f.function}'` : f.what === 'main' ? 'in main chunk' : 'in a function';
  return `${at} ${what}`;
}

// The first script frame with a line: where the game's code was.
function scriptPlace(trace) {
  const frames = trace && Array.isArray(trace.frames) ? trace.frames : [];
  const f = frames.find((x) => x.line > 0);
  return f ? scriptLine(f) : '';
}

// The first native frame that has a source line, as the function the machine ran there (the
// last of those its code was inlined into).
// The first named frame that is not the crash reporter's own handler (which a build without
// inlining shows on top of the runtime that ended the process).
function nativePlace(frames) {
  const f = (frames || []).find((x) => x.function && x.line && !/(^|\/)crash_writer\.cpp$/.test(x.file || ''));
  if (!f) return '';
  const outer = (f.inlined_into || []).at(-1) || f;
  return `${outer.function} (${place(outer.file, outer.line)})`;
}

// "#3 boot_once at boot.cpp:112 trel +0x7b2e8"; a frame not named says its module and why.
function nativeFrame(f, i) {
  const where = f.module ? `${base(f.module)} +${f.offset}` : f.address || '';
  const module = el('span', { class: 'frame-module', title: f.module || '', text: where });
  const named = f.function
    ? [el('span', { class: 'mono frame-fn', text: f.function }),
      f.file ? el('span', { class: 'frame-at', title: `${f.file}:${f.line}`, text: ` at ${place(f.file, f.line)}` }) : null, ' ', module]
    : [module, el('span', { class: 'frame-why', text: ` ${f.why || 'not named'}` })];
  return el('li', { class: 'frame', dataset: { index: String(i) } },
    el('span', { class: 'frame-no', text: `#${i}` }), ...named,
    ...(f.inlined_into || []).map((c) => el('div', { class: 'frame-inlined', title: c.file ? `${c.file}:${c.line}` : '' },
      `inlined into ${c.function}${c.file ? ` at ${place(c.file, c.line)}` : ''}`)));
}

function stacks(r) {
  const trace = r.script_traceback || {};
  const script = Array.isArray(trace.frames)
    ? el('ol', { class: 'plain-list crash-stack script-stack', 'aria-label': 'Script traceback' },
      trace.frames.map((f) => el('li', { class: 'mono', text: scriptLine(f) })))
    : el('p', { class: 'none', text: `No script traceback: ${trace.why || 'none was recorded'}` });
  const frames = r.frames || [];
  const native = frames.length
    ? el('ol', { class: 'plain-list crash-stack native-stack', 'aria-label': 'Native frames' }, frames.map(nativeFrame))
    : el('p', { class: 'none', text: 'No native frame recorded.' });
  return el('details', { class: 'crash-frames', open: true },
    el('summary', { text: `Where it crashed: the script's ${Array.isArray(trace.frames) ? trace.frames.length : 0} frames, ${frames.length} native frames` }),
    el('h4', { class: 'sub', text: 'Script traceback' }), script,
    el('h4', { class: 'sub', text: 'Native frames' }), native);
}

function report(r, state) {
  return el('li', { class: 'crash-report', dataset: { file: r.file, state } },
    el('div', { class: 'crash-head clock-scope' },
      el('span', { class: `state-pill ${state === 'sent' ? 'st-ok' : 'st-warn'}`, text: state }),
      el('strong', { class: 'mono', text: r.exception.name || '(no name)' }),
      typeof r.time === 'number' ? [timeOn(r.time, 'device', { millis: true }), clockLabel('device')] : null),
    el('p', { class: 'crash-reason', text: r.exception.reason || '(no reason)' }),
    scriptPlace(r.script_traceback) || nativePlace(r.frames)
      ? el('p', { class: 'crash-where' },
        scriptPlace(r.script_traceback) ? el('span', {}, 'Script: ', el('strong', { class: 'mono', text: scriptPlace(r.script_traceback) })) : null,
        scriptPlace(r.script_traceback) && nativePlace(r.frames) ? ' · ' : null,
        nativePlace(r.frames) ? el('span', {}, 'native: ', el('strong', { class: 'mono', text: nativePlace(r.frames) })) : null)
      : null,
    stacks(r),
    el('details', {},
      el('summary', { text: `${r.file}: the last ${r.log.length} of ${r.log_lines} log lines` }),
      el('pre', { class: 'crash-log', text: r.log.join('\n') || '(no log line)' })));
}

function reports(list, count, state, none) {
  if (!list.length) return el('p', { class: 'none', text: none });
  return el('ol', { class: 'plain-list crash-list', 'aria-label': `${state} crash reports` },
    list.map((r) => report(r, state)),
    count > list.length ? el('li', { class: 'muted', text: `and ${count - list.length} older` }) : null);
}

function activityList() {
  return sharedActivityList(activity, 'Crash report events', 'No crash report written or sent while this page watched');
}

function draw() {
  const s = live.current;
  if (!s) return;
  live.body.replaceChildren(
    live.notLive(),
    el('dl', { class: 'facts' },
      el('dt', { text: 'Collection' }), el('dd', { text: s.collection ? 'on: the next launch sends unsent reports' : 'off: reports stay unsent' }),
      el('dt', { text: 'Reporter' }), el('dd', { text: s.configured === null ? 'not known: no trel runs' : s.configured ? 'configured' : 'not configured yet' })),
    el('h3', { class: 'sub', text: `Unsent (${s.unsent_count})` }), reports(s.unsent, s.unsent_count, 'unsent', 'No unsent report.'),
    el('h3', { class: 'sub', text: `Sent (${s.sent_count})` }), reports(s.sent, s.sent_count, 'sent', 'No report sent.'),
    live.message,
    eventsSection(activityList()));
}

registerPanel({
  id: 'crashes',
  title: 'Crash reports',
  area: 'crashes',
  column: 4,
  order: 67,
  kinds: ['backend'],
  mount: live.mount,
  // A crash ends trel: what the page saw of it stays while trel is away.
  onState(state) {
    live.onState(state);
    if (!state.running) live.body.append(eventsSection(activityList()));
  },
  onEvent(e) {
    if (e.event !== 'crash-written' && e.event !== 'crash-sent') return;
    const text = e.event === 'crash-written'
      ? `report written: ${e.file} (${e.exception.name}: ${e.exception.reason.slice(0, 120)})`
      : `report sent: ${e.file}`;
    activity.unshift({ time: e.time, event: e.event, text });
    activity = activity.slice(0, kKept);
    const list = live.body.querySelector('.activity');
    if (list) list.replaceWith(activityList());
    live.soon();
  },
});
