// The wire description of one batch of files and the check of an incoming offer. An
// offer comes from the other computer: only an offer of exactly the allowed shape is
// answered with a value, and that value is a fresh copy holding only known fields, so
// nothing the peer added ever reaches the views.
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

const BATCH_SIZE = 16;
const NAME_LENGTH = 160;
const LATEST_DATE = 8640000000000000;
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

function safeLeaf(value: unknown): value is string {
  if (typeof value !== 'string' || value.length < 1 || value.length > NAME_LENGTH) return false;
  if (value.endsWith(' ') || value.endsWith('.')) return false;
  if (FORBIDDEN.test(value)) return false;
  const dot = value.indexOf('.');
  const stem = (dot < 0 ? value : value.slice(0, dot)).toUpperCase();
  return !RESERVED_STEM.test(stem);
}

function manifestEntry(value: unknown, maximum: number): FileManifestEntry | null {
  if (!isPlain(value)) return null;
  const { name, folder, size, modifiedAt } = value;
  if (!safeLeaf(name)) return null;
  if (typeof folder !== 'string' || (folder !== '' && !safeLeaf(folder))) return null;
  if (!isIntegerIn(size, 1, maximum)) return null;
  if (modifiedAt !== null && !isIntegerIn(modifiedAt, 0, LATEST_DATE)) return null;
  return { name, folder, size, modifiedAt };
}

function selectionFits(files: readonly FileManifestEntry[], maximum: number): boolean {
  if (files.length < 1 || files.length > BATCH_SIZE) return false;
  let total = 0;
  for (const file of files) {
    if (!isIntegerIn(file.size, 1, maximum)) return false;
    total += file.size;
    if (total > maximum) return false;
  }
  return true;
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
    if (!isIntegerIn(batchTotal, 1, BATCH_SIZE)) return null;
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
    if (!selectionFits(files, maximum)) return null;
    offer.batchFiles = files;
  } else if (total > 1) {
    return null;
  }
  return offer;
}
