// A LAN session in the LAN application: the connection engine with the LAN profile on the
// fake shell and a fake clock (viewer messages under the grants and the lease, the viewer
// window's readiness, the keyboard lease), and the application engine's stop codes,
// grant changes and shutdown order over fake doors.
import { randomUUID } from 'node:crypto';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeShell } from '../../../src/lib/fakeShell';
import { LanAppEngine, type LanAppDoors } from '../../../src/v2/lan/lanApp';
import { IDLE_LAN_SNAPSHOT } from '../../../src/v2/lan/lanAppState';
import { LAN_CONNECTION_PROFILE, lanRuntimeSession, lanStopCode } from '../../../src/v2/lan/lanSessions';
import type { LanPermissions, LanSnapshot } from '../../../src/v2/lan/localLan';
import type { Session } from '../../../src/v2/online/client';
import { ConnectionEngine, type ConnectionInputs, type Message, type SessionOperations } from '../../../src/v2/session/connectionEngine';
import type { RuntimeSnapshot } from '../../../src/v2/session/sessionRuntime';

const ALL: LanPermissions = { input: true, text: true, image: true, file: true };
const snap = (patch: Partial<LanSnapshot>): LanSnapshot => ({ ...IDLE_LAN_SNAPSHOT, ...patch });

function lanSession(id: string): Session {
  return {
    id,
    hostLoginId: 'host-login',
    controllerLoginId: 'controller-login',
    mode: 'lan',
    state: 'active',
    reason: null,
    createdAt: 0,
    expiresAt: 0,
    lanAccess: 'password',
    hostDevice: { id: 'host-device', name: 'Desk' },
    controllerDevice: { id: 'controller-device', name: 'Helper' },
  } as Session;
}

class Bus {
  private readonly ends = new Map<string, Set<{ deliver: (m: Message) => void }>>();
  open(name: string, onMessage: (m: Message) => void) {
    const end = { deliver: onMessage };
    let set = this.ends.get(name);
    if (!set) this.ends.set(name, (set = new Set()));
    set.add(end);
    return {
      post: (message: Message) => {
        for (const other of [...set!]) if (other !== end) other.deliver(structuredClone(message));
      },
      close: () => void set!.delete(end),
    };
  }
  child(name: string) {
    const heard: Message[] = [];
    const end = this.open(name, (m) => heard.push(m));
    return { heard, post: end.post, types: () => heard.map((m) => m.type) };
  }
}

const OPERATIONS: (keyof SessionOperations)[] = [
  'sendInput',
  'acknowledgeFrame',
  'changeMonitor',
  'refreshFrame',
  'requestSecureAttention',
  'refreshControl',
  'sendFiles',
  'acceptFile',
  'rejectFile',
  'cancelFileTransfer',
  'resolveFileConflict',
  'recordControllerInputPipelineDiagnostic',
  'recordControllerNativeInput',
];

const settle = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

/** A controller's LAN session on the connection engine with the LAN profile. */
function controller(permissions: LanPermissions = ALL) {
  const id = randomUUID();
  const shell = new FakeShell('main')
    .handle('foreground_remote_window', () => true)
    .handle('set_controller_keyboard_session', () => {
      throw 'Native Controller keyboard routing is Windows only';
    })
    .handle('get_controller_keyboard_status', () => {
      throw 'Native Controller keyboard diagnostics are Windows only';
    })
    .handle('open_received_folder', () => null);
  const bus = new Bus();
  const lan = snap({ role: 'controller', phase: 'active', session: lanSession(id), connectionId: 'c1', permissions, leaseMs: 8000 });
  const calls: { op: string; args: unknown[] }[] = [];
  const ops: Partial<SessionOperations> = {};
  for (const name of OPERATIONS) {
    (ops as Record<string, unknown>)[name] = (...args: unknown[]) => {
      if (name !== 'recordControllerInputPipelineDiagnostic') calls.push({ op: name, args });
      return undefined;
    };
  }
  const snapshot: RuntimeSnapshot = {
    sessionId: id,
    role: 'controller',
    phase: 'authenticated',
    stats: { fps: 0, kbps: 0, rtt: 0 },
    transport: { path: 'lan', rtt: null },
    transportReconnecting: false,
    supportsDiagnostics: false,
    supportsInputRecovery: false,
    supportsWallpaper: false,
    frame: null,
  };
  const stops: [string, string][] = [];
  let inputs: ConnectionInputs = {
    loginId: 'controller-login',
    session: lanRuntimeSession(lan),
    leaseDeadline: Date.now() + 8000,
    enabled: true,
    selected: true,
    nativeReady: true,
    hostOnly: false,
    recovering: false,
    closing: false,
    nativeCloseAllowed: false,
    dismissed: new Set(),
    otherSessionsLive: false,
  };
  const engine = new ConnectionEngine(
    {
      shell,
      clock: {
        now: () => Date.now(),
        setTimeout: (run, ms) => setTimeout(run, ms),
        clearTimeout: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
        setInterval: (run, ms) => setInterval(run, ms),
        clearInterval: (t) => clearInterval(t as ReturnType<typeof setInterval>),
      },
      openChannel: (name, onMessage) => bus.open(name, onMessage),
      inShell: true,
      locale: () => 'en-US',
      text: (key) => key,
      loadToggles: () => ({ text: true, image: true, file: true }),
      saveToggle: () => undefined,
      profile: LAN_CONNECTION_PROFILE,
    },
    { snapshot: () => snapshot, operations: () => ops, shutdown: async () => undefined },
    {
      stop: (sid, reason) => void stops.push([sid, reason]),
      setError: () => undefined,
      onSelect: () => undefined,
      onReveal: () => undefined,
      publish: () => undefined,
    },
    inputs,
  );
  const update = (change: Partial<ConnectionInputs> = {}) => {
    inputs = { ...inputs, ...change };
    engine.update(inputs);
  };
  const remote = `remote-${id}`;
  return {
    id,
    shell,
    bus,
    engine,
    calls,
    stops,
    update,
    remote,
    /** The viewer page: created and ready. */
    async open() {
      update();
      await settle();
      shell.playWindowEvent({ type: 'created', label: remote });
      const viewer = bus.child(`velto.remote.${id}`);
      viewer.post({ type: 'ready' });
      await settle();
      return viewer;
    },
  };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('the viewer of a LAN session', () => {
  it('is created hidden at 1100 × 760 at its own address', async () => {
    const t = controller();
    t.update();
    await settle();
    const w = t.shell.windows.get(t.remote)!;
    expect(w.url).toBe(`/?remote=${t.id}`);
    expect(w.options).toMatchObject({ width: 1100, height: 760, visible: false });
  });

  const MESSAGES: [string, Message, string, 'input' | 'file' | null][] = [
    ['input', { type: 'input', event: { type: 'key_down', keyCode: 65 } }, 'sendInput', 'input'],
    ['secure_attention', { type: 'secure_attention' }, 'requestSecureAttention', 'input'],
    ['refresh_control', { type: 'refresh_control' }, 'refreshControl', 'input'],
    ['send_file', { type: 'send_file', paths: ['/tmp/a'] }, 'sendFiles', 'file'],
    ['accept_file', { type: 'accept_file', batchId: 'b' }, 'acceptFile', null],
    ['refresh', { type: 'refresh' }, 'refreshFrame', null],
    ['monitor', { type: 'monitor', displayId: 'd1' }, 'changeMonitor', null],
  ];
  const CASES: ['valid' | 'ended' | 'lease passed', boolean, boolean][] = [];
  for (const when of ['valid', 'ended', 'lease passed'] as const) for (const input of [true, false]) for (const file of [true, false]) CASES.push([when, input, file]);

  it.each(MESSAGES)('%s reaches the runtime only while valid and permitted', async (_name, message, op, gate) => {
    for (const [when, input, file] of CASES) {
      const t = controller({ ...ALL, input, file });
      const viewer = await t.open();
      if (when === 'ended') t.update({ session: { ...lanRuntimeSession(snap({ role: 'controller', phase: 'ended', session: lanSession(t.id), permissions: ALL }))! } });
      if (when === 'lease passed') t.update({ leaseDeadline: Date.now() - 1 });
      t.calls.length = 0;
      viewer.post(message);
      await settle();
      const permitted = gate === null || (gate === 'input' ? input : file);
      const routed = t.calls.some((c) => c.op === op);
      expect({ when, input, file, routed }).toEqual({ when, input, file, routed: when === 'valid' && permitted });
    }
  });

  it('"clipboard" changes the preference only when the host permits that kind', async () => {
    for (const text of [true, false]) {
      const t = controller({ ...ALL, text });
      const viewer = await t.open();
      viewer.post({ type: 'clipboard', enabled: false });
      await settle();
      expect(t.engine.handle().clipboardEnabled).toBe(false);
      // Without the grant it stays off whatever the viewer asks; with it, it follows.
      viewer.post({ type: 'clipboard', enabled: true });
      await settle();
      expect(t.engine.handle().clipboardEnabled).toBe(text);
    }
  });

  it('without readiness in 15 s the window is destroyed and the viewer state is "failed"', async () => {
    const t = controller();
    t.update();
    await settle();
    t.shell.playWindowEvent({ type: 'created', label: t.remote });
    await vi.advanceTimersByTimeAsync(15000);
    await settle();
    expect(t.engine.remoteWindowPhase).toBe('failed');
    expect(t.shell.windows.get(t.remote)!.destroyed).toBe(true);
  });

  it('asks for the user\'s attention when foreground_remote_window does not answer true', async () => {
    const t = controller();
    t.shell.handle('foreground_remote_window', () => false);
    await t.open();
    expect(t.shell.windows.get(t.remote)!.attention).toEqual({ critical: false });
  });

  it('the transfer window opens at 660 × 580 as a child of the viewer', async () => {
    const t = controller();
    await t.open();
    t.bus.child(`velto.indicator.${t.id}`).post({ type: 'show_files' });
    await settle();
    const w = t.shell.windows.get(`transfer-${t.id}`)!;
    expect(w.url).toBe(`/?transfer=${t.id}`);
    expect(w.options).toMatchObject({ width: 660, height: 580, parent: t.remote });
  });
});

describe('the controller keyboard lease of a LAN session', () => {
  it.each([
    ['a lease far ahead is clamped to 8000 ms', 60000, 8000],
    ['a short lease is sent as it stands', 3000, 3000],
  ])('%s', async (_case, ahead, sent) => {
    const t = controller();
    t.update({ leaseDeadline: Date.now() + ahead });
    await t.open();
    expect(t.shell.callsOf('set_controller_keyboard_session')[0]!.args).toEqual({
      sessionId: t.id,
      role: 'controller',
      active: true,
      keyboardAllowed: true,
      leaseMs: sent,
    });
  });

  it('never renews twice at once, and revokes after the last renewal', async () => {
    const t = controller();
    let release: (() => void) | null = null;
    t.shell.handle('set_controller_keyboard_session', async (args) => {
      if (args.active === true && release === null) await new Promise<void>((r) => (release = r));
      throw 'Native Controller keyboard routing is Windows only';
    });
    await t.open();
    await vi.advanceTimersByTimeAsync(6000);
    expect(t.shell.callsOf('set_controller_keyboard_session')).toHaveLength(1);
    t.update({ leaseDeadline: Date.now() + 60000, session: null });
    await settle();
    expect(t.shell.callsOf('set_controller_keyboard_session')).toHaveLength(1);
    release!();
    await settle();
    expect(t.shell.callsOf('set_controller_keyboard_session').map((c) => c.args)).toEqual([
      expect.objectContaining({ active: true }),
      { sessionId: t.id, role: 'controller', active: false, keyboardAllowed: false, leaseMs: 0 },
    ]);
  });

  it('takes native key events only while input is permitted and the lease lies ahead', async () => {
    const t = controller();
    await t.open();
    const key = { type: 'key_down', keyCode: 65 };
    const sent = () => t.calls.filter((c) => c.op === 'sendInput').length;
    t.shell.deliver('controller-keyboard-input', { sessionId: t.id, event: key });
    expect(sent()).toBe(1);
    t.update({ session: lanRuntimeSession(snap({ role: 'controller', phase: 'active', session: lanSession(t.id), permissions: { ...ALL, input: false } })) });
    t.shell.deliver('controller-keyboard-input', { sessionId: t.id, event: key });
    expect(sent()).toBe(1);
    t.update({ session: lanRuntimeSession(snap({ role: 'controller', phase: 'active', session: lanSession(t.id), permissions: ALL })), leaseDeadline: Date.now() - 1 });
    t.shell.deliver('controller-keyboard-input', { sessionId: t.id, event: key });
    expect(sent()).toBe(1);
  });
});

// ---------------------------------------------------------------------------------
// The application engine over fake doors.

function fakeApp() {
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  const answers = new Map<string, (args: Record<string, unknown>) => unknown>();
  const audit: [string, string, string | null][] = [];
  const events: [string, string, string | null][] = [];
  answers.set('get_platform_info', () => 'linux');
  answers.set('get_device_display_name', () => 'desk');
  answers.set('lan_addresses', () => ['10.0.0.5']);
  answers.set('native_host_available', () => true);
  let status: LanSnapshot = snap({ revision: 1 });
  answers.set('lan_status', () => status);
  const doors: LanAppDoors = {
    invoke: async (command, args = {}) => {
      calls.push({ command, args });
      const answer = answers.get(command);
      return answer ? answer(args) : null;
    },
    listen: () => () => undefined,
    raiseMain: async () => undefined,
    deviceId: async () => 'f'.repeat(64),
    savedName: (fallback) => fallback,
    now: () => Date.now(),
    setInterval: (fn, ms) => setInterval(fn, ms),
    clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
    withHostPermission: async (_scope, run) => run(),
    releaseHostPermission: () => undefined,
    audit: (session, _self, event, reason) => void audit.push([session.id, event, reason]),
    sessionEvent: (session, self, event) => void events.push([session.id, event, self]),
  };
  const engine = new LanAppEngine(doors);
  return {
    engine,
    calls,
    answers,
    audit,
    events,
    setStatus: (s: LanSnapshot) => (status = s),
    of: (command: string) => calls.filter((c) => c.command === command).map((c) => c.args),
  };
}

const login = { id: 'controller-login' } as LanSnapshot['login'];

describe('stopping a LAN session', () => {
  it.each([
    ['server_unavailable', 'lan_connection_failed', { connectionId: 'c1', reason: 'lan_connection_failed' }],
    ['lan_queue_full', 'lan_queue_full', { connectionId: 'c1', reason: 'lan_queue_full' }],
    ['session_revoked', 'session_revoked', { connectionId: 'c1' }],
    ['capture_failed', 'capture_failed', { connectionId: 'c1' }],
    ['', 'lan_connection_closed', { connectionId: 'c1', reason: 'lan_connection_closed' }],
  ])('a runtime stop with %j shows %s and sends %j', async (reason, shown, args) => {
    expect(lanStopCode(reason || null)).toBe(shown);
    const f = fakeApp();
    await f.engine.start();
    const session = lanSession('s1');
    f.engine.apply(snap({ revision: 2, role: 'controller', phase: 'active', session, connectionId: 'c1', login, permissions: ALL }));
    f.engine.runtimeStopped('s1', reason || null);
    await vi.advanceTimersByTimeAsync(0);
    expect(f.of('lan_stop')).toEqual([args]);
    expect(f.engine.getState().view.error).toBe(shown);
    f.engine.stop();
  });

  it.each([
    [
      'the user ended it here',
      async (f: ReturnType<typeof fakeApp>) => {
        await f.engine.end('s1');
      },
      [{ connectionId: 'c1' }],
    ],
    [
      'its snapshot ended as closed by the user',
      async (f: ReturnType<typeof fakeApp>) => {
        f.engine.apply(snap({ revision: 3, role: 'controller', phase: 'ended', session: lanSession('s1'), connectionId: 'c1', login, permissions: ALL, error: 'lan_user_closed' }));
      },
      [],
    ],
  ])('when %s, the runtime noticing the closed channel shows nothing and stops nothing again', async (_how, endIt, stops) => {
    const f = fakeApp();
    await f.engine.start();
    f.engine.apply(snap({ revision: 2, role: 'controller', phase: 'active', session: lanSession('s1'), connectionId: 'c1', login, permissions: ALL }));
    await endIt(f);
    // The native side no longer knows the connection: a second stop would fail.
    f.answers.set('lan_stop', () => Promise.reject(Object.assign(new Error('gone'), { code: 'lan_session_expired' })));
    f.engine.runtimeStopped('s1', 'lan_connection_failed');
    await vi.advanceTimersByTimeAsync(0);
    expect(f.of('lan_stop')).toEqual(stops);
    expect(f.engine.getState().view.error).toBeNull();
    f.engine.stop();
  });

  it('a failed lan_stop after a runtime stop shows "lan_connection_lost"', async () => {
    const f = fakeApp();
    await f.engine.start();
    f.engine.apply(snap({ revision: 2, role: 'controller', phase: 'active', session: lanSession('s1'), connectionId: 'c1', login, permissions: ALL }));
    f.answers.set('lan_stop', () => Promise.reject(new Error('gone')));
    f.engine.runtimeStopped('s1', 'lan_connection_timeout');
    await vi.advanceTimersByTimeAsync(0);
    expect(f.engine.getState().view.error).toBe('lan_connection_lost');
    f.engine.stop();
  });

  it('writes "started" when active and "ended" with the snapshot\'s error, else "session_closed", and logs both connection events', async () => {
    const f = fakeApp();
    await f.engine.start();
    const base = { role: 'controller' as const, session: lanSession('s1'), connectionId: 'c1', login, permissions: ALL };
    f.engine.apply(snap({ ...base, revision: 2, phase: 'active' }));
    f.engine.apply(snap({ ...base, revision: 3, phase: 'ended', error: 'lan_connection_timeout' }));
    f.engine.apply(snap({ ...base, revision: 4, session: lanSession('s2'), connectionId: 'c2', phase: 'active' }));
    f.engine.apply(snap({ revision: 5 }));
    expect(f.audit).toEqual([
      ['s1', 'started', null],
      ['s1', 'ended', 'lan_connection_timeout'],
      ['s2', 'started', null],
      ['s2', 'ended', 'session_closed'],
    ]);
    expect(f.events).toEqual([
      ['s1', 'connection_started', login!.id],
      ['s1', 'connection_ended', login!.id],
      ['s2', 'connection_started', login!.id],
      ['s2', 'connection_ended', login!.id],
    ]);
    f.engine.stop();
  });
});

describe('host peers', () => {
  const peer = (n: number, patch: Partial<LanSnapshot> = {}) =>
    snap({ role: 'host', phase: 'active', session: lanSession(`p${n}`), connectionId: `pc${n}`, permissions: ALL, login: { id: 'host-login' } as LanSnapshot['login'], ...patch });

  it('revoking "file" on a peer during a transfer sends all four grants with file false', async () => {
    const f = fakeApp();
    await f.engine.start();
    f.engine.apply(snap({ revision: 2, role: 'host', phase: 'sharing', peers: [peer(1)] }));
    await f.engine.setPermissions('p1', { ...ALL, file: false });
    expect(f.of('lan_set_permissions')).toEqual([{ sessionId: 'p1', permissions: { input: true, text: true, image: true, file: false } }]);
    f.engine.stop();
  });

  it("a changed grant keeps the host's view: the answer is the peer connection's snapshot, the refresh brings the grant", async () => {
    const f = fakeApp();
    await f.engine.start();
    const primary = (p: LanSnapshot) => snap({ revision: 2, role: 'host', phase: 'sharing', peers: [p] });
    f.setStatus(primary(peer(1)));
    await f.engine.refresh();
    const revoked = peer(1, { revision: 9, permissions: { ...ALL, text: false } });
    f.answers.set('lan_set_permissions', () => revoked);
    f.setStatus(primary(revoked));
    expect(await f.engine.setPermissions('p1', { ...ALL, text: false })).toBe(true);
    const view = f.engine.getState().view.snapshot;
    expect([view.role, view.phase]).toEqual(['host', 'sharing']);
    expect(view.peers?.map((p) => [p.connectionId, p.permissions.text])).toEqual([['pc1', false]]);
    f.engine.stop();
  });

  it('shutdown stops every peer, then the own state, then the runtimes', async () => {
    const f = fakeApp();
    await f.engine.start();
    f.engine.apply(
      snap({
        revision: 2,
        role: 'host',
        phase: 'sharing',
        share: { id: 'share1', address: '10.0.0.5', port: 43897, password: 'ABCDEFGH', expiresAt: 0 },
        peers: [peer(1), snap({ role: 'host', phase: 'pending', operationId: 'op2', connectionId: null, permissions: ALL })],
      }),
    );
    const order: string[] = [];
    f.answers.set('lan_stop', (args) => void order.push(JSON.stringify(args)));
    await f.engine.shutdown(async () => void order.push('runtimes'));
    expect(order).toEqual([JSON.stringify({ connectionId: 'pc1' }), JSON.stringify({ operationId: 'op2' }), JSON.stringify({ shareId: 'share1' }), 'runtimes']);
    f.engine.stop();
  });
});
