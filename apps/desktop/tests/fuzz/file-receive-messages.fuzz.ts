// Fuzz target: the receiving half of the file transfer, fed a script of mutated offers,
// blocks, completions and cancellations, with the user's answers (accept, accept with
// overwrite-all, rename, overwrite, reject) in between, over the fake native file side.
//
// An input's first byte picks the mode (LAN, files socket, TURN); then come lines of
// "<operation><JSON>": the operation character picks the message type or the user's
// action, and in the JSON "$T", "$B" and "$N" stand for the last offered transfer id,
// batch id and the received file's next offset, and "$H" for the SHA-256 of the blocks
// sent for the received file so far, so that mutations reach the live transfer. Nothing
// may throw, no native call may carry a file name that fails `safeLeaf`, and no block
// may be handed to the native side out of order or past the announced size.
import { createHash } from 'node:crypto';
import { FakeShell } from '../../src/lib/fakeShell';
import type { Session } from '../../src/v2/online/client';
import type { RunContext } from '../../src/v2/session/sessionRuntime';
import { safeLeaf } from '../../src/v2/files/fileBatch';
import { FileTransfer, type FileRoutePort } from '../../src/v2/files/fileTransfer';
import { FakeFiles } from '../support/fakeFiles';
import { NativeTable } from '../support/nativeTable';

export const name = 'file_receive_messages';

/** The file status the last run ended with (for a look at what the seeds reach). */
export let lastStatus = '';

const DECODER = new TextDecoder();
const ENCODER = new TextEncoder();
const OPERATIONS = ['file_offer', 'file_chunk', 'file_complete', 'file_cancel', 'accept', 'accept_all', 'rename', 'overwrite', 'reject'] as const;
const MODES = [
  [false, 'direct'],
  [true, 'wss'],
  [true, 'turn'],
] as const;

const SESSION_ID = '5e551011-0000-4000-8000-000000000002';
let counter = 0;
const uuid = () => `00000000-0000-4000-8000-${(++counter).toString(16).padStart(12, '0')}`;

const tick = () => new Promise<void>((resolve) => setImmediate(resolve));
async function flush(): Promise<void> {
  for (let i = 0; i < 4; i++) await tick();
}

function fail(message: string): never {
  throw new Error(message);
}

/** Every file name a native call carries. */
function namesIn(command: string, args: Record<string, unknown> | undefined): unknown[] {
  if (!args) return [];
  if (command === 'begin_file_receive') return [args.name];
  if (command === 'prepare_file_receive_plan') return Array.isArray(args.files) ? args.files.map((f) => (f as { name?: unknown })?.name) : [null];
  if ((command === 'resolve_file_receive_plan' || command === 'resolve_file_receive_conflict') && args.name !== undefined) return [args.name];
  return [];
}

export async function run(bytes: Uint8Array): Promise<void> {
  const [online, routeName] = MODES[(bytes[0] ?? 0) % MODES.length]!;
  const table = new NativeTable();
  const files = new FakeFiles().define(table);
  files.disk.set('/home/user/Downloads/taken.txt', new Uint8Array([1]));
  const shell = new FakeShell('main', { native: table });
  const channel = { readyState: 1, bufferedAmount: 0 };
  const session = { id: SESSION_ID, hostLoginId: 'h', controllerLoginId: 'c', mode: online ? 'quick' : 'lan', state: 'active' } as unknown as Session;
  let generation = 0;
  let sequence = 0;
  const violations: string[] = [];
  let engine: FileTransfer;
  const run = {
    sessionId: SESSION_ID,
    role: 'controller',
    online,
    session: () => session,
    live: (c?: unknown) => (c ?? channel) === channel && channel.readyState === 1,
    channel: () => channel,
    authenticated: () => true,
    send: () => true,
    now: () => 0,
    deadline: () => Number.MAX_SAFE_INTEGER,
    flags: () => ({ text: true, image: true, file: true }),
    peerModes: () => ({ text: true, image: true, file: true }),
    features: () => ({}),
    invoke: (command: string, args?: Record<string, unknown>) => {
      // Recorded, not thrown: the engine's own error handling would take a throw here.
      for (const n of namesIn(command, args)) if (!safeLeaf(n)) violations.push(`${command} carries the name ${JSON.stringify(n)}`);
      if (command === 'append_file_receive') {
        const received = engine.current.receivingFile;
        const length = Buffer.from(String(args?.data ?? ''), 'base64').length;
        const offset = args?.offset as number;
        if (!received || args?.transferId !== received.transferId) violations.push('a block of no received file was appended');
        else if (offset !== received.offset || offset + length > received.size) violations.push(`a block at ${offset}+${length} of ${received.size} (written ${received.offset})`);
      }
      return shell.invoke(command, args);
    },
    stop: () => undefined,
    changed: () => undefined,
    fileGeneration: () => generation,
    bumpFileGeneration: () => ++generation,
    countFile: () => undefined,
  } as unknown as RunContext;
  const port: FileRoutePort = {
    fileReady: () => true,
    filePolicyActive: () => false,
    prepareFiles: async () => true,
    fileFailure: () => null,
    fileRouteFor: () => routeName,
    fileBufferedAmount: () => 0,
    usesDirectBlocks: () => false,
    waitFileBlockCapacity: async () => undefined,
    canReceiveDirectBlocks: () => false,
  };
  engine = new FileTransfer({
    doors: {
      uuid,
      routes: () => (online ? port : null),
      history: () => undefined,
      diagnostics: () => null,
      unknownName: () => '?',
      receiveFolderTitle: () => 'Folder',
    },
  });
  engine.start(run);
  await shell.invoke('set_file_transfer_session', { sessionId: SESSION_ID, role: 'controller', active: true, fileAllowed: true, maxFileBytes: 262144000, leaseMs: 35000 });

  let lastOffer: Record<string, unknown> = {};
  const sentBlocks = new Map<string, Buffer[]>();
  const check = () => {
    if (violations.length > 0) fail(violations[0]!);
  };
  for (const line of DECODER.decode(bytes.subarray(1)).split('\n').slice(0, 64)) {
    if (line.length < 1) continue;
    const received = engine.current.receivingFile;
    const hashed = received ? createHash('sha256').update(Buffer.concat(sentBlocks.get(received.transferId) ?? [])).digest('hex') : '';
    const text = line
      .slice(1)
      .replaceAll('"$T"', JSON.stringify(lastOffer.transferId ?? ''))
      .replaceAll('"$B"', JSON.stringify(lastOffer.batchId ?? ''))
      .replaceAll('"$N"', String(received?.offset ?? 0))
      .replaceAll('"$H"', JSON.stringify(hashed));
    let fields: unknown;
    try {
      fields = JSON.parse(text);
    } catch {
      fields = { data: text };
    }
    const object = typeof fields === 'object' && fields !== null && !Array.isArray(fields) ? (fields as Record<string, unknown>) : { value: fields };
    const operation = OPERATIONS[line.charCodeAt(0) % OPERATIONS.length]!;
    switch (operation) {
      case 'accept':
      case 'accept_all':
        void engine.acceptFile(run, operation === 'accept_all');
        break;
      case 'rename':
        void engine.resolveFileConflict(run, 'rename', typeof object.name === 'string' ? object.name : 'x (1).txt');
        break;
      case 'overwrite':
        void engine.resolveFileConflict(run, 'overwrite');
        break;
      case 'reject':
        engine.rejectFile(run);
        break;
      default: {
        const payload: Record<string, unknown> & { type: string } = { ...object, type: operation };
        if (operation === 'file_offer') lastOffer = payload;
        if (operation === 'file_chunk' && typeof payload.transferId === 'string' && typeof payload.data === 'string' && payload.encoding === undefined) {
          const list = sentBlocks.get(payload.transferId) ?? [];
          list.push(Buffer.from(payload.data, 'base64'));
          sentBlocks.set(payload.transferId, list);
        }
        engine.message(run, payload, { type: 'data', sessionId: SESSION_ID, sequence: ++sequence, payload }, online);
      }
    }
    check();
    await flush();
    check();
  }
  await engine.cleanupsSettled();
  check();
  lastStatus = engine.current.fileStatus;
}

// ---------------------------------------------------------------------------------
// Seeds: a whole two-file batch, a preflight rename, a conflict after verification,
// refused names, and blocks that break the rules.

// Operation characters: code % 9 → 0 offer, 1 chunk, 2 complete, 3 cancel, 4 accept,
// 5 accept all, 6 rename, 7 overwrite, 8 reject.
const op = (n: number) => String.fromCharCode(72 + ((n - (72 % 9) + 9) % 9));
const B = '00000000-0000-4000-8000-00000000b001';
const T1 = '00000000-0000-4000-8000-00000000f001';
const T2 = '00000000-0000-4000-8000-00000000f002';
const manifest = [
  { name: 'a.txt', folder: '', size: 6, modifiedAt: null },
  { name: 'taken.txt', folder: '', size: 3, modifiedAt: 5 },
];
const offer = (transferId: string, index: number, extra: Record<string, unknown> = {}) =>
  op(0) +
  JSON.stringify({
    transferId,
    name: manifest[index]!.name,
    size: manifest[index]!.size,
    batchId: B,
    batchIndex: index,
    batchTotal: 2,
    batchNames: manifest.map((m) => m.name),
    batchFiles: manifest,
    ...extra,
  });
const chunk = (data: string, offset: number | string = '$N') => op(1) + JSON.stringify({ transferId: '$T', offset, data });
const complete = op(2) + JSON.stringify({ transferId: '$T', sha256: '$H' });

function seed(mode: number, lines: string[]): Uint8Array {
  return ENCODER.encode(String.fromCharCode(mode) + lines.join('\n'));
}

export const seeds: Uint8Array[] = [
  seed(0, [offer(T1, 0), op(4) + '{}', op(6) + '{"name":"b.txt"}', chunk('YWJj'), chunk('ZGVm'), complete, offer(T2, 1), op(7) + '{}', chunk('eHl6'), complete]),
  seed(1, [offer(T1, 0), op(5) + '{}', chunk('YWJjZGVm', 0), complete, offer(T2, 1), chunk('eHl6'), op(3) + JSON.stringify({ batchId: B })]),
  seed(2, [offer(T1, 0), op(4) + '{}', chunk('YWJj', 2), chunk('YWJjZGVmZw=='), offer(T2, 0), op(8) + '{}']),
  seed(0, [offer(T1, 0, { name: '../x' }), offer(T1, 0, { dragRequestId: T2 }), offer(T2, 0), op(5) + '{}', chunk('YWJj'), chunk('ZGVm'), op(2) + JSON.stringify({ transferId: '$T', sha256: '0'.repeat(64) })]),
  seed(1, [offer(T1, 0), op(5) + '{}', op(1) + JSON.stringify({ transferId: '$T', offset: 0, data: 'eJwLyUgtSgUABUoB/w==', encoding: 'deflate', originalLength: 4096 })]),
];
