// @vitest-environment node
// The session runtime on both sides, driven without React: fake timers, the fake shell
// over the fake native table (every native call recorded), and a pair of channels that
// stands for the two end-to-end channels of one session behind the relay. Start
// conditions, start-up failures, close codes and the reconnect loop, the controller's
// release of held input after a reconnect, the clean-up order, and received messages.
import { randomUUID } from 'node:crypto';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { getCatalog, lookup, SUPPORTED_LOCALES } from '../../../src/i18n';
import { FakeShell } from '../../../src/lib/fakeShell';
import type { Session } from '../../../src/v2/online/client';
import { ChannelCloseEvent, SessionChannelError, type SessionChannel } from '../../../src/v2/online/relay';
import {
  END_REASONS,
  endReasonKey,
  SessionRuntime,
  type Role,
  type RuntimeInputs,
  type SessionClient,
  type SessionTool,
  type SessionTools,
  topologyLeaseMs,
} from '../../../src/v2/session/sessionRuntime';
import { sessionPrintersTool } from '../../../src/v2/tools/sessionPrinters';
import { SessionFrames, type FramePreferences } from '../../../src/v2/session/sessionFramesTool';
import { sessionChatTool } from '../../../src/v2/tools/sessionChat';
import { peerTransportTool, type PeerTransportTool } from '../../../src/v2/transport/peerTransportTool';
import { LANE_LABELS } from '../../../src/v2/transport/peerTransport';
import { defineHostInputCommands } from '../../support/fakeInputEndpoint';
import { FakeNetwork, fakeCodec } from '../../support/fakeRtc';
import { NativeTable } from '../../support/nativeTable';

const HOST = 'login-host';
const CONTROLLER = 'login-controller';
/** One way through the stand-in relay. */
const LATENCY_MS = 5;

/** One end of the channel pair: what it sent, parsed, and delivery to the other end after the latency. */
class StubChannel extends EventTarget implements SessionChannel {
  readyState = 1;
  bufferedAmount = 0;
  onmessage: ((event: MessageEvent<string>) => void) | null = null;
  onclose: ((event: ChannelCloseEvent) => void) | null = null;
  onerror: ((event: Event) => void) | null = null;
  peer: StubChannel | null = null;
  readonly sent: Record<string, unknown>[] = [];
  constructor(readonly sequenceBase = 0) {
    super();
  }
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
  payloads(): Record<string, unknown>[] {
    return this.sent.map((e) => e.payload as Record<string, unknown>);
  }
}

function channelPair(base = 0): [StubChannel, StubChannel] {
  const host = new StubChannel(base);
  const controller = new StubChannel(base);
  host.peer = controller;
  controller.peer = host;
  return [host, controller];
}

function authenticated(features: Record<string, unknown> = {}): string {
  return JSON.stringify({ type: 'authenticated', transportId: randomUUID(), features });
}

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

const INPUT_STATUS = { elevated: false, inputAvailable: true, elevationRequired: false };

interface Side {
  runtime: SessionRuntime;
  shell: FakeShell;
  inputs: RuntimeInputs;
  client: SessionClient & { openChannel: ReturnType<typeof vi.fn> };
  stops: [string, string][];
  update(fields?: Partial<RuntimeInputs>): void;
}

/** One side of a session: its own fake shell and native table, and a client whose channels the test hands in. */
function side(
  role: Role,
  session: Session,
  opens: (SessionChannel | Error)[],
  options: { mode?: 'online' | 'lan'; tools?: SessionTools; loginId?: string; shell?: FakeShell; consent?: boolean; inputStatus?: () => Record<string, unknown> } = {},
): Side {
  let shell = options.shell;
  if (!shell) {
    const table = new NativeTable();
    defineHostInputCommands(table);
    shell = new FakeShell('main', { native: table });
    shell
      .handle('open_host_input_bridge', () => ({ url: 'http://127.0.0.1:4100/input', token: 'a'.repeat(32) }))
      .handle('set_file_transfer_session', () => null)
      .handle('clear_file_receive_plan', () => null)
      .handle('stop_screen_capture', () => null);
  }
  const stops: [string, string][] = [];
  const client = {
    mode: options.mode ?? 'online',
    request: vi.fn(async () => ({})),
    openChannel: vi.fn(async () => {
      const next = opens.shift() ?? new SessionChannelError('relay_unavailable');
      if (next instanceof Error) throw next;
      return next;
    }),
  } as unknown as Side['client'];
  const fake = shell;
  const runtime = new SessionRuntime({
    onStopped: (id, reason) => stops.push([id, reason]),
    tools: options.tools,
    doors: {
      now: () => Date.now(),
      invoke: (command, args) => fake.invoke(command, args),
      fetch: async () => new Response(JSON.stringify(options.inputStatus?.() ?? INPUT_STATUS), { status: 200 }),
    },
  });
  const inputs: RuntimeInputs = {
    client,
    loginId: options.loginId ?? (role === 'host' ? HOST : CONTROLLER),
    session,
    locallyAllowed: options.consent ?? role === 'host',
    leaseDeadline: Date.now() + 30000,
    clipboardModes: { text: true, image: true, file: true },
  };
  const result: Side = {
    runtime,
    shell,
    inputs,
    client,
    stops,
    update(fields = {}) {
      Object.assign(inputs, fields);
      runtime.update({ ...inputs });
    },
  };
  result.update();
  return result;
}

/** A host and a controller joined by one channel pair, both authenticated. */
async function joined(options: { base?: number; hostTools?: SessionTools; controllerTools?: SessionTools } = {}) {
  const session = newSession();
  const [h, c] = channelPair(options.base);
  const host = side('host', session, [h], { tools: options.hostTools });
  const controller = side('controller', session, [c], { tools: options.controllerTools });
  await vi.advanceTimersByTimeAsync(0);
  h.deliver(authenticated());
  c.deliver(authenticated());
  await vi.advanceTimersByTimeAsync(0);
  return { session, host, controller, h, c };
}

beforeEach(() => {
  vi.useFakeTimers({ now: 1_000_000 });
});
afterEach(() => {
  vi.useRealTimers();
});

describe('start condition', () => {
  it.each([
    ['equal login ids', 'host', { controllerLoginId: HOST }, true, false],
    ['host without local consent', 'host', {}, false, false],
    ['host with local consent', 'host', {}, true, true],
    ['controller of a pending session', 'controller', { state: 'pending' }, false, false],
    ['controller of an active session', 'controller', {}, false, true],
  ] as const)('%s', async (_name, role, fields, consent, starts) => {
    const s = side(role, newSession(fields as Partial<Session>), [channelPair()[0]], { consent });
    await vi.advanceTimersByTimeAsync(100);
    expect(s.shell.callsOf('set_session_topology').length > 0).toBe(starts);
    expect(s.client.openChannel.mock.calls.length > 0).toBe(starts);
    expect(s.runtime.snapshot().phase).toBe(starts ? 'attached' : 'idle');
  });
});

describe('start-up failures', () => {
  const cases: [Role, 'online' | 'lan', string, string][] = [];
  for (const role of ['host', 'controller'] as const) {
    for (const mode of ['online', 'lan'] as const) {
      const other = role === 'host' ? 'capture_failed' : mode === 'lan' ? 'lan_connection_lost' : 'server_unavailable';
      cases.push([role, mode, 'connection_cycle', 'connection_cycle'], [role, mode, 'host_busy', 'host_busy'], [role, mode, 'permission_denied', other]);
    }
  }
  it.each(cases)('%s %s, topology fails with %s → %s', async (role, mode, code, reason) => {
    const shell = new FakeShell('main', { native: new NativeTable() }).handle('set_session_topology', () => {
      throw code;
    });
    const s = side(role, newSession(), [], { mode, shell });
    await vi.advanceTimersByTimeAsync(100);
    expect(s.stops).toEqual([[s.inputs.session!.id, reason]]);
    expect(s.client.openChannel).not.toHaveBeenCalled();
  });

  it('a channel that cannot be opened ends a controller with "server_unavailable", or with its own topology code', async () => {
    const plain = side('controller', newSession(), [new SessionChannelError('relay_unavailable')]);
    const busy = side('controller', newSession(), [new SessionChannelError('host_busy')]);
    await vi.advanceTimersByTimeAsync(100);
    expect(plain.stops.map((s) => s[1])).toEqual(['server_unavailable']);
    expect(busy.stops.map((s) => s[1])).toEqual(['host_busy']);
  });

  it('a periodic topology refusal ends the session: "connection_cycle" as such, anything else "host_busy"', async () => {
    for (const [code, reason] of [
      ['connection_cycle', 'connection_cycle'],
      ['permission_denied', 'host_busy'],
    ]) {
      let calls = 0;
      const shell = new FakeShell('main', { native: new NativeTable() }).handle('set_session_topology', () => {
        if (++calls > 1) throw code;
        return null;
      });
      const s = side('controller', newSession(), [channelPair()[1]], { shell });
      await vi.advanceTimersByTimeAsync(2100);
      expect(s.stops.map((x) => x[1])).toEqual([reason]);
    }
  });
});

describe('topology lease', () => {
  it('is renewed every 2000 ms with what is left of the lease, at most 35000 ms and at least 1', async () => {
    const s = side('controller', newSession(), [channelPair()[1]]);
    s.update({ leaseDeadline: Date.now() + 60000 });
    await vi.advanceTimersByTimeAsync(0);
    s.update({ leaseDeadline: Date.now() + 3000 });
    await vi.advanceTimersByTimeAsync(2000);
    const calls = s.shell.callsOf('set_session_topology').map((c) => c.args);
    const session = s.inputs.session!;
    expect(calls[0]).toEqual({
      sessionId: session.id,
      hostDeviceId: session.hostDevice!.id,
      controllerDeviceId: session.controllerDevice!.id,
      leaseMs: 35000,
    });
    expect(calls[1]!.leaseMs).toBe(1000);
    // A fraction of a millisecond left still asks for the shortest live lease; 0 is the clean-up's alone.
    expect(topologyLeaseMs(5000.5, 5000)).toBe(1);
  });
});

describe('close codes', () => {
  it.each([
    [1008, 'session_replaced', 'session_replaced'],
    [1008, 'xyz', 'relay_policy_closed'],
  ])('online, code %i with reason "%s" ends the session with "%s"', async (code, reason, expected) => {
    const { controller, c } = await joined();
    c.drop(code, reason);
    expect(controller.stops.map((s) => s[1])).toEqual([expected]);
    expect(controller.client.openChannel).toHaveBeenCalledTimes(1);
  });

  it('1006 reconnects; reconnects that keep failing end at the deadline with "relay_reconnect_timeout"', async () => {
    const { controller, c } = await joined();
    controller.update({ leaseDeadline: Date.now() + 5000 });
    c.drop(1006, '');
    const snapshot = controller.runtime.snapshot();
    expect(snapshot.transportReconnecting).toBe(true);
    expect(snapshot.phase).toBe('suspended');
    await vi.advanceTimersByTimeAsync(4900);
    expect(controller.stops).toEqual([]);
    expect(controller.client.openChannel.mock.calls.length).toBeGreaterThanOrEqual(4);
    await vi.advanceTimersByTimeAsync(200);
    expect(controller.stops.map((s) => s[1])).toEqual(['relay_reconnect_timeout']);
  });

  it('a deadline reached with the relay up ends with "lease_expired"', async () => {
    const { controller } = await joined();
    controller.update({ leaseDeadline: Date.now() + 100 });
    await vi.advanceTimersByTimeAsync(200);
    expect(controller.stops.map((s) => s[1])).toEqual(['lease_expired']);
  });

  it.each([
    ['peer_context_invalid'],
    ['peer_session_unavailable'],
  ])('a reconnect refused with "%s" ends the session with it', async (code) => {
    const session = newSession();
    const [, c] = channelPair();
    const controller = side('controller', session, [c, new SessionChannelError('relay_unavailable'), new SessionChannelError(code)]);
    await vi.advanceTimersByTimeAsync(0);
    c.deliver(authenticated());
    c.drop(1006, '');
    await vi.advanceTimersByTimeAsync(2100);
    expect(controller.stops.map((s) => s[1])).toEqual([code]);
    expect(controller.client.openChannel).toHaveBeenCalledTimes(3);
  });

  it.each([
    ['peer_gone', 'peer_gone'],
    ['', 'lan_connection_lost'],
  ])('in LAN mode a close with reason "%s" ends the session with "%s"', async (reason, expected) => {
    const [, c] = channelPair();
    const controller = side('controller', newSession({ mode: 'lan' }), [c], { mode: 'lan' });
    await vi.advanceTimersByTimeAsync(0);
    c.deliver(authenticated());
    c.drop(1006, reason);
    expect(controller.stops.map((s) => s[1])).toEqual([expected]);
  });
});

describe('reconnection', () => {
  it.each([
    ['a base above the last sequence', 1000],
    ['a base below it', 1],
  ])('the controller first releases what it forwarded as pressed, with sequences above the last one and %s', async (_name, base) => {
    const { controller, c } = await joined();
    const runtime = controller.runtime;
    expect(runtime.sendInput({ type: 'key_down', key_code: 65 })).toBe(true);
    expect(runtime.sendInput({ type: 'mouse_button_down', button: 'left' })).toBe(true);
    expect(runtime.sendInput({ type: 'key_down', key_code: 17 })).toBe(true);
    expect(runtime.sendInput({ type: 'key_up', key_code: 17 })).toBe(true);
    const last = Math.max(...c.sent.map((e) => e.sequence as number));
    const next = new StubChannel(base);
    controller.client.openChannel.mockImplementationOnce(async () => next);
    c.drop(1006, '');
    expect(runtime.sendInput({ type: 'key_down', key_code: 66 })).toBe(false);
    await vi.advanceTimersByTimeAsync(1000);
    expect(runtime.snapshot().phase).toBe('attached');
    next.deliver(authenticated());
    const first = next.sent.slice(0, 2);
    expect(first.map((e) => e.payload)).toEqual([
      { type: 'input', event: { type: 'key_up', key_code: 65 } },
      { type: 'input', event: { type: 'mouse_button_up', button: 'left' } },
    ]);
    for (const envelope of next.sent) {
      expect(envelope.sequence as number).toBeGreaterThan(Math.max(last, base));
    }
    expect(runtime.snapshot().transportReconnecting).toBe(false);
    expect(runtime.snapshot().phase).toBe('authenticated');
  });
});

describe('heartbeat and leases', () => {
  it('the controller pings every 2000 ms, the host answers, and the controller takes the round trip', async () => {
    const { controller, c, h } = await joined();
    await vi.advanceTimersByTimeAsync(2000 + 2 * LATENCY_MS);
    const ping = c.payloads().find((p) => p.type === 'ping')!;
    expect(ping.nonce).toMatch(/^[0-9a-f]{16}$/);
    expect(h.payloads().find((p) => p.type === 'pong')).toEqual({ type: 'pong', nonce: ping.nonce });
    expect(controller.runtime.snapshot().stats.rtt).toBe(2 * LATENCY_MS);
  });

  it('the file lease follows authentication, the host learns the controller\'s file mode, and a close revokes it', async () => {
    const { host, h } = await joined();
    const leases = () => host.shell.callsOf('set_file_transfer_session').map((c) => c.args);
    await vi.advanceTimersByTimeAsync(2 * LATENCY_MS);
    expect(leases()[0]).toEqual({
      sessionId: host.inputs.session!.id,
      role: 'host',
      active: true,
      fileAllowed: false,
      maxFileBytes: 262144000,
      leaseMs: 30000,
    });
    // The controller's "clipboard_modes" after its "authenticated" has arrived by now.
    expect(leases().at(-1)).toMatchObject({ active: true, fileAllowed: true });
    h.drop(1006, '');
    await vi.advanceTimersByTimeAsync(0);
    expect(leases().at(-1)).toMatchObject({ active: false });
    expect(host.shell.callsOf('clear_file_receive_plan')).toHaveLength(1);
  });

  it('a raised lease deadline renews the host grant at once', async () => {
    const { host } = await joined();
    const before = host.shell.callsOf('set_host_capture_session').length;
    host.update({ leaseDeadline: host.inputs.leaseDeadline + 10000 });
    await vi.advanceTimersByTimeAsync(0);
    expect(host.shell.callsOf('set_host_capture_session').length).toBe(before + 1);
  });
});

describe('clean-up', () => {
  it('revokes topology after the renewal in flight, capture before input, stops the capture, and a new run starts only after all of it', async () => {
    const frames: SessionTool = { start: (run) => run.captureStarted() };
    const session = newSession();
    const [h] = channelPair();
    const host = side('host', session, [h], { tools: { frames } });
    await vi.advanceTimersByTimeAsync(0);
    h.deliver(authenticated());
    let release!: () => void;
    let inFlight = false;
    host.shell.handle('set_session_topology', (args) => {
      if (args.leaseMs === 0 || inFlight) return null;
      inFlight = true;
      return new Promise((resolve) => (release = () => resolve(null)));
    });
    let stopCapture!: () => void;
    host.shell.handle('stop_screen_capture', () => new Promise((resolve) => (stopCapture = () => resolve(null))));
    await vi.advanceTimersByTimeAsync(2000);
    expect(inFlight).toBe(true);

    const done = host.runtime.shutdown();
    expect(host.runtime.shutdown()).toBe(done);
    // A new run of the same view for the next session waits for all of it.
    const next = newSession();
    host.client.openChannel.mockImplementation(async () => channelPair()[0]);
    host.update({ session: next });
    await vi.advanceTimersByTimeAsync(0);
    const zero = () => host.shell.calls.findIndex((c) => c.command === 'set_session_topology' && c.args.leaseMs === 0);
    expect(zero()).toBe(-1);
    release();
    await vi.advanceTimersByTimeAsync(0);
    expect(zero()).toBeGreaterThan(-1);
    expect(host.shell.calls[zero()]!.args).toEqual({ sessionId: session.id, hostDeviceId: '', controllerDeviceId: '', leaseMs: 0 });

    const index = (command: string, match: (a: Record<string, unknown>) => boolean) =>
      host.shell.calls.findIndex((c) => c.command === command && c.args.sessionId === session.id && match(c.args));
    const capture = index('set_host_capture_session', (a) => a.active === false && a.leaseMs === 0);
    const input = index('set_host_input_session', (a) => a.active === false && a.inputAllowed === false && a.leaseMs === 0);
    const stop = index('stop_screen_capture', () => true);
    expect(capture).toBeGreaterThan(-1);
    expect(input).toBeGreaterThan(capture);
    expect(stop).toBeGreaterThan(input);
    const firstOfNext = () => host.shell.calls.findIndex((c) => c.args.sessionId === next.id);
    expect(firstOfNext()).toBe(-1);
    stopCapture();
    await done;
    await vi.advanceTimersByTimeAsync(0);
    const fileRevoked = index('set_file_transfer_session', (a) => a.active === false && a.leaseMs === 0);
    expect(fileRevoked).toBeGreaterThan(-1);
    expect(firstOfNext()).toBeGreaterThan(Math.max(stop, fileRevoked, zero()));
    expect(h.readyState).toBe(3);
    expect(host.stops).toEqual([]);
  });

  it('the controller releases what it holds before closing its channel', async () => {
    const { controller, c } = await joined();
    controller.runtime.sendInput({ type: 'key_down', key_code: 16 });
    await controller.runtime.shutdown();
    expect(c.payloads().at(-1)).toEqual({ type: 'input', event: { type: 'key_up', key_code: 16 } });
    expect(c.readyState).toBe(3);
  });
});

describe('received messages', () => {
  it('non-JSON text ends the session with "malformed_message"', async () => {
    const { host, h } = await joined();
    h.deliver('{not json');
    expect(host.stops.map((s) => s[1])).toEqual(['malformed_message']);
  });

  it('a "data" envelope of another session is ignored; one of this session reaches its tool, and a tool not plugged in drops its message', async () => {
    const received: string[] = [];
    const input: SessionTool = { message: (_run, payload) => void received.push(payload.type) };
    const { host, h, session } = await joined({ hostTools: { input } });
    const envelope = (sessionId: string, payload: Record<string, unknown>) =>
      JSON.stringify({ type: 'data', sessionId, sequence: 900, payload });
    h.deliver(envelope(randomUUID(), { type: 'input', event: { type: 'key_down', key_code: 65 } }));
    h.deliver(envelope(session.id, { type: 'input', event: { type: 'key_down', key_code: 65 } }));
    h.deliver(envelope(session.id, { type: 'wallpaper_mode', visible: false }));
    expect(received).toEqual(['input']);
    expect(host.stops).toEqual([]);
  });

  it('a route probe over the relay goes to the transport\'s relay observer, never to the files tool; a file notice still reaches the files tool', async () => {
    const observed: unknown[] = [];
    const transport: SessionTool = { observeRelay: (envelope) => (observed.push(envelope), true) };
    const filesSeen: string[] = [];
    const files: SessionTool = { types: ['file_notice', 'file_route_probe', 'file_route_ready'], message: (_run, payload) => void filesSeen.push(payload.type) };
    const { host, h, session } = await joined({ hostTools: { transport, files } });
    const probe = { type: 'data', sessionId: session.id, sequence: 901, payload: { type: 'file_route_probe', requestId: randomUUID(), route: 'wss' } };
    h.deliver(JSON.stringify(probe));
    h.deliver(JSON.stringify({ type: 'data', sessionId: session.id, sequence: 902, payload: { type: 'file_notice', code: 'server_busy' } }));
    expect(observed[0]).toEqual(probe);
    expect(filesSeen).toEqual(['file_notice']);
    expect(host.stops).toEqual([]);
  });

  it('a second "authenticated" on the same channel replaces the bridges and starts no second file lease timer', async () => {
    const printers = { authenticated: vi.fn(), message: vi.fn() };
    const chat = { authenticated: vi.fn(), message: vi.fn() };
    const session = newSession();
    const [, c] = channelPair();
    const controller = side('controller', session, [c], { tools: { printers, chat } });
    await vi.advanceTimersByTimeAsync(0);
    c.deliver(authenticated({ printing: 1, chat: 1 }));
    c.deliver(authenticated({ printing: 1, chat: 1 }));
    expect(printers.authenticated).toHaveBeenCalledTimes(2);
    expect(chat.authenticated).toHaveBeenCalledTimes(2);
    const leases = () => controller.shell.callsOf('set_file_transfer_session').length;
    await vi.advanceTimersByTimeAsync(0);
    const before = leases();
    await vi.advanceTimersByTimeAsync(2000);
    expect(leases()).toBe(before + 1);
    c.deliver(JSON.stringify({ type: 'data', sessionId: session.id, sequence: 5, payload: { type: 'chat_hello', id: 'x' } }));
    expect(chat.message).toHaveBeenCalledTimes(1);
  });
});

describe('the printer bridge in the runtime', () => {
  it('starts a bridge on "authenticated" with printing 1, and the next one only once the previous released its printer session', async () => {
    const session = newSession();
    const [, c] = channelPair();
    const shell = new FakeShell('main', { native: new NativeTable() });
    let release: () => void = () => undefined;
    shell
      .handle('list_local_printers', () => [{ id: randomUUID(), name: 'Office' }])
      .handle('get_platform_info', () => 'linux')
      .handle('list_print_jobs', () => [])
      .handle('set_file_transfer_session', () => null)
      .handle('set_printer_session', (args) => (args.active ? [] : new Promise<null>((r) => (release = () => r(null)))));
    const controller = side('controller', session, [c], { shell, tools: { printers: sessionPrintersTool() } });
    await vi.advanceTimersByTimeAsync(0);
    c.deliver(authenticated({ printing: 1 }));
    await vi.advanceTimersByTimeAsync(600);
    expect(shell.callsOf('list_local_printers')).toHaveLength(1);
    expect(shell.callsOf('set_printer_session')[0]!.args).toMatchObject({ sessionId: session.id, role: 'controller', active: true, sharedIds: [] });
    // Advertised raw on the session channel.
    expect(c.payloads().filter((p) => p.type === 'printers')).toEqual([{ type: 'printers', printers: [] }]);
    expect((controller.runtime.snapshot().printers as { available: boolean }).available).toBe(true);

    c.deliver(authenticated({ printing: 1 }));
    await vi.advanceTimersByTimeAsync(2000);
    expect(shell.callsOf('set_printer_session').at(-1)!.args).toMatchObject({ active: false, leaseMs: 0, sharedIds: [] });
    expect(shell.callsOf('list_local_printers')).toHaveLength(1);
    release();
    await vi.advanceTimersByTimeAsync(600);
    expect(shell.callsOf('list_local_printers')).toHaveLength(2);

    // Without printing the bridge goes and nothing new starts.
    c.deliver(authenticated({}));
    release();
    await vi.advanceTimersByTimeAsync(2000);
    expect(shell.callsOf('list_local_printers')).toHaveLength(2);
    expect((controller.runtime.snapshot().printers as { available: boolean }).available).toBe(false);
  });
});

describe('end reasons', () => {
  it('every reason the runtime ends a session with has its text in both languages', () => {
    for (const locale of SUPPORTED_LOCALES) {
      const catalog = getCatalog(locale);
      for (const reason of [...END_REASONS, 'session_replaced']) {
        expect(lookup(catalog, endReasonKey(reason)), `${locale} ${reason}`).toEqual(expect.any(String));
      }
    }
  });

  it('a deadline that passes while the start-up waits ends the session with "lease_expired"', async () => {
    const shell = new FakeShell('main', { native: new NativeTable() }).handle(
      'set_session_topology',
      () => new Promise((resolve) => setTimeout(() => resolve(null), 500)),
    );
    const s = side('controller', newSession(), [channelPair()[1]], { shell });
    s.update({ leaseDeadline: Date.now() + 100 });
    await vi.advanceTimersByTimeAsync(600);
    expect(s.stops.map((x) => x[1])).toEqual(['lease_expired']);
    expect(s.client.openChannel).not.toHaveBeenCalled();
  });
});

describe('peer transport', () => {
  /** Both sides with the transport tool, channels that carry the end-to-end codec, and a tool that keeps each run's context. */
  async function peered(createPeer: (role: Role) => ReturnType<FakeNetwork['factory']> | null) {
    const session = newSession();
    const [h, c] = channelPair();
    Object.assign(h, { secureCodec: fakeCodec() });
    Object.assign(c, { secureCodec: fakeCodec() });
    const runs: Partial<Record<Role, import('../../../src/v2/session/sessionRuntime').RunContext>> = {};
    const tools = (role: Role) => {
      // The interactive transport alone: its file routes have tests of their own.
      const transport = peerTransportTool({ createPeer: createPeer(role), doors: { now: () => Date.now() }, fileRoutes: () => null });
      const chat: SessionTool = { start: (run) => void (runs[role] = run) };
      return { transport, chat } satisfies SessionTools;
    };
    const hostTools = tools('host');
    const controllerTools = tools('controller');
    const host = side('host', session, [h], { tools: hostTools });
    const controller = side('controller', session, [c], { tools: controllerTools });
    await vi.advanceTimersByTimeAsync(0);
    h.deliver(authenticated({ peerTransport: 1 }));
    c.deliver(authenticated({ peerTransport: 1 }));
    await vi.advanceTimersByTimeAsync(0);
    const types = (channel: StubChannel) => channel.payloads().map((p) => p.type as string);
    return { session, host, controller, h, c, runs, types, tool: { host: hostTools.transport as PeerTransportTool, controller: controllerTools.transport as PeerTransportTool } };
  }

  it('without WebRTC in the web view a session announcing the transport stays on the relay and keeps working', async () => {
    const s = await peered(() => null);
    await vi.advanceTimersByTimeAsync(2500);
    expect(s.types(s.c)).not.toContain('rtc_signal');
    expect(s.types(s.c)).toContain('ping');
    expect(s.types(s.h)).toContain('pong');
    expect(s.controller.runtime.snapshot().transport).toEqual({ path: 'wss', rtt: null });
    expect(s.controller.stops).toEqual([]);
    expect(s.host.stops).toEqual([]);
  });

  it('negotiates over the relay, carries session data on the lanes, refuses an image too large for its lane, and falls back when a channel closes', async () => {
    const net = new FakeNetwork();
    const s = await peered((role) => net.factory(role));
    await vi.waitFor(async () => {
      await vi.advanceTimersByTimeAsync(10);
      expect(s.controller.runtime.snapshot().transport.path).toBe('peer');
      expect(s.tool.host.transport?.ready).toBe(true);
    });
    // The relay carried the negotiation; from now on pings and pongs take the lanes.
    expect(s.types(s.c)).toContain('rtc_signal');
    expect(s.controller.client.request).toHaveBeenCalledWith(`/v2/sessions/${s.session.id}/ice-servers`, 'POST', {});
    const relayedBefore = { c: s.c.sent.length, h: s.h.sent.length };
    await vi.advanceTimersByTimeAsync(4100);
    expect(s.c.sent.slice(relayedBefore.c).map((e) => (e.payload as { type: string }).type)).not.toContain('ping');
    expect(s.h.sent.slice(relayedBefore.h).map((e) => (e.payload as { type: string }).type)).not.toContain('pong');
    expect(net.controller.channel(LANE_LABELS.control).sent.length).toBeGreaterThan(0);
    expect(s.controller.runtime.snapshot().stats.rtt).toBeGreaterThanOrEqual(0);

    // A clipboard image larger than the control lane's limit: refused alone, nothing goes raw.
    const run = s.runs.controller!;
    const before = s.c.sent.length;
    expect(run.send('clipboard_image', { format: 'png', data: 'A'.repeat(700 * 1024) })).toBe(false);
    expect(s.c.sent.length).toBe(before);
    expect(s.tool.controller.transport?.ready).toBe(true);
    expect(run.send('clipboard', { text: 'small' })).toBe(true);

    // A data channel closes: both sides fall back, the session goes on, the controller asks for its profile again.
    net.controller.channel(LANE_LABELS.frame).close();
    await vi.advanceTimersByTimeAsync(10);
    expect(s.controller.runtime.snapshot().transport).toEqual({ path: 'wss', rtt: null });
    expect(s.host.runtime.snapshot().transport).toEqual({ path: 'wss', rtt: null });
    expect(s.c.payloads().slice(before).map((p) => p.type)).toContain('profile');
    await vi.advanceTimersByTimeAsync(2100);
    expect(s.types(s.c).slice(-3)).toContain('ping');
    expect(s.controller.stops).toEqual([]);
    expect(s.host.stops).toEqual([]);
  });
});

describe('frames and monitors', () => {
  const display = (id: string, left: number, primary: boolean) => ({ id, name: id, left, top: 0, width: 1920, height: 1080, is_primary: primary });

  function memoryPreferences(stored: Partial<ReturnType<FramePreferences['read']>> = {}): FramePreferences & { saved: [string, unknown][] } {
    const saved: [string, unknown][] = [];
    return { saved, read: () => ({ profile: 'balanced', cursorVisible: true, monitorFollow: false, monitorLayout: 'native', ...stored }), save: (name, value) => void saved.push([name, value]) };
  }

  /** A host native side with displays and a capture whose frames the test queues. */
  function hostCapture(host: Side, displays: unknown[] | Error) {
    const capture = { context: null as { displayId?: unknown; streamGeneration?: unknown } | null, frames: [] as Record<string, unknown>[], opensBeforeCapture: [] as number[], timestamp: 1 };
    host.shell
      .handle('get_host_displays', () => {
        if (displays instanceof Error) throw displays;
        return displays;
      })
      .handle('start_screen_capture', (args) => {
        capture.context = { displayId: args.displayId, streamGeneration: args.streamGeneration };
        capture.opensBeforeCapture.push(host.client.openChannel.mock.calls.length);
        return null;
      })
      .handle('next_screen_frame', () => {
        const frame = capture.frames.shift();
        if (!frame) return null;
        return { display_id: capture.context?.displayId ?? null, stream_generation: capture.context?.streamGeneration ?? null, timestamp_ms: capture.timestamp++, ...frame };
      });
    const keyframe = () => capture.frames.push({ width: 1920, height: 1080, jpeg_base64: 'AAAA', format: 'jpeg', keyframe: true });
    return { capture, keyframe };
  }

  const sentOf = (channel: StubChannel, type: string) => channel.sent.filter((e) => (e.payload as { type: string }).type === type);

  it('the host captures its primary display before the channel opens; a frame goes out with its envelope sequence, waits for that acknowledgement, and the ack ends the switch', async () => {
    const session = newSession();
    const [h, c] = channelPair();
    const hostFrames = new SessionFrames({ preferences: memoryPreferences() });
    const controllerFrames = new SessionFrames({ preferences: memoryPreferences() });
    const host = side('host', session, [h], { tools: { frames: hostFrames } });
    const { capture, keyframe } = hostCapture(host, [display('DP-1', 0, false), display('DP-2', 1920, true)]);
    const controller = side('controller', session, [c], { tools: { frames: controllerFrames } });
    await vi.advanceTimersByTimeAsync(0);

    const starts = host.shell.callsOf('start_screen_capture');
    expect(starts).toHaveLength(1);
    expect(starts[0]!.args).toMatchObject({ sessionId: session.id, maxWidth: 0, quality: 70, fps: 25, showCursor: true, displayId: 'DP-2' });
    expect(capture.opensBeforeCapture).toEqual([0]);
    const bound = host.shell.callsOf('set_host_input_display').at(-1)!.args;
    expect(bound).toEqual({ sessionId: session.id, displayId: 'DP-2', streamGeneration: capture.context!.streamGeneration });

    // The controller's profile on authentication restarts the stream under a new generation.
    h.deliver(authenticated());
    c.deliver(authenticated());
    await vi.advanceTimersByTimeAsync(20);
    expect(host.shell.callsOf('start_screen_capture')).toHaveLength(2);
    const generation = capture.context!.streamGeneration as string;
    expect(generation).not.toBe(bound.streamGeneration);
    keyframe();
    await vi.advanceTimersByTimeAsync(100);
    const status = controller.runtime.snapshot().monitors as Record<string, unknown>;
    expect(status).toMatchObject({ displayId: 'DP-2', streamGeneration: generation, switching: true, error: null });
    expect((status.monitors as { id: string }[]).map((m) => m.id)).toEqual(['DP-1', 'DP-2']);

    const frames = sentOf(h, 'frame');
    expect(frames).toHaveLength(1);
    const sequence = frames[0]!.sequence as number;
    expect(frames[0]!.payload).toMatchObject({ width: 1920, height: 1080, jpegBase64: 'AAAA', format: 'jpeg', displayId: 'DP-2', streamGeneration: generation });
    expect(controller.runtime.snapshot().frame).toMatchObject({ sequence, displayId: 'DP-2', streamGeneration: generation });

    // One frame in flight: nothing more is pulled until its own sequence is acknowledged.
    const pulls = host.shell.callsOf('next_screen_frame').length;
    keyframe();
    const forged = { type: 'data', sessionId: session.id, sequence: 900, payload: { type: 'frame_ack', frameSequence: sequence + 1, displayId: 'DP-2', streamGeneration: generation } };
    h.deliver(JSON.stringify(forged));
    await vi.advanceTimersByTimeAsync(400);
    expect(host.shell.callsOf('next_screen_frame')).toHaveLength(pulls);

    controllerFrames.acknowledgeFrame(sequence, { displayId: 'DP-2', streamGeneration: generation });
    expect(sentOf(c, 'frame_ack').at(-1)!.payload).toEqual({ type: 'frame_ack', frameSequence: sequence, displayId: 'DP-2', streamGeneration: generation });
    await vi.advanceTimersByTimeAsync(100);
    expect(host.shell.callsOf('next_screen_frame').length).toBeGreaterThan(pulls);
    expect(sentOf(h, 'frame')).toHaveLength(2);
    expect(controller.runtime.snapshot().monitors).toMatchObject({ displayId: 'DP-2', switching: false });
    expect(host.stops).toEqual([]);
    expect(controller.stops).toEqual([]);
  });

  it('a controller request for another display restarts the capture under a new generation; frames of the old one no longer reach the viewer', async () => {
    const session = newSession();
    const [h, c] = channelPair();
    const controllerFrames = new SessionFrames({ preferences: memoryPreferences() });
    const host = side('host', session, [h], { tools: { frames: new SessionFrames({ preferences: memoryPreferences() }) } });
    const { capture, keyframe } = hostCapture(host, [display('DP-1', 0, true), display('DP-2', 1920, false)]);
    const controller = side('controller', session, [c], { tools: { frames: controllerFrames } });
    await vi.advanceTimersByTimeAsync(0);
    h.deliver(authenticated());
    c.deliver(authenticated());
    await vi.advanceTimersByTimeAsync(20);
    const first = capture.context!.streamGeneration as string;
    keyframe();
    await vi.advanceTimersByTimeAsync(100);
    const shown = controller.runtime.snapshot().frame as { sequence: number };
    controllerFrames.acknowledgeFrame(shown.sequence, { displayId: 'DP-1', streamGeneration: first });
    await vi.advanceTimersByTimeAsync(20);
    expect(controller.runtime.snapshot().monitors).toMatchObject({ displayId: 'DP-1', switching: false });

    expect(controllerFrames.changeMonitor('DP-2')).toBe(true);
    expect(controller.runtime.snapshot()).toMatchObject({ frame: null, monitors: { switching: true } });
    expect(sentOf(c, 'profile').at(-1)!.payload).toMatchObject({ value: 'balanced', displayId: 'DP-2' });
    await vi.advanceTimersByTimeAsync(100);
    expect(capture.context).toMatchObject({ displayId: 'DP-2' });
    expect(capture.context!.streamGeneration).not.toBe(first);
    expect(controller.runtime.snapshot().monitors).toMatchObject({ displayId: 'DP-2', streamGeneration: capture.context!.streamGeneration });

    // A late frame of the first stream is dropped; one of the new stream is shown.
    const stale = { type: 'data', sessionId: session.id, sequence: 800, payload: { type: 'frame', width: 1920, height: 1080, jpegBase64: 'BBBB', displayId: 'DP-1', streamGeneration: first } };
    c.deliver(JSON.stringify(stale));
    expect(controller.runtime.snapshot().frame).toBeNull();
    keyframe();
    await vi.advanceTimersByTimeAsync(100);
    expect(controller.runtime.snapshot().frame).toMatchObject({ displayId: 'DP-2', streamGeneration: capture.context!.streamGeneration });
  });

  it('a host without a display inventory captures at once without a display, and the clean-up stops that capture', async () => {
    const session = newSession();
    const [h] = channelPair();
    const host = side('host', session, [h], { tools: { frames: new SessionFrames({ preferences: memoryPreferences() }) } });
    hostCapture(host, new Error('display_inventory_unavailable'));
    await vi.advanceTimersByTimeAsync(0);
    const starts = host.shell.callsOf('start_screen_capture');
    expect(starts.map((s) => s.args)).toEqual([{ sessionId: session.id, maxWidth: 0, quality: 70, fps: 25, showCursor: true }]);
    await host.runtime.shutdown();
    expect(host.shell.callsOf('stop_screen_capture')).toHaveLength(1);
  });

  it('a closed channel voids the frame in flight: the host asks for a keyframe on the next channel', async () => {
    const session = newSession();
    const [h1] = channelPair();
    const [h2] = channelPair();
    const host = side('host', session, [h1, h2], { tools: { frames: new SessionFrames({ preferences: memoryPreferences() }) } });
    const { keyframe } = hostCapture(host, [display('DP-1', 0, true)]);
    await vi.advanceTimersByTimeAsync(0);
    h1.deliver(authenticated());
    keyframe();
    await vi.advanceTimersByTimeAsync(100);
    expect(sentOf(h1, 'frame')).toHaveLength(1);
    h1.drop(1006, '');
    await vi.advanceTimersByTimeAsync(1000);
    h2.deliver(authenticated());
    const before = host.shell.callsOf('next_screen_frame').length;
    await vi.advanceTimersByTimeAsync(100);
    const after = host.shell.callsOf('next_screen_frame').slice(before);
    expect(after.length).toBeGreaterThan(0);
    expect(after[0]!.args).toEqual({ sessionId: session.id, forceKeyframe: true });
  });

  it('no frame is pulled while the channel buffers more than 512 KiB', async () => {
    const session = newSession();
    const [h] = channelPair();
    const host = side('host', session, [h], { tools: { frames: new SessionFrames({ preferences: memoryPreferences() }) } });
    hostCapture(host, [display('DP-1', 0, true)]);
    await vi.advanceTimersByTimeAsync(0);
    h.bufferedAmount = 512 * 1024 + 1;
    h.deliver(authenticated());
    await vi.advanceTimersByTimeAsync(200);
    expect(host.shell.callsOf('next_screen_frame')).toEqual([]);
    h.bufferedAmount = 512 * 1024;
    await vi.advanceTimersByTimeAsync(100);
    expect(host.shell.callsOf('next_screen_frame').length).toBeGreaterThan(0);
  });

  it('the host announces where a follow click landed only for a display of its list, once its stream is ready', async () => {
    const session = newSession();
    const [h, c] = channelPair();
    const requestId = randomUUID();
    let target = 'DP-2';
    const controllerFrames = new SessionFrames({ preferences: memoryPreferences() });
    const host = side('host', session, [h], {
      tools: { frames: new SessionFrames({ preferences: memoryPreferences() }) },
      inputStatus: () => ({ ...INPUT_STATUS, monitorFollowSupported: true, monitorFollow: { requestId, targetDisplayId: target } }),
    });
    const { capture, keyframe } = hostCapture(host, [display('DP-1', 0, true), display('DP-2', 1920, false)]);
    side('controller', session, [c], { tools: { frames: controllerFrames } });
    await vi.advanceTimersByTimeAsync(0);
    h.deliver(authenticated());
    c.deliver(authenticated());
    await vi.advanceTimersByTimeAsync(20);
    keyframe();
    await vi.advanceTimersByTimeAsync(100);
    const frame = sentOf(h, 'frame').at(-1)!;
    controllerFrames.acknowledgeFrame(frame.sequence as number, { displayId: 'DP-1', streamGeneration: capture.context!.streamGeneration as string });
    await vi.advanceTimersByTimeAsync(2000);
    const statuses = () => sentOf(h, 'desktop_status').map((e) => e.payload as Record<string, unknown>);
    const announced = statuses().filter((p) => p.monitorFollow !== undefined);
    expect(announced.length).toBeGreaterThan(0);
    expect(announced.at(-1)).toMatchObject({ monitorFollowSupported: true, monitorFollow: { requestId, targetDisplayId: 'DP-2' }, displayId: 'DP-1', monitorSwitching: false });
    target = 'DP-9';
    const before = statuses().length;
    await vi.advanceTimersByTimeAsync(2000);
    const later = statuses().slice(before);
    expect(later.length).toBeGreaterThan(0);
    expect(later.every((p) => p.monitorFollow === undefined && p.monitorFollowSupported === true)).toBe(true);
  });

  describe('the controller', () => {
    const STREAM = { displayId: 'DP-1', streamGeneration: randomUUID() };
    const COMPOSITE = { id: 'all-displays:DP-1+DP-2', name: 'all', left: 0, top: 0, width: 3840, height: 1080, isPrimary: false };

    async function following(options: { refuseInput?: boolean; preferences?: Parameters<typeof memoryPreferences>[0]; session?: Partial<Session>; composite?: boolean } = {}) {
      const session = newSession(options.session);
      const [, c] = channelPair();
      const received: string[] = [];
      const input: SessionTool = { message: (_run, payload) => void received.push(payload.type) };
      const frames = new SessionFrames({ preferences: memoryPreferences(options.preferences ?? { monitorFollow: true }) });
      const controller = side('controller', session, [c], { tools: { frames, input } });
      await vi.advanceTimersByTimeAsync(0);
      c.deliver(authenticated());
      let sequence = 500;
      const from = (payload: Record<string, unknown>) => c.deliver(JSON.stringify({ type: 'data', sessionId: session.id, sequence: ++sequence, payload }));
      const status = (fields: Record<string, unknown> = {}) =>
        from({
          type: 'desktop_status',
          captureAvailable: true,
          inputAvailable: true,
          inputRecoverySupported: false,
          monitors: [
            { id: 'DP-1', name: 'DP-1', left: 0, top: 0, width: 1920, height: 1080, isPrimary: true },
            { id: 'DP-2', name: 'DP-2', left: 1920, top: 0, width: 1920, height: 1080, isPrimary: false },
            ...(options.composite ? [COMPOSITE] : []),
          ],
          ...STREAM,
          monitorSwitching: false,
          monitorFollowSupported: true,
          ...fields,
        });
      status();
      const frame = () => from({ type: 'frame', width: 1920, height: 1080, jpegBase64: 'AAAA', format: 'jpeg', keyframe: true, ...STREAM });
      const modesBeforeAck = sentOf(c, 'clipboard_modes').length;
      frame();
      frames.acknowledgeFrame(sequence, STREAM);
      if (options.refuseInput) {
        const send = c.send.bind(c);
        c.send = (text: string) => {
          if (text.includes('"mouse_button_down"')) throw new Error('refused');
          send(text);
        };
      }
      const inputs = () => sentOf(c, 'input').map((e) => e.payload as Record<string, unknown>);
      const ack = () => {
        frame();
        frames.acknowledgeFrame(sequence, STREAM);
      };
      return { controller, c, frames, status, received, inputs, ack, modesBeforeAck };
    }

    it.each([
      ['machine', 1],
      ['interactive', 0],
    ] as const)('a %s session announces its resource modes %i time(s) after the first decoded frame of the channel', async (hostAccessMode, extra) => {
      const { c, ack, modesBeforeAck } = await following({ session: { hostAccessMode } as Partial<Session> });
      ack();
      ack();
      expect(sentOf(c, 'frame_ack')).toHaveLength(3);
      expect(sentOf(c, 'clipboard_modes')).toHaveLength(modesBeforeAck + extra);
    });

    it.each([
      ['tiles', true, COMPOSITE.id],
      ['native', true, null],
      ['tiles', false, null],
    ] as const)('a stored layout "%s" (a composite announced: %s) asks for %s on the first usable status', async (monitorLayout, composite, wanted) => {
      const { c } = await following({ preferences: { monitorLayout }, composite });
      const asked = sentOf(c, 'profile').map((e) => (e.payload as { displayId?: string }).displayId).filter((id) => id !== undefined);
      expect(asked).toEqual(wanted === null ? [] : [wanted]);
    });

    it('a left click carries one follow request id on press and release, with the stream; the host\'s answer changes the monitor', async () => {
      const { controller, c, status, received, inputs } = await following();
      expect(received).toEqual(['desktop_status']);
      expect(controller.runtime.snapshot()).toMatchObject({ monitorFollowSupported: true, monitorFollowEnabled: true });
      expect(controller.runtime.sendInput({ type: 'mouse_move', x: 10, y: 10 })).toBe(true);
      expect(controller.runtime.sendInput({ type: 'mouse_button_down', button: 'left' })).toBe(true);
      expect(controller.runtime.sendInput({ type: 'mouse_button_up', button: 'left' })).toBe(true);
      const [move, down, up] = inputs();
      expect(move).not.toHaveProperty('followRequestId');
      expect(move).toMatchObject(STREAM);
      expect(down!.followRequestId).toEqual(expect.any(String));
      expect(up).toMatchObject({ ...STREAM, followRequestId: down!.followRequestId });
      status({ monitorFollow: { requestId: down!.followRequestId, targetDisplayId: 'DP-2' } });
      expect(received).toEqual(['desktop_status', 'desktop_status']);
      expect(sentOf(c, 'profile').at(-1)!.payload).toMatchObject({ displayId: 'DP-2', requestId: expect.any(String) });
    });

    it('a press that was not handed off forgets its click: the release carries no follow request', async () => {
      const { controller, inputs } = await following({ refuseInput: true });
      expect(controller.runtime.sendInput({ type: 'mouse_button_down', button: 'left' })).toBe(false);
      expect(controller.runtime.sendInput({ type: 'mouse_button_up', button: 'left' })).toBe(true);
      expect(inputs()).toEqual([{ type: 'input', event: { type: 'mouse_button_up', button: 'left' }, ...STREAM }]);
    });
  });
});

describe('chat bridge', () => {
  async function chatting(features: Record<string, unknown>) {
    const session = newSession();
    const [h, c] = channelPair();
    const host = side('host', session, [h], { tools: { chat: sessionChatTool({ initial: () => [] }) } });
    const controller = side('controller', session, [c], { tools: { chat: sessionChatTool({ initial: () => [] }) } });
    await vi.advanceTimersByTimeAsync(0);
    h.deliver(authenticated(features));
    c.deliver(authenticated(features));
    await vi.advanceTimersByTimeAsync(4 * LATENCY_MS);
    return { host, controller, h, c };
  }

  it('greets, carries a message raw on the session channel and its acknowledgement back, and empties the view at channel close', async () => {
    const { host, controller, h, c } = await chatting({ chat: 1 });
    expect(host.runtime.snapshot()).toMatchObject({ chatAvailable: true });
    expect(controller.runtime.sendChat('  hello  ')).toBe(true);
    await vi.advanceTimersByTimeAsync(4 * LATENCY_MS);
    expect(host.runtime.snapshot()).toMatchObject({ chatUnread: 1, chat: { messages: [{ text: 'hello', own: false, status: 'received' }] } });
    expect(controller.runtime.snapshot()).toMatchObject({ chat: { messages: [{ text: 'hello', own: true, status: 'delivered' }] } });
    expect(c.payloads().filter((p) => p.type === 'chat_message')).toEqual([{ type: 'chat_message', id: expect.any(String), text: 'hello' }]);
    expect(h.payloads().filter((p) => p.type === 'chat_ack')).toHaveLength(1);
    host.runtime.readChat();
    expect(host.runtime.snapshot()).toMatchObject({ chatUnread: 0 });

    h.drop(1006, 'gone');
    await vi.advanceTimersByTimeAsync(0);
    expect(host.runtime.snapshot()).toMatchObject({ chatAvailable: false, chatUnread: 0, chat: { messages: [] } });
    expect(host.runtime.sendChat('after close')).toBe(false);
  });

  it('makes no bridge without the chat feature, and drops chat messages', async () => {
    const { host, controller, c } = await chatting({});
    expect(controller.runtime.sendChat('hello')).toBe(false);
    expect(c.payloads().some((p) => String(p.type).startsWith('chat_'))).toBe(false);
    expect(host.runtime.snapshot()).toMatchObject({ chatAvailable: false });
  });
});

describe('a runtime without a session to run', () => {
  it('reports no change for inputs that start nothing, so a view that renders on each change settles', () => {
    let changes = 0;
    const runtime = new SessionRuntime({ onStopped: () => undefined, onChange: () => void (changes += 1) });
    const idle = { client: null, loginId: null, session: null, locallyAllowed: false, leaseDeadline: 0, clipboardModes: { text: true, image: true, file: true } };
    for (let i = 0; i < 5; i += 1) runtime.update({ ...idle, clipboardModes: { ...idle.clipboardModes } });
    expect(changes).toBe(0);
  });
});
