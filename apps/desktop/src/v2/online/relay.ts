// The control server's WebSocket relay. One signaling socket per client carries any
// number of sessions at once, each on its own ordered channel; the files socket is a
// separate socket per session and call.
//
// The relay only ever carries what the end-to-end channel already sealed: a raw relay
// channel goes to `SecureSessionChannel.create` and nowhere else.
import { ApiError, type HttpMethod, type Session } from './client';
import { SecureSessionChannel, peerEndpoint, type PeerContext, type SecureCodec } from '../session/secureChannel';

/** Incoming signaling frames longer than this are malformed. */
export const MAX_RELAY_FRAME = 2097152;
/** Undelivered texts one channel keeps, and their summed length. */
export const MAX_QUEUED_MESSAGES = 32;
export const MAX_QUEUED_CHARACTERS = 4194304;
/** Sequence counters kept for sessions that have no channel any more. */
export const MAX_COUNTERS = 256;
/** A socket with no channel is kept this long, so a session that reconnects at once reuses it. */
export const RELAY_IDLE_MS = 10000;

const OPEN = 1;
const CLOSED = 3;
const TRANSPORT_ID = /^[0-9a-f-]{36}$/;

/**
 * A local failure of a channel or of opening one; its message is the code, as for
 * `ApiError`, so callers read both alike.
 */
export class SessionChannelError extends Error {
  readonly code: string;
  constructor(code: string) {
    super(code);
    this.name = 'SessionChannelError';
    this.code = code;
  }
}

export interface ChannelClosure {
  code: number;
  reason: string;
}

/** The "close" event of a session channel. */
export class ChannelCloseEvent extends Event {
  readonly code: number;
  readonly reason: string;
  readonly wasClean: boolean;
  constructor(code: number, reason: string) {
    super('close');
    this.code = code;
    this.reason = reason;
    this.wasClean = code === 1000;
  }
}

/**
 * What every session transport offers a session: the relay channel here, the LAN socket
 * and the end-to-end channel built on either. "message" events carry one text each.
 */
export interface SessionChannel extends EventTarget {
  /** 0 connecting, 1 open, 2 closing, 3 closed. */
  readonly readyState: number;
  readonly bufferedAmount: number;
  send(text: string): void;
  close(): void;
  onmessage: ((event: MessageEvent<string>) => void) | null;
  onclose: ((event: ChannelCloseEvent) => void) | null;
  onerror: ((event: Event) => void) | null;
  interrupt?(): void;
  /** Set once the channel has closed. */
  readonly closure?: ChannelClosure | null;
  readonly sequenceBase?: number;
  readonly secureCodec?: SecureCodec;
  readonly fileCodec?: SecureCodec;
  readonly textClipboard?: { read: () => Promise<string | null>; write: (text: string) => Promise<void> };
  waitWritable?(): Promise<void>;
}

export interface HostLeaseRenewal {
  inputAllowed: boolean;
  leaseMs: number;
  displayId?: string;
  streamGeneration?: number;
}

/** What a session runtime needs of its connection to the other side, online or on the LAN. */
export interface RemoteSessionClient {
  request<T = unknown>(path: string, method?: HttpMethod, body?: unknown): Promise<T>;
  openChannel(sessionId?: string, context?: PeerContext): Promise<SessionChannel>;
  openFileChannel?(sessionId: string): Promise<WebSocket>;
  renewHostLease?(value: HostLeaseRenewal): Promise<boolean>;
  openHostInputBridge?(requestId?: string): Promise<{ url: string; token: string }>;
  mode?: 'online' | 'lan';
}

/** Opens a WebSocket; a test hands in another implementation of the page's one. */
export type WebSocketDoor = (url: string) => WebSocket;

export const pageWebSocket: WebSocketDoor = (url) => new WebSocket(url);

/** The URL of a socket `path` under an HTTP(S) origin: "wss:" for HTTPS, "ws:" otherwise. */
export function socketUrl(base: string, path: string): string {
  const url = new URL(path, base);
  url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
  return url.href;
}

function authenticateFrame(ticket: string): string {
  return JSON.stringify({ type: 'authenticate', ticket });
}

export interface RelayTimers {
  setTimeout: (run: () => void, ms: number) => unknown;
  clearTimeout: (timer: unknown) => void;
}

/** The page's timers, looked up at each call. */
export const pageTimers: RelayTimers = {
  setTimeout: (run, ms) => setTimeout(run, ms),
  clearTimeout: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
};

export interface RelayOptions {
  /** Run once when the relay has finished. */
  onGone?: () => void;
  /** Reports the transport id of a socket lost while sessions were attached. */
  onInterrupted?: (transportId: string) => void;
  webSocket?: WebSocketDoor;
  timers?: RelayTimers;
}

/** The signaling socket of one client and the session channels on it. */
export class SharedSessionRelay {
  readonly socket: WebSocket;
  /** Session id to its live channel. */
  readonly channels = new Map<string, RelaySessionChannel>();
  /** Session id to the highest sequence sent for it on this socket; outlives channels. */
  readonly counters = new Map<string, number>();
  private authenticatedText: string | null = null;
  private transport: string | null = null;
  private finished = false;
  readonly timers: RelayTimers;
  private idleTimer: unknown;
  private readonly onGone: () => void;
  private readonly onInterrupted: (transportId: string) => void;

  constructor(base: string, ticket: string, options: RelayOptions = {}) {
    this.onGone = options.onGone ?? (() => {});
    this.onInterrupted = options.onInterrupted ?? (() => {});
    this.timers = options.timers ?? pageTimers;
    this.socket = (options.webSocket ?? pageWebSocket)(socketUrl(base, '/v2/signaling'));
    this.socket.binaryType = 'arraybuffer';
    this.socket.addEventListener('open', () => {
      if (!this.closed) this.socket.send(authenticateFrame(ticket));
    });
    this.socket.addEventListener('message', (event) => this.receive((event as MessageEvent).data));
    this.socket.addEventListener('close', (event) => {
      const { code, reason } = event as CloseEvent;
      this.finish(code, reason);
    });
    // An error is always followed by a close event, which carries the real status.
  }

  /** The text of the server's "authenticated" message, once received. */
  get authenticated(): string | null {
    return this.authenticatedText;
  }

  /** The socket's transport id when the server gave a well-formed one. */
  get transportId(): string | null {
    return this.transport;
  }

  /** Final: the socket is gone and every channel on it has ended. */
  get closed(): boolean {
    return this.finished;
  }

  get readyState(): number {
    return this.closed ? CLOSED : this.socket.readyState;
  }

  get bufferedAmount(): number {
    return this.socket.bufferedAmount;
  }

  /** A new channel for a session that has none on this socket. */
  attach(sessionId: string): RelaySessionChannel {
    if (this.closed || this.channels.has(sessionId)) throw new SessionChannelError('session_channel_unavailable');
    this.stopIdleTimer();
    const channel = new RelaySessionChannel(this, sessionId, this.counters.get(sessionId) ?? 0);
    this.channels.set(sessionId, channel);
    if (this.authenticated !== null) channel.receive(this.authenticated);
    return channel;
  }

  /** Sends one envelope of a session; its sequence must rise above every one sent for it here. */
  send(sessionId: string, text: string): void {
    let envelope: unknown;
    try {
      envelope = JSON.parse(text);
    } catch {
      throw new SessionChannelError('session_channel_invalid');
    }
    const counter = this.counters.get(sessionId) ?? 0;
    const fields = typeof envelope === 'object' && envelope !== null ? (envelope as Record<string, unknown>) : null;
    if (
      this.closed ||
      this.socket.readyState !== OPEN ||
      fields === null ||
      fields.sessionId !== sessionId ||
      !Number.isSafeInteger(fields.sequence) ||
      (fields.sequence as number) <= counter
    ) {
      throw new SessionChannelError('session_channel_invalid');
    }
    this.counters.set(sessionId, fields.sequence as number);
    this.socket.send(text);
  }

  detach(sessionId: string, channel: RelaySessionChannel): void {
    if (this.channels.get(sessionId) !== channel) return;
    this.channels.delete(sessionId);
    if (this.counters.size > MAX_COUNTERS) {
      // Only a session without a channel may lose its counter: a live session that lost
      // it would start again at sequence 0 when it next attaches on this socket.
      for (const id of this.counters.keys()) {
        if (id !== sessionId && !this.channels.has(id)) {
          this.counters.delete(id);
          break;
        }
      }
    }
    if (this.channels.size === 0 && !this.closed) {
      this.stopIdleTimer();
      this.idleTimer = this.timers.setTimeout(() => {
        this.idleTimer = undefined;
        this.closeSocket(1000, '');
        this.finish(1000, '');
      }, RELAY_IDLE_MS);
    }
  }

  private receive(data: unknown): void {
    if (this.closed) return;
    if (typeof data !== 'string' || data.length > MAX_RELAY_FRAME) return this.malformed();
    let value: unknown;
    try {
      value = JSON.parse(data);
    } catch {
      return this.malformed();
    }
    if (value === null || value === undefined) return this.malformed();
    const fields = value as Record<string, unknown>;
    if (fields.type === 'authenticated') {
      this.transport = typeof fields.transportId === 'string' && TRANSPORT_ID.test(fields.transportId) ? fields.transportId : null;
      this.authenticatedText = data;
      for (const channel of [...this.channels.values()]) channel.receive(data);
      return;
    }
    if (typeof fields.sessionId === 'string') this.channels.get(fields.sessionId)?.receive(data);
  }

  // The server broke the protocol: the socket goes, and with it every session on it. The
  // channels end at once with 1008 "malformed_message", whatever close status the server
  // answers with, and nothing that arrives after the fault is delivered.
  private malformed(): void {
    this.closeSocket(1008, 'malformed_message');
    this.finish(1008, 'malformed_message');
  }

  private closeSocket(code: number, reason: string): void {
    try {
      this.socket.close(code, reason);
    } catch {
      // A page may close only with 1000 or 3000..4999; the channels still end with `code`.
      this.socket.close(1000, reason);
    }
  }

  private stopIdleTimer(): void {
    if (this.idleTimer !== undefined) this.timers.clearTimeout(this.idleTimer);
    this.idleTimer = undefined;
  }

  private finish(code: number, reason: string): void {
    if (this.finished) return;
    this.finished = true;
    this.stopIdleTimer();
    if (this.transportId !== null && this.channels.size > 0) this.onInterrupted(this.transportId);
    this.onGone();
    const channels = [...this.channels.values()];
    this.channels.clear();
    for (const channel of channels) channel.end(code, reason);
  }
}

/** The channel of one session on the shared signaling socket. */
export class RelaySessionChannel extends EventTarget implements SessionChannel {
  readonly relay: SharedSessionRelay;
  readonly sessionId: string;
  /** The session's counter when this channel was attached: its first send must be above it. */
  readonly sequenceBase: number;
  closure: ChannelClosure | null = null;
  onclose: ((event: ChannelCloseEvent) => void) | null = null;
  /** Never called: a relay channel reports every failure as a close. */
  onerror: ((event: Event) => void) | null = null;
  private handler: ((event: MessageEvent<string>) => void) | null = null;
  private queue: string[] = [];
  private queued = 0;
  private ended = false;
  private flushing = false;

  constructor(relay: SharedSessionRelay, sessionId: string, sequenceBase: number) {
    super();
    this.relay = relay;
    this.sessionId = sessionId;
    this.sequenceBase = sequenceBase;
    // The handler slots come first among the listeners, as a socket's do.
    this.addEventListener('message', (event) => this.handler?.call(this, event as MessageEvent<string>));
    this.addEventListener('close', (event) => this.onclose?.call(this, event as ChannelCloseEvent));
  }

  get onmessage(): ((event: MessageEvent<string>) => void) | null {
    return this.handler;
  }

  // Texts that came before the handler wait for the current task to end, so that whoever
  // sets it can finish setting up first; they are then delivered in arrival order.
  set onmessage(handler: ((event: MessageEvent<string>) => void) | null) {
    this.handler = handler;
    if (handler) this.relay.timers.setTimeout(() => this.flush(), 0);
  }

  get readyState(): number {
    return this.ended ? CLOSED : this.relay.readyState;
  }

  /** The shared socket's: every session waits for the data of all of them. */
  get bufferedAmount(): number {
    return this.relay.bufferedAmount;
  }

  send(text: string): void {
    if (this.ended || typeof text !== 'string') throw new SessionChannelError('session_channel_closed');
    this.relay.send(this.sessionId, text);
  }

  close(): void {
    this.relay.detach(this.sessionId, this);
    this.end(1000, '');
  }

  /** A text from the relay for this session. */
  receive(text: string): void {
    if (this.ended) return;
    if (this.queue.length >= MAX_QUEUED_MESSAGES || this.queued + text.length > MAX_QUEUED_CHARACTERS) {
      this.close();
      return;
    }
    this.queue.push(text);
    this.queued += text.length;
    this.flush();
  }

  /** Ends the channel once with a close event of this code and reason. */
  end(code: number, reason: string): void {
    if (this.ended) return;
    this.ended = true;
    this.closure = { code, reason };
    this.queue = [];
    this.queued = 0;
    this.dispatchEvent(new ChannelCloseEvent(code, reason));
  }

  private flush(): void {
    if (this.flushing) return;
    this.flushing = true;
    try {
      while (this.handler && !this.ended && this.queue.length > 0) {
        const text = this.queue.shift()!;
        this.queued -= text.length;
        this.dispatchEvent(new MessageEvent('message', { data: text }));
      }
    } finally {
      this.flushing = false;
    }
  }
}

/** The context names this session, and this device as the one its role holds in it. */
export function peerContextMatches(sessionId: unknown, context: PeerContext | undefined, fingerprint: string): boolean {
  const session: Partial<Session> | undefined = context?.session;
  if (!context || !session || typeof sessionId !== 'string' || session.id !== sessionId) return false;
  const device = context.role === 'host' ? session.hostDevice : context.role === 'controller' ? session.controllerDevice : undefined;
  const expected = peerEndpoint(device?.id);
  return expected !== null && expected !== '' && expected === peerEndpoint(fingerprint);
}

/** What the relays need of their client. */
export interface RelayClient {
  readonly base: string;
  request<T = unknown>(path: string, method?: HttpMethod, body?: unknown): Promise<T>;
  /** This device's id at the server. */
  fingerprint(): Promise<string>;
  webSocket?: WebSocketDoor;
}

function ticketOf(answer: unknown): string {
  const ticket = typeof answer === 'object' && answer !== null ? (answer as { ticket?: unknown }).ticket : undefined;
  if (typeof ticket !== 'string' || ticket === '') throw new ApiError('server_error');
  return ticket;
}

/**
 * The relay state of one client: its one signaling relay, opened on demand and shared
 * by every session, and the files sockets it opens.
 */
export class SessionRelays {
  private pending: Promise<SharedSessionRelay> | undefined;

  constructor(private readonly client: RelayClient) {}

  /** The relay in use, or the one being opened; concurrent callers share one ticket. */
  relay(): Promise<SharedSessionRelay> {
    if (this.pending) return this.pending;
    const pending: Promise<SharedSessionRelay> = this.client.request('/v2/signaling-ticket', 'POST', {}).then(
      (answer) =>
        new SharedSessionRelay(this.client.base, ticketOf(answer), {
          webSocket: this.client.webSocket,
          onGone: () => {
            if (this.pending === pending) this.pending = undefined;
          },
          onInterrupted: (transportId) => {
            this.client.request('/v2/signaling-interrupted', 'POST', { transportId }).catch(() => {});
          },
        }),
    );
    this.pending = pending;
    pending.catch(() => {
      if (this.pending === pending) this.pending = undefined;
    });
    return pending;
  }

  /** The sealed channel of one session on the shared relay. */
  async openChannel(sessionId?: string, context?: PeerContext): Promise<SessionChannel> {
    const fingerprint = await this.client.fingerprint();
    if (!peerContextMatches(sessionId, context, fingerprint)) throw new SessionChannelError('peer_context_invalid');
    const relay = await this.relay();
    const raw = relay.attach(sessionId!);
    try {
      return await SecureSessionChannel.create(raw, context!, this.client.base);
    } catch (error) {
      raw.close();
      throw error;
    }
  }

  /** A new files socket of the session, sending its authenticate frame once open. */
  async openFileChannel(sessionId: string): Promise<WebSocket> {
    const answer = await this.client.request(`/v2/sessions/${encodeURIComponent(sessionId)}/file-ticket`, 'POST', {});
    const ticket = ticketOf(answer);
    const socket = (this.client.webSocket ?? pageWebSocket)(socketUrl(this.client.base, '/v2/files'));
    socket.addEventListener('open', () => socket.send(authenticateFrame(ticket)), { once: true });
    return socket;
  }
}
