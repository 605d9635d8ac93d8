// The session runtime in the real shell: window "main" on the lab page runs a host and a
// controller runtime of one stand-in session, each on a client of its own login, over
// the real native commands (topology, host grant, file lease), the real "/peer" endpoint
// and the stand-in's relay. Both authenticate and the controller's heartbeat measures a
// round trip; a socket the stand-in drops (1006) is replaced and the heartbeat goes on;
// once the host's runtime has shut down, its native input grant is gone, and new runs of
// the same pair (same session, same devices) start again without a "connection_cycle".
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { runtimeFixture, RUNTIME_STATE, type RuntimeFixture, type RuntimeSides } from './runtimePair';

const inTestEnv = process.env.VELTO_TEST_NET === '1' && !!process.env.DISPLAY;

describe.skipIf(!inTestEnv)('the session runtime in the web view (scripts/test-env --with=net,display,bus)', { timeout: 180000 }, () => {
  let fx: RuntimeFixture;
  const state = () => fx.app.driver.execute<RuntimeSides>(RUNTIME_STATE);
  // On a time-out the state of both sides goes to the output, to see where they stand.
  const until = async (expression: string, timeoutMs = 30000) => {
    const ok = await fx.app.driver.until<boolean>(expression, timeoutMs);
    if (!ok) console.error(JSON.stringify(await fx.app.driver.execute(`${RUNTIME_STATE.replace(/return \{/, 'return { delivered: [p.host.delivered.map((d) => d.slice(-6)), p.controller.delivered.map((d) => d.slice(-6))],')}`)));
    return ok;
  };
  const AUTHENTICATED = `window.runtimePair.state().host.phase === 'authenticated' && window.runtimePair.state().controller.phase === 'authenticated'`;

  beforeAll(async () => {
    fx = await runtimeFixture();
  }, 120000);
  afterAll(async () => {
    await fx?.stop();
  });

  it('both authenticate, and the controller\'s heartbeat sets its round trip', async () => {
    expect(await until(AUTHENTICATED)).toBe(true);
    // The first "ping" goes 2 s after the start.
    expect(await until(`window.runtimePair.controller.pongs > 0 && window.runtimePair.state().controller.stats.rtt > 0`, 30000)).toBe(true);
    const now = await state();
    expect(now.host.stops).toEqual([]);
    expect(now.controller.stops).toEqual([]);
  });

  it('a dropped socket (1006) is replaced: the host resumes and the heartbeat goes on', async () => {
    const before = await state();
    const [socket] = fx.standin.sockets.list({ kind: 'signaling', loginId: fx.hostLogin, open: true });
    socket!.terminate();
    expect(await until(`window.runtimePair.host.opens > ${before.host.opens} && (${AUTHENTICATED})`, 45000)).toBe(true);
    const pongs = await fx.app.driver.execute<number>('return window.runtimePair.controller.pongs;');
    expect(await until(`window.runtimePair.controller.pongs > ${pongs}`, 30000)).toBe(true);
    const after = await state();
    expect(after.host.stops).toEqual([]);
    expect(after.controller.stops).toEqual([]);
  });

  it('after the host\'s shutdown its input grant is gone, and a new run of the same pair starts without "connection_cycle"', async () => {
    const refused = await fx.app.driver.inPage<string>(
      `await window.runtimePair.host.runtime.shutdown();
       try { await window.__VELTO__.invoke('open_host_input_bridge', { sessionId: arguments[0] }); return 'opened'; }
       catch (e) { return String((e && e.code) || (e && e.message) || e); }`,
      [fx.sessionId],
    );
    expect(refused).toBe('input_session_expired');
    // The controller's run ends too; then both start again on the same session.
    await fx.app.driver.inPage('await window.runtimePair.controller.runtime.shutdown(); window.runtimePair.update();');
    expect(await until(AUTHENTICATED, 45000)).toBe(true);
    const now = await state();
    expect([...now.host.stops, ...now.controller.stops]).not.toContain('connection_cycle');
    await fx.app.driver.shot('session-runtime');
  });
});
