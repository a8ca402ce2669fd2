// Links: a form that opens a universal link as `trelctl openurl URL` does, and the links
// delivered with what the service did with them.
import { registerPanel } from './registry.js';
import { el, timeOn, clockScope } from '../util.js';

const kKept = 100;
let api, list, message, input;
const links = [];

const kWhat = {
  delivered: 'delivered to the game',
  taken: 'taken by the game',
  filtered: 'filtered out',
};

function draw() {
  list.replaceChildren(...(links.length
    ? links.map((l) => el('li', { dataset: { event: l.event } },
      timeOn(l.time, 'wall'),
      el('span', { class: `badge link-${l.event}`, text: kWhat[l.event] || l.event }),
      el('span', { class: 'url', text: l.url })))
    : [el('li', { class: 'none', text: 'No link yet' })]));
}

registerPanel({
  id: 'links',
  title: 'Links',
  area: 'links',
  column: 3,
  order: 25,
  kinds: ['link'],
  mount(body, page) {
    api = page.api;
    input = el('input', { type: 'url', id: 'link-url', name: 'url', required: true,
      placeholder: 'https://example.com/level/1', autocomplete: 'off', spellcheck: 'false' });
    message = el('p', { class: 'message', role: 'status', 'aria-live': 'polite' });
    const form = el('form', { class: 'link-form', async onsubmit(e) {
      e.preventDefault();
      message.className = 'message';
      message.textContent = '';
      try {
        const result = await api.verb('openurl', [input.value]);
        message.textContent = result && result.handled === false
          ? 'Opened: the application did not continue the activity.'
          : 'Opened.';
      } catch (error) {
        message.className = 'message error';
        message.textContent = error.message;
      }
    } },
    el('label', { for: 'link-url', text: 'Universal link' }),
    el('div', { class: 'row' }, input, el('button', { type: 'submit' }, 'Open link')));
    list = el('ol', { class: 'plain-list links', 'aria-label': 'Links delivered (wall clock)' });
    body.append(form, message, clockScope('wall', el('h3', { class: 'sub', text: 'Delivered' }), list));
    draw();
  },
  onEvent(event) {
    links.unshift({ time: event.time, event: event.event, url: event.url });
    links.length = Math.min(links.length, kKept);
    draw();
  },
});
