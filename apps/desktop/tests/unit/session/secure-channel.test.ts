// @vitest-environment node
// The end-to-end channel of a session between two devices, each with its own fake
// native peer service and "/peer" endpoint on loopback, joined by a pair of raw
// channels that play the relay: the handshake by role, confirmation before data, the
// two sequences, the limits, first-use approval, suspension across a relay drop and
// resumption without a new handshake, revocation.
import { randomUUID } from 'node:crypto';
import { afterEach, describe, expect, it } from 'vitest';
import type { Session } from '../../../src/v2/online/client';
import { ChannelCloseEvent, type ChannelClosure, type SessionChannel } from '../../../src/v2/online/relay';
import {
  approvePeer,
  rejectPeer,
  SecureSessionChannel,
  type PeerContext,
  type SecureChannelDoors,
} from '../../../src/v2/session/secureChannel';
import type { FakePeer } from '../../support/fakePeer';
import { NativeTable } from '../../support/nativeTable';

const ORIGIN = 'http://127.0.0.1:47801';
const AUTHENTICATED = JSON.stringify({ type: 'authenticated', transportId: randomUUID(), features: { endToEnd: 1, chat: 1 } });

/** Timers and a monotonic clock that move only when the test says so. */
class Clock {
  t = 1000;
  private next = 1;
  private readonly timers = new Map<number, { at: number; run: () => void }>();
  setTimeout = (run: () => void, ms: number): unknown => {
    const id = this.next++;
    this.timers.set(id, { at: this.t + ms, run });
    return id;
  };
  clearTimeout = (id: unknown): void => void this.timers.delete(id as number);
  now = (): number => this.t;
  advance(ms: number): void {
    const end = this.t + ms;
    for (;;) {
      let due: [number, { at: number; run: () => void }] | null = null;
      for (const entry of this.timers) if (entry[1].at <= end && (!due || entry[1].at < due[1].at)) due = entry;
      if (!due) break;
      this.timers.delete(due[0]);
      this.t = Math.max(this.t, due[1].at);
      due[1].run();
    }
    this.t = end;
  }
}

let clock = new Clock();
afterEach(() => {
  clock = new Clock();
});

/** Waits for `condition`, turning the event loop (loopback HTTP needs many turns). */
async function until(condition: () => boolean, what = 'condition'): Promise<void> {
  const end = Date.now() + 10000;
  while (!condition()) {
    if (Date.now() > end) throw new Error(`${what} not met`);
    await new Promise((r) => setImmediate(r));
  }
}

/** A raw session channel; two of them joined play the relay between the devices. */
class Raw extends EventTarget implements SessionChannel {
  readyState = 1;
  bufferedAmount = 0;
  closure: ChannelClosure | null = null;
  sequenceBase: number;
  readonly sent: Record<string, unknown>[] = [];
  other: Raw | null = null;
  linked = true;
  onclose: ((event: ChannelCloseEvent) => void) | null = null;
  onerror: ((event: Event) => void) | null = null;
  private handler: ((event: MessageEvent<string>) => void) | null = null;
  private queue: string[] = [];

  constructor(
    readonly sessionId: string,
    sequenceBase = 0,
  ) {
    super();
    this.sequenceBase = sequenceBase;
  }

  get onmessage() {
    return this.handler;
  }
  set onmessage(handler: ((event: MessageEvent<string>) => void) | null) {
    this.handler = handler;
    if (handler) queueMicrotask(() => this.flush());
  }

  /** Text from the relay. */
  push(text: string | object): void {
    if (this.readyState === 3) return;
    this.queue.push(typeof text === 'string' ? text : JSON.stringify(text));
    this.flush();
  }

  private flush(): void {
    while (this.handler && this.queue.length > 0 && this.readyState !== 3) this.handler(new MessageEvent('message', { data: this.queue.shift()! }));
  }

  send(text: string): void {
    const envelope = JSON.parse(text) as Record<string, unknown>;
    this.sent.push(envelope);
    const other = this.other;
    if (this.linked && other) setImmediate(() => other.push({ type: 'data', sessionId: envelope.sessionId, payload: envelope.payload }));
  }

  close(): void {
    this.end(1000, '');
  }

  end(code: number, reason: string): void {
    if (this.readyState === 3) return;
    this.readyState = 3;
    this.closure = { code, reason };
    const event = new ChannelCloseEvent(code, reason);
    this.onclose?.(event);
    this.dispatchEvent(event);
  }

  payloads(type?: string): Record<string, unknown>[] {
    return this.sent.map((e) => e.payload as Record<string, unknown>).filter((p) => type === undefined || p.type === type);
  }
}

function pair(sessionId: string, bases: [number, number] = [0, 0]): [Raw, Raw] {
  const host = new Raw(sessionId, bases[0]);
  const controller = new Raw(sessionId, bases[1]);
  host.other = controller;
  controller.other = host;
  return [host, controller];
}

interface Device {
  table: NativeTable;
  peer: FakePeer;
  doors: SecureChannelDoors;
}

function device(): Device {
  const table = new NativeTable();
  return {
    table,
    peer: table.peer,
    doors: {
      invoke: (command, args) => table.invoke(command, args ?? {}, 'main') as never,
      // A page always sends its origin; Node's fetch sends none, so the door adds the shell's.
      fetch: (url, init) => fetch(url, { ...init, headers: { ...(init.headers as Record<string, string>), origin: 'velto://localhost' } }),
      setTimeout: (run, ms) => clock.setTimeout(run, ms),
      clearTimeout: (timer) => clock.clearTimeout(timer),
      now: () => clock.now(),
    },
  };
}

function sessionRecord(): Session {
  return {
    id: randomUUID(),
    hostLoginId: randomUUID(),
    controllerLoginId: randomUUID(),
    mode: 'quick',
    state: 'active',
    reason: null,
    createdAt: 0,
    expiresAt: 0,
    hostDevice: { id: randomUUID(), name: 'Host desk' },
    controllerDevice: { id: randomUUID(), name: 'Controller desk' },
    hostAccessMode: 'interactive',
    peerTransportConnected: true,
    localAuthorityAt: clock.now(),
  };
}

/** One side's runtime: its context with a recovery owner, and what its channel delivered. */
class Side {
  readonly owner = {};
  readonly texts: string[] = [];
  closes: ChannelCloseEvent[] = [];
  channel: SessionChannel | null = null;
  authorized = true;

  constructor(
    readonly role: 'host' | 'controller',
    readonly dev: Device,
    public session: Session,
  ) {}

  context(): PeerContext {
    return {
      session: this.session,
      role: this.role,
      authorized: () => this.authorized,
      origin: ORIGIN,
      recovery: { owner: this.owner, current: () => this.session, deadline: () => clock.now() + 600000 },
    };
  }

  async open(raw: Raw): Promise<SessionChannel> {
    const channel = await SecureSessionChannel.create(raw, this.context(), ORIGIN, this.dev.doors);
    this.attach(channel);
    return channel;
  }

  attach(channel: SessionChannel): void {
    this.channel = channel;
    this.texts.length = 0;
    channel.onmessage = (event) => this.texts.push(event.data);
    channel.addEventListener('close', (event) => this.closes.push(event as ChannelCloseEvent));
  }

  get active(): boolean {
    return this.texts.some((t) => (JSON.parse(t) as { type: string }).type === 'authenticated');
  }

  data(): Record<string, unknown>[] {
    return this.texts.map((t) => JSON.parse(t) as Record<string, unknown>).filter((m) => m.type === 'data');
  }

  envelope(sequence: number, payload: Record<string, unknown>): string {
    return JSON.stringify({ sessionId: this.session.id, sequence, payload });
  }
}

async function start(options: { requireCode?: 'host' | 'controller' | 'both' } = {}) {
  const session = sessionRecord();
  const host = new Side('host', device(), session);
  const controller = new Side('controller', device(), session);
  if (options.requireCode === 'host' || options.requireCode === 'both') host.dev.peer.requireFirstUseCode = true;
  if (options.requireCode === 'controller' || options.requireCode === 'both') controller.dev.peer.requireFirstUseCode = true;
  const [hRaw, cRaw] = pair(session.id);
  await Promise.all([host.open(hRaw), controller.open(cRaw)]);
  return { session, host, controller, hRaw, cRaw };
}

async function activePair() {
  const s = await start();
  s.hRaw.push(AUTHENTICATED);
  s.cRaw.push(AUTHENTICATED);
  await until(() => s.host.active && s.controller.active, 'both active');
  return s;
}

const ping = (n: number) => ({ type: 'ping', nonce: n.toString(16).padStart(16, '0') });

describe('the handshake by role', () => {
  it('the host waits on "authenticated"; the controller sends step 1 every second until step 2 arrives; confirmation comes before data', async () => {
    const { host, controller, hRaw, cRaw } = await start();
    cRaw.linked = false;
    hRaw.push(AUTHENTICATED);
    cRaw.push(AUTHENTICATED);
    await until(() => cRaw.payloads().length === 1);
    expect(hRaw.sent).toEqual([]);
    expect(cRaw.payloads()[0]).toMatchObject({ type: 'secure_handshake', step: 1 });
    clock.advance(999);
    expect(cRaw.payloads()).toHaveLength(1);
    clock.advance(1);
    clock.advance(1000);
    expect(cRaw.payloads('secure_handshake').map((p) => p.step)).toEqual([1, 1, 1]);
    // The relay now carries the next repetition.
    cRaw.linked = true;
    clock.advance(1000);
    await until(() => host.active && controller.active, 'both active');
    const repeats = cRaw.payloads('secure_handshake').filter((p) => p.step === 1).length;
    clock.advance(5000);
    expect(cRaw.payloads('secure_handshake').filter((p) => p.step === 1)).toHaveLength(repeats);

    // Each side: handshake messages, then its confirmation, before any data record.
    expect(hRaw.payloads().map((p) => (p.type === 'secure_handshake' ? `h${p.step}` : `r${p.counter}`))).toEqual(['h2', 'r0']);
    expect(cRaw.payloads().map((p) => (p.type === 'secure_handshake' ? `h${p.step}` : `r${p.counter}`)).slice(-2)).toEqual(['h3', 'r0']);
    // The runtime hears "authenticated" once the channel is confirmed, and only then.
    expect(host.texts).toEqual([AUTHENTICATED]);
    expect(controller.texts).toEqual([AUTHENTICATED]);
    for (const side of [host, controller]) {
      expect(side.dev.peer.callsOf('peer_begin')).toHaveLength(1);
      expect(side.dev.peer.callsOf('peer_record_bridge')).toHaveLength(1);
    }
    expect(host.dev.peer.callsOf('peer_begin')[0]!.args).toMatchObject({ role: 'host', mode: 'online', peerName: 'Controller desk', hostMachine: false, peerBinding: null });
  });

  it('carries 100 envelopes in order, large messages in several records, with outer and logical sequences apart', async () => {
    const { host, controller, hRaw, cRaw } = await activePair();
    const outerBefore = cRaw.sent.length;
    for (let n = 1; n <= 100; n += 1) controller.channel!.send(controller.envelope(n, ping(n)));
    await until(() => host.data().length === 100, '100 envelopes');
    expect(host.data().map((m) => m.sequence)).toEqual(Array.from({ length: 100 }, (_, i) => i + 1));
    expect(host.data()[41]).toEqual({ type: 'data', sessionId: controller.session.id, sequence: 42, payload: ping(42) });

    // 300000 characters of image: several sealed records, one message at the other end.
    const image = { type: 'clipboard_image', format: 'png', data: 'A'.repeat(300000) };
    host.channel!.send(host.envelope(7, image));
    await until(() => controller.data().length === 1, 'the image');
    expect(controller.data()[0]!.payload).toEqual(image);
    expect(hRaw.payloads('secure_record').length).toBeGreaterThan(3);

    // The outer sequence counts every payload on the raw channel and only rises.
    const outer = cRaw.sent.map((e) => e.sequence as number);
    expect(outer).toEqual(Array.from({ length: outer.length }, (_, i) => i + 1));
    expect(cRaw.sent.length - outerBefore).toBe(100);
    // No record went through the command channel.
    expect(controller.dev.peer.calls.filter((c) => c.name === 'peer_seal' || c.name === 'peer_open')).toEqual([]);
    expect(controller.dev.peer.callsOf('/peer seal')).toHaveLength(100);
  });

  it.each([
    ['a second "authenticated"', AUTHENTICATED],
    ['"authenticated" without end-to-end', JSON.stringify({ type: 'authenticated', features: { endToEnd: 0 } })],
  ])('%s fails the channel with "peer_encryption_required"', async (_name, text) => {
    const { host, hRaw } = await start();
    hRaw.push(AUTHENTICATED);
    hRaw.push(text);
    await until(() => host.closes.length === 1);
    expect(host.closes[0]).toMatchObject({ code: 1008, reason: 'peer_encryption_required' });
    expect(hRaw.readyState).toBe(3);
    await until(() => host.dev.peer.handles.size === 0, 'handle revoked');
  });

  it.each<[string, (s: string) => unknown]>([
    ['data before "authenticated"', () => null],
    ['another session', () => ({ type: 'data', sessionId: randomUUID(), payload: { type: 'secure_handshake', step: 1, data: 'AAAA' } })],
    ['a step the controller never sends', (id) => ({ type: 'data', sessionId: id, payload: { type: 'secure_handshake', step: 2, data: 'AAAA' } })],
    ['a plain session message', (id) => ({ type: 'data', sessionId: id, payload: ping(1) })],
  ])('%s fails it with "peer_encryption_required"', async (name, message) => {
    const { host, hRaw, session } = await start();
    if (name.startsWith('data before')) hRaw.push({ type: 'data', sessionId: session.id, payload: { type: 'secure_handshake', step: 1, data: 'AAAA' } });
    else {
      hRaw.push(AUTHENTICATED);
      hRaw.push(message(session.id) as object);
    }
    await until(() => host.closes.length === 1);
    expect(host.closes[0]!.reason).toBe('peer_encryption_required');
  });

  it('a confirmation record before "active" only updates readiness; a data record then fails the channel', async () => {
    const { host, controller, hRaw, cRaw } = await start({ requireCode: 'host' });
    // The controller trusts on first use and confirms; the host waits for its user.
    hRaw.push(AUTHENTICATED);
    cRaw.push(AUTHENTICATED);
    await until(() => host.dev.peer.callsOf('/peer open').length === 1, 'the controller confirmation opened');
    await until(() => host.dev.peer.pendingList().some((e) => e.code !== null));
    expect(host.closes).toEqual([]);
    expect(host.active).toBe(false);
    // A data record the controller's service seals anyway (its channel is not active).
    const handle = [...controller.dev.peer.handles.values()][0]!;
    const [record] = controller.dev.peer.seal(handle, 'relay', Buffer.from(controller.envelope(1, ping(1))));
    hRaw.push({ type: 'data', sessionId: host.session.id, payload: { type: 'secure_record', ...record } });
    await until(() => host.closes.length === 1);
    expect(host.closes[0]!.reason).toBe('peer_verification_required');
  });
});

describe('sending', () => {
  it.each<[string, (s: Side) => string, string]>([
    ['an equal sequence', (s) => s.envelope(5, ping(9)), 'peer_record_invalid'],
    ['another session', () => JSON.stringify({ sessionId: randomUUID(), sequence: 6, payload: ping(1) }), 'peer_record_invalid'],
    ['a payload of the other role', (s) => s.envelope(6, { type: 'pong', nonce: '0000000000000001' }), 'peer_record_invalid'],
    ['a sequence that is not a positive integer', (s) => s.envelope(6.5, ping(1)), 'peer_record_invalid'],
    ['over 2 MiB of UTF-8', (s) => s.envelope(6, { type: 'clipboard_image', format: 'png', data: 'A'.repeat(2 * 1024 * 1024) }), 'peer_limit_exceeded'],
  ])('%s fails the channel and throws', async (_name, text, code) => {
    const { controller } = await activePair();
    controller.channel!.send(controller.envelope(5, ping(5)));
    expect(() => controller.channel!.send(text(controller))).toThrow(code);
    expect(controller.closes[0]).toMatchObject({ code: 1008, reason: code });
    // After the failure every send is refused without effect.
    expect(() => controller.channel!.send(controller.envelope(99, ping(1)))).toThrow('peer_verification_required');
  });

  it('refuses before "active" without failing', async () => {
    const { controller } = await start();
    expect(() => controller.channel!.send(controller.envelope(1, ping(1)))).toThrow('peer_verification_required');
    expect(controller.closes).toEqual([]);
  });

  it('waits while the raw channel holds more than 512 KiB, and fails after 5000 ms', async () => {
    const { host, controller, cRaw } = await activePair();
    cRaw.bufferedAmount = 600 * 1024;
    controller.channel!.send(controller.envelope(1, ping(1)));
    await until(() => controller.dev.peer.callsOf('/peer seal').length === 1);
    await new Promise((r) => setImmediate(r));
    clock.advance(4000);
    expect(host.data()).toEqual([]);
    cRaw.bufferedAmount = 0;
    clock.advance(4);
    await until(() => host.data().length === 1);
    cRaw.bufferedAmount = 600 * 1024;
    controller.channel!.send(controller.envelope(2, ping(2)));
    await until(() => controller.dev.peer.callsOf('/peer seal').length === 2);
    await new Promise((r) => setImmediate(r));
    for (let i = 0; i < 1300 && controller.closes.length === 0; i += 1) {
      clock.advance(4);
      await new Promise((r) => setImmediate(r));
    }
    expect(controller.closes[0]!.reason).toBe('peer_limit_exceeded');
  });
});

describe('limits on receiving', () => {
  it('a raw message over 100000 characters, or the 129th waiting message, fails with "peer_limit_exceeded"', async () => {
    const first = await start();
    first.hRaw.push(AUTHENTICATED);
    first.hRaw.push('x'.repeat(100001));
    await until(() => first.host.closes.length === 1);
    expect(first.host.closes[0]!.reason).toBe('peer_limit_exceeded');

    const { host, hRaw, session } = await start();
    hRaw.push(AUTHENTICATED);
    await new Promise((r) => setImmediate(r));
    const step1 = { type: 'data', sessionId: session.id, payload: { type: 'secure_handshake', step: 1, data: 'AAAA' } };
    // Each waits for the native exchange of the one before it.
    for (let i = 0; i < 128; i += 1) hRaw.push(step1);
    expect(host.closes).toEqual([]);
    hRaw.push(step1);
    expect(host.closes[0]).toMatchObject({ reason: 'peer_limit_exceeded', code: 1008 });
  });

  it('fails with "peer_verification_timeout" when not active within 120 s', async () => {
    const { host, hRaw } = await start();
    hRaw.push(AUTHENTICATED);
    clock.advance(119999);
    expect(host.closes).toEqual([]);
    clock.advance(1);
    expect(host.closes[0]!.reason).toBe('peer_verification_timeout');
  });
});

describe('the record endpoint', () => {
  it.each<[string, (real: { url: string; token: string }) => unknown]>([
    ['port 0', (r) => ({ ...r, url: 'http://127.0.0.1:0/peer' })],
    ['port 00080', (r) => ({ ...r, url: 'http://127.0.0.1:00080/peer' })],
    ['port 65536', (r) => ({ ...r, url: 'http://127.0.0.1:65536/peer' })],
    ['a token of 63 digits', (r) => ({ ...r, token: r.token.slice(1) })],
    ['an upper-case token', (r) => ({ ...r, token: r.token.toUpperCase().replace(/[0-9]/g, 'A') })],
    ['the path "/peer/"', (r) => ({ ...r, url: r.url + '/' })],
    ['another host', (r) => ({ ...r, url: r.url.replace('127.0.0.1', 'localhost') })],
    ['HTTPS', (r) => ({ ...r, url: r.url.replace('http:', 'https:') })],
  ])('%s is refused with "peer_transport_failed" and the handle is closed', async (_name, answer) => {
    const dev = device();
    dev.peer.faults.bridgeAnswer = answer;
    const side = new Side('host', dev, sessionRecord());
    const raw = new Raw(side.session.id);
    await expect(side.open(raw)).rejects.toMatchObject({ code: 'peer_transport_failed' });
    expect(raw.readyState).toBe(3);
    const handle = (dev.peer.callsOf('peer_begin').length === 1 && dev.peer.callsOf('peer_close')[0]!.args) as { handle: string };
    expect(dev.peer.handles.has(handle.handle)).toBe(false);
  });

  it('maps answers of the endpoint: a kept code fails the channel with it, anything else with "peer_authentication_failed"', async () => {
    for (const [body, code] of [
      [{ error: 'peer_record_replayed' }, 'peer_record_replayed'],
      [{ error: 'Bad thing' }, 'peer_authentication_failed'],
      ['not json', 'peer_authentication_failed'],
    ] as const) {
      const { controller } = await activePair();
      controller.dev.peer.faults.nextReply = { status: 409, body };
      controller.channel!.send(controller.envelope(1, ping(1)));
      await until(() => controller.closes.length === 1);
      expect(controller.closes[0]!.reason).toBe(code);
    }
  });

  it('a record the relay delivers twice is refused as a replay', async () => {
    const { host, hRaw, cRaw, controller } = await activePair();
    controller.channel!.send(controller.envelope(1, ping(1)));
    await until(() => host.data().length === 1);
    const record = cRaw.payloads('secure_record').at(-1)!;
    hRaw.push({ type: 'data', sessionId: host.session.id, payload: record });
    await until(() => host.closes.length === 1);
    expect(host.closes[0]!.reason).toBe('peer_record_replayed');
  });

  it('the codecs and the clipboard work once active, through the endpoint', async () => {
    const { host, controller } = await activePair();
    const h = host.channel!;
    const c = controller.channel!;
    const sealed = await c.secureCodec!.seal('{"over":"rtc"}');
    expect(await h.secureCodec!.open(sealed[0]!)).toBe('{"over":"rtc"}');
    const files = await h.fileCodec!.seal('file text');
    expect(await c.fileCodec!.open(files[0]!)).toBe('file text');
    // A record of one purpose does not open as another.
    await expect(c.secureCodec!.open((await h.fileCodec!.seal('x'))[0]!)).rejects.toMatchObject({ code: 'peer_authentication_failed' });
    const block = Buffer.alloc(131104, 7).toString('base64');
    const direct = await c.secureCodec!.directFile!.seal(block);
    expect(direct).toHaveLength(3);
    expect(await h.secureCodec!.directFile!.open(direct)).toBe(block);
    await h.textClipboard!.write('kopya');
    expect(host.dev.peer.clipboard).toBe('kopya');
    expect(await h.textClipboard!.read()).toBe('kopya');
  });
});

describe('first-use approval', () => {
  it('both sides wait for their users; the codes approve; a wrong code does not; reject ends the channel', async () => {
    const { host, controller, hRaw, cRaw } = await start({ requireCode: 'both' });
    hRaw.push(AUTHENTICATED);
    cRaw.push(AUTHENTICATED);
    const waiting = (d: Device) => d.peer.pendingList().find((e) => e.code !== null);
    await until(() => !!waiting(host.dev) && !!waiting(controller.dev), 'both waiting');
    const h = waiting(host.dev)!;
    const c = waiting(controller.dev)!;
    expect(h.code).toBe(c.code);
    expect(host.dev.peer.raised).toBe(1);
    await expect(approvePeer(h.handle as string, 'AAAAAAAAAAAAAAAA', host.dev.doors)).rejects.toMatchObject({ code: 'peer_authentication_failed' });
    await approvePeer(h.handle as string, c.code as string, host.dev.doors);
    expect(host.active).toBe(false);
    await approvePeer(c.handle as string, h.code as string, controller.dev.doors);
    await until(() => host.active && controller.active, 'both active');
    // Pinned now: the next session between these devices needs no code.
    expect(host.dev.peer.pins.size).toBe(1);

    const again = await start({ requireCode: 'host' });
    again.hRaw.push(AUTHENTICATED);
    again.cRaw.push(AUTHENTICATED);
    await until(() => !!waiting(again.host.dev));
    await rejectPeer(waiting(again.host.dev)!.handle as string, again.host.dev.doors);
    expect(again.host.closes[0]!.reason).toBe('peer_verification_rejected');
  });

  it('a pinned key that changed fails the handle with "peer_key_changed"', async () => {
    const first = await activePair();
    const session = sessionRecord();
    session.hostDevice = first.session.hostDevice;
    const host = new Side('host', device(), session);
    const controller = new Side('controller', first.controller.dev, session);
    const [hRaw, cRaw] = pair(session.id);
    await Promise.all([host.open(hRaw), controller.open(cRaw)]);
    hRaw.push(AUTHENTICATED);
    cRaw.push(AUTHENTICATED);
    await until(() => controller.closes.length === 1);
    expect(controller.closes[0]!.reason).toBe('peer_key_changed');
  });
});

describe('suspension and resumption', () => {
  it('a relay drop suspends both sides; new raw channels resume once the grant is newer, without a new handshake', async () => {
    const { host, controller, hRaw, cRaw, session } = await activePair();
    controller.channel!.send(controller.envelope(1, ping(1)));
    await until(() => host.data().length === 1);
    const outerBefore = cRaw.sent.length;
    hRaw.end(1006, '');
    cRaw.end(1006, '');
    expect(host.closes[0]).toMatchObject({ code: 1006 });
    expect(controller.closes[0]).toMatchObject({ code: 1006 });
    expect(host.channel!.readyState).toBe(3);
    // The native handles stay.
    expect(host.dev.peer.callsOf('/peer close')).toEqual([]);
    expect(host.dev.peer.handles.size).toBe(1);

    const [hRaw2, cRaw2] = pair(session.id, [7, outerBefore]);
    const hostOld = host.channel!;
    const resuming = [host.open(hRaw2), controller.open(cRaw2)];
    let settled = 0;
    for (const p of resuming) void p.then(() => (settled += 1));
    // The runtime's grant still predates the drop: nothing resumes.
    for (let i = 0; i < 8; i += 1) {
      clock.advance(25);
      await new Promise((r) => setImmediate(r));
    }
    expect(settled).toBe(0);
    session.localAuthorityAt = clock.now();
    clock.advance(25);
    await Promise.all(resuming);
    hRaw2.push(AUTHENTICATED);
    cRaw2.push(AUTHENTICATED);
    await until(() => host.active && controller.active, 'resumed');
    for (const side of [host, controller]) expect(side.dev.peer.callsOf('peer_begin')).toHaveLength(1);
    expect([...hRaw2.payloads(), ...cRaw2.payloads()]).toEqual([]);
    // Sequences carry on: logical from the last one sent, outer above the old channel's.
    expect(controller.channel!.sequenceBase).toBe(1);
    controller.channel!.send(controller.envelope(2, ping(2)));
    await until(() => host.data().length === 1);
    expect(host.data()[0]!.sequence).toBe(2);
    expect(cRaw2.sent[0]!.sequence).toBe(outerBefore + 1);
    // Closing the old wrapper late changes nothing for the handle the new one holds.
    hostOld.close();
    expect(host.dev.peer.callsOf('/peer close')).toEqual([]);
    host.channel!.send(host.envelope(1, { type: 'pong', nonce: '0000000000000002' }));
    await until(() => controller.data().length === 1);
  });

  it('a 1008 close revokes: the handle goes, and the owner can never resume', async () => {
    const { host, hRaw, session } = await activePair();
    hRaw.end(1008, 'session_revoked');
    expect(host.closes[0]).toMatchObject({ code: 1008, reason: 'session_revoked' });
    await until(() => host.dev.peer.handles.size === 0, 'handle closed');
    expect(host.dev.peer.callsOf('/peer close')).toHaveLength(1);
    expect(host.dev.peer.pendingList()).toEqual([]);
    const raw = new Raw(session.id);
    await expect(host.open(raw)).rejects.toMatchObject({ code: 'peer_session_unavailable' });
    expect(raw.readyState).toBe(3);
  });

  it('a suspension is disposed once no longer recoverable; a new raw channel closed with 1006 leaves it for later', async () => {
    const { host, hRaw, session } = await activePair();
    hRaw.end(1006, '');
    const closed = new Raw(session.id);
    closed.end(1006, '');
    await expect(host.open(closed)).rejects.toMatchObject({ code: 'peer_transport_failed' });
    expect(host.dev.peer.handles.size).toBe(1);
    host.authorized = false;
    clock.advance(25);
    await until(() => host.dev.peer.handles.size === 0, 'disposed');
    host.authorized = true;
    await expect(host.open(new Raw(session.id))).rejects.toMatchObject({ code: 'peer_session_unavailable' });
  });
});
