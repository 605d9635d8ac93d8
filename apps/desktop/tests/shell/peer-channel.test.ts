// The end-to-end channel in the real shell: window "main" on the lab page runs a host and
// a controller channel of one session over the native peer commands and their "/peer"
// endpoint, each on its own signaling socket to the stand-in, which relays between the
// two logins. Both become active and carry envelopes in order; a dropped socket (1006)
// is resumed on a new one without a new handshake; a 1008 close revokes the handle.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startControlServer, type ControlServer } from '../standin/index.mjs';
import { launch, type Instance } from './instance';

const inTestEnv = process.env.VELTO_TEST_NET === '1' && !!process.env.DISPLAY;
const PORTS = [47801, 47802, 47803, 47804];

// Page helpers, installed once as window.peerTest: `open(role)` opens a signaling socket
// with that side's token and the sealed channel of the session on it; what each side's
// channel delivers and how it closed are kept on the side.
const INSTALL = `
  const [origin, session, tokens] = arguments;
  const { SharedSessionRelay } = window.lab.relay;
  const { SecureSessionChannel } = window.lab.secureChannel;
  const sides = {};
  async function open(role) {
    const answer = await fetch(origin + '/v2/signaling-ticket', { method: 'POST', headers: { authorization: 'Bearer ' + tokens[role] } });
    const { ticket } = await answer.json();
    const relay = new SharedSessionRelay(origin, ticket);
    const raw = relay.attach(session.id);
    const side = sides[role] ?? (sides[role] = { owner: {}, texts: [], closes: [], data: () => side.texts.map((t) => JSON.parse(t)).filter((m) => m.type === 'data') });
    side.relay = relay;
    side.failure = undefined;
    const context = { session, role, authorized: () => true, origin,
      recovery: { owner: side.owner, current: () => session, deadline: () => performance.now() + 600000 } };
    side.opening = SecureSessionChannel.create(raw, context, origin).then((channel) => {
      side.channel = channel;
      side.texts = [];
      channel.onmessage = (e) => side.texts.push(e.data);
      channel.addEventListener('close', (e) => side.closes.push({ code: e.code, reason: e.reason }));
      return channel;
    }, (e) => { side.failure = String((e && e.code) || e.message || e); });
  }
  const active = (role) => !!sides[role] && sides[role].texts.some((t) => JSON.parse(t).type === 'authenticated');
  const envelope = (n) => JSON.stringify({ sessionId: session.id, sequence: n, payload: { type: 'ping', nonce: n.toString(16).padStart(16, '0') } });
  window.peerTest = { session, sides, open, active, envelope };
`;

describe.skipIf(!inTestEnv)('the end-to-end channel in the web view (scripts/test-env --with=net,display,bus)', () => {
  let standin: ControlServer;
  let app: Instance;
  let hostLogin: string;

  beforeAll(async () => {
    standin = await startControlServer({ ports: PORTS, pageOrigins: ['velto://localhost'] });
    app = await launch();
    await app.driver.newSession();
    await app.driver.windowByLabel('main');
    await app.driver.navigate('velto://localhost/lab.html');
    expect(await app.driver.until<boolean>('window.lab && window.lab.ready')).toBe(true);

    const model = standin.model;
    const host = model.guest({ deviceId: 'a1'.repeat(32), name: 'Host desk' });
    const controller = model.guest({ deviceId: 'c2'.repeat(32), name: 'Controller desk' });
    hostLogin = host.login.id;
    const made = model.makeSession({ host: model.logins.get(host.login.id)!, controller: model.logins.get(controller.login.id)!, mode: 'quick' });
    const session = { ...model.markReady(made.id), peerTransportConnected: true };
    const origin = standin.origins.primary;
    await app.driver.inPage(INSTALL + `session.localAuthorityAt = performance.now();`, [origin, session, { host: host.token, controller: controller.token }]);
  });
  afterAll(async () => {
    await app?.stop();
    await standin?.close();
  });

  it('both sides become active and 100 envelopes arrive in order', async () => {
    const driver = app.driver;
    await driver.inPage(`await Promise.all([peerTest.open('host'), peerTest.open('controller')]);`);
    expect(await driver.until<boolean>(`peerTest.active('host') && peerTest.active('controller')`, 30000)).toBe(true);
    const sequences = await driver.inPage<number[]>(
      `const { sides, envelope } = peerTest;
       for (let n = 1; n <= 100; n += 1) sides.controller.channel.send(envelope(n));
       const end = Date.now() + 20000;
       while (sides.host.data().length < 100 && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
       return sides.host.data().map((m) => m.sequence);`,
    );
    expect(sequences).toEqual(Array.from({ length: 100 }, (_, i) => i + 1));
    const pending = await driver.inPage<{ ready: boolean }[]>(`return await window.__VELTO__.invoke('peer_pending', {});`);
    expect(pending.filter((p) => !p.ready)).toEqual([]);
  });
  it('a dropped socket (1006) suspends the host; a new socket resumes it without a new handshake', async () => {
    const driver = app.driver;
    const before = standin.log.frames().length;
    const [socket] = standin.sockets.list({ kind: 'signaling', loginId: hostLogin, open: true });
    socket!.terminate();
    expect(await driver.until<boolean>(`peerTest.sides.host.closes.length === 1`)).toBe(true);
    expect(await driver.execute(`return peerTest.sides.host.closes[0];`)).toMatchObject({ code: 1006 });
    const handles = await driver.inPage<number>(`return (await window.__VELTO__.invoke('peer_pending', {})).length;`);
    expect(handles).toBe(2);

    // The runtime's grant after the drop lets the new channel take the suspended handle.
    await driver.inPage(`peerTest.session.localAuthorityAt = performance.now(); await peerTest.open('host');`);
    expect(await driver.until<boolean>(`peerTest.active('host')`, 20000)).toBe(true);
    const fresh = standin.sockets.list({ kind: 'signaling', loginId: hostLogin, open: true });
    expect(fresh).toHaveLength(1);
    const got = await driver.inPage<{ host: number[]; controller: number[]; pending: number }>(
      `const { sides, envelope, session } = peerTest;
       sides.controller.channel.send(envelope(101));
       sides.host.channel.send(JSON.stringify({ sessionId: session.id, sequence: 1,
         payload: { type: 'pong', nonce: '0000000000000001' } }));
       const end = Date.now() + 20000;
       while ((sides.host.data().length < 1 || sides.controller.data().length < 1) && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
       return { host: sides.host.data().map((m) => m.sequence), controller: sides.controller.data().map((m) => m.sequence),
                pending: (await window.__VELTO__.invoke('peer_pending', {})).length };`,
    );
    expect(got).toEqual({ host: [101], controller: [1], pending: 2 });
    // Since the drop neither side sent a handshake message: the sealed records go on.
    const sent = standin.log.frames().slice(before).filter((f) => f.direction === 'in' && !!f.text);
    const payloads = sent.map((f) => (JSON.parse(f.text!) as { payload?: { type?: string } }).payload?.type).filter(Boolean);
    expect(payloads).toContain('secure_record');
    expect(payloads).not.toContain('secure_handshake');
    expect(sent.some((f) => f.socketId === fresh[0]!.id)).toBe(true);
  });

  it('a 1008 "session_revoked" close revokes the host\'s handle: gone from peer_pending, never resumed', async () => {
    const driver = app.driver;
    const [socket] = standin.sockets.list({ kind: 'signaling', loginId: hostLogin, open: true });
    socket!.close(1008, 'session_revoked');
    expect(await driver.until<boolean>(`peerTest.sides.host.closes.length === 2`)).toBe(true);
    expect(await driver.execute(`return peerTest.sides.host.closes[1];`)).toEqual({ code: 1008, reason: 'session_revoked' });
    const pending = await driver.inPage<number>(
      `const end = Date.now() + 10000;
       let list = await window.__VELTO__.invoke('peer_pending', {});
       while (list.length > 1 && Date.now() < end) { await new Promise((r) => setTimeout(r, 20)); list = await window.__VELTO__.invoke('peer_pending', {}); }
       return list.length;`,
    );
    expect(pending).toBe(1);
    await driver.inPage(`peerTest.session.localAuthorityAt = performance.now(); await peerTest.open('host'); await peerTest.sides.host.opening;`);
    expect(await driver.execute(`return peerTest.sides.host.failure;`)).toBe('peer_session_unavailable');
  });
});
