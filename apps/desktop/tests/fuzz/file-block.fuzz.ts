// Fuzz target: the block check and the inflating of compressed blocks, as a receiver
// meets them in "file_chunk" messages.
//
// The first byte of an input picks the mode:
//   - "{" (and anything not below): the input is a "file_chunk" payload as JSON; the
//     second character picks the maximum (online or direct block);
//   - "z": the rest of the input is a compressed stream, sent as a deflate block whose
//     declared length comes from the second byte;
//   - "p": the rest of the input is a block that a sender packs for the receiver.
// A block the check accepts either inflates to exactly its declared length or fails
// with "file_block_size" (declared); nothing else may throw. A packed block passes the check and
// inflates back to the bytes it was made of.
import { deflateSync } from 'node:zlib';
import {
  DIRECT_FILE_BLOCK,
  INTERNET_FILE_BLOCK,
  decodeFileBytes,
  encodeFileBytes,
  fileBlockLength,
  packFileBlock,
  unpackFileBlock,
  type FileBlock,
} from '../../src/v2/files/fileBlocks';

export const name = 'file_block';

const DECODER = new TextDecoder();
const ENCODER = new TextEncoder();
const NAMES = ['notes.txt', 'photo.JPG', 'archive.tar.gz', 'data.bin', 'README'];

function fail(message: string, detail: unknown): never {
  throw new Error(`${message}: ${JSON.stringify(detail)?.slice(0, 400)}`);
}

async function receive(payload: unknown, maximum: number): Promise<void> {
  const length = fileBlockLength(payload, maximum);
  if (length === 0) return;
  if (length > maximum && (payload as FileBlock).encoding === undefined) fail('a plain block longer than the maximum', payload);
  const data = await unpackFileBlock(payload as FileBlock, length);
  if (fileBlockLength({ data }, Math.max(maximum, INTERNET_FILE_BLOCK)) !== length) fail('inflated to another length', payload);
}

async function pack(nameByte: number, bytes: Uint8Array): Promise<void> {
  const data = encodeFileBytes(bytes);
  const measurable = bytes.length > 0 && bytes.length <= DIRECT_FILE_BLOCK;
  if (measurable && fileBlockLength({ data }, DIRECT_FILE_BLOCK) !== bytes.length) fail('an encoded block mismeasured', bytes.length);
  const decoded = decodeFileBytes(data);
  if (decoded.length !== bytes.length || decoded.some((b, i) => b !== bytes[i])) fail('base64 did not round-trip', bytes.length);
  const block = await packFileBlock(NAMES[nameByte % NAMES.length] as string, data, bytes.length);
  if (block.encoding === undefined) {
    if (block.data !== data) fail('an unpacked block changed', bytes.length);
    return;
  }
  if (fileBlockLength(block) !== bytes.length) fail('a packed block fails the check', block.originalLength);
  if ((await unpackFileBlock(block, bytes.length)) !== data) fail('a packed block did not inflate back', bytes.length);
}

/** The one refusal a receiver meets on purpose: a stream that does not inflate to its declared length. */
export function declared(error: unknown): boolean {
  return error instanceof Error && error.message === 'file_block_size';
}

export async function run(bytes: Uint8Array): Promise<void> {
  if (bytes.length === 0) return;
  const mode = bytes[0] as number;
  const second = bytes.length > 1 ? (bytes[1] as number) : 0;
  if (mode === 0x7a) {
    // Declared lengths around the limits: 4095 .. 65,536 and a few past them.
    const lengths = [4095, 4096, 4097, 8192, 65535, 65536, 65537, bytes.length - 2];
    const originalLength = (lengths[second % lengths.length] as number) + (second >> 3);
    const payload = { data: encodeFileBytes(bytes.subarray(2)), encoding: 'deflate', originalLength };
    await receive(payload, INTERNET_FILE_BLOCK);
    return;
  }
  if (mode === 0x70) {
    await pack(second, bytes.subarray(2));
    return;
  }
  let payload: unknown;
  try {
    payload = JSON.parse(DECODER.decode(bytes));
  } catch {
    return;
  }
  await receive(payload, second % 2 === 0 ? INTERNET_FILE_BLOCK : DIRECT_FILE_BLOCK);
}

// ---------------------------------------------------------------------------------
// Seeds: plain and compressed blocks of text, compressed streams of zeros (one of them
// far longer than any block), and blocks to pack.

function text(n: number): Uint8Array {
  return ENCODER.encode('Satır 1: the quick brown fox, ğüşiöç. '.repeat(Math.ceil(n / 30))).slice(0, n);
}

const join = (head: number[], body: Uint8Array) => {
  const out = new Uint8Array(head.length + body.length);
  out.set(head);
  out.set(body, head.length);
  return out;
};

const plain = text(4096);
export const seeds: Uint8Array[] = [
  ENCODER.encode(JSON.stringify({ type: 'file_chunk', transferId: 'x', offset: 0, data: encodeFileBytes(plain) })),
  ENCODER.encode(JSON.stringify({ data: encodeFileBytes(text(5)) })),
  // "z", declared length 4096 (index 1 of the list, nothing added): 4096 bytes of text.
  join([0x7a, 1], deflateSync(text(4096))),
  // 8192 zero bytes declared as 8192 (index 3), and 4 MiB of them declared as 65,536 (index 5).
  join([0x7a, 3], deflateSync(new Uint8Array(8192))),
  join([0x7a, 5], deflateSync(new Uint8Array(4 * 1024 * 1024), { level: 9 })),
  // Declared one byte short: 65,535 (index 4) for 65,536 bytes.
  join([0x7a, 4], deflateSync(text(65536))),
  join([0x70, 0], text(6000)),
  join([0x70, 1], text(6000)),
];
