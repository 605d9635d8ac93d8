// @vitest-environment node
// The LAN socket against the fake native side and its "/lan" endpoint: the bridge and
// answer checks, attach, delivery, the one write chain with its retry rule, the limits,
// and close. Where a case needs a request held or an answer the fake never gives, the
// test's fetch door holds or writes it.
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { ChannelCloseEvent } from '../../../src/v2/online/relay';
import {
  LocalLanClient,
  LocalLanSocket,
  lanAnswerCode,
  subscribeLanBridgeState,
  validLanBridge,
  type LanDoors,
  type LanSnapshot,
} from '../../../src/v2/lan/localLan';
import { NativeTable } from '../../support/nativeTable';
import type { Session } from '../../../src/v2/online/client';

const ORIGIN = 'velto://localhost';
const TOKEN = 'a'.repeat(64);

interface Rig {
  table: NativeTable;
  doors: LanDoors;
  clock: { t: number };
  /** Requests the fetch door holds until released, by action. */
  hold: Set<string>;
  held: (() => void)[];
  release: () => void;
  emit: (event: string, payload: unknown) => void;
}

const open: LocalLanSocket[] = [];
afterEach(() => {
  for (const s of open.splice(0)) s.close();
});

function rig(): Rig {
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const emit = (event: string, payload: unknown) => {
    for (const h of [...(listeners.get(event) ?? [])]) h(payload);
  };
  const table = new NativeTable();
  table.attach({ emitTo: (_label, event, payload) => emit(event, payload), pageOrigin: () => ORIGIN });
  const clock = { t: 1_000_000 };
  table.now = () => clock.t;
  const hold = new Set<string>();
  const held: (() => void)[] = [];
  const doors: LanDoors = {
    invoke: (command, args) => table.invoke(command, args ?? {}, 'main') as never,
    listen: (event, handler) => {
      const set = listeners.get(event) ?? new Set();
      listeners.set(event, set);
      set.add(handler);
      return () => set.delete(handler);
    },
    fetch: async (url, init) => {
      const action = (JSON.parse(String(init.body)) as { action: string }).action;
      if (hold.has(action)) await new Promise<void>((r) => held.push(r));
      // A page always sends its origin; Node's fetch sends none, so the door adds it.
      return fetch(url, { ...init, headers: { ...(init.headers as Record<string, string>), origin: ORIGIN } });
    },
    // The retry pause plays on the test clock, so the two-second send budget runs out
    // without waiting two seconds; request time limits stay real.
    setTimeout: (run, ms) => (ms === 10 ? setImmediate(() => ((clock.t += 250), run())) : setTimeout(run, ms)),
    clearTimeout: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
    now: () => clock.t,
  };
  return {
    table,
    doors,
    clock,
    hold,
    held,
    emit,
    release: () => {
      hold.clear();
      for (const r of held.splice(0)) r();
    },
  };
}

function socketOf(r: Rig, sessionId: string, doors: Partial<LanDoors> = {}): { socket: LocalLanSocket; texts: string[]; closed: Promise<ChannelCloseEvent> } {
  const socket = new LocalLanSocket(sessionId, { ...r.doors, ...doors });
  open.push(socket);
  const texts: string[] = [];
  socket.onmessage = (e) => texts.push(e.data);
  const closed = new Promise<ChannelCloseEvent>((resolve) => socket.addEventListener('close', (e) => resolve(e as ChannelCloseEvent)));
  return { socket, texts, closed };
}

async function activeSocket(role: 'host' | 'controller' = 'host', doors: Partial<LanDoors> = {}) {
  const r = rig();
  const session = await r.table.lan.openSession(role, { phase: 'active' });
  const s = socketOf(r, session.id, doors);
  await s.socket.attach();
  return { r, session, ...s, bridge: r.table.lan.bridge! };
}

const answer = (status: number, body: unknown) => new Response(JSON.stringify(body), { status, headers: { 'content-type': 'application/json' } });

describe('bridge and answer checks', () => {
  it.each([
    ['https://127.0.0.1:43210/lan', false],
    ['http://127.0.0.2:43210/lan', false],
    ['http://localhost:43210/lan', false],
    ['http://127.0.0.1:08080/lan', false],
    ['http://127.0.0.1:65536/lan', false],
    ['http://127.0.0.1:0/lan', false],
    ['http://127.0.0.1/lan', false],
    ['http://127.0.0.1:43210/lan/', false],
    ['http://127.0.0.1:43210/lan?x=1', false],
    ['http://user@127.0.0.1:43210/lan', false],
    ['http://127.0.0.1:43210/lan#a', false],
    ['http://127.0.0.1:65535/lan', true],
    ['http://127.0.0.1:1/lan', true],
    ['http://127.0.0.1:43210/lan', true],
  ])('url %s → %s', (url, ok) => {
    expect(validLanBridge({ url, token: TOKEN }) !== null).toBe(ok);
  });

  it.each([
    ['a'.repeat(63), false],
    ['A'.repeat(64), false],
    ['a'.repeat(65), false],
    ['0123456789abcdef'.repeat(4), true],
  ])('token %s → %s', (token, ok) => {
    expect(validLanBridge({ url: 'http://127.0.0.1:43210/lan', token }) !== null).toBe(ok);
  });

  it.each([
    ['input_session_expired', 'input_session_expired'],
    ['lan_queue_full', 'lan_queue_full'],
    ['LAN_x', 'lan_session_expired'],
    ['lan_', 'lan_session_expired'],
    ['lan_' + 'a'.repeat(65), 'lan_session_expired'],
    ['lan_' + 'a'.repeat(64), 'lan_' + 'a'.repeat(64)],
    ['peer_transport_failed', 'lan_session_expired'],
    [42, 'lan_session_expired'],
    [undefined, 'lan_session_expired'],
  ])('error answer %s → %s', (error, code) => {
    expect(lanAnswerCode(error)).toBe(code);
  });

  it('a refused request fails with the checked code of its answer', async () => {
    for (const [error, code] of [
      ['input_session_expired', 'input_session_expired'],
      ['LAN_x', 'lan_session_expired'],
      ['lan_', 'lan_session_expired'],
      ['lan_' + 'b'.repeat(65), 'lan_session_expired'],
    ] as const) {
      const { r, socket } = await activeSocket();
      const real = r.doors.fetch;
      const fetchDoor: LanDoors['fetch'] = (url, init) =>
        String(init.body).includes('"renew"') ? Promise.resolve(answer(410, { error })) : real(url, init);
      (socket as unknown as { doors: LanDoors }).doors.fetch = fetchDoor;
      await expect(socket.renewHostLease({ inputAllowed: true, leaseMs: 8000 })).rejects.toMatchObject({ code });
    }
  });
});

describe('attach', () => {
  it('delivers the synthesized "authenticated" first, then the peer data in order, and sends in order under overlap', async () => {
    const { r, texts, socket } = await activeSocket();
    expect(socket.hasBridge).toBe(true);
    for (let i = 1; i <= 5; i += 1) await r.table.lan.channelData({ type: 'chat', n: i });
    await vi.waitFor(() => expect(texts).toHaveLength(6));
    expect(JSON.parse(texts[0]!).type).toBe('authenticated');
    expect(texts.slice(1).map((t) => JSON.parse(t).n)).toEqual([1, 2, 3, 4, 5]);
    // The endpoint answers the sends at different speeds; they still leave one at a time.
    for (let i = 0; i < 24; i += 1) socket.send(JSON.stringify({ n: i, pad: 'x'.repeat((i * 7919) % 30000) }));
    await vi.waitFor(() => expect(r.table.lan.sent).toHaveLength(24));
    expect(r.table.lan.sent.map((t) => JSON.parse(t).n)).toEqual([...Array(24).keys()]);
    await vi.waitFor(() => expect(socket.bufferedAmount).toBe(0));
  });

  it.each([
    ['33 queued events', (a: Record<string, unknown>) => ({ ...a, events: Array.from({ length: 33 }, () => ({ kind: 'data', wire: '{}' })) })],
    ['a bridge on 127.0.0.2', (a: Record<string, unknown>) => ({ ...a, bridge: { ...(a.bridge as object), url: String((a.bridge as { url: string }).url).replace('127.0.0.1', '127.0.0.2') } })],
    ['an upper-case token', (a: Record<string, unknown>) => ({ ...a, bridge: { ...(a.bridge as object), token: String((a.bridge as { token: string }).token).toUpperCase() } })],
    ['no connection id', (a: Record<string, unknown>) => ({ ...a, connectionId: 7 })],
  ])('an answer with %s fails with "lan_session_expired"', async (_name, change) => {
    const r = rig();
    const session = await r.table.lan.openSession('host', { phase: 'active' });
    const invoke: LanDoors['invoke'] = async (command, args) => {
      const value = await r.doors.invoke(command, args);
      return (command === 'lan_attach_channel' ? change(value as Record<string, unknown>) : value) as never;
    };
    const { socket, closed } = socketOf(r, session.id, { invoke });
    await expect(socket.attach()).rejects.toMatchObject({ code: 'lan_session_expired' });
    expect((await closed).code).toBe(1008);
    expect(socket.readyState).toBe(3);
    r.table.lan.bridge?.close();
  });

  it('without a bridge: early events of this connection, then "lan-channel" data; sends by lan_send, close by lan_stop', async () => {
    const r = rig();
    const session = await r.table.lan.openSession('controller', { phase: 'active' });
    const connectionId = r.table.lan.connectionId!;
    let answerNow: (() => void) | null = null;
    const invoke: LanDoors['invoke'] = async (command, args) => {
      if (command !== 'lan_attach_channel') return r.doors.invoke(command, args);
      const value = (await r.doors.invoke(command, args)) as Record<string, unknown>;
      r.table.lan.bridge!.close();
      await new Promise<void>((resolve) => (answerNow = resolve));
      return { connectionId: value.connectionId, events: value.events } as never;
    };
    const { socket, texts } = socketOf(r, session.id, { invoke });
    const attaching = socket.attach();
    await vi.waitFor(() => expect(answerNow).not.toBeNull());
    r.emit('lan-channel', { connectionId, sessionId: session.id, kind: 'data', wire: '{"n":1}' });
    r.emit('lan-channel', { connectionId: 'other', sessionId: session.id, kind: 'data', wire: '{"n":99}' });
    r.emit('lan-channel', { connectionId, sessionId: 'other-session', kind: 'data', wire: '{"n":98}' });
    answerNow!();
    await attaching;
    r.emit('lan-channel', { connectionId, sessionId: session.id, kind: 'data', wire: '{"n":2}' });
    r.emit('lan-channel', { connectionId: 'other', sessionId: session.id, kind: 'data', wire: '{"n":97}' });
    await vi.waitFor(() => expect(texts).toHaveLength(3));
    expect(texts.slice(1)).toEqual(['{"n":1}', '{"n":2}']);
    socket.send('{"type":"hello"}');
    await vi.waitFor(() => expect(r.table.lan.sent).toEqual(['{"type":"hello"}']));
    await socket.renewHostLease({ inputAllowed: true, leaseMs: 8000 }).then((v) => expect(v).toBe(false));
    socket.close(1000, 'lan_user_closed');
    await vi.waitFor(() => expect(r.table.lan.stops).toHaveLength(1));
    // "lan_user_closed" is no failure code: the stop carries no reason.
    expect(r.table.lan.stops[0]).toMatchObject({ connectionId, reason: 'lan_user_closed' });
    expect(socket.closure).toEqual({ code: 1008, reason: 'session_revoked' });
  });

  it('33 early events close the socket', async () => {
    const r = rig();
    const session = await r.table.lan.openSession('host', { phase: 'active' });
    const connectionId = r.table.lan.connectionId!;
    let answerNow: (() => void) | null = null;
    const invoke: LanDoors['invoke'] = async (command, args) => {
      if (command !== 'lan_attach_channel') return r.doors.invoke(command, args);
      await new Promise<void>((resolve) => (answerNow = resolve));
      return { connectionId, events: [] } as never;
    };
    const { socket, closed } = socketOf(r, session.id, { invoke });
    const attaching = socket.attach();
    await vi.waitFor(() => expect(answerNow).not.toBeNull());
    for (let i = 0; i < 32; i += 1) r.emit('lan-channel', { connectionId, sessionId: session.id, kind: 'data', wire: '{}' });
    expect(socket.readyState).toBe(1);
    r.emit('lan-channel', { connectionId, sessionId: session.id, kind: 'data', wire: '{}' });
    expect(socket.readyState).toBe(3);
    expect((await closed).reason).toBe('lan_queue_full');
    answerNow!();
    await expect(attaching).rejects.toMatchObject({ code: 'lan_session_expired' });
  });
});

describe('the poll loop and delivery', () => {
  it('a "closed" event in the middle of the queue delivers what came before, then closes', async () => {
    const { r, texts, closed, bridge } = await activeSocket('host');
    await vi.waitFor(() => expect(texts).toHaveLength(1));
    r.hold.add('poll');
    // The poll waiting now answers with the first event; the next one is held.
    await r.table.lan.channelData({ n: 0 });
    await vi.waitFor(() => expect(texts).toHaveLength(2));
    await vi.waitFor(() => expect(r.held).toHaveLength(1));
    for (let i = 1; i <= 6; i += 1) await r.table.lan.channelData({ n: i });
    bridge.closeMidQueue();
    r.release();
    const event = await closed;
    expect([event.code, event.reason]).toEqual([1008, 'lan_connection_closed']);
    expect(texts.slice(1).map((t) => JSON.parse(t).n)).toEqual([0, 1, 2, 3]);
  });

  it.each([
    ['33 events', (s: LanSnapshot, sid: string, cid: string) => ({ events: Array.from({ length: 33 }, () => ({ connectionId: cid, sessionId: sid, kind: 'data', wire: '{}' })), snapshot: s }), 'lan_message_invalid'],
    ['no snapshot', (_s: LanSnapshot, sid: string, cid: string) => ({ events: [{ connectionId: cid, sessionId: sid, kind: 'data', wire: '{}' }] }), 'lan_session_expired'],
    ['a snapshot of another session', (s: LanSnapshot) => ({ events: [], snapshot: { ...s, session: { ...s.session, id: 'x' } } }), 'lan_session_expired'],
    ['a snapshot not of mode "lan"', (s: LanSnapshot) => ({ events: [], snapshot: { ...s, session: { ...s.session, mode: 'quick' } } }), 'lan_session_expired'],
    ['an event of another connection', (s: LanSnapshot, sid: string) => ({ events: [{ connectionId: 'x', sessionId: sid, kind: 'data', wire: '{}' }], snapshot: s }), 'lan_session_expired'],
    ['a data event without text', (s: LanSnapshot, sid: string, cid: string) => ({ events: [{ connectionId: cid, sessionId: sid, kind: 'data' }], snapshot: s }), 'lan_message_invalid'],
    ['a data event over 2 MiB', (s: LanSnapshot, sid: string, cid: string) => ({ events: [{ connectionId: cid, sessionId: sid, kind: 'data', wire: 'é'.repeat(1048577) }], snapshot: s }), 'lan_message_invalid'],
    ['20 events of 256 KiB on top of 20 undelivered', (s: LanSnapshot, sid: string, cid: string) => ({ events: Array.from({ length: 20 }, () => ({ connectionId: cid, sessionId: sid, kind: 'data', wire: 'x'.repeat(262144) })), snapshot: s }), 'lan_queue_full'],
  ])('a poll answer with %s closes with its code', async (_name, make, code) => {
    const r = rig();
    const session = await r.table.lan.openSession('host', { phase: 'active' });
    const snapshot = r.table.lan.snapshot() as unknown as LanSnapshot;
    const real = r.doors.fetch;
    let polls = 0;
    const fetchDoor: LanDoors['fetch'] = (url, init) => {
      if (!String(init.body).includes('"poll"')) return real(url, init);
      polls += 1;
      return Promise.resolve(answer(200, make(snapshot, session.id, r.table.lan.connectionId!)));
    };
    const socket = new LocalLanSocket(session.id, { ...r.doors, fetch: fetchDoor });
    open.push(socket);
    const closed = new Promise<ChannelCloseEvent>((resolve) => socket.addEventListener('close', (e) => resolve(e as ChannelCloseEvent)));
    // No message handler: what arrives stays queued.
    await socket.attach();
    expect((await closed).reason).toBe(code);
    expect(polls).toBeLessThanOrEqual(2);
    r.table.lan.bridge?.close();
  });

  it('relays at most one active snapshot per 250 ms', async () => {
    const { r, bridge } = await activeSocket();
    const seen: LanSnapshot[] = [];
    const stop = subscribeLanBridgeState((s) => seen.push(s));
    try {
      const polls = () => bridge.log.filter((e) => e.action === 'poll').length;
      const base = polls();
      await vi.waitFor(() => expect(polls()).toBeGreaterThanOrEqual(base + 3), { timeout: 5000 });
      expect(seen.length).toBeLessThanOrEqual(1);
      const before = seen.length;
      r.clock.t += 250;
      await vi.waitFor(() => expect(seen.length).toBe(before + 1), { timeout: 5000 });
      const after = polls();
      await vi.waitFor(() => expect(polls()).toBeGreaterThanOrEqual(after + 2), { timeout: 5000 });
      expect(seen.length).toBe(before + 1);
      expect(seen.every((s) => s.phase === 'active' && s.connectionId === r.table.lan.connectionId)).toBe(true);
    } finally {
      stop();
    }
  });
});

describe('sending and closing', () => {
  it('"lan_queue_full" for two seconds closes with "lan_queue_full"; nothing else is retried', async () => {
    const { r, socket, closed, bridge } = await activeSocket();
    bridge.faults.queueFullUntil = r.clock.t + 60000;
    socket.send('{"n":1}');
    expect((await closed).reason).toBe('lan_queue_full');
    const sends = bridge.log.filter((e) => e.action === 'send').length;
    expect(sends).toBeGreaterThan(5);
    expect(r.table.lan.sent).toEqual([]);

    // Any other refusal closes at once, without a second attempt.
    let sendCalls = 0;
    const refuse: LanDoors['fetch'] = async (url, init) => {
      if (!String(init.body).includes('"send"')) return rig().doors.fetch(url, init);
      sendCalls += 1;
      return answer(409, { error: 'lan_message_invalid' });
    };
    const other = await activeSocket('host', { fetch: refuse });
    other.socket.send('{"n":1}');
    expect((await other.closed).reason).toBe('lan_message_invalid');
    expect(sendCalls).toBe(1);
  });

  it('refuses a message over 2 MiB and the 33rd pending write with "lan_queue_full"', async () => {
    const a = await activeSocket();
    expect(() => a.socket.send('x'.repeat(2097153))).toThrow('lan_queue_full');
    expect((await a.closed).reason).toBe('lan_queue_full');
    expect(() => a.socket.send('{}')).toThrow('lan_session_expired');

    const b = await activeSocket();
    b.r.hold.add('send');
    for (let i = 0; i < 32; i += 1) b.socket.send('{}');
    expect(() => b.socket.send('{}')).toThrow('lan_queue_full');
    expect((await b.closed).reason).toBe('lan_queue_full');
    b.r.release();
  });

  it('waitWritable: writable at 15 pending writes and at 512 KiB, not at 16 or 512 KiB + 1', async () => {
    // A JSON text of exactly `bytes` bytes.
    const json = (bytes: number) => `"${'x'.repeat(bytes - 2)}"`;
    const settled = async (p: Promise<void>) => {
      let done = false;
      void p.then(() => (done = true), () => (done = true));
      await new Promise((r) => setImmediate(r));
      return done;
    };
    const cases: [string, string[], boolean][] = [
      ['15 writes', Array(15).fill('{}'), true],
      ['16 writes', Array(16).fill('{}'), false],
      ['512 KiB', [json(524288)], true],
      ['512 KiB + 1', [json(524289)], false],
      ['512 KiB in two-byte letters', [`"${'é'.repeat(262143)}"`], true],
      ['512 KiB + 1 in two-byte letters', [`"${'é'.repeat(262143)}x"`], false],
    ];
    for (const [name, texts, writable] of cases) {
      const { r, socket } = await activeSocket();
      r.hold.add('send');
      for (const t of texts) socket.send(t);
      const wait = socket.waitWritable();
      expect(await settled(wait), name).toBe(writable);
      r.release();
      await wait;
      socket.close();
      await expect(socket.waitWritable()).rejects.toMatchObject({ code: 'lan_session_expired' });
    }
  });

  it('closing twice sends one "stop" with a recognised reason; an unknown reason becomes "session_revoked"', async () => {
    const { r, socket, closed, bridge } = await activeSocket();
    socket.close(1000, 'lan_busy');
    socket.close(1000, 'lan_busy');
    expect((await closed).reason).toBe('lan_busy');
    await vi.waitFor(() => expect(r.table.lan.stops).toHaveLength(1));
    expect(r.table.lan.stops[0]!.reason).toBe('lan_busy');
    expect(bridge.log.filter((e) => e.action === 'stop')).toHaveLength(1);

    const other = await activeSocket();
    other.socket.close(1000, 'because');
    expect((await other.closed).reason).toBe('session_revoked');
    await vi.waitFor(() => expect(other.r.table.lan.stops).toHaveLength(1));
    expect(other.r.table.lan.stops[0]!.reason).toBe('lan_user_closed');
  });

  it('renews the lease and opens the input bridge through "/lan"; "input_session_expired" surfaces as itself', async () => {
    const { r, socket, bridge } = await activeSocket('host');
    await expect(socket.renewHostLease({ inputAllowed: true, leaseMs: 6000, displayId: 'd1', streamGeneration: 3 })).resolves.toBe(true);
    expect(r.table.lan.leaseMs).toBe(6000);
    const input = await socket.openHostInputBridge('6f1c1b3e-4d2a-4c5b-9e8f-7a6b5c4d3e2f');
    expect(input.url).toMatch(/^http:\/\/127\.0\.0\.1:\d+\/input$/);
    bridge.faults.nextError = 'input_session_expired';
    await expect(socket.openHostInputBridge()).rejects.toMatchObject({ code: 'input_session_expired' });
  });
});

describe('LocalLanClient', () => {
  const fingerprint = 'a'.repeat(64);

  it('serves only the ready request of its session', async () => {
    const r = rig();
    const session = await r.table.lan.openSession('host', { phase: 'preparing' });
    const client = new LocalLanClient(session.id, { doors: r.doors, fingerprint: async () => fingerprint });
    expect(client.mode).toBe('lan');
    for (const [path, method] of [
      [`/v2/sessions/${session.id}/ready`, 'GET'],
      [`/v2/sessions/other/ready`, 'POST'],
      [`/v2/sessions/${session.id}/end`, 'POST'],
    ] as const) {
      await expect(client.request(path, method)).rejects.toMatchObject({ code: 'lan_request_unavailable' });
    }
    const ready = (await client.request(`/v2/sessions/${session.id}/ready`, 'POST')) as LanSnapshot;
    expect(ready.phase).toBe('active');
    await expect(new LocalLanClient(null, { doors: r.doors }).request('/v2/sessions/x/ready', 'POST')).rejects.toMatchObject({ code: 'lan_request_unavailable' });
    await expect(client.renewHostLease({ inputAllowed: true, leaseMs: 8000 })).resolves.toBe(false);
    await expect(client.openHostInputBridge()).rejects.toMatchObject({ code: 'input_session_expired' });
  });

  it('opens a channel only for a context of its own session naming this device', async () => {
    const r = rig();
    const session = (await r.table.lan.openSession('host', { phase: 'active' })) as unknown as Session;
    const client = new LocalLanClient(session.id, { doors: r.doors, fingerprint: async () => fingerprint });
    const contexts = [
      undefined,
      { session: { ...session, id: 'other' }, role: 'host' as const },
      { session, role: 'controller' as const },
      { session: { ...session, hostDevice: { id: 'b'.repeat(64), name: 'x' } }, role: 'host' as const },
    ];
    for (const context of contexts) await expect(client.openChannel(session.id, context)).rejects.toMatchObject({ code: 'peer_context_invalid' });
    expect(r.table.lan.bridge).toBeNull();
    await expect(new LocalLanClient(null, { doors: r.doors }).openChannel()).rejects.toMatchObject({ code: 'lan_session_expired' });
  });
});
