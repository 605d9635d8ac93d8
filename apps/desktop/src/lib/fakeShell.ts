// A scripted stand-in for the native shell, for tests: commands answer through
// handlers the test installs, events are delivered by the test, and window requests
// are recorded instead of reaching a window system.
import {
  CLOSE_REQUESTED_EVENT,
  ShellError,
  closeSettled,
  dispatchTo,
  interceptClose,
  type CloseHandler,
  type EventHandler,
  type Shell,
  type ShellWindow,
  type Theme,
  type Unlisten,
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
  destroyed: boolean;
  theme: Theme | null;
  position: [number, number] | null;
  size: [number, number] | null;
  ops: string[];
}

/**
 * A fake native side behind the shell (the tests' native table): commands without a
 * handler of their own go to it, and it reaches windows through the door it is given.
 */
export interface FakeNativeSide {
  invoke(command: string, args: unknown, label: string): Promise<unknown>;
  attach(host: { emitTo(label: string, event: string, payload: unknown): void; pageOrigin(): string }): void;
}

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

  private readonly native: FakeNativeSide | null;

  constructor(
    readonly label = 'main',
    options: { native?: FakeNativeSide } = {},
  ) {
    this.windows.set(label, FakeShell.newWindow(label, null, {}));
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

  private static newWindow(label: string, url: string | null, options: WindowOptions): FakeWindow {
    return {
      label,
      url,
      options,
      visible: options.visible ?? false,
      focused: false,
      destroyed: false,
      theme: null,
      position: null,
      size: null,
      ops: [],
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
      throw new ShellError(typeof code === 'string' ? code : typeof error === 'string' ? error : String((error as Error)?.message ?? error));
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

  window(label: string): ShellWindow {
    const op = async (name: string, apply: (w: FakeWindow) => void): Promise<void> => {
      const refusal = this.refusals.get(name);
      if (refusal) throw new ShellError(refusal);
      const w = this.windows.get(label);
      if (!w || w.destroyed) throw new ShellError('window_not_found');
      w.ops.push(name);
      apply(w);
    };
    return {
      label,
      exists: async () => {
        const w = this.windows.get(label);
        return !!w && !w.destroyed;
      },
      show: () => op('show', (w) => void (w.visible = true)),
      hide: () => op('hide', (w) => void (w.visible = false)),
      focus: () => op('focus', (w) => void (w.focused = true)),
      unminimize: () => op('unminimize', () => undefined),
      setPosition: (x, y) => op('set_position', (w) => void (w.position = [x, y])),
      setSize: (width, height) => op('set_size', (w) => void (w.size = [width, height])),
      setTheme: (theme) => op('set_theme', (w) => void (w.theme = theme)),
      destroy: () => op('destroy', (w) => void ((w.destroyed = true), (w.visible = false))),
    };
  }

  async createWindow(label: string, url: string, options: WindowOptions = {}): Promise<ShellWindow> {
    const existing = this.windows.get(label);
    if (existing && !existing.destroyed) throw new ShellError('window_label_taken');
    this.windows.set(label, FakeShell.newWindow(label, url, options));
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
