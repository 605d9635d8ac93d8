// Direct blocks: a file chunk of the direct file route as one binary frame, with no
// base64 on the wire and one native seal call per chunk. The plaintext is a 32-byte
// header (envelope sequence, file offset, the transfer id's 16 bytes) followed by
// 1..131072 file bytes; "seal_direct_file" turns it into 1..3 records, and the frame
// carries them as (8-byte counter, 2-byte length, ciphertext) after a count byte.
// Every reader here answers null for anything outside these bounds and never throws.
import { decodeFileBytes, DIRECT_FILE_BLOCK, DIRECT_FILE_MESSAGE, encodeFileBytes } from '../files/fileBlocks';
import type { SecureRecord } from '../session/secureChannel';

export const DIRECT_BLOCK_HEADER = 32;
export const MAX_DIRECT_RECORDS = 3;
export const MIN_DIRECT_CIPHERTEXT = 18;
export const MAX_DIRECT_CIPHERTEXT = 49190;
/** The largest frame: a full block sealed into three records. */
export const MAX_DIRECT_FRAME = DIRECT_FILE_MESSAGE;

const MAX_U64 = (1n << 64n) - 1n;
const HEX_UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const DECIMAL = /^(0|[1-9][0-9]{0,19})$/;

export interface DirectBlock {
  sequence: number;
  offset: number;
  transferId: string;
  bytes: Uint8Array;
}

/** The plaintext of one direct block; throws on a field out of range. */
export function directBlock(sequence: number, offset: number, transferId: string, bytes: Uint8Array): Uint8Array<ArrayBuffer> {
  if (!Number.isSafeInteger(sequence) || sequence < 1) throw new Error('file_block_invalid');
  if (!Number.isSafeInteger(offset) || offset < 0) throw new Error('file_block_invalid');
  const id = transferId.toLowerCase();
  if (!HEX_UUID.test(id)) throw new Error('file_block_invalid');
  if (bytes.length < 1 || bytes.length > DIRECT_FILE_BLOCK) throw new Error('file_block_invalid');
  const out = new Uint8Array(DIRECT_BLOCK_HEADER + bytes.length);
  const view = new DataView(out.buffer);
  view.setBigUint64(0, BigInt(sequence));
  view.setBigUint64(8, BigInt(offset));
  const hex = id.replaceAll('-', '');
  for (let i = 0; i < 16; i++) out[16 + i] = parseInt(hex.slice(i * 2, i * 2 + 2), 16);
  out.set(bytes, DIRECT_BLOCK_HEADER);
  return out;
}

/** Reads an opened block: more than 32 and at most 32 + 131072 bytes, a positive sequence, a safe offset. */
export function readDirectBlock(block: Uint8Array): DirectBlock | null {
  if (!(block instanceof Uint8Array)) return null;
  if (block.length <= DIRECT_BLOCK_HEADER || block.length > DIRECT_BLOCK_HEADER + DIRECT_FILE_BLOCK) return null;
  const view = new DataView(block.buffer, block.byteOffset, block.byteLength);
  const sequence = view.getBigUint64(0);
  const offset = view.getBigUint64(8);
  if (sequence < 1n || sequence > BigInt(Number.MAX_SAFE_INTEGER)) return null;
  if (offset > BigInt(Number.MAX_SAFE_INTEGER)) return null;
  let hex = '';
  for (let i = 16; i < 32; i++) hex += (block[i] as number).toString(16).padStart(2, '0');
  const transferId = `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
  return { sequence: Number(sequence), offset: Number(offset), transferId, bytes: block.subarray(DIRECT_BLOCK_HEADER) };
}

/**
 * Strict padded base64 to bytes, else null. The engine's own conversion does the work
 * (built in where the page has it); the exact decoded length rules out the whitespace a
 * built-in decoder would skip.
 */
function base64Bytes(text: string): Uint8Array | null {
  if (typeof text !== 'string' || text.length % 4 !== 0) return null;
  let out: Uint8Array;
  try {
    out = decodeFileBytes(text);
  } catch {
    return null;
  }
  const padding = text.endsWith('==') ? 2 : text.endsWith('=') ? 1 : 0;
  return out.length === (text.length / 4) * 3 - padding ? out : null;
}

function bytesBase64(bytes: Uint8Array): string {
  return encodeFileBytes(bytes);
}

/** One binary frame of the sealed records of a block; null when the records do not fit the frame's rules. */
export function packDirectFrame(records: readonly SecureRecord[]): Uint8Array<ArrayBuffer> | null {
  if (!Array.isArray(records) || records.length < 1 || records.length > MAX_DIRECT_RECORDS) return null;
  const parts: { counter: bigint; data: Uint8Array }[] = [];
  let size = 1;
  for (const record of records) {
    if (typeof record?.counter !== 'string' || !DECIMAL.test(record.counter)) return null;
    const counter = BigInt(record.counter);
    if (counter > MAX_U64) return null;
    const data = base64Bytes(record.data);
    if (!data || data.length < MIN_DIRECT_CIPHERTEXT || data.length > MAX_DIRECT_CIPHERTEXT) return null;
    parts.push({ counter, data });
    size += 10 + data.length;
  }
  if (size > MAX_DIRECT_FRAME) return null;
  const out = new Uint8Array(size);
  const view = new DataView(out.buffer);
  out[0] = parts.length;
  let at = 1;
  for (const part of parts) {
    view.setBigUint64(at, part.counter);
    view.setUint16(at + 8, part.data.length);
    out.set(part.data, at + 10);
    at += 10 + part.data.length;
  }
  return out;
}

/** The records of a received frame: count 1..3, lengths 18..49190, ending exactly after the last; else null. */
export function unpackDirectFrame(frame: Uint8Array): SecureRecord[] | null {
  if (!(frame instanceof Uint8Array) || frame.length < 1 || frame.length > MAX_DIRECT_FRAME) return null;
  const count = frame[0] as number;
  if (count < 1 || count > MAX_DIRECT_RECORDS) return null;
  const view = new DataView(frame.buffer, frame.byteOffset, frame.byteLength);
  const out: SecureRecord[] = [];
  let at = 1;
  for (let i = 0; i < count; i++) {
    if (at + 10 > frame.length) return null;
    const counter = view.getBigUint64(at);
    const length = view.getUint16(at + 8);
    if (length < MIN_DIRECT_CIPHERTEXT || length > MAX_DIRECT_CIPHERTEXT) return null;
    if (at + 10 + length > frame.length) return null;
    out.push({ counter: counter.toString(), data: bytesBase64(frame.subarray(at + 10, at + 10 + length)) });
    at += 10 + length;
  }
  return at === frame.length ? out : null;
}

export { bytesBase64 as directBytesBase64, base64Bytes as directBase64Bytes };
