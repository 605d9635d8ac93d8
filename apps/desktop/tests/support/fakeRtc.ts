// An in-memory WebRTC pair for the peer transport's tests, behind its `createPeer`
// factory: two connections that a test links, whose data channels deliver to each
// other asynchronously (as the real ones do), with scriptable channel states and
// buffered amounts, gathered candidates and statistics. A keyed stand-in codec seals
// records the way the end-to-end channel does on the wire ({counter, data}).
import type {
  CreatePeer,
  PeerCandidate,
  PeerConnection,
  PeerDataChannel,
  PeerDescription,
  PeerStatsEntry,
  PeerTransportDoors,
} from '../../src/v2/transport/peerTransport';
import type { SecureCodec, SecureRecord } from '../../src/v2/session/secureChannel';

const FINGERPRINT = Array.from({ length: 32 }, () => 'AB').join(':');
export const FAKE_SDP = `v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=fingerprint:sha-256 ${FINGERPRINT}\r\n`;

export class FakeChannel implements PeerDataChannel {
  readyState = 'connecting';
  buffered = 0;
  binaryType = 'blob';
  twin: FakeChannel | null = null;
  readonly sent: unknown[] = [];
  onopen: ((event: unknown) => void) | null = null;
  onclose: ((event: unknown) => void) | null = null;
  onerror: ((event: unknown) => void) | null = null;
  onmessage: ((event: { data: unknown }) => void) | null = null;

  constructor(
    readonly label: string,
    readonly options: unknown,
  ) {}

  get bufferedAmount(): number {
    return this.buffered;
  }

  send(data: string | ArrayBuffer | ArrayBufferView): void {
    if (this.readyState !== 'open') throw new Error('InvalidStateError');
    this.sent.push(data);
    const twin = this.twin;
    queueMicrotask(() => {
      if (twin && twin.readyState === 'open') twin.onmessage?.({ data });
    });
  }

  close(): void {
    if (this.readyState === 'closed') return;
    this.readyState = 'closed';
    const twin = this.twin;
    queueMicrotask(() => twin?.remoteClosed());
  }

  /** The other end closed: this end closes and says so. */
  remoteClosed(): void {
    if (this.readyState === 'closed') return;
    this.readyState = 'closed';
    this.onclose?.({});
  }

  open(): void {
    this.readyState = 'open';
    this.onopen?.({});
  }

  /** Delivers a raw message to this end as if the other side sent it. */
  inject(data: unknown): void {
    this.onmessage?.({ data });
  }
}

export class FakePc implements PeerConnection {
  connectionState = 'new';
  localDescription: PeerDescription | null = null;
  remoteDescription: PeerDescription | null = null;
  readonly channels: FakeChannel[] = [];
  readonly added: PeerCandidate[] = [];
  stats: PeerStatsEntry[] = [];
  closed = false;
  peer: FakePc | null = null;
  onicecandidate: PeerConnection['onicecandidate'] = null;
  ondatachannel: PeerConnection['ondatachannel'] = null;
  onconnectionstatechange: PeerConnection['onconnectionstatechange'] = null;

  constructor(
    readonly config: unknown,
    private readonly network: FakeNetwork,
  ) {}

  createDataChannel(label: string, options?: unknown): FakeChannel {
    const channel = new FakeChannel(label, options);
    this.channels.push(channel);
    return channel;
  }

  async createOffer(): Promise<PeerDescription> {
    return { type: 'offer', sdp: FAKE_SDP };
  }

  async createAnswer(): Promise<PeerDescription> {
    return { type: 'answer', sdp: FAKE_SDP };
  }

  async setLocalDescription(description: PeerDescription): Promise<void> {
    this.localDescription = description;
    this.network.settle();
  }

  async setRemoteDescription(description: PeerDescription): Promise<void> {
    this.remoteDescription = description;
    this.network.settle();
  }

  async addIceCandidate(candidate: PeerCandidate): Promise<void> {
    this.added.push(candidate);
  }

  async getStats(): Promise<{ forEach(visit: (entry: PeerStatsEntry) => void): void }> {
    const entries = this.stats;
    return { forEach: (visit) => entries.forEach(visit) };
  }

  close(): void {
    this.closed = true;
    this.connectionState = 'closed';
  }

  emitCandidate(candidate: PeerCandidate): void {
    this.onicecandidate?.({ candidate: { toJSON: () => candidate } });
  }

  setState(state: string): void {
    this.connectionState = state;
    this.onconnectionstatechange?.({});
  }

  channel(label: string): FakeChannel {
    const found = this.channels.find((c) => c.label === label);
    if (!found) throw new Error(`no channel ${label}`);
    return found;
  }
}

/**
 * Links the controller's and the host's connection once both descriptions are set:
 * the host receives a twin of each channel the controller created; `autoOpen` opens
 * both ends of the listed labels at once (else the test opens them).
 */
export class FakeNetwork {
  readonly peers: FakePc[] = [];
  autoOpen: ((label: string) => boolean) | null = () => true;
  private linked = false;

  readonly byRole: { controller: FakePc[]; host: FakePc[] } = { controller: [], host: [] };

  /** The factory of one side; each side's connections are kept in creation order. */
  factory(role: 'controller' | 'host'): CreatePeer {
    return (config) => {
      const pc = new FakePc(config, this);
      this.peers.push(pc);
      this.byRole[role].push(pc);
      return pc;
    };
  }

  get controller(): FakePc {
    return this.byRole.controller[0]!;
  }

  get host(): FakePc {
    return this.byRole.host[0]!;
  }

  settle(): void {
    if (this.linked) return;
    const controller = this.peers.find((p) => p.localDescription?.type === 'offer' && p.remoteDescription?.type === 'answer');
    const host = this.peers.find((p) => p.remoteDescription?.type === 'offer' && p.localDescription?.type === 'answer');
    if (!controller || !host) return;
    this.linked = true;
    controller.peer = host;
    host.peer = controller;
    queueMicrotask(() => {
      for (const c of controller.channels) {
        const twin = new FakeChannel(c.label, c.options);
        twin.twin = c;
        c.twin = twin;
        host.channels.push(twin);
        host.ondatachannel?.({ channel: twin });
      }
      for (const c of controller.channels) if (this.autoOpen?.(c.label)) this.open(c.label);
    });
  }

  /** Opens both ends of a lane's channel. */
  open(label: string): void {
    const c = this.peers.flatMap((p) => p.channels).filter((ch) => ch.label === label);
    for (const ch of c) if (ch.readyState === 'connecting') ch.open();
  }
}

/** A keyed stand-in for the end-to-end codec: records carry a tag, a counter and the text. */
export function fakeCodec(key = 'k1'): SecureCodec & { sealed: number; opened: number } {
  let counter = 0;
  const codec = {
    sealed: 0,
    opened: 0,
    seal: async (text: string): Promise<SecureRecord[]> => {
      codec.sealed++;
      counter++;
      return [{ counter: String(counter), data: Buffer.from(`${key}|${text}`, 'utf8').toString('base64') }];
    },
    open: async (record: SecureRecord): Promise<string | null> => {
      codec.opened++;
      const text = Buffer.from(record.data, 'base64').toString('utf8');
      if (!text.startsWith(`${key}|`)) throw new Error('peer_record_invalid');
      return text.slice(key.length + 1);
    },
  };
  return codec;
}

/** A fake clock: timers run only when the test advances it. */
export class FakeClock {
  private t = 0;
  private seq = 0;
  private readonly timers = new Map<number, { at: number; run: () => void; every: number | null }>();

  now = (): number => this.t;

  doors(): Partial<PeerTransportDoors> {
    return {
      now: this.now,
      setTimeout: (run, ms) => this.add(run, ms, null),
      clearTimeout: (id) => void this.timers.delete(id as number),
      setInterval: (run, ms) => this.add(run, ms, ms),
      clearInterval: (id) => void this.timers.delete(id as number),
    };
  }

  private add(run: () => void, ms: number, every: number | null): number {
    const id = ++this.seq;
    this.timers.set(id, { at: this.t + ms, run, every });
    return id;
  }

  /** Moves the clock on, running every timer that falls due, in order. */
  advance(ms: number): void {
    const end = this.t + ms;
    for (;;) {
      let next: [number, { at: number; run: () => void; every: number | null }] | null = null;
      for (const entry of this.timers) if (entry[1].at <= end && (!next || entry[1].at < next[1].at)) next = entry;
      if (!next) break;
      const [id, timer] = next;
      this.t = timer.at;
      if (timer.every === null) this.timers.delete(id);
      else timer.at += timer.every;
      timer.run();
    }
    this.t = end;
  }
}
