// @vitest-environment node
// Quick shares and sessions, managed sessions to a simulated machine host, identities and
// usage counters.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { COOLDOWN_MS, manualClock, startControlServer, testDevice, type AuthResult, type ControlServer } from '../../standin/index.mjs';
import { call, guest } from './client';

const clock = manualClock();
let server: ControlServer;

beforeAll(async () => {
  server = await startControlServer({ clock, leaseMs: 6000, iceServers: [{ urls: 'turn:127.0.0.1:3478', username: 'u', credential: 'c' }] });
});
afterAll(() => server.close());

const as = (auth: AuthResult) => ({
  get: (path: string) => call(server.origins.primary, path, { token: auth.token }),
  post: (path: string, body: unknown = {}) => call(server.origins.primary, path, { method: 'POST', body, token: auth.token }),
  send: (method: string, path: string, body: unknown = {}) => call(server.origins.primary, path, { method, body, token: auth.token }),
});

async function sharing() {
  const host = as((await guest(server, 'Host desk')).auth);
  await host.post('/v2/presence', { desktopReady: true, fileRouting: 1 });
  const share = (await host.post('/v2/quick-shares')).body;
  const controller = as((await guest(server, 'Helper desk')).auth);
  return { host, controller, share };
}

const SESSION_FIELDS = [
  'id', 'hostLoginId', 'controllerLoginId', 'mode', 'state', 'reason', 'createdAt', 'expiresAt', 'startedAt', 'endedAt',
  'hostDevice', 'controllerDevice', 'authorizedUntil', 'concurrentControllers', 'leaseMs', 'inputAllowed', 'hostAccessMode',
  'shareId', 'clipboardAllowed', 'imageAllowed', 'fileAllowed', 'fileTransportPolicy', 'recoveredFrom',
];

describe('quick sessions', () => {
  it.each([
    ['host', 'ended_by_host'],
    ['controller', 'ended_by_controller'],
  ] as const)('go pending → active on ready → ended by the %s with its reason', async (role, reason) => {
    const { host, controller, share } = await sharing();
    const formatted = `${share.id.slice(0, 3)} ${share.id.slice(3, 6)}-${share.id.slice(6)}`;
    const session = (await controller.post('/v2/sessions/quick', { id: formatted, password: share.password.toLowerCase() })).body;
    expect(Object.keys(session)).toEqual(expect.arrayContaining(SESSION_FIELDS));
    // Before the relay has reached both ends the record says nothing of it.
    expect(session).not.toHaveProperty('peerTransportConnected');
    expect(session).toMatchObject({ mode: 'quick', state: 'pending', reason: null, leaseMs: 6000, shareId: share.id, hostDevice: { name: 'Host desk' } });
    expect((await host.get('/v2/sessions')).body.sessions.map((s: { id: string }) => s.id)).toEqual([session.id]);

    expect((await controller.post(`/v2/sessions/${session.id}/ready`)).status).toBe(403);
    const ready = (await host.post(`/v2/sessions/${session.id}/ready`)).body;
    expect(ready).toMatchObject({ state: 'active', startedAt: clock.now() });

    const ender = role === 'host' ? host : controller;
    expect((await ender.post(`/v2/sessions/${session.id}/end`)).body).toEqual({ reason });
    expect((await host.get(`/v2/sessions/${session.id}/status`)).body).toEqual({ id: session.id, state: 'ended', reason });
    expect((await controller.get('/v2/sessions')).body.sessions).toEqual([]);
  });

  it('a rejection makes the controller wait 5 s before asking that share again', async () => {
    const { host, controller, share } = await sharing();
    const ask = () => controller.post('/v2/sessions/quick', { id: share.id, password: share.password });
    const first = (await ask()).body;
    await host.post(`/v2/sessions/${first.id}/end`);
    expect((await ask()).body).toEqual({ error: 'connection_cooldown' });
    clock.advance(COOLDOWN_MS - 1);
    expect((await ask()).status).toBe(429);
    clock.advance(1);
    expect((await ask()).body).toMatchObject({ state: 'pending' });
  });

  it.each([
    ['a wrong password', (share: { id: string }) => ({ id: share.id, password: 'WRONG123' }), 'share_expired_or_used'],
    ['an unknown id', () => ({ id: '000000000', password: 'X' }), 'share_expired_or_used'],
  ])('%s is refused', async (_, body, error) => {
    const { controller, share } = await sharing();
    expect((await controller.post('/v2/sessions/quick', body(share))).body).toEqual({ error });
  });

  it('a third login reads none of it', async () => {
    const { controller, share } = await sharing();
    const session = (await controller.post('/v2/sessions/quick', { id: share.id, password: share.password })).body;
    const other = as((await guest(server)).auth);
    expect((await other.get(`/v2/sessions/${session.id}/status`)).status).toBe(403);
    expect((await other.post(`/v2/sessions/${session.id}/end`)).status).toBe(403);
  });

  it('ends by the test with a lease failure, and answers ice servers and tickets while live', async () => {
    const { host, controller, share } = await sharing();
    const session = (await controller.post('/v2/sessions/quick', { id: share.id, password: share.password })).body;
    expect((await host.post(`/v2/sessions/${session.id}/ice-servers`, { purpose: 'files' })).body).toEqual({
      iceServers: [{ urls: 'turn:127.0.0.1:3478', username: 'u', credential: 'c' }],
    });
    expect((await host.post(`/v2/sessions/${session.id}/file-ticket`)).body.ticket).toMatch(/^[A-Za-z0-9_-]{43}$/);
    server.model.endSession(session.id, 'lease_expired', 'host_presence');
    expect((await controller.get(`/v2/sessions/${session.id}/status`)).body).toEqual({
      id: session.id, state: 'ended', reason: 'lease_expired', leaseFailure: 'host_presence',
    });
    expect((await host.post(`/v2/sessions/${session.id}/file-ticket`)).body).toEqual({ error: 'session_revoked' });
  });
});

describe('managed sessions', () => {
  async function owner() {
    const account = server.model.addAccount({ email: `own${Math.random()}@example.test` });
    const identity = server.model.addIdentity(account.id, { name: 'Kiosk', password: 'service password 123' });
    server.model.addMachineHost(identity.id, { hostPublicKey: 'HOSTKEY', autoReady: true });
    const device = testDevice('Controller');
    const auth = server.model.loginOwner(account.id, { deviceId: device.deviceId });
    return { account, identity, device, client: as(auth), auth };
  }

  const peerProof = async (client: ReturnType<typeof as>, identityId: string, device: ReturnType<typeof testDevice>) => {
    const challenge = (await client.post('/v2/sessions/managed-challenge', { identityId, publicKey: 'CTRLKEY' })).body;
    return { ...device.proof(challenge), peerPublicKey: 'CTRLKEY' };
  };

  it('connect to a machine host under a binding, then replace a lapsed session', async () => {
    const { identity, device, client, auth } = await owner();
    const body = async () => ({ identityId: identity.id, password: 'service password 123', peerProof: await peerProof(client, identity.id, device) });
    const session = (await client.post('/v2/sessions/managed', await body())).body;
    expect(session).toMatchObject({
      mode: 'managed',
      state: 'active',
      hostAccessMode: 'machine',
      controllerDevice: { id: device.deviceId },
      peerBinding: {
        version: 1, sessionId: session.id, controllerLoginId: auth.login.id, controllerDeviceId: device.deviceId,
        identityId: identity.id, identityEpoch: 1, hostPublicKey: 'HOSTKEY', controllerPublicKey: 'CTRLKEY',
      },
    });
    expect((await client.post(`/v2/sessions/${session.id}/reconnect`, await body())).body).toEqual({ error: 'session_active' });

    server.model.scriptStatus(session.id, [{ status: 429, error: 'rate_limited' }, { id: session.id, state: 'active', reason: null }]);
    expect((await client.get(`/v2/sessions/${session.id}/status`)).body).toEqual({ error: 'rate_limited' });
    expect((await client.get(`/v2/sessions/${session.id}/status`)).body.state).toBe('active');
    server.model.endSession(session.id, 'lease_expired', 'controller_presence');
    expect((await client.get(`/v2/sessions/${session.id}/status`)).body.leaseFailure).toBe('controller_presence');

    const replacement = (await client.post(`/v2/sessions/${session.id}/reconnect`, await body())).body;
    expect(replacement).toMatchObject({ recoveredFrom: session.id, peerBinding: { ...session.peerBinding, sessionId: replacement.id } });
    expect(replacement.id).not.toBe(session.id);
    expect((await client.post(`/v2/sessions/${session.id}/reconnect`, await body())).body).toEqual({ error: 'session_revoked' });
  });

  it.each([
    ['a wrong service password', { password: 'not the password!' }, 'authentication_failed'],
    ['a proof over a device challenge', { deviceChallenge: true }, 'authentication_failed'],
  ])('refuses %s', async (_, change, error) => {
    const { identity, device, client } = await owner();
    let proofValue = await peerProof(client, identity.id, device);
    if ('deviceChallenge' in change) {
      const challenge = (await call(server.origins.primary, '/v2/devices/challenge', { method: 'POST', body: {} })).body;
      proofValue = { ...device.proof(challenge), peerPublicKey: 'CTRLKEY' };
    }
    const password = 'password' in change ? change.password : 'service password 123';
    expect((await client.post('/v2/sessions/managed', { identityId: identity.id, password, peerProof: proofValue })).body).toEqual({ error });
  });

  it('an identity change must confirm the connections the owner saw', async () => {
    const { identity, device, client } = await owner();
    await client.post('/v2/sessions/managed', { identityId: identity.id, password: 'service password 123', peerProof: await peerProof(client, identity.id, device) });
    const listed = (await client.get('/v2/identities')).body.identities[0];
    expect(listed).toMatchObject({ id: identity.id, activeConnections: 1, online: true, ready: true });
    const patch = (confirmedActiveConnections: number) =>
      client.send('PATCH', `/v2/identities/${identity.id}`, { name: 'Kiosk', group: '', enabled: false, confirmedActiveConnections });
    expect(await patch(0)).toMatchObject({ status: 409, body: { error: 'identity_activity_changed' } });
    expect((await patch(1)).status).toBe(200);
    expect((await client.get('/v2/identities')).body.identities[0]).toMatchObject({ enabled: false, activeConnections: 0 });
  });
});

describe('usage counters', () => {
  it('keeps one total per bucket key, replaced by every report', async () => {
    const client = as((await guest(server)).auth);
    const bucket = { sessionId: 's1', day: 1000, route: 'none', characters: 3, clicks: 1, files: 0, bytes: 0 };
    expect((await client.post('/v2/usage/counters', { buckets: [bucket], lan: [] })).body).toEqual({ accepted: ['s1:1000:none'] });
    const bad = { ...bucket, route: 'carrier-pigeon' };
    expect((await client.post('/v2/usage/counters', { buckets: [{ ...bucket, clicks: 4 }, bad], lan: [] })).body).toEqual({ accepted: ['s1:1000:none'] });
    expect(server.model.usage.get('s1:1000:none')).toMatchObject({ clicks: 4, characters: 3 });
    expect(server.model.usage.size).toBe(1);
  });
});
