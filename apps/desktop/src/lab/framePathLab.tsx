// The frame path of a session on the lab page, both ends in one window and the viewer in
// another: the host's frame engine pulls the real capture through the native commands,
// its session messages cross a MessageChannel pair as envelope texts to the controller's
// frame engine, which hands each frame over a BroadcastChannel to a remote viewport in
// a second window; the viewport's acknowledgements and refresh asks come back the same
// way. A test reads what the viewer painted and drives monitor changes from "main".
import { createRoot, type Root } from 'react-dom/client';
import { I18nProvider, resolveLocale } from '../i18n';
import { shell } from '../lib/shell';
import { ControllerFrames, HostFrames, systemClock, type FrameSessionTools, type MonitorContext, type ViewerFrame } from '../v2/session/sessionFrames';
import { SessionSequence, type SessionEnvelope, type SessionPayload } from '../v2/session/sessionMessages';
import type { MonitorDescription } from '../v2/viewer/monitorTiles';
import { RemoteViewport } from '../v2/viewer/RemoteViewport';
import type { ViewportEngine } from '../v2/viewer/viewportEngine';

const LEASE_MS = 35000;
const RENEW_MS = 2000;

type ViewerMessage =
  | { type: 'frame'; frame: ViewerFrame | null }
  | { type: 'monitors'; monitors: MonitorDescription[] }
  | { type: 'ack'; sequence: number; context: MonitorContext | null; decoded: boolean }
  | { type: 'refresh' };

export interface FramePath {
  readonly host: HostFrames;
  readonly controller: ControllerFrames;
  /** Frames handed to the viewer, and acknowledgements that reached the host's side. */
  readonly counts: { shown: number; acked: number; refreshes: number };
  /** Stops and restarts the host's pulls (a benchmark's other phase pulls meanwhile). */
  pause(): void;
  resume(): void;
  stop(): Promise<void>;
}

let running: FramePath | null = null;

/** One end of the pair: its sequence counter and the port it writes to. */
function endOf(sessionId: string, port: MessagePort) {
  const sequence = new SessionSequence();
  return (payload: SessionPayload): number => {
    const n = sequence.next();
    port.postMessage(JSON.stringify({ sessionId, sequence: n, payload } satisfies SessionEnvelope));
    return n;
  };
}

/**
 * Starts a host and a controller of one session in this window ("main"), the viewer
 * being reached on the BroadcastChannel `channel`.
 */
export function startFramePath(options: { sessionId: string; channel: string }): FramePath {
  if (running) throw new Error('a frame path runs already');
  const { sessionId } = options;
  const s = shell();
  const pair = new MessageChannel();
  const viewer = new BroadcastChannel(options.channel);
  let live = true;
  const counts = { shown: 0, acked: 0, refreshes: 0 };
  const invoke = (command: string, args?: Record<string, unknown>) => s.invoke(command, args);
  const base = {
    sessionId,
    channel: () => ({ id: 1, open: live, authenticated: live }),
    bufferedBytes: () => 0,
    live: () => live,
    ownsDesktop: () => true,
    inputBarrier: <T,>(work: () => Promise<T>) => work(),
    releaseHeldInput: async () => undefined,
    pauseInput: () => undefined,
    inputStatus: () => ({ paused: false, recoverySupported: false }),
    stop: () => void (live = false),
    randomUUID: () => crypto.randomUUID(),
    clock: systemClock,
  };

  const renewLease = () => invoke('set_host_capture_session', { sessionId, active: true, leaseMs: LEASE_MS }).catch(() => undefined);
  const hostTools: FrameSessionTools = {
    ...base,
    invoke,
    send: endOf(sessionId, pair.port1),
    grantInput: async (context) => {
      await invoke('set_host_input_session', { sessionId, role: 'host', active: true, inputAllowed: true, leaseMs: LEASE_MS });
      await invoke('set_host_input_display', { sessionId, ...context });
    },
  };
  const controllerTools: FrameSessionTools = {
    ...base,
    invoke: () => Promise.reject(new Error('controller_has_no_native_side')),
    send: endOf(sessionId, pair.port2),
    grantInput: async () => undefined,
  };
  const host = new HostFrames(hostTools);
  const controller: ControllerFrames = new ControllerFrames(controllerTools, {
    showFrame: (frame) => {
      if (frame) counts.shown += 1;
      viewer.postMessage({ type: 'frame', frame } satisfies ViewerMessage);
    },
    resetInput: () => undefined,
    changed: () => viewer.postMessage({ type: 'monitors', monitors: controller.monitorState.monitors } satisfies ViewerMessage),
  });

  const receive = (text: unknown, onPayload: (payload: SessionPayload, sequence: number) => void) => {
    const envelope = JSON.parse(String(text)) as SessionEnvelope;
    if (envelope.sessionId === sessionId) onPayload(envelope.payload, envelope.sequence);
  };
  pair.port2.onmessage = (e) =>
    receive(e.data, (payload, sequence) => {
      if (payload.type === 'frame') controller.onFrame(payload, sequence);
      else if (payload.type === 'desktop_status') controller.onDesktopStatus(payload);
    });
  pair.port1.onmessage = (e) =>
    receive(e.data, (payload) => {
      if (payload.type === 'frame_ack') {
        counts.acked += 1;
        host.onFrameAck(payload);
      } else if (payload.type === 'profile') host.onProfile(payload);
    });
  viewer.onmessage = (e: MessageEvent<ViewerMessage>) => {
    const m = e.data;
    if (m.type === 'ack') controller.acknowledgeFrame(m.sequence, m.context, m.decoded);
    else if (m.type === 'refresh') {
      counts.refreshes += 1;
      controller.refreshFrame();
    }
  };

  const renewal = setInterval(() => void renewLease(), RENEW_MS);
  let pulling = false;
  const resume = () => {
    if (pulling || !live) return;
    pulling = true;
    host.start();
  };
  const pause = () => {
    pulling = false;
    host.dispose();
  };
  void renewLease().then(resume);
  const path: FramePath = {
    host,
    controller,
    counts,
    pause,
    resume,
    stop: async () => {
      live = false;
      clearInterval(renewal);
      pause();
      pair.port1.close();
      pair.port2.close();
      viewer.postMessage({ type: 'frame', frame: null } satisfies ViewerMessage);
      viewer.close();
      await invoke('stop_screen_capture', { sessionId }).catch(() => undefined);
      await invoke('set_host_input_session', { sessionId, role: 'host', active: false, inputAllowed: false, leaseMs: 0 }).catch(() => undefined);
      await invoke('set_host_capture_session', { sessionId, active: false, leaseMs: 0 }).catch(() => undefined);
      running = null;
    },
  };
  running = path;
  return path;
}

export function framePath(): FramePath | null {
  return running;
}

// ---- The viewer window ------------------------------------------------------------

export interface ViewerSide {
  engine: ViewportEngine | null;
  /** Acknowledged frames, decoded or not, in order. */
  acks: { sequence: number; decoded: boolean }[];
  canvas(): HTMLCanvasElement | null;
}

/**
 * Mounts a remote viewport in this window (the whole window unless a size is given), fed
 * from the BroadcastChannel `channel`.
 */
export function mountViewer(options: { channel: string; width?: number; height?: number }): ViewerSide {
  const channel = new BroadcastChannel(options.channel);
  const host = document.createElement('div');
  host.style.width = options.width ? `${options.width}px` : '100vw';
  host.style.height = options.height ? `${options.height}px` : '100vh';
  document.getElementById('lab')?.remove();
  document.body.style.margin = '0';
  document.body.append(host);
  const root: Root = createRoot(host);
  const side: ViewerSide = { engine: null, acks: [], canvas: () => host.querySelector('canvas') };
  let frame: ViewerFrame | null = null;
  let monitors: MonitorDescription[] = [];
  const post = (m: ViewerMessage) => channel.postMessage(m);
  const render = () =>
    root.render(
      <I18nProvider initialLocale={resolveLocale(navigator.language)}>
        <RemoteViewport
          frame={frame}
          unavailable={false}
          actualSize={false}
          zoom={1}
          monitors={monitors}
          layout="native"
          acknowledge={(sequence, context, decoded) => {
            side.acks.push({ sequence, decoded });
            post({ type: 'ack', sequence, context, decoded });
          }}
          refresh={() => post({ type: 'refresh' })}
          onEngine={(made) => (side.engine = made)}
        />
      </I18nProvider>,
    );
  channel.onmessage = (e: MessageEvent<ViewerMessage>) => {
    const m = e.data;
    if (m.type === 'frame') frame = m.frame;
    else if (m.type === 'monitors') monitors = m.monitors;
    else return;
    render();
  };
  render();
  return side;
}
