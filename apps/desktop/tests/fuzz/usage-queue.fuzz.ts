// The stored usage queue as another version or a damaged profile may have left it: any
// text reads as valid records within the bounds, counting on top of it works, and what
// is saved back fits the limit and reads back as written.
import {
  MAX_BUCKETS,
  MAX_RECORDS,
  MAX_STORED_CHARS,
  USAGE_KEY,
  UsageQueue,
  bucketKey,
  parseUsageQueue,
  type UsageRecord,
} from '../../src/v2/online/usageStatistics';

export const name = 'usage_queue';

const NOW = Date.UTC(2031, 4, 6, 12);
const decoder = new TextDecoder();

const bucket = (sessionId: string, day: number, route: string, n: number, sent = false) => ({
  sessionId,
  day,
  route,
  characters: n,
  clicks: n,
  files: n,
  bytes: n * 1000,
  sent,
});

export const seeds = [
  JSON.stringify([
    { sessionId: 'a', mode: 'internet', startedAt: NOW - 5000, until: NOW, live: true, buckets: [bucket('a', NOW - 32400000, 'none', 3)] },
    { sessionId: 'b', mode: 'internet', startedAt: NOW, until: NOW, live: false, buckets: [bucket('b', NOW - 32400000, 'wss', 1, true), bucket('b', NOW - 32400000, 'turn', 2)] },
  ]),
  JSON.stringify([{ sessionId: 'old', mode: 'internet', startedAt: 0, until: 0, live: true, buckets: [] }]),
  JSON.stringify([{ sessionId: 'dup', until: NOW, buckets: [bucket('dup', 0, 'none', 1), bucket('dup', 0, 'none', 2), bucket('other', 0, 'none', 1)] }]),
  JSON.stringify(Array.from({ length: 130 }, (_, i) => ({ sessionId: `s${i}`, until: NOW, buckets: [bucket(`s${i}`, 0, 'direct', i)] }))),
  '[{"sessionId":"x","until":1e400,"buckets":[{"day":-0,"route":"none","characters":9007199254740993}]}]',
  '{"sessionId":"not a list"}',
];

class Memory {
  readonly items = new Map<string, string>();
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.items.set(key, value);
  }
}

function check(condition: boolean, what: string): void {
  if (!condition) throw new Error(what);
}

function checkRecords(records: readonly UsageRecord[]): void {
  check(records.length <= MAX_RECORDS, 'more than 128 records');
  check(new Set(records.map((r) => r.sessionId)).size === records.length, 'a session has two records');
  for (const r of records) {
    check(typeof r.sessionId === 'string' && r.buckets.length <= MAX_BUCKETS, 'a record out of bounds');
    const keys = new Set(r.buckets.map(bucketKey));
    check(keys.size === r.buckets.length, 'a bucket key twice');
    for (const b of r.buckets) {
      check(b.sessionId === r.sessionId, 'a bucket of another session');
      for (const n of [b.characters, b.clicks, b.files, b.bytes]) check(Number.isSafeInteger(n) && n >= 0, 'a counter out of range');
    }
  }
}

export function run(bytes: Uint8Array): void {
  const text = decoder.decode(bytes);
  const read = parseUsageQueue(text, NOW);
  checkRecords(read);
  check(read.every((r) => !r.live), 'a record read back as live');

  const storage = new Memory();
  storage.items.set(USAGE_KEY, text);
  const queue = new UsageQueue({ storage: () => storage, now: () => NOW, setInterval: () => 0, clearInterval: () => undefined });
  const target = read[0]?.sessionId ?? 'fresh';
  const close = queue.open({ id: target }, 'internet');
  queue.input(target, { type: 'text_input', text: text.slice(0, 40) }, false);
  queue.input(target, { type: 'mouse_button_down' }, false);
  queue.file(target, text.length, 'direct');
  close();
  const saved = storage.items.get(USAGE_KEY);
  check(saved !== undefined && saved.length <= MAX_STORED_CHARS, 'a saved queue over the limit');
  const again = parseUsageQueue(saved!, NOW);
  checkRecords(again);
  // Only a record too large to be stored on its own may go (a session id of many kilobytes).
  // Every bucket repeats the session id; a few hundred characters cover the rest of each.
  const fits = (target.length + 300) * ((read[0]?.buckets.length ?? 0) + 4) < MAX_STORED_CHARS;
  if (fits) check(again.some((r) => r.sessionId === target && r.buckets.some((b) => b.clicks > 0)), 'the new count was not saved');
}
