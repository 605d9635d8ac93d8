// The peer transport in the real shell, whose web view has no WebRTC: window "main" on
// the lab page runs a host and a controller session runtime of one session against the
// stand-in, which announces `peerTransport` 1. Both stay on the relay ("wss") without
// sending a single "rtc_signal", the session keeps working (pings answered, input
// delivered), and the shell logs no error.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startControlServer, type ControlServer } from '../standin/index.mjs';
import { launch, type Instance } from './instance';

const inTestEnv = process.env.VELTO_TEST_NET === '1' && !!process.env.DISPLAY;
const PORTS = [47801, 47802, 47803, 47804];

// Installed once as window.peerWss: `start(role)` runs that side's runtime on its own
// signaling socket; every text a side's channel sends raw is recorded by type.
const INSTALL = `
  const [origin, session, tokens, logins] = arguments;
  const lab = window.lab;
  const sides = {};
  const typeOf = (text) => { try { return JSON.parse(text).payload.type; } catch { return null; } };
  function start(role) {
    const side = sides[role] = { raw: [], inputs: [], stops: [], snapshot: null };
    const owner = {};
    const client = {
      mode: 'online',
      request: async (path, method = 'GET', body) => {
        const r = await fetch(origin + path, { method, headers: { authorization: 'Bearer ' + tokens[role], 'content-type': 'application/json' },
          body: body === undefined ? undefined : JSON.stringify(body) });
        return r.json();
      },
      openChannel: async (id, context) => {
        const answer = await fetch(origin + '/v2/signaling-ticket', { method: 'POST', headers: { authorization: 'Bearer ' + tokens[role] } });
        const relay = new lab.relay.SharedSessionRelay(origin, (await answer.json()).ticket);
        const channel = await lab.secureChannel.SecureSessionChannel.create(relay.attach(id), { ...context, origin,
          recovery: { owner, current: () => session, deadline: () => performance.now() + 600000 } }, origin);
        const send = channel.send.bind(channel);
        channel.send = (text) => { side.raw.push(typeOf(text)); send(text); };
        return channel;
      },
    };
    const tools = {
      transport: lab.peerTransportTool.peerTransportTool(),
      input: { types: ['input'], message: (run, payload) => side.inputs.push(payload.event) },
    };
    side.runtime = new lab.sessionRuntime.SessionRuntime({
      onStopped: (id, reason) => side.stops.push(reason),
      onChange: (snapshot) => { side.snapshot = snapshot; },
      tools,
    });
    side.runtime.update({ client, loginId: logins[role], session, locallyAllowed: role === 'host',
      leaseDeadline: performance.now() + 600000, clipboardModes: { text: true, image: true, file: true } });
  }
  window.peerWss = { sides, start };
`;

describe.skipIf(!inTestEnv)('the peer transport without WebRTC in the shell (scripts/test-env --with=net,display,bus)', () => {
  let standin: ControlServer;
  let app: Instance;

  beforeAll(async () => {
    standin = await startControlServer({ ports: PORTS, pageOrigins: ['velto://localhost'], features: { peerTransport: 1 }, iceServers: [] });
    app = await launch();
    await app.driver.newSession();
    await app.driver.windowByLabel('main');
    await app.driver.navigate('velto://localhost/lab.html');
    expect(await app.driver.until<boolean>('window.lab && window.lab.ready')).toBe(true);
    const model = standin.model;
    const host = model.guest({ deviceId: 'a3'.repeat(32), name: 'Host desk' });
    const controller = model.guest({ deviceId: 'c4'.repeat(32), name: 'Controller desk' });
    const made = model.makeSession({ host: model.logins.get(host.login.id)!, controller: model.logins.get(controller.login.id)!, mode: 'quick' });
    const session = { ...model.markReady(made.id), peerTransportConnected: true };
    await app.driver.inPage(INSTALL + `session.localAuthorityAt = performance.now();`, [
      standin.origins.primary,
      session,
      { host: host.token, controller: controller.token },
      { host: host.login.id, controller: controller.login.id },
    ]);
  });
  afterAll(async () => {
    await app?.stop();
    await standin?.close();
  });

  it('a session announcing the peer transport stays on "wss", keeps working and logs no error', async () => {
    const driver = app.driver;
    expect(await driver.execute(`return typeof RTCPeerConnection;`)).toBe('undefined');
    await driver.inPage(`peerWss.start('host'); peerWss.start('controller');`);
    expect(
      await driver.until<boolean>(
        `['host', 'controller'].every((r) => peerWss.sides[r].snapshot && peerWss.sides[r].snapshot.phase === 'authenticated')`,
        30000,
      ),
    ).toBe(true);
    // A ping answered over the relay, and input delivered.
    expect(await driver.until<boolean>(`peerWss.sides.controller.raw.includes('ping') && peerWss.sides.host.raw.includes('pong')`, 20000)).toBe(true);
    expect(await driver.execute(`return peerWss.sides.controller.runtime.sendInput({ type: 'mouse_move', x: 0.5, y: 0.5 });`)).toBe(true);
    expect(await driver.until<boolean>(`peerWss.sides.host.inputs.some((e) => e.x === 0.5)`, 20000)).toBe(true);
    const seen = await driver.execute<{ transports: unknown[]; raw: string[]; stops: string[] }>(
      `const s = peerWss.sides;
       return { transports: [s.host.snapshot.transport, s.controller.snapshot.transport],
                raw: [...s.host.raw, ...s.controller.raw], stops: [...s.host.stops, ...s.controller.stops] };`,
    );
    expect(seen.transports).toEqual([
      { path: 'wss', rtt: null },
      { path: 'wss', rtt: null },
    ]);
    expect(seen.raw).not.toContain('rtc_signal');
    expect(seen.stops).toEqual([]);
    await driver.inPage(
      `const p = document.createElement('p');
       p.setAttribute('role', 'status');
       p.textContent = 'host: ' + peerWss.sides.host.snapshot.transport.path + ' · controller: ' + peerWss.sides.controller.snapshot.transport.path;
       document.body.prepend(p);`,
    );
    await driver.shot('peer-wss');
    const errors = app
      .output()
      .split('\n')
      .filter((line) => /"level":"(error|critical)"/i.test(line));
    expect(errors).toEqual([]);
  });
});
