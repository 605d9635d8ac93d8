// The measurement behind the file block figures. It is one self-contained function (no
// imports, no outside variables), so it runs inside a page, passed as its source text,
// against the page's own copy of the module (and in Node just the same).
import type * as FileBlocks from '../../src/v2/files/fileBlocks';

export type FileBlocksModule = Pick<typeof FileBlocks, 'encodeFileBytes' | 'fileBlockLength' | 'packFileBlock' | 'unpackFileBlock'>;

export interface FileBlockFigures {
  /** Milliseconds for pack + unpack of all text blocks (median round). */
  oursMs: number;
  /** Milliseconds for bare deflate + inflate of the same bytes (median round). */
  referenceMs: number;
  /** Share of the text blocks that travelled compressed. */
  compressed: number;
  encodeMbS: number;
  /** Null where the engine has no built-in base64 conversions. */
  builtinMbS: number | null;
}

/** A built-in base64 codec to compare with; by default the engine's `toBase64` / `fromBase64`. */
export interface Base64Codec {
  encode: (bytes: Uint8Array) => string;
  decode: (text: string) => Uint8Array;
}

export async function measureFileBlocks(blocks: FileBlocksModule, rounds = 5, codec?: Base64Codec): Promise<FileBlockFigures> {
  const BLOCK = 65536;
  const COUNT = 256;
  let seed = 0x2545f491;
  const next = () => {
    seed ^= seed << 13;
    seed >>>= 0;
    seed ^= seed >>> 17;
    seed ^= seed << 5;
    seed >>>= 0;
    return seed;
  };
  // Text blocks: words of a small vocabulary in varying order, like logs or documents.
  const words = 'the of and to in is was for on that with as by at from this file session host controller screen transfer block data report line time value error ok'.split(' ');
  const encoder = new TextEncoder();
  const texts: Uint8Array[] = [];
  for (let b = 0; b < COUNT; b++) {
    const parts: string[] = [];
    let length = 0;
    while (length < BLOCK) {
      const word = words[next() % words.length] as string;
      const piece = next() % 11 === 0 ? `${word} ${next() % 100000}\n` : `${word} `;
      parts.push(piece);
      length += piece.length;
    }
    texts.push(encoder.encode(parts.join('')).slice(0, BLOCK));
  }
  const randoms: Uint8Array[] = [];
  for (let b = 0; b < COUNT; b++) {
    const bytes = new Uint8Array(BLOCK);
    for (let i = 0; i < BLOCK; i += 4) {
      const v = next();
      bytes[i] = v;
      bytes[i + 1] = v >>> 8;
      bytes[i + 2] = v >>> 16;
      bytes[i + 3] = v >>> 24;
    }
    randoms.push(bytes);
  }

  async function drain(readable: ReadableStream<Uint8Array>): Promise<Uint8Array> {
    const reader = readable.getReader();
    const parts: Uint8Array[] = [];
    let total = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      parts.push(value);
      total += value.length;
    }
    const out = new Uint8Array(total);
    let at = 0;
    for (const part of parts) {
      out.set(part, at);
      at += part.length;
    }
    return out;
  }
  async function through(stream: CompressionStream | DecompressionStream, bytes: Uint8Array): Promise<Uint8Array> {
    const writer = stream.writable.getWriter();
    writer.write(bytes as Uint8Array<ArrayBuffer>).catch(() => {});
    writer.close().catch(() => {});
    return drain(stream.readable as ReadableStream<Uint8Array>);
  }
  const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)] as number;

  const datas = texts.map((bytes) => blocks.encodeFileBytes(bytes));
  let compressed = 0;
  const ours: number[] = [];
  const reference: number[] = [];
  let sink = 0;
  // One warm-up round, then alternating measured rounds of both sides.
  for (let round = 0; round <= rounds; round++) {
    let t = performance.now();
    compressed = 0;
    for (let b = 0; b < COUNT; b++) {
      const packed = await blocks.packFileBlock('notes.txt', datas[b] as string, BLOCK);
      if (packed.encoding !== undefined) compressed++;
      const data = await blocks.unpackFileBlock(packed, BLOCK);
      sink += data.length;
    }
    if (round > 0) ours.push(performance.now() - t);

    t = performance.now();
    for (let b = 0; b < COUNT; b++) {
      const deflated = await through(new CompressionStream('deflate'), texts[b] as Uint8Array);
      const inflated = await through(new DecompressionStream('deflate'), deflated);
      sink += inflated.length;
    }
    if (round > 0) reference.push(performance.now() - t);
  }

  const encodeTimes: number[] = [];
  const builtinTimes: number[] = [];
  type Builtin = Uint8Array & { toBase64?: () => string };
  const fromBase64 = (Uint8Array as unknown as { fromBase64?: (text: string) => Uint8Array }).fromBase64;
  const builtin: Base64Codec | null =
    codec ??
    (typeof (Uint8Array.prototype as Builtin).toBase64 === 'function' && typeof fromBase64 === 'function'
      ? { encode: (bytes) => (bytes as Builtin).toBase64!(), decode: (text) => fromBase64(text) }
      : null);
  for (let round = 0; round <= rounds; round++) {
    let t = performance.now();
    for (const bytes of randoms) {
      const data = blocks.encodeFileBytes(bytes);
      sink += blocks.fileBlockLength({ data });
    }
    if (round > 0) encodeTimes.push(performance.now() - t);
    if (builtin !== null) {
      t = performance.now();
      for (const bytes of randoms) sink += builtin.decode(builtin.encode(bytes)).length;
      if (round > 0) builtinTimes.push(performance.now() - t);
    }
  }
  if (sink === 0) throw new Error('nothing measured');
  const megabytes = (COUNT * BLOCK) / 1e6;
  return {
    oursMs: median(ours),
    referenceMs: median(reference),
    compressed: compressed / COUNT,
    encodeMbS: megabytes / (median(encodeTimes) / 1000),
    builtinMbS: builtin !== null ? megabytes / (median(builtinTimes) / 1000) : null,
  };
}
