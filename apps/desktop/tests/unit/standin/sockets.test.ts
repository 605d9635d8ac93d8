// @vitest-environment node
// The signaling and files sockets: origin check, authentication, envelope routing between
// the two logins of a session, relays, and frames and closes a test pushes.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { createHash, randomBytes } from 'node:crypto';
import { startControlServer, type AuthResult, type ControlServer } from '../../standin/index.mjs';
import { TestSocket, call, guest, signaling, wsUrl } from './client';

const PAGE = 'velto://localhost';
let server: ControlServer;

beforeAll(async () => {
  server = await startControlServer({ pageOrigins: [PAGE], features: { chat: 1, peerTransport: 1 } });
});
afterAll(() => server.close());

async function session() {
  const host = (await guest(server, 'Host')).auth;
  const controller = (await guest(server, 'Controller')).auth;
  await call(server.origins.primary, '/v2/presence', { method: 'POST', token: host.token, body: { desktopReady: true } });
  const share = (await call(server.origins.primary, '/v2/quick-shares', { method: 'POST', token: host.token, body: {} })).body;
  const made = await call(server.origins.primary, '/v2/sessions/quick', { method: 'POST', token: controller.token, body: { id: share.id, password: share.password } });
  return { host, controller, id: made.body.id as string };
}

async function files(auth: AuthResult, sessionId: string) {
  const ticket = (await call(server.origins.primary, `/v2/sessions/${sessionId}/file-ticket`, { method: 'POST', token: auth.token, body: {} })).body.ticket;
  const socket = new TestSocket(wsUrl(server.origins.primary, '/v2/files'), PAGE);
  await socket.opened;
  socket.send({ type: 'authenticate', ticket });
  expect(await socket.nextJson()).toEqual({ type: 'authenticated' });
  return socket;
}

describe('signaling', () => {
  it.each([
    [PAGE, true],
    ['https://elsewhere.test', false],
  ])('an upgrade from %s is accepted: %s', async (origin, accepted) => {
    const socket = new TestSocket(wsUrl(server.origins.secondary, '/v2/signaling'), origin);
    if (accepted) {
      await socket.opened;
      socket.ws.close();
    } else {
      expect(await socket.refused).toBe(403);
    }
  });

  it('announces a transport id and end-to-end plus the configured features', async () => {
    const { hello } = await signaling(server, (await guest(server)).auth.token);
    expect(hello).toEqual({ type: 'authenticated', transportId: expect.stringMatching(/^[0-9a-f-]{36}$/), features: { endToEnd: 1, chat: 1, peerTransport: 1 } });
  });

  it('carries envelopes as "data" messages between host and controller, never to a third login', async () => {
    const { host, controller, id } = await session();
    const third = await guest(server);
    const h = await signaling(server, host.token);
    const c1 = await signaling(server, controller.token);
    const c2 = await signaling(server, controller.token);
    const t = await signaling(server, third.auth.token);

    const toController = `{"sessionId":"${id}","sequence":1,"payload":{"type":"hello"},"extra":[1,2]}`;
    h.socket.send(toController);
    const delivered = `{"type":"data","sessionId":"${id}","sequence":1,"payload":{"type":"hello"},"extra":[1,2]}`;
    expect(await c1.socket.next()).toBe(delivered);
    expect(await c2.socket.next()).toBe(delivered);
    const toHost = { sessionId: id, sequence: 7, payload: { type: 'ack' } };
    c2.socket.send(toHost);
    expect(await h.socket.nextJson()).toEqual({ type: 'data', ...toHost });

    // A marker pushed after everything else is the third login's first frame.
    server.sockets.push({ loginId: third.auth.login.id }, { type: 'marker' });
    expect(await t.socket.nextJson()).toEqual({ type: 'marker' });

    // The third login's own envelope for the session goes nowhere: once the server has read
    // it, a marker pushed to host and controller is their next frame.
    const before = server.log.entries.length;
    t.socket.send({ sessionId: id, sequence: 1, payload: { type: 'intrude' } });
    await server.log.waitFor((e) => e.type === 'frame' && e.direction === 'in' && e.loginId === third.auth.login.id, { after: before });
    for (const login of [host.login.id, controller.login.id]) server.sockets.push({ loginId: login }, { type: 'marker' });
    for (const s of [h, c1, c2]) expect(await s.socket.nextJson()).toEqual({ type: 'marker' });
    for (const s of [h, c1, c2, t]) s.socket.ws.close();
  });

  it('a close pushed by the test keeps its code and reason; a termination is 1006', async () => {
    const { auth } = await guest(server);
    const first = await signaling(server, auth.token);
    const second = await signaling(server, auth.token);
    const [a, b] = server.sockets.list({ kind: 'signaling', loginId: auth.login.id, open: true });
    expect(server.sockets.push({ loginId: auth.login.id }, { sessionId: 'x', type: 'pushed' })).toBe(2);
    expect(await first.socket.nextJson()).toEqual({ sessionId: 'x', type: 'pushed' });
    a!.close(1008, 'malformed_message');
    b!.terminate();
    const closes = [await first.socket.closed, await second.socket.closed];
    expect(closes.map((c) => c.code).sort()).toEqual([1006, 1008]);
    expect(closes.find((c) => c.code === 1008)!.reason).toBe('malformed_message');
  });
});

describe('files', () => {
  it('tells each side when the other is there and relays 1 MiB of binary intact, and text', async () => {
    const { host, controller, id } = await session();
    const h = await files(host, id);
    expect(await h.nextJson()).toEqual({ type: 'peer_waiting', reason: 'peer_not_connected' });
    const c = await files(controller, id);
    expect(await c.nextJson()).toEqual({ type: 'peer_ready' });
    expect(await h.nextJson()).toEqual({ type: 'peer_ready' });

    const blob = randomBytes(1024 * 1024);
    c.send(blob);
    const received = await h.next();
    expect(Buffer.isBuffer(received)).toBe(true);
    const digest = (b: Buffer) => createHash('sha256').update(b).digest('hex');
    expect([(received as Buffer).length, digest(received as Buffer)]).toEqual([blob.length, digest(blob)]);

    const text = JSON.stringify({ type: 'record', record: { type: 'secure_record', counter: 1, data: 'AAAA' } });
    h.send(text);
    expect(await c.next()).toBe(text);

    c.ws.close();
    expect(await h.nextJson()).toEqual({ type: 'peer_waiting', reason: 'peer_not_connected' });
    h.ws.close();
  });

  it('a file ticket of another session does not open the socket of a login without a role', async () => {
    const { id } = await session();
    const stranger = (await guest(server)).auth;
    const answer = await call(server.origins.primary, `/v2/sessions/${id}/file-ticket`, { method: 'POST', token: stranger.token, body: {} });
    expect([answer.status, answer.body]).toEqual([403, { error: 'permission_denied' }]);
  });
});
