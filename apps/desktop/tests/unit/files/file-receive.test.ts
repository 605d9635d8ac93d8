// @vitest-environment node
// The receiving half of the session file transfer: two engines back to back (host and
// controller), each over its own fake shell and fake native file side, in LAN mode and
// on the "wss" and "turn" routes; where a case needs a sender that breaks the rules, the
// test plays the sender itself. Fake timers; every wait is for the engines to settle.
import { createHash, randomUUID } from 'node:crypto';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { PickedFile } from '../../../src/v2/files/fileTransfer';
import { filePair, type FilePair, type PairMode, type PairSide, type Payload, type Role } from '../../support/filePair';
import { ClipboardExchange } from '../../../src/v2/tools/clipboardExchange';
import { withFileTransfer } from '../../../src/v2/session/useRemote';

/** A picked file over memory; `fill` makes it compressible. */
function picked(name: string, size: number, seed = 1, fill?: number): PickedFile & { bytes: Uint8Array } {
  const bytes = new Uint8Array(size);
  let x = seed * 2654435761;
  for (let i = 0; i < size; i++) {
    x = (x * 1103515245 + 12345) >>> 0;
    bytes[i] = fill === undefined ? x >>> 24 : (fill + (i % 7 === 0 ? 1 : 0)) & 255;
  }
  return {
    name,
    size,
    lastModified: 1700000000000,
    bytes,
    slice: (start = 0, end = size) => ({ arrayBuffer: async () => bytes.slice(start, end).buffer }) as unknown as Blob,
  };
}

const sha256 = (bytes: Uint8Array) => createHash('sha256').update(bytes).digest('hex');
const FOLDER = '/home/user/Downloads';

// Compression runs in the thread pool: a settle also lets one real turn of the event loop pass.
const realImmediate = globalThis.setImmediate;
async function settle(): Promise<void> {
  for (let i = 0; i < 8; i++) await vi.advanceTimersByTimeAsync(0);
  await new Promise((resolve) => realImmediate(resolve));
}

const pair = (mode: PairMode, admission = false) => filePair({ mode, admission, settle });

beforeEach(() => {
  vi.useFakeTimers({ now: 1_800_000_000_000 });
});
afterEach(() => {
  vi.useRealTimers();
});

const view = (s: PairSide) => s.engine.current.fileTransfer;

describe.each<PairMode>(['lan', 'wss', 'turn'])('a batch of three files from the host (%s)', (mode) => {
  it('is accepted once into one folder; files two and three follow on their own, each after the one before was verified', async () => {
    const p = await pair(mode);
    const { host, controller } = p;
    const list = [picked('report.pdf', 150_000, 1), picked('notes.txt', 70_000, 2, 65), picked('tiny.bin', 5, 3)];
    await host.engine.sendFiles(host.run, list);
    await p.pump();
    expect(controller.engine.current.incomingFile).toMatchObject({ name: 'report.pdf', batchIndex: 0, batchTotal: 3 });
    expect(view(controller)).toMatchObject({ direction: 'incoming', phase: 'offered', senderName: 'Desk', recipientName: 'Laptop' });
    // Nothing native happens on the receiver before the user accepts, except the claim.
    expect(controller.sequence('choose_file_receive_folder', 'prepare_file_receive_plan', 'begin_file_receive')).toEqual([]);
    expect(controller.files.claims).toHaveLength(1);

    await controller.engine.acceptFile(controller.run);
    await p.pumpUntil(() => view(controller)?.phase === 'completed' && host.status() === 'file_sent');
    await p.pump();

    expect(controller.calls('choose_file_receive_folder')).toEqual([
      { sessionId: p.sessionId, title: 'Choose the folder for received files', reservationId: expect.any(String) },
    ]);
    const [claim] = controller.files.claims;
    expect(controller.calls('choose_file_receive_folder')[0]!.reservationId).toBe(claim!.slice('claim '.length));
    expect(controller.calls('prepare_file_receive_plan')).toHaveLength(1);
    // The folder and the names were settled before the first begin, and each later begin
    // waited for the file before it to be verified; the claim was released after the last.
    expect(controller.sequence('choose_file_receive_folder', 'prepare_file_receive_plan', 'begin_file_receive', 'finish_file_receive', 'release_file_transfer')).toEqual([
      'choose_file_receive_folder',
      'prepare_file_receive_plan',
      'begin_file_receive',
      'finish_file_receive',
      'begin_file_receive',
      'finish_file_receive',
      'begin_file_receive',
      'finish_file_receive',
      'release_file_transfer',
    ]);
    expect(controller.files.claims).toEqual([claim, `release ${claim!.slice('claim '.length)}`]);
    expect(controller.calls('begin_file_receive').map((a) => [a.name, a.batchIndex, a.batchTotal])).toEqual([
      ['report.pdf', 0, 3],
      ['notes.txt', 1, 3],
      ['tiny.bin', 2, 3],
    ]);
    for (const file of list) expect(sha256(controller.files.disk.get(`${FOLDER}/${file.name}`)!)).toBe(sha256(file.bytes));
    // The blocks were written in order, each no larger than the mode allows.
    const largest = Math.max(...controller.files.appended.map(([, , length]) => length));
    expect(largest).toBe(mode === 'lan' ? 49152 : 65536);
    // Online, the compressible file came in compressed blocks and was inflated.
    expect(host.of('file_chunk').some((c) => c.encoding === 'deflate')).toBe(mode !== 'lan');
    expect(controller.of('file_accept')).toHaveLength(3);
    for (const accept of controller.of('file_accept')) {
      expect(accept.destinationFolder).toBe('Downloads');
      expect(accept.acceptsBinaryFile).toBeUndefined();
      expect(accept.acceptsDeflate).toBe(mode === 'lan' ? undefined : true);
    }
    expect(controller.of('file_result').map((r) => [r.success, r.verified, r.destinationFolder, r.savedName])).toEqual([
      [true, true, 'Downloads', 'report.pdf'],
      [true, true, 'Downloads', 'notes.txt'],
      [true, true, 'Downloads', 'tiny.bin'],
    ]);
    expect(controller.status()).toBe(`file_verified:${FOLDER}/tiny.bin`);
    expect(view(controller)).toMatchObject({ phase: 'completed', targetFolder: FOLDER, transferredBytes: 220_005 });
    expect(view(controller)!.files.map((r) => [r.state, r.savedName])).toEqual([
      ['verified', 'report.pdf'],
      ['verified', 'notes.txt'],
      ['verified', 'tiny.bin'],
    ]);
    expect(view(host)).toMatchObject({ direction: 'outgoing', phase: 'completed' });
    expect(host.status()).toBe('file_sent');
    // The clipboard poll pauses around every verification.
    expect(controller.clipboard.filter((c) => c === 'pause')).toHaveLength(3);
    expect(controller.engine.current.fileSlot).toBeNull();
    expect(controller.of('file_cancel')).toEqual([]);
  });
});

describe('the receive plan', () => {
  it('with overwrite-all marks every overwritable row; a row that cannot be overwritten still asks before any byte', async () => {
    const p = await pair('lan');
    const { host, controller } = p;
    controller.files.disk.set(`${FOLDER}/a.txt`, new Uint8Array([1, 2, 3]));
    controller.files.occupied.add(`${FOLDER}/b.txt`);
    const list = [picked('a.txt', 1000, 1), picked('b.txt', 2000, 2), picked('c.txt', 3000, 3)];
    await host.engine.sendFiles(host.run, list);
    await p.pump();
    await controller.engine.acceptFile(controller.run, true);
    await p.pump();

    expect(controller.calls('resolve_file_receive_plan')).toEqual([{ sessionId: p.sessionId, batchId: expect.any(String), index: 0, choice: 'overwrite' }]);
    expect(controller.status()).toBe('file_preflight');
    expect(view(controller)).toMatchObject({
      phase: 'planning',
      targetFolder: FOLDER,
      conflict: { name: 'b.txt', folder: FOLDER, suggestedName: 'b (1).txt', size: 2000, preflight: true, index: 1, canOverwrite: false },
    });
    expect(controller.calls('begin_file_receive')).toEqual([]);
    expect(host.of('file_chunk')).toEqual([]);
    expect(controller.engine.current.incomingFile).toBeNull();

    await controller.engine.resolveFileConflict(controller.run, 'rename', 'b (1).txt');
    await p.pump();
    expect(sha256(controller.files.disk.get(`${FOLDER}/a.txt`)!)).toBe(sha256(list[0]!.bytes));
    expect(sha256(controller.files.disk.get(`${FOLDER}/b (1).txt`)!)).toBe(sha256(list[1]!.bytes));
    expect(controller.files.occupied.has(`${FOLDER}/b.txt`)).toBe(true);
    expect(view(host)!.files.map((r) => r.savedName)).toEqual(['a.txt', 'b (1).txt', 'c.txt']);
    expect(view(controller)).toMatchObject({ phase: 'completed' });
  });

  it('a refused decision leaves the question open', async () => {
    const p = await pair('lan');
    const { host, controller } = p;
    controller.files.disk.set(`${FOLDER}/a.txt`, new Uint8Array([1]));
    controller.files.disk.set(`${FOLDER}/taken.txt`, new Uint8Array([1]));
    await host.engine.sendFiles(host.run, [picked('a.txt', 100)]);
    await p.pump();
    await controller.engine.acceptFile(controller.run);
    await p.pump();
    expect(controller.status()).toBe('file_preflight');
    await controller.engine.resolveFileConflict(controller.run, 'rename', 'taken.txt');
    await p.pump();
    expect(controller.status()).toBe('file_conflict_failed');
    expect(view(controller)!.conflict).toMatchObject({ preflight: true, index: 0 });
    await controller.engine.resolveFileConflict(controller.run, 'overwrite');
    await p.pump();
    expect(view(controller)).toMatchObject({ phase: 'completed' });
    expect(controller.files.disk.get(`${FOLDER}/a.txt`)).toHaveLength(100);
  });
});

describe('the folder picker', () => {
  it.each([
    ['closed', 'file_receive_cancelled', 'file_cancelled', 'cancelled'],
    ['timed out', 'file_folder_timeout', 'file_failed', 'failed'],
  ])('%s ends the offer on both sides', async (_what, error, status, phase) => {
    const p = await pair('wss');
    const { host, controller } = p;
    controller.table.script('choose_file_receive_folder', { error });
    await host.engine.sendFiles(host.run, [picked('a.txt', 100)]);
    await p.pump();
    await controller.engine.acceptFile(controller.run);
    await p.pump();
    expect(controller.status()).toBe(status);
    expect(view(controller)!.phase).toBe(phase);
    expect(controller.calls('prepare_file_receive_plan')).toEqual([]);
    expect(controller.of('file_cancel')).toHaveLength(1);
    expect(host.status()).toBe('file_cancelled');
    expect(view(host)!.phase).toBe('cancelled');
    // Both claims are free again.
    expect(controller.files.claim).toBeNull();
    expect(host.files.claim).toBeNull();
  });
});

/** A sender played by the test: offers to `to` over the pair, then blocks and completions by hand. */
function offerOf(names: string[], sizes: number[], index = 0, batchId = randomUUID()): Payload {
  const files = names.map((name, i) => ({ name, folder: '', size: sizes[i]!, modifiedAt: null }));
  return {
    type: 'file_offer',
    transferId: randomUUID(),
    name: names[index]!,
    size: sizes[index]!,
    batchId,
    batchIndex: index,
    batchTotal: names.length,
    batchNames: [...names],
    batchFiles: files,
  };
}

function fromHost(p: FilePair, payload: Payload): void {
  p.host.outbox.push(payload);
  p.deliver(p.host);
}

async function acceptedOffer(p: FilePair, size: number, name = 'a.bin'): Promise<Payload> {
  const offer = offerOf([name], [size]);
  fromHost(p, offer);
  await settle();
  await p.controller.engine.acceptFile(p.controller.run);
  await settle();
  expect(p.controller.status()).toBe('file_receiving');
  p.controller.outbox.length = 0;
  return offer;
}

const block = (bytes: number, fill = 7) => Buffer.alloc(bytes, fill).toString('base64');

describe('a block', () => {
  it.each<[string, PairMode, (id: string) => Record<string, unknown>[]]>([
    ['at a wrong offset', 'wss', (id) => [{ transferId: id, offset: 10, data: block(100) }]],
    ['after a good one, at the old offset', 'lan', (id) => [
      { transferId: id, offset: 0, data: block(100) },
      { transferId: id, offset: 0, data: block(100) },
    ]],
    ['past the announced size', 'turn', (id) => [{ transferId: id, offset: 0, data: block(60_001) }]],
    ['of 49,153 bytes in LAN mode', 'lan', (id) => [{ transferId: id, offset: 0, data: block(49_153) }]],
    ['compressed, in LAN mode', 'lan', (id) => [{ transferId: id, offset: 0, data: block(100), encoding: 'deflate', originalLength: 8192 }]],
    ['compressed to more than it announced', 'wss', (id) => [{ transferId: id, offset: 0, data: 'eJwLyUgtSgUABUoB/w==', encoding: 'deflate', originalLength: 8192 }]],
  ])('%s fails the transfer and tells the sender', async (_what, mode, blocks) => {
    const p = await pair(mode);
    const offer = await acceptedOffer(p, 60_000);
    for (const b of blocks(offer.transferId as string)) fromHost(p, { type: 'file_chunk', ...b } as Payload);
    const { controller } = p;
    await p.pumpUntil(() => controller.status() === 'file_failed');
    expect(controller.status()).toBe('file_failed');
    expect(view(controller)!.phase).toBe('failed');
    expect(controller.of('file_cancel')).toEqual([{ type: 'file_cancel', transferId: offer.transferId, batchId: offer.batchId }]);
    // Never a byte past the size, never a write that did not follow the one before.
    let end = 0;
    for (const [, offset, length] of controller.files.appended) {
      expect(offset).toBe(end);
      end += length;
    }
    expect(end).toBeLessThanOrEqual(60_000);
    expect(controller.calls('cancel_file_receive')).toEqual([{ transferId: offer.transferId }]);
    expect(controller.files.claim).toBeNull();
  });

  it('of another transfer, or without a numeric offset, is ignored', async () => {
    const p = await pair('lan');
    const offer = await acceptedOffer(p, 200);
    fromHost(p, { type: 'file_chunk', transferId: randomUUID(), offset: 0, data: block(100) });
    fromHost(p, { type: 'file_chunk', transferId: offer.transferId, offset: '0', data: block(100) });
    await settle();
    expect(p.controller.status()).toBe('file_receiving');
    expect(p.controller.calls('append_file_receive')).toEqual([]);
  });
});

describe('a completion', () => {
  it('with a wrong SHA-256 fails verification; the sender is told', async () => {
    const p = await pair('lan');
    const offer = await acceptedOffer(p, 100);
    fromHost(p, { type: 'file_chunk', transferId: offer.transferId, offset: 0, data: block(100) });
    await settle();
    fromHost(p, { type: 'file_complete', transferId: offer.transferId, sha256: '0'.repeat(64) });
    await settle();
    expect(p.controller.status()).toBe('file_checksum_failed');
    expect(p.controller.of('file_cancel')).toHaveLength(1);
    expect(p.controller.of('file_result')).toEqual([]);
    expect(p.controller.files.disk.size).toBe(0);
    expect(p.controller.clipboard).toEqual(['pause', 'resume', 'resume']);
  });

  it('hands a saved clipboard sequence to the clipboard exchange as its image baseline', async () => {
    const p = await pair('lan');
    p.controller.files.clipboardSequence = 41;
    const offer = await acceptedOffer(p, 100);
    fromHost(p, { type: 'file_chunk', transferId: offer.transferId, offset: 0, data: block(100) });
    await settle();
    fromHost(p, { type: 'file_complete', transferId: offer.transferId, sha256: sha256(Buffer.alloc(100, 7)) });
    await settle();
    expect(p.controller.clipboard).toEqual(['pause', 'baseline 41', 'resume']);
    expect(p.controller.of('file_result')).toHaveLength(1);
  });
});

describe('beside the session clipboard exchange', () => {
  it('pauses the clipboard poll while a received file is verified, and does not send back the clipboard change the saved file made', async () => {
    const exchanges = new Map<Role, ClipboardExchange>();
    const idle = { setInterval: () => 0, clearInterval: () => undefined, setTimeout: () => 0, clearTimeout: () => undefined };
    const unused = { text: async () => null, pasteText: async () => null };
    const p = await filePair({
      mode: 'lan',
      settle,
      engine: (role, doors) => {
        const clipboard = new ClipboardExchange({ timers: idle, reader: unused as never });
        exchanges.set(role, clipboard);
        return withFileTransfer({ clipboard }, doors).files;
      },
    });
    const { controller } = p;
    const exchange = exchanges.get('controller')!;
    const run = controller.run;
    controller.flags.text = false;
    let sequence = 40;
    controller.table.define('get_clipboard_sequence', () => sequence);
    controller.table.define('get_clipboard_image', () => ({ format: 'png', data: 'iVBORw0KGgo=', fingerprint: `image ${sequence}` }));
    // Every clipboard read the exchange makes, and the ones it made while the file was verified.
    const reads: string[] = [];
    let readsWhileVerifying: string[] | null = null;
    const invoke = run.invoke.bind(run);
    (run as { invoke: typeof run.invoke }).invoke = (command, args) => {
      if (command.startsWith('get_clipboard')) reads.push(command);
      if (command === 'finish_file_receive') {
        const before = reads.length;
        exchange.poll(run);
        readsWhileVerifying = reads.slice(before);
      }
      return invoke(command, args);
    };
    await exchange.start(run);
    await settle();

    const offer = await acceptedOffer(p, 100);
    fromHost(p, { type: 'file_chunk', transferId: offer.transferId, offset: 0, data: block(100) });
    await settle();
    // Saving the file changed the clipboard (the native side reports the new sequence).
    controller.files.clipboardSequence = 41;
    sequence = 41;
    fromHost(p, { type: 'file_complete', transferId: offer.transferId, sha256: sha256(Buffer.alloc(100, 7)) });
    await settle();
    expect(controller.of('file_result')).toHaveLength(1);
    expect(readsWhileVerifying).toEqual([]);

    // After the result the poll runs again, with the saved file's change as its baseline.
    reads.length = 0;
    exchange.poll(run);
    await settle();
    expect(reads).toContain('get_clipboard_sequence');
    expect(controller.of('clipboard_image')).toEqual([]);

    // A later change of the clipboard is shared as before.
    sequence = 42;
    exchange.poll(run);
    await settle();
    expect(controller.of('clipboard_image')).toEqual([{ type: 'clipboard_image', format: 'png', data: 'iVBORw0KGgo=' }]);
  });
});

describe('offers', () => {
  it('a second offer while one is shown is refused; the shown one still saves', async () => {
    const p = await pair('lan');
    const { host, controller } = p;
    await host.engine.sendFiles(host.run, [picked('a.txt', 5000)]);
    await p.pump();
    expect(controller.engine.current.incomingFile).toMatchObject({ name: 'a.txt' });
    const second = offerOf(['b.txt'], [10]);
    fromHost(p, second);
    await settle();
    expect(controller.of('file_cancel')).toEqual([{ type: 'file_cancel', transferId: second.transferId }]);
    expect(controller.status()).toBe('file_transfer_busy');
    expect(controller.engine.current.incomingFile).toMatchObject({ name: 'a.txt' });
    // The refused offer never had a claim of its own, and the shown one keeps its own.
    expect(controller.files.claims).toHaveLength(1);
    expect(controller.calls('release_file_transfer')).toEqual([]);
    controller.outbox.length = 0;
    await controller.engine.acceptFile(controller.run);
    await p.pump();
    expect(view(controller)).toMatchObject({ phase: 'completed' });
    expect(controller.files.disk.get(`${FOLDER}/a.txt`)).toHaveLength(5000);
  });

  it('an offer while a file is being received is ignored', async () => {
    const p = await pair('lan');
    await acceptedOffer(p, 100);
    fromHost(p, offerOf(['b.txt'], [10]));
    await settle();
    expect(p.controller.sent.filter((m) => m.type !== 'file_accept')).toEqual([]);
    expect(p.controller.status()).toBe('file_receiving');
  });

  it.each<[string, Record<string, unknown>, string]>([
    ['a drag offer', { dragRequestId: randomUUID() }, ''],
    ['a drag offer with a target point', { targetPoint: { x: 0.5, y: 0.5 } }, ''],
    ['"../x"', { name: '../x' }, 'file_size_limit'],
    ['"a/b"', { name: 'a/b' }, 'file_size_limit'],
    ['".."', { name: '..' }, 'file_size_limit'],
    ['"x\\u0000"', { name: 'x\u0000' }, 'file_size_limit'],
    ['a size past the limit', { size: 262_144_001 }, 'file_size_limit'],
  ])('%s is refused before any native call', async (_what, fields, status) => {
    const p = await pair('lan');
    const calls = p.controller.shell.calls.length;
    const transferId = randomUUID();
    const name = typeof fields.name === 'string' ? fields.name : 'a.txt';
    fromHost(p, { type: 'file_offer', transferId, name, size: 10, ...fields });
    await settle();
    expect(p.controller.shell.calls.slice(calls)).toEqual([]);
    expect(p.controller.sent).toEqual([{ type: 'file_cancel', transferId }]);
    expect(p.controller.status()).toBe(status);
    expect(p.controller.engine.current.incomingFile).toBeNull();
    expect(view(p.controller)).toBeNull();
  });

  it('an invalid offer whose id is not lower-case UUID text gets no answer', async () => {
    const p = await pair('lan');
    fromHost(p, { type: 'file_offer', transferId: randomUUID().toUpperCase(), name: '..', size: 10 });
    fromHost(p, { type: 'file_offer', transferId: 'x', name: 'a', size: 10, dragRequestId: randomUUID() });
    await settle();
    expect(p.controller.sent).toEqual([]);
  });

  it('with file transfer off is ignored', async () => {
    const p = await pair('lan');
    p.controller.flags.file = false;
    fromHost(p, offerOf(['a.txt'], [10]));
    await settle();
    expect(p.controller.sent).toEqual([]);
    expect(p.controller.shell.calls.filter((c) => c.command === 'claim_file_transfer')).toEqual([]);
  });

  it('a rejected offer tells the sender and frees the claim', async () => {
    const p = await pair('lan');
    await p.host.engine.sendFiles(p.host.run, [picked('a.txt', 100)]);
    await p.pump();
    p.controller.engine.rejectFile(p.controller.run);
    await p.pump();
    expect(p.controller.status()).toBe('file_cancelled');
    expect(p.host.status()).toBe('file_cancelled');
    expect(p.controller.files.claim).toBeNull();
    expect(p.host.files.claim).toBeNull();
  });

  it('a later file whose manifest changed is shown again, not accepted on its own', async () => {
    const p = await pair('lan');
    const { controller } = p;
    const batchId = randomUUID();
    const names = ['a.txt', 'b.txt'];
    const first = offerOf(names, [100, 50], 0, batchId);
    fromHost(p, first);
    await settle();
    await controller.engine.acceptFile(controller.run);
    await settle();
    fromHost(p, { type: 'file_chunk', transferId: first.transferId, offset: 0, data: block(100) });
    await settle();
    fromHost(p, { type: 'file_complete', transferId: first.transferId, sha256: sha256(Buffer.alloc(100, 7)) });
    await settle();
    expect(view(controller)).toMatchObject({ phase: 'verifying' });
    const changed = offerOf(names, [100, 50], 1, batchId);
    (changed.batchFiles as { modifiedAt: number | null }[])[1]!.modifiedAt = 1;
    fromHost(p, changed);
    await settle();
    expect(controller.engine.current.incomingFile).toMatchObject({ transferId: changed.transferId, name: 'b.txt' });
    expect(controller.calls('begin_file_receive')).toHaveLength(1);
    expect(controller.of('file_accept')).toHaveLength(1);
    // The matching offer of the same position would have passed on its own.
    const p2 = await pair('lan');
    const again = offerOf(names, [100, 50], 0, batchId);
    fromHost(p2, again);
    await settle();
    await p2.controller.engine.acceptFile(p2.controller.run);
    await settle();
    fromHost(p2, { type: 'file_chunk', transferId: again.transferId, offset: 0, data: block(100) });
    await settle();
    fromHost(p2, { type: 'file_complete', transferId: again.transferId, sha256: sha256(Buffer.alloc(100, 7)) });
    await settle();
    fromHost(p2, offerOf(names, [100, 50], 1, batchId));
    await settle();
    expect(p2.controller.engine.current.incomingFile).toBeNull();
    expect(p2.controller.of('file_accept')).toHaveLength(2);
  });
});

describe('a verified file whose name was taken meanwhile', () => {
  it.each<PairMode>(['lan', 'turn'])('asks; "rename" saves it under the new name and the sender shows that name (%s)', async (mode) => {
    const p = await pair(mode);
    const { host, controller } = p;
    const file = picked('a.txt', 100_000);
    await host.engine.sendFiles(host.run, [file]);
    await p.pump();
    await controller.engine.acceptFile(controller.run);
    // The plan found the name free; something else takes it before the file is committed.
    await settle();
    controller.files.disk.set(`${FOLDER}/a.txt`, new Uint8Array([9]));
    await p.pumpUntil(() => controller.status() === 'file_conflict');
    await p.pump();
    expect(view(controller)).toMatchObject({ phase: 'conflict', conflict: { name: 'a.txt', folder: FOLDER, size: 100_000 } });
    expect(controller.of('file_result')).toEqual([]);
    await controller.engine.resolveFileConflict(controller.run, 'rename', 'a (copy).txt');
    await p.pumpUntil(() => view(host)?.phase === 'completed');
    expect(controller.files.disk.get(`${FOLDER}/a.txt`)).toEqual(new Uint8Array([9]));
    expect(sha256(controller.files.disk.get(`${FOLDER}/a (copy).txt`)!)).toBe(sha256(file.bytes));
    expect(controller.of('file_result')).toEqual([
      { type: 'file_result', transferId: expect.any(String), success: true, verified: true, destinationFolder: 'Downloads', savedName: 'a (copy).txt' },
    ]);
    expect(view(host)).toMatchObject({ phase: 'completed' });
    expect(view(host)!.files[0]!.savedName).toBe('a (copy).txt');
    expect(controller.files.claim).toBeNull();
  });
});

describe('crossing offers', () => {
  it.each<[PairMode, boolean, 'host first' | 'controller first']>([
    ['lan', false, 'host first'],
    ['lan', false, 'controller first'],
    ['turn', true, 'host first'],
    ['turn', true, 'controller first'],
  ])('%s (admission %s), %s: the host\'s batch completes', async (mode, admission, order) => {
    const p = await pair(mode, admission);
    const { host, controller } = p;
    const hostFile = picked('from-host.txt', 80_000, 4);
    await host.engine.sendFiles(host.run, [hostFile]);
    await controller.engine.sendFiles(controller.run, [picked('from-controller.txt', 500, 5)]);
    await settle();
    expect(host.of('file_offer')).toHaveLength(1);
    expect(controller.of('file_offer')).toHaveLength(1);
    if (order === 'host first') {
      p.deliver(host);
      await settle();
      p.deliver(controller);
    } else {
      p.deliver(controller);
      await settle();
      p.deliver(host);
    }
    await p.pump();
    // The controller withdrew its own offer without a word and shows the host's.
    expect(controller.engine.current.incomingFile).toMatchObject({ name: 'from-host.txt' });
    expect(controller.engine.current.outgoingFile).toBeNull();
    expect(controller.status()).toBe('file_transfer_busy');
    expect(controller.of('file_cancel')).toEqual([]);
    expect(host.status()).toBe('file_waiting_accept');
    expect(host.engine.current.incomingFile).toBeNull();
    if (admission) expect(p.refusals).toEqual(['host file_offer crossingOffer']);
    else expect(host.of('file_cancel')).toEqual([{ type: 'file_cancel', transferId: controller.of('file_offer')[0]!.transferId }]);

    await controller.engine.acceptFile(controller.run);
    await p.pumpUntil(() => host.status() === 'file_sent');
    await p.pump();
    expect(sha256(controller.files.disk.get(`${FOLDER}/from-host.txt`)!)).toBe(sha256(hostFile.bytes));
    expect(host.status()).toBe('file_sent');
    expect(view(controller)).toMatchObject({ phase: 'completed' });
    if (admission) expect(p.refusals).toEqual(['host file_offer crossingOffer']);
    expect(controller.files.claim).toBeNull();
    expect(host.files.claim).toBeNull();
  });
});
