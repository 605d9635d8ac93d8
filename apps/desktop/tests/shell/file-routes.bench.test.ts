// Benchmark, under VELTO_BENCH=1 in the real shell: 20 MiB of "file_chunk" envelopes
// from one channel to the other through the files socket port (fragments sealed with the
// real "files" purpose of "/peer", relayed by the stand-in, opened and put together),
// against the same envelope texts as raw WebSocket text frames through the same stand-in;
// and what the real direct-file seal of a full block costs there.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startControlServer, type ControlServer } from '../standin/index.mjs';
import { launch, type Instance } from './instance';

const inTestEnv = process.env.VELTO_TEST_NET === '1' && !!process.env.DISPLAY;
const bench = process.env.VELTO_BENCH === '1';
// The stand-in's own ports of the page build: the web view's content policy lets
// WebSockets reach only those service origins (any other port is refused).
const PORTS = [47801, 47802, 47803, 47804];
const SIZE = 20 * 1024 * 1024;

const INSTALL = `
  const [origin, session, tokens, logins] = arguments;
  const lab = window.lab;
  const sides = {};
  const request = (role) => async (path, method = 'GET', body) => {
    const r = await fetch(origin + path, { method, headers: { authorization: 'Bearer ' + tokens[role], 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body) });
    return r.json();
  };
  const fileSocket = async (role) => {
    const answer = await request(role)('/v2/sessions/' + encodeURIComponent(session.id) + '/file-ticket', 'POST', {});
    const socket = new WebSocket(origin.replace(/^http/, 'ws') + '/v2/files');
    socket.addEventListener('open', () => socket.send(JSON.stringify({ type: 'authenticate', ticket: answer.ticket })), { once: true });
    return socket;
  };
  function start(role) {
    const side = sides[role] = { snapshot: null, run: null };
    const owner = {};
    const client = { mode: 'online', request: request(role), openChannel: async (id, context) => {
      const answer = await request(role)('/v2/signaling-ticket', 'POST', {});
      const relay = new lab.relay.SharedSessionRelay(origin, answer.ticket);
      return lab.secureChannel.SecureSessionChannel.create(relay.attach(id), { ...context, origin,
        recovery: { owner, current: () => session, deadline: () => performance.now() + 600000 } }, origin);
    } };
    side.runtime = new lab.sessionRuntime.SessionRuntime({ onStopped: () => {}, onChange: (s) => { side.snapshot = s; },
      tools: { chat: { start: (run) => { side.run = run; } } } });
    side.runtime.update({ client, loginId: logins[role], session, locallyAllowed: role === 'host',
      leaseDeadline: performance.now() + 600000, clipboardModes: { text: true, image: true, file: true } });
  }
  function envelopes() {
    const chunk = 'A'.repeat(87380) + '==';
    const out = [];
    for (let i = 0; i < ${SIZE} / 65536; i++) out.push(JSON.stringify({ type: 'data', sessionId: session.id, sequence: i + 1,
      payload: { type: 'file_chunk', transferId: '0123abcd-4567-4def-89ab-0123456789ab', offset: i * 65536, data: chunk } }));
    return out;
  }
  async function viaPort() {
    const texts = envelopes();
    let got = 0; let end = 0; let done;
    const finished = new Promise((r) => { done = r; });
    let broken = null;
    const port = (role, deliver) => new lab.fileWssTransport.FileWssTransport({ sessionId: session.id, authorized: () => true,
      open: () => fileSocket(role), codec: sides[role].run.channel().fileCodec, deliver, failed: (state) => { broken = role + ' files socket ' + state; } });
    const receiver = port('host', () => { if (++got === texts.length) { end = performance.now(); done(); } });
    const sender = port('controller', () => {});
    const states = await Promise.all([receiver.prepare(), sender.prepare()]);
    if (states.some((s) => s !== 'ready')) throw new Error('files sockets: ' + states.join(','));
    const t0 = performance.now();
    // At most four envelopes on their way, as acknowledgements would hold them (both ends
    // are in this page): the receiving port fails beyond 1 MiB of unprocessed text.
    let sent = 0;
    for (const text of texts) {
      while (sent - got >= 4 || !sender.send(text)) {
        if (broken) throw new Error(broken + ' after ' + got + ' messages');
        await new Promise((r) => setTimeout(r, 1));
      }
      sent++;
    }
    await Promise.race([finished, new Promise((_, fail) => { const look = () => (broken ? fail(new Error(broken + ' after ' + got + ' messages')) : setTimeout(look, 50)); look(); })]);
    sender.close(); receiver.close();
    return end - t0;
  }
  async function raw() {
    const texts = envelopes();
    const receiver = await fileSocket('host');
    const sender = await fileSocket('controller');
    let got = 0; let end = 0; let done; let ready = 0; let go;
    const finished = new Promise((r) => { done = r; });
    const paired = new Promise((r) => { go = r; });
    const watch = (socket, onText) => socket.addEventListener('message', (e) => {
      const m = JSON.parse(e.data);
      if (m.type === 'peer_ready') { if (++ready === 2) go(); return; }
      if (m.type === 'authenticated' || m.type === 'peer_waiting') return;
      onText();
    });
    watch(receiver, () => { if (++got === texts.length) { end = performance.now(); done(); } });
    watch(sender, () => {});
    await paired;
    const t0 = performance.now();
    for (const text of texts) {
      while (sender.bufferedAmount > 128 * 1024) await new Promise((r) => setTimeout(r, 1));
      sender.send(text);
    }
    await finished;
    sender.close(); receiver.close();
    return end - t0;
  }
  // The real "/peer" direct-file seal of a full block, one call after another and six at
  // a time (as the direct route keeps six blocks ahead): milliseconds per block.
  async function directSeals(count) {
    const seal = sides.controller.run.channel().secureCodec.directFile;
    const block = lab.fileDirectBlocks.directBlock(1, 0, '0123abcd-4567-4def-89ab-0123456789ab', new Uint8Array(131072).fill(7));
    const data = lab.fileDirectBlocks.directBytesBase64(block);
    let t0 = performance.now();
    for (let i = 0; i < count; i++) await seal.seal(data);
    const serial = (performance.now() - t0) / count;
    t0 = performance.now();
    for (let i = 0; i < count; i += 6) await Promise.all(Array.from({ length: Math.min(6, count - i) }, () => seal.seal(data)));
    const sixAtOnce = (performance.now() - t0) / count;
    return { serial, sixAtOnce };
  }
  window.wssBench = { sides, start, viaPort, raw, directSeals };
`;

describe.skipIf(!inTestEnv || !bench)('files socket benchmark in the shell (scripts/test-env --with=net,display,bus, VELTO_BENCH=1)', () => {
  let standin: ControlServer;
  let app: Instance;

  beforeAll(async () => {
    standin = await startControlServer({ ports: PORTS, pageOrigins: ['velto://localhost'], features: {}, iceServers: [] });
    app = await launch();
    await app.driver.newSession();
    await app.driver.windowByLabel('main');
    await app.driver.navigate('velto://localhost/lab.html');
    expect(await app.driver.until<boolean>('window.lab && window.lab.ready')).toBe(true);
    const model = standin.model;
    const host = model.guest({ deviceId: 'a7'.repeat(32), name: 'Host desk' });
    const controller = model.guest({ deviceId: 'c8'.repeat(32), name: 'Controller desk' });
    const made = model.makeSession({ host: model.logins.get(host.login.id)!, controller: model.logins.get(controller.login.id)!, mode: 'quick' });
    const session = { ...model.markReady(made.id), fileAllowed: true };
    await app.driver.inPage(INSTALL + `session.localAuthorityAt = performance.now();`, [
      standin.origins.primary,
      session,
      { host: host.token, controller: controller.token },
      { host: host.login.id, controller: controller.login.id },
    ]);
    await app.driver.inPage(`wssBench.start('host'); wssBench.start('controller');`);
    expect(
      await app.driver.until<boolean>(`['host', 'controller'].every((r) => wssBench.sides[r].snapshot && wssBench.sides[r].snapshot.phase === 'authenticated')`, 30000),
    ).toBe(true);
  }, 120000);
  afterAll(async () => {
    await app?.stop();
    await standin?.close();
  });

  it('benchmark: 20 MiB of "file_chunk" envelopes through the files socket port against raw WebSocket frames', async () => {
    // Each run starts in the page and is waited for there a step at a time, so no single
    // driver call has to last the whole run.
    const measure = async <T>(call: string): Promise<T> => {
      await app.driver.execute(`wssBench.out = null; ${call}.then((v) => { wssBench.out = { v }; }, (e) => { wssBench.out = { failure: String(e && e.message || e) }; }); return true;`);
      let out: { v?: T; failure?: string } | null = null;
      for (let step = 0; step < 10 && out === null; step++) out = await app.driver.until(`wssBench.out`, 25000);
      if (!out || out.failure !== undefined) throw new Error(`${call}: ${out?.failure ?? 'no answer'}`);
      return out.v as T;
    };
    const portMs = await measure<number>('wssBench.viaPort()');
    const rawMs = await measure<number>('wssBench.raw()');
    const seals = await measure<{ serial: number; sixAtOnce: number }>('wssBench.directSeals(128)');
    expect(portMs).toBeGreaterThan(0);
    expect(rawMs).toBeGreaterThan(0);
    process.stdout.write(
      [
        `ratio file_wss_route_vs_raw_websocket ${(portMs / rawMs).toFixed(3)}`,
        `figure file_wss_mb_s_webkit ${(SIZE / 1e6 / (portMs / 1000)).toFixed(2)} MB/s`,
        `figure file_raw_websocket_mb_s_webkit ${(SIZE / 1e6 / (rawMs / 1000)).toFixed(2)} MB/s`,
        `figure file_direct_seal_block_ms_webkit ${seals.serial.toFixed(2)} ms`,
        `figure file_direct_seal_block_six_at_once_ms_webkit ${seals.sixAtOnce.toFixed(2)} ms`,
        '',
      ].join('\n'),
    );
  }, 300000);
});
