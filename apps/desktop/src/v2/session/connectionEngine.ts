// The per-session owner in window "main", without React: it feeds the session's child
// windows from the runtime's snapshot, relays their requests into the runtime's
// operations, keeps the controller-keyboard grant, counts down a locked host and builds
// the handle the owner holds. `ConnectionRuntime` mounts one and hands it its inputs on
// every render.
//
// Windows: the viewer "remote-<id>" (a controller's active session) talks on the
// broadcast channel "velto.remote.<id>"; the session bar and the transfer window
// "transfer-<id>" talk on "velto.indicator.<id>". Every asynchronous window step
// re-checks that the window is still allowed before the next one, so a session that
// ends or a login that changes meanwhile never shows or focuses a stale window.
import type { Locale } from '@velto/i18n';
import type { Shell, ShellWindow, Unlisten, WindowEvent } from '../../lib/shell';
import {
  validControllerInputDiagnostic,
  validControllerInputPipelineDiagnostic,
  validControllerKeyboardDiagnostic,
} from '../diagnostics/sessionDiagnostics';
import type { Session } from '../online/client';
import type { RuntimeSnapshot } from './sessionRuntime';
import {
  createSessionWindow,
  reportSessionWindowFailure,
  SessionWindowReadiness,
  sessionWindowTitle,
  type SessionWindowDiagnostic,
  type SessionWindowFailureStage,
  type SessionWindowPhase,
} from './sessionWindows';

export const REMOTE_WINDOW_READY_MS = 15000;
export const HOST_LOCK_TIMEOUT_MS = 30000;
export const HOST_LOCK_TICK_MS = 250;
export const KEYBOARD_GRANT_INTERVAL_MS = 2000;
export const KEYBOARD_GRANT_MAX_LEASE_MS = 35000;
/** A user's own end of the session (the viewer closed, "stop" from a window). */
export const LOCAL_STOP = 'local_stop';

export const REMOTE_WINDOW = { width: 1280, height: 800, minWidth: 640, minHeight: 480 } as const;
export const TRANSFER_WINDOW = { width: 580, height: 440, minWidth: 420, minHeight: 320 } as const;

/**
 * What differs between the owners of a session: the child windows' sizes, the longest
 * keyboard lease, and whether the viewer's input and file requests are held to the
 * session's own input and file permissions (a LAN session's grants can change while the
 * viewer is open).
 */
export interface ConnectionProfile {
  remoteWindow: { width: number; height: number; minWidth?: number; minHeight?: number };
  transferWindow: { width: number; height: number; minWidth?: number; minHeight?: number };
  keyboardMaxLeaseMs: number;
  permissionGated: boolean;
}

export const DEFAULT_CONNECTION_PROFILE: ConnectionProfile = Object.freeze({
  remoteWindow: REMOTE_WINDOW,
  transferWindow: TRANSFER_WINDOW,
  keyboardMaxLeaseMs: KEYBOARD_GRANT_MAX_LEASE_MS,
  permissionGated: false,
});

export const remoteLabel = (id: string) => `remote-${id}`;
export const transferLabel = (id: string) => `transfer-${id}`;
const VERIFIED_STATUS = 'file_verified:';
export const remoteUrl = (id: string) => `/?remote=${encodeURIComponent(id)}`;
export const transferUrl = (id: string) => `/?transfer=${encodeURIComponent(id)}`;
export const remoteChannelName = (id: string) => `velto.remote.${id}`;
export const indicatorChannelName = (id: string) => `velto.indicator.${id}`;

export type Message = Record<string, unknown> & { type?: unknown };

/** One end of a broadcast channel. */
export interface WindowChannel {
  post(message: Message): void;
  close(): void;
}

export interface EngineClock {
  now(): number;
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(timer: unknown): void;
  setInterval(run: () => void, ms: number): unknown;
  clearInterval(timer: unknown): void;
}

/** The runtime's operations the child windows reach; one that is missing drops its request. */
export interface SessionOperations {
  sendInput(event: Record<string, unknown>, precise?: boolean, observed?: { displayId: string; streamGeneration: string } | null): unknown;
  acknowledgeFrame(sequence: number, observed: { displayId: string; streamGeneration: string } | null, decoded: boolean): void;
  changeMonitor(displayId: string): unknown;
  changeMonitorFollow(enabled: boolean): void;
  changeProfile(profile: unknown): void;
  refreshFrame(): void;
  changeCursorVisibility(visible: boolean): void;
  requestSecureAttention(): void;
  refreshControl(): void;
  setAudioEnabled(enabled: boolean): void;
  changeWallpaperVisibility(enabled: boolean): void;
  sendFiles(request: Message): void;
  acceptFile(request: Message): void;
  rejectFile(request: Message): void;
  cancelFileTransfer(request?: Message): unknown;
  dismissFileTransfer(batchId: string): void;
  /** Sends the file-manager request `requestId`'s staged files; false when they did not go. */
  sendShellFiles(requestId: string): Promise<boolean>;
  resolveFileConflict(request: Message): void;
  recordControllerKeyboardDiagnostic(report: Message): void;
  recordControllerInputDiagnostic(report: Message): void;
  recordControllerInputPipelineDiagnostic(report: Message): void;
  recordControllerNativeInput(event: Record<string, unknown>, accepted: boolean): void;
}

/** The session runtime as the engine sees it. */
export interface RuntimeView {
  snapshot(): RuntimeSnapshot;
  operations(): Partial<SessionOperations>;
  shutdown(): Promise<void>;
}

/** Where the shared bars (the controller bar, the session indicator) take their part. */
export interface SharedBarsDoor {
  remoteStatus?(sessionId: string, status: Message): void;
  viewerState?(sessionId: string, state: Message): void;
  indicatorStatus?(sessionId: string, status: Message): void;
  chat?(sessionId: string, lastMessageId: string | null, unread: number): void;
  select?(sessionId: string): void;
  serviceNotice?(sessionId: string, status: Message): void;
}

export interface ConnectionInputs {
  loginId: string | null;
  session: Session | null;
  leaseDeadline: number;
  enabled: boolean;
  selected: boolean;
  nativeReady: boolean;
  /** Unknown while undefined. */
  hostOnly: boolean | undefined;
  recovering: boolean;
  closing: boolean;
  nativeCloseAllowed: boolean;
  dismissed: ReadonlySet<string>;
  /** Ids of the other sessions that are active or pending here. */
  otherSessionsLive: boolean;
  /** The session only carries user resources (a service resource session). */
  resourcesOnly?: boolean;
}

export interface ConnectionCallbacks {
  stop(sessionId: string, reason: string): void;
  setError(code: string): void;
  onSelect(sessionId: string): void;
  onReveal(sessionId: string): void;
  publish(sessionId: string, handle: ConnectionHandle | null): void;
  openChat?(sessionId: string): void;
  openPrinters?(sessionId: string): void;
}

export interface ResourceToggles {
  text: boolean;
  image: boolean;
  file: boolean;
}

export interface ConnectionHandle {
  remote: { snapshot: RuntimeSnapshot; operations: Partial<SessionOperations> };
  clipboardEnabled: boolean;
  imageEnabled: boolean;
  fileEnabled: boolean;
  setClipboardEnabled(enabled: boolean): void;
  setImageEnabled(enabled: boolean): void;
  setFileEnabled(enabled: boolean): void;
  remoteWindowPhase: SessionWindowPhase;
  remoteWindowFailure: SessionWindowDiagnostic | null;
  /** Whole seconds, or null while the host is not locked. */
  hostLockRemaining: number | null;
  hasFrame: boolean;
  shutdown(): Promise<void>;
}

export interface EngineDoors {
  shell: Shell;
  clock: EngineClock;
  openChannel(name: string, onMessage: (message: Message) => void): WindowChannel;
  /** The page runs in the native shell (child windows exist only there). */
  inShell: boolean;
  locale(): Locale;
  /** The text of a catalogue key in the current language. */
  text(key: string): string;
  /** The controller's stored toggles and where a change goes. */
  loadToggles(): ResourceToggles;
  saveToggle(name: keyof ResourceToggles, value: boolean): void;
  bars?: SharedBarsDoor;
  profile?: ConnectionProfile;
}

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const swallow = (): void => undefined;

type Role = 'host' | 'controller';

function roleIn(session: Session | null, loginId: string | null): Role | null {
  if (!session || !loginId || session.hostLoginId === session.controllerLoginId) return null;
  if (session.hostLoginId === loginId) return 'host';
  if (session.controllerLoginId === loginId) return 'controller';
  return null;
}

// A key or text event the native keyboard route may hand over: key codes 1..254, text
// of 1..1024 UTF-16 units and at most 512 code points, without control characters.
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;
export function validNativeKeyboardEvent(event: unknown): event is Record<string, unknown> {
  if (!isRecord(event)) return false;
  if (event.type === 'key_down' || event.type === 'key_up') {
    const code = event.key_code ?? event.keyCode;
    return typeof code === 'number' && Number.isInteger(code) && code >= 1 && code <= 254;
  }
  if (event.type === 'text_input') {
    const text = event.text;
    return typeof text === 'string' && text.length >= 1 && text.length <= 1024 && Array.from(text).length <= 512 && !CONTROL.test(text);
  }
  return false;
}

// ---------------------------------------------------------------------------------
// Host lock countdown

/** Counts down the 30 s a locked host may stay locked; publishes whole seconds every 250 ms. */
export class HostLockCountdown {
  private expiry: number | null = null;
  private timer: unknown = null;
  private expired = false;
  private last: number | null = null;

  constructor(
    private readonly clock: EngineClock,
    private readonly onRemaining: (seconds: number | null) => void,
    private readonly onExpired: () => void,
  ) {}

  get remaining(): number | null {
    return this.last;
  }

  /** The runtime's lock start time, or null once unlocked. */
  update(lockStartedAt: number | null): void {
    if (lockStartedAt === null) {
      this.clear();
      return;
    }
    const expiry = lockStartedAt + HOST_LOCK_TIMEOUT_MS;
    if (this.expiry === expiry) return;
    this.clear();
    this.expiry = expiry;
    this.timer = this.clock.setInterval(() => this.tick(), HOST_LOCK_TICK_MS);
    this.tick();
  }

  private tick(): void {
    if (this.expiry === null) return;
    const seconds = Math.ceil(Math.max(0, this.expiry - this.clock.now()) / 1000);
    if (seconds !== this.last) {
      this.last = seconds;
      this.onRemaining(seconds);
    }
    if (seconds === 0 && !this.expired) {
      this.expired = true;
      this.clock.clearInterval(this.timer);
      this.timer = null;
      this.onExpired();
    }
  }

  clear(): void {
    if (this.timer !== null) this.clock.clearInterval(this.timer);
    this.timer = null;
    this.expiry = null;
    this.expired = false;
    if (this.last !== null) {
      this.last = null;
      this.onRemaining(null);
    }
  }
}

// ---------------------------------------------------------------------------------
// Controller keyboard grant

export interface KeyboardGrantContext {
  sessionId: string;
  /** An input event from the native keyboard route may be taken now. */
  accepting(): boolean;
  deadline(): number;
  keyboardAllowed(): boolean;
  /** The viewer is ready and its window still exists. */
  viewerReady(): Promise<boolean>;
  sendInput(event: Record<string, unknown>): void;
  record(event: Record<string, unknown>, accepted: boolean): void;
  setError(code: string): void;
}

/**
 * Renews the native keyboard route of a controller every 2000 ms and takes the key
 * events it hands over. This platform refuses both commands; the page's own key capture
 * stays in use, so every failure here is silent.
 */
export class ControllerKeyboardGrant {
  private timer: unknown = null;
  private unlisten: Unlisten | null = null;
  private renewal: Promise<void> | null = null;
  private ended: Promise<void> | null = null;

  constructor(
    private readonly shell: Shell,
    private readonly clock: EngineClock,
    private readonly context: KeyboardGrantContext,
    private readonly maxLeaseMs: number = KEYBOARD_GRANT_MAX_LEASE_MS,
  ) {}

  start(): void {
    try {
      this.unlisten = this.shell.listen('controller-keyboard-input', (payload) => this.input(payload));
    } catch {
      this.context.setError('input_failed');
      return;
    }
    this.timer = this.clock.setInterval(() => this.renew(), KEYBOARD_GRANT_INTERVAL_MS);
    this.renew();
  }

  private input(payload: unknown): void {
    if (this.ended || !isRecord(payload) || payload.sessionId !== this.context.sessionId) return;
    if (!validNativeKeyboardEvent(payload.event)) return;
    const accepted = this.context.accepting();
    this.context.record(payload.event, accepted);
    if (accepted) this.context.sendInput(payload.event);
  }

  /** One renewal; skipped while one runs. */
  renew(): Promise<void> {
    if (this.ended) return Promise.resolve();
    if (this.renewal) return this.renewal;
    const run = (async () => {
      const left = Math.max(0, Math.floor(this.context.deadline() - this.clock.now()));
      if (left <= 0 || !(await this.context.viewerReady()) || this.ended) return;
      const sessionId = this.context.sessionId;
      await this.shell
        .invoke('set_controller_keyboard_session', {
          sessionId,
          role: 'controller',
          active: true,
          keyboardAllowed: this.context.keyboardAllowed(),
          leaseMs: Math.min(this.maxLeaseMs, left),
        })
        .catch(swallow);
      await this.shell.invoke('get_controller_keyboard_status', { sessionId }).catch(swallow);
    })()
      .catch(swallow)
      .finally(() => {
        if (this.renewal === run) this.renewal = null;
      });
    this.renewal = run;
    return run;
  }

  /** Stops renewing; the revocation waits for the renewal in flight. */
  stop(): Promise<void> {
    if (this.ended) return this.ended;
    if (this.timer !== null) this.clock.clearInterval(this.timer);
    this.timer = null;
    this.unlisten?.();
    this.unlisten = null;
    const last = this.renewal ?? Promise.resolve();
    this.ended = last.then(() =>
      this.shell
        .invoke('set_controller_keyboard_session', {
          sessionId: this.context.sessionId,
          role: 'controller',
          active: false,
          keyboardAllowed: false,
          leaseMs: 0,
        })
        .then(swallow, swallow),
    );
    return this.ended;
  }
}

// ---------------------------------------------------------------------------------
// The engine

const STATUS_FIELDS = [
  'fps',
  'kbps',
  'rtt',
  'profile',
  'chatAvailable',
  'chatUnread',
  'incomingFile',
  'fileStatus',
  'fileTransfer',
  'captureUnavailable',
  'inputUnavailable',
  'inputError',
  'audioEnabled',
  'audioUnavailable',
  'showCursor',
  'wallpaperVisible',
  'wallpaperUnavailable',
  'wallpaperSupported',
  'transport',
  'transportReconnecting',
  'sasStatus',
  'inputRecoveryState',
  'inputRecoverySupported',
  'monitors',
  'monitorFollowSupported',
  'monitorFollowEnabled',
  'clipboardNotice',
] as const;

function observedContext(m: Message): { displayId: string; streamGeneration: string } | null {
  return typeof m.displayId === 'string' && typeof m.streamGeneration === 'string'
    ? { displayId: m.displayId, streamGeneration: m.streamGeneration }
    : null;
}

const withoutType = (m: Message): Message => {
  const { type: _type, ...rest } = m;
  return rest;
};

/** The viewer window of one controller session and its channel. */
class RemoteWindowDriver {
  readonly label: string;
  readonly readiness = new SessionWindowReadiness();
  failed = false;
  failure: SessionWindowDiagnostic | null = null;
  private isReady = false;
  private broughtForward = false;
  private timer: unknown = null;
  private unlisten: Unlisten | null = null;
  private channel: WindowChannel | null = null;
  private lastStatus = '';
  private lastFrame: unknown = undefined;
  private recoveryPosted = false;
  private ended = false;
  private stopAsked = false;
  /** Settles once the shell answered the creation (the window exists, or never will). */
  private creation: Promise<unknown> = Promise.resolve();
  private readonly loginId: string | null;

  constructor(
    private readonly engine: ConnectionEngine,
    readonly sessionId: string,
  ) {
    this.label = remoteLabel(sessionId);
    this.loginId = engine.inputs.loginId;
  }

  /** Still the window the session wants shown now. */
  allowed(): boolean {
    const e = this.engine;
    const i = e.inputs;
    if (this.ended || !e.live || this.failed || i.closing || i.nativeCloseAllowed) return false;
    if (i.loginId !== this.loginId || i.session?.id !== this.sessionId || i.session.state !== 'active') return false;
    if (roleIn(i.session, i.loginId) !== 'controller' || i.dismissed.has(this.sessionId)) return false;
    return i.leaseDeadline > e.doors.clock.now();
  }

  get ready(): boolean {
    return this.isReady;
  }

  get phase(): SessionWindowPhase {
    return this.failed ? 'failed' : this.readiness.phase;
  }

  /** Opens the channel and creates the window once the previous one of this engine is gone. */
  start(previousRetired: Promise<void>): void {
    const { doors } = this.engine;
    this.channel = doors.openChannel(remoteChannelName(this.sessionId), (m) => this.message(m));
    const session = this.engine.inputs.session;
    const title = sessionWindowTitle(session?.hostDevice?.name, doors.text('identity.remoteDesktop'));
    // The same label may still be on its way out (a remount, a new run of the session):
    // its events are not this window's, so listening starts only once it is gone.
    this.creation = previousRetired
      .then(() => {
        if (this.ended) return undefined;
        try {
          this.unlisten = doors.shell.onWindowEvent(this.label, (event) => this.windowEvent(event));
        } catch (error) {
          this.fail('listener', error);
          return undefined;
        }
        this.timer = doors.clock.setTimeout(() => this.fail(this.readiness.phase === 'pending' ? 'create' : 'ready'), REMOTE_WINDOW_READY_MS);
        return createSessionWindow(this.label, remoteUrl(this.sessionId), { ...this.engine.profile.remoteWindow, title, visible: false, focus: false }, doors.shell);
      })
      .catch((error) => this.fail('create', error));
  }

  private windowEvent(event: WindowEvent): void {
    const e = this.engine;
    switch (event.type) {
      case 'created':
        if (this.ended) return;
        if (!this.allowed()) {
          void e.doors.shell.window(this.label).destroy().catch(swallow);
          return;
        }
        this.readiness.created();
        this.publishReadiness();
        return;
      case 'error':
        this.fail('create', event.code);
        return;
      case 'focus':
        if (event.focused && this.allowed()) e.doors.bars?.select?.(this.sessionId);
        return;
      case 'destroyed': {
        const i = e.inputs;
        const wasEnded = this.ended;
        this.dropListener();
        if (wasEnded || !e.live || this.failed || i.closing || i.dismissed.has(this.sessionId) || i.session?.id !== this.sessionId) return;
        this.end(false);
        this.stopSession();
        return;
      }
      default:
        return;
    }
  }

  private dropListener(): void {
    this.unlisten?.();
    this.unlisten = null;
  }

  /** Publishes the readiness; the first time the window is ready and allowed, brings it forward. */
  private publishReadiness(): void {
    this.engine.changed();
    if (this.readiness.phase !== 'ready' || this.isReady || !this.allowed()) return;
    this.isReady = true;
    this.engine.doors.clock.clearTimeout(this.timer);
    this.timer = null;
    this.engine.keyboardReady();
    void this.bringForward();
  }

  private async bringForward(): Promise<void> {
    if (this.broughtForward) return;
    this.broughtForward = true;
    const { shell } = this.engine.doors;
    const win: ShellWindow = shell.window(this.label);
    try {
      if (!this.allowed()) return;
      await win.unminimize();
      if (!this.allowed()) return;
      await win.show();
      if (!this.allowed()) return;
      await win.focus();
      if (!this.allowed()) return;
      const front = await shell.invoke<unknown>('foreground_remote_window', { label: this.label }).catch(() => false);
      if (front !== true && this.allowed()) await win.requestUserAttention(false);
    } catch (error) {
      this.fail('show', error);
    }
  }

  fail(stage: SessionWindowFailureStage, error?: unknown): void {
    const e = this.engine;
    if (!e.live || this.failed || this.ended || (this.isReady && stage !== 'show')) return;
    this.failed = true;
    this.readiness.fail();
    e.doors.clock.clearTimeout(this.timer);
    this.timer = null;
    this.isReady = false;
    this.failure = reportSessionWindowFailure('remote', stage, error);
    e.changed();
    e.callbacks.onReveal(this.sessionId);
    void e.doors.shell.window(this.label).destroy().catch(swallow);
  }

  /** The status the viewer shows; null while it may not be sent. */
  status(snapshot: RuntimeSnapshot): Message | null {
    const e = this.engine;
    const session = e.inputs.session;
    if (!session) return null;
    const flags = e.effectiveFlags();
    const status: Message = { type: 'status', session };
    for (const key of STATUS_FIELDS) {
      if (key === 'fps' || key === 'kbps' || key === 'rtt') status[key] = (snapshot.stats as Record<string, unknown> | undefined)?.[key] ?? 0;
      else status[key] = snapshot[key] ?? null;
    }
    Object.assign(status, {
      clipboardEnabled: flags.text,
      imageEnabled: flags.image,
      fileEnabled: flags.file,
      // The viewer only needs to know that a countdown runs; it reads milliseconds.
      hostLockRemaining: e.hostLock.remaining === null ? null : e.hostLock.remaining * 1000,
      inputAllowed: session.inputAllowed !== false,
      approvalRemaining: 0,
      locale: e.doors.locale(),
    });
    return status;
  }

  /** Posts what changed: the status, or the recovery wait; the frame. */
  sync(force = false): void {
    if (!this.channel || this.ended) return;
    const e = this.engine;
    const snapshot = e.snapshot();
    if (e.inputs.recovering) {
      if (!this.recoveryPosted || force) this.channel.post({ type: 'recovery_wait' });
      this.recoveryPosted = true;
      this.lastStatus = '';
      this.postFrame(null, force);
      return;
    }
    this.recoveryPosted = false;
    if (this.allowed()) {
      const status = this.status(snapshot);
      if (status) {
        const text = JSON.stringify(status);
        if (force || text !== this.lastStatus) {
          this.lastStatus = text;
          this.channel.post(status);
          e.doors.bars?.remoteStatus?.(this.sessionId, status);
        }
      }
    }
    this.postFrame((snapshot.frame as Message | null | undefined) ?? null, force);
  }

  private postFrame(frame: Message | null, force: boolean): void {
    if (!this.channel || this.failed || (!force && frame === this.lastFrame)) return;
    this.lastFrame = frame;
    this.channel.post(frame ? { ...frame, type: 'frame' } : { type: 'clear_frame' });
  }

  postAudio(chunk: unknown): void {
    if (this.engine.inputs.recovering || !this.channel) return;
    this.channel.post({ type: 'audio', chunk });
  }

  /** The user ended the session from the viewer (its close button, "stop", a confirmed close). */
  private stopSession(): void {
    if (this.stopAsked || this.engine.inputs.session?.id !== this.sessionId) return;
    this.stopAsked = true;
    this.engine.callbacks.stop(this.sessionId, LOCAL_STOP);
  }

  private message(m: Message): void {
    const e = this.engine;
    // A failed window is being destroyed: its page's last words ("closed" on unload)
    // must not end the session, which goes on in the main window.
    if (this.ended || this.failed || !isRecord(m) || typeof m.type !== 'string') return;
    const type = m.type;
    if (type === 'stop' || type === 'closed' || type === 'close_confirmed') {
      this.stopSession();
      return;
    }
    if (type === 'ready') {
      // The window is ready whatever the session does; while it recovers, the answer
      // is the recovery wait.
      this.readiness.ready();
      this.publishReadiness();
      this.sync(true);
      return;
    }
    if (e.inputs.recovering || !this.allowed()) return;
    e.childMessage(m, 'remote');
  }

  /** Sends the last status again (the floating controls chose this session). */
  resendStatus(): void {
    this.sync(true);
  }

  /** Ends the window; settles once it is destroyed (after its creation settled). */
  end(destroy = true): Promise<void> {
    if (this.ended) return this.retired;
    this.ended = true;
    this.readiness.dispose();
    this.engine.doors.clock.clearTimeout(this.timer);
    this.timer = null;
    this.channel?.post({ type: 'ended' });
    this.channel?.close();
    this.channel = null;
    if (destroy) this.dropListener();
    const shell = this.engine.doors.shell;
    this.retired = destroy
      ? this.creation.then(() => shell.window(this.label).destroy()).then(swallow, swallow)
      : Promise.resolve();
    return this.retired;
  }

  private retired: Promise<void> = Promise.resolve();

}

/** The session bar's channel and the transfer window of one session. */
class IndicatorDriver {
  private channel: WindowChannel;
  private lastStatus = '';
  private opening = false;
  private transferUnlisten: Unlisten | null = null;
  private readonly offers = new Set<string>();
  private lastFileStatus: unknown = null;
  private ended = false;
  private transferCreation: Promise<unknown> = Promise.resolve();
  private readonly loginId: string | null;

  constructor(
    private readonly engine: ConnectionEngine,
    readonly sessionId: string,
  ) {
    this.loginId = engine.inputs.loginId;
    this.channel = engine.doors.openChannel(indicatorChannelName(sessionId), (m) => this.message(m));
  }

  private current(): boolean {
    const i = this.engine.inputs;
    return !this.ended && this.engine.live && i.session?.id === this.sessionId && i.loginId === this.loginId;
  }

  /** A window of this session may be shown now. */
  allowed(): boolean {
    const i = this.engine.inputs;
    return (
      this.current() &&
      !i.closing &&
      i.session!.state === 'active' &&
      roleIn(i.session, i.loginId) !== null &&
      !i.dismissed.has(this.sessionId)
    );
  }

  status(snapshot: RuntimeSnapshot): Message {
    const e = this.engine;
    const session = e.inputs.session!;
    const transport = snapshot.transport as { filePath?: string } | undefined;
    return {
      type: 'status',
      session,
      host: roleIn(session, e.inputs.loginId) === 'host',
      fileRoute: session.mode === 'lan' ? 'direct' : (transport?.filePath ?? null),
      chatUnread: snapshot.chatUnread ?? 0,
      fileEnabled: e.effectiveFlags().file && session.fileAllowed === true,
      incomingFile: snapshot.incomingFile ?? null,
      fileStatus: snapshot.fileStatus ?? null,
      fileTransfer: snapshot.fileTransfer ?? null,
      clipboardNotice: snapshot.clipboardNotice ?? null,
      locale: e.doors.locale(),
    };
  }

  sync(force = false): void {
    if (!this.current()) return;
    const e = this.engine;
    const snapshot = e.snapshot();
    const status = this.status(snapshot);
    const text = JSON.stringify(status);
    if (force || text !== this.lastStatus) {
      this.lastStatus = text;
      this.channel.post(status);
      e.doors.bars?.indicatorStatus?.(this.sessionId, status);
      if (e.inputs.resourcesOnly && roleIn(e.inputs.session, e.inputs.loginId) === 'host') e.doors.bars?.serviceNotice?.(this.sessionId, status);
      const chat = snapshot.chat as { lastIncomingId?: unknown; unread?: unknown } | undefined;
      e.doors.bars?.chat?.(
        this.sessionId,
        typeof chat?.lastIncomingId === 'string' ? chat.lastIncomingId : null,
        typeof snapshot.chatUnread === 'number' ? snapshot.chatUnread : 0,
      );
    }
    this.watchFiles(snapshot);
  }

  // The transfer window opens by itself once per new offer and on a peer's file failure.
  private watchFiles(snapshot: RuntimeSnapshot): void {
    const offer = snapshot.incomingFile as { batchId?: unknown; transferId?: unknown } | null | undefined;
    const key = isRecord(offer)
      ? typeof offer.batchId === 'string' && offer.batchId !== ''
        ? offer.batchId
        : typeof offer.transferId === 'string'
          ? offer.transferId
          : null
      : null;
    let open = false;
    if (key !== null && !this.offers.has(key)) {
      this.offers.add(key);
      open = true;
    }
    const fileStatus = snapshot.fileStatus;
    if (fileStatus !== this.lastFileStatus) {
      this.lastFileStatus = fileStatus;
      if (typeof fileStatus === 'string' && fileStatus.startsWith('file_peer_')) open = true;
    }
    if (open) void this.showTransfers();
  }

  private message(m: Message): void {
    const e = this.engine;
    if (this.ended || !isRecord(m) || typeof m.type !== 'string') return;
    const ops = e.operations();
    const i = e.inputs;
    const beforeDeadline = () => i.leaseDeadline > e.doors.clock.now();
    switch (m.type) {
      case 'ready':
        this.sync(true);
        return;
      case 'window_error':
        e.callbacks.setError('window_indicator_failed');
        return;
      case 'stop':
        if (!this.current()) return;
        e.callbacks.stop(this.sessionId, LOCAL_STOP);
        void this.restoreMain();
        return;
      case 'show_files':
        void this.showTransfers();
        return;
      case 'show_chat':
        if (this.allowed()) e.callbacks.openChat?.(this.sessionId);
        return;
      case 'show_printers':
        if (this.allowed()) e.callbacks.openPrinters?.(this.sessionId);
        return;
      case 'send_file':
        if (this.allowed() && e.effectiveFlags().file && i.session?.fileAllowed === true && beforeDeadline()) ops.sendFiles?.(withoutType(m));
        return;
      case 'accept_file':
        if (this.current() && beforeDeadline()) ops.acceptFile?.(withoutType(m));
        return;
      case 'reject_file':
        if (this.current()) ops.rejectFile?.(withoutType(m));
        return;
      case 'cancel_file':
        if (this.current()) ops.cancelFileTransfer?.(withoutType(m));
        return;
      case 'dismiss_file_transfer':
        if (this.current() && typeof m.batchId === 'string') ops.dismissFileTransfer?.(m.batchId);
        return;
      case 'resolve_file_conflict':
        if (this.current()) ops.resolveFileConflict?.(withoutType(m));
        return;
      case 'open_downloads':
        if (this.current()) e.openDownloads(m);
        return;
      case 'restore':
      case 'transfer_closed':
        if (this.current()) void this.restore();
        return;
      default:
        return;
    }
  }

  private async restoreMain(): Promise<void> {
    const e = this.engine;
    const i = e.inputs;
    if (i.closing || i.loginId !== this.loginId || i.otherSessionsLive) return;
    const win = e.doors.shell.window('main');
    try {
      await win.unminimize();
      await win.show();
      await win.focus();
    } catch {
      e.callbacks.setError('window_minimize_failed');
    }
  }

  private async restore(): Promise<void> {
    const e = this.engine;
    e.callbacks.onSelect(this.sessionId);
    const host = roleIn(e.inputs.session, e.inputs.loginId) === 'host';
    if (host) e.callbacks.onReveal(this.sessionId);
    const win = e.doors.shell.window(host ? 'main' : remoteLabel(this.sessionId));
    try {
      if (!this.allowed()) return;
      await win.unminimize();
      if (!this.allowed()) return;
      await win.show();
      if (!this.allowed()) return;
      await win.focus();
    } catch {
      e.callbacks.setError('window_minimize_failed');
    }
  }

  /** Opens the transfer window, or raises the one that is open. */
  async showTransfers(): Promise<void> {
    const e = this.engine;
    if (!e.doors.inShell || !this.allowed() || this.opening) return;
    this.opening = true;
    const { shell } = e.doors;
    const label = transferLabel(this.sessionId);
    const controller = roleIn(e.inputs.session, e.inputs.loginId) === 'controller';
    try {
      const viewer = controller ? e.viewerOf(this.sessionId) : null;
      // The viewer comes forward first, but never before it is ready.
      if (viewer?.ready) {
        const win = shell.window(viewer.label);
        await win.unminimize().catch(swallow);
        if (!this.allowed()) return;
        await win.show().catch(swallow);
        if (!this.allowed()) return;
      }
      const existing = shell.window(label);
      if (await existing.exists().catch(() => false)) {
        if (!this.allowed()) return;
        await existing.unminimize();
        if (!this.allowed()) return;
        await existing.show();
        if (!this.allowed()) return;
        await existing.focus();
        return;
      }
      if (!this.allowed()) return;
      this.transferUnlisten?.();
      try {
        this.transferUnlisten = shell.onWindowEvent(label, (event) => this.transferEvent(event));
      } catch (error) {
        reportSessionWindowFailure('transfer', 'listener', error);
        return;
      }
      const session = e.inputs.session!;
      const peer = controller ? session.hostDevice?.name : session.controllerDevice?.name;
      const title = sessionWindowTitle(peer, e.doors.text('identity.fileTransfer'));
      // A child of the viewer while there is one; without it the window stands alone.
      const parent = viewer && !viewer.failed ? { parent: viewer.label } : {};
      const creation = createSessionWindow(label, transferUrl(this.sessionId), { ...e.profile.transferWindow, title, visible: false, focus: false, ...parent }, shell);
      this.transferCreation = creation.catch(swallow);
      await creation;
    } catch (error) {
      reportSessionWindowFailure('transfer', 'create', error);
      e.callbacks.setError('window_indicator_failed');
    } finally {
      this.opening = false;
    }
  }

  private transferEvent(event: WindowEvent): void {
    const e = this.engine;
    const win = e.doors.shell.window(event.label);
    if (event.type === 'created') {
      void (async () => {
        try {
          if (!this.allowed()) {
            await win.destroy();
            return;
          }
          await win.show();
          if (!this.allowed()) return;
          await win.focus();
        } catch {
          // A window gone meanwhile needs nothing more.
        }
      })();
    } else if (event.type === 'error') {
      reportSessionWindowFailure('transfer', 'create', event.code);
      e.callbacks.setError('window_indicator_failed');
    } else if (event.type === 'destroyed') {
      this.transferUnlisten?.();
      this.transferUnlisten = null;
    }
  }

  end(): void {
    if (this.ended) return;
    this.ended = true;
    this.channel.post({ type: 'ended' });
    this.channel.close();
    this.transferUnlisten?.();
    this.transferUnlisten = null;
    const shell = this.engine.doors.shell;
    void this.transferCreation.then(() => shell.window(transferLabel(this.sessionId)).destroy()).catch(swallow);
  }

}

/** The connection runtime's logic for one mounted session. */
export class ConnectionEngine {
  inputs: ConnectionInputs;
  live = true;
  readonly hostLock: HostLockCountdown;
  private remoteWindow: RemoteWindowDriver | null = null;
  private indicator: IndicatorDriver | null = null;
  private keyboard: ControllerKeyboardGrant | null = null;
  private keyboardSession: string | null = null;
  private toggles: ResourceToggles;
  private publishedFor: string | null = null;
  private lastFrame: unknown = undefined;
  private stoppedLocked = new Set<string>();
  /** Settles once the last viewer window this engine ended is destroyed. */
  private remoteRetired: Promise<void> = Promise.resolve();
  private lockSession: string | null = null;

  constructor(
    readonly doors: EngineDoors,
    readonly runtime: RuntimeView,
    public callbacks: ConnectionCallbacks,
    inputs: ConnectionInputs,
  ) {
    this.inputs = inputs;
    this.toggles = doors.loadToggles();
    this.hostLock = new HostLockCountdown(
      doors.clock,
      () => this.changed(),
      () => {
        const id = this.lockSession;
        if (id && !this.stoppedLocked.has(id)) {
          this.stoppedLocked.add(id);
          this.callbacks.stop(id, 'host_locked_timeout');
        }
      },
    );
  }

  get profile(): ConnectionProfile {
    return this.doors.profile ?? DEFAULT_CONNECTION_PROFILE;
  }

  snapshot(): RuntimeSnapshot {
    return this.runtime.snapshot();
  }

  operations(): Partial<SessionOperations> {
    return this.runtime.operations();
  }

  role(): Role | null {
    return roleIn(this.inputs.session, this.inputs.loginId);
  }

  private activeWithRole(): boolean {
    return this.inputs.session?.state === 'active' && this.role() !== null;
  }

  /** Text, image and file flags: the session's allowances and, on a controller, its toggles. */
  effectiveFlags(inputs: ConnectionInputs = this.inputs): ResourceToggles {
    const s = inputs.session;
    const host = roleIn(s, inputs.loginId) === 'host';
    return {
      text: s?.clipboardAllowed === true && (host || this.toggles.text),
      image: s?.imageAllowed === true && (host || this.toggles.image),
      file: s?.fileAllowed === true && (host || this.toggles.file),
    };
  }

  /** The runtime's clipboard modes: text and image follow only the selected session. */
  clipboardModes(inputs: ConnectionInputs = this.inputs): ResourceToggles {
    const f = this.effectiveFlags(inputs);
    return { text: inputs.selected && f.text, image: inputs.selected && f.image, file: f.file };
  }

  setToggle(name: keyof ResourceToggles, value: boolean): void {
    if (this.role() !== 'controller' || this.toggles[name] === value) return;
    this.toggles = { ...this.toggles, [name]: value };
    this.doors.saveToggle(name, value);
    this.changed();
  }

  /** Takes the owner's inputs; opens, feeds or ends the windows they call for. */
  update(inputs: ConnectionInputs, callbacks?: ConnectionCallbacks): void {
    if (!this.live) return;
    this.inputs = inputs;
    if (callbacks) this.callbacks = callbacks;
    this.reconcile();
    this.changed();
  }

  private reconcile(): void {
    const i = this.inputs;
    const id = i.session?.id ?? null;
    const role = this.role();
    const active = i.session?.state === 'active';
    const shellWindows = this.doors.inShell && !i.closing;

    // Viewer window: a controller's active session.
    const wantRemote = shellWindows && active && role === 'controller' && i.enabled;
    if (this.remoteWindow && (this.remoteWindow.sessionId !== id || !active || role !== 'controller')) {
      this.remoteRetired = this.remoteWindow.end();
      this.remoteWindow = null;
    }
    if (!this.remoteWindow && wantRemote && id && !i.dismissed.has(id)) {
      this.remoteWindow = new RemoteWindowDriver(this, id);
      this.remoteWindow.start(this.remoteRetired);
    }

    // Session bar and transfer window: any active session with a role.
    const wantIndicator = shellWindows && this.activeWithRole();
    if (this.indicator && (this.indicator.sessionId !== id || !wantIndicator)) {
      this.indicator.end();
      this.indicator = null;
    }
    if (!this.indicator && wantIndicator && id) this.indicator = new IndicatorDriver(this, id);

    // Keyboard grant.
    const wantKeyboard = this.doors.inShell && active && role === 'controller' && !i.recovering && i.nativeReady && i.hostOnly === false;
    if (this.keyboard && (!wantKeyboard || this.keyboardSession !== id)) {
      void this.keyboard.stop();
      this.keyboard = null;
      this.keyboardSession = null;
    }
    if (!this.keyboard && wantKeyboard && id) this.startKeyboard(id);

    // Host lock countdown (active controller).
    const lock = active && role === 'controller' ? this.snapshot().hostLockStarted : null;
    if (this.lockSession !== id) this.hostLock.clear();
    this.lockSession = id;
    this.hostLock.update(typeof lock === 'number' && Number.isFinite(lock) ? lock : null);
  }

  private startKeyboard(sessionId: string): void {
    const grant = new ControllerKeyboardGrant(this.doors.shell, this.doors.clock, {
      sessionId,
      accepting: () => {
        const i = this.inputs;
        return (
          this.live &&
          !i.closing &&
          i.session?.id === sessionId &&
          i.session.state === 'active' &&
          this.role() === 'controller' &&
          !i.dismissed.has(sessionId) &&
          i.leaseDeadline > this.doors.clock.now() &&
          (!this.profile.permissionGated || i.session.inputAllowed === true)
        );
      },
      deadline: () => this.inputs.leaseDeadline,
      keyboardAllowed: () => {
        const s = this.inputs.session;
        return s?.inputAllowed !== false && s?.peerTransportConnected !== false && this.snapshot().transportReconnecting !== true;
      },
      viewerReady: async () => {
        const w = this.remoteWindow;
        if (!w || w.sessionId !== sessionId || !w.ready) return false;
        return this.doors.shell
          .window(w.label)
          .exists()
          .catch(() => false);
      },
      sendInput: (event) => void this.operations().sendInput?.(event),
      record: (event, accepted) => this.operations().recordControllerNativeInput?.(event, accepted),
      setError: (code) => this.callbacks.setError(code),
    }, this.profile.keyboardMaxLeaseMs);
    this.keyboard = grant;
    this.keyboardSession = sessionId;
    grant.start();
  }

  /** The viewer window of this session, if one is open or opening. */
  viewerOf(sessionId: string): { label: string; ready: boolean; failed: boolean } | null {
    const w = this.remoteWindow;
    return w && w.sessionId === sessionId ? { label: w.label, ready: w.ready, failed: w.failed } : null;
  }

  /** The viewer became ready: renew the keyboard grant at once. */
  keyboardReady(): void {
    void this.keyboard?.renew();
  }

  /** A runtime change: feed the windows, publish the handle. */
  changed(): void {
    if (!this.live) return;
    const snapshot = this.snapshot();
    this.noteSaved(snapshot);
    if (this.remoteWindow) this.remoteWindow.sync();
    if (this.indicator) this.indicator.sync();
    this.publish(snapshot);
  }

  private publish(snapshot: RuntimeSnapshot): void {
    const id = this.inputs.session?.id ?? null;
    if (this.publishedFor && this.publishedFor !== id) this.callbacks.publish(this.publishedFor, null);
    this.publishedFor = id;
    if (!id) return;
    // Frames go to the main window's handle only when the main window paints them.
    const frame = snapshot.frame;
    const paintsHere = !this.doors.inShell || this.remoteWindow?.failed === true;
    const handleKey = this.handleKey(snapshot);
    if (handleKey === this.lastHandleKey && (!paintsHere || frame === this.lastFrame)) return;
    this.lastHandleKey = handleKey;
    this.lastFrame = frame;
    this.callbacks.publish(id, this.handle(snapshot));
  }

  private lastHandleKey = '';

  private handleKey(snapshot: RuntimeSnapshot): string {
    const { frame: _frame, ...rest } = snapshot;
    const w = this.remoteWindow;
    return JSON.stringify([
      rest,
      this.effectiveFlags(),
      w?.phase ?? 'pending',
      w?.failure ?? null,
      this.hostLock.remaining,
      this.inputs.recovering,
      snapshot.frame != null,
    ]);
  }

  handle(snapshot: RuntimeSnapshot = this.snapshot()): ConnectionHandle {
    const flags = this.effectiveFlags();
    const w = this.remoteWindow;
    return {
      remote: { snapshot, operations: this.operations() },
      clipboardEnabled: flags.text,
      imageEnabled: flags.image,
      fileEnabled: flags.file,
      setClipboardEnabled: (v) => this.setToggle('text', v),
      setImageEnabled: (v) => this.setToggle('image', v),
      setFileEnabled: (v) => this.setToggle('file', v),
      remoteWindowPhase: w?.phase ?? 'pending',
      remoteWindowFailure: w?.failure ?? null,
      hostLockRemaining: this.hostLock.remaining,
      hasFrame: !this.inputs.recovering && snapshot.frame != null,
      shutdown: () => this.shutdown(),
    };
  }

  /** An audio chunk from the runtime, for the viewer's player. */
  audio(chunk: unknown): void {
    this.remoteWindow?.postAudio(chunk);
  }

  // The files this run saved: only their folders are opened on a window's request.
  private readonly savedPaths = new Set<string>();

  private noteSaved(snapshot: RuntimeSnapshot): void {
    const status = snapshot.fileStatus;
    if (typeof status === 'string' && status.startsWith(VERIFIED_STATUS) && status.length > VERIFIED_STATUS.length) {
      this.savedPaths.add(status.slice(VERIFIED_STATUS.length));
    }
  }

  openDownloads(m: Message): void {
    if (typeof m.path !== 'string' || m.path === '') return;
    this.noteSaved(this.snapshot());
    if (!this.savedPaths.has(m.path)) return;
    void this.doors.shell.invoke('open_received_folder', { path: m.path }).catch(swallow);
  }

  /** Opens or raises the transfer window of this session, as the session bar's "show_files" does. */
  showTransfers(sessionId: string): void {
    if (this.inputs.session?.id === sessionId) void this.indicator?.showTransfers();
  }

  /** One request of the viewer (or the controls on its channel), already admitted. */
  childMessage(m: Message, _from: 'remote'): void {
    const ops = this.operations();
    const i = this.inputs;
    const id = i.session?.id ?? '';
    const bool = (v: unknown) => v === true;
    if (this.profile.permissionGated && !this.permits(m.type)) return;
    switch (m.type) {
      case 'controls_ready':
        this.remoteWindow?.resendStatus();
        return;
      case 'viewer_state':
        this.doors.bars?.viewerState?.(id, withoutType(m));
        return;
      case 'show_chat':
        this.callbacks.openChat?.(id);
        return;
      case 'show_printers':
        this.callbacks.openPrinters?.(id);
        return;
      case 'show_files':
        void this.indicator?.showTransfers();
        return;
      case 'keyboard_diagnostic':
        if (validControllerKeyboardDiagnostic(m)) ops.recordControllerKeyboardDiagnostic?.(m);
        return;
      case 'input_diagnostic':
        if (validControllerInputDiagnostic(m)) ops.recordControllerInputDiagnostic?.(m);
        return;
      case 'input_pipeline_diagnostic':
        if (validControllerInputPipelineDiagnostic(m) && (m.boundary === 'viewport' || m.boundary === 'viewer')) {
          ops.recordControllerInputPipelineDiagnostic?.(m);
        }
        return;
      case 'input': {
        if (!isRecord(m.event) || typeof m.event.type !== 'string') return;
        ops.recordControllerInputPipelineDiagnostic?.({
          type: 'input_pipeline_diagnostic',
          boundary: 'main',
          stage: 'received',
          code: 'ok',
          eventKind: m.event.type === 'text_input' ? 'text' : m.event.type,
          inputAvailable: true,
          count: 1,
        });
        ops.sendInput?.(m.event, m.precise === true, observedContext(m));
        return;
      }
      case 'frame_ack':
        if (typeof m.frameSequence === 'number') ops.acknowledgeFrame?.(m.frameSequence, observedContext(m), m.decoded !== false);
        return;
      case 'monitor':
        if (typeof m.displayId === 'string') ops.changeMonitor?.(m.displayId);
        return;
      case 'monitor_follow':
        if (typeof m.enabled === 'boolean') ops.changeMonitorFollow?.(m.enabled);
        return;
      case 'profile':
        ops.changeProfile?.(m.value);
        return;
      case 'refresh':
        ops.refreshFrame?.();
        return;
      case 'cursor':
        if (typeof m.visible === 'boolean') ops.changeCursorVisibility?.(m.visible);
        return;
      case 'secure_attention':
        ops.requestSecureAttention?.();
        return;
      case 'refresh_control':
        ops.refreshControl?.();
        return;
      case 'viewer_control':
        if (m.action === 'audio_on' && this.remoteWindow) {
          void this.doors.shell.invoke('foreground_remote_window', { label: this.remoteWindow.label }).catch(swallow);
        }
        return;
      case 'audio_mode':
        ops.setAudioEnabled?.(bool(m.enabled));
        return;
      case 'wallpaper_mode':
        ops.changeWallpaperVisibility?.(bool(m.enabled));
        return;
      case 'clipboard':
      case 'image_clipboard':
      case 'file_clipboard': {
        if (m.type !== 'file_clipboard') this.callbacks.onSelect(id);
        if (typeof m.enabled !== 'boolean') return;
        const s = i.session;
        if (m.type === 'clipboard' && s?.clipboardAllowed === true) this.setToggle('text', m.enabled);
        if (m.type === 'image_clipboard' && s?.imageAllowed === true) this.setToggle('image', m.enabled);
        if (m.type === 'file_clipboard' && s?.fileAllowed === true) this.setToggle('file', m.enabled);
        return;
      }
      case 'send_file':
        ops.sendFiles?.(withoutType(m));
        return;
      case 'accept_file':
        ops.acceptFile?.(withoutType(m));
        return;
      case 'reject_file':
        ops.rejectFile?.(withoutType(m));
        return;
      case 'cancel_file':
        ops.cancelFileTransfer?.(withoutType(m));
        return;
      case 'resolve_file_conflict':
        ops.resolveFileConflict?.(withoutType(m));
        return;
      case 'open_downloads':
        this.openDownloads(m);
        return;
      default:
        return;
    }
  }

  /** Under a permission-gated profile: the session's grants admit this viewer request. */
  private permits(type: unknown): boolean {
    const s = this.inputs.session;
    if (type === 'input' || type === 'secure_attention' || type === 'refresh_control') return s?.inputAllowed === true;
    if (type === 'send_file') return s?.fileAllowed === true;
    return true;
  }

  /** The remote window's readiness as the owner shows it. */
  get remoteWindowPhase(): SessionWindowPhase {
    return this.remoteWindow?.phase ?? 'pending';
  }

  /**
   * The owner's shutdown: the file transfer cancelled, the runtime shut down, the last
   * keyboard-grant renewal awaited, then "ended" to the viewer and "force_close" to the bar.
   */
  async shutdown(): Promise<void> {
    const id = this.inputs.session?.id ?? null;
    try {
      await this.operations().cancelFileTransfer?.();
    } catch {
      // Shutting down goes on whatever the transfer says.
    }
    await this.runtime.shutdown();
    const keyboard = this.keyboard;
    this.keyboard = null;
    this.keyboardSession = null;
    await keyboard?.stop();
    if (id) {
      // Fresh ends of both channels: the drivers may have ended theirs already.
      const viewer = this.doors.openChannel(remoteChannelName(id), swallow);
      viewer.post({ type: 'ended' });
      viewer.close();
      const bar = this.doors.openChannel(indicatorChannelName(id), swallow);
      bar.post({ type: 'force_close' });
      bar.close();
    }
  }

  /** Live again after `dispose` (the same view mounted again). */
  revive(): void {
    if (this.live) return;
    this.live = true;
    this.publishedFor = null;
    this.lastHandleKey = '';
  }

  /** The end of the owner's view: every window of the session goes, nothing more is published. */
  dispose(): Promise<void> {
    if (!this.live) return Promise.resolve();
    const id = this.publishedFor;
    if (this.remoteWindow) this.remoteRetired = this.remoteWindow.end();
    this.remoteWindow = null;
    this.indicator?.end();
    this.indicator = null;
    this.hostLock.clear();
    const keyboard = this.keyboard;
    this.keyboard = null;
    this.live = false;
    if (id) this.callbacks.publish(id, null);
    return keyboard?.stop() ?? Promise.resolve();
  }
}
