// Crash reports: those a crash wrote and no launch has sent yet, and those sent, newest first,
// each with its exception, time, the crash log's last lines and the backtrace's size; the
// collection flag; the reports' events. `trelctl backend crash` reads the same.
import { registerPanel } from './registry.js';
import { serviceState, activityList as sharedActivityList, eventsSection } from './service_state.js';
import { el, timeOn, clockLabel } from '../util.js';

const kKept = 30;
const OFFLINE = 'The crash reports show while trel runs on this device folder (they are in backend/crash/); a crash ends trel, and the next launch sends its report.';
let activity = [];
const live = serviceState({ verb: 'backend', read: ['crash'], offline: OFFLINE, what: 'The crash reports', draw: () => draw() });

function report(r, state) {
  return el('li', { class: 'crash-report', dataset: { file: r.file, state } },
    el('div', { class: 'crash-head clock-scope' },
      el('span', { class: `state-pill ${state === 'sent' ? 'st-ok' : 'st-warn'}`, text: state }),
      el('strong', { class: 'mono', text: r.exception.name || '(no name)' }),
      typeof r.time === 'number' ? [timeOn(r.time, 'device', { millis: true }), clockLabel('device')] : null),
    el('p', { class: 'crash-reason', text: r.exception.reason || '(no reason)' }),
    el('details', {},
      el('summary', { text: `${r.file}: the last ${r.log.length} of ${r.log_lines} log lines, ${r.backtrace} frames` }),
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
    el('dl', { class: 'facts' },
      el('dt', { text: 'Collection' }), el('dd', { text: s.collection ? 'on: the next launch sends unsent reports' : 'off: reports stay unsent' }),
      el('dt', { text: 'Reporter' }), el('dd', { text: s.configured ? 'configured' : 'not configured yet' })),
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
