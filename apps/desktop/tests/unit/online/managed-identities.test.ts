// @vitest-environment node
// The identities desk without a browser: window "main" and the desk window are two fake
// shells joined by a fake relay that refuses payloads over 131072 bytes; the clock is a
// fake one, so every wait is stepped, never slept.
import { describe, expect, it } from 'vitest';
import { FakeShell } from '../../../src/lib/fakeShell';
import { ApiError, type ManagedIdentity, type Session } from '../../../src/v2/online/client';
import { groupIdentities, matchesQuery } from '../../../src/v2/online/identityList';
import {
  DESK_OPEN_MS,
  DESK_RESULT_MS,
  IDENTITY_DESK_COMMAND,
  IDENTITY_DESK_EVENT,
  IDENTITY_DESK_LABEL,
  IdentityDeskChannel,
  IdentityDeskOwner,
  IdentityDeskWindow,
  MAX_DESK_PAYLOAD_BYTES,
  deskPlacement,
  payloadBytes,
  validDeskAction,
  type DeskAction,
  type DeskOutcome,
  type OwnerContext,
  type OwnerDoors,
  type Timers,
} from '../../../src/v2/online/managedIdentities';

// ---- a stepped clock ----------------------------------------------------------------

class Clock implements Timers {
  private at = 0;
  private next = 1;
  private readonly jobs = new Map<number, { due: number; run: () => void; every?: number }>();
  now = () => this.at;
  setTimeout = (run: () => void, ms: number) => {
    const id = this.next++;
    this.jobs.set(id, { due: this.at + ms, run });
    return id;
  };
  setInterval = (run: () => void, ms: number) => {
    const id = this.next++;
    this.jobs.set(id, { due: this.at + ms, run, every: ms });
    return id;
  };
  clearTimeout = (id: unknown) => void this.jobs.delete(id as number);
  clearInterval = (id: unknown) => void this.jobs.delete(id as number);
  async advance(ms: number): Promise<void> {
    const end = this.at + ms;
    for (;;) {
      const due = [...this.jobs.entries()].filter(([, j]) => j.due <= end).sort((a, b) => a[1].due - b[1].due)[0];
      if (!due) break;
      const [id, job] = due;
      this.at = job.due;
      if (job.every) job.due += job.every;
      else this.jobs.delete(id);
      job.run();
      await settle();
    }
    this.at = end;
    await settle();
  }
}

const settle = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

// ---- records ------------------------------------------------------------------------

let serial = 0;
const uuid = () => `00000000-0000-4000-8000-${(++serial).toString(16).padStart(12, '0')}`;

function identity(id: string, extra: Partial<ManagedIdentity> = {}): ManagedIdentity {
  return { id, loginId: `login-${id}`, name: `Desk ${id}`, group: '', enabled: true, epoch: 1, activeDevice: null, online: true, ready: true, editable: true, ...extra };
}

const PASSWORD = 'Tq7!mZr2@Lp9xWv4';
const OWNER = 'owner-login';

function context(extra: Partial<OwnerContext> = {}): OwnerContext {
  return {
    key: 'server|owner-login|account',
    ownerLoginId: OWNER,
    owner: 'owner@example.test',
    locale: 'en-US',
    identities: [identity('a'), identity('b', { activeConnections: 2 })],
    sessions: [],
    localIdentityId: null,
    canRememberPassword: false,
    passwordPromptId: null,
    ...extra,
  };
}

// ---- the two windows and the relay --------------------------------------------------

interface Rig {
  main: FakeShell;
  desk: FakeShell;
  clock: Clock;
  owner: IdentityDeskOwner;
  channel: IdentityDeskChannel;
  requests: { path: string; method?: string; body?: unknown }[];
  sent: unknown[];
  doors: OwnerDoors;
  /** Answers of the server by "METHOD path"; a function may wait. */
  answers: Map<string, (body: unknown) => unknown>;
  oversized: number;
  stepUps: { action: string; heading: string }[];
}

function rig(ctx: Partial<OwnerContext> = {}, over: Partial<OwnerDoors> = {}): Rig {
  const clock = new Clock();
  const main = new FakeShell('main');
  const desk = new FakeShell(IDENTITY_DESK_LABEL);
  const sent: unknown[] = [];
  // The relay: main's snapshots and results reach the desk, the desk's ready and actions reach main.
  const relay = (from: FakeShell, to: () => FakeShell | null) => (args: Record<string, unknown>) => {
    const payload = args.payload;
    if (payloadBytes(payload) > MAX_DESK_PAYLOAD_BYTES) throw 'identity_desk_unavailable';
    const target = to();
    if (!target) throw 'identity_desk_unavailable';
    if (from === main) sent.push(payload);
    queueMicrotask(() => target.deliver(IDENTITY_DESK_EVENT, payload));
    return null;
  };
  let deskOpen = true;
  main.handle(IDENTITY_DESK_COMMAND, relay(main, () => (deskOpen ? desk : null)));
  desk.handle(IDENTITY_DESK_COMMAND, relay(desk, () => main));
  const requests: Rig['requests'] = [];
  const answers = new Map<string, (body: unknown) => unknown>();
  const r = { main, desk, clock, requests, sent, answers, oversized: 0, stepUps: [] } as unknown as Rig;
  const doors: OwnerDoors = {
    timers: clock,
    randomUUID: uuid,
    send: (payload) => main.invoke(IDENTITY_DESK_COMMAND, { payload }),
    request: async <T,>(path: string, method?: string, body?: unknown) => {
      requests.push({ path, method, body });
      const answer = answers.get(`${method ?? 'GET'} ${path}`);
      const value = answer ? await answer(body) : {};
      if (value instanceof Error) throw value;
      return value as T;
    },
    health: async () => ({ status: 'ok', protocolVersion: 2 }),
    connect: async () => {
      throw new ApiError('server_unavailable');
    },
    store: {
      load: async () => {
        throw new ApiError('service_password_storage_failed');
      },
      save: async () => {
        throw new ApiError('service_password_storage_failed');
      },
      forget: async () => {
        throw new ApiError('service_password_storage_failed');
      },
    },
    inShell: true,
    stepUp: async (action, heading) => void r.stepUps.push({ action, heading }),
    stepUpOpen: () => false,
    reload: async () => undefined,
    onConnected: () => undefined,
    showSession: () => undefined,
    oversize: () => void r.oversized++,
    storageWarning: () => undefined,
    ...over,
  };
  r.doors = doors;
  r.owner = new IdentityDeskOwner(doors, context(ctx));
  main.listen(IDENTITY_DESK_EVENT, (payload) => void r.owner.receive(payload));
  r.channel = new IdentityDeskChannel({ timers: clock, randomUUID: uuid, send: (payload) => desk.invoke(IDENTITY_DESK_COMMAND, { payload }) });
  desk.listen(IDENTITY_DESK_EVENT, (payload) => r.channel.receive(payload));
  (r as unknown as { closeDesk: () => void }).closeDesk = () => void (deskOpen = false);
  return r;
}

async function connected(): Promise<Rig> {
  const r = rig();
  r.channel.start();
  await settle();
  expect(r.channel.getState().snapshot?.scope).toBe(r.owner.scope);
  return r;
}

// ---- validation ---------------------------------------------------------------------

const long = (n: number, c = 'x') => c.repeat(n);
const VALID: DeskAction[] = [
  { kind: 'create', name: long(80), group: long(80), password: PASSWORD },
  { kind: 'update', id: long(100), name: ' n ', group: '', enabled: true, confirmedActiveConnections: 1000 },
  { kind: 'connect', id: 'a', password: long(128) },
  { kind: 'connect', id: 'a', password: '', useSaved: true },
  { kind: 'deviceUpdate', id: 'a', password: '', useSaved: true },
  { kind: 'password', id: 'a', password: PASSWORD, reset: true },
  { kind: 'password', id: 'a', password: PASSWORD, currentPassword: long(128), reset: false },
  { kind: 'delete', id: 'a', confirmedActiveConnections: 0 },
];

describe('the validation of relayed actions', () => {
  it.each(VALID.map((a) => [JSON.stringify(a).slice(0, 60), a] as const))('accepts %s', (_label, action) => {
    expect(validDeskAction(action)).toEqual(action);
  });

  it.each([
    ['name over 80', { kind: 'create', name: long(81), group: '', password: PASSWORD }],
    ['blank name', { kind: 'create', name: '   ', group: '', password: PASSWORD }],
    ['group over 80', { kind: 'create', name: 'n', group: long(81), password: PASSWORD }],
    ['weak password', { kind: 'create', name: 'n', group: '', password: 'passwordpassword' }],
    ['remember not boolean', { kind: 'create', name: 'n', group: '', password: PASSWORD, remember: 'yes' }],
    ['empty id', { kind: 'delete', id: '' }],
    ['id over 100', { kind: 'delete', id: long(101) }],
    ['connect password over 128', { kind: 'connect', id: 'a', password: long(129) }],
    ['connect without password', { kind: 'connect', id: 'a', password: '' }],
    ['current password over 128', { kind: 'password', id: 'a', password: PASSWORD, currentPassword: long(129), reset: false }],
    ['change without current password', { kind: 'password', id: 'a', password: PASSWORD, reset: false }],
    ['update password over 128', { kind: 'deviceUpdate', id: 'a', password: long(129), useSaved: false }],
    ['saved update with a password', { kind: 'deviceUpdate', id: 'a', password: 'x', useSaved: true }],
    ['username "ab"', { kind: 'update', id: 'a', name: 'n', group: '', enabled: true, username: 'ab' }],
    ['username "Abc"', { kind: 'update', id: 'a', name: 'n', group: '', enabled: true, username: 'Abc' }],
    ['count 1001', { kind: 'delete', id: 'a', confirmedActiveConnections: 1001 }],
    ['count 2.5', { kind: 'revoke', id: 'a', confirmedActiveConnections: 2.5 }],
    ['count -1', { kind: 'delete', id: 'a', confirmedActiveConnections: -1 }],
    ['update without enabled', { kind: 'update', id: 'a', name: 'n', group: '' }],
    ['unknown kind', { kind: 'shutdown', id: 'a' }],
  ])('refuses %s', (_label, action) => {
    expect(validDeskAction(action)).toBeNull();
  });

  it('runs an action once per request id and only for the current scope', async () => {
    const r = rig();
    const send = (requestId: string, scope = r.owner.scope) =>
      r.owner.receive({ type: 'action', scope, requestId, action: { kind: 'delete', id: 'a', confirmedActiveConnections: 0 } });
    const id = uuid();
    await send(id);
    await send(id);
    await send(uuid(), uuid());
    await send('not-a-request-id');
    await send(id.toUpperCase().replace(/^0/, 'A'));
    await send(uuid() + '0');
    expect(r.requests.filter((q) => q.method === 'DELETE')).toHaveLength(1);
    await settle();
    const results = r.sent.filter((p) => (p as { type: string }).type === 'result');
    expect(results).toEqual([{ type: 'result', scope: r.owner.scope, requestId: id }]);
  });
});

// ---- the desk's side ------------------------------------------------------------------

describe('the desk window', () => {
  it('says ready every 500 ms until a snapshot comes, and gives up after 10 s', async () => {
    const r = rig();
    const readies: unknown[] = [];
    r.main.listen(IDENTITY_DESK_EVENT, (p) => readies.push(p));
    r.main.handle(IDENTITY_DESK_COMMAND, () => null); // main hears nothing back
    const channel = new IdentityDeskChannel({
      timers: r.clock,
      randomUUID: uuid,
      send: async (payload) => void readies.push(payload),
    });
    channel.start();
    await r.clock.advance(1600);
    expect(readies).toEqual([{ type: 'ready' }, { type: 'ready' }, { type: 'ready' }, { type: 'ready' }]);
    await r.clock.advance(DESK_OPEN_MS);
    expect(channel.getState()).toEqual({ snapshot: null, failed: true });
    const count = readies.length;
    await r.clock.advance(2000);
    expect(readies).toHaveLength(count);
  });

  it('waits 45 s for a result, answers a failed send at once, and revokes requests of an old scope', async () => {
    const r = await connected();
    // main never answers this one
    r.owner.receive = async () => undefined;
    let waited: DeskOutcome | null = null;
    void r.channel.run({ kind: 'refresh' }).then((o) => (waited = o));
    await r.clock.advance(DESK_RESULT_MS - 1);
    expect(waited).toBeNull();
    await r.clock.advance(1);
    expect(waited).toEqual({ error: 'server_unavailable' });

    r.desk.handle(IDENTITY_DESK_COMMAND, () => {
      throw 'identity_desk_unavailable';
    });
    await expect(r.channel.run({ kind: 'refresh' })).resolves.toEqual({ error: 'server_unavailable' });

    r.desk.handle(IDENTITY_DESK_COMMAND, () => null);
    let revoked: DeskOutcome | null = null;
    void r.channel.run({ kind: 'refresh' }).then((o) => (revoked = o));
    await settle();
    r.channel.receive({ ...r.owner.snapshot(), scope: uuid() });
    await settle();
    expect(revoked).toEqual({ error: 'session_revoked' });
  });
});

// ---- running actions in window "main" ------------------------------------------------

describe('actions in window "main"', () => {
  it('sends the shown count with a deletion and shows the server\'s refusal when it changed', async () => {
    const r = await connected();
    r.answers.set('DELETE /v2/identities/b', (body) =>
      (body as { confirmedActiveConnections: number }).confirmedActiveConnections === 3 ? {} : new ApiError('identity_activity_changed'),
    );
    await expect(r.channel.run({ kind: 'delete', id: 'b', confirmedActiveConnections: 2 })).resolves.toEqual({ error: 'identity_activity_changed' });
    expect(r.requests.find((q) => q.method === 'DELETE')?.body).toEqual({ confirmedActiveConnections: 2 });
  });

  it('maps codes: policy authority to server_unavailable, unknown ones to server_error, an unknown identity to permission_denied', async () => {
    const r = await connected();
    r.answers.set('PATCH /v2/identities/a', () => new ApiError('policy_authority_unavailable'));
    const update = { kind: 'update', id: 'a', name: 'A', group: '', enabled: true } as const;
    await expect(r.channel.run(update)).resolves.toEqual({ error: 'server_unavailable' });
    r.answers.set('PATCH /v2/identities/a', () => new ApiError('disk_on_fire'));
    await expect(r.channel.run(update)).resolves.toEqual({ error: 'server_error' });
    await expect(r.channel.run({ ...update, id: 'zz' })).resolves.toEqual({ error: 'permission_denied' });
  });

  it('runs one action at a time and none while a step-up prompt is open', async () => {
    let release: () => void = () => undefined;
    const r = rig();
    r.answers.set('PATCH /v2/identities/a', () => new Promise((resolve) => (release = () => resolve({}))));
    const first = r.owner.run({ kind: 'update', id: 'a', name: 'A', group: '', enabled: true });
    await settle();
    await expect(r.owner.run({ kind: 'refresh' })).resolves.toEqual({ error: 'server_unavailable' });
    expect(r.owner.snapshot().busy).toBe(true);
    release();
    await expect(first).resolves.toEqual({});
    const blocked = rig({}, { stepUpOpen: () => true });
    await expect(blocked.owner.run({ kind: 'refresh' })).resolves.toEqual({ error: 'server_unavailable' });
  });

  it('revokes through a fresh step-up in window "main" and tells the desk to look there', async () => {
    const r = await connected();
    await expect(r.channel.run({ kind: 'revoke', id: 'b', confirmedActiveConnections: 2 })).resolves.toEqual({ notice: 'verify_main' });
    await expect(r.channel.run({ kind: 'password', id: 'a', password: PASSWORD, reset: true })).resolves.toEqual({ notice: 'verify_main' });
    expect(r.stepUps).toEqual([
      { action: 'identity_revoke:b', heading: 'revoke' },
      { action: 'identity_password:a', heading: 'password' },
    ]);
    // A change with the current password runs at once; the store that does not exist warns.
    await expect(r.channel.run({ kind: 'password', id: 'a', password: PASSWORD, currentPassword: 'old', reset: false })).resolves.toEqual({
      notice: 'remember_failed',
    });
    expect(r.requests.find((q) => q.path === '/v2/identities/a/password')?.body).toEqual({ password: PASSWORD, currentPassword: 'old', grant: undefined });
  });

  it('answers session_revoked for a result that comes after the owner changed', async () => {
    let release: () => void = () => undefined;
    const r = await connected();
    r.answers.set('PATCH /v2/identities/a', () => new Promise((resolve) => (release = () => resolve({}))));
    const pending = r.channel.run({ kind: 'update', id: 'a', name: 'A', group: '', enabled: true });
    await settle();
    r.owner.update(context({ key: 'server|another-login|account' }));
    release();
    await expect(pending).resolves.toEqual({ error: 'session_revoked' });
  });

  it('connects with the typed password, holds it for the session and shows the storage notice', async () => {
    const session = { id: 'sess-1', state: 'pending', controllerLoginId: OWNER, hostLoginId: 'h', mode: 'managed' } as Session;
    const adopted: Session[] = [];
    const r = rig({}, { connect: async () => session, onConnected: (s) => void adopted.push(s) });
    r.channel.start();
    await settle();
    await expect(r.channel.run({ kind: 'connect', id: 'a', password: 'secret', useSaved: false, remember: false })).resolves.toEqual({
      notice: 'remember_failed',
    });
    expect(adopted).toEqual([session]);
    expect(r.owner.held.get('sess-1')).toEqual({ identityId: 'a', password: 'secret' });
    expect(r.owner.snapshot().connectingIdentityId).toBe('a');
    r.owner.update(context({ sessions: [{ ...session, state: 'active' }] }));
    expect(r.owner.snapshot()).toMatchObject({ connectingIdentityId: null, connectedIdentityIds: ['a'] });
    // A second "connect" shows the session instead of opening another.
    const shown: string[] = [];
    r.doors.showSession = (id) => void shown.push(id);
    await expect(r.channel.run({ kind: 'connect', id: 'a', password: 'secret' })).resolves.toEqual({});
    expect(shown).toEqual(['sess-1']);
    r.owner.dispose();
    expect(r.owner.held.size).toBe(0);
  });

  it('sends no snapshot over the relay limit and says so in window "main"', async () => {
    const many = Array.from({ length: 400 }, (_, i) =>
      identity(`id-${i}`, { name: `Reception computer number ${i} in the north wing`, group: 'Customers of the eastern region', activeDevice: 'f'.repeat(64), username: `desk.user.${i}`, activeConnections: 0, shared: false, reauthRequired: false, connectionPresence: { otherControllers: [] } }),
    );
    expect(payloadBytes({ identities: many })).toBeGreaterThan(MAX_DESK_PAYLOAD_BYTES);
    const r = rig({ identities: many });
    r.channel.start();
    await settle();
    expect(r.oversized).toBeGreaterThan(0);
    expect(r.sent).toEqual([]);
    expect(r.channel.getState().snapshot).toBeNull();
  });
});

// ---- the list -------------------------------------------------------------------------

describe('the list rules', () => {
  it('lists the group Customers first and the ungrouped ones last', () => {
    const list = [identity('1'), identity('2', { group: ' Customers ' }), identity('3', { group: 'Ağ' })];
    expect(groupIdentities(list, '', 'all', 'tr-TR').map((g) => g.key)).toEqual(['Ağ', 'Customers', '']);
    expect(groupIdentities(list, '', 'all', 'en-US').map((g) => [g.key, g.counts.join('/')])).toEqual([
      ['Ağ', '0/1/1/1'],
      ['Customers', '0/1/1/1'],
      ['', '0/1/1/1'],
    ]);
  });

  it('finds a dotless-i name by a plain i, and needs every term', () => {
    const kadir = identity('k', { name: 'Kadır Işık', group: 'Müşteri' });
    expect(matchesQuery(kadir, 'kadir')).toBe(true);
    expect(matchesQuery(kadir, 'KADIR musteri')).toBe(true);
    expect(matchesQuery(kadir, 'kadir muhasebe')).toBe(false);
  });
});

// ---- the window -----------------------------------------------------------------------

describe('opening the desk window', () => {
  it('places a new desk 8 px right of main, clamped into the work area', () => {
    const monitor = { name: 's', x: 0, y: 0, width: 1920, height: 1080, scaleFactor: 1, workArea: { x: 0, y: 30, width: 1920, height: 1050 } };
    expect(deskPlacement({ mainPosition: { x: 100, y: 80 }, mainSize: { width: 900, height: 700 }, monitor })).toEqual({ x: 1008, y: 80 });
    expect(deskPlacement({ mainPosition: { x: 1200, y: 0 }, mainSize: { width: 600, height: 700 }, monitor })).toEqual({ x: 1300, y: 30 });
    const hidpi = { ...monitor, width: 3840, height: 2160, scaleFactor: 2, workArea: { x: 0, y: 0, width: 3840, height: 2160 } };
    expect(deskPlacement({ mainPosition: { x: 200, y: 100 }, mainSize: { width: 1800, height: 1400 }, monitor: hidpi })).toEqual({ x: 1008, y: 50 });
  });

  it('creates it hidden, shows it after created and ready, and only shows an existing one', async () => {
    const clock = new Clock();
    const main = new FakeShell('main');
    const desks = new IdentityDeskWindow(main, clock);
    const opening = desks.open();
    await settle();
    const made = main.windows.get(IDENTITY_DESK_LABEL)!;
    expect(made).toMatchObject({ url: '/?identities=desk', visible: false });
    expect(made.options).toMatchObject({ width: 620, height: 640, minWidth: 380, minHeight: 360, visible: false, focus: false });
    main.playWindowEvent({ type: 'created', label: IDENTITY_DESK_LABEL });
    desks.deskReady();
    await expect(opening).resolves.toBe('created');
    expect(made).toMatchObject({ visible: true, focused: true, position: [808, 0] });
    made.minimized = true;
    made.visible = false;
    await expect(desks.open()).resolves.toBe('shown');
    expect(made).toMatchObject({ visible: true, minimized: false, focused: true });
    expect([...main.windows.keys()].filter((l) => l === IDENTITY_DESK_LABEL)).toHaveLength(1);
  });

  it('destroys a desk that never says ready within 10 s', async () => {
    const clock = new Clock();
    const main = new FakeShell('main');
    const desks = new IdentityDeskWindow(main, clock);
    const opening = desks.open();
    await settle();
    main.playWindowEvent({ type: 'created', label: IDENTITY_DESK_LABEL });
    await clock.advance(DESK_OPEN_MS);
    await expect(opening).resolves.toBe('failed');
    expect(main.windows.get(IDENTITY_DESK_LABEL)?.destroyed).toBe(true);
  });
});
