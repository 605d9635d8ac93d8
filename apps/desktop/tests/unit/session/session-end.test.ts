// @vitest-environment node
// Ending sessions at the stand-in control server: which failures are retried, what a
// status read may confirm, and that nothing is claimed the server did not confirm. The
// synchroniser runs on fake timers; time moves only while every request in flight is
// held by the stand-in, so no answer that is on its way is ever overtaken by a timeout.
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { ApiError, IdentityClient } from '../../../src/v2/online/client';
import {
  CONFIRMATION_CHANNEL,
  SessionEndSynchronizer,
  confirmConnectionEnd,
  confirmSessionEnds,
  confirmUserAction,
  endServiceSession,
  retryableSessionEnd,
  sessionEndAuthorityDenied,
  sessionEndNoticeAllowed,
  sessionEndPeerKey,
  type SessionEndClient,
} from '../../../src/v2/session/sessionEnd';
import { startControlServer, type ControlServer, type RequestEntry } from '../../standin/index.mjs';
import { setShell } from '../../../src/lib/shell';
import { FakeShell } from '../../../src/lib/fakeShell';
import { NativeTable } from '../../support/nativeTable';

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

const realTick = () => new Promise<void>((resolve) => setImmediate(resolve));

/** A client of the stand-in that knows which of its requests the stand-in holds. */
function trackedClient(token: string) {
  const client = new IdentityClient(server.origins.primary, token);
  let inFlight = 0;
  let parked = 0;
  const holds: string[] = [];
  const tracked: SessionEndClient & { quiet(): boolean; holdEnds(): void } = {
    async request<T>(path: string, method: 'GET' | 'POST' = 'GET', body?: unknown, timeoutMs?: number): Promise<T> {
      const mark = server.log.entries.length;
      const held = holds.some((p) => path.endsWith(p));
      inFlight++;
      let arrived = false;
      if (held) {
        void server.log.waitFor((e) => e.type === 'request' && (e as RequestEntry).path === path, { after: mark }).then(() => {
          arrived = true;
          parked++;
        });
      }
      try {
        return await client.request<T>(path, method, body, timeoutMs);
      } finally {
        inFlight--;
        if (arrived) parked--;
        else if (held) arrived = true;
      }
    },
    quiet: () => inFlight === parked,
    holdEnds: () => {
      holds.push('/end');
      server.faults.set({ method: 'POST', path: '/v2/sessions/*/end', hold: true });
    },
  };
  return tracked;
}

/** Settles `promise`, moving fake time to the next timer only while the network is quiet. */
async function drive<T>(promise: Promise<T>, quiet: () => boolean): Promise<T> {
  let settled = false;
  const done = promise.finally(() => (settled = true));
  while (!settled) {
    if (quiet() && vi.getTimerCount() > 0) await vi.advanceTimersToNextTimerAsync();
    else await realTick();
  }
  return done;
}

function activeSession() {
  const host = server.model.guest({ deviceId: 'a'.repeat(64), name: 'Host desk' });
  const controller = server.model.guest({ deviceId: 'b'.repeat(64), name: 'Helper desk' });
  const session = server.model.makeSession({
    host: server.model.logins.get(host.login.id)!,
    controller: server.model.logins.get(controller.login.id)!,
    mode: 'quick',
  });
  server.model.markReady(session.id);
  return { id: session.id, host, controller };
}

function fakeClock() {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
  vi.setSystemTime(START);
}

const requestsOf = (id: string, mark: number) =>
  server.log.entries.slice(mark).filter((e): e is RequestEntry => e.type === 'request' && (e as RequestEntry).path.includes(id));

describe('SessionEndSynchronizer', () => {
  it('confirms with the reason of the end answer', async () => {
    const { id, host } = activeSession();
    const sync = new SessionEndSynchronizer(new IdentityClient(server.origins.primary, host.token));
    expect(await sync.end(id)).toEqual({ confirmed: true, reason: 'ended_by_host' });
    expect(server.model.sessions.get(id)!.state).toBe('ended');
    expect(sync.outstandingIds()).toEqual([]);
  });

  it('does not retry an end refused with 401 "permission_denied" and asks no status', async () => {
    fakeClock();
    const { id, host } = activeSession();
    const client = trackedClient(host.token);
    server.faults.set({ method: 'POST', path: `/v2/sessions/${id}/end`, status: 401, body: { error: 'permission_denied' } });
    const mark = server.log.entries.length;
    const sync = new SessionEndSynchronizer(client, { now: () => Date.now() });
    expect(await drive(sync.end(id), client.quiet)).toEqual({ confirmed: false, code: 'permission_denied' });
    expect(requestsOf(id, mark).map((r) => `${r.method} ${r.path.slice(r.path.lastIndexOf('/'))}`)).toEqual(['POST /end']);
    expect(sync.outstandingIds()).toEqual([id]);
  });

  it('ends unconfirmed with "server_unavailable" after three timed-out attempts while the status says "active"', async () => {
    fakeClock();
    const { id, host } = activeSession();
    const client = trackedClient(host.token);
    client.holdEnds();
    const mark = server.log.entries.length;
    const sleeps: number[] = [];
    const sync = new SessionEndSynchronizer(client, {
      now: () => Date.now(),
      sleep: (ms) => (sleeps.push(ms), new Promise((r) => setTimeout(r, ms))),
    });
    const result = await drive(sync.end(id), client.quiet);
    expect(result).toEqual({ confirmed: false, code: 'server_unavailable' });
    expect(Date.now() - START).toBeLessThanOrEqual(20000);
    const asked = requestsOf(id, mark).map((r) => `${r.method} ${r.path.slice(r.path.lastIndexOf('/'))}`);
    expect(asked).toEqual(['POST /end', 'GET /status', 'POST /end', 'GET /status', 'POST /end', 'GET /status']);
    expect(sleeps).toEqual([500, 1500]);
    expect(server.model.sessions.get(id)!.state).toBe('active');
    expect(sync.outstandingIds()).toEqual([id]);
  });

  it('confirms with "ended_by_host" when the end timed out and the status then says "ended"', async () => {
    fakeClock();
    const { id, host } = activeSession();
    const client = trackedClient(host.token);
    client.holdEnds();
    server.model.scriptStatus(id, [{ id, state: 'ended', reason: 'ended_by_host' }]);
    const sync = new SessionEndSynchronizer(client, { now: () => Date.now() });
    expect(await drive(sync.end(id), client.quiet)).toEqual({ confirmed: true, reason: 'ended_by_host' });
    expect(sync.outstandingIds()).toEqual([]);
  });

  it('stops at a status read refused for good, and retries a retryable one', async () => {
    fakeClock();
    const { id, host } = activeSession();
    const client = trackedClient(host.token);
    server.faults.set({ method: 'POST', path: `/v2/sessions/${id}/end`, status: 503, body: { error: 'server_unavailable' } });
    server.model.scriptStatus(id, [
      { status: 500, error: 'server_error' },
      { status: 401, error: 'session_revoked' },
    ]);
    const mark = server.log.entries.length;
    const sync = new SessionEndSynchronizer(client, { now: () => Date.now() });
    expect(await drive(sync.end(id), client.quiet)).toEqual({ confirmed: false, code: 'session_revoked' });
    expect(requestsOf(id, mark).map((r) => r.method)).toEqual(['POST', 'GET', 'POST', 'GET']);
  });

  it('asks nothing for an id already confirmed, and shares one operation between concurrent ends', async () => {
    const { id, host } = activeSession();
    const sync = new SessionEndSynchronizer(new IdentityClient(server.origins.primary, host.token));
    const hold = server.faults.set({ method: 'POST', path: `/v2/sessions/${id}/end`, hold: true, once: true });
    const mark = server.log.entries.length;
    const first = sync.end(id);
    const second = sync.end(id);
    expect(second).toBe(first);
    expect(sync.outstandingIds()).toEqual([id]);
    await server.log.waitFor((e) => e.type === 'request' && (e as RequestEntry).path.endsWith('/end'), { after: mark });
    server.faults.release(hold);
    expect(await first).toEqual({ confirmed: true, reason: 'ended_by_host' });
    const afterFirst = server.log.entries.length;
    expect(await sync.end(id)).toEqual({ confirmed: true, reason: 'ended_by_host' });
    expect(requestsOf(id, afterFirst)).toEqual([]);
    expect(requestsOf(id, mark).filter((r) => r.method === 'POST')).toHaveLength(1);
  });

  it('remembers at most 64 confirmed ids, forgetting the oldest first', async () => {
    const answered: string[] = [];
    const client: SessionEndClient = {
      request: async <T,>(path: string) => (answered.push(path), { reason: 'ended_by_controller' } as T),
    };
    const sync = new SessionEndSynchronizer(client);
    for (let i = 0; i < 65; i++) await sync.end(`s${i}`);
    answered.length = 0;
    await sync.end('s64');
    await sync.end('s1');
    expect(answered).toEqual([]);
    await sync.end('s0');
    expect(answered).toEqual(['/v2/sessions/s0/end']);
  });

  it('confirmSessionEnds ends every active and outstanding id once and is true only when all are confirmed', async () => {
    const codes = new Map<string, string>([['b', 'server_error']]);
    const ended: string[] = [];
    const client: SessionEndClient = {
      request: async <T,>(path: string) => {
        const id = path.split('/')[3]!;
        if (path.endsWith('/status')) return { state: 'active', reason: null } as T;
        ended.push(id);
        const code = codes.get(id);
        if (code) throw new ApiError(code);
        return {} as T;
      },
    };
    const sync = new SessionEndSynchronizer(client, { sleep: async () => {}, retryDelaysMs: [] });
    expect(await sync.end('b')).toEqual({ confirmed: false, code: 'server_error' });
    ended.length = 0;
    expect(await confirmSessionEnds(sync, ['a', 'a', 'c'])).toBe(false);
    expect(ended.sort()).toEqual(['a', 'b', 'c']);
    codes.clear();
    ended.length = 0;
    expect(await confirmSessionEnds(sync, ['a'])).toBe(true);
    expect(ended).toEqual(['b']);
  });
});

describe('codes and keys', () => {
  it.each([
    ['rate_limited', true, false],
    ['server_unavailable', true, false],
    ['server_error', true, false],
    ['permission_denied', false, true],
    ['authentication_failed', false, true],
    ['session_revoked', false, true],
    ['session_replaced', false, true],
    ['host_login_replaced', false, true],
    ['session_not_found', false, false],
  ])('%s: retryable %s, authority denied %s', (code, retry, denied) => {
    expect(retryableSessionEnd(code)).toBe(retry);
    expect(sessionEndAuthorityDenied(code)).toBe(denied);
  });

  it('names the peer by device id, else login id, and nothing without a self id or role', () => {
    const s = { hostLoginId: 'H', controllerLoginId: 'C', hostDevice: { id: 'hd', name: 'h' }, controllerDevice: { id: '', name: 'c' } };
    expect(sessionEndPeerKey(s, 'H')).toBe('C');
    expect(sessionEndPeerKey(s, 'C')).toBe('hd');
    expect(sessionEndPeerKey(s, 'X')).toBeNull();
    expect(sessionEndPeerKey(s, null)).toBeNull();
  });

  it('allows an end notice only while no other session is live', () => {
    expect(sessionEndNoticeAllowed('a', [{ id: 'a', state: 'ended' }, { id: 'b', state: 'ended' }])).toBe(true);
    expect(sessionEndNoticeAllowed('a', [{ id: 'a', state: 'active' }])).toBe(true);
    expect(sessionEndNoticeAllowed('a', [{ id: 'b', state: 'pending' }])).toBe(false);
  });
});

describe('confirmations', () => {
  it('answers a second confirmation request false while one is pending', async () => {
    let answer!: (v: boolean) => void;
    const box = vi.fn(() => false);
    const first = confirmUserAction('End connection', 'Sure?', {
      inShell: false,
      confirm: () => {
        // The page's box is synchronous; a second request made while it shows is refused.
        void confirmUserAction('Again', 'Sure?', { inShell: false, confirm: box }).then((v) => answer(v));
        return true;
      },
    });
    const second = new Promise<boolean>((r) => (answer = r));
    expect(await first).toBe(true);
    expect(await second).toBe(false);
    expect(box).not.toHaveBeenCalled();
    expect(await confirmUserAction('t', 'm', { inShell: false, confirm: null })).toBe(false);
  });

  it('asks the shell first and shows the page box only where the platform has no prompt', async () => {
    const table = new NativeTable();
    setShell(new FakeShell('main', { native: table }));
    try {
      const box = vi.fn(() => true);
      // This platform answers "confirmation_unsupported": the page's own box decides.
      expect(await confirmUserAction('Delete', 'Delete the records?', { inShell: true, confirm: box })).toBe(true);
      expect(box).toHaveBeenCalledWith('Delete the records?');
      table.define('confirm_user_action', ({ table: native }) => native.scripted('confirm_user_action', { error: 'confirmation_unsupported' }));
      table.script('confirm_user_action', { answer: true }, { answer: 'yes' }, { error: 'invalid_confirmation' });
      box.mockClear();
      expect(await confirmUserAction('Delete', 'm', { inShell: true, confirm: box })).toBe(true);
      expect(await confirmUserAction('Delete', 'm', { inShell: true, confirm: box })).toBe(false);
      expect(await confirmUserAction('Delete', 'm', { inShell: true, confirm: box })).toBe(false);
      expect(box).not.toHaveBeenCalled();
    } finally {
      setShell(null);
    }
  });

  it('ends a service session only when the service accepted, and refuses here', async () => {
    const table = new NativeTable();
    setShell(new FakeShell('main', { native: table }));
    const codeOf = (p: Promise<unknown>) => p.then(() => 'ended', (e: { code?: string }) => e.code);
    try {
      expect(await codeOf(endServiceSession('s1'))).toBe('permission_denied');
      const requests: unknown[] = [];
      table.define('service_chat_request', ({ args, table: native }) => {
        requests.push(args.anyValue('request'));
        return native.scripted('service_chat_request', { answer: { accepted: true } });
      });
      table.script('service_chat_request', { answer: {} });
      expect(await codeOf(endServiceSession('s1'))).toBe('service_session_end_failed');
      expect(await codeOf(endServiceSession('s2'))).toBe('ended');
      expect(requests).toEqual([
        { action: 'end', session_id: 's1' },
        { action: 'end', session_id: 's2' },
      ]);
    } finally {
      setShell(null);
    }
  });

  it('carries a connection-end request and its result over the confirmation channel', async () => {
    const dialog = new BroadcastChannel(CONFIRMATION_CHANNEL);
    const seen: unknown[] = [];
    dialog.onmessage = (event) => {
      seen.push(event.data);
      const { id, peer } = event.data as { id: string; peer: string };
      dialog.postMessage({ type: 'result', id: 'someone-else', confirmed: false });
      dialog.postMessage({ type: 'result', id, confirmed: peer === 'Helper desk' });
    };
    try {
      expect(await confirmConnectionEnd((k) => k, 'Helper desk')).toBe(true);
      expect(await confirmConnectionEnd((k) => `[${k}]`, '  ')).toBe(false);
      expect(seen).toEqual([
        { type: 'request', id: expect.stringMatching(/^[0-9a-f-]{36}$/), peer: 'Helper desk' },
        { type: 'request', id: expect.stringMatching(/^[0-9a-f-]{36}$/), peer: '[identity.unknownPeer]' },
      ]);
    } finally {
      dialog.close();
    }
  });

  it('answers false when nobody answers within 60 s', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const pending = confirmConnectionEnd((k) => k, 'Helper desk');
    await vi.advanceTimersByTimeAsync(60000);
    expect(await pending).toBe(false);
  });
});
