import { describe, expect, it } from 'vitest';
import { DIAGNOSTIC_MAX_BATCH_BYTES, isDiagnosticBatch, isDiagnosticRecord } from '../src';

const base = { origin: 'host_native', atMs: 1, stage: 'applied' };

describe('diagnostic record', () => {
  const cases: [string, unknown, boolean][] = [
    ['the three required fields', base, true],
    ['atMs at the largest safe integer', { ...base, atMs: Number.MAX_SAFE_INTEGER }, true],
    ['atMs past it', { ...base, atMs: Number.MAX_SAFE_INTEGER + 2 }, false],
    ['atMs negative', { ...base, atMs: -1 }, false],
    ['atMs infinite', { ...base, atMs: Infinity }, false],
    ['missing stage', { origin: 'host_js', atMs: 1 }, false],
    ['unknown origin', { ...base, origin: 'server' }, false],
    ['sequence 0', { ...base, sequence: 0 }, false],
    ['sequence 1', { ...base, sequence: 1 }, true],
    ['fractional sequence', { ...base, sequence: 1.5 }, false],
    ['queue depth 256', { ...base, queueDepth: 256 }, true],
    ['queue depth 257', { ...base, queueDepth: 257 }, false],
    ['lease 35000', { ...base, leaseMs: 35000 }, true],
    ['lease 35000.5', { ...base, leaseMs: 35000.5 }, false],
    ['elapsed 120000', { ...base, elapsedMs: 120000 }, true],
    ['frame age NaN', { ...base, frameAgeMs: NaN }, false],
    ['count 1000001', { ...base, count: 1000001 }, false],
    ['code', { ...base, code: 'input_queue_full' }, true],
    ['unknown code', { ...base, code: 'EACCES: permission denied' }, false],
    ['boundary from the controller', { ...base, origin: 'controller_js', inputBoundary: 'viewer', pointerCaptured: true }, true],
    ['boundary from the host', { ...base, inputBoundary: 'viewer' }, false],
    ['pointer capture from the host', { ...base, origin: 'host_js', pointerCaptured: false }, false],
    ['input content', { ...base, text: 'secret' }, false],
    ['boolean as number', { ...base, hidden: 1 }, false],
  ];
  for (const [name, value, expected] of cases) {
    it(`${expected ? 'passes' : 'fails'}: ${name}`, () => expect(isDiagnosticRecord(value)).toBe(expected));
  }
});

describe('diagnostic batch', () => {
  const batch = (records: unknown[], extra: Record<string, unknown> = {}) => ({
    type: 'diagnostic_batch',
    schema: 1,
    firstRecord: 0,
    dropped: 0,
    records,
    ...extra,
  });
  const records = (n: number) => Array.from({ length: n }, (_, i) => ({ ...base, sequence: i + 1 }));

  it('holds 1 to 32 host records', () => {
    expect(isDiagnosticBatch(batch(records(1)))).toBe(true);
    expect(isDiagnosticBatch(batch(records(32)))).toBe(true);
    expect(isDiagnosticBatch(batch(records(33)))).toBe(false);
    expect(isDiagnosticBatch(batch([]))).toBe(false);
    expect(isDiagnosticBatch(batch([{ ...base, origin: 'controller_js' }]))).toBe(false);
    expect(isDiagnosticBatch(batch([{ ...base, stage: 'nope' }]))).toBe(false);
  });

  // 32 valid host records grown field by field, then digit by digit, to exactly `target` bytes.
  function batchOfSize(target: number) {
    const rs = records(32) as Record<string, unknown>[];
    const value = batch(rs);
    const size = () => new TextEncoder().encode(JSON.stringify(value)).length;
    const extras: [string, unknown][] = [
      ['code', 'input_desktop_unavailable'],
      ['eventKind', 'mouse_button_down'],
      ['elapsedMs', 119999.5],
      ['frameAgeMs', 119999.5],
      ['ackAgeMs', 119999.5],
      ['queueDepth', 255.5],
      ['leaseMs', 34999.5],
      ['count', 999999.5],
      ['hidden', false],
      ['minimized', false],
      ['focused', false],
      ['inputAvailable', false],
      ['elevationRequired', false],
    ];
    for (const [key, v] of extras) {
      for (const r of rs) {
        r[key] = v;
        if (size() > target) delete r[key];
      }
    }
    for (const r of rs) {
      while (size() < target && String(r.atMs).length < 16) r.atMs = Number(`${r.atMs}1`);
    }
    return { value, size: size() };
  }

  it('refuses a batch over 8192 bytes of JSON, by one byte', () => {
    const at = batchOfSize(DIAGNOSTIC_MAX_BATCH_BYTES);
    expect(at.size).toBe(DIAGNOSTIC_MAX_BATCH_BYTES);
    expect(isDiagnosticBatch(at.value)).toBe(true);
    const over = batchOfSize(DIAGNOSTIC_MAX_BATCH_BYTES + 1);
    expect(over.size).toBe(DIAGNOSTIC_MAX_BATCH_BYTES + 1);
    expect(isDiagnosticBatch(over.value)).toBe(false);
  });

  it('checks the envelope', () => {
    expect(isDiagnosticBatch(batch(records(1), { schema: 2 }))).toBe(false);
    expect(isDiagnosticBatch(batch(records(1), { dropped: -1 }))).toBe(false);
    expect(isDiagnosticBatch(batch(records(1), { firstRecord: 2 ** 53 }))).toBe(false);
    expect(isDiagnosticBatch(batch(records(1), { extra: 1 }))).toBe(false);
    expect(isDiagnosticBatch({ ...batch(records(1)), type: 'batch' })).toBe(false);
  });
});
