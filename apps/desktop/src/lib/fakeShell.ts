// A scripted stand-in for the native shell, for tests: commands answer through
// handlers the test installs, events are delivered by the test, and window requests
// are recorded instead of reaching a window system. Window events are played as the
// shell sends them: moving, resizing, focusing and destroying a window through its
// handle plays the matching event, and `playWindowEvent` plays any other (a page load
// committed or failed, a move by the user).
import {
  CLOSE_REQUESTED_EVENT,
  ShellError,
  WINDOW_EVENTS,
  closeSettled,
  dispatchTo,
  interceptClose,
  listenWindowEvents,
  type CloseHandler,
  type EventHandler,
  type MonitorInfo,
  type Shell,
  type ShellWindow,
  type Theme,
  type Unlisten,
  type WindowEvent,
  type WindowEventHandler,
  type WindowOptions,
} from './shell';

export const DRAFT_LEGAL_STATUS = { accepted: true, canAccept: true, platform: 'linux', preview: true, required: false };

export type CommandHandler = (args: Record<string, unknown>, label: string) => unknown;

export interface FakeWindow {
  label: string;
  url: string | null;
  options: WindowOptions;
  visible: boolean;
  focused: boolean;
  minimized: boolean;
  destroyed: boolean;
  theme: Theme | null;
  position: [number, number] | null;
  size: [number, number] | null;
  ops: string[];
  parent: string | null;
  /** Outer position and inner size in physical pixels. */
  geometry: { x: number; y: number; width: number; height: number };
  attention: { critical: boolean } | null;
  /** A primary button press is held on its page (what `startDragging` needs). */
  pressed: boolean;
  fullscreen: boolean;
}

/**
 * A fake native side behind the shell (the tests' native table): commands without a
 * handler of their own go to it, and it reaches windows through the door it is given.
 */
export interface FakeNativeSide {
  invoke(command: string, args: unknown, label: string): Promise<unknown>;
  attach(host: { emitTo(label: string, event: string, payload: unknown): void; pageOrigin(): string }): void;
}

/** One 1920 × 1080 monitor, as Xvfb's screen shows it. */
export const FAKE_MONITOR: MonitorInfo = Object.freeze({
  name: 'screen',
  x: 0,
  y: 0,
  width: 1920,
  height: 1080,
  scaleFactor: 1,
  workArea: Object.freeze({ x: 0, y: 0, width: 1920, height: 1080 }),
}) as MonitorInfo;

export interface InvokeRecord {
  command: string;
  args: Record<string, unknown>;
  label: string;
}

export class FakeShell implements Shell {
  readonly calls: InvokeRecord[] = [];
  readonly emitted: { event: string; payload: unknown; target: string | undefined }[] = [];
  readonly windows = new Map<string, FakeWindow>();
  private readonly handlers = new Map<string, CommandHandler>();
  private readonly listeners = new Map<string, Set<EventHandler>>();
  private readonly refusals = new Map<string, string>();
  /** True once a view asked to intercept this window's close requests. */
  interceptingClose = false;
  /** The display: its monitors (the primary one first unless `primaryIndex` says otherwise). */
  monitors: MonitorInfo[] = [FAKE_MONITOR];
  primaryIndex = 0;
  scale = 1;
  /** The window manager's frame around every window, physical pixels. */
  frame = { left: 0, top: 0, right: 0, bottom: 0 };
  /** Under Wayland no window learns where it is. */
  wayland = false;

  private readonly native: FakeNativeSide | null;

  constructor(
    readonly label = 'main',
    options: { native?: FakeNativeSide } = {},
  ) {
    this.windows.set(label, this.newWindow(label, null, {}));
    this.native = options.native ?? null;
    this.native?.attach({
      emitTo: (target, event, payload) => {
        const w = this.windows.get(target);
        if (!w || w.destroyed) throw new ShellError('window_not_found');
        if (target === this.label) this.deliver(event, payload);
        else this.emitted.push({ event, payload, target });
      },
      pageOrigin: () => 'velto://localhost',
    });
    // What the shipped build answers (its legal catalog is a draft), so that views pass
    // the legal gate unless a test scripts another status.
    this.handle('legal_status', () => ({ ...DRAFT_LEGAL_STATUS, canAccept: this.label === 'main' }));
  }

  private newWindow(label: string, url: string | null, options: WindowOptions): FakeWindow {
    const clamp = (v: number, max?: number) => (max === undefined ? v : Math.min(v, max));
    return {
      label,
      url,
      options,
      visible: options.visible ?? false,
      focused: false,
      minimized: false,
      destroyed: false,
      theme: null,
      position: null,
      size: null,
      ops: [],
      parent: options.parent ?? null,
      geometry: {
        x: (options.x ?? 0) * this.scale,
        y: (options.y ?? 0) * this.scale,
        width: clamp(options.width ?? 800, options.maxWidth) * this.scale,
        height: clamp(options.height ?? 600, options.maxHeight) * this.scale,
      },
      attention: null,
      pressed: false,
      fullscreen: false,
    };
  }

  /** Answers `command` with the handler's result; a thrown text becomes the error code. */
  handle(command: string, handler: CommandHandler): this {
    this.handlers.set(command, handler);
    return this;
  }

  /** Makes every request of window operation `op` (e.g. "show", "set_theme") fail with `code`. */
  refuseWindowOp(op: string, code = 'window_unavailable'): this {
    this.refusals.set(op, code);
    return this;
  }

  callsOf(command: string): InvokeRecord[] {
    return this.calls.filter((c) => c.command === command);
  }

  async invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    this.calls.push({ command, args, label: this.label });
    const handler = this.handlers.get(command);
    if (!handler && !this.native) throw new ShellError('unknown_command');
    try {
      if (!handler) return (await this.native!.invoke(command, args, this.label)) as T;
      return (await handler(args, this.label)) as T;
    } catch (error) {
      if (error instanceof ShellError) throw error;
      const code = (error as { code?: unknown })?.code;
      const step = (error as { step?: unknown })?.step;
      throw new ShellError(
        typeof code === 'string' ? code : typeof error === 'string' ? error : String((error as Error)?.message ?? error),
        typeof code === 'string' && typeof step === 'string' && step !== '' ? step : undefined,
      );
    }
  }

  listen(event: string, handler: EventHandler): Unlisten {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(handler);
    return () => {
      set.delete(handler);
    };
  }

  /** Delivers an event to this window as the native side would. */
  deliver(event: string, payload: unknown = null): void {
    dispatchTo(this.listeners, event, payload);
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  async emit(event: string, payload: unknown = null, target?: string): Promise<void> {
    this.emitted.push({ event, payload, target });
  }

  currentLabel(): string {
    return this.label;
  }

  /** Plays a window event as the shell sends it, after applying it to the window it names. */
  playWindowEvent(event: WindowEvent): void {
    const w = this.windows.get(event.label);
    if (w) {
      if (event.type === 'destroyed') (w.destroyed = true), (w.visible = false);
      if (event.type === 'focus') {
        w.focused = event.focused;
        if (event.focused) w.attention = null;
      }
      if (event.type === 'moved') (w.geometry.x = event.x), (w.geometry.y = event.y);
      if (event.type === 'resized') (w.geometry.width = event.width), (w.geometry.height = event.height);
    }
    const { type, ...payload } = event;
    this.deliver(WINDOW_EVENTS[type], payload);
  }

  onWindowEvent(label: string, handler: WindowEventHandler): Unlisten {
    return listenWindowEvents(this, label, handler);
  }

  /** Holds (or lets go of) the primary button on a window's page. */
  pressPrimary(label: string, held = true): void {
    const w = this.windows.get(label);
    if (w) w.pressed = held;
  }

  window(label: string): ShellWindow {
    const op = async <T = void,>(name: string, apply: (w: FakeWindow) => T): Promise<T> => {
      const refusal = this.refusals.get(name);
      if (refusal) throw new ShellError(refusal);
      const w = this.windows.get(label);
      if (!w || w.destroyed) throw new ShellError('window_not_found');
      w.ops.push(name);
      return apply(w);
    };
    const outer = (w: FakeWindow) => ({
      x: w.geometry.x,
      y: w.geometry.y,
      width: w.geometry.width + this.frame.left + this.frame.right,
      height: w.geometry.height + this.frame.top + this.frame.bottom,
    });
    const overlap = (a: { x: number; y: number; width: number; height: number }, m: MonitorInfo) =>
      Math.max(0, Math.min(a.x + a.width, m.x + m.width) - Math.max(a.x, m.x)) *
      Math.max(0, Math.min(a.y + a.height, m.y + m.height) - Math.max(a.y, m.y));
    const primary = () => this.monitors[this.primaryIndex] ?? this.monitors[0] ?? null;
    const focusOnly = (w: FakeWindow) => {
      if (w.focused) return;
      for (const other of this.windows.values())
        if (other.focused && other !== w) this.playWindowEvent({ type: 'focus', label: other.label, focused: false });
      this.playWindowEvent({ type: 'focus', label: w.label, focused: true });
    };
    return {
      label,
      exists: async () => {
        const w = this.windows.get(label);
        return !!w && !w.destroyed;
      },
      show: () => op('show', (w) => void (w.visible = true)),
      hide: () => op('hide', (w) => void (w.visible = false)),
      focus: () => op('focus', focusOnly),
      unminimize: () => op('unminimize', (w) => void (w.minimized = false)),
      isVisible: () => op('is_visible', (w) => w.visible),
      isMinimized: () => op('is_minimized', (w) => w.minimized),
      setPosition: (x, y) =>
        op('set_position', (w) => {
          w.position = [x, y];
          const [px, py] = [x * this.scale, y * this.scale];
          if (px !== w.geometry.x || py !== w.geometry.y) this.playWindowEvent({ type: 'moved', label, x: px, y: py });
        }),
      setSize: (width, height) =>
        op('set_size', (w) => {
          w.size = [width, height];
          const pw = Math.min(width, w.options.maxWidth ?? width) * this.scale;
          const ph = Math.min(height, w.options.maxHeight ?? height) * this.scale;
          if (pw !== w.geometry.width || ph !== w.geometry.height)
            this.playWindowEvent({ type: 'resized', label, width: pw, height: ph });
        }),
      setTheme: (theme) => op('set_theme', (w) => void (w.theme = theme)),
      destroy: () => op('destroy', () => this.playWindowEvent({ type: 'destroyed', label })),
      outerPosition: () =>
        op('outer_position', (w) => {
          if (this.wayland) throw new ShellError('window_position_unavailable');
          return { x: w.geometry.x, y: w.geometry.y };
        }),
      outerSize: () => op('outer_size', (w) => ({ width: outer(w).width, height: outer(w).height })),
      innerSize: () => op('inner_size', (w) => ({ width: w.geometry.width, height: w.geometry.height })),
      scaleFactor: () => op('scale_factor', () => this.scale),
      currentMonitor: () =>
        op('current_monitor', (w) => {
          let best: MonitorInfo | null = null;
          let area = 0;
          for (const m of this.monitors) if (overlap(outer(w), m) > area) (best = m), (area = overlap(outer(w), m));
          return best ?? primary();
        }),
      primaryMonitor: () => op('primary_monitor', primary),
      requestUserAttention: (critical = false) => op('request_user_attention', (w) => void (w.attention = { critical })),
      startDragging: () =>
        op('start_dragging', (w) => {
          if (!w.pressed) throw new ShellError('window_drag_unavailable');
          w.pressed = false;
        }),
      setFullscreen: (fullscreen) => op('set_fullscreen', (w) => void (w.fullscreen = fullscreen)),
      isFullscreen: () => op('is_fullscreen', (w) => w.fullscreen),
    };
  }

  async createWindow(label: string, url: string, options: WindowOptions = {}): Promise<ShellWindow> {
    const existing = this.windows.get(label);
    if (existing && !existing.destroyed) throw new ShellError('window_label_taken');
    if (options.parent !== undefined) {
      const parent = this.windows.get(options.parent);
      if (!parent || parent.destroyed) throw new ShellError('window_not_found');
    }
    this.windows.set(label, this.newWindow(label, url, options));
    return this.window(label);
  }

  onCloseRequested(handler: CloseHandler): Unlisten {
    return interceptClose(this, handler, async () => {
      this.interceptingClose = true;
    });
  }

  /** Plays a close request from the window manager; true when the window was destroyed. */
  async requestClose(): Promise<boolean> {
    if (!this.interceptingClose) {
      await this.window(this.label).destroy();
      return true;
    }
    this.deliver(CLOSE_REQUESTED_EVENT);
    return closeSettled(this);
  }
}
