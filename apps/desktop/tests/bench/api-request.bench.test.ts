// @vitest-environment node
// What one request costs through the client (time limit, headers, clock offset, the
// bounded body read, lease reception) next to a bare fetch of the same answer with the
// same headers: 1000 GET "/v2/me" each, against one stand-in, alternating in rounds so
// that both sides see the same machine load.
import { IDBFactory } from 'fake-indexeddb';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { DeviceKeyStore, IdentityClient } from '../../src/v2/online/client';
import { startControlServer, type ControlServer } from '../standin/index.mjs';

const REQUESTS = 1000;
const ROUNDS = 7;
const WARM_UP = 200;

let server: ControlServer;
let token: string;

beforeAll(async () => {
  server = await startControlServer({});
  const keys = new DeviceKeyStore(() => 'default', () => new IDBFactory());
  token = (await new IdentityClient(server.origins.primary, '', { deviceKeys: keys }).login('guest', '', '', 'Bench')).token;
});
afterAll(() => server.close());

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)]!;
}

it('api request vs bare fetch, 1000 requests', async () => {
  const client = new IdentityClient(server.origins.primary, token);
  const url = `${server.origins.primary}/v2/me`;
  const init: RequestInit = { method: 'GET', headers: { authorization: `Bearer ${token}` }, credentials: 'omit', cache: 'no-store' };
  const ours = async (n: number) => {
    for (let i = 0; i < n; i++) await client.request('/v2/me');
  };
  const bare = async (n: number) => {
    for (let i = 0; i < n; i++) await (await fetch(url, init)).json();
  };
  const timed = async (run: (n: number) => Promise<void>) => {
    const start = performance.now();
    await run(REQUESTS);
    return performance.now() - start;
  };

  await ours(WARM_UP);
  await bare(WARM_UP);
  const ratios: number[] = [];
  const oursMs: number[] = [];
  const bareMs: number[] = [];
  for (let round = 0; round < ROUNDS; round++) {
    // Alternate which side goes first, so neither always runs on a warmer connection.
    const first = round % 2 === 0;
    const a = first ? await timed(ours) : 0;
    const b = await timed(bare);
    const c = first ? a : await timed(ours);
    oursMs.push(c);
    bareMs.push(b);
    ratios.push(c / b);
  }
  console.log(`figure api_request_1k_ms ${median(oursMs).toFixed(1)} ms`);
  console.log(`figure bare_fetch_1k_ms ${median(bareMs).toFixed(1)} ms`);
  console.log(`ratio api_request_vs_bare_fetch_1k ${median(ratios).toFixed(3)}`);
  expect(ratios).toHaveLength(ROUNDS);
});
