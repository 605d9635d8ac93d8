// The input half of a session, as the runtime's input tool.
//
// On the host: "input" messages from the controller are checked against the current
// monitor context and the recovery cut-off and injected, in order, through the host
// input queue and the "/input" client; input recovery restarts the native input session
// behind the queue's barrier; secure-attention requests go to the native side; the
// desktop's lock state is read every second and sent to the controller.
//
// On the controller: `sendInput` refuses what cannot reach the host (with one
// diagnostic per refusal), applies back-pressure, sends the clipboard text before a
// Ctrl+V, and hands each event to the channel in order on one serial chain that every
// input generation bump invalidates. `refreshControl` asks the host for an input
// recovery; the host's lock state is tracked for the connection runtime.
//
// Clock, native commands and the neighbouring tools' doors are handed in, so a test
// drives both sides with fake timers and a fake native side.
import type { MonitorContext } from './hostInputBridge';
import { readHostInputStatus, type HostInputStatus } from './hostInputBridge';
import {
  normalizeInputCode,
  pauseInput,
  publishInputStatus,
  SerialChain,
  desktopInputError,
  type HostGrantDoors,
  type HostGrantState,
} from './hostGrant';
import { errorCode, HostInputError, type HostInputEvent } from './hostInputQueue';
import { isInputEvent, isLowerUuid, isObject, type SessionPayload } from './sessionMessages';
import type { RunContext, SessionTool } from './sessionRuntime';
import type { SessionChannel } from '../online/relay';

export const RECOVERY_SPACING_MS = 2000;
export const RECOVERY_TIMEOUT_MS = 10000;
export const SECURE_ATTENTION_SPACING_MS = 2000;
export const SECURE_ATTENTION_NOTE_MS = 5000;
export const DESKTOP_STATE_INTERVAL_MS = 1000;
/** Above this much buffered, a non-precise pointer move is refused. */
export const MOVE_BUFFER_LIMIT = 64 * 1024;
/** Above this much buffered, the session ends: the host can no longer keep up. */
export const SESSION_BUFFER_LIMIT = 512 * 1024;
export const MAX_PASTE_CHARACTERS = 4096;
export const MAX_PASTE_BYTES = 8192;
const MAX_DIAGNOSTIC_DEPTH = 256;
const MAX_ELAPSED_MS = 120000;
const CTRL_KEYS: readonly number[] = [17, 162, 163];
const V_KEY = 86;

export type InputRecoveryState = 'idle' | 'pending' | 'ready' | 'busy' | 'failed' | 'timeout';
export interface InputRecoveryFailure {
  step: 'release' | 'restart' | 'bridge' | 'status';
  code: string;
}
export type SecureAttentionStatus = 'requested' | 'service_required' | 'policy_required' | 'failed';
const SAS_STATUSES: readonly string[] = ['requested', 'service_required', 'policy_required', 'failed'];

/** The input side's part of the host's desktop status. */
export interface DesktopInputStatus {
  paused: boolean;
  error?: string;
  recoverySupported: boolean;
  followSupported?: boolean;
  follow?: { requestId: string; targetDisplayId: string };
}

/** What the input tool needs of the frames tool; without it, there is no monitor support. */
export interface MonitorDoors {
  /** The session works with monitor contexts (the host announced monitors). */
  supported(): boolean;
  /** The controller acknowledged the current stream's keyframe. */
  ready(): boolean;
  switching(): boolean;
  /** Host: the selected display is the primary one. */
  primarySelected?(): boolean;
  /** Host: the follow fields of an "input" message are valid. */
  validFollow?(payload: SessionPayload): boolean;
  /** Host: a follow onto this display may be announced. */
  followTarget?(targetDisplayId: string): boolean;
  /** Controller: the context of the last decoded frame. */
  decoded?(): MonitorContext | null;
  /** Controller: the display shown now, and the change to the primary display. */
  displayId?(): string | null;
  selectPrimary?(): void;
}

/** The frames tool's follow click: attaches a follow request to an input. */
export interface FollowDoors {
  attach(event: Record<string, unknown>): string | undefined;
  forget(requestId: string): void;
  /** A locked host: the pending follow click is forgotten. */
  forgetClick?(): void;
}

export type InputDiagnostic = (stage: string, fields: Record<string, unknown>) => void;

export interface InputTimers {
  setTimeout: (run: () => void, ms: number) => unknown;
  clearTimeout: (timer: unknown) => void;
  setInterval: (run: () => void, ms: number) => unknown;
  clearInterval: (timer: unknown) => void;
}

export interface SessionInputOptions {
  diagnostic?: InputDiagnostic;
  monitor?: MonitorDoors;
  follow?: FollowDoors;
  /** The bytes waiting on the input lane (the peer transport's when it is ready, else the channel's). */
  buffered?: (run: RunContext) => number;
  /** Reads the local clipboard text (the end-to-end channel's reader when it has one). */
  readClipboard?: () => Promise<unknown>;
  /** Host: publishes the desktop status (the frames tool's). */
  publish?: (run: RunContext, status: DesktopInputStatus) => void;
  /** Controller: a "desktop_status" received from the host (the frames tool's part of it). */
  desktopStatus?: (run: RunContext, payload: SessionPayload) => void;
  /** Controller: an "unlocked" on a machine session clears the resource-mode announcement. */
  unlockedMachine?: (run: RunContext) => void;
  randomUUID?: () => string;
  timers?: Partial<InputTimers>;
}

const globalTimers = (): InputTimers => ({
  setTimeout: (run, ms) => globalThis.setTimeout(run, ms),
  clearTimeout: (t) => globalThis.clearTimeout(t as ReturnType<typeof setTimeout>),
  setInterval: (run, ms) => globalThis.setInterval(run, ms),
  clearInterval: (t) => globalThis.clearInterval(t as ReturnType<typeof setInterval>),
});

function sameContext(a: MonitorContext | null | undefined, b: MonitorContext | null | undefined): boolean {
  if (!a || !b) return !a && !b;
  return a.displayId === b.displayId && a.streamGeneration === b.streamGeneration;
}

function contextOf(value: Record<string, unknown> | null | undefined): MonitorContext | null {
  if (!value || typeof value.displayId !== 'string' || typeof value.streamGeneration !== 'string') return null;
  return { displayId: value.displayId, streamGeneration: value.streamGeneration };
}

const eventKind = (type: unknown) => (type === 'text_input' ? 'text' : String(type));
const isRelease = (type: unknown) => type === 'key_up' || type === 'mouse_button_up';
const utf8Bytes = (text: string) => new TextEncoder().encode(text).length;
const codePoints = (text: string) => [...text].length;

/** The reply a secure-attention failure's text makes. */
export function secureAttentionReply(error: unknown): SecureAttentionStatus {
  const text = errorCode(error, '').toLowerCase();
  if (text.includes('policy')) return 'policy_required';
  if (text.includes('service') || text.includes('identity')) return 'service_required';
  return 'failed';
}

/** A clipboard text that may go before a paste: 1..4096 characters, at most 8192 bytes of UTF-8. */
export function pasteText(value: unknown): string | null {
  if (typeof value !== 'string' || value === '') return null;
  if (codePoints(value) > MAX_PASTE_CHARACTERS || utf8Bytes(value) > MAX_PASTE_BYTES) return null;
  return value;
}

interface PendingRecovery {
  requestId: string;
  channel: SessionChannel | null;
  timer: unknown;
}

/** The input tool of one session view; its state is made afresh for every run. */
export class SessionInput implements SessionTool {
  readonly types = ['input', 'desktop_status', 'desktop_state', 'secure_attention', 'secure_attention_status', 'input_recovery', 'input_recovery_status'] as const;
  private readonly timers: InputTimers;
  private readonly uuid: () => string;
  private run: RunContext | null = null;

  // Host.
  private heldKeys = new Set<number>();
  private heldButtons = new Set<string>();
  private cutoff = 0;
  private lastRecovery = -Infinity;
  private lastSecureAttention = -Infinity;
  private desktopBusy = false;
  private desktopTimer: unknown = null;
  private controllerMonitorAware = false;
  private follow: DesktopInputStatus['follow'] | undefined;

  // Controller.
  private readonly outgoing = new SerialChain();
  private queued = 0;
  private queuedGeneration = 0;
  private ctrlHeld = false;
  private hostLocked = false;
  private unlockObserved = true;
  private hostLockStarted: number | null = null;
  private pending: PendingRecovery | null = null;
  private lastRefresh = -Infinity;
  private recoveryState: InputRecoveryState = 'idle';
  private recoveryFailure: InputRecoveryFailure | null = null;
  private secureNote: { channel: SessionChannel | null; displayId: string | null; expiry: number } | null = null;
  private sasStatus: SecureAttentionStatus | null = null;
  private remoteInputUnavailable = false;
  private remoteInputError: string | null = null;

  constructor(private readonly options: SessionInputOptions = {}) {
    this.timers = { ...globalTimers(), ...options.timers };
    this.uuid = options.randomUUID ?? (() => crypto.randomUUID());
  }

  /** Takes `run` as the current one, starting with fresh state when it is new. */
  private bind(run: RunContext): RunContext {
    if (this.run === run) return run;
    this.stopDesktopTimer();
    if (this.pending) this.timers.clearTimeout(this.pending.timer);
    this.run = run;
    this.heldKeys = new Set();
    this.heldButtons = new Set();
    this.cutoff = 0;
    this.lastRecovery = -Infinity;
    this.lastSecureAttention = -Infinity;
    this.desktopBusy = false;
    this.controllerMonitorAware = false;
    this.follow = undefined;
    this.queued = 0;
    this.queuedGeneration = run.inputGeneration();
    this.ctrlHeld = false;
    this.hostLocked = false;
    this.unlockObserved = run.session().hostAccessMode !== 'machine';
    this.hostLockStarted = null;
    this.pending = null;
    this.lastRefresh = -Infinity;
    this.recoveryState = 'idle';
    this.recoveryFailure = null;
    this.secureNote = null;
    this.sasStatus = null;
    this.remoteInputUnavailable = false;
    this.remoteInputError = null;
    return run;
  }

  private diagnostic(stage: string, fields: Record<string, unknown>): void {
    try {
      this.options.diagnostic?.(stage, fields);
    } catch {
      // Diagnostics never stop input.
    }
  }

  // -------------------------------------------------------------------------------
  // Hooks

  start(run: RunContext): void {
    this.bind(run);
  }

  attach(run: RunContext): void {
    this.bind(run);
    if (this.pending) {
      this.timers.clearTimeout(this.pending.timer);
      this.pending = null;
      this.recoveryState = 'failed';
      run.changed();
    }
  }

  authenticated(run: RunContext): void {
    this.bind(run);
    if (!run.ownsDesktop) return;
    void this.checkDesktop(run);
    if (this.desktopTimer === null) {
      this.desktopTimer = this.timers.setInterval(() => void this.checkDesktop(run), DESKTOP_STATE_INTERVAL_MS);
    }
  }

  message(run: RunContext, payload: SessionPayload, envelope: Record<string, unknown>): void {
    this.bind(run);
    const host = run.role === 'host';
    switch (payload.type) {
      case 'input':
        if (host) this.receiveInput(run, payload, envelope);
        return;
      case 'input_recovery':
        if (host) void this.recover(run, payload, envelope);
        return;
      case 'secure_attention':
        if (host) void this.secureAttention(run);
        return;
      case 'input_recovery_status':
        if (!host) this.recoveryAnswer(run, payload);
        return;
      case 'secure_attention_status':
        if (!host) this.secureAttentionAnswer(run, payload);
        return;
      case 'desktop_state':
        if (!host) this.desktopState(run, payload);
        return;
      case 'desktop_status':
        if (!host) {
          this.remoteInputUnavailable = payload.inputAvailable === false;
          this.remoteInputError = typeof payload.inputError === 'string' ? normalizeInputCode(payload.inputError) : null;
          this.options.desktopStatus?.(run, payload);
          run.changed();
        }
        return;
    }
  }

  cleanup(run: RunContext, step: string): void {
    if (this.run !== run) return;
    if (step === 'input') {
      if (this.pending) this.timers.clearTimeout(this.pending.timer);
      this.pending = null;
      this.queued = 0;
      this.ctrlHeld = false;
    } else if (step === 'timers') {
      this.stopDesktopTimer();
    }
  }

  snapshot(): Record<string, unknown> {
    const g = this.run?.grant ?? null;
    return {
      inputUnavailable: g ? g.inputPaused : this.remoteInputUnavailable,
      inputError: g ? (desktopInputError(g) ?? null) : this.remoteInputError,
      inputRecoveryState: this.recoveryState,
      inputRecoveryFailure: this.recoveryFailure,
      inputRecoverySupported: this.run?.features().inputRecovery === 1,
      hostLocked: this.hostLocked,
      hostLockStarted: this.hostLockStarted,
      sasStatus: this.sasStatus,
    };
  }

  // -------------------------------------------------------------------------------
  // Host: desktop status

  /** The input side of the host's desktop status. */
  desktopInput(run: RunContext): DesktopInputStatus {
    const g = run.grant;
    const status: DesktopInputStatus = { paused: g ? g.inputPaused : true, recoverySupported: run.features().inputRecovery === 1 };
    const error = g ? desktopInputError(g) : undefined;
    if (error) status.error = error;
    if (g?.followSupported) status.followSupported = true;
    if (this.follow) status.follow = this.follow;
    return status;
  }

  publishDesktop(run: RunContext, follow?: DesktopInputStatus['follow']): void {
    this.bind(run);
    this.follow = follow;
    this.options.publish?.(run, this.desktopInput(run));
    this.follow = undefined;
    run.changed();
  }

  private grantDoors(run: RunContext): HostGrantDoors {
    return {
      now: run.now,
      invoke: run.invoke as HostGrantDoors['invoke'],
      publishDesktop: (follow) => this.publishDesktop(run, follow),
      followTarget: this.options.monitor?.followTarget,
    };
  }

  /** The queue's release of held input: through the bridge while it is open, then forgotten. */
  async releaseInput(run: RunContext): Promise<void> {
    const g = run.grant;
    const bridge = run.hostBridge;
    try {
      if (g?.bridgeOpen && bridge) {
        try {
          await bridge.release();
        } catch (error) {
          if (run.inputAllowed()) throw error;
        }
      }
    } finally {
      if (this.run === run) {
        this.heldKeys.clear();
        this.heldButtons.clear();
      }
    }
  }

  inputFailed(run: RunContext, code: string): void {
    const g = run.grant;
    if (!g || this.run !== run || !g.running) return;
    pauseInput(g, code);
    this.publishDesktop(run);
  }

  // -------------------------------------------------------------------------------
  // Host: received input

  private receiveInput(run: RunContext, payload: SessionPayload, envelope: Record<string, unknown>): void {
    const g = run.grant;
    const queue = run.hostQueue;
    const bridge = run.hostBridge;
    if (!run.ownsDesktop || !g || !queue || !bridge || !g.allowed || !run.inputAllowed()) return;
    if (!isInputEvent(payload.event)) return;
    const event = payload.event as unknown as HostInputEvent;
    const monitor = this.options.monitor;
    const monitored = monitor?.supported() === true;
    const context = g.context;
    const carried = contextOf(payload);
    let followRequestId: string | undefined;
    if (monitored) {
      if (!context || !monitor!.ready() || monitor!.switching() || !g.bridgeOpen || !sameContext(g.nativeContext, context)) return;
      const neither = payload.displayId === undefined && payload.streamGeneration === undefined;
      if (carried && sameContext(carried, context)) this.controllerMonitorAware = true;
      else if (!(neither && !this.controllerMonitorAware && monitor!.primarySelected?.() === true)) return;
    }
    if (carried && sameContext(carried, context) && typeof payload.followRequestId === 'string' && monitor?.validFollow?.(payload) === true) {
      followRequestId = payload.followRequestId;
    }
    if (g.recovering) return;
    const sequence = envelope.sequence;
    if (this.cutoff > 0 && !(Number.isSafeInteger(sequence) && (sequence as number) > this.cutoff)) return;
    const kind = eventKind(event.type);
    this.diagnostic('received', { eventKind: kind, sequence });
    this.diagnostic('queued', { eventKind: kind, sequence, queueDepth: queue.depth });
    const arrived = run.now();
    const jobContext = context;
    queue.push(event, () => this.inject(run, event, sequence as number, jobContext, followRequestId, arrived, monitored), payload.precise === true);
  }

  private async inject(
    run: RunContext,
    event: HostInputEvent,
    sequence: number,
    context: MonitorContext | null,
    followRequestId: string | undefined,
    arrived: number,
    monitored: boolean,
  ): Promise<void> {
    const g = run.grant!;
    const bridge = run.hostBridge!;
    const kind = eventKind(event.type);
    const checks =
      g.running &&
      this.run === run &&
      !g.recovering &&
      (!monitored || this.options.monitor!.ready()) &&
      g.bridgeOpen &&
      sameContext(g.nativeContext, context) &&
      sameContext(context, g.context) &&
      (this.cutoff === 0 || (Number.isSafeInteger(sequence) && sequence > this.cutoff)) &&
      run.now() < run.deadline();
    if (!checks) {
      this.diagnostic('error', { eventKind: kind, sequence, code: g.running ? 'input_session_expired' : 'stopped' });
      return;
    }
    if (
      (event.type === 'mouse_button_up' && !this.heldButtons.has(event.button)) ||
      (event.type === 'key_up' && !this.heldKeys.has(event.key_code))
    ) {
      this.diagnostic('release', { eventKind: kind, sequence, code: 'gesture_ended' });
      return;
    }
    this.diagnostic('started', { eventKind: kind, sequence, elapsedMs: Math.min(MAX_ELAPSED_MS, run.now() - arrived) });
    let answer: HostInputStatus;
    try {
      answer = await bridge.inject(event, sequence, context, followRequestId);
    } catch (error) {
      const raw = errorCode(error);
      const code = ['input_session_expired', 'input_elevation_required', 'input_desktop_unavailable'].includes(raw) ? raw : 'input_injection_failed';
      this.diagnostic('error', { eventKind: kind, sequence, code });
      throw new HostInputError(normalizeInputCode(raw));
    }
    this.diagnostic('applied', { eventKind: kind, sequence, elapsedMs: Math.min(MAX_ELAPSED_MS, run.now() - arrived) });
    if (event.type === 'key_down') this.heldKeys.add(event.key_code);
    else if (event.type === 'key_up') this.heldKeys.delete(event.key_code);
    else if (event.type === 'mouse_button_down') this.heldButtons.add(event.button);
    else if (event.type === 'mouse_button_up') this.heldButtons.delete(event.button);
    if (this.run !== run || !g.running) return;
    const status = readHostInputStatus(answer);
    if (status) {
      // Movement alone never clears a failure: only a real action proves input works again.
      if (event.type === 'mouse_move' && status.inputAvailable && g.inputPaused) return;
      publishInputStatus(g, status, this.grantDoors(run));
    } else if (event.type !== 'mouse_move' && g.inputPaused) {
      g.inputPaused = false;
      g.inputFailure = null;
      this.publishDesktop(run);
    }
  }

  // -------------------------------------------------------------------------------
  // Host: input recovery

  private async recover(run: RunContext, payload: SessionPayload, envelope: Record<string, unknown>): Promise<void> {
    const g = run.grant;
    const queue = run.hostQueue;
    const bridge = run.hostBridge;
    const sequence = envelope.sequence;
    if (!run.ownsDesktop || !g || !queue || !bridge || !g.consent) return;
    if (run.features().inputRecovery !== 1 || !isLowerUuid(payload.requestId)) return;
    if (!Number.isSafeInteger(sequence) || (sequence as number) <= 0) return;
    const requestId = payload.requestId;
    const channel = run.channel();
    const reply = (status: 'ready' | 'busy' | 'failed') => {
      if (run.live(channel) && run.authenticated()) run.send('input_recovery_status', { requestId, status });
    };
    const now = run.now();
    if (g.recovering || now - this.lastRecovery < RECOVERY_SPACING_MS) {
      reply('busy');
      return;
    }
    this.recoveryFailure = null;
    let step: InputRecoveryFailure['step'] = 'restart';
    this.lastRecovery = now;
    g.recovering = true;
    this.cutoff = sequence as number;
    this.diagnostic('release', { code: 'stopped', sequence: this.cutoff });
    const sessionId = run.sessionId;
    const check = () => {
      if (!g.running || !run.live(channel)) throw new HostInputError('input_session_expired');
    };
    try {
      await queue.renew(() =>
        g.chain.run(async () => {
          check();
          await run.invoke('restart_host_input', { sessionId, requestId });
          this.heldKeys.clear();
          this.heldButtons.clear();
          g.nativeContext = null;
          g.bridgeOpen = false;
          const context = g.context;
          if (context) {
            await run.invoke('set_host_input_display', { sessionId, displayId: context.displayId, streamGeneration: context.streamGeneration });
            g.nativeContext = context;
          }
          check();
          step = 'bridge';
          await bridge.open(requestId);
          g.bridgeOpen = true;
          step = 'status';
          const status = await bridge.status(requestId);
          check();
          // Published while still recovering: the status check of a renewal stays out meanwhile.
          publishInputStatus(g, status, this.grantDoors(run));
          if (!status.inputAvailable) throw new HostInputError('input_desktop_unavailable');
        }),
      );
      g.recovering = false;
      reply('ready');
    } catch (error) {
      if (g.running && run.live(channel)) {
        const own = (error as { step?: unknown } | null)?.step;
        const failure: InputRecoveryFailure = {
          step: own === 'release' || own === 'restart' ? own : step,
          code: normalizeInputCode(errorCode(error)),
        };
        this.recoveryFailure = failure;
        pauseInput(g, failure.code);
        this.publishDesktop(run);
      }
      g.recovering = false;
      reply('failed');
    }
  }

  // -------------------------------------------------------------------------------
  // Host: secure attention and desktop state

  private async secureAttention(run: RunContext): Promise<void> {
    const g = run.grant;
    if (!g || !g.consent || !g.allowed || !run.inputAllowed()) return;
    const now = run.now();
    if (now - this.lastSecureAttention < SECURE_ATTENTION_SPACING_MS) return;
    this.lastSecureAttention = now;
    const channel = run.channel();
    let status: SecureAttentionStatus;
    try {
      await run.invoke('request_host_secure_attention', { sessionId: run.sessionId });
      status = 'requested';
    } catch (error) {
      status = secureAttentionReply(error);
    }
    if (run.live(channel) && run.authenticated()) run.send('secure_attention_status', { status });
  }

  private async checkDesktop(run: RunContext): Promise<void> {
    if (this.run !== run || this.desktopBusy || !run.live() || !run.authenticated()) return;
    this.desktopBusy = true;
    let state: unknown;
    try {
      const answer = await run.invoke<unknown>('get_host_desktop_state', { sessionId: run.sessionId });
      state = isObject(answer) ? answer.state : undefined;
    } catch {
      return;
    } finally {
      if (this.run === run) this.desktopBusy = false;
    }
    if (this.run !== run || !run.live() || !run.authenticated()) return;
    if (state === 'sessiongone') run.stop('session_revoked');
    else if (state === 'locked' || state === 'unlocked') run.send('desktop_state', { state });
  }

  private stopDesktopTimer(): void {
    if (this.desktopTimer === null) return;
    this.timers.clearInterval(this.desktopTimer);
    this.desktopTimer = null;
  }

  /** Host: the elevation request; the answered status is published, a failure passed on. */
  async enableInputElevation(): Promise<void> {
    const run = this.run;
    const g = run?.grant;
    if (!run || !g || !g.consent || run.now() >= run.deadline()) throw new HostInputError('input_session_expired');
    try {
      const answer = await run.invoke('enable_host_input_elevation', { sessionId: run.sessionId });
      const status = readHostInputStatus(answer);
      if (!status) throw new HostInputError('input_injection_failed');
      if (this.run === run) publishInputStatus(g, status, this.grantDoors(run));
    } catch (error) {
      if (this.run === run) {
        g.inputFailure = normalizeInputCode(errorCode(error));
        run.changed();
      }
      throw error;
    }
  }

  // -------------------------------------------------------------------------------
  // Controller

  private activeController(run: RunContext): boolean {
    return run.role === 'controller' && run.session().state === 'active';
  }

  private refuse(kind: string, code: string): false {
    this.diagnostic('error', {
      inputBoundary: 'outgoing',
      eventKind: kind,
      code,
      inputAvailable: false,
      count: 1,
      queueDepth: Math.min(MAX_DIAGNOSTIC_DEPTH, this.queued),
    });
    return false;
  }

  /** What the queued count is now: a generation bump since the last input reset it. */
  private syncQueued(run: RunContext): void {
    const generation = run.inputGeneration();
    if (generation !== this.queuedGeneration) {
      this.queuedGeneration = generation;
      this.queued = 0;
    }
  }

  /**
   * Sends one input event to the host, in order. Answers, once the event's turn came,
   * whether the channel took it; a refusal answers false at once.
   */
  sendInput(event: Record<string, unknown>, precise = false, observed?: MonitorContext | null): Promise<boolean> {
    const run = this.run;
    const kind = eventKind(event?.type);
    if (!run) return Promise.resolve(false);
    this.syncQueued(run);
    const channel = run.channel();
    if (!run.inputAllowed() || !this.activeController(run) || !channel || channel.readyState !== 1 || !run.authenticated()) {
      return Promise.resolve(this.refuse(kind, 'stopped'));
    }
    if (run.now() >= run.deadline()) return Promise.resolve(this.refuse(kind, 'expired'));
    if (this.pending) return Promise.resolve(this.refuse(kind, 'stopped'));
    const monitor = this.options.monitor;
    const context = run.monitorContext;
    if (monitor?.supported() === true && !context) return Promise.resolve(this.refuse(kind, 'stopped'));
    if (context) {
      const decoded = monitor?.decoded?.() ?? null;
      const seen = observed ?? decoded;
      if (monitor?.switching() === true || (decoded && !sameContext(decoded, context)) || (seen && !sameContext(seen, context))) {
        return Promise.resolve(this.refuse(kind, 'stopped'));
      }
    }
    if (this.hostLocked && !isRelease(event.type)) return Promise.resolve(this.refuse(kind, 'input_desktop_unavailable'));
    const buffered = this.options.buffered?.(run) ?? channel.bufferedAmount ?? 0;
    if (buffered > SESSION_BUFFER_LIMIT) {
      this.refuse(kind, 'send_failed');
      run.stop('server_unavailable');
      return Promise.resolve(false);
    }
    if (event.type === 'mouse_move' && !precise && (this.queued > 1 || buffered > MOVE_BUFFER_LIMIT)) {
      return Promise.resolve(this.refuse(kind, 'input_queue_full'));
    }
    const code = typeof event.key_code === 'number' ? event.key_code : -1;
    let paste = false;
    if (event.type === 'key_down' && CTRL_KEYS.includes(code)) this.ctrlHeld = true;
    else if (event.type === 'key_down' && code === V_KEY && this.ctrlHeld && run.flags().text) paste = true;
    else if (event.type === 'key_up' && CTRL_KEYS.includes(code)) this.ctrlHeld = false;
    this.diagnostic('queued', { eventKind: kind, queueDepth: Math.min(MAX_DIAGNOSTIC_DEPTH, this.queued) });
    this.queued += 1;
    const generation = run.inputGeneration();
    const queuedAt = run.now();
    return this.outgoing.run(async () => {
      try {
        return await this.deliver(run, channel, generation, event, precise, paste, queuedAt);
      } finally {
        if (run.inputGeneration() === generation && this.queuedGeneration === generation && this.queued > 0) this.queued -= 1;
      }
    });
  }

  private async deliver(
    run: RunContext,
    channel: SessionChannel,
    generation: number,
    event: Record<string, unknown>,
    precise: boolean,
    paste: boolean,
    queuedAt: number,
  ): Promise<boolean> {
    const kind = eventKind(event.type);
    const valid = () => this.run === run && run.inputGeneration() === generation && run.live(channel);
    const invalid = () => this.refuse(kind, run.now() >= run.deadline() ? 'expired' : 'stopped');
    if (!valid()) return invalid();
    if (paste) {
      let text: unknown = null;
      try {
        text = await (this.options.readClipboard ? this.options.readClipboard() : run.invoke('get_clipboard_text'));
      } catch {
        text = null;
      }
      const checked = pasteText(text);
      if (checked !== null && valid() && run.flags().text) run.send('clipboard', { text: checked });
    }
    if (!valid()) return invalid();
    this.diagnostic('send', { eventKind: kind, elapsedMs: Math.min(MAX_ELAPSED_MS, Math.max(0, run.now() - queuedAt)) });
    const followRequestId = this.options.follow?.attach(event);
    const context = run.monitorContext;
    const fields: Record<string, unknown> = { precise };
    if (context) {
      fields.displayId = context.displayId;
      fields.streamGeneration = context.streamGeneration;
    }
    if (followRequestId !== undefined) fields.followRequestId = followRequestId;
    let taken = false;
    try {
      taken = run.handOffInput(event, fields);
    } catch {
      taken = false;
    }
    if (!taken) {
      if (followRequestId !== undefined) this.options.follow?.forget(followRequestId);
      this.diagnostic('error', { inputBoundary: 'transport', eventKind: kind, code: 'send_failed', inputAvailable: false, count: 1 });
      return false;
    }
    this.diagnostic('applied', { inputBoundary: 'transport', eventKind: kind, code: 'ok', inputAvailable: true, count: 1 });
    return true;
  }

  /** Asks the host to recover its input; the state shows how it went. */
  refreshControl(): void {
    const run = this.run;
    if (!run || !run.inputAllowed() || !this.activeController(run) || run.features().inputRecovery !== 1) return;
    const channel = run.channel();
    if (this.pending || !channel || !run.live(channel) || this.hostLocked) return;
    const now = run.now();
    if (now - this.lastRefresh < RECOVERY_SPACING_MS) {
      this.recoveryState = 'busy';
      run.changed();
      return;
    }
    this.lastRefresh = now;
    this.queuedGeneration = run.bumpInputGeneration();
    this.queued = 0;
    run.forgetForwarded();
    this.ctrlHeld = false;
    const requestId = this.uuid();
    const pending: PendingRecovery = { requestId, channel, timer: null };
    pending.timer = this.timers.setTimeout(() => {
      if (this.pending !== pending || this.run !== run || run.channel() !== channel) return;
      this.pending = null;
      this.recoveryState = 'timeout';
      run.changed();
    }, RECOVERY_TIMEOUT_MS);
    this.pending = pending;
    this.recoveryState = 'pending';
    let sent = false;
    try {
      sent = run.send('input_recovery', { requestId });
    } catch {
      sent = false;
    }
    if (!sent) {
      this.timers.clearTimeout(pending.timer);
      this.pending = null;
      this.recoveryState = 'failed';
    }
    run.changed();
  }

  private recoveryAnswer(run: RunContext, payload: SessionPayload): void {
    const pending = this.pending;
    if (!pending || payload.requestId !== pending.requestId || run.channel() !== pending.channel) return;
    const status = payload.status;
    if (status !== 'ready' && status !== 'busy' && status !== 'failed') return;
    this.timers.clearTimeout(pending.timer);
    this.pending = null;
    this.recoveryState = status;
    run.changed();
  }

  /** Asks the host for its secure-attention sequence. */
  requestSecureAttention(): boolean {
    const run = this.run;
    if (!run || !run.inputAllowed() || !this.activeController(run) || !run.live()) return false;
    this.secureNote = { channel: run.channel(), displayId: this.options.monitor?.displayId?.() ?? null, expiry: run.now() + SECURE_ATTENTION_NOTE_MS };
    this.sasStatus = null;
    run.changed();
    return run.send('secure_attention');
  }

  private secureAttentionAnswer(run: RunContext, payload: SessionPayload): void {
    const status = payload.status;
    if (typeof status !== 'string' || !SAS_STATUSES.includes(status)) return;
    this.sasStatus = status as SecureAttentionStatus;
    const note = this.secureNote;
    this.secureNote = null;
    if (status === 'requested' && note && note.channel === run.channel() && run.now() < note.expiry) {
      const monitor = this.options.monitor;
      if ((monitor?.displayId?.() ?? null) === note.displayId) monitor?.selectPrimary?.();
    }
    run.changed();
  }

  private desktopState(run: RunContext, payload: SessionPayload): void {
    const state = payload.state;
    if (state !== 'locked' && state !== 'unlocked') return;
    if (state === 'unlocked') this.unlockObserved = true;
    this.hostLocked = state === 'locked' && this.unlockObserved;
    if (state === 'locked') this.options.follow?.forgetClick?.();
    if (state === 'unlocked' && run.session().hostAccessMode === 'machine') this.options.unlockedMachine?.(run);
    if (this.hostLocked) this.hostLockStarted ??= run.now();
    else this.hostLockStarted = null;
    run.changed();
  }

  /** The host's lock state as the controller sees it. */
  get locked(): boolean {
    return this.hostLocked;
  }
}
