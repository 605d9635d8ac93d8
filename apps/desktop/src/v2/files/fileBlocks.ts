// Block sizes and the block check of the session file transfer. A block travels as
// base64 text, optionally deflated; the receiving side measures it before it writes
// anything, so a peer can never make it buffer more than one block's worth of bytes.

/** Block size of online routes without binary blocks; also the only size a compressed block may declare. */
export const INTERNET_FILE_BLOCK = 65536;
/** Block size of binary blocks on the direct file route. */
export const DIRECT_FILE_BLOCK = 131072;

const COMPRESSION_FLOOR = 4096;
const BASE64_BLOCK = /^[A-Za-z0-9+/]*={0,2}$/;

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
  if (typeof data !== 'string' || data.length === 0) return 0;
  if (data.length > Math.ceil(maximum / 3) * 4 || data.length % 4 !== 0) return 0;
  if (!BASE64_BLOCK.test(data)) return 0;
  const padding = data.endsWith('==') ? 2 : data.endsWith('=') ? 1 : 0;
  const decoded = (data.length / 4) * 3 - padding;
  if (decoded < 1 || decoded > maximum) return 0;
  const hasEncoding = Object.hasOwn(block, 'encoding');
  const hasOriginal = Object.hasOwn(block, 'originalLength');
  if (!hasEncoding && !hasOriginal) return decoded;
  const original = block.originalLength;
  if (block.encoding !== 'deflate') return 0;
  if (typeof original !== 'number' || !Number.isSafeInteger(original)) return 0;
  if (original < COMPRESSION_FLOOR || original > INTERNET_FILE_BLOCK) return 0;
  // At most 95 % of the declared length, compared in integers.
  if (decoded * 20 > original * 19) return 0;
  return original;
}
