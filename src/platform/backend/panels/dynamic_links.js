// Dynamic links: a form that resolves a link as the game's resolver would (a long link with
// its target in `link`, a custom-scheme URL with `deep_link_id`, a short link of the profile),
// as `trelctl backend resolve URL` does; the profile's short links. Resolving changes nothing.
import { registerPanel } from './registry.js';
import { serviceState } from './service_state.js';
import { el } from '../util.js';

const OFFLINE = 'Dynamic links resolve while trel runs on this device folder.';
let input, result;
const live = serviceState({ verb: 'backend', read: ['links'], offline: OFFLINE, what: 'The dynamic links', draw: () => draw() });

function show(r) {
  result.replaceChildren(el('dl', { class: 'facts' },
    el('dt', { text: 'Link' }), el('dd', { class: 'break', text: r.url }),
    el('dt', { text: 'Carries' }), el('dd', { text: r.kind || 'no dynamic link' }),
    el('dt', { text: 'Target' }), el('dd', { class: `break ${r.target ? 'ok-text' : 'bad-text'}`, text: r.target || 'none' }),
    r.why ? el('dt', { text: 'Why' }) : null, r.why ? el('dd', { class: 'sans-text', text: r.why }) : null));
  result.dataset.target = r.target || '';
}

async function resolve(e) {
  e.preventDefault();
  live.say('');
  try {
    show(await live.page.api.verb('backend', ['resolve', input.value]));
  } catch (error) {
    result.replaceChildren();
    live.say(error.message, true);
  }
}

function draw() {
  const s = live.current;
  if (!s) return;
  const short = Object.entries(s.short_links);
  live.body.replaceChildren(
    el('form', { class: 'link-form', onsubmit: resolve },
      el('label', { for: 'dynamic-link-url', text: 'A link that opened the game (long, short or custom-scheme)' }),
      el('div', { class: 'row' }, input, el('button', { type: 'submit' }, 'Resolve'))),
    live.message, result,
    el('h3', { class: 'sub', text: 'Short links of the profile' }),
    short.length ? el('ul', { class: 'plain-list' }, short.map(([from, to]) => el('li', { class: 'mono break' }, `${from} → ${to}`)))
      : el('p', { class: 'none', text: 'None (dynamic_links.short_links in device.json).' }));
}

registerPanel({
  id: 'dynamic-links',
  title: 'Dynamic link resolver',
  area: 'dynamic-links',
  column: 4,
  order: 69,
  mount(body, page) {
    input = el('input', { id: 'dynamic-link-url', type: 'text', spellcheck: 'false', placeholder: 'https://game.page.link/?link=https://example.com/level/3' });
    result = el('div', { class: 'link-result', 'aria-live': 'polite' });
    live.mount(body, page);
  },
  onState: live.onState,
});
