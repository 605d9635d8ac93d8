// Stand-ins for the file routes' tests: a scripted file-only peer, an in-memory files
// socket and the server that pairs two of them, and a codec whose direct-file sealing
// cuts a block into records the way the native side does (1..3 records, a 16-byte tag).
import type { SecureCodec, SecureRecord } from '../../src/v2/session/secureChannel';
import type { FilePeerHooks, FilePeerRoute, FileRoutePeer } from '../../src/v2/transport/fileRouteCoordinator';
import type { FileSocket } from '../../src/v2/transport/fileWssTransport';
import type { DirectFileFailure } from '../../src/v2/transport/peerTransport';
import { fakeCodec } from './fakeRtc';

/** A file peer whose readiness and failures the test scripts; it answers probes when asked to. */
export class FakeFilePeer implements FileRoutePeer {
  ready = false;
  unavailable = false;
  failureKind: DirectFileFailure | null = null;
  bufferedAmount = 0;
  directBlockCapable = false;
  started = false;
  closed = false;
  readonly sent: Record<string, unknown>[] = [];
  readonly signals: unknown[] = [];
  /** Probes sent on this peer are answered by the other side. */
  answersProbes = true;
  /** What `start` does: become ready, fail with a kind, or stay connecting. */
  onStart: 'ready' | DirectFileFailure | 'wait' = 'ready';
  sequence = 1000;

  constructor(
    readonly route: FilePeerRoute,
    readonly hooks: FilePeerHooks,
    readonly sessionId: string,
  ) {}

  start(): void {
    this.started = true;
    this.hooks.status({ path: 'connecting', rtt: null });
    if (this.onStart === 'ready') this.becomeReady();
    else if (this.onStart !== 'wait') this.fail(this.onStart);
  }

  becomeReady(): void {
    this.ready = true;
    this.hooks.status({ path: this.route, rtt: null });
  }

  fail(kind: DirectFileFailure): void {
    this.ready = false;
    this.unavailable = true;
    this.failureKind = kind;
    this.hooks.status({ path: 'wss', rtt: null });
  }

  handleSignal(payload: unknown): void {
    this.signals.push(payload);
  }

  send(text: string): boolean {
    if (!this.ready) return false;
    const envelope = JSON.parse(text) as Record<string, unknown>;
    this.sent.push(envelope);
    const payload = envelope.payload as Record<string, unknown>;
    if (payload.type === 'file_route_probe' && this.answersProbes) {
      queueMicrotask(() => this.deliver('file_route_ready', { requestId: payload.requestId, route: payload.route }));
    }
    return true;
  }

  /** An envelope from the other side, as the peer delivers it after its admission. */
  deliver(type: string, fields: Record<string, unknown>): void {
    this.hooks.receive({ type: 'data', sessionId: this.sessionId, sequence: ++this.sequence, payload: { ...fields, type } });
  }

  usesDirectBlocks(): boolean {
    return false;
  }

  waitDirectBlockCapacity(): Promise<void> {
    return Promise.resolve();
  }

  close(): void {
    this.closed = true;
    this.ready = false;
    this.unavailable = true;
  }
}

/** One end of the files socket: an open WebSocket as far as the port uses one. */
export class FakeSocket extends EventTarget implements FileSocket {
  readyState = 1;
  bufferedAmount = 0;
  readonly sent: string[] = [];
  closedWith: { code?: number; reason?: string } | null = null;
  onSend: ((text: string) => void) | null = null;
  /** The port has attached its listeners. */
  listening = false;
  /** The server has sent "authenticated". */
  greeted = false;

  /** Runs once the port listens for messages, as a real socket's frames come after its creation. */
  onListen: (() => void) | null = null;

  override addEventListener(type: string, listener: (event: any) => void): void {
    super.addEventListener(type, listener);
    if (type !== 'message' || this.listening) return;
    this.listening = true;
    const run = this.onListen;
    this.onListen = null;
    if (run) queueMicrotask(run);
  }

  send(data: string): void {
    if (this.readyState !== 1) throw new Error('InvalidStateError');
    this.sent.push(data);
    this.onSend?.(data);
  }

  close(code?: number, reason?: string): void {
    if (this.readyState === 3) return;
    this.readyState = 3;
    this.closedWith = { code, reason };
  }

  /** A text frame from the server. */
  frame(message: unknown): void {
    const data = typeof message === 'string' ? message : JSON.stringify(message);
    this.dispatchEvent(Object.assign(new Event('message'), { data }));
  }

  /** The server closed the socket. */
  serverClose(code: number, reason = ''): void {
    this.readyState = 3;
    this.dispatchEvent(Object.assign(new Event('close'), { code, reason }));
  }
}

/**
 * The server's files socket relay: each side's sockets in the order they opened; a
 * socket is authenticated at once, and both current sockets hear "peer_ready" once the
 * other side is connected. Record frames go to the other side's current socket.
 */
export class FakeFilesServer {
  readonly sockets: Record<'controller' | 'host', FakeSocket[]> = { controller: [], host: [] };
  /** Refuse new sockets with "peer_waiting" "file_server_busy". */
  busy = false;

  current(side: 'controller' | 'host'): FakeSocket | undefined {
    const list = this.sockets[side];
    const socket = list[list.length - 1];
    return socket && socket.readyState === 1 ? socket : undefined;
  }

  open(side: 'controller' | 'host'): Promise<FakeSocket> {
    const socket = new FakeSocket();
    this.sockets[side].push(socket);
    const other = side === 'controller' ? 'host' : 'controller';
    socket.onSend = (text) => {
      const frame = JSON.parse(text) as Record<string, unknown>;
      if (frame.type !== 'record') return;
      const to = this.current(other);
      if (to) queueMicrotask(() => to.frame(text));
    };
    socket.onListen = () => {
      socket.frame({ type: 'authenticated' });
      socket.greeted = true;
      if (this.busy) {
        socket.frame({ type: 'peer_waiting', reason: 'file_server_busy' });
        return;
      }
      const peer = this.current(other);
      if (peer?.greeted) {
        socket.frame({ type: 'peer_ready' });
        peer.frame({ type: 'peer_ready' });
      } else socket.frame({ type: 'peer_waiting', reason: 'peer_not_connected' });
    };
    return Promise.resolve(socket);
  }
}

/** The "files" codec plus direct-file sealing: a block cut into ≤ 49152-byte records behind a 16-byte tag. */
export function fakeFileCodec(key = 'f1'): SecureCodec & { sealed: number; opened: number } {
  const codec = fakeCodec(key);
  const tag = Buffer.alloc(16, key);
  let counter = 1000;
  return Object.assign(codec, {
    directFile: {
      seal: async (data: string): Promise<SecureRecord[]> => {
        const plain = Buffer.from(data, 'base64');
        if (plain.length < 33 || plain.length > 131104) throw new Error('peer_record_invalid');
        const out: SecureRecord[] = [];
        for (let at = 0; at < plain.length; at += 49152) {
          out.push({ counter: String(++counter), data: Buffer.concat([tag, plain.subarray(at, at + 49152)]).toString('base64') });
        }
        return out;
      },
      open: async (records: SecureRecord[]): Promise<string> => {
        const parts = records.map((r) => {
          const bytes = Buffer.from(r.data, 'base64');
          if (!bytes.subarray(0, 16).equals(tag)) throw new Error('peer_record_invalid');
          return bytes.subarray(16);
        });
        return Buffer.concat(parts).toString('base64');
      },
    },
  });
}
