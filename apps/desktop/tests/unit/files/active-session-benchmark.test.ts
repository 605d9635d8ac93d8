// @vitest-environment node
// The transfer benchmark's engine over an in-memory channel pair with a fake clock: a
// whole suite between a host and a controller, and a scripted sender or receiver for
// each way a test must stop.
import { describe, expect, it } from 'vitest';
import { deflateRawSync } from 'node:zlib';
import { createHash, randomBytes } from 'node:crypto';
import {
  BENCHMARK_BLOCK,
  BENCHMARK_CHANNEL,
  BENCHMARK_LABEL,
  DECISION_MS,
  WAIT_MS,
  checkSelection,
  inflateExact,
  readControl,
  TransferBenchmark,
  type BenchmarkFailure,
  type BenchmarkFile,
  type BenchmarkRole,
  type BenchmarkStatsEntry,
} from '../../../src/v2/files/activeSessionBenchmark';
import { FakeChannel, FakeClock } from '../../support/fakeRtc';

const LIMIT = 262_144_000;

/** Candidate-pair statistics of one side; `route` is changed by a test to move the pair. */
class Stats {
  pair = 'pair-1';
  local = 'host';
  remote = 'host';
  state = 'succeeded';
  sent = 0;
  async getStats(): Promise<{ forEach(visit: (entry: BenchmarkStatsEntry) => void): void }> {
    this.sent += 1000;
    const entries: BenchmarkStatsEntry[] = [
      { id: 'T1', type: 'transport', selectedCandidatePairId: this.pair },
      { id: this.pair, type: 'candidate-pair', state: this.state, localCandidateId: 'L', remoteCandidateId: 'R', bytesSent: this.sent, bytesReceived: this.sent / 2, currentRoundTripTime: 0.0024 },
      { id: 'L', type: 'local-candidate', candidateType: this.local },
      { id: 'R', type: 'remote-candidate', candidateType: this.remote },
    ];
    return { forEach: (visit) => entries.forEach(visit) };
  }
}

/** Yields to the event loop until `ready()` holds (hashing and deflate run on real promises). */
async function until(ready: () => boolean): Promise<void> {
  for (let i = 0; i < 20000 && !ready(); i++) await new Promise<void>((resolve) => setImmediate(resolve));
  expect(ready()).toBe(true);
}

const sha = (bytes: Uint8Array) => createHash('sha256').update(bytes).digest('hex');

function file(name: string, bytes: Uint8Array): BenchmarkFile {
  const copy = new Uint8Array(bytes);
  return { name, size: copy.length, read: async () => copy.slice() };
}

const TEXT = new TextEncoder().encode('The quick brown fox jumps over the lazy dog. '.repeat(3000)); // 135,000 bytes: 3 blocks
const RANDOM = new Uint8Array(randomBytes(60_000));

interface Side {
  engine: TransferBenchmark;
  channel: FakeChannel;
  stats: Stats;
  allowed: { value: boolean };
}

function side(role: BenchmarkRole, clock: FakeClock, channel: FakeChannel, limit = LIMIT): Side {
  const stats = new Stats();
  const allowed = { value: true };
  const doors = clock.doors();
  const engine = new TransferBenchmark({
    peer: 'Desk',
    sessionLimit: limit,
    idle: () => true,
    role,
    connection: stats,
    channel,
    authorized: () => allowed.value,
    doors: { now: doors.now, setTimeout: doors.setTimeout, clearTimeout: doors.clearTimeout, date: () => new Date(0) },
  });
  return { engine, channel, stats, allowed };
}

/** A linked host and controller, channels open, the controller ready unless told otherwise. */
async function pair(ready = true): Promise<{ clock: FakeClock; host: Side; controller: Side }> {
  const clock = new FakeClock();
  const a = new FakeChannel(BENCHMARK_LABEL, BENCHMARK_CHANNEL);
  const b = new FakeChannel(BENCHMARK_LABEL, BENCHMARK_CHANNEL);
  a.twin = b;
  b.twin = a;
  const host = side('host', clock, a);
  const controller = side('controller', clock, b);
  a.open();
  b.open();
  if (ready) controller.engine.setReady(true);
  await until(() => host.engine.state.peerReady === ready && host.engine.state.open);
  return { clock, host, controller };
}

/** A side whose peer is the test: what it sends is kept, what the test injects arrives. */
function alone(role: BenchmarkRole, limit = LIMIT): { clock: FakeClock; me: Side; said: () => Record<string, unknown>[]; say: (m: unknown) => void } {
  const clock = new FakeClock();
  const channel = new FakeChannel(BENCHMARK_LABEL, BENCHMARK_CHANNEL);
  const me = side(role, clock, channel, limit);
  channel.open();
  return {
    clock,
    me,
    said: () => channel.sent.filter((m): m is string => typeof m === 'string').map((m) => JSON.parse(m) as Record<string, unknown>),
    say: (m) => channel.inject(typeof m === 'string' || m instanceof Uint8Array ? m : JSON.stringify(m)),
  };
}

/** A controller that accepted a one-file offer in `mode` and got the "file" message. */
async function receiving(mode: string, bytes: Uint8Array) {
  const r = alone('controller');
  r.me.engine.setReady(true);
  r.say({ type: 'offer', mode, files: [{ name: 'a.txt', size: bytes.length }] });
  await until(() => r.said().some((m) => m.type === 'decision'));
  expect(r.said().find((m) => m.type === 'decision')).toEqual({ type: 'decision', accepted: true });
  r.say({ type: 'file', index: 0, sha256: sha(bytes) });
  return r;
}

const frameOf = (flag: number, body: Uint8Array) => {
  const f = new Uint8Array(body.length + 1);
  f[0] = flag;
  f.set(body, 1);
  return f;
};

describe('a whole suite', () => {
  it('moves every file in the three modes, verifies each and records both directions', async () => {
    const { host, controller } = await pair();
    const files = [file('notes.txt', TEXT), file('noise.bin', RANDOM), file('PHOTO.PNG', TEXT), file('empty.txt', new Uint8Array(0))];
    expect(await host.engine.runSuite(files)).toBeNull();
    await until(() => controller.engine.state.results.length === 3);
    const sent = host.engine.state.results;
    const received = controller.engine.state.results;
    expect(sent.map((r) => `${r.direction}:${r.mode}`)).toEqual(['send:single', 'send:window', 'send:adaptive']);
    expect(received.map((r) => `${r.direction}:${r.mode}`)).toEqual(['receive:single', 'receive:window', 'receive:adaptive']);
    const hashes = [TEXT, RANDOM, TEXT, new Uint8Array(0)].map((b, index) => ({ index, size: b.length, sha256: sha(b) }));
    for (const r of [...sent, ...received]) {
      expect(r.files).toEqual(hashes);
      expect(r.veltoSessionAttested).toBe(true);
      expect(r.route).toEqual({ local: 'host', remote: 'host', rttMs: 2 });
      expect(r.originalBytes).toBe(TEXT.length * 2 + RANDOM.length);
    }
    const blocks = 3 + 2 + 3;
    for (const mode of [0, 1]) {
      expect(sent[mode]!.encodedBytes).toBe(TEXT.length * 2 + RANDOM.length + blocks);
      expect(sent[mode]!.compressedBlocks).toBe(0);
    }
    // Only the text file under a name of its own deflates: the random one stays above
    // the threshold, the ".PNG" one is never tried.
    expect(sent[2]!.compressedBlocks).toBe(3);
    expect(received[2]!.compressedBlocks).toBe(3);
    expect(sent[2]!.encodedBytes).toBe(received[2]!.encodedBytes);
    expect(sent[2]!.encodedBytes).toBeLessThan(sent[1]!.encodedBytes - TEXT.length / 2);
    // The controller keeps the adaptive run's files for download.
    expect(controller.engine.state.kept.map((k) => [k.name, sha(k.bytes)])).toEqual(files.map((f, i) => [f.name, hashes[i]!.sha256]));
    expect(host.engine.state.phase).toBe('done');
    expect(host.channel.readyState).toBe('open');
  });
});

describe('stops with its fixed message', () => {
  it.each([
    ['a wrong ack count', 'ackMismatch', 'controller', (m: Record<string, unknown>) => (m.type === 'ack' ? { ...m, count: (m.count as number) + 1 } : m)],
    ['a hash that does not match', 'hashMismatch', 'host', (m: Record<string, unknown>) => (m.type === 'file' ? { ...m, sha256: '0'.repeat(64) } : m)],
  ] as const)('%s gives %s', async (_name, failure, who, change) => {
    const { host, controller } = await pair();
    const channel = who === 'host' ? host.channel : controller.channel;
    const send = channel.send.bind(channel);
    channel.send = (data) => send(typeof data === 'string' ? JSON.stringify(change(JSON.parse(data))) : data);
    const result = await host.engine.runSuite([file('a.txt', TEXT)]);
    await until(() => controller.engine.state.closed);
    expect(failure === 'ackMismatch' ? result : controller.engine.state.failure).toBe(failure);
    expect(host.engine.state.results).toEqual([]);
    expect(host.channel.readyState).toBe('closed');
  });

  it.each([
    ['a compressed frame in "window" mode', 'window', () => frameOf(1, deflateRawSync(TEXT.subarray(0, BENCHMARK_BLOCK)))],
    ['a compressed frame not shorter than the block', 'adaptive', () => frameOf(1, deflateRawSync(RANDOM.subarray(0, BENCHMARK_BLOCK)))],
    ['a frame that inflates to one byte more', 'adaptive', () => frameOf(1, deflateRawSync(TEXT.subarray(0, BENCHMARK_BLOCK + 1)))],
    ['a frame that inflates to one byte less', 'adaptive', () => frameOf(1, deflateRawSync(TEXT.subarray(0, BENCHMARK_BLOCK - 1)))],
    ['a plain frame one byte short', 'window', () => frameOf(0, TEXT.subarray(0, BENCHMARK_BLOCK - 1))],
    ['a frame over 49,153 bytes', 'window', () => frameOf(0, TEXT.subarray(0, BENCHMARK_BLOCK + 1))],
    ['a flag other than 0 and 1', 'adaptive', () => frameOf(2, TEXT.subarray(0, BENCHMARK_BLOCK))],
    ['a frame that would inflate to 48 MiB', 'adaptive', () => frameOf(1, deflateRawSync(new Uint8Array(48 * 1024 * 1024)))],
  ])('%s is refused as a bad block', async (_name, mode, frame) => {
    const r = await receiving(mode, TEXT);
    r.say(frame());
    await until(() => r.me.engine.state.closed);
    expect(r.me.engine.state.failure).toBe('badBlock');
    expect(r.said().some((m) => m.type === 'ack')).toBe(false);
    expect(r.me.channel.readyState).toBe('closed');
  });

  it('inflates a bomb no further than the chunk that passed the block', async () => {
    const bomb = new Uint8Array(deflateRawSync(new Uint8Array(48 * 1024 * 1024)));
    expect(bomb.length).toBeLessThan(BENCHMARK_BLOCK);
    const { bytes, produced } = await inflateExact(bomb, BENCHMARK_BLOCK);
    expect(bytes).toBeNull();
    expect(produced).toBeGreaterThan(BENCHMARK_BLOCK);
    expect(produced).toBeLessThan(4 * BENCHMARK_BLOCK);
    const exact = await inflateExact(new Uint8Array(deflateRawSync(TEXT.subarray(0, 1000))), 1000);
    expect(exact.bytes && sha(exact.bytes)).toBe(sha(TEXT.subarray(0, 1000)));
  });

  it.each([
    ['an unknown type', JSON.stringify({ type: 'hello' })],
    ['a text over 16,000 characters', JSON.stringify({ type: 'finish', pad: 'x'.repeat(16000) })],
    ['a "file" out of order', JSON.stringify({ type: 'file', index: 1, sha256: 'a'.repeat(64) })],
    ['an upper-case hash', JSON.stringify({ type: 'file', index: 0, sha256: 'A'.repeat(64) })],
    ['"finish" before the file ended', JSON.stringify({ type: 'finish' })],
    ['not JSON', '{"type":'],
  ])('%s in a running receive stops it', async (_name, text) => {
    const r = await receiving('window', TEXT);
    r.say(text);
    await until(() => r.me.engine.state.closed);
    expect(r.me.engine.state.failure).toBe('badMessage');
  });

  it('a binary message at the host stops it', async () => {
    const r = alone('host');
    r.say(new Uint8Array([0, 1, 2]));
    expect(r.me.engine.state.failure).toBe('badMessage');
  });
});

describe('offers and decisions', () => {
  it('an offer at the host is answered "unsupported"', async () => {
    const r = alone('host');
    r.say({ type: 'offer', mode: 'single', files: [{ name: 'a', size: 1 }] });
    expect(r.said()).toEqual([{ type: 'decision', accepted: false, reason: 'unsupported' }]);
    expect(r.me.engine.state.closed).toBe(false);
  });

  it.each([
    ['an unknown mode', { type: 'offer', mode: 'turbo', files: [{ name: 'a', size: 1 }] }, 'unsupported'],
    ['a name "a/b"', { type: 'offer', mode: 'single', files: [{ name: 'a/b', size: 1 }] }, 'unsupported'],
    ['seventeen files', { type: 'offer', mode: 'single', files: Array.from({ length: 17 }, (_, i) => ({ name: `f${i}`, size: 1 })) }, 'unsupported'],
    ['a total over the limit', { type: 'offer', mode: 'single', files: [{ name: 'a', size: LIMIT + 1 }] }, 'unsupported'],
  ])('the controller refuses %s', async (_name, offer, reason) => {
    const r = alone('controller');
    r.me.engine.setReady(true);
    r.say(offer);
    expect(r.said().at(-1)).toEqual({ type: 'decision', accepted: false, reason });
  });

  it('an offer while a test runs is answered "busy" and the test goes on', async () => {
    const r = await receiving('single', TEXT);
    r.say({ type: 'offer', mode: 'single', files: [{ name: 'b', size: 1 }] });
    await until(() => r.said().at(-1)?.reason === 'busy');
    r.say(frameOf(0, TEXT.subarray(0, BENCHMARK_BLOCK)));
    await until(() => r.said().at(-1)?.type === 'ack');
    expect(r.said().at(-1)).toEqual({ type: 'ack', count: 1 });
    expect(r.me.engine.state.running).toBe(true);
  });

  it.each([
    ['declined', 'rejected'],
    ['busy', 'receiverBusy'],
    ['unsupported', 'receiverUnavailable'],
    [undefined, 'receiverUnavailable'],
  ])('a refusal "%s" ends the suite with %s, the channel stays open', async (reason, failure) => {
    const r = alone('host');
    r.say({ type: 'benchmark_ready', ready: true });
    const suite = r.me.engine.runSuite([file('a.txt', TEXT)]);
    await until(() => r.said().some((m) => m.type === 'offer'));
    r.say(reason === undefined ? { type: 'decision', accepted: false } : { type: 'decision', accepted: false, reason });
    expect(await suite).toBe(failure);
    expect(r.me.engine.state.closed).toBe(false);
    expect(r.me.channel.readyState).toBe('open');
  });

  it('shows the proposal to a controller that is not ready and declines on request', async () => {
    const r = alone('controller');
    r.say({ type: 'offer', mode: 'single', files: [{ name: 'a', size: 5 }, { name: 'b', size: 7 }] });
    expect(r.me.engine.state.proposal).toEqual({ count: 2, size: 12 });
    r.me.engine.decide(false);
    expect(r.said().at(-1)).toEqual({ type: 'decision', accepted: false, reason: 'declined' });
    expect(r.me.engine.state.proposal).toBeNull();
  });

  it.each([
    ['.', false],
    ['..', false],
    ['a/b', false],
    ['a\\b', false],
    ['a\u0007', false],
    ['x'.repeat(256), false],
    ['x'.repeat(255), true],
    ['..hidden', true],
    ['report "final".txt', false],
  ])('the name %j passes: %s', (name, ok) => {
    expect(checkSelection([{ name, size: 1 }], LIMIT).ok).toBe(ok);
  });

  it.each([
    [[{ name: 'a', size: 0 }], 'badSelection'],
    [[], 'badSelection'],
    [[{ name: 'a', size: 1.5 }], 'badSelection'],
    [[{ name: 'a', size: 600 }, { name: 'b', size: 500 }], 'sessionLimit'],
  ])('the selection %j is refused with %s', (files, failure) => {
    expect(checkSelection(files, 1000)).toEqual({ ok: false, failure });
  });

  it('a selection over the session limit is refused before anything is sent', async () => {
    const { host } = await pair();
    const before = host.channel.sent.length;
    expect(await host.engine.runSuite([file('a.txt', TEXT)].map((f) => ({ ...f, size: LIMIT + 1 })))).toBe('sessionLimit');
    expect(host.channel.sent.length).toBe(before);
    expect(host.engine.state.closed).toBe(false);
  });
});

describe('the route and the readiness', () => {
  it.each([
    ['a relay candidate at the host', 'host', (s: Stats): void => void (s.local = 'relay')],
    ['a relay candidate at the controller', 'controller', (s: Stats): void => void (s.remote = 'relay')],
    ['a pair still in progress', 'host', (s: Stats): void => void (s.state = 'in-progress')],
  ] as const)('%s gives noDirect before any byte', async (_name, who, change) => {
    const { host, controller } = await pair();
    change(who === 'host' ? host.stats : controller.stats);
    await host.engine.runSuite([file('a.txt', TEXT)]);
    await until(() => host.engine.state.closed && controller.engine.state.closed);
    const failure = who === 'host' ? host.engine.state.failure : controller.engine.state.failure;
    expect(failure).toBe('noDirect');
    expect(host.channel.sent.some((m) => typeof m !== 'string')).toBe(false);
  });

  it('a pair changed by the end makes the measurement invalid', async () => {
    const { host, controller } = await pair();
    const send = controller.channel.send.bind(controller.channel);
    controller.channel.send = (data) => {
      if (typeof data === 'string' && JSON.parse(data).type === 'verified') host.stats.pair = 'pair-2';
      send(data);
    };
    expect(await host.engine.runSuite([file('a.txt', TEXT)])).toBe('invalidMeasure');
    expect(host.engine.state.results).toEqual([]);
  });

  it.each(['controller', 'host'] as const)('clearing readiness mid-transfer stops the test (seen at the %s)', async (who) => {
    const { host, controller } = await pair();
    const send = controller.channel.send.bind(controller.channel);
    let cleared = false;
    controller.channel.send = (data) => {
      send(data);
      if (!cleared && typeof data === 'string' && JSON.parse(data).type === 'ack') {
        cleared = true;
        queueMicrotask(() => controller.engine.setReady(false));
      }
    };
    const result = await host.engine.runSuite([file('a.txt', TEXT)]);
    await until(() => controller.engine.state.closed);
    const expected: Record<string, BenchmarkFailure> = { controller: 'readinessLost', host: 'readinessLost' };
    expect(who === 'host' ? result : controller.engine.state.failure).toBe(expected[who]);
    expect(host.engine.state.results).toEqual([]);
  });

  it('the suite stops when the session stops allowing it', async () => {
    const { host, controller } = await pair();
    const send = controller.channel.send.bind(controller.channel);
    controller.channel.send = (data) => {
      if (typeof data === 'string' && JSON.parse(data).type === 'done') host.allowed.value = false;
      send(data);
    };
    expect(await host.engine.runSuite([file('a.txt', TEXT)])).toBe('unauthorized');
    expect(host.engine.state.results).toEqual([]);
  });
});

describe('waits', () => {
  it('the host waits 120 s for a decision', async () => {
    const r = alone('host');
    r.say({ type: 'benchmark_ready', ready: true });
    const suite = r.me.engine.runSuite([file('a.txt', TEXT)]);
    await until(() => r.said().some((m) => m.type === 'offer'));
    r.clock.advance(DECISION_MS - 1);
    expect(r.me.engine.state.running).toBe(true);
    r.clock.advance(1);
    expect(await suite).toBe('timeout');
  });

  it.each([
    ['an ack', ['decision'], 'frame'],
    ['"verified"', ['decision', 'ack'], 'end'],
    ['"done"', ['decision', 'ack', 'verified'], 'finish'],
  ])('the host waits 30 s for %s', async (_name, answers, waiting) => {
    const r = alone('host');
    r.say({ type: 'benchmark_ready', ready: true });
    const suite = r.me.engine.runSuite([file('a.txt', new Uint8Array(10))]);
    const replies: Record<string, unknown> = { decision: { type: 'decision', accepted: true }, ack: { type: 'ack', count: 1 }, verified: { type: 'verified' } };
    const sent = (what: string) => (what === 'frame' ? r.me.channel.sent.some((m) => typeof m !== 'string') : r.said().some((m) => m.type === what));
    const triggers: Record<string, string> = { decision: 'offer', ack: 'frame', verified: 'end' };
    for (const answer of answers) {
      await until(() => sent(triggers[answer]!));
      r.say(replies[answer]);
    }
    await until(() => sent(waiting));
    r.clock.advance(WAIT_MS - 1);
    expect(r.me.engine.state.closed).toBe(false);
    r.clock.advance(1);
    expect(await suite).toBe('timeout');
  });

  it('the controller waits 30 s for the sender after each step', async () => {
    const r = await receiving('window', TEXT);
    r.say(frameOf(0, TEXT.subarray(0, BENCHMARK_BLOCK)));
    await until(() => r.me.engine.state.progress?.done === BENCHMARK_BLOCK);
    r.clock.advance(WAIT_MS - 1);
    expect(r.me.engine.state.closed).toBe(false);
    r.say(frameOf(0, TEXT.subarray(BENCHMARK_BLOCK, 2 * BENCHMARK_BLOCK)));
    await until(() => r.me.engine.state.progress?.done === 2 * BENCHMARK_BLOCK);
    r.clock.advance(WAIT_MS - 1);
    expect(r.me.engine.state.closed).toBe(false);
    r.clock.advance(1);
    expect(r.me.engine.state.failure).toBe('timeout');
  });
});

describe('control texts', () => {
  it.each([
    ['{"type":"ack","count":-1}', null],
    ['{"type":"ack","count":3}', { type: 'ack', count: 3 }],
    ['{"type":"benchmark_ready","ready":"yes"}', null],
    ['{"type":"decision","accepted":false,"reason":"busy"}', { type: 'decision', accepted: false, reason: 'busy' }],
    ['{"type":"offer","mode":"single","files":[{"name":"a"}]}', null],
    ['[1]', null],
  ])('%s reads as %j', (text, message) => {
    expect(readControl(text)).toEqual(message);
  });
});
