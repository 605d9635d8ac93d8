// Two devices for the peer transport's page tests: two Chromium browsers with their own
// profiles, each with the lab page of its own page server (its own fake native table
// and peer service), signed in as guests at the stand-in, which announces the peer
// transport and hands out no ICE servers; one session between them, each side a session
// runtime whose tools record what arrives.
import type { Page } from 'playwright-core';
import { startControlServer, type ControlServer } from '../standin/index.mjs';
import { defineHostInputCommands, type HostInputModel } from '../support/fakeInputEndpoint';
import { launch, PageServer, type Browser } from './harness';

export const PORTS = [47801, 47802, 47803, 47804];
// Chromium offers loopback candidates only to a page with media permission (without it
// WebRTC uses the default route's interface alone, and the test network has none), so
// each page takes a fake microphone once before its session starts.
export const WEBRTC_FLAGS = [
  '--allow-loopback-in-peer-connection',
  '--disable-features=WebRtcHideLocalIpsWithMdns',
  '--use-fake-ui-for-media-stream',
  '--use-fake-device-for-media-stream',
];
export const RELAY_ONLY = [
  'rtc_signal',
  'audio_mode',
  'audio_status',
  'wallpaper_mode',
  'wallpaper_status',
  'clipboard_modes',
  'desktop_status',
  'desktop_state',
  'secure_attention',
  'secure_attention_status',
  'file_notice',
  'file_drag_request',
  'file_drag_result',
  'diagnostic_batch',
  'input_recovery',
  'input_recovery_status',
];

// Installed once per page as window.peerTest: a guest sign-in, and a runtime whose tools
// record what arrives; the channel's raw send records the type of every text the relay
// carries; the peer connection factory keeps the data channels so a test can close one.
export const INSTALL = `(() => {
  const lab = window.lab;
  const state = { sentOn: {}, raw: [], statuses: [], frames: [], inputs: [], stops: [], channels: [], snapshot: null, run: null, arrivals: [] };
  const typeOf = (text) => { try { const v = JSON.parse(text); return v && v.payload ? v.payload.type : null; } catch { return null; } };
  async function mediaPermission() {
    const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    for (const track of stream.getTracks()) track.stop();
  }
  async function signIn(name) {
    await mediaPermission();
    const auth = await new lab.client.IdentityClient(lab.servers.DEFAULT_SERVER).login('guest', '', '', name);
    state.api = new lab.client.IdentityClient(lab.servers.DEFAULT_SERVER, auth.token);
    return auth.login.id;
  }
  function start(session, role, loginId) {
    const api = state.api;
    const client = {
      mode: 'online',
      request: (path, method, body) => api.request(path, method, body),
      openFileChannel: state.noFileSocket ? undefined : (id) => api.openFileChannel(id),
      openChannel: async (id, context) => {
        const channel = await api.openChannel(id, context);
        const send = channel.send.bind(channel);
        channel.send = (text) => { state.raw.push(typeOf(text)); try { const v = JSON.parse(text); if (v.payload.type === 'rtc_signal') state.sentSignals.push((v.payload.purpose ? v.payload.purpose + '/' : '') + v.payload.kind + (v.payload.candidate ? ':' + v.payload.candidate.candidate : '')); } catch {} send(text); };
        return channel;
      },
    };
    const createPeer = (config) => {
      if (state.peerFilter && !state.peerFilter(config)) throw new Error('refused by the test');
      const pc = new RTCPeerConnection(config);
      const make = pc.createDataChannel.bind(pc);
      // Every channel is kept, and what it sends is counted by label.
      const keep = (c) => {
        state.channels.push(c);
        const send = c.send.bind(c);
        c.send = (data) => { state.sentOn[c.label] = (state.sentOn[c.label] || 0) + 1; send(data); };
        return c;
      };
      pc.createDataChannel = (label, options) => keep(make(label, options));
      pc.addEventListener('datachannel', (e) => keep(e.channel));
      return pc;
    };
    state.signals = [];
    state.sentSignals = [];
    const transport = lab.peerTransportTool.peerTransportTool({ createPeer, created: (t) => {
      state.transport = t;
      const handle = t.handleSignal.bind(t);
      t.handleSignal = (p) => { state.signals.push(p && p.kind); handle(p); };
    } });
    const tools = {
      transport,
      frames: { types: ['frame', 'frame_ack', 'profile'], message: (run, payload, envelope, fromPeer) => {
        state.frames.push({ type: payload.type, fromPeer, size: typeof payload.jpegBase64 === 'string' ? payload.jpegBase64.length : 0 });
        if (payload.type === 'frame') state.arrivals.push(performance.timeOrigin + performance.now());
      } },
      input: { types: ['input'], message: (run, payload, envelope, fromPeer) => state.inputs.push({ fromPeer, event: payload.event }) },
      chat: { start: (run) => { state.run = run; } },
      ...(state.extraTools || {}),
    };
    state.runtime = new lab.sessionRuntime.SessionRuntime({
      onStopped: (id, reason) => state.stops.push(reason),
      onChange: (snapshot) => { state.snapshot = snapshot; state.statuses.push(snapshot.transport); },
      tools,
    });
    state.runtime.update({ client, loginId, session, locallyAllowed: role === 'host', leaseDeadline: performance.now() + 600000,
      clipboardModes: { text: true, image: true, file: true } });
    const status = document.createElement('p');
    status.setAttribute('role', 'status');
    document.body.append(status);
    setInterval(() => {
      const t = state.snapshot && state.snapshot.transport;
      status.textContent = t ? role + ': ' + t.path + (t.rtt === null ? '' : ' · ' + t.rtt + ' ms') + (t.filePath ? ' · files: ' + t.filePath : '') : role;
    }, 100);
  }
  window.peerTest = { state, signIn, start };
})()`;


export const get = <T>(page: Page, expression: string) => page.evaluate(expression) as Promise<T>;

// The page's policy forbids eval, so waiting polls through the debugger's evaluate.
export async function until(page: Page, expression: string, timeout = 20000): Promise<void> {
  const end = Date.now() + timeout;
  while (!(await page.evaluate(expression))) {
    if (Date.now() > end) {
      const seen = await page.evaluate(`(() => { const s = window.peerTest.state; return JSON.stringify({ phase: s.snapshot?.phase,
        transport: s.snapshot?.transport, raw: s.raw.slice(-12), stops: s.stops, channels: s.channels.map((c) => c.label + ':' + c.readyState),
        unavailable: s.transport?.unavailable, signals: s.signals, sent: s.sentSignals }); })()`);
      throw new Error(`not met in time: ${expression}; ${String(seen)}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

export interface PeerPair {
  host: Page;
  controller: Page;
  close(): Promise<void>;
}

export interface PeerPairOptions {
  /** Features announced beside `peerTransport` 1. */
  features?: Record<string, unknown>;
  /** The stand-in's answer for ICE servers of the purpose "files". */
  fileIceServers?: unknown[];
  /** A script run on both pages after the common one and before the session starts. */
  install?: string;
  /** Fields laid over the session record both sides start with. */
  session?: Record<string, unknown>;
}

/** Both devices, their session started; the caller waits for the route it needs. */
export async function peerPair(options: PeerPairOptions = {}): Promise<PeerPair> {
  const hostDevice = new PageServer({ dist: 'pages' });
  const controllerDevice = new PageServer({ dist: 'pages' });
  await hostDevice.start();
  await controllerDevice.start();
  const inputModel: HostInputModel = defineHostInputCommands(hostDevice.table, hostDevice.origin);
  const standin: ControlServer = await startControlServer({
    ports: PORTS,
    pageOrigins: [hostDevice.origin, controllerDevice.origin],
    features: { peerTransport: 1, ...options.features },
    iceServers: [],
    fileIceServers: options.fileIceServers ?? null,
  });
  const browsers: Browser[] = [await launch({ locale: 'en-US', args: WEBRTC_FLAGS }), await launch({ locale: 'tr-TR', args: WEBRTC_FLAGS })];
  const host = await hostDevice.open(browsers[0]!.context, '/lab.html?instance=host', 'main');
  const controller = await controllerDevice.open(browsers[1]!.context, '/lab.html?instance=controller', 'main');
  for (const page of [host, controller]) {
    await until(page, 'window.lab && window.lab.ready === true');
    await page.evaluate(INSTALL);
    if (options.install) await page.evaluate(options.install);
  }
  const hostLogin = await get<string>(host, `window.peerTest.signIn('Host desk')`);
  const controllerLogin = await get<string>(controller, `window.peerTest.signIn('Controller desk')`);
  const model = standin.model;
  const made = model.makeSession({ host: model.logins.get(hostLogin)!, controller: model.logins.get(controllerLogin)!, mode: 'quick' });
  const session = { ...model.markReady(made.id), peerTransportConnected: true, ...options.session };
  const start = (page: Page, role: string, login: string) =>
    page.evaluate(([s, r, id]) => (window as never as { peerTest: { start: (...a: unknown[]) => void } }).peerTest.start(s, r, id), [session, role, login] as const);
  await start(host, 'host', hostLogin);
  await start(controller, 'controller', controllerLogin);
  return {
    host,
    controller,
    close: async () => {
      for (const b of browsers) await b.close();
      inputModel.stopAll();
      await standin.close();
      await hostDevice.stop();
      await controllerDevice.stop();
    },
  };
}

/** Both sides report the direct route with a round-trip time. */
export async function direct(pair: PeerPair): Promise<void> {
  for (const page of [pair.controller, pair.host]) {
    await until(page, `(() => { const t = window.peerTest.state.snapshot?.transport; return !!t && t.path === 'direct' && typeof t.rtt === 'number'; })()`, 40000);
  }
}
