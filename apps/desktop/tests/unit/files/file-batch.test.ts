import { describe, expect, it } from 'vitest';
import { MAX_TRANSFER_FILE_BYTES } from '@velto/shared-types';
import {
  FileBatchApproval,
  fileSelectionFits,
  fileSelectionTotal,
  manifestEntry,
  safeLeaf,
  validateIncomingFileOffer,
  type FileManifestEntry,
} from '../../../src/v2/files/fileBatch';

const ASTRAL = '\u{1F4C4}'; // two UTF-16 units
const B = 'bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb';
const tid = (i: number) => `${i}${i}${i}${i}${i}${i}${i}${i}-1111-4111-8111-111111111111`;
const entry = (name: string, size = 10, extra: Record<string, unknown> = {}): FileManifestEntry =>
  ({ name, folder: '', size, modifiedAt: null, ...extra }) as FileManifestEntry;

describe('safe leaf names', () => {
  const refused: [string, unknown][] = [
    ['a reserved stem with an extension', 'CON.txt'],
    ['a reserved stem in lower case', 'com1.log'],
    ['a port with a superscript digit', 'COM¹.x'],
    ['LPT³', 'lpt³'],
    ['a trailing dot', 'a.'],
    ['a trailing space', 'a '],
    ['the parent folder', '..'],
    ['a slash', 'a/b'],
    ['a backslash', 'a\\b'],
    ['a double quote', 'a"b'],
    ['a colon', 'C:x'],
    ['a C1 control', 'x\u0085'],
    ['DEL', 'x\u007f'],
    ['a line feed', 'x\ny'],
    ['161 units', 'x'.repeat(161)],
    ['159 units and one astral character', 'x'.repeat(159) + ASTRAL],
    ['an empty name', ''],
    ['a number', 5],
  ];
  const passed: [string, string][] = [
    ['a stem that only begins with a reserved word', 'con x.txt'],
    ['a reserved word after the first dot', 'notes.CON.txt'],
    ['COM0', 'COM0.txt'],
    ['160 units', 'x'.repeat(160)],
    ['158 units and one astral character', 'x'.repeat(158) + ASTRAL],
    ['a leading dot', '.profile'],
    ['non-Latin letters', 'Şirket raporu – ğüıöç.txt'],
  ];
  for (const [what, name] of refused) it(`refuses ${what}`, () => expect(safeLeaf(name)).toBe(false));
  for (const [what, name] of passed) it(`passes ${what}`, () => expect(safeLeaf(name)).toBe(true));
});

describe('manifest entries', () => {
  it('answers exactly the four fields', () => {
    const source = { name: 'a.txt', folder: 'Photos', size: 3, modifiedAt: 8640000000000000, path: '/etc/passwd' };
    expect(manifestEntry(source)).toEqual({ name: 'a.txt', folder: 'Photos', size: 3, modifiedAt: 8640000000000000 });
  });
  type Row = [what: string, value: unknown, maximum?: number];
  const refused: Row[] = [
    ['a date past the latest', entry('a', 1, { modifiedAt: 8640000000000001 })],
    ['a negative date', entry('a', 1, { modifiedAt: -1 })],
    ['a missing date', { name: 'a', folder: '', size: 1 }],
    ['a folder that is not a leaf', entry('a', 1, { folder: 'a/b' })],
    ['a size over the maximum', entry('a', 11), 10],
    ['a fractional size', entry('a', 1.5)],
    ['a list', [entry('a')]],
  ];
  for (const [what, value, maximum] of refused) it(`refuses ${what}`, () => expect(manifestEntry(value, maximum)).toBeNull());
});

describe('selections', () => {
  type Row = [what: string, sizes: unknown[], ok: boolean, maximum?: number];
  const rows: Row[] = [
    ['one file', [1], true],
    ['16 files', Array(16).fill(1), true],
    ['17 files', Array(17).fill(1), false],
    ['no file', [], false],
    ['an empty file', [1, 0], false],
    ['a total equal to the limit', [MAX_TRANSFER_FILE_BYTES - 1, 1], true],
    ['files that fit alone but not together', [MAX_TRANSFER_FILE_BYTES, 1], false],
    ['a size that is not a number', ['1'], false],
    ['a maximum of 0', [1], false, 0],
    ['a maximum above the session limit', [1], false, MAX_TRANSFER_FILE_BYTES + 1],
    ['a fractional maximum', [1], false, 1.5],
  ];
  for (const [what, sizes, ok, maximum] of rows) {
    it(`${ok ? 'fits' : 'does not fit'}: ${what}`, () =>
      expect(fileSelectionFits(sizes.map((size) => ({ size })), maximum)).toBe(ok));
  }

  const totals: [what: string, sizes: unknown[], total: number | null][] = [
    ['two files', [1, 2], 3],
    ['an empty file', [0], 0],
    ['a selection over the limit', [MAX_TRANSFER_FILE_BYTES, MAX_TRANSFER_FILE_BYTES], 2 * MAX_TRANSFER_FILE_BYTES],
    ['nothing', [], null],
    ['an unreadable size', [1, NaN], null],
    ['a negative size', [-1], null],
    ['a sum past the largest safe integer', [Number.MAX_SAFE_INTEGER, 1], null],
  ];
  for (const [what, sizes, total] of totals) it(`totals ${what}`, () => expect(fileSelectionTotal(sizes)).toBe(total));
});

describe('incoming offers', () => {
  const batch = (n: number, index: number, extra: Record<string, unknown> = {}) => ({
    transferId: tid(index),
    name: `f${index}.txt`,
    size: 10,
    batchId: B,
    batchIndex: index,
    batchTotal: n,
    batchNames: Array.from({ length: n }, (_, i) => `f${i}.txt`),
    batchFiles: Array.from({ length: n }, (_, i) => entry(`f${i}.txt`)),
    ...extra,
  });
  type Row = [what: string, payload: unknown, ok: boolean];
  const rows: Row[] = [
    ['a batch of three', batch(3, 1), true],
    ['a batch total of 2 without a manifest', batch(2, 0, { batchFiles: undefined, batchNames: undefined }), false],
    ['files that fit alone but not together', batch(2, 0, { batchFiles: [entry('f0.txt'), entry('f1.txt', MAX_TRANSFER_FILE_BYTES)] }), false],
    ['names that differ from the manifest at another position', batch(3, 0, { batchNames: ['f0.txt', 'f1.txt', 'other.txt'] }), false],
    ['names whose own position differs from the name', batch(2, 1, { batchNames: ['f0.txt', 'f0.txt'] }), false],
    ['a target point', batch(2, 0, { targetPoint: { x: 1, y: 1 } }), false],
    ['a drag request id', batch(2, 0, { dragRequestId: tid(9) }), false],
    ['a batch id without index and total', { transferId: tid(1), name: 'a', size: 1, batchId: B }, false],
    ['upper-case ids', batch(2, 0, { transferId: tid(1).toUpperCase(), batchId: B.toUpperCase() }), true],
  ];
  for (const [what, payload, ok] of rows) {
    it(`${ok ? 'accepts' : 'refuses'} ${what}`, () => expect(validateIncomingFileOffer(payload) !== null).toBe(ok));
  }

  it('drops unknown keys of the offer and of its entries', () => {
    const payload = batch(2, 0, { type: 'file_offer', note: 'x' });
    (payload.batchFiles[1] as unknown as Record<string, unknown>).path = '/home/user/f1.txt';
    const offer = validateIncomingFileOffer(payload);
    expect(Object.keys(offer ?? {}).sort()).toEqual(['batchFiles', 'batchId', 'batchIndex', 'batchNames', 'batchTotal', 'name', 'size', 'transferId']);
    expect(offer?.batchFiles?.[1]).toEqual(entry('f1.txt'));
    expect(offer?.batchFiles?.[1]).not.toBe(payload.batchFiles[1]);
  });
});

describe('batch approval', () => {
  const manifest = [entry('a.txt', 5), entry('b.txt', 6, { modifiedAt: 1700000000000 }), entry('c.txt', 7, { folder: 'Docs' })];
  const fileOf = (index: number, files = manifest) => ({
    transferId: tid(index + 1),
    name: (files[index] as { name: string }).name,
    size: (files[index] as { size: number }).size,
    batchId: B,
    batchIndex: index,
    batchTotal: 3,
    batchFiles: files,
  });

  it('lets each later file pass only after the one before it was saved, and ends with the last', () => {
    const approval = new FileBatchApproval();
    expect(approval.approve(fileOf(0))).toBe(true);
    expect(approval.canAutoAccept(fileOf(1))).toBe(false);
    expect(approval.completed(fileOf(1))).toBe(false);
    expect(approval.completed(fileOf(0))).toBe(true);
    expect(approval.canAutoAccept(fileOf(2))).toBe(false);
    expect(approval.canAutoAccept(fileOf(1))).toBe(true);
    expect(approval.completed(fileOf(1))).toBe(true);
    expect(approval.canAutoAccept(fileOf(2))).toBe(true);
    expect(approval.completed(fileOf(2))).toBe(true);
    // Empty now: nothing more counts or passes, not even the same batch again.
    expect(approval.completed(fileOf(2))).toBe(false);
    expect(approval.canAutoAccept(fileOf(0))).toBe(false);
    expect(approval.canAutoAccept(fileOf(2))).toBe(false);
  });

  it('does not let a file pass whose manifest differs in any field', () => {
    const changes = [
      manifest.map((e, i) => (i === 2 ? { ...e, modifiedAt: 1 } : e)),
      manifest.map((e, i) => (i === 2 ? { ...e, folder: '' } : e)),
      manifest.map((e, i) => (i === 0 ? { ...e, name: 'z.txt' } : e)),
    ];
    for (const files of changes) {
      const approval = new FileBatchApproval();
      approval.approve(fileOf(0));
      approval.completed(fileOf(0));
      expect(approval.canAutoAccept(fileOf(1, files))).toBe(false);
      expect(approval.canAutoAccept(fileOf(1))).toBe(true);
    }
  });

  it('counts the accepted file only under its own transfer id', () => {
    const approval = new FileBatchApproval();
    approval.approve(fileOf(0));
    expect(approval.completed({ ...fileOf(0), transferId: tid(9) })).toBe(false);
    expect(approval.completed(fileOf(0))).toBe(true);
  });

  it('records nothing for a single file, an invalid offer, or after clear', () => {
    const approval = new FileBatchApproval();
    expect(approval.approve({ transferId: tid(1), name: 'a.txt', size: 5 })).toBe(false);
    expect(approval.approve({ ...fileOf(0), dragRequestId: tid(2) })).toBe(false);
    approval.approve(fileOf(0));
    approval.completed(fileOf(0));
    approval.clear();
    expect(approval.canAutoAccept(fileOf(1))).toBe(false);
  });

  it('keeps its own copy of the manifest', () => {
    const files = manifest.map((e) => ({ ...e }));
    const approval = new FileBatchApproval();
    approval.approve(fileOf(0, files));
    approval.completed(fileOf(0, files));
    (files[1] as { size: number }).size = 99;
    expect(approval.canAutoAccept(fileOf(1))).toBe(true);
  });
});
