// @vitest-environment node
// Managed connections and their recovery against the stand-in control server, with a
// clock that moves only when the recovery waits: the proof and its device name, the
// challenge's own refusal, and how a lost session is waited out, reconnected or given up.
import { IDBFactory } from 'fake-indexeddb';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { ApiError, DeviceKeyStore, IdentityClient, RECOVERY_WAIT_MS, type Session } from '../../../src/v2/online/client';
import { startControlServer, type ControlServer, type RequestEntry } from '../../standin/index.mjs';

const PASSWORD = 'service password 123';
const CONTROLLER_KEY = 'a1'.repeat(32);
let server: ControlServer;
let seq = 0;

beforeAll(async () => {
  server = await startControlServer();
});
afterAll(() => server.close());
afterEach(() => server.faults.clear());

interface Owner {
  client: IdentityClient;
  identityId: string;
  token: string;
  /** Monotonic milliseconds; moved only by the recovery's waits. */
  clock: { t: number };
  waits: number[];
  calls: string[];
}

function owner(options: { invoke?: (command: string, args?: Record<string, unknown>) => Promise<unknown> } = {}): Owner {
  const n = ++seq;
  const account = server.model.addAccount({ email: `managed${n}@example.test` });
  const identity = server.model.addIdentity(account.id, { name: `Kiosk ${n}`, password: PASSWORD });
  server.model.addMachineHost(identity.id, { hostPublicKey: 'b2'.repeat(32), autoReady: true });
  const auth = server.model.loginOwner(account.id, { deviceId: `own-${n}`, name: 'Owner laptop' });
  const clock = { t: 5_000_000 };
  const waits: number[] = [];
  const calls: string[] = [];
  const keys = new DeviceKeyStore(() => `managed-${n}`, () => new IDBFactory());
  const client = new IdentityClient(server.origins.primary, auth.token, {
    deviceKeys: keys,
    monotonic: () => clock.t,
    sleep: async (ms) => {
      waits.push(ms);
      clock.t += ms;
    },
    invoke:
      options.invoke ??
      (async (command) => {
        calls.push(command);
        return command === 'peer_trust_list' ? { publicKey: CONTROLLER_KEY, peers: [], requireFirstUseCode: false } : null;
      }),
  });
  return { client, identityId: identity.id, token: auth.token, clock, waits, calls };
}

function requestsSince(o: Owner, from: number): RequestEntry[] {
  return server.log.entries.slice(from).filter((e): e is RequestEntry => e.type === 'request' && e.bearer === o.token);
}

async function failure(work: Promise<unknown>): Promise<string> {
  try {
    await work;
  } catch (error) {
    return error instanceof ApiError ? error.code : `not an ApiError: ${String(error)}`;
  }
  return 'no failure';
}

describe('connectManaged', () => {
  it('checks the target, binds the end-to-end key and names the device "Desktop" when it has no name', async () => {
    const o = owner();
    const from = server.log.entries.length;
    const session = await o.client.connectManaged(o.identityId, PASSWORD, '  ');
    expect(o.calls).toEqual(['check_managed_service_target', 'peer_trust_list']);
    const sent = requestsSince(o, from).map((e) => [e.method, e.path, e.body] as const);
    expect(sent[0]).toEqual(['POST', '/v2/sessions/managed-challenge', { identityId: o.identityId, publicKey: CONTROLLER_KEY }]);
    expect(sent[1]![1]).toBe('/v2/sessions/managed');
    expect(sent[1]![2]).toMatchObject({ identityId: o.identityId, password: PASSWORD, peerProof: { deviceName: 'Desktop', peerPublicKey: CONTROLLER_KEY } });
    expect(session).toMatchObject({ mode: 'managed', state: 'active', controllerDevice: { name: 'Desktop' }, peerBinding: { controllerPublicKey: CONTROLLER_KEY } });
  });

  it('turns the shell\'s refusal of its own machine service into "self_connection" and passes other refusals unchanged', async () => {
    const other = { code: 'permission_denied' };
    for (const refusal of [{ code: 'self_connection' }, other]) {
      const o = owner({
        invoke: async (command) => {
          if (command === 'check_managed_service_target') throw refusal;
          return { publicKey: CONTROLLER_KEY };
        },
      });
      const from = server.log.entries.length;
      const thrown = await o.client.connectManaged(o.identityId, PASSWORD, 'Desk').catch((error: unknown) => error);
      if (refusal === other) expect(thrown).toBe(other);
      else expect(thrown).toEqual(new ApiError('self_connection'));
      expect(requestsSince(o, from)).toEqual([]);
    }
  });

  it('reads a refused challenge as the owner\'s own login having expired', async () => {
    const o = owner();
    server.faults.set({ method: 'POST', path: '/v2/sessions/managed-challenge', once: true, status: 401, body: { error: 'authentication_failed' } });
    expect(await failure(o.client.connectManaged(o.identityId, PASSWORD, 'Desk'))).toBe('account_session_expired');
  });
});

describe('recoverManaged', () => {
  async function lost(o: Owner, failure?: { reason: string; leaseFailure?: string }): Promise<Session> {
    const session = await o.client.connectManaged(o.identityId, PASSWORD, 'Owner laptop');
    if (failure) server.model.endSession(session.id, failure.reason, failure.leaseFailure);
    return session;
  }
  const recover = (o: Owner, session: Session, signal = new AbortController().signal) =>
    o.client.recoverManaged(session, { identityId: o.identityId, password: PASSWORD }, 'Owner laptop', o.clock.t + 30000, signal);
  const statusReads = (entries: RequestEntry[], id: string) => entries.filter((e) => e.path === `/v2/sessions/${id}/status`).length;

  it('gives up after the budget while the server still counts the session active, having read about once a second', async () => {
    const o = owner();
    const session = await lost(o);
    const from = server.log.entries.length;
    expect(await failure(recover(o, session))).toBe('relay_reconnect_timeout');
    const sent = requestsSince(o, from);
    expect(statusReads(sent, session.id)).toBe(30);
    expect(sent.some((e) => e.path.endsWith('/reconnect'))).toBe(false);
    expect(o.waits.every((ms) => ms === RECOVERY_WAIT_MS)).toBe(true);
  });

  it('reconnects after "host_offline" twice, each repeat after a fresh status read, and answers the replacement', async () => {
    const o = owner();
    const session = await lost(o, { reason: 'lease_expired', leaseFailure: 'host_presence' });
    server.faults.set({ method: 'POST', path: `/v2/sessions/${session.id}/reconnect`, times: 2, status: 409, body: { error: 'host_offline' } });
    const from = server.log.entries.length;
    const replacement = await recover(o, session);
    expect(replacement).toMatchObject({ recoveredFrom: session.id, peerBinding: { identityId: o.identityId, hostPublicKey: session.peerBinding!.hostPublicKey } });
    const steps = requestsSince(o, from)
      .map((e) => e.path)
      .filter((p) => p.endsWith('/status') || p.endsWith('/reconnect'))
      .map((p) => p.split('/').pop());
    expect(steps).toEqual(['status', 'reconnect', 'status', 'reconnect', 'status', 'reconnect']);
  });

  it.each([
    ['a reconnect refused with "authentication_failed" fails at once', { reason: 'lease_expired', leaseFailure: 'controller_presence' }, 'authentication_failed', 'authentication_failed', 1],
    ['an end for another reason is that reason', { reason: 'ended_by_host' }, null, 'ended_by_host', 0],
    ['a lease failure that recovery does not handle is "lease_expired"', { reason: 'lease_expired', leaseFailure: 'policy' }, null, 'lease_expired', 0],
  ] as const)('%s', async (_, end, reconnectError, code, reconnects) => {
    const o = owner();
    const session = await lost(o, end);
    if (reconnectError) server.faults.set({ method: 'POST', path: `/v2/sessions/${session.id}/reconnect`, status: 401, body: { error: reconnectError } });
    const from = server.log.entries.length;
    expect(await failure(recover(o, session))).toBe(code);
    expect(requestsSince(o, from).filter((e) => e.path.endsWith('/reconnect')).length).toBe(reconnects);
    expect(o.waits).toEqual([]);
  });

  it('waits out "rate_limited" and reads the status again', async () => {
    const o = owner();
    const session = await lost(o, { reason: 'lease_expired', leaseFailure: 'both_presence' });
    server.model.scriptStatus(session.id, [{ status: 429, error: 'rate_limited' }]);
    const from = server.log.entries.length;
    expect((await recover(o, session)).recoveredFrom).toBe(session.id);
    expect(statusReads(requestsSince(o, from), session.id)).toBe(2);
    expect(o.waits).toEqual([RECOVERY_WAIT_MS]);
  });

  it.each([
    ['another id', (s: Session) => ({ id: s.id.replace(/^.{8}/, s.id.startsWith('00000000') ? '11111111' : '00000000'), state: 'ended', reason: 'lease_expired', leaseFailure: 'host_presence' })],
    ['a pending state', (s: Session) => ({ id: s.id, state: 'pending', reason: null })],
  ])('fails with "session_revoked" on a status answer with %s', async (_, answer) => {
    const o = owner();
    const session = await lost(o);
    server.model.scriptStatus(session.id, [answer(session)]);
    expect(await failure(recover(o, session))).toBe('session_revoked');
  });

  it('stops with "relay_reconnect_timeout" when the signal aborts during a wait', async () => {
    const o = owner();
    const session = await lost(o);
    const abort = new AbortController();
    let reads = 0;
    const counting = new IdentityClient(server.origins.primary, o.token, {
      monotonic: () => o.clock.t,
      sleep: async () => {
        if (++reads === 2) abort.abort();
      },
      invoke: async () => ({ publicKey: CONTROLLER_KEY }),
    });
    expect(await failure(counting.recoverManaged(session, { identityId: o.identityId, password: PASSWORD }, 'Owner laptop', o.clock.t + 30000, abort.signal))).toBe(
      'relay_reconnect_timeout',
    );
    expect(reads).toBe(2);
  });
});
