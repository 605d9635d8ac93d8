// @vitest-environment node
// How the signed-in desk ends sessions, recovers a lost managed one and closes for a
// program exit, against the stand-in control server on a hand-driven clock: the end
// notices and their confirmations, the replacement rules, and the order of the native
// revocations before any server request.
import { IDBFactory } from 'fake-indexeddb';
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { DeviceKeyStore, IdentityClient, type Login, type Session } from '../../../src/v2/online/client';
import {
  APPLICATION_CODES,
  SESSION_NOTICE_CODES,
  confirmedReason,
  endingReason,
  replacementAccepted,
  visibleEndStates,
} from '../../../src/v2/online/ends';
import { OnlineSessions, type OnlineClock, type OnlineDoors } from '../../../src/v2/online/onlineSessions';
import { getCatalog, lookup } from '../../../src/i18n';
import { startControlServer, type ControlServer, type RequestEntry } from '../../standin/index.mjs';

const PASSWORD = 'service password 123';
let server: ControlServer;

beforeAll(async () => {
  server = await startControlServer();
});
afterAll(() => server.close());
afterEach(() => {
  server.faults.clear();
  for (const e of engines.splice(0)) e.stop();
});

class HandClock implements OnlineClock {
  private t = 1_000_000;
  private seq = 0;
  private readonly timers = new Map<number, { at: number; every: number | null; run: () => void }>();
  now = () => this.t;
  setInterval = (run: () => void, ms: number) => this.add(run, ms, ms);
  setTimeout = (run: () => void, ms: number) => this.add(run, ms, null);
  clearInterval = (id: unknown) => void this.timers.delete(id as number);
  clearTimeout = (id: unknown) => void this.timers.delete(id as number);
  private add(run: () => void, ms: number, every: number | null): number {
    const id = ++this.seq;
    this.timers.set(id, { at: this.t + ms, every, run });
    return id;
  }
  advance(ms: number): void {
    const end = this.t + ms;
    for (;;) {
      let next: [number, { at: number; every: number | null; run: () => void }] | null = null;
      for (const entry of this.timers) if (entry[1].at <= end && (!next || entry[1].at < next[1].at)) next = entry;
      if (!next) break;
      const [id, timer] = next;
      this.t = timer.at;
      if (timer.every === null) this.timers.delete(id);
      else timer.at += timer.every;
      timer.run();
    }
    this.t = end;
  }
}

const engines: OnlineSessions[] = [];
let seq = 0;

interface Device {
  engine: OnlineSessions;
  clock: HandClock;
  client: IdentityClient;
  login: Login;
  token: string;
  native: { command: string; args: Record<string, unknown>; requestsBefore: number }[];
}

function device(options: { owner?: string; name?: string; doors?: Partial<OnlineDoors>; recover?: IdentityClient['recoverManaged'] } = {}): Device {
  const n = ++seq;
  const auth = options.owner
    ? server.model.loginOwner(options.owner, { deviceId: `end-${n}`, name: options.name ?? `Owner ${n}` })
    : server.model.guest({ deviceId: `end-${n}`, name: options.name ?? `Desk ${n}` });
  const clock = new HandClock();
  const client = new IdentityClient(server.origins.primary, auth.token, {
    deviceKeys: new DeviceKeyStore(() => `end-${n}`, () => new IDBFactory()),
    monotonic: clock.now,
    sleep: async () => undefined,
    invoke: async (command) => (command === 'peer_trust_list' ? { publicKey: 'c3'.repeat(32) } : null),
  });
  if (options.recover) client.recoverManaged = options.recover;
  const native: Device['native'] = [];
  const doors: OnlineDoors = {
    clock,
    endOptions: { now: clock.now, sleep: async () => undefined },
    invoke: async (command, args) => {
      native.push({ command, args, requestsBefore: server.log.requests((e) => e.bearer === auth.token).length });
      if (command === 'set_controller_keyboard_session') throw { code: 'controller_keyboard_unsupported' };
      return null;
    },
    ...options.doors,
  };
  const engine = new OnlineSessions(client, { login: auth.login as Login, nativeReady: true }, doors);
  engines.push(engine);
  return { engine, clock, client, login: auth.login as Login, token: auth.token, native };
}

async function turn(d: Device): Promise<void> {
  await d.engine.poll();
  await d.engine.idle();
}

const requests = (d: Device, from: number) =>
  server.log.entries.slice(from).filter((e): e is RequestEntry => e.type === 'request' && e.bearer === d.token);

/** A host and a controller with an active quick session between them. */
async function activeQuick() {
  const host = device({ name: 'Host desk' });
  const controller = device({ name: 'Helper laptop' });
  for (const d of [host, controller]) {
    d.engine.start();
    await d.engine.idle();
  }
  await host.engine.resumeShare();
  const share = host.engine.snapshot().share!;
  expect(await controller.engine.connect(share.id, share.password)).toBe(true);
  const session = controller.engine.snapshot().sessions[0]!;
  await turn(host);
  host.engine.accept(session.id);
  server.model.markReady(session.id);
  await turn(host);
  await turn(controller);
  expect(host.engine.snapshot().sessions[0]?.state).toBe('active');
  return { host, controller, session: host.engine.snapshot().sessions[0]! };
}

/** An owner with an active managed session to a machine host, its credentials held. */
async function activeManaged(recover?: IdentityClient['recoverManaged']) {
  const account = server.model.addAccount({ email: `ends${++seq}@example.test` });
  const identity = server.model.addIdentity(account.id, { name: 'Kiosk', password: PASSWORD });
  server.model.addMachineHost(identity.id, { hostPublicKey: 'd4'.repeat(32), autoReady: true, name: 'Kiosk PC' });
  const owner = device({ owner: account.id, recover });
  owner.engine.start();
  await owner.engine.idle();
  const session = await owner.client.connectManaged(identity.id, PASSWORD, 'Owner laptop');
  owner.engine.addManaged(session, { identityId: identity.id, password: PASSWORD });
  await turn(owner);
  expect(owner.engine.snapshot().sessions.map((s) => s.id)).toEqual([session.id]);
  return { owner, identity, session: owner.engine.snapshot().sessions[0]! };
}

describe('codes and reasons', () => {
  it('has a text for every application code and session notice code in both languages', () => {
    for (const locale of ['tr-TR', 'en-US'] as const) {
      const catalog = getCatalog(locale);
      const missing = [...APPLICATION_CODES, ...SESSION_NOTICE_CODES].filter((code) => typeof lookup(catalog, `identity.errors.${code}`) !== 'string');
      expect(missing, locale).toEqual([]);
    }
  });

  it.each([
    ['no reason is the user\'s own stop', undefined, 'local_stop'],
    ['a known code stays', 'lease_expired', 'lease_expired'],
    ['"password_changed" is outside the list', 'password_changed', 'session_revoked'],
    ['anything else', 'made_up', 'session_revoked'],
  ])('an end keeps %s', (_, given, kept) => {
    expect(endingReason(given)).toBe(kept);
  });

  it.each([
    ['local_stop', 'ended_by_host', 'host', 'ended_by_host'],
    ['lease_expired', 'ended_by_host', 'host', 'lease_expired'],
    ['lease_expired', 'ended_by_controller', 'host', 'ended_by_controller'],
    ['connection_cancelled', 'ended_by_controller', 'controller', 'connection_cancelled'],
    ['local_stop', 'not_a_code', 'host', 'local_stop'],
    ['local_stop', undefined, 'controller', 'local_stop'],
  ] as const)('a confirmed end of %s answered %s on the %s keeps %s', (local, answer, role, kept) => {
    expect(confirmedReason(local, answer, role)).toBe(kept);
  });
});

describe('the replacement of a lost managed session', () => {
  const lost = {
    id: 'aaaaaaaa-0000-4000-8000-000000000001',
    hostLoginId: 'host-login',
    controllerLoginId: 'owner-login',
    peerBinding: {
      version: 1,
      sessionId: 'aaaaaaaa-0000-4000-8000-000000000001',
      hostLoginId: 'host-login',
      controllerLoginId: 'owner-login',
      identityId: 'identity-1',
      identityEpoch: 3,
      hostDeviceId: 'host-device',
      controllerDeviceId: 'owner-device',
      hostPublicKey: 'e5'.repeat(32),
      controllerPublicKey: 'f6'.repeat(32),
    },
  } as unknown as Session;
  const good = {
    ...lost,
    id: 'bbbbbbbb-0000-4000-8000-000000000002',
    recoveredFrom: lost.id,
    peerBinding: { ...lost.peerBinding!, sessionId: 'bbbbbbbb-0000-4000-8000-000000000002' },
  } as Session;
  const binding = (field: string, value: unknown) => ({ ...good, peerBinding: { ...good.peerBinding!, [field]: value } }) as Session;

  it('accepts one bound to the same identity, devices and keys', () => {
    expect(replacementAccepted(lost, good)).toBe(true);
  });

  it.each([
    ['another identity', binding('identityId', 'identity-2')],
    ['another identity epoch', binding('identityEpoch', 4)],
    ['another host device', binding('hostDeviceId', 'elsewhere')],
    ['another controller device', binding('controllerDeviceId', 'elsewhere')],
    ['another host key', binding('hostPublicKey', '00'.repeat(32))],
    ['another controller key', binding('controllerPublicKey', '00'.repeat(32))],
    ['no recovered-from', { ...good, recoveredFrom: undefined } as Session],
    ['the same id', { ...good, id: lost.id } as Session],
    ['another host login', { ...good, hostLoginId: 'other' } as Session],
    ['another controller login', { ...good, controllerLoginId: 'other' } as Session],
    ['no binding', { ...good, peerBinding: undefined } as Session],
  ])('refuses one with %s', (_, replacement) => {
    expect(replacementAccepted(lost, replacement)).toBe(false);
  });

  it.each([
    ['another host key', (s: Session) => ({ ...s, peerBinding: { ...s.peerBinding!, hostPublicKey: '00'.repeat(32) } })],
    ['another controller device', (s: Session) => ({ ...s, peerBinding: { ...s.peerBinding!, controllerDeviceId: 'elsewhere' } })],
    ['another identity epoch', (s: Session) => ({ ...s, peerBinding: { ...s.peerBinding!, identityEpoch: 99 } })],
    ['no recovered-from', (s: Session) => ({ ...s, recoveredFrom: undefined })],
    ['another host login', (s: Session) => ({ ...s, hostLoginId: 'someone-else' })],
  ])('ends a replacement with %s at the server and reports "session_revoked"', async (_, change) => {
    let made: Session | null = null;
    const { owner, session } = await activeManaged(async function (this: IdentityClient, lostSession, credentials, name, deadline, signal) {
      made = await IdentityClient.prototype.recoverManaged.call(this, lostSession, credentials, name, deadline, signal);
      return change(made) as Session;
    });
    server.model.endSession(session.id, 'lease_expired', 'controller_presence');
    const from = server.log.entries.length;
    await turn(owner);
    await owner.engine.idle();
    expect(made).not.toBeNull();
    expect(requests(owner, from).map((e) => `${e.method} ${e.path}`)).toContain(`POST /v2/sessions/${made!.id}/end`);
    expect(server.model.sessions.get(made!.id)?.state).toBe('ended');
    expect(owner.engine.snapshot().disconnect).toBe('session_revoked');
    expect(owner.engine.snapshot().sessions.some((s) => s.id === made!.id)).toBe(false);
    expect(owner.engine.snapshot().recoveries).toEqual([]);
  });
});

describe('ending a session', () => {
  it('removes it at once while offline, shows the pending end, then the unconfirmed notice with a retry', async () => {
    const { host, controller, session } = await activeQuick();
    server.faults.set({ path: `/v2/sessions/${session.id}/**`, status: 503, body: { error: 'server_unavailable' } });
    const ending = host.engine.endSession(session.id);
    expect(host.engine.snapshot().sessions).toEqual([]);
    expect(visibleEndStates(host.engine.snapshot().endStates, [], host.login.id)).toMatchObject([
      { sessionId: session.id, pending: true, peerName: 'Helper laptop', reason: 'local_stop' },
    ]);
    expect(await ending).toEqual({ confirmed: false, code: 'server_unavailable' });
    const [notice] = host.engine.snapshot().endStates;
    expect(notice).toMatchObject({ pending: false, failure: 'server_unavailable' });

    server.faults.clear();
    expect(await host.engine.retryEnd(session.id)).toMatchObject({ confirmed: true });
    expect(host.engine.snapshot().endStates).toEqual([]);
    expect(host.engine.snapshot().disconnect).toBe('ended_by_host');
    void controller;
  });

  it('offers no retry for an end the server refuses with an authority code', async () => {
    const { host, session } = await activeQuick();
    server.faults.set({ path: `/v2/sessions/${session.id}/end`, status: 403, body: { error: 'permission_denied' } });
    expect(await host.engine.endSession(session.id)).toEqual({ confirmed: false, code: 'permission_denied' });
    expect(host.engine.snapshot().endStates[0]).toMatchObject({ pending: false, failure: 'permission_denied' });
  });

  it('keeps "lease_expired" on a host whose session the server files as "ended_by_host"', async () => {
    const { host, session } = await activeQuick();
    expect(await host.engine.endSession(session.id, 'lease_expired')).toMatchObject({ confirmed: true, reason: 'ended_by_host' });
    expect(host.engine.snapshot().disconnect).toBe('lease_expired');
  });

  it('hides a failed end notice once a new active session with the same peer runs', async () => {
    const { host, controller, session } = await activeQuick();
    server.faults.set({ path: `/v2/sessions/${session.id}/**`, status: 503, body: { error: 'server_unavailable' } });
    await controller.engine.endSession(session.id);
    expect(visibleEndStates(controller.engine.snapshot().endStates, controller.engine.snapshot().sessions, controller.login.id)).toHaveLength(1);
    server.faults.clear();
    const share = host.engine.snapshot().share!;
    expect(await controller.engine.connect(share.id, share.password)).toBe(true);
    const next = controller.engine.snapshot().sessions.at(-1)!;
    await turn(host);
    host.engine.accept(next.id);
    server.model.markReady(next.id);
    await turn(controller);
    const state = controller.engine.snapshot();
    expect(state.sessions.find((s) => s.id === next.id)?.state).toBe('active');
    expect(visibleEndStates(state.endStates, state.sessions, controller.login.id)).toEqual([]);
  });
});

describe('recovering a lost managed session', () => {
  it('replaces a session whose lease lapsed on the host\'s side and keeps the credentials for the next loss', async () => {
    const { owner, session } = await activeManaged();
    owner.engine.transportStopped(session.id, 'lease_expired');
    expect(owner.engine.snapshot().recoveries.map((r) => [r.session.id, r.hostName])).toEqual([[session.id, 'Kiosk PC']]);
    server.model.endSession(session.id, 'lease_expired', 'host_presence');
    await owner.engine.idle();
    await turn(owner);
    const replacement = owner.engine.snapshot().sessions.find((s) => s.recoveredFrom === session.id);
    expect(replacement).toBeDefined();
    expect(owner.engine.snapshot().selectedId).toBe(replacement!.id);
    // The poll saw it active under fresh authority: the recovery is over, nothing ended.
    expect(owner.engine.snapshot().recoveries).toEqual([]);
    expect(owner.engine.snapshot().disconnect).toBeNull();
    expect(server.model.sessions.get(replacement!.id)?.state).toBe('active');
    server.model.endSession(replacement!.id, 'lease_expired', 'controller_presence');
    await turn(owner);
    await owner.engine.idle();
    await turn(owner);
    expect(owner.engine.snapshot().sessions.some((s) => s.recoveredFrom === replacement!.id)).toBe(true);
  });

  it('opens the password prompt when the service password was changed', async () => {
    const { owner, identity, session } = await activeManaged();
    const opened = vi.fn();
    (owner.engine as unknown as { doors: OnlineDoors }).doors.openIdentityPassword = opened;
    server.model.updateIdentity(identity.id, { password: 'another service password' });
    server.model.endSession(session.id, 'lease_expired', 'controller_presence');
    await turn(owner);
    await owner.engine.idle();
    expect(owner.engine.snapshot().disconnect).toBe('authentication_failed');
    expect(owner.engine.snapshot().passwordPrompt).toMatchObject({ identityId: identity.id, hostName: 'Kiosk PC', asked: false });
    owner.engine.askPassword();
    expect(opened).toHaveBeenCalledWith(identity.id);
  });

  it('gives up after 30 s: the lost session is ended at the server and "relay_reconnect_timeout" shows', async () => {
    const { owner, session } = await activeManaged();
    const held = server.faults.set({ path: `/v2/sessions/${session.id}/status`, hold: true });
    server.model.endSession(session.id, 'lease_expired', 'host_presence');
    const from = server.log.entries.length;
    void owner.engine.poll();
    await server.faults.held(held);
    expect(owner.engine.snapshot().recoveries).toHaveLength(1);
    owner.clock.advance(30000);
    expect(owner.engine.snapshot().disconnect).toBe('relay_reconnect_timeout');
    expect(owner.engine.snapshot().recoveries).toEqual([]);
    expect(owner.engine.isDismissed(session.id)).toBe(true);
    server.faults.clear();
    await owner.engine.idle();
    expect(requests(owner, from).map((e) => `${e.method} ${e.path}`)).toContain(`POST /v2/sessions/${session.id}/end`);
    expect(requests(owner, from).some((e) => e.path.endsWith('/reconnect'))).toBe(false);
  });
});

describe('closing for a program exit', () => {
  it('revokes every local effect in order before any request, then confirms the ends; a second close answers false', async () => {
    const { host, controller, session } = await activeQuick();
    const ran: string[] = [];
    const runtime = () => [new Promise<void>((resolve) => queueMicrotask(() => (ran.push('runtime'), resolve())))];
    for (const d of [host, controller]) {
      const before = server.log.requests((e) => e.bearer === d.token).length;
      const closing = d.engine.shutdown(runtime);
      expect(await d.engine.shutdown()).toBe(false);
      expect(await closing).toBe(true);
      const after = server.log.requests((e) => e.bearer === d.token).slice(before);
      // Nothing reached the server before the last native call, and then only the end.
      expect(d.native.every((c) => c.requestsBefore === before)).toBe(true);
      expect(after.map((e) => `${e.method} ${e.path}`)).toEqual([`POST /v2/sessions/${session.id}/end`]);
    }
    expect(ran).toEqual(['runtime', 'runtime']);
    const id = session.id;
    expect(host.native.map((c) => [c.command, c.args])).toEqual([
      ['set_host_input_session', { sessionId: id, role: 'host', active: false, inputAllowed: false, leaseMs: 0 }],
      ['restore_host_wallpaper', { sessionId: id }],
      ['stop_screen_capture', { sessionId: id }],
      ['stop_system_audio', { sessionId: id }],
    ]);
    expect(controller.native.map((c) => [c.command, c.args])).toEqual([
      ['set_controller_keyboard_session', { sessionId: id, role: 'controller', active: false, keyboardAllowed: false, leaseMs: 0 }],
      ['stop_screen_capture', { sessionId: id }],
      ['stop_system_audio', { sessionId: id }],
    ]);
  });

  it('asks whether to close locally when the server cannot confirm; "no" keeps the program and its windows', async () => {
    const asked = vi.fn(async () => false);
    const destroyed = vi.fn(async () => undefined);
    const host = device({ name: 'Lonely host', doors: { askLocalClose: asked, destroyWindow: destroyed } });
    const controller = device({ name: 'Far helper' });
    for (const d of [host, controller]) {
      d.engine.start();
      await d.engine.idle();
    }
    await host.engine.resumeShare();
    const share = host.engine.snapshot().share!;
    await controller.engine.connect(share.id, share.password);
    const session = controller.engine.snapshot().sessions[0]!;
    await turn(host);
    host.engine.accept(session.id);
    server.model.markReady(session.id);
    await turn(host);
    server.faults.set({ path: '/v2/**', status: 503, body: { error: 'server_unavailable' } });
    expect(await host.engine.shutdown()).toBe(false);
    expect(asked).toHaveBeenCalledTimes(1);
    expect(destroyed).not.toHaveBeenCalled();
    expect(host.engine.snapshot().closing).toBe(false);

    asked.mockResolvedValueOnce(true);
    server.faults.clear();
    server.faults.set({ path: `/v2/sessions/${session.id}/**`, status: 503, body: { error: 'server_unavailable' } });
    expect(await host.engine.shutdown()).toBe(true);
    // The first close ended the session locally; the second confirms what is outstanding.
    expect(destroyed).not.toHaveBeenCalled();
  });
});
