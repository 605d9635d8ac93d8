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
} from './client';

export const POLL_MS = 2000;
export const PRESENCE_MS = 8000;
export const LEASE_MS = 25000;
export const COOLDOWN_MS = 5000;
export const COPY_MARK_MS = 5000;
export const DIALOG_TICK_MS = 250;
export const MAX_APPROVED_DEVICES = 64;
export const STATUS_BATCH = 4;
export const IDENTITY_TURNS = 4;

/** Codes the application shows with their own text; every other code shows as "server_error". */
export const APPLICATION_CODES: ReadonlySet<string> = new Set([
  'peer_record_invalid', 'peer_limit_exceeded', 'peer_transport_failed', 'peer_context_invalid', 'peer_session_unavailable',
  'service_update', 'relay_reconnect_timeout', 'relay_policy_closed', 'host_offline', 'connection_cycle', 'upgrade_required',
  'email_verification_required', 'verification_invalid', 'verification_rate_limited', 'security_unavailable',
  'mfa_already_enabled', 'mfa_not_enabled', 'mfa_required', 'mfa_setup_required', 'username_invalid', 'username_unavailable',
  'email_change_unavailable', 'organization_invite_exists', 'organization_already_joined', 'account_transition_pending',
  'identity_suspended', 'identity_activity_changed', 'session_replaced', 'account_email_changed',
  'organization_membership_changed', 'linux_sharing_cancelled', 'linux_sharing_failed', 'self_connection',
  'host_locked_timeout', 'authentication_failed', 'account_unavailable', 'permission_denied', 'host_login_replaced',
  'session_revoked', 'identity_disabled', 'permission_required', 'desktop_unavailable', 'rate_limited',
  'account_restore_rate_limited', 'share_expired_or_used', 'host_busy', 'lease_expired', 'server_error',
  'server_unavailable', 'malformed_message', 'invalid_server', 'device_storage_failed', 'capture_failed', 'input_failed',
  'too_many_connections', 'ended_by_host', 'ended_by_controller', 'window_close_failed', 'input_helper_cancelled',
  'input_helper_unavailable', 'window_minimize_failed', 'window_indicator_failed', 'host_persistence_failed',
  'connection_rejected', 'connection_cancelled', 'connection_cooldown', 'host_server_changed', 'machine_enrollment_failed',
  'machine_key_unavailable', 'machine_storage_protection_required', 'machine_network_unavailable', 'machine_origin_invalid',
  'machine_authentication_failed', 'machine_enrollment_protocol_invalid', 'machine_service_install_failed',
  'machine_service_start_failed', 'machine_service_stop_failed', 'machine_disable_failed', 'machine_status_failed',
  'machine_admin_required', 'machine_installed_application_required', 'machine_subaccount_required',
  'machine_existing_service_conflict', 'machine_enrollment_timeout', 'machine_secure_attention_policy_blocked',
  'session_end_unconfirmed',
]);

/** Errors cleared when a new session starts. */
export const SESSION_NOTICE_CODES: ReadonlySet<string> = new Set([
  'service_update', 'password_changed', 'connection_cycle', 'host_locked_timeout', 'ended_by_host', 'ended_by_controller',
  'connection_rejected', 'connection_cancelled', 'session_closed', 'session_revoked', 'lease_expired',
  'relay_reconnect_timeout', 'relay_policy_closed', 'peer_record_invalid', 'peer_limit_exceeded', 'peer_transport_failed',
  'peer_context_invalid', 'peer_session_unavailable',
]);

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
  /** The session events of the local history. */
  sessionEvent?: (type: SessionEventType, session: Session, reason?: string) => void;
  /** Maps a share-start failure to the code it shows (the sharing permission's own codes). */
  shareError?: (error: unknown) => string | null;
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
  private readonly recoveries = new Set<string>();
  private readonly acceptedReplacements = new Set<string>();

  constructor(
    private readonly client: OnlineClient,
    private readonly options: OnlineOptions,
    private readonly doors: OnlineDoors,
  ) {
    this.clock = doors.clock;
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

  /** Marks a recovery of `id` running (or not); a recovery keeps replacements from being ended. */
  setRecovery(id: string, running: boolean, replacement?: string): void {
    if (running) this.recoveries.add(id);
    else this.recoveries.delete(id);
    if (replacement) this.acceptedReplacements.add(replacement);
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
    this.event('connection_ended', session, reason);
    const quickId = this.quickTargets.get(session.id);
    this.quickTargets.delete(session.id);
    const patch: Partial<OnlineState> = { disconnect: this.recoveries.has(session.id) ? this.state.disconnect : reason };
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
    return this.endSession(id, 'connection_rejected');
  }

  /** The controller withdraws its request. */
  cancelRequest(id: string): Promise<void> {
    return this.endSession(id, 'connection_cancelled');
  }

  // ---- ending ------------------------------------------------------------------------

  private endRemote(id: string): Promise<void> {
    if (this.doors.endAtServer) return this.doors.endAtServer(id);
    return this.client.request(`/v2/sessions/${encodeURIComponent(id)}/end`, 'POST', {}).then(() => undefined);
  }

  /**
   * Ends a session from this device: locally at once (dismissed, forgotten, off the list),
   * then at the server. A failed confirmation shows its code.
   */
  async endSession(id: string, reason?: string): Promise<void> {
    const session = this.observed.get(id) ?? this.state.sessions.find((s) => s.id === id);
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
    const generation = this.generation;
    const kept = reason === undefined ? 'local_stop' : APPLICATION_CODES.has(reason) ? reason : 'session_revoked';
    try {
      await this.track(this.endRemote(id));
      if (session) this.event('connection_ended', session, kept);
      // A notice for an end this device did not ask for in words of its own.
      const others = this.state.sessions.some((s) => s.state === 'active' || s.state === 'pending');
      if (this.live(generation) && kept !== 'local_stop' && !others) this.set({ disconnect: kept });
    } catch (error) {
      if (this.live(generation)) this.set({ error: failureCode(error) === 'server_unavailable' ? 'session_end_unconfirmed' : failureCode(error) });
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
