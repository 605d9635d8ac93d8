// @vitest-environment node
// Device proofs over one-shot challenges, and the one-shot socket tickets.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { generateKeyPairSync, sign } from 'node:crypto';
import { manualClock, startControlServer, testDevice, type ControlServer } from '../../standin/index.mjs';
import { TestSocket, call, guest, wsUrl } from './client';

const clock = manualClock();
let server: ControlServer;

beforeAll(async () => {
  server = await startControlServer({ clock });
});
afterAll(() => server.close());

const challenge = async () => (await call(server.origins.primary, '/v2/devices/challenge', { method: 'POST', body: {} })).body;
const signIn = (proof: unknown) =>
  call(server.origins.primary, '/v2/guests', { method: 'POST', body: { name: '', loginId: '', password: '', proof } });

describe('device proofs', () => {
  it('an r‖s P-256 signature over the challenge signs in, with the key fingerprint as device id', async () => {
    const device = testDevice('Office');
    const answer = await signIn(device.proof(await challenge()));
    expect(answer.status).toBe(200);
    expect(answer.body.login).toMatchObject({ kind: 'guest', deviceId: device.deviceId, name: 'Office' });
    expect(device.deviceId).toMatch(/^[0-9a-f]{64}$/);
  });

  const p384 = () => {
    const { publicKey, privateKey } = generateKeyPairSync('ec', { namedCurve: 'P-384' });
    return { publicKey: publicKey.export({ type: 'spki', format: 'der' }).toString('base64'), privateKey };
  };

  it.each<[string, (c: { id: string; text: string }) => unknown]>([
    ['the DER form of the signature', (c) => testDevice().proof(c, { dsaEncoding: 'der' })],
    ['a signature by another key', (c) => ({ ...testDevice().proof(c), publicKey: testDevice().publicKey })],
    ['a signature over other text', (c) => testDevice().proof({ id: c.id, text: `${c.text}.` })],
    ['a P-384 key', (c) => {
      const key = p384();
      const signature = sign('sha256', Buffer.from(c.text), { key: key.privateKey, dsaEncoding: 'ieee-p1363' }).toString('base64');
      return { challengeId: c.id, deviceName: 'x', publicKey: key.publicKey, signature };
    }],
    ['an unknown challenge', (c) => testDevice().proof({ id: '00000000-0000-4000-8000-000000000000', text: c.text })],
    ['no proof at all', () => undefined],
  ])('%s fails', async (_, make) => {
    const answer = await signIn(make(await challenge()));
    expect([answer.status, answer.body]).toEqual([401, { error: 'authentication_failed' }]);
  });

  it('a challenge serves one proof', async () => {
    const device = testDevice();
    const c = await challenge();
    expect((await signIn(device.proof(c))).status).toBe(200);
    expect((await signIn(device.proof(c))).body).toEqual({ error: 'authentication_failed' });
  });

  it.each([
    [60000, 200],
    [61000, 401],
  ])('a challenge %d ms old answers %d', async (age, status) => {
    const c = await challenge();
    clock.advance(age);
    expect((await signIn(testDevice().proof(c))).status).toBe(status);
  });

  it('a failed proof still uses up its challenge', async () => {
    const device = testDevice();
    const c = await challenge();
    await signIn(device.proof(c, { dsaEncoding: 'der' }));
    expect((await signIn(device.proof(c))).status).toBe(401);
  });
});

describe('socket tickets', () => {
  const authenticate = async (path: string, ticket: string) => {
    const socket = new TestSocket(wsUrl(server.origins.primary, path));
    await socket.opened;
    socket.send({ type: 'authenticate', ticket });
    return socket;
  };

  it('a ticket opens one socket; used again, or 31 s old, it closes the socket with 1008', async () => {
    const { auth } = await guest(server);
    const ticketOf = async () => (await call(server.origins.primary, '/v2/signaling-ticket', { method: 'POST', body: {}, token: auth.token })).body.ticket;
    const ticket = await ticketOf();
    const first = await authenticate('/v2/signaling', ticket);
    expect((await first.nextJson()).type).toBe('authenticated');

    const again = await authenticate('/v2/signaling', ticket);
    expect(await again.closed).toEqual({ code: 1008, reason: 'authentication_failed' });

    const old = await ticketOf();
    clock.advance(31000);
    const late = await authenticate('/v2/signaling', old);
    expect(await late.closed).toEqual({ code: 1008, reason: 'authentication_failed' });
    first.ws.close();
  });

  it.each([
    ['a first frame that is not authenticate', (ticket: string) => ({ type: 'hello', ticket })],
    ['a signaling ticket on the files socket', (ticket: string) => ({ type: 'authenticate', ticket })],
    ['a text that is not JSON', () => 'authenticate'],
  ])('%s closes with 1008 "authentication_failed"', async (_, frame) => {
    const { auth } = await guest(server);
    const ticket = (await call(server.origins.primary, '/v2/signaling-ticket', { method: 'POST', body: {}, token: auth.token })).body.ticket;
    const socket = new TestSocket(wsUrl(server.origins.primary, '/v2/files'));
    await socket.opened;
    socket.send(frame(ticket));
    expect(await socket.closed).toEqual({ code: 1008, reason: 'authentication_failed' });
  });
});
