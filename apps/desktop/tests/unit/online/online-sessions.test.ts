// @vitest-environment node
// The signed-in desk's engine against the stand-in control server, on a hand-driven
// clock: polling and its failures, lost sessions, sharing, quick requests, approvals and
// the exchange consent.
import { IDBFactory } from 'fake-indexeddb';
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { DeviceKeyStore, IdentityClient, type Login, type Session } from '../../../src/v2/online/client';
import { LEASE_MS, OnlineSessions, type OnlineClock, type OnlineDoors } from '../../../src/v2/online/onlineSessions';
import { manualClock, startControlServer, type ControlServer, type RequestEntry } from '../../standin/index.mjs';

const START = Date.UTC(2031, 4, 6, 7, 8, 9);
const serverClock = manualClock(START);
let server: ControlServer;

beforeAll(async () => {
  server = await startControlServer({ clock: serverClock });
});
afterAll(() => server.close());
afterEach(() => {
  server.faults.clear();
  for (const e of engines.splice(0)) e.stop();
});

/** Timers that run only when the test moves the clock. */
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
  /** Moves time on, running every timer that falls due on the way, in order. */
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
let deviceSeq = 0;

interface Device {
  engine: OnlineSessions;
  clock: HandClock;
  login: Login;
  token: string;
  doors: OnlineDoors;
}

function device(options: { name?: string; owner?: boolean; doors?: Partial<OnlineDoors> } = {}): Device {
  const n = ++deviceSeq;
  const name = options.name ?? `device-${n}`;
  let auth;
  if (options.owner) {
    const account = server.model.addAccount({ email: `owner${n}@example.test` });
    auth = server.model.loginOwner(account.id, { deviceId: `dev-${n}`, name });
  } else {
    auth = server.model.guest({ deviceId: `dev-${n}`, name });
  }
  const keys = new DeviceKeyStore(() => `k${n}`, () => new IDBFactory());
  const client = new IdentityClient(server.origins.primary, auth.token, { deviceKeys: keys });
  const clock = new HandClock();
  const doors: OnlineDoors = { clock, reveal: vi.fn(), copyText: vi.fn(async () => undefined), ...options.doors };
  const engine = new OnlineSessions(client, { login: auth.login as Login, nativeReady: true }, doors);
  engines.push(engine);
  return { engine, clock, login: auth.login as Login, token: auth.token, doors };
}

/** One poll turn with everything it set off. */
async function turn(d: Device): Promise<void> {
  await d.engine.poll();
  await d.engine.idle();
}

async function requestsOf(token: string, action: () => Promise<unknown>): Promise<RequestEntry[]> {
  const before = server.log.entries.length;
  await action();
  return server.log.entries.slice(before).filter((e): e is RequestEntry => e.type === 'request' && e.bearer === token);
}

const paths = (entries: RequestEntry[]) => entries.map((e) => `${e.method} ${e.path}`);

/** A host with a share and a controller with a pending quick request to it. */
async function pendingRequest() {
  const host = device({ name: 'Host desk' });
  const controller = device({ name: 'Helper laptop' });
  host.engine.start();
  controller.engine.start();
  await host.engine.idle();
  await controller.engine.idle();
  await host.engine.resumeShare();
  const share = host.engine.snapshot().share!;
  expect(await controller.engine.connect(share.id.replace(/(\d{3})(?=\d)/g, '$1 '), share.password.toLowerCase())).toBe(true);
  const session = controller.engine.snapshot().sessions[0]!;
  await turn(host);
  return { host, controller, share, session };
}

describe('polling', () => {
  it('posts the presence on the first turn only, then reads the login and the list together', async () => {
    const d = device();
    const first = await requestsOf(d.token, async () => {
      d.engine.start();
      await d.engine.idle();
    });
    expect(paths(first)[0]).toBe('POST /v2/presence');
    expect(paths(first).slice(1).sort()).toEqual(['GET /v2/me', 'GET /v2/sessions']);
    expect(first[0]!.body).toEqual({ desktopReady: true, multiHost: true, fileRouting: 1 });
    const second = await requestsOf(d.token, () => turn(d));
    expect(paths(second).sort()).toEqual(['GET /v2/me', 'GET /v2/sessions']);
  });

  it('moves the lease deadline only after a successful poll', async () => {
    const d = device();
    d.engine.start();
    await d.engine.idle();
    expect(d.engine.snapshot().leaseDeadline).toBe(d.clock.now() + LEASE_MS);
    const held = d.engine.snapshot().leaseDeadline;
    d.clock.advance(2000);
    server.faults.set({ method: 'GET', path: '/v2/sessions', status: 503, body: { error: 'server_unavailable' }, once: true });
    await turn(d);
    expect(d.engine.snapshot().leaseDeadline).toBe(held);
    expect(d.engine.snapshot().error).toBe('server_unavailable');
    d.clock.advance(2000);
    await turn(d);
    expect(d.engine.snapshot().leaseDeadline).toBe(d.clock.now() + LEASE_MS);
    expect(d.engine.snapshot().error).toBeNull();
  });

  it('lists the identities of an owner on turns 0, 4 and 8', async () => {
    const d = device({ owner: true });
    const seen: number[] = [];
    d.engine.start();
    for (let t = 0; t < 10; t++) {
      const entries = await requestsOf(d.token, () => (t === 0 ? d.engine.idle() : turn(d)));
      if (paths(entries).includes('GET /v2/identities')) seen.push(t);
    }
    expect(seen).toEqual([0, 4, 8]);
    expect(d.engine.snapshot().identities).toEqual([]);
  });

  it('keeps only sessions with a role and drops an unaccepted replacement, ending it at the server', async () => {
    const d = device();
    const other = device();
    const me = server.model.logins.get(d.login.id)!;
    const peer = server.model.logins.get(other.login.id)!;
    const mine = server.model.makeSession({ host: peer, controller: me, mode: 'quick' });
    const replacement = server.model.makeSession({ host: peer, controller: me, mode: 'managed', extra: { recoveredFrom: 'earlier-session' } });
    const own = server.model.makeSession({ host: me, controller: me, mode: 'quick' });
    const ended = await requestsOf(d.token, async () => {
      d.engine.start();
      await d.engine.idle();
    });
    expect(d.engine.snapshot().sessions.map((s) => s.id)).toEqual([mine.id]);
    expect(paths(ended)).toContain(`POST /v2/sessions/${replacement.id}/end`);
    expect(d.engine.isDismissed(replacement.id)).toBe(true);
    expect(d.engine.isDismissed(own.id)).toBe(false);
  });

  it('lets a later poll try again when ending an unaccepted replacement failed', async () => {
    const d = device();
    const other = device();
    const me = server.model.logins.get(d.login.id)!;
    const peer = server.model.logins.get(other.login.id)!;
    const replacement = server.model.makeSession({ host: peer, controller: me, mode: 'managed', extra: { recoveredFrom: 'earlier' } });
    server.faults.set({ method: 'POST', path: '/v2/sessions/*/end', status: 503, body: { error: 'server_unavailable' }, once: true });
    d.engine.start();
    await d.engine.idle();
    expect(d.engine.isDismissed(replacement.id)).toBe(false);
    const again = await requestsOf(d.token, () => turn(d));
    expect(paths(again)).toContain(`POST /v2/sessions/${replacement.id}/end`);
    expect(d.engine.isDismissed(replacement.id)).toBe(true);
  });

  it('checks five lost sessions four at a time, the fifth on a later poll', async () => {
    const d = device();
    const other = device();
    const me = server.model.logins.get(d.login.id)!;
    const peer = server.model.logins.get(other.login.id)!;
    const made = Array.from({ length: 5 }, () => server.model.makeSession({ host: peer, controller: me, mode: 'managed' }));
    d.engine.start();
    await d.engine.idle();
    expect(d.engine.snapshot().sessions).toHaveLength(5);
    // Still open at the server but missing from the list: a status check keeps them.
    for (const s of made) server.model.scriptStatus(s.id, [{ id: s.id, state: 'active', reason: null }]);
    server.faults.set({ method: 'GET', path: '/v2/sessions', status: 200, body: { sessions: [] }, times: 2 });
    const first = await requestsOf(d.token, () => turn(d));
    const checked = (entries: RequestEntry[]) => entries.filter((e) => e.path.endsWith('/status')).map((e) => e.path.split('/')[3]);
    expect(checked(first)).toEqual(made.slice(0, 4).map((s) => s.id));
    const second = await requestsOf(d.token, () => turn(d));
    expect(checked(second)[0]).toBe(made[4]!.id);
  });

  it.each([
    ['host', 'ended_by_host', 'connection_rejected'],
    ['controller', 'ended_by_controller', 'connection_cancelled'],
    ['host', 'lease_expired', 'lease_expired'],
    ['host', 'something_new', 'session_closed'],
  ])('ends a lost quick request (%s ended it with %s) as %s', async (_who, serverReason, shown) => {
    const { controller, session } = await pendingRequest();
    server.model.endSession(session.id, serverReason);
    await turn(controller);
    await turn(controller);
    expect(controller.engine.snapshot().sessions).toEqual([]);
    expect(controller.engine.snapshot().disconnect).toBe(shown);
  });

  it('empties the list on "identity_suspended" and hands the login codes to the owner', async () => {
    const loginLost = vi.fn();
    const d = device({ doors: { loginLost } });
    d.engine.start();
    await d.engine.idle();
    server.faults.set({ method: 'GET', path: '/v2/sessions', status: 403, body: { error: 'identity_suspended' }, once: true });
    await turn(d);
    expect(d.engine.snapshot().error).toBe('identity_suspended');
    server.faults.set({ method: 'GET', path: '/v2/me', status: 401, body: { error: 'session_replaced' }, once: true });
    await turn(d);
    expect(loginLost).toHaveBeenCalledWith('session_replaced');
  });

  it('switches servers on "server_unavailable" only while no session runs', async () => {
    const switchServer = vi.fn();
    const { controller } = await pendingRequest();
    const idle = device({ doors: { switchServer, serverSwitchAllowed: () => true } });
    const busy = new OnlineSessions(
      new IdentityClient(server.origins.primary, controller.token, { deviceKeys: new DeviceKeyStore(() => 'x', () => new IDBFactory()) }),
      { login: controller.login, nativeReady: true },
      { clock: controller.clock, switchServer, serverSwitchAllowed: () => true },
    );
    engines.push(busy);
    busy.start();
    idle.engine.start();
    await busy.idle();
    await idle.engine.idle();
    expect(busy.snapshot().sessions).toHaveLength(1);
    server.faults.set({ method: 'GET', path: '/v2/me', status: 503, body: { error: 'server_unavailable' }, times: 2 });
    await busy.poll();
    expect(switchServer).not.toHaveBeenCalled();
    await idle.engine.poll();
    expect(switchServer).toHaveBeenCalledTimes(1);
  });
});

describe('sharing and quick requests', () => {
  it('shares inside the sharing permission and copies the id and the password', async () => {
    const order: string[] = [];
    const d = device({
      doors: {
        withSharing: async (start) => {
          order.push('permission');
          return start();
        },
        releaseSharing: async () => void order.push('release'),
      },
    });
    d.engine.start();
    await d.engine.idle();
    const requests = await requestsOf(d.token, () => d.engine.resumeShare());
    expect(order).toEqual(['permission']);
    expect(paths(requests)).toEqual(['POST /v2/presence', 'POST /v2/quick-shares']);
    expect(requests[0]!.body).toEqual({ desktopReady: true, fileRouting: 1 });
    const share = d.engine.snapshot().share!;
    expect(share.id).toMatch(/^\d{9}$/);
    await d.engine.copy('id');
    expect(d.doors.copyText).toHaveBeenCalledWith(share.id);
    expect(d.engine.snapshot().copied).toBe('id');
    d.clock.advance(4999);
    expect(d.engine.snapshot().copied).toBe('id');
    d.clock.advance(1);
    expect(d.engine.snapshot().copied).toBeNull();
    (d.doors.copyText as ReturnType<typeof vi.fn>).mockRejectedValueOnce(new Error('clipboard'));
    await d.engine.copy('password');
    expect(d.engine.snapshot().copied).toBeNull();
  });

  it('never shares on its own', async () => {
    const d = device();
    const requests = await requestsOf(d.token, async () => {
      d.engine.start();
      for (let i = 0; i < 5; i++) await turn(d);
    });
    expect(paths(requests)).not.toContain('POST /v2/quick-shares');
    expect(d.engine.snapshot().share).toBeNull();
  });

  it('refuses this device\'s own quick id without a request', async () => {
    const d = device();
    d.engine.start();
    await d.engine.idle();
    await d.engine.resumeShare();
    const share = d.engine.snapshot().share!;
    const requests = await requestsOf(d.token, () => d.engine.connect(`${share.id.slice(0, 3)}-${share.id.slice(3)}`, share.password));
    expect(requests).toEqual([]);
    expect(d.engine.snapshot().error).toBe('self_connection');
  });

  it('shows the request on both sides and lets it in only on accept, then writes the consent once', async () => {
    const { host, controller, session } = await pendingRequest();
    const request = host.engine.snapshot().request!;
    expect(request).toMatchObject({ side: 'host', peerName: 'Helper laptop', seconds: 30 });
    expect(host.doors.reveal).toHaveBeenCalledTimes(1);
    const listed = host.engine.snapshot().sessions[0]!;
    expect(host.engine.allows(listed)).toBe(false);
    await turn(controller);
    expect(controller.engine.snapshot().request).toMatchObject({ side: 'controller', peerName: 'Host desk' });
    const consent = await requestsOf(host.token, async () => {
      host.engine.accept(session.id);
      await host.engine.idle();
      await turn(host);
      await turn(host);
    });
    expect(host.engine.allows(host.engine.snapshot().sessions[0]!)).toBe(true);
    expect(host.engine.snapshot().request).toBeNull();
    expect(consent.filter((e) => e.path === '/v2/clipboard-consent').map((e) => e.body)).toEqual([
      { enabled: true, imageEnabled: true, fileEnabled: true },
    ]);
  });

  it('keeps the local history: "started" once the session is active, "ended" with its reason on both sides', async () => {
    const { host, controller, session } = await pendingRequest();
    const history = (d: Device) => {
      const calls: string[] = [];
      d.doors.audit = (event, s, reason) => void calls.push([event, s.id === session.id ? 'session' : s.id, reason].filter(Boolean).join(' '));
      return calls;
    };
    const hostHistory = history(host);
    const controllerHistory = history(controller);
    host.engine.accept(session.id);
    await host.engine.idle();
    // Both ends of the relay are up.
    server.model.markReady(session.id);
    for (let i = 0; i < 2; i += 1) {
      await turn(host);
      await turn(controller);
    }
    expect(hostHistory).toEqual(['started session']);
    expect(controllerHistory).toEqual(['started session']);
    await controller.engine.endSession(session.id);
    for (let i = 0; i < 3; i += 1) {
      await turn(host);
      await turn(controller);
    }
    expect(controllerHistory).toEqual(['started session', 'ended session ended_by_controller']);
    expect(hostHistory).toEqual(['started session', 'ended session ended_by_controller']);
  });

  it('writes no "ended" entry for a request the host turned down before it began', async () => {
    const { host, controller, session } = await pendingRequest();
    const calls: string[] = [];
    host.doors.audit = (event) => void calls.push(event);
    await host.engine.reject(session.id);
    await turn(host);
    await turn(controller);
    expect(calls).toEqual([]);
  });

  it('writes the consent again on the next list change after a failure', async () => {
    const { host, session } = await pendingRequest();
    server.faults.set({ method: 'PUT', path: '/v2/clipboard-consent', status: 503, body: { error: 'server_unavailable' }, once: true });
    host.engine.accept(session.id);
    await host.engine.idle();
    expect(host.engine.snapshot().error).toBe('server_unavailable');
    server.model.markReady(session.id);
    const again = await requestsOf(host.token, () => turn(host));
    expect(paths(again)).toContain('PUT /v2/clipboard-consent');
  });

  it('declines a request nobody answers for 30 s; the controller sees the rejection and waits 5 s', async () => {
    const { host, controller, share, session } = await pendingRequest();
    const listed = () => host.engine.snapshot().sessions[0]!;
    // The polls keep the lease ahead while the dialog counts down.
    for (let waited = 0; waited < 28000; waited += 2000) {
      host.clock.advance(2000);
      await turn(host);
      expect(host.engine.allows(listed())).toBe(false);
    }
    expect(host.engine.snapshot().request?.seconds).toBe(2);
    const ended = await requestsOf(host.token, async () => {
      host.clock.advance(2000);
      await host.engine.idle();
    });
    expect(paths(ended)).toContain(`POST /v2/sessions/${session.id}/end`);
    expect(host.engine.snapshot().sessions).toEqual([]);
    expect(host.engine.snapshot().request).toBeNull();
    expect(host.engine.isDismissed(session.id)).toBe(true);

    await turn(controller);
    await turn(controller);
    expect(controller.engine.snapshot().error).toBe('connection_rejected');
    expect(controller.engine.snapshot().disconnect).toBe('connection_rejected');
    expect(controller.engine.cooldownSeconds(share.id)).toBe(5);
    const refused = await requestsOf(controller.token, () => controller.engine.connect(share.id, share.password));
    expect(refused).toEqual([]);
    expect(controller.engine.snapshot().error).toBe('connection_cooldown');
    controller.clock.advance(4001);
    expect(controller.engine.cooldownSeconds(share.id)).toBe(1);
    controller.clock.advance(999);
    expect(controller.engine.cooldownSeconds(share.id)).toBe(0);
  });

  it('never declines once the poll lease has passed', async () => {
    const { host, session } = await pendingRequest();
    server.faults.set({ method: 'GET', path: '/v2/sessions', status: 503, body: { error: 'server_unavailable' } });
    host.clock.advance(31000);
    await host.engine.idle();
    expect(host.engine.isDismissed(session.id)).toBe(false);
    host.engine.accept(session.id);
    expect(host.engine.allows(host.engine.snapshot().sessions[0]!)).toBe(false);
  });

  it('lets a controller approved once in this share reconnect without a dialog; the 65th device drops the first', async () => {
    const host = device({ name: 'Host' });
    host.engine.start();
    await host.engine.idle();
    await host.engine.resumeShare();
    const share = host.engine.snapshot().share!;
    const hostLogin = server.model.logins.get(host.login.id)!;
    const controllers = Array.from({ length: 65 }, (_, i) => server.model.guest({ deviceId: `ctl-${deviceSeq}-${i}`, name: `C${i}` }));
    const made = controllers.map((c) =>
      server.model.makeSession({ host: hostLogin, controller: server.model.logins.get(c.login.id)!, mode: 'quick', shareId: share.id }),
    );
    await turn(host);
    for (const s of made) host.engine.accept(s.id);
    for (const s of made) server.model.markReady(s.id);
    await turn(host);
    const devices = [...host.engine.approvedDeviceIds()];
    expect(devices).toHaveLength(64);
    expect(devices).not.toContain(controllers[0]!.login.deviceId);
    expect(devices[63]).toBe(controllers[64]!.login.deviceId);

    // The first controller leaves for good; the second ends and comes back within the share.
    server.model.endSession(made[0]!.id, 'ended_by_controller');
    server.model.endSession(made[1]!.id, 'ended_by_controller');
    const again = server.model.makeSession({
      host: hostLogin,
      controller: server.model.logins.get(controllers[1]!.login.id)!,
      mode: 'quick',
      shareId: share.id,
    });
    await turn(host);
    const listed = host.engine.snapshot().sessions.find((s: Session) => s.id === again.id)!;
    expect(host.engine.allows(listed)).toBe(true);
    expect(host.engine.snapshot().request).toBeNull();
  });

  it('stopping the share ends every session it admitted and withdraws it', async () => {
    const { host, session } = await pendingRequest();
    host.engine.accept(session.id);
    server.model.markReady(session.id);
    await turn(host);
    const requests = await requestsOf(host.token, () => host.engine.stopShare());
    expect(paths(requests)).toEqual(expect.arrayContaining([`POST /v2/sessions/${session.id}/end`, 'DELETE /v2/quick-shares']));
    expect(host.engine.snapshot()).toMatchObject({ share: null, sharingStopped: true, sessions: [] });
    expect(server.model.sessions.get(session.id)!.state).toBe('ended');
    expect(server.model.shares.size === 0 || ![...server.model.shares.values()].some((s) => s.loginId === host.login.id)).toBe(true);
  });

  it('sets a 5 s cooldown when the server answers "connection_cooldown"', async () => {
    const d = device();
    d.engine.start();
    await d.engine.idle();
    server.faults.set({ method: 'POST', path: '/v2/sessions/quick', status: 429, body: { error: 'connection_cooldown' }, once: true });
    await d.engine.connect('123 456 789', 'ABC');
    expect(d.engine.snapshot().error).toBe('connection_cooldown');
    expect(d.engine.cooldownSeconds('123456789')).toBe(5);
  });
});
