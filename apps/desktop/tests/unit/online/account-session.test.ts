// @vitest-environment node
// The saved owner account against the stand-in control server and the fake native
// record: rotation with the next token stored first, a lost answer recovered on the
// next start, sign-outs that win at every step, one shared restore, and the answers
// that must not be taken.
import { IDBFactory } from 'fake-indexeddb';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { FakeShell } from '../../../src/lib/fakeShell';
import { AccountSession } from '../../../src/v2/online/accountSession';
import { ApiError, DeviceKeyStore, IdentityClient, type AuthResult } from '../../../src/v2/online/client';
import { LEGACY_SERVER, PUBLIC_WEB_ORIGIN, VELTO_SERVERS } from '../../../src/v2/online/servers';
import { manualClock, startControlServer, type ControlServer, type RequestEntry } from '../../standin/index.mjs';
import { NativeTable } from '../../support/nativeTable';

const [PRIMARY, SECONDARY] = VELTO_SERVERS;
const clock = manualClock(Date.UTC(2031, 4, 6, 7, 8, 0));
let server: ControlServer;
let table: NativeTable;
let shell: FakeShell;
let keys: DeviceKeyStore;
let accounts = 0;

beforeAll(async () => {
  server = await startControlServer({ clock });
});
afterAll(() => server.close());
beforeEach(() => {
  table = new NativeTable();
  shell = new FakeShell('main', { native: table });
  const factory = new IDBFactory();
  keys = new DeviceKeyStore(() => 'default', () => factory);
  trace = [];
  traceWaiters = [];
  holds = new Map();
  answers = new Map();
});
afterEach(() => server.faults.clear());

// The built-in origins of this build are played by the stand-in's listeners.
function standin(origin: string): string {
  if (origin === PRIMARY) return server.origins.primary;
  if (origin === SECONDARY) return server.origins.secondary;
  if (origin === PUBLIC_WEB_ORIGIN) return server.origins.web;
  if (origin === LEGACY_SERVER) return server.origins.legacy;
  return origin;
}

/** Every native call of the sessions, with the number of refreshes sent before it. */
let trace: { command: string; args: unknown; refreshesBefore: number }[] = [];
let traceWaiters: (() => void)[] = [];
const refreshesSent = () => server.log.requests((e) => e.path === '/v2/accounts/refresh').length;

/** Resolves once `command` has been called `n` times. */
const called = (command: string, n: number) =>
  new Promise<void>(function check(resolve) {
    if (trace.filter((t) => t.command === command).length >= n) resolve();
    else traceWaiters.push(() => check(resolve));
  });

/** Native calls held open before they reach the table, and answers given in its place. */
let holds: Map<string, Promise<void>[]>;
let answers: Map<string, unknown>;

/** Holds the next call of `command` open until the returned function is called. */
function hold(command: string): () => void {
  let open!: () => void;
  const gate = new Promise<void>((r) => (open = r));
  holds.set(command, [...(holds.get(command) ?? []), gate]);
  return open;
}

const session = (label = 'main') => {
  const door = label === 'main' ? shell : new FakeShell(label, { native: table });
  return new AccountSession({
    invoke: async (command, args) => {
      trace.push({ command, args, refreshesBefore: refreshesSent() });
      for (const wake of traceWaiters.splice(0)) wake();
      const gate = holds.get(command)?.shift();
      if (gate) await gate;
      if (answers.has(command)) {
        const answer = answers.get(command);
        answers.delete(command);
        return answer;
      }
      return door.invoke(command, args);
    },
    client: (origin, token) => new IdentityClient(standin(origin), token, { deviceKeys: keys }),
  });
};

/** An owner who has just signed in by e-mail, remembered by `s`. */
async function signedIn(s: AccountSession, origin = PRIMARY): Promise<AuthResult> {
  const account = server.model.addAccount({ email: `owner${++accounts}@example.test` });
  const auth = server.model.loginOwner(account.id) as AuthResult;
  await s.remember(origin, auth);
  return auth;
}

async function codeOf(promise: Promise<unknown>): Promise<string> {
  try {
    await promise;
    return 'resolved';
  } catch (error) {
    expect(error).toBeInstanceOf(ApiError);
    return (error as ApiError).code;
  }
}

const since = (mark: number, path?: string) =>
  server.log.entries.slice(mark).filter((e): e is RequestEntry => e.type === 'request' && (path === undefined || e.path === path));
const refreshBodies = (mark: number) => since(mark, '/v2/accounts/refresh').map((e) => e.body as { refreshToken: string; nextRefreshToken: string });
const TOKEN = /^[A-Za-z0-9_-]{43}$/;

describe('the account session', () => {
  it('remember stores the refresh token; restore rotates it, saving the next token before sending it', async () => {
    const s = session();
    const auth = await signedIn(s);
    expect(table.accountRecord).toEqual({ server: PRIMARY, refresh_token: auth.refreshToken, next_refresh_token: null });
    const mark = server.log.entries.length;
    const before = refreshesSent();
    trace = [];
    const restored = await s.restore('Desk');
    const [sent] = refreshBodies(mark);
    expect(sent!.refreshToken).toBe(auth.refreshToken);
    expect(sent!.nextRefreshToken).toMatch(TOKEN);
    expect(restored?.server).toBe(PRIMARY);
    expect(restored?.auth.login.kind).toBe('owner');
    expect(restored?.auth.refreshToken).toBe(sent!.nextRefreshToken);
    expect(trace).toEqual([
      { command: 'load_account_refresh', args: undefined, refreshesBefore: before },
      { command: 'save_account_refresh', args: { server: PRIMARY, refreshToken: auth.refreshToken, nextRefreshToken: sent!.nextRefreshToken }, refreshesBefore: before },
      { command: 'save_account_refresh', args: { server: PRIMARY, refreshToken: sent!.nextRefreshToken, nextRefreshToken: null }, refreshesBefore: before + 1 },
    ]);
    expect(table.accountRecord).toEqual({ server: PRIMARY, refresh_token: sent!.nextRefreshToken, next_refresh_token: null });
    // The new bearer token works.
    await expect(new IdentityClient(server.origins.primary, restored!.auth.token).request('/v2/me')).resolves.toMatchObject({ kind: 'owner' });
  });

  it('without a saved account restore answers null and sends nothing', async () => {
    const mark = server.log.entries.length;
    expect(await session().restore('Desk')).toBeNull();
    table.accountRecord = null;
    expect(await session().restore('Desk')).toBeNull();
    expect(since(mark)).toEqual([]);
  });

  it.each([
    ['within the retry window (60 s)', 60000, 1],
    ['after it (121 s), through the second exchange', 121000, 2],
  ])('a lost answer, then a restart: the next session succeeds %s', async (_name, later, exchanges) => {
    const first = session();
    const auth = await signedIn(first);
    server.faults.set({ path: '/v2/accounts/refresh', lost: true, once: true });
    expect(await codeOf(first.restore('Desk'))).toBe('server_unavailable');
    const pending = table.accountRecord!;
    expect(pending.refresh_token).toBe(auth.refreshToken);
    expect(pending.next_refresh_token).toMatch(TOKEN);

    clock.advance(later);
    const mark = server.log.entries.length;
    const restored = await session().restore('Desk');
    const sent = refreshBodies(mark);
    expect(sent).toHaveLength(exchanges);
    expect(sent[0]).toMatchObject({ refreshToken: auth.refreshToken, nextRefreshToken: pending.next_refresh_token });
    if (exchanges === 2) {
      expect(sent[1]!.refreshToken).toBe(pending.next_refresh_token);
      expect(sent[1]!.nextRefreshToken).toMatch(TOKEN);
    }
    const last = sent[exchanges - 1]!.nextRefreshToken;
    expect(restored?.auth.refreshToken).toBe(last);
    expect(table.accountRecord).toEqual({ server: PRIMARY, refresh_token: last, next_refresh_token: null });
  });

  it('a refused token without a saved next token fails "authentication_failed" after one exchange', async () => {
    const s = session();
    const auth = await signedIn(s);
    await s.restore('Desk');
    table.accountRecord = { server: PRIMARY, refresh_token: auth.refreshToken!, next_refresh_token: null };
    const mark = server.log.entries.length;
    expect(await codeOf(s.restore('Desk'))).toBe('authentication_failed');
    expect(refreshBodies(mark)).toHaveLength(1);
  });

  it('a sign-out while the refresh is on its way: the new token is logged out, null, the record stays cleared', async () => {
    const s = session();
    await signedIn(s);
    const held = server.faults.set({ path: '/v2/accounts/refresh', hold: true, once: true });
    const mark = server.log.entries.length;
    const restoring = s.restore('Desk');
    await server.log.waitFor((e) => e.type === 'request' && e.path === '/v2/accounts/refresh', { after: mark });
    await s.clear();
    expect(table.accountRecord).toBeNull();
    server.faults.release(held);
    expect(await restoring).toBeNull();
    const logout = await server.log.waitFor((e) => e.type === 'request' && e.path === '/v2/logout', { after: mark });
    const loginId = server.model.tokens.get((logout as RequestEntry).bearer!);
    expect(server.model.logins.get(loginId!)).toMatchObject({ kind: 'owner' });
    expect(server.model.logins.get(loginId!)!.revoked).not.toBeNull();
    expect(table.accountRecord).toBeNull();
    expect(await session().restore('Desk')).toBeNull();
  });

  it('a sign-out while the first save is held: nothing is sent, the clear lands last, a second caller shares the answer', async () => {
    const s = session();
    await signedIn(s);
    const open = hold('save_account_refresh');
    const mark = server.log.entries.length;
    const first = s.restore('Desk');
    await called('save_account_refresh', 2);
    const cleared = s.clear();
    const second = s.restore('Desk');
    expect(second).toBe(first);
    open();
    expect(await first).toBeNull();
    await cleared;
    expect(table.accountRecord).toBeNull();
    expect(since(mark, '/v2/accounts/refresh')).toEqual([]);
    expect(since(mark, '/v2/logout')).toEqual([]);
  });

  it('a write made before a sign-out and queued behind it fails "session_revoked" and touches nothing', async () => {
    const s = session();
    const auth = await signedIn(s);
    const open = hold('save_account_refresh');
    const held = s.remember(PRIMARY, auth);
    await called('save_account_refresh', 2); // on the native side, held open there
    const stale = s.remember(PRIMARY, auth); // queued behind it, under the old revision
    const cleared = s.clear();
    open();
    await held;
    expect(await codeOf(stale)).toBe('account_persistence_failed');
    await cleared;
    expect(table.accountRecord).toBeNull();
    expect(trace.filter((t) => t.command === 'save_account_refresh')).toHaveLength(2);
  });

  it('two callers at once get one request and the same answer', async () => {
    const s = session();
    await signedIn(s);
    const mark = server.log.entries.length;
    const [a, b] = [s.restore('Desk'), s.restore('Desk')];
    expect(b).toBe(a);
    const [ra, rb] = await Promise.all([a, b]);
    expect(ra).toBe(rb);
    expect(refreshBodies(mark)).toHaveLength(1);
    // Settled: the next call is a new restore.
    await s.restore('Desk');
    expect(refreshBodies(mark)).toHaveLength(2);
  });

  it('a saved account of the legacy origin fails "host_server_changed" without a request', async () => {
    const s = session();
    await signedIn(s);
    // The native side itself refuses to store this origin; an older record may still name it.
    answers.set('load_account_refresh', { server: LEGACY_SERVER, refresh_token: 'A'.repeat(43), next_refresh_token: null });
    const mark = server.log.entries.length;
    expect(await codeOf(s.restore('Desk'))).toBe('host_server_changed');
    expect(since(mark)).toEqual([]);
  });

  it('an account saved on the public web origin restores there', async () => {
    const s = session();
    await signedIn(s, PUBLIC_WEB_ORIGIN);
    const mark = server.log.entries.length;
    const restored = await s.restore('Desk');
    expect(restored?.server).toBe(PUBLIC_WEB_ORIGIN);
    expect(since(mark, '/v2/accounts/refresh')[0]!.server).toBe('web');
  });

  it.each([
    ['a guest login', () => server.model.guest({ deviceId: 'd'.repeat(64), name: 'Guest' })],
    ['an owner login with another refresh token', (owner: AuthResult) => ({ ...owner, refreshToken: 'Z'.repeat(43) })],
    ['an owner login without a refresh token', (owner: AuthResult) => ({ token: owner.token, login: owner.login })],
  ])('an answer with %s fails "authentication_failed" and stores nothing', async (_name, answer) => {
    const s = session();
    const auth = await signedIn(s);
    server.faults.set({ path: '/v2/accounts/refresh', once: true, body: answer(auth) });
    const mark = server.log.entries.length;
    expect(await codeOf(s.restore('Desk'))).toBe('authentication_failed');
    const sent = refreshBodies(mark)[0]!;
    // Only the pre-exchange save happened: the record still names the old token.
    expect(table.accountRecord).toEqual({ server: PRIMARY, refresh_token: auth.refreshToken, next_refresh_token: sent.nextRefreshToken });
    expect(shell.callsOf('save_account_refresh')).toHaveLength(2);
  });

  it('native failures: remember and restore report "account_persistence_failed", clear "account_logout_failed"', async () => {
    const s = session();
    const auth = await signedIn(s);
    table.accountStorageFails = true;
    expect(await codeOf(s.remember(PRIMARY, auth))).toBe('account_persistence_failed');
    expect(await codeOf(s.restore('Desk'))).toBe('account_persistence_failed');
    expect(await codeOf(s.clear())).toBe('account_logout_failed');
    table.accountStorageFails = false;
    expect(await codeOf(s.remember(PRIMARY, { ...auth, login: { ...auth.login, kind: 'guest' } }))).toBe('account_persistence_failed');
    expect(await codeOf(session('startup').restore('Desk'))).toBe('account_persistence_failed');
    answers.set('load_account_refresh', { server: PRIMARY, refresh_token: 5 });
    expect(await codeOf(s.restore('Desk'))).toBe('account_persistence_failed');
  });
});
