// The file routes in the real shell, whose web view has no WebRTC: window "main" on the
// lab page runs a host and a controller session runtime of one session against the
// stand-in, which announces `peerTransport` and `fileRouting`. The direct peers cannot
// start there, so the search lands on the server's files socket ("wss"), whose records
// the real "/peer" endpoint seals with the "files" purpose; a 20 MiB file travels it
// whole. The real direct-file sealing round-trips blocks through the page's frame packer.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startControlServer, type ControlServer } from '../standin/index.mjs';
import { launch, type Instance } from './instance';

const inTestEnv = process.env.VELTO_TEST_NET === '1' && !!process.env.DISPLAY;
// The stand-in's own ports of the page build: the web view's content policy lets
// WebSockets reach only those service origins (any other port is refused).
const PORTS = [47801, 47802, 47803, 47804];
const MIB = 1024 * 1024;

// Installed once as window.fileWss: `start(role)` runs that side's runtime with a files
// tool that answers offers, acknowledges chunks and checks the SHA-256; `send(size)`
// offers and sends a generated file from the controller.
const INSTALL = `
  const [origin, session, tokens, logins] = arguments;
  const lab = window.lab;
  const sides = {};
  const b64 = (bytes) => { let raw = ''; for (let i = 0; i < bytes.length; i += 0x8000) raw += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000)); return btoa(raw); };
  const unb64 = (text) => { const raw = atob(text); const out = new Uint8Array(raw.length); for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i); return out; };
  const hex = (buffer) => Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, '0')).join('');
  const api = (role) => async (path, method = 'GET', body) => {
    const r = await fetch(origin + path, { method, headers: { authorization: 'Bearer ' + tokens[role], 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body) });
    return r.json();
  };
  function start(role) {
    const side = sides[role] = { stops: [], snapshot: null, run: null, transport: null, acks: 0, accepted: false, received: null, result: null, waiters: [], statuses: [] };
    const owner = {};
    const request = api(role);
    const client = {
      mode: 'online',
      request,
      openChannel: async (id, context) => {
        const answer = await request('/v2/signaling-ticket', 'POST', {});
        const relay = new lab.relay.SharedSessionRelay(origin, answer.ticket);
        return lab.secureChannel.SecureSessionChannel.create(relay.attach(id), { ...context, origin,
          recovery: { owner, current: () => session, deadline: () => performance.now() + 600000 } }, origin);
      },
      openFileChannel: async (id) => {
        const answer = await request('/v2/sessions/' + encodeURIComponent(id) + '/file-ticket', 'POST', {});
        const socket = new WebSocket(origin.replace(/^http/, 'ws') + '/v2/files');
        socket.addEventListener('open', () => socket.send(JSON.stringify({ type: 'authenticate', ticket: answer.ticket })), { once: true });
        return socket;
      },
    };
    const notify = () => { for (const wake of side.waiters.splice(0)) wake(); };
    let incoming = null;
    const files = { types: ['file_offer', 'file_accept', 'file_chunk', 'file_ack', 'file_complete', 'file_result', 'file_cancel'], message: (run, p) => {
      if (p.type === 'file_offer') { incoming = { id: p.transferId, parts: [], got: 0 }; run.send('file_accept', { transferId: p.transferId }); }
      else if (p.type === 'file_accept') side.accepted = true;
      else if (p.type === 'file_chunk' && incoming) { const bytes = unb64(p.data); incoming.parts.push(bytes); incoming.got += bytes.length; run.send('file_ack', { transferId: p.transferId, offset: p.offset + bytes.length }); }
      else if (p.type === 'file_ack') side.acks++;
      else if (p.type === 'file_complete' && incoming) {
        const all = new Uint8Array(incoming.got); let at = 0; for (const part of incoming.parts) { all.set(part, at); at += part.length; }
        const id = p.transferId;
        crypto.subtle.digest('SHA-256', all).then((d) => {
          const sha256 = hex(d);
          side.received = { size: all.length, sha256, route: side.transport.fileRouteFor(id) };
          if (sha256 === p.sha256) run.send('file_result', { transferId: id, success: true, verified: true }); else run.send('file_cancel', { transferId: id });
        });
      } else if (p.type === 'file_result' || p.type === 'file_cancel') side.result = p.type;
      notify();
    } };
    const tools = {
      transport: lab.peerTransportTool.peerTransportTool({ created: (t) => { side.transport = t; } }),
      files,
      chat: { start: (run) => { side.run = run; } },
    };
    side.next = () => new Promise((resolve) => side.waiters.push(resolve));
    side.runtime = new lab.sessionRuntime.SessionRuntime({
      onStopped: (id, reason) => side.stops.push(reason),
      onChange: (snapshot) => { side.snapshot = snapshot; side.statuses.push(snapshot.transport); },
      tools,
    });
    side.runtime.update({ client, loginId: logins[role], session, locallyAllowed: role === 'host',
      leaseDeadline: performance.now() + 600000, clipboardModes: { text: true, image: true, file: true } });
  }
  async function send(size) {
    const side = sides.controller;
    const run = side.run;
    const t = side.transport;
    const data = new Uint8Array(size);
    let x = 0x9e3779b9;
    for (let i = 0; i < size; i += 4) { x ^= x << 13; x ^= x >>> 17; x ^= x << 5; data[i] = x; data[i + 1] = x >>> 8; data[i + 2] = x >>> 16; data[i + 3] = x >>> 24; }
    const sha256 = hex(await crypto.subtle.digest('SHA-256', data));
    if (!(await t.prepareFiles())) throw new Error('no file route: ' + t.fileFailure());
    const id = crypto.randomUUID();
    if (!run.send('file_offer', { transferId: id, name: 'shell.bin', size })) throw new Error('offer refused');
    while (!side.accepted) await side.next();
    const route = t.fileRouteFor(id);
    let offset = 0;
    let sent = 0;
    while (offset < size) {
      while (sent - side.acks >= 1) await side.next();
      const length = Math.min(65536, size - offset);
      if (!run.send('file_chunk', { transferId: id, offset, data: b64(data.subarray(offset, offset + length)) })) throw new Error('chunk refused at ' + offset);
      offset += length;
      sent++;
    }
    while (side.acks < sent) await side.next();
    run.send('file_complete', { transferId: id, sha256 });
    while (!side.result) await side.next();
    return { sha256, route, result: side.result };
  }
  // Real direct-file sealing on one side, the frame packer, and opening on the other.
  async function directRoundTrip(sizes) {
    const blocks = lab.fileDirectBlocks;
    const seal = sides.host.run.channel().secureCodec.directFile;
    const open = sides.controller.run.channel().secureCodec.directFile;
    const out = [];
    for (const size of sizes) {
      const bytes = new Uint8Array(size);
      for (let i = 0; i < size; i++) bytes[i] = (i * 7 + size) & 0xff;
      const block = blocks.directBlock(5, 131072, '0123abcd-4567-4def-89ab-0123456789ab', bytes);
      const frame = blocks.packDirectFrame(await seal.seal(blocks.directBytesBase64(block)));
      const records = blocks.unpackDirectFrame(frame);
      const back = blocks.readDirectBlock(blocks.directBase64Bytes(await open.open(records)));
      out.push({ size, frame: frame.length, records: records.length, same: !!back && back.sequence === 5 && back.offset === 131072 && blocks.directBytesBase64(back.bytes) === blocks.directBytesBase64(bytes) });
    }
    return out;
  }
  window.fileWss = { sides, start, send, directRoundTrip };
`;

describe.skipIf(!inTestEnv)('file routes in the shell (scripts/test-env --with=net,display,bus)', () => {
  let standin: ControlServer;
  let app: Instance;

  beforeAll(async () => {
    standin = await startControlServer({ ports: PORTS, pageOrigins: ['velto://localhost'], features: { peerTransport: 1, fileRouting: 1 }, iceServers: [] });
    app = await launch();
    await app.driver.newSession();
    await app.driver.windowByLabel('main');
    await app.driver.navigate('velto://localhost/lab.html');
    expect(await app.driver.until<boolean>('window.lab && window.lab.ready')).toBe(true);
    const model = standin.model;
    const host = model.guest({ deviceId: 'a5'.repeat(32), name: 'Host desk' });
    const controller = model.guest({ deviceId: 'c6'.repeat(32), name: 'Controller desk' });
    const made = model.makeSession({ host: model.logins.get(host.login.id)!, controller: model.logins.get(controller.login.id)!, mode: 'quick' });
    const session = { ...model.markReady(made.id), peerTransportConnected: true, fileAllowed: true };
    await app.driver.inPage(INSTALL + `session.localAuthorityAt = performance.now();`, [
      standin.origins.primary,
      session,
      { host: host.token, controller: controller.token },
      { host: host.login.id, controller: controller.login.id },
    ]);
    await app.driver.inPage(`fileWss.start('host'); fileWss.start('controller');`);
    expect(
      await app.driver.until<boolean>(
        `['host', 'controller'].every((r) => fileWss.sides[r].snapshot && fileWss.sides[r].snapshot.phase === 'authenticated' && fileWss.sides[r].transport)`,
        30000,
      ),
    ).toBe(true);
  }, 120000);
  afterAll(async () => {
    await app?.stop();
    await standin?.close();
  });

  it('"wss" with the real "files" sealing carries a 20 MiB file between the two channels intact', async () => {
    const driver = app.driver;
    // Started in the page and waited for there, a step at a time, so a slow machine meets
    // no limit of the driver's single calls.
    await driver.execute(`fileWss.sent = null; fileWss.send(${20 * MIB}).then((v) => { fileWss.sent = v; }, (e) => { fileWss.sent = { failure: String(e && e.message || e) }; }); return true;`);
    let sent: { sha256: string; route: string; result: string; failure?: string } | null = null;
    for (let step = 0; step < 10 && sent === null; step++) sent = await driver.until(`fileWss.sent`, 25000);
    expect(sent?.failure).toBeUndefined();
    expect(sent!.route).toBe('wss');
    expect(await driver.until<boolean>(`fileWss.sides.host.received !== null`, 25000)).toBe(true);
    const received = await driver.execute<{ size: number; sha256: string; route: string }>(`return fileWss.sides.host.received;`);
    expect(received).toEqual({ size: 20 * MIB, sha256: sent!.sha256, route: 'wss' });
    expect(sent!.result).toBe('file_result');
    await driver.inPage(
      `const p = document.createElement('p');
       p.setAttribute('role', 'status');
       p.textContent = 'file route: ' + fileWss.sides.controller.snapshot.transport.filePath + ' · ' + fileWss.sides.host.received.size + ' bytes verified';
       document.body.prepend(p);`,
    );
    await driver.shot('file-routes');
  }, 300000);

  it('real direct-file sealing round-trips blocks of 1, 65536 and 131072 bytes through the frame packer', async () => {
    const out = await app.driver.execute<{ size: number; frame: number; records: number; same: boolean }[]>(
      `return fileWss.directRoundTrip([1, 65536, 131072]);`,
    );
    expect(out.map((o) => [o.size, o.same])).toEqual([
      [1, true],
      [65536, true],
      [131072, true],
    ]);
    for (const o of out) expect(o.frame).toBeLessThanOrEqual(131249);
    expect(out[2]!.records).toBe(3);
  });
});
