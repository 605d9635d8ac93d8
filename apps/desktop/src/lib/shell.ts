// The one door between the page and the native shell. Every view reaches commands,
// events and windows through `shell()`; tests install a scripted fake with
// `setShell()`.
//
// Transport. The shell injects `window.__VELTO__` at document start in every page
// (label, invoke, listen, emit, emitTo, window, _dispatch); when it is there, every
// request goes through it. Its wire, which the fallback below speaks as well, is a
// POST to "velto-ipc://localhost/<command>" with the JSON argument object as the body;
// status 200 carries the JSON answer, any other status the JSON error value (a
// snake_case code). The shell knows the calling window from the web view that sent
// the request, so no label travels with a command.
//
// Without the injected bridge (a page opened in a plain browser, the page tests) the
// adapter posts to that wire itself, at `window.__VELTO_IPC_BASE__` when set, and
// takes its label from `window.__VELTO_WINDOW_LABEL__`; events then arrive through
// `window.__veltoShellDispatch(name, payload)`.
//
// Window events. The shell tells a window's own page, the page that created it and
// window "main" about the window's life as "velto://window-<kind>" events whose payload
// names the window; `onWindowEvent` hands them over for one label. Geometry is in
// physical pixels; moves and resizes come at most once per 50 ms per window, the last
// of a burst always.
//
// Window requests are the shell's window plugin, "plugin:window|<op>" with the target
// label in the arguments; events between windows are "plugin:event|emit" and
// "plugin:event|emit_to". Close interception is switched on per window with
// "plugin:window|intercept_close" the first time a view asks for it; from then on a
// close request from the window manager reaches the page as the event
// "velto://close-requested", and the page destroys the window itself unless a
// handler kept it open.

export type Unlisten = () => void;
export type EventHandler = (payload: unknown) => void;
export type Theme = 'light' | 'dark';

export interface WindowOptions {
  title?: string;
  width?: number;
  height?: number;
  minWidth?: number;
  minHeight?: number;
  x?: number;
  y?: number;
  visible?: boolean;
  resizable?: boolean;
  closable?: boolean;
  minimizable?: boolean;
  maximizable?: boolean;
  decorations?: boolean;
  transparent?: boolean;
  alwaysOnTop?: boolean;
  focus?: boolean;
  focusable?: boolean;
  skipTaskbar?: boolean;
  center?: boolean;
  additionalBrowserArgs?: string;
  maxWidth?: number;
  maxHeight?: number;
  /** Label of an open window this one stays transient for ("window_not_found" when none). */
  parent?: string;
}

export interface PhysicalPosition {
  x: number;
  y: number;
}
export interface PhysicalSize {
  width: number;
  height: number;
}
export interface MonitorInfo {
  name: string;
  x: number;
  y: number;
  width: number;
  height: number;
  scaleFactor: number;
  /** The monitor less what panels and docks reserve. */
  workArea: { x: number; y: number; width: number; height: number };
}

export type WindowErrorCode = 'window_load_failed' | 'window_process_gone';
export type WindowEvent =
  | { type: 'created'; label: string }
  | { type: 'error'; label: string; code: WindowErrorCode }
  | { type: 'destroyed'; label: string }
  | { type: 'focus'; label: string; focused: boolean }
  | { type: 'moved'; label: string; x: number; y: number }
  | { type: 'resized'; label: string; width: number; height: number };
export type WindowEventType = WindowEvent['type'];
export type WindowEventHandler = (event: WindowEvent) => void;

/** The native event name of each kind of window event. */
export const WINDOW_EVENTS: Readonly<Record<WindowEventType, string>> = Object.freeze({
  created: 'velto://window-created',
  error: 'velto://window-error',
  destroyed: 'velto://window-destroyed',
  focus: 'velto://window-focus',
  moved: 'velto://window-moved',
  resized: 'velto://window-resized',
});

export interface CloseRequest {
  preventDefault(): void;
}
export type CloseHandler = (request: CloseRequest) => void | Promise<void>;

export interface ShellWindow {
  readonly label: string;
  exists(): Promise<boolean>;
  show(): Promise<void>;
  hide(): Promise<void>;
  focus(): Promise<void>;
  unminimize(): Promise<void>;
  isVisible(): Promise<boolean>;
  isMinimized(): Promise<boolean>;
  setPosition(x: number, y: number): Promise<void>;
  setSize(width: number, height: number): Promise<void>;
  setTheme(theme: Theme | null): Promise<void>;
  destroy(): Promise<void>;
  /** Where the frame is; rejects with "window_position_unavailable" under Wayland. */
  outerPosition(): Promise<PhysicalPosition>;
  outerSize(): Promise<PhysicalSize>;
  innerSize(): Promise<PhysicalSize>;
  scaleFactor(): Promise<number>;
  currentMonitor(): Promise<MonitorInfo | null>;
  primaryMonitor(): Promise<MonitorInfo | null>;
  /** Marks the window urgent until it next gains the focus. */
  requestUserAttention(critical?: boolean): Promise<void>;
  /** Moves the window with the primary button held on its page ("window_drag_unavailable" without one). */
  startDragging(): Promise<void>;
  setFullscreen(fullscreen: boolean): Promise<void>;
  isFullscreen(): Promise<boolean>;
}

export interface Shell {
  /** Invokes a native command; resolves with its JSON answer, rejects with a ShellError. */
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  /** Listens to a named event delivered to this window. */
  listen(event: string, handler: EventHandler): Unlisten;
  /** Sends an event to one window by label, or to every window without one. */
  emit(event: string, payload?: unknown, target?: string): Promise<void>;
  /** The label of the window this page runs in. */
  currentLabel(): string;
  window(label: string): ShellWindow;
  createWindow(label: string, url: string, options?: WindowOptions): Promise<ShellWindow>;
  /** Intercepts close requests of this window; a handler may keep the window open. */
  onCloseRequested(handler: CloseHandler): Unlisten;
  /** The events of window `label` that reach this page (its own, its children's, every window's in "main"). */
  onWindowEvent(label: string, handler: WindowEventHandler): Unlisten;
}

/** An error answered by the native side: `code` is its snake_case error code. */
export class ShellError extends Error {
  /** Where a multi-step command failed, when it says so ({code, step}). */
  readonly step?: string;
  constructor(
    readonly code: string,
    step?: string,
  ) {
    super(code);
    this.name = 'ShellError';
    if (step !== undefined) this.step = step;
  }
}

/**
 * The ShellError of an object a command rejected with: its `code` and `step` when they
 * are non-empty texts; null when it carries no code.
 */
export function shellErrorOf(error: unknown): ShellError | null {
  if (typeof error !== 'object' || error === null || Array.isArray(error)) return null;
  const { code, step } = error as { code?: unknown; step?: unknown };
  if (typeof code !== 'string' || code === '') return null;
  return new ShellError(code, typeof step === 'string' && step !== '' ? step : undefined);
}

export const CLOSE_REQUESTED_EVENT = 'velto://close-requested';

/** What the shell injects into every page. */
export interface VeltoBridge {
  readonly label: string;
  invoke(command: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (event: { event: string; windowLabel: string; payload: unknown }) => void): Promise<() => void>;
}

declare global {
  interface Window {
    __VELTO__?: VeltoBridge;
    __VELTO_IPC_BASE__?: string;
    __VELTO_WINDOW_LABEL__?: string;
    __veltoShellDispatch?: (name: string, payload: unknown) => void;
  }
}

function toShellError(error: unknown): ShellError {
  if (error instanceof ShellError) return error;
  if (typeof error === 'string' && error !== '') return new ShellError(error);
  // A non-JSON error body makes the bridge throw a SyntaxError of its own.
  if (error instanceof SyntaxError) return new ShellError('malformed_message');
  // Some commands reject with an object such as {code, step}.
  return shellErrorOf(error) ?? new ShellError('shell_unavailable');
}

type Listeners = Map<string, Set<EventHandler>>;

export function dispatchTo(listeners: Listeners, event: string, payload: unknown): void {
  for (const handler of [...(listeners.get(event) ?? [])]) {
    try {
      handler(payload);
    } catch (error) {
      // One broken listener must not keep the others from hearing the event.
      console.error(error);
    }
  }
}

const isInt = (v: unknown): v is number => typeof v === 'number' && Number.isInteger(v);
const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

/** The window event a native payload of kind `type` carries, or null when it is malformed. */
export function windowEventOf(type: WindowEventType, payload: unknown): WindowEvent | null {
  if (!isRecord(payload) || typeof payload.label !== 'string') return null;
  const label = payload.label;
  switch (type) {
    case 'created':
    case 'destroyed':
      return { type, label };
    case 'error':
      return payload.code === 'window_load_failed' || payload.code === 'window_process_gone'
        ? { type, label, code: payload.code }
        : null;
    case 'focus':
      return typeof payload.focused === 'boolean' ? { type, label, focused: payload.focused } : null;
    case 'moved':
      return isInt(payload.x) && isInt(payload.y) ? { type, label, x: payload.x, y: payload.y } : null;
    case 'resized':
      return isInt(payload.width) && isInt(payload.height) ? { type, label, width: payload.width, height: payload.height } : null;
  }
}

/** Listens to every kind of window event on `target`, handing over those of `label`. */
export function listenWindowEvents(target: Pick<Shell, 'listen'>, label: string, handler: WindowEventHandler): Unlisten {
  const stops = (Object.keys(WINDOW_EVENTS) as WindowEventType[]).map((type) =>
    target.listen(WINDOW_EVENTS[type], (payload) => {
      const event = windowEventOf(type, payload);
      if (event && event.label === label) handler(event);
    }),
  );
  return () => stops.forEach((stop) => stop());
}

function positionOf(v: unknown): PhysicalPosition {
  if (isRecord(v) && isInt(v.x) && isInt(v.y)) return { x: v.x, y: v.y };
  throw new ShellError('malformed_message');
}

function sizeOf(v: unknown): PhysicalSize {
  if (isRecord(v) && isInt(v.width) && isInt(v.height)) return { width: v.width, height: v.height };
  throw new ShellError('malformed_message');
}

function monitorOf(v: unknown): MonitorInfo | null {
  if (v === null) return null;
  if (isRecord(v) && typeof v.name === 'string' && isInt(v.x) && isInt(v.y) && isInt(v.width) && isInt(v.height)) {
    const { scaleFactor, workArea } = v;
    if (typeof scaleFactor === 'number' && scaleFactor > 0 && isRecord(workArea)) {
      const { x, y } = positionOf(workArea);
      const { width, height } = sizeOf(workArea);
      return { name: v.name, x: v.x, y: v.y, width: v.width, height: v.height, scaleFactor, workArea: { x, y, width, height } };
    }
  }
  throw new ShellError('malformed_message');
}

interface Transport {
  label(): string;
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  /** Asks for `event` to be delivered to `deliver` from now on; called once per name. */
  subscribe(event: string, deliver: (payload: unknown) => void): void;
}

function bridgeTransport(bridge: VeltoBridge): Transport {
  return {
    label: () => bridge.label,
    invoke: async (command, args) => {
      try {
        return await bridge.invoke(command, args);
      } catch (error) {
        throw toShellError(error);
      }
    },
    subscribe: (event, deliver) => {
      void bridge.listen(event, (e) => deliver(e.payload)).catch(() => undefined);
    },
  };
}

function fetchTransport(win: Window): Transport {
  const subscribed = new Map<string, (payload: unknown) => void>();
  win.__veltoShellDispatch = (name, payload) => subscribed.get(name)?.(payload);
  return {
    label: () => win.__VELTO_WINDOW_LABEL__ ?? 'main',
    invoke: async (command, args) => {
      let response: Response;
      try {
        response = await win.fetch((win.__VELTO_IPC_BASE__ ?? 'velto-ipc://localhost/') + encodeURIComponent(command), {
          method: 'POST',
          body: JSON.stringify(args),
          cache: 'no-store',
        });
      } catch {
        throw new ShellError('ipc_unreachable');
      }
      const text = await response.text();
      let value: unknown = null;
      if (text !== '') {
        try {
          value = JSON.parse(text);
        } catch {
          throw new ShellError('malformed_message');
        }
      }
      if (!response.ok) throw toShellError(value);
      return value;
    },
    subscribe: (event, deliver) => void subscribed.set(event, deliver),
  };
}

function windowHandle(label: string, invoke: Shell['invoke']): ShellWindow {
  const op = async (name: string, extra: Record<string, unknown> = {}) => {
    await invoke<unknown>(`plugin:window|${name}`, { ...extra, label });
  };
  const ask = (name: string) => invoke<unknown>(`plugin:window|${name}`, { label });
  return {
    label,
    exists: async () => (await invoke<unknown>('plugin:window|exists', { label })) === true,
    show: () => op('show'),
    hide: () => op('hide'),
    focus: () => op('focus'),
    unminimize: () => op('unminimize'),
    isVisible: async () => (await ask('is_visible')) === true,
    isMinimized: async () => (await ask('is_minimized')) === true,
    setPosition: (x, y) => op('set_position', { x, y }),
    setSize: (width, height) => op('set_size', { width, height }),
    setTheme: (theme) => op('set_theme', { theme }),
    destroy: () => op('destroy'),
    outerPosition: async () => positionOf(await ask('outer_position')),
    outerSize: async () => sizeOf(await ask('outer_size')),
    innerSize: async () => sizeOf(await ask('inner_size')),
    scaleFactor: async () => {
      const f = await ask('scale_factor');
      if (typeof f !== 'number' || !(f > 0)) throw new ShellError('malformed_message');
      return f;
    },
    currentMonitor: async () => monitorOf(await ask('current_monitor')),
    primaryMonitor: async () => monitorOf(await ask('primary_monitor')),
    requestUserAttention: (critical = false) => op('request_user_attention', { critical }),
    startDragging: () => op('start_dragging'),
    setFullscreen: (fullscreen) => op('set_fullscreen', { fullscreen }),
    isFullscreen: async () => {
      const on = await ask('is_fullscreen');
      if (typeof on !== 'boolean') throw new ShellError('malformed_message');
      return on;
    },
  };
}

export function createWebViewShell(win: Window = window): Shell {
  const transport = win.__VELTO__ ? bridgeTransport(win.__VELTO__) : fetchTransport(win);
  const listeners: Listeners = new Map();
  const invoke = <T,>(command: string, args: Record<string, unknown> = {}) => transport.invoke(command, args) as Promise<T>;

  const shell: Shell = {
    invoke,
    listen: (event, handler) => {
      let set = listeners.get(event);
      if (!set) {
        listeners.set(event, (set = new Set()));
        transport.subscribe(event, (payload) => dispatchTo(listeners, event, payload));
      }
      set.add(handler);
      return () => {
        set.delete(handler);
      };
    },
    emit: async (event, payload = null, target) => {
      if (target === undefined) await invoke('plugin:event|emit', { event, payload });
      else await invoke('plugin:event|emit_to', { target, event, payload });
    },
    currentLabel: () => transport.label(),
    window: (label) => windowHandle(label, invoke),
    createWindow: async (label, url, options = {}) => {
      await invoke('plugin:window|create', { options: { ...options, label, url } });
      return windowHandle(label, invoke);
    },
    onCloseRequested: (handler) =>
      interceptClose(shell, handler, () => invoke('plugin:window|intercept_close', { label: transport.label(), enabled: true })),
    onWindowEvent: (label, handler) => listenWindowEvents(shell, label, handler),
  };
  return shell;
}

const closeHandlers = new WeakMap<Shell, Set<CloseHandler>>();
const closeRuns = new WeakMap<Shell, Promise<boolean>>();

/** Resolves once the last close request has been decided: true when the window was destroyed. */
export function closeSettled(target: Shell): Promise<boolean> {
  return closeRuns.get(target) ?? Promise.resolve(false);
}

// Every registered handler runs; the window closes only when none of them prevented
// it. A handler that fails keeps the window open, since it may have been guarding
// unsaved work. Once interception is on the shell leaves closing to the page, so a
// request with no handler left still destroys the window.
export function interceptClose(target: Shell, handler: CloseHandler, enable: () => Promise<unknown>): Unlisten {
  let set = closeHandlers.get(target);
  if (!set) {
    const handlers = new Set<CloseHandler>();
    closeHandlers.set(target, (set = handlers));
    target.listen(CLOSE_REQUESTED_EVENT, () => {
      const run = (async () => {
        let prevented = false;
        const request: CloseRequest = { preventDefault: () => void (prevented = true) };
        for (const h of [...handlers]) {
          try {
            await h(request);
          } catch {
            prevented = true;
          }
        }
        if (prevented) return false;
        try {
          await target.window(target.currentLabel()).destroy();
          return true;
        } catch {
          return false;
        }
      })();
      closeRuns.set(target, run);
    });
    // Without interception the shell simply closes the window, which is what a
    // page without handlers wants anyway.
    void enable().catch(() => undefined);
  }
  const handlers = set;
  handlers.add(handler);
  return () => {
    handlers.delete(handler);
  };
}

let current: Shell | null = null;

export function shell(): Shell {
  if (!current) current = createWebViewShell();
  return current;
}

export function setShell(next: Shell | null): void {
  current = next;
}

/**
 * True when the page runs inside the native shell: the shell's injected bridge, or the
 * IPC base the page harness gives the pages it plays the shell for.
 */
export function inShell(win: Window | undefined = typeof window === 'undefined' ? undefined : window): boolean {
  return !!win && (win.__VELTO__ !== undefined || typeof win.__VELTO_IPC_BASE__ === 'string');
}
