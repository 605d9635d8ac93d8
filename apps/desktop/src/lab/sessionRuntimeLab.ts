// The session runtime on the lab page: one host and one controller runtime of a session
// of the stand-in control server, each on a client of its own login (its own signaling
// relay, its bearer token, the session's device id of its role as its device), on the
// real native commands and the real "/peer" endpoint. A table on the page shows both
// runtimes' state; the test reads the same through `state()`.
import { resolveLocale, translate } from '../i18n';
import type { Session } from '../v2/online/client';
import { SessionRelays, type SessionChannel } from '../v2/online/relay';
import type { PeerContext } from '../v2/session/secureChannel';
import { SessionRuntime, type Role, type RuntimeSnapshot, type SessionClient } from '../v2/session/sessionRuntime';

export interface RuntimeSide {
  readonly role: Role;
  readonly runtime: SessionRuntime;
  readonly client: SessionClient;
  /** Channels the client opened so far. */
  opens: number;
  /** "pong" messages the controller's current run received, counted on its channels. */
  pongs: number;
  /** The reasons the runtime stopped with, in order. */
  readonly stops: string[];
  /** How the opened channels closed ("code reason"), in order. */
  readonly closes: string[];
  /** What each opened channel delivered (message types of "data"), newest channel last. */
  readonly delivered: string[][];
}

export interface RuntimePair {
  host: RuntimeSide;
  controller: RuntimeSide;
  /** Feeds both runtimes their inputs again (a new run when the record changed). */
  update(session?: Session): void;
  state(): { host: RuntimeSnapshot; controller: RuntimeSnapshot };
}

interface PairOptions {
  origin: string;
  session: Session;
  tokens: { host: string; controller: string };
  /** Milliseconds from now to the lease's end; 10 minutes by default. */
  leaseMs?: number;
}

let mounted: RuntimePair | null = null;

function makeClient(side: RuntimeSide, origin: string, token: string, deviceId: () => string): SessionClient {
  const request = async <T,>(path: string, method = 'GET', body?: unknown): Promise<T> => {
    const answer = await fetch(origin + path, {
      method,
      cache: 'no-store',
      credentials: 'omit',
      headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const value = (await answer.json().catch(() => ({}))) as T & { error?: string };
    if (!answer.ok) throw Object.assign(new Error(value.error ?? `http_${answer.status}`), { code: value.error ?? 'server_error' });
    return value;
  };
  const relays = new SessionRelays({ base: origin, request, fingerprint: async () => deviceId() });
  return {
    mode: 'online',
    request,
    openChannel: async (sessionId?: string, context?: PeerContext): Promise<SessionChannel> => {
      const channel = await relays.openChannel(sessionId, context);
      side.opens += 1;
      const delivered: string[] = [];
      side.delivered.push(delivered);
      channel.addEventListener('message', (event) => {
        try {
          const message = JSON.parse(String((event as MessageEvent).data)) as { type?: string; payload?: { type?: string } };
          const type = message.type === 'data' ? (message.payload?.type ?? '?') : (message.type ?? '?');
          delivered.push(type);
          if (type === 'pong') side.pongs += 1;
        } catch {
          delivered.push('?');
        }
      });
      channel.addEventListener('close', (event) => {
        const { code, reason } = event as Event & { code?: number; reason?: string };
        side.closes.push(`${code ?? ''} ${reason ?? ''}`.trim());
      });
      return channel;
    },
  };
}

/** Starts both runtimes of `session` (the previous pair is shut down first). */
export async function startRuntimePair(options: PairOptions): Promise<RuntimePair> {
  if (mounted) await shutdownRuntimePair();
  const table = mountTable();
  // Each side's latest record of the session, as its own reads of the server answer it.
  const records: Record<Role, Session> = { host: options.session, controller: options.session };
  const deadline = performance.now() + (options.leaseMs ?? 600000);
  const sides = {} as { host: RuntimeSide; controller: RuntimeSide };
  const feed = (role: Role) => {
    const side = sides[role];
    const session = records[role];
    side.runtime.update({
      client: side.client,
      loginId: role === 'host' ? session.hostLoginId : session.controllerLoginId,
      session,
      locallyAllowed: role === 'host',
      leaseDeadline: deadline,
      clipboardModes: { text: false, image: false, file: false },
    });
  };
  const pair: RuntimePair = {
    host: null as unknown as RuntimeSide,
    controller: null as unknown as RuntimeSide,
    update: (next) => {
      if (next) for (const role of ['host', 'controller'] as const) records[role] = next;
      for (const role of ['host', 'controller'] as const) feed(role);
    },
    state: () => ({ host: sides.host.runtime.snapshot(), controller: sides.controller.runtime.snapshot() }),
  };
  for (const role of ['host', 'controller'] as const) {
    const side: RuntimeSide = {
      role,
      opens: 0,
      pongs: 0,
      stops: [],
      closes: [],
      delivered: [],
      client: null as unknown as SessionClient,
      runtime: new SessionRuntime({
        onStopped: (_id, reason) => {
          side.stops.push(reason);
          table(pair);
        },
        onChange: () => table(pair),
      }),
    };
    const device = () => (role === 'host' ? records.host.hostDevice?.id : records.controller.controllerDevice?.id) ?? '';
    (side as { client: SessionClient }).client = makeClient(side, options.origin, options.tokens[role], device);
    sides[role] = side;
  }
  pair.host = sides.host;
  pair.controller = sides.controller;
  mounted = pair;
  pair.update();
  table(pair);
  // As the application reads its sessions every second: a fresh record, stamped with
  // when its request went out, is the grant a suspended channel waits for to resume.
  const poll = setInterval(() => {
    if (mounted !== pair) return clearInterval(poll);
    for (const role of ['host', 'controller'] as const) {
      const startedAt = performance.now();
      sides[role].client
        .request<{ sessions?: Session[] }>('/v2/sessions')
        .then((answer) => {
          const found = answer.sessions?.find((s) => s.id === records[role].id);
          if (!found || mounted !== pair) return;
          records[role] = { ...found, localAuthorityAt: startedAt };
          feed(role);
        })
        .catch(() => undefined);
    }
  }, 1000);
  return pair;
}

/** Shuts both runtimes down, the host first; answers once both clean-ups finished. */
export async function shutdownRuntimePair(): Promise<void> {
  const pair = mounted;
  if (!pair) return;
  mounted = null;
  await pair.host.runtime.shutdown();
  await pair.controller.runtime.shutdown();
}

export function runtimePair(): RuntimePair | null {
  return mounted;
}

// The page's state table: one row per runtime.
function mountTable(): (pair: RuntimePair) => void {
  const locale = resolveLocale(navigator.language);
  document.getElementById('lab')?.remove();
  document.querySelector('section[aria-label="session runtime"]')?.remove();
  const section = document.createElement('section');
  section.setAttribute('aria-label', 'session runtime');
  section.style.font = '14px/1.5 sans-serif';
  section.style.padding = '16px';
  const heading = document.createElement('h1');
  heading.textContent = translate(locale, 'identity.appName');
  const table = document.createElement('table');
  table.style.borderCollapse = 'collapse';
  const head = document.createElement('tr');
  for (const name of ['role', 'phase', 'session', 'rtt ms', 'route', 'reconnecting', 'channels', 'pongs', 'stopped']) {
    const th = document.createElement('th');
    th.textContent = name;
    th.style.textAlign = 'left';
    th.style.padding = '4px 12px';
    th.style.borderBottom = '1px solid #889';
    head.append(th);
  }
  const body = document.createElement('tbody');
  table.append(head, body);
  section.append(heading, table);
  document.body.append(section);
  return (pair) => {
    body.replaceChildren(
      ...[pair.host, pair.controller].map((side) => {
        const s = side.runtime.snapshot();
        const row = document.createElement('tr');
        const cells = [
          side.role,
          s.phase,
          s.sessionId ? `${s.sessionId.slice(0, 8)}…` : '—',
          side.role === 'controller' ? String(s.stats.rtt) : '—',
          s.transport.path,
          String(s.transportReconnecting),
          String(side.opens),
          String(side.pongs),
          side.stops.join(', ') || '—',
        ];
        for (const text of cells) {
          const td = document.createElement('td');
          td.textContent = text;
          td.style.padding = '4px 12px';
          row.append(td);
        }
        return row;
      }),
    );
  };
}
