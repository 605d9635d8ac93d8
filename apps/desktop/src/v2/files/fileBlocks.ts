// Block sizes, windows and the block encoding of the session file transfer. A block
// travels as base64 text, optionally deflated; the receiving side measures it before it
// writes anything, so a peer can never make it buffer more than one block's worth of
// bytes, and it inflates a compressed block into exactly the declared length, never more.
import { isBoundedBase64 } from '../session/sessionMessages';

/** Block size of online routes without binary blocks; also the only size a compressed block may declare. */
export const INTERNET_FILE_BLOCK = 65536;
/** Unacknowledged blocks allowed on a peer-to-peer file route. */
export const FILE_BLOCK_WINDOW = 16;
/** Block size of binary blocks on the direct file route. */
export const DIRECT_FILE_BLOCK = 131072;
/** Unacknowledged binary blocks allowed. */
export const DIRECT_FILE_WINDOW = 128;
/** Most bytes buffered on the direct file channel before a binary block may be queued. */
export const DIRECT_FILE_BUFFER = 262144;
/** Largest binary frame: a block, its 32-byte header, a count byte and three sealed records of 10 + 38 bytes each. */
export const DIRECT_FILE_MESSAGE = 131249;
/** Blocks shorter than this are never compressed; also the smallest length a compressed block may declare. */
export const FILE_COMPRESSION_FLOOR = 4096;
/** A compressed block is sent only when it is at most this share of the uncompressed block. */
export const FILE_COMPRESSION_GAIN = 0.95;

/** A block as a "file_chunk" message carries it. */
export interface FileBlock {
  data: string;
  encoding?: 'deflate';
  originalLength?: number;
}

/**
 * The uncompressed length of a "file_chunk" block, or 0 when the block is invalid: its
 * `data` must be padded base64 of 1..`maximum` bytes; a compressed block ("deflate",
 * `originalLength`) must be an online-sized block of at least 4096 bytes that
 * compressed to at most 95 % of it. Never throws.
 */
export function fileBlockLength(payload: unknown, maximum: number = INTERNET_FILE_BLOCK): number {
  try {
    return blockLength(payload, maximum);
  } catch {
    return 0;
  }
}

function blockLength(payload: unknown, maximum: number): number {
  if (typeof payload !== 'object' || payload === null || Array.isArray(payload)) return 0;
  if (!Number.isSafeInteger(maximum) || maximum < 1) return 0;
  const block = payload as Record<string, unknown>;
  const data = block.data;
  if (!isBoundedBase64(data, Math.ceil(maximum / 3) * 4) || data.length % 4 !== 0) return 0;
  const padding = data.endsWith('==') ? 2 : data.endsWith('=') ? 1 : 0;
  const decoded = (data.length / 4) * 3 - padding;
  if (decoded < 1 || decoded > maximum) return 0;
  const hasEncoding = Object.hasOwn(block, 'encoding');
  const hasOriginal = Object.hasOwn(block, 'originalLength');
  if (!hasEncoding && !hasOriginal) return decoded;
  const original = block.originalLength;
  if (block.encoding !== 'deflate') return 0;
  if (typeof original !== 'number' || !Number.isSafeInteger(original)) return 0;
  if (original < FILE_COMPRESSION_FLOOR || original > INTERNET_FILE_BLOCK) return 0;
  // At most 95 % of the declared length, compared in integers.
  if (decoded * 20 > original * 19) return 0;
  return original;
}

// ---------------------------------------------------------------------------------
// Base64. The engines the front end runs in (the web view's JavaScriptCore, Chromium)
// have the built-in conversions; the fallback covers older engines and Node, in steps
// that never spread a whole block into one call.

type Base64Bytes = Uint8Array & { toBase64?: () => string };
type Base64Constructor = { fromBase64?: (text: string) => Uint8Array<ArrayBuffer> };

const builtinToBase64 = typeof (Uint8Array.prototype as Base64Bytes).toBase64 === 'function';
const builtinFromBase64 = typeof (Uint8Array as unknown as Base64Constructor).fromBase64 === 'function';

const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const ENCODE_PAIR = new Uint16Array(4096);
for (let i = 0; i < 4096; i++) {
  // Two output characters for 12 input bits, low byte first so a little-endian view writes them in order.
  ENCODE_PAIR[i] = ALPHABET.charCodeAt(i >>> 6) | (ALPHABET.charCodeAt(i & 63) << 8);
}
const LITTLE_ENDIAN = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;
const DECODE = new Int16Array(256).fill(-1);
for (let i = 0; i < 64; i++) DECODE[ALPHABET.charCodeAt(i)] = i;
const ASCII = new TextDecoder('latin1');
const ASCII_ENCODER = new TextEncoder();
const EQUALS = 61;

function fallbackToBase64(bytes: Uint8Array): string {
  const n = bytes.length;
  const out = new Uint8Array(Math.ceil(n / 3) * 4);
  const pairs = LITTLE_ENDIAN && out.byteOffset % 2 === 0 ? new Uint16Array(out.buffer, 0, out.length / 2) : null;
  let i = 0;
  let o = 0;
  const whole = n - (n % 3);
  if (pairs !== null) {
    let p = 0;
    for (; i < whole; i += 3) {
      const v = ((bytes[i] as number) << 16) | ((bytes[i + 1] as number) << 8) | (bytes[i + 2] as number);
      pairs[p++] = ENCODE_PAIR[v >>> 12] as number;
      pairs[p++] = ENCODE_PAIR[v & 4095] as number;
    }
    o = p * 2;
  } else {
    for (; i < whole; i += 3) {
      const v = ((bytes[i] as number) << 16) | ((bytes[i + 1] as number) << 8) | (bytes[i + 2] as number);
      out[o++] = ALPHABET.charCodeAt(v >>> 18);
      out[o++] = ALPHABET.charCodeAt((v >>> 12) & 63);
      out[o++] = ALPHABET.charCodeAt((v >>> 6) & 63);
      out[o++] = ALPHABET.charCodeAt(v & 63);
    }
  }
  const rest = n - whole;
  if (rest > 0) {
    const v = ((bytes[i] as number) << 16) | (rest === 2 ? (bytes[i + 1] as number) << 8 : 0);
    out[o++] = ALPHABET.charCodeAt(v >>> 18);
    out[o++] = ALPHABET.charCodeAt((v >>> 12) & 63);
    out[o++] = rest === 2 ? ALPHABET.charCodeAt((v >>> 6) & 63) : EQUALS;
    out[o++] = EQUALS;
  }
  return ASCII.decode(out);
}

function fallbackFromBase64(text: string): Uint8Array<ArrayBuffer> {
  if (text.length % 4 !== 0) throw new SyntaxError('base64 length');
  const chars = ASCII_ENCODER.encode(text);
  if (chars.length !== text.length) throw new SyntaxError('base64 alphabet');
  let end = chars.length;
  if (end > 0 && chars[end - 1] === EQUALS) end--;
  if (end > 0 && chars[end - 1] === EQUALS) end--;
  const out = new Uint8Array(Math.floor((end * 3) / 4));
  let o = 0;
  let i = 0;
  let bad = 0;
  for (; i + 4 <= end; i += 4) {
    const a = DECODE[chars[i] as number] as number;
    const b = DECODE[chars[i + 1] as number] as number;
    const c = DECODE[chars[i + 2] as number] as number;
    const d = DECODE[chars[i + 3] as number] as number;
    bad |= a | b | c | d;
    const v = (a << 18) | (b << 12) | (c << 6) | d;
    out[o++] = v >>> 16;
    out[o++] = (v >>> 8) & 255;
    out[o++] = v & 255;
  }
  // With the length a multiple of 4, what is left before the padding is 0, 2 or 3 characters.
  const rest = end - i;
  if (rest > 1) {
    const a = DECODE[chars[i] as number] as number;
    const b = DECODE[chars[i + 1] as number] as number;
    const c = rest === 3 ? (DECODE[chars[i + 2] as number] as number) : 0;
    bad |= a | b | c;
    const v = (a << 18) | (b << 12) | (c << 6);
    out[o++] = v >>> 16;
    if (rest === 3) out[o++] = (v >>> 8) & 255;
  }
  if (bad < 0) throw new SyntaxError('base64 alphabet');
  return out;
}

/** Standard padded base64 (RFC 4648) of the bytes. */
export function encodeFileBytes(bytes: Uint8Array): string {
  return builtinToBase64 ? (bytes as Base64Bytes).toBase64!() : fallbackToBase64(bytes);
}

/** The bytes of padded base64 text; throws on text that is not. */
export function decodeFileBytes(text: string): Uint8Array<ArrayBuffer> {
  return builtinFromBase64 ? (Uint8Array as unknown as Base64Constructor).fromBase64!(text) : fallbackFromBase64(text);
}

// ---------------------------------------------------------------------------------
// Compression. Deflate streams here are zlib streams (RFC 1950), as the browsers'
// "deflate" format writes them.

// Names of files whose content is already compressed, so deflating their blocks would
// only cost time.
const COMPRESSED_TYPES = /\.(zip|gz|7z|rar|zst|bz2|xz|jpg|jpeg|png|webp|avif|mp3|mp4|mkv|mov|pdf|msi|docx|xlsx|pptx)$/i;

const hasCompressor = typeof CompressionStream === 'function';

async function readAll(readable: ReadableStream<Uint8Array>, limit: number): Promise<Uint8Array | null> {
  const reader = readable.getReader();
  const parts: Uint8Array[] = [];
  let total = 0;
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      total += value.length;
      if (total > limit) return null;
      parts.push(value);
    }
  } finally {
    reader.cancel().catch(() => {});
    reader.releaseLock();
  }
  if (parts.length === 1) return parts[0] as Uint8Array;
  const out = new Uint8Array(total);
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

/**
 * The block as it should travel to a receiver that inflates: deflated when that saves
 * at least 5 %, else unchanged. Short blocks, already-compressed file types and
 * platforms without a compressor always travel unchanged, and so does a block whose
 * compression fails. `data` is the base64 of `length` bytes.
 */
export async function packFileBlock(name: string, data: string, length: number): Promise<FileBlock> {
  const plain: FileBlock = { data };
  if (!hasCompressor || !(length >= FILE_COMPRESSION_FLOOR) || length > INTERNET_FILE_BLOCK) return plain;
  if (typeof name !== 'string' || COMPRESSED_TYPES.test(name)) return plain;
  try {
    const bytes = decodeFileBytes(data);
    if (bytes.length !== length) return plain;
    const stream = new CompressionStream('deflate');
    const writer = stream.writable.getWriter();
    writer.write(bytes).catch(() => {});
    writer.close().catch(() => {});
    const packed = await readAll(stream.readable, Math.floor(length * FILE_COMPRESSION_GAIN));
    if (packed === null) return plain;
    return { data: encodeFileBytes(packed), encoding: 'deflate', originalLength: length };
  } catch {
    return plain;
  }
}

/** How much compressed input the inflater is handed at a time; see `unpackFileBlock`. */
const INFLATE_STEP = 4096;

/**
 * The base64 of a block's `length` bytes: `data` as it is for a plain block, the
 * inflated stream for a compressed one. A stream that inflates to more or fewer than
 * `length` bytes, or that is not a zlib stream, fails with "file_block_size"; inflating
 * stops at the first output past `length`, and the reader is released whatever happens.
 */
export async function unpackFileBlock(payload: FileBlock, length: number): Promise<string> {
  if (payload.encoding === undefined) return payload.data;
  if (payload.encoding !== 'deflate' || !Number.isSafeInteger(length) || length < 1 || length > INTERNET_FILE_BLOCK) {
    throw new Error('file_block_size');
  }
  let input: Uint8Array<ArrayBuffer>;
  try {
    input = decodeFileBytes(payload.data);
  } catch {
    throw new Error('file_block_size');
  }
  const stream = new DecompressionStream('deflate');
  // The compressed bytes go in step by step as the inflater asks for them, so a stream
  // that inflates far past `length` is cut off before it is inflated whole.
  const writer = stream.writable.getWriter();
  const feed = (async () => {
    for (let at = 0; at < input.length; at += INFLATE_STEP) {
      await writer.ready;
      writer.write(input.subarray(at, at + INFLATE_STEP)).catch(() => {});
    }
    await writer.close();
  })();
  feed.catch(() => {});
  const reader = stream.readable.getReader();
  const out = new Uint8Array(length);
  let filled = 0;
  let exact = false;
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) {
        exact = filled === length;
        break;
      }
      if (value.length > length - filled) break;
      out.set(value, filled);
      filled += value.length;
    }
  } catch {
    // Not a zlib stream, or cut short: the same failure as a wrong length.
  } finally {
    reader.cancel().catch(() => {});
    reader.releaseLock();
  }
  if (!exact) throw new Error('file_block_size');
  return encodeFileBytes(out);
}
