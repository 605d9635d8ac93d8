// The one door between the page and the native shell. Every view reaches commands,
// events and windows through `shell()`; tests install a scripted fake with
// `setShell()`.
//
// What the default transport expects of the native side (kept in this file so that the
// wire can change in one place):
// - Commands: `POST <ipcBase><command>` with the JSON argument object as the body.
//   The shell identifies the calling window by the web view that made the request (no
//   label travels in the request, so a page cannot pose as another window). A 2xx
//   answer carries the JSON result; any other status carries the error code as text.
//   `ipcBase` is "velto-ipc://localhost/" (the shell's IPC scheme, listed in the
//   content-security policy); a page may be given another base through
//   `window.__VELTO_IPC_BASE__` before its scripts run, which the page tests use.
// - Window label: the shell sets `window.__VELTO_WINDOW_LABEL__` from a user script at
//   document start.
// - Events: the shell delivers an event by evaluating
//   `window.__veltoShellDispatch(name, payload, sourceLabel)` in the target page.
// - Window management and events between windows are commands of the shell itself,
//   prefixed "shell:": "shell:emit" {event, payload, target?},
//   "shell:window_create" {label, url, options}, "shell:window" {label, op, ...}
//   with op one of "exists", "show", "hide", "focus", "unminimize", "set_position",
//   "set_size", "set_theme", "destroy".
// - Close interception: a close request from the window manager reaches the page as
//   the event "shell:close-requested"; when no handler prevents it the adapter
//   answers by destroying the window itself.

export type Unlisten = () => void;
export type EventHandler = (payload: unknown, source: string | null) => void;
export type Theme = 'light' | 'dark';

export interface WindowOptions {
  title?: string;
  width?: number;
  height?: number;
  minWidth?: number;
  minHeight?: number;
  visible?: boolean;
  resizable?: boolean;
  decorations?: boolean;
  alwaysOnTop?: boolean;
  focus?: boolean;
  skipTaskbar?: boolean;
  x?: number;
  y?: number;
}

export interface CloseRequest {
  preventDefault(): void;
}

export interface ShellWindow {
  readonly label: string;
  exists(): Promise<boolean>;
  show(): Promise<void>;
  hide(): Promise<void>;
  focus(): Promise<void>;
  unminimize(): Promise<void>;
  setPosition(x: number, y: number): Promise<void>;
  setSize(width: number, height: number): Promise<void>;
  setTheme(theme: Theme | null): Promise<void>;
  destroy(): Promise<void>;
}

export interface Shell {
  /** Invokes a native command; resolves with its JSON answer, rejects with its error code. */
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  /** Listens to a named event sent to this window. */
  listen(event: string, handler: EventHandler): Unlisten;
  /** Sends an event to one window by label, or to every window without one. */
  emit(event: string, payload?: unknown, target?: string): Promise<void>;
  /** The label of the window this page runs in. */
  currentLabel(): string;
  window(label: string): ShellWindow;
  createWindow(label: string, url: string, options?: WindowOptions): Promise<ShellWindow>;
  /** Intercepts close requests of this window; a handler may keep the window open. */
  onCloseRequested(handler: (request: CloseRequest) => void | Promise<void>): Unlisten;
}

/** An error answered by the native side: `code` is its snake_case error code. */
export class ShellError extends Error {
  constructor(readonly code: string) {
    super(code);
    this.name = 'ShellError';
  }
}

export const CLOSE_REQUESTED_EVENT = 'shell:close-requested';

declare global {
  interface Window {
    __VELTO_IPC_BASE__?: string;
    __VELTO_WINDOW_LABEL__?: string;
    __veltoShellDispatch?: (name: string, payload: unknown, source?: string | null) => void;
  }
}

type Listeners = Map<string, Set<EventHandler>>;

function addListener(listeners: Listeners, event: string, handler: EventHandler): Unlisten {
  let set = listeners.get(event);
  if (!set) listeners.set(event, (set = new Set()));
  set.add(handler);
  return () => {
    set.delete(handler);
  };
}

export function dispatchTo(listeners: Listeners, event: string, payload: unknown, source: string | null): void {
  for (const handler of [...(listeners.get(event) ?? [])]) {
    try {
      handler(payload, source);
    } catch (error) {
      // One broken listener must not keep the others from hearing the event.
      console.error(error);
    }
  }
}

function windowHandle(label: string, invoke: Shell['invoke']): ShellWindow {
  const op = (name: string, extra: Record<string, unknown> = {}) =>
    invoke<unknown>('shell:window', { label, op: name, ...extra });
  return {
    label,
    exists: async () => (await op('exists')) === true,
    show: async () => void (await op('show')),
    hide: async () => void (await op('hide')),
    focus: async () => void (await op('focus')),
    unminimize: async () => void (await op('unminimize')),
    setPosition: async (x, y) => void (await op('set_position', { x, y })),
    setSize: async (width, height) => void (await op('set_size', { width, height })),
    setTheme: async (theme) => void (await op('set_theme', { theme })),
    destroy: async () => void (await op('destroy')),
  };
}

export function createWebViewShell(win: Window = window): Shell {
  const listeners: Listeners = new Map();
  const base = () => win.__VELTO_IPC_BASE__ ?? 'velto-ipc://localhost/';

  const invoke = async <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    let response: Response;
    try {
      response = await win.fetch(base() + encodeURIComponent(command), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(args),
      });
    } catch {
      throw new ShellError('shell_unavailable');
    }
    const text = await response.text();
    if (!response.ok) throw new ShellError(text || 'shell_unavailable');
    if (text === '') return null as T;
    try {
      return JSON.parse(text) as T;
    } catch {
      throw new ShellError('malformed_message');
    }
  };

  win.__veltoShellDispatch = (name, payload, source = null) => dispatchTo(listeners, name, payload, source ?? null);

  const shell: Shell = {
    invoke,
    listen: (event, handler) => addListener(listeners, event, handler),
    emit: async (event, payload = null, target) => {
      await invoke('shell:emit', target === undefined ? { event, payload } : { event, payload, target });
    },
    currentLabel: () => win.__VELTO_WINDOW_LABEL__ ?? 'main',
    window: (label) => windowHandle(label, invoke),
    createWindow: async (label, url, options = {}) => {
      await invoke('shell:window_create', { label, url, options });
      return windowHandle(label, invoke);
    },
    onCloseRequested: (handler) => interceptClose(shell, handler),
  };
  installCloseInterception(shell);
  return shell;
}

// Every registered handler runs; the window closes only when none of them prevented it.
// A handler that fails keeps the window open, since it may have been guarding unsaved
// work.
type CloseHandler = (request: CloseRequest) => void | Promise<void>;
const closeHandlers = new WeakMap<Shell, Set<CloseHandler>>();
const closeRuns = new WeakMap<Shell, Promise<boolean>>();

/** Resolves once the last close request has been decided: true when the window was destroyed. */
export function closeSettled(target: Shell): Promise<boolean> {
  return closeRuns.get(target) ?? Promise.resolve(false);
}

// Installed once per shell when it is made: the shell leaves every close decision to
// the page, so a window with no handler closes, and one whose handler prevented it or
// failed stays open.
export function installCloseInterception(target: Shell): void {
  if (closeHandlers.has(target)) return;
  const set = new Set<CloseHandler>();
  closeHandlers.set(target, set);
  target.listen(CLOSE_REQUESTED_EVENT, () => {
    const run = (async () => {
      let prevented = false;
      const request: CloseRequest = { preventDefault: () => void (prevented = true) };
      for (const h of [...set]) {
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
}

export function interceptClose(target: Shell, handler: CloseHandler): Unlisten {
  installCloseInterception(target);
  const set = closeHandlers.get(target)!;
  set.add(handler);
  return () => {
    set.delete(handler);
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
