// @vitest-environment node
// The fake "/lan" endpoint refuses as the native one does: origin, token, Host and the
// preflight; bodies are read strictly; a poll carries at most 16 events; the faults a
// test sets show on the next request. A controller's own connection is shaped as the
// native side keeps it: a record of its own among the primary's peers.
import { connect } from 'node:net';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { FakeShell } from '../../../src/lib/fakeShell';
import { NativeTable } from '../../support/nativeTable';
import type { FakeLanBridge, LanSnapshot } from '../../support/fakeLan';

const ORIGIN = 'velto://localhost';

interface Raw {
  status: number;
  headers: Record<string, string>;
  body: string;
}

// One request written byte for byte, so nothing normalises what the endpoint sees.
function raw(port: number, text: string): Promise<Raw> {
  return new Promise((resolve, reject) => {
    const socket = connect(port, '127.0.0.1', () => socket.write(text));
    const chunks: Buffer[] = [];
    socket.on('data', (c) => chunks.push(c));
    socket.on('error', reject);
    socket.on('close', () => {
      const all = Buffer.concat(chunks).toString('utf8');
      const [head = '', ...rest] = all.split('\r\n\r\n');
      const [statusLine = '', ...lines] = head.split('\r\n');
      const headers: Record<string, string> = {};
      for (const l of lines) {
        const i = l.indexOf(':');
        headers[l.slice(0, i).toLowerCase()] = l.slice(i + 1).trim();
      }
      let body = rest.join('\r\n\r\n');
      if (headers['transfer-encoding'] === 'chunked') body = body.replace(/^[0-9a-f]+\r\n/, '').replace(/\r\n0\r\n\r\n$/, '');
      resolve({ status: Number(statusLine.split(' ')[1]), headers, body });
    });
  });
}

async function attached(): Promise<{ table: NativeTable; bridge: FakeLanBridge; attach: { connectionId: string; events: { wire: string }[] } }> {
  const table = new NativeTable();
  const session = await table.lan.openSession('host', { phase: 'active' });
  const attach = (await table.invoke('lan_attach_channel', { sessionId: session.id }, 'main')) as {
    connectionId: string;
    events: { wire: string }[];
    bridge: { url: string; token: string };
  };
  expect(attach.bridge.token).toMatch(/^[0-9a-f]{64}$/);
  expect(attach.bridge.url).toMatch(/^http:\/\/127\.0\.0\.1:\d+\/lan$/);
  return { table, bridge: table.lan.bridge!, attach };
}

function post(bridge: FakeLanBridge, body: string, o: { origin?: string; token?: string; host?: string; path?: string; type?: string } = {}): Promise<Raw> {
  const length = Buffer.byteLength(body);
  return raw(
    bridge.port,
    `POST ${o.path ?? '/lan'} HTTP/1.1\r\nHost: ${o.host ?? `127.0.0.1:${bridge.port}`}\r\nOrigin: ${o.origin ?? ORIGIN}\r\n` +
      `Authorization: Bearer ${o.token ?? bridge.token}\r\nContent-Type: ${o.type ?? 'application/json'}\r\n` +
      `Content-Length: ${length}\r\nConnection: close\r\n\r\n${body}`,
  );
}

let open: FakeLanBridge | null = null;
afterEach(() => {
  open?.close();
  open = null;
});

describe('fake /lan endpoint', () => {
  it('gates origin, token, Host, path and preflight', async () => {
    const { bridge, attach } = await attached();
    open = bridge;
    expect(JSON.parse(attach.events[0]!.wire)).toEqual({
      features: { chat: 1, endToEnd: 1, inputRecovery: 1, printing: 1, wallpaper: true },
      type: 'authenticated',
    });
    const poll = '{"action":"poll"}';
    const wrongOrigin = await post(bridge, poll, { origin: 'http://evil.example' });
    expect([wrongOrigin.status, wrongOrigin.body]).toEqual([403, '{"error":"lan_permission_denied"}']);
    expect(wrongOrigin.headers['access-control-allow-origin']).toBeUndefined();
    const wrongToken = await post(bridge, poll, { token: 'a'.repeat(64) });
    expect([wrongToken.status, wrongToken.body]).toEqual([403, '{"error":"lan_permission_denied"}']);
    expect(wrongToken.headers['access-control-allow-origin']).toBe(ORIGIN);
    for (const host of ['localhost:' + bridge.port, '127.0.0.1', '127.0.0.1:1']) {
      const r = await post(bridge, poll, { host });
      expect([r.status, r.body], host).toEqual([400, '{"error":"lan_message_invalid"}']);
    }
    expect((await post(bridge, poll, { path: '/lan?' })).status).toBe(400);
    expect((await post(bridge, poll, { type: 'text/plain' })).status).toBe(403);
    const preflight = await raw(
      bridge.port,
      `OPTIONS /lan HTTP/1.1\r\nHost: 127.0.0.1:${bridge.port}\r\nOrigin: ${ORIGIN}\r\nAccess-Control-Request-Method: POST\r\n` +
        'Access-Control-Request-Headers: authorization, content-type\r\nAccess-Control-Request-Private-Network: true\r\nConnection: close\r\n\r\n',
    );
    expect([preflight.status, preflight.body]).toEqual([204, '']);
    expect(preflight.headers['access-control-allow-private-network']).toBeUndefined();
    const put = await raw(
      bridge.port,
      `OPTIONS /lan HTTP/1.1\r\nHost: 127.0.0.1:${bridge.port}\r\nOrigin: ${ORIGIN}\r\nAccess-Control-Request-Method: PUT\r\nConnection: close\r\n\r\n`,
    );
    expect(put.status).toBe(403);
  });

  it('refuses malformed bodies and takes the five actions', async () => {
    const { table, bridge, attach } = await attached();
    open = bridge;
    for (const bad of [
      '{"action":"poll","x":1}',
      '{"action":"send"}',
      '{"action":"send","wireString":5}',
      '{"action":"renew","inputAllowed":true,"leaseMs":-1}',
      '{"action":"renew","inputAllowed":true,"leaseMs":1.5}',
      '{"action":"renew","inputAllowed":true,"leaseMs":1e3}',
      '{"action":"renew","leaseMs":100}',
      '{"action":"poll"} {"action":"poll"}',
      '{"action":"poll","action":"poll"}',
      '{"action":"dance"}',
      '{}',
      '[]',
      '',
      '{"action":"stop","reason":1}',
      '{"action":"input_bridge","requestId":true}',
    ]) {
      const r = await post(bridge, bad);
      expect([r.status, r.body], bad).toEqual([400, '{"error":"lan_message_invalid"}']);
    }
    const envelope = JSON.stringify({ sessionId: table.lan.session!.id, sequence: 1, payload: { type: 'clipboard', text: 'hi' } });
    const sent = await post(bridge, JSON.stringify({ action: 'send', wireString: envelope }));
    expect([sent.status, sent.body]).toEqual([200, '{}']);
    expect(table.lan.sent).toEqual([envelope]);
    for (const lease of [0, 8001]) {
      expect((await post(bridge, `{"action":"renew","inputAllowed":true,"leaseMs":${lease}}`)).status).toBe(403);
    }
    expect((await post(bridge, '{"action":"renew","inputAllowed":true,"leaseMs":8000,"displayId":null}')).body).toBe('{}');
    const input = JSON.parse((await post(bridge, '{"action":"input_bridge"}')).body);
    expect(input.token).toMatch(/^[0-9a-f]{64}$/);
    expect(input.url).toMatch(/\/input$/);
    const stopped = await post(bridge, '{"action":"stop"}');
    expect(stopped.status).toBe(200);
    expect(table.lan.stops.at(-1)).toMatchObject({ connectionId: attach.connectionId, reason: 'lan_user_closed' });
    expect(table.lan.phase).toBe('ended');
  });

  it('polls oldest first, at most 16 a poll, and the faults', async () => {
    const { table, bridge } = await attached();
    open = bridge;
    const events = async () => JSON.parse((await post(bridge, '{"action":"poll"}')).body).events as { kind: string; wire?: string; connectionId: string }[];
    bridge.flood(33);
    await new Promise((r) => setImmediate(r));
    const sizes = [(await events()).length, (await events()).length, (await events()).length];
    expect(sizes).toEqual([16, 16, 1]);
    // A waiting poll returns with the event that arrives meanwhile.
    const waiting = events();
    await table.lan.channelData({ type: 'late' });
    expect((await waiting).map((e) => JSON.parse(e.wire!).type)).toEqual(['late']);

    bridge.foreignEvent();
    expect((await events())[0]!.connectionId).not.toBe(table.lan.connectionId);

    bridge.faults.queueFullUntil = Date.now() + 60000;
    const full = await post(bridge, JSON.stringify({ action: 'send', wireString: '{}' }));
    expect([full.status, full.body]).toEqual([409, '{"error":"lan_queue_full"}']);
    bridge.faults.queueFullUntil = 0;
    bridge.faults.nextError = 'lan_native_unavailable';
    expect((await post(bridge, '{"action":"poll"}')).body).toBe('{"error":"lan_message_invalid"}');

    bridge.faults.hangPolls = true;
    let settled = false;
    const hanging = post(bridge, '{"action":"poll"}').then((r) => ((settled = true), r));
    await vi.waitFor(() => expect(bridge.hangingPolls).toBe(1));
    expect(settled).toBe(false);
    bridge.releaseHangingPolls();
    expect((await hanging).status).toBe(200);

    for (let i = 0; i < 4; i += 1) await table.lan.channelData({ type: 'data', i });
    bridge.closeMidQueue();
    const batch = await events();
    expect(batch.map((e) => e.kind)).toEqual(['data', 'data', 'closed']);
    await new Promise((r) => setImmediate(r));
    expect(bridge.closed).toBe(true);
  });

  it("lists a controller's own connection among the primary's peers, announces it as a peer, and a poll carries its record", async () => {
    const table = new NativeTable();
    const shell = new FakeShell('main', { native: table });
    const heard: [string, string | null, string][] = [];
    for (const event of ['lan-state', 'lan-peer-state']) {
      shell.listen(event, (s) => heard.push([event, (s as LanSnapshot).role, (s as LanSnapshot).phase]));
    }
    const device = 'd'.repeat(64);
    await table.invoke('lan_connect', { ip: '10.0.0.7', port: 43897, password: 'ABCD2345', deviceName: 'Desk', deviceId: device }, 'main');
    const session = await table.lan.openSession('controller', { phase: 'active' });
    const connectionId = table.lan.connectionId;
    expect(await table.invoke('lan_status', {}, 'main')).toMatchObject({
      role: null,
      phase: 'idle',
      session: null,
      connectionId: null,
      peers: [{ role: 'controller', phase: 'active', connectionId, login: { id: device }, session: { id: session.id, controllerDevice: { id: device, name: 'Desk' } } }],
    });
    // The operation's start and the session's phases: the record as a peer, the primary when the list changed.
    expect(heard).toEqual([
      ['lan-peer-state', null, 'idle'],
      ['lan-state', null, 'idle'],
      ['lan-peer-state', 'controller', 'active'],
    ]);

    await table.invoke('lan_attach_channel', { sessionId: session.id }, 'main');
    open = table.lan.bridge!;
    const polled = JSON.parse((await post(open, '{"action":"poll"}')).body) as { snapshot: LanSnapshot };
    expect(polled.snapshot).toMatchObject({ role: 'controller', connectionId, session: { id: session.id }, peers: [] });

    // The ended connection leaves the list; its reason stays on the primary.
    await table.lan.closeConnection('lan_connection_timeout');
    expect(await table.invoke('lan_status', {}, 'main')).toMatchObject({ role: null, error: 'lan_connection_timeout', peers: [] });
  });
});
