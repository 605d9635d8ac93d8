// The lab page's door to both halves of the file transfer: one engine as one end of a
// session (host or controller) on a run of its own, with a lease the lab keeps renewing
// and a channel that is always open. What the engine sends goes to `window.labFileWire`
// (a test relays it to the other end) or, with `scripted`, to an in-page sender that
// offers generated files to this end, sends their blocks and completes them. The native
// side is whatever the page runs on: the fake native table in Chromium, the real
// commands in the shell. The batch view is shown in a table, for screenshots.
import { MAX_TRANSFER_FILE_BYTES } from '@velto/shared-types';
import { shell } from '../lib/shell';
import type { Session } from '../v2/online/client';
import type { RunContext } from '../v2/session/sessionRuntime';
import { encodeFileBytes, INTERNET_FILE_BLOCK } from '../v2/files/fileBlocks';
import { FileTransfer, LAN_FILE_CHUNK, type FileRoutePort, type PickedFile } from '../v2/files/fileTransfer';
import type { FileDataRoute } from '../v2/files/fileTransferState';

type Payload = Record<string, unknown> & { type: string };

export interface FileEndOptions {
  role: 'host' | 'controller';
  /** Both ends of one session share it. */
  sessionId: string;
  /** Online through a ready route of this kind; LAN when absent. */
  route?: FileDataRoute;
}

export interface FileEndState {
  status: string;
  phase: string | null;
  /** The shown offer's name, when one is shown. */
  offered: string | null;
  rows: { name: string; size: number; state: string; savedName: string | null }[];
  conflict: { name: string; suggestedName: string; preflight: boolean } | null;
  slot: boolean;
  nativeCommands: string[];
}

interface FileEnd {
  engine: FileTransfer;
  run: RunContext;
  online: boolean;
  sequence: number;
  renewal: ReturnType<typeof setInterval>;
  commands: string[];
  lease: (active: boolean) => Promise<unknown>;
  /** Where sent messages go. */
  out: (payload: Payload) => void;
  /** Wakes whoever waits for a change. */
  waiters: Set<() => void>;
}

let end: FileEnd | null = null;

function labWire(payload: Payload): void {
  const wire = (window as unknown as { labFileWire?: (p: Payload) => unknown }).labFileWire;
  if (wire) void Promise.resolve(wire(payload)).catch(() => undefined);
}

/** Opens this page's end of the session; any earlier end is closed first. */
export async function openFileEnd(options: FileEndOptions): Promise<void> {
  await closeFileEnd();
  const online = options.route !== undefined;
  const { sessionId, role } = options;
  const commands: string[] = [];
  const invoke = <T>(command: string, args?: Record<string, unknown>) => {
    commands.push(command);
    return shell().invoke<T>(command, args);
  };
  const lease = (active: boolean) =>
    shell().invoke('set_file_transfer_session', {
      sessionId,
      role,
      active,
      fileAllowed: active,
      maxFileBytes: MAX_TRANSFER_FILE_BYTES,
      leaseMs: active ? 35000 : 0,
    });
  await lease(true);
  const channel = { readyState: 1, bufferedAmount: 0 };
  const session = {
    id: sessionId,
    hostLoginId: 'lab-host',
    controllerLoginId: 'lab-controller',
    mode: online ? 'quick' : 'lan',
    state: 'active',
    hostDevice: { id: '7d4c1d6e-0d55-4d59-9a0e-3f1b1c7a0a01', name: 'Lab host' },
    controllerDevice: { id: '7d4c1d6e-0d55-4d59-9a0e-3f1b1c7a0a02', name: 'Lab controller' },
  } as unknown as Session;
  let generation = 0;
  const waiters = new Set<() => void>();
  const current: FileEnd = {
    engine: null as unknown as FileTransfer,
    run: null as unknown as RunContext,
    online,
    sequence: 0,
    renewal: setInterval(() => void lease(true).catch(() => undefined), 2000),
    commands,
    lease,
    out: labWire,
    waiters,
  };
  const run = {
    sessionId,
    role,
    ownsDesktop: role === 'host',
    online,
    session: () => session,
    live: (c?: unknown) => (c ?? channel) === channel && channel.readyState === 1,
    channel: () => channel,
    authenticated: () => true,
    send: (type: string, fields: Record<string, unknown> = {}) => {
      current.out({ ...fields, type });
      return true;
    },
    now: () => performance.now(),
    deadline: () => Number.MAX_SAFE_INTEGER,
    flags: () => ({ text: false, image: false, file: true }),
    peerModes: () => ({ text: false, image: false, file: true }),
    features: () => ({}),
    invoke,
    stop: () => undefined,
    changed: () => {
      for (const wake of [...waiters]) wake();
      scheduleShow();
    },
    inputGeneration: () => 0,
    fileGeneration: () => generation,
    bumpFileGeneration: () => ++generation,
    renewFileLease: async () => undefined,
    countFile: () => undefined,
  } as unknown as RunContext;
  const port: FileRoutePort | null = online
    ? {
        fileReady: () => true,
        filePolicyActive: () => false,
        prepareFiles: async () => true,
        fileFailure: () => null,
        fileRouteFor: () => options.route ?? 'wss',
        fileBufferedAmount: () => 0,
        usesDirectBlocks: () => false,
        waitFileBlockCapacity: async () => undefined,
        canReceiveDirectBlocks: () => false,
      }
    : null;
  current.run = run;
  current.engine = new FileTransfer({ doors: { routes: () => port, history: () => undefined, diagnostics: () => null } });
  current.engine.start(run);
  end = current;
  show();
}

/** Ends this page's end: its slot and clean-ups settle before the lease goes. */
export async function closeFileEnd(): Promise<void> {
  const e = end;
  if (!e) return;
  end = null;
  clearInterval(e.renewal);
  if (e.engine.inProgress()) e.engine.cancelFileTransfer(e.run, false, 'cancelled');
  await e.engine.cleanupsSettled();
  await e.lease(false).catch(() => undefined);
}

function opened(): FileEnd {
  if (!end) throw new Error('no file end is open');
  return end;
}

/** A message of the other end. */
export function deliverFileMessage(payload: Payload): void {
  const e = opened();
  const envelope = { type: 'data', sessionId: e.run.sessionId, sequence: ++e.sequence, payload };
  e.engine.message(e.run, payload, envelope, e.online);
}

/** Calls `listener` on every change of this end, until the answer is called. */
export function watchFileEnd(listener: () => void): () => void {
  const e = opened();
  e.waiters.add(listener);
  return () => void e.waiters.delete(listener);
}

/** What this end publishes for the session views: the shown offer, the status and the batch view. */
export function fileEndFields(): { incomingFile: unknown; fileStatus: unknown; fileTransfer: unknown } {
  const s = opened().engine.current;
  return { incomingFile: s.incomingFile ?? null, fileStatus: s.fileStatus ?? null, fileTransfer: s.fileTransfer ?? null };
}

/** Cancels this end's transfer as the user does: the other end is told. */
export function cancelFileEnd(): void {
  const e = opened();
  if (e.engine.inProgress()) e.engine.cancelFileTransfer(e.run, true, 'cancelled');
}

/** Sends the files of the lab's file input (or `files`) as one batch. */
export async function sendPickedFiles(files?: PickedFile[]): Promise<void> {
  const e = opened();
  const input = document.getElementById('lab-receive-files') as HTMLInputElement | null;
  await e.engine.sendFiles(e.run, files ?? [...(input?.files ?? [])]);
}

export function acceptShownOffer(overwriteExisting = false): Promise<void> {
  const e = opened();
  return e.engine.acceptFile(e.run, overwriteExisting);
}

export function resolveConflict(choice: string, name?: string): Promise<void> {
  const e = opened();
  return e.engine.resolveFileConflict(e.run, choice, name);
}

/** This end's state; `commands` false leaves the (long) command list out. */
export function fileEndState(commands = true): FileEndState {
  const e = opened();
  const s = e.engine.current;
  const view = s.fileTransfer;
  return {
    status: s.fileStatus,
    phase: view?.phase ?? null,
    offered: s.incomingFile?.name ?? null,
    rows: (view?.files ?? []).map((row) => ({ name: row.name, size: row.size, state: row.state, savedName: row.savedName ?? null })),
    conflict: view?.conflict
      ? { name: view.conflict.name, suggestedName: view.conflict.suggestedName, preflight: view.conflict.preflight === true }
      : null,
    slot: s.fileSlot !== null,
    nativeCommands: commands ? [...e.commands] : [],
  };
}

/** Resolves once `test` holds for this end's state; rejects after `timeoutMs`. */
export function waitFileEnd(test: (state: FileEndState) => boolean, timeoutMs = 60000): Promise<FileEndState> {
  const e = opened();
  return new Promise((resolve, reject) => {
    const check = () => {
      const state = fileEndState(false);
      if (!test(state)) return false;
      e.waiters.delete(wake);
      clearTimeout(timer);
      resolve(fileEndState());
      return true;
    };
    const wake = () => void check();
    const timer = setTimeout(() => {
      e.waiters.delete(wake);
      reject(new Error(`file end stayed at ${JSON.stringify(fileEndState())}`));
    }, timeoutMs);
    e.waiters.add(wake);
    check();
  });
}

/** Waits until this end's slot is free and every clean-up settled. */
export async function fileEndIdle(): Promise<void> {
  const e = opened();
  await waitFileEnd((state) => !state.slot);
  await e.engine.cleanupsSettled();
}

/** The bytes of a generated file: the same for the same seed and size, on every engine. */
export function generatedBytes(seed: number, size: number): Uint8Array {
  const bytes = new Uint8Array(size);
  let x = (seed * 2654435761) >>> 0;
  for (let i = 0; i < size; i++) {
    x = (Math.imul(x, 1103515245) + 12345) >>> 0;
    bytes[i] = x >>> 24;
  }
  return bytes;
}

async function hex(bytes: Uint8Array): Promise<string> {
  const digest = await crypto.subtle.digest('SHA-256', bytes as BufferSource);
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('');
}

export interface ScriptedFile {
  name: string;
  size: number;
  seed: number;
}

export interface ScriptedOutcome {
  /** Per file: the SHA-256 sent in "file_complete", and what "file_result" said. */
  files: { name: string; sha256: string; verified: boolean; savedName: string | null }[];
  state: FileEndState;
  /** The name decisions this end asked for, in order. */
  conflicts: { name: string; preflight: boolean }[];
  /** Milliseconds from the acceptance of the first file to the last result. */
  elapsedMs: number;
}

/**
 * An in-page sender that offers `files` to this end as one batch, accepting on the
 * user's behalf (`accept`), answers name decisions with `rename`, sends every block in
 * the mode's size once the previous one was acknowledged and completes each file.
 * Resolves after the last result, or when the end cancels.
 */
export async function runScriptedSender(
  files: ScriptedFile[],
  options: { accept?: boolean; rename?: (name: string) => string; overwrite?: boolean } = {},
): Promise<ScriptedOutcome> {
  const e = opened();
  const batchId = crypto.randomUUID();
  const manifest = files.map((f) => ({ name: f.name, folder: '', size: f.size, modifiedAt: null }));
  const results: ScriptedOutcome['files'] = [];
  const block = e.online ? INTERNET_FILE_BLOCK : LAN_FILE_CHUNK;
  let started = 0;
  const deliver = (payload: Payload) => queueMicrotask(() => deliverFileMessage(payload));
  let finish: (value: void) => void = () => undefined;
  const done = new Promise<void>((resolve) => (finish = resolve));
  let index = 0;
  let bytes: Uint8Array = new Uint8Array(0);
  let transferId = '';
  let digest = '';
  const conflicts: ScriptedOutcome['conflicts'] = [];
  // The bytes and their SHA-256 are made before the offer, outside the measured time.
  const offerNext = async () => {
    const f = files[index]!;
    bytes = generatedBytes(f.seed, f.size);
    digest = await hex(bytes);
    transferId = crypto.randomUUID();
    deliver({
      type: 'file_offer',
      transferId,
      name: f.name,
      size: f.size,
      batchId,
      batchIndex: index,
      batchTotal: files.length,
      batchNames: files.map((x) => x.name),
      batchFiles: manifest,
    });
  };
  const sendBlock = (offset: number) => {
    const data = encodeFileBytes(bytes.subarray(offset, Math.min(bytes.length, offset + block)));
    deliver({ type: 'file_chunk', transferId, offset, data });
  };
  e.out = (p: Payload) => {
    if (p.transferId !== transferId) return;
    if (p.type === 'file_accept') {
      if (index === 0) started = performance.now();
      sendBlock(0);
    } else if (p.type === 'file_ack') {
      const offset = p.offset as number;
      if (offset < bytes.length) {
        sendBlock(offset);
      } else {
        results.push({ name: files[index]!.name, sha256: digest, verified: false, savedName: null });
        deliver({ type: 'file_complete', transferId, sha256: digest });
      }
    } else if (p.type === 'file_result') {
      const r = results[results.length - 1]!;
      r.verified = p.verified === true;
      r.savedName = typeof p.savedName === 'string' ? p.savedName : null;
      index += 1;
      if (index < files.length) void offerNext();
      else finish();
    } else if (p.type === 'file_cancel') {
      finish();
    }
  };
  const handled = new Set<string>();
  const wake = () => {
    const state = fileEndState(false);
    if (options.accept !== false && state.offered !== null && e.engine.current.accepting === null) {
      void acceptShownOffer(options.overwrite === true);
    }
    const key = state.conflict ? `${transferId}:${state.conflict.name}:${state.conflict.preflight}` : '';
    if (state.conflict && !handled.has(key)) {
      handled.add(key);
      conflicts.push({ name: state.conflict.name, preflight: state.conflict.preflight });
      if (options.rename) void resolveConflict('rename', options.rename(state.conflict.name));
    }
  };
  e.waiters.add(wake);
  try {
    await offerNext();
    await done;
  } finally {
    e.waiters.delete(wake);
    e.out = labWire;
  }
  const elapsedMs = performance.now() - started;
  // The slot's native release follows the last result once the clean-ups settled.
  await waitFileEnd((state) => !state.slot, 10000).catch(() => undefined);
  await e.engine.cleanupsSettled();
  return { files: results, state: fileEndState(), conflicts, elapsedMs };
}

/** Puts a file input and an empty table of the batch on the page. */
export function mountFileEnd(title: string): void {
  let section = document.getElementById('lab-receive') as HTMLElement | null;
  if (!section) {
    section = document.createElement('section');
    section.id = 'lab-receive';
    section.setAttribute('aria-label', 'file transfer');
    const heading = document.createElement('h2');
    heading.id = 'lab-receive-title';
    const input = document.createElement('input');
    input.type = 'file';
    input.multiple = true;
    input.id = 'lab-receive-files';
    input.setAttribute('aria-label', 'files to send');
    const table = document.createElement('table');
    table.id = 'lab-receive-table';
    table.setAttribute('aria-label', 'file transfer rows');
    section.append(heading, input, table);
    document.body.append(section);
  }
  (document.getElementById('lab-receive-title') as HTMLElement).textContent = title;
  show();
}

let showing = false;

/** Renders the table once per frame at most: a block's steps change the state several times. */
function scheduleShow(): void {
  // A hidden page draws no frames.
  if (document.visibilityState !== 'visible') return show();
  if (showing) return;
  showing = true;
  requestAnimationFrame(() => {
    showing = false;
    show();
  });
}

function show(): void {
  const table = document.getElementById('lab-receive-table') as HTMLTableElement | null;
  if (!table || !end) return;
  const state = fileEndState(false);
  const caption = document.createElement('caption');
  caption.textContent = `${end.run.role}: ${state.status || '—'} (${state.phase ?? 'no view'})${state.offered ? ` · offered ${state.offered}` : ''}`;
  const head = document.createElement('tr');
  for (const text of ['name', 'bytes', 'state', 'saved as']) {
    const th = document.createElement('th');
    th.textContent = text;
    head.append(th);
  }
  const rows = state.rows.map((r) => {
    const tr = document.createElement('tr');
    for (const text of [r.name, String(r.size), r.state, r.savedName ?? '—']) {
      const td = document.createElement('td');
      td.textContent = text;
      tr.append(td);
    }
    return tr;
  });
  table.replaceChildren(caption, head, ...rows);
}
