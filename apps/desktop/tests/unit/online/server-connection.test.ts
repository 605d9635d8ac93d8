// @vitest-environment node
// Choosing a server: the attempt schedule, the health probe against the stand-in
// control server, and the state holder's lights, native evidence and automatic
// connection, on fake timers (the stand-in runs in this process and shares the clock).
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiError } from '../../../src/v2/online/client';
import { FakeShell } from '../../../src/lib/fakeShell';
import { VELTO_SERVERS } from '../../../src/v2/online/servers';
import {
  HEALTH_MAX_BYTES,
  ServerAttemptsExhausted,
  ServerProbeError,
  aggregateServerLight,
  connectionCancelled,
  probeServer,
  runServerAttempts,
  serverSwitchAllowed,
  type ServerProgress,
} from '../../../src/v2/online/serverConnection';
import { ServerConnection, type ServerConnectionInputs, type ServerConnectionState } from '../../../src/v2/online/useServerConnection';
import { startControlServer, type ControlServer, type FaultOptions } from '../../standin/index.mjs';
import { NativeTable } from '../../support/nativeTable';

const [PRIMARY, SECONDARY] = VELTO_SERVERS;
const START = Date.UTC(2031, 4, 6, 7, 8, 0);
let server: ControlServer;

beforeAll(async () => {
  server = await startControlServer();
});
afterAll(() => server.close());
afterEach(() => {
  server.faults.clear();
  vi.useRealTimers();
});

const fakeClock = () => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  vi.setSystemTime(START);
};

// The built-in servers of this build are played by the stand-in's two listeners.
const standinFetch: typeof fetch = (input, init) =>
  fetch(String(input).replace(PRIMARY, server.origins.primary).replace(SECONDARY, server.origins.secondary), init);

const fault = (f: FaultOptions) => server.faults.set(f);
const healthOf = (name: 'primary' | 'secondary', f: Omit<FaultOptions, 'path' | 'server'>) => fault({ path: '/health', server: name, ...f });
const healthRequests = () => server.log.requests((r) => r.path === '/health').length;

async function probeOutcome(target: string, signal?: AbortSignal, doFetch: typeof fetch = standinFetch): Promise<string> {
  try {
    await probeServer(target, signal, doFetch);
    return 'healthy';
  } catch (error) {
    if (connectionCancelled(error)) return 'cancelled';
    expect(error).toBeInstanceOf(ServerProbeError);
    return (error as ServerProbeError).reason;
  }
}

/** A health answer of exactly `size` bytes of valid JSON. */
function paddedHealth(size: number): string {
  const bare = JSON.stringify({ status: 'ok', protocolVersion: 2, pad: '' });
  return JSON.stringify({ status: 'ok', protocolVersion: 2, pad: 'x'.repeat(size - bare.length) });
}

describe('the health probe', () => {
  it.each<[string, Omit<FaultOptions, 'path' | 'server'> | null, string]>([
    ['a healthy server', null, 'healthy'],
    ['protocol version 1', { body: { status: 'ok', protocolVersion: 1 } }, 'protocol'],
    ['status other than "ok"', { body: { status: 'maintenance', protocolVersion: 2 } }, 'protocol'],
    ['a JSON list', { body: '[{"status":"ok","protocolVersion":2}]' }, 'protocol'],
    ['a login page', { raw: '<html><form>Sign in</form></html>' }, 'protocol'],
    ['content-length 4096', { contentLength: 4096 }, 'protocol'],
    ['content-length 2049', { contentLength: 2049 }, 'protocol'],
    ['a chunked body of 2049 bytes', { chunked: 2049 }, 'protocol'],
    ['2048 bytes of valid JSON', { body: paddedHealth(HEALTH_MAX_BYTES) }, 'healthy'],
    ['2049 bytes of valid JSON', { body: paddedHealth(HEALTH_MAX_BYTES + 1) }, 'protocol'],
    ['status 503', { status: 503, body: { status: 'ok', protocolVersion: 2 } }, 'http'],
    ['a redirect to a healthy server', { redirect: `${server?.origins.secondary ?? ''}/health` }, 'network'],
  ])('%s: %s', async (_name, answer, expected) => {
    if (answer && 'redirect' in answer) answer = { redirect: `${server.origins.secondary}/health` };
    if (answer) healthOf('primary', answer);
    expect(await probeOutcome(PRIMARY)).toBe(expected);
  });

  it('the request carries no credentials and bypasses caches; a redirect is never followed', async () => {
    healthOf('primary', { redirect: `${server.origins.secondary}/health` });
    const seen: RequestInit[] = [];
    const before = healthRequests();
    await probeOutcome(PRIMARY, undefined, (input, init) => (seen.push(init!), standinFetch(input, init)));
    expect(seen[0]).toMatchObject({ method: 'GET', credentials: 'omit', cache: 'no-store', redirect: 'error' });
    expect(healthRequests() - before).toBe(1);
    expect(server.log.last((e) => e.type === 'request')).toMatchObject({ server: 'primary', path: '/health', bearer: null });
  });

  it('bytes that are not strict UTF-8 fail with "protocol"', async () => {
    const bytes = new TextEncoder().encode('{"status":"ok","protocolVersion":2,"x":"?"}');
    bytes[bytes.length - 3] = 0xff;
    const answer = (body: BodyInit) => async () => new Response(body, { status: 200 });
    expect(await probeOutcome(PRIMARY, undefined, answer(bytes))).toBe('protocol');
    expect(await probeOutcome(PRIMARY, undefined, answer(new TextEncoder().encode('{"status":"ok","protocolVersion":2}')))).toBe('healthy');
    expect(await probeOutcome(PRIMARY, undefined, async () => new Response(null, { status: 200 }))).toBe('protocol');
  });

  it('a server outside the built-in list is refused before any request', async () => {
    const before = healthRequests();
    for (const other of [server.origins.primary, server.origins.web, 'https://elsewhere.example']) {
      expect(await probeOutcome(other)).toBe('protocol');
    }
    expect(healthRequests()).toBe(before);
  });

  it('times out after 8 s; an abort is the cancellation error, not a failure', async () => {
    fakeClock();
    const held = healthOf('primary', { hold: true });
    const slow = probeOutcome(PRIMARY);
    await server.log.waitFor((e) => e.type === 'request' && e.path === '/health');
    await vi.advanceTimersByTimeAsync(7999);
    expect(server.faults.heldCount(held)).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(await slow).toBe('timeout');

    const abort = new AbortController();
    const cancelled = probeOutcome(PRIMARY, abort.signal);
    await server.log.waitFor((e) => e.type === 'request' && e.path === '/health', { after: server.log.entries.length - 1 });
    abort.abort();
    expect(await cancelled).toBe('cancelled');
    expect(await probeOutcome(PRIMARY, abort.signal)).toBe('cancelled');
    server.faults.release(held);
  });
});

describe('the attempt schedule', () => {
  beforeEach(fakeClock);

  /** Runs the schedule with `attempt`, advancing the fake clock through every wait. */
  async function schedule(attempt: (server: string) => Promise<unknown>, allowed = () => true) {
    const starts: { server: string; round: number; attempt: number; at: number }[] = [];
    const waits: ServerProgress[] = [];
    const failures: unknown[] = [];
    const abort = new AbortController();
    let outcome: { value?: unknown; error?: unknown } | null = null;
    runServerAttempts({
      signal: abort.signal,
      allowed,
      attempt: (s) => attempt(s),
      progress: (p) => {
        if (p.phase === 'trying') starts.push({ server: p.server, round: p.round, attempt: p.attempt, at: Date.now() - START });
        else waits.push(p);
      },
      failed: (_s, e) => failures.push(e),
    }).then(
      (value) => (outcome = { value }),
      (error) => (outcome = { error }),
    );
    while (!outcome) await vi.advanceTimersToNextTimerAsync();
    return { starts, waits, failures, outcome: outcome as { value?: unknown; error?: unknown }, endedAt: Date.now() - START };
  }

  it('18 attempts, primary three times then secondary three times, in three rounds, 15 s apart', async () => {
    const run = await schedule(async () => {
      throw new ServerProbeError('network');
    });
    const order = run.starts.map((s) => `${s.server === PRIMARY ? 'P' : 'S'}${s.round}.${s.attempt}`);
    expect(order).toEqual(['P1.1', 'P1.2', 'P1.3', 'S1.1', 'S1.2', 'S1.3', 'P2.1', 'P2.2', 'P2.3', 'S2.1', 'S2.2', 'S2.3', 'P3.1', 'P3.2', 'P3.3', 'S3.1', 'S3.2', 'S3.3']);
    expect(run.starts.map((s) => s.at)).toEqual(run.starts.map((_s, i) => i * 15000));
    expect(run.waits).toHaveLength(17);
    expect(run.failures).toHaveLength(18);
    expect(run.outcome.error).toBeInstanceOf(ServerAttemptsExhausted);
    expect((run.outcome.error as Error).message).toBe('servers_unavailable');
    expect(run.endedAt).toBeGreaterThanOrEqual(255000);
  });

  it('a slow attempt never overlaps the next, which starts when it ends', async () => {
    let n = 0;
    const run = await schedule(
      () =>
        new Promise((resolve, reject) => {
          n++;
          if (n === 1) setTimeout(() => reject(new ServerProbeError('timeout')), 20000);
          else if (n === 2) setTimeout(() => reject(new ServerProbeError('network')), 1000);
          else resolve('login');
        }),
    );
    expect(run.starts.map((s) => s.at)).toEqual([0, 20000, 35000]);
    expect(run.waits[0]).toMatchObject({ phase: 'waiting', nextAt: START + 20000, round: 1, attempt: 1 });
    expect(run.outcome.value).toEqual({ server: PRIMARY, value: 'login' });
  });

  it('allowed() is asked before and after every attempt: a success that is no longer wanted is a cancellation', async () => {
    let allowed = true;
    const run = await schedule(
      async () => {
        allowed = false;
        return 'login';
      },
      () => allowed,
    );
    expect(run.starts).toHaveLength(1);
    expect(connectionCancelled(run.outcome.error)).toBe(true);
    expect(run.outcome.error).toMatchObject({ name: 'AbortError', message: 'Connection attempt cancelled' });
  });
});

describe('server scope and the aggregate light', () => {
  it('switching servers is allowed only while nothing depends on the current one', () => {
    const idle = { sessions: 0, connections: 0, ending: 0, busy: false, closing: false, machine: false };
    expect(serverSwitchAllowed(idle)).toBe(true);
    for (const change of [{ sessions: 1 }, { connections: 2 }, { ending: 1 }, { busy: true }, { closing: true }, { machine: true }]) {
      expect(serverSwitchAllowed({ ...idle, ...change })).toBe(false);
    }
  });

  it.each([
    [['online', 'offline'], false, null, 'online'],
    [['offline', 'checking'], false, null, 'checking'],
    [['offline', 'offline'], true, null, 'checking'],
    [['offline', 'offline'], false, 'run', 'checking'],
    [['offline', 'offline'], false, null, 'offline'],
  ] as const)('%j checking=%s progress=%s → %s', (lights, checking, progress, expected) => {
    const servers = lights.map((light) => ({ light, checking }));
    const p = progress ? ({ server: PRIMARY, serverIndex: 0, round: 1, attempt: 1, phase: 'trying' } as const) : null;
    expect(aggregateServerLight(servers, p)).toBe(expected);
  });
});

describe('the state holder', () => {
  let table: NativeTable;
  let shell: FakeShell;
  let engine: ServerConnection<string>;
  let online: boolean;
  let nativeAsked: number[];
  let askWaiters: (() => void)[];

  beforeEach(() => {
    fakeClock();
    table = new NativeTable();
    shell = new FakeShell('main', { native: table });
    online = true;
    nativeAsked = [];
    askWaiters = [];
  });
  afterEach(() => engine?.stop());

  function make(native = true, doFetch: typeof fetch = standinFetch) {
    engine = new ServerConnection<string>({
      fetch: doFetch,
      native: native
        ? (command, args) => {
            nativeAsked.push(args.serverIndex as number);
            for (const wake of askWaiters.splice(0)) wake();
            return shell.invoke(command, args);
          }
        : null,
      online: () => online,
      logout: () => undefined,
    });
    return engine;
  }

  /** Resolves once the native probe has been asked `n` times. */
  const asked = (n: number) =>
    new Promise<void>(function check(resolve) {
      if (nativeAsked.length >= n) resolve();
      else askWaiters.push(() => check(resolve));
    });

  const nextChange = () => new Promise<void>((resolve) => {
    const off = engine.subscribe(() => {
      off();
      resolve();
    });
  });

  async function until(test: (s: ServerConnectionState) => boolean): Promise<void> {
    while (!test(engine.getState())) await nextChange();
  }

  /** Waits for events, and advances the fake clock through each wait of the schedule. */
  async function drive(done: () => boolean): Promise<void> {
    while (!done()) {
      const p = engine.getState().progress;
      if (p?.phase === 'waiting') await vi.advanceTimersByTimeAsync(Math.max(0, p.nextAt - Date.now()));
      else await nextChange();
    }
  }

  const recorder = (over: Partial<ServerConnectionInputs<string>> = {}) => {
    const log = {
      selected: [] as string[],
      logins: [] as { server: string; at: number }[],
      connected: [] as [string, string][],
      failed: [] as unknown[],
      restarts: 0,
    };
    const inputs: ServerConnectionInputs<string> = {
      enabled: true,
      revision: 1,
      allowed: () => true,
      login: async (s) => {
        log.logins.push({ server: s, at: Date.now() - START });
        return `login@${s}`;
      },
      selected: (s) => log.selected.push(s),
      connected: (s, v) => log.connected.push([s, v]),
      failed: (e) => log.failed.push(e),
      restart: () => log.restarts++,
      ...over,
    };
    return { log, inputs };
  };

  const lights = () => engine.getState().servers.map((s) => [s.light, s.diagnosis, s.checking]);

  it('the monitor lights both servers at start and again every 30 s', async () => {
    make();
    expect(lights()).toEqual([
      ['checking', 'unknown', false],
      ['checking', 'unknown', false],
    ]);
    engine.start();
    await until((s) => s.servers.every((x) => x.light !== 'checking' && !x.checking));
    expect(lights()).toEqual([
      ['online', 'reachable', false],
      ['online', 'reachable', false],
    ]);
    healthOf('secondary', { status: 500, body: {} });
    const before = healthRequests();
    await vi.advanceTimersByTimeAsync(30000);
    await until((s) => s.servers[1]!.light === 'offline' && !s.servers[1]!.checking);
    expect(healthRequests() - before).toBe(2);
    expect(lights()[1]).toEqual(['offline', 'http', false]);
    expect(nativeAsked).toEqual([]);
  });

  it.each([
    ['dns', 'dns'],
    ['connect', 'connect'],
    ['tls', 'tls'],
    ['timeout', 'timeout'],
    ['reachable', 'unknown'],
    ['unknown', 'unknown'],
  ])('a redirect, then the native probe answers "%s": the diagnosis is "%s"', async (status, diagnosis) => {
    make();
    healthOf('primary', { redirect: `${server.origins.secondary}/health` });
    table.script('probe_server_network', { answer: { status, httpStatus: null } });
    engine.start();
    await until((s) => s.servers.every((x) => !x.checking && x.light !== 'checking'));
    await asked(1);
    await vi.advanceTimersByTimeAsync(0);
    expect(lights()[0]).toEqual(['offline', diagnosis, false]);
    expect(nativeAsked).toEqual([0]);
  });

  it('the native probes of both servers are asked one after another, so neither is refused as pending', async () => {
    make();
    healthOf('primary', { redirect: `${server.origins.web}/health` });
    healthOf('secondary', { redirect: `${server.origins.web}/health` });
    table.script('probe_server_network', { answer: { status: 'dns', httpStatus: null }, delayMs: 3000 }, { answer: { status: 'tls', httpStatus: null }, delayMs: 3000 });
    engine.start();
    await until((s) => s.servers.every((x) => x.light === 'offline'));
    await vi.advanceTimersByTimeAsync(3000);
    await vi.advanceTimersByTimeAsync(3000);
    expect(lights().map(([, d]) => d).sort()).toEqual(['dns', 'tls']);
    expect(nativeAsked.sort()).toEqual([0, 1]);
  });

  it('"protocol" and "http" are not sent to the native probe', async () => {
    make();
    healthOf('primary', { body: { status: 'ok', protocolVersion: 1 } });
    healthOf('secondary', { status: 502, body: {} });
    engine.start();
    await until((s) => s.servers.every((x) => x.light === 'offline' && !x.checking));
    expect(lights()).toEqual([
      ['offline', 'protocol', false],
      ['offline', 'http', false],
    ]);
    expect(nativeAsked).toEqual([]);
  });

  it.each([
    ['an answer later than 4.5 s', { answer: { status: 'dns', httpStatus: null }, delayMs: 6000 }],
    ['"network_probe_pending"', { error: 'network_probe_pending' }],
    ['"network_main_window_required"', { error: 'network_main_window_required' }],
    ['a malformed answer', { answer: { status: 'DNS' } }],
  ])('%s changes nothing', async (_name, step) => {
    make();
    healthOf('primary', { redirect: `${server.origins.web}/health` });
    table.script('probe_server_network', step);
    engine.start();
    await until((s) => s.servers[0]!.light === 'offline');
    await asked(1);
    expect(nativeAsked).toEqual([0]);
    await vi.advanceTimersByTimeAsync(4500);
    expect(lights()[0]).toEqual(['offline', 'unknown', false]);
    await vi.advanceTimersByTimeAsync(2000);
    expect(lights()[0]).toEqual(['offline', 'unknown', false]);
  });

  it('without the native side the web diagnosis stays', async () => {
    make(false);
    healthOf('primary', { redirect: `${server.origins.web}/health` });
    engine.start();
    await until((s) => s.servers[0]!.light === 'offline' && !s.servers[0]!.checking);
    expect(lights()[0]).toEqual(['offline', 'unknown', false]);
  });

  it('the newest probe of a server wins over an older one that answers later', async () => {
    const answers: Promise<Response>[] = [];
    make(true, (input, init) => {
      const answer = standinFetch(input, init);
      if (String(input).startsWith(PRIMARY)) answers.push(answer);
      return answer;
    });
    const held = healthOf('primary', { hold: true, once: true, status: 503, body: {} });
    const { log, inputs } = recorder();
    engine.update(inputs);
    engine.start();
    await drive(() => log.connected.length === 1);
    expect(log.connected).toEqual([[PRIMARY, `login@${PRIMARY}`]]);
    expect(lights()[0]).toEqual(['online', 'reachable', false]);
    // The monitor's first probe, older than the run's, now answers 503: it is dropped.
    server.faults.release(held);
    expect((await answers[0]!).status).toBe(503);
    await new Promise((r) => setImmediate(r));
    expect(lights()[0]).toEqual(['online', 'reachable', false]);
  });

  it('primary on protocol version 1: three attempts at 0, 15 and 30 s, then the secondary at 45 s', async () => {
    make();
    healthOf('primary', { body: { status: 'ok', protocolVersion: 1 } });
    const { log, inputs } = recorder();
    engine.update(inputs);
    engine.start();
    await drive(() => log.connected.length > 0);
    expect(log.logins).toEqual([{ server: SECONDARY, at: 45000 }]);
    expect(log.selected).toEqual([PRIMARY, PRIMARY, PRIMARY, SECONDARY]);
    expect(log.connected).toEqual([[SECONDARY, `login@${SECONDARY}`]]);
    expect(engine.getState()).toMatchObject({ running: false, progress: null, exhausted: false });
    expect(lights()[0]).toEqual(['offline', 'protocol', false]);
    expect(nativeAsked).toEqual([]);
  });

  it.each([
    ['rate_limited', true],
    ['server_unavailable', true],
    ['server_error', true],
    ['device_storage_failed', false],
    ['invalid_server', false],
  ])('a guest sign-in failing with "%s" continues the schedule: %s', async (code, continues) => {
    make();
    let first = true;
    const { log, inputs } = recorder({
      login: async (s) => {
        log.logins.push({ server: s, at: Date.now() - START });
        if (first) {
          first = false;
          throw new ApiError(code);
        }
        return 'guest';
      },
    });
    engine.update(inputs);
    engine.start();
    await drive(() => log.connected.length + log.failed.length > 0);
    if (continues) {
      expect(log.logins).toEqual([
        { server: PRIMARY, at: 0 },
        { server: PRIMARY, at: 15000 },
      ]);
      expect(log.connected).toEqual([[PRIMARY, 'guest']]);
    } else {
      expect(log.logins).toEqual([{ server: PRIMARY, at: 0 }]);
      expect(log.failed).toEqual([new ApiError(code)]);
      expect(log.selected).toEqual([PRIMARY]);
    }
    expect(engine.getState()).toMatchObject({ running: false, progress: null, exhausted: false });
  });

  it('a sign-in by hand during a wait ends the run silently', async () => {
    make();
    healthOf('primary', { status: 503, body: {} });
    let allowed = true;
    const { log, inputs } = recorder({ allowed: () => allowed });
    engine.update(inputs);
    engine.start();
    await until((s) => s.progress?.phase === 'waiting');
    allowed = false;
    await vi.advanceTimersByTimeAsync(15000);
    await until((s) => !s.running);
    expect(engine.getState()).toMatchObject({ running: false, progress: null, exhausted: false, internet: 'unknown' });
    expect(log).toMatchObject({ selected: [PRIMARY], logins: [], connected: [], failed: [] });
  });

  it('all 18 attempts fail: exhausted; offline page → "offline" without the native probe, else the web site decides', async () => {
    make();
    healthOf('primary', { status: 503, body: {} });
    healthOf('secondary', { status: 503, body: {} });
    online = false;
    const { log, inputs } = recorder();
    engine.update(inputs);
    engine.start();
    await drive(() => engine.getState().exhausted);
    expect(Date.now() - START).toBeGreaterThanOrEqual(255000);
    expect(log.selected).toHaveLength(18);
    expect(engine.getState()).toMatchObject({ running: false, progress: null, exhausted: true, internet: 'offline' });
    expect(nativeAsked).toEqual([]);

    // Retry asks the application for a new revision; the web site is reachable now.
    online = true;
    engine.retry();
    expect(engine.getState().exhausted).toBe(false);
    expect(log.restarts).toBe(1);
    engine.update({ ...inputs, revision: 2 });
    await drive(() => engine.getState().exhausted);
    await until((s) => s.internet !== 'unknown');
    expect(engine.getState().internet).toBe('available');
    expect(nativeAsked).toEqual([2]);
    expect(log.failed).toEqual([]);
  });

  it('an aborted run never leaves `running` set, and its revision may run again', async () => {
    make();
    const held = healthOf('primary', { hold: true });
    const { log, inputs } = recorder();
    engine.update(inputs);
    engine.start();
    expect(engine.getState().running).toBe(true);
    engine.update({ ...inputs, enabled: false });
    expect(engine.getState()).toMatchObject({ running: false, progress: null });
    engine.update(inputs);
    expect(engine.getState().running).toBe(true);
    engine.stop();
    expect(engine.getState()).toMatchObject({ running: false, progress: null });
    server.faults.clear(held);
    engine.start();
    await drive(() => log.connected.length > 0);
    expect(log.connected).toEqual([[PRIMARY, `login@${PRIMARY}`]]);
    expect(engine.getState().servers.some((s) => s.checking)).toBe(false);
    // The finished revision does not run again.
    engine.update({ ...inputs });
    expect(engine.getState().running).toBe(false);
  });

  it('a login that arrives after its run was abandoned is logged out', async () => {
    const dropped: [string, string][] = [];
    engine = new ServerConnection<{ token: string }>({ fetch: standinFetch, native: null, logout: (s, t) => dropped.push([s, t]) }) as never;
    let allowed = true;
    let finish!: (v: { token: string }) => void;
    let loginAsked!: () => void;
    const loginStarted = new Promise<void>((r) => (loginAsked = r));
    const inputs = {
      ...recorder().inputs,
      allowed: () => allowed,
      login: () =>
        new Promise<{ token: string }>((r) => {
          finish = r;
          loginAsked();
        }),
    } as unknown as ServerConnectionInputs<string>;
    engine.update(inputs);
    engine.start();
    await loginStarted;
    allowed = false;
    finish({ token: 'late-token' });
    await until((s) => !s.running);
    expect(dropped).toEqual([[PRIMARY, 'late-token']]);
  });
});
