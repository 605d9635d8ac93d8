// Usage counters of the controller's internet sessions: per session, day and route, the
// characters typed, the clicks, and the files and bytes received or sent. Only numbers
// are kept, never text or names. The queue lives in local storage so that it outlives a
// restart or an outage, and goes to the control server in batches carrying each bucket's
// totals, so that sending a bucket twice never counts it twice.

export const USAGE_KEY = 'velto-usage-counters-v1';
export const MAX_RECORDS = 128;
export const MAX_BUCKETS = 144;
export const MAX_STORED_CHARS = 262144;
export const MAX_AGE_MS = 35 * 86400000;
export const TICK_MS = 10000;
export const FLUSH_MS = 30000;
export const REPORT_BUCKETS = 24;

const DAY_MS = 86400000;
const ZONE_MS = 10800000;
const MODIFIERS = new Set([17, 18, 91, 92, 162, 163, 164, 165]);
const ROUTES = new Set(['none', 'direct', 'wss', 'turn']);

export type UsageRoute = 'none' | 'direct' | 'wss' | 'turn';

export interface UsageBucket {
  sessionId: string;
  day: number;
  route: UsageRoute;
  characters: number;
  clicks: number;
  files: number;
  bytes: number;
  sent: boolean;
}

export interface UsageRecord {
  sessionId: string;
  mode: 'internet';
  startedAt: number;
  until: number;
  live: boolean;
  buckets: UsageBucket[];
}

export interface UsageClient {
  request<T = unknown>(path: string, method?: 'POST', body?: unknown): Promise<T>;
}

export interface UsageStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export interface UsageDoors {
  storage: () => UsageStorage | null;
  /** Wall-clock milliseconds. */
  now: () => number;
  setInterval: (run: () => void, ms: number) => unknown;
  clearInterval: (timer: unknown) => void;
}

/** The start of the day of `t` in the fixed zone UTC+03:00. */
export function usageDay(t: number): number {
  return Math.floor((t + ZONE_MS) / DAY_MS) * DAY_MS - ZONE_MS;
}

export function bucketKey(b: Pick<UsageBucket, 'sessionId' | 'day' | 'route'>): string {
  return `${b.sessionId}:${b.day}:${b.route}`;
}

/** Whether a key press counts as a typed character. */
export function countsKey(keyCode: number): boolean {
  return keyCode === 32 || (keyCode >= 48 && keyCode <= 90) || (keyCode >= 96 && keyCode <= 111) || (keyCode >= 186 && keyCode <= 226);
}

export function isModifierKey(keyCode: number): boolean {
  return MODIFIERS.has(keyCode);
}

/** Code points of `text` that are printable: at least U+0020 and not U+007F. */
export function countedCharacters(text: string): number {
  let n = 0;
  for (const ch of text) {
    const cp = ch.codePointAt(0)!;
    if (cp >= 0x20 && cp !== 0x7f) n++;
  }
  return n;
}

const count = (v: unknown): v is number => typeof v === 'number' && Number.isSafeInteger(v) && v >= 0;

function readBucket(v: unknown, sessionId: string): UsageBucket | null {
  if (typeof v !== 'object' || v === null) return null;
  const b = v as Record<string, unknown>;
  if (b.sessionId !== sessionId || !Number.isSafeInteger(b.day) || typeof b.route !== 'string' || !ROUTES.has(b.route)) return null;
  if (!count(b.characters) || !count(b.clicks) || !count(b.files) || !count(b.bytes)) return null;
  return {
    sessionId,
    day: b.day as number,
    route: b.route as UsageRoute,
    characters: b.characters,
    clicks: b.clicks,
    files: b.files,
    bytes: b.bytes,
    sent: b.sent === true,
  };
}

/** The records a stored text holds; anything unreadable gives none. */
export function parseUsageQueue(text: string | null, now: number): UsageRecord[] {
  if (text === null || text.length > MAX_STORED_CHARS) return [];
  let list: unknown;
  try {
    list = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(list)) return [];
  const records: UsageRecord[] = [];
  const seen = new Set<string>();
  for (const v of list) {
    if (typeof v !== 'object' || v === null) continue;
    const r = v as Record<string, unknown>;
    if (typeof r.sessionId !== 'string' || !Array.isArray(r.buckets) || r.buckets.length > MAX_BUCKETS) continue;
    if (typeof r.until !== 'number' || !Number.isFinite(r.until) || r.until < now - MAX_AGE_MS) continue;
    const sessionId = r.sessionId;
    const keys = new Set<string>();
    const buckets: UsageBucket[] = [];
    for (const raw of r.buckets) {
      const b = readBucket(raw, sessionId);
      if (!b || keys.has(bucketKey(b))) continue;
      keys.add(bucketKey(b));
      buckets.push(b);
    }
    if (seen.has(sessionId)) {
      const at = records.findIndex((x) => x.sessionId === sessionId);
      records.splice(at, 1);
    }
    seen.add(sessionId);
    records.push({
      sessionId,
      mode: 'internet',
      startedAt: typeof r.startedAt === 'number' && Number.isFinite(r.startedAt) ? r.startedAt : r.until,
      until: r.until,
      live: false,
      buckets,
    });
  }
  return records.slice(-MAX_RECORDS);
}

/**
 * The stored text of `records`: the last 128, and when that is too long, whole records
 * dropped (those fully sent first, then the oldest, a running session's last) until it fits, so that a large queue
 * never stops every later count from being saved.
 */
export function serializeUsageQueue(records: readonly UsageRecord[]): { text: string; kept: UsageRecord[] } {
  let kept = records.slice(-MAX_RECORDS);
  let text = JSON.stringify(kept);
  while (text.length > MAX_STORED_CHARS && kept.length > 0) {
    const sent = kept.findIndex((r) => !r.live && r.buckets.every((b) => b.sent));
    const idle = kept.findIndex((r) => !r.live);
    const drop = sent >= 0 ? sent : idle >= 0 ? idle : 0;
    kept = [...kept.slice(0, drop), ...kept.slice(drop + 1)];
    text = JSON.stringify(kept);
  }
  return { text, kept };
}

type Sent = Pick<UsageBucket, 'characters' | 'clicks' | 'files' | 'bytes'>;

export class UsageQueue {
  private records: UsageRecord[] | null = null;
  private client: UsageClient | null = null;
  private flushing = false;
  private readonly ticks = new Map<string, unknown>();

  constructor(private readonly doors: UsageDoors) {}

  private load(): UsageRecord[] {
    if (this.records) return this.records;
    let text: string | null = null;
    try {
      text = this.doors.storage()?.getItem(USAGE_KEY) ?? null;
    } catch {
      text = null;
    }
    this.records = parseUsageQueue(text, this.doors.now());
    return this.records;
  }

  /** The queue as it stands (for tests and the fuzz target). */
  snapshot(): readonly UsageRecord[] {
    return this.load();
  }

  save(): void {
    const { text, kept } = serializeUsageQueue(this.load());
    this.records = kept;
    try {
      this.doors.storage()?.setItem(USAGE_KEY, text);
    } catch {
      // Counts wait in memory for the next save.
    }
  }

  private recordOf(sessionId: string): UsageRecord | undefined {
    return this.load().find((r) => r.sessionId === sessionId);
  }

  /** Starts counting a session; the closer stops it. "lan" sessions are never counted. */
  open(session: { id: string; startedAt?: number | null }, mode: 'internet' | 'lan'): () => void {
    if (mode !== 'internet' || typeof session.id !== 'string') return () => undefined;
    const records = this.load();
    const now = this.doors.now();
    let record = this.recordOf(session.id);
    if (!record) {
      record = { sessionId: session.id, mode: 'internet', startedAt: session.startedAt ?? now, until: now, live: true, buckets: [] };
      records.push(record);
      if (records.length > MAX_RECORDS) records.splice(0, records.length - MAX_RECORDS);
    }
    record.live = true;
    const id = session.id;
    const tick = () => {
      const r = this.recordOf(id);
      if (r) r.until = this.doors.now();
      this.save();
      void this.flush();
    };
    const old = this.ticks.get(id);
    if (old !== undefined) this.doors.clearInterval(old);
    this.ticks.set(id, this.doors.setInterval(tick, TICK_MS));
    tick();
    let closed = false;
    return () => {
      if (closed) return;
      closed = true;
      const timer = this.ticks.get(id);
      if (timer !== undefined) this.doors.clearInterval(timer);
      this.ticks.delete(id);
      const r = this.recordOf(id);
      if (r) {
        r.live = false;
        r.until = this.doors.now();
      }
      this.save();
      void this.flush();
    };
  }

  private bucket(sessionId: string, route: UsageRoute): UsageBucket | null {
    const record = this.recordOf(sessionId);
    if (!record) return null;
    const day = usageDay(this.doors.now());
    let b = record.buckets.find((x) => x.day === day && x.route === route);
    if (!b) {
      if (record.buckets.length >= MAX_BUCKETS) return null;
      b = { sessionId, day, route, characters: 0, clicks: 0, files: 0, bytes: 0, sent: false };
      record.buckets.push(b);
    }
    return b;
  }

  /** An input event that reached the host; `shortcut` while a modifier key is held. */
  input(sessionId: string, event: Record<string, unknown> | null | undefined, shortcut: boolean): void {
    if (!event) return;
    let clicks = 0;
    let characters = 0;
    if (event.type === 'mouse_button_down') clicks = 1;
    else if (event.type === 'text_input' && typeof event.text === 'string') characters = countedCharacters(event.text);
    else if (event.type === 'key_down' && !shortcut && typeof event.key_code === 'number' && countsKey(event.key_code)) characters = 1;
    if (clicks === 0 && characters === 0) return;
    const b = this.bucket(sessionId, 'none');
    if (!b) return;
    b.clicks = Math.min(Number.MAX_SAFE_INTEGER, b.clicks + clicks);
    b.characters = Math.min(Number.MAX_SAFE_INTEGER, b.characters + characters);
    b.sent = false;
  }

  /** A verified file transfer of the controller. */
  file(sessionId: string, size: number, route: string): void {
    if (!Number.isSafeInteger(size) || size < 0 || (route !== 'direct' && route !== 'wss' && route !== 'turn')) return;
    const b = this.bucket(sessionId, route);
    if (!b) return;
    b.files = Math.min(Number.MAX_SAFE_INTEGER, b.files + 1);
    b.bytes = Math.min(Number.MAX_SAFE_INTEGER, b.bytes + size);
    b.sent = false;
    this.save();
  }

  /** The login's client reports from now on; the detacher takes it back. */
  transport(client: UsageClient): () => void {
    this.client = client;
    return () => {
      if (this.client === client) this.client = null;
    };
  }

  /** One report attempt of at most 24 unsent buckets. */
  async flush(): Promise<void> {
    const client = this.client;
    if (!client || this.flushing) return;
    const batch: [UsageBucket, Sent][] = [];
    for (const r of this.load()) {
      for (const b of r.buckets) {
        if (b.sent) continue;
        batch.push([b, { characters: b.characters, clicks: b.clicks, files: b.files, bytes: b.bytes }]);
        if (batch.length >= REPORT_BUCKETS) break;
      }
      if (batch.length >= REPORT_BUCKETS) break;
    }
    if (batch.length === 0) return;
    this.flushing = true;
    try {
      const answer = await client.request<{ accepted?: unknown }>('/v2/usage/counters', 'POST', {
        buckets: batch.map(([b, v]) => ({ sessionId: b.sessionId, day: b.day, route: b.route, ...v })),
        lan: [],
      });
      const accepted = new Set(Array.isArray(answer?.accepted) ? answer.accepted.filter((k): k is string => typeof k === 'string') : []);
      for (const [b, v] of batch) {
        if (accepted.has(bucketKey(b)) && b.characters === v.characters && b.clicks === v.clicks && b.files === v.files && b.bytes === v.bytes) {
          b.sent = true;
        }
      }
      this.records = this.load().filter((r) => r.live || r.buckets.some((b) => !b.sent));
      this.save();
    } catch {
      // The buckets wait for the next attempt.
    } finally {
      this.flushing = false;
    }
  }
}

function pageStorage(): UsageStorage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

let pageQueue: UsageQueue | null = null;

function queue(): UsageQueue {
  pageQueue ??= new UsageQueue({
    storage: pageStorage,
    now: () => Date.now(),
    setInterval: (run, ms) => globalThis.setInterval(run, ms),
    clearInterval: (timer) => globalThis.clearInterval(timer as ReturnType<typeof setInterval>),
  });
  return pageQueue;
}

export function openUsage(session: { id: string; startedAt?: number | null }, mode: 'internet' | 'lan'): () => void {
  return queue().open(session, mode);
}

export function countUsageInput(sessionId: string, event: Record<string, unknown> | null | undefined, shortcut: boolean): void {
  queue().input(sessionId, event, shortcut);
}

export function countUsageFile(sessionId: string, size: number, route: string): void {
  queue().file(sessionId, size, route);
}

export function usageTransport(client: UsageClient, _accountId: string): () => void {
  return queue().transport(client);
}

export function flushUsage(): Promise<void> {
  return queue().flush();
}

/** The session runtime's usage door, on the page-wide queue. */
export function pageSessionUsage() {
  const closers = new Map<string, () => void>();
  return {
    begin(sessionId: string, mode: 'lan' | 'internet') {
      closers.get(sessionId)?.();
      closers.set(sessionId, openUsage({ id: sessionId }, mode));
    },
    input(sessionId: string, modifierHeld: boolean, event?: Record<string, unknown>) {
      countUsageInput(sessionId, event, modifierHeld);
    },
    file(sessionId: string, bytes: number, route: string) {
      countUsageFile(sessionId, bytes, route);
    },
    end(sessionId: string) {
      closers.get(sessionId)?.();
      closers.delete(sessionId);
    },
  };
}
