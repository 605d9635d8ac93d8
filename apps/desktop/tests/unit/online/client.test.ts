// @vitest-environment node
import { createHash, createPublicKey, verify } from 'node:crypto';
import { IDBFactory } from 'fake-indexeddb';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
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
  normalizeQuickId,
  serverUrl,
  sessionEndReason,
  sessionRole,
  type Session,
} from '../../../src/v2/online/client';
import { DEFAULT_SERVER, LEGACY_SERVER, PUBLIC_WEB_ORIGIN, VELTO_SERVERS } from '../../../src/v2/online/servers';

const BASE = 'http://127.0.0.1:47801';

interface Sent {
  url: string;
  init: RequestInit;
}

// A fetch door that answers from a handler and records what was sent. A handler that
// returns nothing leaves the request hanging until its signal aborts.
function fetchDoor(handler: (sent: Sent) => Response | undefined) {
  const sent: Sent[] = [];
  const door = (input: RequestInfo | URL, init: RequestInit = {}) => {
    const record = { url: String(input), init };
    sent.push(record);
    return new Promise<Response>((resolve, reject) => {
      const signal = init.signal;
      if (init.redirect !== 'error') reject(new Error('redirects must not be followed'));
      signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
      const answer = handler(record);
      if (answer) resolve(answer);
    });
  };
  return { door: door as typeof fetch, sent };
}

function json(status: number, body: unknown, headers: Record<string, string> = {}): Response {
  return new Response(typeof body === 'string' ? body : JSON.stringify(body), {
    status,
    headers: { 'content-type': 'application/json', ...headers },
  });
}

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
  afterEach(() => {
    vi.useRealTimers();
  });

  it.each([
    [401, { error: 'session_revoked', reason: 'session_replaced' }, 'session_replaced'],
    [403, { error: 'session_revoked', reason: 'session_replaced' }, 'session_revoked'],
    [401, { error: 'session_revoked' }, 'session_revoked'],
    [500, '<html><body>Bad gateway</body></html>', 'server_unavailable'],
    [500, {}, 'server_error'],
    [400, { error: 7 }, 'server_error'],
    [400, { error: '' }, 'server_error'],
    [409, { error: 'identity_activity_changed' }, 'identity_activity_changed'],
    [500, 'null', 'server_error'],
    [502, '', 'server_unavailable'],
    [200, 'not json', 'server_unavailable'],
  ])('status %i with %j fails with %s', async (status, body, code) => {
    const { door } = fetchDoor(() => json(status, body));
    expect(await codeOf(new IdentityClient(BASE, 't', { fetch: door }).request('/v2/me'))).toBe(code);
  });

  it('learns the server clock from every dated answer, failed ones too', async () => {
    const wall = 1_700_000_000_000;
    const skew = 90 * 60 * 1000;
    const { door } = fetchDoor(() => json(500, {}, { date: new Date(wall + skew).toUTCString() }));
    const client = new IdentityClient(BASE, '', { fetch: door, wallClock: () => wall });
    expect(client.serverNow()).toBe(wall);
    expect(await codeOf(client.request('/v2/me'))).toBe('server_error');
    expect(client.serverNow()).toBe(wall + skew);
  });

  it('sends exactly the headers each request needs, without credentials or caches', async () => {
    const { door, sent } = fetchDoor(() => json(200, {}));
    await new IdentityClient(BASE, '', { fetch: door }).request('/v2/devices/challenge', 'POST', {});
    await new IdentityClient(BASE, 'tok', { fetch: door }).request('/v2/me');
    await new IdentityClient(BASE, 'tok', { fetch: door }).request('/v2/device-name', 'PUT', { name: 'n' });
    await new IdentityClient(BASE, 'tok', { fetch: door }).request('/v2/quick-shares', 'DELETE');
    expect(sent.map((s) => [s.url, s.init.method, s.init.headers, s.init.body])).toEqual([
      [`${BASE}/v2/devices/challenge`, 'POST', { 'content-type': 'application/json' }, '{}'],
      [`${BASE}/v2/me`, 'GET', { authorization: 'Bearer tok' }, undefined],
      [`${BASE}/v2/device-name`, 'PUT', { 'content-type': 'application/json', authorization: 'Bearer tok' }, '{"name":"n"}'],
      [`${BASE}/v2/quick-shares`, 'DELETE', { authorization: 'Bearer tok' }, undefined],
    ]);
    for (const { init } of sent) expect([init.credentials, init.cache, init.redirect]).toEqual(['omit', 'no-store', 'error']);
  });

  it.each([
    [0, 1],
    [-5, 1],
    [250, 250],
    [60000, 10000],
  ])('a time limit of %i ms aborts after %i ms, once, and leaves no timer', async (timeoutMs, firesAt) => {
    vi.useFakeTimers();
    const { door } = fetchDoor(() => undefined);
    let code: string | undefined;
    void codeOf(new IdentityClient(BASE, '', { fetch: door }).request('/v2/me', 'GET', undefined, timeoutMs)).then((c) => (code = c));
    await vi.advanceTimersByTimeAsync(firesAt - 0.5);
    expect(code).toBeUndefined();
    await vi.advanceTimersByTimeAsync(0.5);
    expect(code).toBe('server_unavailable');
    expect(vi.getTimerCount()).toBe(0);
  });

  it('clears its timer after an answer and after a failure', async () => {
    vi.useFakeTimers();
    const client = new IdentityClient(BASE, '', { fetch: fetchDoor(() => json(200, { ok: 1 })).door });
    await expect(client.request('/v2/me')).resolves.toEqual({ ok: 1 });
    expect(vi.getTimerCount()).toBe(0);
    const failing = new IdentityClient(BASE, '', { fetch: (() => Promise.reject(new TypeError('refused'))) as typeof fetch });
    expect(await codeOf(failing.request('/v2/me'))).toBe('server_unavailable');
    expect(vi.getTimerCount()).toBe(0);
  });

  it('drops an answer larger than 16 MiB unread', async () => {
    const big = new Uint8Array(16 * 1024 * 1024 + 1).fill(0x20);
    const declared = fetchDoor(() => new Response('{}', { status: 200, headers: { 'content-length': String(big.length) } }));
    expect(await codeOf(new IdentityClient(BASE, '', { fetch: declared.door }).request('/v2/me'))).toBe('server_unavailable');
    const streamed = fetchDoor(() => new Response(new Blob([big]).stream(), { status: 200 }));
    expect(await codeOf(new IdentityClient(BASE, '', { fetch: streamed.door }).request('/v2/me'))).toBe('server_unavailable');
  });
});

describe('lease reception', () => {
  const session = (extra: Record<string, unknown>) => ({
    id: '3f0c9a1e-2b7d-4c55-9e21-6f8a0b1c2d3e',
    hostLoginId: 'h',
    controllerLoginId: 'c',
    mode: 'quick',
    state: 'active',
    reason: null,
    createdAt: 1,
    expiresAt: 2,
    ...extra,
  });

  // The monotonic clock reads `start` when the request begins and moves on by
  // `delay` before the answer is read, as a slow network would.
  function timedClient(answer: unknown, start = 1000, delay = 0) {
    let now = start;
    const { door } = fetchDoor(() => {
      now += delay;
      return json(200, answer);
    });
    return { client: new IdentityClient(BASE, 't', { fetch: door, monotonic: () => now }), now: () => now };
  }

  it.each([8001, 2.5, -1, '5', null, Number.MAX_SAFE_INTEGER])('leaseMs %j fails the whole list', async (leaseMs) => {
    const { client } = timedClient({ sessions: [session({ leaseMs: 100 }), session({ leaseMs })] });
    expect(await codeOf(client.request('/v2/sessions'))).toBe('server_error');
  });

  it.each([
    [{ peerTransportConnected: 'yes' }],
    [{ peerTransportConnected: null }],
    [{ fileTransportPolicy: { version: 1, host: 'direct-only', controller: 'relay-allowed', maxFileBytes: 262144000 } }],
    [{ fileTransportPolicy: null }],
  ])('a session with %j fails the list', async (extra) => {
    const { client } = timedClient({ sessions: [session(extra)] });
    expect(await codeOf(client.request('/v2/sessions'))).toBe('server_error');
  });

  it('measures the lease from the moment the request was sent', async () => {
    const policy = { version: 1, host: 'relay-allowed', controller: 'relay-allowed', maxFileBytes: 262144000 };
    const { client, now } = timedClient(
      {
        sessions: [
          session({ leaseMs: 8000, peerTransportConnected: true, fileTransportPolicy: policy }),
          session({ leaseMs: 0 }),
          session({ localLeaseDeadline: 99_999_999 }),
        ],
      },
      1000,
      3000,
    );
    const { sessions } = await client.request<{ sessions: Session[] }>('/v2/sessions');
    expect(now()).toBe(4000);
    expect(sessions.map((s) => [s.localAuthorityAt, s.localLeaseDeadline])).toEqual([
      [1000, 9000],
      [1000, 1000],
      [1000, undefined],
    ]);
    expect(sessions[0]!.localLeaseDeadline! - now()).toBe(5000);
    expect(Object.hasOwn(sessions[2]!, 'localLeaseDeadline')).toBe(false);
  });

  it('applies to a ready answer and to no other session path', async () => {
    const ready = await timedClient(session({ leaseMs: 4000 }), 50).client.request<Session>(
      '/v2/sessions/3f0c9a1e-2b7d-4c55-9e21-6f8a0b1c2d3e/ready',
      'POST',
      {},
    );
    expect([ready.localAuthorityAt, ready.localLeaseDeadline]).toEqual([50, 4050]);
    for (const path of ['/v2/sessions/quick', '/v2/sessions/managed', '/v2/sessions/ABC/ready', '/v2/sessions?x=1']) {
      const answer = await timedClient(session({ leaseMs: 9999, peerTransportConnected: 'yes' })).client.request<Session>(path, 'POST', {});
      expect(answer.localAuthorityAt, path).toBeUndefined();
      expect(answer.localLeaseDeadline, path).toBeUndefined();
    }
    expect(await codeOf(timedClient(session({ leaseMs: 8001 })).client.request('/v2/sessions/ab-12/ready', 'POST', {}))).toBe(
      'server_error',
    );
    expect(await codeOf(timedClient(null).client.request('/v2/sessions/ab-12/ready', 'POST', {}))).toBe('server_error');
  });

  it('leaves a list answer without a sessions list as it came', async () => {
    await expect(timedClient({ sessions: 'none' }).client.request('/v2/sessions')).resolves.toEqual({ sessions: 'none' });
    expect(await codeOf(timedClient({ sessions: [7] }).client.request('/v2/sessions'))).toBe('server_error');
  });
});

describe('device key and proofs', () => {
  let factory: IDBFactory;
  let challenges: Map<string, string>;
  let counter: number;

  beforeEach(() => {
    factory = new IDBFactory();
    challenges = new Map();
    counter = 0;
  });
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  function challengeDoor() {
    return fetchDoor(({ url }) => {
      if (!url.endsWith('/v2/devices/challenge')) return json(404, { error: 'not_found' });
      const id = `c${++counter}`;
      const text = `velto device proof ${id} ${'ü'.repeat(counter)}`;
      challenges.set(id, text);
      return json(200, { id, text });
    });
  }

  // The server's check: SPKI DER, SHA-256 over the UTF-8 text, r‖s form.
  function verified(proof: { challengeId: string; publicKey: string; signature: string }): boolean {
    const text = challenges.get(proof.challengeId);
    if (text === undefined) return false;
    const key = createPublicKey({ key: Buffer.from(proof.publicKey, 'base64'), format: 'der', type: 'spki' });
    return verify('sha256', Buffer.from(text, 'utf8'), { key, dsaEncoding: 'ieee-p1363' }, Buffer.from(proof.signature, 'base64'));
  }

  const fingerprintOf = (publicKey: string) => createHash('sha256').update(Buffer.from(publicKey, 'base64')).digest('hex');

  it('concurrent proofs load one key, and each passes the server check', async () => {
    const keys = new DeviceKeyStore(() => 'default', () => factory);
    const open = vi.spyOn(factory, 'open');
    const { door, sent } = challengeDoor();
    const client = new IdentityClient(BASE, '', { fetch: door, deviceKeys: keys });
    const proofs = await Promise.all([client.proof('Desk'), client.proof('Desk'), client.proof('Desk')]);
    expect(open).toHaveBeenCalledTimes(1);
    expect(sent).toHaveLength(3);
    expect(new Set(proofs.map((p) => p.challengeId)).size).toBe(3);
    expect(new Set(proofs.map((p) => p.publicKey)).size).toBe(1);
    for (const proof of proofs) {
      expect(Object.keys(proof)).toEqual(['challengeId', 'deviceName', 'publicKey', 'signature']);
      expect(proof.deviceName).toBe('Desk');
      expect(Buffer.from(proof.signature, 'base64')).toHaveLength(64);
      expect(verified(proof)).toBe(true);
    }
    expect(await keys.fingerprint()).toBe(fingerprintOf(proofs[0]!.publicKey));
    expect(await keys.fingerprint()).toMatch(/^[0-9a-f]{64}$/);
  });

  it('a given challenge is signed without asking for a new one', async () => {
    const { door, sent } = challengeDoor();
    const client = new IdentityClient(BASE, '', { fetch: door, deviceKeys: new DeviceKeyStore(() => 'default', () => factory) });
    challenges.set('m1', 'managed challenge');
    const proof = await client.proof('Desk', { id: 'm1', text: 'managed challenge' });
    expect(sent).toHaveLength(0);
    expect(verified(proof)).toBe(true);
  });

  it('keeps one stored pair per instance: the first stored wins, other instances differ', async () => {
    // Two pages of one instance load side by side; a third page names another instance.
    const first = new DeviceKeyStore(() => 'default', () => factory);
    const second = new DeviceKeyStore(() => 'default', () => factory);
    const other = new DeviceKeyStore(() => 'second', () => factory);
    const [a, b, c] = await Promise.all([first.fingerprint(), second.fingerprint(), other.fingerprint()]);
    expect(a).toBe(b);
    expect(c).not.toBe(a);
    // A reload reads the stored pairs again.
    expect(await new DeviceKeyStore(() => 'default', () => factory).fingerprint()).toBe(a);
    expect(await new DeviceKeyStore(() => 'second', () => factory).fingerprint()).toBe(c);
    const stored = (await first.load()).pair;
    expect(stored.privateKey.extractable).toBe(false);
    expect(stored.privateKey.usages).toEqual(['sign']);
  });

  it('fails with device_storage_failed while the database cannot be opened, and tries again next time', async () => {
    const keys = new DeviceKeyStore(() => 'default', () => factory);
    const client = new IdentityClient(BASE, '', { fetch: challengeDoor().door, deviceKeys: keys });
    const open = vi.spyOn(factory, 'open').mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError');
    });
    expect(await codeOf(client.proof('Desk'))).toBe('device_storage_failed');
    expect(await codeOf(client.proof('Desk'))).toBe('device_storage_failed');
    expect(open).toHaveBeenCalledTimes(2);
    open.mockRestore();
    expect(verified(await client.proof('Desk'))).toBe(true);
  });

  it('closes the database after every load', async () => {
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
    await new DeviceKeyStore(() => 'default', () => factory).load();
    await new DeviceKeyStore(() => 'default', () => factory).load();
    expect(closed).toEqual(['velto-v2-device', 'velto-v2-device']);
  });

  it('refuses an unusable stored entry instead of replacing it', async () => {
    const request = factory.open('velto-v2-device', 1);
    await new Promise<void>((resolve) => {
      request.onupgradeneeded = () => request.result.createObjectStore('keys').put('garbage', 'default');
      request.onsuccess = () => {
        request.result.close();
        resolve();
      };
    });
    const keys = new DeviceKeyStore(() => 'default', () => factory);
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

  it('fails with device_storage_failed when the page has no cryptographic interface', async () => {
    const { door, sent } = challengeDoor();
    const client = new IdentityClient(BASE, '', { fetch: door, deviceKeys: new DeviceKeyStore(() => 'default', () => factory) });
    vi.stubGlobal('crypto', {});
    expect(await codeOf(client.proof('Desk'))).toBe('device_storage_failed');
    expect(sent).toHaveLength(0);
  });

  it('fails with server_error on a challenge answer without id and text', async () => {
    const { door } = fetchDoor(() => json(200, { id: 5 }));
    const client = new IdentityClient(BASE, '', { fetch: door, deviceKeys: new DeviceKeyStore(() => 'default', () => factory) });
    expect(await codeOf(client.proof('Desk'))).toBe('server_error');
  });
});
