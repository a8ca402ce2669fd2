// What the service panels share: the service's state read through its verb while trel runs,
// one read at a time (a later read wins over one still out), a status line for what an action
// did, and the actions through the same verb. The panel draws; this keeps the rest.
import { el, timeOn, clockScope } from '../util.js';

// While no trel runs the inspector answers a panel's read from the device folder when it can
// (`folder`): the panel draws what the folder holds under a line that says it is not live, and
// its actions are disabled unless they work on the folder itself, as `cloudstore`'s do.
//
// verb: the service's device-control verb; read: its arguments for the state; offline: the text
// while no trel runs and the folder is not read; what: the service named in "… cannot be
// read"; draw(state): the panel; folder: '' (trel only), 'reads' (the state from the folder,
// the actions need trel) or 'acts' (the actions work on the folder too).
export function serviceState({ verb, read, offline, what, draw, folder = '' }) {
  let asked = 0;
  let timer = null;
  const live = {
    running: false,
    page: null,
    body: null,
    current: null,
    message: el('p', { class: 'message', role: 'status', 'aria-live': 'polite' }),
    say(text, error = false) {
      live.message.className = error ? 'message error' : 'message';
      live.message.textContent = text;
    },
    show(text) {
      live.body.replaceChildren(el('p', { class: 'none', text }), live.message);
    },
    // The line over a panel drawn from the folder; nothing (an empty fragment) while trel runs.
    notLive() {
      if (live.running) return document.createDocumentFragment();
      return el('p', { class: 'not-live', role: 'note' },
        el('strong', { text: 'Not live: ' }),
        folder === 'acts' ? 'no trel runs, this is what the device folder holds. What you do here goes to the folder; a game started later finds it.'
          : 'no trel runs, this is what the device folder holds. The actions need the running game: start it (trelctl run) to use them.');
    },
    async load() {
      const ticket = ++asked;
      if (!live.running && !folder) {
        live.current = null;
        live.show(offline);
        return;
      }
      try {
        const state = await live.page.api.verb(verb, read);
        if (ticket === asked) {
          live.current = state;
          live.redraw(() => draw(state));
          if (!live.running && folder !== 'acts') {
            for (const control of live.body.querySelectorAll('button, input, select, textarea')) {
              control.disabled = true;
              control.title = 'Needs a running trel';
              control.dataset.needsTrel = 'yes';
            }
          } else {
            // A control the panel keeps across redraws (the store's fields) comes back from a
            // draw without trel as it was left: enabled again once trel runs.
            for (const control of live.body.querySelectorAll('[data-needs-trel]')) {
              control.disabled = false;
              control.removeAttribute('title');
              delete control.dataset.needsTrel;
            }
          }
        }
      } catch (error) {
        if (ticket === asked) {
          live.current = null;
          live.show(error.status === 503 || !live.running ? offline : `${what} cannot be read: ${error.message}`);
        }
      }
    },
    // Draws the panel again as `paint` does, and gives the focus back to the control that had
    // it (the same element when the panel keeps it, as the store's fields, else the one of the
    // same id), with its selection: taking a focused element out of the page blurs it, and what
    // a person typed next would go nowhere.
    redraw(paint) {
      const had = live.body.contains(document.activeElement) ? document.activeElement : null;
      const range = had && typeof had.selectionStart === 'number' ? [had.selectionStart, had.selectionEnd] : null;
      paint();
      if (!had || document.activeElement === had) return;
      const now = had.isConnected ? had : (had.id ? live.body.querySelector(`#${CSS.escape(had.id)}`) : null);
      if (!now || now.disabled) return;
      now.focus({ preventScroll: true });
      if (range && now === had) now.setSelectionRange(range[0], range[1]);
    },
    // A burst of events reads the state once.
    soon() {
      clearTimeout(timer);
      timer = setTimeout(live.load, 40);
    },
    async act(args, done) {
      live.say('');
      try {
        await live.page.api.verb(verb, args);
        live.say(done);
      } catch (error) {
        live.say(error.message, true);
      }
      live.load();
    },
    mount(body, page) {
      live.page = page;
      live.body = body;
      page.tools.append(el('button', { type: 'button', class: 'quiet', onclick: live.load }, 'Refresh'));
      body.append(el('p', { class: 'none', text: 'Loading…' }));
    },
    // The page hands each panel a copy of itself: whether trel runs comes with each snapshot.
    onState(state) {
      live.running = state.running;
      live.load();
    },
  };
  return live;
}

// The events a panel saw, newest first, as a list named `label`; `none` while there is none.
// Their times are the wall clock's (the watch stream's).
export function activityList(activity, label, none) {
  return el('ol', { class: 'plain-list activity', 'aria-label': `${label} (wall clock)` },
    activity.length
      ? activity.map((a) => el('li', a.event ? { dataset: { event: a.event } } : {},
        timeOn(a.time, 'wall'), el('span', { text: a.text })))
      : [el('li', { class: 'none', text: none })]);
}

// The heading "Events" with the wall clock's label, over `list`.
export function eventsSection(list, title = 'Events') {
  return clockScope('wall', el('h3', { class: 'sub', text: title }), list);
}
