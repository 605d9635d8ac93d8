// A scripted host at the far end of the fake LAN connection of a page's controller
// session: a device of its own (its own fake native table, so its own peer service and
// keys) whose end-to-end channel is the application's own `SecureSessionChannel`, on a
// raw channel that plays the native LAN link. What the page sends through "/lan" reaches
// it as the native side would hand it over; what it sends arrives on the page's "/lan"
// polls. It answers the handshake, answers pings, sends the payloads a test gives it and
// keeps every payload it opened.
import { ChannelCloseEvent, type ChannelClosure, type SessionChannel } from '../../src/v2/online/relay';
import type { Session } from '../../src/v2/online/client';
import { SecureSessionChannel, type SecureChannelDoors } from '../../src/v2/session/secureChannel';
import { AUTHENTICATED_WIRE, type FakeLan } from './fakeLan';
import { NativeTable } from './nativeTable';

type Payload = Record<string, unknown> & { type: string };

/** The native LAN link as the host's page sees it: the peer's envelopes come in as "data" messages. */
class LanLink extends EventTarget implements SessionChannel {
  readyState = 1;
  bufferedAmount = 0;
  closure: ChannelClosure | null = null;
  onclose: ((event: ChannelCloseEvent) => void) | null = null;
  onerror: ((event: Event) => void) | null = null;
  private handler: ((event: MessageEvent<string>) => void) | null = null;
  private queue: string[] = [];

  constructor(private readonly lan: FakeLan) {
    super();
  }

  get onmessage() {
    return this.handler;
  }
  set onmessage(handler: ((event: MessageEvent<string>) => void) | null) {
    this.handler = handler;
    if (handler) setImmediate(() => this.flush());
  }

  /** A text from the peer, as the native side delivers it. */
  push(text: string): void {
    if (this.readyState === 3) return;
    this.queue.push(text);
    this.flush();
  }

  private flush(): void {
    while (this.handler && this.queue.length > 0 && this.readyState !== 3) this.handler(new MessageEvent('message', { data: this.queue.shift()! }));
  }

  send(text: string): void {
    if (this.readyState !== 1) throw new Error('closed');
    // The native side carries the envelope and hands it to the peer as a "data" message.
    const envelope = JSON.parse(text) as Record<string, unknown>;
    void this.lan.channelData({ ...envelope, type: 'data' });
  }

  close(): void {
    if (this.readyState === 3) return;
    this.readyState = 3;
    this.closure = { code: 1000, reason: '' };
    const event = new ChannelCloseEvent(1000, '');
    this.onclose?.(event);
    this.dispatchEvent(event);
  }
}

export class LanHostPeer {
  /** The host's own device. */
  readonly device = new NativeTable();
  /** Every payload the host opened, in order. */
  readonly received: Payload[] = [];
  private link: LanLink | null = null;
  private channel: SessionChannel | null = null;
  private sequence = 0;
  private sessionId = '';

  constructor(private readonly lan: FakeLan) {}

  private doors(): SecureChannelDoors {
    const origin = this.device.pageOrigin();
    return {
      invoke: <T>(command: string, args?: Record<string, unknown>) => this.device.invoke(command, args ?? {}, 'main') as Promise<T>,
      // The host's "/peer" endpoint admits its own page's origin only.
      fetch: (url, init) => fetch(url, { ...init, headers: { ...(init.headers as Record<string, string>), origin } }),
      setTimeout: (run, ms) => setTimeout(run, ms),
      clearTimeout: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
      now: () => performance.now(),
    };
  }

  /**
   * Joins the fake LAN's current session as its host and resolves once the end-to-end
   * channel is active (the controller's page must be attached and speaking).
   */
  async join(): Promise<void> {
    const session = this.lan.session;
    if (!session) throw new Error('no LAN session');
    this.sessionId = session.id;
    const link = new LanLink(this.lan);
    this.link = link;
    this.lan.onSend = (wire) => {
      const envelope = JSON.parse(wire) as Record<string, unknown>;
      setImmediate(() => link.push(JSON.stringify({ ...envelope, type: 'data' })));
    };
    link.push(AUTHENTICATED_WIRE);
    const context = { session: { ...session, state: 'active' } as unknown as Session, role: 'host' as const };
    const channel = await SecureSessionChannel.create(link, context, undefined, this.doors());
    this.channel = channel;
    let active!: () => void;
    const activated = new Promise<void>((resolve) => (active = resolve));
    channel.onmessage = (event) => {
      const message = JSON.parse(event.data) as Record<string, unknown>;
      if (message.type === 'authenticated') return active();
      const payload = message.payload as Payload;
      this.received.push(payload);
      if (payload.type === 'ping') this.send({ type: 'pong', nonce: payload.nonce });
    };
    await activated;
  }

  /** Sends one payload to the controller; answers its envelope's sequence. */
  send(payload: Payload): number {
    if (!this.channel) throw new Error('not joined');
    this.sequence += 1;
    this.channel.send(JSON.stringify({ sessionId: this.sessionId, sequence: this.sequence, payload }));
    return this.sequence;
  }

  /** The controller's input events, as the host opened them. */
  inputEvents(): Record<string, unknown>[] {
    return this.received.filter((p) => p.type === 'input').map((p) => p.event as Record<string, unknown>);
  }

  close(): void {
    this.lan.onSend = null;
    this.channel?.close();
    this.link?.close();
    this.channel = null;
  }
}
