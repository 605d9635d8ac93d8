// The fragments of the peer transport: an envelope text cut into slices of at most
// 16384 UTF-16 code units, each sent as {messageId, index, total, text}, and the
// reassembler that puts received fragments together again within fixed bounds (128
// fragments, 8 partial messages, 5000 ms, 2 MiB per message and 8 MiB in all). The
// reassembler never throws: every input ends in one of its outcomes, and only the audio
// lane drops a broken message silently; anywhere else the transport fails.
import type { Lane } from '../session/peerAdmission';
import { isObject } from '../session/sessionMessages';

export const FRAGMENT_UNITS = 16384;
export const MAX_FRAGMENT_TEXT = 6 * FRAGMENT_UNITS + 256;
export const MAX_FRAGMENTS = 128;
export const MAX_PARTIALS = 8;
export const PARTIAL_MS = 5000;
export const MAX_MESSAGE_BYTES = 2 * 1024 * 1024;
export const MAX_PARTIAL_BYTES = 8 * 1024 * 1024;

const UUID = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;

/** UTF-8 length of a string without encoding it. */
export function utf8Bytes(text: string): number {
  let n = text.length;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) continue;
    if (c < 0x800) n += 1;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      n += 2;
      i++;
    } else n += 2;
  }
  return n;
}

export interface Fragment {
  messageId: string;
  index: number;
  total: number;
  text: string;
}

/** Cuts an envelope text into fragments of at most 16384 UTF-16 code units. */
export function fragmentsOf(text: string, messageId: string): Fragment[] {
  const total = Math.max(1, Math.ceil(text.length / FRAGMENT_UNITS));
  const out: Fragment[] = [];
  for (let index = 0; index < total; index++) {
    out.push({ messageId, index, total, text: text.slice(index * FRAGMENT_UNITS, (index + 1) * FRAGMENT_UNITS) });
  }
  return out;
}

/**
 * What one received fragment led to: a protocol violation ("fail"), a silent drop (audio
 * lane only), a fragment held for more ("partial"), or a whole envelope, parsed.
 */
export type FragmentOutcome = { kind: 'fail' } | { kind: 'drop' } | { kind: 'partial' } | { kind: 'message'; envelope: unknown };

interface PartialMessage {
  total: number;
  next: number;
  parts: string[];
  bytes: number;
  at: number;
}

const FAIL: FragmentOutcome = Object.freeze({ kind: 'fail' });
const DROP: FragmentOutcome = Object.freeze({ kind: 'drop' });
const PARTIAL: FragmentOutcome = Object.freeze({ kind: 'partial' });

/** The partial messages of one transport, keyed by lane and message id. */
export class FragmentReassembler {
  readonly #partials = new Map<string, PartialMessage>();
  #bytes = 0;

  /** Partial messages held now. */
  get size(): number {
    return this.#partials.size;
  }

  /** UTF-8 bytes held in partial messages now. */
  get bytes(): number {
    return this.#bytes;
  }

  /** Takes one opened fragment text of `lane` at monotonic time `now`. Never throws (fuzzed). */
  take(lane: Lane, value: unknown, now: number): FragmentOutcome {
    return this.#take(lane, value, now);
  }

  clear(): void {
    this.#partials.clear();
    this.#bytes = 0;
  }

  #take(lane: Lane, value: unknown, now: number): FragmentOutcome {
    if (typeof value !== 'string' || value.length > MAX_FRAGMENT_TEXT) return FAIL;
    let f: unknown;
    try {
      f = JSON.parse(value);
    } catch {
      return FAIL;
    }
    if (!isObject(f)) return FAIL;
    const { messageId, total, index, text } = f;
    if (typeof messageId !== 'string' || !UUID.test(messageId)) return FAIL;
    if (typeof total !== 'number' || !Number.isInteger(total) || total < 1 || total > MAX_FRAGMENTS) return FAIL;
    if (typeof index !== 'number' || !Number.isInteger(index) || index < 0 || index >= total) return FAIL;
    if (typeof text !== 'string' || text.length > FRAGMENT_UNITS) return FAIL;

    for (const [key, partial] of this.#partials) {
      if (now - partial.at > PARTIAL_MS) this.#drop(key, partial);
    }
    const key = `${lane}:${messageId.toLowerCase()}`;
    let partial = this.#partials.get(key);
    if (!partial) {
      if (index !== 0 || this.#partials.size >= MAX_PARTIALS) return lane === 'audio' ? DROP : FAIL;
      partial = { total, next: 0, parts: [], bytes: 0, at: now };
      this.#partials.set(key, partial);
    } else if (partial.total !== total || partial.next !== index) {
      if (lane !== 'audio') return FAIL;
      this.#drop(key, partial);
      return DROP;
    }
    const bytes = utf8Bytes(text);
    if (partial.bytes + bytes > MAX_MESSAGE_BYTES || this.#bytes + bytes > MAX_PARTIAL_BYTES) return FAIL;
    partial.parts.push(text);
    partial.bytes += bytes;
    partial.next += 1;
    this.#bytes += bytes;
    if (partial.next < total) return PARTIAL;

    this.#drop(key, partial);
    try {
      return { kind: 'message', envelope: JSON.parse(partial.parts.length === 1 ? (partial.parts[0] as string) : partial.parts.join('')) };
    } catch {
      return FAIL;
    }
  }

  #drop(key: string, partial: PartialMessage): void {
    if (this.#partials.get(key) !== partial) return;
    this.#partials.delete(key);
    this.#bytes -= partial.bytes;
  }
}
