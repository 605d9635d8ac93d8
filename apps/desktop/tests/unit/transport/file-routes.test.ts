import { randomUUID } from 'node:crypto';
import { describe, expect, it, vi } from 'vitest';
import { PeerAdmission } from '../../../src/v2/session/peerAdmission';
import {
  DirectFilesChild,
  FileRouteCoordinator,
  type FileRoute,
  type FilePeerRoute,
} from '../../../src/v2/transport/fileRouteCoordinator';
import {
  directBlock,
  packDirectFrame,
  readDirectBlock,
  unpackDirectFrame,
} from '../../../src/v2/transport/fileDirectBlocks';
import { FileWssTransport, fileSocketSlices } from '../../../src/v2/transport/fileWssTransport';
import { SessionPeerTransport, DIRECT_BLOCKS_AHEAD, DIRECT_FILE_LABEL } from '../../../src/v2/transport/peerTransport';
import type { FileRouteState, TransportStatus } from '../../../src/v2/transport/peerTransport';
import { sessionFileRoutes } from '../../../src/v2/transport/peerTransportTool';
import type { RunContext } from '../../../src/v2/session/sessionRuntime';
import type { SessionChannel } from '../../../src/v2/online/relay';
import type { SecureCodec } from '../../../src/v2/session/secureChannel';
import { FakeClock, FakeNetwork, fakeCodec } from '../../support/fakeRtc';
import { FakeFilePeer, FakeFilesServer, FakeSocket, fakeFileCodec } from '../../support/fakeFileRoutes';

type Side = 'controller' | 'host';
const POLICY = 'relay-permitted';

function offer(fields: Record<string, unknown> = {}) {
  return { transferId: randomUUID(), name: 'a.bin', size: 1000, ...fields };
}

function batchOffer(batchId: string) {
  return offer({ batchId, batchIndex: 0, batchTotal: 1 });
}

/**
 * A controller's and a host's coordinator on one session: fake direct and relay-candidate
 * peers the test scripts, the real files-socket port over an in-memory server, the real
 * file-socket admission, and a relay that carries the preparation probe to the other side.
 */
function routes(options: { policy?: string; peerStart?: Partial<Record<FilePeerRoute, FakeFilePeer['onStart']>>; wss?: boolean } = {}) {
  const clock = new FakeClock();
  const server = new FakeFilesServer();
  const sessionId = randomUUID();
  const codec = fakeCodec('files');
  const log = {
    controller: { states: [] as [FileRouteState, FileRoute | null][], fallbacks: 0, received: [] as Record<string, unknown>[], relayed: [] as Record<string, unknown>[] },
    host: { states: [] as [FileRouteState, FileRoute | null][], fallbacks: 0, received: [] as Record<string, unknown>[], relayed: [] as Record<string, unknown>[] },
  };
  const peers: Record<Side, FakeFilePeer[]> = { controller: [], host: [] };
  const permitted = { on: true };
  const sides = {} as Record<Side, FileRouteCoordinator>;
  const make = (role: Side) => {
    const admission = new PeerAdmission({ sessionId, role, now: clock.now });
    let sequence = role === 'controller' ? 0 : 500;
    return new FileRouteCoordinator({
      sessionId,
      authorized: () => true,
      permitted: () => permitted.on,
      policy: options.policy ?? POLICY,
      nextSequence: () => ++sequence,
      makePeer: (route, hooks) => {
        const peer = new FakeFilePeer(route, hooks, sessionId);
        peer.onStart = options.peerStart?.[route] ?? 'ready';
        peers[role].push(peer);
        return peer;
      },
      makeWss:
        options.wss === false
          ? undefined
          : (hooks) =>
              new FileWssTransport({
                sessionId,
                authorized: () => true,
                open: () => server.open(role),
                codec,
                deliver: hooks.deliver,
                failed: hooks.failed,
                doors: { ...clock.doors(), uuid: () => randomUUID() },
              }),
      admitFileSocket: (envelope) => admission.admitFileSocket(envelope),
      admitFileSocketSend: (payload) => admission.admitSend(payload, 'wss'),
      relaySend: (payload) => {
        log[role].relayed.push(payload);
        const other = role === 'controller' ? 'host' : 'controller';
        if (payload.type === 'file_route_probe') queueMicrotask(() => sides[other].observeRelay({ admitted: false, prepareFiles: true }));
        return true;
      },
      status: (state, route) => void log[role].states.push([state, route]),
      fallback: () => void log[role].fallbacks++,
      receive: (envelope) => void log[role].received.push(envelope),
      doors: { ...clock.doors(), uuid: () => randomUUID() },
    });
  };
  sides.controller = make('controller');
  sides.host = make('host');
  let sequence = 0;
  const envelope = (type: string, fields: Record<string, unknown>) =>
    JSON.stringify({ type: 'data', sessionId, sequence: ++sequence, payload: { ...fields, type } });
  const peer = (side: Side, route: FilePeerRoute) => [...peers[side]].reverse().find((p) => p.route === route);
  return { clock, server, sessionId, codec, log, sides, peers, peer, permitted, envelope };
}

const lastState = (states: [FileRouteState, FileRoute | null][]) => states[states.length - 1];

describe('route search', () => {
  it('a direct peer that fails with "policy" (its pair is relayed) moves the search on to "wss", which both sides prove', async () => {
    const r = routes({ peerStart: { direct: 'policy' } });
    const selected = await r.sides.controller.prepare(false);
    expect(selected).toBe(true);
    expect(r.sides.controller.selected).toBe('wss');
    expect(r.log.controller.states.map((s) => s[0])).toEqual(['connecting', 'ready']);
    expect(lastState(r.log.controller.states)).toEqual(['ready', 'wss']);
    // The direct peer was tried first; the other side was asked over the relay to prepare its socket.
    expect(r.peer('controller', 'direct')?.failureKind).toBe('policy');
    expect(r.log.controller.relayed).toEqual([{ type: 'file_route_probe', requestId: expect.any(String), route: 'wss' }]);
    // The host's prepared socket started its own search, which lands on "wss" too.
    await vi.waitFor(() => expect(r.sides.host.selected).toBe('wss'));
    // The probe travelled as a sealed "record" frame flagged as a probe.
    const frames = r.server.sockets.controller[0]!.sent.map((t) => JSON.parse(t));
    expect(frames[0]).toEqual({ type: 'record', record: { type: 'secure_record', counter: expect.any(String), data: expect.any(String) }, probe: true });
  });

  it('a ready direct peer is selected first and the turn peer is never made', async () => {
    const r = routes();
    expect(await r.sides.controller.prepare(false)).toBe(true);
    expect(r.sides.controller.selected).toBe('direct');
    expect(r.peers.controller.map((p) => p.route)).toEqual(['direct']);
    expect(r.server.sockets.controller).toEqual([]);
  });

  it('with every route failing, the search reports "unavailable" with the last failure kind', async () => {
    const r = routes({ peerStart: { direct: 'policy', turn: 'signaling' }, wss: false });
    expect(await r.sides.controller.prepare(false)).toBe(false);
    expect(lastState(r.log.controller.states)).toEqual(['unavailable', null]);
    expect(r.sides.controller.fileFailure()).toBe('signaling');
  });

  it('a selected route is re-proved before a new transfer; an unanswered probe twice drops it and the search moves on', async () => {
    const r = routes();
    expect(await r.sides.controller.prepare(false)).toBe(true);
    const direct = r.peer('controller', 'direct')!;
    direct.answersProbes = false;
    const search = r.sides.controller.prepare(true);
    // Two re-probes of 750 ms; then the search goes on without the dropped route.
    for (let i = 0; i < 2; i++) {
      await vi.waitFor(() => expect(direct.sent.filter((e) => (e.payload as { type: string }).type === 'file_route_probe')).toHaveLength(i + 2));
      r.clock.advance(750);
    }
    await vi.waitFor(() => expect(r.server.sockets.controller.length).toBe(1));
    expect(await search).toBe(true);
    expect(r.sides.controller.selected).toBe('wss');
  });
});

describe('binding transfers to routes', () => {
  it('an offer without a selected route is refused and goes nowhere', () => {
    const r = routes();
    expect(r.sides.controller.send(r.envelope('file_offer', offer()))).toBe(false);
    expect(r.peers.controller).toEqual([]);
    expect(r.server.sockets.controller).toEqual([]);
  });

  it('an offer arriving on "turn" for a batch bound to "direct" is refused; the batch goes on on "direct"', async () => {
    const r = routes();
    expect(await r.sides.host.prepare(false)).toBe(true);
    const direct = r.peer('host', 'direct')!;
    const batchId = randomUUID();
    direct.deliver('file_offer', batchOffer(batchId));
    expect(r.log.host.received).toHaveLength(1);
    // The controller's turn peer says hello: the host makes its own on the answering side.
    r.sides.host.handleSignal({ type: 'rtc_signal', purpose: 'turn_files', kind: 'hello', peerRole: 'controller' });
    const turn = r.peer('host', 'turn')!;
    expect(turn.signals).toHaveLength(1);
    turn.deliver('file_offer', batchOffer(batchId));
    expect(r.log.host.received).toHaveLength(1);
    // A later message of the first transfer must come on its own route, too.
    const first = (r.log.host.received[0]!.payload as { transferId: string }).transferId;
    turn.deliver('file_cancel', { transferId: first });
    expect(r.log.host.received).toHaveLength(1);
    direct.deliver('file_cancel', { transferId: first });
    expect(r.log.host.received).toHaveLength(2);
  });

  it('sending: later messages follow their transfer, a message of no known transfer is refused, a second offer of one id is refused', async () => {
    const r = routes();
    await r.sides.controller.prepare(false);
    const direct = r.peer('controller', 'direct')!;
    const o = offer();
    expect(r.sides.controller.send(r.envelope('file_offer', o))).toBe(true);
    expect(r.sides.controller.send(r.envelope('file_offer', o))).toBe(false);
    expect(r.sides.controller.send(r.envelope('file_complete', { transferId: o.transferId, sha256: 'a'.repeat(64) }))).toBe(true);
    expect(r.sides.controller.send(r.envelope('file_complete', { transferId: randomUUID(), sha256: 'a'.repeat(64) }))).toBe(false);
    expect(direct.sent.map((e) => (e.payload as { type: string }).type)).toEqual(['file_route_probe', 'file_offer', 'file_complete']);
    expect(r.sides.controller.activeTransfers.has(o.transferId)).toBe(true);
    expect(r.sides.controller.send(r.envelope('file_cancel', { transferId: o.transferId }))).toBe(true);
    expect(r.sides.controller.activeTransfers.size).toBe(0);
  });

  it('a route that fails under an active transfer runs the file fallback and drops the selection', async () => {
    const r = routes();
    await r.sides.controller.prepare(false);
    expect(r.sides.controller.send(r.envelope('file_offer', offer()))).toBe(true);
    r.peer('controller', 'direct')!.fail('connection');
    expect(r.log.controller.fallbacks).toBe(1);
    expect(r.sides.controller.selected).toBe(null);
    expect(lastState(r.log.controller.states)).toEqual(['unavailable', null]);
    expect(r.sides.controller.fileFailure()).toBe('connection');
  });

  it('a policy change mid-transfer runs the file fallback, closes the peers and forgets every binding', async () => {
    const r = routes();
    await r.sides.controller.prepare(false);
    const o = offer();
    expect(r.sides.controller.send(r.envelope('file_offer', o))).toBe(true);
    r.sides.controller.updatePolicy('direct-only');
    expect(r.log.controller.fallbacks).toBe(1);
    expect(lastState(r.log.controller.states)).toEqual(['unavailable', null]);
    expect(r.peer('controller', 'direct')!.closed).toBe(true);
    expect(r.sides.controller.routeFor(o.transferId)).toBe(null);
    expect(r.sides.controller.send(r.envelope('file_complete', { transferId: o.transferId, sha256: 'a'.repeat(64) }))).toBe(false);
    // The same policy again changes nothing.
    r.sides.controller.updatePolicy('direct-only');
    expect(r.log.controller.fallbacks).toBe(1);
  });
});

describe('busy', () => {
  it('the files socket closed with 1013 reports "busy", refuses offers on it, and `prepare` answers busy for a while', async () => {
    const r = routes({ peerStart: { direct: 'policy' } });
    expect(await r.sides.controller.prepare(false)).toBe(true);
    expect(r.sides.controller.selected).toBe('wss');
    r.server.current('controller')!.serverClose(1013);
    expect(lastState(r.log.controller.states)).toEqual(['busy', null]);
    expect(r.sides.controller.send(r.envelope('file_offer', offer()))).toBe(false);
    expect(await r.sides.controller.prepare(false)).toBe(false);
    expect(lastState(r.log.controller.states)).toEqual(['busy', null]);
    // No new socket within the busy time.
    expect(r.server.sockets.controller).toHaveLength(1);
  });

  it.each([
    ['direct', true],
    ['turn', false],
  ] as const)('after the peer\'s "server_busy" notice an offer on "%s" is %s', async (route, allowed) => {
    const r = routes({ peerStart: route === 'turn' ? { direct: 'policy' } : {}, wss: false });
    expect(await r.sides.controller.prepare(false)).toBe(true);
    expect(r.sides.controller.selected).toBe(route);
    r.sides.controller.observeRelay({ admitted: true, fileSocketBusy: true });
    expect(lastState(r.log.controller.states)).toEqual(['busy', null]);
    expect(r.sides.controller.send(r.envelope('file_offer', offer()))).toBe(allowed);
  });
});

// ---------------------------------------------------------------------------------------
// The files socket port on its own.

function port() {
  const clock = new FakeClock();
  const sessionId = randomUUID();
  const codec = fakeCodec('files');
  const socket = new FakeSocket();
  const failures: string[] = [];
  const delivered: Record<string, unknown>[] = [];
  const wss = new FileWssTransport({
    sessionId,
    authorized: () => true,
    open: async () => socket,
    codec,
    deliver: (envelope) => void delivered.push(envelope),
    failed: (state) => void failures.push(state),
    doors: { ...clock.doors(), uuid: () => randomUUID() },
  });
  const record = async (envelope: Record<string, unknown>, extra: Record<string, unknown> = {}) => {
    const text = JSON.stringify(envelope);
    const [sealed] = await codec.seal(JSON.stringify({ messageId: randomUUID(), index: 0, total: 1, text }));
    return { type: 'record', record: { type: 'secure_record', ...sealed }, ...extra };
  };
  const ready = async () => {
    const opening = wss.prepare();
    await vi.waitFor(() => expect(socket.listening).toBe(true));
    socket.frame({ type: 'authenticated' });
    socket.frame({ type: 'peer_ready' });
    expect(await opening).toBe('ready');
  };
  return { clock, sessionId, codec, socket, failures, delivered, wss, record, ready };
}

describe('files socket', () => {
  it('"peer_waiting" before "peer_ready" is only waiting; after it the port fails "unavailable"', async () => {
    const p = port();
    const opening = p.wss.prepare();
    await vi.waitFor(() => expect(p.socket.listening).toBe(true));
    p.socket.frame({ type: 'authenticated' });
    p.socket.frame({ type: 'peer_waiting', reason: 'peer_not_connected' });
    p.socket.frame({ type: 'peer_ready' });
    expect(await opening).toBe('ready');
    expect(p.failures).toEqual([]);
    p.socket.frame({ type: 'peer_waiting', reason: 'peer_not_connected' });
    await vi.waitFor(() => expect(p.failures).toEqual(['unavailable']));
    expect(p.socket.readyState).toBe(3);
  });

  it('"peer_waiting" with "file_server_busy" settles the opening "busy"', async () => {
    const p = port();
    const opening = p.wss.prepare();
    await vi.waitFor(() => expect(p.socket.listening).toBe(true));
    p.socket.frame({ type: 'authenticated' });
    p.socket.frame({ type: 'peer_waiting', reason: 'file_server_busy' });
    expect(await opening).toBe('busy');
    expect(p.failures).toEqual(['busy']);
  });

  it('a file message arrives whole and checked', async () => {
    const p = port();
    await p.ready();
    const o = offer();
    p.socket.frame(await p.record({ type: 'data', sessionId: p.sessionId, sequence: 3, payload: { type: 'file_offer', ...o } }, { offeredSize: o.size }));
    await vi.waitFor(() => expect(p.delivered).toHaveLength(1));
    expect(p.failures).toEqual([]);
  });

  it.each([
    ['a record frame with an extra key', async (p: ReturnType<typeof port>) => ({ ...(await p.record(probeEnvelope(p.sessionId), { probe: true })), hint: 1 })],
    ['probe fragments without the probe flag', async (p: ReturnType<typeof port>) => p.record(probeEnvelope(p.sessionId))],
    ['a probe flag on a file message', async (p: ReturnType<typeof port>) => p.record({ type: 'data', sessionId: p.sessionId, sequence: 4, payload: { type: 'file_cancel', transferId: randomUUID() } }, { probe: true })],
    ['an offer without its offered size', async (p: ReturnType<typeof port>) => p.record({ type: 'data', sessionId: p.sessionId, sequence: 4, payload: { type: 'file_offer', ...offer() } })],
    ['an envelope of another session', async (p: ReturnType<typeof port>) => p.record(probeEnvelope(randomUUID()), { probe: true })],
    ['a non-file message', async (p: ReturnType<typeof port>) => p.record({ type: 'data', sessionId: p.sessionId, sequence: 4, payload: { type: 'ping', nonce: '00' } })],
    ['a binary frame', async () => new Uint8Array(4)],
    ['a second "authenticated"', async () => ({ type: 'authenticated' })],
  ])('%s fails the port', async (_name, frame) => {
    const p = port();
    await p.ready();
    const data = await frame(p);
    if (data instanceof Uint8Array) p.socket.dispatchEvent(Object.assign(new Event('message'), { data }));
    else p.socket.frame(data);
    await vi.waitFor(() => expect(p.failures).toEqual(['unavailable']));
    expect(p.delivered).toEqual([]);
  });

  it('sending cuts an envelope into fragments of at most 16384 UTF-8 bytes, between code points, one sealed record each', async () => {
    const p = port();
    await p.ready();
    // 5462 three-byte characters make 16386 bytes: a cut is due inside them.
    const text = JSON.stringify({ type: 'data', sessionId: p.sessionId, sequence: 9, payload: { type: 'file_cancel', transferId: randomUUID(), pad: '€'.repeat(6000) + '😀'.repeat(3000) } });
    expect(p.wss.send(text)).toBe(true);
    await vi.waitFor(() => expect(p.socket.sent.length).toBeGreaterThan(1));
    const parts: string[] = [];
    for (const frame of p.socket.sent.map((t) => JSON.parse(t))) {
      expect(Object.keys(frame)).toEqual(['type', 'record']);
      const fragment = JSON.parse((await p.codec.open(frame.record))!);
      expect(Buffer.byteLength(fragment.text, 'utf8')).toBeLessThanOrEqual(16384);
      parts.push(fragment.text);
    }
    expect(parts.join('')).toBe(text);
    expect(p.socket.sent.every((t) => t.length <= 24576)).toBe(true);
  });

  it('slices count an unpaired surrogate as three bytes and never split a pair', () => {
    const lone = '\ud800'.repeat(5462) + 'ab';
    const slices = fileSocketSlices(lone);
    expect(slices.map((s) => s.length)).toEqual([5461, 3]);
    const pairs = 'a' + '😀'.repeat(4096);
    const cut = fileSocketSlices(pairs);
    expect(cut.join('')).toBe(pairs);
    for (const s of cut) expect(/^[\udc00-\udfff]/.test(s)).toBe(false);
  });
});

function probeEnvelope(sessionId: string) {
  return { type: 'data', sessionId, sequence: 2, payload: { type: 'file_route_probe', requestId: randomUUID(), route: 'wss' } };
}

// ---------------------------------------------------------------------------------------
// Direct blocks.

const ID = '0123abcd-4567-4def-89ab-0123456789ab';
const rec = (counter: bigint | string, length: number, fill = 7) => ({ counter: String(counter), data: Buffer.alloc(length, fill).toString('base64') });
const frameOf = (records: { counter: bigint; length: number }[], count = records.length, trailing = 0) => {
  const size = 1 + records.reduce((n, r) => n + 10 + r.length, 0) + trailing;
  const out = new Uint8Array(size);
  const view = new DataView(out.buffer);
  out[0] = count;
  let at = 1;
  for (const r of records) {
    view.setBigUint64(at, r.counter);
    view.setUint16(at + 8, r.length);
    at += 10 + r.length;
  }
  return out;
};

describe('direct-block codec', () => {
  it.each([
    ['one record', frameOf([{ counter: 1n, length: 18 }]), true],
    ['three records of the largest length', frameOf([1n, 2n, 3n].map((counter) => ({ counter, length: 43000 }))), true],
    ['four records', frameOf([1n, 2n, 3n, 4n].map((counter) => ({ counter, length: 18 }))), false],
    ['a count of 0', frameOf([], 0), false],
    ['a last record ending before the frame', frameOf([{ counter: 1n, length: 18 }], 1, 1), false],
    ['a count above the records present', frameOf([{ counter: 1n, length: 18 }], 2), false],
    ['a length of 17', frameOf([{ counter: 1n, length: 17 }]), false],
    ['a length of 49191', frameOf([{ counter: 1n, length: 49191 }]), false],
    ['a length of 49190', frameOf([{ counter: 1n, length: 49190 }]), true],
    ['counter 2^64 - 2', frameOf([{ counter: 2n ** 64n - 2n, length: 18 }]), true],
    ['counter 2^64 - 1', frameOf([{ counter: 2n ** 64n - 1n, length: 18 }]), true],
    ['a frame of 131250 bytes', new Uint8Array(131250).fill(1, 0, 1), false],
  ])('%s', (_name, frame, valid) => {
    const records = unpackDirectFrame(frame);
    expect(records !== null).toBe(valid);
    if (records) expect(packDirectFrame(records)).toEqual(frame);
  });

  it('counters near 2^64 keep every digit through packing', () => {
    for (const counter of [2n ** 64n - 2n, 2n ** 64n - 1n]) {
      const [back] = unpackDirectFrame(packDirectFrame([rec(counter, 18)])!)!;
      expect(back!.counter).toBe(counter.toString());
    }
    expect(packDirectFrame([rec(2n ** 64n, 18)])).toBe(null);
    expect(packDirectFrame([rec(1n, 17)])).toBe(null);
    expect(packDirectFrame([rec(1n, 18), rec(2n, 18), rec(3n, 18), rec(4n, 18)])).toBe(null);
  });

  it.each([
    ['whitespace inside', (t: string) => t.slice(0, 8) + ' ' + t.slice(9)],
    ['a line break at the end', (t: string) => t.slice(0, -4) + 'AAA\n'],
    ['padding left off', (t: string) => t.replace(/=+$/, '')],
    ['padding in the middle', (t: string) => t.slice(0, 4) + 'AA==' + t.slice(8)],
    ['the URL-safe alphabet', (t: string) => t.replace(/[+/]/g, (c) => (c === '+' ? '-' : '_')) + (/[+/]/.test(t) ? '' : '-AAA')],
  ])('a record whose ciphertext is not strict padded base64 (%s) packs into no frame', (_name, spoil) => {
    const good = { counter: '9', data: Buffer.from(Array.from({ length: 64 }, (_, i) => (i * 37) & 255)).toString('base64') };
    expect(packDirectFrame([good])).not.toBe(null);
    expect(packDirectFrame([{ counter: '9', data: spoil(good.data) }])).toBe(null);
  });

  it.each([
    ['a block of exactly 32 bytes', 32, 1n, 0n, false],
    ['one file byte', 33, 1n, 0n, true],
    ['the largest block', 32 + 131072, 7n, 131072n * 99n, true],
    ['one byte too many', 32 + 131073, 1n, 0n, false],
    ['sequence 0', 40, 0n, 0n, false],
    ['a sequence beyond safe integers', 40, 2n ** 53n, 0n, false],
    ['an offset beyond safe integers', 40, 1n, 2n ** 53n, false],
  ])('%s', (_name, size, sequence, offset, valid) => {
    const block = new Uint8Array(size);
    const view = new DataView(block.buffer);
    view.setBigUint64(0, sequence);
    view.setBigUint64(8, offset);
    expect(readDirectBlock(block) !== null).toBe(valid);
  });

  it('a block carries sequence, offset and transfer id in its header', () => {
    const bytes = new Uint8Array([1, 2, 3]);
    const block = directBlock(42, 131072, ID, bytes);
    expect(block.length).toBe(35);
    expect(readDirectBlock(block)).toEqual({ sequence: 42, offset: 131072, transferId: ID, bytes });
    expect(() => directBlock(1, 0, ID, new Uint8Array(0))).toThrow();
  });
});

describe('direct blocks between two direct file peers', () => {
  function directPair(maxMessageSize = 262144, controllerCodec: SecureCodec = fakeFileCodec()) {
    const clock = new FakeClock();
    const net = new FakeNetwork();
    const sessionId = randomUUID();
    const received: Record<Side, Record<string, unknown>[]> = { controller: [], host: [] };
    const statuses: Record<Side, TransportStatus[]> = { controller: [], host: [] };
    const sides = {} as Record<Side, SessionPeerTransport>;
    const make = (role: Side) =>
      new SessionPeerTransport({
        sessionId,
        role,
        authorized: () => true,
        permitted: () => true,
        iceServers: async () => [],
        signal: (payload) => {
          const other = role === 'controller' ? 'host' : 'controller';
          queueMicrotask(() => sides[other].handleSignal(structuredClone(payload)));
        },
        relay: () => undefined,
        receive: (envelope) => void received[role].push(envelope),
        status: (status) => void statuses[role].push(status),
        fallback: () => undefined,
        secureCodec: role === 'controller' ? controllerCodec : fakeFileCodec(),
        createPeer: (config) => Object.assign(net.factory(role)(config), { sctp: { maxMessageSize } }),
        directFilesOnly: true,
        fileIceMode: 'direct',
        doors: { ...clock.doors(), uuid: () => randomUUID() },
      });
    sides.controller = make('controller');
    sides.host = make('host');
    let sequence = 0;
    const envelope = (type: string, fields: Record<string, unknown>) =>
      JSON.stringify({ type: 'data', sessionId, sequence: ++sequence, payload: { ...fields, type } });
    return { net, sessionId, sides, received, statuses, envelope };
  }

  async function binaryTransfer(p: ReturnType<typeof directPair>, size: number) {
    p.sides.host.start();
    p.sides.controller.start();
    await vi.waitFor(() => expect(p.sides.controller.ready && p.sides.host.ready).toBe(true));
    const transferId = randomUUID();
    expect(p.sides.controller.send(p.envelope('file_offer', { transferId, name: 'big.bin', size }))).toBe(true);
    await vi.waitFor(() => expect(p.received.host).toHaveLength(1));
    expect(p.sides.host.canReceiveDirectBlocks(transferId)).toBe(true);
    expect(p.sides.host.send(p.envelope('file_accept', { transferId, acceptsBinaryFile: 1 }))).toBe(true);
    await vi.waitFor(() => expect(p.received.controller).toHaveLength(1));
    return transferId;
  }

  it('a chunk of a binary transfer travels as one binary frame and arrives as the same "file_chunk"', async () => {
    const p = directPair();
    const bytes = Buffer.alloc(131072);
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 31) & 0xff;
    const transferId = await binaryTransfer(p, bytes.length);
    expect(p.sides.controller.usesDirectBlocks(transferId)).toBe(true);
    await p.sides.controller.waitFileBlockCapacity(transferId);
    expect(p.sides.controller.send(p.envelope('file_chunk', { transferId, offset: 0, data: bytes.toString('base64') }))).toBe(true);
    await vi.waitFor(() => expect(p.received.host).toHaveLength(2));
    const wire = p.net.controller.channel(DIRECT_FILE_LABEL).sent.at(-1);
    expect(wire).toBeInstanceOf(Uint8Array);
    expect((wire as Uint8Array)[0]).toBe(3);
    expect((wire as Uint8Array).length).toBeLessThanOrEqual(131249);
    expect(p.received.host[1]!.payload).toEqual({ type: 'file_chunk', transferId, offset: 0, data: bytes.toString('base64') });
    expect(p.sides.host.ready).toBe(true);
  });

  it('the seals of the next blocks run side by side, the frames still leave in block order, and the capacity wait holds the sender at that many', async () => {
    const codec = fakeFileCodec();
    const seal = codec.directFile!.seal;
    const held: (() => void)[] = [];
    codec.directFile!.seal = (data) => new Promise((resolve, reject) => held.push(() => seal(data).then(resolve, reject)));
    const p = directPair(262144, codec);
    const size = 4096;
    const transferId = await binaryTransfer(p, size * (DIRECT_BLOCKS_AHEAD + 1));
    const chunk = (i: number) => Buffer.alloc(size, i + 1).toString('base64');
    for (let i = 0; i < DIRECT_BLOCKS_AHEAD; i++) {
      await p.sides.controller.waitFileBlockCapacity(transferId);
      expect(p.sides.controller.send(p.envelope('file_chunk', { transferId, offset: i * size, data: chunk(i) }))).toBe(true);
    }
    expect(held).toHaveLength(DIRECT_BLOCKS_AHEAD);
    let roomForMore = false;
    const more = p.sides.controller.waitFileBlockCapacity(transferId).then(() => void (roomForMore = true));
    for (let i = 0; i < 20; i++) await Promise.resolve();
    expect(roomForMore).toBe(false);
    // The native answers come back last block first.
    for (const release of [...held].reverse()) release();
    await more;
    await vi.waitFor(() => expect(p.received.host).toHaveLength(1 + DIRECT_BLOCKS_AHEAD));
    const chunks = p.received.host.slice(1).map((e) => e.payload as { offset: number; data: string });
    expect(chunks.map((c) => c.offset)).toEqual(Array.from({ length: DIRECT_BLOCKS_AHEAD }, (_, i) => i * size));
    expect(chunks.map((c) => c.data)).toEqual(Array.from({ length: DIRECT_BLOCKS_AHEAD }, (_, i) => chunk(i)));
    expect(p.sides.controller.ready && p.sides.host.ready).toBe(true);
  });

  it('without a large enough SCTP message size the peer offers no binary mode', async () => {
    const p = directPair(65536);
    p.sides.host.start();
    p.sides.controller.start();
    await vi.waitFor(() => expect(p.sides.host.ready).toBe(true));
    expect(p.sides.host.directBlockCapable).toBe(false);
  });

  it.each([
    ['four records', frameOf([1n, 2n, 3n, 4n].map((counter) => ({ counter, length: 18 })))],
    ['a last record ending before the frame', frameOf([{ counter: 1n, length: 18 }], 1, 1)],
  ])('a frame with %s fails the direct peer', async (_name, frame) => {
    const p = directPair();
    await binaryTransfer(p, 1000);
    p.net.host.channel(DIRECT_FILE_LABEL).inject(frame.buffer);
    await vi.waitFor(() => expect(p.sides.host.unavailable).toBe(true));
    expect(p.sides.host.failureKind).toBe('unknown');
  });

  it('a sealed block of exactly 32 bytes fails the direct peer', async () => {
    const p = directPair();
    const transferId = await binaryTransfer(p, 1000);
    const header = Buffer.from(directBlock(50, 0, transferId, new Uint8Array(1)).subarray(0, 32));
    // Sealed as the direct-file codec would, but of the header alone.
    const sealed = [{ counter: '5000', data: Buffer.concat([Buffer.alloc(16, 'f1'), header]).toString('base64') }];
    p.net.host.channel(DIRECT_FILE_LABEL).inject(packDirectFrame(sealed)!.buffer);
    await vi.waitFor(() => expect(p.sides.host.unavailable).toBe(true));
  });
});

describe('direct-only arrangement', () => {
  it('in a web view without WebRTC the child reports "unavailable" with the kind "unsupported"', () => {
    const states: [FileRouteState, FileRoute | null][] = [];
    const sessionId = randomUUID();
    const child = new DirectFilesChild({
      makePeer: (hooks) =>
        new SessionPeerTransport({
          sessionId,
          role: 'controller',
          authorized: () => true,
          permitted: () => true,
          iceServers: async () => [],
          signal: () => undefined,
          relay: () => undefined,
          receive: hooks.receive,
          status: hooks.status,
          fallback: () => undefined,
          secureCodec: fakeFileCodec(),
          createPeer: null,
          directFilesOnly: true,
          fileIceMode: 'direct',
        }),
      status: (state, route) => void states.push([state, route]),
      fallback: () => undefined,
      receive: () => undefined,
    });
    child.start();
    expect(states).toEqual([
      ['connecting', null],
      ['unavailable', null],
    ]);
    expect(child.fileFailure()).toBe('unsupported');
    expect(child.fileReady).toBe(false);
    expect(child.fileRouteFor(randomUUID())).toBe(null);
  });
});

describe('the arrangement a transport gets', () => {
  const wiring = (features: Record<string, unknown>, policy: string | undefined, openFileChannel: boolean) => {
    const states: [string, string | null][] = [];
    const run = {
      online: true,
      sessionId: randomUUID(),
      role: 'controller',
      session: () => (policy === undefined ? {} : { fileTransportPolicy: { version: 1, host: policy, controller: policy, maxFileBytes: 262144000 } }),
      client: openFileChannel ? { openFileChannel: vi.fn(async () => new FakeSocket()) } : {},
      flags: () => ({ text: true, image: true, file: true }),
      fileRouteStatus: (state: string, route: string | null) => void states.push([state, route]),
      fileFallback: () => undefined,
      deliverFromPeer: () => undefined,
      nextSequence: () => 1,
    } as unknown as RunContext;
    const routes = sessionFileRoutes({
      run,
      channel: { secureCodec: fakeFileCodec(), fileCodec: fakeCodec('files') } as unknown as SessionChannel,
      features,
      transport: () => null,
      authorized: () => true,
      mine: () => true,
      iceServers: async () => [],
      fileIceServers: async () => [],
      signal: () => undefined,
      createPeer: null,
    });
    return { routes, states, run };
  };

  it.each([
    ['routing with a relay-permitting policy', { fileRouting: 1 }, POLICY, true],
    ['routing with a direct-only policy', { fileRouting: 1 }, 'direct-only', false],
    ['no routing feature', {}, POLICY, false],
    ['no policy in the session record', { fileRouting: 1 }, undefined, false],
  ])('%s', (_name, features, policy, coordinator) => {
    const { routes } = wiring(features, policy, true);
    expect(routes instanceof FileRouteCoordinator).toBe(coordinator);
    expect(routes instanceof DirectFilesChild).toBe(!coordinator);
    expect(routes!.filePolicyActive).toBe(coordinator);
  });

  it('in a web view without WebRTC only the files socket can carry files: the search skips both peers', async () => {
    const { routes, run, states } = wiring({ fileRouting: 1 }, POLICY, true);
    const coordinator = routes as FileRouteCoordinator;
    const search = coordinator.prepare(false);
    // The direct peer fails "unsupported" at once; the files socket opens and waits for the other side.
    await vi.waitFor(() => expect(run.client.openFileChannel).toHaveBeenCalledWith(run.sessionId));
    expect(coordinator.fileFailure()).toBe('unsupported');
    expect(states).toEqual([['connecting', null]]);
    coordinator.close();
    expect(await search).toBe(false);
  });
});
