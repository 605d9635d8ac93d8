// The peer transport between two Chromium browsers, each with its own profile, each one
// device: a lab page that runs the session runtime against the stand-in (no ICE servers,
// so only loopback host candidates) and the fake peer service of its own native table.
// The controller negotiates four sealed lanes over the relay; the route becomes "direct"
// with a round-trip time; frames, input and pings take their lanes while the relay only
// carries "rtc_signal" and the relay-only types; a data channel that closes falls back to
// the relay, the session goes on and the controller asks for its profile again. Under
// VELTO_BENCH=1 the frame lane is timed against the same bytes on a bare data channel.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { startControlServer, type ControlServer } from '../standin/index.mjs';
import { defineHostInputCommands, type HostInputModel } from '../support/fakeInputEndpoint';
import { launch, PageServer, shot, type Browser } from './harness';

const inPrivateNetwork = process.env.VELTO_TEST_NET === '1';
const bench = process.env.VELTO_BENCH === '1';
const PORTS = [47801, 47802, 47803, 47804];
// Chromium offers loopback candidates only to a page with media permission (without it
// WebRTC uses the default route's interface alone, and the test network has none), so
// each page takes a fake microphone once before its session starts.
const WEBRTC_FLAGS = [
  '--allow-loopback-in-peer-connection',
  '--disable-features=WebRtcHideLocalIpsWithMdns',
  '--use-fake-ui-for-media-stream',
  '--use-fake-device-for-media-stream',
];
const RELAY_ONLY = [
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
const INSTALL = `(() => {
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
      openChannel: async (id, context) => {
        const channel = await api.openChannel(id, context);
        const send = channel.send.bind(channel);
        channel.send = (text) => { state.raw.push(typeOf(text)); try { const v = JSON.parse(text); if (v.payload.type === 'rtc_signal') state.sentSignals.push(v.payload.kind + (v.payload.candidate ? ':' + v.payload.candidate.candidate : '')); } catch {} send(text); };
        return channel;
      },
    };
    const createPeer = (config) => {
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
      status.textContent = t ? role + ': ' + t.path + (t.rtt === null ? '' : ' · ' + t.rtt + ' ms') : role;
    }, 100);
  }
  window.peerTest = { state, signIn, start };
})()`;

type Transport = { path: string; rtt: number | null; inputPath?: string };

describe.skipIf(!inPrivateNetwork)('the peer transport between two Chromium browsers (scripts/test-env --with=net)', () => {
  const hostDevice = new PageServer({ dist: 'pages' });
  const controllerDevice = new PageServer({ dist: 'pages' });
  let standin: ControlServer;
  let browsers: Browser[] = [];
  let host: Page;
  let controller: Page;
  let inputModel: HostInputModel;

  const get = <T>(page: Page, expression: string) => page.evaluate(expression) as Promise<T>;
  // The page's policy forbids eval, so waiting polls through the debugger's evaluate.
  const until = async (page: Page, expression: string, timeout = 20000) => {
    const end = Date.now() + timeout;
    while (!(await page.evaluate(expression))) {
      if (Date.now() > end) {
        const seen = await page.evaluate(`(() => { const s = window.peerTest.state; return JSON.stringify({ phase: s.snapshot?.phase,
          transport: s.snapshot?.transport, raw: s.raw.slice(-12), stops: s.stops, channels: s.channels.map((c) => c.label + ':' + c.readyState),
          unavailable: s.transport?.unavailable, signals: s.signals, sent: s.sentSignals, statuses: s.statuses.slice(-6) }); })()`);
        throw new Error(`not met in time: ${expression}; ${String(seen)}`);
      }
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  };

  beforeAll(async () => {
    await hostDevice.start();
    await controllerDevice.start();
    inputModel = defineHostInputCommands(hostDevice.table, hostDevice.origin);
    standin = await startControlServer({
      ports: PORTS,
      pageOrigins: [hostDevice.origin, controllerDevice.origin],
      features: { peerTransport: 1 },
      iceServers: [],
    });
    browsers = [await launch({ locale: 'en-US', args: WEBRTC_FLAGS }), await launch({ locale: 'tr-TR', args: WEBRTC_FLAGS })];
    host = await hostDevice.open(browsers[0]!.context, '/lab.html?instance=host', 'main');
    controller = await controllerDevice.open(browsers[1]!.context, '/lab.html?instance=controller', 'main');
    for (const page of [host, controller]) {
      await until(page, 'window.lab && window.lab.ready === true');
      await page.evaluate(INSTALL);
    }
    const hostLogin = await get<string>(host, `window.peerTest.signIn('Host desk')`);
    const controllerLogin = await get<string>(controller, `window.peerTest.signIn('Controller desk')`);
    const model = standin.model;
    const made = model.makeSession({ host: model.logins.get(hostLogin)!, controller: model.logins.get(controllerLogin)!, mode: 'quick' });
    const session = { ...model.markReady(made.id), peerTransportConnected: true };
    await host.evaluate(([s, id]) => (window as never as { peerTest: { start: (...a: unknown[]) => void } }).peerTest.start(s, 'host', id), [
      session,
      hostLogin,
    ] as const);
    await controller.evaluate(
      ([s, id]) => (window as never as { peerTest: { start: (...a: unknown[]) => void } }).peerTest.start(s, 'controller', id),
      [session, controllerLogin] as const,
    );
  }, 120000);
  afterAll(async () => {
    for (const b of browsers) await b.close();
    inputModel?.stopAll();
    await standin?.close();
    await hostDevice.stop();
    await controllerDevice.stop();
  });

  it('reaches the direct route with a round-trip time; frames, input and pings take their lanes; the relay carries only signals and relay-only types', async () => {
    for (const page of [controller, host]) {
      await until(page, `(() => { const t = window.peerTest.state.snapshot?.transport; return !!t && t.path === 'direct' && typeof t.rtt === 'number'; })()`, 40000);
    }
    const rawBefore = {
      host: await get<number>(host, 'window.peerTest.state.raw.length'),
      controller: await get<number>(controller, 'window.peerTest.state.raw.length'),
    };
    // A frame from the host, input from the controller, and the controller's pings.
    expect(await get<boolean>(host, `window.peerTest.state.run.send('frame', { jpegBase64: 'A'.repeat(400000), width: 640, height: 480 })`)).toBe(true);
    expect(await get<boolean>(controller, `window.peerTest.state.runtime.sendInput({ type: 'mouse_move', x: 0.25, y: 0.75 })`)).toBe(true);
    await until(controller, `window.peerTest.state.frames.some((f) => f.type === 'frame' && f.fromPeer && f.size === 400000)`);
    await until(host, `window.peerTest.state.inputs.some((i) => i.fromPeer && i.event.x === 0.25)`);
    // Two more pings on the controller's control lane, and the host's pongs on its own.
    const control = (page: Page) => get<number>(page, `window.peerTest.state.sentOn['velto.control.v1'] || 0`);
    const sent = { host: await control(host), controller: await control(controller) };
    await until(controller, `(window.peerTest.state.sentOn['velto.control.v1'] || 0) >= ${sent.controller + 2}`);
    await until(host, `(window.peerTest.state.sentOn['velto.control.v1'] || 0) >= ${sent.host + 2}`);
    const relayed = {
      host: (await get<(string | null)[]>(host, 'window.peerTest.state.raw')).slice(rawBefore.host),
      controller: (await get<(string | null)[]>(controller, 'window.peerTest.state.raw')).slice(rawBefore.controller),
    };
    for (const types of [relayed.host, relayed.controller]) for (const type of types) expect(RELAY_ONLY).toContain(type);
    // Before the route came up the relay carried the negotiation.
    expect(await get<string[]>(controller, 'window.peerTest.state.raw')).toContain('rtc_signal');
    const labels = await get<string[]>(controller, 'window.peerTest.state.channels.map((c) => c.label)');
    expect(labels).toEqual(['velto.control.v1', 'velto.frame.v1', 'velto.file.v1', 'velto.audio.v1']);
    await shot(controller, 'peer-direct-status');
    await shot(host, 'peer-direct-status');
  }, 90000);

  it.runIf(bench)('benchmark: 1.8 MB frame envelopes through the sealed frame lane against the same bytes on a bare data channel', async () => {
    const N = 12;
    const SIZE = 1800000;
    // Frame lane: the host sends N frames as fast as back-pressure lets it; the controller notes each arrival.
    await controller.evaluate('window.peerTest.state.arrivals = []');
    const start = await host.evaluate(`(async () => {
      const run = window.peerTest.state.run;
      const data = 'A'.repeat(${SIZE});
      const t0 = performance.timeOrigin + performance.now();
      for (let n = 0; n < ${N}; n++) {
        while (!run.send('frame', { jpegBase64: data, width: 1920, height: 1080 })) {
          await new Promise((r) => setTimeout(r, 1));
        }
      }
      return t0;
    })()`);
    await until(controller, `window.peerTest.state.arrivals.length >= ${N}`, 120000);
    const laneEnd = await get<number>(controller, `window.peerTest.state.arrivals[${N - 1}]`);
    const laneMs = laneEnd - (start as number);

    // A bare data channel between the same two browsers, signalled through this process.
    const offer = await host.evaluate(`(async () => {
      const pc = new RTCPeerConnection({ iceServers: [] });
      const dc = pc.createDataChannel('raw', { ordered: true });
      window.rawBench = { pc, dc };
      await pc.setLocalDescription(await pc.createOffer());
      await new Promise((r) => { if (pc.iceGatheringState === 'complete') r(); else pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && r()); });
      return pc.localDescription.sdp;
    })()`);
    const answer = await controller.evaluate(`(async () => {
      const pc = new RTCPeerConnection({ iceServers: [] });
      window.rawBench = { pc, arrivals: [], received: 0 };
      pc.ondatachannel = (e) => { e.channel.onmessage = (m) => {
        window.rawBench.received += m.data.length;
        if (window.rawBench.received >= ${SIZE}) { window.rawBench.received -= ${SIZE}; window.rawBench.arrivals.push(performance.timeOrigin + performance.now()); }
      }; };
      await pc.setRemoteDescription({ type: 'offer', sdp: ${JSON.stringify('__OFFER__')} });
      await pc.setLocalDescription(await pc.createAnswer());
      await new Promise((r) => { if (pc.iceGatheringState === 'complete') r(); else pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && r()); });
      return pc.localDescription.sdp;
    })()`.replace(JSON.stringify('__OFFER__'), JSON.stringify(offer)));
    const rawStart = await host.evaluate(`(async () => {
      const { pc, dc } = window.rawBench;
      await pc.setRemoteDescription({ type: 'answer', sdp: ${JSON.stringify(answer)} });
      if (dc.readyState !== 'open') await new Promise((r) => dc.addEventListener('open', r, { once: true }));
      const data = 'A'.repeat(${SIZE});
      const CHUNK = 65536;
      dc.bufferedAmountLowThreshold = 1024 * 1024;
      const t0 = performance.timeOrigin + performance.now();
      for (let n = 0; n < ${N}; n++) {
        for (let i = 0; i < data.length; i += CHUNK) {
          if (dc.bufferedAmount > 2 * 1024 * 1024) await new Promise((r) => dc.addEventListener('bufferedamountlow', r, { once: true }));
          dc.send(data.slice(i, i + CHUNK));
        }
      }
      return t0;
    })()`);
    await until(controller, `window.rawBench.arrivals.length >= ${N}`, 120000);
    const rawEnd = await get<number>(controller, `window.rawBench.arrivals[${N - 1}]`);
    const rawMs = rawEnd - (rawStart as number);
    expect(laneMs).toBeGreaterThan(0);
    expect(rawMs).toBeGreaterThan(0);
    process.stdout.write(
      [
        `ratio peer_frame_lane_vs_raw_datachannel ${(laneMs / rawMs).toFixed(3)}`,
        `figure peer_frame_lane_mb_s ${((N * SIZE) / 1e6 / (laneMs / 1000)).toFixed(2)} MB/s`,
        `figure peer_raw_datachannel_mb_s ${((N * SIZE) / 1e6 / (rawMs / 1000)).toFixed(2)} MB/s`,
        '',
      ].join('\n'),
    );
  }, 300000);

  it('a data channel that closes falls back to the relay: the session goes on and the controller sends its profile again', async () => {
    const profilesBefore = await get<number>(host, `window.peerTest.state.frames.filter((f) => f.type === 'profile').length`);
    await controller.evaluate(`window.peerTest.state.channels.find((c) => c.label === 'velto.audio.v1').close()`);
    for (const page of [host, controller]) {
      await until(page, `(() => { const t = window.peerTest.state.snapshot?.transport; return !!t && t.path === 'wss' && t.rtt === null && !t.inputPath; })()`);
    }
    await until(host, `window.peerTest.state.frames.filter((f) => f.type === 'profile' && !f.fromPeer).length > ${profilesBefore}`);
    // Input and frames now take the relay.
    const rawBefore = await get<number>(controller, 'window.peerTest.state.raw.length');
    expect(await get<boolean>(controller, `window.peerTest.state.runtime.sendInput({ type: 'mouse_move', x: 0.5, y: 0.5 })`)).toBe(true);
    await until(host, `window.peerTest.state.inputs.some((i) => !i.fromPeer && i.event.x === 0.5)`);
    expect((await get<string[]>(controller, 'window.peerTest.state.raw')).slice(rawBefore)).toContain('input');
    expect(await get<boolean>(host, `window.peerTest.state.run.send('frame', { jpegBase64: 'AAAA', width: 2, height: 2 })`)).toBe(true);
    await until(controller, `window.peerTest.state.frames.some((f) => f.type === 'frame' && !f.fromPeer)`);
    expect(await get<string[]>(host, 'window.peerTest.state.stops')).toEqual([]);
    expect(await get<string[]>(controller, 'window.peerTest.state.stops')).toEqual([]);
  }, 60000);
});
