// The two roads of the viewer input benchmark, as functions that run in pages (handed
// over as source text in the shell): the whole session road set up in window "main"
// of the lab page, and the bare road, a listener in the viewer that posts each event
// itself. Both end at the same "/input" stand-in with the same headers. They use
// nothing but their arguments and `window.lab`.
import type * as SessionInput from '../../src/v2/session/sessionInput';
import type * as SessionRuntime from '../../src/v2/session/sessionRuntime';

export interface PipelineInput {
  sessionId: string;
  url: string;
  token: string;
  status: Record<string, unknown>;
}

/**
 * Runs in window "main" of the lab page: a controller and a host session runtime joined
 * by an in-page channel pair, each with its input tool; the host's "/input" is the
 * stand-in. The viewer's "input" messages go to the controller's `sendInput` while
 * `window.benchRoad` is "ours". Resolves once both sides are authenticated.
 */
export async function startPipeline(input: PipelineInput): Promise<void> {
  const lab = (window as unknown as { lab: { sessionRuntime: typeof SessionRuntime; sessionInput: typeof SessionInput } }).lab;
  const w = window as unknown as { benchRoad: string };
  w.benchRoad = 'ours';
  class Stub extends EventTarget {
    readyState = 1;
    bufferedAmount = 0;
    onmessage: ((event: { data: string }) => void) | null = null;
    onclose: ((event: { code: number; reason: string }) => void) | null = null;
    onerror: ((event: Event) => void) | null = null;
    peer: Stub | null = null;
    send(text: string): void {
      const peer = this.peer;
      // The relay hop, as soon as the page's event loop lets it.
      queueMicrotask(() => peer?.deliver(text));
    }
    deliver(text: string): void {
      if (this.readyState === 1) this.onmessage?.({ data: text });
    }
    close(): void {
      this.readyState = 3;
      this.onclose?.({ code: 1000, reason: '' });
    }
  }
  const host = new Stub();
  const controller = new Stub();
  host.peer = controller;
  controller.peer = host;
  const session = {
    id: input.sessionId,
    hostLoginId: 'bench-host',
    controllerLoginId: 'bench-controller',
    mode: 'quick',
    state: 'active',
    reason: null,
    createdAt: 0,
    expiresAt: 0,
    hostDevice: { id: crypto.randomUUID(), name: 'host' },
    controllerDevice: { id: crypto.randomUUID(), name: 'controller' },
    clipboardAllowed: false,
    imageAllowed: false,
    fileAllowed: false,
  };
  const invoke = async (command: string) => (command === 'open_host_input_bridge' ? { url: input.url, token: input.token } : null);
  const make = (channel: Stub, loginId: string, tool: SessionInput.SessionInput) => {
    const runtime = new lab.sessionRuntime.SessionRuntime({
      onStopped: () => undefined,
      tools: { input: tool },
      doors: { invoke: invoke as never },
    });
    const client = { mode: 'online', request: async () => ({}), openChannel: async () => channel };
    runtime.update({
      client: client as never,
      loginId,
      session: session as never,
      locallyAllowed: loginId === 'bench-host',
      leaseDeadline: performance.now() + 600000,
      clipboardModes: { text: false, image: false, file: false },
    });
    return runtime;
  };
  const hostInput = new lab.sessionInput.SessionInput();
  const controllerInput = new lab.sessionInput.SessionInput();
  const runtimes = [make(host, 'bench-host', hostInput), make(controller, 'bench-controller', controllerInput)];
  (window as unknown as { benchRuntimes: unknown }).benchRuntimes = runtimes;
  const phase = (r: SessionRuntime.SessionRuntime) => r.snapshot().phase;
  for (let i = 0; i < 500 && !runtimes.every((r) => phase(r) === 'attached'); i++) await new Promise((r) => setTimeout(r, 10));
  const hello = JSON.stringify({ type: 'authenticated', transportId: crypto.randomUUID(), features: {} });
  host.deliver(hello);
  controller.deliver(hello);
  for (let i = 0; i < 500 && !runtimes.every((r) => phase(r) === 'authenticated'); i++) await new Promise((r) => setTimeout(r, 10));
  if (!runtimes.every((r) => phase(r) === 'authenticated')) throw new Error('the bench session did not start');

  const channel = new BroadcastChannel(`velto.remote.${input.sessionId}`);
  channel.onmessage = (event) => {
    const data = event.data as { type?: string; event?: Record<string, unknown>; precise?: boolean };
    if (data?.type === 'ready') {
      channel.postMessage(input.status);
      (window as unknown as { benchViewerReady: boolean }).benchViewerReady = true;
    }
    else if (data?.type === 'input' && data.event && w.benchRoad === 'ours') void controllerInput.sendInput(data.event, data.precise === true);
  };
  (window as unknown as { benchChannel: BroadcastChannel }).benchChannel = channel;
  // The viewer switches the roads (see installBareListener).
  const roads = new BroadcastChannel('velto.bench.road');
  roads.onmessage = (event) => {
    const road = (event.data as { road?: string })?.road;
    if (road === 'ours' || road === 'bare') w.benchRoad = road;
  };
}

/**
 * Runs in the viewer: a capturing listener on the document that, while
 * `window.benchBare` is true, posts each pointer move, press and key press to "/input"
 * itself, with the same headers as the session road. `window.benchSetRoad` switches
 * both roads from here, the viewer's own and window "main"'s.
 */
export function installBareListener(url: string, token: string): void {
  const w = window as unknown as { benchBare: boolean; benchSetRoad: (road: string) => void };
  w.benchBare = false;
  const roads = new BroadcastChannel('velto.bench.road');
  w.benchSetRoad = (road) => {
    w.benchBare = road === 'bare';
    roads.postMessage({ road });
  };
  const post = (event: Record<string, unknown>) =>
    void fetch(url, {
      method: 'POST',
      headers: { 'content-type': 'application/json', authorization: `Bearer ${token}` },
      body: JSON.stringify({ action: 'inject', bare: true, event }),
      credentials: 'omit',
      cache: 'no-store',
    }).catch(() => undefined);
  const point = (e: PointerEvent) => {
    const r = document.querySelector('canvas')!.getBoundingClientRect();
    return { x: (e.clientX - r.left) / r.width, y: (e.clientY - r.top) / r.height };
  };
  document.addEventListener('pointermove', (e) => w.benchBare && post({ type: 'mouse_move', ...point(e) }), true);
  document.addEventListener('pointerdown', (e) => w.benchBare && post({ type: 'mouse_button_down', button: 'left' }), true);
  document.addEventListener('keydown', (e) => w.benchBare && post({ type: 'key_down', key_code: e.keyCode }), true);
}
