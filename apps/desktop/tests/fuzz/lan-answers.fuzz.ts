// Fuzz target: what the LAN socket reads from the native side — the attach answer of
// `lan_attach_channel` and the "/lan" poll answers with their events and snapshots.
// The first byte picks where the rest of the input goes: "a" → the attach answer, any
// other → the body of the first poll answer (after a valid attach), "e" → the same as
// an error answer. Whatever comes, attach either succeeds or fails with
// "lan_session_expired", every close is one event with code 1008 and a known reason,
// every message delivered is text of at most 2 MiB, and a relayed snapshot names this
// connection and session.
import { LAN_FAILURE_CODES, LocalLanSocket, MAX_LAN_MESSAGE, subscribeLanBridgeState, utf8Length, type LanDoors } from '../../src/v2/lan/localLan';
import type { ChannelCloseEvent } from '../../src/v2/online/relay';

export const name = 'lan_answers';

const SESSION = '3f0c2b1a-6d5e-4f8a-9b7c-1e2d3c4b5a69';
const CONNECTION = '9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d';
const BRIDGE = { url: 'http://127.0.0.1:43210/lan', token: '0123456789abcdef'.repeat(4) };
const decoder = new TextDecoder();
const KNOWN = new Set([...LAN_FAILURE_CODES, 'session_revoked']);

function fail(message: string, detail: unknown): never {
  throw new Error(`${message}: ${JSON.stringify(detail)?.slice(0, 300)}`);
}

const snapshot = (phase = 'active') => ({
  revision: 4,
  role: 'host',
  phase,
  login: null,
  session: { id: SESSION, mode: 'lan', state: 'active' },
  connectionId: CONNECTION,
  share: null,
  permissions: { input: true, text: true, image: false, file: false },
  leaseMs: 8000,
  peerName: 'Controller desk',
  error: null,
});
const event = (wire: string, kind = 'data') => ({ connectionId: CONNECTION, sessionId: SESSION, kind, wire });
const attach = { connectionId: CONNECTION, events: [event('{"type":"authenticated"}')], bridge: BRIDGE };

export const seeds: string[] = [
  'a' + JSON.stringify(attach),
  'a' + JSON.stringify({ connectionId: CONNECTION, events: [] }),
  'p' + JSON.stringify({ events: [event('{"type":"chat","text":"hi"}'), event('{"n":2}')], snapshot: snapshot() }),
  'p' + JSON.stringify({ events: [event('{"n":1}'), event('', 'closed'), event('{"n":3}')], snapshot: snapshot('ended') }),
  'p' + JSON.stringify({ events: [], snapshot: snapshot('preparing') }),
  'e' + JSON.stringify({ error: 'lan_queue_full' }),
  'e' + JSON.stringify({ error: 'input_session_expired' }),
];

export async function run(bytes: Uint8Array): Promise<void> {
  const mode = bytes[0] === 0x61 ? 'attach' : bytes[0] === 0x65 ? 'error' : 'poll';
  const body = decoder.decode(bytes.subarray(1));
  let polls = 0;
  let secondPoll: () => void = () => undefined;
  const reachedSecondPoll = new Promise<void>((resolve) => (secondPoll = resolve));
  const doors: LanDoors = {
    invoke: async (command) => {
      if (command !== 'lan_attach_channel') return null as never;
      return (mode === 'attach' ? JSON.parse(body) : attach) as never;
    },
    listen: () => () => undefined,
    fetch: async (_url, init) => {
      const action = (JSON.parse(String(init.body)) as { action: string }).action;
      if (action !== 'poll') return new Response('{}', { status: 200 });
      polls += 1;
      if (polls === 1 && mode !== 'attach') return new Response(body, { status: mode === 'error' ? 409 : 200 });
      secondPoll();
      return new Promise<Response>((_resolve, reject) => init.signal?.addEventListener('abort', () => reject(new Error('aborted'))));
    },
    setTimeout: (run, ms) => setTimeout(run, ms),
    clearTimeout: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
    now: () => 0,
  };
  const socket = new LocalLanSocket(SESSION, doors);
  const closes: ChannelCloseEvent[] = [];
  let closed: () => void = () => undefined;
  const ended = new Promise<void>((resolve) => (closed = resolve));
  socket.addEventListener('close', (e) => {
    closes.push(e as ChannelCloseEvent);
    closed();
  });
  socket.onmessage = (e) => {
    if (typeof e.data !== 'string' || utf8Length(e.data) > MAX_LAN_MESSAGE) fail('a bad message was delivered', typeof e.data);
  };
  const stop = subscribeLanBridgeState((s) => {
    if (s.connectionId !== CONNECTION || s.session?.id !== SESSION) fail('a foreign snapshot was relayed', s);
  });
  try {
    try {
      await socket.attach();
    } catch (error) {
      if ((error as { code?: string }).code !== 'lan_session_expired') throw error;
      if (socket.readyState !== 3) fail('a failed attach left the socket open', body);
    }
    if (socket.readyState === 1 && socket.hasBridge) await Promise.race([reachedSecondPoll, ended]);
    // Held messages are handed out in the task after the handler was set.
    await new Promise((resolve) => setTimeout(resolve, 0));
    socket.close();
    if (closes.length !== 1) fail('not exactly one close event', closes.length);
    const [close] = closes;
    if (close!.code !== 1008 || !KNOWN.has(close!.reason)) fail('an unknown close', { code: close!.code, reason: close!.reason });
  } finally {
    stop();
  }
}
