// The frame engines plugged into the session runtime: one `HostFrames` or
// `ControllerFrames` per run, reaching the run through its `RunContext`.
//
// On the host the engine reads the display inventory at start-up (before the channel
// opens, so that the first capture is ready when the controller arrives) and every
// 1000 ms, pulls frames on the runtime's 40 ms frame tick, switches displays behind the
// host input queue's barrier and publishes the desktop status. On the controller it
// takes the frames and desktop status of the current stream, publishes the frame the
// viewer paints in the snapshot, and offers the viewer's operations: acknowledgements,
// monitor changes, follow clicks, profile, cursor and refresh.
import type { SessionChannel } from '../online/relay';
import { readControllerPreference, saveControllerPreference } from '../viewer/controllerPreferences';
import { isCompositeMonitor, type MonitorLayout } from '../viewer/monitorTiles';
import type { StreamProfile } from '../viewer/streamProfiles';
import { desktopInputError, pauseInput } from './hostGrant';
import type { HostInputStatus as BridgeInputStatus } from './hostInputBridge';
import {
  ControllerFrames,
  HostFrames,
  INVENTORY_INTERVAL_MS,
  type FrameClock,
  type FrameSessionTools,
  type HostInputStatus,
  type MonitorContext,
  type ViewerFrame,
} from './sessionFrames';
import type { SessionPayload } from './sessionMessages';
import type { CleanupStep, RunContext, SessionTool } from './sessionRuntime';

type Follow = NonNullable<BridgeInputStatus['monitorFollow']>;

/** The controller preferences the frames read back at start and save on change. */
export interface FramePreferences {
  read(): { profile: StreamProfile; cursorVisible: boolean; monitorFollow: boolean; monitorLayout: MonitorLayout };
  save(name: 'profile' | 'cursorVisible' | 'monitorFollow', value: unknown): void;
}

const storedPreferences: FramePreferences = {
  read: () => ({
    profile: readControllerPreference('profile'),
    cursorVisible: readControllerPreference('cursorVisible'),
    monitorFollow: readControllerPreference('monitorFollow'),
    monitorLayout: readControllerPreference('monitorLayout'),
  }),
  save: (name, value) => saveControllerPreference(name, value as never),
};

export interface SessionFramesOptions {
  /** The clock of the engines' own timers (monitor check, monitor request); the page's by default. */
  clock?: FrameClock;
  preferences?: FramePreferences;
  randomUUID?: () => string;
}

const pageClock: FrameClock = {
  now: () => performance.now(),
  setInterval: (run, ms) => globalThis.setInterval(run, ms),
  clearInterval: (h) => globalThis.clearInterval(h as ReturnType<typeof setInterval>),
  setTimeout: (run, ms) => globalThis.setTimeout(run, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
};

/** The controller's frame operations, as the session windows call them. */
export interface FrameOperations {
  acknowledgeFrame(sequence: number, observed: MonitorContext | null, decoded?: boolean): void;
  changeMonitor(displayId: string): boolean;
  changeMonitorFollow(enabled: boolean): void;
  changeProfile(profile: unknown): void;
  changeCursorVisibility(visible: boolean): void;
  refreshFrame(): void;
}

interface HostEngine {
  role: 'host';
  frames: HostFrames;
  inventoryTimer: unknown;
  /** The follow result a publication carries, set only while it runs. */
  follow: Follow | undefined;
}

interface ControllerEngine {
  role: 'controller';
  frames: ControllerFrames;
  frame: ViewerFrame | null;
  /** A layout of tiles was chosen: the first usable status brings the composite stream back. */
  restoreLayout: boolean;
}

type Engine = HostEngine | ControllerEngine;

export class SessionFrames implements SessionTool, FrameOperations {
  private readonly engines = new WeakMap<RunContext, Engine | null>();
  private latest: RunContext | null = null;
  private readonly channelIds = new WeakMap<SessionChannel, number>();
  private nextChannelId = 1;
  private readonly clock: FrameClock;
  private readonly preferences: FramePreferences;
  private readonly uuid: () => string;

  constructor(options: SessionFramesOptions = {}) {
    this.clock = options.clock ?? pageClock;
    this.preferences = options.preferences ?? storedPreferences;
    this.uuid = options.randomUUID ?? (() => crypto.randomUUID());
  }

  // ---------------------------------------------------------------------------------
  // The engines of a run

  private engine(run: RunContext): Engine | null {
    if (this.engines.has(run)) return this.engines.get(run)!;
    const engine = this.make(run);
    this.engines.set(run, engine);
    this.latest = run;
    return engine;
  }

  private make(run: RunContext): Engine | null {
    if (run.role === 'host') {
      // A host that only shares resources has no screen to send.
      if (!run.ownsDesktop) return null;
      const engine: HostEngine = { role: 'host', frames: null as unknown as HostFrames, inventoryTimer: null, follow: undefined };
      engine.frames = new HostFrames(this.doorsOf(run, engine));
      return engine;
    }
    const stored = this.preferences.read();
    const engine: ControllerEngine = { role: 'controller', frames: null as unknown as ControllerFrames, frame: null, restoreLayout: stored.monitorLayout !== 'native' };
    const frames = new ControllerFrames(this.doorsOf(run, null), {
      showFrame: (frame) => {
        engine.frame = frame;
        run.changed();
      },
      resetInput: () => run.resetInput(),
      changed: () => {
        run.monitorContext = frames.currentContext;
        run.changed();
      },
      savePreference: (name, value) => this.preferences.save(name, value),
      inputReady: () => run.inputAllowed(),
    });
    frames.profile = stored.profile;
    frames.showCursor = stored.cursorVisible;
    frames.followEnabled = stored.monitorFollow;
    engine.frames = frames;
    return engine;
  }

  private channelId(channel: SessionChannel | null): number {
    if (!channel) return 0;
    let id = this.channelIds.get(channel);
    if (id === undefined) {
      id = this.nextChannelId++;
      this.channelIds.set(channel, id);
    }
    return id;
  }

  /** The runtime's doors as the frame engines need them. */
  private doorsOf(run: RunContext, host: HostEngine | null): FrameSessionTools {
    return {
      sessionId: run.sessionId,
      invoke: (command, args) => {
        // The clean-up stops a capture that was asked for, even if the answer never came.
        if (command === 'start_screen_capture') run.captureStarted();
        return run.invoke(command, args);
      },
      send: (payload: SessionPayload) => {
        const { type, ...fields } = payload;
        return run.sendNumbered(type, fields);
      },
      channel: () => {
        const channel = run.channel();
        return { id: this.channelId(channel), open: channel !== null && channel.readyState === 1, authenticated: run.authenticated() };
      },
      bufferedBytes: () => run.bufferedBytes(),
      live: () => run.running(),
      ownsDesktop: () => run.ownsDesktop,
      inputBarrier: async <T>(work: () => Promise<T>): Promise<T> => {
        const queue = run.hostQueue;
        if (!queue) return work();
        let result: T | undefined;
        await queue.renew(async () => {
          result = await work();
        });
        return result as T;
      },
      releaseHeldInput: async () => {
        if (run.grant?.bridgeOpen && run.hostBridge) await run.hostBridge.release();
      },
      grantInput: async (context) => {
        run.monitorContext = context;
        await run.regrantInput();
      },
      pauseInput: (code) => {
        if (run.grant) pauseInput(run.grant, code);
      },
      inputStatus: (): HostInputStatus => {
        const grant = run.grant;
        // Every publication asks for the input status first: the grant's context follows the monitor state here.
        if (host) {
          const { displayId, streamGeneration } = host.frames.monitorState;
          run.monitorContext = displayId !== null && streamGeneration !== null ? { displayId, streamGeneration } : null;
        }
        const status: HostInputStatus = {
          paused: grant?.inputPaused ?? false,
          recoverySupported: run.features().inputRecovery === 1,
          followSupported: grant?.followSupported === true,
        };
        const error = grant ? desktopInputError(grant) : undefined;
        if (error) status.error = error;
        if (host?.follow) status.follow = host.follow;
        return status;
      },
      stop: (code) => run.stop(code),
      randomUUID: this.uuid,
      clock: { ...this.clock, now: () => run.now() },
    };
  }

  // ---------------------------------------------------------------------------------
  // Hooks of the runtime

  async start(run: RunContext): Promise<void> {
    const engine = this.engine(run);
    if (engine?.role !== 'host') return;
    const host = engine.frames;
    await host.checkInventory();
    await host.switched();
    if (!run.running()) return;
    if (!host.monitorSupported) await host.startUnlisted();
    if (!run.running()) return;
    engine.inventoryTimer ??= this.clock.setInterval(() => void host.checkInventory(), INVENTORY_INTERVAL_MS);
  }

  tick(run: RunContext): void {
    const engine = this.engine(run);
    if (engine?.role === 'host') void engine.frames.pullFrame();
  }

  attach(run: RunContext): void {
    const engine = this.engine(run);
    if (engine?.role === 'host') engine.frames.resetFlight();
    else engine?.frames.channelAttached();
  }

  authenticated(run: RunContext): void {
    const engine = this.engine(run);
    if (engine?.role !== 'host') return;
    engine.frames.resetFlight();
    engine.frames.publishStatus();
  }

  close(run: RunContext): void {
    this.voidInFlight(run);
  }

  transportFallback(run: RunContext): void {
    this.voidInFlight(run);
  }

  private voidInFlight(run: RunContext): void {
    const engine = this.engines.get(run);
    if (engine?.role === 'host') engine.frames.resetFlight();
    else engine?.frames.clearFrame();
  }

  message(run: RunContext, payload: SessionPayload, envelope: Record<string, unknown>): void {
    const engine = this.engine(run);
    if (!engine) return;
    if (engine.role === 'host') {
      if (payload.type === 'frame_ack') engine.frames.onFrameAck(payload);
      else if (payload.type === 'profile') engine.frames.onProfile(payload);
      return;
    }
    if (payload.type === 'frame') engine.frames.onFrame(payload, envelope.sequence);
    else if (payload.type === 'desktop_status') {
      engine.frames.onDesktopStatus(payload);
      this.restoreLayout(engine, payload);
    }
  }

  // The first status with a stream, not switching and with capture available ends the
  // restore; a composite other than the current display is then asked for.
  private restoreLayout(engine: ControllerEngine, payload: SessionPayload): void {
    const state = engine.frames.monitorState;
    if (!engine.restoreLayout || state.displayId === null || state.switching || payload.captureAvailable === false) return;
    engine.restoreLayout = false;
    const composite = state.monitors.find((m) => isCompositeMonitor(m.id));
    if (composite && composite.id !== state.displayId) engine.frames.changeMonitor(composite.id);
  }

  publishDesktop(run: RunContext, follow?: Follow): void {
    const engine = this.engines.get(run);
    if (engine?.role !== 'host') return;
    engine.follow = follow;
    try {
      engine.frames.publishStatus();
    } finally {
      engine.follow = undefined;
    }
  }

  followTarget(run: RunContext, displayId: string): boolean {
    const engine = this.engines.get(run);
    if (engine?.role !== 'host') return false;
    const host = engine.frames;
    const state = host.monitorState;
    return !host.capturePaused && host.monitorReady && !state.switching && state.monitors.some((m) => m.id === displayId);
  }

  followInput(run: RunContext, event: Record<string, unknown>): string | undefined {
    const engine = this.engines.get(run);
    return engine?.role === 'controller' ? engine.frames.followInput(event) : undefined;
  }

  followRefused(run: RunContext, requestId: string): void {
    const engine = this.engines.get(run);
    if (engine?.role === 'controller') engine.frames.followRefused(requestId);
  }

  cleanup(run: RunContext, step: CleanupStep): void {
    const engine = this.engines.get(run);
    if (!engine) return;
    if (step === 'input' && engine.role === 'controller') engine.frames.forgetFollowClick();
    if (step !== 'timers') return;
    if (engine.role === 'host') {
      if (engine.inventoryTimer !== null) this.clock.clearInterval(engine.inventoryTimer);
      engine.inventoryTimer = null;
      engine.frames.dispose();
    } else {
      engine.frames.dispose();
    }
  }

  snapshot(run?: RunContext): Record<string, unknown> {
    const engine = run ? this.engines.get(run) : this.latest ? this.engines.get(this.latest) : undefined;
    if (!engine) return {};
    if (engine.role === 'host') {
      const host = engine.frames;
      return {
        monitors: host.monitorState,
        stats: host.stats.value,
        captureUnavailable: host.captureUnavailable,
        inputUnavailable: host.inputUnavailable,
      };
    }
    const c = engine.frames;
    return {
      frame: engine.frame,
      monitors: c.monitorState,
      stats: c.stats.value,
      profile: c.profile,
      showCursor: c.showCursor,
      captureUnavailable: c.capturePaused,
      monitorFollowSupported: c.followSupported,
      monitorFollowEnabled: c.followEnabled,
    };
  }

  // ---------------------------------------------------------------------------------
  // The controller's operations, on the latest run

  private controller(): ControllerFrames | null {
    const engine = this.latest ? this.engines.get(this.latest) : undefined;
    return engine?.role === 'controller' ? engine.frames : null;
  }

  acknowledgeFrame(sequence: number, observed: MonitorContext | null, decoded = true): void {
    const c = this.controller();
    if (c?.acknowledgeFrame(sequence, observed, decoded)) this.latest?.frameDecoded();
  }

  changeMonitor(displayId: string): boolean {
    return this.controller()?.changeMonitor(displayId) ?? false;
  }

  changeMonitorFollow(enabled: boolean): void {
    this.controller()?.changeMonitorFollow(enabled);
  }

  changeProfile(profile: unknown): void {
    const c = this.controller();
    if (!c) return;
    c.changeProfile(profile);
    this.changedLatest();
  }

  changeCursorVisibility(visible: boolean): void {
    const c = this.controller();
    if (!c) return;
    c.changeCursorVisibility(visible);
    this.changedLatest();
  }

  refreshFrame(): void {
    this.controller()?.refreshFrame();
  }

  private changedLatest(): void {
    this.latest?.changed();
  }
}
