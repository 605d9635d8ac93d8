// Benchmark (VELTO_BENCH=1, scripts/bench): the heartbeat's round trip through two session
// runtimes and their sealed channels in the real shell, against an echo between two bare
// WebSockets through the same stand-in relay. Both run in window "main" of one shell on
// the lab page: "ping" from the controller's runtime, "pong" from the host's (each sealed
// and opened at the real "/peer" endpoint); the bare pair is two raw relay channels of
// another session of the same logins, one echoing what the other sends.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { runtimeFixture, type RuntimeFixture } from './runtimePair';

const inTestEnv = process.env.VELTO_TEST_NET === '1' && !!process.env.DISPLAY;
const bench = process.env.VELTO_BENCH === '1';
const ROUNDS = 40;

const median = (values: number[]) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)]!;
};

describe.skipIf(!inTestEnv || !bench)('benchmark: the runtime heartbeat in the web view (scripts/bench)', () => {
  let fx: RuntimeFixture;

  beforeAll(async () => {
    fx = await runtimeFixture();
    const ready = `window.runtimePair.state().host.phase === 'authenticated' && window.runtimePair.state().controller.phase === 'authenticated'`;
    expect(await fx.app.driver.until<boolean>(ready, 45000)).toBe(true);
  }, 120000);
  afterAll(async () => {
    await fx?.stop();
  });

  it('ping through both runtimes and channels against a bare echo through the relay', async () => {
    const model = fx.standin.model;
    const bare = model.makeSession({ host: model.logins.get(fx.hostLogin)!, controller: model.logins.get(fx.controllerLogin)!, mode: 'quick' });
    model.markReady(bare.id);
    const result = await fx.app.driver.inPage<{ runtime: number[]; bare: number[] }>(
      `const [origin, bareId, tokens, rounds] = arguments;
       const pair = window.runtimePair;
       const run = pair.controller.runtime.current;
       // The runtime's own heartbeat, sent at once instead of on its 2 s timer: each
       // round waits for its "pong" and reads the round trip the runtime measured.
       const runtime = [];
       for (let i = 0; i < rounds + 4; i += 1) {
         const before = pair.controller.pongs;
         run.ping();
         const end = Date.now() + 10000;
         while (pair.controller.pongs === before && Date.now() < end) await new Promise((r) => setTimeout(r, 0));
         if (pair.controller.pongs === before) throw new Error('no pong');
         if (i >= 4) runtime.push(pair.state().controller.stats.rtt);
       }
       const rawOf = async (role) => {
         const answer = await fetch(origin + '/v2/signaling-ticket', { method: 'POST', headers: { authorization: 'Bearer ' + tokens[role] } });
         const relay = new window.lab.relay.SharedSessionRelay(origin, (await answer.json()).ticket);
         const raw = relay.attach(bareId);
         while (!relay.authenticated) await new Promise((r) => setTimeout(r, 10));
         return { raw, relay };
       };
       const host = await rawOf('host');
       const controller = await rawOf('controller');
       let sequence = 0;
       host.raw.onmessage = (e) => {
         const m = JSON.parse(e.data);
         if (m.type === 'data') host.raw.send(JSON.stringify({ sessionId: bareId, sequence: m.sequence, payload: { type: 'pong', nonce: m.payload.nonce } }));
       };
       const echoes = [];
       for (let i = 0; i < rounds + 4; i += 1) {
         const nonce = (++sequence).toString(16).padStart(16, '0');
         const back = new Promise((r) => { controller.raw.onmessage = (e) => { const m = JSON.parse(e.data); if (m.type === 'data' && m.payload.nonce === nonce) r(); }; });
         const t = performance.now();
         controller.raw.send(JSON.stringify({ sessionId: bareId, sequence, payload: { type: 'ping', nonce } }));
         await back;
         if (i >= 4) echoes.push(performance.now() - t);
       }
       host.relay.socket.close(1000);
       controller.relay.socket.close(1000);
       return { runtime, bare: echoes };`,
      [fx.standin.origins.primary, bare.id, fx.tokens, ROUNDS],
      50000,
    );
    const ours = median(result.runtime);
    const theirs = median(result.bare);
    console.log(`ratio runtime_ping_rtt_vs_bare_ws_webkit ${(ours / theirs).toFixed(3)}`);
    console.log(`figure runtime_ping_rtt_ms_webkit ${ours} ms`);
  }, 120000);
});
