import { randomUUID } from 'node:crypto';
import { describe, expect, it, vi } from 'vitest';
import {
  FRAGMENT_UNITS,
  LANE_LABELS,
  SETUP_MS,
  SessionPeerTransport,
  type PeerTransportOptions,
  type TransportStatus,
} from '../../../src/v2/transport/peerTransport';
import type { SecureCodec } from '../../../src/v2/session/secureChannel';
import { peerPermitted } from '../../../src/v2/transport/peerTransportTool';
import type { RunContext } from '../../../src/v2/session/sessionRuntime';
import { FakeChannel, FakeClock, FakeNetwork, fakeCodec } from '../../support/fakeRtc';

type Side = 'controller' | 'host';

interface Log {
  signals: Record<string, unknown>[];
  relayed: Record<string, unknown>[];
  received: Record<string, unknown>[];
  statuses: TransportStatus[];
  fallbacks: boolean[];
}

const newLog = (): Log => ({ signals: [], relayed: [], received: [], statuses: [], fallbacks: [] });
const last = <T>(list: T[]): T | undefined => list[list.length - 1];

/**
 * A controller and a host transport joined by an in-memory relay (signals are delivered
 * to the other side unless `relay` is off for that side) and an in-memory WebRTC pair.
 */
function pair(options: { codec?: SecureCodec | null; fileOnly?: boolean; deliver?: Record<Side, boolean> } = {}) {
  const clock = new FakeClock();
  const net = new FakeNetwork();
  const sessionId = randomUUID();
  const log: Record<Side, Log> = { controller: newLog(), host: newLog() };
  const deliver = options.deliver ?? { controller: true, host: true };
  const sides = {} as Record<Side, SessionPeerTransport>;
  const codecs: Record<Side, ReturnType<typeof fakeCodec> | null> = {
    controller: options.codec === undefined ? fakeCodec() : null,
    host: options.codec === undefined ? fakeCodec() : null,
  };
  const make = (role: Side, extra: Partial<PeerTransportOptions> = {}) =>
    new SessionPeerTransport({
      sessionId,
      role,
      authorized: () => true,
      permitted: () => true,
      iceServers: async () => [],
      signal: (payload) => {
        log[role].signals.push(payload);
        const other = role === 'controller' ? 'host' : 'controller';
        if (deliver[role]) queueMicrotask(() => sides[other].handleSignal(structuredClone(payload)));
      },
      relay: (text) => void log[role].relayed.push(JSON.parse(text)),
      receive: (envelope) => void log[role].received.push(envelope),
      status: (status) => void log[role].statuses.push(status),
      fallback: (file) => void log[role].fallbacks.push(file),
      secureCodec: codecs[role],
      createPeer: net.factory(role),
      directFilesOnly: options.fileOnly,
      fileIceMode: options.fileOnly ? 'direct' : undefined,
      doors: { ...clock.doors(), uuid: () => randomUUID() },
      ...extra,
    });
  sides.controller = make('controller');
  sides.host = make('host');
  let sequence = 0;
  const envelope = (type: string, fields: Record<string, unknown> = {}) =>
    JSON.stringify({ type: 'data', sessionId, sequence: ++sequence, payload: { ...fields, type } });
  const start = () => {
    sides.host.start();
    sides.controller.start();
  };
  return { clock, net, sessionId, log, sides, codecs, make, envelope, start };
}

/** Sealed fragment text of an envelope, as the other side would put it on a channel. */
async function sealedFragment(codec: SecureCodec, fragment: Record<string, unknown>): Promise<string> {
  const [record] = await codec.seal(JSON.stringify(fragment));
  return JSON.stringify(record);
}

const PING = (n: number) => ({ nonce: n.toString(16).padStart(16, '0') });

describe('negotiation and lanes', () => {
  it('the controller creates the four lanes and offers; the host accepts them and both sides reach the peer route', async () => {
    const p = pair();
    p.start();
    await vi.waitFor(() => expect(p.sides.controller.ready && p.sides.host.ready).toBe(true));
    const labels = p.net.controller.channels.map((c) => [c.label, c.options]);
    expect(labels).toEqual([
      [LANE_LABELS.control, { ordered: true }],
      [LANE_LABELS.frame, { ordered: true }],
      [LANE_LABELS.file, { ordered: true }],
      [LANE_LABELS.audio, { ordered: true, maxRetransmits: 0 }],
    ]);
    expect(p.log.controller.signals.map((s) => s.kind)).toEqual(expect.arrayContaining(['hello', 'offer']));
    expect(p.log.host.signals.map((s) => s.kind)).toEqual(expect.arrayContaining(['hello', 'answer']));
    expect(p.log.host.signals.some((s) => s.kind === 'offer')).toBe(false);
    expect(last(p.log.controller.statuses)).toEqual({ path: 'peer', rtt: null });
    // Statistics name the route and its round-trip time.
    p.net.controller.stats = [
      { id: 't', type: 'transport', selectedCandidatePairId: 'p' },
      { id: 'p', type: 'candidate-pair', localCandidateId: 'l', remoteCandidateId: 'r', currentRoundTripTime: 0.0123 },
      { id: 'l', type: 'local-candidate', candidateType: 'host' },
      { id: 'r', type: 'remote-candidate', candidateType: 'srflx' },
    ];
    p.clock.advance(2000);
    await vi.waitFor(() => expect(last(p.log.controller.statuses)).toEqual({ path: 'direct', rtt: 12 }));
    p.net.controller.stats[3] = { id: 'r', type: 'remote-candidate', candidateType: 'relay' };
    p.clock.advance(2000);
    await vi.waitFor(() => expect(last(p.log.controller.statuses)?.path).toBe('turn'));
  });

  it('a ping travels on the control lane, sealed, and arrives admitted at the host', async () => {
    const p = pair();
    p.start();
    await vi.waitFor(() => expect(p.sides.controller.ready && p.sides.host.ready).toBe(true));
    expect(p.sides.controller.send(p.envelope('ping', PING(1)))).toBe(true);
    await vi.waitFor(() => expect(p.log.host.received).toHaveLength(1));
    expect(p.log.host.received[0]!.payload).toEqual({ type: 'ping', ...PING(1) });
    const wire = p.net.controller.channel(LANE_LABELS.control).sent[0] as string;
    expect(Object.keys(JSON.parse(wire))).toEqual(['counter', 'data']);
    expect(wire).not.toContain('ping');
    expect(p.log.controller.relayed).toEqual([]);
  });

  it.each([
    [FRAGMENT_UNITS, 1],
    [FRAGMENT_UNITS + 1, 2],
  ])('an envelope of %i code units makes %i fragment(s) and is put together again', async (units, fragments) => {
    const p = pair();
    p.start();
    await vi.waitFor(() => expect(p.sides.controller.ready && p.sides.host.ready).toBe(true));
    // A clipboard image padded so that the envelope text has exactly `units` code units.
    let text = '';
    for (const format of ['png', 'jpeg'])
      for (const sequence of [1, 10, 100]) {
        const make = (data: string) => JSON.stringify({ type: 'data', sessionId: p.sessionId, sequence, payload: { type: 'clipboard_image', format, data } });
        const room = units - make('').length;
        if (!text && room % 4 === 0) text = make('A'.repeat(room));
      }
    expect(text.length).toBe(units);
    expect(p.sides.controller.send(text)).toBe(true);
    await vi.waitFor(() => expect(p.log.host.received).toHaveLength(1));
    expect(p.net.controller.channel(LANE_LABELS.control).sent).toHaveLength(fragments);
    expect(JSON.stringify(p.log.host.received[0])).toBe(text);
  });

  it('with only the control lane open, "input" takes the peer and "frame" the relay', async () => {
    const p = pair();
    p.net.autoOpen = (label) => label === LANE_LABELS.control;
    p.start();
    await vi.waitFor(() => expect(p.sides.controller.inputReady).toBe(true));
    expect(p.sides.controller.ready).toBe(false);
    expect(last(p.log.controller.statuses)).toEqual({ path: 'wss', rtt: null, inputPath: 'peer' });
    expect(p.sides.controller.send(p.envelope('input', { event: { type: 'key_down', key_code: 30 } }))).toBe(true);
    expect(p.sides.host.send(p.envelope('frame', { data: 'x' }))).toBe(true);
    await vi.waitFor(() => expect(p.log.host.received).toHaveLength(1));
    expect((p.log.host.received[0]!.payload as { type: string }).type).toBe('input');
    expect(p.log.controller.relayed).toEqual([]);
    expect(p.log.host.relayed.map((e) => (e.payload as { type: string }).type)).toEqual(['frame']);
    expect(p.net.host.channels.find((c) => c.label === LANE_LABELS.frame)!.sent).toEqual([]);
    // A ping is not "input": it waits for every lane, so it takes the relay meanwhile.
    expect(p.sides.controller.send(p.envelope('ping', PING(2)))).toBe(true);
    expect(p.log.controller.relayed).toHaveLength(1);
  });
});

describe('signals', () => {
  it('a 65th remote candidate held before the answer fails the controller with a reset', async () => {
    for (const count of [64, 65]) {
      const p = pair({ deliver: { controller: false, host: false } });
      p.sides.controller.start();
      p.sides.controller.handleSignal({ type: 'rtc_signal', kind: 'hello' });
      await vi.waitFor(() => expect(p.log.controller.signals.some((s) => s.kind === 'offer')).toBe(true));
      const negotiationId = p.log.controller.signals.find((s) => s.kind === 'offer')!.negotiationId;
      for (let i = 0; i < count; i++) {
        p.sides.controller.handleSignal({
          type: 'rtc_signal',
          kind: 'ice',
          negotiationId,
          candidate: { candidate: `candidate:${i} 1 udp 2122260223 127.0.0.1 ${5000 + i} typ host`, sdpMid: '0', sdpMLineIndex: 0 },
        });
      }
      await new Promise((resolve) => setTimeout(resolve, 0));
      await vi.waitFor(() => expect(p.sides.controller.unavailable).toBe(count === 65));
      expect(p.log.controller.signals.some((s) => s.kind === 'reset')).toBe(count === 65);
    }
  });

  it('a host that negotiated once answers no second offer; that controller falls back when its set-up time runs out', async () => {
    const p = pair();
    p.start();
    await vi.waitFor(() => expect(p.sides.host.ready).toBe(true));
    const answers = () => p.log.host.signals.filter((s) => s.kind === 'answer').length;
    expect(answers()).toBe(1);
    // A second controller of the same relay generation: its offer reaches the host, nothing comes back.
    const second = p.make('controller', { signal: (s) => void p.log.controller.signals.push(s) });
    second.start();
    second.handleSignal({ type: 'rtc_signal', kind: 'hello' });
    await vi.waitFor(() => expect(p.log.controller.signals.filter((s) => s.kind === 'offer')).toHaveLength(2));
    const offer = last(p.log.controller.signals.filter((s) => s.kind === 'offer'))!;
    p.sides.host.handleSignal(offer);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(answers()).toBe(1);
    expect(p.sides.host.ready).toBe(true);
    const fallbacks = p.log.controller.fallbacks.length;
    p.clock.advance(SETUP_MS - 1);
    expect(second.unavailable).toBe(false);
    p.clock.advance(1);
    expect(second.unavailable).toBe(true);
    expect(p.log.controller.fallbacks.length).toBe(fallbacks + 1);
    expect(last(p.log.controller.statuses)).toEqual({ path: 'wss', rtt: null });
  });

  it('an incoming channel with an unknown label is closed at the host and fails it', async () => {
    const p = pair();
    p.start();
    await vi.waitFor(() => expect(p.sides.host.ready).toBe(true));
    const stray = new FakeChannel('velto.other.v1', {});
    p.net.host.ondatachannel?.({ channel: stray });
    expect(stray.readyState).toBe('closed');
    expect(p.sides.host.unavailable).toBe(true);
    expect(p.log.host.signals.some((s) => s.kind === 'reset')).toBe(true);
    expect(last(p.log.host.statuses)).toEqual({ path: 'wss', rtt: null });
    // A failed transport keeps answering: everything takes the relay now.
    expect(p.sides.host.send(p.envelope('pong', PING(3)))).toBe(true);
    expect(p.log.host.relayed).toHaveLength(1);
  });

  it('a reset from the peer or a failed connection state fails the transport', async () => {
    const p = pair();
    p.start();
    await vi.waitFor(() => expect(p.sides.host.ready).toBe(true));
    p.net.controller.setState('failed');
    expect(p.sides.controller.unavailable).toBe(true);
    await vi.waitFor(() => expect(p.sides.host.unavailable).toBe(true));
  });
});

describe('received fragments', () => {
  const unknownSecond = (lane: 'control' | 'audio') => ({ lane, fragment: { messageId: randomUUID(), index: 1, total: 2, text: 'x' } });

  it.each([
    ['control', true],
    ['audio', false],
  ] as const)('index 1 of an unknown message on the %s lane: fails it = %s', async (lane, fails) => {
    const p = pair();
    p.start();
    await vi.waitFor(() => expect(p.sides.host.ready).toBe(true));
    const target = p.net.host.channels.find((c) => c.label === LANE_LABELS[lane])!;
    target.inject(await sealedFragment(p.codecs.controller!, unknownSecond(lane).fragment));
    await vi.waitFor(() => expect(p.codecs.host!.opened >= 1).toBe(true));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(p.sides.host.unavailable).toBe(fails);
    if (!fails) {
      expect(p.sides.controller.send(p.envelope('ping', PING(4)))).toBe(true);
      await vi.waitFor(() => expect(p.log.host.received).toHaveLength(1));
    }
  });

  it('"desktop_status" arriving on a data channel fails the controller', async () => {
    const p = pair();
    p.start();
    await vi.waitFor(() => expect(p.sides.controller.ready).toBe(true));
    const text = JSON.stringify({
      type: 'data',
      sessionId: p.sessionId,
      sequence: 1,
      payload: { type: 'desktop_status', captureAvailable: true, inputAvailable: true },
    });
    const control = p.net.controller.channel(LANE_LABELS.control);
    control.inject(await sealedFragment(p.codecs.host!, { messageId: randomUUID(), index: 0, total: 1, text }));
    await vi.waitFor(() => expect(p.sides.controller.unavailable).toBe(true));
    expect(p.log.controller.received).toEqual([]);
    expect(p.log.controller.fallbacks).toEqual([false]);
  });

  it('a bad record, an oversized text or a record sealed under another key fails the transport', async () => {
    const cases: [string, (p: ReturnType<typeof pair>) => Promise<string> | string][] = [
      ['not a record', () => '{"counter":"1"}'],
      ['over 100000 characters', () => JSON.stringify({ counter: '1', data: 'A'.repeat(100000) })],
      ['another key', async () => sealedFragment(fakeCodec('other'), { messageId: randomUUID(), index: 0, total: 1, text: '{}' })],
      ['a fragment of 129', async (p) => sealedFragment(p.codecs.controller!, { messageId: randomUUID(), index: 0, total: 129, text: '' })],
    ];
    for (const [, build] of cases) {
      const p = pair();
      p.start();
      await vi.waitFor(() => expect(p.sides.host.ready).toBe(true));
      p.net.host.channels.find((c) => c.label === LANE_LABELS.control)!.inject(await build(p));
      await vi.waitFor(() => expect(p.sides.host.unavailable).toBe(true));
    }
  });
});

describe('files on the peer', () => {
  it('a failure while a file transfer runs on a file-only peer calls fallback(true)', async () => {
    const p = pair({ fileOnly: true });
    p.start();
    await vi.waitFor(() => expect(p.sides.controller.ready && p.sides.host.ready).toBe(true));
    expect(p.net.controller.channels.map((c) => c.label)).toEqual(['velto.direct-file.v1']);
    expect(p.log.controller.signals.every((s) => s.purpose === 'direct_files' && s.peerRole === 'controller')).toBe(true);
    const transferId = randomUUID();
    expect(p.sides.controller.send(p.envelope('file_offer', { transferId, name: 'a.bin', size: 3 }))).toBe(true);
    await vi.waitFor(() => expect(p.log.host.received).toHaveLength(1));
    p.net.controller.channels[0]!.close();
    await vi.waitFor(() => expect(p.sides.host.unavailable).toBe(true));
    expect(p.log.host.fallbacks).toEqual([true]);
    expect(p.sides.host.failureKind).toBe('channel');
  });

  it('the interactive transport hands file data to its file routes, and refuses it without them', async () => {
    const p = pair();
    p.start();
    await vi.waitFor(() => expect(p.sides.controller.ready).toBe(true));
    const offer = p.envelope('file_offer', { transferId: randomUUID(), name: 'a.bin', size: 3 });
    expect(p.sides.controller.send(offer)).toBe(false);
    expect(p.net.controller.channel(LANE_LABELS.file).sent).toEqual([]);
    const sent: string[] = [];
    const routes = {
      send: (text: string) => sent.push(text) > 0,
      handleSignal: () => undefined,
      close: () => undefined,
      fileReady: true,
      filePolicyActive: false,
      fileRouteFor: () => 'direct',
      fileBufferedAmount: () => 0,
      canReceiveDirectBlocks: () => false,
      usesDirectBlocks: () => false,
      waitFileBlockCapacity: async () => undefined,
      fileFailure: () => null,
      prepareFiles: async () => true,
      warmFiles: () => undefined,
      refreshFilePreparation: () => undefined,
      updateFilePolicy: () => undefined,
    };
    const withRoutes = p.make('controller', { fileRoutes: routes });
    expect(withRoutes.send(offer)).toBe(true);
    expect(sent).toEqual([offer]);
    expect(withRoutes.fileRouteFor('x')).toBe('direct');
  });
});

describe('sealing is required, and a message too large for its lane is refused alone', () => {
  it.each([
    ['without a codec', { codec: null }, {}, [{ path: 'wss', rtt: null }]],
    ['relay-only desktop traffic', {}, { desktopRelayOnly: true }, [{ path: 'wss', rtt: null }]],
    ['a web view without WebRTC', {}, { createPeer: null }, []],
  ] as const)('%s: no peer connection, no signal, and everything on the relay', async (_name, pairOptions, extra, statuses) => {
    const p = pair(pairOptions as { codec?: null });
    const controller = p.make('controller', extra as Partial<PeerTransportOptions>);
    controller.start();
    controller.handleSignal({ type: 'rtc_signal', kind: 'hello' });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(p.net.peers).toEqual([]);
    expect(p.log.controller.signals).toEqual([]);
    expect(p.log.controller.statuses).toEqual(statuses);
    expect(controller.send(p.envelope('ping', PING(5)))).toBe(true);
    expect(p.log.controller.relayed).toHaveLength(1);
    expect(p.log.controller.fallbacks).toEqual([]);
  });

  it('an unsealed fragment on a channel fails the transport', async () => {
    const p = pair();
    p.start();
    await vi.waitFor(() => expect(p.sides.host.ready).toBe(true));
    const text = JSON.stringify({ type: 'data', sessionId: p.sessionId, sequence: 1, payload: { type: 'ping', ...PING(6) } });
    p.net.host.channels[0]!.inject(JSON.stringify({ messageId: randomUUID(), index: 0, total: 1, text }));
    await vi.waitFor(() => expect(p.sides.host.unavailable).toBe(true));
    expect(p.log.host.received).toEqual([]);
  });

  it('a 700 KiB clipboard image is refused on the control lane; the transport lives and a small message goes', async () => {
    const p = pair();
    p.start();
    await vi.waitFor(() => expect(p.sides.controller.ready).toBe(true));
    const image = p.envelope('clipboard_image', { format: 'png', data: 'A'.repeat(700 * 1024) });
    expect(p.sides.controller.send(image)).toBe(false);
    expect(p.sides.controller.ready).toBe(true);
    expect(p.log.controller.fallbacks).toEqual([]);
    expect(p.sides.controller.send(p.envelope('clipboard', { text: 'hi' }))).toBe(true);
    await vi.waitFor(() => expect(p.log.host.received).toHaveLength(1));
    expect((p.log.host.received[0]!.payload as { type: string }).type).toBe('clipboard');
  });

  it('a full control lane refuses and fails the transport; a full frame lane only refuses', async () => {
    const p = pair();
    p.start();
    await vi.waitFor(() => expect(p.sides.host.ready).toBe(true));
    p.net.host.channels.find((c) => c.label === LANE_LABELS.frame)!.buffered = 2 * 1024 * 1024;
    expect(p.sides.host.send(p.envelope('frame', { data: 'x' }))).toBe(false);
    expect(p.sides.host.ready).toBe(true);
    p.net.host.channels.find((c) => c.label === LANE_LABELS.control)!.buffered = 512 * 1024;
    expect(p.sides.host.send(p.envelope('pong', PING(7)))).toBe(false);
    expect(p.sides.host.unavailable).toBe(true);
  });
});

describe('the runtime\'s permission test', () => {
  it.each([
    ['file_cancel', { text: false, image: false, file: false }, true],
    ['file_offer', { text: true, image: true, file: false }, false],
    ['file_offer', { text: false, image: false, file: true }, true],
    ['clipboard', { text: false, image: true, file: true }, false],
    ['clipboard', { text: true, image: false, file: false }, true],
    ['clipboard_image', { text: true, image: false, file: true }, false],
    ['clipboard_image', { text: false, image: true, file: false }, true],
    ['frame', { text: false, image: false, file: false }, true],
  ])('%s with %o → %s', (type, flags, allowed) => {
    expect(peerPermitted({ flags: () => flags } as unknown as RunContext, type)).toBe(allowed);
  });
});
