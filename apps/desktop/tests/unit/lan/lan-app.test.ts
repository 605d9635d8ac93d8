// The LAN application's engine over fake doors and a fake clock: start-up, the status
// read that never overlaps, the actions' native arguments, the request listener, the
// order of pending requests and what a shown error brings to the front.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setShell, type Shell } from '../../../src/lib/shell';
import { hostPeers, LanAppEngine, ownAttempt, pendingRequests, SHELL_LAN_DOORS, type LanAppDoors } from '../../../src/v2/lan/lanApp';
import { IDLE_LAN_SNAPSHOT } from '../../../src/v2/lan/lanAppState';
import type { LanSnapshot } from '../../../src/v2/lan/localLan';

const ID = 'f'.repeat(64);
const ALL = { input: true, text: true, image: true, file: true };
const snap = (patch: Partial<LanSnapshot>): LanSnapshot => ({ ...IDLE_LAN_SNAPSHOT, ...patch });

interface Fake {
  doors: LanAppDoors;
  calls: { command: string; args: unknown }[];
  answers: Map<string, (args: Record<string, unknown>) => unknown>;
  handlers: Map<string, (payload: unknown) => void>;
  raised: number;
  scope: string[];
}

function fake(addresses = ['10.0.0.5', '192.168.1.20']): Fake {
  const f: Fake = { calls: [], answers: new Map(), handlers: new Map(), raised: 0, scope: [], doors: null as never };
  f.answers.set('get_platform_info', () => 'linux');
  f.answers.set('get_device_display_name', () => 'desk');
  f.answers.set('lan_addresses', () => addresses);
  f.answers.set('native_host_available', () => true);
  f.answers.set('lan_status', () => snap({ revision: 1 }));
  f.doors = {
    invoke: async (command, args = {}) => {
      f.calls.push({ command, args });
      const answer = f.answers.get(command);
      return answer ? answer(args) : null;
    },
    listen: (event, handler) => {
      f.handlers.set(event, handler);
      return () => void f.handlers.delete(event);
    },
    raiseMain: async () => void (f.raised += 1),
    deviceId: async () => ID,
    savedName: (fallback) => fallback,
    now: () => Date.now(),
    setInterval: (fn, ms) => setInterval(fn, ms),
    clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
    withHostPermission: async (scope, run) => {
      f.scope.push(scope);
      return run();
    },
    releaseHostPermission: () => undefined,
  };
  return f;
}

const argsOf = (f: Fake, command: string) => f.calls.filter((c) => c.command === command).map((c) => c.args);

describe('LAN application engine', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('starts with the platform, name and first address, and reads the status once a second, never two at once', async () => {
    const f = fake();
    let release: (() => void) | null = null;
    const engine = new LanAppEngine(f.doors);
    await engine.start();
    expect(engine.getState()).toMatchObject({ platform: 'linux', ready: true, hostReady: true, deviceName: 'desk', bindIp: '10.0.0.5', remoteIp: '10.0.0.' });
    expect(argsOf(f, 'lan_status')).toHaveLength(1);
    f.answers.set('lan_status', () => new Promise((r) => (release = () => r(snap({ revision: 2 })))));
    await vi.advanceTimersByTimeAsync(3000);
    // The second read hangs: the timer ticks that came meanwhile asked nothing more.
    expect(argsOf(f, 'lan_status')).toHaveLength(2);
    release!();
    await vi.advanceTimersByTimeAsync(1000);
    expect(argsOf(f, 'lan_status')).toHaveLength(3);
    engine.stop();
    await vi.advanceTimersByTimeAsync(5000);
    expect(argsOf(f, 'lan_status')).toHaveLength(3);
  });

  it('the remote field follows the bind prefix while untouched, and keeps what was typed', async () => {
    const engine = new LanAppEngine(fake().doors);
    await engine.start();
    engine.setBindIp('192.168.1.20');
    expect(engine.getState().remoteIp).toBe('192.168.1.');
    engine.setRemoteIp('192.168.1.44');
    engine.setBindIp('10.0.0.5');
    expect(engine.getState().remoteIp).toBe('192.168.1.44');
    engine.stop();
  });

  it('sends each action with the native argument keys and reads the status after it', async () => {
    const f = fake();
    const engine = new LanAppEngine(f.doors);
    await engine.start();
    const share = { id: 'share-1', address: '10.0.0.5', port: 43897, password: 'ABCD2345', expiresAt: 0 };
    f.answers.set('lan_start_share', () => snap({ revision: 3, role: 'host', phase: 'sharing', share }));
    await engine.startShare(43897, { ...ALL, image: false });
    await engine.connect('10.0.0.9', 43900, '  abcd2345 ');
    await engine.requestConnect('10.0.0.9');
    await engine.approve('conn-1', true, ALL, 'K7P2');
    await engine.setPermissions('sess-1', { ...ALL, file: false });
    await engine.stopSession('conn-1', 'not_a_code');
    await engine.stopSession('conn-1', 'lan_queue_full');
    expect(f.scope).toEqual(['lan']);
    const actions = f.calls.filter((c) => c.command !== 'lan_status' && !/^(get_|lan_addresses|native_|lan_listen|lan_stop_requests)/.test(c.command));
    expect(actions).toEqual([
      { command: 'lan_start_share', args: { bindIp: '10.0.0.5', deviceName: 'desk', port: 43897, permissions: { ...ALL, image: false }, deviceId: ID } },
      { command: 'lan_connect', args: { ip: '10.0.0.9', port: 43900, password: 'abcd2345', deviceName: 'desk', deviceId: ID } },
      { command: 'lan_request_connect', args: { ip: '10.0.0.9', deviceName: 'desk', deviceId: ID } },
      { command: 'lan_approve', args: { connectionId: 'conn-1', accept: true, permissions: ALL, confirmationCode: 'K7P2' } },
      { command: 'lan_set_permissions', args: { sessionId: 'sess-1', permissions: { ...ALL, file: false } } },
      { command: 'lan_stop', args: { connectionId: 'conn-1' } },
      { command: 'lan_stop', args: { connectionId: 'conn-1', reason: 'lan_queue_full' } },
    ]);
    // An open share listens for requests on its address; a refusal shows its own code.
    expect(argsOf(f, 'lan_listen_requests')).toEqual([{ shareId: 'share-1', bindIp: '10.0.0.5', deviceName: 'desk', deviceId: ID }]);
    engine.stop();
  });

  it('a failed action shows its code and brings LAN mode and window "main" to the front', async () => {
    const f = fake();
    let revealed = 0;
    const engine = new LanAppEngine(f.doors, () => (revealed += 1));
    await engine.start();
    f.answers.set('lan_connect', () => {
      throw Object.assign(new Error('x'), { code: 'lan_authentication_failed' });
    });
    expect(await engine.connect('10.0.0.9', 43897, 'ABCD2345')).toBe(false);
    expect(engine.getState()).toMatchObject({ busy: false, view: { error: 'lan_authentication_failed' } });
    expect(revealed).toBe(1);
    expect(argsOf(f, 'reveal_main_window')).toHaveLength(1);
    // The next action clears it first.
    f.answers.set('lan_request_connect', () => snap({ revision: 4, role: 'controller', operationId: 'op' }));
    await engine.requestConnect('10.0.0.9');
    expect(engine.getState().view.error).toBeNull();
    engine.stop();
  });

  it('two pending requests: the older is asked first, the other follows', () => {
    const request = (connectionId: string, createdAt: number) =>
      snap({ role: 'host', phase: 'pending', connectionId, session: { id: connectionId, mode: 'lan', lanAccess: 'request', createdAt, expiresAt: createdAt + 60000 } as never });
    const newer = request('b', 2000);
    const older = request('a', 1000);
    const host = snap({ role: 'host', phase: 'sharing', peers: [newer, older] });
    expect(pendingRequests(host).map((p) => p.connectionId)).toEqual(['a', 'b']);
    expect(pendingRequests({ ...host, peers: [newer, { ...older, phase: 'preparing' }] }).map((p) => p.connectionId)).toEqual(['b']);
    // A password connection is never a request to approve.
    expect(pendingRequests({ ...host, peers: [{ ...older, session: { ...older.session!, lanAccess: 'password' } }] })).toEqual([]);
  });
});

describe('the shell doors: the host-sharing permission of the scope "lan"', () => {
  let calls: { command: string; args: unknown }[];
  let refuse: Map<string, string>;
  beforeEach(() => {
    calls = [];
    refuse = new Map();
    setShell({
      invoke: async (command: string, args?: unknown) => {
        calls.push({ command, args });
        const code = refuse.get(command);
        if (code) throw code;
        return null;
      },
    } as unknown as Shell);
  });
  afterEach(() => setShell(null));

  const share = () => {
    calls.push({ command: 'lan_start_share', args: null });
    return Promise.resolve('shared');
  };

  it('on Linux the permission is asked before the share and given back when the share fails', async () => {
    await expect(SHELL_LAN_DOORS.withHostPermission('lan', share, 'linux')).resolves.toBe('shared');
    expect(calls.map((c) => [c.command, c.args])).toEqual([
      ['set_host_sharing_permission', { owner: 'lan', enabled: true }],
      ['lan_start_share', null],
    ]);
    calls = [];
    const failing = () => Promise.reject('lan_busy');
    await expect(SHELL_LAN_DOORS.withHostPermission('lan', failing, 'linux')).rejects.toBe('lan_busy');
    expect(calls.map((c) => c.args)).toEqual([
      { owner: 'lan', enabled: true },
      { owner: 'lan', enabled: false },
    ]);
    calls = [];
    SHELL_LAN_DOORS.releaseHostPermission('lan', 'linux');
    await Promise.resolve();
    expect(calls.map((c) => [c.command, c.args])).toEqual([['set_host_sharing_permission', { owner: 'lan', enabled: false }]]);
  });

  it.each([
    ['linux_portal_cancelled', 'linux_sharing_cancelled'],
    ['linux_portal_denied', 'linux_sharing_cancelled'],
    ['linux_pipewire_failed', 'linux_sharing_failed'],
    ['input_helper_unavailable', 'input_helper_unavailable'],
  ])('a refused permission (%s) fails with %s and never shares', async (refusal, code) => {
    refuse.set('set_host_sharing_permission', refusal);
    await expect(SHELL_LAN_DOORS.withHostPermission('lan', share, 'linux')).rejects.toBe(code);
    expect(calls.map((c) => c.command)).not.toContain('lan_start_share');
  });

  it('elsewhere the share goes ahead without the permission', async () => {
    await expect(SHELL_LAN_DOORS.withHostPermission('lan', share, 'windows')).resolves.toBe('shared');
    SHELL_LAN_DOORS.releaseHostPermission('lan', 'windows');
    await Promise.resolve();
    expect(calls.map((c) => c.command)).toEqual(['lan_start_share']);
  });
});

describe('the own attempt and the host peers of a snapshot', () => {
  const session = (role: 'host' | 'controller') => ({ id: `s-${role}`, lanAccess: 'request' }) as unknown as LanSnapshot['session'];
  const own = snap({ role: 'controller', phase: 'pending', connectionId: 'c-own', requestCode: 'K7P2', session: session('controller') });
  const starting = snap({ role: null, phase: 'idle', operationId: 'op-1' });
  const guest = snap({ role: 'host', phase: 'preparing', connectionId: 'c-peer', session: session('host') });
  const gone = snap({ role: 'controller', phase: 'ended', connectionId: 'c-old' });

  it.each<[string, LanSnapshot, LanSnapshot | 'self' | null, LanSnapshot[]]>([
    ['a controller attempt kept among the connections', snap({ peers: [guest, own] }), own, [guest]],
    ['an attempt that has no session yet', snap({ peers: [starting] }), starting, []],
    ['an ended attempt is neither', snap({ peers: [gone] }), null, []],
    ['a host with its connected controllers', snap({ role: 'host', phase: 'sharing', peers: [guest] }), 'self', [guest]],
    ['the snapshot\u2019s own attempt', { ...own, peers: [] }, 'self', []],
  ])('%s', (_name, snapshot, attempt, peers) => {
    expect(ownAttempt(snapshot)).toBe(attempt === 'self' || attempt === null ? snapshot : attempt);
    expect(hostPeers(snapshot)).toEqual(peers);
  });

  it('cancelling an attempt that has no connection stops its operation', async () => {
    const f = fake();
    const engine = new LanAppEngine(f.doors);
    await engine.start();
    await engine.cancelAttempt(starting);
    expect(argsOf(f, 'lan_stop')).toEqual([{ operationId: 'op-1' }]);
    engine.stop();
  });
});
