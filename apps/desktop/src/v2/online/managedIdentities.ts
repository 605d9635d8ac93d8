// The identities desk: the owner's list of managed identities lives in its own window,
// "identities-desk", which only shows and asks; window "main" holds the tokens and the
// passwords and runs every request. The two talk through the native relay command
// `identity_desk_message`, which hands the payload to the other window as the event
// "velto:identity-desk".
//
// This module holds the rules of both ends and renders nothing: the validation of a
// relayed action, the main window's runner (`IdentityDeskOwner`), the desk window's
// side (`IdentityDeskChannel`), and the opening and placement of the desk window
// (`IdentityDeskWindow`). Clocks, the relay and the server are doors, so tests drive
// every path with fakes.
import { validServicePassword } from '@velto/shared-types';
import type { MonitorInfo, Shell, ShellWindow } from '../../lib/shell';
import { SessionWindowReadiness, createSessionWindow } from '../session/sessionWindows';
import { ApiError, type ManagedIdentity, type Session } from './client';

export const IDENTITY_DESK_LABEL = 'identities-desk';
export const IDENTITY_DESK_URL = '/?identities=desk';
export const IDENTITY_DESK_EVENT = 'velto:identity-desk';
export const IDENTITY_DESK_COMMAND = 'identity_desk_message';
export const IDENTITY_DESK_SIZE = { width: 620, height: 640, minWidth: 380, minHeight: 360 } as const;
/** The gap between window "main"'s outer frame and the desk, logical pixels. */
export const IDENTITY_DESK_GAP = 8;
export const DESK_OPEN_MS = 10_000;
export const DESK_READY_EVERY_MS = 500;
export const DESK_RESULT_MS = 45_000;
export const PENDING_CONNECTION_MS = 30_000;
/** What the relay carries at most: compact JSON, UTF-8 bytes. */
export const MAX_DESK_PAYLOAD_BYTES = 131_072;
export const MAX_SEEN_REQUESTS = 128;
export const MAX_IDENTITY_NAME = 80;
export const MAX_IDENTITY_GROUP = 80;
export const MAX_IDENTITY_ID = 100;
export const MAX_PASSWORD_FIELD = 128;
export const MAX_CONFIRMED_CONNECTIONS = 1000;
export const USERNAME_PATTERN = /^[a-z][a-z0-9._-]{2,31}$/;
const REQUEST_ID = /^[0-9a-f-]{36}$/;

/** A random (version 4) UUID from the page's random source. */
export function randomUuid(fill: (bytes: Uint8Array) => void = (b) => void globalThis.crypto.getRandomValues(b)): string {
  const b = new Uint8Array(16);
  fill(b);
  b[6] = (b[6]! & 0x0f) | 0x40;
  b[8] = (b[8]! & 0x3f) | 0x80;
  const hex = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

/** The codes the desk shows as themselves; every other becomes "server_error". */
export const DESK_ERRORS: ReadonlySet<string> = new Set([
  'account_session_expired',
  'self_connection',
  'peer_binding_required',
  'peer_key_changed',
  'peer_context_invalid',
  'service_password_weak',
  'service_password_storage_failed',
  'verification_invalid',
  'verification_rate_limited',
  'connection_cycle',
  'permission_denied',
  'session_revoked',
  'identity_disabled',
  'authentication_failed',
  'server_unavailable',
  'rate_limited',
  'host_busy',
  'permission_required',
  'identity_activity_changed',
  'username_invalid',
  'username_unavailable',
  'service_update_unsupported',
  'service_update_busy',
  'service_update_failed',
  'service_update_invalid',
  'service_update_unavailable',
  'service_update_restart_failed',
  'service_update_rollback_failed',
  'service_update_no_release',
  'service_update_cancelled',
  'service_update_timeout',
  'service_update_password_required',
  'desktop_unavailable',
  'host_login_replaced',
  'service_update_already_started',
  'saved_service_password_invalid',
]);

export function deskErrorCode(error: unknown): string {
  const code = error instanceof ApiError ? error.code : typeof error === 'string' ? error : (error as { code?: unknown } | null)?.code;
  if (code === 'policy_authority_unavailable') return 'server_unavailable';
  return typeof code === 'string' && DESK_ERRORS.has(code) ? code : 'server_error';
}

// ---------------------------------------------------------------------------------
// Messages

export type DeskAction =
  | { kind: 'refresh' }
  | { kind: 'create'; name: string; group: string; username?: string; password: string; remember?: boolean }
  | { kind: 'update'; id: string; name: string; group: string; username?: string; enabled: boolean; confirmedActiveConnections?: number }
  | { kind: 'delete' | 'revoke'; id: string; confirmedActiveConnections?: number }
  | { kind: 'saved' | 'forget' | 'focus' | 'cancelDeviceUpdate'; id: string }
  | { kind: 'remember'; id: string; password: string }
  | { kind: 'deviceUpdate'; id: string; password: string; useSaved: boolean }
  | { kind: 'password'; id: string; password: string; currentPassword?: string; reset: boolean }
  | { kind: 'connect'; id: string; password: string; useSaved?: boolean; remember?: boolean };
export type DeskActionKind = DeskAction['kind'];

export interface DeskCredential {
  loginId: string;
  password: string;
  identityId?: string;
}

export type DeskNotice = 'verify_main' | 'remember_failed';

/** What an action answers, without the envelope. */
export interface DeskOutcome {
  error?: string;
  credential?: DeskCredential;
  remembered?: boolean;
  notice?: DeskNotice;
}

export interface DeskSnapshot {
  type: 'snapshot';
  scope: string;
  owner: string;
  locale: string;
  identities: ManagedIdentity[];
  busy: boolean;
  connectedIdentityIds: string[];
  connectingIdentityId: string | null;
  localIdentityId: string | null;
  canRememberPassword: boolean;
  passwordPrompt?: { id: string; request: number };
  updateEligibleIds: string[];
}

export type DeskResult = { type: 'result'; scope: string; requestId: string } & DeskOutcome;

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const isId = (v: unknown): v is string => typeof v === 'string' && v.length >= 1 && v.length <= MAX_IDENTITY_ID;
const isName = (v: unknown): v is string => typeof v === 'string' && v.length <= MAX_IDENTITY_NAME && v.trim() !== '';
const isGroup = (v: unknown): v is string => typeof v === 'string' && v.length <= MAX_IDENTITY_GROUP;
const isField = (v: unknown): v is string => typeof v === 'string' && v.length <= MAX_PASSWORD_FIELD;
const optBool = (v: unknown) => v === undefined || typeof v === 'boolean';

export function validRequestId(value: unknown): value is string {
  return typeof value === 'string' && REQUEST_ID.test(value);
}

/** The action a relayed value names when it passes every check, else null. */
export function validDeskAction(value: unknown): DeskAction | null {
  if (!isRecord(value) || typeof value.kind !== 'string') return null;
  const a = value;
  if (a.username !== undefined && (typeof a.username !== 'string' || !USERNAME_PATTERN.test(a.username))) return null;
  if (a.confirmedActiveConnections !== undefined) {
    const n = a.confirmedActiveConnections;
    if (typeof n !== 'number' || !Number.isInteger(n) || n < 0 || n > MAX_CONFIRMED_CONNECTIONS) return null;
  }
  const username = a.username as string | undefined;
  const confirmed = a.confirmedActiveConnections as number | undefined;
  const withUser = <T extends object>(base: T) => (username === undefined ? base : { ...base, username });
  const withCount = <T extends object>(base: T) => (confirmed === undefined ? base : { ...base, confirmedActiveConnections: confirmed });
  switch (a.kind) {
    case 'refresh':
      return { kind: 'refresh' };
    case 'create':
      if (!isName(a.name) || !isGroup(a.group) || !validServicePassword(a.password) || !optBool(a.remember)) return null;
      return withUser({
        kind: 'create' as const,
        name: a.name,
        group: a.group,
        password: a.password as string,
        ...(a.remember === undefined ? {} : { remember: a.remember as boolean }),
      });
    case 'update':
      if (!isId(a.id) || !isName(a.name) || !isGroup(a.group) || typeof a.enabled !== 'boolean') return null;
      return withCount(withUser({ kind: 'update' as const, id: a.id, name: a.name, group: a.group, enabled: a.enabled }));
    case 'delete':
    case 'revoke':
      if (!isId(a.id)) return null;
      return withCount({ kind: a.kind, id: a.id });
    case 'saved':
    case 'forget':
    case 'focus':
    case 'cancelDeviceUpdate':
      return isId(a.id) ? { kind: a.kind, id: a.id } : null;
    case 'remember':
      return isId(a.id) && validServicePassword(a.password) ? { kind: 'remember', id: a.id, password: a.password as string } : null;
    case 'deviceUpdate':
      if (!isId(a.id) || !isField(a.password) || typeof a.useSaved !== 'boolean') return null;
      if (a.useSaved !== (a.password === '')) return null;
      return { kind: 'deviceUpdate', id: a.id, password: a.password, useSaved: a.useSaved };
    case 'password': {
      if (!isId(a.id) || !validServicePassword(a.password) || typeof a.reset !== 'boolean') return null;
      if (a.currentPassword !== undefined && !isField(a.currentPassword)) return null;
      const current = a.currentPassword as string | undefined;
      if (!a.reset && (current === undefined || current === '')) return null;
      return { kind: 'password', id: a.id, password: a.password as string, reset: a.reset, ...(current === undefined ? {} : { currentPassword: current }) };
    }
    case 'connect':
      if (!isId(a.id) || !isField(a.password) || !optBool(a.useSaved) || !optBool(a.remember)) return null;
      if (a.password === '' && a.useSaved !== true) return null;
      return {
        kind: 'connect',
        id: a.id,
        password: a.password,
        ...(a.useSaved === undefined ? {} : { useSaved: a.useSaved as boolean }),
        ...(a.remember === undefined ? {} : { remember: a.remember as boolean }),
      };
    default:
      return null;
  }
}

/** The request ids seen last, so that a relayed action never runs twice. */
export class SeenRequests {
  private readonly order: string[] = [];
  private readonly seen = new Set<string>();
  constructor(private readonly limit = MAX_SEEN_REQUESTS) {}
  /** True (and remembered) when the id is well formed and new. */
  take(id: unknown): id is string {
    if (!validRequestId(id) || this.seen.has(id)) return false;
    this.order.push(id);
    this.seen.add(id);
    while (this.order.length > this.limit) this.seen.delete(this.order.shift()!);
    return true;
  }
}

/** The size the relay measures a payload by: its compact JSON in UTF-8. */
export function payloadBytes(payload: unknown): number {
  return new TextEncoder().encode(JSON.stringify(payload)).byteLength;
}

// ---------------------------------------------------------------------------------
// Sessions of an identity

export interface HeldCredential {
  identityId: string;
  password: string;
}
/** Session id to the credentials that opened it; the application's map, which recovery reads too. */
export type HeldCredentials = Map<string, HeldCredential>;

/** The live session of an identity that this owner login controls, if any. */
export function sessionOfIdentity(
  identity: ManagedIdentity,
  sessions: readonly Session[],
  ownerLoginId: string,
  held: ReadonlyMap<string, HeldCredential>,
): Session | null {
  const current = identity.connectionPresence?.currentSessionId;
  return (
    sessions.find(
      (s) =>
        s.state !== 'ended' &&
        s.controllerLoginId === ownerLoginId &&
        (s.peerBinding?.identityId === identity.id || held.get(s.id)?.identityId === identity.id || (current !== undefined && current === s.id)),
    ) ?? null
  );
}

// ---------------------------------------------------------------------------------
// The main window's owner

export interface OwnerContext {
  /** Changes with the client, login or account: results of an older key are revoked. */
  key: string;
  ownerLoginId: string;
  owner: string;
  locale: string;
  identities: readonly ManagedIdentity[];
  sessions: readonly Session[];
  localIdentityId: string | null;
  canRememberPassword: boolean;
  passwordPromptId: string | null;
}

export interface Timers {
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(timer: unknown): void;
  setInterval(run: () => void, ms: number): unknown;
  clearInterval(timer: unknown): void;
  now(): number;
}

export const pageTimers: Timers = {
  setTimeout: (run, ms) => globalThis.setTimeout(run, ms),
  clearTimeout: (timer) => globalThis.clearTimeout(timer as ReturnType<typeof setTimeout>),
  setInterval: (run, ms) => globalThis.setInterval(run, ms),
  clearInterval: (timer) => globalThis.clearInterval(timer as ReturnType<typeof setInterval>),
  now: () => performance.now(),
};

/** The remembered service passwords; on this platform there is no store. */
export interface PasswordStore {
  load(identityId: string): Promise<string | null>;
  save(identityId: string, password: string): Promise<void>;
  forget(identityId: string): Promise<void>;
}

export interface OwnerDoors {
  timers: Timers;
  randomUUID(): string;
  /** Hands a payload to the desk window; rejects when the relay refused it. */
  send(payload: unknown): Promise<void>;
  request<T = unknown>(path: string, method?: 'GET' | 'POST' | 'PATCH' | 'DELETE', body?: unknown): Promise<T>;
  /** GET "/health" on the owner's server. */
  health(): Promise<unknown>;
  /** The managed connection to an identity. */
  connect(identityId: string, password: string): Promise<Session>;
  store: PasswordStore;
  /** Whether the page runs inside the application's web view. */
  inShell: boolean;
  /** Loads the account status and opens a fresh step-up in window "main" for `run`. */
  stepUp(action: string, heading: 'password' | 'revoke', run: (grant: string) => Promise<void>): Promise<void>;
  stepUpOpen(): boolean;
  reload(): Promise<void>;
  onConnected(session: Session): void;
  /** Focuses a session in the application and brings back its floating bar. */
  showSession(sessionId: string): void;
  /** A snapshot was too large for the relay and was not sent. */
  oversize(): void;
  /** The removal of a stored password failed after a change. */
  storageWarning(): void;
  /** The desk said "ready" (the window opener follows it). */
  deskReady?(): void;
}

interface PendingConnection {
  identityId: string;
  sessionId?: string;
  at: number;
}

const UPDATE_PENDING = new Set(['queued', 'preparing', 'ready', 'committed', 'installing']);

/** May this identity be asked to update its service? */
export function updateEligible(identity: ManagedIdentity): boolean {
  return identity.editable !== false && identity.shared !== true && identity.enabled && identity.reauthRequired !== true && !!identity.serviceUpdateVersion;
}

export function updatePending(identity: ManagedIdentity): boolean {
  return !!identity.deviceUpdate && UPDATE_PENDING.has(identity.deviceUpdate.phase);
}

/**
 * The runner of window "main": answers the desk's messages, runs one action at a time,
 * and sends a snapshot whenever what it shows changes.
 */
export class IdentityDeskOwner {
  readonly scope: string;
  private context: OwnerContext;
  private generation = 0;
  private busy = false;
  private live = true;
  private pending: PendingConnection | null = null;
  private pendingTimer: unknown = undefined;
  private readonly seen = new SeenRequests();
  private promptRequest = 0;
  private lastSnapshot = '';
  private readonly listeners = new Set<() => void>();

  constructor(
    private readonly doors: OwnerDoors,
    context: OwnerContext,
    readonly held: HeldCredentials = new Map(),
  ) {
    this.scope = doors.randomUUID();
    this.context = context;
    if (context.passwordPromptId !== null) this.promptRequest = 1;
  }

  get isBusy(): boolean {
    return this.busy;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  private shown = '';
  private revision = 0;

  /** Grows whenever the snapshot changes (what a view re-renders on). */
  get version(): number {
    return this.revision;
  }

  private changed(): void {
    const text = JSON.stringify(this.snapshot());
    if (text === this.shown) return;
    this.shown = text;
    this.revision++;
    for (const l of [...this.listeners]) l();
    void this.publish();
  }

  /** New facts from the application; a new key revokes every running action. */
  update(next: OwnerContext): void {
    if (!this.live) return;
    const prev = this.context;
    if (next.key !== prev.key) {
      this.generation++;
      this.busy = false;
      this.clearPending();
    }
    if (next.passwordPromptId !== null && next.passwordPromptId !== prev.passwordPromptId) this.promptRequest++;
    this.context = next;
    this.settlePending();
    this.changed();
  }

  /** The owner went away: nothing more runs, and the credentials it held are forgotten. */
  dispose(): void {
    if (!this.live) return;
    this.live = false;
    this.generation++;
    this.clearPending();
    for (const id of this.mine) this.held.delete(id);
    this.mine.clear();
  }

  /** Live again after a dispose (a view mounted once more on the same owner). */
  open(): void {
    this.live = true;
  }

  /** Session ids whose credentials this owner put into the map. */
  private readonly mine = new Set<string>();

  private sessionOf(identity: ManagedIdentity): Session | null {
    return sessionOfIdentity(identity, this.context.sessions, this.context.ownerLoginId, this.held);
  }

  connectedIds(): string[] {
    return this.context.identities.filter((i) => this.sessionOf(i)?.state === 'active').map((i) => i.id);
  }

  connectingId(): string | null {
    if (this.pending) return this.pending.identityId;
    return this.context.identities.find((i) => this.sessionOf(i)?.state === 'pending')?.id ?? null;
  }

  snapshot(): DeskSnapshot {
    const c = this.context;
    const snapshot: DeskSnapshot = {
      type: 'snapshot',
      scope: this.scope,
      owner: c.owner,
      locale: c.locale,
      identities: [...c.identities],
      busy: this.busy,
      connectedIdentityIds: this.connectedIds(),
      connectingIdentityId: this.connectingId(),
      localIdentityId: c.localIdentityId,
      canRememberPassword: c.canRememberPassword,
      updateEligibleIds: c.identities.filter(updateEligible).map((i) => i.id),
    };
    if (c.passwordPromptId !== null) snapshot.passwordPrompt = { id: c.passwordPromptId, request: this.promptRequest };
    return snapshot;
  }

  /** Sends the snapshot when it changed (or always, for a "ready"); none over the relay's limit. */
  async publish(force = false): Promise<void> {
    if (!this.live) return;
    const snapshot = this.snapshot();
    const text = JSON.stringify(snapshot);
    if (!force && text === this.lastSnapshot) return;
    if (new TextEncoder().encode(text).byteLength > MAX_DESK_PAYLOAD_BYTES) {
      this.lastSnapshot = '';
      this.doors.oversize();
      return;
    }
    this.lastSnapshot = text;
    try {
      await this.doors.send(snapshot);
    } catch {
      // No desk to hear it: the next "ready" asks again.
      this.lastSnapshot = '';
    }
  }

  /** One relayed message from the desk window. */
  async receive(message: unknown): Promise<void> {
    if (!this.live || !isRecord(message)) return;
    if (message.type === 'ready') {
      this.doors.deskReady?.();
      await this.publish(true);
      return;
    }
    if (message.type !== 'action' || message.scope !== this.scope || !this.seen.take(message.requestId)) return;
    const action = validDeskAction(message.action);
    if (!action) return;
    const requestId = message.requestId as string;
    const outcome = await this.run(action, requestId);
    if (!this.live) return;
    const result: DeskResult = { type: 'result', scope: this.scope, requestId, ...outcome };
    await this.doors.send(result).catch(() => undefined);
  }

  /** Runs one action (the inline panel calls this directly, with a fresh request id). */
  async run(action: DeskAction, requestId: string = this.doors.randomUUID()): Promise<DeskOutcome> {
    if (!this.live || this.busy || this.doors.stepUpOpen()) return { error: 'server_unavailable' };
    const generation = this.generation;
    const current = () => this.live && generation === this.generation;
    this.busy = true;
    this.changed();
    try {
      const outcome = await this.perform(action, requestId, current);
      if (!['saved', 'forget', 'remember'].includes(action.kind) && current()) await this.doors.reload().catch(() => undefined);
      return current() ? outcome : { error: 'session_revoked' };
    } catch (error) {
      if (action.kind === 'connect' && this.pending?.identityId === action.id && !this.pending.sessionId) this.clearPending();
      const code = deskErrorCode(error);
      if (current()) await this.doors.reload().catch(() => undefined);
      return current() ? { error: code } : { error: 'session_revoked' };
    } finally {
      if (current()) {
        this.busy = false;
        this.changed();
      }
    }
  }

  private identity(id: string): ManagedIdentity {
    const found = this.context.identities.find((i) => i.id === id);
    if (!found) throw new ApiError('permission_denied');
    return found;
  }

  private async removeStored(identityId: string): Promise<boolean> {
    if (!this.doors.inShell) return true;
    try {
      await this.doors.store.forget(identityId);
      return true;
    } catch {
      return false;
    }
  }

  private async perform(action: DeskAction, requestId: string, current: () => boolean): Promise<DeskOutcome> {
    const doors = this.doors;
    const path = (id: string, rest = '') => `/v2/identities/${encodeURIComponent(id)}${rest}`;
    if (action.kind === 'refresh') {
      const health = await doors.health();
      if (!isRecord(health) || health.protocolVersion !== 2) throw new ApiError('server_unavailable');
      return {};
    }
    if (action.kind === 'create') {
      const body = { name: action.name, group: action.group, username: action.username, password: action.password };
      const answer = await doors.request<Record<string, unknown>>('/v2/identities', 'POST', body);
      const created = isRecord(answer?.identity) ? (answer.identity as unknown as ManagedIdentity) : (answer as unknown as ManagedIdentity);
      const password = typeof answer?.password === 'string' ? answer.password : action.password;
      if (!isRecord(created) || typeof created.id !== 'string') throw new ApiError('server_error');
      const outcome: DeskOutcome = {
        credential: { identityId: created.id, loginId: created.username || created.loginId, password },
      };
      if (action.remember === true && this.context.canRememberPassword) {
        try {
          await doors.store.save(created.id, password);
          outcome.remembered = true;
        } catch {
          outcome.notice = 'remember_failed';
        }
      }
      return outcome;
    }
    const identity = this.identity(action.id);
    switch (action.kind) {
      case 'focus': {
        const session = this.sessionOf(identity);
        if (!session) throw new ApiError('session_revoked');
        doors.showSession(session.id);
        return {};
      }
      case 'deviceUpdate': {
        if (!updateEligible(identity)) throw new ApiError('service_update_unsupported');
        const password = action.useSaved ? await this.stored(identity.id) : action.password;
        if (!password) throw new ApiError('service_update_password_required');
        try {
          await doors.request(path(identity.id, '/service-update'), 'POST', { requestId, password });
        } catch (error) {
          if (action.useSaved && error instanceof ApiError && error.code === 'authentication_failed') throw new ApiError('saved_service_password_invalid');
          throw error;
        }
        return {};
      }
      case 'cancelDeviceUpdate': {
        const update = identity.deviceUpdate;
        if (identity.editable === false || identity.shared === true || !update?.canCancel) throw new ApiError('permission_denied');
        await doors.request(`/v2/service-updates/${encodeURIComponent(update.id)}/cancel`, 'POST', {});
        return {};
      }
      case 'update':
        await doors.request(path(identity.id), 'PATCH', {
          name: action.name,
          group: action.group,
          enabled: action.enabled,
          username: action.username,
          confirmedActiveConnections: action.confirmedActiveConnections,
        });
        return {};
      case 'delete':
        await doors.request(path(identity.id), 'DELETE', { confirmedActiveConnections: action.confirmedActiveConnections });
        return {};
      case 'remember':
        await this.storeOp(() => doors.store.save(identity.id, action.password));
        return { remembered: true };
      case 'saved':
        return { remembered: (await this.stored(identity.id)) !== null };
      case 'forget':
        await this.storeOp(() => doors.store.forget(identity.id));
        return {};
      case 'password':
      case 'revoke': {
        const change = async (grant?: string) => {
          if (action.kind === 'password') {
            await doors.request(path(identity.id, '/password'), 'POST', { password: action.password, currentPassword: action.currentPassword, grant });
          } else {
            await doors.request(path(identity.id, '/revoke'), 'POST', { grant, confirmedActiveConnections: action.confirmedActiveConnections });
          }
          const removed = await this.removeStored(identity.id);
          if (current()) await doors.reload().catch(() => undefined);
          return removed;
        };
        if (action.kind === 'password' && !action.reset) {
          const removed = await change(undefined);
          if (!removed) doors.storageWarning();
          return removed ? {} : { notice: 'remember_failed' };
        }
        const name = action.kind === 'password' ? 'identity_password:' : 'identity_revoke:';
        await doors.stepUp(name + identity.id, action.kind === 'password' ? 'password' : 'revoke', async (grant) => {
          if (!current()) throw new ApiError('session_revoked');
          if (!(await change(grant))) doors.storageWarning();
        });
        return { notice: 'verify_main' };
      }
      case 'connect':
        return this.connect(identity, action, current);
    }
  }

  private async storeOp(op: () => Promise<void>): Promise<void> {
    if (!this.doors.inShell) throw new ApiError('service_password_storage_failed');
    try {
      await op();
    } catch {
      throw new ApiError('service_password_storage_failed');
    }
  }

  private async stored(identityId: string): Promise<string | null> {
    if (!this.doors.inShell) return null;
    try {
      return await this.doors.store.load(identityId);
    } catch {
      throw new ApiError('service_password_storage_failed');
    }
  }

  private async connect(identity: ManagedIdentity, action: Extract<DeskAction, { kind: 'connect' }>, current: () => boolean): Promise<DeskOutcome> {
    const doors = this.doors;
    const existing = this.sessionOf(identity);
    if (existing) {
      doors.showSession(existing.id);
      return {};
    }
    if (identity.id === this.context.localIdentityId) throw new ApiError('self_connection');
    this.beginPending(identity.id);
    const password = action.useSaved === true ? await this.stored(identity.id) : action.password;
    const appeared = this.sessionOf(identity);
    if (appeared) {
      this.clearPending();
      doors.showSession(appeared.id);
      return {};
    }
    if (!password) throw new ApiError('authentication_failed');
    let session: Session;
    try {
      session = await doors.connect(identity.id, password);
    } catch (error) {
      if (error instanceof ApiError && error.code === 'authentication_failed') await this.removeStored(identity.id);
      throw error;
    }
    if (!current()) {
      void doors.request(`/v2/sessions/${encodeURIComponent(session.id)}/end`, 'POST', {}).catch(() => undefined);
      throw new ApiError('session_revoked');
    }
    const outcome: DeskOutcome = {};
    if (action.useSaved !== true) {
      let ok = true;
      if (action.remember === true) {
        try {
          if (!doors.inShell) throw new ApiError('service_password_storage_failed');
          await doors.store.save(identity.id, password);
        } catch {
          ok = false;
        }
      } else {
        ok = await this.removeStored(identity.id);
      }
      if (!ok) outcome.notice = 'remember_failed';
    }
    this.held.set(session.id, { identityId: identity.id, password });
    this.mine.add(session.id);
    if (this.pending?.identityId === identity.id) this.pending.sessionId = session.id;
    doors.onConnected(session);
    return outcome;
  }

  private beginPending(identityId: string): void {
    this.clearPending();
    this.pending = { identityId, at: this.doors.timers.now() };
    this.pendingTimer = this.doors.timers.setTimeout(() => {
      this.pendingTimer = undefined;
      this.pending = null;
      this.changed();
    }, PENDING_CONNECTION_MS);
  }

  private clearPending(): void {
    if (this.pendingTimer !== undefined) this.doors.timers.clearTimeout(this.pendingTimer);
    this.pendingTimer = undefined;
    this.pending = null;
  }

  /** The pending connection ends once its session is active or ended. */
  private settlePending(): void {
    const p = this.pending;
    if (!p?.sessionId) return;
    const session = this.context.sessions.find((s) => s.id === p.sessionId);
    if (session && session.state !== 'pending') this.clearPending();
  }
}

// ---------------------------------------------------------------------------------
// The desk window's side

export interface DeskChannelDoors {
  timers: Timers;
  randomUUID(): string;
  send(payload: unknown): Promise<void>;
}

export interface DeskChannelState {
  snapshot: DeskSnapshot | null;
  failed: boolean;
}

interface Waiting {
  scope: string;
  resolve: (outcome: DeskOutcome) => void;
  timer: unknown;
}

/** The desk window's end of the relay: "ready" until a snapshot, and the waits of its requests. */
export class IdentityDeskChannel {
  private state: DeskChannelState = { snapshot: null, failed: false };
  private readonly waiting = new Map<string, Waiting>();
  private readonly listeners = new Set<() => void>();
  private readyTimer: unknown = undefined;
  private limitTimer: unknown = undefined;
  private stopped = false;

  constructor(private readonly doors: DeskChannelDoors) {}

  getState = (): DeskChannelState => this.state;
  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  private set(patch: Partial<DeskChannelState>): void {
    this.state = { ...this.state, ...patch };
    for (const l of [...this.listeners]) l();
  }

  start(): void {
    const t = this.doors.timers;
    const ready = () => void this.doors.send({ type: 'ready' }).catch(() => undefined);
    ready();
    this.readyTimer = t.setInterval(ready, DESK_READY_EVERY_MS);
    this.limitTimer = t.setTimeout(() => {
      this.limitTimer = undefined;
      if (this.state.snapshot === null) {
        this.stopReady();
        this.set({ failed: true });
      }
    }, DESK_OPEN_MS);
  }

  private stopReady(): void {
    if (this.readyTimer !== undefined) this.doors.timers.clearInterval(this.readyTimer);
    this.readyTimer = undefined;
  }

  stop(): void {
    this.stopped = true;
    this.stopReady();
    if (this.limitTimer !== undefined) this.doors.timers.clearTimeout(this.limitTimer);
    this.limitTimer = undefined;
    this.answerAll(() => true, 'session_revoked');
  }

  private answerAll(which: (w: Waiting) => boolean, error: string): void {
    for (const [id, w] of [...this.waiting]) {
      if (!which(w)) continue;
      this.waiting.delete(id);
      this.doors.timers.clearTimeout(w.timer);
      w.resolve({ error });
    }
  }

  receive(message: unknown): void {
    if (this.stopped || !isRecord(message)) return;
    if (message.type === 'snapshot') {
      if (typeof message.scope !== 'string' || !Array.isArray(message.identities)) return;
      const snapshot = message as unknown as DeskSnapshot;
      const before = this.state.snapshot;
      if (before && before.scope !== snapshot.scope) this.answerAll((w) => w.scope !== snapshot.scope, 'session_revoked');
      this.stopReady();
      if (this.limitTimer !== undefined) this.doors.timers.clearTimeout(this.limitTimer);
      this.limitTimer = undefined;
      this.set({ snapshot, failed: false });
      return;
    }
    if (message.type === 'result' && typeof message.requestId === 'string') {
      const w = this.waiting.get(message.requestId);
      if (!w || message.scope !== w.scope) return;
      this.waiting.delete(message.requestId);
      this.doors.timers.clearTimeout(w.timer);
      const outcome: DeskOutcome = {};
      if (typeof message.error === 'string') outcome.error = message.error;
      if (isRecord(message.credential)) outcome.credential = message.credential as unknown as DeskCredential;
      if (typeof message.remembered === 'boolean') outcome.remembered = message.remembered;
      if (message.notice === 'verify_main' || message.notice === 'remember_failed') outcome.notice = message.notice;
      w.resolve(outcome);
    }
  }

  /** Sends one action and waits for its result: 45 s at most, a failed send answers at once. */
  run(action: DeskAction): Promise<DeskOutcome> {
    const snapshot = this.state.snapshot;
    if (this.stopped || !snapshot) return Promise.resolve({ error: 'server_unavailable' });
    const requestId = this.doors.randomUUID();
    const scope = snapshot.scope;
    return new Promise<DeskOutcome>((resolve) => {
      const timer = this.doors.timers.setTimeout(() => {
        if (this.waiting.delete(requestId)) resolve({ error: 'server_unavailable' });
      }, DESK_RESULT_MS);
      this.waiting.set(requestId, { scope, resolve, timer });
      this.doors.send({ type: 'action', scope, requestId, action }).catch(() => {
        const w = this.waiting.get(requestId);
        if (!w) return;
        this.waiting.delete(requestId);
        this.doors.timers.clearTimeout(w.timer);
        resolve({ error: 'server_unavailable' });
      });
    });
  }
}

// ---------------------------------------------------------------------------------
// Opening and placing the desk window

export interface DeskPlacementInput {
  mainPosition: { x: number; y: number };
  mainSize: { width: number; height: number };
  monitor: MonitorInfo | null;
}

/**
 * Where the desk goes, in logical pixels: 8 px right of window "main"'s outer frame at
 * the same top, clamped into the monitor's work area for a 620 × 640 window.
 */
export function deskPlacement({ mainPosition, mainSize, monitor }: DeskPlacementInput): { x: number; y: number } {
  const scale = monitor && monitor.scaleFactor > 0 ? monitor.scaleFactor : 1;
  const width = IDENTITY_DESK_SIZE.width * scale;
  const height = IDENTITY_DESK_SIZE.height * scale;
  let x = mainPosition.x + mainSize.width + IDENTITY_DESK_GAP * scale;
  let y = mainPosition.y;
  if (monitor) {
    const a = monitor.workArea;
    x = Math.max(a.x, Math.min(x, a.x + a.width - width));
    y = Math.max(a.y, Math.min(y, a.y + a.height - height));
  }
  return { x: Math.round(x / scale), y: Math.round(y / scale) };
}

export type DeskOpenResult = 'shown' | 'created' | 'failed';

/**
 * The desk window of one owner: shows an existing one, else creates it hidden, waits
 * for the shell's "created" and the desk's "ready" (10 s at most), places it beside
 * window "main", then shows and focuses it. A failure destroys what was made.
 */
export class IdentityDeskWindow {
  private readiness: SessionWindowReadiness | null = null;
  private wake: (() => void) | null = null;
  private opening: Promise<DeskOpenResult> | null = null;

  constructor(
    private readonly target: Shell,
    private readonly timers: Pick<Timers, 'setTimeout' | 'clearTimeout'>,
    private readonly title: () => string = () => 'Accounts and Devices',
  ) {}

  /** The desk's "ready" message. */
  deskReady(): void {
    if (this.readiness?.ready()) this.wake?.();
  }

  open(): Promise<DeskOpenResult> {
    if (!this.opening) this.opening = this.openOnce().finally(() => (this.opening = null));
    return this.opening;
  }

  private async openOnce(): Promise<DeskOpenResult> {
    const existing = this.target.window(IDENTITY_DESK_LABEL);
    if (await existing.exists().catch(() => false)) {
      try {
        await existing.unminimize().catch(() => undefined);
        await existing.show();
        await existing.focus();
        return 'shown';
      } catch {
        return 'failed';
      }
    }
    const readiness = new SessionWindowReadiness();
    this.readiness = readiness;
    let settle: (ok: boolean) => void = () => undefined;
    const ready = new Promise<boolean>((resolve) => (settle = resolve));
    const timer = this.timers.setTimeout(() => settle(false), DESK_OPEN_MS);
    this.wake = () => settle(true);
    const stop = this.target.onWindowEvent(IDENTITY_DESK_LABEL, (event) => {
      if (event.type === 'created' && readiness.created()) settle(true);
      if ((event.type === 'error' || event.type === 'destroyed') && readiness.fail()) settle(false);
    });
    let win: ShellWindow | null = null;
    try {
      win = await createSessionWindow(
        IDENTITY_DESK_LABEL,
        IDENTITY_DESK_URL,
        { title: this.title(), ...IDENTITY_DESK_SIZE, visible: false, focus: false },
        this.target,
      );
    } catch {
      readiness.fail();
      settle(false);
    }
    const ok = (await ready) && win !== null && readiness.phase === 'ready';
    this.timers.clearTimeout(timer);
    stop();
    readiness.dispose();
    this.readiness = null;
    this.wake = null;
    if (!ok || !win) {
      await this.target
        .window(IDENTITY_DESK_LABEL)
        .destroy()
        .catch(() => undefined);
      return 'failed';
    }
    await this.place(win);
    try {
      await win.show();
      await win.focus();
    } catch {
      return 'failed';
    }
    return 'created';
  }

  private async place(win: ShellWindow): Promise<void> {
    try {
      const main = this.target.window('main');
      const [mainPosition, mainSize, monitor] = await Promise.all([main.outerPosition(), main.outerSize(), main.currentMonitor()]);
      const { x, y } = deskPlacement({ mainPosition, mainSize, monitor });
      await win.setPosition(x, y);
    } catch {
      // Placement is a courtesy; the window manager's place will do.
    }
  }

  async destroy(): Promise<void> {
    await this.target
      .window(IDENTITY_DESK_LABEL)
      .destroy()
      .catch(() => undefined);
  }
}

/** The native store of remembered passwords; on this platform every call fails. */
export function nativePasswordStore(target: Shell, server: string, ownerId: string): PasswordStore {
  const call = async (identityId: string, action: 'load' | 'save' | 'forget', password: string | null) => {
    try {
      return await target.invoke('service_connection_password', { server, ownerId, identityId, action, password });
    } catch {
      throw new ApiError('service_password_storage_failed');
    }
  };
  return {
    load: async (id) => {
      const answer = await call(id, 'load', null);
      return typeof answer === 'string' && answer !== '' ? answer : null;
    },
    save: async (id, password) => void (await call(id, 'save', password)),
    forget: async (id) => void (await call(id, 'forget', null)),
  };
}
