// The wire description of one batch of files, the check of an incoming offer and the
// approval that lets the later files of an accepted batch pass without asking again.
// An offer comes from the other computer: only an offer of exactly the allowed shape is
// answered with a value, and that value is a fresh copy holding only known fields, so
// nothing the peer added ever reaches the views. One visible selection is always one
// batch: a selection over the limits is refused whole, never split.
import { MAX_TRANSFER_FILE_BYTES } from '@velto/shared-types';

/** One file of a batch: the same four keys as the native file descriptor. */
export interface FileManifestEntry {
  name: string;
  folder: string;
  size: number;
  modifiedAt: number | null;
}

/** The payload of a "file_offer" message without its type. */
export interface IncomingFileOffer {
  transferId: string;
  name: string;
  size: number;
  batchId?: string;
  batchIndex?: number;
  batchTotal?: number;
  batchNames?: string[];
  batchFiles?: FileManifestEntry[];
}

/** Most files in one batch. */
export const FILE_BATCH_SIZE = 16;
/** Most UTF-16 code units in a file or folder name. */
export const FILE_NAME_LENGTH = 160;
/** Largest `modifiedAt`, in milliseconds since 1970-01-01 UTC (the largest date value). */
export const LATEST_FILE_DATE = 8640000000000000;
const UUID = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;
const FORBIDDEN = /[<>:/\\|?*"\u0000-\u001f\u007f-\u009f]/;
// Device names that some file systems reserve whatever the extension.
const RESERVED_STEM = /^(CON|PRN|AUX|NUL|COM[1-9¹²³]|LPT[1-9¹²³])$/;

type Plain = Record<string, unknown>;

function isPlain(value: unknown): value is Plain {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function isIntegerIn(value: unknown, min: number, max: number): value is number {
  return typeof value === 'number' && Number.isSafeInteger(value) && value >= min && value <= max;
}

/**
 * Whether a file or folder name is one plain path component that every file system of
 * either side can hold: 1..160 UTF-16 units (a character outside the basic plane counts
 * two), no trailing space or ".", no separator, wildcard or control character, and no
 * reserved device name as its stem.
 */
export function safeLeaf(value: unknown): value is string {
  if (typeof value !== 'string' || value.length < 1 || value.length > FILE_NAME_LENGTH) return false;
  if (value.endsWith(' ') || value.endsWith('.')) return false;
  if (FORBIDDEN.test(value)) return false;
  const dot = value.indexOf('.');
  const stem = (dot < 0 ? value : value.slice(0, dot)).toUpperCase();
  return !RESERVED_STEM.test(stem);
}

/**
 * A fresh manifest entry with exactly the four fields, or null: a plain object with a
 * safe `name`, a `folder` that is empty or safe, a `size` in 1..`maximum` and a
 * `modifiedAt` that is null or a date in 0..8,640,000,000,000,000.
 */
export function manifestEntry(value: unknown, maximum: number = MAX_TRANSFER_FILE_BYTES): FileManifestEntry | null {
  if (!isPlain(value)) return null;
  const { name, folder, size, modifiedAt } = value;
  if (!safeLeaf(name)) return null;
  if (typeof folder !== 'string' || (folder !== '' && !safeLeaf(folder))) return null;
  if (!isIntegerIn(size, 1, maximum)) return null;
  if (modifiedAt !== null && !isIntegerIn(modifiedAt, 0, LATEST_FILE_DATE)) return null;
  return { name, folder, size, modifiedAt };
}

/**
 * Whether a selection can be sent as one batch: `maximum` a safe integer in
 * 1..`MAX_TRANSFER_FILE_BYTES`, 1 to 16 files, every size an integer in 1..`maximum`
 * and the running total never above `maximum`.
 */
export function fileSelectionFits(
  files: readonly { readonly size: unknown }[],
  maximum: number = MAX_TRANSFER_FILE_BYTES,
): boolean {
  if (!isIntegerIn(maximum, 1, MAX_TRANSFER_FILE_BYTES)) return false;
  if (!Array.isArray(files) || files.length < 1 || files.length > FILE_BATCH_SIZE) return false;
  let total = 0;
  for (const file of files) {
    const size = (file as { size?: unknown } | null)?.size;
    if (!isIntegerIn(size, 1, maximum)) return false;
    total += size;
    if (total > maximum) return false;
  }
  return true;
}

/**
 * The total of a selection for a preview, or null: for an empty list, a size that is not
 * a non-negative safe integer, or a sum past the largest safe integer. A selection over
 * the transfer limit still has a total, so the view can say by how much.
 */
export function fileSelectionTotal(sizes: readonly unknown[]): number | null {
  if (!Array.isArray(sizes) || sizes.length === 0) return null;
  let total = 0;
  for (const size of sizes) {
    if (!isIntegerIn(size, 0, Number.MAX_SAFE_INTEGER)) return null;
    total += size;
    if (!Number.isSafeInteger(total)) return null;
  }
  return total;
}

/**
 * The offer of a "file_offer" payload, or null when any rule fails: the ids, the name
 * and size of the file, the batch position, and the batch's names and manifest, whose
 * total must stay within `maximum`. Never throws.
 */
export function validateIncomingFileOffer(
  payload: unknown,
  maximum: number = MAX_TRANSFER_FILE_BYTES,
): IncomingFileOffer | null {
  try {
    return validateOffer(payload, maximum);
  } catch {
    return null;
  }
}

function validateOffer(payload: unknown, maximum: number): IncomingFileOffer | null {
  if (!isIntegerIn(maximum, 1, MAX_TRANSFER_FILE_BYTES) || !isPlain(payload)) return null;
  // These two mark the retired drag-and-drop offer.
  if (Object.hasOwn(payload, 'targetPoint') || Object.hasOwn(payload, 'dragRequestId')) return null;
  const { transferId, name, size } = payload;
  if (typeof transferId !== 'string' || !UUID.test(transferId)) return null;
  if (!safeLeaf(name) || !isIntegerIn(size, 1, maximum)) return null;

  const offer: IncomingFileOffer = { transferId, name, size };
  let total = 1;
  let index = 0;
  if (Object.hasOwn(payload, 'batchId') || Object.hasOwn(payload, 'batchIndex') || Object.hasOwn(payload, 'batchTotal')) {
    const { batchId, batchIndex, batchTotal } = payload;
    if (typeof batchId !== 'string' || !UUID.test(batchId)) return null;
    if (!isIntegerIn(batchTotal, 1, FILE_BATCH_SIZE)) return null;
    if (!isIntegerIn(batchIndex, 0, batchTotal - 1)) return null;
    total = batchTotal;
    index = batchIndex;
    offer.batchId = batchId;
    offer.batchIndex = batchIndex;
    offer.batchTotal = batchTotal;
  }

  let names: string[] | undefined;
  if (Object.hasOwn(payload, 'batchNames')) {
    const list = payload.batchNames;
    if (!Array.isArray(list) || list.length !== total) return null;
    names = [];
    for (const entry of list) {
      if (!safeLeaf(entry)) return null;
      names.push(entry);
    }
    if (names[index] !== name) return null;
    offer.batchNames = names;
  }

  if (Object.hasOwn(payload, 'batchFiles')) {
    const list = payload.batchFiles;
    if (!Array.isArray(list) || list.length !== total) return null;
    const files: FileManifestEntry[] = [];
    for (let i = 0; i < list.length; i++) {
      const entry = manifestEntry(list[i], maximum);
      if (entry === null) return null;
      if (names !== undefined && entry.name !== names[i]) return null;
      files.push(entry);
    }
    const own = files[index];
    if (own === undefined || own.name !== name || own.size !== size) return null;
    if (!fileSelectionFits(files, maximum)) return null;
    offer.batchFiles = files;
  } else if (total > 1) {
    return null;
  }
  return offer;
}

interface ApprovedBatch {
  id: string;
  total: number;
  next: number;
  // The transfer id of the file the user accepted; null once that file was saved.
  initialTransferId: string | null;
  manifest: readonly Readonly<FileManifestEntry>[];
}

/**
 * The batch the user accepted on this side of one session run, so that its later files
 * pass without asking again: each exactly as announced, in order, and only after the
 * file before it was verified and saved. The owner clears it on rejection, cancellation,
 * failure and teardown.
 */
export class FileBatchApproval {
  #batch: ApprovedBatch | null = null;

  /** Records the batch of an accepted offer; false, and nothing recorded, unless the offer is a checked batch with its manifest. */
  approve(offer: unknown): boolean {
    this.clear();
    const checked = validateIncomingFileOffer(offer);
    if (checked === null) return false;
    const { batchId, batchIndex, batchTotal, batchFiles, transferId } = checked;
    if (batchId === undefined || batchIndex === undefined || batchTotal === undefined || batchFiles === undefined) return false;
    this.#batch = {
      id: batchId,
      total: batchTotal,
      next: batchIndex,
      initialTransferId: transferId,
      manifest: Object.freeze(batchFiles.map((entry) => Object.freeze({ ...entry }))),
    };
    return true;
  }

  /** Whether the offer is the next file of the approved batch and the file the user accepted has been saved. */
  canAutoAccept(offer: unknown): boolean {
    const checked = validateIncomingFileOffer(offer);
    const batch = this.#batch;
    return checked !== null && batch !== null && batch.initialTransferId === null && matches(batch, checked);
  }

  /**
   * Counts a file of the approved batch as saved; call it only after its SHA-256 was
   * verified and the file committed. The approval ends with the batch's last file.
   * Answers whether the file counted.
   */
  completed(offer: unknown): boolean {
    const checked = validateIncomingFileOffer(offer);
    const batch = this.#batch;
    if (checked === null || batch === null || !matches(batch, checked)) return false;
    if (batch.initialTransferId !== null && batch.initialTransferId !== checked.transferId) return false;
    batch.initialTransferId = null;
    batch.next += 1;
    if (batch.next >= batch.total) this.clear();
    return true;
  }

  clear(): void {
    this.#batch = null;
  }
}

function matches(batch: ApprovedBatch, offer: IncomingFileOffer): boolean {
  if (offer.batchId !== batch.id || offer.batchTotal !== batch.total || offer.batchIndex !== batch.next) return false;
  const files = offer.batchFiles;
  if (files === undefined || files.length !== batch.manifest.length) return false;
  for (let i = 0; i < files.length; i++) {
    const a = files[i] as FileManifestEntry;
    const b = batch.manifest[i] as FileManifestEntry;
    if (a.name !== b.name || a.folder !== b.folder || a.size !== b.size || a.modifiedAt !== b.modifiedAt) return false;
  }
  const own = batch.manifest[batch.next];
  return own !== undefined && own.name === offer.name && own.size === offer.size;
}
