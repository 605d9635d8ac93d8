// The signed-in desk's engine: it keeps the device present at the control server,
// mirrors this login's sessions, shares this desktop behind a quick id, sends quick
// requests, and decides which host sessions this device allows and until when. Plain
// TypeScript: the clock, the client and the native doors are handed in, and views read
// the state through `subscribe`/`snapshot`.
import {
  ApiError,
  APPROVAL_WAIT_MS,
  approvalSeconds,
  normalizeQuickId,
  sessionEndReason,
  sessionRole,
  type Login,
  type ManagedIdentity,
  type Session,
  type SessionStatus,
  type Share,
  type ManagedCredentials,
} from './client';
import {
  APPLICATION_CODES,
  RECOVERABLE_STOPS,
  RECOVERY_BUDGET_MS,
  SESSION_NOTICE_CODES,
  SESSION_WINDOW_PREFIXES,
  confirmedReason,
  endingReason,
  localRevocations,
  mediaStops,
  recoverable,
  replacementAccepted,
  type EndState,
} from './ends';
import { SessionEndSynchronizer, confirmSessionEnds, sessionEndNoticeAllowed, sessionEndPeerKey, type SessionEndOptions, type SessionEndResult } from '../session/sessionEnd';

export const POLL_MS = 2000;
export const PRESENCE_MS = 8000;
export const LEASE_MS = 25000;
export const COOLDOWN_MS = 5000;
export const COPY_MARK_MS = 5000;
export const DIALOG_TICK_MS = 250;
export const MAX_APPROVED_DEVICES = 64;
export const STATUS_BATCH = 4;
export const IDENTITY_TURNS = 4;

export { APPLICATION_CODES, SESSION_NOTICE_CODES } from './ends';

const CLEARED_BY_POLL = new Set(['server_unavailable', 'lease_expired', 'identity_suspended']);
const LOGIN_LOST = new Set(['authentication_failed', 'host_login_replaced', 'session_revoked', 'session_replaced']);
const STILL_OPEN = new Set(['pending', 'active', 'unknown']);

/** The code an error carries; anything that is not a server's answer is the server out of reach. */
export function failureCode(error: unknown): string {
  return error instanceof ApiError ? error.code : typeof error === 'string' && error ? error : 'server_unavailable';
}

/** An end reason as the application keeps it. */
export function keptReason(reason: string): string {
  return reason === 'service_update' || APPLICATION_CODES.has(reason) ? reason : 'session_closed';
}

export interface OnlineClient {
  request<T = unknown>(path: string, method?: 'GET' | 'POST' | 'PUT' | 'DELETE', body?: unknown, timeoutMs?: number): Promise<T>;
  /** The server's wall clock as far as this client knows it. */
  serverNow(): number;
  /** Replaces a lost managed session within the monotonic `deadline` (the client's own clock). */
  recoverManaged?(session: Session, credentials: ManagedCredentials, deviceName: string, deadline: number, signal: AbortSignal): Promise<Session>;
}

export interface OnlineClock {
  /** Monotonic milliseconds. */
  now(): number;
  setInterval(run: () => void, ms: number): unknown;
  clearInterval(timer: unknown): void;
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(timer: unknown): void;
}

export type SessionEventType = 'connection_requested' | 'connection_started' | 'connection_ended';

export interface OnlineDoors {
  clock: OnlineClock;
  /** Runs `start` inside the host-sharing permission of the scope "internet". */
  withSharing?: <T>(start: () => Promise<T>) => Promise<T>;
  /** Gives the host-sharing permission of the scope "internet" back; failures are ignored. */
  releaseSharing?: () => Promise<void>;
  /** Shows the main window (an incoming request). */
  reveal?: () => void;
  /** Writes `text` to the clipboard. */
  copyText?: (text: string) => Promise<void>;
  /** Ends a session at the server; resolves when confirmed, rejects with the failure. */
  endAtServer?: (id: string) => Promise<void>;
  /** The login can no longer poll ("authentication_failed" and its kin); the owner decides what follows. */
  loginLost?: (code: string) => void;
  /** The server connection loop is asked to pick a server again. */
  switchServer?: () => void;
  /** Whether the server scope allows a switch now. */
  serverSwitchAllowed?: () => boolean;
  /** The session events of the native event log. */
  sessionEvent?: (type: SessionEventType, session: Session, reason?: string) => void;
  /** The local connection history: a session's "started" entry and its "ended" one with the reason. */
  audit?: (event: 'started' | 'ended', session: Session, reason?: string) => void;
  /** Maps a share-start failure to the code it shows (the sharing permission's own codes). */
  shareError?: (error: unknown) => string | null;
  /** The clock and waits of the end confirmations (the engine's clock when absent). */
  endOptions?: SessionEndOptions;
  /** This device's name, for a managed recovery's proof. */
  deviceName?: () => string;
  /** Opens the identities desk with the password prompt of `identityId`. */
  openIdentityPassword?: (identityId: string) => void;
  /** Native commands of the program close. */
  invoke?: (command: string, args: Record<string, unknown>) => Promise<unknown>;
  /** Destroys the window `label` where it exists. */
  destroyWindow?: (label: string) => Promise<void>;
  /** The local-close question; true closes the desktop without the server's word. */
  askLocalClose?: () => Promise<boolean>;
}

/** A lost managed session being replaced. */
export interface RecoveryView {
  session: Session;
  /** The host's device name, or null. */
  hostName: string | null;
}

/** The prompt for an identity's service password after a recovery was refused it. */
export interface PasswordPrompt {
  identityId: string;
  loginId: string;
  hostName: string | null;
  asked: boolean;
}

interface RecoveryJob {
  session: Session;
  credentials: ManagedCredentials;
  abort: AbortController;
  startedAt: number;
  deadline: number;
  replacementId: string | null;
  timer: unknown;
}

interface EndingRecord {
  session: Session | null;
  loginId: string;
  peerName: string | null;
  reason: string;
  failure: string | null;
}

export interface OnlineOptions {
  login: Login;
  /** True in a helper process (a host login with a saved secret). */
  helper?: boolean;
  nativeReady: boolean;
  /** Whether this desktop can be shared at all. */
  canHost?: boolean;
}

export interface ApprovalRequest {
  session: Session;
  side: 'host' | 'controller';
  /** Whole seconds left, rounded up. */
  seconds: number;
  /** The peer's device name, or null when it has none. */
  peerName: string | null;
  /** The quick id the controller typed, for a controller's request. */
  quickId: string | null;
}

export interface OnlineState {
  login: Login;
  sessions: readonly Session[];
  selectedId: string | null;
  expandedId: string | null;
  leaseDeadline: number;
  share: Share | null;
  sharingStopped: boolean;
  identities: readonly ManagedIdentity[] | null;
  error: string | null;
  disconnect: string | null;
  busy: boolean;
  request: ApprovalRequest | null;
  copied: 'id' | 'password' | null;
  nativeReady: boolean;
  closing: boolean;
  /** Ends this device asked for, pending or unconfirmed; views show `visibleEndStates`. */
  endStates: readonly EndState[];
  recoveries: readonly RecoveryView[];
  passwordPrompt: PasswordPrompt | null;
  /** Monotonic time of the last refresh of the countdowns. */
  now: number;
}

type Listener = () => void;

export class OnlineSessions {
  private readonly clock: OnlineClock;
  private state: OnlineState;
  private readonly listeners = new Set<Listener>();
  private running = false;
  private generation = 0;
  private pollTimer: unknown = null;
  private presenceTimer: unknown = null;
  private dialogTimer: unknown = null;
  private copyTimer: unknown = null;
  private polling: Promise<void> | null = null;
  private readonly inFlight = new Set<Promise<unknown>>();
  private presenceRunning = false;
  private listingIdentities = false;
  private checkingStatus = false;
  private turn = 0;

  private readonly observed = new Map<string, Session>();
  private readonly dismissed = new Set<string>();
  private readonly quickTargets = new Map<string, string>();
  private readonly cooldowns = new Map<string, number>();
  private approvedDevices: string[] = [];
  private readonly approvedSessions = new Set<string>();
  private approvedId: string | null = null;
  private scope = '';
  private readonly consent = new Map<string, 'pending' | 'done'>();
  private readonly requested = new Set<string>();
  private readonly started = new Set<string>();
  private readonly ended = new Set<string>();
  private dialogId: string | null = null;
  private dialogDeadline = 0;
  private readonly recoveries = new Map<string, RecoveryJob>();
  /** Lost sessions a recovery ran for: their end shows no disconnect notice of its own. */
  private readonly recoveredIds = new Set<string>();
  private readonly acceptedReplacements = new Set<string>();
  private readonly credentials = new Map<string, ManagedCredentials>();
  private readonly endings = new Map<string, EndingRecord>();
  private readonly synchronizer: SessionEndSynchronizer;
  private shuttingDown = false;

  constructor(
    private readonly client: OnlineClient,
    private readonly options: OnlineOptions,
    private readonly doors: OnlineDoors,
  ) {
    this.clock = doors.clock;
    this.synchronizer = new SessionEndSynchronizer(client, {
      now: () => this.clock.now(),
      sleep: (ms) => new Promise<void>((resolve) => this.clock.setTimeout(resolve, ms)),
      ...doors.endOptions,
    });
    this.state = {
      login: options.login,
      sessions: [],
      selectedId: null,
      expandedId: null,
      leaseDeadline: 0,
      share: null,
      sharingStopped: false,
      identities: null,
      error: null,
      disconnect: null,
      busy: false,
      request: null,
      copied: null,
      nativeReady: options.nativeReady,
      closing: false,
      endStates: [],
      recoveries: [],
      passwordPrompt: null,
      now: this.clock.now(),
    };
  }

  // ---- store -------------------------------------------------------------------------

  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  snapshot = (): OnlineState => this.state;

  private set(patch: Partial<OnlineState>): void {
    // A patch that changes nothing publishes nothing: views feed some values back.
    const keys = Object.keys(patch) as (keyof OnlineState)[];
    if (keys.every((k) => Object.is(this.state[k], patch[k]))) return;
    this.state = { ...this.state, ...patch, now: this.clock.now() };
    for (const l of [...this.listeners]) l();
  }

  // ---- lifecycle ---------------------------------------------------------------------

  /** Starts polling and the presence posts; the first turn runs at once. */
  start(): void {
    if (this.running) return;
    this.running = true;
    this.generation++;
    this.pollTimer = this.clock.setInterval(() => void this.poll(), POLL_MS);
    this.presenceTimer = this.clock.setInterval(() => void this.presence(), PRESENCE_MS);
    void this.poll();
  }

  /** Stops every timer; late answers are dropped. Gives the sharing permission back. */
  stop(): void {
    if (!this.running) return;
    this.running = false;
    this.generation++;
    this.clock.clearInterval(this.pollTimer);
    this.clock.clearInterval(this.presenceTimer);
    this.polling = null;
    this.stopDialogTimer();
    if (this.copyTimer !== null) this.clock.clearTimeout(this.copyTimer);
    for (const id of [...this.recoveries.keys()]) this.cancelRecovery(id);
    void this.doors.releaseSharing?.().catch(() => undefined);
  }

  /** The native facts may arrive after the login. */
  setNativeReady(ready: boolean): void {
    if (ready === this.state.nativeReady) return;
    this.set({ nativeReady: ready });
    this.listChanged();
  }

  /** Marks the application closing: every automatic road stops. */
  setClosing(closing: boolean): void {
    if (closing === this.state.closing) return;
    if (closing) for (const id of [...this.recoveries.keys()]) this.cancelRecovery(id);
    this.set({ closing });
    this.listChanged();
  }

  setError(code: string | null): void {
    this.set({ error: code });
  }

  dismissDisconnect(): void {
    this.set({ disconnect: null });
  }

  select(id: string, expand = true): void {
    if (!this.state.sessions.some((s) => s.id === id)) return;
    this.set({ selectedId: id, expandedId: expand ? id : this.state.expandedId });
  }

  /** Whether `id` was ended or refused here. */
  isDismissed(id: string): boolean {
    return this.dismissed.has(id);
  }

  dismissedSet(): ReadonlySet<string> {
    return this.dismissed;
  }

  /** The host session's effective lease deadline for its connection runtime. */
  leaseDeadlineOf(session: Session): number {
    const own = session.localLeaseDeadline;
    return typeof own === 'number' ? Math.min(this.state.leaseDeadline, own) : this.state.leaseDeadline;
  }

  /** Whether a recovery of `id` is running. */
  recovering(id: string): boolean {
    return this.recoveries.has(id);
  }

  /** The host session's lease deadline for its runtime: none while its session is being recovered. */
  runtimeLeaseDeadline(session: Session): number {
    return this.recoveries.has(session.id) ? 0 : this.leaseDeadlineOf(session);
  }

  // ---- polling -----------------------------------------------------------------------

  private live(generation: number): boolean {
    return this.running && generation === this.generation;
  }

  private isOwner(): boolean {
    return this.state.login.kind === 'owner';
  }

  /** Remembers background work so that `idle` can wait for it. */
  private track<T>(work: Promise<T>): Promise<T> {
    this.inFlight.add(work);
    void work.finally(() => this.inFlight.delete(work)).catch(() => undefined);
    return work;
  }

  /** Resolves once no poll, status check, listing, consent write or end is running. */
  async idle(): Promise<void> {
    while (this.inFlight.size > 0) await Promise.allSettled([...this.inFlight]);
  }

  /** One poll turn; a call while one runs joins it. */
  poll(): Promise<void> {
    if (this.polling) return this.polling;
    if (!this.running || this.state.closing) return Promise.resolve();
    const run = this.pollTurn().finally(() => {
      if (this.polling === run) this.polling = null;
    });
    this.polling = run;
    return this.track(run);
  }

  private async pollTurn(): Promise<void> {
    const generation = this.generation;
    const turn = this.turn;
    try {
      if (turn === 0) await this.presence();
      if (!this.live(generation)) return;
      let me: Login;
      let list: { sessions?: unknown };
      try {
        [me, list] = await Promise.all([this.client.request<Login>('/v2/me'), this.client.request<{ sessions?: unknown }>('/v2/sessions')]);
      } catch (error) {
        if (this.live(generation)) this.pollFailed(failureCode(error));
        return;
      }
      if (!this.live(generation)) return;
      if (me && typeof me === 'object' && me.id === this.state.login.id) this.set({ login: me });
      if (this.isOwner() && turn % IDENTITY_TURNS === 0) void this.track(this.listIdentities(generation));
      const records = Array.isArray(list?.sessions) ? (list.sessions as Session[]) : [];
      this.adopt(records);
      const error = this.state.error !== null && CLEARED_BY_POLL.has(this.state.error) ? null : this.state.error;
      this.set({ leaseDeadline: this.clock.now() + LEASE_MS, error });
      this.turn = turn + 1;
      if (!this.checkingStatus && this.lostSessions().length > 0) void this.track(this.checkLost(generation));
    } catch {
      // A turn never throws into the timer.
    }
  }

  private async listIdentities(generation: number): Promise<void> {
    if (this.listingIdentities) return;
    this.listingIdentities = true;
    try {
      const answer = await this.client.request<{ identities?: unknown }>('/v2/identities');
      if (this.live(generation) && Array.isArray(answer?.identities)) this.set({ identities: answer.identities as ManagedIdentity[] });
    } catch {
      // The next fourth turn tries again.
    } finally {
      this.listingIdentities = false;
    }
  }

  /** Presence post; never two at once, failures ignored. */
  async presence(body?: Record<string, unknown>): Promise<void> {
    if (this.presenceRunning && body === undefined) return;
    if (this.state.closing && body === undefined) return;
    this.presenceRunning = true;
    try {
      await this.client.request('/v2/presence', 'POST', body ?? { desktopReady: this.state.nativeReady, multiHost: true, fileRouting: 1 });
    } catch (error) {
      if (body !== undefined) throw error;
    } finally {
      this.presenceRunning = false;
    }
  }

  private pollFailed(code: string): void {
    if (code === 'identity_suspended') {
      this.observed.clear();
      this.set({ sessions: [], selectedId: null, expandedId: null, error: code });
      this.listChanged();
      return;
    }
    if (LOGIN_LOST.has(code)) {
      this.doors.loginLost?.(code);
      return;
    }
    if (
      code === 'server_unavailable' &&
      !this.isOwner() &&
      !this.options.helper &&
      this.state.sessions.length === 0 &&
      this.observed.size === 0 &&
      (this.doors.serverSwitchAllowed?.() ?? false)
    ) {
      this.set({ share: null, identities: null, error: code });
      this.releaseSharing();
      this.doors.switchServer?.();
      return;
    }
    this.set({ error: code });
  }

  /** Takes a listed set of sessions in. */
  private adopt(records: readonly Session[]): void {
    const self = this.state.login.id;
    const kept: Session[] = [];
    for (const session of records) {
      if (!session || typeof session.id !== 'string') continue;
      const role = sessionRole(session, self);
      if (!role || this.dismissed.has(session.id)) continue;
      if (role === 'controller' && session.recoveredFrom && !this.acceptedReplacements.has(session.id)) {
        if (!this.recoveries.has(session.recoveredFrom)) {
          const id = session.id;
          this.dismissed.add(id);
          void this.track(this.endRemote(id).catch(() => this.dismissed.delete(id)));
        }
        continue;
      }
      kept.push(session);
    }
    const keptIds = new Set(kept.map((s) => s.id));
    const lost = [...this.observed.values()].filter((s) => !keptIds.has(s.id));
    const listedBefore = new Set(this.state.sessions.map((s) => s.id));
    for (const s of lost) if (listedBefore.has(s.id)) this.startRecovery(s);
    const now = this.clock.now();
    for (const s of kept) {
      if (s.state !== 'active') continue;
      for (const [lostId, job] of this.recoveries) {
        if (lostId !== s.id && job.replacementId !== s.id) continue;
        if ((s.localAuthorityAt ?? -Infinity) >= job.startedAt && (s.localLeaseDeadline ?? -Infinity) > now) this.finishRecovery(lostId);
      }
    }
    this.observed.clear();
    for (const s of lost) this.observed.set(s.id, s);
    for (const s of kept) this.observed.set(s.id, s);
    const selectedId = this.state.selectedId !== null && keptIds.has(this.state.selectedId) ? this.state.selectedId : (kept[0]?.id ?? null);
    this.sessionsChanged(kept, selectedId);
  }

  private lostSessions(): Session[] {
    const listed = new Set(this.state.sessions.map((s) => s.id));
    return [...this.observed.values()].filter((s) => !listed.has(s.id));
  }

  /** Asks the server about the first four lost sessions. */
  private async checkLost(generation: number): Promise<void> {
    if (this.checkingStatus) return;
    this.checkingStatus = true;
    try {
      const batch = this.lostSessions().slice(0, STATUS_BATCH);
      const answers = await Promise.all(
        batch.map((s) =>
          this.client
            .request<SessionStatus>(`/v2/sessions/${encodeURIComponent(s.id)}/status`)
            .catch((): Pick<SessionStatus, 'state' | 'reason'> => ({ state: 'unknown' as SessionStatus['state'], reason: 'server_unavailable' })),
        ),
      );
      for (let i = 0; i < batch.length; i++) {
        if (!this.live(generation) || this.state.closing) break;
        const record = batch[i]!;
        if (this.observed.get(record.id) !== record) continue;
        if (this.dismissed.has(record.id)) {
          this.observed.delete(record.id);
          continue;
        }
        const state = String(answers[i]?.state ?? 'unknown');
        this.observed.delete(record.id);
        if (STILL_OPEN.has(state)) {
          this.observed.set(record.id, record);
          continue;
        }
        this.endLost(record, answers[i]?.reason ?? null);
      }
    } finally {
      this.checkingStatus = false;
    }
  }

  /** A lost session whose end is known. */
  private endLost(session: Session, serverReason: string | null): void {
    const reason = keptReason(sessionEndReason(session, serverReason));
    this.audit('ended', session, reason);
    this.event('connection_ended', session, reason);
    const quickId = this.quickTargets.get(session.id);
    this.quickTargets.delete(session.id);
    if (!this.recoveries.has(session.id)) this.credentials.delete(session.id);
    this.acceptedReplacements.delete(session.id);
    const patch: Partial<OnlineState> = { disconnect: this.recoveredIds.has(session.id) ? this.state.disconnect : reason };
    if (reason === 'connection_rejected') {
      patch.error = reason;
      if (sessionRole(session, this.state.login.id) === 'controller' && quickId) this.cooldowns.set(quickId, this.clock.now() + COOLDOWN_MS);
    }
    this.set(patch);
  }

  private event(type: SessionEventType, session: Session, reason?: string): void {
    const seen = type === 'connection_requested' ? this.requested : type === 'connection_started' ? this.started : this.ended;
    if (seen.has(session.id)) return;
    seen.add(session.id);
    try {
      this.doors.sessionEvent?.(type, session, reason);
    } catch {
      // The local history never hinders a session.
    }
    if (type === 'connection_started') this.audit('started', session);
  }

  private audit(event: 'started' | 'ended', session: Session, reason?: string): void {
    try {
      this.doors.audit?.(event, session, reason);
    } catch {
      // The local history never hinders a session.
    }
  }

  // ---- the list and what follows from it ---------------------------------------------

  private sessionsChanged(sessions: Session[], selectedId: string | null): void {
    const before = new Map(this.state.sessions.map((s) => [s.id, s]));
    let fresh = false;
    let activated = false;
    for (const s of sessions) {
      const old = before.get(s.id);
      if (!old) fresh = true;
      if (s.state === 'active' && old?.state !== 'active') activated = true;
      this.event('connection_requested', s);
      if (s.state === 'active') this.event('connection_started', s);
    }
    const patch: Partial<OnlineState> = { sessions, selectedId };
    if (selectedId === null || !sessions.some((s) => s.id === this.state.expandedId)) patch.expandedId = null;
    if (fresh || activated) {
      patch.disconnect = null;
      const error = this.state.error;
      if (error !== null && (SESSION_NOTICE_CODES.has(error) || (activated && (error === 'authentication_failed' || error === 'server_unavailable')))) {
        patch.error = null;
      }
    }
    this.set(patch);
    this.listChanged();
  }

  /** Everything that depends on the list, the share and readiness. */
  private listChanged(): void {
    this.updateScope();
    const listed = new Set(this.state.sessions.map((s) => s.id));
    for (const id of [...this.approvedSessions]) if (!listed.has(id)) this.approvedSessions.delete(id);
    const share = this.state.share;
    for (const s of this.state.sessions) {
      if (s.mode === 'quick' && s.state === 'active' && share && s.shareId === share.id && this.allows(s)) {
        const device = s.controllerDevice?.id;
        if (device) this.approveDevice(device);
      }
    }
    this.maybeConsent();
    this.updateRequest();
  }

  private approveDevice(device: string): void {
    if (this.approvedDevices.includes(device)) return;
    this.approvedDevices.push(device);
    while (this.approvedDevices.length > MAX_APPROVED_DEVICES) this.approvedDevices.shift();
  }

  /** The controller devices approved in this scope, oldest first. */
  approvedDeviceIds(): readonly string[] {
    return this.approvedDevices;
  }

  private updateScope(): void {
    const share = this.state.share;
    const next = share && this.state.nativeReady && !this.state.closing ? `${this.state.login.id}:${share.id}` : '';
    if (next === this.scope) return;
    this.scope = next;
    this.approvedDevices = [];
    this.approvedSessions.clear();
  }

  /** Whether this host lets `session` run. */
  allows(session: Session): boolean {
    const share = this.state.share;
    if (sessionRole(session, this.state.login.id) !== 'host' || !this.state.nativeReady || !share) return false;
    if (session.mode === 'quick' && session.shareId && session.shareId !== share.id) return false;
    return session.mode === 'managed' || this.approved(session);
  }

  private approved(session: Session): boolean {
    if (this.approvedSessions.has(session.id) || session.id === this.approvedId) return true;
    const share = this.state.share;
    const device = session.controllerDevice?.id;
    return !!share && session.shareId === share.id && !!device && this.approvedDevices.includes(device);
  }

  private maybeConsent(): void {
    const scope = this.scope;
    if (!scope || this.consent.has(scope)) return;
    if (!this.state.sessions.some((s) => this.allows(s))) return;
    this.consent.set(scope, 'pending');
    const generation = this.generation;
    void this.track(this.client.request('/v2/clipboard-consent', 'PUT', { enabled: true, imageEnabled: true, fileEnabled: true }).then(
      () => {
        if (this.consent.get(scope) === 'pending') this.consent.set(scope, 'done');
      },
      (error) => {
        this.consent.delete(scope);
        if (this.live(generation)) this.set({ error: failureCode(error) });
      },
    ));
  }

  // ---- the approval dialog -----------------------------------------------------------

  private pickRequest(): { session: Session; side: 'host' | 'controller' } | null {
    const self = this.state.login.id;
    const pendingQuick = this.state.sessions.filter((s) => s.mode === 'quick' && s.state === 'pending');
    const host = pendingQuick.find((s) => sessionRole(s, self) === 'host' && !this.allows(s));
    if (host) return { session: host, side: 'host' };
    const controller = pendingQuick.find((s) => sessionRole(s, self) === 'controller');
    return controller ? { session: controller, side: 'controller' } : null;
  }

  private updateRequest(): void {
    const picked = this.running ? this.pickRequest() : null;
    if (!picked) {
      this.dialogId = null;
      this.stopDialogTimer();
      if (this.state.request !== null) this.set({ request: null });
      return;
    }
    if (picked.session.id !== this.dialogId) {
      this.dialogId = picked.session.id;
      this.dialogDeadline = this.clock.now() + APPROVAL_WAIT_MS;
      if (picked.side === 'host') {
        try {
          this.doors.reveal?.();
        } catch {
          // The dialog shows in any case.
        }
      }
    }
    if (this.dialogTimer === null) this.dialogTimer = this.clock.setInterval(() => this.dialogTick(), DIALOG_TICK_MS);
    this.publishRequest(picked.session, picked.side);
  }

  private publishRequest(session: Session, side: 'host' | 'controller'): void {
    const now = this.clock.now();
    const seconds =
      side === 'host' ? Math.max(0, Math.ceil((this.dialogDeadline - now) / 1000)) : approvalSeconds(session.createdAt, this.client.serverNow());
    const peer = side === 'host' ? session.controllerDevice?.name : session.hostDevice?.name;
    this.set({
      request: { session, side, seconds, peerName: peer && peer.trim() ? peer : null, quickId: this.quickTargets.get(session.id) ?? null },
    });
  }

  private dialogTick(): void {
    const request = this.state.request;
    if (!request || !this.running) return;
    const id = request.session.id;
    if (request.side === 'host') {
      const now = this.clock.now();
      // An unanswered request is declined, never let in: nobody may be at this desktop.
      if (now >= this.dialogDeadline && now < this.state.leaseDeadline && !this.dismissed.has(id) && !this.state.closing) {
        void this.track(this.reject(id));
        return;
      }
    }
    this.publishRequest(request.session, request.side);
  }

  private stopDialogTimer(): void {
    if (this.dialogTimer === null) return;
    this.clock.clearInterval(this.dialogTimer);
    this.dialogTimer = null;
  }

  /** Whether the host's accept button may be used now. */
  acceptAllowed(): boolean {
    return this.state.nativeReady && this.clock.now() < this.state.leaseDeadline;
  }

  /** The host lets the request in. */
  accept(id: string): void {
    if (this.dismissed.has(id) || this.clock.now() >= this.state.leaseDeadline) return;
    this.approvedSessions.add(id);
    this.approvedId = id;
    this.listChanged();
    // The session the user just let in is the one whose details they want to see.
    this.set({ selectedId: id, expandedId: id });
  }

  /** The host refuses the request. */
  reject(id: string): Promise<void> {
    return this.endSession(id, 'connection_rejected').then(() => undefined);
  }

  /** The controller withdraws its request. */
  cancelRequest(id: string): Promise<void> {
    return this.endSession(id, 'connection_cancelled').then(() => undefined);
  }

  // ---- ending ------------------------------------------------------------------------

  private endRemote(id: string): Promise<void> {
    if (this.doors.endAtServer) return this.doors.endAtServer(id);
    return this.client.request(`/v2/sessions/${encodeURIComponent(id)}/end`, 'POST', {}).then(() => undefined);
  }

  /**
   * Ends a session from this device: locally at once (dismissed, forgotten, off the list;
   * the runtimes revoke their native leases as it leaves), then at the server through the
   * synchroniser. A pending end shows as a notice; a failed confirmation stays one, with
   * its code.
   */
  async endSession(id: string, reason?: string): Promise<SessionEndResult> {
    // 1. Recoveries: this id's own is cancelled; one whose replacement this is finishes.
    if (this.recoveries.has(id)) this.cancelRecovery(id);
    for (const [lostId, job] of this.recoveries) if (job.replacementId === id) this.finishRecovery(lostId);
    this.acceptedReplacements.delete(id);
    this.credentials.delete(id);
    // 2. The ending record: reused while the same login ends the same session again.
    const self = this.state.login.id;
    const session = this.observed.get(id) ?? this.state.sessions.find((s) => s.id === id) ?? this.endings.get(id)?.session ?? null;
    let record = this.endings.get(id);
    if (!record || record.loginId !== self) {
      const peer = session ? (sessionRole(session, self) === 'host' ? session.controllerDevice?.name : session.hostDevice?.name) : undefined;
      record = { session, loginId: self, peerName: peer && peer.trim() ? peer : null, reason: endingReason(reason), failure: null };
      this.endings.set(id, record);
    }
    // 3. Locally, at once.
    this.dismissed.add(id);
    this.observed.delete(id);
    this.quickTargets.delete(id);
    if (this.approvedId === id) this.approvedId = null;
    const sessions = this.state.sessions.filter((s) => s.id !== id);
    if (sessions.length !== this.state.sessions.length) {
      const selectedId = this.state.selectedId === id ? (sessions[0]?.id ?? null) : this.state.selectedId;
      this.set({ sessions, selectedId, expandedId: this.state.expandedId === id ? null : this.state.expandedId });
      this.listChanged();
    }
    // 4. The pending notice.
    const generation = this.generation;
    const noticeAllowed = () => sessionEndNoticeAllowed(id, this.state.sessions);
    const patch: Partial<OnlineState> = { endStates: this.withEndState(id, record, true) };
    if (noticeAllowed()) {
      patch.disconnect = null;
      if (record.failure !== null && this.state.error === record.failure) patch.error = null;
    }
    this.set(patch);
    // 5. At the server.
    let result: SessionEndResult;
    try {
      result = await this.track(this.synchronizer.end(id));
    } catch {
      result = { confirmed: false, code: 'server_unavailable' };
    }
    const current = this.live(generation) && this.state.login.id === record.loginId;
    if (result.confirmed) {
      // 6. Confirmed.
      const role = session ? sessionRole(session, record.loginId) : null;
      record.reason = confirmedReason(record.reason, result.reason, role);
      if (session) {
        this.event('connection_ended', session, record.reason);
        if (this.started.has(id)) this.audit('ended', session, record.reason);
      }
      this.endings.delete(id);
      if (current) {
        const done: Partial<OnlineState> = { endStates: this.state.endStates.filter((e) => e.sessionId !== id) };
        if (noticeAllowed()) {
          done.disconnect = record.reason;
          const error = this.state.error;
          if (error !== null && (error === record.failure || error === 'session_end_unconfirmed')) done.error = null;
        }
        this.set(done);
      }
    } else {
      // 7. Not confirmed: the notice keeps the failure.
      record.failure = result.code;
      if (current) this.set({ endStates: this.withEndState(id, record, false) });
    }
    return result;
  }

  private withEndState(id: string, record: EndingRecord, pending: boolean): EndState[] {
    const others = this.state.endStates.filter((e) => e.sessionId !== id);
    const peerKey = record.session ? sessionEndPeerKey(record.session, record.loginId) : null;
    return [
      ...others,
      {
        sessionId: id,
        loginId: record.loginId,
        peerName: record.peerName ?? '',
        peerKey,
        pending,
        reason: record.reason,
        failure: pending ? record.failure : record.failure,
        dismissed: false,
        at: this.clock.now(),
      },
    ];
  }

  /** Hides an end notice. */
  dismissEnd(id: string): void {
    this.set({ endStates: this.state.endStates.map((e) => (e.sessionId === id ? { ...e, dismissed: true } : e)) });
  }

  /** Tries a failed end again. */
  retryEnd(id: string): Promise<SessionEndResult> | null {
    if (this.state.closing) return null;
    return this.endSession(id);
  }

  /** A connection runtime's transport ended: a managed session may be recovered instead. */
  transportStopped(id: string, reason: string): void {
    const session = this.state.sessions.find((s) => s.id === id) ?? this.observed.get(id);
    if (RECOVERABLE_STOPS.has(reason) && session && this.startRecovery(session)) return;
    void this.endSession(id, reason);
  }

  // ---- managed sessions and their recovery -------------------------------------------

  /** A managed session opened here with its identity's credentials (held for its life). */
  addManaged(session: Session, credentials: ManagedCredentials): void {
    if (!session || typeof session.id !== 'string' || this.dismissed.has(session.id)) return;
    this.credentials.set(session.id, { identityId: credentials.identityId, password: credentials.password });
    this.observed.set(session.id, session);
    const sessions = [...this.state.sessions.filter((s) => s.id !== session.id), session];
    this.sessionsChanged(sessions, session.id);
    this.set({ expandedId: session.id });
  }

  /** Whether a recovery of `session` runs or could start now; starts it when it could. */
  private startRecovery(session: Session): boolean {
    const id = session.id;
    if (this.recoveries.has(id)) return true;
    const creds = this.credentials.get(id);
    if (!creds || !recoverable(session, this.state.login.id, creds.identityId)) return false;
    if (this.dismissed.has(id) || this.state.closing || !this.running) return false;
    for (const job of this.recoveries.values()) if (job.replacementId === id) return false;
    const recover = this.client.recoverManaged?.bind(this.client);
    if (!recover) return false;
    const startedAt = this.clock.now();
    const job: RecoveryJob = {
      session,
      credentials: creds,
      abort: new AbortController(),
      startedAt,
      deadline: startedAt + RECOVERY_BUDGET_MS,
      replacementId: null,
      timer: null,
    };
    job.timer = this.clock.setTimeout(() => this.recoveryTimedOut(id, job), RECOVERY_BUDGET_MS);
    this.recoveries.set(id, job);
    this.recoveredIds.add(id);
    this.publishRecoveries();
    const generation = this.generation;
    const loginId = this.state.login.id;
    const current = () => this.recoveries.get(id) === job && this.live(generation) && this.state.login.id === loginId && !this.state.closing;
    void this.track(
      recover(session, creds, this.doors.deviceName?.() ?? '', job.deadline, job.abort.signal).then(
        (replacement) => {
          if (current() && this.clock.now() < job.deadline && replacementAccepted(session, replacement)) {
            this.acceptReplacement(id, job, replacement);
            return;
          }
          // Whatever the reconnect answered and this device will not use is ended, so no
          // session bound to other devices or keys stays open at the server.
          if (replacement && typeof replacement.id === 'string') {
            this.dismissed.add(replacement.id);
            void this.track(this.endRemote(replacement.id).catch(() => undefined));
          }
          if (current()) this.recoveryFailed(id, 'session_revoked');
        },
        (error) => {
          if (current()) this.recoveryFailed(id, failureCode(error));
        },
      ),
    );
    return true;
  }

  private acceptReplacement(lostId: string, job: RecoveryJob, replacement: Session): void {
    this.credentials.delete(lostId);
    this.credentials.set(replacement.id, job.credentials);
    this.acceptedReplacements.add(replacement.id);
    job.replacementId = replacement.id;
    this.observed.set(replacement.id, replacement);
    const select = this.state.selectedId === lostId || this.state.selectedId === null;
    const sessions = [...this.state.sessions.filter((s) => s.id !== replacement.id && s.id !== lostId), replacement];
    this.sessionsChanged(sessions, select ? replacement.id : this.state.selectedId);
  }

  /** The replacement's connection showed a frame: the recovery is done. */
  replacementShown(id: string): void {
    for (const [lostId, job] of this.recoveries) if (job.replacementId === id) this.finishRecovery(lostId);
  }

  /** Ends a recovery as successful: nothing is ended. */
  private finishRecovery(lostId: string): void {
    const job = this.recoveries.get(lostId);
    if (!job) return;
    this.clock.clearTimeout(job.timer);
    this.recoveries.delete(lostId);
    job.abort.abort();
    this.publishRecoveries();
  }

  private recoveryFailed(lostId: string, code: string): void {
    const job = this.recoveries.get(lostId);
    this.credentials.delete(lostId);
    this.cancelRecovery(lostId);
    const patch: Partial<OnlineState> = { disconnect: APPLICATION_CODES.has(code) ? code : 'lease_expired' };
    const identityId = job?.session.peerBinding?.identityId;
    if (code === 'authentication_failed' && identityId && job && sessionRole(job.session, this.state.login.id) === 'controller') {
      const name = job.session.hostDevice?.name;
      patch.passwordPrompt = { identityId, loginId: this.state.login.id, hostName: name && name.trim() ? name : null, asked: false };
    }
    this.set(patch);
  }

  private recoveryTimedOut(lostId: string, job: RecoveryJob): void {
    if (this.recoveries.get(lostId) !== job || !this.running || this.state.closing) return;
    job.timer = null;
    this.dismissed.add(lostId);
    this.observed.delete(lostId);
    const sessions = this.state.sessions.filter((s) => s.id !== lostId);
    if (sessions.length !== this.state.sessions.length) {
      this.set({ sessions, selectedId: this.state.selectedId === lostId ? (sessions[0]?.id ?? null) : this.state.selectedId });
      this.listChanged();
    }
    void this.track(this.endRemote(lostId).catch(() => undefined));
    this.credentials.delete(lostId);
    this.cancelRecovery(lostId);
    this.set({ disconnect: 'relay_reconnect_timeout' });
  }

  /** Cancels a recovery: its timer, its request, and a replacement already accepted. */
  private cancelRecovery(lostId: string): void {
    const job = this.recoveries.get(lostId);
    if (!job) return;
    if (job.timer !== null) this.clock.clearTimeout(job.timer);
    job.abort.abort();
    this.recoveries.delete(lostId);
    const replacement = job.replacementId;
    if (replacement) {
      this.dismissed.add(replacement);
      this.credentials.delete(replacement);
      this.acceptedReplacements.delete(replacement);
      this.observed.delete(replacement);
      const sessions = this.state.sessions.filter((s) => s.id !== replacement);
      if (sessions.length !== this.state.sessions.length) {
        this.set({ sessions, selectedId: this.state.selectedId === replacement ? (sessions[0]?.id ?? null) : this.state.selectedId });
        this.listChanged();
      }
      void this.track(this.endRemote(replacement).catch(() => undefined));
    }
    this.publishRecoveries();
  }

  /** The user ends a session under recovery from its notice. */
  cancelRecoveryOf(lostId: string): void {
    void this.endSession(lostId);
  }

  private publishRecoveries(): void {
    const recoveries = [...this.recoveries.values()].map((job) => {
      const name = job.session.hostDevice?.name;
      return { session: job.session, hostName: name && name.trim() ? name : null };
    });
    this.set({ recoveries });
  }

  /** The password prompt's "connect": the identities desk asks for the new password. */
  askPassword(): void {
    const prompt = this.state.passwordPrompt;
    if (!prompt) return;
    this.set({ passwordPrompt: { ...prompt, asked: true } });
    try {
      this.doors.openIdentityPassword?.(prompt.identityId);
    } catch {
      // The prompt stays; the user may open the desk themselves.
    }
  }

  dismissPasswordPrompt(): void {
    this.set({ passwordPrompt: null });
  }

  // ---- shutdown ----------------------------------------------------------------------

  /**
   * Closes the application's sessions for a program close: local effects first, every
   * one before any server request, then the confirmed ends. Answers false when a close
   * already runs or the user keeps the program open after an unconfirmed end.
   */
  async shutdown(runtimes: () => Promise<unknown>[] = () => []): Promise<boolean> {
    if (this.shuttingDown) return false;
    this.shuttingDown = true;
    const invoke = this.doors.invoke ?? (async () => undefined);
    const quiet = (call: { command: string; args: Record<string, unknown> }) => invoke(call.command, call.args).catch(() => undefined);
    try {
      this.setClosing(true);
      const self = this.state.login.id;
      const live = this.state.sessions.filter((s) => s.state === 'active' || s.state === 'pending');
      await Promise.allSettled(runtimes());
      for (const session of live) for (const call of localRevocations(session, self)) await quiet(call);
      await Promise.all(live.flatMap((session) => mediaStops(session).map(quiet)));
      const confirmed = await confirmSessionEnds(this.synchronizer, live.map((s) => s.id), (id) => this.endSession(id));
      if (!confirmed) {
        const close = this.doors.askLocalClose ? await this.doors.askLocalClose() : false;
        if (!close) return false;
      }
      const destroy = this.doors.destroyWindow;
      if (destroy) {
        for (const session of live) for (const prefix of SESSION_WINDOW_PREFIXES) await destroy(prefix + session.id);
      }
      return true;
    } catch (error) {
      this.set({ error: 'window_close_failed' });
      throw error;
    } finally {
      this.shuttingDown = false;
      this.setClosing(false);
    }
  }

  // ---- sharing -----------------------------------------------------------------------

  /** Offers this desktop behind a fresh quick id and password. */
  async resumeShare(): Promise<void> {
    if (this.state.busy || !this.state.nativeReady || this.options.canHost === false || this.state.closing) return;
    const generation = this.generation;
    this.set({ busy: true });
    try {
      const run = async () => {
        await this.presence({ desktopReady: this.state.nativeReady, fileRouting: 1 });
        return this.client.request<Share>('/v2/quick-shares', 'POST', {});
      };
      const share = await (this.doors.withSharing ? this.doors.withSharing(run) : run());
      if (!this.live(generation)) return;
      this.set({ share, sharingStopped: false, error: null });
      this.listChanged();
    } catch (error) {
      if (this.live(generation)) this.set({ error: this.doors.shareError?.(error) ?? failureCode(error) });
    } finally {
      if (this.live(generation)) this.set({ busy: false });
    }
  }

  /** Withdraws the share and ends every session this login hosts. */
  async stopShare(): Promise<void> {
    const self = this.state.login.id;
    const hosted = this.state.sessions.filter((s) => sessionRole(s, self) === 'host').map((s) => s.id);
    this.set({ sharingStopped: true, share: null });
    this.listChanged();
    this.releaseSharing();
    const ends = hosted.map((id) => this.endSession(id));
    try {
      await this.client.request('/v2/quick-shares', 'DELETE');
    } catch (error) {
      if (this.running) this.set({ error: failureCode(error) });
    }
    await Promise.all(ends);
  }

  private releaseSharing(): void {
    void this.doors.releaseSharing?.().catch(() => undefined);
  }

  /** Copies the quick id or the password; the mark shows for 5 s. */
  async copy(field: 'id' | 'password'): Promise<void> {
    const share = this.state.share;
    if (!share || !this.doors.copyText) return;
    if (this.copyTimer !== null) this.clock.clearTimeout(this.copyTimer);
    this.copyTimer = null;
    try {
      await this.doors.copyText(field === 'id' ? share.id : share.password);
    } catch {
      this.set({ copied: null });
      return;
    }
    this.set({ copied: field });
    this.copyTimer = this.clock.setTimeout(() => {
      this.copyTimer = null;
      this.set({ copied: null });
    }, COPY_MARK_MS);
  }

  // ---- quick connect -----------------------------------------------------------------

  /** Whole seconds, rounded up, before a request to `typed` may be sent again. */
  cooldownSeconds(typed: string): number {
    const until = this.cooldowns.get(normalizeQuickId(typed));
    if (until === undefined) return 0;
    const left = until - this.clock.now();
    return left > 0 ? Math.ceil(left / 1000) : 0;
  }

  /** Reads the owner's identities now (the identities desk after each of its actions). */
  async refreshIdentities(): Promise<void> {
    if (!this.isOwner()) return;
    const generation = this.generation;
    const answer = await this.client.request<{ identities?: unknown }>('/v2/identities');
    if (this.live(generation) && Array.isArray(answer?.identities)) this.set({ identities: answer.identities as ManagedIdentity[] });
  }

  /** A session made elsewhere for this login (a managed connection): listed and selected at once. */
  adoptSession(session: Session): void {
    if (!this.running) return;
    this.observed.set(session.id, session);
    const sessions = [...this.state.sessions.filter((s) => s.id !== session.id), session];
    this.sessionsChanged(sessions, session.id);
    this.set({ disconnect: null, expandedId: session.id });
  }

  /** Sends a quick request; answers true when a session was made. */
  async connect(typed: string, password: string): Promise<boolean> {
    if (this.state.busy || this.state.closing) return false;
    const id = normalizeQuickId(typed);
    const share = this.state.share;
    if (share && normalizeQuickId(share.id) === id) {
      this.set({ error: 'self_connection' });
      return false;
    }
    if (this.cooldownSeconds(id) > 0) {
      this.set({ error: 'connection_cooldown' });
      return false;
    }
    const generation = this.generation;
    this.set({ busy: true });
    try {
      const session = await this.client.request<Session>('/v2/sessions/quick', 'POST', { id, password: password.toUpperCase() });
      if (!this.live(generation)) return false;
      this.quickTargets.set(session.id, id);
      this.observed.set(session.id, session);
      const sessions = [...this.state.sessions.filter((s) => s.id !== session.id), session];
      this.set({ error: null });
      this.sessionsChanged(sessions, session.id);
      this.set({ disconnect: null, expandedId: session.id });
      return true;
    } catch (error) {
      const code = failureCode(error);
      if (code === 'connection_cooldown') this.cooldowns.set(id, this.clock.now() + COOLDOWN_MS);
      if (this.live(generation)) this.set({ error: code });
      return false;
    } finally {
      if (this.live(generation)) this.set({ busy: false });
    }
  }
}
