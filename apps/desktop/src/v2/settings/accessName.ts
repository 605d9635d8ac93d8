// The device's chosen access name, the name other people see: kept trimmed in the
// page's storage and read back with a fallback, since a missing, corrupt or
// unreadable value must never leave the screens without a name.
import { codePoints, pageStorage, PrefError, readPref, writePref, type PrefStorage } from './storedPrefs';

export const ACCESS_NAME_KEY = 'velto.accessName';
export const ACCESS_NAME_MAX = 80;

// Controls (C0, DEL, C1) and the bidirectional embeddings, overrides and isolates,
// which could make a name read differently from what it is.
const FORBIDDEN = /[\u0000-\u001f\u007f-\u009f\u202a-\u202e\u2066-\u2069]/;

/** True when `name`, once trimmed, is 1 to 80 characters without forbidden ones. */
export function isValidAccessName(name: unknown): name is string {
  if (typeof name !== 'string') return false;
  const trimmed = name.trim();
  const length = codePoints(trimmed);
  return length >= 1 && length <= ACCESS_NAME_MAX && !FORBIDDEN.test(trimmed);
}

/** The stored valid name, trimmed; otherwise `fallback`. */
export function readAccessName(fallback: string, storage: PrefStorage | null = pageStorage()): string {
  const stored = readPref(storage, ACCESS_NAME_KEY);
  return isValidAccessName(stored) ? stored.trim() : fallback;
}

/** Stores the trimmed name and answers it; an invalid name fails with "invalid_access_name". */
export function saveAccessName(name: string, storage: PrefStorage | null = pageStorage()): string {
  if (!isValidAccessName(name)) throw new PrefError('invalid_access_name');
  const trimmed = name.trim();
  writePref(storage, ACCESS_NAME_KEY, trimmed);
  return trimmed;
}
