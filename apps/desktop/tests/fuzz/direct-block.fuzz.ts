// Fuzz target: the direct-block codec of the direct file route. The input is read as a
// binary frame (and, after its first byte, as an opened block). Nothing may throw; a
// frame that unpacks must pack back to the same bytes with 1..3 records of 18..49190
// ciphertext bytes, and a block that reads must have a positive safe sequence, a safe
// offset and 1..131072 file bytes, and build back to the same bytes.
import { directBlock, packDirectFrame, readDirectBlock, unpackDirectFrame } from '../../src/v2/transport/fileDirectBlocks';

export const name = 'direct_block';

function same(a: Uint8Array, b: Uint8Array): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

export function run(bytes: Uint8Array): void {
  const records = unpackDirectFrame(bytes);
  if (records) {
    if (records.length < 1 || records.length > 3) throw new Error(`record count ${records.length}`);
    for (const r of records) {
      const length = Buffer.from(r.data, 'base64').length;
      if (length < 18 || length > 49190) throw new Error(`record length ${length}`);
      if (BigInt(r.counter) >= 1n << 64n) throw new Error(`counter ${r.counter}`);
    }
    const back = packDirectFrame(records);
    if (!back || !same(back, bytes)) throw new Error('frame did not pack back to itself');
  }
  const block = readDirectBlock(bytes.subarray(1));
  if (block) {
    if (!Number.isSafeInteger(block.sequence) || block.sequence < 1) throw new Error(`sequence ${block.sequence}`);
    if (!Number.isSafeInteger(block.offset) || block.offset < 0) throw new Error(`offset ${block.offset}`);
    if (block.bytes.length < 1 || block.bytes.length > 131072) throw new Error(`block bytes ${block.bytes.length}`);
    if (!same(directBlock(block.sequence, block.offset, block.transferId, block.bytes), bytes.subarray(1))) throw new Error('block did not build back');
  }
}

// Seeds: real frames and blocks.
const record = (counter: bigint, length: number) => ({ counter: counter.toString(), data: Buffer.alloc(length, 0x5a).toString('base64') });
const frame = (...lengths: number[]) => packDirectFrame(lengths.map((n, i) => record(BigInt(i + 1) * 1000n, n)))!;
const block = directBlock(7, 131072, '0123abcd-4567-4def-89ab-0123456789ab', new Uint8Array(100).fill(3));

export const seeds: Uint8Array[] = [
  frame(18),
  frame(49190, 49190, 200),
  frame(1000, 2000),
  packDirectFrame([record((1n << 64n) - 1n, 18)])!,
  Uint8Array.of(0, ...block),
  Uint8Array.of(4, ...frame(18).subarray(1)),
];
