// @vitest-environment node
// The signaling relay and the files socket against the stand-in control server: routing
// of server frames to session channels, the ordering rule for sends, the bounds, the idle
// close, lost sockets and their report, tickets, and the peer-context check.
import { IDBFactory } from 'fake-indexeddb';
import WS from 'ws';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { DeviceKeyStore, IdentityClient, type Session, type Share } from '../../../src/v2/online/client';
import {
  ChannelCloseEvent,
  RelaySessionChannel,
  SessionChannelError,
  SharedSessionRelay,
  socketUrl,
  type RemoteSessionClient,
  type SessionChannel,
} from '../../../src/v2/online/relay';
import { SecureSessionChannel, type PeerContext } from '../../../src/v2/session/secureChannel';
import { startControlServer, type ControlServer, type FrameEntry, type SocketEventEntry, type SocketHandle } from '../../standin/index.mjs';

let server: ControlServer;
let origin: string;
let keys: DeviceKeyStore;
let fingerprint: string;
const opened: string[] = [];

const webSocket = (url: string) => {
  opened.push(url);
  return new WS(url, { perMessageDeflate: false }) as unknown as WebSocket;
};

beforeAll(async () => {
  server = await startControlServer();
  origin = server.origins.primary;
  const factory = new IDBFactory();
  keys = new DeviceKeyStore(() => 'default', () => factory);
  fingerprint = await keys.fingerprint();
});
afterAll(() => server.close());

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
  opened.length = 0;
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function guestToken(name = 'Desk'): { token: string; loginId: string } {
  const auth = server.model.guest({ deviceId: fingerprint, name });
  return { token: auth.token, loginId: auth.login.id };
}

function clientOf(token: string): IdentityClient {
  return new IdentityClient(origin, token, { webSocket, deviceKeys: keys });
}

/** Transport ids each relay reported as interrupted. */
const reports = new Map<SharedSessionRelay, string[]>();

async function relayFor(token: string): Promise<SharedSessionRelay> {
  const { ticket } = await clientOf(token).request<{ ticket: string }>('/v2/signaling-ticket', 'POST', {});
  const reported: string[] = [];
  const relay = new SharedSessionRelay(origin, ticket, { webSocket, onInterrupted: (id) => reported.push(id) });
  reports.set(relay, reported);
  return relay;
}

// Everything one channel delivers, in order, with a way to wait for the next.
class Inbox {
  readonly texts: string[] = [];
  closed: ChannelCloseEvent | null = null;
  private waiters: (() => void)[] = [];

  constructor(readonly channel: SessionChannel, listen = true) {
    if (listen) this.listen();
    channel.addEventListener('close', (event) => {
      this.closed = event as ChannelCloseEvent;
      this.wake();
    });
  }

  listen(): void {
    this.channel.onmessage = (event) => {
      this.texts.push(event.data);
      this.wake();
    };
  }

  private wake(): void {
    for (const waiter of this.waiters.splice(0)) waiter();
  }

  async until(test: () => boolean): Promise<void> {
    for (;;) {
      // Texts queued before the handler was set are flushed by a zero-delay timer.
      await vi.advanceTimersByTimeAsync(0);
      if (test()) return;
      await new Promise<void>((resolve) => this.waiters.push(resolve));
    }
  }

  /** Resolves with the text of the message whose `mark` field is `mark`. */
  async marked(mark: string): Promise<void> {
    await this.until(() => this.texts.some((t) => JSON.parse(t).mark === mark));
  }

  async closing(): Promise<ChannelCloseEvent> {
    await this.until(() => this.closed !== null);
    return this.closed!;
  }

  types(): unknown[] {
    return this.texts.map((t) => JSON.parse(t).type ?? JSON.parse(t).mark);
  }
}

function socketOf(loginId: string): SocketHandle {
  const [handle] = server.sockets.list({ kind: 'signaling', loginId, open: true });
  if (!handle) throw new Error('no open signaling socket');
  return handle;
}

async function authenticatedRelay(name?: string) {
  const login = guestToken(name);
  const relay = await relayFor(login.token);
  const probe = new Inbox(relay.attach('probe'));
  await probe.until(() => probe.texts.length > 0);
  return { login, relay, probe, socket: socketOf(login.loginId) };
}

const pad = (length: number, head: Record<string, unknown>) => {
  const empty = JSON.stringify({ ...head, pad: '' });
  return JSON.stringify({ ...head, pad: 'x'.repeat(length - empty.length) });
};

describe('socket addresses', () => {
  it.each([
    ['https://relay.example', '/v2/signaling', 'wss://relay.example/v2/signaling'],
    ['https://relay.example:8443', '/v2/files', 'wss://relay.example:8443/v2/files'],
    ['http://127.0.0.1:47801', '/v2/signaling', 'ws://127.0.0.1:47801/v2/signaling'],
  ])('%s%s is %s', (base, path, url) => {
    expect(socketUrl(base, path)).toBe(url);
  });
});

describe('routing of server frames', () => {
  it('a channel attached 3 s after authentication gets "authenticated" first, then its session', async () => {
    const { relay, probe, socket, login } = await authenticatedRelay();
    expect(JSON.parse(probe.texts[0]!)).toMatchObject({ type: 'authenticated', features: { endToEnd: 1 } });
    expect(relay.transportId).toBe(socket.transportId);
    await vi.advanceTimersByTimeAsync(3000);

    const a = new Inbox(relay.attach('A'));
    socket.send({ sessionId: 'A', sequence: 1, mark: 'a1' });
    await a.marked('a1');
    expect(a.types()).toEqual(['authenticated', 'a1']);
    expect(a.texts[0]).toBe(probe.texts[0]);
    // The stored message is the server's text unchanged, for every session.
    expect(server.log.frames((f) => f.direction === 'out' && f.loginId === login.loginId)[0]!.text).toBe(a.texts[0]);
  });

  it('texts that arrive before the handler is set wait for it, in order', async () => {
    const { relay, socket, probe } = await authenticatedRelay();
    const a = new Inbox(relay.attach('A'), false);
    for (const mark of ['a1', 'a2', 'a3']) socket.send({ sessionId: 'A', mark });
    socket.send({ sessionId: 'probe', mark: 'after' });
    await probe.marked('after');
    a.listen();
    expect(a.texts).toEqual([]);
    await vi.advanceTimersByTimeAsync(0);
    expect(a.types()).toEqual(['authenticated', 'a1', 'a2', 'a3']);
  });

  it('two sessions: one never hears the other, and frames for no channel are dropped', async () => {
    const { relay, socket, probe } = await authenticatedRelay();
    const a = new Inbox(relay.attach('A'));
    const b = new Inbox(relay.attach('B'));
    socket.send({ sessionId: 'A', mark: 'a1' });
    socket.send({ sessionId: 'C', mark: 'c1' });
    socket.send({ sessionId: 7, mark: 'n1' });
    socket.send({ type: 'data', mark: 'x1' });
    socket.send('[1,2]');
    socket.send('"text"');
    socket.send({ sessionId: 'B', mark: 'b1' });
    socket.send({ sessionId: 'A', mark: 'a2' });
    await a.marked('a2');
    await b.marked('b1');
    expect(a.types()).toEqual(['authenticated', 'a1', 'a2']);
    expect(b.types()).toEqual(['authenticated', 'b1']);
    expect(probe.types()).toEqual(['authenticated']);
    expect([a.closed, b.closed, relay.closed]).toEqual([null, null, false]);
  });

  it('a frame of exactly 2097152 characters is delivered', async () => {
    const { relay, socket } = await authenticatedRelay();
    const a = new Inbox(relay.attach('A'));
    const text = pad(2097152, { sessionId: 'A', mark: 'big' });
    expect(text.length).toBe(2097152);
    socket.send(text);
    await a.marked('big');
    expect(a.texts.at(-1)).toBe(text);
  });

  it.each([
    ['2097153 characters', () => pad(2097153, { sessionId: 'A' })],
    ['"null"', () => 'null'],
    ['a binary frame', () => Buffer.from('{"sessionId":"A"}')],
    ['text that is not JSON', () => '{"sessionId":'],
  ])('%s closes the socket with 1008 "malformed_message" and ends every channel so', async (_name, frame) => {
    const { relay, socket, probe } = await authenticatedRelay();
    const a = new Inbox(relay.attach('A'));
    await a.until(() => a.texts.length === 1);
    socket.send(frame());
    socket.send({ sessionId: 'A', mark: 'late' });
    for (const inbox of [a, probe]) {
      const event = await inbox.closing();
      expect([event.code, event.reason]).toEqual([1008, 'malformed_message']);
      expect(inbox.channel.closure).toEqual({ code: 1008, reason: 'malformed_message' });
      expect(inbox.channel.readyState).toBe(3);
    }
    expect(a.types()).toEqual(['authenticated']);
    expect(relay.closed).toBe(true);
    const closed = (await server.log.waitFor((e) => e.type === 'close' && e.socketId === socket.id)) as SocketEventEntry;
    expect([closed.code, closed.reason]).toEqual([1008, 'malformed_message']);
    // The socket's transport id was known and sessions were attached.
    expect(reports.get(relay)).toEqual([socket.transportId]);
  });
});

describe('sending', () => {
  const sent = (socketId: string) =>
    server.log
      .frames((f: FrameEntry) => f.direction === 'in' && f.socketId === socketId && f.text !== undefined && !f.text.includes('authenticate'))
      .map((f) => JSON.parse(f.text!).sequence);

  it('a session that sent 41 and reattaches continues above 41; a foreign session id is refused', async () => {
    const { relay, socket, probe } = await authenticatedRelay();
    const first = relay.attach('A');
    expect(first.sequenceBase).toBe(0);
    first.send(JSON.stringify({ sessionId: 'A', sequence: 41, payload: { type: 'x' } }));
    first.close();
    expect(first.closure).toEqual({ code: 1000, reason: '' });

    const again = relay.attach('A');
    expect(again.sequenceBase).toBe(41);
    const attempt = (sessionId: string, sequence: number) => () => again.send(JSON.stringify({ sessionId, sequence, payload: {} }));
    expect(attempt('A', 41)).toThrow('session_channel_invalid');
    expect(attempt('B', 42)).toThrow('session_channel_invalid');
    attempt('A', 42)();
    expect(relay.counters.get('A')).toBe(42);
    // Another session on the socket has a counter of its own.
    expect(relay.attach('B').sequenceBase).toBe(0);

    // Sends leave in call order; once the server has read the marker's predecessor it has
    // read every send before it.
    probe.channel.send(JSON.stringify({ sessionId: 'probe', sequence: 1 }));
    await server.log.waitFor((e) => e.type === 'frame' && e.direction === 'in' && e.socketId === socket.id && e.text?.includes('"probe"') === true);
    expect(sent(socket.id)).toEqual([41, 42, 1]);
  });

  it.each<[string, unknown, string]>([
    ['a sequence equal to the counter', { sessionId: 'A', sequence: 5 }, 'session_channel_invalid'],
    ['a fractional sequence', { sessionId: 'A', sequence: 6.5 }, 'session_channel_invalid'],
    ['a sequence as text', { sessionId: 'A', sequence: '6' }, 'session_channel_invalid'],
    ['a sequence past the safe integers', { sessionId: 'A', sequence: 2 ** 53 }, 'session_channel_invalid'],
    ['no session id', { sequence: 6 }, 'session_channel_invalid'],
    ['text that is not JSON', '{"sessionId":', 'session_channel_invalid'],
    ['"null"', 'null', 'session_channel_invalid'],
    ['a value that is not text', 6, 'session_channel_closed'],
  ])('%s is refused and nothing is sent', async (_name, envelope, code) => {
    const { relay, socket } = await authenticatedRelay();
    const a = relay.attach('A');
    a.send(JSON.stringify({ sessionId: 'A', sequence: 5 }));
    const text = typeof envelope === 'string' || typeof envelope === 'number' ? envelope : JSON.stringify(envelope);
    expect(() => a.send(text as string)).toThrow(code);
    expect(relay.counters.get('A')).toBe(5);
    a.send(JSON.stringify({ sessionId: 'A', sequence: 2 ** 53 - 1 }));
    await server.log.waitFor((e) => e.type === 'frame' && e.direction === 'in' && e.socketId === socket.id && e.text?.includes(String(2 ** 53 - 1)) === true);
    expect(sent(socket.id)).toEqual([5, 2 ** 53 - 1]);
  });

  it('refuses sends on an ended channel and before the socket is open', async () => {
    const relay = await relayFor(guestToken().token);
    const a = relay.attach('A');
    expect(a.readyState).toBe(0);
    expect(() => a.send(JSON.stringify({ sessionId: 'A', sequence: 1 }))).toThrow('session_channel_invalid');
    expect(relay.counters.has('A')).toBe(false);
    a.close();
    expect(a.readyState).toBe(3);
    expect(() => a.send(JSON.stringify({ sessionId: 'A', sequence: 1 }))).toThrow('session_channel_closed');
    expect(() => a.close()).not.toThrow();
  });

  it('a second channel for a session, or one on a closed relay, is unavailable', async () => {
    const { relay, socket } = await authenticatedRelay();
    relay.attach('A');
    expect(() => relay.attach('A')).toThrow('session_channel_unavailable');
    socket.close(1000, 'bye');
    await vi.waitUntil(() => relay.closed);
    expect(() => relay.attach('B')).toThrow('session_channel_unavailable');
  });
});

describe('bounds', () => {
  it('an unread channel keeps 32 texts; the 33rd closes only that channel', async () => {
    const { relay, socket, probe } = await authenticatedRelay();
    // The stored "authenticated" counts as the first of each queue.
    const kept = new Inbox(relay.attach('K'), false);
    const over = new Inbox(relay.attach('O'), false);
    for (let i = 1; i <= 31; i++) socket.send({ sessionId: 'K', mark: `k${i}` });
    for (let i = 1; i <= 32; i++) socket.send({ sessionId: 'O', mark: `o${i}` });
    socket.send({ sessionId: 'probe', mark: 'after' });
    await probe.marked('after');

    const event = await over.closing();
    expect([event.code, event.reason]).toEqual([1000, '']);
    expect(relay.channels.has('O')).toBe(false);
    expect(kept.closed).toBeNull();
    kept.listen();
    await vi.advanceTimersByTimeAsync(0);
    expect(kept.types()).toEqual(['authenticated', ...Array.from({ length: 31 }, (_, i) => `k${i + 1}`)]);

    // The socket and the other sessions go on.
    socket.send({ sessionId: 'K', mark: 'k32' });
    await kept.marked('k32');
    expect(relay.closed).toBe(false);
    expect(server.sockets.list({ loginId: socket.loginId!, open: true })).toHaveLength(1);
  });

  it('an unread channel holds at most 4194304 characters', async () => {
    const { relay, socket, probe } = await authenticatedRelay();
    const a = new Inbox(relay.attach('A'), false);
    const auth = relay.authenticated!.length;
    socket.send(pad(2097152, { sessionId: 'A', mark: 'one' }));
    socket.send(pad(4194304 - 2097152 - auth, { sessionId: 'A', mark: 'two' }));
    socket.send({ sessionId: 'probe', mark: 'full' });
    await probe.marked('full');
    expect(a.closed).toBeNull();
    socket.send('{"sessionId":"A"}');
    socket.send({ sessionId: 'probe', mark: 'over' });
    await probe.marked('over');
    expect(a.closed?.code).toBe(1000);
  });

  it('keeps the counters of at most about 256 gone sessions, never of a live one', async () => {
    const { relay } = await authenticatedRelay();
    const live = relay.attach('live');
    live.send(JSON.stringify({ sessionId: 'live', sequence: 9 }));
    for (let i = 0; i < 300; i++) {
      const channel = relay.attach(`s${i}`);
      channel.send(JSON.stringify({ sessionId: `s${i}`, sequence: i + 1 }));
      channel.close();
    }
    expect(relay.counters.size).toBeLessThanOrEqual(257);
    expect(relay.counters.get('live')).toBe(9);
    expect(relay.counters.get('s299')).toBe(300);
    expect(relay.counters.has('s0')).toBe(false);
    live.close();
    expect(relay.attach('live').sequenceBase).toBe(9);
  });
});

describe('idle socket', () => {
  it('closes 10 s after the last channel goes', async () => {
    const { relay, probe, socket } = await authenticatedRelay();
    probe.channel.close();
    await vi.advanceTimersByTimeAsync(9999);
    expect(relay.closed).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(relay.closed).toBe(true);
    const closed = (await server.log.waitFor((e) => e.type === 'close' && e.socketId === socket.id)) as SocketEventEntry;
    expect(closed.code).toBe(1000);
    // No session was left to lose: nothing is reported.
    expect(reports.get(relay)).toEqual([]);
  });

  it('a channel attached at 9 s keeps it', async () => {
    const { relay, probe, socket } = await authenticatedRelay();
    probe.channel.close();
    await vi.advanceTimersByTimeAsync(9000);
    const a = new Inbox(relay.attach('A'));
    await vi.advanceTimersByTimeAsync(5000);
    expect(relay.closed).toBe(false);
    socket.send({ sessionId: 'A', mark: 'still' });
    await a.marked('still');
    expect(a.types()).toEqual(['authenticated', 'still']);
  });
});

function contextFor(sessionId: string, role: 'host' | 'controller', devices: { host?: string; controller?: string } = {}): PeerContext {
  const other = 'f'.repeat(64);
  const session = {
    id: sessionId,
    hostLoginId: 'h',
    controllerLoginId: 'c',
    mode: 'quick',
    state: 'active',
    reason: null,
    createdAt: 0,
    expiresAt: 0,
    hostDevice: { id: devices.host ?? (role === 'host' ? fingerprint : other), name: 'Host' },
    controllerDevice: { id: devices.controller ?? (role === 'controller' ? fingerprint : other), name: 'Controller' },
  } satisfies Session;
  return { session, role };
}

// The end-to-end layer is its own module; here it hands the relay channel through.
function passThrough() {
  return vi.spyOn(SecureSessionChannel, 'create').mockImplementation(async (raw) => raw);
}

const tickets = (loginId: string) => server.log.requests((r) => r.path === '/v2/signaling-ticket' && r.loginId === loginId).length;

describe('openChannel', () => {
  it('hands the attached channel, the context and the origin to the end-to-end layer', async () => {
    const create = passThrough();
    const login = guestToken();
    const client: RemoteSessionClient = clientOf(login.token);
    const context = contextFor('S1', 'controller');
    const channel = await client.openChannel('S1', context);
    expect(create).toHaveBeenCalledWith(channel, context, origin);
    expect(channel).toBeInstanceOf(RelaySessionChannel);
    expect(opened).toEqual([origin.replace('http:', 'ws:') + '/v2/signaling']);
    const first = new Inbox(channel);
    await first.until(() => first.texts.length === 1);
    expect(JSON.parse(first.texts[0]!).type).toBe('authenticated');
    // The only credential on the socket is the ticket.
    const frames = server.log.frames((f) => f.direction === 'in' && f.socketId === socketOf(login.loginId).id);
    expect(frames.map((f) => Object.keys(JSON.parse(f.text!)))).toEqual([['type', 'ticket']]);
    expect(frames[0]!.text).not.toContain(login.token);
  });

  it('closes the relay channel when the end-to-end layer refuses it', async () => {
    const login = guestToken();
    const client = clientOf(login.token);
    const refused = vi.spyOn(SecureSessionChannel, 'create').mockRejectedValueOnce(new SessionChannelError('peer_transport_failed'));
    await expect(client.openChannel('S1', contextFor('S1', 'host'))).rejects.toThrow('peer_transport_failed');
    refused.mockRestore();
    const create = passThrough();
    const channel = await client.openChannel('S1', contextFor('S1', 'host'));
    expect(create).toHaveBeenCalledOnce();
    expect(channel.readyState).not.toBe(3);
    expect(tickets(login.loginId)).toBe(1);
  });

  it.each<[string, () => [string | undefined, PeerContext | undefined]]>([
    ['the wrong role', () => ['S1', contextFor('S1', 'controller', { controller: 'f'.repeat(64), host: fingerprint })]],
    ['another device', () => ['S1', contextFor('S1', 'host', { host: 'e'.repeat(64) })]],
    ['another session', () => ['S2', contextFor('S1', 'host')]],
    ['no context', () => ['S1', undefined]],
    ['no session id', () => [undefined, contextFor('S1', 'host')]],
    ['a device without an id', () => ['S1', { ...contextFor('S1', 'host'), session: { ...contextFor('S1', 'host').session, hostDevice: undefined } }]],
    ['an unknown role', () => ['S1', { ...contextFor('S1', 'host'), role: 'viewer' as 'host' }]],
  ])('a peer context with %s fails "peer_context_invalid" and asks no ticket', async (_name, args) => {
    const create = passThrough();
    const login = guestToken();
    const [sessionId, context] = args();
    await expect(clientOf(login.token).openChannel(sessionId, context)).rejects.toThrow('peer_context_invalid');
    expect(create).not.toHaveBeenCalled();
    expect(tickets(login.loginId)).toBe(0);
    expect(opened).toEqual([]);
  });

  it('compares device ids without "-", by their first 32 characters, in lower case', async () => {
    passThrough();
    const login = guestToken();
    const spelled = fingerprint.slice(0, 32).toUpperCase().replace(/(.{8})/g, '$1-') + 'ignored';
    await expect(clientOf(login.token).openChannel('S1', contextFor('S1', 'host', { host: spelled }))).resolves.toBeInstanceOf(RelaySessionChannel);
  });

  it('concurrent opens share one ticket and one socket', async () => {
    passThrough();
    const login = guestToken();
    const client = clientOf(login.token);
    const [a, b] = await Promise.all([client.openChannel('A', contextFor('A', 'host')), client.openChannel('B', contextFor('B', 'controller'))]);
    expect((a as RelaySessionChannel).relay).toBe((b as RelaySessionChannel).relay);
    expect(tickets(login.loginId)).toBe(1);
    expect(opened).toHaveLength(1);
  });

  it('a failed ticket fails every waiting open with its code; the next open asks again', async () => {
    passThrough();
    const login = guestToken();
    const client = clientOf(login.token);
    const fault = server.faults.set({ method: 'POST', path: '/v2/signaling-ticket', status: 503, body: { error: 'relay_unavailable' }, once: true });
    const results = await Promise.allSettled([client.openChannel('A', contextFor('A', 'host')), client.openChannel('B', contextFor('B', 'host'))]);
    expect(results.map((r) => (r.status === 'rejected' ? (r.reason as { code: string }).code : 'opened'))).toEqual(['relay_unavailable', 'relay_unavailable']);
    expect(server.log.requests((r) => r.path === '/v2/signaling-ticket' && r.bearer === login.token)).toHaveLength(1);
    server.faults.clear(fault);
    await expect(client.openChannel('A', contextFor('A', 'host'))).resolves.toBeInstanceOf(RelaySessionChannel);
    expect(server.log.requests((r) => r.path === '/v2/signaling-ticket' && r.bearer === login.token)).toHaveLength(2);
  });

  it('a dropped socket with two sessions: one report, both end with 1006, the next open takes a new ticket', async () => {
    passThrough();
    const login = guestToken();
    const client = clientOf(login.token);
    const report = vi.spyOn(client, 'request');
    const a = new Inbox(await client.openChannel('A', contextFor('A', 'host')));
    const b = new Inbox(await client.openChannel('B', contextFor('B', 'controller')));
    await b.until(() => b.texts.length === 1);
    const socket = socketOf(login.loginId);
    socket.terminate();
    for (const inbox of [a, b]) expect((await inbox.closing()).code).toBe(1006);
    const reports = () => report.mock.calls.filter(([path]) => path === '/v2/signaling-interrupted');
    expect(reports()).toEqual([['/v2/signaling-interrupted', 'POST', { transportId: socket.transportId }]]);
    await vi.waitUntil(() => server.interrupted.some((i) => i.loginId === login.loginId));
    expect(server.interrupted.filter((i) => i.loginId === login.loginId)).toEqual([{ loginId: login.loginId, transportId: socket.transportId }]);

    const next = await client.openChannel('A', contextFor('A', 'host'));
    expect((next as RelaySessionChannel).relay).not.toBe((a.channel as RelaySessionChannel).relay);
    expect((next as RelaySessionChannel).sequenceBase).toBe(0);
    expect(tickets(login.loginId)).toBe(2);
    expect(reports()).toHaveLength(1);
  });

  it.each([
    ['in upper case', 'A'.repeat(8) + '-' + 'B'.repeat(4) + '-' + 'C'.repeat(4) + '-' + 'D'.repeat(4) + '-' + 'E'.repeat(12)],
    ['of 35 characters', 'a'.repeat(8) + '-' + 'b'.repeat(4) + '-' + 'c'.repeat(4) + '-' + 'd'.repeat(4) + '-' + 'e'.repeat(11)],
    ['missing', undefined],
  ])('a transport id %s is kept as null and nothing is reported', async (_name, transportId) => {
    passThrough();
    const login = guestToken();
    const client = clientOf(login.token);
    const report = vi.spyOn(client, 'request');
    const a = new Inbox(await client.openChannel('A', contextFor('A', 'host')));
    await a.until(() => a.texts.length === 1);
    const socket = socketOf(login.loginId);
    socket.send({ type: 'authenticated', transportId, features: { endToEnd: 1 } });
    await a.until(() => a.texts.length === 2);
    expect((a.channel as RelaySessionChannel).relay.transportId).toBeNull();
    socket.terminate();
    expect((await a.closing()).code).toBe(1006);
    expect(report.mock.calls.filter(([path]) => path === '/v2/signaling-interrupted')).toEqual([]);
  });
});

describe('openFileChannel', () => {
  async function quickSession() {
    const host = server.model.guest({ deviceId: 'a'.repeat(64), name: 'Host' });
    const controller = server.model.guest({ deviceId: 'b'.repeat(64), name: 'Controller' });
    const hostClient = clientOf(host.token);
    const controllerClient = clientOf(controller.token);
    await hostClient.request('/v2/presence', 'POST', { desktopReady: true, multiHost: true, fileRouting: 1 });
    const share = await hostClient.request<Share>('/v2/quick-shares', 'POST', {});
    const session = await controllerClient.request<Session>('/v2/sessions/quick', 'POST', { id: share.id, password: share.password });
    return { host, controller, hostClient, controllerClient, session };
  }

  function frames(socket: WebSocket) {
    const got: (string | ArrayBuffer)[] = [];
    const waiters: (() => void)[] = [];
    socket.addEventListener('message', (event) => {
      got.push((event as MessageEvent).data);
      waiters.splice(0).forEach((w) => w());
    });
    return {
      got,
      async until(test: (frame: string | ArrayBuffer) => boolean) {
        while (!got.some(test)) await new Promise<void>((resolve) => waiters.push(resolve));
        return got.find(test)!;
      },
    };
  }

  it('each call opens a new socket with a ticket of its own', async () => {
    const { hostClient, host, session } = await quickSession();
    const first = await hostClient.openFileChannel(session.id);
    const second = await hostClient.openFileChannel(session.id);
    expect(first).not.toBe(second);
    for (const socket of [first, second]) await frames(socket).until((f) => typeof f === 'string' && JSON.parse(f).type === 'authenticated');
    expect(opened).toEqual([`${origin.replace('http:', 'ws:')}/v2/files`, `${origin.replace('http:', 'ws:')}/v2/files`]);
    const ids = new Set(server.sockets.list({ kind: 'files', loginId: host.login.id }).map((h) => h.id));
    const sent = server.log.frames((f) => f.direction === 'in' && ids.has(f.socketId));
    const ticketsSent = sent.map((f) => JSON.parse(f.text!).ticket);
    expect(new Set(ticketsSent).size).toBe(2);
    expect(sent.every((f) => !f.text!.includes(host.token))).toBe(true);
    expect(server.log.requests((r) => r.path === `/v2/sessions/${session.id}/file-ticket`)).toHaveLength(2);
  });

  it('relays 1 MiB of binary data intact', async () => {
    const { hostClient, controllerClient, session } = await quickSession();
    const sending = await hostClient.openFileChannel(session.id);
    const receiving = await controllerClient.openFileChannel(session.id);
    sending.binaryType = 'arraybuffer';
    receiving.binaryType = 'arraybuffer';
    const out = frames(sending);
    const into = frames(receiving);
    const ready = (f: string | ArrayBuffer) => typeof f === 'string' && JSON.parse(f).type === 'peer_ready';
    await out.until(ready);
    await into.until(ready);
    const data = new Uint8Array(1024 * 1024);
    for (let i = 0; i < data.length; i++) data[i] = (i * 31 + (i >> 11)) & 0xff;
    sending.send(data);
    const got = await into.until((f) => typeof f !== 'string');
    expect((got as ArrayBuffer).byteLength).toBe(data.length);
    expect(Buffer.compare(Buffer.from(got as ArrayBuffer), data)).toBe(0);
  });

  it('a refused file ticket passes its code on', async () => {
    const { hostClient } = await quickSession();
    await expect(hostClient.openFileChannel('no-such-session')).rejects.toMatchObject({ code: 'session_not_found' });
    expect(opened).toEqual([]);
  });
});
