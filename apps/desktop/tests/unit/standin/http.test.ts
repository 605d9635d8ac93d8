// @vitest-environment node
// The stand-in's HTTP conventions: date from the injected clock, no-store, CORS for the
// listed page origins only, bearer refusals, and every kind of fault a test can set.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { manualClock, startControlServer, type ControlServer, type FaultOptions } from '../../standin/index.mjs';
import { call, guest } from './client';

const PAGE = 'velto://localhost';
const START = Date.UTC(2031, 4, 6, 7, 8, 9);
const clock = manualClock(START);
let server: ControlServer;
let token: string;

beforeAll(async () => {
  server = await startControlServer({ pageOrigins: [PAGE], clock });
  token = (await guest(server)).auth.token;
});
afterAll(() => server.close());

describe('answers', () => {
  it('carry the injected clock as date and are never cached', async () => {
    const answer = await call(server.origins.secondary, '/health');
    expect(answer.status).toBe(200);
    expect(answer.body).toEqual({ status: 'ok', protocolVersion: 2 });
    expect(Date.parse(answer.headers.date!)).toBe(START);
    expect(answer.headers['cache-control']).toBe('no-store');
    expect(answer.headers['content-type']).toBe('application/json');
  });

  it.each([
    ['no token', undefined, 401, { error: 'authentication_failed' }],
    ['an unknown token', 'x'.repeat(43), 401, { error: 'authentication_failed' }],
  ])('refuse a bearer route with %s', async (_, bearer, status, body) => {
    const answer = await call(server.origins.primary, '/v2/me', { token: bearer });
    expect([answer.status, answer.body]).toEqual([status, body]);
  });

  it('refuse a login replaced elsewhere with its reason', async () => {
    const { auth } = await guest(server);
    server.model.revokeLogin(auth.login.id, 'session_revoked', 'session_replaced');
    const answer = await call(server.origins.primary, '/v2/sessions', { token: auth.token });
    expect([answer.status, answer.body]).toEqual([401, { error: 'session_revoked', reason: 'session_replaced' }]);
  });

  it.each([
    ['a body that is not JSON', 'POST', '/v2/presence', '{', 400, { error: 'invalid_request', reason: 'body' }],
    ['a body that is not an object', 'POST', '/v2/presence', '[1]', 400, { error: 'invalid_request', reason: 'body' }],
    ['a field of the wrong type', 'POST', '/v2/presence', '{"desktopReady":"yes"}', 400, { error: 'invalid_request', reason: 'desktopReady' }],
    ['an unknown route', 'GET', '/v2/nowhere', undefined, 404, { error: 'not_found' }],
  ])('give a clear error code for %s', async (_, method, path, raw, status, body) => {
    const answer = await call(server.origins.primary, path, { method, raw, token });
    expect([answer.status, answer.body]).toEqual([status, body]);
  });
});

describe('CORS', () => {
  it.each([
    [PAGE, true],
    ['http://127.0.0.1:9', false],
    ['null', false],
  ])('origin %s is allowed: %s', async (origin, allowed) => {
    const answer = await call(server.origins.primary, '/v2/me', { token, headers: { origin } });
    expect(answer.status).toBe(200);
    expect(answer.headers['access-control-allow-origin']).toBe(allowed ? origin : undefined);
    expect(answer.headers['access-control-expose-headers']).toBe(allowed ? 'date' : undefined);
    expect(answer.headers.vary).toBe('Origin');
  });

  it('answers the preflight of a listed origin, allowing authorization and PUT', async () => {
    const answer = await call(server.origins.web, '/v2/device-name', {
      method: 'OPTIONS',
      headers: { origin: PAGE, 'access-control-request-method': 'PUT', 'access-control-request-headers': 'authorization,content-type' },
    });
    expect(answer.status).toBe(204);
    expect(answer.headers['access-control-allow-origin']).toBe(PAGE);
    const methods = String(answer.headers['access-control-allow-methods']).split(/,\s*/);
    expect(methods).toEqual(expect.arrayContaining(['GET', 'POST', 'PUT', 'PATCH', 'DELETE']));
    const headers = String(answer.headers['access-control-allow-headers']).split(/,\s*/);
    expect(headers).toEqual(expect.arrayContaining(['authorization', 'content-type']));
  });

  it('refuses the preflight of any other origin', async () => {
    const answer = await call(server.origins.primary, '/v2/me', {
      method: 'OPTIONS',
      headers: { origin: 'https://elsewhere.test', 'access-control-request-method': 'GET' },
    });
    expect(answer.status).toBe(403);
    expect(answer.headers['access-control-allow-origin']).toBeUndefined();
  });
});

describe('faults', () => {
  type Row = [string, FaultOptions, string, (a: Awaited<ReturnType<typeof call>>) => void];
  const rows: Row[] = [
    ['status and body', { method: 'GET', path: '/v2/me', once: true, status: 503, body: { error: 'policy_authority_unavailable' } }, '/v2/me', (a) => {
      expect([a.status, a.body]).toEqual([503, { error: 'policy_authority_unavailable' }]);
    }],
    ['a non-JSON body', { path: '/v2/me', once: true, status: 500, raw: '<html><body>Bad gateway</body></html>' }, '/v2/me', (a) => {
      expect(a.status).toBe(500);
      expect(a.body).toBeUndefined();
      expect(a.headers['content-type']).toMatch(/^text\/html/);
    }],
    ['a redirect', { path: '/health', once: true, redirect: 'http://127.0.0.1:9/login' }, '/health', (a) => {
      expect([a.status, a.headers.location]).toEqual([302, 'http://127.0.0.1:9/login']);
    }],
    ['a date skew', { path: '/v2/me', once: true, dateSkew: -600000 }, '/v2/me', (a) => {
      expect(a.status).toBe(200);
      expect(Date.parse(a.headers.date!)).toBe(START - 600000);
    }],
    ['any body on /health', { path: '/health', once: true, body: { status: 'ok', protocolVersion: 1 } }, '/health', (a) => {
      expect([a.status, a.body]).toEqual([200, { status: 'ok', protocolVersion: 1 }]);
    }],
    ['a chosen content-length', { path: '/health', once: true, contentLength: 4096 }, '/health', (a) => {
      expect(a.headers['content-length']).toBe('4096');
      expect(a.lost).toBe(true);
    }],
    ['a chunked body of n bytes', { path: '/health', once: true, chunked: 2049 }, '/health', (a) => {
      expect(a.headers['transfer-encoding']).toBe('chunked');
      expect(a.headers['content-length']).toBeUndefined();
      expect(Buffer.byteLength(a.text)).toBe(2049);
    }],
    ['a path pattern', { method: 'GET', path: '/v2/**', once: true, status: 429, body: { error: 'rate_limited' } }, '/v2/me', (a) => {
      expect([a.status, a.body]).toEqual([429, { error: 'rate_limited' }]);
    }],
  ];

  it.each(rows)('answer %s, once', async (_, fault, path, check) => {
    server.faults.set(fault);
    check(await call(server.origins.primary, path, { token }));
    const after = await call(server.origins.primary, path, { token });
    expect(after.status).toBe(200);
    expect(Date.parse(after.headers.date!)).toBe(START);
  });

  it('match only their method and listener, and last until cleared', async () => {
    const id = server.faults.set({ method: 'GET', path: '/v2/me', server: 'primary', status: 500, body: {} });
    expect((await call(server.origins.primary, '/v2/me', { token })).status).toBe(500);
    expect((await call(server.origins.primary, '/v2/me', { token })).status).toBe(500);
    expect((await call(server.origins.secondary, '/v2/me', { token })).status).toBe(200);
    expect((await call(server.origins.primary, '/v2/presence', { method: 'POST', token, body: { desktopReady: true } })).status).toBe(200);
    expect(server.faults.clear(id)).toBe(1);
    expect((await call(server.origins.primary, '/v2/me', { token })).status).toBe(200);
  });

  it('lose the answer after the change was made', async () => {
    server.faults.set({ method: 'POST', path: '/v2/quick-shares', once: true, lost: true });
    const answer = await call(server.origins.primary, '/v2/quick-shares', { method: 'POST', token, body: {} });
    expect(answer.lost).toBe(true);
    const me = server.model.tokens.get(token)!;
    expect([...server.model.shares.values()].filter((s) => s.loginId === me)).toHaveLength(1);
  });

  it('hold a request until released', async () => {
    const id = server.faults.set({ path: '/v2/me', once: true, hold: true });
    const before = server.log.entries.length;
    const pending = call(server.origins.primary, '/v2/me', { token });
    await server.log.waitFor((e) => e.type === 'request' && e.path === '/v2/me', { after: before });
    expect(server.faults.heldCount(id)).toBe(1);
    expect(server.faults.release(id)).toBe(1);
    expect((await pending).status).toBe(200);
  });

  it('log every request in order with origin, bearer and body', async () => {
    const before = server.log.entries.length;
    await call(server.origins.primary, '/v2/presence', { method: 'POST', token, body: { desktopReady: false }, headers: { origin: PAGE } });
    await call(server.origins.web, '/health');
    const entries = server.log.entries.slice(before);
    expect(entries).toMatchObject([
      { type: 'request', server: 'primary', method: 'POST', path: '/v2/presence', origin: PAGE, bearer: token, body: { desktopReady: false }, status: 200 },
      { type: 'request', server: 'web', method: 'GET', path: '/health', origin: null, bearer: null, body: null, status: 200 },
    ]);
  });
});
