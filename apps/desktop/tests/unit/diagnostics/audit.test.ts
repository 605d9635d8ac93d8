import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  AUDIT_KEY,
  AUDIT_RETENTION_MS,
  HISTORY_CHANGED_EVENT,
  appendAudit,
  clearAudit,
  clearSessionMessages,
  filterAudit,
  historyCsv,
  readAudit,
  readSessionMessages,
  saveSessionMessages,
  visibleSessionMessages,
  type AuditEntry,
  type AuditSession,
  type ChatMessage,
} from '../../../src/v2/diagnostics/audit';
import { relayCloseReason } from '../../../src/v2/diagnostics/sessionAudit';

// Day bounds are local time: a zone with daylight saving and a distance from UTC.
process.env.TZ = 'America/New_York';

const SELF = 'self-login';
const session = (id: string, extra: Partial<AuditSession> = {}): AuditSession => ({
  id,
  hostLoginId: SELF,
  mode: 'quick',
  hostDevice: { id: 'h'.repeat(64), name: 'desk', ip: '10.0.0.2' },
  controllerDevice: { id: 'c'.repeat(64), name: 'laptop', ip: '10.0.0.9' },
  ...extra,
});
const NOW = new Date(2025, 5, 15, 12, 0, 0).getTime();

beforeEach(() => localStorage.clear());
afterEach(() => vi.restoreAllMocks());

// A small RFC 4180 reader: quoted and bare cells, doubled quotes, CR LF rows.
function readCsv(text: string): string[][] {
  const rows: string[][] = [];
  let row: string[] = [];
  let i = 0;
  const cell = (): string => {
    if (text[i] !== '"') {
      let end = i;
      while (end < text.length && text[end] !== ',' && text[end] !== '\r') end++;
      const bare = text.slice(i, end);
      i = end;
      return bare;
    }
    let out = '';
    i++;
    for (;;) {
      const q = text.indexOf('"', i);
      if (q < 0) throw new Error('unterminated cell');
      out += text.slice(i, q);
      if (text[q + 1] === '"') {
        out += '"';
        i = q + 2;
      } else {
        i = q + 1;
        return out;
      }
    }
  };
  for (;;) {
    row.push(cell());
    if (i >= text.length) break;
    if (text[i] === ',') i++;
    else if (text.startsWith('\r\n', i)) {
      rows.push(row);
      row = [];
      i += 2;
    } else throw new Error(`stray character at ${i}`);
  }
  rows.push(row);
  return rows;
}

describe('appending', () => {
  it.each<[string, () => void, number]>([
    ['"ended" twice', () => {
      appendAudit(session('s1'), SELF, 'ended', 'ended_by_host', {}, NOW);
      appendAudit(session('s1'), SELF, 'ended', 'local_stop', {}, NOW + 5);
    }, 1],
    ['"started" twice', () => {
      appendAudit(session('s1'), SELF, 'started', null, {}, NOW);
      appendAudit(session('s1'), SELF, 'started', null, {}, NOW + 5);
    }, 1],
    ['one file result per transfer', () => {
      appendAudit(session('s1'), SELF, 'file_sent', null, { transferId: 't1' }, NOW);
      appendAudit(session('s1'), SELF, 'file_sent', null, { transferId: 't1' }, NOW + 1);
      appendAudit(session('s1'), SELF, 'file_sent', null, { transferId: 't2' }, NOW + 2);
    }, 2],
  ])('%s', (_name, run, count) => {
    run();
    expect(readAudit()).toHaveLength(count);
  });

  it('keeps base names only, at most 16 of at most 255 characters', () => {
    const files = ['a/b/c.txt', 'C:\\x\\y.pdf', 'folder/', 'plain.md', 'n'.repeat(300), ...Array.from({ length: 20 }, (_, i) => `f${i}`)];
    appendAudit(session('s1'), SELF, 'file_received', null, { files, transferId: 't', direction: 'receive', fileRoute: 'wss' }, NOW);
    const [entry] = readAudit();
    expect(entry!.files!.slice(0, 4)).toEqual(['c.txt', 'y.pdf', 'plain.md', 'n'.repeat(255)]);
    expect(entry!.files).toHaveLength(16);
    expect(entry).toMatchObject({ transferId: 't', direction: 'receive', fileRoute: 'wss' });
  });

  it('names the peer and times from the side this device was on', () => {
    appendAudit(session('s1', { startedAt: NOW - 60000 }), SELF, 'started', null, {}, NOW);
    appendAudit(session('s2', { hostLoginId: 'other' }), SELF, 'started', null, {}, NOW + 1);
    appendAudit(session('s2', { hostLoginId: 'other' }), SELF, 'ended', 'ended_by_host', {}, NOW + 9);
    const byKey = new Map(readAudit().map((e) => [`${e.sessionId}:${e.event}`, e]));
    expect(byKey.get('s1:started')).toMatchObject({ role: 'host', peerName: 'laptop', peerId: 'c'.repeat(64), startedAt: NOW - 60000 });
    expect(byKey.get('s2:started')).toMatchObject({ role: 'controller', peerName: 'desk', startedAt: NOW + 1, hostIp: '10.0.0.2' });
    expect(byKey.get('s2:ended')).toMatchObject({ reason: 'ended_by_host', startedAt: NOW + 1, endedAt: NOW + 9 });
    expect(readAudit().map((e) => e.at)).toEqual([NOW + 9, NOW + 1, NOW]);
  });

  it('prunes entries older than 90 days, keeping a pruned report on the session', () => {
    const base = { role: 'host', mode: 'quick', peerId: '', peerName: '' } as const;
    const old = NOW - AUDIT_RETENTION_MS - 86400000;
    const report = { schema: 1, kind: 'basic', text: 'x', updatedAt: 1 };
    const seeded: AuditEntry[] = [
      { ...base, at: NOW - AUDIT_RETENTION_MS, sessionId: 'kept', event: 'ended' },
      { ...base, at: old, sessionId: 'kept', event: 'started', report },
      { ...base, at: old, sessionId: 'old', event: 'started' },
    ];
    localStorage.setItem(AUDIT_KEY, JSON.stringify(seeded));
    appendAudit(session('new'), SELF, 'started', null, {}, NOW);
    const entries = readAudit();
    expect(entries.map((e) => `${e.sessionId}:${e.event}`)).toEqual(['new:started', 'kept:ended']);
    expect(entries[1]!.report).toMatchObject({ text: 'x' });
  });

  it('keeps the old list when storage is full, and says so', () => {
    appendAudit(session('s1'), SELF, 'started', null, {}, NOW);
    const before = localStorage.getItem(AUDIT_KEY);
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError');
    });
    expect(appendAudit(session('s2'), SELF, 'started', null, {}, NOW)).toBe(false);
    expect(localStorage.getItem(AUDIT_KEY)).toBe(before);
    expect(saveSessionMessages('s1', [{ id: 'm', text: 'hi', own: true, at: NOW, status: 'delivered' }])).toBe(false);
    expect(clearAudit('', '')).toBe(false);
    expect(readAudit()).toHaveLength(1);
  });

  it('tells the views after every save', () => {
    const seen = vi.fn();
    window.addEventListener(HISTORY_CHANGED_EVENT, seen);
    appendAudit(session('s1'), SELF, 'started', null, {}, NOW);
    clearAudit('', '');
    window.removeEventListener(HISTORY_CHANGED_EVENT, seen);
    expect(seen).toHaveBeenCalledTimes(2);
  });
});

describe('reading', () => {
  const good = { at: 1, sessionId: 's', event: 'started', role: 'host', mode: 'lan', peerId: '', peerName: '' };
  it.each<[string, string | null, number]>([
    ['nothing stored', null, 0],
    ['broken JSON', '[{"at":1,', 0],
    ['an object, not a list', '{"at":1}', 0],
    ['a list of junk', '[1,"x",null,[]]', 0],
    ['an unknown event', JSON.stringify([{ ...good, event: 'rebooted' }]), 0],
    ['an unknown mode', JSON.stringify([{ ...good, mode: 'wan' }]), 0],
    ['a text time', JSON.stringify([{ ...good, at: '1' }]), 0],
    ['an infinite time', '[{"at":1e400,"sessionId":"s","event":"started","role":"host","mode":"lan"}]', 0],
    ['one good among bad', JSON.stringify([good, { ...good, role: 'viewer' }]), 1],
  ])('%s', (_name, stored, count) => {
    if (stored !== null) localStorage.setItem(AUDIT_KEY, stored);
    expect(readAudit()).toHaveLength(count);
  });

  it('leaves out optional fields of the wrong kind', () => {
    localStorage.setItem(AUDIT_KEY, JSON.stringify([{ ...good, files: 'a.txt', messages: [{ id: 1 }], report: 'x', startedAt: 'no', peerName: 7 }]));
    const [entry] = readAudit();
    expect(entry).toEqual({ ...good, messages: [] });
  });
});

describe('filtering and clearing', () => {
  const at = (y: number, m: number, d: number, h: number, min: number, s: number, ms: number) => new Date(y, m - 1, d, h, min, s, ms).getTime();
  const entry = (time: number, id = 's'): AuditEntry => ({ at: time, sessionId: id, event: 'started', role: 'host', mode: 'quick', peerId: '', peerName: '' });

  it.each<[string, string, string, number[]]>([
    ['one day, both ends in', '2025-03-09', '2025-03-09', [at(2025, 3, 9, 0, 0, 0, 0), at(2025, 3, 9, 23, 59, 59, 999)]],
    ['open start', '', '2025-03-08', [at(2025, 3, 8, 23, 59, 59, 999), at(2025, 3, 1, 0, 0, 0, 0)]],
    ['open end', '2025-03-10', '', [at(2025, 3, 10, 0, 0, 0, 0)]],
    ['no bounds', '', '', [at(2025, 3, 8, 23, 59, 59, 999), at(2025, 3, 9, 0, 0, 0, 0), at(2025, 3, 9, 23, 59, 59, 999), at(2025, 3, 10, 0, 0, 0, 0), at(2025, 3, 1, 0, 0, 0, 0)]],
  ])('%s', (_name, from, to, expected) => {
    // 2025-03-09 is the day the clocks go forward in New York: 23 hours long.
    const entries = [at(2025, 3, 8, 23, 59, 59, 999), at(2025, 3, 9, 0, 0, 0, 0), at(2025, 3, 9, 23, 59, 59, 999), at(2025, 3, 10, 0, 0, 0, 0), at(2025, 3, 1, 0, 0, 0, 0)].map((t) => entry(t));
    expect(filterAudit(entries, from, to).map((e) => e.at).sort()).toEqual([...expected].sort());
  });

  it('clearing the range holding "started" keeps the report on the remaining entry', () => {
    const day = (d: number) => new Date(2025, 5, d, 10).getTime();
    appendAudit(session('s1'), SELF, 'started', null, {}, day(10));
    appendAudit(session('s1'), SELF, 'file_sent', null, { transferId: 't1', files: ['a.txt'] }, day(10) + 1000);
    appendAudit(session('s1'), SELF, 'ended', null, {}, day(11));
    const stored = JSON.parse(localStorage.getItem(AUDIT_KEY)!) as AuditEntry[];
    const started = stored.find((e) => e.event === 'started')!;
    started.report = { schema: 1, kind: 'basic', text: 'fixed the printer', updatedAt: 5 };
    started.messages = [{ id: 'm1', text: 'hello', own: true, at: day(10) + 5, status: 'delivered' }];
    localStorage.setItem(AUDIT_KEY, JSON.stringify(stored));

    expect(clearAudit('2025-06-10', '2025-06-10', day(12))).toBe(true);
    const left = readAudit();
    expect(left.map((e) => e.event)).toEqual(['ended']);
    expect(left[0]!.report).toMatchObject({ text: 'fixed the printer' });
    expect(readSessionMessages('s1').map((m) => m.id)).toEqual(['m1']);
  });

  it('a cleared session hides its live messages up to the clearing', () => {
    appendAudit(session('s1'), SELF, 'started', null, {}, NOW);
    expect(clearAudit('', '', NOW + 100)).toBe(true);
    expect(readAudit()).toEqual([]);
    const live: ChatMessage[] = [
      { id: 'a', text: 'before', own: false, at: NOW + 100, status: 'received' },
      { id: 'b', text: 'after', own: false, at: NOW + 101, status: 'received' },
    ];
    expect(visibleSessionMessages('s1', live).map((m) => m.id)).toEqual(['b']);
  });
});

describe('conversations', () => {
  const msg = (id: string, at: number, text = 'x', own = true): ChatMessage => ({ id, text, own, at, status: own ? 'delivered' : 'received' });

  it('saves on the "started" entry, drops hidden messages, and clearing hides them for good', () => {
    expect(saveSessionMessages('none', [msg('a', 1)])).toBe(false);
    appendAudit(session('s1'), SELF, 'started', null, {}, NOW);
    appendAudit(session('s1'), SELF, 'ended', null, {}, NOW + 10);
    expect(saveSessionMessages('s1', [msg('a', 1), msg('b', 2, 'y', false)])).toBe(true);
    expect(readAudit().find((e) => e.event === 'started')!.messages!.map((m) => m.id)).toEqual(['a', 'b']);
    expect(clearSessionMessages('s1', [msg('c', 3)])).toBe(true);
    expect(readSessionMessages('s1')).toEqual([]);
    expect(visibleSessionMessages('s1', [msg('a', 1), msg('b', 2, 'y', false), msg('b', 2), msg('c', 3), msg('d', 4)]).map((m) => `${m.own}:${m.id}`)).toEqual([
      'true:b',
      'true:d',
    ]);
  });

  it('keeps the newest messages within 160000 characters per session', () => {
    appendAudit(session('s1'), SELF, 'started', null, {}, NOW);
    const long = Array.from({ length: 50 }, (_, i) => msg(`m${i}`, i, 'z'.repeat(4000)));
    expect(saveSessionMessages('s1', long)).toBe(true);
    const kept = readSessionMessages('s1');
    expect(kept.map((m) => m.id)).toEqual(long.slice(10).map((m) => m.id));
  });
});

describe('CSV', () => {
  it('quotes every cell, guards formulas and reads back with an RFC 4180 reader', () => {
    const rows = [
      ['Controller name / IP', 'Action'],
      ['=1+1', '  @x'],
      ['\tA', 'a"b'],
      ['-5', '+x'],
      ['\rB', 'line\nbreak'],
      ['plain', ''],
      ['a=b', ' ok'],
    ];
    const csv = historyCsv(rows);
    expect(csv.startsWith('\uFEFF"Controller name / IP","Action"\r\n')).toBe(true);
    expect(csv).toContain(`"'=1+1","'  @x"\r\n"'\tA","a""b"`);
    const back = readCsv(csv.slice(1));
    expect(back).toEqual([
      ['Controller name / IP', 'Action'],
      ["'=1+1", "'  @x"],
      ["'\tA", 'a"b'],
      ["'-5", "'+x"],
      ["'\rB", 'line\nbreak'],
      ['plain', ''],
      ['a=b', ' ok'],
    ]);
    expect(historyCsv([])).toBe('\uFEFF');
  });
});

describe('relay close reasons', () => {
  it.each<[number, unknown, string]>([
    [1006, 'session_revoked', 'relay_closed'],
    [1000, undefined, 'relay_closed'],
    [1008, 'session_revoked', 'session_revoked'],
    [1008, 'peer_transport_failed', 'peer_transport_failed'],
    [1008, 'something_else', 'relay_policy_closed'],
    [1008, undefined, 'relay_policy_closed'],
  ])('%i %s', (code, reason, expected) => {
    expect(relayCloseReason(code, reason)).toBe(expected);
  });
});
