// The shared floating bars on the lab page. In window "main" a test registers sessions
// with the window's registry, publishes their statuses as the connection runtime would
// and reads back what the registry did; a viewer window's focus selects its session in
// the bars, as the runtime's viewer driver does. The bars' own windows are the
// application's pages ("/?controls=shared" and the others).
import { shell } from '../lib/shell';
import { broadcastChannel } from '../v2/session/ConnectionRuntime';
import type { Message } from '../v2/session/connectionEngine';
import {
  BARS_CHANNEL,
  floatingControlsRegistry,
  publishSessionBarStatus,
  publishSessionBarViewer,
  selectSessionBar,
} from '../v2/viewer/useFloatingControlsOwner';

export interface LabSession {
  id: string;
  host: boolean;
  peer: string;
  mode?: string;
  locale?: string;
}

const removals = new Map<string, () => void>();
const focusStops = new Map<string, () => void>();
export const selected: string[] = [];

export function sessionRecord(s: LabSession): Record<string, unknown> {
  return {
    id: s.id,
    hostLoginId: s.host ? 'lab-me' : 'lab-peer',
    controllerLoginId: s.host ? 'lab-peer' : 'lab-me',
    mode: s.mode ?? 'quick',
    state: 'active',
    createdAt: Date.now() - 65_000,
    startedAt: Date.now() - 65_000,
    hostDevice: { id: 'host-device', name: s.host ? 'This desk' : s.peer },
    controllerDevice: { id: 'controller-device', name: s.host ? s.peer : 'This desk' },
    clipboardAllowed: true,
    imageAllowed: true,
    fileAllowed: true,
    inputAllowed: true,
  };
}

/** A viewer status as the connection runtime posts it. */
export function viewerStatus(s: LabSession, fields: Record<string, unknown> = {}): Message {
  return {
    type: 'status',
    session: sessionRecord(s),
    fps: 30,
    kbps: 2000,
    rtt: 20,
    profile: 'balanced',
    clipboardEnabled: true,
    imageEnabled: true,
    fileEnabled: true,
    showCursor: true,
    wallpaperVisible: true,
    wallpaperSupported: true,
    audioEnabled: false,
    transport: { path: 'wss', rtt: 20 },
    transportReconnecting: false,
    inputAllowed: true,
    inputRecoverySupported: true,
    inputRecoveryState: 'idle',
    monitors: {
      monitors: [
        { id: 'all-displays:0', left: 0, top: 0, width: 3840, height: 1080, isPrimary: false },
        { id: 'display-1', left: 0, top: 0, width: 1920, height: 1080, isPrimary: true },
        { id: 'display-2', left: 1920, top: 0, width: 1920, height: 1080, isPrimary: false },
      ],
      displayId: 'display-1',
      streamGeneration: 'g1',
      switching: false,
      error: null,
    },
    locale: s.locale ?? 'en-US',
    ...fields,
  };
}

export function register(s: LabSession): void {
  if (removals.has(s.id)) return;
  removals.set(s.id, floatingControlsRegistry().register(s.id, s.host, () => selected.push(s.id)));
  if (!s.host) {
    focusStops.set(
      s.id,
      shell().onWindowEvent(`remote-${s.id}`, (event) => {
        if (event.type === 'focus' && event.focused) selectSessionBar(s.id);
      }),
    );
  }
}

export function unregister(id: string): void {
  removals.get(id)?.();
  removals.delete(id);
  focusStops.get(id)?.();
  focusStops.delete(id);
}

export function publishStatus(s: LabSession, fields: Record<string, unknown> = {}): void {
  publishSessionBarStatus(s.id, viewerStatus(s, fields));
}

export function publishViewer(id: string, state: Record<string, unknown>): void {
  publishSessionBarViewer(id, state);
}

export function registryState() {
  const r = floatingControlsRegistry();
  return { active: r.active, ...r.debugState(), snapshot: r.snapshot() };
}

/** Every message seen on the bars channel, from this window's side. */
export const barsHeard: Message[] = [];
let listening: { close(): void } | null = null;
export function listenBars(): void {
  listening ??= broadcastChannel(BARS_CHANNEL, (m) => void barsHeard.push(m));
}

// ---------------------------------------------------------------------------------
// Benchmark: the two senders, in "main" (the receiving ends run in the bar's window).

const wall = () => performance.timeOrigin + performance.now();

/** In "main": publishes a status that changes what the bar shows (a notice on, then off); answers when it was sent. */
export function benchPublish(s: LabSession, round: number): number {
  const at = wall();
  publishStatus(s, { transportReconnecting: round % 2 === 0 });
  return at;
}

let bare: BroadcastChannel | null = null;
export function benchBarePost(round: number): number {
  bare ??= new BroadcastChannel('velto.lab.bench.bare');
  const at = wall();
  bare.postMessage({ round });
  return at;
}

/** An indicator status as the connection runtime posts it. */
export function publishIndicator(s: LabSession, fields: Record<string, unknown> = {}): void {
  publishSessionBarStatus(s.id, {
    type: 'status',
    session: sessionRecord(s),
    host: s.host,
    fileRoute: null,
    chatUnread: 0,
    fileEnabled: true,
    incomingFile: null,
    fileStatus: null,
    fileTransfer: null,
    locale: s.locale ?? 'en-US',
    ...fields,
  });
}

/** Opens a visible stand-in viewer window of a controller session, as the runtime would once it is ready. */
export async function openViewerWindow(id: string, title = 'Viewer'): Promise<void> {
  const label = `remote-${id}`;
  const created = new Promise<void>((resolve) => {
    const stop = shell().onWindowEvent(label, (event) => {
      if (event.type !== 'created') return;
      stop();
      resolve();
    });
  });
  await shell().createWindow(label, `/?remote=${encodeURIComponent(id)}`, { width: 900, height: 600, x: 80, y: 80, title, visible: true });
  await created;
}

/** Messages heard on the indicator channels, by session id (the session bar's requests as the runtime gets them). */
export const indicatorHeard: Record<string, Message[]> = {};
export function listenIndicator(id: string): void {
  if (indicatorHeard[id]) return;
  indicatorHeard[id] = [];
  broadcastChannel(`velto.indicator.${id}`, (m) => void indicatorHeard[id]!.push(m));
}

/** Plays the main window's end confirmation: every request is answered with `confirmed`. */
export function answerEndConfirmations(confirmed: boolean): void {
  const channel = new BroadcastChannel('velto.desktop.connection.confirmation');
  channel.onmessage = (event: MessageEvent) => {
    const m = event.data as { type?: unknown; id?: unknown; peer?: unknown };
    if (m?.type === 'request' && typeof m.id === 'string') {
      requestedPeers.push(String(m.peer));
      channel.postMessage({ type: 'result', id: m.id, confirmed });
    }
  };
}
export const requestedPeers: string[] = [];
