// @vitest-environment node
// The sending half of the session file transfer against a scripted peer and the fake
// shell over the fake native file side (SHA-256 in Node), with fake timers: selection
// checks, the block windows of each route, acknowledgement order, hashing order, the
// slot and its late release, cancellation by the peer, the retired drag request, the
// switches, the route wait, the full-buffer give-up, history, and file-manager files.
import { createHash, randomUUID } from 'node:crypto';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeShell } from '../../../src/lib/fakeShell';
import type { Session } from '../../../src/v2/online/client';
import type { ClipboardModes, RunContext } from '../../../src/v2/session/sessionRuntime';
import { FileTransfer, type FileRoutePort, type PickedFile } from '../../../src/v2/files/fileTransfer';
import { FakeFiles, type StagedFileSource } from '../../support/fakeFiles';
import { NativeTable } from '../../support/nativeTable';

type Payload = Record<string, unknown> & { type: string };

/** A picked file over memory: `slice` answers at once, like a page's `File`. */
function picked(name: string, size: number, seed = 1): PickedFile & { bytes: Uint8Array } {
  const bytes = new Uint8Array(size);
  let x = seed * 2654435761;
  for (let i = 0; i < size; i++) {
    x = (x * 1103515245 + 12345) >>> 0;
    bytes[i] = x >>> 24;
  }
  return {
    name,
    size,
    lastModified: 1700000000000,
    bytes,
    slice: (start = 0, end = size) => ({ arrayBuffer: async () => bytes.slice(start, end).buffer }) as unknown as Blob,
  };
}

/** A file that claims a size without holding the bytes (selection checks only). */
function sized(name: string, size: number): PickedFile {
  return { name, size, lastModified: 0, slice: () => new Blob([]) };
}

const sha256 = (bytes: Uint8Array) => createHash('sha256').update(bytes).digest('hex');

interface Harness {
  engine: FileTransfer;
  run: RunContext;
  shell: FakeShell;
  table: NativeTable;
  files: FakeFiles;
  sent: Payload[];
  channel: { readyState: number; bufferedAmount: number };
  flags: ClipboardModes;
  peerModes: ClipboardModes;
  history: [string, Record<string, unknown>][];
  diagnostics: Record<string, unknown>[];
  counted: [number, string][];
  /** Delivers a message of the peer. */
  deliver(type: string, fields?: Record<string, unknown>): void;
  of(type: string): Payload[];
  calls(command: string): Record<string, unknown>[];
}

interface HarnessOptions {
  role?: 'host' | 'controller';
  online?: boolean;
  routes?: Partial<FileRoutePort> | null;
}

function route(fields: Partial<FileRoutePort> = {}): FileRoutePort {
  return {
    fileReady: () => true,
    filePolicyActive: () => false,
    prepareFiles: async () => true,
    fileFailure: () => null,
    fileRouteFor: () => 'wss',
    fileBufferedAmount: () => 0,
    usesDirectBlocks: () => false,
    waitFileBlockCapacity: async () => undefined,
    ...fields,
  };
}

async function harness(options: HarnessOptions = {}): Promise<Harness> {
  const role = options.role ?? 'controller';
  const online = options.online ?? false;
  const table = new NativeTable();
  const files = new FakeFiles(() => Date.now()).define(table);
  const shell = new FakeShell('main', { native: table });
  const session = {
    id: randomUUID(),
    hostLoginId: 'login-host',
    controllerLoginId: 'login-controller',
    mode: online ? 'quick' : 'lan',
    state: 'active',
    hostDevice: { id: randomUUID(), name: 'Desk' },
    controllerDevice: { id: randomUUID(), name: 'Laptop' },
    fileAllowed: true,
  } as unknown as Session;
  const sent: Payload[] = [];
  const channel = { readyState: 1, bufferedAmount: 0 };
  const flags: ClipboardModes = { text: true, image: true, file: true };
  const peerModes: ClipboardModes = { text: true, image: true, file: true };
  let generation = 0;
  let sequence = 0;
  const counted: [number, string][] = [];
  const deadline = Date.now() + 3600000;
  const run = {
    sessionId: session.id,
    role,
    ownsDesktop: role === 'host',
    online,
    session: () => session,
    live: (ch?: unknown) => (ch ?? channel) === channel && channel.readyState === 1 && Date.now() < deadline,
    channel: () => channel,
    authenticated: () => true,
    send: (type: string, fields: Record<string, unknown> = {}) => {
      if (channel.readyState !== 1) return false;
      sent.push({ ...fields, type });
      return true;
    },
    now: () => Date.now(),
    deadline: () => deadline,
    flags: () => ({ ...flags }),
    peerModes: () => ({ ...peerModes }),
    features: () => ({}),
    invoke: (command: string, args?: Record<string, unknown>) => shell.invoke(command, args),
    stop: () => undefined,
    changed: () => undefined,
    inputGeneration: () => 0,
    fileGeneration: () => generation,
    bumpFileGeneration: () => ++generation,
    renewFileLease: async () => undefined,
    countFile: (bytes: number, r: string) => void counted.push([bytes, r]),
  } as unknown as RunContext;
  const history: Harness['history'] = [];
  const diagnostics: Record<string, unknown>[] = [];
  const port = options.routes === null || !online ? null : route(options.routes);
  const engine = new FileTransfer({
    doors: {
      now: () => Date.now(),
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      clearTimeout: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
      uuid: () => randomUUID(),
      routes: () => port,
      diagnostics: () => ({ record: (stage, details) => diagnostics.push({ stage, ...details }) }),
      history: (_run, event, details) => void history.push([event, { ...details }]),
      unknownName: () => 'Unnamed computer',
    },
  });
  engine.start(run);
  await shell.invoke('set_file_transfer_session', {
    sessionId: session.id,
    role,
    active: true,
    fileAllowed: true,
    maxFileBytes: 262144000,
    leaseMs: 35000,
  });
  return {
    engine,
    run,
    shell,
    table,
    files,
    sent,
    channel,
    flags,
    peerModes,
    history,
    diagnostics,
    counted,
    deliver: (type, fields = {}) => {
      const payload = { ...fields, type };
      engine.message(run, payload, { type: 'data', sessionId: session.id, sequence: ++sequence, payload }, online);
    },
    of: (type) => sent.filter((p) => p.type === type),
    calls: (command) => shell.calls.filter((c) => c.command === command).map((c) => c.args),
  };
}

/** Lets every promise and due timer run (the lease stays far ahead). */
async function settle(ms = 0): Promise<void> {
  await vi.advanceTimersByTimeAsync(ms);
  for (let i = 0; i < 5; i++) await vi.advanceTimersByTimeAsync(0);
}

const status = (h: Harness) => h.engine.snapshot().fileStatus;
const view = (h: Harness) => h.engine.current.fileTransfer;

/**
 * A receiving peer that keeps the bytes: accepts every offer, acknowledges every block
 * (unless `hold`), and answers a verified result when the SHA-256 of what it received
 * matches "file_complete".
 */
function receiver(h: Harness, options: { hold?: boolean } = {}) {
  const received = new Map<string, Buffer[]>();
  const hashes = new Map<string, string>();
  let seen = 0;
  const step = () => {
    while (seen < h.sent.length) {
      const p = h.sent[seen++] as Payload;
      const id = p.transferId as string;
      if (p.type === 'file_offer') {
        received.set(id, []);
        h.deliver('file_accept', { transferId: id, destinationFolder: 'Downloads' });
      } else if (p.type === 'file_chunk') {
        const bytes = Buffer.from(p.data as string, 'base64');
        received.get(id)!.push(bytes);
        if (!options.hold) h.deliver('file_ack', { transferId: id, offset: (p.offset as number) + bytes.length });
      } else if (p.type === 'file_complete') {
        const whole = Buffer.concat(received.get(id)!);
        hashes.set(id, sha256(whole));
        if (hashes.get(id) === p.sha256) h.deliver('file_result', { transferId: id, success: true, verified: true, destinationFolder: 'Downloads', savedName: 'x' });
      }
    }
  };
  return {
    received,
    hashes,
    /** Answers everything sent so far, repeatedly, until nothing new arrives. */
    async pump(rounds = 400): Promise<void> {
      for (let i = 0; i < rounds; i++) {
        const before = h.sent.length;
        step();
        await settle();
        if (h.sent.length === before && seen === h.sent.length) {
          await settle();
          if (h.sent.length === before) return;
        }
      }
    },
  };
}

beforeEach(() => {
  vi.useFakeTimers({ now: 1_800_000_000_000 });
});
afterEach(() => {
  vi.useRealTimers();
});

describe('a selection', () => {
  const seventeen = Array.from({ length: 17 }, (_, i) => sized(`f${i}.txt`, 10));
  it.each([
    ['17 files', seventeen],
    ['no file', []],
    ['an empty file', [sized('a.txt', 10), sized('empty.txt', 0)]],
    ['a name with a colon', [sized('a:b', 10)]],
    ['a Linux name with a time in it', [sized('Meeting 10:30.txt', 10)]],
    ['a name of 161 units', [sized('x'.repeat(161), 10)]],
    ['a trailing dot', [sized('notes.', 10)]],
  ])('of %s is unavailable, reserves nothing and tells the peer nothing', async (_what, list) => {
    const h = await harness({ online: true, routes: { filePolicyActive: () => true } });
    await h.engine.sendFiles(h.run, list);
    await settle();
    expect(status(h)).toBe('file_unavailable');
    expect(h.calls('claim_file_transfer')).toEqual([]);
    expect(h.sent).toEqual([]);
  });

  it.each([
    ['online with a route policy', true, true, [{ type: 'file_notice', code: 'size_limit' }]],
    ['online without a route policy', true, false, []],
    ['in LAN mode', false, false, []],
  ])('over the size limit is refused whole (%s)', async (_what, online, policy, notices) => {
    const h = await harness({ online, routes: { filePolicyActive: () => policy } });
    await h.engine.sendFiles(h.run, [sized('a.bin', 200_000_000), sized('b.bin', 62_144_001)]);
    await settle();
    expect(status(h)).toBe('file_size_limit');
    expect(h.calls('claim_file_transfer')).toEqual([]);
    expect(h.sent).toEqual(notices);
  });

  it('is unavailable with file transfer off, or on the host while the controller has files off', async () => {
    const h = await harness({ role: 'host' });
    h.peerModes.file = false;
    await h.engine.sendFiles(h.run, [sized('a.txt', 10)]);
    expect(status(h)).toBe('file_unavailable');
    h.peerModes.file = true;
    h.flags.file = false;
    await h.engine.sendFiles(h.run, [sized('a.txt', 10)]);
    expect(status(h)).toBe('file_unavailable');
    expect(h.calls('claim_file_transfer')).toEqual([]);
  });

  it('is offered as one batch: claim, then the first offer with the whole manifest', async () => {
    const h = await harness();
    const a = picked('a.txt', 10);
    const b = picked('b.txt', 20);
    await h.engine.sendFiles(h.run, [a, b]);
    await settle();
    const [claim] = h.calls('claim_file_transfer');
    expect(claim).toMatchObject({ sessionId: h.run.sessionId });
    const [offer] = h.of('file_offer');
    expect(offer).toMatchObject({
      name: 'a.txt',
      size: 10,
      batchIndex: 0,
      batchTotal: 2,
      batchNames: ['a.txt', 'b.txt'],
      batchFiles: [
        { name: 'a.txt', folder: '', size: 10, modifiedAt: 1700000000000 },
        { name: 'b.txt', folder: '', size: 20, modifiedAt: 1700000000000 },
      ],
    });
    expect(status(h)).toBe('file_waiting_accept');
    expect(view(h)).toMatchObject({ direction: 'outgoing', phase: 'offered', senderName: 'Laptop', recipientName: 'Desk', route: 'direct' });
  });
});

type Routes = Partial<FileRoutePort>;

describe("the peer's folder label", () => {
  it.each<[string, string]>([
    ['İndirilenler', 'İndirilenler'],
    ['con x', 'con x'],
    ['x'.repeat(160), 'x'.repeat(160)],
    ['x'.repeat(161), ''],
    ['a/b', ''],
    ['a\\b', ''],
    ['C:', ''],
    ['a*b', ''],
    ['what?', ''],
    ['<x>', ''],
    ['a|b', ''],
    ['say "hi"', ''],
    ['tab\there', ''],
    ['.', ''],
    ['..', ''],
  ])('%j is shown as %j', async (label, shown) => {
    const h = await harness();
    await h.engine.sendFiles(h.run, [picked('a.bin', 10)]);
    await settle();
    h.deliver('file_accept', { transferId: h.of('file_offer')[0]!.transferId, destinationFolder: label });
    await settle();
    expect(view(h)?.targetFolder).toBe(shown);
  });
});

describe('the block loop', () => {
  it.each<[string, boolean, Routes, number, number]>([
    ['LAN', false, {}, 49152, 1],
    ['the files socket', true, { fileRouteFor: () => 'wss' as const }, 65536, 1],
    ['TURN', true, { fileRouteFor: () => 'turn' as const }, 65536, 16],
    ['direct text blocks', true, { fileRouteFor: () => 'direct' as const }, 65536, 16],
    ['direct binary blocks', true, { fileRouteFor: () => 'direct' as const, usesDirectBlocks: () => true }, 131072, 128],
  ])('on %s sends blocks of its size up to its window, and only the oldest acknowledgement moves it', async (_what, online, routes, block, window) => {
    const h = await harness({ online, routes });
    const file = picked('data.bin', block * (window + 3) + 100);
    await h.engine.sendFiles(h.run, [file]);
    await settle();
    const offer = h.of('file_offer')[0]!;
    const transferId = offer.transferId as string;
    h.deliver('file_accept', { transferId });
    await settle();
    const chunks = () => h.of('file_chunk');
    expect(chunks()).toHaveLength(window);
    expect(chunks().map((c) => c.offset)).toEqual(Array.from({ length: window }, (_, i) => i * block));
    expect(chunks().every((c) => Buffer.from(c.data as string, 'base64').length === block)).toBe(true);

    // Acknowledgements of any other offset: the window does not move.
    for (const offset of [block * 2, 0, block + 1, (window + 1) * block]) {
      h.deliver('file_ack', { transferId, offset });
      await settle();
    }
    h.deliver('file_ack', { transferId: randomUUID(), offset: block });
    await settle();
    expect(chunks()).toHaveLength(window);
    expect(status(h)).toBe('file_waiting_accept');

    h.deliver('file_ack', { transferId, offset: block });
    await settle();
    expect(chunks()).toHaveLength(window + 1);
    expect(chunks().at(-1)!.offset).toBe(window * block);
    expect(status(h)).toBe(`file_progress:${block}/${file.size}`);
  });

  it.each([
    ['a picked file', false],
    ['a file-manager file', true],
  ])('in LAN mode sends the next block once the acknowledgement arrives, with no timer run (%s)', async (_what, staged) => {
    const h = await harness();
    const size = 49152 * 4 + 10;
    const bytes = picked('data.bin', size, 7).bytes;
    if (staged) {
      const id = randomUUID();
      h.files.requests.set(id, [{ name: 'data.bin', bytes }]);
      await expect(h.engine.sendShellFiles(h.run, id)).resolves.toBe(true);
    } else {
      await h.engine.sendFiles(h.run, [{ ...picked('data.bin', size, 7) }]);
    }
    await settle();
    const transferId = h.of('file_offer')[0]!.transferId as string;
    // From here on the clock stands still: only promises run.
    const timers = vi.getTimerCount();
    const drain = async () => {
      for (let i = 0; i < 50; i++) await Promise.resolve();
    };
    h.deliver('file_accept', { transferId });
    await drain();
    for (let block = 1; block <= 4; block++) {
      expect(h.of('file_chunk')).toHaveLength(block);
      h.deliver('file_ack', { transferId, offset: 49152 * block });
      await drain();
    }
    expect(h.of('file_chunk').map((c) => c.offset)).toEqual([0, 1, 2, 3, 4].map((i) => i * 49152));
    h.deliver('file_ack', { transferId, offset: size });
    await drain();
    expect(h.of('file_complete')).toEqual([{ type: 'file_complete', transferId, sha256: sha256(bytes) }]);
    expect(vi.getTimerCount()).toBe(timers);
  });

  it('hashes the blocks natively in send order and sends "file_complete" only after the last acknowledgement', async () => {
    const h = await harness({ online: true, routes: { fileRouteFor: () => 'turn' } });
    const file = picked('data.bin', 65536 * 20 + 7);
    await h.engine.sendFiles(h.run, [file]);
    await settle();
    const transferId = h.of('file_offer')[0]!.transferId as string;
    h.deliver('file_accept', { transferId });
    await settle();
    let acked = 0;
    while (acked < 21) {
      const chunk = h.of('file_chunk')[acked];
      expect(chunk).toBeDefined();
      expect(h.of('file_complete')).toEqual([]);
      const length = chunk!.encoding === 'deflate' ? (chunk!.originalLength as number) : Buffer.from(chunk!.data as string, 'base64').length;
      h.deliver('file_ack', { transferId, offset: (chunk!.offset as number) + length });
      acked += 1;
      await settle();
    }
    const order = h.of('file_chunk').map((c) => c.offset);
    expect(h.files.hashed.map(([id, offset]) => (id === transferId ? offset : -1))).toEqual(order);
    const [complete] = h.of('file_complete');
    expect(complete).toEqual({ type: 'file_complete', transferId, sha256: sha256(file.bytes) });
    expect(status(h)).toBe('file_finalizing');
    expect(view(h)?.phase).toBe('verifying');

    h.deliver('file_result', { transferId, success: true, verified: true, destinationFolder: 'Downloads', savedName: 'data (1).bin' });
    await settle();
    expect(status(h)).toBe('file_sent');
    expect(view(h)).toMatchObject({ phase: 'completed', targetFolder: 'Downloads', route: 'turn' });
    expect(view(h)?.files[0]).toMatchObject({ state: 'verified', savedName: 'data (1).bin' });
    expect(h.calls('release_file_transfer')).toHaveLength(1);
    expect(h.counted).toEqual([[file.size, 'turn']]);
  });

  it('sends a whole batch in LAN blocks, each file\'s SHA-256 equal to its bytes', async () => {
    const h = await harness();
    const list = [picked('one.bin', 100_000, 1), picked('two.bin', 49152, 2), picked('three.bin', 1, 3)];
    const peer = receiver(h);
    await h.engine.sendFiles(h.run, list);
    await peer.pump();
    const offers = h.of('file_offer');
    expect(offers.map((o) => o.name)).toEqual(['one.bin', 'two.bin', 'three.bin']);
    offers.forEach((offer, i) => expect(h.files.finished.get(offer.transferId as string)).toBe(sha256(list[i]!.bytes)));
    expect(h.of('file_chunk').every((c) => Buffer.from(c.data as string, 'base64').length <= 49152 && c.encoding === undefined)).toBe(true);
    expect(status(h)).toBe('file_sent');
    expect(view(h)?.phase).toBe('completed');
    expect(h.files.claim).toBeNull();
  });

  it.each([
    ['online, announced', true, true, 'deflate'],
    ['online, not announced', true, false, undefined],
    ['in LAN mode, announced', false, true, undefined],
  ])('compresses blocks only when allowed (%s)', async (_what, online, announced, encoding) => {
    const h = await harness({ online, routes: { fileRouteFor: () => 'turn' } });
    const text = new TextEncoder().encode('line of a report, '.repeat(8000)).slice(0, 100_000);
    const file = { ...picked('report.txt', text.length), bytes: text, slice: (a = 0, b = text.length) => ({ arrayBuffer: async () => text.slice(a, b).buffer }) as unknown as Blob };
    await h.engine.sendFiles(h.run, [file]);
    await settle();
    h.deliver('file_accept', { transferId: h.of('file_offer')[0]!.transferId, acceptsDeflate: announced });
    await vi.waitFor(async () => {
      await settle();
      expect(h.of('file_chunk').length).toBeGreaterThan(0);
    }, { timeout: 20000 });
    const [first] = h.of('file_chunk');
    expect(first!.encoding).toBe(encoding);
    if (encoding) expect(first!.originalLength).toBe(65536);
    expect(h.files.hashed[0]).toEqual([first!.transferId, 0, online ? 65536 : 49152]);
  });

  it('gives up with "file_failed" when the route stays full for 8000 ms', async () => {
    let buffered = 0;
    const h = await harness({ online: true, routes: { fileRouteFor: () => 'turn', fileBufferedAmount: () => buffered } });
    await h.engine.sendFiles(h.run, [picked('data.bin', 65536 * 4)]);
    await settle();
    const offer = h.of('file_offer')[0]!;
    buffered = 262145;
    h.deliver('file_accept', { transferId: offer.transferId });
    await settle(7900);
    expect(h.of('file_chunk')).toEqual([]);
    expect(status(h)).not.toBe('file_failed');
    expect(h.of('file_cancel')).toEqual([]);
    await settle(200);
    expect(status(h)).toBe('file_failed');
    expect(h.of('file_chunk')).toEqual([]);
    expect(h.of('file_cancel')).toEqual([{ type: 'file_cancel', transferId: offer.transferId, batchId: offer.batchId }]);
    expect(h.calls('cancel_file_send_hash')).toEqual([{ transferId: offer.transferId }]);
    expect(h.diagnostics).toEqual([{ stage: 'drag', code: 'send_failed' }]);
    expect(view(h)?.phase).toBe('failed');
  });

  it('waits on a full buffer and goes on once it drains', async () => {
    let buffered = 262145;
    const h = await harness({ online: true, routes: { fileRouteFor: () => 'turn', fileBufferedAmount: () => buffered } });
    await h.engine.sendFiles(h.run, [picked('data.bin', 65536 * 2)]);
    await settle();
    h.deliver('file_accept', { transferId: h.of('file_offer')[0]!.transferId });
    await settle(3000);
    expect(h.of('file_chunk')).toEqual([]);
    buffered = 262144;
    await settle(10);
    expect(h.of('file_chunk')).toHaveLength(2);
  });
});

describe('the slot', () => {
  it('refuses a selection while the clean-up calls of a cancellation still run', async () => {
    const h = await harness();
    let letGo!: () => void;
    h.table.script('cancel_file_send_hash', { until: new Promise((r) => (letGo = () => r(null))) });
    await h.engine.sendFiles(h.run, [picked('a.bin', 10)]);
    await settle();
    h.deliver('file_accept', { transferId: h.of('file_offer')[0]!.transferId });
    await settle();
    h.engine.cancelFileTransfer(h.run);
    await settle();
    expect(status(h)).toBe('file_cancelled');
    expect(h.engine.cleanupCount).toBeGreaterThan(0);

    await h.engine.sendFiles(h.run, [picked('b.bin', 10)]);
    expect(status(h)).toBe('file_transfer_busy');
    expect(h.calls('claim_file_transfer')).toHaveLength(1);
    expect(h.calls('release_file_transfer')).toEqual([]);

    letGo();
    await settle();
    expect(h.engine.cleanupCount).toBe(0);
    expect(h.calls('release_file_transfer')).toHaveLength(1);
    await h.engine.sendFiles(h.run, [picked('b.bin', 10)]);
    await settle();
    expect(h.of('file_offer').at(-1)).toMatchObject({ name: 'b.bin' });
  });

  it('releases a claim only after it settled, so a late release never frees a newer claim', async () => {
    const h = await harness();
    let grant!: () => void;
    h.table.script('claim_file_transfer', { until: new Promise((r) => (grant = () => r(null))) });
    const first = h.engine.sendFiles(h.run, [picked('a.bin', 10)]);
    await settle();
    const [claimA] = h.calls('claim_file_transfer');
    h.engine.cancelFileTransfer(h.run);
    await settle();
    expect(h.calls('release_file_transfer')).toEqual([]);
    await h.engine.sendFiles(h.run, [picked('b.bin', 10)]);
    expect(status(h)).toBe('file_transfer_busy');

    grant();
    await first;
    await settle();
    expect(h.calls('release_file_transfer')).toEqual([{ sessionId: h.run.sessionId, reservationId: claimA!.reservationId }]);
    await h.engine.sendFiles(h.run, [picked('b.bin', 10)]);
    await settle();
    const claimB = h.calls('claim_file_transfer')[1]!;
    expect(claimB.reservationId).not.toBe(claimA!.reservationId);
    expect(h.files.claims).toEqual([`claim ${claimA!.reservationId}`, `release ${claimA!.reservationId}`, `claim ${claimB.reservationId}`]);
    expect(h.files.claim?.reservationId).toBe(claimB.reservationId);
    expect(h.of('file_offer').at(-1)).toMatchObject({ name: 'b.bin' });
  });

  it('shows "file_transfer_busy" when another session holds the native claim, and releases its own slot', async () => {
    const h = await harness();
    h.files.claim = { sessionId: randomUUID(), reservationId: randomUUID() };
    await h.engine.sendFiles(h.run, [picked('a.bin', 10)]);
    await settle();
    expect(status(h)).toBe('file_transfer_busy');
    expect(h.sent).toEqual([]);
    expect(h.calls('release_file_transfer')).toHaveLength(1);
    expect(h.engine.current.fileSlot).toBeNull();
  });
});

describe('the peer\'s "file_cancel"', () => {
  it('with only the batch id between two files cancels the batch; after completion it does nothing', async () => {
    const h = await harness();
    const peer = receiver(h);
    await h.engine.sendFiles(h.run, [picked('a.bin', 100), picked('b.bin', 100)]);
    await settle();
    const first = h.of('file_offer')[0]!;
    h.deliver('file_accept', { transferId: first.transferId });
    await settle();
    h.deliver('file_ack', { transferId: first.transferId, offset: 100 });
    await settle();
    const complete = h.of('file_complete')[0]!;
    h.deliver('file_result', { transferId: first.transferId, success: true, verified: true, destinationFolder: '' });
    // Before the next task offers the second file.
    expect(complete.transferId).toBe(first.transferId);
    h.deliver('file_cancel', { batchId: first.batchId });
    await settle();
    expect(status(h)).toBe('file_cancelled');
    expect(h.of('file_offer')).toHaveLength(1);
    expect(view(h)?.phase).toBe('cancelled');
    expect(view(h)?.files.map((r) => r.state)).toEqual(['verified', 'cancelled']);
    expect(h.calls('release_file_transfer')).toHaveLength(1);
    expect(h.of('file_cancel')).toEqual([]);

    // A whole batch, then the same cancel: nothing changes.
    await settle();
    await h.engine.sendFiles(h.run, [picked('c.bin', 100)]);
    await peer.pump();
    const done = h.of('file_offer').at(-1)!;
    expect(status(h)).toBe('file_sent');
    h.deliver('file_cancel', { batchId: done.batchId });
    h.deliver('file_cancel', { transferId: done.transferId });
    await settle();
    expect(status(h)).toBe('file_sent');
    expect(view(h)?.phase).toBe('completed');
    // Nor does the user's cancel turn the finished batch into a cancelled one.
    h.engine.cancelFileTransfer(h.run);
    expect(view(h)?.phase).toBe('completed');
  });

  it('of another transfer or batch is ignored', async () => {
    const h = await harness();
    await h.engine.sendFiles(h.run, [picked('a.bin', 100)]);
    await settle();
    h.deliver('file_cancel', { transferId: randomUUID() });
    h.deliver('file_cancel', { batchId: randomUUID() });
    h.deliver('file_cancel', {});
    expect(status(h)).toBe('file_waiting_accept');
  });
});

describe('the retired drag request', () => {
  it.each<['host' | 'controller', string, () => unknown, boolean]>([
    ['host', 'a lower-case UUID', () => randomUUID(), true],
    ['host', 'an upper-case UUID', () => randomUUID().toUpperCase(), false],
    ['host', 'a number', () => 7, false],
    ['controller', 'a lower-case UUID', () => randomUUID(), false],
  ])('to the %s with %s', async (role, _what, id, answered) => {
    const h = await harness({ role });
    const dragRequestId = id();
    h.deliver('file_drag_request', { dragRequestId, point: { x: 1, y: 2 } });
    h.deliver('file_drag_result', { dragRequestId, success: true });
    expect(h.sent).toEqual(answered ? [{ type: 'file_drag_result', dragRequestId, success: false }] : []);
  });
});

describe('switches and routes', () => {
  it('a controller that switches its file mode off mid-transfer makes the host cancel, telling the controller', async () => {
    const h = await harness({ role: 'host' });
    await h.engine.sendFiles(h.run, [picked('a.bin', 200_000)]);
    await settle();
    const offer = h.of('file_offer')[0]!;
    h.deliver('file_accept', { transferId: offer.transferId });
    await settle();
    expect(h.of('file_chunk')).toHaveLength(1);
    h.peerModes.file = false;
    h.deliver('clipboard_modes', { textEnabled: true, image: true, file: false });
    await settle();
    expect(status(h)).toBe('file_cancelled');
    expect(h.of('file_cancel')).toEqual([{ type: 'file_cancel', transferId: offer.transferId, batchId: offer.batchId }]);
    expect(h.calls('cancel_file_send_hash')).toEqual([{ transferId: offer.transferId }]);
    h.deliver('file_ack', { transferId: offer.transferId, offset: 49152 });
    await settle();
    expect(h.of('file_chunk')).toHaveLength(1);
  });

  it('the local file flag going off cancels too', async () => {
    const h = await harness();
    await h.engine.sendFiles(h.run, [picked('a.bin', 10)]);
    await settle();
    h.flags.file = false;
    h.engine.modesChanged(h.run);
    expect(status(h)).toBe('file_cancelled');
    expect(h.of('file_cancel')).toHaveLength(1);
  });

  it('a route that is not ready when the pump runs keeps the files pending with the route status', async () => {
    let ready = false;
    const h = await harness({ online: true, routes: { prepareFiles: async () => true, fileReady: () => ready, filePolicyActive: () => true } });
    await h.engine.sendFiles(h.run, [picked('a.bin', 10), picked('b.bin', 10)]);
    await settle();
    expect(status(h)).toBe('file_route_unavailable');
    expect(h.of('file_offer')).toEqual([]);
    expect(h.engine.current.pendingFiles.map((p) => p.file.name)).toEqual(['a.bin', 'b.bin']);
    ready = true;
    h.engine.fileRouteStatus(h.run, 'ready');
    expect(status(h)).toBe('');
  });

  it.each<[string, Routes, string, Payload[]]>([
    ['busy', { fileFailure: () => 'busy', filePolicyActive: () => true }, 'file_route_busy', [{ type: 'file_notice', code: 'server_busy' }]],
    ['unavailable with a policy', { filePolicyActive: () => true }, 'file_route_unavailable', [{ type: 'file_notice', code: 'route_unavailable' }]],
    ['unavailable, direct only', { fileFailure: () => 'timeout' }, 'file_direct_unavailable:timeout', []],
  ])('a route that cannot be prepared (%s) stops the selection and frees the slot', async (_what, routes, shown, notices) => {
    const h = await harness({ online: true, routes: { ...routes, prepareFiles: async () => false } });
    await h.engine.sendFiles(h.run, [picked('a.bin', 10)]);
    await settle();
    expect(status(h)).toBe(shown);
    expect(h.sent).toEqual(notices);
    expect(h.calls('release_file_transfer')).toHaveLength(1);
  });

  it('a notice of the peer becomes a status with its sequence, online with a route policy', async () => {
    const h = await harness({ online: true, routes: { filePolicyActive: () => true } });
    h.deliver('file_notice', { code: 'size_limit' });
    expect(status(h)).toMatch(/^file_peer_size_limit:\d+$/);
    const first = status(h);
    h.deliver('file_notice', { code: 'size_limit' });
    expect(status(h)).not.toBe(first);
    h.deliver('file_notice', { code: 'size_limit', extra: 1 });
    h.deliver('file_notice', { code: 'other' });
    expect(status(h)).toMatch(/^file_peer_size_limit:/);
  });

  it('a closed channel ends the transfer as failed without telling the peer', async () => {
    const h = await harness();
    await h.engine.sendFiles(h.run, [picked('a.bin', 100)]);
    await settle();
    h.deliver('file_accept', { transferId: h.of('file_offer')[0]!.transferId });
    await settle();
    h.channel.readyState = 3;
    h.engine.close(h.run);
    await settle();
    expect(status(h)).toBe('file_failed');
    expect(h.of('file_cancel')).toEqual([]);
    expect(view(h)?.phase).toBe('failed');
  });
});

describe('history', () => {
  it('logs a transfer from its acceptance: started, then finished, cancelled or failed', async () => {
    const h = await harness();
    const peer = receiver(h);
    await h.engine.sendFiles(h.run, [picked('a.bin', 10)]);
    await peer.pump();
    const sent = h.of('file_offer')[0]!.transferId;

    // Cancelled before acceptance: nothing logged.
    await h.engine.sendFiles(h.run, [picked('b.bin', 10)]);
    await settle();
    h.engine.cancelFileTransfer(h.run);
    await settle();

    // Cancelled and failed after acceptance.
    await h.engine.sendFiles(h.run, [picked('c.bin', 100)]);
    await settle();
    const cancelled = h.of('file_offer').at(-1)!.transferId;
    h.deliver('file_accept', { transferId: cancelled });
    await settle();
    h.engine.cancelFileTransfer(h.run);
    await settle();
    await h.engine.sendFiles(h.run, [picked('d.bin', 100)]);
    await settle();
    const failed = h.of('file_offer').at(-1)!.transferId;
    h.deliver('file_accept', { transferId: failed });
    await settle();
    h.engine.cancelFileTransfer(h.run, true, 'failed');
    await settle();

    expect(h.files.events.map((e) => [e.event, e.transferId, e.bytes, e.verified])).toEqual([
      ['file_started', sent, 10, false],
      ['file_finished', sent, 10, true],
      ['file_started', cancelled, 100, false],
      ['file_cancelled', cancelled, 100, false],
      ['file_started', failed, 100, false],
      ['file_failed', failed, 100, false],
    ]);
    expect(h.files.events.every((e) => e.sessionId === h.run.sessionId && e.role === 'controller')).toBe(true);
    expect(h.history).toEqual([
      ['file_sent', { files: ['a.bin'], transferId: sent, direction: 'send', fileRoute: 'direct' }],
      ['file_cancelled', { files: ['c.bin'], transferId: cancelled, direction: 'send', fileRoute: 'direct' }],
      ['file_failed', { files: ['d.bin'], transferId: failed, direction: 'send', fileRoute: 'direct' }],
    ]);
  });
});

describe('file-manager files', () => {
  function request(h: Harness, files: StagedFileSource[]): string {
    const id = randomUUID();
    h.files.requests.set(id, files);
    return id;
  }

  it('stage, read, clear and stage the next file, each SHA-256 equal to its bytes', async () => {
    const h = await harness();
    const sources = [picked('a.bin', 120_000, 4), picked('b.bin', 5, 5), picked('c.bin', 49152, 6)].map((f) => ({ name: f.name, bytes: f.bytes }));
    const peer = receiver(h);
    const id = request(h, sources);
    await expect(h.engine.sendShellFiles(h.run, id)).resolves.toBe(true);
    await peer.pump();
    const offers = h.of('file_offer');
    expect(offers.map((o) => o.name)).toEqual(['a.bin', 'b.bin', 'c.bin']);
    offers.forEach((o, i) => {
      expect(h.files.finished.get(o.transferId as string)).toBe(sha256(sources[i]!.bytes));
      expect(peer.hashes.get(o.transferId as string)).toBe(sha256(sources[i]!.bytes));
    });
    const order = h.shell.calls
      .map((c) => c.command)
      .filter((c) => ['stage_shell_file', 'read_staged_file_chunk', 'finish_file_send_hash', 'clear_staged_file', 'stage_next_clipboard_file', 'release_file_transfer'].includes(c));
    const compact = order.filter((c, i) => c !== order[i - 1]);
    expect(compact).toEqual([
      'stage_shell_file',
      'read_staged_file_chunk',
      'finish_file_send_hash',
      'clear_staged_file',
      'stage_next_clipboard_file',
      'read_staged_file_chunk',
      'finish_file_send_hash',
      'clear_staged_file',
      'stage_next_clipboard_file',
      'read_staged_file_chunk',
      'finish_file_send_hash',
      'clear_staged_file',
      'stage_next_clipboard_file',
      'release_file_transfer',
    ]);
    expect(h.calls('read_staged_file_chunk').every((a) => a.chunkSize === 49152)).toBe(true);
    expect(h.calls('stage_next_clipboard_file').every((a) => a.expectedBatchId === offers[0]!.batchId)).toBe(true);
    expect(h.calls('begin_file_send_hash')).toEqual([]);
    expect(status(h)).toBe('file_sent');
    expect(view(h)?.phase).toBe('completed');
  });

  it.each([
    ['a request that is gone', 'shell_send_request_unavailable', false, 'file_unavailable'],
    ['the size limit', 'file_size_limit', 'file_size_limit', 'file_size_limit'],
    ['a busy claim', 'file_transfer_busy', 'file_transfer_busy', 'file_transfer_busy'],
  ])('answers %s', async (_what, error, outcome, shown) => {
    const h = await harness();
    h.table.script('stage_shell_file', { error });
    const result = h.engine.sendShellFiles(h.run, randomUUID());
    if (outcome === false) await expect(result).resolves.toBe(false);
    else await expect(result).rejects.toThrow(outcome);
    expect(status(h)).toBe(shown);
    expect(h.calls('release_file_transfer')).toHaveLength(1);
  });

  it('is refused while files are pending or a transfer runs', async () => {
    const h = await harness();
    await h.engine.sendFiles(h.run, [picked('a.bin', 10)]);
    await settle();
    await expect(h.engine.sendShellFiles(h.run, randomUUID())).rejects.toThrow('file_transfer_busy');
    expect(h.calls('stage_shell_file')).toEqual([]);
  });

  it('a cancellation runs the counted clean-up calls and frees the slot', async () => {
    const h = await harness();
    const id = request(h, [{ name: 'a.bin', bytes: new Uint8Array(200_000) }]);
    await h.engine.sendShellFiles(h.run, id);
    const offer = h.of('file_offer')[0]!;
    h.deliver('file_accept', { transferId: offer.transferId });
    await settle();
    h.engine.cancelFileTransfer(h.run);
    await settle();
    expect(h.engine.cleanupCount).toBe(0);
    const commands = h.shell.calls.map((c) => c.command);
    const tail = commands.slice(commands.indexOf('cancel_file_send_hash'));
    expect(tail).toEqual(['cancel_file_send_hash', 'clear_staged_file', 'clear_file_receive_plan', 'clear_clipboard_file_queue', 'release_file_transfer']);
    expect(h.files.staged).toBeNull();
    expect(h.files.batch).toBeNull();
    expect(h.files.claim).toBeNull();
    expect(h.of('file_cancel')).toEqual([{ type: 'file_cancel', transferId: offer.transferId, batchId: offer.batchId }]);
  });
});
