// Typings of the stand-in control server (index.mjs, server.mjs, util.mjs, model.mjs).

export type ServerName = 'primary' | 'secondary' | 'web' | 'legacy';
export declare const SERVER_NAMES: readonly ServerName[];

export interface Clock {
  now(): number;
}
export interface MovableClock extends Clock {
  advance(ms: number): number;
  set(ms: number): number;
}
export declare function manualClock(start?: number): MovableClock;
export declare function offsetClock(offset?: number): MovableClock;
export declare function totp(secret: string | Uint8Array, timeMs: number, digits?: number): string;
export declare function base32Encode(bytes: Uint8Array): string;
export declare function base32Decode(text: string): Buffer;

export declare class HttpError extends Error {
  constructor(status: number, error: string, reason?: string, extra?: Record<string, unknown>);
  status: number;
  error: string;
  reason?: string;
  body(): { error: string; reason?: string };
}

export declare const CHALLENGE_MS: number;
export declare const TICKET_MS: number;
export declare const REFRESH_RETRY_MS: number;
export declare const COOLDOWN_MS: number;
export declare const MAIL_MS: number;
export declare const HANDOFF_MS: number;
export declare const PRESENCE_MS: number;
export declare const MAX_FILE_BYTES: number;
/** The file-transport policy class that allows relayed routes. */
export declare const RELAY_POLICY: string;

// --- records as the server sends them -------------------------------------------------------

export interface LoginRecord {
  id: string;
  kind: 'owner' | 'host' | 'guest';
  ownerId: string | null;
  identityId: string | null;
  deviceId: string;
  name: string;
  epoch: number;
  expiresAt: number;
  consent: boolean;
  desktopReady: boolean;
  accessMode?: 'interactive' | 'machine';
  takeoverAt?: number;
}

export interface AuthResult {
  token: string;
  login: LoginRecord;
  refreshToken?: string;
  ownerName?: string;
  identityName?: string;
}

export interface DeviceRef {
  id: string;
  name: string;
  ip?: string;
}

export interface SessionPeerBinding {
  version: 1;
  sessionId: string;
  hostLoginId: string;
  controllerLoginId: string;
  hostDeviceId: string;
  controllerDeviceId: string;
  identityId: string;
  identityEpoch: number;
  hostPublicKey: string;
  controllerPublicKey: string;
}

export interface SessionRecord {
  id: string;
  hostLoginId: string;
  controllerLoginId: string;
  mode: 'managed' | 'quick' | 'lan';
  state: 'pending' | 'active' | 'ended';
  reason: string | null;
  createdAt: number;
  expiresAt: number;
  startedAt: number | null;
  endedAt: number | null;
  hostDevice: DeviceRef;
  controllerDevice: DeviceRef;
  authorizedUntil: number;
  concurrentControllers: number;
  leaseMs: number;
  inputAllowed: boolean;
  hostAccessMode: 'interactive' | 'machine';
  shareId: string | null;
  clipboardAllowed: boolean;
  imageAllowed: boolean;
  fileAllowed: boolean;
  fileTransportPolicy: { version: 1; host: string; controller: string; maxFileBytes: number };
  recoveredFrom: string | null;
  peerTransportConnected: boolean;
  peerBinding?: SessionPeerBinding;
  serviceUpdate?: unknown;
  [field: string]: unknown;
}

export interface SessionStatus {
  id: string;
  state: 'pending' | 'active' | 'ended';
  reason: string | null;
  leaseFailure?: string;
}

export interface ManagedIdentityRecord {
  id: string;
  loginId: string;
  name: string;
  group: string;
  enabled: boolean;
  epoch: number;
  activeDevice: string | null;
  online: boolean;
  ready: boolean;
  username?: string;
  activeConnections: number;
  shared: boolean;
  editable: boolean;
  reauthRequired: boolean;
  connectionPresence: { currentSessionId?: string; otherControllers: { name: string }[] };
  [field: string]: unknown;
}

export interface EmailReceipt {
  challengeId: string;
  expiresAt: number;
  retryAfterSeconds: number;
  delivery: 'queued' | 'sending' | 'processed' | 'expired';
  reused: boolean;
  requestKey: string;
}

// --- what a test reads ----------------------------------------------------------------------

export interface MailEntry {
  to: string;
  /** "register", "sign_in", "host", "step_up", "email_change_old" or "email_change_new". */
  purpose: string;
  code: string;
  challengeId: string;
  requestKey: string;
}

export interface RequestEntry {
  type: 'request';
  server: ServerName;
  method: string;
  path: string;
  origin: string | null;
  bearer: string | null;
  body: unknown;
  at: number;
  /** The request's headers as received, names in lower case. */
  headers: Record<string, string | string[] | undefined>;
  status?: number;
  loginId?: string | null;
  lost?: boolean;
}

export interface FrameEntry {
  type: 'frame';
  socket: 'signaling' | 'files';
  socketId: string;
  loginId: string | null;
  sessionId: string | null;
  direction: 'in' | 'out';
  /** A text frame's text; binary frames carry `binary` (their length) instead. */
  text?: string;
  binary?: number;
  at: number;
}

export interface SocketEventEntry {
  type: 'upgrade' | 'close' | 'error';
  [field: string]: unknown;
}

export type LogEntry = RequestEntry | FrameEntry | SocketEventEntry;

export declare class Journal<T> {
  readonly entries: T[];
  find(test?: (entry: T) => boolean): T[];
  last(test?: (entry: T) => boolean): T | undefined;
  /** Resolves with the first entry (from index `after` on) that passes, now or later. */
  waitFor(test?: (entry: T) => boolean, options?: { after?: number }): Promise<T>;
  clear(): void;
}
export declare class EventLog extends Journal<LogEntry> {
  requests(test?: (entry: RequestEntry) => boolean): RequestEntry[];
  frames(test?: (entry: FrameEntry) => boolean): FrameEntry[];
}
export declare class Mailbox extends Journal<MailEntry> {
  latest(to?: string): MailEntry | undefined;
}

export interface FaultOptions {
  method?: string;
  /** Exact path, a pattern with "*" (one segment) and "**" (any rest), or a RegExp. */
  path: string | RegExp;
  server?: ServerName;
  once?: boolean;
  times?: number;
  /** Holds the request until release(id) or clear. */
  hold?: boolean;
  /** Real milliseconds before the answer. */
  delay?: number;
  /** Answer these instead of applying the request. */
  status?: number;
  body?: unknown;
  /** A non-JSON (text/html) body. */
  raw?: string;
  /** Answer a redirect (302 unless `status` says otherwise) to this Location. */
  redirect?: string;
  /** Apply the request, then drop the connection without an answer. */
  lost?: boolean;
  /** Apply the request, then hold its answer until release(id) or clear. */
  holdAnswer?: boolean;
  /** Milliseconds added to the "date" header. */
  dateSkew?: number;
  /** The content-length header to send, whatever the body's length. */
  contentLength?: number | string;
  /** A chunked body of this many bytes in place of the answer. */
  chunked?: number;
}

export declare class Faults {
  set(fault: FaultOptions): number;
  /** Removes one fault, or all; held requests go on. Answers how many were removed. */
  clear(id?: number): number;
  /** Lets the requests held by a fault go on; answers how many. */
  release(id: number): number;
  heldCount(id?: number): number;
  /** Resolves once the fault holds a request (a held request or a held answer). */
  held(id: number): Promise<void>;
}

export interface SocketFilter {
  kind?: 'signaling' | 'files';
  loginId?: string;
  sessionId?: string;
  authenticated?: boolean;
  open?: boolean;
}

export interface SocketHandle {
  readonly id: string;
  readonly kind: 'signaling' | 'files';
  readonly server: ServerName;
  readonly loginId: string | null;
  readonly sessionId: string | null;
  readonly transportId: string | null;
  readonly authenticated: boolean;
  readonly closed: boolean;
  readonly closeCode: number | null;
  readonly closeReason: string | null;
  /** An object goes as JSON text, a string as text, bytes as a binary frame. */
  send(frame: unknown): boolean;
  close(code?: number, reason?: string): void;
  /** Drops the connection without a closing handshake (the client sees 1006). */
  terminate(): void;
}

export declare class SocketHub {
  list(filter?: SocketFilter): SocketHandle[];
  waitFor(filter?: SocketFilter | ((handle: SocketHandle) => boolean)): Promise<SocketHandle>;
  /** Sends a frame on every open matching socket; answers how many. */
  push(filter: SocketFilter, frame: unknown): number;
}

// --- the model ------------------------------------------------------------------------------

export interface Account {
  id: string;
  email: string;
  username: string | null;
  totpSecret: string | null;
  recoveryCodes: Set<string>;
  organizationId: string | null;
}

export interface Identity {
  id: string;
  accountId: string;
  loginId: string;
  name: string;
  group: string;
  username: string | null;
  password: string;
  enabled: boolean;
  editable: boolean;
  shared: boolean;
  epoch: number;
  reauthRequired: boolean;
  hostKey: string | null;
  [field: string]: unknown;
}

export interface Login extends LoginRecord {
  token: string;
  revoked: { error: string; reason?: string } | null;
  presenceAt: number | null;
  exchange: { enabled: boolean; imageEnabled: boolean; fileEnabled: boolean };
}

export interface UsageBucket {
  sessionId: string;
  day: number;
  route: 'none' | 'direct' | 'wss' | 'turn';
  characters: number;
  clicks: number;
  files: number;
  bytes: number;
  loginId: string;
}

export interface StatusScriptFailure {
  status: number;
  error: string;
  reason?: string;
}

export declare class ControlModel {
  readonly clock: Clock;
  leaseMs: number;
  readonly features: Record<string, unknown>;
  iceServers: unknown[];
  fileIceServers: unknown[] | null;
  readonly logins: Map<string, Login>;
  /** Bearer token to login id. */
  readonly tokens: Map<string, string>;
  /** Current account refresh token to account id. */
  readonly accountRefresh: Map<string, string>;
  /** Used account refresh tokens, kept for a retried rotation. */
  readonly refreshRetries: Map<string, unknown>;
  /** Host refresh token to identity id. */
  readonly hostRefresh: Map<string, string>;
  /** Quick id to its share. */
  readonly shares: Map<string, { id: string; password: string; expiresAt: number; loginId: string }>;
  readonly accounts: Map<string, Account>;
  readonly identities: Map<string, Identity>;
  /** Authenticator set-ups begun and not yet confirmed, by set-up id. */
  readonly mfaSetups: Map<string, { setupId: string; accountId: string; secret: string; expiresAt: number }>;
  readonly sessions: Map<string, SessionRecord & { leaseFailure?: string }>;
  /** Bucket key "sessionId:day:route" to the last totals reported. */
  readonly usage: Map<string, UsageBucket>;
  /** Transport ids reported through "/v2/signaling-interrupted". */
  readonly interrupted: { loginId: string; transportId: string }[];
  now(): number;
  setFeatures(features: Record<string, unknown>): Record<string, unknown>;
  /** Whether the relay reaches both logins of the session: what a record reports unless a test set the field. */
  relayConnected(session: SessionRecord): boolean;
  setIceServers(list: unknown[]): unknown[];

  addAccount(fields: { email: string; username?: string | null; totpSecret?: string | null; recoveryCodes?: string[] }): Account;
  addIdentity(
    accountId: string,
    fields: { name: string; group?: string; username?: string | null; password: string; enabled?: boolean; editable?: boolean; shared?: boolean },
  ): Identity;
  /** Makes the account the administrator of its own organization; answers its id. */
  addOrganization(accountId: string, options?: { requireMfa?: boolean }): string;
  /** An owner login on a device, as after a finished sign-in. */
  loginOwner(accountId: string, device?: { deviceId?: string; name?: string }): AuthResult;
  /** A host login of an identity; earlier host logins of it answer "host_login_replaced". */
  loginHost(identityId: string, device?: { deviceId?: string; name?: string; accessMode?: 'interactive' | 'machine' }): AuthResult;
  /** A simulated machine host: present, ready, access mode "machine", bound to `hostPublicKey`. */
  addMachineHost(
    identityId: string,
    options?: { hostPublicKey?: string; deviceId?: string; name?: string; desktopReady?: boolean; autoReady?: boolean },
  ): AuthResult;
  setHostKey(identityId: string, hostPublicKey: string): void;
  guest(device: { deviceId: string; name: string }): AuthResult;
  updateIdentity(identityId: string, patch: Partial<Identity> & Record<string, unknown>): ManagedIdentityRecord;
  identityRecord(identity: Identity): ManagedIdentityRecord;
  /** Its token then answers 401 with this error and reason. */
  revokeLogin(loginId: string, error?: string, reason?: string): boolean;
  loginRecord(login: Login): LoginRecord;
  setDelivery(requestKey: string, delivery: 'queued' | 'sending' | 'processed'): Omit<EmailReceipt, 'reused'>;
  /** A pending session between two logins, as a share or a managed host would start it. */
  makeSession(options: { host: Login; controller: Login; mode: string; shareId?: string | null; extra?: Record<string, unknown> }): SessionRecord;
  markReady(sessionId: string): SessionRecord;
  endSession(sessionId: string, reason?: string, leaseFailure?: string): SessionRecord;
  updateSession(sessionId: string, patch: Record<string, unknown>): SessionRecord;
  /** The next status reads of the session answer these in turn. */
  scriptStatus(sessionId: string, answers: (SessionStatus | StatusScriptFailure | Record<string, unknown>)[]): void;
  sessionRecord(session: SessionRecord): SessionRecord;
  roleOf(session: SessionRecord, loginId: string): 'host' | 'controller' | null;
}

// --- the server -----------------------------------------------------------------------------

export interface ControlServerOptions {
  /** Primary, secondary, public web, legacy; 0 picks a free port. Default all 0. */
  ports?: [number, number, number, number] | number[] | Partial<Record<ServerName, number>>;
  /** Origins allowed by CORS and at the socket upgrade, e.g. "velto://localhost". */
  pageOrigins?: string[];
  /** The server's time (answers' "date", every expiry); the wall clock when absent. */
  clock?: Clock | (() => number);
  /** `leaseMs` of every new session; default 8000. */
  leaseMs?: number;
  /** Announced beside `endToEnd: 1` in the signaling "authenticated" message. */
  features?: Record<string, unknown>;
  /** The answer of "/v2/sessions/{id}/ice-servers"; default []. */
  iceServers?: unknown[];
  /** The answer for {"purpose": "files"}; `iceServers` when absent. */
  fileIceServers?: unknown[] | null;
}

export interface ControlServer {
  /** "http://127.0.0.1:PORT" of each listener. */
  origins: Record<ServerName, string>;
  model: ControlModel;
  faults: Faults;
  mailbox: Mailbox;
  log: EventLog;
  sockets: SocketHub;
  clock: Clock;
  /** Transport ids reported through "/v2/signaling-interrupted". */
  interrupted: { loginId: string; transportId: string }[];
  close(): Promise<void>;
}

export declare function startControlServer(options?: ControlServerOptions): Promise<ControlServer>;
export { testDevice } from './device.mjs';
export type { TestDevice, DeviceProof, Challenge } from './device.mjs';
