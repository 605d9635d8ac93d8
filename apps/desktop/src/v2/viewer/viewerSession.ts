// The viewer window's side of a session: what it hears from the main window on the
// session's broadcast channel, the input gate every captured event passes on its way
// back, the native keyboard route, the audio prompt, full screen and the close guard.
//
// The viewer holds no authority: the main window owns the session, its transport and
// its grants. Every decision re-checks the latest status, since the channel's messages
// interleave freely with the viewer's own events.
import type { InputEventPayload } from '../../lib/dataChannel';
import { VIEW_SCALES, type ViewScale } from './controllerPreferences';
import { isMonitorLayout, type MonitorDescription, type MonitorLayout } from './monitorTiles';
import type { MonitorContext, RemoteFrame } from './viewportEngine';
import type { ViewportDiagnostic } from './viewportInput';

export const REMOTE_CHANNEL_PREFIX = 'velto.remote.';
export const READY_REPEAT_MS = 500;
export const KEYBOARD_RETRY_MS = 1000;
export const AUDIO_CONFIRM_MS = 5000;
export const HEARTBEAT_MOVE_MS = 250;
export const TASK_MANAGER_CHORD: readonly number[] = [17, 16, 27];
export const CTRL_ALT_ESC_CHORD: readonly number[] = [17, 18, 27];

/** The status the main window sends; only the fields the viewer reads are typed. */
export interface ViewerStatus {
  session?: { id?: string; state?: string; mode?: string; hostDevice?: { name?: string } | null } | null;
  inputAllowed?: boolean;
  transportReconnecting?: boolean;
  transport?: { path?: string } | null;
  hostLockRemaining?: number | null;
  inputRecoveryState?: string;
  captureUnavailable?: boolean;
  audioEnabled?: boolean;
  audioUnavailable?: boolean;
  monitors?: { monitors?: MonitorDescription[]; displayId?: string | null; streamGeneration?: string | null; switching?: boolean; error?: string | null } | null;
  locale?: string;
  [field: string]: unknown;
}

export interface ViewerState {
  status: ViewerStatus | null;
  frame: RemoteFrame | null;
  scale: ViewScale;
  monitorLayout: MonitorLayout;
  fullScreen: boolean;
  audioPlaybackUnavailable: boolean;
  audioPromptOpen: boolean;
  recoveryWaiting: boolean;
  ended: boolean;
  /** Bumped whenever keyboard focus must be dropped. */
  blurEpoch: number;
}

/** The audio player of the host's sound. */
export interface AudioPlayer {
  resume(): Promise<void>;
  push(chunk: unknown): void;
  stop(): void;
}

export interface ViewerChannel {
  postMessage(message: unknown): void;
  onmessage: ((event: MessageEvent) => void) | null;
  close(): void;
}

export interface ViewerDoors {
  channel: ViewerChannel;
  invoke: (command: string, args?: Record<string, unknown>) => Promise<unknown>;
  listen: (event: string, handler: (payload: unknown) => void) => () => void;
  /** Asks the user to confirm ending the session with the host's device name. */
  confirmEnd: (peerName: string | null) => Promise<boolean>;
  closeWindow: () => Promise<void>;
  isFullscreen: () => Promise<boolean>;
  setFullscreen: (on: boolean) => Promise<void>;
  readScale: () => ViewScale;
  saveScale: (scale: ViewScale) => void;
  readLayout: () => MonitorLayout;
  saveLayout: (layout: MonitorLayout) => void;
  /** Makes the player; it reports a playback failure through `onError`. */
  createPlayer?: (onError: (code: string) => void) => AudioPlayer;
  /** The document is visible and the window focused. */
  documentFocused: () => boolean;
  applyLocale?: (locale: string) => void;
  now?: () => number;
  setTimeout?: (run: () => void, ms: number) => unknown;
  clearTimeout?: (timer: unknown) => void;
  setInterval?: (run: () => void, ms: number) => unknown;
  clearInterval?: (timer: unknown) => void;
}

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const eventKind = (type: string) => (type === 'text_input' ? 'text' : type);
const isRelease = (type: string) => type === 'key_up' || type === 'mouse_button_up';

export class ViewerSession {
  private state: ViewerState;
  private readonly listeners = new Set<() => void>();
  private readonly doors: Required<Pick<ViewerDoors, 'now' | 'setTimeout' | 'clearTimeout' | 'setInterval' | 'clearInterval'>> & ViewerDoors;
  private readyTimer: unknown = null;
  private keyboardTimer: unknown = null;
  private audioTimer: unknown = null;
  private unlisten: (() => void) | null = null;
  private monitorCapable = false;
  private decoded: MonitorContext | null = null;
  private closing = false;
  private closeConfirmed = false;
  private closeAllowed = false;
  private audioWanted = false;
  private awaitingAudio = false;
  private audioActivation = 0;
  private player: AudioPlayer | null = null;
  private previousGeneration: string | null | undefined = undefined;
  // Keyboard route.
  private keyboardFocused = false;
  private keyboardEpoch = 0;
  private keyboardOffEpoch = -1;
  private keyboardPending = false;
  private keyboardRetryEpoch = -1;
  private keyboardAvailable = false;
  private heartbeatCount = 0;
  private lastHeartbeatMove = -Infinity;
  private disposed = false;

  constructor(
    readonly sessionId: string,
    doors: ViewerDoors,
  ) {
    this.doors = {
      now: () => performance.now(),
      setTimeout: (run, ms) => globalThis.setTimeout(run, ms),
      clearTimeout: (t) => globalThis.clearTimeout(t as ReturnType<typeof setTimeout>),
      setInterval: (run, ms) => globalThis.setInterval(run, ms),
      clearInterval: (t) => globalThis.clearInterval(t as ReturnType<typeof setInterval>),
      ...doors,
    };
    this.state = {
      status: null,
      frame: null,
      scale: doors.readScale(),
      monitorLayout: doors.readLayout(),
      fullScreen: false,
      audioPlaybackUnavailable: false,
      audioPromptOpen: false,
      recoveryWaiting: false,
      ended: false,
      blurEpoch: 0,
    };
  }

  getState = (): ViewerState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  private set(patch: Partial<ViewerState>): void {
    const before = this.state;
    this.state = { ...before, ...patch };
    for (const listener of [...this.listeners]) listener();
    const viewerChanged =
      before.scale !== this.state.scale ||
      before.fullScreen !== this.state.fullScreen ||
      before.audioPlaybackUnavailable !== this.state.audioPlaybackUnavailable ||
      before.monitorLayout !== this.state.monitorLayout;
    if (viewerChanged) this.sendViewerState();
  }

  private post(message: Record<string, unknown>): void {
    if (this.disposed) return;
    if (this.lan() && (message.type === 'audio_mode' || message.type === 'wallpaper_mode')) return;
    if (message.type === 'refresh_control' && this.state.status?.inputAllowed === false) return;
    try {
      this.doors.channel.postMessage(message);
    } catch {
      // The main window is gone; the window closes with it.
    }
  }

  // Diagnostics go out in a task of their own after the event that made them, so an
  // input message never queues behind the diagnostics of its own event.
  private readonly diagnostics: Record<string, unknown>[] = [];
  private diagnosticTimer: unknown = null;

  private diagnose(message: Record<string, unknown>): void {
    this.diagnostics.push(message);
    if (this.diagnosticTimer !== null) return;
    this.diagnosticTimer = this.doors.setTimeout(() => this.flushDiagnostics(), 0);
  }

  private flushDiagnostics(): void {
    this.diagnosticTimer = null;
    for (const message of this.diagnostics.splice(0)) this.post(message);
  }

  private lan(): boolean {
    const status = this.state.status;
    return status?.session?.mode === 'lan' || status?.transport?.path === 'lan';
  }

  // -------------------------------------------------------------------------------
  // Life

  start(): void {
    this.doors.channel.onmessage = (event) => this.receive(event.data);
    this.keyboardEpoch += 1;
    this.post({ type: 'ready' });
    this.readyTimer = this.doors.setInterval(() => this.post({ type: 'ready' }), READY_REPEAT_MS);
    try {
      this.unlisten = this.doors.listen('controller-keyboard-state', (payload) => this.keyboardState(payload));
    } catch {
      this.unlisten = null;
    }
    this.keyboardTimer = this.doors.setInterval(() => {
      if (this.keyboardFocused && !this.keyboardAvailable) this.requestKeyboard(true);
    }, KEYBOARD_RETRY_MS);
  }

  /** The page unloads: keyboard focus goes first, then "closed". */
  dispose(): void {
    if (this.disposed) return;
    this.setKeyboardFocus(false);
    if (this.diagnosticTimer !== null) this.doors.clearTimeout(this.diagnosticTimer);
    this.flushDiagnostics();
    this.post({ type: 'closed' });
    this.disposed = true;
    this.stopReady();
    if (this.keyboardTimer !== null) this.doors.clearInterval(this.keyboardTimer);
    if (this.audioTimer !== null) this.doors.clearTimeout(this.audioTimer);
    this.player?.stop();
    this.unlisten?.();
    this.doors.channel.onmessage = null;
    this.doors.channel.close();
  }

  private stopReady(): void {
    if (this.readyTimer !== null) this.doors.clearInterval(this.readyTimer);
    this.readyTimer = null;
  }

  private dropFocus(): void {
    this.setKeyboardFocus(false);
    this.set({ blurEpoch: this.state.blurEpoch + 1 });
  }

  // -------------------------------------------------------------------------------
  // Messages from the main window

  receive(data: unknown): void {
    if (!isRecord(data) || typeof data.type !== 'string' || this.disposed) return;
    switch (data.type) {
      case 'controls_ready':
        this.sendViewerState();
        return;
      case 'viewer_control':
        this.control(data);
        return;
      case 'status':
        this.onStatus(data as ViewerStatus);
        return;
      case 'recovery_wait':
        this.forgetAudio();
        this.decoded = null;
        this.dropFocus();
        this.set({ recoveryWaiting: true, frame: null, status: null, audioPromptOpen: false });
        return;
      case 'audio':
        if (this.audioWanted && !this.state.recoveryWaiting) this.player?.push(data.chunk);
        return;
      case 'frame':
        this.onFrame(data);
        return;
      case 'clear_frame':
        this.decoded = null;
        this.dropFocus();
        this.set({ frame: null });
        return;
      case 'ended':
      case 'force_close':
        this.closeAllowed = true;
        this.player?.stop();
        this.audioWanted = false;
        this.dropFocus();
        this.set({ ended: true, frame: null, audioPromptOpen: false });
        if (data.type === 'force_close') void this.doors.closeWindow().catch(() => undefined);
        return;
    }
  }

  private onStatus(status: ViewerStatus): void {
    const monitors = isRecord(status.monitors) ? status.monitors : null;
    if (monitors && ((Array.isArray(monitors.monitors) && monitors.monitors.length > 0) || typeof monitors.streamGeneration === 'string' || monitors.switching === true || (typeof monitors.error === 'string' && monitors.error !== ''))) {
      this.monitorCapable = true;
    }
    const generation = monitors?.streamGeneration ?? null;
    const patch: Partial<ViewerState> = { recoveryWaiting: false, status };
    if (this.previousGeneration !== undefined && generation !== this.previousGeneration) {
      this.decoded = null;
      patch.frame = null;
      this.dropFocus();
    }
    this.previousGeneration = generation;
    this.stopReady();
    if (typeof status.locale === 'string') this.doors.applyLocale?.(status.locale);
    if (status.captureUnavailable === true) patch.frame = null;
    this.set(patch);
    if (!this.inputEligible(status)) this.dropFocus();
    if (status.audioEnabled === true && this.awaitingAudio) {
      this.awaitingAudio = false;
      if (this.audioTimer !== null) this.doors.clearTimeout(this.audioTimer);
      this.audioTimer = null;
    }
    if (status.audioUnavailable === true || (status.audioEnabled !== true && !this.awaitingAudio)) {
      if (this.audioWanted || this.player) {
        this.player?.stop();
        this.audioWanted = false;
      }
    }
  }

  /** The status allows input at all: active, allowed, not reconnecting, no lock counting, no recovery pending, not switching. */
  private inputEligible(status: ViewerStatus | null): boolean {
    return (
      !!status &&
      status.session?.state === 'active' &&
      status.inputAllowed !== false &&
      status.transportReconnecting !== true &&
      typeof status.hostLockRemaining !== 'number' &&
      status.inputRecoveryState !== 'pending' &&
      status.monitors?.switching !== true
    );
  }

  private currentStream(): MonitorContext | null {
    const m = this.state.status?.monitors;
    return m && typeof m.displayId === 'string' && typeof m.streamGeneration === 'string' ? { displayId: m.displayId, streamGeneration: m.streamGeneration } : null;
  }

  private onFrame(data: Record<string, unknown>): void {
    if (this.state.recoveryWaiting) return;
    const { type: _type, ...fields } = data;
    const frame = fields as unknown as RemoteFrame;
    if (typeof frame.jpegBase64 !== 'string' || typeof frame.sequence !== 'number') return;
    if (this.monitorCapable) {
      const stream = this.currentStream();
      if (!stream || frame.displayId !== stream.displayId || frame.streamGeneration !== stream.streamGeneration) return;
    }
    this.set({ frame });
  }

  private control(data: Record<string, unknown>): void {
    this.dropFocus();
    const action = data.action;
    if (action === 'scale' && typeof data.value === 'string' && (VIEW_SCALES as readonly string[]).includes(data.value)) {
      this.doors.saveScale(data.value as ViewScale);
      this.set({ scale: data.value as ViewScale });
    } else if (action === 'monitor_layout' && isMonitorLayout(data.value)) {
      this.doors.saveLayout(data.value);
      this.set({ monitorLayout: data.value });
    } else if (action === 'fullscreen') {
      void this.toggleFullscreen();
    } else if (action === 'task_manager') {
      this.chord(TASK_MANAGER_CHORD);
    } else if (action === 'ctrl_alt_esc') {
      this.chord(CTRL_ALT_ESC_CHORD);
    } else if (action === 'audio_on') {
      if (!this.lan() && this.state.status?.session?.state === 'active' && !this.audioWanted) this.set({ audioPromptOpen: true });
    } else if (action === 'audio_off') {
      this.disableAudio();
    }
  }

  sendViewerState(): void {
    const { scale, fullScreen, audioPlaybackUnavailable, monitorLayout } = this.state;
    this.post({ type: 'viewer_state', scale, fullScreen, audioPlaybackUnavailable, monitorLayout });
  }

  // -------------------------------------------------------------------------------
  // Input

  /** The scale the picture is shown at: full screen shows "fit". */
  shownScale(): ViewScale {
    return this.state.fullScreen ? 'fit' : this.state.scale;
  }

  /** The decoded picture's context: set by a decoded frame acknowledgement. */
  acknowledge(sequence: number, context: MonitorContext | null, decoded: boolean): void {
    if (decoded) this.decoded = context;
    const message: Record<string, unknown> = { type: 'frame_ack', frameSequence: sequence, decoded };
    if (context) {
      message.displayId = context.displayId;
      message.streamGeneration = context.streamGeneration;
    }
    this.post(message);
  }

  refresh(): void {
    this.post({ type: 'refresh' });
  }

  /** Whether the gate lets `type` through now; releases pass even while closing or prompting. */
  private allowed(type: string, context: MonitorContext | null): boolean {
    const status = this.state.status;
    if (!isRelease(type) && (this.closing || this.state.audioPromptOpen)) return false;
    if (!status || status.session?.state !== 'active' || status.inputAllowed === false) return false;
    if (status.inputRecoveryState === 'pending' || status.monitors?.switching === true) return false;
    if (this.monitorCapable) {
      const stream = this.currentStream();
      if (!stream || !context || context.displayId !== stream.displayId || context.streamGeneration !== stream.streamGeneration) return false;
    }
    return !this.closeConfirmed && !this.state.ended;
  }

  /** The input gate: every viewport event and chord key passes here. */
  input(event: InputEventPayload, precise: boolean, context: MonitorContext | null = this.decoded): boolean {
    const ok = this.allowed(event.type, context);
    this.diagnose({
      type: 'input_pipeline_diagnostic',
      boundary: 'viewer',
      stage: ok ? 'received' : 'error',
      code: ok ? 'ok' : 'stopped',
      eventKind: eventKind(event.type),
      focused: this.doors.documentFocused(),
      inputAvailable: ok,
      count: 1,
    });
    if (!ok) return false;
    const message: Record<string, unknown> = { type: 'input', event, precise };
    const decoded = context ?? this.decoded;
    if (decoded) {
      message.displayId = decoded.displayId;
      message.streamGeneration = decoded.streamGeneration;
    }
    this.post(message);
    return true;
  }

  chord(codes: readonly number[]): void {
    for (const key_code of codes) this.input({ type: 'key_down', key_code }, true);
    for (const key_code of [...codes].reverse()) this.input({ type: 'key_up', key_code }, true);
  }

  viewportDiagnostic(diagnostic: ViewportDiagnostic): void {
    this.diagnose({ type: 'input_pipeline_diagnostic', ...diagnostic });
  }

  /** The document-wide heartbeat count of pointer, key and wheel events. */
  observe(kind: string): void {
    if (kind === 'mouse_move') {
      const now = this.doors.now();
      if (now - this.lastHeartbeatMove < HEARTBEAT_MOVE_MS) return;
      this.lastHeartbeatMove = now;
    }
    this.heartbeatCount = Math.min(1000000, this.heartbeatCount + 1);
    const status = this.state.status;
    this.diagnose({
      type: 'input_pipeline_diagnostic',
      boundary: 'viewer',
      stage: 'heartbeat',
      code: 'ok',
      eventKind: kind,
      focused: this.doors.documentFocused(),
      inputAvailable: status?.session?.state === 'active' && status.inputAllowed !== false && !this.closing && !this.closeConfirmed && !this.state.ended,
      count: this.heartbeatCount,
    });
  }

  // -------------------------------------------------------------------------------
  // Native keyboard route (refused on this platform; the viewport's own capture goes on)

  private keyboardEligible(): boolean {
    const status = this.state.status;
    if (!status || status.session?.id !== undefined && status.session.id !== this.sessionId) return false;
    if (!this.inputEligible(status)) return false;
    if (this.monitorCapable) {
      const stream = this.currentStream();
      if (!stream || !this.decoded || stream.displayId !== this.decoded.displayId || stream.streamGeneration !== this.decoded.streamGeneration) return false;
    }
    return !this.closing && !this.state.audioPromptOpen && !this.closeConfirmed && !this.state.ended && this.doors.documentFocused();
  }

  /** The viewport's keyboard focus changed. */
  setKeyboardFocus(focused: boolean): void {
    const on = focused && this.keyboardEligible();
    if (on === this.keyboardFocused) return;
    this.keyboardFocused = on;
    this.keyboardEpoch += 1;
    this.keyboardAvailable = false;
    this.keyboardDiagnostic('heartbeat', 0);
    this.requestKeyboard(on);
  }

  private keyboardDiagnostic(stage: string, elapsedMs: number, code?: string): void {
    const message: Record<string, unknown> = {
      type: 'keyboard_diagnostic',
      stage,
      focused: this.keyboardFocused,
      inputAvailable: this.keyboardAvailable,
      elapsedMs: Math.max(0, Math.min(120000, Math.round(elapsedMs))),
    };
    if (code !== undefined) message.code = code;
    this.diagnose(message);
  }

  private requestKeyboard(enabled: boolean): void {
    const epoch = this.keyboardEpoch;
    if (!enabled) {
      if (this.keyboardOffEpoch === epoch) return;
      this.keyboardOffEpoch = epoch;
    } else if (this.keyboardPending) {
      this.keyboardRetryEpoch = epoch;
      return;
    }
    if (enabled) this.keyboardPending = true;
    const started = this.doors.now();
    this.keyboardDiagnostic('started', 0);
    void this.doors.invoke('set_controller_keyboard_enabled', { enabled }).then(
      (answer) => {
        if (enabled) this.keyboardPending = false;
        if (epoch !== this.keyboardEpoch) {
          if (enabled && answer === true && (!this.keyboardFocused || !this.keyboardEligible())) {
            void this.doors.invoke('set_controller_keyboard_enabled', { enabled: false }).catch(() => undefined);
          }
        } else {
          this.keyboardAvailable = enabled && answer === true;
          this.keyboardDiagnostic('applied', this.doors.now() - started, this.keyboardAvailable || !enabled ? 'ok' : 'stopped');
        }
        this.retryKeyboard();
      },
      () => {
        if (enabled) this.keyboardPending = false;
        if (epoch === this.keyboardEpoch) this.keyboardDiagnostic('error', this.doors.now() - started, 'input_injection_failed');
        this.retryKeyboard();
      },
    );
  }

  private retryKeyboard(): void {
    if (this.keyboardRetryEpoch !== this.keyboardEpoch) return;
    this.keyboardRetryEpoch = -1;
    if (this.keyboardFocused && this.keyboardEligible()) this.requestKeyboard(true);
  }

  private keyboardState(payload: unknown): void {
    if (!isRecord(payload) || payload.sessionId !== this.sessionId || typeof payload.enabled !== 'boolean') return;
    if (!payload.enabled && (this.keyboardFocused || this.keyboardAvailable)) this.keyboardEpoch += 1;
    if (!payload.enabled) this.keyboardAvailable = false;
    this.keyboardDiagnostic('heartbeat', 0, payload.enabled ? 'ok' : 'stopped');
  }

  // -------------------------------------------------------------------------------
  // Full screen, audio, close

  async toggleFullscreen(): Promise<void> {
    try {
      const on = await this.doors.isFullscreen();
      await this.doors.setFullscreen(!on);
      this.set({ fullScreen: !on });
    } catch {
      // Refused: the view stays as it is.
    }
  }

  /** Inside the user's click on the prompt's enable button. */
  enableAudio(): void {
    if (!this.player) {
      try {
        this.player = this.doors.createPlayer?.(() => this.playbackFailed()) ?? null;
      } catch {
        this.player = null;
      }
      if (!this.player) {
        this.audioOff(true);
        return;
      }
    }
    const activation = ++this.audioActivation;
    this.audioWanted = true;
    this.awaitingAudio = true;
    this.set({ audioPromptOpen: false, audioPlaybackUnavailable: false });
    if (this.audioTimer !== null) this.doors.clearTimeout(this.audioTimer);
    this.audioTimer = this.doors.setTimeout(() => {
      this.audioTimer = null;
      if (activation === this.audioActivation && this.awaitingAudio) this.audioOff(true);
    }, AUDIO_CONFIRM_MS);
    const player = this.player;
    void player.resume().then(
      () => {
        if (activation === this.audioActivation && this.audioWanted) this.post({ type: 'audio_mode', enabled: true });
      },
      () => {
        if (activation === this.audioActivation) this.audioOff(true);
      },
    );
  }

  /** The player could not play a chunk: audio goes off and the notice shows. */
  private playbackFailed(): void {
    if (this.audioWanted && !this.disposed) this.audioOff(true);
  }

  private forgetAudio(): void {
    this.audioActivation += 1;
    this.audioWanted = false;
    this.awaitingAudio = false;
    if (this.audioTimer !== null) this.doors.clearTimeout(this.audioTimer);
    this.audioTimer = null;
    this.player?.stop();
  }

  /** Turns audio off (the prompt's cancel, "audio_off"). */
  disableAudio(): void {
    this.audioOff(false);
  }

  private audioOff(unavailable: boolean): void {
    this.forgetAudio();
    const patch: Partial<ViewerState> = { audioPromptOpen: false };
    if (unavailable) patch.audioPlaybackUnavailable = true;
    this.set(patch);
    this.post({ type: 'audio_mode', enabled: false });
  }

  /**
   * The window is asked to close: answers true when it may close now; otherwise a
   * single prompt asks the user, and a confirmed end goes to the main window.
   */
  closeRequested(): boolean {
    if (this.state.ended || this.closeAllowed) return true;
    if (this.closing) return false;
    this.closing = true;
    this.dropFocus();
    void this.prompt();
    return false;
  }

  private async prompt(): Promise<void> {
    try {
      const name = this.state.status?.session?.hostDevice?.name ?? null;
      const confirmed = await this.doors.confirmEnd(typeof name === 'string' ? name : null);
      if (confirmed && !this.disposed) {
        this.closeConfirmed = true;
        this.dropFocus();
        this.disableAudio();
        this.post({ type: 'close_confirmed' });
      }
    } catch {
      // No answer: the viewer goes on.
    } finally {
      this.closing = false;
      this.set({});
    }
  }

  /** True while the close prompt is open. */
  get prompting(): boolean {
    return this.closing;
  }
}
