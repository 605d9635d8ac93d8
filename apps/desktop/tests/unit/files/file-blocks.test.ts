// @vitest-environment node
import { afterEach, describe, expect, it, vi } from 'vitest';
import { deflateSync, inflateSync } from 'node:zlib';
import { randomBytes } from 'node:crypto';
import {
  DIRECT_FILE_BLOCK,
  INTERNET_FILE_BLOCK,
  decodeFileBytes,
  encodeFileBytes,
  fileBlockLength,
  packFileBlock,
  unpackFileBlock,
} from '../../../src/v2/files/fileBlocks';

const b64 = (bytes: Uint8Array) => Buffer.from(bytes).toString('base64');
const text = (n: number) => new TextEncoder().encode('The quick brown fox jumps over the lazy dog. '.repeat(Math.ceil(n / 45))).slice(0, n);

describe('base64', () => {
  it('encodes and decodes every tail length like the standard codec', () => {
    for (const n of [0, 1, 2, 3, 4, 5, 6, 7, 100, 1001, INTERNET_FILE_BLOCK, DIRECT_FILE_BLOCK + 2]) {
      const bytes = randomBytes(n);
      const encoded = encodeFileBytes(bytes);
      expect(encoded).toBe(b64(bytes));
      expect(Buffer.from(decodeFileBytes(encoded)).equals(bytes)).toBe(true);
    }
  });

  it('encodes a view into a larger buffer from its own offset', () => {
    const whole = randomBytes(64);
    expect(encodeFileBytes(whole.subarray(7, 40))).toBe(b64(whole.subarray(7, 40)));
  });

  it('refuses text that is not padded base64', () => {
    for (const bad of ['A', 'AAA', 'AA=A', 'A===', 'AA-A', 'AAA\u00e9']) expect(() => decodeFileBytes(bad)).toThrow();
  });
});

describe('block lengths', () => {
  type Row = [what: string, payload: unknown, maximum: number | undefined, length: number];
  const deflated = (data: string, originalLength: number) => ({ data, encoding: 'deflate', originalLength });
  const some = 'A'.repeat(100);
  const rows: Row[] = [
    ['65,536 bytes in 87,384 characters', { data: encodeFileBytes(randomBytes(65536)) }, undefined, 65536],
    ['65,537 bytes', { data: encodeFileBytes(randomBytes(65537)) }, undefined, 0],
    ['87,388 characters of padding-shortened 65,536 bytes', { data: 'A'.repeat(87384) + 'AA==' }, undefined, 0],
    ['131,072 bytes with the direct maximum', { data: encodeFileBytes(randomBytes(131072)) }, DIRECT_FILE_BLOCK, 131072],
    ['131,073 bytes with the direct maximum', { data: encodeFileBytes(randomBytes(131073)) }, DIRECT_FILE_BLOCK, 0],
    ['padding in the middle', { data: 'AA==AAAA' }, undefined, 0],
    ['three padding characters', { data: 'AAAA====' }, undefined, 0],
    ['padding that leaves the length short of 4', { data: 'AAA==' }, undefined, 0],
    ['padding alone', { data: '====' }, undefined, 0],
    // 19,000 bytes are exactly 95 % of 20,000; 25,332 characters hold 18,999 bytes.
    ['a compressed size 1 byte under 95 %', deflated('A'.repeat(25332), 20000), undefined, 20000],
    ['a compressed size of exactly 95 %', deflated('A'.repeat(25332) + 'AA==', 20000), undefined, 20000],
    ['a compressed size 1 byte over 95 %', deflated('A'.repeat(25332) + 'AAA=', 20000), undefined, 0],
    ['an original length of 4095', deflated(some, 4095), undefined, 0],
    ['an original length of 4096', deflated(some, 4096), undefined, 4096],
    ['a fractional original length', deflated(some, 4096.5), undefined, 0],
    ['an encoding without an original length', { data: 'AAAA', encoding: 'deflate' }, undefined, 0],
  ];
  for (const [what, payload, maximum, length] of rows) {
    it(`${what} → ${length}`, () => expect(fileBlockLength(payload, maximum)).toBe(length));
  }
});

// A stand-in for the platform's inflater that records what its reader handed out, so a
// test can see where reading stopped and whether the reader was let go.
function watchInflater() {
  const Real = globalThis.DecompressionStream;
  const seen = { chunks: [] as number[], readable: null as ReadableStream | null, cancelled: false };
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
  vi.stubGlobal('DecompressionStream', Watched);
  return seen;
}

describe('compression', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('deflates a text block into a zlib stream that passes the block check and inflates back', async () => {
    const bytes = text(INTERNET_FILE_BLOCK);
    const block = await packFileBlock('notes.txt', encodeFileBytes(bytes), bytes.length);
    expect(block.encoding).toBe('deflate');
    expect(block.originalLength).toBe(INTERNET_FILE_BLOCK);
    expect(fileBlockLength(block)).toBe(INTERNET_FILE_BLOCK);
    const packed = Buffer.from(block.data, 'base64');
    expect(inflateSync(packed).equals(Buffer.from(bytes))).toBe(true);
    expect(await unpackFileBlock(block, INTERNET_FILE_BLOCK)).toBe(b64(bytes));
  });

  type Row = [what: string, name: string, bytes: Uint8Array];
  const unchanged: Row[] = [
    ['a block of 3,000 bytes', 'notes.txt', text(3000)],
    ['a block of a .JPG file', 'Photo.JPG', text(65536)],
    ['a block of a .tar.Gz file', 'backup.tar.Gz', text(65536)],
    ['a block that does not shrink by 5 %', 'random.bin', randomBytes(65536)],
    ['a binary-sized block', 'notes.txt', text(DIRECT_FILE_BLOCK)],
  ];
  for (const [what, name, bytes] of unchanged) {
    it(`leaves ${what} unchanged`, async () => {
      const data = encodeFileBytes(bytes);
      expect(await packFileBlock(name, data, bytes.length)).toEqual({ data });
    });
  }

  it('leaves a block unchanged on a platform without a compressor', async () => {
    vi.stubGlobal('CompressionStream', undefined);
    vi.resetModules();
    const fresh = await import('../../../src/v2/files/fileBlocks');
    const data = encodeFileBytes(text(8192));
    expect(await fresh.packFileBlock('notes.txt', data, 8192)).toEqual({ data });
  });

  it('answers a plain block as it is', async () => {
    expect(await unpackFileBlock({ data: 'AAAA' }, 3)).toBe('AAAA');
  });

  type Bad = [what: string, packed: Uint8Array, length: number];
  const bad: Bad[] = [
    ['one byte short', deflateSync(text(8191)), 8192],
    ['one byte long', deflateSync(text(8193)), 8192],
    ['a raw deflate stream', new Uint8Array(Buffer.from(deflateSync(text(8192)).subarray(2))), 8192],
    ['a cut-off stream', deflateSync(text(8192)).subarray(0, 40), 8192],
    ['a length past the online block', deflateSync(text(65537)), 65537],
  ];
  for (const [what, packed, length] of bad) {
    it(`fails a stream ${what} with "file_block_size" and lets the reader go`, async () => {
      const seen = watchInflater();
      const block = { data: b64(packed), encoding: 'deflate' as const, originalLength: length };
      await expect(unpackFileBlock(block, length)).rejects.toThrow('file_block_size');
      expect(seen.readable?.locked ?? false).toBe(false);
    });
  }

  it('stops inflating a 4 MiB zero bomb at the first output past the length', async () => {
    const bomb = deflateSync(new Uint8Array(4 * 1024 * 1024), { level: 9 });
    const block = { data: b64(bomb), encoding: 'deflate' as const, originalLength: INTERNET_FILE_BLOCK };
    expect(fileBlockLength(block)).toBe(INTERNET_FILE_BLOCK);
    const seen = watchInflater();
    await expect(unpackFileBlock(block, INTERNET_FILE_BLOCK)).rejects.toThrow('file_block_size');
    const read = seen.chunks.reduce((a, b) => a + b, 0);
    const last = seen.chunks.at(-1) ?? 0;
    expect(read).toBeGreaterThan(INTERNET_FILE_BLOCK);
    // Everything before the last chunk read fitted; the last one carried it past the length.
    expect(read - last).toBeLessThanOrEqual(INTERNET_FILE_BLOCK);
    expect(seen.cancelled).toBe(true);
    expect(seen.readable?.locked).toBe(false);
  });

  it('lets the reader go after a block that inflates exactly', async () => {
    const seen = watchInflater();
    const bytes = text(8192);
    await expect(unpackFileBlock({ data: b64(deflateSync(bytes)), encoding: 'deflate' }, 8192)).resolves.toBe(b64(bytes));
    expect(seen.readable?.locked).toBe(false);
  });
});
