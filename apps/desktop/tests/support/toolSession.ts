// One side of a session for the tests of a session tool: the session runtime on the
// fake shell's native table (host input commands included, so the host holds a real
// capture lease), a stub channel the test delivers messages into and reads back, and
// the tools under test. Used on fake timers.
import { randomUUID } from 'node:crypto';
import { vi } from 'vitest';
import { FakeShell } from '../../src/lib/fakeShell';
import type { Session } from '../../src/v2/online/client';
import { ChannelCloseEvent, type SessionChannel } from '../../src/v2/online/relay';
import { SessionRuntime, type Role, type RunContext, type SessionTools } from '../../src/v2/session/sessionRuntime';
import { defineHostInputCommands } from './fakeInputEndpoint';
import { NativeTable } from './nativeTable';

const HOST = 'login-host';
const CONTROLLER = 'login-controller';

export class StubChannel extends EventTarget implements SessionChannel {
  readyState = 1;
  bufferedAmount = 0;
  onmessage: ((event: MessageEvent<string>) => void) | null = null;
  onclose: ((event: ChannelCloseEvent) => void) | null = null;
  onerror: ((event: Event) => void) | null = null;
  readonly sent: { payload: Record<string, unknown> }[] = [];
  private sequence = 1000;
  send(text: string): void {
    if (this.readyState !== 1) throw new Error('closed');
    this.sent.push(JSON.parse(text) as { payload: Record<string, unknown> });
  }
  close(): void {
    if (this.readyState === 3) return;
    this.readyState = 3;
    this.onclose?.(new ChannelCloseEvent(1000, ''));
  }
  deliver(payload: Record<string, unknown>, sessionId: string): void {
    this.onmessage?.({ data: JSON.stringify({ type: 'data', sessionId, sequence: ++this.sequence, payload }) } as MessageEvent<string>);
  }
  authenticate(features: Record<string, unknown>): void {
    this.onmessage?.({ data: JSON.stringify({ type: 'authenticated', transportId: randomUUID(), features }) } as MessageEvent<string>);
  }
  /** The payloads of `type` sent so far, without their type. */
  of(type: string): Record<string, unknown>[] {
    return this.sent
      .map((e) => e.payload)
      .filter((p) => p.type === type)
      .map(({ type: _type, ...rest }) => rest);
  }
}

export interface ToolSideOptions {
  mode?: 'online' | 'lan';
  features?: Record<string, unknown>;
  /** Milliseconds from now to the lease deadline. */
  leaseMs?: number;
}

export async function toolSide(role: Role, tools: SessionTools, options: ToolSideOptions = {}) {
  const table = new NativeTable();
  defineHostInputCommands(table);
  const shell = new FakeShell('main', { native: table });
  shell
    .handle('open_host_input_bridge', () => ({ url: 'http://127.0.0.1:4100/input', token: 'a'.repeat(32) }))
    .handle('set_file_transfer_session', () => null)
    .handle('clear_file_receive_plan', () => null)
    .handle('stop_screen_capture', () => null);
  const session = {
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
  } as unknown as Session;
  let channel = new StubChannel();
  const stops: string[] = [];
  const runtime = new SessionRuntime({
    onStopped: (_id, reason) => void stops.push(reason),
    tools,
    doors: {
      now: () => Date.now(),
      invoke: (command, args) => shell.invoke(command, args),
      fetch: async () => new Response(JSON.stringify({ elevated: false, inputAvailable: true, elevationRequired: false }), { status: 200 }),
    },
  });
  const features = options.features ?? {};
  runtime.update({
    client: { mode: options.mode ?? 'online', request: vi.fn(async () => ({})), openChannel: vi.fn(async () => channel) } as never,
    loginId: role === 'host' ? HOST : CONTROLLER,
    session,
    locallyAllowed: role === 'host',
    leaseDeadline: Date.now() + (options.leaseMs ?? 600_000),
    clipboardModes: { text: false, image: false, file: false },
  });
  await vi.advanceTimersByTimeAsync(0);
  channel.authenticate(features);
  await vi.advanceTimersByTimeAsync(0);
  const run = () => runtime.current!.context as RunContext;
  return {
    shell,
    table,
    session,
    runtime,
    stops,
    run,
    /** The current channel (a new one after `reconnect`). */
    channel: () => channel,
    deliver: (payload: Record<string, unknown>) => channel.deliver(payload, session.id),
    /** The native calls of `command`, their arguments in order. */
    calls: (command: string) => shell.callsOf(command).map((c) => c.args as Record<string, unknown>),
    /** Closes the channel; the runtime reconnects onto a new one, which is authenticated again. */
    reconnect: async () => {
      const previous = channel;
      channel = new StubChannel();
      previous.close();
      await vi.advanceTimersByTimeAsync(1500);
      channel.authenticate(features);
      await vi.advanceTimersByTimeAsync(0);
    },
  };
}
