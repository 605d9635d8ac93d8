// The screen half of a session. On the host: the display inventory, capture starts
// under a fresh stream generation per display, the frame pull (one frame in flight,
// each waiting for the controller's acknowledgement) and recovery from capture
// failures. On the controller: frames accepted only for the expected stream,
// acknowledgements of decoded frames, and requests for another display or profile.
//
// Both engines work through `FrameSessionTools`, the few doors of the session runtime
// they need (native commands, the channel, the input queue's barrier, the clock), so a
// test drives them with fake timers and a fake native side.
import { ALL_DISPLAYS_PREFIX, isMonitorProfile, isMonitorStatus } from '@velto/shared-types';
import { DEFAULT_STREAM_PROFILE, isStreamProfile, STREAM_PROFILES, type StreamProfile } from '../viewer/streamProfiles';
import type { MonitorDescription } from '../viewer/monitorTiles';
import { MAX_FRAME_BASE64, type SessionPayload } from './sessionMessages';

export const INVENTORY_INTERVAL_MS = 1000;
export const FRAME_PULL_INTERVAL_MS = 40;
export const FRAME_ACK_TIMEOUT_MS = 3000;
export const CAPTURE_PAUSE_MS = 2000;
export const CAPTURE_RECOVERY_INTERVAL_MS = 2000;
export const MAX_PULL_BUFFERED_BYTES = 512 * 1024;
export const MONITOR_REQUEST_TIMEOUT_MS = 10000;
export const MAX_INVENTORY_ENTRIES = 17;
/** How long a follow click waits for its button's release, and then for the host's answer. */
export const FOLLOW_PRESS_MS = 1300;
export const FOLLOW_RELEASE_MS = 3000;
/** Each base64 character carries three quarters of a byte. */
const BYTES_PER_BASE64_CHAR = 0.75;

const RECOVERABLE_CAPTURE_CODES = new Set(['capture_worker_missing', 'capture_worker_stopped', 'capture_display_changed']);

export type MonitorError = 'display_unavailable' | 'display_changed' | 'display_failed';

export interface MonitorContext {
  displayId: string;
  streamGeneration: string;
}

export interface MonitorState {
  monitors: MonitorDescription[];
  displayId: string | null;
  streamGeneration: string | null;
  switching: boolean;
  error: MonitorError | null;
}

export interface FrameStats {
  fps: number;
  kbps: number;
}

/** What the host's input side reports for the desktop status. */
export interface HostInputStatus {
  paused: boolean;
  error?: string;
  recoverySupported: boolean;
  followSupported?: boolean;
  follow?: { requestId: string; targetDisplayId: string };
}

export interface FrameClock {
  now(): number;
  setInterval(run: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

/**
 * The doors of the session runtime the frame engines use. The runtime's session tools
 * provide them; each answers for the session it belongs to.
 */
export interface FrameSessionTools {
  readonly sessionId: string;
  /** A native command; rejects with the error code. */
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Sends a session message; answers its envelope sequence, or null when not sent. */
  send(payload: SessionPayload): number | null;
  /** The identity of the current channel, and whether it is open and authenticated. */
  channel(): { id: number; open: boolean; authenticated: boolean };
  /** What the channel and the peer transport buffer together, in bytes. */
  bufferedBytes(): number;
  /** The runtime runs and has not passed its deadline. */
  live(): boolean;
  /** This host shares its desktop (it is not only a controller). */
  ownsDesktop(): boolean;
  /** Runs `work` behind the host input queue's barrier. */
  inputBarrier<T>(work: () => Promise<T>): Promise<T>;
  /** Lets go of held input (inside a barrier). */
  releaseHeldInput(): Promise<void>;
  /** Grants host input again for a new stream (inside a barrier). */
  grantInput(context: MonitorContext): Promise<void>;
  pauseInput(code: string): void;
  inputStatus(): HostInputStatus;
  /** Ends the session with an error code. */
  stop(code: string): void;
  randomUUID(): string;
  clock: FrameClock;
}

export const systemClock: FrameClock = {
  now: () => Date.now(),
  setInterval: (run, ms) => setInterval(run, ms),
  clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
  setTimeout: (run, ms) => setTimeout(run, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

interface NativeDisplay {
  id: string;
  name: string;
  left: number;
  top: number;
  width: number;
  height: number;
  is_primary: boolean;
}

interface NativeFrame {
  display_id?: string | null;
  stream_generation?: string | null;
  width: number;
  height: number;
  timestamp_ms: number;
  jpeg_base64: string;
  format?: string;
  screen_width?: number;
  screen_height?: number;
  x?: number;
  y?: number;
  patch_width?: number;
  patch_height?: number;
  keyframe?: boolean;
  unchanged?: boolean;
}

const isComposite = (id: string | null | undefined) => typeof id === 'string' && id.startsWith(ALL_DISPLAYS_PREFIX);
const errorCode = (e: unknown) => (e instanceof Error ? e.message : typeof e === 'string' ? e : 'command_failed');

function announced(d: NativeDisplay): MonitorDescription {
  return { id: d.id, name: d.name, left: d.left, top: d.top, width: d.width, height: d.height, isPrimary: d.is_primary };
}

function sameContext(a: MonitorContext | null, b: MonitorContext | null): boolean {
  if (a === null || b === null) return a === b;
  return a.displayId === b.displayId && a.streamGeneration === b.streamGeneration;
}

class Stats {
  private frames = 0;
  private bytes = 0;
  private since: number;
  value: FrameStats = { fps: 0, kbps: 0 };
  constructor(private readonly clock: FrameClock) {
    this.since = clock.now();
  }
  count(base64Chars: number): void {
    this.frames++;
    this.bytes += base64Chars * BYTES_PER_BASE64_CHAR;
    const now = this.clock.now();
    const elapsed = now - this.since;
    if (elapsed >= 1000) {
      this.value = { fps: Math.round((this.frames * 1000) / elapsed), kbps: Math.round((this.bytes * 8) / elapsed) };
      this.frames = 0;
      this.bytes = 0;
      this.since = now;
    }
  }
}

interface InFlight {
  sequence: number;
  sentAt: number;
  context: MonitorContext | null;
  keyframe: boolean;
}

interface Switch {
  display: NativeDisplay;
  requestId: string | null;
  notice: MonitorError | null;
}

// ---------------------------------------------------------------------------------
// Host

export class HostFrames {
  monitorState: MonitorState = { monitors: [], displayId: null, streamGeneration: null, switching: false, error: null };
  captureUnavailable = false;
  inputUnavailable = false;
  readonly stats: Stats;

  private inventory: NativeDisplay[] = [];
  private selection: NativeDisplay | null = null;
  private monitorSupport = false;
  private busy = false;
  private ready = false;
  private queued: Switch | null = null;
  private lastRequestId: string | null = null;
  private monitorAware = false;
  private captureStarted = false;
  private paused = false;
  private inFlight: InFlight | null = null;
  private keyframeNeeded = true;
  private lastSentTimestamp: number | null = null;
  private lastSeenTimestamp: number | null = null;
  private lastCaptureAt = 0;
  private lastRecoveryAt = -Infinity;
  private recoveryAttempted = false;
  private awaitingFull = false;
  private checking = false;
  private pulling = false;
  private profile: StreamProfile = DEFAULT_STREAM_PROFILE;
  private showCursor = true;
  private timers: unknown[] = [];

  constructor(private readonly tools: FrameSessionTools) {
    this.stats = new Stats(tools.clock);
    this.lastCaptureAt = tools.clock.now();
  }

  start(): void {
    const { clock } = this.tools;
    void this.checkInventory();
    this.timers = [clock.setInterval(() => void this.checkInventory(), INVENTORY_INTERVAL_MS), clock.setInterval(() => void this.pullFrame(), FRAME_PULL_INTERVAL_MS)];
  }

  dispose(): void {
    for (const t of this.timers) this.tools.clock.clearInterval(t);
    this.timers = [];
  }

  /** An inventory was read: captures name their display. */
  get monitorSupported(): boolean {
    return this.monitorSupport;
  }

  /** Settles once no display switch runs or waits. */
  async switched(): Promise<void> {
    while (this.busy || this.queued) await this.switchDone;
  }
  private switchDone: Promise<void> = Promise.resolve();

  /** Without a display inventory: starts the capture of the whole desktop with the current profile. */
  async startUnlisted(): Promise<void> {
    const tools = this.tools;
    if (this.monitorSupport || !tools.live() || !tools.ownsDesktop()) return;
    const values = STREAM_PROFILES[this.profile];
    try {
      await tools.invoke('start_screen_capture', { sessionId: tools.sessionId, ...values, showCursor: this.showCursor });
      this.captureStarted = true;
    } catch {
      this.pauseCapture();
      this.publishStatus();
    }
  }

  /** The frame in flight is void (a new or closed channel, a transport fallback): the next one is a keyframe. */
  resetFlight(): void {
    this.inFlight = null;
    this.lastSentTimestamp = null;
    this.keyframeNeeded = true;
  }

  private context(): MonitorContext | null {
    const { displayId, streamGeneration } = this.monitorState;
    return displayId !== null && streamGeneration !== null ? { displayId, streamGeneration } : null;
  }

  private pauseCapture(): void {
    this.paused = true;
  }

  async checkInventory(): Promise<void> {
    const tools = this.tools;
    if (!tools.live() || this.checking || this.busy) return;
    this.checking = true;
    try {
      let answer: unknown;
      try {
        answer = await tools.invoke('get_host_displays');
      } catch {
        await this.inventoryFailed();
        return;
      }
      if (!tools.live()) return;
      if (!Array.isArray(answer) || answer.length > MAX_INVENTORY_ENTRIES) return;
      const list = answer as NativeDisplay[];
      this.inventory = list;
      this.monitorSupport = true;
      const selected = this.selection;
      const match = selected
        ? isComposite(selected.id)
          ? list.find((d) => isComposite(d.id))
          : list.find((d) => d.id === selected.id)
        : undefined;
      const changed =
        selected !== null &&
        (!match || match.id !== selected.id || match.left !== selected.left || match.top !== selected.top || match.width !== selected.width || match.height !== selected.height);
      if (list.length === 0) {
        const hadContext = this.context() !== null;
        this.monitorState = { monitors: [], displayId: null, streamGeneration: null, switching: true, error: 'display_unavailable' };
        this.pauseCapture();
        this.selection = null;
        if (hadContext) {
          await tools.inputBarrier(() => tools.releaseHeldInput()).catch(() => undefined);
          await tools.invoke('stop_screen_capture', { sessionId: tools.sessionId }).catch(() => undefined);
        }
        this.publishStatus();
        return;
      }
      if (changed || !selected) {
        const target = match ?? list.find((d) => d.is_primary) ?? (list[0] as NativeDisplay);
        this.monitorState = { ...this.monitorState, monitors: list.map(announced) };
        this.switchMonitor(target, null, changed ? 'display_changed' : null);
        return;
      }
      this.monitorState = { ...this.monitorState, monitors: list.map(announced) };
      this.publishStatus();
    } finally {
      this.checking = false;
    }
  }

  private async inventoryFailed(): Promise<void> {
    const tools = this.tools;
    if (!this.monitorSupport) return;
    this.ready = false;
    this.selection = null;
    this.pauseCapture();
    this.monitorState = { monitors: [], displayId: null, streamGeneration: null, switching: true, error: 'display_unavailable' };
    await tools.inputBarrier(() => tools.releaseHeldInput()).catch(() => undefined);
    this.publishStatus();
    if (!tools.channel().authenticated || !tools.live()) return;
    if (this.recoveryAttempted) {
      tools.stop('capture_failed');
      return;
    }
    try {
      this.recoveryAttempted = (await tools.invoke('recover_host_desktop', { sessionId: tools.sessionId })) === true;
    } catch {
      tools.stop('capture_failed');
    }
  }

  /** Starts the capture of `display` under a new stream generation, or queues it behind the running switch. */
  switchMonitor(display: NativeDisplay, requestId: string | null, notice: MonitorError | null): void {
    const tools = this.tools;
    if (!tools.live()) return;
    if (this.busy) {
      if (this.queued && this.queued.requestId !== null && requestId === null) return;
      this.queued = { display, requestId, notice };
      return;
    }
    this.switchDone = this.runSwitch(display, requestId, notice);
  }

  private async runSwitch(display: NativeDisplay, requestId: string | null, notice: MonitorError | null): Promise<void> {
    const tools = this.tools;
    this.busy = true;
    this.ready = false;
    if (requestId !== null) this.lastRequestId = requestId;
    const context: MonitorContext = { displayId: display.id, streamGeneration: tools.randomUUID() };
    this.monitorState = { monitors: this.inventory.map(announced), ...context, switching: true, error: notice };
    this.inFlight = null;
    this.lastSentTimestamp = null;
    this.lastSeenTimestamp = null;
    this.keyframeNeeded = true;
    this.publishStatus();
    const channel = tools.channel().id;
    const eligible = () => tools.live() && tools.channel().id === channel && sameContext(this.context(), context);
    try {
      await tools.inputBarrier(async () => {
        if (!eligible()) throw new Error('input_session_expired');
        try {
          await tools.releaseHeldInput();
          await tools.grantInput(context);
        } catch (e) {
          tools.pauseInput(errorCode(e));
        }
        if (!eligible()) throw new Error('input_session_expired');
        const values = STREAM_PROFILES[this.profile];
        await tools.invoke('start_screen_capture', {
          sessionId: tools.sessionId,
          maxWidth: values.maxWidth,
          quality: values.quality,
          fps: values.fps,
          showCursor: this.showCursor,
          ...context,
        });
      });
      if (eligible()) {
        this.selection = display;
        this.captureStarted = true;
        this.paused = false;
        this.lastCaptureAt = tools.clock.now();
      }
    } catch {
      if (eligible()) {
        this.selection = null;
        this.pauseCapture();
        this.monitorState = { ...this.monitorState, switching: false, error: 'display_failed' };
      }
    } finally {
      this.busy = false;
      if (eligible()) this.publishStatus();
      const next = this.queued;
      this.queued = null;
      if (next) this.switchMonitor(next.display, next.requestId, next.notice);
    }
  }

  async pullFrame(): Promise<void> {
    const tools = this.tools;
    const now = tools.clock.now();
    if (this.inFlight) {
      if (now - this.inFlight.sentAt > FRAME_ACK_TIMEOUT_MS) {
        this.inFlight = null;
        this.lastSentTimestamp = null;
        this.keyframeNeeded = true;
      }
      return;
    }
    const channel = tools.channel();
    const context = this.context();
    if (!tools.ownsDesktop() || !channel.authenticated || !channel.open || this.pulling || this.busy) return;
    if (this.monitorSupport && context === null) return;
    if (tools.bufferedBytes() > MAX_PULL_BUFFERED_BYTES) return;
    this.pulling = true;
    let frame: NativeFrame | null;
    try {
      frame = (await tools.invoke('next_screen_frame', { sessionId: tools.sessionId, forceKeyframe: this.keyframeNeeded })) as NativeFrame | null;
    } catch (e) {
      this.pulling = false;
      this.pullFailed(errorCode(e));
      return;
    }
    this.pulling = false;
    const after = tools.channel();
    if (!tools.live() || after.id !== channel.id || !after.open || !sameContext(this.context(), context)) return;
    if (frame && context && (frame.display_id !== context.displayId || frame.stream_generation !== context.streamGeneration)) return;
    const at = tools.clock.now();
    if (!frame) {
      if (!this.paused && at - this.lastCaptureAt > CAPTURE_PAUSE_MS) {
        this.pauseCapture();
        this.keyframeNeeded = true;
        this.lastSentTimestamp = null;
        this.publishStatus();
      }
      return;
    }
    this.lastCaptureAt = at;
    if (frame.timestamp_ms !== this.lastSeenTimestamp) {
      this.lastSeenTimestamp = frame.timestamp_ms;
      this.recoveryAttempted = false;
    }
    if (this.paused) {
      this.paused = false;
      this.keyframeNeeded = true;
      this.lastSentTimestamp = null;
      this.awaitingFull = true;
      this.publishStatus();
    }
    if (this.awaitingFull && (frame.unchanged === true || frame.keyframe === false)) return;
    if (frame.unchanged === true || frame.timestamp_ms === this.lastSentTimestamp) return;
    this.lastSentTimestamp = frame.timestamp_ms;
    if (typeof frame.jpeg_base64 !== 'string' || frame.jpeg_base64.length > MAX_FRAME_BASE64) {
      this.keyframeNeeded = true;
      return;
    }
    const patch =
      frame.screen_width !== undefined
        ? {
            screenWidth: frame.screen_width,
            screenHeight: frame.screen_height,
            x: frame.x,
            y: frame.y,
            patchWidth: frame.patch_width,
            patchHeight: frame.patch_height,
            keyframe: frame.keyframe !== false,
          }
        : {};
    const sequence = tools.send({
      type: 'frame',
      width: frame.width,
      height: frame.height,
      jpegBase64: frame.jpeg_base64,
      format: frame.format === 'png' ? 'png' : 'jpeg',
      ...patch,
      ...(context ?? {}),
    });
    if (sequence === null) return;
    this.awaitingFull = false;
    this.keyframeNeeded = false;
    this.inFlight = { sequence, sentAt: at, context, keyframe: frame.keyframe !== false };
    this.stats.count(frame.jpeg_base64.length);
  }

  private pullFailed(code: string): void {
    const tools = this.tools;
    this.keyframeNeeded = true;
    this.lastSentTimestamp = null;
    this.inFlight = null;
    if (!this.paused) {
      this.pauseCapture();
      this.publishStatus();
    }
    if (!RECOVERABLE_CAPTURE_CODES.has(code) || !tools.live() || !this.monitorSupport || this.busy) return;
    const now = tools.clock.now();
    if (now - this.lastRecoveryAt < CAPTURE_RECOVERY_INTERVAL_MS) return;
    const current = this.inventory.find((d) => d.id === this.monitorState.displayId);
    if (!current) return;
    this.lastRecoveryAt = now;
    this.switchMonitor(current, null, null);
  }

  onFrameAck(payload: Record<string, unknown>): void {
    const flight = this.inFlight;
    if (!flight || payload.frameSequence !== flight.sequence) return;
    const hasContext = typeof payload.displayId === 'string' && typeof payload.streamGeneration === 'string';
    const ackContext = hasContext ? { displayId: payload.displayId as string, streamGeneration: payload.streamGeneration as string } : null;
    const matches =
      flight.context === null ||
      (ackContext !== null && sameContext(ackContext, flight.context)) ||
      (ackContext === null && !this.monitorAware && this.selection?.is_primary === true);
    if (!matches) return;
    if (ackContext !== null) this.monitorAware = true;
    if (flight.keyframe && (flight.context === null || sameContext(flight.context, this.context()))) {
      this.ready = true;
      if (this.monitorState.switching) {
        this.monitorState = { ...this.monitorState, switching: false };
        this.publishStatus();
      }
    }
    this.inFlight = null;
  }

  onProfile(payload: Record<string, unknown>): void {
    const tools = this.tools;
    if (!tools.ownsDesktop() || !isStreamProfile(payload.value) || !isMonitorProfile(payload)) return;
    this.inFlight = null;
    this.lastSentTimestamp = null;
    this.keyframeNeeded = true;
    if (typeof payload.showCursor === 'boolean') this.showCursor = payload.showCursor;
    this.profile = payload.value;
    if (this.monitorSupport) {
      if (typeof payload.displayId === 'string') this.monitorAware = true;
      const wanted = (payload.displayId as string | undefined) ?? this.monitorState.displayId ?? this.selection?.id;
      const display = this.inventory.find((d) => d.id === wanted);
      const requestId = typeof payload.requestId === 'string' ? payload.requestId : null;
      if (display) this.switchMonitor(display, requestId, null);
      else {
        if (requestId !== null) this.lastRequestId = requestId;
        this.monitorState = { ...this.monitorState, error: 'display_unavailable' };
        this.publishStatus();
      }
      return;
    }
    const values = STREAM_PROFILES[this.profile];
    tools
      .invoke('start_screen_capture', { sessionId: tools.sessionId, ...values, showCursor: this.showCursor })
      .then(() => {
        this.captureStarted = true;
      })
      .catch(() => {
        this.pauseCapture();
        this.publishStatus();
      });
  }

  /** Whether the controller's keyframe of the current stream was acknowledged. */
  get monitorReady(): boolean {
    return this.ready;
  }

  get capturePaused(): boolean {
    return this.paused;
  }

  publishStatus(): void {
    const tools = this.tools;
    const input = tools.inputStatus();
    this.captureUnavailable = this.paused;
    this.inputUnavailable = input.paused;
    if (!tools.ownsDesktop()) return;
    const channel = tools.channel();
    if (!channel.open || !channel.authenticated) return;
    const status: SessionPayload = {
      type: 'desktop_status',
      captureAvailable: !this.paused,
      inputAvailable: !input.paused,
      inputRecoverySupported: input.recoverySupported,
    };
    if (this.monitorSupport) {
      const m = this.monitorState;
      status.monitors = m.monitors;
      if (m.displayId !== null && m.streamGeneration !== null) {
        status.displayId = m.displayId;
        status.streamGeneration = m.streamGeneration;
      }
      status.monitorSwitching = m.switching;
      if (m.error) status.monitorError = m.error;
      if (this.lastRequestId) status.monitorRequestId = this.lastRequestId;
      if (input.followSupported) {
        status.monitorFollowSupported = true;
        if (input.follow && status.displayId !== undefined) status.monitorFollow = input.follow;
      }
    }
    if (input.paused && input.error) status.inputError = input.error;
    tools.send(status);
  }
}

// ---------------------------------------------------------------------------------
// Controller

/** A frame as the viewer is given it. */
export interface ViewerFrame {
  sequence: number;
  width: number;
  height: number;
  jpegBase64: string;
  format: 'jpeg' | 'png';
  screenWidth?: number;
  screenHeight?: number;
  x?: number;
  y?: number;
  patchWidth?: number;
  patchHeight?: number;
  keyframe?: boolean;
  displayId?: string;
  streamGeneration?: string;
}

export interface ControllerFrameDoors {
  /** Hands the viewer its next frame, or null to clear it. */
  showFrame(frame: ViewerFrame | null): void;
  /** A new input generation: outgoing input of the old stream is dropped. */
  resetInput(): void;
  /** Changes published (monitor state, pause, stats). */
  changed(): void;
  savePreference?(name: 'profile' | 'cursorVisible' | 'monitorFollow', value: unknown): void;
  /**
   * Input may follow a click onto another monitor now: input is allowed, the host is not
   * locked and no input recovery is pending. Absent, nothing stands in the way.
   */
  inputReady?(): boolean;
}

interface FollowClick {
  requestId: string;
  context: MonitorContext;
  expiry: number;
  released: boolean;
}

export class ControllerFrames {
  monitorState: MonitorState = { monitors: [], displayId: null, streamGeneration: null, switching: false, error: null };
  capturePaused = false;
  readonly stats: Stats;
  profile: StreamProfile = DEFAULT_STREAM_PROFILE;
  showCursor = true;

  private monitorCapable = false;
  private delivered: { sequence: number; context: MonitorContext | null; keyframe: boolean } | null = null;
  private decoded: MonitorContext | null = null;
  private pending: { requestId: string; timer: unknown } | null = null;
  private followClick: FollowClick | null = null;
  /** The host follows clicks onto other monitors; the user asked for it. */
  followSupported = false;
  followEnabled = false;
  freshFrameAt = 0;

  constructor(
    private readonly tools: FrameSessionTools,
    private readonly doors: ControllerFrameDoors,
  ) {
    this.stats = new Stats(tools.clock);
  }

  private context(): MonitorContext | null {
    const { displayId, streamGeneration } = this.monitorState;
    return displayId !== null && streamGeneration !== null ? { displayId, streamGeneration } : null;
  }

  onFrame(payload: Record<string, unknown>, sequence: unknown): void {
    if (typeof payload.jpegBase64 !== 'string' || typeof payload.width !== 'number' || typeof payload.height !== 'number') return;
    const context =
      typeof payload.displayId === 'string' && typeof payload.streamGeneration === 'string'
        ? { displayId: payload.displayId, streamGeneration: payload.streamGeneration }
        : null;
    if (this.monitorCapable && (context === null || !sameContext(context, this.context()))) return;
    const numbered = typeof sequence === 'number';
    if (context && numbered) this.delivered = { sequence, context, keyframe: payload.keyframe !== false };
    this.stats.count(payload.jpegBase64.length);
    this.freshFrameAt = this.tools.clock.now();
    if (!numbered) return;
    const frame: ViewerFrame = {
      sequence,
      width: payload.width,
      height: payload.height,
      jpegBase64: payload.jpegBase64,
      format: payload.format === 'png' ? 'png' : 'jpeg',
    };
    for (const key of ['screenWidth', 'screenHeight', 'x', 'y', 'patchWidth', 'patchHeight'] as const) {
      if (typeof payload[key] === 'number') frame[key] = payload[key] as number;
    }
    if (typeof payload.keyframe === 'boolean') frame.keyframe = payload.keyframe;
    if (context) Object.assign(frame, context);
    this.doors.showFrame(frame);
  }

  private forgetFrames(): void {
    this.decoded = null;
    this.delivered = null;
    this.doors.showFrame(null);
  }

  /** The channel closed or the transport fell back: the frame shown and the ones delivered are void. */
  clearFrame(): void {
    this.forgetFrames();
  }

  /** A new channel: no follow click, follow unsupported until the host says otherwise, no frame. */
  channelAttached(): void {
    this.followClick = null;
    this.followSupported = false;
    this.forgetFrames();
  }

  /** Forgets the follow click (the input clean-up). */
  forgetFollowClick(): void {
    this.followClick = null;
  }

  /** The monitor context input goes with now, if any. */
  get currentContext(): MonitorContext | null {
    return this.context();
  }

  /** Cancels the monitor request timer; the engine is done. */
  dispose(): void {
    if (this.pending) this.tools.clock.clearTimeout(this.pending.timer);
    this.pending = null;
    this.followClick = null;
  }

  onDesktopStatus(payload: Record<string, unknown>): void {
    if (payload.captureAvailable === false || payload.inputAvailable === false) this.followClick = null;
    let follow: { requestId: string; targetDisplayId: string } | null = null;
    if (Array.isArray(payload.monitors) && isMonitorStatus(payload)) {
      this.monitorCapable = true;
      const context =
        typeof payload.displayId === 'string' && typeof payload.streamGeneration === 'string'
          ? { displayId: payload.displayId, streamGeneration: payload.streamGeneration }
          : null;
      if (!sameContext(context, this.context())) {
        this.followClick = null;
        this.doors.resetInput();
        this.forgetFrames();
      }
      this.monitorState = {
        monitors: payload.monitors as MonitorDescription[],
        displayId: context?.displayId ?? null,
        streamGeneration: context?.streamGeneration ?? null,
        switching: payload.monitorSwitching === true,
        error: (payload.monitorError as MonitorError | undefined) ?? null,
      };
      this.followSupported = payload.monitorFollowSupported === true;
      if (!this.followSupported || this.monitorState.switching || payload.captureAvailable === false || payload.inputAvailable === false) {
        this.followClick = null;
      }
      if (this.pending && payload.monitorRequestId === this.pending.requestId && (!this.monitorState.switching || this.monitorState.error)) {
        this.tools.clock.clearTimeout(this.pending.timer);
        this.pending = null;
      }
      follow = (payload.monitorFollow as { requestId: string; targetDisplayId: string } | undefined) ?? null;
    }
    const wasPaused = this.capturePaused;
    this.capturePaused = payload.captureAvailable === false;
    if (this.capturePaused) this.forgetFrames();
    else if (wasPaused && this.tools.channel().open) this.tools.send({ type: 'profile', value: this.profile, showCursor: this.showCursor });
    if (follow) this.followOnto(follow);
    this.doors.changed();
  }

  // The host says where a released follow click landed: change to that display when
  // everything still holds as it did at the click.
  private followOnto(follow: { requestId: string; targetDisplayId: string }): void {
    const click = this.followClick;
    const current = this.context();
    if (!click || !click.released || click.requestId !== follow.requestId) return;
    if (!this.followEnabled || !(this.doors.inputReady?.() ?? true)) return;
    if (this.tools.clock.now() >= click.expiry || current === null) return;
    if (!sameContext(click.context, current) || !sameContext(this.decoded, current)) return;
    if (follow.targetDisplayId === current.displayId) return;
    this.changeMonitor(follow.targetDisplayId);
  }

  /**
   * The follow request id to send with this input event, if it starts or completes a
   * follow click: a left press on an ordinary display, when the host follows clicks, the
   * user asked for it and more than one ordinary display is announced; its release on the
   * same stream before 1300 ms have passed, which then waits 3000 ms for the host's
   * answer. Any other input but a move forgets the click.
   */
  followInput(event: Record<string, unknown>): string | undefined {
    const type = event.type;
    if (type === 'mouse_move') return undefined;
    const now = this.tools.clock.now();
    const current = this.context();
    const click = this.followClick;
    this.followClick = null;
    if (event.button !== 'left' || current === null) return undefined;
    if (type === 'mouse_button_down') {
      const ordinary = this.monitorState.monitors.filter((m) => !isComposite(m.id)).length;
      if (isComposite(current.displayId) || !this.followSupported || !this.followEnabled || ordinary < 2) return undefined;
      this.followClick = { requestId: this.tools.randomUUID(), context: current, expiry: now + FOLLOW_PRESS_MS, released: false };
      return this.followClick.requestId;
    }
    if (type === 'mouse_button_up' && click && !click.released && now < click.expiry && sameContext(click.context, current)) {
      this.followClick = { ...click, expiry: now + FOLLOW_RELEASE_MS, released: true };
      return click.requestId;
    }
    return undefined;
  }

  /** The input that carried `requestId` was not handed off: a click it started is forgotten. */
  followRefused(requestId: string): void {
    if (this.followClick?.requestId === requestId && !this.followClick.released) this.followClick = null;
  }

  /** Follows clicks onto other monitors when asked, the host supports it and input is allowed. */
  changeMonitorFollow(enabled: boolean): void {
    this.followClick = null;
    this.followEnabled = enabled === true && this.followSupported && (this.doors.inputReady?.() ?? true);
    this.doors.savePreference?.('monitorFollow', this.followEnabled);
    this.doors.changed();
  }

  /** Answers whether the acknowledgement of a decoded frame went out. */
  acknowledgeFrame(sequence: number, observed: MonitorContext | null, decoded = true): boolean {
    const tools = this.tools;
    if (!tools.channel().open || !Number.isSafeInteger(sequence)) return false;
    const current = this.context();
    if (this.monitorCapable && current === null) return false;
    if (current === null) return tools.send({ type: 'frame_ack', frameSequence: sequence }) !== null && decoded;
    const d = this.delivered;
    if (!decoded || !sameContext(observed, current) || !d || d.sequence !== sequence || !sameContext(d.context, current)) return false;
    if (!d.keyframe && !sameContext(this.decoded, current)) return false;
    this.decoded = current;
    return tools.send({ type: 'frame_ack', frameSequence: sequence, ...current }) !== null;
  }

  /** Asks the host for another display of its announced list. */
  changeMonitor(displayId: string): boolean {
    const tools = this.tools;
    this.followClick = null;
    if (!tools.live() || !tools.channel().open || this.monitorState.switching || this.pending) return false;
    if (!this.monitorState.monitors.some((m) => m.id === displayId)) return false;
    const requestId = tools.randomUUID();
    this.forgetFrames();
    this.doors.resetInput();
    this.monitorState = { ...this.monitorState, switching: true, error: null };
    const channel = tools.channel().id;
    const timer = tools.clock.setTimeout(() => {
      if (this.pending?.requestId !== requestId) return;
      this.pending = null;
      if (tools.channel().id === channel) {
        this.monitorState = { ...this.monitorState, switching: false, error: 'display_failed' };
        this.doors.changed();
      }
    }, MONITOR_REQUEST_TIMEOUT_MS);
    this.pending = { requestId, timer };
    tools.send({ type: 'profile', value: this.profile, showCursor: this.showCursor, displayId, requestId });
    this.doors.changed();
    return true;
  }

  changeProfile(profile: unknown): void {
    if (!isStreamProfile(profile)) return;
    this.profile = profile;
    this.doors.savePreference?.('profile', profile);
    if (this.tools.channel().open) this.tools.send({ type: 'profile', value: profile, showCursor: this.showCursor });
  }

  changeCursorVisibility(visible: boolean): void {
    if (!this.tools.live() || !this.tools.channel().open) return;
    this.showCursor = visible;
    this.doors.savePreference?.('cursorVisible', visible);
    this.tools.send({ type: 'profile', value: this.profile, showCursor: visible });
  }

  /** Sends the profile again, so that the host restarts its stream with a keyframe. */
  refreshFrame(): void {
    if (this.tools.channel().open) this.tools.send({ type: 'profile', value: this.profile, showCursor: this.showCursor });
  }
}
