// What the service panels share: the service's state read through its verb while trel runs,
// one read at a time (a later read wins over one still out), a status line for what an action
// did, and the actions through the same verb. The panel draws; this keeps the rest.
import { el } from '../util.js';

// verb: the service's device-control verb; read: its arguments for the state; offline: the text
// while no trel runs; what: the service named in "… cannot be read"; draw(state): the panel.
export function serviceState({ verb, read, offline, what, draw }) {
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
    async load() {
      const ticket = ++asked;
      if (!live.running) {
        live.current = null;
        live.show(offline);
        return;
      }
      try {
        const state = await live.page.api.verb(verb, read);
        if (ticket === asked) {
          live.current = state;
          draw(state);
        }
      } catch (error) {
        if (ticket === asked) {
          live.current = null;
          live.show(`${what} cannot be read: ${error.message}`);
        }
      }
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
