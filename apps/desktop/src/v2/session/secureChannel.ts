// The end-to-end channel of one session. It wraps the raw channel that the relay or the
// LAN client gives a session and answers a channel of the same shape whose records are
// sealed by the native peer-security service: the keys never enter the page. The page
// carries the Noise handshake messages between the two devices (`peer_begin`,
// `peer_exchange`), and seals and opens every record through the handle's loopback
// "/peer" endpoint, never through the command channel.
//
// Two sequences live apart: the outer one counts every payload on the raw channel (the
// relay checks it), the logical one belongs to the session messages inside the sealed
// records (the runtime sets it, this channel only checks that it rises).
//
// A relay reconnect need not cost a new handshake: an active online channel whose raw
// channel drops with a transient code suspends instead of failing, keeps its native
// handle, and the next channel its owner opens takes the handle over once the runtime
// holds a newer grant of the session. The registries below are process-wide within the
// page (window "main").
//
// Every step that awaits re-checks afterwards that the channel is still live and drops
// its result otherwise; only a suspended channel disposes of itself, so a late disposal
// from an older wrapper never closes a handle a newer channel took over.
//
// The runtime sees "authenticated" only once the end-to-end channel is confirmed, and at
// most once per channel: a second "authenticated" on the raw channel fails the channel
// with "peer_encryption_required", so a runtime never meets a repeated one on this road.
import { isSecurePayload, type Role } from '@velto/shared-types';
import { shell } from '../../lib/shell';
import type { Session } from '../online/client';
import { ChannelCloseEvent, SessionChannelError, type ChannelClosure, type SessionChannel } from '../online/relay';
import { validPeerPayload } from './peerAdmission';
import { isObject, isSequence } from './sessionMessages';

export type PeerRole = Role;

export interface PeerRecovery {
  /** Identifies the runtime that may resume the channel. */
  owner: object;
  /** The latest session record. */
  current: () => Session | null | undefined;
  /** Monotonic milliseconds until which resumption is allowed. */
  deadline: () => number;
}

export interface PeerContext {
  session: Session;
  role: PeerRole;
  authorized?: () => boolean;
  /** The control server's origin; present for online sessions. */
  origin?: string;
  recovery?: PeerRecovery;
}

/** One sealed record: the sender's record counter as decimal text, the ciphertext in standard base64. */
export interface SecureRecord {
  counter: string;
  data: string;
}

export interface SecureCodec {
  seal: (text: string) => Promise<SecureRecord[]>;
  open: (record: SecureRecord) => Promise<string | null>;
  directFile?: {
    seal: (data: string) => Promise<SecureRecord[]>;
    open: (records: SecureRecord[]) => Promise<string>;
  };
}

export interface HandshakeMessage {
  step: 1 | 2 | 3;
  data: string;
}

/** What `peer_begin` and `peer_exchange` answer. */
export interface ExchangeResult {
  handle: string;
  response: HandshakeMessage | null;
  confirmation: SecureRecord | null;
  ready: boolean;
}

export interface RecordEndpoint {
  url: string;
  token: string;
}

/** One open native handle as `peer_pending` lists it. */
export interface PeerPending {
  handle: string;
  sessionId: string;
  peerName: string;
  machine?: boolean;
  code: string | null;
  comparisonCode?: string | null;
  ready: boolean;
  error: string | null;
}

export interface TextClipboard {
  read: () => Promise<string | null>;
  write: (text: string) => Promise<void>;
}

/** The doors a channel reaches the outside through; a test hands in its own. */
export interface SecureChannelDoors {
  invoke: <T = unknown>(command: string, args?: Record<string, unknown>) => Promise<T>;
  fetch: (url: string, init: RequestInit) => Promise<Response>;
  setTimeout: (run: () => void, ms: number) => unknown;
  clearTimeout: (timer: unknown) => void;
  /** Monotonic milliseconds, the clock of the session records' local fields. */
  now: () => number;
}

export const pageDoors = (): SecureChannelDoors => ({
  invoke: (command, args) => shell().invoke(command, args),
  fetch: (url, init) => fetch(url, init),
  setTimeout: (run, ms) => setTimeout(run, ms),
  clearTimeout: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
  now: () => performance.now(),
});

/** A payload of the raw channel, by its sender's role. */
export const validSecurePayload: (payload: unknown, sender: Role) => boolean = isSecurePayload;

/** The form of a device id the clients compare: without hyphens, its first 32 characters, lower case. */
export function peerEndpoint(id: unknown): string | null {
  return typeof id === 'string' ? id.replace(/-/g, '').slice(0, 32).toLowerCase() : null;
}

// Limits, fixed at every boundary.
export const MAX_RAW_MESSAGE = 100000;
export const MAX_WAITING_MESSAGES = 128;
export const MAX_WAITING_TEXT = 8 * 1024 * 1024;
export const MAX_OUTGOING_BYTES = 2 * 1024 * 1024;
export const MAX_DELIVERY_MESSAGES = 32;
export const MAX_DELIVERY_TEXT = 4 * 1024 * 1024;
export const WRITE_HIGH_WATER = 512 * 1024;
export const WRITE_POLL_MS = 4;
export const WRITE_WAIT_MS = 5000;
export const ENDPOINT_CALL_MS = 5000;
export const VERIFICATION_MS = 120000;
export const HANDSHAKE_RETRY_MS = 1000;
export const RECOVERY_WATCH_MS = 25;

/** Close codes after which an active online channel suspends instead of failing. */
export const RECOVERABLE_CLOSE_CODES: ReadonlySet<number> = new Set([1001, 1005, 1006, 1011, 1012, 1013, 1014]);

const PEER_CODE = /^peer_[a-z_]{1,60}$/;
const NATIVE_CODE = /^[a-z][a-z0-9_]{0,79}$/;
const ENDPOINT_URL = /^http:\/\/127\.0\.0\.1:([1-9][0-9]{0,4})\/peer$/;
const TOKEN = /^[0-9a-f]{64}$/;
const OPEN = 1;
const CLOSED = 3;
const UTF8 = new TextEncoder();

const failure = (code: string) => new SessionChannelError(code);

function codeOf(error: unknown): string | null {
  const code = typeof error === 'object' && error !== null ? (error as { code?: unknown }).code : undefined;
  return typeof code === 'string' ? code : null;
}

/** An error inside the channel as the code it fails with. */
function channelCode(error: unknown): string {
  if (error instanceof SyntaxError) return 'peer_record_invalid';
  const code = codeOf(error);
  return code !== null && PEER_CODE.test(code) ? code : 'peer_transport_failed';
}

/** A native command's refusal as the code `create` passes on. */
function nativeCode(error: unknown): string {
  const code = codeOf(error);
  return code !== null && NATIVE_CODE.test(code) ? code : 'peer_transport_failed';
}

const otherRole = (role: Role): Role => (role === 'host' ? 'controller' : 'host');

function isRecord(value: unknown): value is SecureRecord {
  return isObject(value) && validSecurePayload({ type: 'secure_record', counter: value.counter, data: value.data }, 'host');
}

function records(value: unknown): SecureRecord[] {
  if (!Array.isArray(value) || value.length === 0 || !value.every(isRecord)) throw failure('peer_record_invalid');
  return value.map((r) => ({ counter: r.counter, data: r.data }));
}

/** The handshake message `sender` may send, or null when `value` is none. */
function handshakeOf(value: unknown, sender: Role): HandshakeMessage | null {
  if (value === null || value === undefined) return null;
  if (!isObject(value) || !validSecurePayload({ type: 'secure_handshake', step: value.step, data: value.data }, sender)) {
    throw failure('peer_record_invalid');
  }
  return { step: value.step as 1 | 2 | 3, data: value.data as string };
}

function exchangeOf(value: unknown, sender: Role): ExchangeResult {
  if (!isObject(value) || typeof value.handle !== 'string' || value.handle === '') throw failure('peer_record_invalid');
  const confirmation = value.confirmation === null || value.confirmation === undefined ? null : value.confirmation;
  if (confirmation !== null && !isRecord(confirmation)) throw failure('peer_record_invalid');
  return {
    handle: value.handle,
    response: handshakeOf(value.response, sender),
    confirmation: confirmation === null ? null : { counter: confirmation.counter, data: confirmation.data },
    ready: value.ready === true,
  };
}

/** A `peer_record_bridge` answer this page may send records to, or null. */
export function validEndpoint(value: unknown): RecordEndpoint | null {
  if (!isObject(value) || typeof value.url !== 'string' || typeof value.token !== 'string') return null;
  const port = ENDPOINT_URL.exec(value.url);
  if (!port || Number(port[1]) > 65535 || !TOKEN.test(value.token)) return null;
  return { url: value.url, token: value.token };
}

/**
 * What identifies the session a channel belongs to: any change of these makes a
 * suspended channel unusable. Full device ids and the whole server binding count,
 * never a display name.
 */
export function channelIdentity(origin: string | undefined, role: Role, session: Session): string {
  const binding = session.peerBinding
    ? Object.entries(session.peerBinding).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
    : null;
  return JSON.stringify([
    origin ?? null,
    role,
    session.id,
    session.mode,
    session.hostLoginId,
    session.controllerLoginId,
    session.hostDevice?.id ?? null,
    session.controllerDevice?.id ?? null,
    session.hostAccessMode ?? 'interactive',
    binding,
  ]);
}

// Process-wide registries.
const openChannels = new Map<string, SecureChannel>();
interface Suspension {
  channel: SecureChannel;
  at: number;
  watch: unknown;
}
const suspensions = new Map<object, Suspension>();
const retiredOwners = new WeakSet<object>();

/** The sequence state a resumed channel continues from. */
interface Carried {
  outer: number;
  logical: number;
  lastReceived: number;
}

interface Construction {
  raw: SessionChannel;
  context: PeerContext;
  origin: string | undefined;
  doors: SecureChannelDoors;
  handle: string;
  opening: HandshakeMessage | null;
  endpoint: RecordEndpoint;
  carried: Carried | null;
}

class SecureChannel extends EventTarget implements SessionChannel {
  readonly raw: SessionChannel;
  readonly context: PeerContext;
  readonly origin: string | undefined;
  readonly handle: string;
  readonly endpoint: RecordEndpoint;
  readonly identity: string;
  readonly sequenceBase: number;
  readonly resumed: boolean;
  private readonly doors: SecureChannelDoors;
  private readonly role: Role;
  private readonly peer: Role;
  private readonly sessionId: string;
  private opening: HandshakeMessage | null;
  private outer: number;
  private logical: number;
  private lastReceived: number;
  private authenticatedText: string | null = null;
  private closed = false;
  private active = false;
  private writes: Promise<void> = Promise.resolve();
  private reads: Promise<void> = Promise.resolve();
  // Raw messages in and envelopes out not yet done with, counted together.
  private waitingCount = 0;
  private waitingText = 0;
  private delivery: string[] = [];
  private deliveryText = 0;
  private flushing = false;
  private verifyTimer: unknown;
  private retryTimer: unknown;
  private handler: ((event: MessageEvent<string>) => void) | null = null;
  closure: ChannelClosure | null = null;
  onclose: ((event: ChannelCloseEvent) => void) | null = null;
  onerror: ((event: Event) => void) | null = null;
  readonly secureCodec: SecureCodec;
  readonly fileCodec: SecureCodec;
  readonly textClipboard: TextClipboard;

  constructor(c: Construction) {
    super();
    this.raw = c.raw;
    this.context = c.context;
    this.origin = c.origin;
    this.doors = c.doors;
    this.handle = c.handle;
    this.endpoint = c.endpoint;
    this.opening = c.opening;
    this.role = c.context.role;
    this.peer = otherRole(this.role);
    this.sessionId = c.context.session.id;
    this.identity = channelIdentity(c.origin, this.role, c.context.session);
    this.resumed = c.carried !== null;
    this.outer = Math.max(isSequence(c.raw.sequenceBase) ? c.raw.sequenceBase : 0, c.carried?.outer ?? 0);
    this.logical = c.carried?.logical ?? 0;
    this.sequenceBase = this.logical;
    this.lastReceived = c.carried?.lastReceived ?? 0;
    this.addEventListener('message', (event) => this.handler?.call(this, event as MessageEvent<string>));
    this.addEventListener('close', (event) => this.onclose?.call(this, event as ChannelCloseEvent));
    this.secureCodec = { ...this.codec('rtc'), directFile: this.directFileCodec() };
    this.fileCodec = this.codec('files');
    this.textClipboard = {
      read: async () => {
        this.requireActive();
        const answer = await this.call({ action: 'clipboard_read' });
        const text = isObject(answer) ? answer.text : undefined;
        if (text !== null && typeof text !== 'string') throw failure('peer_record_invalid');
        return text;
      },
      write: async (text) => {
        this.requireActive();
        await this.call({ action: 'clipboard_write', text });
      },
    };

    openChannels.set(this.handle, this);
    this.verifyTimer = this.doors.setTimeout(() => {
      this.verifyTimer = undefined;
      if (!this.active) this.fail('peer_verification_timeout');
    }, VERIFICATION_MS);
    this.raw.onmessage = (event) => this.receive(event.data);
    this.raw.onclose = (event) => this.rawClosed(event.code, event.reason);
    this.raw.onerror = () => this.rawFailed();
  }

  // --- the raw-channel shape -------------------------------------------------------

  get readyState(): number {
    return this.closed ? CLOSED : this.raw.readyState;
  }

  get bufferedAmount(): number {
    return this.raw.bufferedAmount + this.waitingText;
  }

  get onmessage(): ((event: MessageEvent<string>) => void) | null {
    return this.handler;
  }

  // Texts queued before the handler wait until the current step is over, so whoever
  // sets it can finish setting up first.
  set onmessage(handler: ((event: MessageEvent<string>) => void) | null) {
    this.handler = handler;
    if (handler) queueMicrotask(() => this.flush());
  }

  /** Whether the channel became active (the end-to-end channel is confirmed). */
  get isActive(): boolean {
    return this.active;
  }

  send(text: string): void {
    if (!this.live() || !this.active || typeof text !== 'string') throw failure('peer_verification_required');
    const bytes = UTF8.encode(text).length;
    if (
      bytes > MAX_OUTGOING_BYTES ||
      this.waitingCount >= MAX_WAITING_MESSAGES ||
      this.waitingText + text.length > MAX_WAITING_TEXT
    ) {
      this.fail('peer_limit_exceeded');
      throw failure('peer_limit_exceeded');
    }
    let envelope: unknown;
    try {
      envelope = JSON.parse(text);
    } catch {
      envelope = null;
    }
    if (
      !isObject(envelope) ||
      envelope.sessionId !== this.sessionId ||
      !isSequence(envelope.sequence) ||
      envelope.sequence <= this.logical ||
      !validPeerPayload(envelope.payload, this.role)
    ) {
      this.fail('peer_record_invalid');
      throw failure('peer_record_invalid');
    }
    this.logical = envelope.sequence;
    this.hold(text.length);
    this.writes = this.writes
      .then(async () => {
        if (this.closed) return;
        const sealed = records(await this.call({ action: 'seal', purposeName: 'relay', data: text }));
        for (const record of sealed) {
          await this.writable();
          this.sendPayload({ type: 'secure_record', counter: record.counter, data: record.data });
        }
      })
      .catch((error) => this.fail(channelCode(error)))
      .finally(() => this.release(text.length));
  }

  close(): void {
    if (this.closed) this.dispose();
    else this.fail('session_closed', true, 1000);
  }

  /** A transport loss the runtime noticed itself: suspends when it may, then drops the raw channel. */
  interrupt(): void {
    if (this.closed) return;
    if (this.active && this.recoverable()) {
      this.suspend(1006, '');
      this.raw.close();
    } else {
      this.fail('peer_transport_failed', true, 1006);
    }
  }

  // --- liveness --------------------------------------------------------------------

  private live(): boolean {
    if (this.closed) return false;
    if (this.context.authorized && this.context.authorized() !== true) return false;
    const recovery = this.context.recovery;
    if (recovery) {
      const current = recovery.current();
      if (!current || channelIdentity(this.origin, this.role, current) !== this.identity) return false;
    }
    return true;
  }

  /** Whether a transport loss now may keep the native handle for a later channel. */
  recoverable(): boolean {
    const recovery = this.context.recovery;
    if (!recovery || this.context.session.mode === 'lan' || !this.origin) return false;
    if (!this.context.authorized || this.context.authorized() !== true) return false;
    if (this.doors.now() >= recovery.deadline()) return false;
    const current = recovery.current();
    return !!current && current.state === 'active' && channelIdentity(this.origin, this.role, current) === this.identity;
  }

  private requireActive(): void {
    if (!this.live() || !this.active) throw failure('peer_verification_required');
  }

  // --- receiving -------------------------------------------------------------------

  private receive(data: unknown): void {
    if (this.closed) return;
    if (typeof data !== 'string') return this.fail('peer_record_invalid');
    if (
      data.length > MAX_RAW_MESSAGE ||
      this.waitingCount >= MAX_WAITING_MESSAGES ||
      this.waitingText + data.length > MAX_WAITING_TEXT
    ) {
      return this.fail('peer_limit_exceeded');
    }
    this.hold(data.length);
    this.reads = this.reads
      .then(() => this.process(data))
      .catch((error) => this.fail(channelCode(error)))
      .finally(() => this.release(data.length));
  }

  private async process(text: string): Promise<void> {
    if (!this.live()) return;
    const message: unknown = JSON.parse(text);
    if (!isObject(message)) throw failure('peer_encryption_required');
    if (message.type === 'authenticated') {
      const features = message.features;
      if (this.authenticatedText !== null || !isObject(features) || features.endToEnd !== 1) {
        throw failure('peer_encryption_required');
      }
      this.authenticatedText = text;
      if (this.resumed) return this.becomeActive();
      if (this.role === 'controller' && this.opening) this.sendOpening();
      return;
    }
    const payload = message.payload;
    if (
      this.authenticatedText === null ||
      message.type !== 'data' ||
      message.sessionId !== this.sessionId ||
      !validSecurePayload(payload, this.peer)
    ) {
      throw failure('peer_encryption_required');
    }
    const p = payload as Record<string, unknown>;
    if (p.type === 'secure_handshake') return this.exchange(p.step as number, p.data as string);
    return this.openRecord({ counter: p.counter as string, data: p.data as string });
  }

  // The controller's step 1 goes out on "authenticated" and again every second until
  // the host's step 2 arrives: the host may attach to the relay after the first one.
  private sendOpening(): void {
    const opening = this.opening;
    if (!opening || this.closed) return;
    try {
      this.sendPayload({ type: 'secure_handshake', step: opening.step, data: opening.data });
    } catch {
      return this.fail('peer_transport_failed');
    }
    this.retryTimer = this.doors.setTimeout(() => {
      this.retryTimer = undefined;
      this.sendOpening();
    }, HANDSHAKE_RETRY_MS);
  }

  private stopRetry(): void {
    if (this.retryTimer !== undefined) this.doors.clearTimeout(this.retryTimer);
    this.retryTimer = undefined;
  }

  private async exchange(step: number, data: string): Promise<void> {
    const answer = await this.doors.invoke('peer_exchange', { handle: this.handle, step, data });
    if (!this.live()) return;
    const result = exchangeOf(answer, this.role);
    this.stopRetry();
    this.opening = null;
    if (result.response) this.sendPayload({ type: 'secure_handshake', step: result.response.step, data: result.response.data });
    if (result.confirmation) this.sendConfirmation(result.confirmation);
    if (result.ready) this.becomeActive();
  }

  private async openRecord(record: SecureRecord): Promise<void> {
    const answer = await this.call({ action: 'open', purposeName: 'relay', record });
    if (!isObject(answer) || (answer.data !== null && typeof answer.data !== 'string')) throw failure('peer_record_invalid');
    if (answer.ready === true) this.becomeActive();
    if (answer.data === null) return;
    if (!this.active) throw failure('peer_verification_required');
    let envelope: unknown;
    try {
      envelope = JSON.parse(answer.data);
    } catch {
      throw failure('peer_record_invalid');
    }
    if (
      !isObject(envelope) ||
      envelope.sessionId !== this.sessionId ||
      !isSequence(envelope.sequence) ||
      !validPeerPayload(envelope.payload, this.peer)
    ) {
      throw failure('peer_record_invalid');
    }
    // A message the relay delivered again after a reconnect.
    if (envelope.sequence <= this.lastReceived) return;
    this.lastReceived = envelope.sequence;
    this.deliver(JSON.stringify({ type: 'data', sessionId: this.sessionId, sequence: envelope.sequence, payload: envelope.payload }));
  }

  /** Once only, when live and after "authenticated". */
  becomeActive(): void {
    if (this.active || !this.live() || this.authenticatedText === null) return;
    this.active = true;
    this.stopTimers();
    this.deliver(this.authenticatedText);
  }

  private deliver(text: string): void {
    if (this.delivery.length >= MAX_DELIVERY_MESSAGES || this.deliveryText + text.length > MAX_DELIVERY_TEXT) {
      return this.fail('peer_limit_exceeded');
    }
    this.delivery.push(text);
    this.deliveryText += text.length;
    this.flush();
  }

  private flush(): void {
    if (this.flushing) return;
    this.flushing = true;
    try {
      while (this.handler && !this.closed && this.delivery.length > 0) {
        const text = this.delivery.shift()!;
        this.deliveryText -= text.length;
        this.dispatchEvent(new MessageEvent('message', { data: text }));
      }
    } finally {
      this.flushing = false;
    }
  }

  // --- writing ---------------------------------------------------------------------

  private hold(size: number): void {
    this.waitingCount += 1;
    this.waitingText += size;
  }

  private release(size: number): void {
    this.waitingCount -= 1;
    this.waitingText -= size;
  }

  /** Sends this side's confirmation record; the native service answers it once. */
  sendConfirmation(record: SecureRecord): void {
    if (!isRecord(record)) throw failure('peer_record_invalid');
    this.sendPayload({ type: 'secure_record', counter: record.counter, data: record.data });
  }

  private sendPayload(payload: Record<string, unknown>): void {
    if (this.raw.readyState !== OPEN) throw failure('peer_transport_failed');
    const sequence = this.outer + 1;
    try {
      this.raw.send(JSON.stringify({ sessionId: this.sessionId, sequence, payload }));
    } catch {
      throw failure('peer_transport_failed');
    }
    this.outer = sequence;
  }

  private async writable(): Promise<void> {
    if (this.raw.waitWritable) {
      await this.raw.waitWritable();
      if (!this.live()) throw failure('peer_session_unavailable');
    }
    const started = this.doors.now();
    while (this.raw.bufferedAmount > WRITE_HIGH_WATER) {
      if (!this.live()) throw failure('peer_session_unavailable');
      if (this.doors.now() - started >= WRITE_WAIT_MS) throw failure('peer_limit_exceeded');
      await new Promise<void>((resolve) => this.doors.setTimeout(resolve, WRITE_POLL_MS));
    }
    if (!this.live()) throw failure('peer_session_unavailable');
  }

  // --- the record endpoint ---------------------------------------------------------

  /** One "/peer" action; the channel must stay live throughout, except to close. */
  private async call(body: Record<string, unknown>): Promise<unknown> {
    const closing = body.action === 'close';
    const check = () => {
      if (!closing && !this.live()) throw failure('peer_session_unavailable');
    };
    check();
    const abort = new AbortController();
    const timer = this.doors.setTimeout(() => abort.abort(), ENDPOINT_CALL_MS);
    try {
      let response: Response;
      let text: string;
      try {
        response = await this.doors.fetch(this.endpoint.url, {
          method: 'POST',
          headers: { 'content-type': 'application/json', authorization: `Bearer ${this.endpoint.token}` },
          body: JSON.stringify(body),
          credentials: 'omit',
          redirect: 'error',
          cache: 'no-store',
          signal: abort.signal,
        });
        check();
        text = await response.text();
      } catch (error) {
        if (error instanceof SessionChannelError) throw error;
        throw failure('peer_transport_failed');
      }
      check();
      if (!response.ok) {
        let code: unknown;
        try {
          code = (JSON.parse(text) as { error?: unknown } | null)?.error;
        } catch {
          code = undefined;
        }
        throw failure(typeof code === 'string' && PEER_CODE.test(code) ? code : 'peer_authentication_failed');
      }
      try {
        return JSON.parse(text) as unknown;
      } catch {
        throw failure('peer_record_invalid');
      }
    } finally {
      this.doors.clearTimeout(timer);
    }
  }

  private codec(purposeName: 'rtc' | 'files'): SecureCodec {
    return {
      seal: async (text) => {
        this.requireActive();
        return records(await this.call({ action: 'seal', purposeName, data: text }));
      },
      open: async (record) => {
        this.requireActive();
        const answer = await this.call({ action: 'open', purposeName, record: { counter: record.counter, data: record.data } });
        if (!isObject(answer) || answer.ready !== true) throw failure('peer_verification_required');
        if (answer.data !== null && typeof answer.data !== 'string') throw failure('peer_record_invalid');
        return answer.data;
      },
    };
  }

  private directFileCodec(): NonNullable<SecureCodec['directFile']> {
    return {
      seal: async (data) => {
        this.requireActive();
        return records(await this.call({ action: 'seal_direct_file', data }));
      },
      open: async (sealed) => {
        this.requireActive();
        const answer = await this.call({ action: 'open_direct_file', records: sealed.map((r) => ({ counter: r.counter, data: r.data })) });
        if (typeof answer !== 'string') throw failure('peer_record_invalid');
        return answer;
      },
    };
  }

  // --- the end ---------------------------------------------------------------------

  private stopTimers(): void {
    if (this.verifyTimer !== undefined) this.doors.clearTimeout(this.verifyTimer);
    this.verifyTimer = undefined;
    this.stopRetry();
  }

  private detachRaw(): void {
    this.raw.onmessage = null;
    this.raw.onclose = null;
    this.raw.onerror = null;
  }

  private rawClosed(code: number, reason: string): void {
    if (this.closed) return;
    if (RECOVERABLE_CLOSE_CODES.has(code) && this.active && this.recoverable()) return this.suspend(code, reason);
    this.fail(reason || 'session_closed', false, code);
  }

  private rawFailed(): void {
    if (this.closed) return;
    if (this.active && this.recoverable()) return this.suspend(1006, '');
    this.fail('peer_transport_failed');
  }

  private suspend(code: number, reason: string): void {
    const owner = this.context.recovery!.owner;
    this.closed = true;
    this.active = false;
    this.stopTimers();
    this.dropQueue();
    this.detachRaw();
    const earlier = suspensions.get(owner);
    if (earlier && earlier.channel !== this) earlier.channel.dispose();
    const suspension: Suspension = { channel: this, at: this.doors.now(), watch: undefined };
    const watch = () => {
      if (suspensions.get(owner) !== suspension) return;
      if (!this.recoverable()) return this.dispose();
      suspension.watch = this.doors.setTimeout(watch, RECOVERY_WATCH_MS);
    };
    suspensions.set(owner, suspension);
    suspension.watch = this.doors.setTimeout(watch, RECOVERY_WATCH_MS);
    this.closure = { code, reason };
    this.dispatchEvent(new ChannelCloseEvent(code, reason));
  }

  /** Ends a suspension this channel still holds, revoking its handle; else nothing. */
  dispose(): void {
    const owner = this.context.recovery?.owner;
    const suspension = owner ? suspensions.get(owner) : undefined;
    if (!owner || !suspension || suspension.channel !== this) return;
    suspensions.delete(owner);
    this.doors.clearTimeout(suspension.watch);
    this.revoke();
  }

  /** Hands this suspended channel's handle to a newer channel: nothing of it is closed. */
  takeOver(): Carried {
    const owner = this.context.recovery!.owner;
    const suspension = suspensions.get(owner);
    if (suspension?.channel === this) {
      suspensions.delete(owner);
      this.doors.clearTimeout(suspension.watch);
    }
    return { outer: this.outer, logical: this.logical, lastReceived: this.lastReceived };
  }

  private revoke(): void {
    if (openChannels.get(this.handle) === this) openChannels.delete(this.handle);
    const owner = this.context.recovery?.owner;
    if (owner) retiredOwners.add(owner);
    this.call({ action: 'close' }).catch(() =>
      this.doors.invoke('peer_close', { handle: this.handle }).catch(() => undefined),
    );
  }

  private dropQueue(): void {
    this.delivery = [];
    this.deliveryText = 0;
  }

  /** Once only: the channel ends with `reason`, revoking its handle. */
  fail(reason: string, closeRaw = true, code = 1008): void {
    if (this.closed) return;
    this.closed = true;
    this.active = false;
    this.stopTimers();
    this.revoke();
    this.dropQueue();
    this.detachRaw();
    if (closeRaw) {
      if (this.context.session.mode === 'lan') (this.raw.close as (code?: number, reason?: string) => void)(1000, reason);
      else this.raw.close();
    }
    this.closure = { code, reason };
    this.dispatchEvent(new ChannelCloseEvent(code, reason));
  }
}

function sleep(doors: SecureChannelDoors, ms: number): Promise<void> {
  return new Promise((resolve) => doors.setTimeout(resolve, ms));
}

function closedWith(raw: SessionChannel): number | null {
  return raw.readyState === CLOSED ? (raw.closure?.code ?? 1006) : null;
}

async function resume(
  suspension: Suspension,
  raw: SessionChannel,
  context: PeerContext,
  origin: string | undefined,
  doors: SecureChannelDoors,
): Promise<SessionChannel> {
  const old = suspension.channel;
  const owner = context.recovery!.owner;
  const gone = (code: string) => {
    old.dispose();
    return failure(code);
  };
  const rawCheck = () => {
    const code = closedWith(raw);
    if (code === null) return;
    // A raw channel lost with a transient code leaves the suspension for a later attempt.
    if (RECOVERABLE_CLOSE_CODES.has(code)) throw failure('peer_transport_failed');
    throw gone('peer_session_unavailable');
  };
  for (;;) {
    if (suspensions.get(owner) !== suspension) throw failure('peer_session_unavailable');
    const current = context.recovery!.current();
    if (!old.recoverable() || !current || channelIdentity(origin, context.role, current) !== old.identity) {
      throw gone('peer_context_invalid');
    }
    rawCheck();
    // The runtime must hold a grant of the session newer than the loss.
    if ((current.localAuthorityAt ?? -Infinity) > suspension.at && current.peerTransportConnected !== false) break;
    await sleep(doors, RECOVERY_WATCH_MS);
  }
  let pending: unknown;
  try {
    pending = await doors.invoke('peer_pending');
  } catch {
    pending = null;
  }
  const current = context.recovery!.current();
  const ready =
    Array.isArray(pending) &&
    pending.some(
      (e: unknown) =>
        isObject(e) && e.handle === old.handle && e.sessionId === old.context.session.id && e.ready === true && e.error === null,
    );
  if (suspensions.get(owner) !== suspension || !old.recoverable() || !current || current.peerTransportConnected === false || !ready) {
    throw gone('peer_session_unavailable');
  }
  rawCheck();
  const carried = old.takeOver();
  return new SecureChannel({
    raw,
    context: { ...context, session: current },
    origin,
    doors,
    handle: old.handle,
    opening: null,
    endpoint: old.endpoint,
    carried,
  });
}

async function begin(raw: SessionChannel, context: PeerContext, origin: string | undefined, doors: SecureChannelDoors): Promise<SessionChannel> {
  const session = context.session;
  const role = context.role;
  const other = role === 'host' ? session.controllerDevice : session.hostDevice;
  let answer: unknown;
  try {
    answer = await doors.invoke('peer_begin', {
      sessionId: session.id,
      hostDeviceId: session.hostDevice!.id,
      controllerDeviceId: session.controllerDevice!.id,
      role,
      mode: session.mode === 'lan' ? 'lan' : 'online',
      peerBinding: session.peerBinding ?? null,
      hostLoginId: session.hostLoginId,
      controllerLoginId: session.controllerLoginId,
      peerName: other?.name ?? '',
      hostMachine: session.hostAccessMode === 'machine',
    });
  } catch (error) {
    throw failure(nativeCode(error));
  }
  const handle = isObject(answer) && typeof answer.handle === 'string' && answer.handle !== '' ? answer.handle : null;
  if (handle === null) throw failure('peer_transport_failed');
  const close = () => doors.invoke('peer_close', { handle }).catch(() => undefined);
  let opening: HandshakeMessage | null;
  let endpoint: RecordEndpoint | null;
  try {
    opening = exchangeOf(answer, role).response;
    if ((role === 'controller') !== (opening?.step === 1)) throw failure('peer_record_invalid');
    try {
      endpoint = validEndpoint(await doors.invoke('peer_record_bridge', { handle }));
    } catch (error) {
      throw failure(nativeCode(error));
    }
    if (endpoint === null) throw failure('peer_transport_failed');
    if (context.authorized && context.authorized() !== true) throw failure('peer_session_unavailable');
    if (raw.readyState === CLOSED) throw failure('peer_transport_failed');
  } catch (error) {
    await close();
    throw error;
  }
  return new SecureChannel({ raw, context, origin, doors, handle, opening, endpoint, carried: null });
}

export class SecureSessionChannel {
  /**
   * Wraps `raw` for the session of `context`; `origin` is the control server's origin
   * (absent in LAN mode). Any failure closes `raw` before the error is passed on.
   */
  static async create(
    raw: SessionChannel,
    context: PeerContext,
    origin?: string,
    doors: Partial<SecureChannelDoors> = {},
  ): Promise<SessionChannel> {
    const d = { ...pageDoors(), ...doors };
    const where = origin ?? context?.origin;
    try {
      const session = context?.session;
      if (
        !session ||
        typeof session.id !== 'string' ||
        typeof session.hostDevice?.id !== 'string' ||
        typeof session.controllerDevice?.id !== 'string' ||
        (context.role !== 'host' && context.role !== 'controller')
      ) {
        throw failure('peer_context_invalid');
      }
      const recovery = context.recovery;
      if (recovery) {
        const suspension = suspensions.get(recovery.owner);
        if (retiredOwners.has(recovery.owner) || !context.authorized || context.authorized() !== true) {
          suspension?.channel.dispose();
          throw failure('peer_session_unavailable');
        }
        if (suspension) return await resume(suspension, raw, context, where, d);
      }
      return await begin(raw, context, where, d);
    } catch (error) {
      raw.close();
      throw error instanceof SessionChannelError ? error : failure(channelCode(error));
    }
  }
}

/** The channel that holds native `handle`, suspended or not. */
function channelOf(handle: string): SecureChannel | undefined {
  return openChannels.get(handle);
}

/**
 * The user typed the other device's code: approves the handle, sends this side's
 * confirmation on its channel, and makes the channel active once both sides confirmed.
 */
export async function approvePeer(handle: string, code: string, doors: Partial<SecureChannelDoors> = {}): Promise<void> {
  const d = { ...pageDoors(), ...doors };
  const record: unknown = await d.invoke('peer_approve', { handle, code });
  const channel = channelOf(handle);
  if (!channel || channel.readyState === CLOSED) throw failure('peer_session_unavailable');
  try {
    channel.sendConfirmation(record as SecureRecord);
  } catch (error) {
    channel.fail(channelCode(error));
    throw error;
  }
  const pending: unknown = await d.invoke('peer_pending');
  if (Array.isArray(pending) && pending.some((e: unknown) => isObject(e) && e.handle === handle && e.ready === true)) {
    channel.becomeActive();
  }
}

/**
 * The user refused the other device: its channel ends with "peer_verification_rejected".
 * A handle no channel of this page holds is closed, so it stops asking.
 */
export async function rejectPeer(handle: string, doors: Partial<SecureChannelDoors> = {}): Promise<void> {
  const channel = channelOf(handle);
  if (channel) return channel.fail('peer_verification_rejected');
  const d = { ...pageDoors(), ...doors };
  await d.invoke('peer_close', { handle }).catch(() => undefined);
}
