// @vitest-environment node
// The usage counters: what counts, the day buckets, the stored queue and its bounds,
// and the reports to the stand-in control server.
import { IDBFactory } from 'fake-indexeddb';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { DeviceKeyStore, IdentityClient } from '../../../src/v2/online/client';
import {
  MAX_STORED_CHARS,
  USAGE_KEY,
  UsageQueue,
  bucketKey,
  parseUsageQueue,
  usageDay,
  type UsageClient,
  type UsageRecord,
  type UsageStorage,
} from '../../../src/v2/online/usageStatistics';
import { manualClock, startControlServer, type ControlServer } from '../../standin/index.mjs';

const DAY = 86400000;
const T0 = Date.UTC(2031, 4, 6, 12, 0, 0);
let server: ControlServer;

beforeAll(async () => {
  server = await startControlServer({ clock: manualClock(T0) });
});
afterAll(() => server.close());
afterEach(() => server.faults.clear());

class Memory implements UsageStorage {
  readonly items = new Map<string, string>();
  writes = 0;
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.writes++;
    this.items.set(key, value);
  }
}

function queueOn(storage: Memory, clock = { t: T0 }) {
  const timers = new Map<number, () => void>();
  let seq = 0;
  const q = new UsageQueue({
    storage: () => storage,
    now: () => clock.t,
    setInterval: (run) => (timers.set(++seq, run), seq),
    clearInterval: (id) => void timers.delete(id as number),
  });
  return { q, clock, tick: () => [...timers.values()].forEach((run) => run()), timers };
}

function guestClient(): UsageClient {
  const auth = server.model.guest({ deviceId: `usage-${Math.random()}`, name: 'Counter' });
  return new IdentityClient(server.origins.primary, auth.token, { deviceKeys: new DeviceKeyStore(() => 'u', () => new IDBFactory()) });
}

const stored = (m: Memory) => JSON.parse(m.items.get(USAGE_KEY) ?? '[]') as UsageRecord[];
const key = { type: 'key_down', key_code: 65 };

describe('counting', () => {
  it('splits days at 21:00 UTC', () => {
    const { q, clock } = queueOn(new Memory(), { t: Date.UTC(2031, 4, 6, 20, 59, 59) });
    q.open({ id: 's1' }, 'internet');
    q.input('s1', key, false);
    clock.t = Date.UTC(2031, 4, 6, 21, 0, 0);
    q.input('s1', key, false);
    const days = q.snapshot()[0]!.buckets.map((b) => b.day);
    expect(days).toEqual([Date.UTC(2031, 4, 5, 21), Date.UTC(2031, 4, 6, 21)]);
    expect(usageDay(Date.UTC(2031, 4, 6, 21))).toBe(Date.UTC(2031, 4, 6, 21));
  });

  it.each([
    ['a letter', key, false, 1, 0],
    ['a letter with Control held', key, true, 0, 0],
    ['the Control key itself', { type: 'key_down', key_code: 17 }, false, 0, 0],
    ['Enter', { type: 'key_down', key_code: 13 }, false, 0, 0],
    ['a key on the number pad', { type: 'key_down', key_code: 105 }, false, 1, 0],
    ['an OEM key', { type: 'key_down', key_code: 226 }, false, 1, 0],
    ['five letters and a tab', { type: 'text_input', text: 'hello\t' }, false, 5, 0],
    ['an astral character', { type: 'text_input', text: '😀' }, false, 1, 0],
    ['a DEL', { type: 'text_input', text: '\u007f' }, false, 0, 0],
    ['a click', { type: 'mouse_button_down', button: 'left' }, false, 0, 1],
    ['a release', { type: 'mouse_button_up', button: 'left' }, false, 0, 0],
    ['a key release', { type: 'key_up', key_code: 65 }, false, 0, 0],
  ])('%s', (_what, event, shortcut, characters, clicks) => {
    const { q } = queueOn(new Memory());
    q.open({ id: 's' }, 'internet');
    q.input('s', event, shortcut);
    const b = q.snapshot()[0]!.buckets[0];
    expect({ characters: b?.characters ?? 0, clicks: b?.clicks ?? 0 }).toEqual({ characters, clicks });
  });

  it('counts nothing for a LAN session or a session without a record, and ignores bad file sizes', () => {
    const m = new Memory();
    const { q } = queueOn(m);
    q.open({ id: 'lan' }, 'lan');
    q.input('lan', key, false);
    q.input('never-opened', key, false);
    expect(q.snapshot()).toEqual([]);
    q.open({ id: 'f' }, 'internet');
    for (const size of [-1, 1.5, Number.NaN, 2 ** 53]) q.file('f', size, 'wss');
    q.file('f', 1000, 'turn');
    q.file('f', 24, 'turn');
    expect(q.snapshot()[0]!.buckets).toEqual([expect.objectContaining({ route: 'turn', files: 2, bytes: 1024, sent: false })]);
  });
});

describe('the stored queue', () => {
  it('after a restart drops records older than 35 days and reads the others as not live', () => {
    const now = T0;
    const text = JSON.stringify([
      { sessionId: 'old', mode: 'internet', startedAt: 1, until: now - 35 * DAY - 1, live: true, buckets: [] },
      { sessionId: 'kept', mode: 'internet', startedAt: 1, until: now - DAY, live: true, buckets: [] },
      { sessionId: 7, buckets: [] },
      { sessionId: 'many', until: now, buckets: Array.from({ length: 145 }, () => ({})) },
    ]);
    expect(parseUsageQueue(text, now).map((r) => [r.sessionId, r.live])).toEqual([['kept', false]]);
    for (const bad of ['{', '{}', 'null', 'x'.repeat(MAX_STORED_CHARS + 1)]) expect(parseUsageQueue(bad, now)).toEqual([]);
  });

  it('keeps saving the newest counts when the queue would grow past the stored limit', () => {
    const m = new Memory();
    const { q, clock } = queueOn(m);
    // Long session ids and many buckets make a queue far over the limit.
    for (let i = 0; i < 128; i++) {
      const id = `${'x'.repeat(200)}-${i}`;
      const close = q.open({ id }, 'internet');
      for (let d = 0; d < 10; d++) {
        clock.t = T0 + d * DAY;
        q.file(id, d, 'wss');
      }
      close();
      clock.t = T0;
    }
    const close = q.open({ id: 'newest' }, 'internet');
    q.input('newest', key, false);
    q.file('newest', 5, 'direct');
    const text = m.items.get(USAGE_KEY)!;
    expect(text.length).toBeLessThanOrEqual(MAX_STORED_CHARS);
    const records = stored(m);
    expect(records.at(-1)!.sessionId).toBe('newest');
    expect(records.at(-1)!.buckets.map((b) => b.route).sort()).toEqual(['direct', 'none']);
    // The oldest went first.
    expect(records[0]!.sessionId).not.toBe(`${'x'.repeat(200)}-0`);
    close();
  });
});

describe('reports', () => {
  it('reports thirty buckets in requests of 24 and 6', async () => {
    const m = new Memory();
    const { q, clock } = queueOn(m);
    q.open({ id: 'r30' }, 'internet');
    for (let d = 0; d < 30; d++) {
      clock.t = T0 + d * DAY;
      q.input('r30', key, false);
    }
    const client = guestClient();
    q.transport(client);
    const before = server.log.entries.length;
    await q.flush();
    await q.flush();
    const sizes = server.log.entries
      .slice(before)
      .filter((e) => e.type === 'request' && e.path === '/v2/usage/counters')
      .map((e) => ((e as { body: { buckets: unknown[]; lan: unknown[] } }).body.buckets.length));
    expect(sizes).toEqual([24, 6]);
    expect(q.snapshot()[0]!.buckets.every((b) => b.sent)).toBe(true);
    await q.flush();
    expect(server.log.entries.slice(before).filter((e) => e.type === 'request' && e.path === '/v2/usage/counters')).toHaveLength(2);
  });

  it('keeps a bucket that grew during the report unsent and reports its larger total next', async () => {
    const m = new Memory();
    const { q } = queueOn(m);
    q.open({ id: 'grow' }, 'internet');
    q.input('grow', { type: 'mouse_button_down' }, false);
    q.transport(guestClient());
    const fault = server.faults.set({ method: 'POST', path: '/v2/usage/counters', hold: true, once: true });
    const flushing = q.flush();
    while (server.faults.heldCount(fault) === 0) await new Promise((r) => setTimeout(r, 5));
    q.input('grow', { type: 'mouse_button_down' }, false);
    server.faults.release(fault);
    await flushing;
    const b = q.snapshot()[0]!.buckets[0]!;
    expect(b.sent).toBe(false);
    await q.flush();
    expect(q.snapshot()[0]!.buckets[0]!.sent).toBe(true);
    expect(server.model.usage.get(bucketKey(b))).toMatchObject({ clicks: 2 });
  });

  it('never doubles the totals when the page reloads during a report', async () => {
    const m = new Memory();
    const first = queueOn(m);
    const close = first.q.open({ id: 'reload' }, 'internet');
    for (let i = 0; i < 3; i++) first.q.input('reload', key, false);
    first.q.save();
    first.q.transport(guestClient());
    const fault = server.faults.set({ method: 'POST', path: '/v2/usage/counters', hold: true, once: true });
    const flushing = first.q.flush();
    while (server.faults.heldCount(fault) === 0) await new Promise((r) => setTimeout(r, 5));
    // The reloaded page reads the same unsent bucket and reports it as well.
    const second = queueOn(m);
    expect(second.q.snapshot()[0]).toMatchObject({ sessionId: 'reload', live: false });
    second.q.transport(guestClient());
    await second.q.flush();
    server.faults.release(fault);
    await flushing;
    const b = second.q.snapshot()[0]?.buckets[0] ?? first.q.snapshot()[0]!.buckets[0]!;
    expect(server.model.usage.get(bucketKey(b))).toMatchObject({ characters: 3 });
    close();
  });

  it('reports the unsent buckets of earlier sessions once a login is available, then forgets them', async () => {
    const m = new Memory();
    const early = queueOn(m);
    early.q.open({ id: 'earlier' }, 'internet')();
    early.q.input('earlier', key, false);
    early.q.save();
    const later = queueOn(m);
    await later.q.flush();
    expect(later.q.snapshot()).toHaveLength(1);
    later.q.transport(guestClient());
    await later.q.flush();
    expect(later.q.snapshot()).toEqual([]);
    expect(stored(m)).toEqual([]);
  });

  it('a failed report changes nothing', async () => {
    const m = new Memory();
    const { q } = queueOn(m);
    q.open({ id: 'fail' }, 'internet');
    q.input('fail', key, false);
    q.transport(guestClient());
    server.faults.set({ method: 'POST', path: '/v2/usage/counters', status: 503, body: { error: 'server_unavailable' }, once: true });
    await q.flush();
    expect(q.snapshot()[0]!.buckets[0]!.sent).toBe(false);
  });
});
