// The page harness: serves a built front end (apps/desktop/dist, or dist-pages with
// the lab page) on 127.0.0.1 under the shell's content-security policy, and plays the
// native shell for the pages Debian's Chromium opens: each page's IPC base names its
// window ("/__ipc/<label>/"), commands go to the fake native table, window requests
// open and drive real pages of the same browser context, and events reach a page
// through its `__veltoShellDispatch`. One PageServer is one device; two devices are two
// PageServers, each opened in a browser context of its own.
import { createServer, type IncomingMessage, type ServerResponse } from 'node:http';
import { mkdirSync, readFileSync, statSync } from 'node:fs';
import { extname, join, normalize, resolve } from 'node:path';
import type { AddressInfo } from 'node:net';
import { chromium, type BrowserContext, type BrowserContextOptions, type Page } from 'playwright-core';
import { contentSecurityPolicy, readServiceOrigins, type ServiceOrigins } from '../../serviceOrigins';
import { DRAFT_LEGAL_STATUS, NativeError, NativeTable, type NativeHost } from '../support/nativeTable';

export { DRAFT_LEGAL_STATUS };

export const DIST = resolve(import.meta.dirname, '../../dist');
export const DIST_PAGES = resolve(import.meta.dirname, '../../dist-pages');
/** dist-pages with the transfer benchmark built in (npm run build:benchmark). */
export const DIST_BENCHMARK = resolve(import.meta.dirname, '../../dist-benchmark');
export const REPO_ROOT = resolve(import.meta.dirname, '../../../..');
export const SCREENSHOTS = join(REPO_ROOT, 'build/screenshots');
export const CLOSE_REQUESTED_EVENT = 'velto://close-requested';

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ttf': 'font/ttf',
  '.txt': 'text/plain; charset=utf-8',
  '.map': 'application/json',
};

export interface IpcCall {
  command: string;
  args: unknown;
  /** The window that made the call. */
  label: string;
  at: number;
}

export type IpcAnswer = { status: number; body: string };

/** A window of the fake shell: its record, and the page showing it once opened. */
export interface PageWindow {
  label: string;
  url: string;
  options: Record<string, unknown>;
  context: BrowserContext;
  page: Page | null;
  /** Settles when the window's page has loaded its URL. */
  loaded: Promise<void>;
  visible: boolean;
  focused: boolean;
  minimized: boolean;
  maximized: boolean;
  fullscreen: boolean;
  alwaysOnTop: boolean;
  title: string | null;
  theme: string | null;
  position: [number, number] | null;
  size: [number, number] | null;
  interceptClose: boolean;
  /** The window whose page created this one (null for windows a test opened). */
  creator: string | null;
  /** Transient-for parent, from the create option `parent`. */
  parent: string | null;
  /** Size caps from the create options `maxWidth` and `maxHeight`. */
  maxSize: { width: number | null; height: number | null };
  /** The last `request_user_attention`, until the window takes the focus. */
  attention: { critical: boolean } | null;
  /** A primary button press is held on the page (what `start_dragging` needs); tests set it. */
  pressed: boolean;
  /** Every operation asked of this window, in order. */
  ops: { op: string; args: Record<string, unknown>; by: string }[];
}

/** A monitor as the shell describes it: physical pixels, with its work area. */
export interface PageMonitor {
  name: string;
  x: number;
  y: number;
  width: number;
  height: number;
  scaleFactor: number;
  workArea: { x: number; y: number; width: number; height: number };
}

/** One 1920 × 1080 monitor, as the test display shows it. */
export const PAGE_MONITOR: PageMonitor = Object.freeze({
  name: 'screen',
  x: 0,
  y: 0,
  width: 1920,
  height: 1080,
  scaleFactor: 1,
  workArea: Object.freeze({ x: 0, y: 0, width: 1920, height: 1080 }),
}) as PageMonitor;

/** The events the shell sends about a window's life, to it, its creator and "main". */
export const WINDOW_EVENT = Object.freeze({
  created: 'velto://window-created',
  error: 'velto://window-error',
  destroyed: 'velto://window-destroyed',
  focus: 'velto://window-focus',
  moved: 'velto://window-moved',
  resized: 'velto://window-resized',
});

/**
 * One window operation ("plugin:window|<op>"): answers from the record, or throws a
 * NativeError with the shell's code. Later work adds operations with `defineWindowOp`.
 */
export type WindowOp = (server: PageServer, win: PageWindow, args: Record<string, unknown>) => unknown;

const num = (v: unknown) => (typeof v === 'number' && v >= -1e6 && v <= 1e6 ? Math.trunc(v) : null);
const flag =
  (key: 'fullscreen' | 'alwaysOnTop'): WindowOp =>
  (_s, w, a) => {
    if (typeof a[key] !== 'boolean') throw new NativeError('window_options_invalid');
    w[key] = a[key] as boolean;
    return null;
  };

export const WINDOW_OPS = new Map<string, WindowOp>([
  ['show', (_s, w) => ((w.visible = true), null)],
  ['hide', (_s, w) => ((w.visible = false), null)],
  ['focus', (s, w) => (void s.setFocus(w.label, true), null)],
  ['unminimize', (_s, w) => ((w.minimized = false), null)],
  ['minimize', (_s, w) => ((w.minimized = true), null)],
  ['maximize', (_s, w) => ((w.maximized = true), null)],
  ['unmaximize', (_s, w) => ((w.maximized = false), null)],
  ['center', () => null],
  ['is_visible', (_s, w) => w.visible],
  ['is_minimized', (_s, w) => w.minimized],
  ['is_fullscreen', (_s, w) => w.fullscreen],
  [
    'set_title',
    (_s, w, a) => {
      if (typeof a.title !== 'string') throw new NativeError('window_title_invalid');
      w.title = a.title;
      return null;
    },
  ],
  [
    'set_size',
    (_s, w, a) => {
      const width = num(a.width);
      const height = num(a.height);
      if (width === null || height === null) throw new NativeError('window_size_invalid');
      w.size = [Math.min(width, w.maxSize.width ?? width), Math.min(height, w.maxSize.height ?? height)];
      return null;
    },
  ],
  [
    'set_position',
    (_s, w, a) => {
      const x = num(a.x);
      const y = num(a.y);
      if (x === null || y === null) throw new NativeError('window_position_invalid');
      w.position = [x, y];
      return null;
    },
  ],
  ['set_fullscreen', flag('fullscreen')],
  ['set_always_on_top', flag('alwaysOnTop')],
  [
    'intercept_close',
    (_s, w, a) => {
      if (typeof a.enabled !== 'boolean') throw new NativeError('window_options_invalid');
      w.interceptClose = a.enabled;
      return null;
    },
  ],
  ['close', (s, w) => (void s.requestClose(w.label), null)],
  ['destroy', (s, w) => (void s.destroyWindow(w.label), null)],
  [
    'outer_position',
    (s, w) => {
      if (s.wayland) throw new NativeError('window_position_unavailable');
      const [x, y] = w.position ?? [0, 0];
      return { x, y };
    },
  ],
  [
    'outer_size',
    (s, w) => {
      const [width, height] = w.size ?? DEFAULT_WINDOW_SIZE;
      return { width: width + s.frame.left + s.frame.right, height: height + s.frame.top + s.frame.bottom };
    },
  ],
  [
    'inner_size',
    (_s, w) => {
      const [width, height] = w.size ?? DEFAULT_WINDOW_SIZE;
      return { width, height };
    },
  ],
  ['scale_factor', (s) => s.monitors[s.primaryIndex]?.scaleFactor ?? 1],
  [
    'current_monitor',
    (s, w) => {
      const [x, y] = w.position ?? [0, 0];
      return s.monitors.find((m) => x >= m.x && x < m.x + m.width && y >= m.y && y < m.y + m.height) ?? s.monitors[s.primaryIndex] ?? null;
    },
  ],
  ['primary_monitor', (s) => s.monitors[s.primaryIndex] ?? null],
  [
    'request_user_attention',
    (_s, w, a) => {
      if (a.critical !== undefined && typeof a.critical !== 'boolean') throw new NativeError('window_options_invalid');
      w.attention = { critical: a.critical === true };
      return null;
    },
  ],
  [
    'start_dragging',
    (_s, w) => {
      if (!w.pressed) throw new NativeError('window_drag_unavailable');
      w.pressed = false;
      return null;
    },
  ],
]);

const DEFAULT_WINDOW_SIZE: [number, number] = [1100, 760];
const sizeCap = (v: unknown) => (typeof v === 'number' && Number.isInteger(v) && v >= 1 && v <= 32767 ? v : null);

export function defineWindowOp(name: string, op: WindowOp): void {
  WINDOW_OPS.set(name, op);
}

// The windows the shell's capability admits to its own plugins.
const CAPABLE = ['main', 'identities-desk', 'remote-*', 'controls-*', 'indicator-*', 'connections-*', 'chat-*', 'transfer-*', 'printer-*'];
const capable = (label: string) => CAPABLE.some((p) => (p.endsWith('*') ? label.startsWith(p.slice(0, -1)) : label === p));
const VALID_LABEL = /^[A-Za-z0-9_:/-]+$/;

export interface PageServerOptions {
  /** "pages" serves dist-pages (the lab page, the stand-in's origins); "benchmark" the same with the benchmark; "release" dist. */
  dist?: 'release' | 'pages' | 'benchmark';
  table?: NativeTable;
  /** Further connect sources for the policy (a test's own loopback server). */
  connect?: string[];
}

export class PageServer implements NativeHost {
  readonly calls: IpcCall[] = [];
  readonly windows = new Map<string, PageWindow>();
  /** Labels of destroyed windows, in order. */
  readonly destroyed: string[] = [];
  /** The display the windows sit on: its monitors, the primary one at `primaryIndex`. */
  monitors: PageMonitor[] = [PAGE_MONITOR];
  primaryIndex = 0;
  /** The window manager's frame around every window, physical pixels. */
  frame = { left: 0, top: 0, right: 0, bottom: 0 };
  /** Under Wayland no window learns where it is. */
  wayland = false;
  readonly table: NativeTable;
  readonly origins: ServiceOrigins;
  readonly root: string;
  /**
   * Answers a command before the native table does (plugin requests excepted); undefined
   * lets the table answer.
   */
  answer: ((command: string, args: unknown, label: string) => IpcAnswer | undefined) | null = null;
  origin = '';
  csp = '';
  private readonly server = createServer((req, res) => void this.serve(req, res));

  constructor(private readonly options: PageServerOptions = {}) {
    const pages = options.dist === 'pages' || options.dist === 'benchmark';
    this.root = options.dist === 'benchmark' ? DIST_BENCHMARK : pages ? DIST_PAGES : DIST;
    this.origins = readServiceOrigins(pages ? 'pages' : 'release');
    this.table = options.table ?? new NativeTable({ origins: this.origins });
    this.table.attach(this);
  }

  async start(): Promise<void> {
    await new Promise<void>((done) => this.server.listen(0, '127.0.0.1', done));
    this.origin = `http://127.0.0.1:${(this.server.address() as AddressInfo).port}`;
    this.csp = contentSecurityPolicy(this.origins, this.options.connect);
  }

  async stop(): Promise<void> {
    this.server.closeAllConnections();
    await new Promise<void>((done) => this.server.close(() => done()));
  }

  callsOf(command: string): IpcCall[] {
    return this.calls.filter((c) => c.command === command);
  }

  pageOrigin(): string {
    return this.origin;
  }

  /** Opens `path` as window `label` in `context`; its IPC base names the window. */
  async open(context: BrowserContext, path: string, label = 'main', options: Record<string, unknown> = {}): Promise<Page> {
    const win = await this.openWindow(context, path, label, options);
    await win.loaded;
    return win.page!;
  }

  private async openWindow(
    context: BrowserContext,
    url: string,
    label: string,
    options: Record<string, unknown>,
    creator: string | null = null,
  ): Promise<PageWindow> {
    if (this.windows.has(label)) throw new NativeError('window_label_taken');
    const parent = options.parent;
    if (parent !== undefined && (typeof parent !== 'string' || !this.windows.has(parent))) throw new NativeError('window_not_found');
    for (const key of ['maxWidth', 'maxHeight'] as const) {
      if (options[key] !== undefined && sizeCap(options[key]) === null) throw new NativeError('window_size_invalid');
    }
    let done!: () => void;
    let failed!: (e: unknown) => void;
    const loaded = new Promise<void>((a, b) => ((done = a), (failed = b)));
    loaded.catch(() => undefined);
    const win: PageWindow = {
      label,
      url,
      options,
      context,
      page: null,
      loaded,
      visible: options.visible !== false,
      focused: false,
      minimized: false,
      maximized: false,
      fullscreen: false,
      alwaysOnTop: false,
      title: typeof options.title === 'string' ? options.title : null,
      theme: null,
      position: null,
      size: null,
      interceptClose: false,
      creator,
      parent: typeof parent === 'string' ? parent : null,
      maxSize: { width: sizeCap(options.maxWidth), height: sizeCap(options.maxHeight) },
      attention: null,
      pressed: false,
      ops: [],
    };
    this.windows.set(label, win);
    const page = await context.newPage();
    win.page = page;
    page.on('close', () => {
      if (this.windows.get(label) !== win) return;
      this.forget(label);
      void this.windowEvent(label, 'destroyed', { label }, win.creator);
    });
    await page.addInitScript((windowLabel) => {
      const w = window as unknown as Record<string, string>;
      w.__VELTO_IPC_BASE__ = `/__ipc/${encodeURIComponent(windowLabel)}/`;
      w.__VELTO_WINDOW_LABEL__ = windowLabel;
    }, label);
    page.goto(new URL(url, this.origin).href).then(
      () => {
        done();
        void this.windowEvent(label, 'created', { label });
      },
      (error) => {
        failed(error);
        void this.windowEvent(label, 'error', { label, code: 'window_load_failed' });
      },
    );
    return win;
  }

  /**
   * Sends a window event as the shell does: to the window itself, to the window whose
   * page created it and to "main", each page once. Pages that are gone are skipped.
   */
  async windowEvent(label: string, type: keyof typeof WINDOW_EVENT, payload: Record<string, unknown>, creator?: string | null): Promise<void> {
    const from = creator === undefined ? (this.windows.get(label)?.creator ?? null) : creator;
    const targets = new Set([label, from, 'main'].filter((l): l is string => l !== null));
    await Promise.all([...targets].map((t) => this.deliver(t, WINDOW_EVENT[type], payload).catch(() => undefined)));
  }

  /** Gives window `label` the focus (or takes it away), with the focus events the shell sends. */
  async setFocus(label: string, focused: boolean): Promise<void> {
    const win = this.windows.get(label);
    if (!win) throw new NativeError('window_not_found');
    if (focused) {
      for (const other of this.windows.values()) {
        if (other !== win && other.focused) {
          other.focused = false;
          await this.windowEvent(other.label, 'focus', { label: other.label, focused: false });
        }
      }
      win.attention = null;
    }
    if (win.focused === focused) return;
    win.focused = focused;
    await this.windowEvent(label, 'focus', { label, focused });
  }

  /** Plays the window manager moving window `label` (outer position, physical pixels). */
  async moveWindow(label: string, x: number, y: number): Promise<void> {
    const win = this.windows.get(label);
    if (!win) throw new NativeError('window_not_found');
    win.position = [x, y];
    await this.windowEvent(label, 'moved', { label, x, y });
  }

  /** Plays the window manager resizing window `label` (inner size, capped by its maximum). */
  async resizeWindow(label: string, width: number, height: number): Promise<void> {
    const win = this.windows.get(label);
    if (!win) throw new NativeError('window_not_found');
    win.size = [Math.min(width, win.maxSize.width ?? width), Math.min(height, win.maxSize.height ?? height)];
    await this.windowEvent(label, 'resized', { label, width: win.size[0], height: win.size[1] });
  }

  private forget(label: string): void {
    this.windows.delete(label);
    this.destroyed.push(label);
  }

  /** Destroys window `label`: its page closes and the label is free again. */
  async destroyWindow(label: string): Promise<void> {
    const win = this.windows.get(label);
    if (!win) throw new NativeError('window_not_found');
    this.forget(label);
    await win.page?.close().catch(() => undefined);
    // A child whose parent goes keeps living, without its parent.
    for (const other of this.windows.values()) if (other.parent === label) other.parent = null;
    await this.windowEvent(label, 'destroyed', { label }, win.creator);
  }

  /** Plays a native event to window `label`, as the shell's event script would. */
  async deliver(label: string, event: string, payload: unknown = null): Promise<void> {
    const win = this.windows.get(label);
    if (!win || !win.page) throw new NativeError('window_not_found');
    await win.loaded.catch(() => undefined);
    await win.page.evaluate(([name, value]) => window.__veltoShellDispatch?.(name as string, value), [event, payload] as const);
  }

  async emitTo(label: string, event: string, payload: unknown): Promise<void> {
    await this.deliver(label, event, payload);
  }

  /**
   * Plays a close request from the window manager: a window that intercepts close
   * requests hears "velto://close-requested" and decides itself; any other is destroyed.
   */
  async requestClose(label: string): Promise<void> {
    const win = this.windows.get(label);
    if (!win) throw new NativeError('window_not_found');
    if (win.interceptClose) await this.deliver(label, CLOSE_REQUESTED_EVENT, null);
    else await this.destroyWindow(label);
  }

  private async plugin(command: string, args: Record<string, unknown>, caller: string): Promise<unknown> {
    if (!capable(caller)) throw new NativeError(`plugin command not allowed for window ${caller}`);
    const [plugin, op] = command.slice('plugin:'.length).split('|') as [string, string | undefined];
    if (plugin === 'event') {
      if (typeof args.event !== 'string') throw new NativeError('event_name_invalid');
      const payload = Object.hasOwn(args, 'payload') ? args.payload : null;
      if (op === 'emit') {
        await Promise.all([...this.windows.keys()].map((l) => this.deliver(l, args.event as string, payload).catch(() => undefined)));
        return null;
      }
      if (op === 'emit_to') {
        if (typeof args.target !== 'string' || !this.windows.has(args.target)) throw new NativeError('window_not_found');
        await this.deliver(args.target, args.event, payload);
        return null;
      }
    } else if (plugin === 'window') {
      if (op === 'create') {
        const options = (typeof args.options === 'object' && args.options !== null ? args.options : {}) as Record<string, unknown>;
        const label = options.label;
        const url = options.url;
        if (typeof label !== 'string' || !VALID_LABEL.test(label)) throw new NativeError('window_label_invalid');
        // Pages open pages of their own origin only.
        if (typeof url !== 'string' || /^[a-z][a-z0-9+.-]*:/i.test(url) || url.startsWith('//')) throw new NativeError('window_url_invalid');
        const from = this.windows.get(caller);
        if (!from) throw new NativeError('window_not_found');
        await this.openWindow(from.context, url, label, options, caller);
        return label;
      }
      if (op === 'labels') return [...this.windows.keys()];
      const label = typeof args.label === 'string' ? args.label : caller;
      if (op === 'exists') return this.windows.has(label);
      if (op === 'set_theme') {
        const theme = args.theme;
        if (theme !== undefined && theme !== null && theme !== 'dark' && theme !== 'light') throw new NativeError('theme_invalid');
        const win = this.windows.get(label);
        if (win) {
          win.theme = typeof theme === 'string' ? theme : null;
          win.ops.push({ op, args, by: caller });
        }
        return null;
      }
      const win = this.windows.get(label);
      if (!win) throw new NativeError('window_not_found');
      const handler = op === undefined ? undefined : WINDOW_OPS.get(op);
      if (handler) {
        win.ops.push({ op: op!, args, by: caller });
        return await handler(this, win, args);
      }
    }
    throw new NativeError(`Command ${command} not found`);
  }

  private async serve(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const url = new URL(req.url ?? '/', 'http://localhost');
    if (url.pathname.startsWith('/__ipc/')) {
      const rest = url.pathname.slice('/__ipc/'.length);
      const slash = rest.indexOf('/');
      const label = decodeURIComponent(rest.slice(0, slash));
      const command = decodeURIComponent(rest.slice(slash + 1));
      const chunks: Buffer[] = [];
      for await (const chunk of req) chunks.push(chunk as Buffer);
      const text = Buffer.concat(chunks).toString('utf8');
      let args: unknown = null;
      try {
        args = JSON.parse(text);
      } catch {
        args = text;
      }
      this.calls.push({ command, args, label, at: Date.now() });
      const { status, body } = await this.respond(command, args, label);
      res.writeHead(status, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' }).end(body);
      return;
    }
    const path = normalize(join(this.root, url.pathname === '/' ? 'index.html' : url.pathname));
    if (!path.startsWith(this.root)) {
      res.writeHead(403).end();
      return;
    }
    try {
      if (!statSync(path).isFile()) throw new Error('not a file');
      res
        .writeHead(200, {
          'Content-Type': TYPES[extname(path)] ?? 'application/octet-stream',
          'Content-Security-Policy': this.csp,
          'Cache-Control': 'no-store',
        })
        .end(readFileSync(path));
    } catch {
      res.writeHead(404).end();
    }
  }

  private async respond(command: string, args: unknown, label: string): Promise<IpcAnswer> {
    const plugin = command.startsWith('plugin:');
    if (!plugin && this.answer) {
      const scripted = this.answer(command, args, label);
      if (scripted) return scripted;
    }
    try {
      const value = plugin
        ? await this.plugin(command, (typeof args === 'object' && args !== null ? args : {}) as Record<string, unknown>, label)
        : await this.table.invoke(command, args, label);
      return { status: 200, body: JSON.stringify(value ?? null) };
    } catch (error) {
      const code = error instanceof NativeError ? error.code : 'command_failed';
      return { status: 400, body: JSON.stringify(code) };
    }
  }
}

// Debian's Chromium, never a downloaded browser; the flags keep it off the network
// and away from any profile.
export const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export interface Browser {
  /** The first browser context: the first device. */
  context: BrowserContext;
  /** Another context with its own storage: another device. */
  newContext(options?: BrowserContextOptions): Promise<BrowserContext>;
  close(): Promise<void>;
}

export async function launch(
  options: { reducedMotion?: 'reduce' | 'no-preference'; locale?: string; args?: string[] } = {},
): Promise<Browser> {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: [...CHROMIUM_FLAGS, ...(options.args ?? [])] });
  const defaults: BrowserContextOptions = { reducedMotion: options.reducedMotion ?? 'no-preference', locale: options.locale };
  const context = await browser.newContext(defaults);
  return {
    context,
    newContext: (more = {}) => browser.newContext({ ...defaults, ...more }),
    close: () => browser.close(),
  };
}

/** A page of `server` in the browser's first context, as window `label`. */
export async function openPage(browser: Browser, server: PageServer, path: string, label = 'main'): Promise<Page> {
  return server.open(browser.context, path, label);
}

/** Writes build/screenshots/pages-<name>-<tr|en>.png; the language is the page's unless given. */
export async function shot(page: Page, name: string, lang?: 'tr' | 'en'): Promise<string> {
  const language = lang ?? ((await page.evaluate(() => navigator.language)).toLowerCase().startsWith('tr') ? 'tr' : 'en');
  mkdirSync(SCREENSHOTS, { recursive: true });
  const file = join(SCREENSHOTS, `pages-${name}-${language}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

export async function waitFor(condition: () => boolean, timeoutMs = 10000): Promise<void> {
  const end = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > end) throw new Error('condition not met in time');
    await new Promise((r) => setTimeout(r, 25));
  }
}
