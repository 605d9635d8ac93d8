// The view model of one batch transfer, as the transfer views show it: one row per file
// of the batch, the phase of the whole batch, and the byte counts. The transfer engine
// publishes a new view for every step; a view is never changed in place, so a view
// reading it through a store sees every change as a new value.
import type { FileManifestEntry, IncomingFileOffer } from './fileBatch';

/** The route the batch's first file took. */
export type FileDataRoute = 'direct' | 'turn' | 'wss';
export type FileTransferDirection = 'incoming' | 'outgoing';
export type FileTransferPhase =
  | 'offered'
  | 'planning'
  | 'sending'
  | 'receiving'
  | 'verifying'
  | 'conflict'
  | 'completed'
  | 'cancelled'
  | 'failed';
export type FileRowState = 'waiting' | 'transferring' | 'verifying' | 'verified' | 'cancelled' | 'failed';

export interface FileTransferRow extends FileManifestEntry {
  transferred: number;
  state: FileRowState;
  /** The name the file is or will be saved under. */
  savedName?: string;
}

/** A name decision: after verification, or (with `preflight`) asked before any byte moves. */
export interface FileConflict {
  transferId: string;
  name: string;
  folder: string;
  suggestedName: string;
  size: number;
  preflight?: true;
  /** The row of the receive plan. */
  index?: number;
  canOverwrite?: boolean;
}

export interface FileTransferView {
  /** Null until the route is known. */
  route: FileDataRoute | null;
  batchId: string;
  direction: FileTransferDirection;
  senderName: string;
  recipientName: string;
  /** The receive folder as far as known; empty while unknown. */
  targetFolder: string;
  phase: FileTransferPhase;
  currentIndex: number;
  files: FileTransferRow[];
  totalBytes: number;
  transferredBytes: number;
  conflict: FileConflict | null;
}

/** One row of a receive plan, as the native side answers it. */
export interface FileReceivePlanRow {
  index: number;
  name: string;
  targetName: string;
  size: number;
  needsDecision: boolean;
  canOverwrite: boolean;
  suggestedName: string;
}

export interface FileReceivePlan {
  batchId: string;
  /** The chosen receive folder. */
  folder: string;
  /** Every row decided. */
  ready: boolean;
  files: FileReceivePlanRow[];
}

const MEBIBYTE = 1048576;
const KIBIBYTE = 1024;
const formats = new Map<string, Intl.NumberFormat>();

function oneFractionDigit(locale: string): Intl.NumberFormat {
  let format = formats.get(locale);
  if (format === undefined) {
    try {
      format = new Intl.NumberFormat(locale, { maximumFractionDigits: 1 });
    } catch {
      format = new Intl.NumberFormat('en-US', { maximumFractionDigits: 1 });
    }
    formats.set(locale, format);
  }
  return format;
}

/** A size for people: "512 B", "1.5 KB", "12.3 MB" (in the locale's digits), or "—" for a size that is not a byte count. */
export function formatFileSize(size: unknown, locale: string): string {
  if (typeof size !== 'number' || !Number.isSafeInteger(size) || size < 0) return '—';
  if (size >= MEBIBYTE) return `${oneFractionDigit(locale).format(size / MEBIBYTE)} MB`;
  if (size >= KIBIBYTE) return `${oneFractionDigit(locale).format(size / KIBIBYTE)} KB`;
  return `${size} B`;
}

// Failures the peer reported carry the notice's sequence number after a ":".
const PEER_FAILURES: Readonly<Record<string, string>> = {
  file_peer_size_limit: 'identity.filePeerSizeLimit',
  file_peer_route_busy: 'identity.filePeerRouteBusy',
  file_peer_route_unavailable: 'identity.filePeerRouteUnavailable',
};
const LOCAL_FAILURES: Readonly<Record<string, string>> = {
  file_transfer_busy: 'identity.fileTransferBusy',
  file_route_busy: 'identity.fileRouteBusy',
  file_size_limit: 'identity.fileSizeLimit',
  file_route_unavailable: 'identity.fileRouteUnavailable',
  file_direct_unavailable: 'identity.fileDirectUnavailable',
};
const DIRECT_UNAVAILABLE = 'file_direct_unavailable:';
const DIRECT_REASONS: Readonly<Record<string, string>> = {
  unsupported: 'identity.fileDirectUnsupported',
  signaling: 'identity.fileDirectSignaling',
  timeout: 'identity.fileDirectTimeout',
  connection: 'identity.fileDirectConnectionLost',
  channel: 'identity.fileDirectChannelClosed',
  policy: 'identity.fileDirectPolicyBlocked',
};

/** The message key of a route or limit failure status, or null when the status is none. */
export function directFileFailureKey(status: unknown): string | null {
  if (typeof status !== 'string') return null;
  if (Object.hasOwn(LOCAL_FAILURES, status)) return LOCAL_FAILURES[status] as string;
  if (status.startsWith(DIRECT_UNAVAILABLE)) {
    const reason = status.slice(DIRECT_UNAVAILABLE.length);
    return Object.hasOwn(DIRECT_REASONS, reason) ? (DIRECT_REASONS[reason] as string) : 'identity.fileDirectUnavailable';
  }
  const colon = status.indexOf(':');
  const head = colon < 0 ? status : status.slice(0, colon);
  return Object.hasOwn(PEER_FAILURES, head) ? (PEER_FAILURES[head] as string) : null;
}

const ACTIVE_PHASES: ReadonlySet<FileTransferPhase> = new Set(['planning', 'sending', 'receiving', 'verifying', 'conflict']);

/** Whether a transfer is under way: planned, moving bytes, verifying or waiting for a name decision. */
export function fileTransferActive(view: FileTransferView | null | undefined): boolean {
  return view !== null && view !== undefined && ACTIVE_PHASES.has(view.phase);
}

function manifestOf(offer: IncomingFileOffer): FileManifestEntry[] {
  return offer.batchFiles ?? [{ name: offer.name, folder: '', size: offer.size, modifiedAt: null }];
}

const batchIdOf = (offer: IncomingFileOffer) => offer.batchId ?? offer.transferId;
const indexOf = (offer: IncomingFileOffer) => offer.batchIndex ?? 0;
const sum = (rows: readonly FileTransferRow[], pick: (row: FileTransferRow) => number) =>
  rows.reduce((total, row) => total + pick(row), 0);

/** A fresh view of an offered batch: every row waiting, nothing moved yet. */
export function createFileTransfer(
  offer: IncomingFileOffer,
  direction: FileTransferDirection,
  senderName: string,
  recipientName: string,
): FileTransferView {
  const files: FileTransferRow[] = manifestOf(offer).map(({ name, folder, size, modifiedAt }) => ({
    name,
    folder,
    size,
    modifiedAt,
    transferred: 0,
    state: 'waiting',
  }));
  return {
    route: null,
    batchId: batchIdOf(offer),
    direction,
    senderName,
    recipientName,
    targetFolder: '',
    phase: 'offered',
    currentIndex: indexOf(offer),
    files,
    totalBytes: sum(files, (row) => row.size),
    transferredBytes: 0,
    conflict: null,
  };
}

function sameBatch(view: FileTransferView, offer: IncomingFileOffer, direction: FileTransferDirection): boolean {
  if (view.batchId !== batchIdOf(offer) || view.direction !== direction) return false;
  const manifest = manifestOf(offer);
  if (manifest.length !== view.files.length) return false;
  return manifest.every((entry, i) => {
    const row = view.files[i] as FileTransferRow;
    return row.name === entry.name && row.folder === entry.folder && row.size === entry.size && row.modifiedAt === entry.modifiedAt;
  });
}

const ROW_STATE: Readonly<Record<FileTransferPhase, FileRowState>> = {
  offered: 'waiting',
  planning: 'waiting',
  sending: 'transferring',
  receiving: 'transferring',
  verifying: 'verifying',
  conflict: 'verifying',
  completed: 'verified',
  cancelled: 'cancelled',
  failed: 'failed',
};

/**
 * The view after one step of the file at the offer's position: the previous view when
 * it shows the same batch in the same direction, else a fresh one. The batch is
 * "completed" only once every file is verified; until then a completed file leaves it
 * "verifying".
 */
export function updateFileTransfer(
  previous: FileTransferView | null | undefined,
  offer: IncomingFileOffer,
  direction: FileTransferDirection,
  senderName: string,
  recipientName: string,
  phase: FileTransferPhase,
  transferred?: number,
  targetFolder?: string,
  savedName?: string,
): FileTransferView {
  const base =
    previous !== null && previous !== undefined && sameBatch(previous, offer, direction)
      ? previous
      : createFileTransfer(offer, direction, senderName, recipientName);
  const index = indexOf(offer);
  const files = base.files.map((row, i) => {
    if (i !== index) return row;
    const next: FileTransferRow = { ...row, state: ROW_STATE[phase] };
    const count = typeof transferred === 'number' && Number.isFinite(transferred) ? transferred : row.transferred;
    next.transferred = phase === 'completed' ? row.size : Math.min(row.size, Math.max(0, count));
    if (savedName !== undefined) next.savedName = savedName;
    return next;
  });
  const allVerified = files.every((row) => row.state === 'verified');
  return {
    ...base,
    phase: phase === 'completed' && !allVerified ? 'verifying' : phase,
    currentIndex: index,
    files,
    targetFolder: targetFolder ?? base.targetFolder,
    transferredBytes: sum(files, (row) => row.transferred),
    conflict: phase === 'conflict' ? base.conflict : null,
  };
}
