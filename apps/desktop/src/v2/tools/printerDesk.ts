// The printer desk of the main window: every session's printer view and operations,
// registered under its session id, and the desk host that serves them to the desk
// window over a broadcast channel. The window only shows snapshots and forwards the
// user's choices; every command runs here, once per request id.
import type { Session } from '../online/client';
import { EMPTY_PRINTER_VIEW, MAX_SHARED_PRINTERS, type PrinterView } from './sessionPrinters';

export const PRINTER_DESK_CHANNEL = 'velto.printers.desk';
export const PRINTER_DESK_LABEL = 'printer-desk';
export const PRINTER_DESK_URL = '/?printers=desk';
export const OPEN_PRINTERS_EVENT = 'velto-open-printers';
export const PRINTER_SNAPSHOT_MS = 500;
export const PRINTER_COMMAND_TIMEOUT_MS = 30_000;
export const REMEMBERED_REQUESTS = 256;
export const PRINTER_DESK_SIZE = { width: 680, height: 600, minWidth: 440, minHeight: 360 } as const;

export interface PrinterOperations {
  share(ids: readonly string[]): unknown;
  install(printerId?: string): unknown;
  remove(): unknown;
}

export interface PrinterRegistration extends PrinterOperations {
  session: Session;
  selfId: string | null;
  deadline: number;
  view: PrinterView;
}

export type PrinterCommand = { action: 'share'; ids: string[] } | { action: 'install'; printerId?: string } | { action: 'remove' };

export interface PrinterThread {
  id: string;
  mode: string;
  view: PrinterView;
  peer: string;
}

export interface PrinterSnapshot {
  type: 'snapshot';
  locale: string;
  selected: string | null;
  threads: PrinterThread[];
}

type Listener = () => void;

/** The sessions' printer registrations, by session id. */
export class PrinterRegistry {
  private readonly entries = new Map<string, PrinterRegistration>();
  private readonly listeners = new Set<Listener>();
  private version = 0;

  set(id: string, registration: PrinterRegistration): void {
    this.entries.set(id, registration);
    this.changed();
  }

  remove(id: string): void {
    if (this.entries.delete(id)) this.changed();
  }

  get(id: string): PrinterRegistration | undefined {
    return this.entries.get(id);
  }

  list(): [string, PrinterRegistration][] {
    return [...this.entries.entries()];
  }

  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  getVersion = (): number => this.version;

  private changed(): void {
    this.version += 1;
    for (const l of [...this.listeners]) l();
  }
}

/** One registry per page: every session of the main window registers here. */
export const printerRegistry = new PrinterRegistry();

/** Active: the session runs, its deadline is ahead, and this login is its host or controller. */
export function registrationActive(r: PrinterRegistration, now: number): boolean {
  const s = r.session;
  return s.state === 'active' && r.deadline > now && r.selfId !== null && (r.selfId === s.hostLoginId || r.selfId === s.controllerLoginId);
}

export function peerName(r: PrinterRegistration): string {
  const s = r.session;
  const peer = r.selfId === s.hostLoginId ? s.controllerDevice : s.hostDevice;
  return peer?.name ?? '';
}

export function printerThreads(registry: PrinterRegistry, now: number): PrinterThread[] {
  return registry
    .list()
    .filter(([, r]) => registrationActive(r, now))
    .map(([id, r]) => ({ id, mode: r.session.mode, view: r.view ?? EMPTY_PRINTER_VIEW, peer: peerName(r) }));
}

/** Runs one desk command; false when it is refused. */
export function executePrinterCommand(registry: PrinterRegistry, id: unknown, command: unknown, now: number): boolean {
  if (typeof id !== 'string' || !command || typeof command !== 'object') return false;
  const r = registry.get(id);
  if (!r || !registrationActive(r, now) || !r.view.available) return false;
  const c = command as Record<string, unknown>;
  switch (c.action) {
    case 'share': {
      const ids = c.ids;
      if (!Array.isArray(ids) || ids.length > MAX_SHARED_PRINTERS || ids.some((v) => typeof v !== 'string')) return false;
      if (new Set(ids).size !== ids.length) return false;
      const local = new Set(r.view.local.map((p) => p.id));
      if (!ids.every((v) => local.has(v))) return false;
      r.share(ids as string[]);
      return true;
    }
    case 'install': {
      const printerId = c.printerId;
      if (printerId !== undefined && (typeof printerId !== 'string' || !r.view.peer.some((p) => p.id === printerId))) return false;
      r.install(printerId as string | undefined);
      return true;
    }
    case 'remove':
      r.remove();
      return true;
    default:
      return false;
  }
}

export interface DeskPort {
  postMessage(message: unknown): void;
  onmessage: ((event: MessageEvent) => void) | null;
  close(): void;
}

export interface DeskHostDoors {
  registry: PrinterRegistry;
  channel: DeskPort;
  now: () => number;
  locale: () => string;
  setInterval: (run: () => void, ms: number) => unknown;
  clearInterval: (timer: unknown) => void;
}

/** The main window's side of the desk channel. */
export class PrinterDeskHost {
  private selectedId: string | null = null;
  private readonly seen: string[] = [];
  private readonly seenSet = new Set<string>();
  private readonly timer: unknown;
  private readonly unsubscribe: () => void;

  constructor(private readonly d: DeskHostDoors) {
    d.channel.onmessage = (event) => this.receive(event.data);
    this.timer = d.setInterval(() => this.post(), PRINTER_SNAPSHOT_MS);
    this.unsubscribe = d.registry.subscribe(() => this.post());
  }

  select(id: string | null | undefined): void {
    if (typeof id === 'string' && this.d.registry.get(id)) this.selectedId = id;
    this.post();
  }

  get selected(): string | null {
    return this.selectedId;
  }

  snapshot(): PrinterSnapshot {
    return { type: 'snapshot', locale: this.d.locale(), selected: this.selectedId, threads: printerThreads(this.d.registry, this.d.now()) };
  }

  post(): void {
    this.d.channel.postMessage(this.snapshot());
  }

  private receive(data: unknown): void {
    if (!data || typeof data !== 'object') return;
    const m = data as Record<string, unknown>;
    if (m.type === 'ready') return this.post();
    if (m.type === 'select') return this.select(m.id as string);
    if (m.type !== 'command') return;
    const requestId = m.requestId;
    if (typeof requestId !== 'string' || requestId.length !== 36 || this.seenSet.has(requestId)) return;
    this.seen.push(requestId);
    this.seenSet.add(requestId);
    if (this.seen.length > REMEMBERED_REQUESTS) this.seenSet.delete(this.seen.shift()!);
    let accepted = false;
    try {
      accepted = executePrinterCommand(this.d.registry, m.id, m.command, this.d.now());
    } catch {
      accepted = false;
    }
    this.d.channel.postMessage({ type: 'result', requestId, accepted });
    this.post();
  }

  close(): void {
    this.d.clearInterval(this.timer);
    this.unsubscribe();
    this.d.channel.onmessage = null;
    this.d.channel.close();
  }
}
