// Fuzz target: the sending half of the file transfer in the middle of a transfer, fed
// the peer's answers ("file_accept", "file_ack", "file_result", "file_cancel",
// "file_notice") from a script of mutated payloads.
//
// An input's first byte picks the route (LAN, files socket, TURN, direct binary
// blocks); then come lines of "<operation><JSON>": the operation character picks the
// message type, and in the JSON the texts "$T" and "$B" stand for the current transfer
// and batch ids and "$O" for the oldest pending block end, so that mutations reach the
// live transfer. Nothing may throw, the sender never has more blocks unacknowledged
// than its route's window, and no native call ever names a transfer id the engine did
// not make itself.
import { FakeShell } from '../../src/lib/fakeShell';
import type { Session } from '../../src/v2/online/client';
import type { RunContext } from '../../src/v2/session/sessionRuntime';
import { FileTransfer, type FileRoutePort, type PickedFile } from '../../src/v2/files/fileTransfer';
import { FakeFiles } from '../support/fakeFiles';
import { NativeTable } from '../support/nativeTable';

export const name = 'file_send_messages';

/** The file status the last run ended with (for a look at what the seeds reach). */
export let lastStatus = '';

const DECODER = new TextDecoder();
const ENCODER = new TextEncoder();
const TYPES = ['file_accept', 'file_ack', 'file_result', 'file_cancel', 'file_notice'] as const;
// [online, route, binary, block, window]
const ROUTES = [
  [false, 'direct', false, 49152, 1],
  [true, 'wss', false, 65536, 1],
  [true, 'turn', false, 65536, 16],
  [true, 'direct', true, 131072, 128],
] as const;

const SESSION_ID = '5e551011-0000-4000-8000-000000000001';
let counter = 0;
const uuid = () => `00000000-0000-4000-8000-${(++counter).toString(16).padStart(12, '0')}`;

function zeros(name: string, size: number): PickedFile {
  const bytes = new Uint8Array(size);
  return { name, size, lastModified: 0, slice: (a = 0, b = size) => ({ arrayBuffer: async () => bytes.slice(a, b).buffer }) as unknown as Blob };
}

const tick = () => new Promise<void>((resolve) => setImmediate(resolve));
async function flush(): Promise<void> {
  for (let i = 0; i < 4; i++) await tick();
}

function fail(message: string): never {
  throw new Error(message);
}

export async function run(bytes: Uint8Array): Promise<void> {
  const [online, routeName, binary, block, window] = ROUTES[(bytes[0] ?? 0) % ROUTES.length]!;
  const table = new NativeTable();
  const files = new FakeFiles().define(table);
  const shell = new FakeShell('main', { native: table });
  const made = new Set<string>();
  const channel = { readyState: 1, bufferedAmount: 0 };
  const session = { id: SESSION_ID, hostLoginId: 'h', controllerLoginId: 'c', mode: online ? 'quick' : 'lan', state: 'active' } as unknown as Session;
  let generation = 0;
  let sequence = 0;
  const sent: Record<string, unknown>[] = [];
  const violations: string[] = [];
  const run = {
    sessionId: SESSION_ID,
    role: 'controller',
    online,
    session: () => session,
    live: (c?: unknown) => (c ?? channel) === channel && channel.readyState === 1,
    channel: () => channel,
    authenticated: () => true,
    send: (type: string, fields: Record<string, unknown> = {}) => sent.push({ ...fields, type }) > 0,
    now: () => 0,
    deadline: () => Number.MAX_SAFE_INTEGER,
    flags: () => ({ text: true, image: true, file: true }),
    peerModes: () => ({ text: true, image: true, file: true }),
    features: () => ({}),
    invoke: (command: string, args?: Record<string, unknown>) => {
      const id = args?.transferId;
      // Recorded, not thrown: the engine's own error handling would take a throw here.
      if (id !== undefined && !made.has(id as string)) violations.push(`${command} names a transfer id the engine did not make: ${String(id)}`);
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
    filePolicyActive: () => true,
    prepareFiles: async () => true,
    fileFailure: () => null,
    fileRouteFor: () => routeName,
    fileBufferedAmount: () => 0,
    usesDirectBlocks: () => binary,
    waitFileBlockCapacity: async () => undefined,
  };
  const engine = new FileTransfer({
    doors: {
      uuid: () => {
        const id = uuid();
        made.add(id);
        return id;
      },
      routes: () => (online ? port : null),
      history: () => undefined,
      diagnostics: () => null,
      unknownName: () => '?',
    },
  });
  engine.start(run);
  await shell.invoke('set_file_transfer_session', { sessionId: SESSION_ID, role: 'controller', active: true, fileAllowed: true, maxFileBytes: 262144000, leaseMs: 35000 });
  await engine.sendFiles(run, [zeros('a.bin', block * Math.min(window + 2, 20) + 5), zeros('b.bin', 3)]);
  await flush();

  const check = () => {
    if (violations.length > 0) fail(violations[0]!);
    const out = engine.current.outgoingFile;
    if (out && out.pending.length > window) fail(`${out.pending.length} blocks unacknowledged on a window of ${window}`);
  };
  for (const line of DECODER.decode(bytes.subarray(1)).split('\n').slice(0, 64)) {
    if (line.length < 1) continue;
    const out = engine.current.outgoingFile;
    const text = line
      .slice(1)
      .replaceAll('"$T"', JSON.stringify(out?.transferId ?? ''))
      .replaceAll('"$B"', JSON.stringify(out?.offer.batchId ?? ''))
      .replaceAll('"$O"', String(out?.pending[0] ?? 0));
    let fields: unknown;
    try {
      fields = JSON.parse(text);
    } catch {
      fields = { data: text };
    }
    const type = TYPES[line.charCodeAt(0) % TYPES.length]!;
    const payload = { ...(typeof fields === 'object' && fields !== null && !Array.isArray(fields) ? fields : { value: fields }), type };
    engine.message(run, payload, { type: 'data', sessionId: SESSION_ID, sequence: ++sequence, payload }, online);
    check();
    await flush();
    check();
  }
  await engine.cleanupsSettled();
  check();
  lastStatus = engine.current.fileStatus;
  if (files.claim !== null && engine.current.fileSlot === null) fail('the native claim outlived the slot');
}

// ---------------------------------------------------------------------------------
// Seeds: a whole transfer on each route, and a cancellation between two files.

// Operation characters: code % 5 → 0 accept, 1 ack, 2 result, 3 cancel, 4 notice.
const accept = (extra = '') => `(${JSON.stringify({ transferId: '$T', destinationFolder: 'Downloads', acceptsDeflate: true }).slice(0, -1)}${extra}}`;
const ack = ')' + JSON.stringify({ transferId: '$T', offset: '$O' });
const result = '*' + JSON.stringify({ transferId: '$T', success: true, verified: true, destinationFolder: 'D', savedName: 'a.bin' });
const cancelBatch = '+' + JSON.stringify({ batchId: '$B' });
const cancelTransfer = '+' + JSON.stringify({ transferId: '$T' });
const notice = ',' + JSON.stringify({ code: 'size_limit' });

function seed(route: number, lines: string[]): Uint8Array {
  return ENCODER.encode(String.fromCharCode(route) + lines.join('\n'));
}

export const seeds: Uint8Array[] = [
  seed(0, [accept(), ack, ack, ack, ack, ack, ack, result, accept(), ack, result]),
  seed(1, [accept(), ack, ack, notice, ack, ack, ack, ack, result, cancelBatch]),
  seed(2, [accept(), ...Array.from({ length: 20 }, () => ack), result, accept(), ack, cancelTransfer]),
  seed(3, [accept(', "acceptsBinaryFile": 1'), ack, ack, ack, cancelBatch, ack]),
  seed(0, [accept(), ')' + JSON.stringify({ transferId: '$T', offset: 1 }), ack, accept(), result]),
];
