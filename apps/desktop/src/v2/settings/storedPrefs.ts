// The page's local storage as the settings panels use it: reached through one door
// that tolerates a page without storage, and a failure type carrying the code a
// panel reports.

export type PrefStorage = Pick<Storage, 'getItem' | 'setItem'>;

/** The page's local storage, or null where the page has none or refuses access. */
export function pageStorage(): PrefStorage | null {
  try {
    return typeof window === 'undefined' ? null : window.localStorage;
  } catch {
    return null;
  }
}

export type PrefErrorCode = 'invalid_access_name' | 'lan_address_invalid' | 'lan_address_limit' | 'storage_unavailable';

export class PrefError extends Error {
  constructor(readonly code: PrefErrorCode) {
    super(code);
    this.name = 'PrefError';
  }
}

/** Writes `value` under `key`; a missing or refusing storage fails with "storage_unavailable". */
export function writePref(storage: PrefStorage | null, key: string, value: string): void {
  if (!storage) throw new PrefError('storage_unavailable');
  try {
    storage.setItem(key, value);
  } catch {
    throw new PrefError('storage_unavailable');
  }
}

/** Reads `key`; null when missing, when there is no storage or when reading fails. */
export function readPref(storage: PrefStorage | null, key: string): string | null {
  try {
    const value = storage?.getItem(key);
    return typeof value === 'string' ? value : null;
  } catch {
    return null;
  }
}

/** Length in code points, so that a name of emoji counts as a person would count it. */
export function codePoints(text: string): number {
  let n = 0;
  for (const _ of text) n++;
  return n;
}
