// The panels of the page. Each panel is one module that calls registerPanel() with:
//   id, title, area       its element id, heading and name ("screen", "log", ...)
//   column, order         the column it goes in (1 the device, 2 the stream, 3 the state, 4 the
//                         services: cards across the page's width below the three) and its
//                         place there
//   kinds                 the event kinds it takes from the live view (["log"], ["screen"], ...)
//   mount(body, page)     builds its content in `body`; `page` gives api, setStatus()
//   onEvent(event)        one live event of its kinds
//   onState(state)        the snapshot (GET /api/state) after the page (re)connects
//   onTrel({running})     trel came or went
// A piece's panel (store, game centre, ads, ...) is one more module, named in the piece's
// registration (PAGE); the page loads every registered module through /panels.js.
export const panels = [];

export function registerPanel(panel) {
  panels.push({ kinds: [], order: 100, onEvent() {}, onState() {}, onTrel() {}, ...panel });
  panels.sort((a, b) => a.order - b.order);
}
