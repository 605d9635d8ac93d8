import { describe, expect, it } from 'vitest';
import { isDiagnosticBatch, type DiagnosticRecord } from '@velto/shared-types';
import {
  SessionDiagnostics,
  controllerInputPipelineDetails,
  validControllerInputDiagnostic,
  validControllerInputPipelineDiagnostic,
  validControllerKeyboardDiagnostic,
  type ControllerInputPipelineDiagnostic,
} from '../../../src/v2/diagnostics/sessionDiagnostics';

const SID = '0b7c2a9e-3f41-4d6a-9c1e-5a8b7d6e4f21';
const utf8 = (v: unknown) => new TextEncoder().encode(JSON.stringify(v)).length;

function collector(origin: 'host_js' | 'controller_js', opts: { fail?: (n: number) => boolean } = {}) {
  let now = 1000;
  const writes: DiagnosticRecord[][] = [];
  const c = new SessionDiagnostics(SID, origin, () => now, async (id, records) => {
    expect(id).toBe(SID);
    writes.push(records);
    if (opts.fail?.(writes.length)) throw new Error('Invalid diagnostic batch');
  });
  return { c, writes, tick: (ms: number) => (now += ms) };
}

const nativeRecord = (i: number): DiagnosticRecord => ({ origin: 'host_native', atMs: i, stage: 'applied', sequence: i + 1 });

describe('queues and the dropped counter', () => {
  it('keeps the newest 256 of 300 records per queue, and the next batch reports every loss', async () => {
    const { c, writes } = collector('host_js');
    for (let i = 1; i <= 300; i++) expect(c.record('queued', { sequence: i, eventKind: 'key_down' })).toBe(true);
    expect(c.queued).toEqual({ local: 256, relay: 256 });
    const batch = c.relayBatch({ records: [], dropped: 0 })!;
    expect(batch).toMatchObject({ type: 'diagnostic_batch', schema: 1, firstRecord: 0, dropped: 88 });
    expect(batch.records[0]!.sequence).toBe(45);
    expect(c.relayBatch({ records: [], dropped: 0 })!.dropped).toBe(0);

    await c.flush();
    const written = writes.flat().map((r) => r.sequence);
    expect(writes.length).toBeLessThanOrEqual(8);
    expect(writes.every((w) => w.length <= 32 && utf8(w) <= 7936)).toBe(true);
    expect(written).toEqual(Array.from({ length: 256 }, (_, i) => i + 45));
    expect(c.queued.local).toBe(0);
  });

  it('adds native losses and failed writes to the counter, saturating at the largest safe integer', async () => {
    const { c } = collector('host_js', { fail: (n) => n === 1 });
    for (let i = 1; i <= 40; i++) c.record('heartbeat', { count: i });
    await c.flush(); // the first slice of 32 fails, the second (8) is written
    expect(c.dropped).toBe(32);
    const batch = c.relayBatch({ records: [nativeRecord(1)], dropped: 5 })!;
    expect(batch.dropped).toBe(37);
    c.relayBatch({ records: [nativeRecord(2)], dropped: Number.MAX_SAFE_INTEGER });
    expect(c.dropped).toBe(0);
    expect(c.relayBatch({ records: [], dropped: Number.MAX_SAFE_INTEGER })).toBeNull();
    expect(c.relayBatch({ records: [], dropped: Number.MAX_SAFE_INTEGER })).toBeNull();
    c.relayBatch({ records: [], dropped: -7 });
    expect(c.dropped).toBe(Number.MAX_SAFE_INTEGER);
    c.record('heartbeat', {});
    const saturated = c.relayBatch({ records: [], dropped: 1 })!;
    expect(saturated.dropped).toBe(Number.MAX_SAFE_INTEGER);
    expect(isDiagnosticBatch(saturated)).toBe(true);
    expect(c.dropped).toBe(0);
  });

  it('joins only valid host-native records into the relay queue', () => {
    const { c } = collector('host_js');
    const batch = c.relayBatch({
      records: [nativeRecord(1), { ...nativeRecord(2), origin: 'host_js' }, { ...nativeRecord(3), inputOperation: 'x' }, 'junk', nativeRecord(4)],
      dropped: 0,
    })!;
    expect(batch.records.map((r) => r.sequence)).toEqual([2, 5]);
    expect(c.relayBatch({ records: 'not a list', dropped: 'x' })).toBeNull();
    expect(c.relayBatch(null)).toBeNull();
  });
});

describe('records', () => {
  it('refuses invalid records: a host record with an input boundary is not queued', () => {
    const host = collector('host_js').c;
    expect(host.record('received', { eventKind: 'key_down', inputBoundary: 'viewer' })).toBe(false);
    expect(host.record('received', { elapsedMs: 120001 })).toBe(false);
    expect(host.record('received', { queueDepth: 257 })).toBe(false);
    expect(host.queued).toEqual({ local: 0, relay: 0 });
    const controller = collector('controller_js').c;
    expect(controller.record('received', { eventKind: 'key_down', inputBoundary: 'viewer', pointerCaptured: true })).toBe(true);
    expect(controller.queued).toEqual({ local: 1, relay: 0 });
  });

  it('samples quick mouse moves to one per 250 ms per stage and boundary', () => {
    const { c, tick } = collector('controller_js');
    const move = (stage: 'send' | 'error', extra: object = {}) => c.record(stage, { eventKind: 'mouse_move', ...extra });
    expect(move('send')).toBe(true);
    expect(move('send')).toBe(false);
    expect(move('send', { inputBoundary: 'viewer' })).toBe(true); // another key
    expect(move('send', { elapsedMs: 250 })).toBe(true); // slow steps always count
    expect(move('error')).toBe(true); // an error without a boundary is never sampled
    expect(move('error')).toBe(true);
    expect(move('error', { inputBoundary: 'transport' })).toBe(true);
    expect(move('error', { inputBoundary: 'transport' })).toBe(false);
    tick(249);
    expect(move('send')).toBe(false);
    tick(1);
    expect(move('send')).toBe(true);
    expect(c.record('send', { eventKind: 'key_down' })).toBe(true);
  });

  it('stamps the clock, never below zero', () => {
    const c = new SessionDiagnostics(SID, 'host_js', () => -5, async () => undefined);
    c.record('grant', { leaseMs: 35000 });
    expect(c.relayBatch({ records: [], dropped: 0 })!.records[0]).toEqual({ origin: 'host_js', atMs: 0, stage: 'grant', leaseMs: 35000 });
  });
});

describe('slices and batches', () => {
  // A record of about 300 bytes: 26 of them pass 7936 bytes.
  const big = (i: number): DiagnosticRecord => ({
    origin: 'host_native',
    atMs: 1_700_000_000_000 + i,
    stage: 'applied',
    sequence: 9_000_000_000_000 + i,
    eventKind: 'mouse_button_down',
    elapsedMs: 119999.123456789,
    frameAgeMs: 119999.123456789,
    ackAgeMs: 119999.123456789,
    queueDepth: 255.123456789,
    leaseMs: 34999.123456789,
    count: 999999.123456789,
    hidden: false,
    minimized: false,
    focused: true,
    inputAvailable: true,
    elevationRequired: false,
    code: 'input_injection_timeout',
  });

  it('cuts a slice past 7936 bytes and continues the count in the next batch', () => {
    const { c } = collector('host_js');
    const records = Array.from({ length: 32 }, (_, i) => big(i));
    expect(utf8(records)).toBeGreaterThan(7936);
    const first = c.relayBatch({ records, dropped: 0 })!;
    expect(first.records.length).toBeLessThan(32);
    expect(utf8(first.records)).toBeLessThanOrEqual(7936);
    expect(utf8([...first.records, records[first.records.length]])).toBeGreaterThan(7936);
    expect(isDiagnosticBatch(first)).toBe(true);
    const second = c.relayBatch({ records: [], dropped: 0 })!;
    expect(second.firstRecord).toBe(first.records.length);
    expect(second.records[0]).toEqual(records[first.records.length]);
    expect(first.records.length + second.records.length).toBe(32);
    expect(c.relayBatch({ records: [], dropped: 0 })).toBeNull();
  });

  it('a flush writes at most min(256, queued) records in at most 8 writes, one flush at a time', async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const writes: number[] = [];
    const c = new SessionDiagnostics(SID, 'controller_js', () => 0, async (_id, records) => {
      writes.push(records.length);
      await gate;
    });
    for (let i = 0; i < 256; i++) c.record('heartbeat', { count: i });
    const first = c.flush();
    await c.flush(); // a second flush while the first writes does nothing
    expect(writes).toEqual([32]);
    for (let i = 0; i < 10; i++) c.record('heartbeat', { count: i });
    release();
    await first;
    expect(writes).toEqual([32, 32, 32, 32, 32, 32, 32, 32]);
    expect(c.queued.local).toBe(10);
  });

  it('a controller takes valid batches into its local queue only; a host takes none', async () => {
    const { c, writes } = collector('controller_js');
    const batch = { type: 'diagnostic_batch', schema: 1, firstRecord: 0, dropped: 3, records: [nativeRecord(1)] };
    expect(c.receive(batch)).toBe(true);
    expect(c.receive({ ...batch, records: [{ origin: 'controller_js', atMs: 0, stage: 'send' }] })).toBe(false);
    expect(c.receive({ ...batch, schema: 2 })).toBe(false);
    expect(c.receive({ ...batch, records: [] })).toBe(false);
    expect(c.queued).toEqual({ local: 1, relay: 0 });
    await c.flush();
    expect(writes).toEqual([[nativeRecord(1)]]);
    expect(collector('host_js').c.receive(batch)).toBe(false);
  });
});

describe('viewer reports', () => {
  const kb = (extra: object) => ({ type: 'keyboard_diagnostic', stage: 'started', focused: true, inputAvailable: true, elapsedMs: 3, ...extra });
  const drag = (extra: object) => ({ type: 'input_diagnostic', stage: 'drag', code: 'gesture_ended', focused: true, inputAvailable: true, elapsedMs: 10, count: 2, ...extra });
  const pipe = (extra: object) => ({ type: 'input_pipeline_diagnostic', boundary: 'main', stage: 'received', code: 'ok', inputAvailable: true, count: 1, ...extra });
  const cases: [string, (v: unknown) => boolean, unknown, boolean][] = [
    ['keyboard started', validControllerKeyboardDiagnostic, kb({}), true],
    ['keyboard inputAvailable without focus', validControllerKeyboardDiagnostic, kb({ focused: false }), false],
    ['keyboard started with a code', validControllerKeyboardDiagnostic, kb({ code: 'ok' }), false],
    ['keyboard applied ok', validControllerKeyboardDiagnostic, kb({ stage: 'applied', code: 'ok' }), true],
    ['keyboard applied without code', validControllerKeyboardDiagnostic, kb({ stage: 'applied' }), false],
    ['keyboard error', validControllerKeyboardDiagnostic, kb({ stage: 'error', code: 'input_injection_failed', inputAvailable: false }), true],
    ['keyboard error while input is available', validControllerKeyboardDiagnostic, kb({ stage: 'error', code: 'input_injection_failed' }), false],
    ['keyboard heartbeat stopped', validControllerKeyboardDiagnostic, kb({ stage: 'heartbeat', code: 'stopped' }), true],
    ['keyboard heartbeat ok', validControllerKeyboardDiagnostic, kb({ stage: 'heartbeat', code: 'ok' }), false],
    ['keyboard elapsed above 120000', validControllerKeyboardDiagnostic, kb({ elapsedMs: 120001 }), false],
    ['keyboard elapsed NaN', validControllerKeyboardDiagnostic, kb({ elapsedMs: NaN }), false],
    ['keyboard extra key', validControllerKeyboardDiagnostic, kb({ key: 'a' }), false],
    ['keyboard missing key', validControllerKeyboardDiagnostic, { type: 'keyboard_diagnostic', stage: 'started', focused: true, elapsedMs: 1 }, false],
    ['drag ended', validControllerInputDiagnostic, drag({}), true],
    ['drag active with input', validControllerInputDiagnostic, drag({ code: 'drag_active' }), false],
    ['drag active without input', validControllerInputDiagnostic, drag({ code: 'drag_active', inputAvailable: false }), true],
    ['drag count fractional', validControllerInputDiagnostic, drag({ count: 1.5 }), false],
    ['drag count above a million', validControllerInputDiagnostic, drag({ count: 1000001 }), false],
    ['drag other stage', validControllerInputDiagnostic, drag({ stage: 'send' }), false],
    ['pipeline main', validControllerInputPipelineDiagnostic, pipe({}), true],
    ['pipeline viewport without capture', validControllerInputPipelineDiagnostic, pipe({ boundary: 'viewport', focused: true }), false],
    ['pipeline viewport', validControllerInputPipelineDiagnostic, pipe({ boundary: 'viewport', focused: true, pointerCaptured: false }), true],
    ['pipeline viewer without focus', validControllerInputPipelineDiagnostic, pipe({ boundary: 'viewer' }), false],
    ['pipeline event kind', validControllerInputPipelineDiagnostic, pipe({ eventKind: 'text' }), true],
    ['pipeline unknown event kind', validControllerInputPipelineDiagnostic, pipe({ eventKind: 'paste' }), false],
    ['pipeline unknown code', validControllerInputPipelineDiagnostic, pipe({ code: 'input_queue_full' }), false],
    ['pipeline missing inputAvailable', validControllerInputPipelineDiagnostic, { type: 'input_pipeline_diagnostic', boundary: 'main', stage: 'send', code: 'ok', count: 1 }, false],
    ['not an object', validControllerInputPipelineDiagnostic, [pipe({})], false],
  ];
  it.each(cases)('%s', (_name, check, value, ok) => {
    expect(check(value)).toBe(ok);
  });

  it('projects a pipeline report onto record fields only', () => {
    const report = pipe({ boundary: 'viewport', focused: true, pointerCaptured: true, eventKind: 'mouse_move' }) as ControllerInputPipelineDiagnostic;
    expect(controllerInputPipelineDetails(report)).toEqual({
      inputBoundary: 'viewport',
      code: 'ok',
      inputAvailable: true,
      count: 1,
      focused: true,
      pointerCaptured: true,
      eventKind: 'mouse_move',
    });
    const c = collector('controller_js').c;
    expect(c.record(report.stage, controllerInputPipelineDetails(report))).toBe(true);
    expect(controllerInputPipelineDetails(pipe({}) as ControllerInputPipelineDiagnostic)).toEqual({ inputBoundary: 'main', code: 'ok', inputAvailable: true, count: 1 });
  });
});
