// Saved LAN addresses: a display convenience for the LAN connect section, newest
// first, that grants no access. Every read tolerates a missing or corrupt value by
// answering what it can trust (or nothing); saving checks the entry and the limit.
import { isPrivateAddress } from './privateAddress';
import { codePoints, pageStorage, PrefError, readPref, writePref, type PrefStorage } from './storedPrefs';

export const LAN_ADDRESS_BOOK_KEY = 'velto.v2.lan-address-book';
export const LAN_ADDRESS_LIMIT = 200;
/** A stored text longer than this reads as an empty book. */
export const LAN_ADDRESS_BOOK_MAX_TEXT = 128000;
export const LAN_ADDRESS_NAME_MAX = 64;

export interface LanAddress {
  name: string;
  ip: string;
  port: number;
}

const NAME_FORBIDDEN = /[\u0000-\u001f\u007f]/;

/** "<ip>:<port>", what makes two entries the same address. */
export function lanAddressKey(entry: Pick<LanAddress, 'ip' | 'port'>): string {
  return `${entry.ip}:${entry.port}`;
}

/** The entry with its name trimmed, or null when it is not a valid saved address. */
function validEntry(value: unknown): LanAddress | null {
  if (typeof value !== 'object' || value === null) return null;
  const { name, ip, port } = value as Record<string, unknown>;
  if (typeof name !== 'string' || typeof ip !== 'string') return null;
  const trimmed = name.trim();
  const length = codePoints(trimmed);
  if (length < 1 || length > LAN_ADDRESS_NAME_MAX || NAME_FORBIDDEN.test(trimmed)) return null;
  if (!isPrivateAddress(ip)) return null;
  if (typeof port !== 'number' || !Number.isInteger(port) || port < 1 || port > 65535) return null;
  return { name: trimmed, ip, port };
}

/** Entries with one address collapse into one: the first one's place, the last one's values. */
function collapse(entries: LanAddress[]): LanAddress[] {
  const byKey = new Map<string, LanAddress>();
  for (const entry of entries) byKey.set(lanAddressKey(entry), entry);
  const out: LanAddress[] = [];
  const placed = new Set<string>();
  for (const entry of entries) {
    const key = lanAddressKey(entry);
    if (placed.has(key)) continue;
    placed.add(key);
    out.push(byKey.get(key)!);
  }
  return out;
}

/** Parses a stored book; anything that is not a readable array gives an empty list. */
export function parseLanAddresses(text: string | null): LanAddress[] {
  if (text === null || text.length > LAN_ADDRESS_BOOK_MAX_TEXT) return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  const entries: LanAddress[] = [];
  for (const item of parsed.slice(0, LAN_ADDRESS_LIMIT)) {
    const entry = validEntry(item);
    if (entry) entries.push(entry);
  }
  return collapse(entries);
}

export function readLanAddresses(storage: PrefStorage | null = pageStorage()): LanAddress[] {
  return parseLanAddresses(readPref(storage, LAN_ADDRESS_BOOK_KEY));
}

/**
 * Saves `entry` at the front, replacing an entry of the same address, and answers the
 * new book. Fails with "lan_address_invalid" for an invalid entry, "lan_address_limit"
 * when the book already holds 200 other addresses, "storage_unavailable" when the
 * page cannot store it.
 */
export function saveLanAddress(
  entry: { name: string; ip: string; port: number },
  storage: PrefStorage | null = pageStorage(),
): LanAddress[] {
  const candidate =
    typeof entry?.name === 'string' && typeof entry.ip === 'string' ? validEntry({ ...entry, ip: entry.ip.trim() }) : null;
  if (!candidate) throw new PrefError('lan_address_invalid');
  const key = lanAddressKey(candidate);
  const rest = readLanAddresses(storage).filter((e) => lanAddressKey(e) !== key);
  if (rest.length >= LAN_ADDRESS_LIMIT) throw new PrefError('lan_address_limit');
  const next = [candidate, ...rest];
  writePref(storage, LAN_ADDRESS_BOOK_KEY, JSON.stringify(next));
  return next;
}

/** Entries whose "<name> <ip>" holds the query, both lower-cased by `locale`'s rules. */
export function searchLanAddresses(entries: readonly LanAddress[], query: string, locale: string): LanAddress[] {
  const needle = query.trim().toLocaleLowerCase(locale);
  if (needle === '') return [...entries];
  return entries.filter((e) => `${e.name} ${e.ip}`.toLocaleLowerCase(locale).includes(needle));
}
