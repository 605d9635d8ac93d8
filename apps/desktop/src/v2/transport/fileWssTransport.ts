// The server's files socket as a file route ("wss"): a WebSocket under "/v2/files" that
// the server pairs with the other device's and relays between them. Every message on it
// is an envelope text cut into fragments of at most 16384 UTF-8 bytes, each sealed end to
// end with the session's "files" codec into exactly one record and sent as a "record"
// frame. The server sees only those frames and its own "authenticated", "peer_ready" and
// "peer_waiting" notices.
//
// Anything off the rules below fails the port ("unavailable"); the server's busy signal
// (close 1013, reason or waiting reason "file_server_busy", or a frame that would not
// fit the socket's buffer) fails it "busy", which `prepare` remembers for 5000 ms. A
// failure closes the socket and tells the coordinator; a later `prepare` opens a new one.
import type { SecureCodec } from '../session/secureChannel';
import { isObject, isSequence } from '../session/sessionMessages';
import { utf8Bytes } from './peerFragments';

export const WSS_FRAME_CHARS = 24576;
export const WSS_UNPROCESSED_CHARS = 1024 * 1024;
export const WSS_FRAGMENT_BYTES = 16384;
export const WSS_PARTIAL_MS = 15000;
export const WSS_PARTIAL_CHARS = 4 * 1024 * 1024;
export const WSS_MESSAGE_BYTES = 2 * 1024 * 1024;
export const WSS_WAITING_CHARS = 262144;
export const WSS_SOCKET_BUFFER = 128 * 1024;
export const WSS_OPEN_MS = 20000;
export const WSS_BUSY_MS = 5000;
export const WSS_MAX_FRAGMENTS = 128;
export const WSS_MAX_PARTIALS = 8;
export const WSS_BUSY_CLOSE = 1013;

export type FileWssState = 'ready' | 'unavailable' | 'busy';

/** What the coordinator needs of the files socket. */
export interface FileWssPort {
  prepare(): Promise<FileWssState>;
  send(text: string): boolean;
  close(): void;
}

/** The parts of a WebSocket the port uses. */
export interface FileSocket {
  readonly readyState: number;
  readonly bufferedAmount: number;
  send(data: string): void;
  close(code?: number, reason?: string): void;
  addEventListener(type: string, listener: (event: any) => void): void;
  removeEventListener(type: string, listener: (event: any) => void): void;
}

export interface FileWssDoors {
  now: () => number;
  setTimeout: (run: () => void, ms: number) => unknown;
  clearTimeout: (timer: unknown) => void;
  uuid: () => string;
}

export interface FileWssOptions {
  sessionId: string;
  /** True while the session's relay generation is authenticated and live. */
  authorized: () => boolean;
  /** Opens a new files socket of the session (it authenticates itself once open). */
  open: () => Promise<FileSocket>;
  /** The session's "files" codec. */
  codec: SecureCodec;
  /** Hands a completed, checked envelope to the coordinator's admission. */
  deliver: (envelope: Record<string, unknown>) => void;
  /** The port failed: "busy" or "unavailable". */
  failed: (state: 'unavailable' | 'busy') => void;
  doors?: Partial<FileWssDoors>;
}

const UUID = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;
const RECORD_KEYS = new Set(['type', 'record', 'offeredSize', 'probe']);

class PortFailure extends Error {
  constructor(readonly state: 'unavailable' | 'busy') {
    super(state === 'busy' ? 'file_channel_busy' : 'file_channel_closed');
  }
}

/** Code point boundaries: slices of at most `limit` UTF-8 bytes, an unpaired surrogate counting three. */
export function fileSocketSlices(text: string, limit: number = WSS_FRAGMENT_BYTES): string[] {
  const out: string[] = [];
  let start = 0;
  let bytes = 0;
  for (let i = 0; i < text.length; ) {
    const c = text.charCodeAt(i);
    let units = 1;
    let size: number;
    if (c < 0x80) size = 1;
    else if (c < 0x800) size = 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      size = 4;
      units = 2;
    } else size = 3;
    if (bytes + size > limit) {
      out.push(text.slice(start, i));
      start = i;
      bytes = 0;
    }
    bytes += size;
    i += units;
  }
  if (start < text.length || out.length === 0) out.push(text.slice(start));
  return out;
}

interface PartialMessage {
  total: number;
  next: number;
  probe: boolean;
  offeredSize: number | null;
  parts: string[];
  chars: number;
  at: number;
}

export class FileWssTransport implements FileWssPort {
  readonly #o: FileWssOptions;
  readonly #doors: FileWssDoors;
  #closed = false;
  #epoch = 0;
  #socket: FileSocket | null = null;
  #authenticated = false;
  #ready = false;
  #busyAt: number | null = null;
  #opening: { promise: Promise<FileWssState>; settle: (state: FileWssState) => void; timer: unknown } | null = null;
  #unprocessed = 0;
  #inbound: Promise<void> = Promise.resolve();
  #outbound: Promise<void> = Promise.resolve();
  #waiting = 0;
  readonly #partials = new Map<string, PartialMessage>();
  #partialChars = 0;
  #detach: (() => void) | null = null;

  constructor(options: FileWssOptions) {
    this.#o = options;
    this.#doors = {
      now: () => performance.now(),
      setTimeout: (run, ms) => globalThis.setTimeout(run, ms),
      clearTimeout: (timer) => globalThis.clearTimeout(timer as ReturnType<typeof setTimeout>),
      uuid: () => crypto.randomUUID().toLowerCase(),
      ...options.doors,
    };
  }

  #authorized(): boolean {
    try {
      return this.#o.authorized() === true;
    } catch {
      return false;
    }
  }

  get ready(): boolean {
    return !this.#closed && this.#ready && this.#socket?.readyState === 1 && this.#authorized();
  }

  /** Text accepted for sending and not yet on the socket. */
  get waiting(): number {
    return this.#waiting;
  }

  prepare(): Promise<FileWssState> {
    if (this.#closed || !this.#authorized()) return Promise.resolve('unavailable');
    if (this.ready) return Promise.resolve('ready');
    if (this.#busyAt !== null && this.#doors.now() - this.#busyAt < WSS_BUSY_MS) return Promise.resolve('busy');
    if (this.#opening) return this.#opening.promise;
    const epoch = ++this.#epoch;
    let settle!: (state: FileWssState) => void;
    const promise = new Promise<FileWssState>((resolve) => (settle = resolve));
    const opening = {
      promise,
      settle: (state: FileWssState) => {
        if (this.#opening !== opening) return;
        this.#opening = null;
        this.#doors.clearTimeout(opening.timer);
        settle(state);
      },
      timer: undefined as unknown,
    };
    this.#opening = opening;
    opening.timer = this.#doors.setTimeout(() => {
      if (this.#epoch === epoch) this.#failWith('unavailable', true);
    }, WSS_OPEN_MS);
    this.#o
      .open()
      .then((socket) => {
        if (this.#epoch !== epoch || this.#closed) {
          try {
            socket.close();
          } catch {
            // Already closed.
          }
          return;
        }
        this.#attach(socket, epoch);
      })
      .catch(() => {
        if (this.#epoch === epoch) this.#failWith('unavailable', true);
      });
    return promise;
  }

  #attach(socket: FileSocket, epoch: number): void {
    this.#socket = socket;
    this.#authenticated = false;
    this.#ready = false;
    const mine = () => this.#epoch === epoch && this.#socket === socket && !this.#closed;
    const onMessage = (event: { data: unknown }) => {
      if (!mine()) return;
      this.#frame(event.data, epoch);
    };
    const onClose = (event: { code?: number; reason?: string }) => {
      if (!mine()) return;
      const busy = event?.code === WSS_BUSY_CLOSE || event?.reason === 'file_server_busy';
      this.#failWith(busy ? 'busy' : 'unavailable', true);
    };
    const onError = () => {
      if (mine()) this.#failWith('unavailable', true);
    };
    socket.addEventListener('message', onMessage);
    socket.addEventListener('close', onClose);
    socket.addEventListener('error', onError);
    this.#detach = () => {
      socket.removeEventListener('message', onMessage);
      socket.removeEventListener('close', onClose);
      socket.removeEventListener('error', onError);
    };
  }

  // --- inbound -------------------------------------------------------------------------

  #frame(data: unknown, epoch: number): void {
    if (typeof data !== 'string' || data.length > WSS_FRAME_CHARS || this.#unprocessed + data.length > WSS_UNPROCESSED_CHARS) {
      this.#failWith('unavailable', true);
      return;
    }
    const size = data.length;
    this.#unprocessed += size;
    this.#inbound = this.#inbound
      .then(() => (this.#epoch === epoch && !this.#closed ? this.#process(data, epoch) : undefined))
      .catch((error: unknown) => {
        if (this.#epoch === epoch) this.#failWith(error instanceof PortFailure ? error.state : 'unavailable', true);
      })
      .finally(() => {
        this.#unprocessed -= size;
      });
  }

  async #process(text: string, epoch: number): Promise<void> {
    let message: unknown;
    try {
      message = JSON.parse(text);
    } catch {
      throw new PortFailure('unavailable');
    }
    if (!isObject(message) || typeof message.type !== 'string') throw new PortFailure('unavailable');
    if (!this.#authenticated) {
      if (message.type !== 'authenticated') throw new PortFailure('unavailable');
      this.#authenticated = true;
      return;
    }
    switch (message.type) {
      case 'peer_ready':
        this.#ready = true;
        this.#opening?.settle('ready');
        return;
      case 'peer_waiting':
        if (message.reason === 'file_server_busy') throw new PortFailure('busy');
        // Before "peer_ready" it only means the other device has not connected yet.
        if (this.#ready) throw new PortFailure('unavailable');
        return;
      case 'record':
        if (!this.#ready) throw new PortFailure('unavailable');
        await this.#record(message, epoch);
        return;
      default:
        throw new PortFailure('unavailable');
    }
  }

  async #record(frame: Record<string, unknown>, epoch: number): Promise<void> {
    for (const key of Object.keys(frame)) if (!RECORD_KEYS.has(key)) throw new PortFailure('unavailable');
    const record = frame.record;
    if (
      !isObject(record) ||
      Object.keys(record).length !== 3 ||
      record.type !== 'secure_record' ||
      typeof record.counter !== 'string' ||
      !/^(0|[1-9][0-9]{0,19})$/.test(record.counter) ||
      typeof record.data !== 'string' ||
      record.data.length === 0 ||
      !/^[A-Za-z0-9+/]*={0,2}$/.test(record.data) ||
      record.data.length % 4 !== 0
    ) {
      throw new PortFailure('unavailable');
    }
    if (Object.hasOwn(frame, 'probe') && frame.probe !== true) throw new PortFailure('unavailable');
    const offered = frame.offeredSize;
    if (Object.hasOwn(frame, 'offeredSize') && (typeof offered !== 'number' || !Number.isSafeInteger(offered) || offered < 1)) {
      throw new PortFailure('unavailable');
    }
    const plain = await this.#o.codec.open({ counter: record.counter, data: record.data });
    if (this.#epoch !== epoch || this.#closed) return;
    if (plain === null) return;
    this.#fragment(plain, frame.probe === true, typeof offered === 'number' ? offered : null);
  }

  #fragment(plain: string, probe: boolean, offeredSize: number | null): void {
    let f: unknown;
    try {
      f = JSON.parse(plain);
    } catch {
      throw new PortFailure('unavailable');
    }
    if (!isObject(f)) throw new PortFailure('unavailable');
    const { messageId, index, total, text } = f;
    if (typeof messageId !== 'string' || !UUID.test(messageId)) throw new PortFailure('unavailable');
    if (typeof total !== 'number' || !Number.isSafeInteger(total) || total < 1 || total > WSS_MAX_FRAGMENTS) throw new PortFailure('unavailable');
    if (typeof index !== 'number' || !Number.isSafeInteger(index) || index < 0 || index >= total) throw new PortFailure('unavailable');
    if (typeof text !== 'string' || text.length === 0 || utf8Bytes(text) > WSS_FRAGMENT_BYTES) throw new PortFailure('unavailable');
    const now = this.#doors.now();
    for (const [key, partial] of this.#partials) if (now - partial.at > WSS_PARTIAL_MS) this.#dropPartial(key, partial);
    const key = messageId.toLowerCase();
    let partial = this.#partials.get(key);
    if (!partial) {
      if (index !== 0 || this.#partials.size >= WSS_MAX_PARTIALS) throw new PortFailure('unavailable');
      partial = { total, next: 0, probe, offeredSize, parts: [], chars: 0, at: now };
      this.#partials.set(key, partial);
    } else if (partial.total !== total || partial.next !== index || partial.probe !== probe || partial.offeredSize !== offeredSize) {
      throw new PortFailure('unavailable');
    }
    if (this.#partialChars + text.length > WSS_PARTIAL_CHARS) throw new PortFailure('unavailable');
    partial.parts.push(text);
    partial.chars += text.length;
    partial.next += 1;
    this.#partialChars += text.length;
    if (partial.next < partial.total) return;
    this.#dropPartial(key, partial);
    const whole = partial.parts.join('');
    if (utf8Bytes(whole) > WSS_MESSAGE_BYTES) throw new PortFailure('unavailable');
    this.#envelope(whole, probe, offeredSize);
  }

  #dropPartial(key: string, partial: PartialMessage): void {
    if (this.#partials.get(key) !== partial) return;
    this.#partials.delete(key);
    this.#partialChars -= partial.chars;
  }

  #envelope(text: string, probe: boolean, offeredSize: number | null): void {
    let envelope: unknown;
    try {
      envelope = JSON.parse(text);
    } catch {
      throw new PortFailure('unavailable');
    }
    if (!isObject(envelope) || envelope.sessionId !== this.#o.sessionId || !isSequence(envelope.sequence)) throw new PortFailure('unavailable');
    const payload = envelope.payload;
    if (!isObject(payload) || typeof payload.type !== 'string') throw new PortFailure('unavailable');
    const isProbe = payload.type === 'file_route_probe' || payload.type === 'file_route_ready';
    if (isProbe !== probe) throw new PortFailure('unavailable');
    if (payload.type === 'file_offer' ? offeredSize === null || payload.size !== offeredSize : offeredSize !== null) {
      throw new PortFailure('unavailable');
    }
    if (!isProbe && !payload.type.startsWith('file_')) throw new PortFailure('unavailable');
    try {
      this.#o.deliver(envelope);
    } catch {
      // The coordinator's handling of a message is its own.
    }
  }

  // --- outbound ------------------------------------------------------------------------

  send(text: string): boolean {
    if (this.#closed || !this.ready || typeof text !== 'string') return false;
    if (text.length > WSS_MESSAGE_BYTES || this.#waiting + text.length > WSS_WAITING_CHARS) return false;
    if (utf8Bytes(text) > WSS_MESSAGE_BYTES) return false;
    let envelope: unknown;
    try {
      envelope = JSON.parse(text);
    } catch {
      return false;
    }
    if (!isObject(envelope) || envelope.sessionId !== this.#o.sessionId || !isObject(envelope.payload)) return false;
    const payload = envelope.payload;
    const probe = payload.type === 'file_route_probe' || payload.type === 'file_route_ready';
    const offeredSize = payload.type === 'file_offer' && typeof payload.size === 'number' ? payload.size : null;
    const messageId = this.#doors.uuid().toLowerCase();
    const slices = fileSocketSlices(text);
    if (slices.length > WSS_MAX_FRAGMENTS) return false;
    const socket = this.#socket!;
    const epoch = this.#epoch;
    const size = text.length;
    this.#waiting += size;
    const current = () => !this.#closed && this.ready && this.#socket === socket && this.#epoch === epoch;
    this.#outbound = this.#outbound
      .then(async () => {
        for (let index = 0; index < slices.length; index++) {
          if (!current()) throw new PortFailure('unavailable');
          const fragment = JSON.stringify({ messageId, index, total: slices.length, text: slices[index] });
          const records = await this.#o.codec.seal(fragment);
          if (!current()) throw new PortFailure('unavailable');
          if (!Array.isArray(records) || records.length !== 1) throw new PortFailure('unavailable');
          const record = records[0]!;
          const frame: Record<string, unknown> = { type: 'record', record: { type: 'secure_record', counter: record.counter, data: record.data } };
          if (offeredSize !== null) frame.offeredSize = offeredSize;
          if (probe) frame.probe = true;
          const out = JSON.stringify(frame);
          if (out.length > WSS_FRAME_CHARS || socket.bufferedAmount + out.length > WSS_SOCKET_BUFFER) throw new PortFailure('busy');
          socket.send(out);
        }
      })
      .catch((error: unknown) => {
        if (this.#epoch === epoch) this.#failWith(error instanceof PortFailure ? error.state : 'unavailable', true);
      })
      .finally(() => {
        this.#waiting -= size;
      });
    return true;
  }

  // --- failure and close -----------------------------------------------------------------

  #failWith(state: 'unavailable' | 'busy', report: boolean): void {
    this.#epoch += 1;
    this.#ready = false;
    this.#authenticated = false;
    this.#partials.clear();
    this.#partialChars = 0;
    if (state === 'busy') this.#busyAt = this.#doors.now();
    this.#opening?.settle(state);
    const socket = this.#socket;
    this.#socket = null;
    this.#detach?.();
    this.#detach = null;
    if (socket) {
      try {
        socket.close();
      } catch {
        // Already closed.
      }
    }
    if (report && !this.#closed) {
      try {
        this.#o.failed(state);
      } catch {
        // The coordinator's reaction is its own.
      }
    }
  }

  close(): void {
    if (this.#closed) return;
    this.#failWith('unavailable', false);
    this.#closed = true;
  }
}
