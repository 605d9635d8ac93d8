import { describe, expect, it } from 'vitest';
import { getCatalog, lookup } from '@velto/i18n';
import type { IncomingFileOffer } from '../../../src/v2/files/fileBatch';
import {
  createFileTransfer,
  directFileFailureKey,
  fileTransferActive,
  formatFileSize,
  updateFileTransfer,
  type FileTransferPhase,
  type FileTransferView,
} from '../../../src/v2/files/fileTransferState';

const B = 'bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb';
const files = [
  { name: 'a.txt', folder: '', size: 100, modifiedAt: null },
  { name: 'b.txt', folder: 'Docs', size: 50, modifiedAt: 1700000000000 },
];
const fileOf = (index: number, batchFiles = files): IncomingFileOffer => ({
  transferId: `${index}${index}${index}${index}${index}${index}${index}${index}-1111-4111-8111-111111111111`,
  name: (batchFiles[index] as { name: string }).name,
  size: (batchFiles[index] as { size: number }).size,
  batchId: B,
  batchIndex: index,
  batchTotal: batchFiles.length,
  batchFiles,
});
const step = (view: FileTransferView | null, offer: IncomingFileOffer, phase: FileTransferPhase, bytes?: number, folder?: string, saved?: string) =>
  updateFileTransfer(view, offer, 'incoming', 'Office PC', 'Laptop', phase, bytes, folder, saved);

describe('transfer view', () => {
  it('starts a batch with every row waiting', () => {
    expect(createFileTransfer(fileOf(0), 'incoming', 'Office PC', 'Laptop')).toEqual({
      route: null,
      batchId: B,
      direction: 'incoming',
      senderName: 'Office PC',
      recipientName: 'Laptop',
      targetFolder: '',
      phase: 'offered',
      currentIndex: 0,
      files: files.map((f) => ({ ...f, transferred: 0, state: 'waiting' })),
      totalBytes: 150,
      transferredBytes: 0,
      conflict: null,
    });
  });

  it('makes a single file a batch of one under its transfer id', () => {
    const view = createFileTransfer({ transferId: fileOf(0).transferId, name: 'x.bin', size: 7 }, 'outgoing', 'Laptop', 'Office PC');
    expect(view.batchId).toBe(fileOf(0).transferId);
    expect(view.files).toEqual([{ name: 'x.bin', folder: '', size: 7, modifiedAt: null, transferred: 0, state: 'waiting' }]);
  });

  it('follows a two-file batch to the end: file 1 done leaves it verifying, file 2 done completes it', () => {
    let view = step(null, fileOf(0), 'receiving', 40, 'Downloads');
    view = step(view, fileOf(0), 'verifying', 100);
    view = step(view, fileOf(0), 'completed', undefined, undefined, 'a (1).txt');
    expect(view.phase).toBe('verifying');
    expect(view.files.map((f) => f.state)).toEqual(['verified', 'waiting']);
    expect(view.files[0]).toMatchObject({ transferred: 100, savedName: 'a (1).txt' });
    expect(view.targetFolder).toBe('Downloads');

    view = step(view, fileOf(1), 'offered');
    expect(view.phase).toBe('offered');
    expect(view.files.map((f) => f.state)).toEqual(['verified', 'waiting']);
    view = step(view, fileOf(1), 'receiving', 20);
    expect(view).toMatchObject({ phase: 'receiving', currentIndex: 1, transferredBytes: 120 });
    view = step(view, fileOf(1), 'completed');
    expect(view.phase).toBe('completed');
    expect(view.files.map((f) => f.state)).toEqual(['verified', 'verified']);
    expect(view.transferredBytes).toBe(150);
    expect(fileTransferActive(view)).toBe(false);
  });

  it('starts a new view when the batch, its manifest or the direction changes', () => {
    let view = step(null, fileOf(0), 'completed');
    view = { ...view, route: 'turn' };
    const changed = files.map((f, i) => (i === 1 ? { ...f, modifiedAt: 1 } : f));
    const cases: FileTransferView[] = [
      step(view, fileOf(1, changed), 'receiving'),
      step(view, { ...fileOf(1), batchId: 'cccccccc-bbbb-4bbb-8bbb-bbbbbbbbbbbb' }, 'receiving'),
      updateFileTransfer(view, fileOf(1), 'outgoing', 'Laptop', 'Office PC', 'sending'),
    ];
    for (const next of cases) {
      expect(next.route).toBeNull();
      expect(next.files[0]?.state).toBe('waiting');
    }
    // The same batch keeps what it knew.
    expect(step(view, fileOf(1), 'receiving').route).toBe('turn');
  });

  it('clamps the byte count of a row to 0 .. its size and keeps it for a count that is not a number', () => {
    const rows: [bytes: number | undefined, transferred: number][] = [
      [-5, 0],
      [1e9, 100],
      [Number.NaN, 30],
      [Number.POSITIVE_INFINITY, 30],
      [undefined, 30],
    ];
    const base = step(null, fileOf(0), 'receiving', 30);
    for (const [bytes, transferred] of rows) expect(step(base, fileOf(0), 'receiving', bytes).files[0]?.transferred).toBe(transferred);
  });

  it('keeps a conflict only in phase "conflict"', () => {
    const conflict = { transferId: fileOf(0).transferId, name: 'a.txt', folder: 'Downloads', suggestedName: 'a (1).txt', size: 100 };
    const view = { ...step(null, fileOf(0), 'conflict'), conflict };
    expect(step(view, fileOf(0), 'conflict').conflict).toEqual(conflict);
    expect(step(view, fileOf(0), 'completed').conflict).toBeNull();
  });

  it('never changes the view it was given', () => {
    const view = step(null, fileOf(0), 'receiving', 10);
    const copy = structuredClone(view);
    step(view, fileOf(0), 'completed', undefined, 'Elsewhere', 'z.txt');
    expect(view).toEqual(copy);
  });

  const phases: [FileTransferPhase, boolean][] = [
    ['offered', false],
    ['planning', true],
    ['sending', true],
    ['receiving', true],
    ['verifying', true],
    ['conflict', true],
    ['completed', false],
    ['cancelled', false],
    ['failed', false],
  ];
  for (const [phase, active] of phases) {
    it(`counts phase "${phase}" as ${active ? '' : 'not '}active`, () =>
      expect(fileTransferActive({ ...createFileTransfer(fileOf(0), 'incoming', '', ''), phase })).toBe(active));
  }
  it('counts no view as not active', () => expect(fileTransferActive(null)).toBe(false));
});

describe('size text', () => {
  const rows: [size: unknown, en: string, tr: string][] = [
    [0, '0 B', '0 B'],
    [1023, '1023 B', '1023 B'],
    [1024, '1 KB', '1 KB'],
    [1536, '1.5 KB', '1,5 KB'],
    [1048575, '1,024 KB', '1.024 KB'],
    [1048576, '1 MB', '1 MB'],
    [262144000, '250 MB', '250 MB'],
    [5452595, '5.2 MB', '5,2 MB'],
    [-1, '—', '—'],
    [1.5, '—', '—'],
    [Number.MAX_SAFE_INTEGER + 1, '—', '—'],
    ['1024', '—', '—'],
  ];
  for (const [size, en, tr] of rows) {
    it(`shows ${String(size)} as "${en}" and "${tr}"`, () => {
      expect(formatFileSize(size, 'en-US')).toBe(en);
      expect(formatFileSize(size, 'tr-TR')).toBe(tr);
    });
  }
});

describe('failure keys', () => {
  const rows: [status: unknown, key: string | null][] = [
    ['file_transfer_busy', 'identity.fileTransferBusy'],
    ['file_peer_size_limit', 'identity.filePeerSizeLimit'],
    ['file_peer_size_limit:17', 'identity.filePeerSizeLimit'],
    ['file_peer_route_busy:3', 'identity.filePeerRouteBusy'],
    ['file_peer_route_unavailable:4', 'identity.filePeerRouteUnavailable'],
    ['file_route_busy', 'identity.fileRouteBusy'],
    ['file_size_limit', 'identity.fileSizeLimit'],
    ['file_route_unavailable', 'identity.fileRouteUnavailable'],
    ['file_direct_unavailable', 'identity.fileDirectUnavailable'],
    ['file_direct_unavailable:unsupported', 'identity.fileDirectUnsupported'],
    ['file_direct_unavailable:signaling', 'identity.fileDirectSignaling'],
    ['file_direct_unavailable:timeout', 'identity.fileDirectTimeout'],
    ['file_direct_unavailable:connection', 'identity.fileDirectConnectionLost'],
    ['file_direct_unavailable:channel', 'identity.fileDirectChannelClosed'],
    ['file_direct_unavailable:policy', 'identity.fileDirectPolicyBlocked'],
    ['file_direct_unavailable:ice', 'identity.fileDirectUnavailable'],
    ['file_direct_unavailable:', 'identity.fileDirectUnavailable'],
    ['file_size_limit:2', null],
    ['file_transfer_busy_now', null],
    ['file_failed', null],
    ['', null],
    ['constructor', null],
    [null, null],
  ];
  for (const [status, key] of rows) it(`maps ${JSON.stringify(status)} to ${key}`, () => expect(directFileFailureKey(status)).toBe(key));

  it('has a text for every key in both languages', () => {
    for (const [, key] of rows) {
      if (key === null) continue;
      for (const locale of ['en-US', 'tr-TR'] as const) expect(lookup(getCatalog(locale), key), `${locale} ${key}`).toBeTypeOf('string');
    }
  });
});
