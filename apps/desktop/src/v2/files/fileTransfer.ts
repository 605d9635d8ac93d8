// The file transfer of one session run: either side may send a batch of files to the
// other, one transfer in one direction at a time on this computer. The engine carries
// bounded messages, drives the native file commands in a fixed order and publishes the
// batch's view; the native side stages, reads, hashes, writes and verifies the bytes.
//
// The module is a `SessionTool` of the session runtime. Its state is emptied at every
// new run. It has two parts: the common part (state, the local file slot, the counted
// clean-up calls, statuses, publication, history, cancellation, switches and routing
// callbacks) and the sending half (picked and file-manager files, the block loop,
// acknowledgements and results). The receiving half shares the common part.
//
// Everything runs on the page's single event loop. Every asynchronous step re-checks
// after it resumes that it is still current (the run, the slot, the file generation,
// the channel and the file route it started with); stale work ends without effect.
// Picked files are read block by block with `Blob.slice`, never whole.
import { FALLBACK_LOCALE, resolveLocale, translate } from '@velto/i18n';
import { MAX_TRANSFER_FILE_BYTES } from '@velto/shared-types';
import type { DiagnosticDetails } from '../diagnostics/sessionDiagnostics';
import { appendAudit, type AuditDetails, type AuditEvent } from '../diagnostics/audit';
import type { SessionEvent } from '../diagnostics/sessionAudit';
import type { RunContext, SessionTool } from '../session/sessionRuntime';
import { isLowerUuid, legacyDragReply, type SessionPayload } from '../session/sessionMessages';
import {
  FILE_BATCH_SIZE,
  FILE_NAME_LENGTH,
  FileBatchApproval,
  fileSelectionFits,
  safeLeaf,
  validateIncomingFileOffer,
  type FileManifestEntry,
  type IncomingFileOffer,
} from './fileBatch';
import {
  DIRECT_FILE_BLOCK,
  DIRECT_FILE_WINDOW,
  encodeFileBytes,
  FILE_BLOCK_WINDOW,
  fileBlockLength,
  INTERNET_FILE_BLOCK,
  packFileBlock,
  unpackFileBlock,
  type FileBlock,
} from './fileBlocks';
import {
  directFileFailureKey,
  fileTransferActive,
  updateFileTransfer,
  type FileConflict,
  type FileDataRoute,
  type FileReceivePlan,
  type FileReceivePlanRow,
  type FileTransferDirection,
  type FileTransferPhase,
  type FileTransferView,
} from './fileTransferState';

/** Block size in LAN mode. */
export const LAN_FILE_CHUNK = 49152;
/** Most bytes a file route may hold buffered before the next non-binary block is queued. */
export const FILE_ROUTE_BUFFER_LIMIT = 262144;
/** Poll period and give-up time of the wait for the route's buffer to drain. */
export const FILE_BUFFER_POLL_MS = 10;
export const FILE_BUFFER_WAIT_MS = 8000;

export type FileOutcome = 'cancelled' | 'failed';

/**
 * What the engine needs of the peer transport's file routes (online only). Every
 * method answers from the transport's current state and never throws; `prepareFiles`
 * and `waitFileBlockCapacity` may reject, which the engine takes as not ready and as
 * "file_channel_busy" respectively. The door answers the same object for as long as
 * the same transport runs: work that started on one port stops when another answers.
 */
export interface FileRoutePort {
  /** A file route is ready to carry file messages. */
  fileReady(): boolean;
  /** A route coordinator exists (online with file routing). */
  filePolicyActive(): boolean;
  /** Starts setting the direct file route up ahead of a transfer. */
  warmFiles?(): void;
  /** Prepares the file route; answers whether it is ready. */
  prepareFiles(): Promise<boolean>;
  /** The last failure category of the file route ("busy", "unsupported", ...), or null. */
  fileFailure(): string | null;
  /** The route a transfer is bound to, or null while unknown. */
  fileRouteFor(transferId: string): FileDataRoute | null;
  /** Bytes the transfer's route holds buffered. */
  fileBufferedAmount(transferId: string): number;
  /** The transfer's blocks travel as binary frames on the direct route. */
  usesDirectBlocks(transferId: string): boolean;
  /** Resolves once the direct route has room for one binary block; rejects with "file_channel_busy" without a peer. */
  waitFileBlockCapacity(transferId: string): Promise<void>;
  /** Called when file transfer is switched on. */
  refreshFilePreparation?(): void;
  /** The transfer's direct peer can take its blocks as binary frames (asked before accepting). */
  canReceiveDirectBlocks?(transferId: string): boolean;
}

/** A file the user picked: a `File` of the page. */
export interface PickedFile {
  readonly name: string;
  readonly size: number;
  readonly lastModified: number;
  slice(start?: number, end?: number): Blob;
}

/** The collector of session diagnostics, as far as the engine uses it. */
export interface FileDiagnostics {
  record(stage: 'drag', details: DiagnosticDetails): unknown;
}

export interface FileTransferDoors {
  now: () => number;
  setTimeout: (run: () => void, ms: number) => unknown;
  clearTimeout: (timer: unknown) => void;
  /** A fresh random UUID, lower case. */
  uuid: () => string;
  /** The peer transport's file routes of the run, when one exists. */
  routes: (run: RunContext) => FileRoutePort | null;
  /** The session's diagnostics collector, when one runs. */
  diagnostics: (run: RunContext) => FileDiagnostics | null;
  /** Appends one entry to the local connection history. */
  history: (run: RunContext, event: AuditEvent, details: AuditDetails) => void;
  /** The text shown for a device without a name. */
  unknownName: () => string;
  /** The clipboard exchange polls again (after a cancellation or a verified file). */
  resumeClipboard?: () => void;
  /** The clipboard exchange stops polling while a received file is verified and committed. */
  pauseClipboard?: () => void;
  /** The clipboard sequence a saved file left behind: the image clipboard's new baseline. */
  clipboardImageBaseline?: (sequence: number) => void;
  /** The title of the receive folder picker, in the page's language. */
  receiveFolderTitle: () => string;
}

function pageUuid(): string {
  return crypto.randomUUID().toLowerCase();
}

function pageLocale(): string | null {
  try {
    return typeof document === 'undefined' ? null : document.documentElement.lang || null;
  } catch {
    return null;
  }
}

const pageDoors = (): FileTransferDoors => ({
  now: () => performance.now(),
  setTimeout: (run, ms) => globalThis.setTimeout(run, ms),
  clearTimeout: (timer) => globalThis.clearTimeout(timer as ReturnType<typeof setTimeout>),
  uuid: pageUuid,
  routes: () => null,
  diagnostics: () => null,
  history: (run, event, details) => {
    const session = run.session();
    const selfId = run.role === 'host' ? session.hostLoginId : session.controllerLoginId;
    appendAudit(session, selfId, event, null, details);
  },
  unknownName: () => translate(resolveLocale(pageLocale() ?? FALLBACK_LOCALE), 'identity.unknownPeer'),
  receiveFolderTitle: () => translate(resolveLocale(pageLocale() ?? FALLBACK_LOCALE), 'identity.receiveFolderTitle'),
});

const swallow = (): void => undefined;

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === 'string' ? error : String(error);
}

interface Deferred {
  promise: Promise<void>;
  resolve: () => void;
}

function deferred(): Deferred {
  let resolve!: () => void;
  const promise = new Promise<void>((r) => (resolve = r));
  return { promise, resolve };
}

/**
 * A folder label or saved name from the peer that this side may show: at most 160
 * units, none of `\ / : * ? < > |` and the double quote, no character below 32, and
 * not "." or "..". The empty text passes (no folder).
 */
export function safeFolderLabel(value: unknown): value is string {
  if (typeof value !== 'string' || value.length > FILE_NAME_LENGTH) return false;
  if (value === '.' || value === '..') return false;
  return !/[\\/:*?<>|"\u0000-\u001f]/.test(value);
}

// -------------------------------------------------------------------------------------
// Common state

/** The local file slot: this run's stand-in for the one process-wide native claim. */
export interface LocalFileSlot {
  readonly sessionId: string;
  readonly reservationId: string;
  readonly direction: FileTransferDirection;
  batchId: string | null;
  transferId: string | null;
  /** The `claim_file_transfer` call. */
  readonly claim: Promise<void>;
  /** Resolved by the holder when its start-up step ends. */
  readonly work: Deferred;
  released: boolean;
}

interface OutgoingBase {
  transferId: string;
  name: string;
  size: number;
  /** Bytes read and sent so far. */
  offset: number;
  /** End offsets of sent, unacknowledged blocks, oldest first. */
  pending: number[];
  started: boolean;
  pumping: boolean;
  canCompress: boolean;
  offer: IncomingFileOffer;
}

export type OutgoingFile = (OutgoingBase & { source: 'browser'; file: PickedFile }) | (OutgoingBase & { source: 'native' });

export interface PendingFile {
  file: PickedFile;
  batchId: string;
  index: number;
  total: number;
  names: string[];
  manifest: FileManifestEntry[];
}

/** A file being received. */
export interface ReceivingFile {
  transferId: string;
  /** Bytes written so far. */
  offset: number;
  size: number;
  offer: IncomingFileOffer;
  /** The receive folder's own name as the sender may see it ("" when none). */
  folderLabel: string;
  /** The chain of block writes: each block is written after the one before it. */
  writes: Promise<void>;
  /** "file_complete" was taken. */
  finishing: boolean;
}

interface TransferLogEntry {
  names: string[];
  direction: 'send' | 'receive';
  route: FileDataRoute;
  size: number;
}

/** The file state of one run; emptied at every start. */
export interface FileRunState {
  fileSlot: LocalFileSlot | null;
  outgoingFile: OutgoingFile | null;
  pendingFiles: PendingFile[];
  incomingLive: IncomingFileOffer | null;
  incomingFile: IncomingFileOffer | null;
  receivingFile: ReceivingFile | null;
  /** The completion of a running acceptance, or null. */
  accepting: Promise<void> | null;
  receivePlan: FileReceivePlan | null;
  /** The batch the user accepted, whose later files pass without asking again. */
  readonly approval: FileBatchApproval;
  fileStatus: string;
  fileTransfer: FileTransferView | null;
  completeSent: boolean;
  /** Moves whenever a selection starts, and whenever the session, role or route policy changes. */
  selection: number;
  readonly transferLog: Map<string, TransferLogEntry>;
}

function emptyState(): FileRunState {
  return {
    fileSlot: null,
    outgoingFile: null,
    pendingFiles: [],
    incomingLive: null,
    incomingFile: null,
    receivingFile: null,
    accepting: null,
    receivePlan: null,
    approval: new FileBatchApproval(),
    fileStatus: '',
    fileTransfer: null,
    completeSent: false,
    selection: 0,
    transferLog: new Map(),
  };
}

/** Native clean-up calls still running, and the completion of all of them. */
class CleanupTracker {
  private readonly running = new Set<Promise<void>>();

  get count(): number {
    return this.running.size;
  }

  /** Counts `work` until it settles; its failure is ignored. */
  track(work: () => Promise<unknown>): Promise<void> {
    const done: Promise<void> = Promise.resolve()
      .then(work)
      .then(swallow, swallow)
      .finally(() => this.running.delete(done));
    this.running.add(done);
    return done;
  }

  /** Settles once every call running now has settled. */
  settled(): Promise<void> {
    return Promise.all([...this.running]).then(swallow);
  }
}

const NOTICE_CODES: Readonly<Record<string, string>> = {
  file_size_limit: 'size_limit',
  file_route_busy: 'server_busy',
  file_route_unavailable: 'route_unavailable',
};
const PEER_NOTICE_STATUS: Readonly<Record<string, string>> = {
  size_limit: 'file_peer_size_limit:',
  server_busy: 'file_peer_route_busy:',
  route_unavailable: 'file_peer_route_unavailable:',
};

export interface FileTransferOptions {
  doors?: Partial<FileTransferDoors>;
}

/** The file transfer engine of one session view (one state per run). */
export class FileTransfer implements SessionTool {
  readonly types = [
    'file_offer',
    'file_accept',
    'file_chunk',
    'file_ack',
    'file_complete',
    'file_result',
    'file_cancel',
    'file_drag_request',
    'file_drag_result',
  ] as const;

  readonly doors: FileTransferDoors;
  private run: RunContext | null = null;
  private state: FileRunState = emptyState();
  private readonly cleanups = new CleanupTracker();

  constructor(options: FileTransferOptions = {}) {
    this.doors = { ...pageDoors(), ...options.doors };
  }

  // ---------------------------------------------------------------------------------
  // Run binding, snapshot

  /** The run every hook speaks for; a new run starts with an empty state. */
  private bind(run: RunContext): void {
    if (this.run === run) return;
    this.run = run;
    this.state = emptyState();
    this.fileWasOn = null;
  }

  /** Whether file transfer was allowed at the last change of the modes. */
  private fileWasOn: boolean | null = null;

  /** The current state, for the receiving half and for tests; never change it from outside. */
  get current(): Readonly<FileRunState> {
    return this.state;
  }

  /** The run the engine speaks for now (the clipboard exchange is paused and rebased for it). */
  get activeRun(): RunContext | null {
    return this.run;
  }

  /** Native clean-up calls still running. */
  get cleanupCount(): number {
    return this.cleanups.count;
  }

  snapshot(): Record<string, unknown> {
    return { incomingFile: this.state.incomingFile, fileStatus: this.state.fileStatus, fileTransfer: this.state.fileTransfer };
  }

  start(run: RunContext): void {
    this.bind(run);
  }

  attach(run: RunContext): void {
    this.bind(run);
  }

  // ---------------------------------------------------------------------------------
  // Common helpers

  private routes(run: RunContext): FileRoutePort | null {
    if (!run.online) return null;
    try {
      return this.doors.routes(run);
    } catch {
      return null;
    }
  }

  /** File transfer allowed now: the file flag and, on the host, the controller's file mode. */
  private fileOn(run: RunContext): boolean {
    return run.flags().file && (run.role === 'controller' || run.peerModes().file);
  }

  private owns(slot: LocalFileSlot | null): boolean {
    return slot !== null && this.state.fileSlot === slot && !slot.released;
  }

  private setStatus(run: RunContext, status: string): void {
    if (this.run !== run) return;
    this.state.fileStatus = status;
    run.changed();
  }

  private routeReady(run: RunContext): boolean {
    try {
      return this.routes(run)?.fileReady() === true;
    } catch {
      return false;
    }
  }

  private async prepareRoute(run: RunContext): Promise<boolean> {
    const port = this.routes(run);
    if (!port) return false;
    try {
      return (await port.prepareFiles()) === true;
    } catch {
      return false;
    }
  }

  /** The status of a failed or missing file route. */
  directFileStatus(run: RunContext): string {
    const port = this.routes(run);
    let failure: string | null = null;
    let policy = false;
    try {
      failure = port?.fileFailure() ?? null;
      policy = port?.filePolicyActive() === true;
    } catch {
      // A transport in a broken state answers as one without a route.
    }
    if (failure === 'busy') return 'file_route_busy';
    if (policy) return 'file_route_unavailable';
    return failure ? `file_direct_unavailable:${failure}` : 'file_direct_unavailable';
  }

  /** Sets a status; online with a route policy also tells the peer about a size or route failure. */
  reportFileIssue(run: RunContext, status: string): void {
    this.setStatus(run, status);
    const code = NOTICE_CODES[status] ?? (status.startsWith('file_direct_unavailable') ? 'route_unavailable' : undefined);
    if (code === undefined || !run.online || !this.fileOn(run) || !run.live()) return;
    let policy = false;
    try {
      policy = this.routes(run)?.filePolicyActive() === true;
    } catch {
      policy = false;
    }
    if (policy) run.send('file_notice', { code });
  }

  private routeOf(run: RunContext, transferId: string): FileDataRoute {
    if (!run.online) return 'direct';
    try {
      return this.routes(run)?.fileRouteFor(transferId) ?? 'wss';
    } catch {
      return 'wss';
    }
  }

  private names(run: RunContext, direction: FileTransferDirection): { sender: string; recipient: string } {
    const session = run.session();
    const unknown = this.doors.unknownName();
    const host = session.hostDevice?.name || unknown;
    const controller = session.controllerDevice?.name || unknown;
    const own = run.role === 'host' ? host : controller;
    const peer = run.role === 'host' ? controller : host;
    return direction === 'outgoing' ? { sender: own, recipient: peer } : { sender: peer, recipient: own };
  }

  /** Publishes the next view of the batch the offer belongs to. */
  publishTransfer(
    run: RunContext,
    offer: IncomingFileOffer,
    direction: FileTransferDirection,
    phase: FileTransferPhase,
    bytes?: number,
    folder?: string,
    name?: string,
  ): void {
    if (this.run !== run) return;
    const { sender, recipient } = this.names(run, direction);
    const next = updateFileTransfer(this.state.fileTransfer, offer, direction, sender, recipient, phase, bytes, folder, name);
    if (next.route === null) next.route = this.routeOf(run, offer.transferId);
    this.state.fileTransfer = next;
    run.changed();
  }

  // ---------------------------------------------------------------------------------
  // History

  /** "file_started": once per transfer, when the file is accepted. */
  logStarted(run: RunContext, offer: IncomingFileOffer, direction: 'send' | 'receive'): void {
    if (this.state.transferLog.has(offer.transferId)) return;
    const route = this.routeOf(run, offer.transferId);
    this.state.transferLog.set(offer.transferId, { names: [offer.name], direction, route, size: offer.size });
    this.writeEvent(run, 'file_started', offer.transferId, offer.size, false);
  }

  /** Closes a started transfer in the event log and the history; a transfer never started logs nothing. */
  logClosed(run: RunContext, event: 'file_finished' | 'file_failed' | 'file_cancelled', transferId: string): void {
    const entry = this.state.transferLog.get(transferId);
    if (!entry) return;
    this.state.transferLog.delete(transferId);
    const verified = event === 'file_finished';
    this.writeEvent(run, event, transferId, entry.size, verified);
    const history: AuditEvent = verified ? (entry.direction === 'send' ? 'file_sent' : 'file_received') : event;
    try {
      this.doors.history(run, history, { files: entry.names, transferId, direction: entry.direction, fileRoute: entry.route });
    } catch {
      // The history is best effort.
    }
  }

  private writeEvent(run: RunContext, event: SessionEvent['event'], transferId: string, bytes: number, verified: boolean): void {
    const record: SessionEvent = { event, sessionId: run.sessionId, role: run.role, transferId, bytes, verified };
    void run.invoke('write_session_event', { event: record }).catch(swallow);
  }

  // ---------------------------------------------------------------------------------
  // Local file slot and clean-up calls

  /** Reserves the slot and starts the claim at once; throws "file_transfer_busy" when one is held or a clean-up runs. */
  reserveSlot(run: RunContext, direction: FileTransferDirection, batchId: string | null): LocalFileSlot {
    if (this.run !== run || !run.sessionId || this.state.fileSlot || this.cleanups.count > 0) throw new Error('file_transfer_busy');
    const reservationId = this.doors.uuid();
    const claim = run.invoke('claim_file_transfer', { sessionId: run.sessionId, reservationId }).then(swallow);
    claim.catch(swallow);
    const slot: LocalFileSlot = {
      sessionId: run.sessionId,
      reservationId,
      direction,
      batchId,
      transferId: null,
      claim,
      work: deferred(),
      released: false,
    };
    this.state.fileSlot = slot;
    return slot;
  }

  /**
   * Forgets the slot; the native release follows once its claim settled, its holder's
   * start-up step ended and every clean-up call running now settled, so a late release
   * can never free a newer holder's claim.
   */
  releaseSlot(run: RunContext, slot: LocalFileSlot | null = this.state.fileSlot): void {
    if (!slot || slot.released) return;
    slot.released = true;
    if (this.state.fileSlot === slot) this.state.fileSlot = null;
    const earlier = this.cleanups.settled();
    const settledClaim = slot.claim.catch(swallow);
    void this.cleanups.track(async () => {
      await Promise.all([settledClaim, slot.work.promise, earlier]);
      await run.invoke('release_file_transfer', { sessionId: slot.sessionId, reservationId: slot.reservationId });
    });
  }

  /** One counted native clean-up call; its failure is ignored. */
  cleanupCall(run: RunContext, command: string, args: Record<string, unknown>): Promise<void> {
    return this.cleanups.track(() => run.invoke(command, args));
  }

  /** Settles once every clean-up call running now has settled. */
  cleanupsSettled(): Promise<void> {
    return this.cleanups.settled();
  }

  // ---------------------------------------------------------------------------------
  // Cancellation

  /** Anything in progress: a slot, an outgoing, received, live or pending file, or a view in "verifying" or "conflict". */
  inProgress(): boolean {
    const s = this.state;
    const phase = s.fileTransfer?.phase;
    return (
      s.fileSlot !== null ||
      s.outgoingFile !== null ||
      s.receivingFile !== null ||
      s.incomingLive !== null ||
      s.pendingFiles.length > 0 ||
      phase === 'verifying' ||
      phase === 'conflict'
    );
  }

  /** Cancels whatever runs: tells the peer (when asked), drops the native state, ends the view and releases the slot. */
  cancelFileTransfer(run: RunContext, notifyPeer = true, outcome: FileOutcome = 'cancelled'): void {
    if (this.run !== run) return;
    const s = this.state;
    run.bumpFileGeneration();
    try {
      this.doors.resumeClipboard?.();
    } catch {
      // The clipboard exchange keeps its own state.
    }
    s.completeSent = false;
    const accepting = s.accepting;
    s.accepting = null;
    const received = s.receivingFile;
    const live = s.incomingLive;
    const out = s.outgoingFile;
    const view = s.fileTransfer;
    const transferId = received?.transferId ?? live?.transferId ?? out?.transferId;
    const batchId = received?.offer.batchId ?? live?.batchId ?? out?.offer.batchId ?? (fileTransferActive(view) ? view!.batchId : undefined);
    if (notifyPeer && run.channel()?.readyState === 1 && (transferId !== undefined || batchId !== undefined)) {
      const ids: Record<string, string> = {};
      if (transferId !== undefined) ids.transferId = transferId;
      if (batchId !== undefined) ids.batchId = batchId;
      run.send('file_cancel', ids);
    }
    const event = outcome === 'failed' ? 'file_failed' : 'file_cancelled';
    if (received) {
      this.logClosed(run, event, received.transferId);
      void this.cleanupCall(run, 'cancel_file_receive', { transferId: received.transferId });
    }
    if (out) {
      this.logClosed(run, event, out.transferId);
      void this.cleanupCall(run, 'cancel_file_send_hash', { transferId: out.transferId });
      if (out.source === 'native') void this.cleanupCall(run, 'clear_staged_file', { transferId: out.transferId });
    }
    // A batch that already ended keeps how it ended.
    if (view && view.phase !== 'completed' && view.phase !== 'cancelled' && view.phase !== 'failed') {
      s.fileTransfer = {
        ...view,
        phase: outcome,
        conflict: null,
        files: view.files.map((row) => (row.state === 'verified' ? row : { ...row, state: outcome })),
      };
    }
    s.receivingFile = null;
    s.outgoingFile = null;
    s.incomingLive = null;
    s.pendingFiles = [];
    s.receivePlan = null;
    this.clearApproval();
    s.incomingFile = null;
    s.fileStatus = event;
    const sessionId = run.sessionId;
    // The plan is dropped only after an acceptance that may still be making it settled.
    if (accepting) {
      const acceptanceDone = accepting.catch(swallow);
      void this.cleanups.track(async () => {
        await acceptanceDone;
        await run.invoke('clear_file_receive_plan', { sessionId });
      });
    } else {
      void this.cleanupCall(run, 'clear_file_receive_plan', { sessionId });
    }
    void this.cleanupCall(run, 'clear_clipboard_file_queue', { sessionId });
    this.releaseSlot(run);
    run.changed();
  }

  /** Forgets the accepted batch: its later files are shown again. */
  protected clearApproval(): void {
    this.state.approval.clear();
  }

  /** Forgets a finished view. */
  dismissFileTransfer(run: RunContext, batchId: string): void {
    if (this.run !== run) return;
    const view = this.state.fileTransfer;
    if (!view || view.batchId !== batchId || fileTransferActive(view) || view.phase === 'offered') return;
    run.bumpFileGeneration();
    this.state.fileTransfer = null;
    this.state.fileStatus = '';
    run.changed();
  }

  // ---------------------------------------------------------------------------------
  // Runtime hooks

  message(run: RunContext, payload: SessionPayload, envelope: Record<string, unknown>, fromPeer: boolean): void {
    this.bind(run);
    switch (payload.type) {
      case 'file_accept':
        void this.onAccept(run, payload);
        return;
      case 'file_ack':
        this.onAck(run, payload);
        return;
      case 'file_result':
        this.onResult(run, payload);
        return;
      case 'file_cancel':
        this.onCancel(run, payload);
        return;
      case 'file_notice':
        this.onNotice(run, payload, envelope);
        return;
      case 'clipboard_modes':
        // The host: the controller's announced modes; file off ends what runs.
        if (run.role === 'host' && payload.file !== true && this.inProgress()) this.cancelFileTransfer(run, true, 'cancelled');
        return;
      case 'file_drag_request':
      case 'file_drag_result': {
        const answer = legacyDragReply(payload, run.role);
        if (answer?.reply && run.live()) {
          const { type, ...fields } = answer.reply;
          run.send(type, fields);
        }
        return;
      }
      case 'file_offer':
        this.onOffer(run, payload, envelope, fromPeer);
        return;
      default:
        this.onReceiveMessage(run, payload, envelope, fromPeer);
    }
  }

  /** "file_chunk" and "file_complete" of the file being received. */
  protected onReceiveMessage(run: RunContext, payload: SessionPayload, _envelope: Record<string, unknown>, _fromPeer: boolean): void {
    if (payload.type === 'file_chunk') this.onChunk(run, payload);
    else if (payload.type === 'file_complete') void this.onComplete(run, payload);
  }

  /** The local file flag changed (or, on the host, the session's allowances). */
  modesChanged(run: RunContext): void {
    this.bind(run);
    const on = this.fileOn(run);
    if (on === this.fileWasOn) return;
    this.fileWasOn = on;
    if (on) {
      try {
        this.routes(run)?.refreshFilePreparation?.();
      } catch {
        // The route keeps its own state.
      }
      return;
    }
    if (this.inProgress()) this.cancelFileTransfer(run, true, 'cancelled');
  }

  /** The current channel closed: what runs ends as failed, the peer is not told. */
  close(run: RunContext): void {
    if (this.run !== run) return;
    if (this.inProgress()) this.cancelFileTransfer(run, false, 'failed');
  }

  /** The routing send could not carry a file data message. */
  routeFailed(run: RunContext): void {
    if (this.run !== run) return;
    if (this.inProgress()) this.cancelFileTransfer(run, false, 'failed');
    this.setStatus(run, this.directFileStatus(run));
  }

  /** The file route's state report (online). */
  fileRouteStatus(run: RunContext, status: 'connecting' | 'ready' | 'unavailable' | 'busy'): void {
    if (this.run !== run) return;
    const active = this.inProgress() || fileTransferActive(this.state.fileTransfer);
    if (status === 'busy') this.setStatus(run, 'file_route_busy');
    else if (status === 'connecting' && !active) this.setStatus(run, 'file_route_connecting');
    else if (status === 'unavailable' && !active) this.setStatus(run, this.directFileStatus(run));
    else if (status === 'ready') {
      const current = this.state.fileStatus;
      if (current === 'file_route_connecting' || current === 'file_route_unavailable' || current.startsWith('file_direct_unavailable')) {
        this.setStatus(run, '');
      }
    }
  }

  /** The file route fell back: what ran on it ends as failed. */
  fileFallback(run: RunContext): void {
    if (this.run !== run) return;
    if (this.inProgress()) this.cancelFileTransfer(run, false, 'failed');
    this.setStatus(run, this.directFileStatus(run));
  }

  cleanup(run: RunContext, step: string): Promise<void> | void {
    if (this.run !== run) return;
    if (step === 'channel') {
      this.clearApproval();
      this.state.receivePlan = null;
      this.state.incomingFile = null;
      this.state.incomingLive = null;
      return;
    }
    if (step !== 'files') return;
    if (this.inProgress()) this.cancelFileTransfer(run, false, 'failed');
    else this.releaseSlot(run);
    return this.cleanups.settled();
  }

  private onCancel(run: RunContext, payload: SessionPayload): void {
    const s = this.state;
    const transferId = typeof payload.transferId === 'string' ? payload.transferId : null;
    const batchId = typeof payload.batchId === 'string' ? payload.batchId : null;
    const view = s.fileTransfer;
    const byTransfer =
      transferId !== null &&
      (transferId === s.receivingFile?.transferId ||
        transferId === s.outgoingFile?.transferId ||
        transferId === s.incomingLive?.transferId ||
        transferId === s.fileSlot?.transferId);
    const byBatch =
      batchId !== null && ((s.fileSlot !== null && batchId === s.fileSlot.batchId) || (view !== null && batchId === view.batchId && view.phase !== 'completed'));
    if (byTransfer || byBatch) this.cancelFileTransfer(run, false, 'cancelled');
  }

  private onNotice(run: RunContext, payload: SessionPayload, envelope: Record<string, unknown>): void {
    if (!run.online || !this.fileOn(run)) return;
    let policy = false;
    try {
      policy = this.routes(run)?.filePolicyActive() === true;
    } catch {
      policy = false;
    }
    if (!policy) return;
    const keys = Object.keys(payload);
    if (keys.length !== 2 || typeof payload.code !== 'string' || !Object.hasOwn(PEER_NOTICE_STATUS, payload.code)) return;
    const sequence = envelope.sequence;
    if (typeof sequence !== 'number' || !Number.isSafeInteger(sequence)) return;
    this.setStatus(run, `${PEER_NOTICE_STATUS[payload.code]}${sequence}`);
  }

  // ---------------------------------------------------------------------------------
  // Sending: picked files

  private busy(): boolean {
    const s = this.state;
    return (
      s.fileSlot !== null ||
      this.cleanups.count > 0 ||
      s.incomingFile !== null ||
      s.accepting !== null ||
      s.outgoingFile !== null ||
      s.receivingFile !== null
    );
  }

  /** Offers the picked files as one batch. */
  async sendFiles(run: RunContext | null, files: readonly PickedFile[]): Promise<void> {
    if (!run || this.run !== run) return;
    const s = this.state;
    if (this.busy() || fileTransferActive(s.fileTransfer)) {
      this.reportFileIssue(run, 'file_transfer_busy');
      return;
    }
    const list = Array.isArray(files) ? files : [];
    // A name that fails `safeLeaf` could never be offered; it is refused here with the
    // invalid selection, before anything is reserved, rather than at the offer.
    const valid =
      this.fileOn(run) &&
      list.length >= 1 &&
      list.length <= FILE_BATCH_SIZE &&
      s.pendingFiles.length + list.length <= FILE_BATCH_SIZE &&
      list.every((file) => Number.isSafeInteger(file?.size) && file.size >= 1 && safeLeaf(file.name)) &&
      run.live();
    if (!valid) {
      this.setStatus(run, 'file_unavailable');
      return;
    }
    if (!fileSelectionFits(list, MAX_TRANSFER_FILE_BYTES)) {
      this.reportFileIssue(run, 'file_size_limit');
      return;
    }
    const port = this.routes(run);
    const channel = run.channel();
    const generation = run.fileGeneration();
    const selection = ++s.selection;
    let slot: LocalFileSlot | null = null;
    let offered = false;
    try {
      slot = this.reserveSlot(run, 'outgoing', null);
      await slot.claim;
      if (!this.owns(slot)) return;
      const unchanged = () =>
        this.run === run && s.selection === selection && run.fileGeneration() === generation && this.routes(run) === port && run.channel() === channel;
      if (run.online) {
        this.setStatus(run, 'file_route_connecting');
        const ready = await this.prepareRoute(run);
        if (!unchanged()) return;
        if (!ready) {
          this.reportFileIssue(run, this.directFileStatus(run));
          return;
        }
      }
      if (
        !this.owns(slot) ||
        !unchanged() ||
        !run.live(channel) ||
        s.incomingFile !== null ||
        s.accepting !== null ||
        s.outgoingFile !== null ||
        s.receivingFile !== null ||
        !this.fileOn(run)
      ) {
        return;
      }
      const batchId = this.doors.uuid();
      slot.batchId = batchId;
      const names = list.map((file) => file.name);
      const manifest: FileManifestEntry[] = list.map((file) => ({
        name: file.name,
        folder: '',
        size: file.size,
        modifiedAt: Number.isSafeInteger(file.lastModified) && file.lastModified > 0 ? file.lastModified : null,
      }));
      list.forEach((file, index) => s.pendingFiles.push({ file, batchId, index, total: list.length, names, manifest }));
      this.pumpFiles(run);
      offered = s.outgoingFile !== null;
    } catch (error) {
      if (this.owns(slot)) this.reportFileIssue(run, messageOf(error).includes('file_transfer_busy') ? 'file_transfer_busy' : 'file_unavailable');
    } finally {
      if (slot) {
        slot.work.resolve();
        if (!offered && this.owns(slot)) {
          this.releaseSlot(run, slot);
          await this.cleanups.settled();
        }
      }
    }
  }

  /** Offers the next pending picked file when nothing else runs. */
  pumpFiles(run: RunContext): void {
    if (this.run !== run) return;
    const s = this.state;
    if (!s.outgoingFile && s.pendingFiles.length === 0 && s.fileTransfer?.direction === 'outgoing' && s.fileTransfer.phase === 'completed') {
      this.releaseSlot(run);
    }
    if (this.cleanups.count > 0 || !this.fileOn(run) || s.outgoingFile || s.receivingFile || s.pendingFiles.length === 0 || !run.live()) return;
    if (run.online && !this.routeReady(run)) {
      this.setStatus(run, this.directFileStatus(run));
      return;
    }
    const next = s.pendingFiles[0] as PendingFile;
    const transferId = this.doors.uuid();
    const offer: IncomingFileOffer = {
      transferId,
      name: next.file.name,
      size: next.file.size,
      batchId: next.batchId,
      batchIndex: next.index,
      batchTotal: next.total,
      batchNames: [...next.names],
      batchFiles: next.manifest.map((entry) => ({ ...entry })),
    };
    if (validateIncomingFileOffer(offer, MAX_TRANSFER_FILE_BYTES) === null) {
      s.pendingFiles = [];
      this.reportFileIssue(run, 'file_size_limit');
      return;
    }
    s.pendingFiles.shift();
    s.outgoingFile = {
      source: 'browser',
      file: next.file,
      transferId,
      name: offer.name,
      size: offer.size,
      offset: 0,
      pending: [],
      started: false,
      pumping: false,
      canCompress: false,
      offer,
    };
    if (s.fileSlot) s.fileSlot.transferId = transferId;
    this.publishTransfer(run, offer, 'outgoing', 'offered', 0);
    this.setStatus(run, 'file_waiting_accept');
    run.send('file_offer', { ...offer });
  }

  // ---------------------------------------------------------------------------------
  // Sending: file-manager files

  /**
   * Offers the first file of a file-manager send request. True when it was offered,
   * false when not eligible; rejects with "file_transfer_busy", "file_size_limit" or a
   * route status.
   */
  async sendShellFiles(run: RunContext | null, requestId: string): Promise<boolean> {
    if (!run || this.run !== run) return false;
    const s = this.state;
    if (this.busy() || s.pendingFiles.length > 0) {
      this.reportFileIssue(run, 'file_transfer_busy');
      throw new Error('file_transfer_busy');
    }
    const generation = run.fileGeneration();
    const channel = run.channel();
    let slot: LocalFileSlot | null = null;
    const eligible = () =>
      this.run === run &&
      run.live(channel) &&
      run.fileGeneration() === generation &&
      run.session().state === 'active' &&
      this.fileOn(run) &&
      (slot === null || this.owns(slot)) &&
      s.incomingFile === null &&
      s.accepting === null &&
      s.receivingFile === null &&
      s.pendingFiles.length === 0;
    if (!eligible()) return false;
    let offered = false;
    try {
      slot = this.reserveSlot(run, 'outgoing', null);
      await slot.claim;
      if (!eligible() || s.outgoingFile) return false;
      if (run.online) {
        this.setStatus(run, 'file_route_connecting');
        const ready = await this.prepareRoute(run);
        if (!eligible() || s.outgoingFile) return false;
        if (!ready) {
          const status = this.directFileStatus(run);
          this.reportFileIssue(run, status);
          throw new Error(status);
        }
      }
      const staged = await run.invoke<IncomingFileOffer | null>('stage_shell_file', {
        sessionId: run.sessionId,
        requestId,
        reservationId: slot.reservationId,
      });
      if (!eligible() || !staged || s.outgoingFile || !this.offerStaged(run, staged)) {
        const stagedId = (staged as { transferId?: unknown } | null)?.transferId;
        if (typeof stagedId === 'string' && (this.state.outgoingFile as OutgoingFile | null)?.transferId !== stagedId) {
          void run.invoke('clear_staged_file', { transferId: stagedId }).catch(swallow);
        }
        return false;
      }
      offered = true;
      const outgoing = this.state.outgoingFile as OutgoingFile | null;
      slot.batchId = outgoing?.offer.batchId ?? outgoing?.transferId ?? null;
      return true;
    } catch (error) {
      if (!eligible()) return false;
      const text = messageOf(error);
      if (text.includes('file_transfer_busy')) {
        this.reportFileIssue(run, 'file_transfer_busy');
        throw new Error('file_transfer_busy');
      }
      if (text.includes('file_size_limit')) {
        this.reportFileIssue(run, 'file_size_limit');
        throw new Error('file_size_limit');
      }
      const bare = text.startsWith('Error: ') ? text.slice(7) : text;
      if (directFileFailureKey(bare) !== null) throw new Error(bare);
      this.setStatus(run, 'file_unavailable');
      return false;
    } finally {
      if (slot) {
        slot.work.resolve();
        if (!offered && this.owns(slot)) {
          this.releaseSlot(run, slot);
          await this.cleanups.settled();
        }
      }
    }
  }

  /** Makes a staged file the outgoing one and offers it; false when that is not possible now. */
  private offerStaged(run: RunContext, staged: unknown): boolean {
    const s = this.state;
    if (this.run !== run || !run.authenticated() || !run.live() || !staged || !this.fileOn(run) || s.outgoingFile || s.receivingFile) return false;
    if (run.online && !this.routeReady(run)) {
      this.setStatus(run, this.directFileStatus(run));
      return false;
    }
    const offer = validateIncomingFileOffer(staged, MAX_TRANSFER_FILE_BYTES);
    if (offer === null) {
      this.reportFileIssue(run, 'file_size_limit');
      return false;
    }
    s.outgoingFile = {
      source: 'native',
      transferId: offer.transferId,
      name: offer.name,
      size: offer.size,
      offset: 0,
      pending: [],
      started: false,
      pumping: false,
      canCompress: false,
      offer,
    };
    if (s.fileSlot) s.fileSlot.transferId = offer.transferId;
    this.publishTransfer(run, offer, 'outgoing', 'offered', 0);
    this.setStatus(run, 'file_waiting_accept');
    run.send('file_offer', { ...offer });
    return true;
  }

  // ---------------------------------------------------------------------------------
  // Sending: acceptance, blocks, acknowledgements, results

  private async onAccept(run: RunContext, payload: SessionPayload): Promise<void> {
    const s = this.state;
    const out = s.outgoingFile;
    if (!out || payload.transferId !== out.transferId || out.started) return;
    out.started = true;
    out.canCompress = run.online && payload.acceptsDeflate === true;
    this.logStarted(run, out.offer, 'send');
    const folder = safeFolderLabel(payload.destinationFolder) ? payload.destinationFolder : undefined;
    this.publishTransfer(run, out.offer, 'outgoing', 'sending', 0, folder);
    try {
      if (out.source === 'browser') {
        await run.invoke('begin_file_send_hash', { sessionId: run.sessionId, transferId: out.transferId, size: out.size });
      }
      if (this.state.outgoingFile === out) void this.sendNextFileChunk(run);
      else void run.invoke('cancel_file_send_hash', { transferId: out.transferId }).catch(swallow);
    } catch {
      if (this.state.outgoingFile === out) this.failOutgoing(run);
    }
  }

  /** A send failure of the outgoing file: cancelled as failed, the peer told. */
  private failOutgoing(run: RunContext): void {
    this.cancelFileTransfer(run, true, 'failed');
  }

  private sleep(ms: number): Promise<void> {
    return new Promise((resolve) => this.doors.setTimeout(resolve, ms));
  }

  /** The block loop: sends blocks while the window has room, then "file_complete" once every block was acknowledged. */
  async sendNextFileChunk(run: RunContext): Promise<void> {
    const out = this.state.outgoingFile;
    if (this.run !== run || !out || !out.started || out.pumping || !this.fileOn(run) || !run.live()) return;
    const channel = run.channel();
    const port = this.routes(run);
    const current = () => this.run === run && run.live(channel) && this.fileOn(run) && this.state.outgoingFile === out && this.routes(run) === port;
    out.pumping = true;
    try {
      const binary = run.online && port?.usesDirectBlocks(out.transferId) === true;
      const blockSize = binary ? DIRECT_FILE_BLOCK : run.online ? INTERNET_FILE_BLOCK : LAN_FILE_CHUNK;
      const route = run.online ? (port?.fileRouteFor(out.transferId) ?? 'wss') : null;
      const window = binary ? DIRECT_FILE_WINDOW : run.online && route !== 'wss' ? FILE_BLOCK_WINDOW : 1;
      while (current() && out.offset < out.size && out.pending.length < window) {
        const offset = out.offset;
        const length = Math.min(blockSize, out.size - offset);
        let data: string;
        if (out.source === 'browser') {
          const bytes = new Uint8Array(await out.file.slice(offset, offset + length).arrayBuffer());
          if (!current()) return;
          data = encodeFileBytes(bytes);
          await run.invoke('append_file_send_hash', { transferId: out.transferId, offset, data });
        } else {
          data = await run.invoke<string>('read_staged_file_chunk', { transferId: out.transferId, offset, chunkSize: blockSize });
        }
        if (!current()) return;
        if (fileBlockLength({ data }, blockSize) !== length) throw new Error('file_block_size');
        const block: FileBlock = !binary && out.canCompress ? await packFileBlock(out.name, data, length) : { data };
        if (binary) {
          await port!.waitFileBlockCapacity(out.transferId);
        } else {
          const since = this.doors.now();
          while (current() && this.bufferedAmount(run, port, out.transferId) > FILE_ROUTE_BUFFER_LIMIT) {
            if (this.doors.now() - since >= FILE_BUFFER_WAIT_MS) throw new Error('file_channel_busy');
            await this.sleep(FILE_BUFFER_POLL_MS);
          }
        }
        if (!current()) return;
        out.offset = offset + length;
        out.pending.push(out.offset);
        run.send('file_chunk', { transferId: out.transferId, offset, ...block });
      }
      if (current() && out.offset === out.size && out.pending.length === 0 && !this.state.completeSent) {
        this.state.completeSent = true;
        const sha256 = await run.invoke<string>('finish_file_send_hash', { transferId: out.transferId });
        if (!current()) return;
        run.send('file_complete', { transferId: out.transferId, sha256 });
        // A route that refused the message has cancelled the transfer meanwhile.
        if (!current()) return;
        this.setStatus(run, 'file_finalizing');
        this.publishTransfer(run, out.offer, 'outgoing', 'verifying', out.size);
      }
    } catch {
      if (this.run === run && this.state.outgoingFile === out) {
        this.cancelFileTransfer(run, true, 'failed');
        try {
          this.doors.diagnostics(run)?.record('drag', { code: 'send_failed' });
        } catch {
          // Diagnostics are best effort.
        }
        this.state.completeSent = false;
        this.setStatus(run, 'file_failed');
      }
    } finally {
      out.pumping = false;
    }
  }

  private bufferedAmount(run: RunContext, port: FileRoutePort | null, transferId: string): number {
    try {
      const amount = port ? port.fileBufferedAmount(transferId) : (run.channel()?.bufferedAmount ?? 0);
      return Number.isFinite(amount) ? amount : 0;
    } catch {
      return 0;
    }
  }

  private onAck(run: RunContext, payload: SessionPayload): void {
    const out = this.state.outgoingFile;
    if (!out || payload.transferId !== out.transferId || out.pending.length === 0 || out.pending[0] !== payload.offset) return;
    out.pending.shift();
    const offset = payload.offset as number;
    this.setStatus(run, `file_progress:${offset}/${out.size}`);
    this.publishTransfer(run, out.offer, 'outgoing', 'sending', offset);
    void this.sendNextFileChunk(run);
  }

  private onResult(run: RunContext, payload: SessionPayload): void {
    const s = this.state;
    const out = s.outgoingFile;
    if (!out || payload.transferId !== out.transferId || payload.success !== true || payload.verified !== true) return;
    this.logClosed(run, 'file_finished', out.transferId);
    try {
      run.countFile(out.size, this.routeOf(run, out.transferId));
    } catch {
      // Usage counting is the runtime's.
    }
    const folder = safeFolderLabel(payload.destinationFolder) ? payload.destinationFolder : undefined;
    const savedName = safeFolderLabel(payload.savedName) && payload.savedName !== '' ? payload.savedName : undefined;
    this.publishTransfer(run, out.offer, 'outgoing', 'completed', out.size, folder, savedName);
    s.outgoingFile = null;
    s.completeSent = false;
    this.setStatus(run, 'file_sent');
    if (out.source === 'native') {
      void this.nextStaged(run, out);
      return;
    }
    this.doors.setTimeout(() => this.pumpFiles(run), 0);
  }

  /** After a verified staged file: clear it and stage the batch's next file. */
  private async nextStaged(run: RunContext, done: OutgoingFile): Promise<void> {
    const generation = run.fileGeneration();
    const channel = run.channel();
    const batchId = done.offer.batchId ?? done.transferId;
    const current = () =>
      this.run === run &&
      run.authenticated() &&
      run.live(channel) &&
      run.fileGeneration() === generation &&
      this.fileOn(run) &&
      this.state.fileTransfer?.batchId === batchId;
    try {
      await run.invoke('clear_staged_file', { transferId: done.transferId });
      if (!current()) return;
      const next = await run.invoke<IncomingFileOffer | null>('stage_next_clipboard_file', { sessionId: run.sessionId, expectedBatchId: batchId });
      if (!current()) {
        const id = (next as { transferId?: unknown } | null)?.transferId;
        if (typeof id === 'string') void run.invoke('clear_staged_file', { transferId: id }).catch(swallow);
        return;
      }
      if (next && this.offerStaged(run, next)) return;
      this.pumpFiles(run);
      if (!this.state.outgoingFile && this.state.pendingFiles.length === 0) this.releaseSlot(run);
    } catch {
      if (current()) this.cancelFileTransfer(run, true, 'failed');
    }
  }

  // ---------------------------------------------------------------------------------
  // Receiving: offers

  /**
   * An incoming offer. The retired drag offer is refused; a checked offer either opens
   * a batch (the slot is reserved and claimed) or continues the batch already accepted,
   * whose next file is accepted at once when it matches the approved manifest.
   */
  protected onOffer(run: RunContext, payload: SessionPayload, envelope: Record<string, unknown>, fromPeer: boolean): void {
    const s = this.state;
    const transferId = payload.transferId;
    if (Object.hasOwn(payload, 'targetPoint') || Object.hasOwn(payload, 'dragRequestId')) {
      if (isLowerUuid(transferId) && run.live()) run.send('file_cancel', { transferId });
      return;
    }
    // Both sides offered at once: the host's offer wins. The controller withdraws its own
    // offer without a message (the peer's admission already dropped it) and takes the
    // host's once its clean-ups settled; the host keeps its own offer and, where no
    // admission stands between the two (LAN), refuses the controller's.
    const out = s.outgoingFile;
    if (out && !out.started && isLowerUuid(transferId) && transferId !== out.transferId) {
      if (run.role === 'host') {
        if (!run.online && run.live()) run.send('file_cancel', { transferId });
        return;
      }
      this.cancelFileTransfer(run, false, 'cancelled');
      this.setStatus(run, 'file_transfer_busy');
      const generation = run.fileGeneration();
      const channel = run.channel();
      void this.cleanups.settled().then(() => {
        if (this.run !== run || run.fileGeneration() !== generation || !run.live(channel) || this.state.outgoingFile) return;
        if (!this.fileOn(run) || this.state.receivingFile !== null || this.state.accepting !== null) return;
        const offer = validateIncomingFileOffer(payload, MAX_TRANSFER_FILE_BYTES);
        // The withdrawal's status stays: it tells the user why the own files were not sent.
        if (offer) void this.takeOffer(run, offer, true);
        else this.onOffer(run, payload, envelope, fromPeer);
      });
      return;
    }
    if (!this.fileOn(run) || s.receivingFile !== null || s.accepting !== null) return;
    const offer = validateIncomingFileOffer(payload, MAX_TRANSFER_FILE_BYTES);
    if (offer === null) {
      if (isLowerUuid(transferId)) {
        this.reportFileIssue(run, 'file_size_limit');
        if (run.live()) run.send('file_cancel', { transferId });
      }
      return;
    }
    void this.takeOffer(run, offer);
  }

  private async takeOffer(run: RunContext, offer: IncomingFileOffer, keepStatus = false): Promise<void> {
    const s = this.state;
    const batchId = offer.batchId ?? offer.transferId;
    const automatic = s.approval.canAutoAccept(offer);
    const held = s.fileSlot;
    const continuing =
      held !== null &&
      !held.released &&
      held.direction === 'incoming' &&
      held.batchId === batchId &&
      s.incomingFile === null &&
      s.receivingFile === null &&
      s.accepting === null &&
      s.fileTransfer?.direction === 'incoming';
    const generation = run.fileGeneration();
    const channel = run.channel();
    let slot: LocalFileSlot | null = continuing ? held : null;
    let reserved: LocalFileSlot | null = null;
    try {
      if (!continuing) {
        reserved = this.reserveSlot(run, 'incoming', batchId);
        slot = reserved;
        reserved.transferId = offer.transferId;
        await reserved.claim;
        const stillValid =
          this.owns(reserved) &&
          this.run === run &&
          run.fileGeneration() === generation &&
          run.live(channel) &&
          run.session().state === 'active' &&
          this.fileOn(run);
        if (!stillValid) {
          if (this.owns(reserved)) this.releaseSlot(run, reserved);
          return;
        }
      } else if (slot) {
        slot.transferId = offer.transferId;
      }
      if (!automatic) {
        this.clearApproval();
        s.receivePlan = null;
      }
      s.incomingLive = offer;
      if (!keepStatus) s.fileStatus = '';
      this.publishTransfer(run, offer, 'incoming', 'offered', 0);
      if (automatic) {
        void this.accept(run, offer, true, false);
      } else {
        s.incomingFile = offer;
        run.changed();
      }
    } catch (error) {
      // Only the slot this offer reserved is released: a refused second offer leaves the
      // shown offer's claim alone.
      if (reserved && this.owns(reserved)) this.releaseSlot(run, reserved);
      if (this.run === run && run.fileGeneration() === generation && run.live(channel)) {
        this.reportFileIssue(run, messageOf(error).includes('file_transfer_busy') ? 'file_transfer_busy' : 'file_unavailable');
        run.send('file_cancel', { transferId: offer.transferId });
      }
    } finally {
      reserved?.work.resolve();
    }
  }

  // ---------------------------------------------------------------------------------
  // Receiving: acceptance, plan and decisions

  /** Accepts the shown offer; with `overwriteExisting` every existing target that can be overwritten is. */
  acceptFile(run: RunContext | null, overwriteExisting = false): Promise<void> {
    const offer = this.state.incomingFile;
    if (!run || this.run !== run || !offer) return Promise.resolve();
    return this.accept(run, offer, false, overwriteExisting === true);
  }

  /** Refuses the shown offer and tells the peer. */
  rejectFile(run: RunContext | null): void {
    const s = this.state;
    if (!run || this.run !== run || !s.incomingFile || s.accepting !== null || !run.sessionId || run.channel()?.readyState !== 1) return;
    this.cancelFileTransfer(run, true, 'cancelled');
  }

  private async accept(run: RunContext, offer: IncomingFileOffer, automatic: boolean, overwriteExisting: boolean): Promise<void> {
    const s = this.state;
    if (this.run !== run || this.cleanups.count > 0 || s.accepting !== null || !this.fileOn(run) || s.receivingFile !== null) return;
    const channel = run.channel();
    if (channel?.readyState !== 1) return;
    const generation = run.fileGeneration();
    const done = deferred();
    s.accepting = done.promise;
    const valid = () =>
      this.run === run &&
      run.session().state === 'active' &&
      s.incomingLive?.transferId === offer.transferId &&
      run.fileGeneration() === generation &&
      run.live(channel) &&
      this.fileOn(run);
    const sessionId = run.sessionId;
    const batchId = offer.batchId ?? offer.transferId;
    try {
      const slot = s.fileSlot;
      if (!slot || slot.released || slot.direction !== 'incoming') throw new Error('file_transfer_busy');
      if (s.receivePlan?.batchId !== batchId) {
        if (automatic) throw new Error('receive_plan_missing');
        await run.invoke('choose_file_receive_folder', { sessionId, title: this.doors.receiveFolderTitle(), reservationId: slot.reservationId });
        if (!valid()) return;
        const files = offer.batchFiles ?? [{ name: offer.name, folder: '', size: offer.size, modifiedAt: null }];
        let plan = receivePlanOf(
          await run.invoke('prepare_file_receive_plan', { sessionId, batchId, files, reservationId: slot.reservationId }),
          batchId,
        );
        if (!valid()) return;
        if (overwriteExisting) {
          for (let index = 0; index < plan.files.length; index++) {
            const row = plan.files[index] as FileReceivePlanRow;
            if (!row.needsDecision || !row.canOverwrite) continue;
            plan = receivePlanOf(
              await run.invoke('resolve_file_receive_plan', { sessionId, batchId, index: row.index, choice: 'overwrite' }),
              batchId,
            );
            if (!valid()) return;
          }
        }
        this.publishPlan(run, offer, plan);
        if (!plan.ready) return;
      }
      if (s.receivePlan?.ready !== true) return;
      const begun = await run.invoke<Record<string, unknown> | null>('begin_file_receive', {
        sessionId,
        transferId: offer.transferId,
        name: offer.name,
        size: offer.size,
        batchId,
        batchIndex: offer.batchIndex ?? 0,
        batchTotal: offer.batchTotal ?? 1,
      });
      if (!valid()) {
        void this.cleanupCall(run, 'cancel_file_receive', { transferId: offer.transferId });
        return;
      }
      if (!automatic) s.approval.approve(offer);
      const folder = typeof begun?.folder === 'string' ? begun.folder : (s.receivePlan?.folder ?? '');
      const label = typeof begun?.folderLabel === 'string' && safeFolderLabel(begun.folderLabel) ? begun.folderLabel : '';
      s.receivingFile = {
        transferId: offer.transferId,
        offset: 0,
        size: offer.size,
        offer,
        folderLabel: label,
        writes: Promise.resolve(),
        finishing: false,
      };
      this.logStarted(run, offer, 'receive');
      this.publishTransfer(run, offer, 'incoming', 'receiving', 0, folder);
      const accept: Record<string, unknown> = { transferId: offer.transferId, destinationFolder: label };
      if (run.online) {
        const port = this.routes(run);
        try {
          if (port?.canReceiveDirectBlocks?.(offer.transferId) === true) accept.acceptsBinaryFile = 1;
        } catch {
          // A transport in a broken state takes no binary blocks.
        }
        if (typeof DecompressionStream === 'function') accept.acceptsDeflate = true;
      }
      run.send('file_accept', accept);
      s.incomingLive = null;
      s.incomingFile = null;
      this.setStatus(run, 'file_receiving');
    } catch (error) {
      if (valid()) this.cancelFileTransfer(run, true, messageOf(error).includes('file_receive_cancelled') ? 'cancelled' : 'failed');
    } finally {
      if (run.fileGeneration() === generation && s.accepting === done.promise) s.accepting = null;
      done.resolve();
    }
  }

  /** The receive plan becomes the batch's; its first open decision is asked before any byte moves. */
  private publishPlan(run: RunContext, offer: IncomingFileOffer, plan: FileReceivePlan): void {
    const s = this.state;
    s.receivePlan = plan;
    this.publishTransfer(run, offer, 'incoming', 'planning', 0, plan.folder);
    const view = s.fileTransfer;
    if (view) {
      const open = plan.files.find((row) => row.needsDecision);
      const conflict: FileConflict | null = open
        ? {
            transferId: offer.transferId,
            name: open.name,
            folder: plan.folder,
            suggestedName: open.suggestedName,
            size: open.size,
            preflight: true,
            index: open.index,
            canOverwrite: open.canOverwrite,
          }
        : null;
      s.fileTransfer = {
        ...view,
        files: view.files.map((row, i) => {
          const planned = plan.files[i];
          return planned ? { ...row, savedName: planned.targetName } : row;
        }),
        conflict,
      };
    }
    s.incomingFile = null;
    this.setStatus(run, 'file_preflight');
  }

  /** The user's name decision: before any byte (preflight) or after verification; "cancel" ends the transfer. */
  async resolveFileConflict(run: RunContext | null, choice: string, name?: string): Promise<void> {
    if (!run || this.run !== run) return;
    const s = this.state;
    if (choice === 'cancel') {
      if (this.inProgress()) this.cancelFileTransfer(run, true, 'cancelled');
      return;
    }
    const conflict = s.fileTransfer?.conflict ?? null;
    if (!conflict || (choice !== 'overwrite' && choice !== 'rename')) return;
    if (choice === 'rename' && !safeLeaf(name)) {
      this.setStatus(run, 'file_conflict_failed');
      return;
    }
    const generation = run.fileGeneration();
    const channel = run.channel();
    const args: Record<string, unknown> = { choice };
    if (choice === 'rename') args.name = name;
    const live = s.incomingLive;
    if (live && conflict.preflight === true && typeof conflict.index === 'number' && conflict.transferId === live.transferId) {
      const batchId = live.batchId ?? live.transferId;
      let plan: FileReceivePlan;
      try {
        plan = receivePlanOf(
          await run.invoke('resolve_file_receive_plan', { sessionId: run.sessionId, batchId, index: conflict.index, ...args }),
          batchId,
        );
      } catch {
        if (this.run === run && run.fileGeneration() === generation) this.setStatus(run, 'file_conflict_failed');
        return;
      }
      if (this.run !== run || run.fileGeneration() !== generation || s.incomingLive !== live || !run.live(channel)) return;
      this.publishPlan(run, live, plan);
      if (plan.ready) await this.accept(run, live, false, false);
      return;
    }
    const received = s.receivingFile;
    if (received && s.fileTransfer?.phase === 'conflict' && conflict.transferId === received.transferId) {
      let outcome: unknown;
      try {
        outcome = await run.invoke('resolve_file_receive_conflict', { transferId: received.transferId, ...args });
      } catch (error) {
        if (this.run !== run || run.fileGeneration() !== generation || s.receivingFile !== received) return;
        const text = messageOf(error);
        if (text.includes('file_destination_changed_recovery_backup')) this.receiveFailure(run, text);
        else this.setStatus(run, 'file_conflict_failed');
        return;
      }
      if (this.run !== run || run.fileGeneration() !== generation || s.receivingFile !== received) return;
      this.takeOutcome(run, received, outcome, generation, channel);
    }
  }

  // ---------------------------------------------------------------------------------
  // Receiving: blocks, verification and commit

  private onChunk(run: RunContext, payload: SessionPayload): void {
    const received = this.state.receivingFile;
    if (!received || payload.transferId !== received.transferId || received.finishing) return;
    if (typeof payload.offset !== 'number' || typeof payload.data !== 'string') return;
    const generation = run.fileGeneration();
    const channel = run.channel();
    received.writes = received.writes.then(() => this.writeBlock(run, received, payload, generation, channel));
  }

  /** Writes one block after the block before it was written; any fault fails the transfer. */
  private async writeBlock(
    run: RunContext,
    received: ReceivingFile,
    payload: SessionPayload,
    generation: number,
    channel: ReturnType<RunContext['channel']>,
  ): Promise<void> {
    const same = () => this.run === run && run.fileGeneration() === generation && this.state.receivingFile === received && run.channel() === channel;
    const current = () => same() && run.live(channel) && this.fileOn(run);
    if (!current()) return;
    try {
      const port = this.routes(run);
      let binary = false;
      try {
        binary = run.online && port?.usesDirectBlocks(received.transferId) === true;
      } catch {
        binary = false;
      }
      const length = fileBlockLength(payload, binary ? DIRECT_FILE_BLOCK : INTERNET_FILE_BLOCK);
      const offset = payload.offset as number;
      if (
        length === 0 ||
        offset !== received.offset ||
        offset + length > received.size ||
        (!run.online && (length > LAN_FILE_CHUNK || Object.hasOwn(payload, 'encoding')))
      ) {
        throw new Error('file_block_size');
      }
      const data = await unpackFileBlock(payload as unknown as FileBlock, length);
      if (!current()) return;
      const next = await run.invoke<number>('append_file_receive', { transferId: received.transferId, offset, data });
      if (!current()) return;
      if (next !== offset + length) throw new Error('file_block_size');
      received.offset = next;
      run.send('file_ack', { transferId: received.transferId, offset: next });
      this.setStatus(run, `file_progress:${next}/${received.size}`);
      this.publishTransfer(run, received.offer, 'incoming', 'receiving', next);
    } catch {
      if (!same()) return;
      this.publishTransfer(run, received.offer, 'incoming', 'failed', received.offset);
      this.cancelFileTransfer(run, true, 'failed');
      this.setStatus(run, 'file_failed');
    }
  }

  private async onComplete(run: RunContext, payload: SessionPayload): Promise<void> {
    const s = this.state;
    const received = s.receivingFile;
    if (!received || payload.transferId !== received.transferId || received.finishing || typeof payload.sha256 !== 'string') return;
    received.finishing = true;
    const sha256 = payload.sha256;
    const generation = run.fileGeneration();
    const channel = run.channel();
    // Every block taken before the completion is written first.
    await received.writes;
    if (this.run !== run || run.fileGeneration() !== generation || s.receivingFile !== received) return;
    try {
      this.doors.pauseClipboard?.();
    } catch {
      // The clipboard exchange keeps its own state.
    }
    this.publishTransfer(run, received.offer, 'incoming', 'verifying', received.size);
    let outcome: unknown;
    try {
      outcome = await run.invoke('finish_file_receive', { transferId: received.transferId, sha256 });
    } catch (error) {
      if (this.run === run && run.fileGeneration() === generation && s.receivingFile === received) this.receiveFailure(run, messageOf(error));
      return;
    }
    if (this.run !== run || run.fileGeneration() !== generation || s.receivingFile !== received) return;
    this.takeOutcome(run, received, outcome, generation, channel);
  }

  /** What the native side did with a verified file: saved, a name decision, or cancelled. */
  private takeOutcome(
    run: RunContext,
    received: ReceivingFile,
    outcome: unknown,
    generation: number,
    channel: ReturnType<RunContext['channel']>,
  ): void {
    const s = this.state;
    const o = (typeof outcome === 'object' && outcome !== null ? outcome : {}) as Record<string, unknown>;
    const text = (key: string) => (typeof o[key] === 'string' ? (o[key] as string) : '');
    if (o.state === 'conflict') {
      this.resumeClipboard();
      this.publishTransfer(run, received.offer, 'incoming', 'conflict', received.size, text('folder'));
      const view = s.fileTransfer;
      if (view) {
        const conflict: FileConflict = {
          transferId: received.transferId,
          name: text('name') || received.offer.name,
          folder: text('folder'),
          suggestedName: text('suggestedName'),
          size: received.size,
        };
        s.fileTransfer = { ...view, conflict };
      }
      this.setStatus(run, 'file_conflict');
      return;
    }
    if (o.state === 'cancelled') {
      this.cancelFileTransfer(run, true, 'cancelled');
      return;
    }
    if (o.state !== 'saved' || o.verified !== true) {
      this.receiveFailure(run, 'file_checksum_failed');
      return;
    }
    s.approval.completed(received.offer);
    this.logClosed(run, 'file_finished', received.transferId);
    const path = text('path');
    const folder = text('folder') || (path.includes('/') ? path.slice(0, path.lastIndexOf('/')) || '/' : '');
    const savedName = text('name');
    this.publishTransfer(run, received.offer, 'incoming', 'completed', received.size, folder, savedName || undefined);
    s.receivingFile = null;
    this.setStatus(run, `file_verified:${path}`);
    const sequence = o.clipboardSequence;
    if (typeof sequence === 'number' && Number.isSafeInteger(sequence) && sequence > 0) {
      try {
        this.doors.clipboardImageBaseline?.(sequence);
      } catch {
        // The clipboard exchange keeps its own state.
      }
    }
    this.resumeClipboard();
    if (run.fileGeneration() === generation && run.channel() === channel && run.live(channel)) {
      const result: Record<string, unknown> = {
        transferId: received.transferId,
        success: true,
        verified: true,
        destinationFolder: received.folderLabel,
      };
      if (savedName !== '' && safeFolderLabel(savedName)) result.savedName = savedName;
      run.send('file_result', result);
    }
    if (s.fileTransfer?.phase === 'completed') this.releaseSlot(run);
  }

  /** A verification or commit failure of the received file. */
  private receiveFailure(run: RunContext, failure: string): void {
    const s = this.state;
    const received = s.receivingFile;
    this.resumeClipboard();
    this.clearApproval();
    if (received) {
      this.logClosed(run, 'file_failed', received.transferId);
      this.publishTransfer(run, received.offer, 'incoming', 'failed', received.offset);
    }
    this.cancelFileTransfer(run, true, 'failed');
    this.setStatus(
      run,
      failure.includes('file_destination_changed_recovery_backup')
        ? 'file_recovery_required'
        : failure.includes('file_security_blocked')
          ? 'file_security_blocked'
          : 'file_checksum_failed',
    );
  }

  private resumeClipboard(): void {
    try {
      this.doors.resumeClipboard?.();
    } catch {
      // The clipboard exchange keeps its own state.
    }
  }
}

/** The file operations a session view calls, bound to the runtime's current run. */
export interface FileOperations {
  sendFiles(files: readonly PickedFile[]): Promise<void>;
  acceptFile(overwriteExisting?: boolean): Promise<void>;
  rejectFile(): void;
  resolveFileConflict(choice: string, name?: string): Promise<void>;
  sendShellFiles(requestId: string): Promise<boolean>;
  cancelFileTransfer(notifyPeer?: boolean, outcome?: FileOutcome): void;
  dismissFileTransfer(batchId: string): void;
}

/** Binds the engine's operations to whichever run `current` answers. */
export function fileOperations(engine: FileTransfer, current: () => RunContext | null): FileOperations {
  return {
    sendFiles: (files) => engine.sendFiles(current(), files),
    sendShellFiles: (requestId) => engine.sendShellFiles(current(), requestId),
    acceptFile: (overwriteExisting = false) => engine.acceptFile(current(), overwriteExisting),
    rejectFile: () => engine.rejectFile(current()),
    resolveFileConflict: (choice, name) => engine.resolveFileConflict(current(), choice, name),
    cancelFileTransfer: (notifyPeer = true, outcome = 'cancelled') => {
      const run = current();
      if (run) engine.cancelFileTransfer(run, notifyPeer, outcome);
    },
    dismissFileTransfer: (batchId) => {
      const run = current();
      if (run) engine.dismissFileTransfer(run, batchId);
    },
  };
}

/** A receive plan as the native side answers it, checked; throws "receive_plan_invalid". */
function receivePlanOf(value: unknown, batchId: string): FileReceivePlan {
  const fail = (): never => {
    throw new Error('receive_plan_invalid');
  };
  if (typeof value !== 'object' || value === null) return fail();
  const v = value as Record<string, unknown>;
  if (v.batchId !== batchId || typeof v.folder !== 'string' || typeof v.ready !== 'boolean' || !Array.isArray(v.files)) return fail();
  const files: FileReceivePlanRow[] = (v.files as unknown[]).map((entry, i) => {
    if (typeof entry !== 'object' || entry === null) return fail();
    const r = entry as Record<string, unknown>;
    if (
      r.index !== i ||
      typeof r.name !== 'string' ||
      typeof r.targetName !== 'string' ||
      typeof r.size !== 'number' ||
      typeof r.needsDecision !== 'boolean' ||
      typeof r.canOverwrite !== 'boolean' ||
      typeof r.suggestedName !== 'string'
    ) {
      return fail();
    }
    return {
      index: i,
      name: r.name,
      targetName: r.targetName,
      size: r.size,
      needsDecision: r.needsDecision,
      canOverwrite: r.canOverwrite,
      suggestedName: r.suggestedName,
    };
  });
  return { batchId, folder: v.folder, ready: v.ready, files };
}
