// The surface side of the shared bars: the snapshot a surface window keeps and the
// requests it sends to window "main" (`SharedBarsClient`, `useSharedBars`), the
// collapsed state that opens again on a new notice (`useSessionBarExpansion`) and the
// window's logical size (`SurfaceSizer`, `useSessionBarSize`).
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { shell as currentShell, type ShellWindow, type Unlisten, type WindowEventHandler } from '../../lib/shell';
import { broadcastChannel } from '../session/ConnectionRuntime';
import type { EngineClock, Message, WindowChannel } from '../session/connectionEngine';
import { BARS_CHANNEL, BARS_READY_INTERVAL_MS, type BarsSnapshot, type BarsSurface } from './useFloatingControlsOwner';

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

export interface SharedBarsDoors {
  clock: Pick<EngineClock, 'setInterval' | 'clearInterval'>;
  openChannel(name: string, onMessage: (message: Message) => void): WindowChannel;
}

/** Keeps the latest snapshot and announces the surface until the first one arrives. */
export class SharedBarsClient {
  private channel: WindowChannel | null = null;
  private repeat: unknown = null;
  private latest: BarsSnapshot | null = null;
  private readonly listeners = new Set<() => void>();

  constructor(
    readonly surface: BarsSurface,
    private readonly doors: SharedBarsDoors,
  ) {}

  get snapshot(): BarsSnapshot | null {
    return this.latest;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  open(): void {
    if (this.channel) return;
    this.channel = this.doors.openChannel(BARS_CHANNEL, (m) => this.message(m));
    this.channel.post({ type: 'bars_ready', surface: this.surface });
    if (this.latest === null) {
      this.repeat = this.doors.clock.setInterval(() => this.channel?.post({ type: 'bars_ready', surface: this.surface }), BARS_READY_INTERVAL_MS);
    }
  }

  close(): void {
    this.stopRepeat();
    this.channel?.close();
    this.channel = null;
  }

  private stopRepeat(): void {
    if (this.repeat === null) return;
    this.doors.clock.clearInterval(this.repeat);
    this.repeat = null;
  }

  private message(m: Message): void {
    if (!isRecord(m) || m.type !== 'bars_status' || !Array.isArray(m.connections)) return;
    const { type: _type, ...snapshot } = m;
    this.latest = snapshot as unknown as BarsSnapshot;
    this.stopRepeat();
    for (const listener of [...this.listeners]) listener();
  }

  select(id: string): void {
    this.channel?.post({ type: 'bars_select', surface: this.surface, id });
  }

  chat(id: string): void {
    this.channel?.post({ type: 'bars_chat', id });
  }

  /** A request for session `id`; the connections list can only end a session. */
  send(id: string, message: Message): void {
    if (!isRecord(message) || typeof message.type !== 'string') return;
    if (this.surface === 'connections' && message.type !== 'stop') return;
    this.channel?.post({ type: 'bars_command', surface: this.surface, id, message });
  }
}

const pageClock = {
  setInterval: (run: () => void, ms: number) => globalThis.setInterval(run, ms),
  clearInterval: (timer: unknown) => globalThis.clearInterval(timer as ReturnType<typeof setInterval>),
};

export interface SharedBars {
  snapshot: BarsSnapshot | null;
  select(id: string): void;
  chat(id: string): void;
  send(id: string, message: Message): void;
}

export function useSharedBars(surface: BarsSurface, doors: SharedBarsDoors = { clock: pageClock, openChannel: broadcastChannel }): SharedBars {
  const ref = useRef<SharedBarsClient | null>(null);
  if (!ref.current || ref.current.surface !== surface) ref.current = new SharedBarsClient(surface, doors);
  const client = ref.current;
  useEffect(() => {
    client.open();
    return () => client.close();
  }, [client]);
  const snapshot = useSyncExternalStore(client.subscribe, () => client.snapshot);
  const select = useCallback((id: string) => client.select(id), [client]);
  const chat = useCallback((id: string) => client.chat(id), [client]);
  const send = useCallback((id: string, message: Message) => client.send(id, message), [client]);
  return { snapshot, select, chat, send };
}

/** Collapsed or expanded; a rise of the attention serial expands again. */
export function useSessionBarExpansion(attention: number, initial = true): [boolean, (expanded: boolean) => void] {
  const [expanded, setExpanded] = useState(initial);
  const seen = useRef(attention);
  useEffect(() => {
    if (attention > seen.current) setExpanded(true);
    seen.current = attention;
  }, [attention]);
  return [expanded, setExpanded];
}

// ---------------------------------------------------------------------------------
// The surface's size

export interface SizerDoors {
  window(): ShellWindow;
  /** The window's own events (a resize by the window manager). */
  onWindowEvent(handler: WindowEventHandler): Unlisten;
}

/**
 * Keeps a window at a logical size: sets it, moves the window back inside its monitor's
 * work area when it grew, and sets it again when the window ends up at another size
 * (more than one device pixel off). One change at a time, in order.
 */
export class SurfaceSizer {
  private want: { width: number; height: number } | null = null;
  private applied: { width: number; height: number } | null = null;
  private chain: Promise<void> = Promise.resolve();
  private unlisten: Unlisten | null = null;
  private closed = false;
  private refused: string | null = null;

  constructor(private readonly doors: SizerDoors) {}

  start(): void {
    this.closed = false;
    if (this.unlisten) return;
    try {
      this.unlisten = this.doors.onWindowEvent((event) => {
        if (event.type === 'resized') void this.check(event.width, event.height);
      });
    } catch {
      this.unlisten = null;
    }
  }

  close(): void {
    this.closed = true;
    this.unlisten?.();
    this.unlisten = null;
  }

  /** Settles once every change asked so far is applied. */
  idle(): Promise<void> {
    return this.chain;
  }

  resize(width: number, height: number): Promise<void> {
    const w = Math.max(1, Math.round(width));
    const h = Math.max(1, Math.round(height));
    this.want = { width: w, height: h };
    return this.enqueue(() => this.apply(w, h));
  }

  private enqueue(step: () => Promise<void>): Promise<void> {
    this.chain = this.chain.then(step).catch(() => undefined);
    return this.chain;
  }

  private async apply(width: number, height: number): Promise<void> {
    if (this.closed) return;
    const win = this.doors.window();
    const before = this.applied;
    await win.setSize(width, height);
    this.applied = { width, height };
    const grew = !before || width > before.width || height > before.height;
    if (grew) await this.keepInside(win, width, height);
  }

  private async keepInside(win: ShellWindow, width: number, height: number): Promise<void> {
    const [monitor, position, scale] = await Promise.all([win.currentMonitor(), win.outerPosition(), win.scaleFactor()]);
    if (!monitor) return;
    const ratio = scale > 0 ? scale : 1;
    const area = monitor.workArea;
    const left = area.x / ratio;
    const top = area.y / ratio;
    const right = (area.x + area.width) / ratio;
    const bottom = (area.y + area.height) / ratio;
    const x = position.x / ratio;
    const y = position.y / ratio;
    const nx = Math.max(left, Math.min(x, right - width));
    const ny = Math.max(top, Math.min(y, bottom - height));
    if (Math.abs(nx - x) >= 1 || Math.abs(ny - y) >= 1) await win.setPosition(Math.round(nx), Math.round(ny));
  }

  private check(physicalWidth: number, physicalHeight: number): Promise<void> {
    return this.enqueue(async () => {
      const want = this.want;
      if (!want || this.closed) return;
      const ratio = await this.doors
        .window()
        .scaleFactor()
        .catch(() => 1);
      if (Math.abs(physicalWidth - want.width * ratio) <= 1 && Math.abs(physicalHeight - want.height * ratio) <= 1) {
        this.refused = null;
        return;
      }
      // A window manager that keeps refusing the same size is not asked forever.
      const mismatch = `${want.width}x${want.height}@${physicalWidth}x${physicalHeight}`;
      if (mismatch === this.refused) return;
      this.refused = mismatch;
      await this.apply(want.width, want.height);
    });
  }
}

/** Keeps this window at `width` × `height` logical pixels. */
export function useSessionBarSize(width: number, height: number): void {
  const ref = useRef<SurfaceSizer | null>(null);
  if (!ref.current) {
    ref.current = new SurfaceSizer({
      window: () => {
        const s = currentShell();
        return s.window(s.currentLabel());
      },
      onWindowEvent: (handler) => {
        const s = currentShell();
        return s.onWindowEvent(s.currentLabel(), handler);
      },
    });
  }
  const sizer = ref.current;
  useEffect(() => {
    sizer.start();
    return () => sizer.close();
  }, [sizer]);
  useEffect(() => {
    void sizer.resize(width, height);
  }, [sizer, width, height]);
}
