// The page's only ways out: the inspector server's API on the page's own origin. Every call
// carries the session token in its Authorization header; the token lives in this module's memory
// alone (never a cookie: a browser sends cookies to every port of a host).

let token = '';

// Takes the token from the printed URL and keeps it out of the address bar, history and
// screenshots. A page opened without it (or reloaded) gets 403s until the printed URL is opened.
export function takeToken() {
  const query = new URLSearchParams(location.search);
  if (!query.has('token')) return;
  token = query.get('token') || '';
  history.replaceState(null, '', '/');
}

const withToken = (headers = {}) => ({ ...headers, Authorization: `Bearer ${token}` });

async function reply(response) {
  let body = null;
  try {
    body = await response.json();
  } catch {
    body = { error: `HTTP ${response.status}` };
  }
  if (!response.ok) {
    const error = new Error(body && body.error ? body.error : `HTTP ${response.status}`);
    error.status = response.status;
    throw error;
  }
  return body;
}

// Everything the panels show at once: running or not, device, screens, requests.
export async function state() {
  return reply(await fetch('/api/state', { cache: 'no-store', headers: withToken() }));
}

// One device-control verb of the page's allow-list; resolves to its result.
export async function verb(name, args = []) {
  const body = await reply(await fetch('/api/verb', {
    method: 'POST',
    headers: withToken({ 'Content-Type': 'application/json' }),
    body: JSON.stringify({ verb: name, args }),
  }));
  return body.result;
}

// One server-sent event's text ("event:", "data:", "id:" and "retry:" lines) as {event, data,
// id, retry}.
function parseEvent(block) {
  const out = { event: 'message', data: [], id: null, retry: null };
  for (const line of block.split('\n')) {
    if (line === '' || line.startsWith(':')) continue;
    const colon = line.indexOf(':');
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? '' : line.slice(colon + 1);
    if (value.startsWith(' ')) value = value.slice(1);
    if (field === 'event') out.event = value;
    else if (field === 'data') out.data.push(value);
    else if (field === 'id' && !value.includes('\0')) out.id = value;
    else if (field === 'retry' && /^\d+$/.test(value)) out.retry = Number(value);
  }
  return { ...out, data: out.data.join('\n') };
}

// The live view: calls onEvent with each of trel's events, onTrel with {running, why} each
// time trel comes or goes, onLost when the inspector itself is out of reach, onRefused (and
// stops) when the server refuses this page's token. The stream is read with fetch (an
// EventSource cannot send the token) and opened again whenever it ends, with the id of the last
// event it had (Last-Event-ID), so the server goes on after it instead of from the run's start.
export function events({ onEvent, onTrel, onLost, onRefused }) {
  let stopped = false;
  let controller = null;
  let retry = 1000;
  let lastId = '';
  const dispatch = (block) => {
    const message = parseEvent(block);
    if (message.retry !== null) retry = message.retry;
    if (message.id !== null) lastId = message.id;
    if (!message.data) return;
    let value;
    try {
      value = JSON.parse(message.data);
    } catch {
      return;
    }
    if (message.event === 'trel') onTrel(value);
    else if (message.event === 'message') onEvent(value);
  };
  const run = async () => {
    while (!stopped) {
      try {
        controller = new AbortController();
        const headers = withToken(lastId ? { 'Last-Event-ID': lastId } : {});
        const response = await fetch('/api/events', { cache: 'no-store', headers, signal: controller.signal });
        if (response.status === 403) {
          onRefused(await reply(response).catch((error) => error.message));
          return;
        }
        if (!response.ok || !response.body) throw new Error(`HTTP ${response.status}`);
        const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
        let buffer = '';
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          buffer += value;
          for (let end = buffer.indexOf('\n\n'); end >= 0; end = buffer.indexOf('\n\n')) {
            dispatch(buffer.slice(0, end));
            buffer = buffer.slice(end + 2);
          }
        }
      } catch {
        // an error, or the stream closed: told below and tried again
      }
      if (stopped) return;
      onLost();
      await new Promise((resolve) => setTimeout(resolve, retry));
    }
  };
  run();
  return {
    close() {
      stopped = true;
      if (controller) controller.abort();
    },
  };
}
