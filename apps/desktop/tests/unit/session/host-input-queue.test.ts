// @vitest-environment node
// The host's input path in the front end: the input queue, the "/input" client against
// a stand-in endpoint on 127.0.0.1, the host input and sharing permissions, and the
// grant of the native leases over the fake native table.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { FakeShell } from '../../../src/lib/fakeShell';
import { setShell, type Shell } from '../../../src/lib/shell';
import {
  SerialChain,
  grantHostInput,
  renewHostInput,
  type HostGrantDoors,
  type HostGrantState,
} from '../../../src/v2/session/hostGrant';
import {
  HostInputBridge,
  TEXT_PIECE_CODE_POINTS,
  textPieces,
  validEndpoint,
  type HostInputStatus,
} from '../../../src/v2/session/hostInputBridge';
import {
  HostInputPermission,
  INPUT_PERMISSION_KEY,
  hostSharingError,
  withHostSharingPermission,
  type PermissionPhase,
} from '../../../src/v2/session/hostInputPermission';
import { HOST_INPUT_QUEUE_LIMIT, HostInputQueue, type HostInputEvent } from '../../../src/v2/session/hostInputQueue';
import { defineHostInputCommands, FakeInputEndpoint, type HostInputModel } from '../../support/fakeInputEndpoint';
import { NativeTable } from '../../support/nativeTable';

const SESSION = '0f8fad5b-d9cb-469f-a165-70867728950e';
const GEN = '7c9e6679-7425-40de-944b-e07fc1f90ae7';
const REQ = 'a1b2c3d4-0000-4000-8000-000000000001';

class Clock {
  t = 1_000_000;
  now = () => this.t;
}

function gate() {
  let open!: () => void;
  const promise = new Promise<void>((r) => (open = r));
  return { promise, open };
}

const flush = () => new Promise((r) => setTimeout(r, 0));
const move = (x = 0.5, y = 0.5): HostInputEvent => ({ type: 'mouse_move', x, y });
const key = (type: 'key_down' | 'key_up', key_code = 65): HostInputEvent => ({ type, key_code });

async function codeOf(promise: Promise<unknown>): Promise<string> {
  try {
    await promise;
  } catch (error) {
    return (error as { code?: string }).code ?? String(error);
  }
  return 'resolved';
}

// ---------------------------------------------------------------------------------
// Queue

function queueFixture() {
  const clock = new Clock();
  const reports: string[] = [];
  const ran: string[] = [];
  let recoveries = 0;
  const queue = new HostInputQueue({
    now: clock.now,
    recover: () => void (recoveries += 1),
    report: (code) => void reports.push(code),
  });
  /** Occupies the queue until `open` is called. */
  const block = () => {
    const g = gate();
    queue.clipboard(() => g.promise);
    return g.open;
  };
  const job = (name: string) => () => void ran.push(name);
  return { clock, queue, reports, ran, block, job, recoveries: () => recoveries };
}

describe('host input queue', () => {
  it('coalesces ten waiting pointer moves into the last one', async () => {
    const f = queueFixture();
    const release = f.block();
    for (let i = 0; i < 10; i++) f.queue.push(move(i / 10), f.job(`move${i}`));
    expect(f.queue.depth).toBe(1);
    release();
    await flush();
    expect(f.ran).toEqual(['move9']);
    expect(f.reports).toEqual([]);
  });

  it.each([
    ['precise then plain', [true, false, false], ['m0', 'm2']],
    ['plain then precise', [false, true], ['m0', 'm1']],
    ['precise, precise', [true, true], ['m0', 'm1']],
  ])('never coalesces a precise move (%s)', async (_name, flags, expected) => {
    const f = queueFixture();
    const release = f.block();
    flags.forEach((precise, i) => f.queue.push(move(), f.job(`m${i}`), precise));
    release();
    await flush();
    expect(f.ran).toEqual(expected);
  });

  it.each([
    // event, waited ms, runs
    [move(), 250, true],
    [move(), 251, false],
    [key('key_down'), 750, true],
    [key('key_down'), 800, false],
    [{ type: 'mouse_button_down', button: 'left' } as HostInputEvent, 760, false],
    [{ type: 'mouse_wheel', delta_x: 0, delta_y: 1 } as HostInputEvent, 800, false],
    [{ type: 'text_input', text: 'a' } as HostInputEvent, 800, false],
    [key('key_up'), 2000, true],
    [{ type: 'mouse_button_up', button: 'left' } as HostInputEvent, 5000, true],
  ])('%o that waited %i ms runs: %s', async (event, waited, runs) => {
    const f = queueFixture();
    const release = f.block();
    f.queue.push(event, f.job('event'));
    f.queue.push(key('key_up', 66), f.job('after'));
    f.clock.t += waited;
    release();
    await flush();
    if (runs) {
      expect(f.ran).toEqual(['event', 'after']);
      expect(f.reports).toEqual([]);
      expect(f.recoveries()).toBe(0);
    } else {
      // The stale job and everything behind it are gone; the recovery releases what is held.
      expect(f.ran).toEqual([]);
      expect(f.reports).toEqual(['input_queue_stale']);
      expect(f.recoveries()).toBe(1);
    }
  });

  it('empties itself and queues the recovery on the 65th waiting job', async () => {
    const f = queueFixture();
    const release = f.block();
    for (let i = 0; i < HOST_INPUT_QUEUE_LIMIT; i++) expect(f.queue.push(key('key_down', 1 + (i % 200)), f.job(`k${i}`))).toBe(true);
    expect(f.queue.depth).toBe(64);
    expect(f.queue.push(key('key_down'), f.job('k64'))).toBe(false);
    expect(f.reports).toEqual(['input_queue_full']);
    expect(f.queue.depth).toBe(1);
    // A full queue drops clipboard work the same way.
    release();
    await flush();
    expect(f.ran).toEqual([]);
    expect(f.recoveries()).toBe(1);
    await f.queue.stop();
  });

  it('a failed job drops what waits, recovers and reports its code', async () => {
    const f = queueFixture();
    const release = f.block();
    f.queue.push(key('key_down'), () => Promise.reject(Object.assign(new Error('x'), { code: 'input_display_changed' })));
    f.queue.push(key('key_up'), f.job('up'));
    release();
    await flush();
    expect(f.ran).toEqual([]);
    expect(f.recoveries()).toBe(1);
    expect(f.reports).toEqual(['input_display_changed']);
  });

  it('renew: the running job ends first, waiting input is dropped, other work follows the barrier', async () => {
    const f = queueFixture();
    const release = f.block();
    f.queue.push(key('key_down'), f.job('input'));
    f.queue.clipboard(f.job('clipboard'));
    const barrier = f.queue.renew(f.job('barrier'));
    release();
    await barrier;
    await flush();
    expect(f.ran).toEqual(['barrier', 'clipboard']);

    // A barrier dropped by stop, and one asked for afterwards, fail with the expiry.
    const g = queueFixture();
    g.block();
    const dropped = g.queue.renew(g.job('never'));
    void g.queue.stop();
    expect(await codeOf(dropped)).toBe('input_session_expired');
    expect(await codeOf(g.queue.renew(g.job('late')))).toBe('input_session_expired');
    expect(g.queue.push(key('key_down'), g.job('late'))).toBe(false);
    expect(g.ran).toEqual([]);
  });

  it('drops a key code the injector cannot take instead of failing the queue', async () => {
    const f = queueFixture();
    expect(f.queue.push(key('key_down', 255), f.job('255'))).toBe(false);
    expect(f.queue.push(key('key_down', 254), f.job('254'))).toBe(true);
    await flush();
    expect(f.ran).toEqual(['254']);
    expect(f.reports).toEqual([]);
  });
});

// ---------------------------------------------------------------------------------
// Bridge

const STATUS = { elevated: false, inputAvailable: true, elevationRequired: false };
let endpoints: FakeInputEndpoint[] = [];
let models: HostInputModel[] = [];

afterEach(() => {
  for (const e of endpoints) e.stop();
  for (const m of models) m.stopAll();
  endpoints = [];
  models = [];
  vi.useRealTimers();
  setShell(null);
});

async function endpoint(): Promise<FakeInputEndpoint> {
  const e = await new FakeInputEndpoint().start();
  endpoints.push(e);
  return e;
}

function bridgeOn(e: FakeInputEndpoint | (() => FakeInputEndpoint), eligible = () => true) {
  const inits: RequestInit[] = [];
  const opens: (string | undefined)[] = [];
  const bridge = new HostInputBridge(
    SESSION,
    () => eligible(),
    async (requestId) => {
      opens.push(requestId);
      const target = typeof e === 'function' ? e() : e;
      return { url: target.url, token: target.token };
    },
    (url, init) => {
      inits.push(init);
      return fetch(url, init);
    },
  );
  return { bridge, inits, opens };
}

describe('input bridge', () => {
  const token = 'a'.repeat(64);
  it.each([
    ['http://127.0.0.1:1/input', token, true],
    ['http://127.0.0.1:65535/input', token, true],
    ['http://127.0.0.1:4321/input/', token, false],
    ['http://127.0.0.1:0/input', token, false],
    ['http://127.0.0.1:65536/input', token, false],
    ['http://127.0.0.1:080/input', token, false],
    ['http://127.0.0.1:123456/input', token, false],
    ['https://127.0.0.1:4321/input', token, false],
    ['http://localhost:4321/input', token, false],
    ['http://127.0.0.1/input', token, false],
    ['http://127.0.0.1:4321/input?x=1', token, false],
    ['http://127.0.0.1:4321/input', 'a'.repeat(31), false],
    ['http://127.0.0.1:4321/input', 'a'.repeat(32), true],
    ['http://127.0.0.1:4321/input', 'b-'.repeat(64), true],
    ['http://127.0.0.1:4321/input', 'a'.repeat(129), false],
    ['http://127.0.0.1:4321/input', 'ABCDEF0123456789'.repeat(4), true],
    ['http://127.0.0.1:4321/input', 'g'.repeat(32), false],
  ])('endpoint %s with a token of %s: usable %s', async (url, tok, usable) => {
    expect(validEndpoint({ url, token: tok }) !== null).toBe(usable);
    const bridge = new HostInputBridge(SESSION, () => true, async () => ({ url, token: tok }));
    expect(await codeOf(bridge.open())).toBe(usable ? 'resolved' : 'input_worker_unavailable');
  });

  it('posts each action with the bearer token as JSON, uncached, without credentials or redirects', async () => {
    const e = await endpoint();
    const { bridge, inits } = bridgeOn(e);
    await bridge.open(REQ);
    e.status = { ...STATUS, monitorFollowSupported: true, monitorFollow: { requestId: REQ, targetDisplayId: 'DP-1' } };
    const status = await bridge.inject(move(0.25, 0.75), 7, { displayId: 'DP-1', streamGeneration: GEN }, REQ);
    expect(status).toEqual({ ...STATUS, monitorFollowSupported: true, monitorFollow: { requestId: REQ, targetDisplayId: 'DP-1' } });
    await bridge.status(REQ);
    await bridge.status();
    await bridge.release();
    expect(e.actions).toEqual([
      { action: 'inject', event: move(0.25, 0.75), diagnosticSequence: 7, displayId: 'DP-1', streamGeneration: GEN, followRequestId: REQ },
      { action: 'status', recoveryRequestId: REQ },
      { action: 'status' },
      { action: 'release' },
    ]);
    for (const r of e.requests) {
      expect(r.authorization).toBe(`Bearer ${e.token}`);
      expect(r.contentType).toBe('application/json');
    }
    for (const init of inits) expect(init).toMatchObject({ method: 'POST', credentials: 'omit', cache: 'no-store', redirect: 'error' });
  });

  it.each([
    'input_session_expired',
    'input_queue_full',
    'input_desktop_unavailable',
    'input_elevation_required',
    'input_injection_failed',
    'input_injection_timeout',
    'input_worker_unavailable',
    'input_helper_unavailable',
    'input_helper_protocol_invalid',
    'input_helper_identity_invalid',
    'input_display_changed',
    'input_display_unavailable',
    'input_display_context_invalid',
  ])('keeps the endpoint code %s', async (code) => {
    const e = await endpoint();
    const { bridge } = bridgeOn(e);
    await bridge.open();
    e.reply({ raw: { status: 409, body: JSON.stringify({ error: code }) } });
    expect(await codeOf(bridge.inject(key('key_down')))).toBe(code);
  });

  it.each([
    ['an unlisted code', { status: 400, body: '{"error":"input_event_invalid"}' }],
    ['the unauthorized code', { status: 401, body: '{"error":"input_bridge_unauthorized"}' }],
    ['an error that is no text', { status: 409, body: '{"error":7}' }],
    ['a body that is no JSON', { status: 500, body: 'oops' }],
    ['a success without the three booleans', { status: 200, body: '{"elevated":false,"inputAvailable":true}' }],
    ['a success that is no object', { status: 200, body: '[true,true,true]' }],
  ])('answers input_worker_unavailable for %s, without the token in it', async (_name, raw) => {
    const e = await endpoint();
    const { bridge } = bridgeOn(e);
    await bridge.open();
    e.reply({ raw });
    let caught: unknown;
    await bridge.status().catch((error: unknown) => (caught = error));
    expect((caught as { code: string }).code).toBe('input_worker_unavailable');
    expect(JSON.stringify(caught) + String(caught) + (caught as Error).stack).not.toContain(e.token);
  });

  it('reduces a status to its fields: follow support only when true, a follow only when valid', async () => {
    const e = await endpoint();
    const { bridge } = bridgeOn(e);
    await bridge.open();
    const cases: [unknown, HostInputStatus][] = [
      [{ ...STATUS, monitorFollowSupported: false, extra: 1 }, STATUS],
      [{ ...STATUS, monitorFollowSupported: true, monitorFollow: { requestId: REQ, targetDisplayId: 'all-displays:0' } }, { ...STATUS, monitorFollowSupported: true }],
      [{ ...STATUS, monitorFollow: { requestId: REQ, targetDisplayId: 'DP-1', more: 1 } }, STATUS],
    ];
    for (const [answer, reduced] of cases) {
      e.reply({ raw: { status: 200, body: JSON.stringify(answer) } });
      expect(await bridge.status()).toEqual(reduced);
    }
  });

  it('sends "release" when the session is no longer eligible, and nothing else', async () => {
    const e = await endpoint();
    let eligible = true;
    const { bridge } = bridgeOn(e, () => eligible);
    await bridge.open();
    eligible = false;
    expect(await codeOf(bridge.inject(key('key_up')))).toBe('input_session_expired');
    expect(await codeOf(bridge.status())).toBe('input_session_expired');
    expect(await bridge.release()).toEqual(STATUS);
    expect(e.actions).toEqual([{ action: 'release' }]);
    expect(await codeOf(bridge.open())).toBe('input_session_expired');
  });

  it('voids answers that arrive after close or after a new opening', async () => {
    const first = await endpoint();
    const second = await endpoint();
    let target = first;
    const { bridge } = bridgeOn(() => target);
    await bridge.open();
    const held = gate();
    first.reply({ until: held.promise });
    const inFlight = bridge.inject(key('key_down'));
    await vi.waitFor(() => expect(first.requests.length).toBe(1));
    target = second;
    await bridge.open();
    held.open();
    expect(await codeOf(inFlight)).toBe('input_session_expired');
    expect(await bridge.status()).toEqual(STATUS);

    const again = gate();
    second.reply({ until: again.promise });
    const pending = bridge.status();
    await vi.waitFor(() => expect(second.requests.length).toBe(2));
    bridge.close();
    expect(await codeOf(pending)).toBe('input_session_expired');
    again.open();
    expect(await codeOf(bridge.release())).toBe('input_session_expired');
  });

  it('aborts a request after 3500 ms as input_worker_unavailable', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    let signal: AbortSignal | undefined;
    const bridge = new HostInputBridge(
      SESSION,
      () => true,
      async () => ({ url: 'http://127.0.0.1:9/input', token: 'a'.repeat(72) }),
      (_url, init) =>
        new Promise<Response>((_resolve, reject) => {
          signal = init.signal ?? undefined;
          signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
        }),
    );
    await bridge.open();
    const outcome = codeOf(bridge.status());
    await vi.advanceTimersByTimeAsync(3499);
    expect(signal?.aborted).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await outcome).toBe('input_worker_unavailable');
  });

  it('statusAfterGrantRenewal reopens once after an expiry, never after an input failure', async () => {
    const first = await endpoint();
    const second = await endpoint();
    let target = first;
    const { bridge, opens } = bridgeOn(() => target);
    await bridge.open();
    first.reply({ error: 'input_session_expired' });
    target = second;
    expect(await bridge.statusAfterGrantRenewal()).toEqual(STATUS);
    expect(opens).toHaveLength(2);
    expect(second.actions).toEqual([{ action: 'status' }]);

    second.reply({ error: 'input_desktop_unavailable' });
    expect(await codeOf(bridge.statusAfterGrantRenewal())).toBe('input_desktop_unavailable');
    expect(opens).toHaveLength(2);

    // An endpoint that went away altogether is reopened the same way.
    const third = await endpoint();
    second.stop();
    target = third;
    expect(await bridge.statusAfterGrantRenewal()).toEqual(STATUS);
    expect(opens).toHaveLength(3);
  });

  it.each([
    ['ğ', 'ğ'.repeat(4096)],
    ['astral', '😀𝄞'.repeat(1024)],
    ['mixed', 'a😀'.repeat(1365) + 'ğ'],
  ])('types a 4096-unit text of %s as pieces of whole code points the endpoint and injector take', async (_name, text) => {
    expect(text.length).toBeLessThanOrEqual(4096);
    const pieces = textPieces(text);
    expect(pieces.join('')).toBe(text);
    for (const piece of pieces) {
      expect([...piece].length).toBeLessThanOrEqual(TEXT_PIECE_CODE_POINTS);
      // No half of a surrogate pair on its own.
      expect(/[\uD800-\uDFFF]/u.test(piece)).toBe(false);
    }
    const e = await endpoint();
    const { bridge } = bridgeOn(e);
    await bridge.open();
    await bridge.inject({ type: 'text_input', text }, 3);
    expect(e.injected.map((ev) => ev.text).join('')).toBe(text);
    expect(e.injected).toHaveLength(Math.ceil([...text].length / TEXT_PIECE_CODE_POINTS));
    expect(e.actions.every((a) => a.action === 'inject' && a.diagnosticSequence === 3)).toBe(true);
    expect(Math.max(...e.requests.map((r) => r.bytes))).toBeLessThanOrEqual(4096);
  });

  it('stops a split text at the first piece that fails', async () => {
    const e = await endpoint();
    const { bridge } = bridgeOn(e);
    await bridge.open();
    e.reply({}, { error: 'input_injection_failed' });
    expect(await codeOf(bridge.inject({ type: 'text_input', text: 'x'.repeat(600) }))).toBe('input_injection_failed');
    expect(e.injected).toEqual([{ type: 'text_input', text: 'x'.repeat(128) }]);
    expect(e.requests).toHaveLength(2);
  });
});

// ---------------------------------------------------------------------------------
// Host input permission and the sharing permission

class MemoryStorage {
  readonly items = new Map<string, string>();
  failing = false;
  getItem(key: string): string | null {
    if (this.failing) throw new Error('storage unavailable');
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string): void {
    if (this.failing) throw new Error('storage unavailable');
    this.items.set(key, value);
  }
}

function permissionFixture(stored: string | null, failing = false) {
  const storage = new MemoryStorage();
  if (stored !== null) storage.items.set(INPUT_PERMISSION_KEY, stored);
  storage.failing = failing;
  const table = new NativeTable();
  const fake = new FakeShell('main', { native: table });
  const permission = new HostInputPermission({ invoke: (c, a) => fake.invoke(c, a), storage: () => storage });
  permission.setPlatform('linux');
  const phases: PermissionPhase[] = [];
  permission.subscribe((s) => phases.push(s.phase));
  return { storage, table, fake, permission, phases };
}

describe('host input permission', () => {
  it.each([
    [null, false, true, 'approval', false],
    ['true', false, true, 'approval', false],
    ['false', false, false, 'off', false],
    ['no', false, true, 'approval', false],
    [null, true, true, 'approval', true],
  ] as const)('stored %s (storage failing %s): requested %s, phase %s, storage failed %s', (stored, failing, requested, phase, storageFailed) => {
    const { permission } = permissionFixture(stored, failing);
    expect(permission.snapshot()).toEqual({ requested, phase, storageFailed });
  });

  it('a stored "false" with a native permission left over disables it and shows "off"', async () => {
    const f = permissionFixture('false');
    f.table.script('get_host_input_permission', { answer: { ...STATUS } });
    f.table.define('get_host_input_permission', ({ table }) => table.scripted('get_host_input_permission', { answer: null }));
    await f.permission.refresh();
    expect(f.fake.calls.map((c) => c.command)).toEqual(['get_host_input_permission', 'disable_host_input_permission']);
    expect(f.permission.snapshot().phase).toBe('off');
  });

  it.each([
    ['linux, input available', 'linux', STATUS, 'ready'],
    ['another platform, not elevated', 'windows', STATUS, 'unavailable'],
    ['another platform, elevated', 'windows', { ...STATUS, elevated: true }, 'ready'],
    ['elevation required', 'linux', { ...STATUS, elevationRequired: true }, 'unavailable'],
    ['input unavailable', 'linux', { ...STATUS, inputAvailable: false }, 'unavailable'],
    ['a malformed answer', 'linux', { elevated: false }, 'failed'],
  ])('refresh with %s', async (_name, platform, answer, phase) => {
    const f = permissionFixture(null);
    f.permission.setPlatform(platform);
    f.table.define('get_host_input_permission', () => answer);
    await f.permission.refresh();
    expect(f.permission.snapshot().phase).toBe(phase);
  });

  it.each([
    ['linux_portal_cancelled', 'cancelled'],
    ['input_wayland_cancelled', 'cancelled'],
    ['input_helper_cancelled', 'cancelled'],
    ['input_x11_unavailable', 'failed'],
  ])('prepare failing with %s shows %s, and a later empty poll keeps it', async (code, phase) => {
    const f = permissionFixture(null);
    f.table.script('prepare_host_input_permission', { error: code });
    f.table.define('prepare_host_input_permission', ({ table }) => table.scripted('prepare_host_input_permission', { answer: STATUS }));
    await f.permission.prepare();
    expect(f.phases).toEqual(['preparing', phase]);
    await f.permission.refresh();
    expect(f.permission.snapshot().phase).toBe(phase);
    await f.permission.prepare();
    expect(f.permission.snapshot().phase).toBe('ready');
  });

  it('setRequested stores the wish, disables when turned off, and voids an older poll', async () => {
    const f = permissionFixture(null);
    const held = gate();
    f.table.define('get_host_input_permission', async () => {
      await held.promise;
      return STATUS;
    });
    const poll = f.permission.refresh();
    await f.permission.setRequested(false);
    held.open();
    await poll;
    expect(f.storage.items.get(INPUT_PERMISSION_KEY)).toBe('false');
    expect(f.permission.snapshot()).toEqual({ requested: false, phase: 'off', storageFailed: false });
    expect(f.fake.callsOf('disable_host_input_permission')).toHaveLength(1);
    await f.permission.setRequested(true);
    expect(f.storage.items.get(INPUT_PERMISSION_KEY)).toBe('true');
    expect(f.permission.snapshot().phase).toBe('approval');
    f.storage.failing = true;
    await f.permission.setRequested(false);
    expect(f.permission.snapshot()).toEqual({ requested: false, phase: 'off', storageFailed: true });
  });

  it('neither polls nor prepares without a subscriber', async () => {
    const table = new NativeTable();
    const fake = new FakeShell('main', { native: table });
    const permission = new HostInputPermission({ invoke: (c, a) => fake.invoke(c, a), storage: () => new MemoryStorage() });
    await permission.refresh();
    await permission.prepare();
    expect(fake.calls).toEqual([]);
  });

  it('a failed Linux share start gives back only its own owner', async () => {
    const table = new NativeTable();
    const fake = new FakeShell('main', { native: table });
    const invoke: Shell['invoke'] = (c, a) => fake.invoke(c, a);
    const failure = new Error('lan_bind_failed');
    expect(await withHostSharingPermission('linux', 'internet', async () => 'shared', invoke)).toBe('shared');
    await expect(withHostSharingPermission('linux', 'lan', () => Promise.reject(failure), invoke)).rejects.toBe(failure);
    expect(fake.calls.map((c) => c.args)).toEqual([
      { owner: 'internet', enabled: true },
      { owner: 'lan', enabled: true },
      { owner: 'lan', enabled: false },
    ]);
    await expect(withHostSharingPermission('windows', 'lan', () => Promise.reject(failure), invoke)).rejects.toBe(failure);
    expect(fake.calls).toHaveLength(3);
  });

  it.each([
    ['linux_portal_cancelled', 'linux_sharing_cancelled'],
    ['linux_portal_denied', 'linux_sharing_cancelled'],
    ['linux_portal_parent_unavailable', 'linux_sharing_failed'],
    ['linux_pipewire_unavailable', 'linux_sharing_failed'],
    ['lan_bind_failed', null],
    ['linux_other', null],
  ])('hostSharingError(%s) is %s, as text and as an error', (code, mapped) => {
    expect(hostSharingError(code)).toBe(mapped);
    expect(hostSharingError(new Error(code))).toBe(mapped);
  });
});

// ---------------------------------------------------------------------------------
// Host grant

interface GrantFixture {
  clock: Clock;
  table: NativeTable;
  fake: FakeShell;
  model: HostInputModel;
  state: HostGrantState;
  doors: HostGrantDoors;
  published: (HostInputStatus['monitorFollow'] | undefined)[];
  diagnostics: [string, Record<string, unknown>][];
}

function grantFixture(overrides: Partial<HostGrantState> = {}, client?: HostGrantDoors['client']): GrantFixture {
  const clock = new Clock();
  const table = new NativeTable();
  table.now = clock.now;
  const model = defineHostInputCommands(table);
  const fake = new FakeShell('main', { native: table });
  setShell(fake);
  const published: (HostInputStatus['monitorFollow'] | undefined)[] = [];
  const diagnostics: [string, Record<string, unknown>][] = [];
  const state: HostGrantState = {
    sessionId: SESSION,
    running: true,
    deadline: clock.t + 50_000.7,
    consent: true,
    allowed: true,
    suspended: false,
    context: { displayId: 'DP-1', streamGeneration: GEN },
    nativeContext: null,
    bridge: null as unknown as HostGrantState['bridge'],
    bridgeOpen: false,
    inputPaused: false,
    inputFailure: null,
    recovering: false,
    followSupported: false,
    chain: new SerialChain(),
    ...overrides,
  };
  state.bridge = new HostInputBridge(SESSION, () => state.running && state.allowed && !state.suspended && clock.t < state.deadline);
  const doors: HostGrantDoors = {
    now: clock.now,
    invoke: (c, a) => fake.invoke(c, a),
    client,
    diagnostic: (stage, fields) => void diagnostics.push([stage, fields]),
    publishDesktop: (follow) => void published.push(follow),
    followTarget: (id) => id === 'DP-2',
  };
  models.push(model);
  return { clock, table, fake, model, state, doors, published, diagnostics };
}

const commandsOf = (f: GrantFixture) => f.fake.calls.map((c) => [c.command, c.args]);

describe('host grant', () => {
  it('grants capture, input, the display and the endpoint in that order, for what is left of the lease', async () => {
    const f = grantFixture();
    await grantHostInput(f.state, f.doors);
    expect(commandsOf(f)).toEqual([
      ['set_host_capture_session', { sessionId: SESSION, active: true, leaseMs: 35000 }],
      ['set_host_input_session', { sessionId: SESSION, role: 'host', active: true, inputAllowed: true, leaseMs: 35000 }],
      ['set_host_input_display', { sessionId: SESSION, displayId: 'DP-1', streamGeneration: GEN }],
      ['open_host_input_bridge', { sessionId: SESSION }],
    ]);
    expect(f.state).toMatchObject({ bridgeOpen: true, nativeContext: { displayId: 'DP-1', streamGeneration: GEN } });
    expect(f.diagnostics.map(([stage, d]) => [stage, d.leaseMs, d.code])).toEqual([
      ['grant', 35000, undefined],
      ['grant', 35000, 'ok'],
    ]);

    // Later renewals keep the endpoint and grant what is left, rounded down.
    f.fake.calls.length = 0;
    f.clock.t = f.state.deadline - 1234.4;
    await grantHostInput(f.state, f.doors);
    expect(commandsOf(f).map(([c, a]) => [c, (a as { leaseMs?: number }).leaseMs])).toEqual([
      ['set_host_capture_session', 1234],
      ['set_host_input_session', 1234],
      ['set_host_input_display', undefined],
    ]);
    expect(f.model.endpoints).toHaveLength(1);
  });

  it.each([
    ['suspended', { suspended: true }, { capture: true, active: false, inputAllowed: false }],
    ['input not allowed', { allowed: false }, { capture: true, active: false, inputAllowed: false }],
    ['no local consent', { consent: false }, { capture: false, active: true, inputAllowed: false }],
  ])('%s: the leases say so', async (_name, overrides, expected) => {
    const f = grantFixture(overrides);
    const outcome = await codeOf(grantHostInput(f.state, f.doors));
    const [capture, input] = f.fake.calls;
    expect(capture?.args).toMatchObject({ active: expected.capture, leaseMs: 35000 });
    expect(input?.args).toMatchObject({ active: expected.active, inputAllowed: expected.inputAllowed });
    if (!expected.active) {
      // The grant ends there: no display, no endpoint, input paused.
      expect(outcome).toBe('resolved');
      expect(f.fake.calls).toHaveLength(2);
      expect(f.state).toMatchObject({ bridgeOpen: false, nativeContext: null, inputPaused: true });
    } else {
      // Without consent the native session does not start, so binding the display fails.
      expect(outcome).toBe('input_session_expired');
      expect(f.diagnostics.at(-1)).toEqual(['error', { code: 'input_injection_failed', elapsedMs: 0 }]);
    }
  });

  it('an expired lease grants nothing active and fails the grant', async () => {
    const f = grantFixture();
    f.clock.t = f.state.deadline + 10;
    expect(await codeOf(grantHostInput(f.state, f.doors))).toBe('input_session_expired');
    expect(f.fake.calls.slice(0, 2).map((c) => c.args)).toEqual([
      { sessionId: SESSION, active: false, leaseMs: 0 },
      { sessionId: SESSION, role: 'host', active: false, inputAllowed: true, leaseMs: 0 },
    ]);
  });

  it('a LAN client that renews the leases itself gets at most 8000 ms and no native lease commands', async () => {
    const renewals: unknown[] = [];
    const f = grantFixture({}, { renewHostLease: async (r) => (renewals.push(r), true) });
    // The LAN client's own bridge still opens an input session natively in this fake.
    await f.fake.invoke('set_host_input_session', { sessionId: SESSION, role: 'host', active: true, inputAllowed: true, leaseMs: 8000 });
    f.fake.calls.length = 0;
    await grantHostInput(f.state, f.doors);
    expect(renewals).toEqual([{ inputAllowed: true, leaseMs: 8000, displayId: 'DP-1', streamGeneration: GEN }]);
    expect(f.fake.calls.map((c) => c.command)).toEqual(['open_host_input_bridge']);
    expect(f.state.nativeContext).toEqual({ displayId: 'DP-1', streamGeneration: GEN });
  });

  it('renewal publishes the status after the grant, and pauses input when it fails', async () => {
    const f = grantFixture();
    f.model.onOpen = (e) => {
      e.status = { ...STATUS, monitorFollowSupported: true, monitorFollow: { requestId: REQ, targetDisplayId: 'DP-2' } };
    };
    await renewHostInput(f.state, f.doors);
    expect(f.state).toMatchObject({ inputPaused: false, inputFailure: null, followSupported: true });
    expect(f.published).toEqual([{ requestId: REQ, targetDisplayId: 'DP-2' }]);

    // The endpoint lost its session between renewals: one reopen, then the status.
    f.model.sessions.get(SESSION)!.endpoint!.live = () => false;
    await renewHostInput(f.state, f.doors);
    expect(f.model.endpoints).toHaveLength(2);
    expect(f.state.inputPaused).toBe(false);

    f.model.endpoints[1]!.reply({ error: 'input_elevation_required' });
    await renewHostInput(f.state, f.doors);
    expect(f.state).toMatchObject({ inputPaused: true, inputFailure: 'input_elevation_required' });
    expect(f.published.at(-1)).toBeUndefined();

    f.model.endpoints[1]!.status = { ...STATUS, inputAvailable: false, monitorFollowSupported: false };
    await renewHostInput(f.state, f.doors);
    expect(f.state).toMatchObject({ inputPaused: true, inputFailure: 'input_desktop_unavailable', followSupported: false });

    f.table.script('set_host_capture_session', { error: 'Something else' });
    await renewHostInput(f.state, f.doors);
    expect(f.state).toMatchObject({ inputPaused: true, inputFailure: 'input_injection_failed' });
  });
});
