// The peer transport between two Chromium browsers, each with its own profile, each one
// device (peerTransportPair.ts): the controller negotiates four sealed lanes over the
// relay; the route becomes "direct" with a round-trip time; frames, input and pings take
// their lanes while the relay only carries "rtc_signal" and the relay-only types; a data
// channel that closes falls back to the relay, the session goes on and the controller
// asks for its profile again.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { shot } from './harness';
import { direct, get, peerPair, RELAY_ONLY, until, type PeerPair } from './peerTransportPair';

const inPrivateNetwork = process.env.VELTO_TEST_NET === '1';

describe.skipIf(!inPrivateNetwork)('the peer transport between two Chromium browsers (scripts/test-env --with=net)', () => {
  let pair: PeerPair;
  let host: Page;
  let controller: Page;

  beforeAll(async () => {
    pair = await peerPair();
    ({ host, controller } = pair);
  }, 120000);
  afterAll(async () => {
    await pair?.close();
  });

  it('reaches the direct route with a round-trip time; frames, input and pings take their lanes; the relay carries only signals and relay-only types', async () => {
    await direct(pair);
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
    // The four lanes, and beside them the channel of the direct file peer the transport starts with itself.
    expect(labels.filter((l) => l !== 'velto.direct-file.v1')).toEqual(['velto.control.v1', 'velto.frame.v1', 'velto.file.v1', 'velto.audio.v1']);
    expect(labels).toContain('velto.direct-file.v1');
    await shot(controller, 'peer-direct-status');
    await shot(host, 'peer-direct-status');
  }, 90000);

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
