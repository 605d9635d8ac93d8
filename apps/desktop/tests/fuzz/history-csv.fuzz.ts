// Fuzz target: the history's reading of local storage and its CSV.
//
// The input is taken twice. As the stored history text: reading must never throw and
// must keep only entries whose time, session, event, role and mode are of their sets.
// As rows of cells (lines split at "\n", cells at "|"), and again as the cells of the
// entries read: the CSV must read back, with an RFC 4180 reader, to exactly the cells
// given, each with an apostrophe in front where a spreadsheet would see a formula.
import { AUDIT_KEY, AUDIT_EVENTS, historyCsv, readAudit } from '../../src/v2/diagnostics/audit';

export const name = 'history_csv';

class MemoryStorage {
  private readonly map = new Map<string, string>();
  getItem(key: string): string | null {
    return this.map.get(key) ?? null;
  }
  setItem(key: string, value: string): void {
    this.map.set(key, String(value));
  }
  removeItem(key: string): void {
    this.map.delete(key);
  }
  clear(): void {
    this.map.clear();
  }
}
const store = new MemoryStorage();
if (!(globalThis as { localStorage?: unknown }).localStorage) {
  Object.defineProperty(globalThis, 'localStorage', { value: store, configurable: true });
}

const DECODER = new TextDecoder();

function readCsv(text: string): string[][] {
  const rows: string[][] = [];
  let row: string[] = [];
  let i = 0;
  for (;;) {
    if (text[i] !== '"') throw new Error(`unquoted cell at ${i}`);
    let cell = '';
    i++;
    for (;;) {
      const q = text.indexOf('"', i);
      if (q < 0) throw new Error('unterminated cell');
      cell += text.slice(i, q);
      if (text[q + 1] === '"') {
        cell += '"';
        i = q + 2;
      } else {
        i = q + 1;
        break;
      }
    }
    row.push(cell);
    if (i === text.length) break;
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

const guarded = (cell: string) => /^\s*[=+\-@]/.test(cell) || cell.startsWith('\t') || cell.startsWith('\r');

function roundTrip(rows: string[][]): void {
  const csv = historyCsv(rows);
  if (!csv.startsWith('\uFEFF')) throw new Error('no byte order mark');
  if (rows.length === 0) {
    if (csv !== '\uFEFF') throw new Error('text for no rows');
    return;
  }
  // A row without cells reads back as one empty cell; compare the rows that have some.
  const back = readCsv(csv.slice(1));
  if (back.length !== rows.length) throw new Error(`${rows.length} rows became ${back.length}`);
  rows.forEach((row, r) => {
    const expected = row.length === 0 ? [''] : row.map((c) => (guarded(c) ? "'" + c : c));
    if (JSON.stringify(back[r]) !== JSON.stringify(expected)) throw new Error(`row ${r} reads back as ${JSON.stringify(back[r])}`);
  });
}

export function run(bytes: Uint8Array): void {
  const text = DECODER.decode(bytes);
  store.setItem(AUDIT_KEY, text);
  const entries = readAudit();
  for (const e of entries) {
    if (!Number.isFinite(e.at) || typeof e.sessionId !== 'string' || !AUDIT_EVENTS.includes(e.event)) throw new Error('a malformed entry was read');
    if (e.role !== 'host' && e.role !== 'controller') throw new Error('a role outside its set');
    if (e.files && !e.files.every((f) => typeof f === 'string' && f.length > 0 && f.length <= 255 && !/[/\\]/.test(f))) throw new Error('a file name with a folder');
  }
  for (let i = 1; i < entries.length; i++) if (entries[i - 1]!.at < entries[i]!.at) throw new Error('not newest first');
  roundTrip(text.length ? text.split('\n').map((line) => line.split('|')) : []);
  roundTrip(entries.map((e) => [e.sessionId, e.peerName, e.reason ?? '', ...(e.files ?? [])]));
}

const entry = (extra: object) => JSON.stringify([{ at: 1, sessionId: 's', event: 'started', role: 'host', mode: 'quick', peerId: '', peerName: '', ...extra }]);

export const seeds: Uint8Array[] = [
  '',
  '[]',
  entry({}),
  entry({ files: ['a/b/c.txt', 'C:\\x\\y.pdf', ''], peerName: '=HYPERLINK("x")' }),
  entry({ at: '1', messages: [{ id: 'm', text: 'hi', own: true, at: 1, status: 'delivered' }] }),
  '[{"at":1e400,"sessionId":"s","event":"ended","role":"host","mode":"lan"}]',
  '=1+1|  @x|\tA|a"b\n-5|+x|\r\nplain|',
  '{"at":1}',
].map((s) => new TextEncoder().encode(s));
