// The LAN session's channel. The native LAN mode carries a session's message texts over
// its own secure TCP channel; this module gives the session runtime a socket of the
// same shape as a relay channel on top of it, and the remote-session client of a LAN
// session. The data path is the native side's loopback "/lan" endpoint when the attach
// answer hands one out, else the `lan_send` command and the "lan-channel" event. The
// LAN keys stay native: the texts seen here are sealed once more by the end-to-end
// channel built on the socket.
//
// Every failure ends in exactly one close event with code 1008 and a reason the rest of
// the front end knows: a recognised LAN code, "lan_connection_failed" or
// "session_revoked".
import { shell, type Unlisten } from '../../lib/shell';
import { localDeviceFingerprint, type HttpMethod, type Login, type Session } from '../online/client';
import {
  ChannelCloseEvent,
  SessionChannelError,
  peerContextMatches,
  type ChannelClosure,
  type HostLeaseRenewal,
  type RemoteSessionClient,
  type SessionChannel,
} from '../online/relay';
import { SecureSessionChannel, type PeerContext, type SecureChannelDoors } from '../session/secureChannel';

export interface LanPermissions {
  input: boolean;
  text: boolean;
  image: boolean;
  file: boolean;
}

export type LanRole = 'host' | 'controller';
export type LanPhase = 'idle' | 'sharing' | 'pending' | 'preparing' | 'active' | 'ended';

export interface LanShareInfo {
  id: string;
  address: string;
  port: number;
  password: string;
  expiresAt: number;
}

export interface LanSnapshot {
  revision?: number;
  peers?: LanSnapshot[];
  role: LanRole | null;
  phase: LanPhase;
  login: Login | null;
  session: Session | null;
  connectionId: string | null;
  share: LanShareInfo | null;
  permissions: LanPermissions;
  leaseMs: number;
  peerName: string | null;
  error: string | null;
  operationId?: string | null;
  requestCode?: string | null;
  requestListener?: { address: string; port: number } | null;
}

export interface NativeChannelEvent {
  connectionId: string;
  sessionId: string;
  kind: 'data' | 'closed';
  wire?: string;
}

export interface LanBridge {
  url: string;
  token: string;
}

export interface AttachedChannel {
  connectionId: string;
  events: { kind: 'data' | 'closed'; wire?: string }[];
  bridge?: LanBridge;
}

// Limits, fixed at every boundary.
export const MAX_LAN_MESSAGE = 2097152;
export const MAX_LAN_EVENTS = 32;
export const MAX_LAN_BYTES = 4194304;
export const WRITABLE_WRITES = 16;
export const WRITABLE_BYTES = 512 * 1024;
export const LAN_REQUEST_MS = 4000;
export const LAN_SEND_MS = 2000;
export const LAN_RETRY_MS = 10;
export const SNAPSHOT_RELAY_MS = 250;
const CLOSED_CODE = 1008;

/** The failure codes a LAN socket closes with; any other reason is replaced. */
export const LAN_FAILURE_CODES: ReadonlySet<string> = new Set([
  'connection_cycle',
  'lan_authentication_failed',
  'lan_connection_closed',
  'lan_connection_timeout',
  'lan_connection_failed',
  'lan_message_invalid',
  'lan_record_too_large',
  'lan_counter_exhausted',
  'lan_pairing_failed',
  'lan_native_unavailable',
  'lan_session_invalid',
  'lan_session_expired',
  'lan_permission_denied',
  'lan_share_expired',
  'lan_queue_full',
  'lan_busy',
  'host_busy',
  'permission_denied',
  'peer_verification_timeout',
  'peer_limit_exceeded',
  'peer_transport_failed',
  'peer_record_invalid',
  'peer_authentication_failed',
  'peer_session_unavailable',
  'peer_verification_rejected',
  'peer_encryption_required',
  'peer_verification_required',
]);

const ANSWER_ERROR = /^(lan_|input_)[a-z_]{1,64}$/;
const BRIDGE_URL = /^http:\/\/127\.0\.0\.1:([1-9][0-9]{0,4})\/lan$/;
const BRIDGE_TOKEN = /^[0-9a-f]{64}$/;

export function recognisedLanCode(reason: unknown): string | null {
  return typeof reason === 'string' && LAN_FAILURE_CODES.has(reason) ? reason : null;
}

/** The bridge as the attach answer must carry it, else null. */
export function validLanBridge(value: unknown): LanBridge | null {
  if (!isObject(value) || typeof value.url !== 'string' || typeof value.token !== 'string') return null;
  const port = BRIDGE_URL.exec(value.url);
  if (!port || Number(port[1]) > 65535 || !BRIDGE_TOKEN.test(value.token)) return null;
  return { url: value.url, token: value.token };
}

/** The code a refused "/lan" answer fails with. */
export function lanAnswerCode(error: unknown): string {
  return typeof error === 'string' && ANSWER_ERROR.test(error) ? error : 'lan_session_expired';
}

/** UTF-8 length of a text, without encoding it. */
export function utf8Length(text: string): number {
  let bytes = text.length;
  for (let i = 0; i < text.length; i += 1) {
    const c = text.charCodeAt(i);
    if (c < 0x80) continue;
    if (c < 0x800) bytes += 1;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      bytes += 2;
      i += 1;
    } else bytes += 2;
  }
  return bytes;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function codeOf(error: unknown): string | null {
  const code = isObject(error) || error instanceof Error ? (error as { code?: unknown }).code : undefined;
  return typeof code === 'string' ? code : typeof error === 'string' ? error : null;
}

// ---------------------------------------------------------------------------------
// Bridge-state subscription: the snapshots that "/lan" polls carry.

type SnapshotHandler = (snapshot: LanSnapshot) => void;
const bridgeStateHandlers = new Set<SnapshotHandler>();

export function subscribeLanBridgeState(handler: SnapshotHandler): Unlisten {
  bridgeStateHandlers.add(handler);
  return () => bridgeStateHandlers.delete(handler);
}

function publishBridgeState(snapshot: LanSnapshot): void {
  for (const handler of [...bridgeStateHandlers]) {
    try {
      handler(snapshot);
    } catch {
      // One broken subscriber must not stop the channel or the others.
    }
  }
}

// ---------------------------------------------------------------------------------
// The socket.

/** The doors a LAN socket reaches the outside through; a test hands in its own. */
export interface LanDoors {
  invoke: <T = unknown>(command: string, args?: Record<string, unknown>) => Promise<T>;
  listen: (event: string, handler: (payload: unknown) => void) => Unlisten;
  fetch: (url: string, init: RequestInit) => Promise<Response>;
  setTimeout: (run: () => void, ms: number) => unknown;
  clearTimeout: (timer: unknown) => void;
  /** Monotonic milliseconds. */
  now: () => number;
}

export const pageLanDoors = (): LanDoors => ({
  invoke: (command, args) => shell().invoke(command, args),
  listen: (event, handler) => shell().listen(event, handler),
  fetch: (url, init) => fetch(url, init),
  setTimeout: (run, ms) => setTimeout(run, ms),
  clearTimeout: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
  now: () => performance.now(),
});

type Queued = { kind: 'data'; wire: string; bytes: number } | { kind: 'closed' };

class LanFailure extends Error {
  constructor(readonly code: string) {
    super(code);
  }
}

export class LocalLanSocket extends EventTarget implements SessionChannel {
  readonly sessionId: string;
  connectionId: string | null = null;
  closure: ChannelClosure | null = null;
  onclose: ((event: ChannelCloseEvent) => void) | null = null;
  /** Never called: every failure is reported as the close event. */
  onerror: ((event: Event) => void) | null = null;
  private readonly doors: LanDoors;
  private handler: ((event: MessageEvent<string>) => void) | null = null;
  private closed = false;
  private bridge: LanBridge | null = null;
  private unlisten: Unlisten | null = null;
  private early: NativeChannelEvent[] = [];
  private earlyBytes = 0;
  private queue: Queued[] = [];
  private queuedBytes = 0;
  private flushing = false;
  private pendingWrites = 0;
  private buffered = 0;
  private chain: Promise<void> = Promise.resolve();
  private readonly running = new Set<AbortController>();
  private writableWaiters: { resolve: () => void; reject: (error: Error) => void }[] = [];
  private lastRelay = -Infinity;

  constructor(sessionId: string, doors: Partial<LanDoors> = {}) {
    super();
    this.sessionId = sessionId;
    this.doors = { ...pageLanDoors(), ...doors };
    this.addEventListener('message', (event) => this.handler?.call(this, event as MessageEvent<string>));
    this.addEventListener('close', (event) => this.onclose?.call(this, event as ChannelCloseEvent));
  }

  get readyState(): number {
    return this.closed ? 3 : 1;
  }

  get bufferedAmount(): number {
    return this.buffered;
  }

  get hasBridge(): boolean {
    return this.bridge !== null;
  }

  get onmessage(): ((event: MessageEvent<string>) => void) | null {
    return this.handler;
  }

  // Texts queued before the handler wait for the current task to end, so whoever sets
  // it can finish setting up first.
  set onmessage(handler: ((event: MessageEvent<string>) => void) | null) {
    this.handler = handler;
    if (handler) this.doors.setTimeout(() => this.flush(), 0);
  }

  /** Connects the socket to the session's native channel; fails with "lan_session_expired". */
  async attach(): Promise<void> {
    try {
      if (this.closed || this.unlisten || this.connectionId) throw new LanFailure('lan_session_expired');
      this.unlisten = this.doors.listen('lan-channel', (payload) => this.onChannelEvent(payload));
      const answer = await this.doors.invoke<unknown>('lan_attach_channel', { sessionId: this.sessionId });
      if (this.closed) throw new LanFailure('lan_session_expired');
      if (
        !isObject(answer) ||
        !Array.isArray(answer.events) ||
        answer.events.length > MAX_LAN_EVENTS ||
        typeof answer.connectionId !== 'string' ||
        answer.connectionId === ''
      ) {
        throw new LanFailure('lan_message_invalid');
      }
      this.connectionId = answer.connectionId;
      if (answer.bridge !== undefined && answer.bridge !== null) {
        const bridge = validLanBridge(answer.bridge);
        if (!bridge) throw new LanFailure('lan_message_invalid');
        this.bridge = bridge;
        this.stopListening();
      }
      for (const event of answer.events as unknown[]) {
        if (!isObject(event)) throw new LanFailure('lan_message_invalid');
        this.deliver(event);
        if (this.closed) throw new LanFailure('lan_session_expired');
      }
      if (!this.bridge) {
        const early = this.early.filter((e) => e.connectionId === this.connectionId);
        this.early = [];
        this.earlyBytes = 0;
        for (const event of early) {
          this.deliver(event);
          if (this.closed) throw new LanFailure('lan_session_expired');
        }
      }
      this.early = [];
      if (this.bridge) void this.pollLoop();
    } catch (error) {
      if (!this.closed) this.close(CLOSED_CODE, recognisedLanCode(codeOf(error)) ?? 'lan_session_expired');
      throw new SessionChannelError('lan_session_expired');
    }
  }

  send(text: string): void {
    if (this.closed || this.connectionId === null || typeof text !== 'string') throw new SessionChannelError('lan_session_expired');
    const bytes = utf8Length(text);
    if (bytes > MAX_LAN_MESSAGE || this.pendingWrites >= MAX_LAN_EVENTS || this.buffered + bytes > MAX_LAN_BYTES) {
      this.close(CLOSED_CODE, 'lan_queue_full');
      throw new SessionChannelError('lan_queue_full');
    }
    this.buffered += bytes;
    this.pendingWrites += 1;
    const connection = this.connectionId;
    this.chain = this.chain
      .then(() => this.write(text, connection))
      .finally(() => {
        this.pendingWrites = Math.max(0, this.pendingWrites - 1);
        this.buffered = Math.max(0, this.buffered - bytes);
        this.wakeWritable();
      });
  }

  /** Resolves once fewer than 16 writes are pending and at most 512 KiB are buffered. */
  waitWritable(): Promise<void> {
    if (this.closed) return Promise.reject(new SessionChannelError('lan_session_expired'));
    if (this.writable()) return Promise.resolve();
    return new Promise((resolve, reject) => this.writableWaiters.push({ resolve, reject }));
  }

  async renewHostLease(value: HostLeaseRenewal): Promise<boolean> {
    if (!this.bridge) return false;
    const body: Record<string, unknown> = { action: 'renew', inputAllowed: value.inputAllowed, leaseMs: value.leaseMs };
    if (value.displayId !== undefined) body.displayId = value.displayId;
    // The endpoint reads the generation as text.
    if (value.streamGeneration !== undefined) body.streamGeneration = String(value.streamGeneration);
    await this.post(body, LAN_REQUEST_MS);
    return true;
  }

  async openHostInputBridge(requestId?: string): Promise<{ url: string; token: string }> {
    let answer: unknown;
    if (this.bridge) {
      answer = await this.post(requestId === undefined ? { action: 'input_bridge' } : { action: 'input_bridge', requestId }, LAN_REQUEST_MS);
    } else {
      answer = await this.doors.invoke('open_host_input_bridge', requestId === undefined ? { sessionId: this.sessionId } : { sessionId: this.sessionId, requestId });
    }
    if (!isObject(answer) || typeof answer.url !== 'string' || typeof answer.token !== 'string') throw new SessionChannelError('input_session_expired');
    return { url: answer.url, token: answer.token };
  }

  /** Closes once: tells the native side to stop the connection, then ends the socket. */
  close(_code?: number, reason?: string): void {
    if (this.closed) return;
    const kept = recognisedLanCode(reason);
    if (this.bridge) {
      void this.post(kept ? { action: 'stop', reason: kept } : { action: 'stop' }, LAN_REQUEST_MS, true).catch(() => undefined);
      this.fail(kept ?? 'session_revoked');
      return;
    }
    const connectionId = this.connectionId;
    this.fail(kept ?? 'session_revoked');
    if (connectionId !== null) {
      void this.doors.invoke('lan_stop', kept ? { connectionId, reason: kept } : { connectionId }).catch(() => undefined);
    }
  }

  // ---- inside --------------------------------------------------------------------

  private fail(reason: string): void {
    if (this.closed) return;
    this.closed = true;
    for (const controller of [...this.running]) controller.abort();
    this.running.clear();
    this.stopListening();
    this.queue = [];
    this.queuedBytes = 0;
    this.early = [];
    this.earlyBytes = 0;
    for (const waiter of this.writableWaiters.splice(0)) waiter.reject(new SessionChannelError('lan_session_expired'));
    this.closure = { code: CLOSED_CODE, reason };
    this.dispatchEvent(new ChannelCloseEvent(CLOSED_CODE, reason));
  }

  private stopListening(): void {
    const unlisten = this.unlisten;
    this.unlisten = null;
    unlisten?.();
  }

  private writable(): boolean {
    return this.pendingWrites < WRITABLE_WRITES && this.buffered <= WRITABLE_BYTES;
  }

  private wakeWritable(): void {
    if (this.closed || !this.writable()) return;
    for (const waiter of this.writableWaiters.splice(0)) waiter.resolve();
  }

  private onChannelEvent(payload: unknown): void {
    if (this.closed || this.bridge || !isObject(payload) || payload.sessionId !== this.sessionId) return;
    if (typeof payload.connectionId !== 'string') return;
    const event = payload as unknown as NativeChannelEvent;
    if (this.connectionId === null) {
      this.early.push(event);
      this.earlyBytes += typeof event.wire === 'string' ? utf8Length(event.wire) : 0;
      if (this.early.length > MAX_LAN_EVENTS || this.earlyBytes > MAX_LAN_BYTES) this.close(CLOSED_CODE, 'lan_queue_full');
      return;
    }
    if (event.connectionId !== this.connectionId) return;
    this.deliver(event);
  }

  private deliver(event: Record<string, unknown> | NativeChannelEvent): void {
    if (this.closed) return;
    const e = event as Record<string, unknown>;
    let item: Queued;
    if (e.kind === 'data') {
      if (typeof e.wire !== 'string' || e.wire === '') return this.close(CLOSED_CODE, 'lan_message_invalid');
      const bytes = utf8Length(e.wire);
      if (bytes > MAX_LAN_MESSAGE) return this.close(CLOSED_CODE, 'lan_message_invalid');
      item = { kind: 'data', wire: e.wire, bytes };
    } else if (e.kind === 'closed') {
      item = { kind: 'closed' };
    } else {
      return this.close(CLOSED_CODE, 'lan_message_invalid');
    }
    const bytes = item.kind === 'data' ? item.bytes : 0;
    if (this.queue.length >= MAX_LAN_EVENTS || this.queuedBytes + bytes > MAX_LAN_BYTES) return this.close(CLOSED_CODE, 'lan_queue_full');
    this.queue.push(item);
    this.queuedBytes += bytes;
    this.flush();
  }

  private flush(): void {
    if (this.flushing) return;
    this.flushing = true;
    try {
      while (this.handler && !this.closed && this.queue.length > 0) {
        const item = this.queue.shift()!;
        if (item.kind === 'closed') {
          this.close(CLOSED_CODE, 'lan_connection_closed');
          return;
        }
        this.queuedBytes -= item.bytes;
        this.dispatchEvent(new MessageEvent('message', { data: item.wire }));
      }
    } finally {
      this.flushing = false;
    }
  }

  private async pollLoop(): Promise<void> {
    while (!this.closed) {
      let answer: unknown;
      try {
        answer = await this.post({ action: 'poll' }, LAN_REQUEST_MS);
      } catch (error) {
        if (!this.closed) this.close(CLOSED_CODE, recognisedLanCode(codeOf(error)) ?? 'lan_connection_failed');
        return;
      }
      if (this.closed) return;
      const events = isObject(answer) ? answer.events : undefined;
      if (!Array.isArray(events) || events.length > MAX_LAN_EVENTS) return this.close(CLOSED_CODE, 'lan_message_invalid');
      const snapshot = isObject(answer) ? answer.snapshot : undefined;
      if (!this.snapshotOfMine(snapshot)) return this.close(CLOSED_CODE, 'lan_session_expired');
      const now = this.doors.now();
      if (snapshot.phase !== 'active' || now - this.lastRelay >= SNAPSHOT_RELAY_MS) {
        this.lastRelay = now;
        publishBridgeState(snapshot);
        if (this.closed) return;
      }
      for (const event of events as unknown[]) {
        if (!isObject(event) || event.connectionId !== this.connectionId || event.sessionId !== this.sessionId) {
          return this.close(CLOSED_CODE, 'lan_session_expired');
        }
        this.deliver(event);
        if (this.closed) return;
      }
    }
  }

  private snapshotOfMine(snapshot: unknown): snapshot is LanSnapshot {
    if (!isObject(snapshot) || snapshot.connectionId !== this.connectionId) return false;
    const session = snapshot.session;
    return isObject(session) && session.id === this.sessionId && session.mode === 'lan';
  }

  private async write(text: string, connection: string): Promise<void> {
    if (this.closed || this.connectionId !== connection) return;
    const deadline = this.doors.now() + LAN_SEND_MS;
    for (;;) {
      try {
        if (this.bridge) await this.post({ action: 'send', wireString: text }, deadline - this.doors.now());
        else await this.doors.invoke('lan_send', { connectionId: connection, wireString: text });
        return;
      } catch (error) {
        if (this.closed) return;
        const code = codeOf(error);
        // Only a definite refusal before the native side took the record is retried: an
        // ambiguous failure must never send a record twice.
        if (code === 'lan_queue_full' && this.doors.now() + LAN_RETRY_MS < deadline) {
          await new Promise<void>((resolve) => this.doors.setTimeout(resolve, LAN_RETRY_MS));
          if (this.closed || this.connectionId !== connection) return;
          if (this.doors.now() < deadline) continue;
        }
        this.close(CLOSED_CODE, recognisedLanCode(code) ?? 'lan_connection_failed');
        return;
      }
    }
  }

  /** One "/lan" request within `budget` milliseconds (never over 4000, never under 1). */
  private async post(body: Record<string, unknown>, budget: number, stop = false): Promise<unknown> {
    const bridge = this.bridge;
    if (!bridge || (this.closed && !stop)) throw new LanFailure('lan_session_expired');
    const controller = new AbortController();
    let timedOut = false;
    const timer = this.doors.setTimeout(
      () => {
        timedOut = true;
        controller.abort();
      },
      Math.max(1, Math.min(LAN_REQUEST_MS, Math.floor(budget))),
    );
    if (!stop) this.running.add(controller);
    try {
      let response: Response;
      try {
        response = await this.doors.fetch(bridge.url, {
          method: 'POST',
          headers: { 'content-type': 'application/json', authorization: `Bearer ${bridge.token}` },
          body: JSON.stringify(body),
          credentials: 'omit',
          cache: 'no-store',
          redirect: 'error',
          signal: controller.signal,
        });
      } catch {
        throw new LanFailure(timedOut ? 'lan_connection_timeout' : 'lan_connection_failed');
      }
      let answer: unknown = null;
      try {
        const text = await response.text();
        answer = text === '' ? null : JSON.parse(text);
      } catch {
        if (timedOut) throw new LanFailure('lan_connection_timeout');
        if (response.ok) throw new LanFailure('lan_message_invalid');
      }
      if (!response.ok) throw new LanFailure(lanAnswerCode(isObject(answer) ? answer.error : undefined));
      return answer;
    } finally {
      this.doors.clearTimeout(timer);
      this.running.delete(controller);
    }
  }
}

// ---------------------------------------------------------------------------------
// The remote-session client of a LAN session.

export interface LocalLanClientOptions {
  doors?: Partial<LanDoors>;
  /** The secure channel's doors (tests). */
  secureDoors?: Partial<SecureChannelDoors>;
  /** This device's key fingerprint; the page's by default. */
  fingerprint?: () => Promise<string>;
}

export class LocalLanClient implements RemoteSessionClient {
  readonly mode = 'lan' as const;
  readonly sessionId: string | null;
  socket: LocalLanSocket | null = null;
  private readonly doors: LanDoors;
  private readonly options: LocalLanClientOptions;

  constructor(sessionId: string | null, options: LocalLanClientOptions = {}) {
    this.sessionId = sessionId;
    this.options = options;
    this.doors = { ...pageLanDoors(), ...options.doors };
  }

  async request<T = unknown>(path: string, method: HttpMethod = 'GET'): Promise<T> {
    if (this.sessionId !== null && method === 'POST' && path === `/v2/sessions/${this.sessionId}/ready`) {
      return this.doors.invoke<T>('lan_ready', { sessionId: this.sessionId });
    }
    throw new SessionChannelError('lan_request_unavailable');
  }

  async openChannel(_sessionId?: string, context?: PeerContext): Promise<SessionChannel> {
    if (this.sessionId === null) throw new SessionChannelError('lan_session_expired');
    const fingerprint = await (this.options.fingerprint ?? localDeviceFingerprint)();
    if (!peerContextMatches(this.sessionId, context, fingerprint)) throw new SessionChannelError('peer_context_invalid');
    const socket = new LocalLanSocket(this.sessionId, this.doors);
    this.socket = socket;
    await socket.attach();
    return SecureSessionChannel.create(socket, context!, undefined, this.options.secureDoors);
  }

  async renewHostLease(value: HostLeaseRenewal): Promise<boolean> {
    return this.socket ? this.socket.renewHostLease(value) : false;
  }

  async openHostInputBridge(requestId?: string): Promise<{ url: string; token: string }> {
    if (!this.socket) throw new SessionChannelError('input_session_expired');
    return this.socket.openHostInputBridge(requestId);
  }
}
