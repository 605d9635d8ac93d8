import { describe, expect, it } from 'vitest';
import { validateIncomingFileOffer } from '../../../src/v2/files/fileBatch';
import { fileBlockLength } from '../../../src/v2/files/fileBlocks';

const T = '11111111-1111-4111-8111-111111111111';
const B = 'bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb';
const entry = (name: string, size = 10, extra: Record<string, unknown> = {}) => ({ name, folder: '', size, modifiedAt: null, ...extra });
const batchOf = (n: number, index = 0, extra: Record<string, unknown> = {}) => ({
  transferId: T,
  name: `f${index}.txt`,
  size: 10,
  batchId: B,
  batchIndex: index,
  batchTotal: n,
  batchFiles: Array.from({ length: n }, (_, i) => entry(`f${i}.txt`)),
  ...extra,
});

describe('incoming offer check', () => {
  type Row = [name: string, payload: unknown, ok: boolean, maximum?: number];
  const rows: Row[] = [
    ['a single file', { type: 'file_offer', transferId: T, name: 'report.pdf', size: 1 }, true],
    ['an upper-case transfer id', { transferId: T.toUpperCase(), name: 'a.txt', size: 1 }, true],
    ['a drag marker', { transferId: T, name: 'a.txt', size: 1, dragRequestId: T }, false],
    ['a target point', { transferId: T, name: 'a.txt', size: 1, targetPoint: { x: 0, y: 0 } }, false],
    ['a size of 0', { transferId: T, name: 'a.txt', size: 0 }, false],
    ['a size over the limit', { transferId: T, name: 'a.txt', size: 262144001 }, false],
    ['a size over a smaller limit', { transferId: T, name: 'a.txt', size: 11 }, false, 10],
    ['a limit above the session limit', { transferId: T, name: 'a.txt', size: 1 }, false, 262144001],
    ...['..', '.', 'a/b', 'a\\b', 'x\u0000', 'name.', 'name ', 'CON', 'con.txt', 'LPT¹.log', 'a:b', 'x'.repeat(161)].map(
      (name): Row => [`the name ${JSON.stringify(name).slice(0, 20)}`, { transferId: T, name, size: 1 }, false],
    ),
    ['a name of 160 units', { transferId: T, name: 'x'.repeat(160), size: 1 }, true],
    ['CONSOLE is not a device name', { transferId: T, name: 'CONSOLE.txt', size: 1 }, true],
    ['a batch of 16', batchOf(16, 15, { name: 'f15.txt' }), true],
    ['a batch of 17', batchOf(17), false],
    ['a batch index past the total', batchOf(2, 2, { name: 'f2.txt' }), false],
    ['batch fields without the id', { ...batchOf(1), batchId: undefined }, false],
    ['two files without a manifest', { ...batchOf(2), batchFiles: undefined }, false],
    ['a manifest whose own entry differs in size', batchOf(2, 0, { size: 11 }), false],
    ['names that disagree with the manifest', { ...batchOf(2), batchNames: ['f0.txt', 'other.txt'] }, false],
    ['names that agree with the manifest', { ...batchOf(2), batchNames: ['f0.txt', 'f1.txt'] }, true],
    ['a manifest over the limit in total', { ...batchOf(2, 0), batchFiles: [entry('f0.txt', 10), entry('f1.txt', 262144000)] }, false],
    ['a manifest entry with a bad date', { ...batchOf(2), batchFiles: [entry('f0.txt'), entry('f1.txt', 10, { modifiedAt: -1 })] }, false],
    ['a manifest entry from a folder', { ...batchOf(2), batchFiles: [entry('f0.txt'), entry('f1.txt', 10, { folder: 'Photos' })] }, true],
    ['a list', [], false],
  ];
  for (const [name, payload, ok, maximum] of rows) {
    it(`${ok ? 'accepts' : 'refuses'} ${name}`, () => expect(validateIncomingFileOffer(payload, maximum) !== null).toBe(ok));
  }

  it('answers a copy with only the known fields', () => {
    const payload = { ...batchOf(2), batchNames: ['f0.txt', 'f1.txt'], note: 'x' };
    (payload.batchFiles[0] as Record<string, unknown>).extra = true;
    const offer = validateIncomingFileOffer(payload);
    expect(offer).toEqual({
      transferId: T,
      name: 'f0.txt',
      size: 10,
      batchId: B,
      batchIndex: 0,
      batchTotal: 2,
      batchNames: ['f0.txt', 'f1.txt'],
      batchFiles: [entry('f0.txt'), entry('f1.txt')],
    });
    expect(offer?.batchNames).not.toBe(payload.batchNames);
  });
});

describe('block length', () => {
  const data = (bytes: number) => {
    const chars = Math.ceil(bytes / 3) * 4;
    const pad = (3 - (bytes % 3)) % 3;
    return 'A'.repeat(chars - pad) + '='.repeat(pad);
  };
  type Row = [name: string, payload: unknown, maximum: number | undefined, length: number];
  const rows: Row[] = [
    ['one byte', { data: 'AA==' }, undefined, 1],
    ['65536 bytes', { data: data(65536) }, undefined, 65536],
    ['65537 bytes', { data: data(65537) }, undefined, 0],
    ['131072 bytes with the direct maximum', { data: data(131072) }, 131072, 131072],
    ['empty data', { data: '' }, undefined, 0],
    ['a length not a multiple of 4', { data: 'AAA' }, undefined, 0],
    ['three padding characters', { data: 'A===' }, undefined, 0],
    ['a character outside the alphabet', { data: 'AA-A' }, undefined, 0],
    ['a compressed block', { data: data(3891), encoding: 'deflate', originalLength: 4096 }, undefined, 4096],
    ['a compressed block over 95 %', { data: data(3892), encoding: 'deflate', originalLength: 4096 }, undefined, 0],
    ['a compressed block under the floor', { data: data(100), encoding: 'deflate', originalLength: 4095 }, undefined, 0],
    ['a compressed block over the online size', { data: data(100), encoding: 'deflate', originalLength: 65537 }, 131072, 0],
    ['an unknown encoding', { data: data(100), encoding: 'gzip', originalLength: 8192 }, undefined, 0],
    ['an original length without encoding', { data: data(100), originalLength: 8192 }, undefined, 0],
    ['not an object', 'AAAA', undefined, 0],
  ];
  for (const [name, payload, maximum, length] of rows) {
    it(`${name} → ${length}`, () => expect(fileBlockLength(payload, maximum)).toBe(length));
  }
});
