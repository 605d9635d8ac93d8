// @vitest-environment node
// The control-server client against the stand-in control server: requests and their
// failures, lease reception, the device key and the proofs the server checks.
import { createHash } from 'node:crypto';
import { IDBFactory } from 'fake-indexeddb';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  ApiError,
  APPROVAL_WAIT_MS,
  DeviceKeyStore,
  IdentityClient,
  apiLocale,
  approvalDue,
  approvalSeconds,
  emailRequestKey,
  formatQuickId,
  hostRefreshServerAllowed,
  hostSessionAllowed,
  initialServer,
  isAuthResult,
  normalizeQuickId,
  serverUrl,
  sessionEndReason,
  sessionRole,
  type AuthResult,
  type LoginFlow,
  type Session,
} from '../../../src/v2/online/client';
import { DEFAULT_SERVER, LEGACY_SERVER, PUBLIC_WEB_ORIGIN, VELTO_SERVERS } from '../../../src/v2/online/servers';
import { manualClock, startControlServer, totp, type ControlServer, type RequestEntry } from '../../standin/index.mjs';

// Whole seconds, so that the "date" header carries the clock exactly.
const START = Date.UTC(2031, 4, 6, 7, 8, 9);
const clock = manualClock(START);
let server: ControlServer;

beforeAll(async () => {
  server = await startControlServer({ clock });
});
afterAll(() => server.close());
afterEach(() => {
  server.faults.clear();
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

const keysOf = (factory = new IDBFactory(), instance = 'default') => new DeviceKeyStore(() => instance, () => factory);
const primary = () => server.origins.primary;

async function codeOf(promise: Promise<unknown>): Promise<string> {
  try {
    await promise;
  } catch (error) {
    expect(error).toBeInstanceOf(ApiError);
    expect((error as ApiError).message).toBe((error as ApiError).code);
    return (error as ApiError).code;
  }
  return 'resolved';
}

/** A guest signed in through the client; answers the login and a client holding its token. */
async function guest(name: string, keys = keysOf()) {
  const auth = await new IdentityClient(primary(), '', { deviceKeys: keys }).login('guest', '', '', name);
  return { auth, client: new IdentityClient(primary(), auth.token, { deviceKeys: keys }) };
}

/** Requests logged by the stand-in while `action` ran. */
async function logged(action: () => Promise<unknown>): Promise<RequestEntry[]> {
  const before = server.log.entries.length;
  await action().catch(() => {});
  return server.log.entries.slice(before).filter((e): e is RequestEntry => e.type === 'request');
}

describe('server addresses', () => {
  it.each([
    ['http://127.0.0.1:47801', 'http://127.0.0.1:47801'],
    ['https://a.example/', 'https://a.example'],
    ['https://a.example:443', 'https://a.example'],
    ['http://localhost:8080/', 'http://localhost:8080'],
    ['http://[::1]:9', 'http://[::1]:9'],
  ])('%s normalises to %s', (value, origin) => {
    expect(serverUrl(value)).toBe(origin);
  });

  it.each([
    'http://a.example',
    'https://a.example/p',
    'https://u@a.example',
    'https://u:p@a.example',
    'https://a.example/?q',
    'https://a.example/?',
    'https://a.example/#f',
    'ftp://a.example',
    'a.example',
    '',
  ])('%s is refused', (value) => {
    expect(() => serverUrl(value)).toThrow(new ApiError('invalid_server'));
  });

  it('a client with a bad base fails at construction', () => {
    expect(() => new IdentityClient('http://a.example')).toThrow(new ApiError('invalid_server'));
  });

  it('the built-in origins decide where a saved host credential may refresh', () => {
    expect(initialServer()).toBe(DEFAULT_SERVER);
    expect(DEFAULT_SERVER).toBe(VELTO_SERVERS[0]);
    expect(hostRefreshServerAllowed(`${VELTO_SERVERS[1]}/`, VELTO_SERVERS[1])).toBe(true);
    expect(hostRefreshServerAllowed(LEGACY_SERVER, LEGACY_SERVER)).toBe(true);
    expect(hostRefreshServerAllowed(DEFAULT_SERVER)).toBe(true);
    expect(hostRefreshServerAllowed(VELTO_SERVERS[1], DEFAULT_SERVER)).toBe(false);
    expect(hostRefreshServerAllowed(PUBLIC_WEB_ORIGIN, PUBLIC_WEB_ORIGIN)).toBe(false);
    expect(hostRefreshServerAllowed('https://a.example', 'https://a.example')).toBe(false);
    expect(hostRefreshServerAllowed('not a url', DEFAULT_SERVER)).toBe(false);
    expect(hostRefreshServerAllowed(null, DEFAULT_SERVER)).toBe(false);
  });
});

describe('pure helpers', () => {
  it('formats quick ids', () => {
    expect(normalizeQuickId('123-456 789')).toBe('123456789');
    expect(formatQuickId('123-456 789')).toBe('123 456 789');
    expect(formatQuickId('12 345')).toBe('12 345');
    expect(formatQuickId('12345678a')).toBe('12345678a');
  });

  it('counts the approval wait in whole seconds, rounded up', () => {
    expect(APPROVAL_WAIT_MS).toBe(30000);
    const cases: [number, number][] = [
      [0, 30],
      [1, 30],
      [29001, 1],
      [29999, 1],
      [30000, 0],
      [45000, 0],
      [-5000, 30],
    ];
    for (const [elapsed, seconds] of cases) expect(approvalSeconds(1000, 1000 + elapsed), `${elapsed} ms`).toBe(seconds);
    expect(approvalDue(10, 10, 11, false)).toBe(true);
    expect(approvalDue(10, 9, 11, false)).toBe(false);
    expect(approvalDue(10, 11, 11, false)).toBe(false);
    expect(approvalDue(10, 10, 11, true)).toBe(false);
  });

  it('names session ends as the user sees them', () => {
    const quickPending = { mode: 'quick', state: 'pending' } as const;
    const quickActive = { mode: 'quick', state: 'active' } as const;
    const managedPending = { mode: 'managed', state: 'pending' } as const;
    const cases: [Pick<Session, 'mode' | 'state'> | null, string | null, string][] = [
      [quickPending, 'ended_by_host', 'connection_rejected'],
      [quickPending, 'ended_by_controller', 'connection_cancelled'],
      [quickPending, 'lease_expired', 'lease_expired'],
      [quickPending, null, 'session_closed'],
      [quickActive, 'ended_by_host', 'ended_by_host'],
      [managedPending, 'ended_by_controller', 'ended_by_controller'],
      [null, '', 'session_closed'],
    ];
    for (const [session, reason, expected] of cases) expect(sessionEndReason(session, reason)).toBe(expected);
  });

  it('tells the role of a login in a session', () => {
    const session = { hostLoginId: 'h', controllerLoginId: 'c' };
    expect(sessionRole(session, 'h')).toBe('host');
    expect(sessionRole(session, 'c')).toBe('controller');
    expect(sessionRole(session, 'x')).toBeNull();
    expect(sessionRole(session, '')).toBeNull();
    expect(sessionRole({ hostLoginId: 'h', controllerLoginId: 'h' }, 'h')).toBeNull();
    expect(sessionRole(null, 'h')).toBeNull();
    expect(hostSessionAllowed({ id: 'a', mode: 'managed' }, null)).toBe(true);
    expect(hostSessionAllowed({ id: 'a', mode: 'quick' }, 'a')).toBe(true);
    expect(hostSessionAllowed({ id: 'a', mode: 'quick' }, 'b')).toBe(false);
    expect(hostSessionAllowed(null, 'a')).toBe(false);
  });

  it('makes fresh 43-character request keys and picks the request locale', () => {
    const a = emailRequestKey();
    const b = emailRequestKey();
    expect(a).toMatch(/^[A-Za-z0-9_-]{43}$/);
    expect(Buffer.from(a, 'base64url')).toHaveLength(32);
    expect(a).not.toBe(b);
    expect(apiLocale('tr-TR')).toBe('tr');
    expect(apiLocale('tr')).toBe('tr');
    expect(apiLocale('en-US')).toBe('en');
    expect(apiLocale('de')).toBe('en');
    expect(apiLocale('')).toBe('en');
  });
});

describe('one request', () => {
  it.each([
    [401, { body: { error: 'session_revoked', reason: 'session_replaced' } }, 'session_replaced'],
    [403, { body: { error: 'session_revoked', reason: 'session_replaced' } }, 'session_revoked'],
    [401, { body: { error: 'session_revoked' } }, 'session_revoked'],
    [500, { raw: '<html><body>Bad gateway</body></html>' }, 'server_unavailable'],
    [500, { body: {} }, 'server_error'],
    [400, { body: { error: 7 } }, 'server_error'],
    [400, { body: { error: '' } }, 'server_error'],
    [409, { body: { error: 'identity_activity_changed' } }, 'identity_activity_changed'],
    [500, { body: 'null' }, 'server_error'],
    [502, { body: '' }, 'server_unavailable'],
    [200, { raw: 'ok' }, 'server_unavailable'],
  ])('status %i with %j fails with %s', async (status, answer, code) => {
    server.faults.set({ method: 'GET', path: '/v2/me', status, ...answer });
    expect(await codeOf(new IdentityClient(primary(), 'token').request('/v2/me'))).toBe(code);
  });

  it('reports a login replaced on another device as session_replaced', async () => {
    const { auth, client } = await guest('Desk');
    await expect(client.request('/v2/me')).resolves.toMatchObject({ id: auth.login.id });
    server.model.revokeLogin(auth.login.id, 'session_revoked', 'session_replaced');
    expect(await codeOf(client.request('/v2/me'))).toBe('session_replaced');
  });

  it('learns the server clock from every dated answer, failed ones too', async () => {
    const wall = START - 3_600_000;
    const client = new IdentityClient(primary(), '', { wallClock: () => wall });
    expect(client.serverNow()).toBe(wall);
    await client.request('/health');
    expect(client.serverNow()).toBe(START);
    server.faults.set({ path: '/v2/me', status: 500, body: {}, dateSkew: 90 * 60_000 });
    expect(await codeOf(client.request('/v2/me'))).toBe('server_error');
    expect(client.serverNow()).toBe(START + 90 * 60_000);
  });

  it('sends exactly the headers each request needs', async () => {
    // What the fetch implementation itself adds to every request, beside ours.
    // (`cache: 'no-store'` is what makes it add "cache-control" and "pragma".)
    const transport = [
      'host',
      'connection',
      'accept',
      'accept-language',
      'accept-encoding',
      'sec-fetch-mode',
      'user-agent',
      'content-length',
      'cache-control',
      'pragma',
    ];
    const ours = (entry: RequestEntry) =>
      Object.fromEntries(Object.entries(entry.headers).filter(([name]) => !transport.includes(name)));
    const anonymous = new IdentityClient(primary());
    const bearer = new IdentityClient(primary(), 'tok');
    const entries = await logged(async () => {
      await anonymous.request('/v2/devices/challenge', 'POST', {});
      await anonymous.request('/health');
      await bearer.request('/v2/me').catch(() => {});
      await bearer.request('/v2/device-name', 'PUT', { name: 'n' }).catch(() => {});
      await bearer.request('/v2/identities/x', 'PATCH', { enabled: false }).catch(() => {});
      await bearer.request('/v2/quick-shares', 'DELETE').catch(() => {});
    });
    expect(entries.map((e) => [e.method, e.path, ours(e), e.body])).toEqual([
      ['POST', '/v2/devices/challenge', { 'content-type': 'application/json' }, {}],
      ['GET', '/health', {}, null],
      ['GET', '/v2/me', { authorization: 'Bearer tok' }, null],
      ['PUT', '/v2/device-name', { 'content-type': 'application/json', authorization: 'Bearer tok' }, { name: 'n' }],
      ['PATCH', '/v2/identities/x', { 'content-type': 'application/json', authorization: 'Bearer tok' }, { enabled: false }],
      ['DELETE', '/v2/quick-shares', { authorization: 'Bearer tok' }, null],
    ]);
  });

  it('never follows a redirect', async () => {
    server.faults.set({ path: '/v2/me', status: 307, redirect: `${server.origins.secondary}/v2/me` });
    const entries = await logged(async () => {
      expect(await codeOf(new IdentityClient(primary(), 'tok').request('/v2/me'))).toBe('server_unavailable');
    });
    expect(entries.map((e) => [e.server, e.path])).toEqual([['primary', '/v2/me']]);
  });

  // The request's own timer is the first one it sets, before the fetch starts; the
  // fetch implementation keeps timers of its own beside it.
  function requestTimer() {
    const set = vi.spyOn(globalThis, 'setTimeout');
    const clear = vi.spyOn(globalThis, 'clearTimeout');
    let first = -1;
    return {
      start<T>(request: () => Promise<T>): Promise<T> {
        first = set.mock.calls.length;
        return request();
      },
      delay: () => set.mock.calls[first]![1],
      cleared: () => clear.mock.calls.some(([id]) => id !== undefined && id === set.mock.results[first]!.value),
    };
  }

  it.each([
    [0, 1],
    [-5, 1],
    [250, 250],
    [60000, 10000],
    [Number.NaN, 10000],
  ])('a time limit of %d ms aborts after %i ms', async (timeoutMs, firesAt) => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const timer = requestTimer();
    const hold = server.faults.set({ path: '/v2/me', hold: true });
    const after = server.log.entries.length;
    let code: string | undefined;
    const done = codeOf(timer.start(() => new IdentityClient(primary()).request('/v2/me', 'GET', undefined, timeoutMs))).then((c) => (code = c));
    expect(timer.delay()).toBe(firesAt);
    await server.log.waitFor((e) => e.type === 'request' && e.path === '/v2/me', { after });
    await vi.advanceTimersByTimeAsync(firesAt - 0.5);
    expect(code).toBeUndefined();
    await vi.advanceTimersByTimeAsync(0.5);
    expect(await done).toBe('server_unavailable');
    expect(timer.cleared()).toBe(true);
    server.faults.release(hold);
  });

  it.each([
    ['an answer', '', (c: IdentityClient) => c.request('/health')],
    ['a failed answer', '', (c: IdentityClient) => c.request('/v2/me')],
    ['a body that is not JSON', '', (c: IdentityClient) => (server.faults.set({ path: '/health', raw: 'x', once: true }), c.request('/health'))],
    ['no connection', 'http://127.0.0.1:1', (c: IdentityClient) => c.request('/health')],
  ])('clears its timer after %s', async (_, base, send) => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const timer = requestTimer();
    await timer.start(() => send(new IdentityClient(base || primary()))).catch(() => {});
    expect(timer.delay()).toBe(10000);
    expect(timer.cleared()).toBe(true);
  });

  it('reads an answer of 16 MiB and drops a larger one unread', async () => {
    const limit = 16 * 1024 * 1024;
    server.faults.set({ path: '/health', chunked: limit, once: true });
    await expect(new IdentityClient(primary()).request('/health')).resolves.toEqual({ status: 'ok', protocolVersion: 2 });
    server.faults.set({ path: '/health', chunked: limit + 1, once: true });
    expect(await codeOf(new IdentityClient(primary()).request('/health'))).toBe('server_unavailable');
    server.faults.set({ path: '/health', contentLength: limit + 1, once: true });
    expect(await codeOf(new IdentityClient(primary()).request('/health'))).toBe('server_unavailable');
  });
});

describe('lease reception', () => {
  let host: IdentityClient;
  let controller: IdentityClient;
  let session: Session;

  beforeAll(async () => {
    host = (await guest('Host desk')).client;
    controller = (await guest('Helper desk')).client;
    await host.request('/v2/presence', 'POST', { desktopReady: true, multiHost: true, fileRouting: 1 });
    const share = await host.request<{ id: string; password: string }>('/v2/quick-shares', 'POST', {});
    session = await controller.request<Session>('/v2/sessions/quick', 'POST', { id: normalizeQuickId(share.id), password: share.password });
  });
  beforeEach(() => {
    server.model.updateSession(session.id, { leaseMs: 8000, peerTransportConnected: false, fileTransportPolicy: session.fileTransportPolicy });
  });

  const list = () => controller.request<{ sessions: Session[] }>('/v2/sessions');

  it('a quick session answer carries no local lease until a list arrives', () => {
    expect(session.leaseMs).toBe(8000);
    expect(Object.hasOwn(session, 'localAuthorityAt')).toBe(false);
    expect(Object.hasOwn(session, 'localLeaseDeadline')).toBe(false);
  });

  it.each([8001, 2.5, -1, '5', null, Number.MAX_SAFE_INTEGER])('leaseMs %j fails the whole list', async (leaseMs) => {
    server.model.updateSession(session.id, { leaseMs });
    expect(await codeOf(list())).toBe('server_error');
  });

  it.each([
    [{ peerTransportConnected: 'yes' }],
    [{ peerTransportConnected: null }],
    [{ fileTransportPolicy: { version: 1, host: 'direct-only', controller: 'relay-allowed', maxFileBytes: 262144000 } }],
    [{ fileTransportPolicy: { version: 1, host: 'direct-only', controller: 'direct-only', maxFileBytes: 1 } }],
  ])('a session with %j fails the list', async (patch) => {
    server.model.updateSession(session.id, patch);
    expect(await codeOf(list())).toBe('server_error');
  });

  it('one malformed session among good ones fails the list', async () => {
    server.faults.set({ path: '/v2/sessions', status: 200, body: { sessions: [{ ...session, leaseMs: 100 }, 7] } });
    expect(await codeOf(list())).toBe('server_error');
    server.faults.clear();
    server.faults.set({ path: '/v2/sessions', status: 200, body: { sessions: 'none' } });
    await expect(list()).resolves.toEqual({ sessions: 'none' });
  });

  it('an absent lease gives no deadline; 0 gives the start of the request', async () => {
    vi.useFakeTimers({ toFake: ['performance'] });
    server.model.updateSession(session.id, { leaseMs: undefined });
    const started = performance.now();
    const [absent] = (await list()).sessions;
    expect(absent!.localAuthorityAt).toBe(started);
    expect(Object.hasOwn(absent!, 'localLeaseDeadline')).toBe(false);
    server.model.updateSession(session.id, { leaseMs: 0 });
    const [zero] = (await list()).sessions;
    expect(zero!.localLeaseDeadline).toBe(started);
  });

  it('an answer that took 3 s with a lease of 8000 ms leaves 5 s', async () => {
    vi.useFakeTimers({ toFake: ['performance'] });
    const hold = server.faults.set({ path: '/v2/sessions', hold: true, once: true });
    const after = server.log.entries.length;
    const answer = list();
    await server.log.waitFor((e) => e.type === 'request' && e.path === '/v2/sessions', { after });
    vi.advanceTimersByTime(3000);
    server.faults.release(hold);
    const [received] = (await answer).sessions;
    expect(received!.localLeaseDeadline! - performance.now()).toBe(5000);
  });

  it('reads the lease of a ready answer', async () => {
    vi.useFakeTimers({ toFake: ['performance'] });
    const started = performance.now();
    const ready = await host.request<Session>(`/v2/sessions/${session.id}/ready`, 'POST', {});
    expect(ready.state).toBe('active');
    expect([ready.localAuthorityAt, ready.localLeaseDeadline]).toEqual([started, started + 8000]);
    server.model.updateSession(session.id, { leaseMs: 8001 });
    expect(await codeOf(host.request(`/v2/sessions/${session.id}/ready`, 'POST', {}))).toBe('server_error');
  });

  it('leaves every other answer as it came', async () => {
    server.faults.set({ path: '/v2/sessions/**', status: 200, body: { ...session, leaseMs: 9999, peerTransportConnected: 'yes' } });
    for (const path of ['/v2/sessions/quick', '/v2/sessions/managed', `/v2/sessions/${session.id.toUpperCase()}/ready`]) {
      const answer = await controller.request<Session>(path, 'POST', {});
      expect([answer.localAuthorityAt, answer.localLeaseDeadline], path).toEqual([undefined, undefined]);
    }
  });
});

describe('device key and proofs', () => {
  const fingerprintOf = (publicKey: string) => createHash('sha256').update(Buffer.from(publicKey, 'base64')).digest('hex');

  it('concurrent sign-ins load one key, and each proof passes the server check', async () => {
    const factory = new IDBFactory();
    const keys = keysOf(factory);
    const open = vi.spyOn(factory, 'open');
    const client = new IdentityClient(primary(), '', { deviceKeys: keys });
    const entries = await logged(() => Promise.all([0, 1, 2].map(() => client.login('guest', '', '', 'Desk'))));
    expect(open).toHaveBeenCalledTimes(1);
    const fingerprint = await keys.fingerprint();
    expect(fingerprint).toMatch(/^[0-9a-f]{64}$/);
    const signIns = entries.filter((e) => e.path === '/v2/guests');
    expect(signIns.map((e) => e.status)).toEqual([200, 200, 200]);
    const proofs = signIns.map((e) => (e.body as { proof: Record<string, string> }).proof);
    expect(new Set(proofs.map((p) => p.challengeId)).size).toBe(3);
    for (const proof of proofs) {
      expect(Object.keys(proof)).toEqual(['challengeId', 'deviceName', 'publicKey', 'signature']);
      expect(proof.deviceName).toBe('Desk');
      expect(Buffer.from(proof.signature!, 'base64')).toHaveLength(64);
      expect(fingerprintOf(proof.publicKey!)).toBe(fingerprint);
    }
    const { auth } = await guest('Desk', keys);
    expect(auth.login.deviceId).toBe(fingerprint);
  });

  it('signs a given challenge without asking for another', async () => {
    const client = new IdentityClient(primary(), '', { deviceKeys: keysOf() });
    const challenge = await client.request<{ id: string; text: string }>('/v2/devices/challenge', 'POST', {});
    const entries = await logged(async () => {
      const proof = await client.proof('Desk', challenge);
      await expect(client.request('/v2/guests', 'POST', { name: '', loginId: '', password: '', proof })).resolves.toMatchObject({ token: expect.any(String) });
    });
    expect(entries.map((e) => e.path)).toEqual(['/v2/guests']);
  });

  it('keeps one stored pair per instance: the first stored wins, another instance differs', async () => {
    const factory = new IDBFactory();
    // Two pages of one instance load side by side; a third page names another instance.
    const [a, b, c] = await Promise.all([keysOf(factory).fingerprint(), keysOf(factory).fingerprint(), keysOf(factory, 'second').fingerprint()]);
    expect(a).toBe(b);
    expect(c).not.toBe(a);
    // A reload reads the stored pairs again.
    expect(await keysOf(factory).fingerprint()).toBe(a);
    expect(await keysOf(factory, 'second').fingerprint()).toBe(c);
    const { pair } = await keysOf(factory).load();
    expect(pair.privateKey.extractable).toBe(false);
    expect(pair.privateKey.usages).toEqual(['sign']);
  });

  it('fails with device_storage_failed while the database cannot be opened, and tries again next time', async () => {
    const factory = new IDBFactory();
    const client = new IdentityClient(primary(), '', { deviceKeys: keysOf(factory) });
    const open = vi.spyOn(factory, 'open').mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError');
    });
    expect(await codeOf(client.login('guest', '', '', 'Desk'))).toBe('device_storage_failed');
    expect(await codeOf(client.login('guest', '', '', 'Desk'))).toBe('device_storage_failed');
    expect(open).toHaveBeenCalledTimes(2);
    open.mockRestore();
    await expect(client.login('guest', '', '', 'Desk')).resolves.toMatchObject({ login: { kind: 'guest' } });
  });

  it('closes the database after every load', async () => {
    const factory = new IDBFactory();
    const closed: string[] = [];
    const open = factory.open.bind(factory);
    vi.spyOn(factory, 'open').mockImplementation((name, version) => {
      const request = open(name, version);
      request.addEventListener('success', () => {
        const db = request.result;
        const close = db.close.bind(db);
        db.close = () => {
          closed.push(db.name);
          close();
        };
      });
      return request;
    });
    await keysOf(factory).load();
    await keysOf(factory, 'second').load();
    expect(closed).toEqual(['velto-v2-device', 'velto-v2-device']);
  });

  it('refuses an unusable stored entry and keeps it', async () => {
    const factory = new IDBFactory();
    const request = factory.open('velto-v2-device', 1);
    await new Promise<void>((resolve) => {
      request.onupgradeneeded = () => request.result.createObjectStore('keys').put('garbage', 'default');
      request.onsuccess = () => {
        request.result.close();
        resolve();
      };
    });
    const keys = keysOf(factory);
    expect(await codeOf(keys.load())).toBe('device_storage_failed');
    expect(await codeOf(keys.load())).toBe('device_storage_failed');
    const reopened = factory.open('velto-v2-device', 1);
    const stored = await new Promise((resolve) => {
      reopened.onsuccess = () => {
        const read = reopened.result.transaction('keys').objectStore('keys').get('default');
        read.onsuccess = () => {
          reopened.result.close();
          resolve(read.result);
        };
      };
    });
    expect(stored).toBe('garbage');
  });

  it('fails with device_storage_failed, asking nothing, when the page has no cryptographic interface', async () => {
    const client = new IdentityClient(primary(), '', { deviceKeys: keysOf() });
    vi.stubGlobal('crypto', {});
    const entries = await logged(async () => {
      expect(await codeOf(client.login('guest', '', '', 'Desk'))).toBe('device_storage_failed');
    });
    expect(entries).toEqual([]);
  });

  it('fails with server_error on a challenge answer without id and text', async () => {
    server.faults.set({ path: '/v2/devices/challenge', status: 200, body: { id: 5 } });
    expect(await codeOf(new IdentityClient(primary(), '', { deviceKeys: keysOf() }).proof('Desk'))).toBe('server_error');
  });
});

describe('sign-in wrappers', () => {
  const bodyKeys = (entries: RequestEntry[], path: string) =>
    entries.filter((e) => e.path === path).map((e) => Object.keys(e.body as object));

  it('register an account by e-mail and rotate its refresh token', async () => {
    const client = new IdentityClient(primary(), '', { deviceKeys: keysOf() });
    const requestKey = emailRequestKey();
    let outcome: unknown;
    const entries = await logged(async () => {
      const receipt = await client.requestEmail(
        { email: 'ada@example.test', matchingEmail: '', requestKey, registrationUsername: 'ada', accountIntent: 'register' },
        'tr-TR',
        'Desk',
      );
      expect(receipt.requestKey).toBe(requestKey);
      outcome = await client.verifyEmail(receipt.challengeId, server.mailbox.latest('ada@example.test')!.code, 'Desk');
    });
    expect(bodyKeys(entries, '/v2/accounts/email/request')).toEqual([
      ['email', 'matchingEmail', 'requestKey', 'registrationUsername', 'accountIntent', 'locale', 'proof'],
    ]);
    expect(entries.find((e) => e.path === '/v2/accounts/email/request')!.body).toMatchObject({ locale: 'tr' });
    expect(bodyKeys(entries, '/v2/accounts/email/verify')).toEqual([['challengeId', 'code', 'authVersion', 'proof']]);
    const auth = outcome as AuthResult;
    expect(isAuthResult(auth)).toBe(true);
    expect(auth.login.kind).toBe('owner');
    const next = emailRequestKey();
    const refreshed = await client.refreshAccount(auth.refreshToken!, next, 'Desk');
    expect(refreshed.refreshToken).toBe(next);
  });

  it('continue and cancel a second-factor flow', async () => {
    const secret = 'JBSWY3DPEHPK3PXP';
    server.model.addAccount({ email: 'mfa@example.test', totpSecret: secret });
    const client = new IdentityClient(primary(), '', { deviceKeys: keysOf() });
    const signIn = async () => {
      const receipt = await client.requestEmail(
        { email: 'mfa@example.test', matchingEmail: '', requestKey: emailRequestKey(), accountIntent: 'sign_in' },
        'en-US',
        'Desk',
      );
      return (await client.verifyEmail(receipt.challengeId, server.mailbox.latest('mfa@example.test')!.code, 'Desk')) as LoginFlow;
    };
    const abandoned = await signIn();
    expect(abandoned.step).toBe('mfa');
    await client.cancelLogin(abandoned, 'Desk');
    expect(await codeOf(client.continueLogin(abandoned, emailRequestKey(), totp(secret, clock.now()), false, 'Desk'))).toBe(
      'authentication_failed',
    );
    const flow = await signIn();
    const refresh = emailRequestKey();
    const entries = await logged(async () => {
      const auth = await client.continueLogin(flow, refresh, totp(secret, clock.now()), false, 'Desk');
      expect(auth).toMatchObject({ refreshToken: refresh, login: { kind: 'owner' } });
    });
    expect(bodyKeys(entries, '/v2/auth/continue')).toEqual([['flowId', 'flowSecret', 'refreshToken', 'code', 'immediate', 'proof']]);
  });

  it('register a host, refresh it and sign it out', async () => {
    const account = server.model.addAccount({ email: 'owner@example.test', username: 'owner' });
    server.model.addIdentity(account.id, { name: 'Front desk', username: 'front', password: 'Service-pass-1' });
    const client = new IdentityClient(primary(), '', { deviceKeys: keysOf() });
    const entries = await logged(async () => {
      const receipt = await client.requestHostEmail(
        { loginId: 'front', owner: 'owner', matchingEmail: 'owner@example.test', requestKey: emailRequestKey(), password: 'Service-pass-1' },
        'en',
        'Desk',
      );
      const auth = (await client.verifyHostEmail(receipt.challengeId, server.mailbox.latest()!.code, 'Service-pass-1', 'Desk')) as AuthResult;
      expect(auth.login.kind).toBe('host');
      const refreshed = await client.refreshHost(auth.refreshToken!, 'Desk');
      await client.logoutHost(refreshed.refreshToken!, 'Desk');
      expect(await codeOf(client.refreshHost(refreshed.refreshToken!, 'Desk'))).toBe('authentication_failed');
    });
    expect(bodyKeys(entries, '/v2/hosts/email/request')).toEqual([
      ['loginId', 'owner', 'matchingEmail', 'requestKey', 'password', 'locale', 'proof'],
    ]);
    expect(bodyKeys(entries, '/v2/hosts/email/verify')).toEqual([['challengeId', 'code', 'password', 'authVersion', 'proof']]);
    expect(bodyKeys(entries, '/v2/hosts/logout')).toEqual([['refreshToken', 'proof']]);
    // Every sign-in request asked for a challenge of its own.
    const challenges = entries.filter((e) => e.path === '/v2/devices/challenge').length;
    expect(challenges).toBe(entries.filter((e) => (e.body as { proof?: unknown } | null)?.proof !== undefined).length);
  });
});
