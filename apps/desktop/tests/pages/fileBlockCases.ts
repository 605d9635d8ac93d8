// The file-block cases of the lab page, shared by the Chromium and WebKitGTK tests: each
// function runs inside the page (it is handed over as its source text, so it names
// nothing from outside itself) against window.lab.fileBlocks and the page's own streams.
import { expect } from 'vitest';
import type * as FileBlocks from '../../src/v2/files/fileBlocks';

export type Lab = { ready?: boolean; fileBlocks: typeof FileBlocks };

export interface Outcome {
  builtinBase64: boolean;
  rows: { what: string; bytes: number; sent: string; back: boolean }[];
  bomb: { error: string; read: number; last: number; cancelled: boolean; locked: boolean };
  short: string;
}

// Runs in the page: every case against window.lab.fileBlocks and the page's own streams.
export async function runCases(): Promise<Outcome> {
  const { encodeFileBytes, fileBlockLength, packFileBlock, unpackFileBlock, INTERNET_FILE_BLOCK } = (window as unknown as { lab: Lab }).lab
    .fileBlocks;
  const latin1 = (bytes: Uint8Array) => {
    let s = '';
    for (let i = 0; i < bytes.length; i += 4096) s += String.fromCharCode(...bytes.subarray(i, i + 4096));
    return btoa(s);
  };
  const text = (n: number) => new TextEncoder().encode('Satır: the quick brown fox, ğüşiöç; '.repeat(Math.ceil(n / 30))).slice(0, n);
  const random = (n: number) => {
    const out = new Uint8Array(n);
    for (let i = 0; i < n; i += 65536) crypto.getRandomValues(out.subarray(i, Math.min(n, i + 65536)));
    return out;
  };
  async function through(stream: CompressionStream, bytes: Uint8Array): Promise<Uint8Array> {
    return new Uint8Array(await new Response(new Blob([bytes as Uint8Array<ArrayBuffer>]).stream().pipeThrough(stream)).arrayBuffer());
  }

  const cases: [string, string, Uint8Array][] = [
    ['text', 'notes.txt', text(INTERNET_FILE_BLOCK)],
    ['text, 5000 bytes', 'notes.txt', text(5000)],
    ['random', 'data.bin', random(INTERNET_FILE_BLOCK)],
    ['text of a .JPG', 'IMG_0001.JPG', text(INTERNET_FILE_BLOCK)],
    ['text, 3000 bytes', 'notes.txt', text(3000)],
  ];
  const rows: Outcome['rows'] = [];
  for (const [what, name, bytes] of cases) {
    const data = encodeFileBytes(bytes);
    if (data !== latin1(bytes)) throw new Error(`${what}: base64 differs from btoa`);
    const block = await packFileBlock(name, data, bytes.length);
    if (fileBlockLength(block) !== bytes.length) throw new Error(`${what}: the block check refuses the packed block`);
    const back = (await unpackFileBlock(block, bytes.length)) === data;
    rows.push({ what, bytes: bytes.length, sent: block.encoding ?? 'plain', back });
  }

  // A 4 MiB zero bomb, deflated by the page itself, declared as one online block; the
  // page's inflater is watched to see where reading stopped.
  const bomb = await through(new CompressionStream('deflate'), new Uint8Array(4 * 1024 * 1024));
  const Real = DecompressionStream;
  const seen = { chunks: [] as number[], cancelled: false, readable: null as ReadableStream | null };
  class Watched {
    readonly writable: WritableStream<BufferSource>;
    readonly readable: ReadableStream<Uint8Array>;
    constructor(format: CompressionFormat) {
      const inner = new Real(format);
      this.writable = inner.writable;
      const reader = inner.readable.getReader();
      this.readable = new ReadableStream<Uint8Array>(
        {
          async pull(controller) {
            const { done, value } = await reader.read();
            if (done) controller.close();
            else {
              seen.chunks.push(value.length);
              controller.enqueue(value);
            }
          },
          cancel(reason) {
            seen.cancelled = true;
            return reader.cancel(reason);
          },
        },
        { highWaterMark: 0 },
      );
      seen.readable = this.readable;
    }
  }
  (window as unknown as { DecompressionStream: unknown }).DecompressionStream = Watched;
  let error = '';
  try {
    await unpackFileBlock({ data: encodeFileBytes(bomb), encoding: 'deflate', originalLength: INTERNET_FILE_BLOCK }, INTERNET_FILE_BLOCK);
  } catch (e) {
    error = (e as Error).message;
  }
  (window as unknown as { DecompressionStream: unknown }).DecompressionStream = Real;
  const read = seen.chunks.reduce((a, b) => a + b, 0);

  // One byte short of the declared length.
  let short = '';
  const shortBlock = await through(new CompressionStream('deflate'), text(8191));
  await unpackFileBlock({ data: encodeFileBytes(shortBlock), encoding: 'deflate', originalLength: 8192 }, 8192).catch(
    (e: Error) => (short = e.message),
  );

  return {
    builtinBase64: typeof (Uint8Array.prototype as { toBase64?: unknown }).toBase64 === 'function',
    rows,
    bomb: { error, read, last: seen.chunks.at(-1) ?? 0, cancelled: seen.cancelled, locked: seen.readable?.locked ?? true },
    short,
  };
}

// Shows the outcome on the page for the screenshot.
export function showOutcome(outcome: Outcome): void {
  const table = document.createElement('table');
  table.setAttribute('aria-label', 'file blocks');
  const row = (cells: string[], head = false) => {
    const tr = document.createElement('tr');
    for (const c of cells) {
      const td = document.createElement(head ? 'th' : 'td');
      td.textContent = c;
      tr.append(td);
    }
    table.append(tr);
  };
  row(['block', 'bytes', 'sent', 'round trip'], true);
  for (const r of outcome.rows) row([r.what, String(r.bytes), r.sent, r.back ? 'ok' : 'FAILED']);
  row(['4 MiB zero bomb', String(outcome.bomb.read), outcome.bomb.error, outcome.bomb.locked ? 'reader held' : 'reader released']);
  row(['one byte short', '8191', outcome.short, '']);
  document.getElementById('lab')?.append(table);
}

// What every engine must answer: text packed and back, random bytes and a .JPG sent
// plain, the zero bomb cut off at the first chunk past its block and its reader let go.
export function checkOutcome(outcome: Outcome): void {
  expect(outcome.builtinBase64).toBe(true);
  expect(outcome.rows).toEqual([
    { what: 'text', bytes: 65536, sent: 'deflate', back: true },
    { what: 'text, 5000 bytes', bytes: 5000, sent: 'deflate', back: true },
    { what: 'random', bytes: 65536, sent: 'plain', back: true },
    { what: 'text of a .JPG', bytes: 65536, sent: 'plain', back: true },
    { what: 'text, 3000 bytes', bytes: 3000, sent: 'plain', back: true },
  ]);
  expect(outcome.bomb.error).toBe('file_block_size');
  expect(outcome.bomb.read).toBeGreaterThan(65536);
  // Reading stopped at the first chunk that carried the output past the block.
  expect(outcome.bomb.read - outcome.bomb.last).toBeLessThanOrEqual(65536);
  expect(outcome.bomb.cancelled).toBe(true);
  expect(outcome.bomb.locked).toBe(false);
  expect(outcome.short).toBe('file_block_size');
}
