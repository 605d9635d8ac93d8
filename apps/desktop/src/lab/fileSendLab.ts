// The lab page's door to the sending half of the file transfer: one engine on a session
// run of its own (a lease the lab keeps renewing, a channel that is always open) and an
// in-page receiver that accepts every offer, acknowledges every block, checks the
// bytes it got against "file_complete" and answers a verified result. The native side
// is whatever the page runs on: the fake native table in Chromium, the real commands
// in the shell. Results are shown in a table so a screenshot shows what was sent.
import { MAX_TRANSFER_FILE_BYTES } from '@velto/shared-types';
import { shell } from '../lib/shell';
import type { Session } from '../v2/online/client';
import type { RunContext } from '../v2/session/sessionRuntime';
import { decodeFileBytes } from '../v2/files/fileBlocks';
import { FileTransfer, type FileRoutePort, type PickedFile } from '../v2/files/fileTransfer';
import type { FileDataRoute } from '../v2/files/fileTransferState';

type Payload = Record<string, unknown> & { type: string };

export interface FileSendResult {
  name: string;
  size: number;
  transferId: string;
  /** The SHA-256 the native side answered, as "file_complete" carried it. */
  sha256: string;
  /** The SHA-256 of what the receiver got (empty unless asked to keep the bytes). */
  receivedSha256: string;
  received: number;
  blocks: number;
  largestBlock: number;
}

export interface FileSendOutcome {
  results: FileSendResult[];
  status: string;
  phase: string | null;
  elapsedMs: number;
  nativeCommands: string[];
}

export interface FileSendOptions {
  /** Online block sizes through a ready route of this kind; LAN blocks when absent. */
  route?: FileDataRoute;
  /** Hash what the receiver got (keeps each file's bytes until its end). */
  verify?: boolean;
  /** A file-manager request to send instead of picked files. */
  requestId?: string;
  /** Picked files; the lab's file input by default. */
  files?: PickedFile[];
}

function hex(bytes: ArrayBuffer): string {
  return [...new Uint8Array(bytes)].map((b) => b.toString(16).padStart(2, '0')).join('');
}

/** Puts a file input and an empty results table on the page. */
export function mountFilePicker(): HTMLInputElement {
  let input = document.getElementById('lab-files') as HTMLInputElement | null;
  if (input) return input;
  const section = document.createElement('section');
  section.setAttribute('aria-label', 'file send');
  input = document.createElement('input');
  input.type = 'file';
  input.multiple = true;
  input.id = 'lab-files';
  input.setAttribute('aria-label', 'files to send');
  const table = document.createElement('table');
  table.id = 'lab-file-results';
  table.setAttribute('aria-label', 'file send results');
  section.append(input, table);
  document.body.append(section);
  return input;
}

function show(outcome: FileSendOutcome, title: string): void {
  mountFilePicker();
  const table = document.getElementById('lab-file-results') as HTMLTableElement;
  const caption = document.createElement('caption');
  caption.textContent = `${title}: ${outcome.status} (${outcome.phase ?? 'no view'})`;
  const head = document.createElement('tr');
  for (const text of ['name', 'bytes', 'blocks', 'largest block', 'sha256 (native)', 'received bytes hash to it']) {
    const th = document.createElement('th');
    th.textContent = text;
    head.append(th);
  }
  const rows = outcome.results.map((r) => {
    const tr = document.createElement('tr');
    const check = r.receivedSha256 === '' ? '—' : r.receivedSha256 === r.sha256 ? 'yes' : 'NO';
    for (const text of [r.name, String(r.size), String(r.blocks), String(r.largestBlock), `${r.sha256.slice(0, 16)}…`, check]) {
      const td = document.createElement('td');
      td.textContent = text;
      tr.append(td);
    }
    return tr;
  });
  table.replaceChildren(caption, head, ...rows);
}

/** Sends the picked files (or a file-manager request) through one engine into the in-page receiver. */
export async function runFileSend(options: FileSendOptions = {}): Promise<FileSendOutcome> {
  const online = options.route !== undefined;
  const sessionId = crypto.randomUUID();
  const invoke = <T>(command: string, args?: Record<string, unknown>) => {
    commands.push(command);
    return shell().invoke<T>(command, args);
  };
  const commands: string[] = [];
  const lease = (active: boolean) =>
    shell().invoke('set_file_transfer_session', {
      sessionId,
      role: 'controller',
      active,
      fileAllowed: active,
      maxFileBytes: MAX_TRANSFER_FILE_BYTES,
      leaseMs: active ? 35000 : 0,
    });
  await lease(true);
  const renewal = setInterval(() => void lease(true).catch(() => undefined), 2000);
  const channel = { readyState: 1, bufferedAmount: 0 };
  const session = {
    id: sessionId,
    hostLoginId: 'lab-host',
    controllerLoginId: 'lab-controller',
    mode: online ? 'quick' : 'lan',
    state: 'active',
    hostDevice: { id: crypto.randomUUID(), name: 'Lab host' },
    controllerDevice: { id: crypto.randomUUID(), name: 'Lab controller' },
  } as unknown as Session;
  let generation = 0;
  let engine: FileTransfer;
  const results = new Map<string, FileSendResult & { parts: Uint8Array[] | null }>();
  const order: string[] = [];
  let settle: () => void = () => undefined;
  const finished = new Promise<void>((resolve) => (settle = resolve));
  const deliver = (type: string, fields: Record<string, unknown>) => {
    const payload = { ...fields, type };
    queueMicrotask(() => engine.message(run, payload, { type: 'data', sessionId, sequence: 1, payload }, online));
  };
  const receive = async (p: Payload) => {
    const id = p.transferId as string;
    if (p.type === 'file_offer') {
      order.push(id);
      results.set(id, {
        name: p.name as string,
        size: p.size as number,
        transferId: id,
        sha256: '',
        receivedSha256: '',
        received: 0,
        blocks: 0,
        largestBlock: 0,
        parts: options.verify ? [] : null,
      });
      deliver('file_accept', { transferId: id, destinationFolder: 'Lab' });
    } else if (p.type === 'file_chunk') {
      const r = results.get(id)!;
      const bytes = decodeFileBytes(p.data as string);
      r.blocks += 1;
      r.received += bytes.length;
      r.largestBlock = Math.max(r.largestBlock, bytes.length);
      r.parts?.push(bytes);
      deliver('file_ack', { transferId: id, offset: (p.offset as number) + bytes.length });
    } else if (p.type === 'file_complete') {
      const r = results.get(id)!;
      r.sha256 = p.sha256 as string;
      if (r.parts) {
        r.receivedSha256 = hex(await crypto.subtle.digest('SHA-256', await new Blob(r.parts as BlobPart[]).arrayBuffer()));
        r.parts = null;
      }
      deliver('file_result', { transferId: id, success: true, verified: true, destinationFolder: 'Lab' });
    } else if (p.type === 'file_cancel') {
      settle();
    }
  };
  const run = {
    sessionId,
    role: 'controller',
    ownsDesktop: false,
    online,
    session: () => session,
    live: (c?: unknown) => (c ?? channel) === channel && channel.readyState === 1,
    channel: () => channel,
    authenticated: () => true,
    send: (type: string, fields: Record<string, unknown> = {}) => {
      void receive({ ...fields, type });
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
      const s = engine?.current;
      if (!s) return;
      const view = s.fileTransfer;
      if (view && (view.phase === 'completed' || view.phase === 'failed' || view.phase === 'cancelled')) settle();
      if (s.fileStatus === 'file_unavailable' || s.fileStatus === 'file_transfer_busy' || s.fileStatus === 'file_size_limit') settle();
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
      }
    : null;
  engine = new FileTransfer({ doors: { routes: () => port, history: () => undefined, diagnostics: () => null } });
  engine.start(run);
  const started = performance.now();
  try {
    if (options.requestId !== undefined) {
      const offered = await engine.sendShellFiles(run, options.requestId);
      if (!offered) settle();
    } else {
      const input = mountFilePicker();
      const files = options.files ?? [...(input.files ?? [])];
      await engine.sendFiles(run, files);
      if (!engine.current.outgoingFile) settle();
    }
    await finished;
  } finally {
    clearInterval(renewal);
  }
  const elapsedMs = performance.now() - started;
  // The slot goes once the last result was taken; its release settles before the lease goes.
  for (let i = 0; i < 4000 && engine.current.fileSlot !== null; i++) await new Promise((r) => setTimeout(r, 5));
  await engine.cleanupsSettled();
  await lease(false).catch(() => undefined);
  const outcome: FileSendOutcome = {
    results: order.map((id) => {
      const { parts: _parts, ...r } = results.get(id)!;
      return r;
    }),
    status: engine.current.fileStatus,
    phase: engine.current.fileTransfer?.phase ?? null,
    elapsedMs,
    nativeCommands: commands,
  };
  show(outcome, options.requestId !== undefined ? 'shell send' : online ? `online (${options.route})` : 'LAN');
  return outcome;
}

/** An in-page peer behind one leased session: it records every offer it gets. */
export interface ShellSendPeer {
  sessionId: string;
  /** The "file_offer" payloads the peer got, in order. */
  offers: Record<string, unknown>[];
  /** The session's `sendShellFiles`. */
  send(requestId: string): Promise<boolean>;
}

/**
 * Leases a file session (renewed until the page goes) whose engine offers into an
 * in-page peer; the peer keeps each offer pending, so the transfer view stays open.
 */
export async function openShellSendPeer(): Promise<ShellSendPeer> {
  const sessionId = crypto.randomUUID();
  const lease = () =>
    shell().invoke('set_file_transfer_session', {
      sessionId,
      role: 'controller',
      active: true,
      fileAllowed: true,
      maxFileBytes: MAX_TRANSFER_FILE_BYTES,
      leaseMs: 35000,
    });
  await lease();
  setInterval(() => void lease().catch(() => undefined), 2000);
  const channel = { readyState: 1, bufferedAmount: 0 };
  const session = {
    id: sessionId,
    hostLoginId: 'lab-host',
    controllerLoginId: 'lab-controller',
    mode: 'lan',
    state: 'active',
    hostDevice: { id: crypto.randomUUID(), name: 'Lab host' },
    controllerDevice: { id: crypto.randomUUID(), name: 'Lab controller' },
  } as unknown as Session;
  const offers: Record<string, unknown>[] = [];
  let generation = 0;
  let engine: FileTransfer | null = null;
  const run = {
    sessionId,
    role: 'controller',
    ownsDesktop: false,
    online: false,
    session: () => session,
    live: (c?: unknown) => (c ?? channel) === channel,
    channel: () => channel,
    authenticated: () => true,
    send: (type: string, fields: Record<string, unknown> = {}) => {
      if (type === 'file_offer') offers.push({ ...fields, type });
      return true;
    },
    now: () => performance.now(),
    deadline: () => Number.MAX_SAFE_INTEGER,
    flags: () => ({ text: false, image: false, file: true }),
    peerModes: () => ({ text: false, image: false, file: true }),
    features: () => ({}),
    invoke: <T>(command: string, args?: Record<string, unknown>) => shell().invoke<T>(command, args),
    stop: () => undefined,
    changed: () => undefined,
    inputGeneration: () => 0,
    fileGeneration: () => generation,
    bumpFileGeneration: () => ++generation,
    renewFileLease: async () => undefined,
    countFile: () => undefined,
  } as unknown as RunContext;
  engine = new FileTransfer({ doors: { routes: () => null, history: () => undefined, diagnostics: () => null } });
  engine.start(run);
  return { sessionId, offers, send: (requestId) => engine!.sendShellFiles(run, requestId) };
}
