// The control-server client: one class, `IdentityClient`, bound to one service origin
// and optionally one bearer token, plus the protocol's record types and the small
// pure helpers that several screens share.
//
// Every failure the client reports is an `ApiError` whose message is its snake_case
// code. Requests are never retried here: each caller owns its own retry policy.
import { isFileTransportPolicy, type FileTransportPolicy, type ServiceUpdatePhase, type UpdateCapability, type UpdateRelease } from '@velto/shared-types';
import { DEFAULT_SERVER, LEGACY_SERVER, VELTO_SERVERS } from './servers';
import { SessionRelays, type SessionChannel, type WebSocketDoor } from './relay';
import type { PeerContext } from '../session/secureChannel';
import { inShell, shell, shellErrorOf } from '../../lib/shell';

export class ApiError extends Error {
  readonly code: string;
  constructor(code: string) {
    super(code);
    this.name = 'ApiError';
    this.code = code;
  }
}

// ---------------------------------------------------------------------------------
// Records of the protocol. Times are Unix milliseconds of the server unless a field
// says otherwise.

export type LoginKind = 'owner' | 'host' | 'guest';
export type AccessMode = 'interactive' | 'machine';

export interface Login {
  id: string;
  kind: LoginKind;
  ownerId: string | null;
  identityId: string | null;
  deviceId: string;
  name: string;
  epoch: number;
  expiresAt: number;
  consent: boolean;
  desktopReady: boolean;
  accessMode?: AccessMode;
  /** Server time at which a pending move of the account to another device completes. */
  takeoverAt?: number;
}

export interface AuthResult {
  token: string;
  login: Login;
  refreshToken?: string;
  ownerName?: string;
  identityName?: string;
}

export interface LoginFlow {
  flowId: string;
  flowSecret: string;
  step: 'mfa' | 'handoff';
  expiresAt: number;
  /** Server time at which a handoff may complete. */
  deadline?: number;
  activeConnections: number;
}

/** An answer with a `token` field is an `AuthResult`. */
export type LoginOutcome = AuthResult | LoginFlow;

export function isAuthResult(outcome: LoginOutcome): outcome is AuthResult {
  return typeof outcome === 'object' && outcome !== null && Object.hasOwn(outcome, 'token');
}

export type EmailDelivery = 'queued' | 'sending' | 'processed' | 'expired';

export interface EmailReceipt {
  challengeId: string;
  expiresAt: number;
  retryAfterSeconds: number;
  delivery?: EmailDelivery;
  /** An earlier request continues and no new code was made. */
  reused?: boolean;
  requestKey?: string;
}

export interface SessionDevice {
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

export type SessionMode = 'managed' | 'quick' | 'lan';
export type SessionState = 'pending' | 'active' | 'ended';

export interface Session {
  id: string;
  hostLoginId: string;
  controllerLoginId: string;
  mode: SessionMode;
  state: SessionState;
  reason: string | null;
  createdAt: number;
  expiresAt: number;
  startedAt?: number | null;
  endedAt?: number | null;
  hostDevice?: SessionDevice;
  controllerDevice?: SessionDevice;
  lanAccess?: 'password' | 'request';
  authorizedUntil?: number;
  concurrentControllers?: number;
  leaseMs?: number;
  inputAllowed?: boolean;
  hostAccessMode?: AccessMode;
  shareId?: string | null;
  clipboardAllowed?: boolean;
  imageAllowed?: boolean;
  fileAllowed?: boolean;
  fileTransportPolicy?: FileTransportPolicy;
  /** Id of the session that this one replaces. */
  recoveredFrom?: string;
  serviceUpdate?: UpdateCapability;
  peerBinding?: SessionPeerBinding;
  peerTransportConnected?: boolean;
  // Local fields, written by lease reception; never part of the server's record.
  /** Monotonic time at which the request that delivered this record started. */
  localAuthorityAt?: number;
  /** Monotonic deadline of the lease. */
  localLeaseDeadline?: number;
}

export interface SessionStatus {
  id: string;
  state: SessionState;
  reason: string | null;
  leaseFailure?: string;
}

export interface DeviceUpdate {
  id: string;
  phase: ServiceUpdatePhase;
  release?: UpdateRelease;
  error?: string;
  expiresAt?: number;
  canCancel: boolean;
}

export interface ConnectionPresence {
  currentSessionId?: string;
  otherControllers: { name: string }[];
}

export interface ManagedIdentity {
  id: string;
  loginId: string;
  name: string;
  group?: string;
  enabled: boolean;
  epoch: number;
  activeDevice: string | null;
  online: boolean;
  ready: boolean;
  username?: string;
  activeConnections?: number;
  /** Shared into an organization pool. */
  shared?: boolean;
  /** False: the owner may not change it. */
  editable?: boolean;
  reauthRequired?: boolean;
  connectionPresence?: ConnectionPresence;
  serviceUpdate?: UpdateCapability;
  /** Release that an update would install. */
  serviceUpdateVersion?: string;
  serviceUpdateOnline?: boolean;
  deviceUpdate?: DeviceUpdate;
}

export interface Share {
  /** The nine-digit quick id. */
  id: string;
  password: string;
  expiresAt: number;
}

export interface AccountSecurityStatus {
  email: string;
  username: string;
  ownedHostCount: number;
  mfa: { enabled: boolean; required: boolean; available: boolean; recoveryRemaining: number };
  organization: {
    organizationId: string | null;
    administrator: boolean;
    requireMfa: boolean;
    members: { id: string; email: string; enabled: boolean }[];
    invitations: { id: string; email: string; organizationId: string }[];
  };
}

export interface Challenge {
  id: string;
  text: string;
}

export interface DeviceProof {
  challengeId: string;
  deviceName: string;
  /** Standard base64 of the SPKI DER public key. */
  publicKey: string;
  /** Standard base64 of the 64-byte r‖s ECDSA P-256 / SHA-256 signature of the challenge text. */
  signature: string;
}

export interface EmailRequest {
  email: string;
  matchingEmail: string;
  requestKey: string;
  registrationUsername?: string;
  accountIntent: 'register' | 'sign_in';
}

export interface HostEmailRequest {
  loginId: string;
  owner: string;
  matchingEmail: string;
  requestKey: string;
  password: string;
}

export type HttpMethod = 'GET' | 'POST' | 'PUT' | 'PATCH' | 'DELETE';

// ---------------------------------------------------------------------------------
// Pure helpers.

const LOOPBACK_HOSTS = new Set(['localhost', '127.0.0.1', '[::1]']);

/** The origin of a server address (no trailing slash), or `ApiError` "invalid_server". */
export function serverUrl(value: unknown): string {
  if (typeof value !== 'string') throw new ApiError('invalid_server');
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    throw new ApiError('invalid_server');
  }
  const schemeAllowed = url.protocol === 'https:' || (url.protocol === 'http:' && LOOPBACK_HOSTS.has(url.hostname));
  // The serialisation is exactly the origin and "/" only when there is no user name,
  // password, path, query or fragment, not even an empty "?" or "#".
  if (!schemeAllowed || url.username !== '' || url.password !== '' || url.href !== `${url.origin}/`) {
    throw new ApiError('invalid_server');
  }
  return url.origin;
}

/** The server a fresh start uses; a server kept in older preferences is not used. */
export function initialServer(): string {
  return DEFAULT_SERVER;
}

/** A saved host credential may be refreshed at `selected` only when both name the same built-in origin. */
export function hostRefreshServerAllowed(saved: unknown, selected: unknown = DEFAULT_SERVER): boolean {
  try {
    const origin = serverUrl(selected);
    return (VELTO_SERVERS.includes(origin) || origin === LEGACY_SERVER) && serverUrl(saved) === origin;
  } catch {
    return false;
  }
}

export function sessionRole(
  session: Pick<Session, 'hostLoginId' | 'controllerLoginId'> | null | undefined,
  selfId: string | null | undefined,
): 'host' | 'controller' | null {
  if (!session || !selfId || session.hostLoginId === session.controllerLoginId) return null;
  if (session.hostLoginId === selfId) return 'host';
  if (session.controllerLoginId === selfId) return 'controller';
  return null;
}

export function normalizeQuickId(value: string): string {
  return value.replace(/[\s-]/g, '');
}

/** Nine digits as three groups of three; anything else as typed. */
export function formatQuickId(value: string): string {
  const id = normalizeQuickId(value);
  return /^[0-9]{9}$/.test(id) ? `${id.slice(0, 3)} ${id.slice(3, 6)} ${id.slice(6)}` : value;
}

export const APPROVAL_WAIT_MS = 30000;

/** Whole seconds, rounded up, left of the approval wait of a request created at `createdAt`. */
export function approvalSeconds(createdAt: number, now: number): number {
  const left = Math.min(APPROVAL_WAIT_MS, Math.max(0, createdAt + APPROVAL_WAIT_MS - now));
  return Number.isFinite(left) ? Math.ceil(left / 1000) : 0;
}

export function approvalDue(deadline: number, now: number, leaseDeadline: number, dismissed: boolean): boolean {
  return !dismissed && now >= deadline && now < leaseDeadline;
}

export function sessionEndReason(session: Pick<Session, 'mode' | 'state'> | null | undefined, reason: string | null | undefined): string {
  if (session?.mode === 'quick' && session.state === 'pending') {
    if (reason === 'ended_by_host') return 'connection_rejected';
    if (reason === 'ended_by_controller') return 'connection_cancelled';
  }
  return reason || 'session_closed';
}

export function hostSessionAllowed(session: Pick<Session, 'id' | 'mode'> | null | undefined, approvedId: string | null | undefined): boolean {
  return !!session && (session.mode === 'managed' || session.id === approvedId);
}

/** A fresh idempotency key: 32 random bytes, base64url without padding (43 characters). */
export function emailRequestKey(): string {
  return base64Url(crypto.getRandomValues(new Uint8Array(32)));
}

/** The `locale` field of a request: "tr" for a Turkish interface, else "en". */
export function apiLocale(language: string | null | undefined): 'tr' | 'en' {
  return typeof language === 'string' && language.toLowerCase().startsWith('tr') ? 'tr' : 'en';
}

function base64(bytes: Uint8Array): string {
  let binary = '';
  for (let i = 0; i < bytes.length; i++) binary += String.fromCharCode(bytes[i]!);
  return btoa(binary);
}

function base64Url(bytes: Uint8Array): string {
  return base64(bytes).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function hex(bytes: Uint8Array): string {
  let out = '';
  for (let i = 0; i < bytes.length; i++) out += bytes[i]!.toString(16).padStart(2, '0');
  return out;
}

// ---------------------------------------------------------------------------------
// Device key: one non-extractable ECDSA P-256 pair per front-end instance, kept in
// the page's IndexedDB. The server knows the device by the SHA-256 of its SPKI.

export const DEVICE_DATABASE = 'velto-v2-device';
export const DEVICE_STORE = 'keys';

export interface DeviceKey {
  pair: CryptoKeyPair;
  /** SPKI DER of the public key. */
  spki: Uint8Array;
  /** Lower-case hexadecimal SHA-256 of `spki`. */
  fingerprint: string;
}

function storageFailed(): ApiError {
  return new ApiError('device_storage_failed');
}

function subtleCrypto(): SubtleCrypto {
  const subtle = globalThis.crypto?.subtle;
  if (!subtle) throw storageFailed();
  return subtle;
}

/** The page's instance name: its query parameter "instance", else "default". */
export function pageInstance(): string {
  try {
    return new URLSearchParams(globalThis.location?.search ?? '').get('instance') || 'default';
  } catch {
    return 'default';
  }
}

function openDatabase(factory: IDBFactory): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const request = factory.open(DEVICE_DATABASE, 1);
    request.onupgradeneeded = () => {
      const db = request.result;
      if (!db.objectStoreNames.contains(DEVICE_STORE)) db.createObjectStore(DEVICE_STORE);
    };
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(storageFailed());
    // Only another page holding an older version open can block us; that page would
    // have to go first, so report the storage as unusable rather than wait.
    request.onblocked = () => reject(storageFailed());
  });
}

function usablePair(value: unknown): value is CryptoKeyPair {
  if (typeof value !== 'object' || value === null) return false;
  const { privateKey, publicKey } = value as Partial<CryptoKeyPair>;
  return (
    privateKey instanceof CryptoKey &&
    publicKey instanceof CryptoKey &&
    privateKey.type === 'private' &&
    publicKey.type === 'public' &&
    privateKey.algorithm.name === 'ECDSA' &&
    (privateKey.algorithm as EcKeyAlgorithm).namedCurve === 'P-256' &&
    privateKey.usages.includes('sign')
  );
}

// Reads the entry of `instance` and stores `candidate` there when there is none, in
// one read-write transaction: such transactions on one store run one after another,
// so whichever load stores first wins and every other load reads that pair.
function takeOrStore(db: IDBDatabase, instance: string, candidate: CryptoKeyPair): Promise<CryptoKeyPair> {
  return new Promise((resolve, reject) => {
    let chosen: CryptoKeyPair | undefined;
    let failure: ApiError | undefined;
    const tx = db.transaction(DEVICE_STORE, 'readwrite');
    const store = tx.objectStore(DEVICE_STORE);
    const read = store.get(instance);
    read.onsuccess = () => {
      const existing: unknown = read.result;
      if (existing === undefined) {
        store.put(candidate, instance);
        chosen = candidate;
      } else if (usablePair(existing)) {
        chosen = existing;
      } else {
        // An entry we cannot use is kept as it is: replacing it would silently give
        // this device a new identity at the server.
        failure = storageFailed();
        tx.abort();
      }
    };
    tx.oncomplete = () => (chosen ? resolve(chosen) : reject(storageFailed()));
    tx.onabort = () => reject(failure ?? storageFailed());
    tx.onerror = () => reject(failure ?? storageFailed());
  });
}

/**
 * The device key of one front-end instance, loaded once and cached. A failed load
 * clears the cache, so the next use tries again; concurrent uses share one load.
 */
export class DeviceKeyStore {
  private pending: Promise<DeviceKey> | undefined;

  constructor(
    private readonly instance: () => string = pageInstance,
    private readonly factory: () => IDBFactory | undefined = () => globalThis.indexedDB,
  ) {}

  load(): Promise<DeviceKey> {
    if (!this.pending) {
      const load = this.loadOnce();
      this.pending = load;
      load.catch(() => {
        if (this.pending === load) this.pending = undefined;
      });
    }
    return this.pending;
  }

  async fingerprint(): Promise<string> {
    return (await this.load()).fingerprint;
  }

  private async loadOnce(): Promise<DeviceKey> {
    let db: IDBDatabase | undefined;
    try {
      const subtle = subtleCrypto();
      const factory = this.factory();
      if (!factory) throw storageFailed();
      db = await openDatabase(factory);
      const candidate = (await subtle.generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, false, ['sign', 'verify'])) as CryptoKeyPair;
      const pair = await takeOrStore(db, this.instance(), candidate);
      const spki = new Uint8Array(await subtle.exportKey('spki', pair.publicKey));
      const fingerprint = hex(new Uint8Array(await subtle.digest('SHA-256', spki)));
      return { pair, spki, fingerprint };
    } catch (error) {
      throw error instanceof ApiError ? error : storageFailed();
    } finally {
      try {
        db?.close();
      } catch {
        // Closing a database that failed to open has nothing left to release.
      }
    }
  }
}

/** The device key of this page. */
export const pageDeviceKeys = new DeviceKeyStore();

/** This device's id at the server: the fingerprint of the page's device key. */
export function localDeviceFingerprint(): Promise<string> {
  return pageDeviceKeys.fingerprint();
}

// ---------------------------------------------------------------------------------
// The client.

export const REQUEST_TIMEOUT_MS = 10000;
/** Larger answers are dropped unread: the server's answers are small JSON documents. */
export const MAX_ANSWER_BYTES = 16 * 1024 * 1024;
export const MAX_LEASE_MS = 8000;

const READY_PATH = /^\/v2\/sessions\/[0-9a-f-]+\/ready$/;

export interface ClientDoors {
  fetch?: typeof fetch;
  /** Monotonic milliseconds (lease deadlines). */
  monotonic?: () => number;
  /** Wall-clock Unix milliseconds (the server clock offset). */
  wallClock?: () => number;
  deviceKeys?: DeviceKeyStore;
  /** Opens the signaling and files sockets. */
  webSocket?: WebSocketDoor;
  /** The native commands of the managed connection; the shell's when absent. */
  invoke?: (command: string, args?: Record<string, unknown>) => Promise<unknown>;
  /** Waits `ms` or until `signal` aborts (recovery waits). */
  sleep?: (ms: number, signal: AbortSignal) => Promise<void>;
}

/** A managed connection's password, held by the caller for the life of the session. */
export interface ManagedCredentials {
  identityId: string;
  password: string;
}

/** Replacing `id` within a budget: `remaining()` throws "relay_reconnect_timeout" once none is left. */
export interface ManagedRecovery {
  id: string;
  remaining(): number;
}

/** The device proof of a managed connection, bound to this device's end-to-end key. */
export interface PeerProof extends DeviceProof {
  peerPublicKey: string;
}

export const MANAGED_DEVICE_DEFAULT = 'Desktop';
/** The longest recovery wait between two status reads. */
export const RECOVERY_WAIT_MS = 1000;
const STATUS_WAITED_OUT = new Set(['server_unavailable', 'policy_authority_unavailable', 'rate_limited']);
const RECOVERABLE_LEASE_FAILURES = new Set(['host_presence', 'controller_presence', 'both_presence', 'authorization_deadline']);
const NO_REPLACEMENT_MADE = new Set(['desktop_unavailable', 'host_offline']);

function defaultSleep(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve) => {
    if (signal.aborted) return resolve();
    const done = () => {
      clearTimeout(timer);
      signal.removeEventListener('abort', done);
      resolve();
    };
    const timer = setTimeout(done, ms);
    signal.addEventListener('abort', done, { once: true });
  });
}

function defaultInvoke(command: string, args?: Record<string, unknown>): Promise<unknown> {
  return shell().invoke(command, args);
}

function unavailable(): ApiError {
  return new ApiError('server_unavailable');
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function failureCode(status: number, body: unknown): string {
  if (!isObject(body)) return 'server_error';
  if (status === 401 && body.error === 'session_revoked' && body.reason === 'session_replaced') return 'session_replaced';
  return typeof body.error === 'string' && body.error !== '' ? body.error : 'server_error';
}

/** Writes the local lease fields of one received session; a malformed one fails the request. */
function receiveLease(session: unknown, startedAt: number): void {
  if (!isObject(session)) throw new ApiError('server_error');
  session.localAuthorityAt = startedAt;
  if (Object.hasOwn(session, 'peerTransportConnected') && typeof session.peerTransportConnected !== 'boolean') {
    throw new ApiError('server_error');
  }
  if (Object.hasOwn(session, 'fileTransportPolicy') && !isFileTransportPolicy(session.fileTransportPolicy)) {
    throw new ApiError('server_error');
  }
  delete session.localLeaseDeadline;
  if (!Object.hasOwn(session, 'leaseMs')) return;
  const lease = session.leaseMs;
  // Refused, never clamped: a longer lease than the protocol allows is a server fault.
  if (typeof lease !== 'number' || !Number.isInteger(lease) || lease < 0 || lease > MAX_LEASE_MS) {
    throw new ApiError('server_error');
  }
  // Measured from the moment the request was sent, so network delay shortens the
  // local lease and never lengthens it.
  session.localLeaseDeadline = startedAt + lease;
}

async function readAnswer(response: Response): Promise<unknown> {
  const declared = Number(response.headers.get('content-length'));
  if (Number.isFinite(declared) && declared > MAX_ANSWER_BYTES) {
    void response.body?.cancel().catch(() => {});
    throw unavailable();
  }
  let bytes: Uint8Array;
  if (!response.body) {
    bytes = new Uint8Array(0);
  } else {
    const reader = response.body.getReader();
    const chunks: Uint8Array[] = [];
    let total = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      total += value.byteLength;
      if (total > MAX_ANSWER_BYTES) {
        void reader.cancel().catch(() => {});
        throw unavailable();
      }
      chunks.push(value);
    }
    if (chunks.length === 1) {
      bytes = chunks[0]!;
    } else {
      bytes = new Uint8Array(total);
      let at = 0;
      for (const chunk of chunks) {
        bytes.set(chunk, at);
        at += chunk.byteLength;
      }
    }
  }
  // Decoded as `Response.json()` does: UTF-8, a leading byte-order mark dropped.
  return JSON.parse(new TextDecoder().decode(bytes));
}

export class IdentityClient {
  /** The normalised origin. */
  readonly base: string;
  private readonly token: string;
  private readonly doFetch: typeof fetch;
  private readonly monotonic: () => number;
  private readonly wallClock: () => number;
  private readonly deviceKeys: DeviceKeyStore;
  private clockOffset = 0;
  private readonly relays: SessionRelays;
  private readonly invokeNative: (command: string, args?: Record<string, unknown>) => Promise<unknown>;
  private readonly nativeHere: boolean;
  private readonly sleep: (ms: number, signal: AbortSignal) => Promise<void>;

  constructor(base: string, token = '', doors: ClientDoors = {}) {
    this.base = serverUrl(base);
    this.token = token;
    this.doFetch = doors.fetch ?? ((input, init) => globalThis.fetch(input, init));
    this.monotonic = doors.monotonic ?? (() => performance.now());
    this.wallClock = doors.wallClock ?? (() => Date.now());
    this.deviceKeys = doors.deviceKeys ?? pageDeviceKeys;
    this.invokeNative = doors.invoke ?? defaultInvoke;
    this.nativeHere = doors.invoke !== undefined || inShell();
    this.sleep = doors.sleep ?? defaultSleep;
    this.relays = new SessionRelays({
      base: this.base,
      request: (path, method, body) => this.request(path, method, body),
      fingerprint: () => this.deviceKeys.fingerprint(),
      webSocket: doors.webSocket,
    });
  }

  /** Local wall-clock time plus the offset learned from the last dated answer. */
  serverNow(): number {
    return this.wallClock() + this.clockOffset;
  }

  /** One request; resolves to the parsed answer or rejects with an `ApiError`. */
  async request<T = unknown>(path: string, method: HttpMethod = 'GET', body?: unknown, timeoutMs = REQUEST_TIMEOUT_MS, signal?: AbortSignal): Promise<T> {
    const startedAt = this.monotonic();
    const limit = Number.isNaN(timeoutMs) ? REQUEST_TIMEOUT_MS : Math.min(REQUEST_TIMEOUT_MS, Math.max(1, timeoutMs));
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), limit);
    const cancel = () => abort.abort();
    if (signal?.aborted) abort.abort();
    else signal?.addEventListener('abort', cancel, { once: true });
    try {
      const headers: Record<string, string> = {};
      if (body !== undefined) headers['content-type'] = 'application/json';
      if (this.token) headers.authorization = `Bearer ${this.token}`;
      const response = await this.doFetch(this.base + path, {
        method,
        headers,
        body: body === undefined ? undefined : JSON.stringify(body),
        credentials: 'omit',
        cache: 'no-store',
        // Bodies carry passwords, proofs and the bearer token: they go to the
        // configured origin only, never on to wherever a redirect points.
        redirect: 'error',
        signal: abort.signal,
      });
      const date = Date.parse(response.headers.get('date') ?? '');
      if (Number.isFinite(date)) this.clockOffset = date - this.wallClock();
      const answer = await readAnswer(response);
      if (!response.ok) throw new ApiError(failureCode(response.status, answer));
      if (path === '/v2/sessions') {
        if (isObject(answer) && Array.isArray(answer.sessions)) {
          for (const session of answer.sessions) receiveLease(session, startedAt);
        }
      } else if (READY_PATH.test(path)) {
        receiveLease(answer, startedAt);
      }
      return answer as T;
    } catch (error) {
      throw error instanceof ApiError ? error : unavailable();
    } finally {
      clearTimeout(timer);
      signal?.removeEventListener('abort', cancel);
    }
  }

  /** The device proof that sign-in requests carry; a fresh challenge unless one is given. */
  async proof(deviceName: string, challenge?: Challenge): Promise<DeviceProof> {
    const subtle = subtleCrypto();
    const given: unknown = challenge ?? (await this.request('/v2/devices/challenge', 'POST', {}));
    if (!isObject(given) || typeof given.id !== 'string' || typeof given.text !== 'string') throw new ApiError('server_error');
    const { id, text } = given;
    const key = await this.deviceKeys.load();
    let signature: ArrayBuffer;
    try {
      signature = await subtle.sign({ name: 'ECDSA', hash: 'SHA-256' }, key.pair.privateKey, new TextEncoder().encode(text));
    } catch {
      throw storageFailed();
    }
    return { challengeId: id, deviceName, publicKey: base64(key.spki), signature: base64(new Uint8Array(signature)) };
  }

  /** The guest sign-in (the application signs in no other kind through it). */
  async login(_kind: 'guest', name: string, password: string, deviceName: string): Promise<AuthResult> {
    const proof = await this.proof(deviceName);
    return this.request<AuthResult>('/v2/guests', 'POST', { name, loginId: name, password, proof });
  }

  async requestEmail(input: EmailRequest, language: string, deviceName: string): Promise<EmailReceipt> {
    const proof = await this.proof(deviceName);
    const body: Record<string, unknown> = { email: input.email, matchingEmail: input.matchingEmail, requestKey: input.requestKey };
    if (input.registrationUsername !== undefined) body.registrationUsername = input.registrationUsername;
    body.accountIntent = input.accountIntent;
    body.locale = apiLocale(language);
    body.proof = proof;
    return this.request<EmailReceipt>('/v2/accounts/email/request', 'POST', body);
  }

  async verifyEmail(challengeId: string, code: string, deviceName: string): Promise<LoginOutcome> {
    const proof = await this.proof(deviceName);
    return this.request<LoginOutcome>('/v2/accounts/email/verify', 'POST', { challengeId, code, authVersion: 2, proof });
  }

  async requestHostEmail(input: HostEmailRequest, language: string, deviceName: string): Promise<EmailReceipt> {
    const proof = await this.proof(deviceName);
    const { loginId, owner, matchingEmail, requestKey, password } = input;
    return this.request<EmailReceipt>('/v2/hosts/email/request', 'POST', {
      loginId,
      owner,
      matchingEmail,
      requestKey,
      password,
      locale: apiLocale(language),
      proof,
    });
  }

  async verifyHostEmail(challengeId: string, code: string, password: string, deviceName: string): Promise<LoginOutcome> {
    const proof = await this.proof(deviceName);
    return this.request<LoginOutcome>('/v2/hosts/email/verify', 'POST', { challengeId, code, password, authVersion: 2, proof });
  }

  async continueLogin(flow: Pick<LoginFlow, 'flowId' | 'flowSecret'>, refreshToken: string, code: string, immediate: boolean, deviceName: string): Promise<LoginOutcome> {
    const proof = await this.proof(deviceName);
    return this.request<LoginOutcome>('/v2/auth/continue', 'POST', {
      flowId: flow.flowId,
      flowSecret: flow.flowSecret,
      refreshToken,
      code,
      immediate,
      proof,
    });
  }

  async cancelLogin(flow: Pick<LoginFlow, 'flowId' | 'flowSecret'>, deviceName: string): Promise<void> {
    const proof = await this.proof(deviceName);
    await this.request('/v2/auth/cancel', 'POST', { flowId: flow.flowId, flowSecret: flow.flowSecret, proof });
  }

  async refreshAccount(refreshToken: string, nextRefreshToken: string, deviceName: string): Promise<AuthResult> {
    const proof = await this.proof(deviceName);
    return this.request<AuthResult>('/v2/accounts/refresh', 'POST', { refreshToken, nextRefreshToken, proof });
  }

  async refreshHost(refreshToken: string, deviceName: string): Promise<AuthResult> {
    const proof = await this.proof(deviceName);
    return this.request<AuthResult>('/v2/hosts/refresh', 'POST', { refreshToken, proof });
  }

  async logoutHost(refreshToken: string, deviceName: string): Promise<void> {
    const proof = await this.proof(deviceName);
    await this.request('/v2/hosts/logout', 'POST', { refreshToken, proof });
  }

  /**
   * Opens a managed session to an identity's computer with its service password; with
   * `recovery`, replaces the ended session `recovery.id` under the same binding, every
   * request limited to what the budget has left.
   */
  async connectManaged(identityId: string, password: string, deviceName: string, recovery?: ManagedRecovery, signal?: AbortSignal): Promise<Session> {
    const limit = () => (recovery ? recovery.remaining() : REQUEST_TIMEOUT_MS);
    if (this.nativeHere) {
      try {
        await this.invokeNative('check_managed_service_target', { identityId });
      } catch (error) {
        const code = shellErrorOf(error)?.code ?? (error instanceof Error ? error.message : null);
        if (code === 'self_connection') throw new ApiError('self_connection');
        throw error;
      }
    }
    const trust = await this.invokeNative('peer_trust_list');
    const peerPublicKey = isObject(trust) && typeof trust.publicKey === 'string' ? trust.publicKey : '';
    if (!peerPublicKey) throw new ApiError('peer_context_invalid');
    let challenge: unknown;
    try {
      challenge = await this.request('/v2/sessions/managed-challenge', 'POST', { identityId, publicKey: peerPublicKey }, limit(), signal);
    } catch (error) {
      // Refused here, the owner's own login is what no longer holds.
      if (error instanceof ApiError && error.code === 'authentication_failed') throw new ApiError('account_session_expired');
      throw error;
    }
    if (!isObject(challenge) || typeof challenge.id !== 'string' || typeof challenge.text !== 'string') throw new ApiError('server_error');
    const proof = await this.proof(deviceName.trim() === '' ? MANAGED_DEVICE_DEFAULT : deviceName, { id: challenge.id, text: challenge.text });
    const peerProof: PeerProof = { ...proof, peerPublicKey };
    const body = { identityId, password, peerProof };
    if (recovery) return this.request<Session>(`/v2/sessions/${encodeURIComponent(recovery.id)}/reconnect`, 'POST', body, limit(), signal);
    return this.request<Session>('/v2/sessions/managed', 'POST', body, REQUEST_TIMEOUT_MS, signal);
  }

  /**
   * Replaces a lost managed session: waits until the server declares it ended by a lease
   * failure that recovery handles, then reconnects. Fails with "relay_reconnect_timeout"
   * once the monotonic `deadline` passes or `signal` aborts. A session the server still
   * counts as active is never replaced, and a reconnect is sent again only after an answer
   * that says for certain that no replacement was made.
   */
  async recoverManaged(session: Session, credentials: ManagedCredentials, deviceName: string, deadline: number, signal: AbortSignal): Promise<Session> {
    const remaining = (): number => {
      const left = deadline - this.monotonic();
      if (signal.aborted || left <= 0) throw new ApiError('relay_reconnect_timeout');
      return left;
    };
    const wait = async () => {
      await this.sleep(Math.min(RECOVERY_WAIT_MS, remaining()), signal);
      remaining();
    };
    const path = `/v2/sessions/${encodeURIComponent(session.id)}`;
    for (;;) {
      let status: unknown;
      try {
        status = await this.request<SessionStatus>(`${path}/status`, 'GET', undefined, remaining(), signal);
      } catch (error) {
        remaining();
        if (error instanceof ApiError && STATUS_WAITED_OUT.has(error.code)) {
          await wait();
          continue;
        }
        throw error;
      }
      remaining();
      if (!isObject(status) || status.id !== session.id || (status.state !== 'active' && status.state !== 'ended')) throw new ApiError('session_revoked');
      if (status.state === 'active') {
        await wait();
        continue;
      }
      const reason = typeof status.reason === 'string' && status.reason !== '' ? status.reason : null;
      if (reason !== 'lease_expired') throw new ApiError(reason ?? 'session_closed');
      if (typeof status.leaseFailure !== 'string' || !RECOVERABLE_LEASE_FAILURES.has(status.leaseFailure)) throw new ApiError('lease_expired');
      try {
        return await this.connectManaged(credentials.identityId, credentials.password, deviceName, { id: session.id, remaining }, signal);
      } catch (error) {
        remaining();
        if (error instanceof ApiError && NO_REPLACEMENT_MADE.has(error.code)) {
          await wait();
          continue;
        }
        throw error;
      }
    }
  }

  /** The end-to-end channel of a session, on the login's shared signaling socket. */
  openChannel(sessionId?: string, context?: PeerContext): Promise<SessionChannel> {
    return this.relays.openChannel(sessionId, context);
  }

  /** A new files socket of a session; it sends its authenticate frame once open. */
  openFileChannel(sessionId: string): Promise<WebSocket> {
    return this.relays.openFileChannel(sessionId);
  }
}

/** The machine host's service runtime, as its status reports it. */
export interface ServiceRuntime {
  pid: number;
  updatedAt: number;
  bound: boolean;
  state: 'offline' | 'online';
  activeConnections: number;
  activePeers?: { id: string; name: string }[];
}

/** The answer of `machine_host_status`: the system service that may own this desktop. */
export interface MachineHostStatus {
  identity?: { ownerName: string; identityName: string; deviceName: string; identityId?: string } | null;
  secureAttentionAvailable?: boolean;
  runtime?: ServiceRuntime | null;
  reauthRequired?: boolean;
  startWithWindows?: boolean;
  preventIdleSleep?: boolean;
  clipboardText?: boolean;
  clipboardImage?: boolean;
  fileTransfer?: boolean;
  installed: boolean;
  running: boolean;
  enabled: boolean;
  serviceName: string;
}

/**
 * Whether a machine host owns this desktop, so that the application must not host it
 * itself. An unknown status (null) counts as owned: hosting waits until a status has
 * been read.
 */
export function machineHostControlsDesktop(status: MachineHostStatus | null, hostHelper = true): boolean {
  if (!hostHelper) return false;
  if (status === null) return true;
  return (!status.reauthRequired && status.running) || (status.installed && status.enabled);
}
