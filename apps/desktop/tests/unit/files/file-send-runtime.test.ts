// @vitest-environment node
// The file engine inside the session runtime, as `useRemote` plugs it in: a LAN
// controller's runtime over a stub channel whose other end is a scripted host. The file
// messages travel in the session envelope, the lease the runtime renews is the one the
// native file side checks, the snapshot carries the file fields, and a clean-up in the
// middle of a transfer drops the hash and the claim before the lease is revoked.
import { createHash, randomUUID } from 'node:crypto';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { FakeShell } from '../../../src/lib/fakeShell';
import type { Session } from '../../../src/v2/online/client';
import { ChannelCloseEvent, type SessionChannel } from '../../../src/v2/online/relay';
import { SessionRuntime, type SessionClient } from '../../../src/v2/session/sessionRuntime';
import { fileOperations } from '../../../src/v2/files/fileTransfer';
import { withFileTransfer } from '../../../src/v2/session/useRemote';
import { FakeFiles } from '../../support/fakeFiles';
import { NativeTable } from '../../support/nativeTable';

type Payload = Record<string, unknown> & { type: string };

class ScriptedHost extends EventTarget implements SessionChannel {
  readyState = 1;
  bufferedAmount = 0;
  onmessage: ((event: MessageEvent<string>) => void) | null = null;
  onclose: ((event: ChannelCloseEvent) => void) | null = null;
  onerror: ((event: Event) => void) | null = null;
  readonly received: Payload[] = [];
  private sequence = 0;
  acknowledge = true;
  constructor(private readonly sessionId: string) {
    super();
  }
  send(text: string): void {
    if (this.readyState !== 1) throw new Error('closed');
    const payload = (JSON.parse(text) as { payload: Payload }).payload;
    this.received.push(payload);
    setTimeout(() => this.answer(payload), 1);
  }
  private answer(p: Payload): void {
    const id = p.transferId;
    if (p.type === 'file_offer') this.deliver('file_accept', { transferId: id, destinationFolder: 'İndirilenler' });
    if (p.type === 'file_chunk' && this.acknowledge) {
      this.deliver('file_ack', { transferId: id, offset: (p.offset as number) + Buffer.from(p.data as string, 'base64').length });
    }
    if (p.type === 'file_complete') this.deliver('file_result', { transferId: id, success: true, verified: true, destinationFolder: 'İndirilenler' });
  }
  deliver(type: string, fields: Record<string, unknown> = {}): void {
    const envelope = { type: 'data', sessionId: this.sessionId, sequence: ++this.sequence, payload: { ...fields, type } };
    if (this.readyState === 1) this.onmessage?.({ data: JSON.stringify(envelope) } as MessageEvent<string>);
  }
  authenticate(): void {
    this.onmessage?.({ data: JSON.stringify({ type: 'authenticated', transportId: randomUUID(), features: {} }) } as MessageEvent<string>);
  }
  close(): void {
    if (this.readyState === 3) return;
    this.readyState = 3;
    this.onclose?.(new ChannelCloseEvent(1000, ''));
  }
}

function file(name: string, size: number) {
  const bytes = new Uint8Array(size).map((_, i) => (i * 31 + 7) & 255);
  return {
    name,
    size,
    lastModified: 0,
    bytes,
    slice: (start = 0, end = size) => ({ arrayBuffer: async () => bytes.slice(start, end).buffer }) as unknown as Blob,
  };
}

beforeEach(() => {
  vi.useFakeTimers({ now: 1_000_000 });
});
afterEach(() => {
  vi.useRealTimers();
});

async function controller() {
  const table = new NativeTable();
  const files = new FakeFiles(() => Date.now()).define(table);
  const shell = new FakeShell('main', { native: table }).handle('set_session_topology', () => null);
  const session = {
    id: randomUUID(),
    hostLoginId: 'login-host',
    controllerLoginId: 'login-controller',
    mode: 'lan',
    state: 'active',
    hostDevice: { id: randomUUID(), name: 'Masaüstü' },
    controllerDevice: { id: randomUUID(), name: 'Laptop' },
    clipboardAllowed: true,
    imageAllowed: true,
    fileAllowed: true,
  } as unknown as Session;
  const channel = new ScriptedHost(session.id);
  const client = { mode: 'lan', request: vi.fn(async () => ({})), openChannel: vi.fn(async () => channel) } as unknown as SessionClient;
  const { tools, files: engine } = withFileTransfer(undefined, { now: () => Date.now(), history: () => undefined, diagnostics: () => null });
  const snapshots: Record<string, unknown>[] = [];
  const runtime = new SessionRuntime({
    onStopped: () => undefined,
    onChange: (snapshot) => snapshots.push(snapshot),
    tools,
    doors: { now: () => Date.now(), invoke: (command, args) => shell.invoke(command, args) },
  });
  runtime.update({
    client,
    loginId: 'login-controller',
    session,
    locallyAllowed: false,
    leaseDeadline: Date.now() + 30000,
    clipboardModes: { text: true, image: true, file: true },
  });
  await vi.advanceTimersByTimeAsync(0);
  channel.authenticate();
  await vi.advanceTimersByTimeAsync(0);
  const ops = fileOperations(engine, () => runtime.current?.context ?? null);
  return { runtime, shell, files, channel, ops, session };
}

it('sends a file through the runtime and publishes it in the snapshot', async () => {
  const c = await controller();
  expect(c.files.leases.has(c.session.id)).toBe(true);
  const f = file('rapor.pdf', 120_000);
  await c.ops.sendFiles([f]);
  await vi.advanceTimersByTimeAsync(50);
  const offer = c.channel.received.find((p) => p.type === 'file_offer')!;
  expect(c.channel.received.filter((p) => p.type === 'file_chunk').map((p) => p.offset)).toEqual([0, 49152, 98304]);
  expect(c.channel.received.find((p) => p.type === 'file_complete')?.sha256).toBe(createHash('sha256').update(f.bytes).digest('hex'));
  const last = c.runtime.snapshot();
  expect(last.fileStatus).toBe('file_sent');
  expect(last.fileTransfer).toMatchObject({ batchId: offer.batchId, phase: 'completed', targetFolder: 'İndirilenler', senderName: 'Laptop', recipientName: 'Masaüstü' });
  expect(c.files.claim).toBeNull();
});

it('a clean-up in the middle of a transfer drops the hash and the claim before the file lease is revoked', async () => {
  const c = await controller();
  c.channel.acknowledge = false;
  await c.ops.sendFiles([file('a.bin', 200_000)]);
  await vi.advanceTimersByTimeAsync(10);
  expect(c.channel.received.filter((p) => p.type === 'file_chunk')).toHaveLength(1);
  await c.runtime.shutdown();
  const order = c.shell.calls.map((x) => x.command);
  const revoked = order.lastIndexOf('set_file_transfer_session');
  expect(order.indexOf('cancel_file_send_hash')).toBeGreaterThan(-1);
  expect(order.indexOf('cancel_file_send_hash')).toBeLessThan(revoked);
  expect(order.lastIndexOf('release_file_transfer')).toBeLessThan(revoked);
  expect(c.shell.calls[revoked]!.args).toMatchObject({ active: false, leaseMs: 0 });
  expect(c.files.events.map((e) => e.event)).toEqual(['file_started', 'file_failed']);
});

it('online, file data goes only through the peer transport, and a refusal fails the transfer with the route status', async () => {
  const table = new NativeTable();
  const files = new FakeFiles(() => Date.now()).define(table);
  const shell = new FakeShell('main', { native: table }).handle('set_session_topology', () => null);
  const session = {
    id: randomUUID(),
    hostLoginId: 'login-host',
    controllerLoginId: 'login-controller',
    mode: 'quick',
    state: 'active',
    hostDevice: { id: randomUUID(), name: 'Desk' },
    controllerDevice: { id: randomUUID(), name: 'Laptop' },
    fileAllowed: true,
  } as unknown as Session;
  const channel = new ScriptedHost(session.id);
  const carried: Payload[] = [];
  let refuse = false;
  const transport = {
    types: [],
    route: (text: string) => {
      if (refuse) return 'refused' as const;
      carried.push((JSON.parse(text) as { payload: Payload }).payload);
      return 'sent' as const;
    },
    fileRoutes: () => port,
  };
  const port = {
    fileReady: () => true,
    filePolicyActive: () => true,
    prepareFiles: async () => true,
    fileFailure: () => null,
    fileRouteFor: () => 'turn' as const,
    fileBufferedAmount: () => 0,
    usesDirectBlocks: () => false,
    waitFileBlockCapacity: async () => undefined,
  };
  const { tools, files: engine } = withFileTransfer({ transport }, { history: () => undefined });
  const client = { mode: 'online', request: vi.fn(async () => ({})), openChannel: vi.fn(async () => channel) } as unknown as SessionClient;
  const runtime = new SessionRuntime({ onStopped: () => undefined, tools, doors: { now: () => Date.now(), invoke: (c, a) => shell.invoke(c, a) } });
  runtime.update({ client, loginId: 'login-controller', session, locallyAllowed: false, leaseDeadline: Date.now() + 30000, clipboardModes: { text: true, image: true, file: true } });
  await vi.advanceTimersByTimeAsync(0);
  channel.authenticate();
  await vi.advanceTimersByTimeAsync(0);
  const ops = fileOperations(engine, () => runtime.current?.context ?? null);
  const peer = (type: string, fields: Record<string, unknown>) =>
    runtime.current!.receiveFromPeer({ type: 'data', sessionId: session.id, sequence: 100 + carried.length, payload: { ...fields, type } });

  await ops.sendFiles([file('a.bin', 200_000)]);
  await vi.advanceTimersByTimeAsync(0);
  const offer = carried.find((p) => p.type === 'file_offer')!;
  expect(runtime.snapshot().fileStatus).toBe('file_waiting_accept');
  expect(offer).toBeDefined();
  expect(channel.received.filter((p) => p.type.startsWith('file_'))).toEqual([]);
  peer('file_accept', { transferId: offer.transferId });
  await vi.advanceTimersByTimeAsync(0);
  // TURN without binary blocks: a window of 16 online blocks; the file has four.
  expect(carried.filter((p) => p.type === 'file_chunk').map((p) => p.offset)).toEqual([0, 65536, 131072, 196608]);

  refuse = true;
  peer('file_ack', { transferId: offer.transferId, offset: 65536 });
  peer('file_ack', { transferId: offer.transferId, offset: 131072 });
  peer('file_ack', { transferId: offer.transferId, offset: 196608 });
  peer('file_ack', { transferId: offer.transferId, offset: 200000 });
  await vi.advanceTimersByTimeAsync(0);
  expect(runtime.snapshot().fileStatus).toBe('file_route_unavailable');
  expect((runtime.snapshot().fileTransfer as { phase: string }).phase).toBe('failed');
  expect(files.checksum).toBeNull();
  expect(files.claim).toBeNull();
  expect(channel.received.filter((p) => p.type.startsWith('file_'))).toEqual([]);
});
