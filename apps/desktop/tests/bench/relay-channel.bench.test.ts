// The relay channel's own cost next to a bare socket: 1000 envelopes of 64 KiB from the
// host's session channel to the controller's, against the same envelopes between two
// bare authenticated signaling sockets, through the same stand-in in the same process.
// The two ways alternate round by round; each has its own session and logins, so the
// stand-in delivers every envelope to exactly one socket.
import WS from 'ws';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { IdentityClient, type Session, type Share } from '../../src/v2/online/client';
import { SharedSessionRelay, socketUrl, type RelaySessionChannel } from '../../src/v2/online/relay';
import { startControlServer, type ControlServer } from '../standin/index.mjs';

const ENVELOPES = 1000;
const ENVELOPE_CHARS = 64 * 1024;
const ROUNDS = 7;

let server: ControlServer;
const webSocket = (url: string) => new WS(url, { perMessageDeflate: false, maxPayload: 8 * 1024 * 1024 }) as unknown as WebSocket;

beforeAll(async () => {
  server = await startControlServer();
});
afterAll(() => server.close());

async function sessionPair(tag: string) {
  const host = server.model.guest({ deviceId: `${tag}a`.padEnd(64, '0'), name: 'Host' });
  const controller = server.model.guest({ deviceId: `${tag}b`.padEnd(64, '0'), name: 'Controller' });
  const hostClient = new IdentityClient(server.origins.primary, host.token);
  const controllerClient = new IdentityClient(server.origins.primary, controller.token);
  await hostClient.request('/v2/presence', 'POST', { desktopReady: true, multiHost: true, fileRouting: 1 });
  const share = await hostClient.request<Share>('/v2/quick-shares', 'POST', {});
  const session = await controllerClient.request<Session>('/v2/sessions/quick', 'POST', { id: share.id, password: share.password });
  return { hostClient, controllerClient, sessionId: session.id };
}

const ticket = async (client: IdentityClient) => (await client.request<{ ticket: string }>('/v2/signaling-ticket', 'POST', {})).ticket;

async function relayChannel(client: IdentityClient, sessionId: string): Promise<RelaySessionChannel> {
  const relay = new SharedSessionRelay(client.base, await ticket(client), { webSocket });
  const channel = relay.attach(sessionId);
  await new Promise<void>((resolve) => {
    channel.onmessage = () => resolve();
  });
  return channel;
}

async function bareSocket(client: IdentityClient): Promise<WebSocket> {
  const socket = webSocket(socketUrl(client.base, '/v2/signaling'));
  const secret = await ticket(client);
  await new Promise<void>((resolve) => socket.addEventListener('open', () => resolve(), { once: true }));
  socket.send(JSON.stringify({ type: 'authenticate', ticket: secret }));
  await new Promise<void>((resolve) => socket.addEventListener('message', () => resolve(), { once: true }));
  return socket;
}

function envelope(sessionId: string, sequence: number, data: string): string {
  return JSON.stringify({ sessionId, sequence, payload: { type: 'secure_record', counter: String(sequence), data } });
}

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)] as number;

it('relay channels against bare sockets, 1000 envelopes of 64 KiB', async () => {
  const ours = await sessionPair('1');
  const reference = await sessionPair('2');
  const sending = await relayChannel(ours.hostClient, ours.sessionId);
  const receiving = await relayChannel(ours.controllerClient, ours.sessionId);
  const bareSending = await bareSocket(reference.hostClient);
  const bareReceiving = await bareSocket(reference.controllerClient);

  const overhead = envelope(ours.sessionId, 1e9, '').length;
  const data = 'A'.repeat(ENVELOPE_CHARS - overhead);
  let sequence = 0;
  let received = 0;
  let done: () => void = () => {};
  receiving.onmessage = () => {
    if (++received === ENVELOPES) done();
  };
  bareReceiving.addEventListener('message', () => {
    if (++received === ENVELOPES) done();
  });

  async function round(send: (text: string) => void, sessionId: string): Promise<number> {
    const texts = Array.from({ length: ENVELOPES }, () => envelope(sessionId, 1e9 + ++sequence, data));
    received = 0;
    const arrived = new Promise<void>((resolve) => (done = resolve));
    const start = performance.now();
    for (const text of texts) send(text);
    await arrived;
    return performance.now() - start;
  }

  const oursMs: number[] = [];
  const bareMs: number[] = [];
  for (let i = 0; i < ROUNDS; i++) {
    oursMs.push(await round((text) => sending.send(text), ours.sessionId));
    bareMs.push(await round((text) => bareSending.send(text), reference.sessionId));
  }
  expect(received).toBe(ENVELOPES);
  // The first round of each warms the code up.
  const ratio = median(oursMs.slice(1)) / median(bareMs.slice(1));
  console.log(`ratio relay_channel_vs_raw_ws_64k ${ratio.toFixed(3)}`);
});
