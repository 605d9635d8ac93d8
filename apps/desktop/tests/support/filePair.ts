// Two file transfer engines back to back, host and controller of one session, each
// with its own fake shell over its own fake native file side. Messages one side sends
// wait on its outbox until the test delivers them, so a test decides the order in which
// the two sides see each other's messages. Online, an optional pair of admissions
// (file-only transports) stands between the two, as the peer transport does.
import { randomUUID } from 'node:crypto';
import { FakeShell } from '../../src/lib/fakeShell';
import type { Session } from '../../src/v2/online/client';
import type { ClipboardModes, RunContext } from '../../src/v2/session/sessionRuntime';
import { laneOf, PeerAdmission, type PeerVerdict } from '../../src/v2/session/peerAdmission';
import { FileTransfer, type FileRoutePort, type FileTransferDoors } from '../../src/v2/files/fileTransfer';
import type { FileDataRoute } from '../../src/v2/files/fileTransferState';
import { FakeFiles } from './fakeFiles';
import { NativeTable } from './nativeTable';

export type Payload = Record<string, unknown> & { type: string };
export type PairMode = 'lan' | 'wss' | 'turn';
export type Role = 'host' | 'controller';

export interface PairSide {
  readonly role: Role;
  readonly engine: FileTransfer;
  readonly run: RunContext;
  readonly shell: FakeShell;
  readonly table: NativeTable;
  readonly files: FakeFiles;
  readonly channel: { readyState: number; bufferedAmount: number };
  readonly flags: ClipboardModes;
  readonly peerModes: ClipboardModes;
  /** Everything this side sent, in order. */
  readonly sent: Payload[];
  /** Sent and not yet delivered to the other side. */
  readonly outbox: Payload[];
  readonly admission: PeerAdmission | null;
  /** Clipboard door calls, in order: "pause", "resume", "baseline <n>". */
  readonly clipboard: string[];
  status(): string;
  of(type: string): Payload[];
  calls(command: string): Record<string, unknown>[];
  /** Native commands called, in order, with the given names only. */
  sequence(...commands: string[]): string[];
}

export interface FilePair {
  readonly host: PairSide;
  readonly controller: PairSide;
  readonly sessionId: string;
  /** Verdicts of the admissions that were not "deliver", as "<receiver> <type> <verdict>". */
  readonly refusals: string[];
  /** Messages that reached the receiving engine, as "<receiver> <type>". */
  readonly delivered: string[];
  peer(side: PairSide): PairSide;
  /** Delivers the first `count` waiting messages of `from` (all by default). */
  deliver(from: PairSide, count?: number): void;
  /** Delivers in both directions and lets the engines run until nothing moves. */
  pump(rounds?: number): Promise<void>;
  /**
   * Delivers in both directions until `done` holds (compression runs off the event
   * loop, so "nothing moves" is not enough online); throws after `rounds` rounds.
   */
  pumpUntil(done: () => boolean, rounds?: number): Promise<void>;
}

export interface PairOptions {
  mode: PairMode;
  /** Put an admission on each side (online only). */
  admission?: boolean;
  /** Lets pending promises and due timers run. */
  settle: () => Promise<void>;
  doors?: Partial<FileTransferDoors>;
  /** Makes a side's engine from the pair's doors (without the clipboard recorders); the default is a bare engine. */
  engine?: (role: Role, doors: Partial<FileTransferDoors>) => FileTransfer;
}

function port(mode: PairMode, admission: PeerAdmission | null): FileRoutePort | null {
  if (mode === 'lan') return null;
  const route: FileDataRoute = mode;
  return {
    fileReady: () => true,
    filePolicyActive: () => false,
    prepareFiles: async () => true,
    fileFailure: () => null,
    fileRouteFor: () => route,
    fileBufferedAmount: () => 0,
    usesDirectBlocks: (id) => admission?.usesDirectBlocks(id) === true,
    waitFileBlockCapacity: async () => undefined,
    canReceiveDirectBlocks: () => false,
  };
}

export async function filePair(options: PairOptions): Promise<FilePair> {
  const online = options.mode !== 'lan';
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
  const deadline = Date.now() + 3_600_000;
  const refusals: string[] = [];
  const delivered: string[] = [];

  const side = async (role: Role): Promise<PairSide> => {
    const table = new NativeTable();
    const files = new FakeFiles(() => Date.now()).define(table);
    const shell = new FakeShell('main', { native: table });
    const sent: Payload[] = [];
    const outbox: Payload[] = [];
    const channel = { readyState: 1, bufferedAmount: 0 };
    const flags: ClipboardModes = { text: true, image: true, file: true };
    const peerModes: ClipboardModes = { text: true, image: true, file: true };
    const admission = online && options.admission ? new PeerAdmission({ sessionId: session.id, role, fileOnly: true }) : null;
    const clipboard: string[] = [];
    let generation = 0;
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
        const payload = { ...fields, type } as Payload;
        if (admission && !admission.admitSend(payload, 'peer')) {
          refusals.push(`${role} send ${type}`);
          return false;
        }
        sent.push(payload);
        outbox.push(payload);
        return true;
      },
      now: () => Date.now(),
      deadline: () => deadline,
      flags: () => ({ ...flags }),
      peerModes: () => ({ ...peerModes }),
      features: () => ({}),
      invoke: (command: string, args?: Record<string, unknown>) => shell.invoke(command, args),
      running: () => true,
      stop: () => undefined,
      changed: () => undefined,
      inputGeneration: () => 0,
      fileGeneration: () => generation,
      bumpFileGeneration: () => ++generation,
      renewFileLease: async () => undefined,
      countFile: () => undefined,
    } as unknown as RunContext;
    const routes = port(options.mode, admission);
    const base: Partial<FileTransferDoors> = {
      now: () => Date.now(),
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      clearTimeout: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
      uuid: () => randomUUID(),
      routes: () => routes,
      diagnostics: () => null,
      history: () => undefined,
      unknownName: () => 'Unnamed computer',
      receiveFolderTitle: () => 'Choose the folder for received files',
    };
    const engine = options.engine ? options.engine(role, { ...base, ...options.doors }) : new FileTransfer({
      doors: {
        ...base,
        pauseClipboard: () => void clipboard.push('pause'),
        resumeClipboard: () => void clipboard.push('resume'),
        clipboardImageBaseline: (n) => void clipboard.push(`baseline ${n}`),
        ...options.doors,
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
      role,
      engine,
      run,
      shell,
      table,
      files,
      channel,
      flags,
      peerModes,
      sent,
      outbox,
      admission,
      clipboard,
      status: () => engine.snapshot().fileStatus as string,
      of: (type) => sent.filter((p) => p.type === type),
      calls: (command) => shell.calls.filter((c) => c.command === command).map((c) => c.args as Record<string, unknown>),
      sequence: (...commands) => shell.calls.map((c) => c.command).filter((c) => commands.includes(c)),
    };
  };

  const host = await side('host');
  const controller = await side('controller');
  const sequences = new Map<PairSide, number>([
    [host, 0],
    [controller, 0],
  ]);
  const peer = (s: PairSide) => (s === host ? controller : host);

  const deliver = (from: PairSide, count = from.outbox.length) => {
    const to = peer(from);
    for (const payload of from.outbox.splice(0, count)) {
      const sequence = (sequences.get(from) ?? 0) + 1;
      sequences.set(from, sequence);
      const envelope = { type: 'data', sessionId: session.id, sequence, payload };
      if (to.admission) {
        const verdict: PeerVerdict = to.admission.admitPeer(envelope, laneOf(payload.type));
        if (verdict.verdict === 'fatal' || verdict.verdict === 'drop' || (verdict.verdict === 'crossingOffer' && !verdict.deliver)) {
          refusals.push(`${to.role} ${payload.type} ${verdict.verdict}${'reason' in verdict ? `:${verdict.reason}` : ''}`);
          continue;
        }
      }
      delivered.push(`${to.role} ${payload.type}`);
      to.engine.message(to.run, payload, envelope, online);
    }
  };

  return {
    host,
    controller,
    sessionId: session.id,
    refusals,
    delivered,
    peer,
    deliver,
    async pump(rounds = 2000) {
      for (let i = 0; i < rounds; i++) {
        await options.settle();
        if (host.outbox.length === 0 && controller.outbox.length === 0) {
          await options.settle();
          if (host.outbox.length === 0 && controller.outbox.length === 0) return;
        }
        deliver(host);
        deliver(controller);
      }
    },
    async pumpUntil(done, rounds = 20000) {
      for (let i = 0; i < rounds; i++) {
        if (done()) return;
        await options.settle();
        deliver(host);
        deliver(controller);
      }
      if (!done()) throw new Error('the transfer did not get there');
    },
  };
}
