// @vitest-environment node
// The input tool on both sides of a session, through the real session runtime: fake
// timers, a fake shell that answers the host input commands, a recorded "/input"
// endpoint, and a pair of channels that stands for the two ends behind the relay.
// Controller refusals and back-pressure, the paste order, input recovery on both
// sides, the recovery cut-off, releases of keys never pressed, secure attention, the
// desktop lock state, and a LAN client that renews the host leases itself.
import { randomUUID } from 'node:crypto';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeShell } from '../../../src/lib/fakeShell';
import type { Session } from '../../../src/v2/online/client';
import { ChannelCloseEvent, SessionChannelError, type SessionChannel } from '../../../src/v2/online/relay';
import { SessionInput, type MonitorDoors, type SessionInputOptions } from '../../../src/v2/session/sessionInput';
import { SessionRuntime, type Role, type RuntimeInputs, type SessionClient } from '../../../src/v2/session/sessionRuntime';

const HOST = 'login-host';
const CONTROLLER = 'login-controller';
const LATENCY_MS = 5;
const STATUS = { elevated: false, inputAvailable: true, elevationRequired: false };

class StubChannel extends EventTarget implements SessionChannel {
  readyState = 1;
  bufferedAmount = 0;
  onmessage: ((event: MessageEvent<string>) => void) | null = null;
  onclose: ((event: ChannelCloseEvent) => void) | null = null;
  onerror: ((event: Event) => void) | null = null;
  peer: StubChannel | null = null;
  readonly sent: Record<string, unknown>[] = [];
  send(text: string): void {
    if (this.readyState !== 1) throw new Error('closed');
    this.sent.push(JSON.parse(text) as Record<string, unknown>);
    const peer = this.peer;
    setTimeout(() => peer?.deliver(text), LATENCY_MS);
  }
  deliver(text: string): void {
    if (this.readyState === 1) this.onmessage?.({ data: text } as MessageEvent<string>);
  }
  close(): void {
    this.drop(1000, '');
  }
  drop(code: number, reason: string): void {
    if (this.readyState === 3) return;
    this.readyState = 3;
    this.onclose?.(new ChannelCloseEvent(code, reason));
  }
  payloads(type?: string): Record<string, unknown>[] {
    return this.sent.map((e) => e.payload as Record<string, unknown>).filter((p) => type === undefined || p.type === type);
  }
}

function channelPair(): [StubChannel, StubChannel] {
  const host = new StubChannel();
  const controller = new StubChannel();
  host.peer = controller;
  controller.peer = host;
  return [host, controller];
}

const authenticated = (features: Record<string, unknown> = { inputRecovery: 1 }) =>
  JSON.stringify({ type: 'authenticated', transportId: randomUUID(), features });

function newSession(fields: Partial<Session> = {}): Session {
  return {
    id: randomUUID(),
    hostLoginId: HOST,
    controllerLoginId: CONTROLLER,
    mode: 'quick',
    state: 'active',
    reason: null,
    createdAt: 0,
    expiresAt: 0,
    hostDevice: { id: randomUUID(), name: 'host' },
    controllerDevice: { id: randomUUID(), name: 'controller' },
    clipboardAllowed: true,
    imageAllowed: true,
    fileAllowed: true,
    ...fields,
  } as Session;
}

interface Side {
  runtime: SessionRuntime;
  input: SessionInput;
  shell: FakeShell;
  inputs: RuntimeInputs;
  stops: string[];
  diagnostics: [string, Record<string, unknown>][];
  /** Actions the host's "/input" endpoint received. */
  actions: Record<string, unknown>[];
  /** The endpoint's next answers to injections and to status requests; none answers the plain status. */
  answers: (Record<string, unknown> | { error: string })[];
  statuses: Record<string, unknown>[];
  update(fields?: Partial<RuntimeInputs>): void;
  snapshot(): Record<string, unknown>;
}

interface SideOptions {
  mode?: 'online' | 'lan';
  client?: Partial<SessionClient>;
  input?: SessionInputOptions;
}

function side(role: Role, session: Session, opens: (SessionChannel | Error)[], options: SideOptions = {}): Side {
  const shell = new FakeShell('main');
  for (const command of [
    'set_session_topology',
    'set_host_capture_session',
    'set_host_input_session',
    'set_host_input_display',
    'restart_host_input',
    'set_file_transfer_session',
    'clear_file_receive_plan',
    'stop_screen_capture',
  ]) {
    shell.handle(command, () => null);
  }
  shell
    .handle('open_host_input_bridge', () => ({ url: 'http://127.0.0.1:4100/input', token: 'a'.repeat(32) }))
    .handle('get_host_desktop_state', () => ({ state: 'unlocked' }))
    .handle('request_host_secure_attention', () => {
      throw 'sas_platform_unavailable';
    })
    .handle('get_clipboard_text', () => null);
  const diagnostics: Side['diagnostics'] = [];
  const actions: Record<string, unknown>[] = [];
  const answers: Side['answers'] = [];
  const statuses: Side['statuses'] = [];
  const input = new SessionInput({ diagnostic: (stage, fields) => diagnostics.push([stage, fields]), ...options.input });
  const stops: string[] = [];
  const client = {
    mode: options.mode ?? 'online',
    request: vi.fn(async () => ({})),
    openChannel: vi.fn(async () => {
      const next = opens.shift() ?? new SessionChannelError('relay_unavailable');
      if (next instanceof Error) throw next;
      return next;
    }),
    ...options.client,
  } as unknown as SessionClient;
  const runtime = new SessionRuntime({
    onStopped: (_id, reason) => stops.push(reason),
    tools: { input },
    doors: {
      now: () => Date.now(),
      invoke: (command, args) => shell.invoke(command, args),
      fetch: async (_url, init) => {
        const action = JSON.parse(String(init.body)) as Record<string, unknown>;
        actions.push(action);
        const answer = action.action === 'inject' ? answers.shift() : action.action === 'status' ? statuses.shift() : undefined;
        if (answer && 'error' in answer) return new Response(JSON.stringify({ error: answer.error }), { status: 409 });
        return new Response(JSON.stringify(answer ?? STATUS), { status: 200 });
      },
    },
  });
  const inputs: RuntimeInputs = {
    client,
    loginId: role === 'host' ? HOST : CONTROLLER,
    session,
    locallyAllowed: role === 'host',
    leaseDeadline: Date.now() + 60000,
    clipboardModes: { text: true, image: false, file: false },
  };
  const result: Side = {
    runtime,
    input,
    shell,
    inputs,
    stops,
    diagnostics,
    actions,
    answers,
    statuses,
    update(fields = {}) {
      Object.assign(inputs, fields);
      runtime.update({ ...inputs });
    },
    snapshot: () => runtime.snapshot() as Record<string, unknown>,
  };
  result.update();
  return result;
}

async function joined(options: { host?: SideOptions; controller?: SideOptions; features?: Record<string, unknown>; session?: Partial<Session> } = {}) {
  const session = newSession(options.session);
  const [h, c] = channelPair();
  const host = side('host', session, [h], options.host);
  const controller = side('controller', session, [c], options.controller);
  await vi.advanceTimersByTimeAsync(0);
  h.deliver(authenticated(options.features));
  c.deliver(authenticated(options.features));
  await vi.advanceTimersByTimeAsync(20);
  return { session, host, controller, h, c };
}

/** Delivers a data envelope to `channel` with a sequence of the test's choice. */
function envelope(channel: StubChannel, sessionId: string, sequence: number, payload: Record<string, unknown>): void {
  channel.deliver(JSON.stringify({ type: 'data', sessionId, sequence, payload }));
}

const injected = (s: Side) => s.actions.filter((a) => a.action === 'inject').map((a) => a.event);
const refusals = (s: Side) => s.diagnostics.filter(([stage, f]) => stage === 'error' && f.inputBoundary === 'outgoing').map(([, f]) => f.code);

beforeEach(() => {
  vi.useFakeTimers({ now: 1_000_000 });
});
afterEach(() => {
  vi.useRealTimers();
});

describe('controller: sendInput', () => {
  const key = (type: 'key_down' | 'key_up', key_code: number) => ({ type, key_code });
  const monitor = (over: Partial<MonitorDoors>): MonitorDoors => ({ supported: () => true, ready: () => true, switching: () => false, ...over });

  it.each([
    ['input not allowed', { inputAllowed: false }, undefined, 'stopped'],
    ['past the deadline', { leaseDeadline: 0 }, undefined, 'expired'],
    ['monitor support without a current context', {}, monitor({}), 'stopped'],
  ] as const)('refuses: %s', async (_name, fields, monitorDoors, code) => {
    const { controller, c } = await joined({ controller: { input: { monitor: monitorDoors } } });
    controller.update(fields);
    expect(await controller.input.sendInput(key('key_down', 65))).toBe(false);
    expect(refusals(controller)).toEqual([code]);
    expect(c.payloads('input')).toEqual([]);
    expect(controller.diagnostics.find(([s]) => s === 'error')![1]).toMatchObject({ inputAvailable: false, count: 1, queueDepth: 0, eventKind: 'key_down' });
  });

  it('refuses while switching monitors and when the observed picture is of another stream', async () => {
    let switching = false;
    const { controller, c } = await joined({ controller: { input: { monitor: monitor({ switching: () => switching }) } } });
    const run = controller.runtime.current!;
    run.context.monitorContext = { displayId: 'd1', streamGeneration: 'g1' };
    expect(await controller.input.sendInput(key('key_down', 65), false, { displayId: 'd1', streamGeneration: 'g0' })).toBe(false);
    switching = true;
    expect(await controller.input.sendInput(key('key_down', 65))).toBe(false);
    switching = false;
    expect(await controller.input.sendInput(key('key_down', 66), false, { displayId: 'd1', streamGeneration: 'g1' })).toBe(true);
    expect(refusals(controller)).toEqual(['stopped', 'stopped']);
    expect(c.payloads('input')).toEqual([{ type: 'input', event: key('key_down', 66), precise: false, displayId: 'd1', streamGeneration: 'g1' }]);
  });

  it('refuses while a recovery is pending', async () => {
    const { controller, h } = await joined();
    h.peer = null; // the host never hears the request
    controller.input.refreshControl();
    expect(await controller.input.sendInput(key('key_down', 65))).toBe(false);
    expect(refusals(controller)).toEqual(['stopped']);
  });

  it('a locked host still gets key_up and mouse_button_up, nothing else', async () => {
    const { controller, host, c, h } = await joined();
    await controller.input.sendInput(key('key_down', 65));
    host.shell.handle('get_host_desktop_state', () => ({ state: 'locked' }));
    await vi.advanceTimersByTimeAsync(1000 + LATENCY_MS);
    expect(controller.snapshot()).toMatchObject({ hostLocked: true, hostLockStarted: expect.any(Number) });
    expect(h.payloads('desktop_state')).toContainEqual({ type: 'desktop_state', state: 'locked' });
    const results = [
      await controller.input.sendInput(key('key_up', 65)),
      await controller.input.sendInput({ type: 'mouse_button_up', button: 'left' }),
      await controller.input.sendInput(key('key_down', 66)),
      await controller.input.sendInput({ type: 'mouse_move', x: 0.5, y: 0.5 }, true),
    ];
    expect(results).toEqual([true, true, false, false]);
    expect(refusals(controller)).toEqual(['input_desktop_unavailable', 'input_desktop_unavailable']);
    expect(c.payloads('input').map((p) => (p.event as { type: string }).type)).toEqual(['key_down', 'key_up', 'mouse_button_up']);
    host.shell.handle('get_host_desktop_state', () => ({ state: 'unlocked' }));
    await vi.advanceTimersByTimeAsync(1000 + LATENCY_MS);
    expect(controller.snapshot()).toMatchObject({ hostLocked: false, hostLockStarted: null });
  });

  it('back-pressure: a loose move is refused above 64 KiB, everything above 512 KiB ends the session', async () => {
    const { controller, c } = await joined();
    const move = { type: 'mouse_move', x: 0.25, y: 0.75 };
    c.bufferedAmount = 64 * 1024;
    expect(await controller.input.sendInput(move)).toBe(true);
    c.bufferedAmount = 64 * 1024 + 1;
    expect(await controller.input.sendInput(move)).toBe(false);
    expect(await controller.input.sendInput(move, true)).toBe(true);
    expect(await controller.input.sendInput(key('key_down', 65))).toBe(true);
    expect(refusals(controller)).toEqual(['input_queue_full']);
    c.bufferedAmount = 512 * 1024 + 1;
    expect(await controller.input.sendInput(key('key_up', 65))).toBe(false);
    expect(refusals(controller)).toEqual(['input_queue_full', 'send_failed']);
    expect(controller.stops).toEqual(['server_unavailable']);
  });

  it('a loose move is refused while more than one input is queued', async () => {
    let release!: (text: string) => void;
    const { controller } = await joined({ controller: { input: { readClipboard: () => new Promise((r) => (release = r)) } } });
    // A paste waits for the clipboard and holds the chain: what follows queues up.
    void controller.input.sendInput(key('key_down', 17));
    const paste = controller.input.sendInput(key('key_down', 86));
    const second = controller.input.sendInput(key('key_up', 86));
    expect(await controller.input.sendInput({ type: 'mouse_move', x: 0.1, y: 0.1 })).toBe(false);
    expect(refusals(controller)).toEqual(['input_queue_full']);
    await vi.advanceTimersByTimeAsync(0);
    release('x');
    expect(await paste).toBe(true);
    expect(await second).toBe(true);
  });

  it.each([
    ['a short text', 'hello', true],
    ['4096 characters', 'ä'.repeat(4096), true],
    ['4097 characters', 'a'.repeat(4097), false],
    ['more than 8192 bytes', '€'.repeat(2731), false],
    ['an empty clipboard', null, false],
  ] as const)('Ctrl+V with %s: the clipboard goes first when it fits', async (_name, text, sent) => {
    const { controller, c } = await joined();
    controller.shell.handle('get_clipboard_text', () => text);
    await controller.input.sendInput(key('key_down', 17));
    await controller.input.sendInput(key('key_down', 86));
    await controller.input.sendInput(key('key_up', 86));
    await controller.input.sendInput(key('key_up', 17));
    const order = c.payloads().filter((p) => p.type === 'clipboard' || p.type === 'input').map((p) => (p.type === 'clipboard' ? `clipboard:${p.text}` : (p.event as { key_code: number }).key_code));
    expect(order).toEqual(sent ? [17, `clipboard:${text}`, 86, 86, 17] : [17, 86, 86, 17]);
    // Without Ctrl held, V is only a key.
    await controller.input.sendInput(key('key_down', 86));
    expect(c.payloads('clipboard').length).toBe(sent ? 1 : 0);
  });

  it("the runtime's own sendInput goes through the tool, precise flag and refusals included", async () => {
    const { controller, c } = await joined();
    expect(controller.runtime.sendInput({ type: 'mouse_move', x: 0.5, y: 0.5 }, true)).toBe(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(c.payloads('input')).toEqual([{ type: 'input', event: { type: 'mouse_move', x: 0.5, y: 0.5 }, precise: true }]);
    controller.update({ inputAllowed: false });
    controller.runtime.sendInput({ type: 'key_down', key_code: 65 });
    await vi.advanceTimersByTimeAsync(0);
    expect(refusals(controller)).toEqual(['stopped']);
    expect(c.payloads('input').length).toBe(1);
  });

  it('without the text clipboard flag, Ctrl+V reads nothing', async () => {
    const { controller, c } = await joined();
    controller.update({ clipboardModes: { text: false, image: false, file: false } });
    controller.shell.handle('get_clipboard_text', () => 'secret');
    await controller.input.sendInput(key('key_down', 17));
    await controller.input.sendInput(key('key_down', 86));
    expect(controller.shell.callsOf('get_clipboard_text')).toEqual([]);
    expect(c.payloads('clipboard')).toEqual([]);
  });
});

describe('input recovery', () => {
  it('ready: the host restarts input behind the queue, reopens "/input" with the request id and asks for its status', async () => {
    const { controller, host, session } = await joined();
    controller.input.refreshControl();
    expect(controller.snapshot().inputRecoveryState).toBe('pending');
    await vi.advanceTimersByTimeAsync(2 * LATENCY_MS + 10);
    expect(controller.snapshot().inputRecoveryState).toBe('ready');
    const restart = host.shell.callsOf('restart_host_input');
    expect(restart.length).toBe(1);
    const requestId = (restart[0]!.args as { requestId: string }).requestId;
    expect(restart[0]!.args).toEqual({ sessionId: session.id, requestId });
    expect(host.shell.callsOf('open_host_input_bridge').at(-1)!.args).toEqual({ sessionId: session.id, requestId });
    expect(host.actions.at(-1)).toEqual({ action: 'status', recoveryRequestId: requestId });
  });

  it('busy: a second request within 2000 ms, on either side', async () => {
    const { controller, host, h, session } = await joined();
    controller.input.refreshControl();
    await vi.advanceTimersByTimeAsync(2 * LATENCY_MS + 10);
    controller.input.refreshControl();
    expect(controller.snapshot().inputRecoveryState).toBe('busy');
    // The host answers a second request of its own within 2000 ms "busy" as well.
    envelope(h, session.id, 1000, { type: 'input_recovery', requestId: randomUUID() });
    await vi.advanceTimersByTimeAsync(0);
    expect(h.payloads('input_recovery_status').map((p) => p.status)).toEqual(['ready', 'busy']);
    expect(host.shell.callsOf('restart_host_input').length).toBe(1);
  });

  it('failed: a rejection {code, step "release"} is kept with its step, and input pauses', async () => {
    const { controller, host, h } = await joined();
    host.shell.handle('restart_host_input', () => {
      throw { code: 'input_worker_unavailable', step: 'release' };
    });
    controller.input.refreshControl();
    await vi.advanceTimersByTimeAsync(2 * LATENCY_MS + 10);
    expect(controller.snapshot().inputRecoveryState).toBe('failed');
    expect(host.snapshot()).toMatchObject({
      inputRecoveryFailure: { step: 'release', code: 'input_worker_unavailable' },
      inputUnavailable: true,
    });
    expect(h.payloads('input_recovery_status').map((p) => p.status)).toEqual(['failed']);
  });

  it.each([
    ['the bridge', 'bridge', () => ({ throws: 'permission_denied' }), 'input_injection_failed'],
    ['a status without input', 'status', () => ({ status: { ...STATUS, inputAvailable: false } }), 'input_desktop_unavailable'],
  ] as const)('failed at %s: the step reached and the normalised code', async (_name, step, make, code) => {
    const { controller, host } = await joined();
    const plan = make() as { throws?: string; status?: Record<string, unknown> };
    if (plan.throws) {
      host.shell.handle('open_host_input_bridge', (args) => {
        if (args.requestId) throw plan.throws!;
        return { url: 'http://127.0.0.1:4100/input', token: 'a'.repeat(32) };
      });
    }
    if (plan.status) host.statuses.push(plan.status);
    controller.input.refreshControl();
    await vi.advanceTimersByTimeAsync(2 * LATENCY_MS + 10);
    expect(controller.snapshot().inputRecoveryState).toBe('failed');
    expect(host.snapshot().inputRecoveryFailure).toEqual({ step, code });
  });

  it('timeout after 10000 ms without an answer; "failed" when a new channel attaches meanwhile', async () => {
    const { controller, h, c, session } = await joined();
    h.peer = null;
    controller.input.refreshControl();
    await vi.advanceTimersByTimeAsync(10000);
    expect(controller.snapshot().inputRecoveryState).toBe('timeout');

    const [, next] = channelPair();
    (controller.runtime.current!.client.openChannel as ReturnType<typeof vi.fn>).mockImplementation(async () => next);
    await vi.advanceTimersByTimeAsync(2000);
    controller.input.refreshControl();
    expect(controller.snapshot().inputRecoveryState).toBe('pending');
    c.drop(1006, '');
    await vi.advanceTimersByTimeAsync(1100);
    expect(controller.snapshot().inputRecoveryState).toBe('failed');
    expect(session.id).toBeTruthy();
  });
});

describe('host: received input', () => {
  it('with cut-off N, a late sequence N is dropped and N + 1 injected; the cut-off stays', async () => {
    const { host, h, session } = await joined();
    envelope(h, session.id, 50, { type: 'input_recovery', requestId: randomUUID() });
    await vi.advanceTimersByTimeAsync(10);
    expect(h.payloads('input_recovery_status').map((p) => p.status)).toEqual(['ready']);
    envelope(h, session.id, 50, { type: 'input', event: { type: 'key_down', key_code: 65 }, precise: true });
    envelope(h, session.id, 12, { type: 'input', event: { type: 'key_down', key_code: 66 }, precise: true });
    envelope(h, session.id, 51, { type: 'input', event: { type: 'key_down', key_code: 67 }, precise: true });
    await vi.advanceTimersByTimeAsync(10);
    expect(injected(host)).toEqual([{ type: 'key_down', key_code: 67 }]);
    envelope(h, session.id, 49, { type: 'input', event: { type: 'key_up', key_code: 67 }, precise: true });
    await vi.advanceTimersByTimeAsync(10);
    expect(injected(host)).toEqual([{ type: 'key_down', key_code: 67 }]);
  });

  it('a key_up or button up for something never injected is not injected ("gesture_ended")', async () => {
    const { host, controller } = await joined();
    await controller.input.sendInput({ type: 'key_up', key_code: 65 });
    await controller.input.sendInput({ type: 'mouse_button_up', button: 'left' });
    await controller.input.sendInput({ type: 'key_down', key_code: 65 });
    await controller.input.sendInput({ type: 'key_up', key_code: 65 });
    await vi.advanceTimersByTimeAsync(20);
    expect(injected(host)).toEqual([
      { type: 'key_down', key_code: 65 },
      { type: 'key_up', key_code: 65 },
    ]);
    expect(host.diagnostics.filter(([s, f]) => s === 'release' && f.code === 'gesture_ended').length).toBe(2);
  });

  it('a failed injection pauses input; a move reporting input available does not end the pause, a key does', async () => {
    const { host, controller } = await joined();
    host.answers.push({ error: 'input_desktop_unavailable' });
    await controller.input.sendInput({ type: 'key_down', key_code: 65 });
    await vi.advanceTimersByTimeAsync(20);
    expect(host.snapshot()).toMatchObject({ inputUnavailable: true, inputError: 'input_desktop_unavailable' });
    await controller.input.sendInput({ type: 'mouse_move', x: 0.5, y: 0.5 }, true);
    await vi.advanceTimersByTimeAsync(20);
    expect(host.snapshot().inputUnavailable).toBe(true);
    await controller.input.sendInput({ type: 'key_down', key_code: 66 });
    await vi.advanceTimersByTimeAsync(20);
    expect(host.snapshot()).toMatchObject({ inputUnavailable: false, inputError: null });
  });
});

describe('host: secure attention and desktop state', () => {
  it('secure attention is answered "failed" on this platform, at most once per 2000 ms', async () => {
    const { controller, host, c } = await joined();
    expect(controller.input.requestSecureAttention()).toBe(true);
    expect(controller.input.requestSecureAttention()).toBe(true);
    await vi.advanceTimersByTimeAsync(20);
    expect(host.shell.callsOf('request_host_secure_attention').length).toBe(1);
    expect(controller.snapshot().sasStatus).toBe('failed');
    expect(c.payloads('secure_attention').length).toBe(2);
  });

  it.each([
    ['sessiongone', ['session_revoked'], []],
    ['locked', [], ['locked']],
    ['asleep', [], []],
  ])('a desktop state "%s"', async (state, stops, sent) => {
    const { host, h } = await joined();
    h.sent.length = 0;
    host.shell.handle('get_host_desktop_state', () => ({ state }));
    await vi.advanceTimersByTimeAsync(1000);
    expect(host.stops).toEqual(stops);
    expect(h.payloads('desktop_state').map((p) => p.state)).toEqual(sent);
  });

  it('an unreadable desktop state is ignored', async () => {
    const { host, h } = await joined();
    h.sent.length = 0;
    host.shell.handle('get_host_desktop_state', () => {
      throw 'input_desktop_state_unavailable';
    });
    await vi.advanceTimersByTimeAsync(3000);
    expect(host.stops).toEqual([]);
    expect(h.payloads('desktop_state')).toEqual([]);
  });
});

describe('host: input elevation', () => {
  it('publishes the answered status; a failure sets the normalised input error and is passed on', async () => {
    const { host } = await joined();
    host.shell.handle('enable_host_input_elevation', () => ({ elevated: false, inputAvailable: false, elevationRequired: true }));
    await host.input.enableInputElevation();
    expect(host.snapshot()).toMatchObject({ inputUnavailable: true, inputError: 'input_elevation_required' });
    host.shell.handle('enable_host_input_elevation', () => {
      throw 'elevation helper missing';
    });
    await expect(host.input.enableInputElevation()).rejects.toMatchObject({ code: 'elevation helper missing' });
    expect(host.snapshot().inputError).toBe('input_injection_failed');
  });
});

describe('LAN host', () => {
  it('a client that renews the host leases itself calls no set_host_* command', async () => {
    const renewHostLease = vi.fn(async () => true);
    const session = newSession();
    const [h] = channelPair();
    const host = side('host', session, [h], { mode: 'lan', client: { renewHostLease, openHostInputBridge: async () => ({ url: 'http://127.0.0.1:4100/input', token: 'b'.repeat(32) }) } as Partial<SessionClient> });
    await vi.advanceTimersByTimeAsync(0);
    h.deliver(authenticated());
    await vi.advanceTimersByTimeAsync(4100);
    expect(renewHostLease).toHaveBeenCalled();
    expect(host.shell.calls.filter((c) => c.command.startsWith('set_host_'))).toEqual([]);
  });
});
