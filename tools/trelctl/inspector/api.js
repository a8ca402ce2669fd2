// The page's only ways out: the inspector server's API on the page's own origin.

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
  return reply(await fetch('/api/state', { cache: 'no-store' }));
}

// One device-control verb of the page's allow-list; resolves to its result.
export async function verb(name, args = []) {
  const body = await reply(await fetch('/api/verb', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ verb: name, args }),
  }));
  return body.result;
}

// The live view: calls onEvent with each of trel's events, onTrel with {running, why} each
// time trel comes or goes, onLost when the inspector itself is out of reach.
export function events({ onEvent, onTrel, onLost }) {
  const source = new EventSource('/api/events');
  source.onmessage = (message) => {
    let event;
    try {
      event = JSON.parse(message.data);
    } catch {
      return;
    }
    onEvent(event);
  };
  source.addEventListener('trel', (message) => onTrel(JSON.parse(message.data)));
  source.onerror = () => onLost();
  return source;
}
