// The host's desktop wallpaper while a controller watches.
//
// `RemoteWallpaperHost` runs in window "main" of a host that owns its desktop, a new one
// for every authenticated channel, and its first state is hidden. It applies the wanted
// state natively under a lease of at most 10 s, renews it every 3 s, and restores the
// wallpaper on every way into closed or failed; each outcome goes to the controller as
// "wallpaper_status" (a failure only as "wallpaper_unavailable", never the native code).
// Native calls run strictly one after the other on the owner's chain, and a generation
// makes the answer of a superseded call inert.
//
// `remoteWallpaperTool` plugs it into the session runtime: on the host the owners of
// successive channels follow each other on the runtime's wallpaper chain; on the
// controller it keeps the wanted state and `changeWallpaperVisibility`, and counts a
// status only when it answers the state now wanted.
import type { SessionPayload } from '../session/sessionMessages';
import type { RunContext, SessionFeatures, SessionTool } from '../session/sessionRuntime';
import type { SessionChannel } from '../online/relay';
import type { IntervalDoors } from './remoteAudio';

export const WALLPAPER_RENEW_MS = 3000;
export const MAX_WALLPAPER_LEASE_MS = 10_000;
export const WALLPAPER_UNAVAILABLE = 'wallpaper_unavailable';

export interface WallpaperStatus {
  requestedVisible: boolean;
  visible: boolean;
  available: boolean;
  error?: typeof WALLPAPER_UNAVAILABLE;
}

export interface RemoteWallpaperHostOptions {
  sessionId: string;
  /** Running, authenticated, locally allowed, the same channel and open, before the deadline. */
  canChange: () => boolean;
  /** Milliseconds left of the session's lease. */
  remainingMs: () => number;
  /** Sends one "wallpaper_status" (only where the session offers the control). */
  send: (status: WallpaperStatus) => boolean;
  invoke: (command: string, args?: Record<string, unknown>) => Promise<unknown>;
  onError?: (code: string) => void;
  doors?: Partial<IntervalDoors>;
}

const ignore = (): void => undefined;

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

export class RemoteWallpaperHost {
  private started = false;
  private closed = false;
  private requested = false;
  private generation = 0;
  private failed = false;
  private timer: unknown = null;
  private renewing = false;
  private chain: Promise<void> = Promise.resolve();
  private stopTask: Promise<void> | null = null;
  private readonly doors: IntervalDoors;

  constructor(private readonly options: RemoteWallpaperHostOptions) {
    this.doors = {
      setInterval: (run, ms) => globalThis.setInterval(run, ms),
      clearInterval: (timer) => globalThis.clearInterval(timer as ReturnType<typeof setInterval>),
      ...options.doors,
    };
  }

  get requestedVisible(): boolean {
    return this.requested;
  }

  /** Once: applies the hidden state. */
  start(): Promise<void> {
    if (this.started || this.closed) return this.chain;
    this.started = true;
    this.requested = false;
    return this.apply(++this.generation, false);
  }

  setVisible(visible: boolean): Promise<void> {
    if (!this.started || this.closed) return this.chain;
    if (visible === this.requested && !this.failed) return this.chain;
    this.requested = visible;
    this.failed = false;
    return this.apply(++this.generation, visible);
  }

  /** Idempotent: closed, then the wallpaper restored after what runs. */
  stop(): Promise<void> {
    if (this.stopTask) return this.stopTask;
    this.closed = true;
    this.started = false;
    this.generation += 1;
    this.stopTimer();
    this.stopTask = this.chain.then(() => this.restore());
    this.chain = this.stopTask;
    return this.stopTask;
  }

  private restore(): Promise<void> {
    return this.options.invoke('restore_host_wallpaper', { sessionId: this.options.sessionId }).then(ignore, ignore);
  }

  private close(): void {
    this.started = false;
    this.generation += 1;
    this.stopTimer();
  }

  private leaseLeft(): number {
    return Math.floor(this.options.remainingMs());
  }

  private apply(generation: number, visible: boolean): Promise<void> {
    this.chain = this.chain
      .then(async () => {
        if (!this.started || this.closed || generation !== this.generation) return;
        const remaining = this.leaseLeft();
        if (!this.options.canChange() || !(remaining > 0)) {
          this.close();
          await this.restore();
          return;
        }
        try {
          const answer = await this.options.invoke('set_host_wallpaper', {
            sessionId: this.options.sessionId,
            visible,
            leaseMs: Math.min(MAX_WALLPAPER_LEASE_MS, remaining),
          });
          if (generation !== this.generation) return;
          if (!this.options.canChange() || !(this.leaseLeft() > 0)) {
            this.close();
            await this.restore();
            return;
          }
          if (!isRecord(answer) || typeof answer.visible !== 'boolean' || answer.requestedVisible !== visible) {
            throw new Error(WALLPAPER_UNAVAILABLE);
          }
          this.options.send({ requestedVisible: visible, visible: answer.visible, available: true });
          this.ensureTimer();
        } catch {
          if (generation !== this.generation) return;
          this.failed = true;
          this.stopTimer();
          await this.restore();
          if (generation !== this.generation) return;
          this.options.send({ requestedVisible: visible, visible: false, available: false, error: WALLPAPER_UNAVAILABLE });
          this.options.onError?.(WALLPAPER_UNAVAILABLE);
        }
      })
      .catch(ignore);
    return this.chain;
  }

  private ensureTimer(): void {
    if (this.timer !== null) return;
    this.timer = this.doors.setInterval(() => {
      if (!this.started || this.closed || this.failed || this.renewing) return;
      this.renewing = true;
      void this.apply(this.generation, this.requested).finally(() => {
        this.renewing = false;
      });
    }, WALLPAPER_RENEW_MS);
  }

  private stopTimer(): void {
    if (this.timer !== null) this.doors.clearInterval(this.timer);
    this.timer = null;
  }
}

// ---------------------------------------------------------------------------------
// The session tool

interface WallpaperRunState {
  owner: RemoteWallpaperHost | null;
  supported: boolean;
  wanted: boolean;
  visible: boolean;
  unavailable: boolean;
}

export interface RemoteWallpaperToolOptions {
  doors?: Partial<IntervalDoors>;
}

export interface RemoteWallpaperTool extends SessionTool {
  /** The controller's wish to see the host's wallpaper. */
  changeWallpaperVisibility(run: RunContext | null | undefined, visible: boolean): void;
  /** The host's current owner of `run`, if any. */
  owner(run: RunContext): RemoteWallpaperHost | null;
}

export function remoteWallpaperTool(options: RemoteWallpaperToolOptions = {}): RemoteWallpaperTool {
  const states = new WeakMap<RunContext, WallpaperRunState>();
  let latest: RunContext | null = null;
  const stateOf = (run: RunContext): WallpaperRunState => {
    let state = states.get(run);
    if (!state) {
      state = { owner: null, supported: false, wanted: false, visible: false, unavailable: false };
      states.set(run, state);
      latest = run;
    }
    return state;
  };
  const reset = (state: WallpaperRunState): void => {
    state.supported = false;
    state.wanted = false;
    state.visible = false;
    state.unavailable = false;
  };
  /** Stops the host's owner of the channel that ended, on the wallpaper chain. */
  const stopOwner = (run: RunContext, state: WallpaperRunState): Promise<void> => {
    const owner = state.owner;
    state.owner = null;
    return owner ? run.wallpaperChain.run(() => owner.stop()) : Promise.resolve();
  };
  const newOwner = (run: RunContext, state: WallpaperRunState, channel: SessionChannel | null): RemoteWallpaperHost => {
    const current = () => run.live(channel) && run.authenticated();
    const owner: RemoteWallpaperHost = new RemoteWallpaperHost({
      sessionId: run.sessionId,
      canChange: current,
      remainingMs: () => run.deadline() - run.now(),
      send: (status) => current() && run.features().wallpaper === true && run.send('wallpaper_status', { ...status }),
      invoke: (command, args) => run.invoke(command, args),
      onError: () => {
        if (state.owner !== owner) return;
        state.unavailable = true;
        run.changed();
      },
      doors: options.doors,
    });
    return owner;
  };
  return {
    types: ['wallpaper_mode', 'wallpaper_status'],
    start(run) {
      stateOf(run);
    },
    authenticated(run: RunContext, features: SessionFeatures) {
      const state = stateOf(run);
      state.supported = features.wallpaper === true;
      state.wanted = false;
      state.visible = false;
      state.unavailable = false;
      if (!run.ownsDesktop) {
        if (state.supported) run.send('wallpaper_mode', { visible: false });
        run.changed();
        return;
      }
      const channel = run.channel();
      void stopOwner(run, state);
      void run.wallpaperChain.run(() => {
        if (!run.running() || !run.authenticated() || run.channel() !== channel || !run.live(channel)) return;
        const owner = newOwner(run, state, channel);
        state.owner = owner;
        const started = owner.start();
        return state.wanted ? owner.setVisible(true) : started;
      });
    },
    changeWallpaperVisibility(run, visible) {
      if (!run || run.role !== 'controller' || !run.live()) return;
      if (run.session().state !== 'active') return;
      const state = stateOf(run);
      if (!state.supported) return;
      state.wanted = visible;
      state.visible = visible;
      state.unavailable = false;
      run.send('wallpaper_mode', { visible });
      run.changed();
    },
    owner(run) {
      return states.get(run)?.owner ?? null;
    },
    message(run: RunContext, payload: SessionPayload) {
      const state = stateOf(run);
      const p = payload as Record<string, unknown>;
      if (typeof p.visible !== 'boolean') return;
      if (p.type === 'wallpaper_mode' && run.role === 'host') {
        state.wanted = p.visible;
        void state.owner?.setVisible(p.visible);
      } else if (p.type === 'wallpaper_status' && run.role === 'controller') {
        if (p.requestedVisible !== state.wanted) return;
        state.visible = p.available === true && p.visible;
        state.unavailable = p.available !== true;
        run.changed();
      }
    },
    close(run) {
      const state = stateOf(run);
      void stopOwner(run, state);
      reset(state);
      run.changed();
    },
    cleanup(run, step) {
      if (step !== 'channel') return;
      const state = stateOf(run);
      reset(state);
      return stopOwner(run, state);
    },
    snapshot(run) {
      const target = run ?? latest;
      const state = target ? states.get(target) : undefined;
      return {
        wallpaperVisible: state?.visible === true,
        wallpaperUnavailable: state?.unavailable === true,
        wallpaperSupported: state?.supported === true,
      };
    },
  };
}
