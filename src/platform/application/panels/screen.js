// Screen: the system screen that is up, drawn as a dialog over a device frame; its buttons
// answer it as `trelctl tap KIND BUTTON` does. Below: the screens waiting their turn and the
// history of screens and answers.
import { registerPanel } from './registry.js';
import { el, timeOn, clockScope } from '../util.js';

let api, page;
let frame, frameCaption, stage, waitingList, historyList, message;
let shown = null; // {kind, title, detail, buttons}
let waiting = [];
const history = [];
const kHistoryKept = 50;

function drawScreen() {
  stage.replaceChildren();
  if (!shown) {
    stage.append(el('div', { class: 'idle' },
      el('p', { class: 'idle-title', text: 'No system screen is up' }),
      el('p', { class: 'idle-text', text: 'The game has the device to itself.' })));
    return;
  }
  const buttons = (shown.buttons || []).map((name) => el('button', {
    type: 'button', class: 'screen-button', dataset: { button: name },
    onclick: () => tap(shown.kind, name),
  }, name));
  const dialog = el('div', { class: 'dialog', role: 'dialog', 'aria-labelledby': 'screen-title',
    'aria-describedby': shown.detail ? 'screen-detail' : null },
  el('p', { class: 'dialog-kind', text: shown.kind }),
  el('h3', { id: 'screen-title', text: shown.title || shown.kind }),
  shown.detail ? el('p', { id: 'screen-detail', class: 'dialog-detail', text: shown.detail }) : null,
  el('div', { class: 'dialog-buttons' }, buttons));
  stage.append(el('div', { class: 'scrim' }), dialog);
}

// The device the profile names, by its model identifier's family: an iPad ("iPad8,1"), an
// iPhone or iPod touch ("iPhone15,2"); a model that is no Apple identifier (the machine's, when
// the profile pins none) is shown as an iPad, the device trel stands in for.
function family(model) {
  if (/^iPad/.test(model || '')) return { kind: 'ipad', name: 'an iPad' };
  if (/^(iPhone|iPod)/.test(model || '')) return { kind: 'iphone', name: /^iPod/.test(model) ? 'an iPod touch' : 'an iPhone' };
  return { kind: 'ipad', name: 'an iPad (not an Apple model identifier)' };
}

function drawFrame(model) {
  const f = family(model);
  frame.dataset.family = f.kind;
  frame.dataset.model = model || '';
  frame.setAttribute('aria-label', `The device: ${model || 'no model'}, ${f.name}`);
  frameCaption.textContent = model ? `${model} · ${f.name}` : f.name;
}

function drawWaiting() {
  waitingList.replaceChildren(...(waiting.length
    ? waiting.map((s) => el('li', {}, el('span', { class: 'badge', text: s.kind }), ` ${s.title || ''}`))
    : [el('li', { class: 'none', text: 'None' })]));
}

function drawHistory() {
  historyList.replaceChildren(...(history.length
    ? history.map((h) => el('li', {},
      timeOn(h.time, 'wall'),
      el('span', { class: 'badge', text: h.kind }),
      el('span', { class: 'history-what', text: h.button ? `answered “${h.button}”` : `shown: ${h.title || ''}` }),
      h.by ? el('span', { class: 'by', text: `by ${h.by}` }) : null))
    : [el('li', { class: 'none', text: 'No screen yet' })]));
}

function setScreens(list) {
  const screens = Array.isArray(list) ? list : [];
  shown = screens.find((s) => !s.waiting) || null;
  waiting = screens.filter((s) => s.waiting);
  drawScreen();
  drawWaiting();
}

// The screens verb again, unless a screen event came while it was on its way: then that event
// is newer than the reply and the reply is asked for again.
async function refreshScreens(retries = 0) {
  const before = page.seen(['screen']);
  let screens;
  try {
    screens = await api.verb('screens');
  } catch {
    return; // not running: the trel status event clears the screen
  }
  if (page.seen(['screen']) === before) setScreens(screens);
  else if (retries < 20) setTimeout(() => refreshScreens(retries + 1), 50);
}

async function tap(kind, button) {
  message.textContent = '';
  message.className = 'message';
  try {
    await api.verb('tap', [kind, button]);
    message.textContent = `Tapped “${button}” on ${kind}.`;
  } catch (error) {
    message.className = 'message error';
    message.textContent = error.message;
  }
  refreshScreens();
}

registerPanel({
  id: 'screen',
  title: 'Screen',
  area: 'screen',
  column: 1,
  order: 10,
  kinds: ['screen'],
  mount(body, pageOf) {
    page = pageOf;
    api = page.api;
    stage = el('div', { class: 'stage' });
    message = el('p', { class: 'message', role: 'status', 'aria-live': 'polite' });
    waitingList = el('ul', { class: 'plain-list', 'aria-labelledby': 'screen-waiting' });
    historyList = el('ol', { class: 'plain-list history', reversed: true, 'aria-labelledby': 'screen-history' });
    frame = el('div', { class: 'device-frame', role: 'group' },
      el('div', { class: 'device-notch', 'aria-hidden': 'true' }), stage);
    frameCaption = el('p', { class: 'device-caption' });
    body.append(frame, frameCaption,
      message,
      el('h3', { class: 'sub', id: 'screen-waiting', text: 'Waiting their turn' }), waitingList,
      clockScope('wall', el('h3', { class: 'sub', id: 'screen-history', text: 'History' }), historyList));
    drawFrame(null);
    drawScreen();
    drawWaiting();
    drawHistory();
  },
  onState(state) {
    if (state.device) drawFrame(state.device.model);
    setScreens(state.running ? state.screens : []);
  },
  onTrel(trel) {
    if (!trel.running) setScreens([]);
  },
  onEvent(event) {
    if (event.event === 'shown' || event.event === 'answered') {
      history.unshift({ time: event.time, kind: event.screen, title: event.title,
        button: event.event === 'answered' ? event.button : null, by: event.by });
      history.length = Math.min(history.length, kHistoryKept);
      drawHistory();
    }
    if (event.event === 'shown') {
      message.textContent = '';
      waiting = waiting.filter((s) => s.kind !== event.screen);
      shown = { kind: event.screen, title: event.title, detail: event.detail, buttons: event.buttons };
      drawScreen();
      drawWaiting();
    } else if (event.event === 'waiting') {
      waiting.push({ kind: event.screen, title: event.title, buttons: event.buttons });
      drawWaiting();
    } else if (event.event === 'answered') {
      if (shown && shown.kind === event.screen) shown = null;
      drawScreen();
      refreshScreens();
    }
  },
});
