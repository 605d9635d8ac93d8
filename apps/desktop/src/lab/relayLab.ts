// One side of a session on the relay, on the lab page: a login's signaling relay of its
// own (opened through the client's relay state, so that a lost socket is replaced with a
// new ticket on the next open), the session's channel on it, what the channel delivered
// and how it closed, and a list on the page of the envelopes that went each way.
import { resolveLocale, translate } from '../i18n';
import { SessionRelays, type SessionChannel } from '../v2/online/relay';
import { SessionSequence } from '../v2/session/sessionMessages';

export interface RelaySide {
  readonly sessionId: string;
  /** Every text the channel delivered, the stored "authenticated" first. */
  readonly texts: string[];
  readonly closes: { code: number; reason: string }[];
  /** Channels opened so far. */
  opens: number;
  channel: SessionChannel | null;
  /** Opens the session's channel on the relay in use, or on a new one. */
  open(): Promise<void>;
  /** Sends one envelope with the next sequence; answers the sequence. */
  send(type: 'ping' | 'pong'): number;
  /** The delivered envelopes of the session ("data" messages), in order. */
  data(): { sequence: number; payload: { type: string; nonce: string } }[];
}

export function relaySide(options: { base: string; token: string; sessionId: string; name: string }): RelaySide {
  const { base, token, sessionId } = options;
  const relays = new SessionRelays({
    base,
    request: async <T,>(path: string, method = 'GET', body?: unknown): Promise<T> => {
      const answer = await fetch(base + path, {
        method,
        headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      if (!answer.ok) throw new Error(`http_${answer.status}`);
      return (await answer.json()) as T;
    },
    fingerprint: async () => '',
  });
  const sequence = new SessionSequence();
  const log = mountLog(options.name);
  const side: RelaySide = {
    sessionId,
    texts: [],
    closes: [],
    opens: 0,
    channel: null,
    open: async () => {
      const relay = await relays.relay();
      const channel = relay.attach(sessionId);
      side.opens += 1;
      side.channel = channel;
      channel.onmessage = (event) => {
        const text = String(event.data);
        side.texts.push(text);
        const message = JSON.parse(text) as { type?: string; sequence?: number; payload?: { type?: string } };
        log(message.type === 'data' ? `← ${message.sequence} ${message.payload?.type}` : `← ${message.type}`);
      };
      channel.addEventListener('close', (event) => {
        const { code, reason } = event as CloseEvent;
        side.closes.push({ code, reason });
        log(`× ${code}`);
      });
    },
    send: (type) => {
      const n = sequence.next();
      side.channel!.send(JSON.stringify({ sessionId, sequence: n, payload: { type, nonce: n.toString(16).padStart(16, '0') } }));
      log(`→ ${n} ${type}`);
      return n;
    },
    data: () =>
      side.texts
        .map((t) => JSON.parse(t) as { type: string; sequence: number; payload: { type: string; nonce: string } })
        .filter((m) => m.type === 'data')
        .map(({ sequence: n, payload }) => ({ sequence: n, payload })),
  };
  return side;
}

// The page's record of the exchange: its last lines, newest last.
function mountLog(name: string): (line: string) => void {
  const locale = resolveLocale(navigator.language);
  document.getElementById('lab')?.remove();
  const section = document.createElement('section');
  section.setAttribute('aria-label', name);
  section.style.font = '14px/1.4 sans-serif';
  section.style.padding = '12px';
  const heading = document.createElement('h1');
  heading.textContent = `${translate(locale, 'identity.appName')} · ${name}`;
  const list = document.createElement('ul');
  section.append(heading, list);
  document.body.append(section);
  return (line) => {
    const item = document.createElement('li');
    item.textContent = line;
    list.append(item);
    while (list.children.length > 24) list.firstElementChild!.remove();
  };
}
