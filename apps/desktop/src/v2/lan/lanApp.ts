// The LAN application's engine: it listens to the native LAN mode, reads its status
// once a second, applies each snapshot by the rules of lanAppState, keeps the request
// listener in step with the open share, and runs the user's actions one at a time with
// the native argument keys. The native side decides every transition; this engine only
// forwards decisions and publishes what the next snapshot says.
import { shell, type Unlisten } from '../../lib/shell';
import { localDeviceFingerprint } from '../online/client';
import { readAccessName } from '../settings/accessName';
import { hostSharingError, releaseHostSharingPermission, withHostSharingPermission } from '../session/hostInputPermission';
import {
  applyLanSnapshot,
  DEFAULT_SHARE_PORT,
  dismissLanError,
  GENERIC_LAN_ERROR,
  initialLanViewState,
  lanLeaseDeadline,
  remoteAfterBindChange,
  type LanViewState,
} from './lanAppState';
import { recognisedLanCode, type LanPermissions, type LanSnapshot } from './localLan';
import { appendAudit, type AuditSession } from '../diagnostics/audit';
import { recordSessionEvent } from '../diagnostics/sessionAudit';
import type { Session } from '../online/client';
import { lanStopCode, ownSessionSnapshot } from './lanSessions';

export const LAN_STATUS_MS = 1000;

export interface LanAppDoors {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Unlisten;
  /** Brings window "main" to the front: unminimised, shown and focused. */
  raiseMain(): Promise<void>;
  deviceId(): Promise<string>;
  /** The computer's name when no access name is saved. */
  savedName(fallback: string): string;
  /** Monotonic milliseconds. */
  now(): number;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
  /**
   * The host-sharing permission around a share of this desktop (scope "lan") on
   * `platform`: `run` goes ahead only once it is granted; a refusal rejects with its code.
   */
  withHostPermission<T>(scope: 'lan', run: () => Promise<T>, platform: string): Promise<T>;
  /** Releases the host-sharing permission of the scope. */
  releaseHostPermission(scope: 'lan', platform: string): void;
  /** Writes one history entry (the session's "started" or "ended"). */
  audit?(session: AuditSession, selfId: string | null, event: 'started' | 'ended', reason: string | null): void;
  /** Writes the session's line to the event log, beside its history entry. */
  sessionEvent?(session: Session, selfId: string | null, event: 'connection_started' | 'connection_ended'): void;
}

export const SHELL_LAN_DOORS: LanAppDoors = {
  invoke: (command, args) => shell().invoke(command, args),
  listen: (event, handler) => shell().listen(event, handler),
  raiseMain: async () => {
    const main = shell().window('main');
    await main.unminimize();
    await main.show();
    await main.focus();
  },
  deviceId: localDeviceFingerprint,
  savedName: (fallback) => readAccessName(fallback),
  now: () => performance.now(),
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (handle) => clearInterval(handle as ReturnType<typeof setInterval>),
  withHostPermission: async (scope, run, platform) => {
    try {
      return await withHostSharingPermission(platform, scope, run);
    } catch (error) {
      // A refusal of the desktop's sharing permission shows as its own message.
      throw hostSharingError(error) ?? error;
    }
  },
  releaseHostPermission: (scope, platform) => {
    void releaseHostSharingPermission(platform, scope).catch(() => undefined);
  },
  audit: (session, selfId, event, reason) => void appendAudit(session, selfId, event, reason),
  sessionEvent: (session, selfId, event) => void recordSessionEvent(session, selfId, event),
};

export interface LanAppState {
  view: LanViewState;
  busy: boolean;
  platform: string | null;
  hostReady: boolean;
  ready: boolean;
  started: boolean;
  deviceName: string;
  addresses: string[];
  bindIp: string;
  remoteIp: string;
  /** The port field, shared by the connect section and a new share. */
  port: string;
  sharePreparing: boolean;
  /** Each host peer's lease deadline, by its connection id, set as its snapshot is applied. */
  peerDeadlines: Readonly<Record<string, number>>;
}

export const ALL_PERMISSIONS: LanPermissions = Object.freeze({ input: true, text: true, image: true, file: true });

function codeOf(error: unknown): string {
  const code = (error as { code?: unknown } | null)?.code;
  if (typeof code === 'string' && /^[a-z][a-z0-9_]{0,95}$/.test(code)) return code;
  if (typeof error === 'string' && /^[a-z][a-z0-9_]{0,95}$/.test(error)) return error;
  return GENERIC_LAN_ERROR;
}

function isSnapshot(value: unknown): value is LanSnapshot {
  if (typeof value !== 'object' || value === null) return false;
  const v = value as Record<string, unknown>;
  return typeof v.phase === 'string' && typeof v.permissions === 'object' && v.permissions !== null;
}

export { hostPeers, ownAttempt } from './lanSessions';

/** The host's pending request-mode peers, oldest first. */
export function pendingRequests(snapshot: LanSnapshot): LanSnapshot[] {
  return [snapshot, ...(snapshot.peers ?? [])]
    .filter((s) => s.role === 'host' && s.phase === 'pending' && s.connectionId && s.session?.lanAccess === 'request' && !s.error)
    .sort((a, b) => (a.session!.createdAt ?? 0) - (b.session!.createdAt ?? 0));
}

export class LanAppEngine {
  private state: LanAppState;
  private readonly listeners = new Set<() => void>();
  private unlisten: Unlisten[] = [];
  private timer: unknown = null;
  private reading = false;
  private live = false;
  private generation = 0;
  private listenerKey: string | null = null;
  /** Sessions whose "started" entry was written, with what their "ended" entry needs. */
  private readonly started = new Map<string, { session: Session; selfId: string | null }>();
  /** Sessions this device asked the native side to stop, until their snapshots are gone. */
  private readonly stopping = new Set<string>();

  constructor(
    private readonly doors: LanAppDoors,
    private readonly onReveal: () => void = () => undefined,
    defaultName = '',
  ) {
    this.state = {
      view: initialLanViewState(),
      busy: false,
      platform: null,
      hostReady: false,
      ready: false,
      started: false,
      deviceName: defaultName,
      addresses: [],
      bindIp: '',
      remoteIp: '',
      port: DEFAULT_SHARE_PORT,
      sharePreparing: false,
      peerDeadlines: {},
    };
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  getState = (): LanAppState => this.state;

  private set(patch: Partial<LanAppState>): void {
    const before = this.state.view.error;
    this.state = { ...this.state, ...patch };
    const after = this.state.view.error;
    if (after !== null && after !== before) this.reveal();
    for (const l of [...this.listeners]) l();
    this.syncListener();
  }

  private reveal(): void {
    this.onReveal();
    void this.doors.invoke('reveal_main_window').catch(() => undefined);
  }

  showError(code: string): void {
    this.set({ view: { ...this.state.view, error: code } });
  }

  async start(): Promise<void> {
    if (this.live) return;
    this.live = true;
    const generation = ++this.generation;
    try {
      this.unlisten.push(this.doors.listen('lan-peer-state', () => void this.refresh()));
      this.unlisten.push(
        this.doors.listen('lan-state', (payload) => {
          if (isSnapshot(payload)) this.apply(payload);
        }),
      );
    } catch {
      this.showError(GENERIC_LAN_ERROR);
    }
    try {
      const [platform, computer, addresses, canHost] = await Promise.all([
        this.doors.invoke('get_platform_info'),
        this.doors.invoke('get_device_display_name'),
        this.doors.invoke('lan_addresses'),
        this.doors.invoke('native_host_available').then(
          (v) => v === true,
          () => false,
        ),
      ]);
      if (!this.live || generation !== this.generation) return;
      const name = typeof platform === 'string' ? platform : null;
      const list = Array.isArray(addresses) ? addresses.filter((a): a is string => typeof a === 'string') : [];
      const fallback = typeof computer === 'string' && computer.trim() !== '' ? computer.trim() : this.state.deviceName;
      const bindIp = list[0] ?? '';
      this.set({
        platform: name,
        hostReady: name === 'windows' || canHost,
        ready: name === 'windows' || name === 'linux',
        deviceName: this.doors.savedName(fallback),
        addresses: list,
        bindIp,
        remoteIp: remoteAfterBindChange(this.state.bindIp, bindIp, this.state.remoteIp),
        started: true,
      });
    } catch {
      if (this.live && generation === this.generation) this.set({ started: true, view: { ...this.state.view, error: GENERIC_LAN_ERROR } });
    }
    if (!this.live || generation !== this.generation) return;
    void this.refresh();
    this.timer = this.doors.setInterval(() => void this.refresh(), LAN_STATUS_MS);
  }

  /** Stops listening and ends what this device holds open. */
  stop(): void {
    if (!this.live) return;
    this.live = false;
    this.generation += 1;
    for (const u of this.unlisten.splice(0)) u();
    if (this.timer !== null) this.doors.clearInterval(this.timer);
    this.timer = null;
    this.doors.releaseHostPermission('lan', this.state.platform ?? 'windows');
    const s = this.state.view.snapshot;
    const ignore = () => undefined;
    if (s.connectionId || s.share || s.operationId) {
      void this.doors.invoke('lan_stop', this.stopArgs(s)).catch(ignore);
    } else {
      for (const p of s.peers ?? []) if (p.connectionId) void this.doors.invoke('lan_stop', { connectionId: p.connectionId }).catch(ignore);
    }
  }

  private stopArgs(s: LanSnapshot): Record<string, unknown> {
    const args: Record<string, unknown> = {};
    if (s.connectionId) args.connectionId = s.connectionId;
    if (s.share) args.shareId = s.share.id;
    if (s.operationId) args.operationId = s.operationId;
    return args;
  }

  apply(snapshot: LanSnapshot): void {
    if (!this.live) return;
    const view = applyLanSnapshot(this.state.view, snapshot, this.doors.now());
    if (view === this.state.view) return;
    const now = this.doors.now();
    const peerDeadlines: Record<string, number> = {};
    for (const p of view.snapshot.peers ?? []) if (p.connectionId) peerDeadlines[p.connectionId] = lanLeaseDeadline(p, now);
    const patch: Partial<LanAppState> = { view, peerDeadlines };
    if (snapshot.share === null && this.state.view.snapshot.share !== null) this.doors.releaseHostPermission('lan', this.state.platform ?? 'windows');
    this.set(patch);
    this.auditSessions(view.snapshot);
    for (const id of [...this.stopping]) if (!this.sessionSnapshot(id)) this.stopping.delete(id);
  }

  /**
   * "started" once a session (the own one or a peer's) is active with a login; "ended"
   * once it changes, disappears or ends, with its snapshot's error, else "session_closed";
   * the event log gets "connection_started" and "connection_ended" with them.
   */
  private auditSessions(snapshot: LanSnapshot): void {
    const audit = this.doors.audit;
    const event = this.doors.sessionEvent;
    if (!audit && !event) return;
    const write = (session: Session, selfId: string | null, entry: 'started' | 'ended', reason: string | null) => {
      audit?.(session, selfId, entry, reason);
      event?.({ ...session, reason: reason ?? session.reason }, selfId, entry === 'started' ? 'connection_started' : 'connection_ended');
    };
    const all = [snapshot, ...(snapshot.peers ?? [])];
    const seen = new Set<string>();
    for (const s of all) {
      const id = s.session?.id;
      if (!id) continue;
      if (s.phase === 'active' && s.login) {
        seen.add(id);
        if (!this.started.has(id)) {
          const entry = { session: s.session!, selfId: s.login.id };
          this.started.set(id, entry);
          write(entry.session, entry.selfId, 'started', null);
        }
      }
    }
    for (const [id, entry] of [...this.started]) {
      if (seen.has(id)) continue;
      this.started.delete(id);
      const ended = all.find((s) => s.session?.id === id);
      write(entry.session, entry.selfId, 'ended', ended?.error ?? 'session_closed');
    }
  }

  /** One `lan_status`, never two at a time. */
  async refresh(): Promise<void> {
    if (!this.live || this.reading) return;
    this.reading = true;
    const generation = this.generation;
    try {
      const answer = await this.doors.invoke('lan_status');
      if (generation === this.generation && isSnapshot(answer)) this.apply(answer);
    } catch {
      if (generation === this.generation) this.showError(GENERIC_LAN_ERROR);
    } finally {
      this.reading = false;
    }
  }

  dismissError(): void {
    this.set({ view: dismissLanError(this.state.view) });
  }

  setBindIp(bindIp: string): void {
    this.set({ bindIp, remoteIp: remoteAfterBindChange(this.state.bindIp, bindIp, this.state.remoteIp) });
  }

  setRemoteIp(remoteIp: string): void {
    this.set({ remoteIp });
  }

  setPort(port: string): void {
    this.set({ port });
  }

  /** Window "main" unminimised, shown and focused, for a request that waits. */
  raiseMain(): Promise<void> {
    this.onReveal();
    return this.doors.raiseMain().catch(() => undefined);
  }

  setDeviceName(deviceName: string): void {
    this.set({ deviceName });
  }

  /** Runs one action: busy meanwhile, the error cleared first, then the status applied. */
  private async act(command: string, args: () => Promise<Record<string, unknown>>, wrap?: (run: () => Promise<unknown>) => Promise<unknown>): Promise<boolean> {
    if (!this.live || this.state.busy) return false;
    const generation = this.generation;
    this.set({ busy: true, view: dismissLanError(this.state.view) });
    let ok = true;
    try {
      const run = async () => this.doors.invoke(command, await args());
      const answer = wrap ? await wrap(run) : await run();
      if (generation !== this.generation) return false;
      if (isSnapshot(answer)) this.apply(answer);
      await this.refresh();
    } catch (error) {
      ok = false;
      if (generation === this.generation) this.showError(codeOf(error));
    } finally {
      if (generation === this.generation) this.set({ busy: false, sharePreparing: false });
    }
    return ok;
  }

  startShare(port: number, permissions: LanPermissions): Promise<boolean> {
    const { bindIp, deviceName, platform } = this.state;
    if (platform === 'linux') this.set({ sharePreparing: true });
    return this.act(
      'lan_start_share',
      async () => ({ bindIp, deviceName, port, permissions: { ...permissions }, deviceId: await this.doors.deviceId() }),
      (run) => this.doors.withHostPermission('lan', run, platform ?? 'windows'),
    );
  }

  stopShare(): Promise<boolean> {
    const share = this.state.view.snapshot.share;
    if (!share) return Promise.resolve(false);
    return this.act('lan_stop', async () => ({ shareId: share.id }));
  }

  connect(ip: string, port: number, password: string): Promise<boolean> {
    const { deviceName } = this.state;
    return this.act('lan_connect', async () => ({ ip, port, password: password.trim(), deviceName, deviceId: await this.doors.deviceId() }));
  }

  requestConnect(ip: string): Promise<boolean> {
    const { deviceName } = this.state;
    return this.act('lan_request_connect', async () => ({ ip, deviceName, deviceId: await this.doors.deviceId() }));
  }

  approve(connectionId: string, accept: boolean, permissions: LanPermissions, confirmationCode: string | null): Promise<boolean> {
    return this.act('lan_approve', async () => ({ connectionId, accept, permissions: { ...permissions }, confirmationCode }));
  }

  setPermissions(sessionId: string, permissions: LanPermissions): Promise<boolean> {
    // The answer is the peer connection's own snapshot, not the primary one: taken as the
    // primary it would drop every peer (and unmount their runtimes, which closes their
    // channels). The refresh after it brings the new grants.
    return this.act('lan_set_permissions', async () => ({ sessionId, permissions: { ...permissions } }), async (run) => {
      await run();
      return null;
    });
  }

  /** Stops a peer's or the own connection, or without one the own attempt, share and operation. */
  /** Cancels this device's own attempt (its connection, else its operation). */
  cancelAttempt(attempt: LanSnapshot): Promise<boolean> {
    if (attempt.connectionId) return this.stopSession(attempt.connectionId);
    return this.act('lan_stop', async () => this.stopArgs(attempt));
  }

  stopSession(connectionId: string | null, reason?: string): Promise<boolean> {
    const code = recognisedLanCode(reason);
    if (connectionId) return this.act('lan_stop', async () => (code ? { connectionId, reason: code } : { connectionId }));
    return this.act('lan_stop', async () => this.stopArgs(this.state.view.snapshot));
  }

  /** The own session's or a peer's snapshot that carries this session. */
  private sessionSnapshot(sessionId: string): LanSnapshot | null {
    const s = this.state.view.snapshot;
    return [s, ...(s.peers ?? [])].find((x) => x.session?.id === sessionId) ?? null;
  }

  /**
   * Stops one session (the own one or a peer's): the reason is shown when given, and it
   * goes to the native side only when it is a recognised LAN code. Without a session id
   * the own attempt, share and operation stop, else every peer's connection.
   */
  async end(sessionId: string | null, reason?: string | null): Promise<void> {
    if (!this.live) return;
    const generation = this.generation;
    const s = this.state.view.snapshot;
    const calls: Record<string, unknown>[] = [];
    if (sessionId !== null) {
      const target = this.sessionSnapshot(sessionId);
      if (!target?.connectionId) return;
      this.stopping.add(sessionId);
      if (reason) this.showError(reason);
      const code = recognisedLanCode(reason);
      calls.push(code ? { connectionId: target.connectionId, reason: code } : { connectionId: target.connectionId });
    } else if (s.connectionId || s.share || s.operationId) {
      calls.push(this.stopArgs(s));
    } else {
      for (const p of s.peers ?? []) if (p.connectionId) calls.push({ connectionId: p.connectionId });
    }
    try {
      for (const args of calls) await this.doors.invoke('lan_stop', args);
    } catch (error) {
      // Not stopped after all: a later stop of its runtime counts again.
      if (sessionId !== null) this.stopping.delete(sessionId);
      throw error;
    }
    if (generation === this.generation) await this.refresh();
  }

  /**
   * A session runtime stopped its session: the stop code is shown and sent; a failure of
   * that is a lost connection. A session that is already stopping here, or whose snapshot
   * has ended, has stopped once already: its runtime only noticed the channel close that
   * the end caused, and the native end reason stays what is shown (nothing after a
   * user's own end).
   */
  runtimeStopped(sessionId: string, reason: string | null | undefined): void {
    const target = this.sessionSnapshot(sessionId);
    if (!this.live || !target || target.phase === 'ended' || this.stopping.has(sessionId)) return;
    const code = lanStopCode(reason);
    const generation = this.generation;
    void this.end(sessionId, code).catch(() => {
      if (generation === this.generation) this.showError('lan_connection_lost');
    });
  }

  /**
   * The application closes: every peer stops (its session, or its pending operation),
   * then the own state, then `runtimes` shuts the session runtimes down.
   */
  async shutdown(runtimes: () => Promise<void>): Promise<boolean> {
    const s = this.state.view.snapshot;
    const ignore = () => undefined;
    for (const p of s.peers ?? []) {
      if (p.connectionId && p.session) await this.doors.invoke('lan_stop', { connectionId: p.connectionId }).catch(ignore);
      else if (p.operationId) await this.doors.invoke('lan_stop', { operationId: p.operationId }).catch(ignore);
    }
    if (s.connectionId || s.share || s.operationId) await this.doors.invoke('lan_stop', this.stopArgs(s)).catch(ignore);
    await runtimes().catch(ignore);
    return true;
  }

  /** The own session's snapshot (the primary snapshot's session unless it ended). */
  ownSession(): LanSnapshot | null {
    return ownSessionSnapshot(this.state.view.snapshot);
  }

  /** The request listener follows ready, host-ready, the share and the device name. */
  private syncListener(): void {
    if (!this.live || !this.state.started) return;
    const { ready, hostReady, deviceName } = this.state;
    const share = this.state.view.snapshot.share;
    const key = JSON.stringify([ready, hostReady, share?.id ?? null, share?.address ?? null, deviceName]);
    if (key === this.listenerKey) return;
    this.listenerKey = key;
    const generation = this.generation;
    const listen = ready && hostReady && share !== null;
    const call = listen
      ? this.doors.deviceId().then((deviceId) =>
          this.doors.invoke('lan_listen_requests', { shareId: share.id, bindIp: share.address, deviceName, deviceId }),
        )
      : this.doors.invoke('lan_stop_requests');
    void call.then(
      (answer) => {
        if (generation === this.generation && isSnapshot(answer)) this.apply(answer);
      },
      () => {
        if (generation === this.generation && listen) this.showError('lan_request_listener_failed');
      },
    );
  }
}
