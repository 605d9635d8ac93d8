// The session windows on the lab page. In window "main" a test mounts the connection
// engine for one controller session over a stub runtime whose snapshot it sets, and
// reads back the readiness, the failure and what the engine asked of the runtime; the
// main window shows the fallback viewer once the viewer window failed. On a page whose
// address names a session (`?remote=<id>`) the lab plays a minimal viewer: it answers
// "ready" now, after its own window's "created", or never, as the test stored it.
import '../styles.css';
import { useSyncExternalStore } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { I18nProvider, translate, useI18n, type Locale } from '../i18n';
import { inShell, shell } from '../lib/shell';
import type { Session } from '../v2/online/client';
import { broadcastChannel } from '../v2/session/ConnectionRuntime';
import { ConnectionEngine, type ConnectionHandle, type ConnectionInputs, type Message, type SessionOperations } from '../v2/session/connectionEngine';
import { ConnectionRoute, HostLockNotice } from '../v2/session/SessionConnectionState';
import { INDICATOR_EXPANDED_WIDTH, placeSessionIndicator } from '../v2/session/SessionIndicator';
import { createSessionWindow } from '../v2/session/sessionWindows';
import type { RuntimeSnapshot } from '../v2/session/sessionRuntime';
import { RemoteViewport } from '../v2/viewer/RemoteViewport';
import type { RemoteFrame } from '../v2/viewer/viewportEngine';

export const VIEWER_MODE_KEY = 'velto.lab.viewer.';
export type ViewerMode = 'now' | 'after-created' | 'never';

export interface MainOptions {
  sessionId: string;
  hostName: string;
  locale?: Locale;
}

/** What the engine reported and asked for, as the test reads it. */
export const events: { kind: string; detail: unknown }[] = [];
let engine: ConnectionEngine | null = null;
let handle: ConnectionHandle | null = null;
let snapshot: RuntimeSnapshot = idleSnapshot();
let inputs: ConnectionInputs | null = null;
let root: Root | null = null;
const listeners = new Set<() => void>();
const notify = () => listeners.forEach((l) => l());

function idleSnapshot(): RuntimeSnapshot {
  return {
    sessionId: null,
    role: 'controller',
    phase: 'authenticated',
    stats: { fps: 0, kbps: 0, rtt: 0 },
    transport: { path: 'wss', rtt: null },
    transportReconnecting: false,
    supportsDiagnostics: false,
    supportsInputRecovery: false,
    supportsWallpaper: false,
    frame: null,
  };
}

function host(): HTMLElement {
  let element = document.getElementById('lab-view');
  if (!element) {
    element = document.createElement('div');
    element.id = 'lab-view';
    document.body.append(element);
  }
  return element;
}

const FAILURE_KEYS: Record<string, string> = {
  create: 'identity.remoteWindowCreateFailed',
  ready: 'identity.remoteWindowReadyFailed',
  show: 'identity.remoteWindowShowFailed',
  listener: 'identity.remoteWindowCreateFailed',
};

function MainView() {
  const { t } = useI18n();
  const current = useSyncExternalStore(
    (l) => (listeners.add(l), () => void listeners.delete(l)),
    () => handle,
  );
  if (!current) return null;
  const failure = current.remoteWindowFailure;
  const text =
    current.remoteWindowPhase === 'failed' && failure
      ? t(FAILURE_KEYS[failure.stage]!)
      : current.remoteWindowPhase === 'ready'
        ? t('identity.remoteWindowOpen')
        : t('identity.remoteWindowOpening');
  const frame = current.remote.snapshot.frame as RemoteFrame | null;
  const transport = current.remote.snapshot.transport as { path: string; inputPath?: string };
  return (
    <main className="velto-window" style={{ padding: 16, maxWidth: 980 }}>
      <h1>{t('identity.remoteDesktop')}</h1>
      <ConnectionRoute path={transport.path} inputPath={transport.inputPath} />
      <p role="status">{text}</p>
      <HostLockNotice remaining={current.hostLockRemaining} />
      {current.remoteWindowPhase === 'failed' && (
        <section aria-label={t('identity.remoteDesktop')} style={{ width: 960, height: 540 }}>
          <RemoteViewport
            frame={current.hasFrame ? frame : null}
            unavailable={false}
            actualSize={false}
            zoom={1}
            monitors={[]}
            layout="native"
            acknowledge={(sequence, _context, decoded) => events.push({ kind: 'painted', detail: { sequence, decoded } })}
            refresh={() => undefined}
          />
        </section>
      )}
    </main>
  );
}

/** Ends the mounted engine: its windows go. */
export async function unmountMain(): Promise<void> {
  const previous = engine;
  engine = null;
  handle = null;
  notify();
  await previous?.dispose();
}

/** Mounts the engine for a controller session in this window ("main"). */
export function mountMain(options: MainOptions): void {
  void unmountMain();
  document.getElementById('lab')?.remove();
  const locale = options.locale ?? 'en-US';
  document.documentElement.lang = locale.slice(0, 2);
  const session = {
    id: options.sessionId,
    hostLoginId: 'lab-host',
    controllerLoginId: 'lab-controller',
    mode: 'quick',
    state: 'active',
    reason: null,
    createdAt: 0,
    expiresAt: 0,
    hostDevice: { id: 'lab-host-device', name: options.hostName },
    controllerDevice: { id: 'lab-controller-device', name: 'Lab controller' },
    clipboardAllowed: true,
    imageAllowed: true,
    fileAllowed: true,
    inputAllowed: true,
  } as Session;
  inputs = {
    loginId: 'lab-controller',
    session,
    leaseDeadline: performance.now() + 10 * 60 * 1000,
    enabled: true,
    selected: true,
    nativeReady: true,
    hostOnly: false,
    recovering: false,
    closing: false,
    nativeCloseAllowed: false,
    dismissed: new Set(),
    otherSessionsLive: false,
  };
  snapshot = { ...idleSnapshot(), sessionId: session.id };
  const record = (kind: string) => (...detail: unknown[]) => void events.push({ kind, detail });
  engine = new ConnectionEngine(
    {
      shell: shell(),
      clock: {
        now: () => performance.now(),
        setTimeout: (run, ms) => setTimeout(run, ms),
        clearTimeout: (x) => clearTimeout(x as number),
        setInterval: (run, ms) => setInterval(run, ms),
        clearInterval: (x) => clearInterval(x as number),
      },
      openChannel: broadcastChannel,
      inShell: inShell(),
      locale: () => locale,
      text: (key) => translate(locale, key),
      loadToggles: () => ({ text: true, image: true, file: true }),
      saveToggle: record('toggle'),
    },
    {
      snapshot: () => snapshot,
      operations: () => ({
        sendInput: record('sendInput'),
        acknowledgeFrame: record('acknowledgeFrame'),
        refreshFrame: record('refreshFrame'),
        changeMonitor: record('changeMonitor'),
        cancelFileTransfer: record('cancelFileTransfer'),
        sendFiles: record('sendFiles'),
        acceptFile: record('acceptFile'),
        rejectFile: record('rejectFile'),
        dismissFileTransfer: record('dismissFileTransfer'),
        resolveFileConflict: record('resolveFileConflict'),
        ...fileOperations,
      }),
      shutdown: async () => void events.push({ kind: 'runtimeShutdown', detail: null }),
    },
    {
      stop: record('stop'),
      setError: record('error'),
      onSelect: record('select'),
      onReveal: record('reveal'),
      publish: (_id, next) => {
        handle = next;
        notify();
      },
    },
    inputs,
  );
  root?.unmount();
  root = createRoot(host());
  root.render(
    <I18nProvider initialLocale={locale}>
      <MainView />
    </I18nProvider>,
  );
  engine.update(inputs);
}

let fileOperations: Partial<SessionOperations> = {};

/** Hands the file requests of the session's windows to a real file end (after recording them). */
export function setFileOperations(ops: Partial<SessionOperations>): void {
  const recorded: Partial<SessionOperations> = {};
  for (const [name, op] of Object.entries(ops) as [keyof SessionOperations, (...args: unknown[]) => unknown][]) {
    (recorded as Record<string, unknown>)[name] = (...args: unknown[]) => {
      events.push({ kind: name, detail: args });
      return op(...args);
    };
  }
  fileOperations = recorded;
}

/** Opens or raises the transfer window of the mounted session. */
export function openTransfers(): void {
  if (engine && inputs?.session) engine.showTransfers(inputs.session.id);
}

/** Sets snapshot fields of the stub runtime (a frame, a lock start) and lets the engine see them. */
export function setSnapshot(fields: Record<string, unknown>): void {
  snapshot = { ...snapshot, ...fields };
  if (engine && inputs) engine.update(inputs);
}

export function state(): { phase: string | null; failure: unknown; hasFrame: boolean; events: typeof events } {
  return {
    phase: handle?.remoteWindowPhase ?? null,
    failure: handle?.remoteWindowFailure ?? null,
    hasFrame: handle?.hasFrame ?? false,
    events,
  };
}

function windowEvent(label: string, type: string): Promise<void> {
  return new Promise((resolve) => {
    const stop = shell().onWindowEvent(label, (event) => {
      if (event.type !== type || (event.type === 'focus' && !event.focused)) return;
      stop();
      resolve();
    });
  });
}

/** Opens a session bar window as the shared bars do and places it as the bar does at its first status. */
export async function openIndicator(): Promise<void> {
  const label = 'indicator-shared';
  const created = windowEvent(label, 'created');
  await createSessionWindow(label, '/?indicator=shared', {
    width: INDICATOR_EXPANDED_WIDTH,
    height: 44,
    decorations: false,
    resizable: false,
    alwaysOnTop: true,
    skipTaskbar: true,
    visible: false,
    focus: false,
  });
  await created;
  const win = shell().window(label);
  await win.show();
  await placeSessionIndicator(win);
}

/** Milliseconds from mounting the engine to its viewer window ready and shown (its focus). */
export async function timeRemoteWindow(sessionId: string): Promise<number> {
  const label = `remote-${sessionId}`;
  const focused = windowEvent(label, 'focus');
  const start = performance.now();
  mountMain({ sessionId, hostName: 'Bench desk' });
  await focused;
  const elapsed = performance.now() - start;
  await unmountMain();
  return elapsed;
}

/** Milliseconds from a bare create of the viewer's page to its first "ready". */
export async function timeBareWindow(sessionId: string, limitMs = 15000): Promise<number | null> {
  const label = `remote-${sessionId}`;
  let channel: { close(): void } | null = null;
  const ready = new Promise<void>((resolve) => {
    channel = broadcastChannel(`velto.remote.${sessionId}`, (m) => {
      if (m.type === 'ready') resolve();
    });
  });
  const start = performance.now();
  await shell().createWindow(label, `/?remote=${encodeURIComponent(sessionId)}`, { width: 1280, height: 800, visible: false, focus: false });
  const answered = await Promise.race([ready.then(() => true), new Promise<boolean>((r) => setTimeout(() => r(false), limitMs))]);
  const elapsed = performance.now() - start;
  channel!.close();
  await shell().window(label).destroy().catch(() => undefined);
  return answered ? elapsed : null;
}

/** A photo-like test card as a JPEG frame. */
export function testFrame(sequence: number, width = 640, height = 360): RemoteFrame {
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const g = canvas.getContext('2d')!;
  const colours = ['#d33', '#3a3', '#33d', '#dd3'];
  colours.forEach((c, i) => {
    g.fillStyle = c;
    g.fillRect((i % 2) * (width / 2), Math.floor(i / 2) * (height / 2), width / 2, height / 2);
  });
  g.fillStyle = '#fff';
  g.font = '32px sans-serif';
  g.fillText(`frame ${sequence}`, 24, 48);
  const url = canvas.toDataURL('image/jpeg', 0.8);
  return { sequence, width, height, jpegBase64: url.slice(url.indexOf(',') + 1), format: 'jpeg', keyframe: true };
}

// ---------------------------------------------------------------------------------
// The stand-in viewer

export const viewerHeard: Message[] = [];
/** The viewer's own steps: "ready" sent, its window's "created" heard, in order. */
export const viewerSteps: string[] = [];

export function runViewer(sessionId: string): void {
  document.getElementById('lab')?.remove();
  const mode = (localStorage.getItem(VIEWER_MODE_KEY + sessionId) ?? 'now') as ViewerMode;
  const note = document.createElement('p');
  note.setAttribute('role', 'status');
  note.textContent = `viewer ${mode}`;
  host().append(note);
  let statusSeen = false;
  let repeat: ReturnType<typeof setInterval> | null = null;
  const channel = broadcastChannel(`velto.remote.${sessionId}`, (message) => {
    viewerHeard.push(message);
    if (message.type === 'status' && !statusSeen) {
      statusSeen = true;
      if (repeat !== null) clearInterval(repeat);
      note.textContent = 'status';
    }
  });
  const label = `remote-${sessionId}`;
  const stopWatching = shell().onWindowEvent(label, (event) => {
    if (event.type !== 'created') return;
    stopWatching();
    viewerSteps.push('created');
    if (mode === 'after-created') announce();
  });
  function announce() {
    viewerSteps.push('ready');
    channel.post({ type: 'ready' });
    repeat = setInterval(() => {
      if (!statusSeen) channel.post({ type: 'ready' });
    }, 500);
  }
  if (mode === 'now') announce();
}
