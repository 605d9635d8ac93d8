// The end-to-end channel in the real shell: window "main" on the lab page runs a host and
// a controller channel of one session over the native peer commands and their "/peer"
// endpoint, each on its own signaling socket to the stand-in, which relays between the
// two logins. Both become active and carry envelopes in order; a dropped socket (1006)
// is resumed on a new one without a new handshake; a 1008 close revokes the handle.
// Under VELTO_BENCH=1 a benchmark times the channel against the bare peer calls.
import { translate } from '@velto/i18n';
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
  const { SecureSessionChannel, pageDoors } = window.lab.secureChannel;
  const sides = {};
  async function open(role, name = role, record = session) {
    const answer = await fetch(origin + '/v2/signaling-ticket', { method: 'POST', headers: { authorization: 'Bearer ' + tokens[role] } });
    const { ticket } = await answer.json();
    const relay = new SharedSessionRelay(origin, ticket);
    const raw = relay.attach(record.id);
    const side = sides[name] ?? (sides[name] = { owner: {}, texts: [], closes: [], data: () => side.texts.map((t) => JSON.parse(t)).filter((m) => m.type === 'data') });
    side.relay = relay;
    side.failure = undefined;
    const context = { session: record, role, authorized: () => true, origin,
      recovery: { owner: side.owner, current: () => record, deadline: () => performance.now() + 600000 } };
    // The page's own doors; the endpoint the channel gets is kept for the benchmark.
    const doors = pageDoors();
    const invoke = doors.invoke;
    doors.invoke = async (command, args) => {
      const answer = await invoke(command, args);
      if (command === 'peer_record_bridge') side.endpoint = answer;
      return answer;
    };
    side.opening = SecureSessionChannel.create(raw, context, origin, doors).then((channel) => {
      side.channel = channel;
      side.texts = [];
      channel.onmessage = (e) => { side.texts.push(e.data); side.wake?.(); };
      channel.addEventListener('close', (e) => side.closes.push({ code: e.code, reason: e.reason }));
      return channel;
    }, (e) => { side.failure = String((e && e.code) || e.message || e); });
  }
  const active = (name) => !!sides[name] && sides[name].texts.some((t) => JSON.parse(t).type === 'authenticated');
  const envelope = (n) => JSON.stringify({ sessionId: session.id, sequence: n, payload: { type: 'ping', nonce: n.toString(16).padStart(16, '0') } });
  window.peerTest = { session, sides, open, active, envelope };
`;

describe.skipIf(!inTestEnv)('the end-to-end channel in the web view (scripts/test-env --with=net,display,bus)', () => {
  let standin: ControlServer;
  let app: Instance;
  let hostLogin: string;
  let controllerLogin: string;
  let tokens: { host: string; controller: string };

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
    controllerLogin = controller.login.id;
    tokens = { host: host.token, controller: controller.token };
    const made = model.makeSession({ host: model.logins.get(host.login.id)!, controller: model.logins.get(controller.login.id)!, mode: 'quick' });
    const session = { ...model.markReady(made.id), peerTransportConnected: true };
    const origin = standin.origins.primary;
    await app.driver.inPage(INSTALL + `session.localAuthorityAt = performance.now();`, [origin, session, tokens]);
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
  // Per 64 KiB envelope: controller channel to delivery at the host, against the bare
  // steps of the same bytes: "seal" at the controller's endpoint, one WebSocket hop
  // through the stand-in (raw channels of a third session), "open" at the host's. The
  // channels are a pair of their own (a second session); the bare calls run on their
  // handles only after the channels' rounds, as they move the handles' counters on.
  it.runIf(process.env.VELTO_BENCH === '1')('benchmark: the sealed channel against bare peer calls', async () => {
    const model = standin.model;
    const pairOf = () => {
      const made = model.makeSession({ host: model.logins.get(hostLogin)!, controller: model.logins.get(controllerLogin)!, mode: 'quick' });
      return { ...model.markReady(made.id), peerTransportConnected: true };
    };
    const channels = pairOf();
    const hop = pairOf();
    const result = await app.driver.inPage<{ secure: number; bare: number; bytes: number }>(
      `const [origin, record, hopId, tokens] = arguments;
       record.localAuthorityAt = performance.now();
       const { sides, open, active } = peerTest;
       await Promise.all([open('host', 'benchHost', record), open('controller', 'benchController', record)]);
       while (!(active('benchHost') && active('benchController'))) await new Promise((r) => setTimeout(r, 10));
       const host = sides.benchHost, controller = sides.benchController;
       const N = 48;
       const blob = 'A'.repeat(65536);
       const text = (n) => JSON.stringify({ sessionId: record.id, sequence: n, payload: { type: 'clipboard_image', format: 'png', data: blob } });
       let seq = 0;
       async function secureRound() {
         const arrived = new Promise((r) => { host.wake = r; });
         controller.channel.send(text(++seq));
         await arrived;
         host.wake = null;
       }
       const rawOf = async (role) => {
         const answer = await fetch(origin + '/v2/signaling-ticket', { method: 'POST', headers: { authorization: 'Bearer ' + tokens[role] } });
         const relay = new window.lab.relay.SharedSessionRelay(origin, (await answer.json()).ticket);
         const raw = relay.attach(hopId);
         const inbox = [];
         raw.onmessage = (e) => { const m = JSON.parse(e.data); if (m.type === 'data') { inbox.push(m); raw.wake?.(); } };
         while (!relay.authenticated) await new Promise((r) => setTimeout(r, 10));
         return { raw, inbox, relay };
       };
       const hostRaw = await rawOf('host'), controllerRaw = await rawOf('controller');
       const call = (endpoint, body) => fetch(endpoint.url, { method: 'POST', cache: 'no-store', credentials: 'omit',
         headers: { 'content-type': 'application/json', authorization: 'Bearer ' + endpoint.token }, body: JSON.stringify(body) }).then((r) => r.json());
       let outer = 0;
       async function bareRound() {
         const records = await call(controller.endpoint, { action: 'seal', purposeName: 'relay', data: text(++seq) });
         let opened = null;
         for (const sealed of records) {
           const arrived = new Promise((r) => { hostRaw.raw.wake = r; });
           controllerRaw.raw.send(JSON.stringify({ sessionId: hopId, sequence: ++outer, payload: { type: 'secure_record', counter: sealed.counter, data: sealed.data } }));
           await arrived;
           const got = hostRaw.inbox.shift().payload;
           opened = (await call(host.endpoint, { action: 'open', purposeName: 'relay', record: { counter: got.counter, data: got.data } })).data;
         }
         if (typeof opened !== 'string' || opened.length < 65536) throw new Error('a bare round lost its bytes');
       }
       const time = async (round) => {
         for (let i = 0; i < 4; i += 1) await round();
         const t = performance.now();
         for (let i = 0; i < N; i += 1) await round();
         return (performance.now() - t) / N;
       };
       const secure = await time(secureRound);
       const bare = await time(bareRound);
       for (const side of [hostRaw, controllerRaw]) side.relay.socket.close(1000);
       host.channel.close();
       controller.channel.close();
       return { secure, bare, bytes: text(0).length };`,
      [standin.origins.primary, channels, hop.id, tokens],
      120000,
    );
    console.log(`ratio secure_channel_vs_bare_peer_calls_webkit ${(result.secure / result.bare).toFixed(3)}`);
    console.log(`figure secure_channel_mb_s_webkit ${(result.bytes / 1e6 / (result.secure / 1000)).toFixed(2)} MB/s`);
  });

  it('with the first-use policy on, the dialog opens and the other side\'s code approves; a refusal ends with "peer_verification_rejected"', async () => {
    const driver = app.driver;
    const model = standin.model;
    // Devices met for the first time: their keys are pinned nowhere yet.
    const pairOf = (tag: string) => {
      const host = model.guest({ deviceId: `b${tag}`.repeat(32), name: `Host ${tag}` });
      const controller = model.guest({ deviceId: `d${tag}`.repeat(32), name: `Controller ${tag}` });
      const made = model.makeSession({ host: model.logins.get(host.login.id)!, controller: model.logins.get(controller.login.id)!, mode: 'quick' });
      return { session: { ...model.markReady(made.id), peerTransportConnected: true }, tokens: { host: host.token, controller: controller.token } };
    };
    const texts = (key: string) => ({ en: translate('en-US', key), tr: translate('tr-TR', key) });
    const buttons = { confirm: texts('identity.peerVerifyConfirm'), reject: texts('identity.peerVerifyReject') };
    await driver.navigate('velto://localhost/lab.html?view=peer-security');
    expect(await driver.until<boolean>('window.lab && window.lab.ready')).toBe(true);
    await driver.inPage(`await window.__VELTO__.invoke('peer_set_verification_policy', { required: true });`);

    const first = pairOf('1');
    await driver.inPage(INSTALL + `session.localAuthorityAt = performance.now(); await Promise.all([open('host'), open('controller')]);`, [
      standin.origins.primary,
      first.session,
      first.tokens,
    ]);
    // Each dialog in turn: the code the other side shows, typed in, confirmed.
    const approveShown = `const [buttons] = arguments;
      const dialog = document.querySelector('[role="dialog"]');
      const shown = dialog.querySelector('.velto-peer-name').textContent;
      const pending = await window.__VELTO__.invoke('peer_pending', {});
      // The other side's handle of the same session: the code its user reads out.
      const mine = pending.find((p) => p.peerName === shown && !p.ready);
      const other = pending.find((p) => p.sessionId === mine.sessionId && p.handle !== mine.handle);
      const code = other.code ?? other.comparisonCode;
      const input = dialog.querySelector('input');
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, code.toLowerCase());
      input.dispatchEvent(new Event('input', { bubbles: true }));
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const label = buttons.confirm[document.documentElement.lang] ?? buttons.confirm.en;
      const button = [...dialog.querySelectorAll('button')].find((b) => b.textContent === label);
      if (!button || button.disabled) throw new Error('no enabled confirm button');
      button.click();
      return shown;`;
    expect(await driver.until<boolean>(`!!document.querySelector('[role="dialog"] .velto-peer-code')`, 20000)).toBe(true);
    // The dialog is modal: its backdrop covers the whole window.
    expect(await driver.execute(`return getComputedStyle(document.querySelector('.velto-backdrop')).position;`)).toBe('fixed');
    await driver.inPage(`await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));`);
    await driver.shot('peer-verify');
    // Whichever side's dialog shows first is confirmed; the other side may then ask too.
    const approved: string[] = [];
    const settled = `(peerTest.active('host') && peerTest.active('controller') && !document.querySelector('[role="dialog"]'))`;
    for (;;) {
      approved.push(await driver.inPage<string>(approveShown, [buttons]));
      const next = await driver.until<string>(
        `${settled} ? 'active' : (() => { const d = document.querySelector('[role="dialog"] .velto-peer-name'); return d && d.textContent !== ${JSON.stringify(approved.at(-1))} ? 'dialog' : ''; })()`,
        20000,
      );
      expect(next).not.toBeNull();
      if (next === 'active' || approved.length === 2) break;
    }
    expect(await driver.until<boolean>(settled, 20000)).toBe(true);
    expect(['Host 1', 'Controller 1']).toEqual(expect.arrayContaining(approved));
    const ready = await driver.inPage<boolean[]>(
      `const list = await window.__VELTO__.invoke('peer_pending', {});
       return list.filter((p) => p.sessionId === peerTest.session.id).map((p) => p.ready);`,
    );
    expect(ready).toEqual([true, true]);

    // The second pair: the host's user refuses.
    const second = pairOf('2');
    await driver.inPage(
      `const [origin, record, tokens] = arguments;
       const previous = window.peerTest;
       ${INSTALL.replace('const [origin, session, tokens] = arguments;', 'const session = record;')}
       record.localAuthorityAt = performance.now();
       await Promise.all([open('host'), open('controller')]);`,
      [standin.origins.primary, second.session, second.tokens],
    );
    expect(await driver.until<boolean>(`!!document.querySelector('[role="dialog"] .velto-peer-code')`, 20000)).toBe(true);
    const closes = await driver.inPage<{ code: number; reason: string }[]>(
      `const [buttons] = arguments;
       const dialog = document.querySelector('[role="dialog"]');
       const label = buttons.reject[document.documentElement.lang] ?? buttons.reject.en;
       [...dialog.querySelectorAll('button')].find((b) => b.textContent === label).click();
       const { sides } = peerTest;
       const end = Date.now() + 20000;
       while (sides.host.closes.length + sides.controller.closes.length === 0 && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
       return [...sides.host.closes, ...sides.controller.closes];`,
      [buttons],
    );
    expect(closes[0]).toMatchObject({ reason: 'peer_verification_rejected' });
    await driver.inPage(
      `for (const side of Object.values(peerTest.sides)) side.channel?.close();
       await window.__VELTO__.invoke('peer_set_verification_policy', { required: false });`,
    );
  });
});
