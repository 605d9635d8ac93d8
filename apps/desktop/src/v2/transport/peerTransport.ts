// The session's WebRTC data plane between host and controller: four data channels
// ("lanes") that carry session envelopes as sealed fragments, negotiated by "rtc_signal"
// messages over the relay. The relay stays the control plane and the fallback: whatever
// the transport cannot or must not carry goes there, and any fault on the peer side
// fails the transport for good (the session goes on over the relay; a new transport
// only comes with the next relay generation).
//
// Every text on a channel is sealed by the session's end-to-end codec; a transport
// without one never starts, and a text on a channel that is not a sealed record fails
// it, so no data channel can carry or inject anything outside the end-to-end channel.
//
// All of it runs on one event loop. Order is kept by promise chains (one for signals,
// one seal chain and one open chain per lane), and every asynchronous step re-checks
// that the transport is live and the channel still its lane's before it acts. The
// clock, timers, random ids and the peer connection factory are handed in, so a test
// drives the whole transport with a fake clock and an in-memory peer.
import { isRtcSignal } from '@velto/shared-types';
import { STUN_HOST } from '../online/servers';
import { laneOf, PeerAdmission, RELAY_ONLY_TYPES, type Lane, type RelayVerdict, type Role } from '../session/peerAdmission';
import type { SecureCodec, SecureRecord } from '../session/secureChannel';
import { isFileDataType, isObject } from '../session/sessionMessages';
import { DIRECT_FILE_BUFFER, DIRECT_FILE_MESSAGE } from '../files/fileBlocks';
import { directBase64Bytes, directBlock, directBytesBase64, packDirectFrame, readDirectBlock, unpackDirectFrame } from './fileDirectBlocks';
import { FragmentReassembler, fragmentsOf, utf8Bytes, type Fragment } from './peerFragments';

export * from './peerFragments';

export type PeerRole = Role;
export type TransportPath = 'wss' | 'connecting' | 'direct' | 'turn' | 'peer' | 'lan';

export interface TransportStatus {
  path: TransportPath;
  rtt: number | null;
  inputPath?: TransportPath;
  filePath?: string | null;
}

/** The fixed failure categories; nothing else (no native error, SDP or candidate) leaves the transport. */
export type DirectFileFailure = 'unsupported' | 'signaling' | 'timeout' | 'connection' | 'channel' | 'policy' | 'unknown' | 'busy';
export type FileRouteState = 'connecting' | 'ready' | 'unavailable' | 'busy';
export type SignalPurpose = 'direct_files' | 'turn_files';

export const LANE_LABELS: Readonly<Record<Lane, string>> = Object.freeze({
  control: 'velto.control.v1',
  frame: 'velto.frame.v1',
  file: 'velto.file.v1',
  audio: 'velto.audio.v1',
});
export const DIRECT_FILE_LABEL = 'velto.direct-file.v1';
const LANES: readonly Lane[] = ['control', 'frame', 'file', 'audio'];

export const HELLO_MS = 1000;
export const SETUP_MS = 12000;
export const STATS_MS = 2000;
export const MAX_HELD_CANDIDATES = 64;
export const MAX_RECORD_TEXT = 100000;
export const MAX_UNOPENED_TEXT = 16 * 1024 * 1024;
export const MAX_ENVELOPE_BYTES = 2 * 1024 * 1024;
export const FILE_LANE_PARALLEL = 6;
export const LANE_LIMITS: Readonly<Record<Lane, number>> = Object.freeze({
  frame: 2 * 1024 * 1024,
  audio: 128 * 1024,
  control: 512 * 1024,
  file: 512 * 1024,
});
export const STUN_PORT = 3478;
/** Longest wait for buffer room before a direct block gives up with "file_channel_busy". */
export const DIRECT_ROOM_MS = 8000;
/** Low-buffer threshold ceiling while a direct block waits for room. */
export const DIRECT_LOW_BUFFER = 64 * 1024;
/** Received direct frames not yet opened, at most this many full frames' worth. */
export const DIRECT_FRAMES_IN_FLIGHT = 128;
/**
 * Direct blocks taken for sending and not yet handed to the channel: their native seals
 * run at once (as the file lane's text fragments do), the frames still leave in order.
 */
export const DIRECT_BLOCKS_AHEAD = FILE_LANE_PARALLEL;

// ---------------------------------------------------------------------------------
// What the transport needs of a peer connection: the parts of RTCPeerConnection and
// RTCDataChannel it uses, so that a test can hand in an in-memory pair.

export interface PeerDescription {
  type: string;
  sdp?: string;
}

export interface PeerCandidate {
  candidate: string;
  sdpMid?: string | null;
  sdpMLineIndex?: number | null;
  usernameFragment?: string | null;
}

export interface PeerDataChannel {
  readonly label: string;
  readonly readyState: string;
  readonly bufferedAmount: number;
  binaryType: string;
  send(data: string | ArrayBuffer | ArrayBufferView): void;
  close(): void;
  onopen: ((event: unknown) => void) | null;
  onclose: ((event: unknown) => void) | null;
  onerror: ((event: unknown) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
  /** The low-buffer threshold and event of a real data channel (direct blocks wait on them). */
  bufferedAmountLowThreshold?: number;
  onbufferedamountlow?: ((event: unknown) => void) | null;
}

export interface PeerStatsEntry {
  id: string;
  type: string;
  [field: string]: unknown;
}

export interface PeerConnection {
  readonly connectionState: string;
  readonly remoteDescription: PeerDescription | null;
  /** The SCTP transport, once negotiated: its largest message decides direct-block capability. */
  readonly sctp?: { readonly maxMessageSize: number } | null;
  createDataChannel(label: string, options?: { ordered?: boolean; maxRetransmits?: number; negotiated?: boolean; id?: number }): PeerDataChannel;
  createOffer(): Promise<PeerDescription>;
  createAnswer(): Promise<PeerDescription>;
  setLocalDescription(description: PeerDescription): Promise<void>;
  setRemoteDescription(description: PeerDescription): Promise<void>;
  addIceCandidate(candidate: PeerCandidate): Promise<void>;
  /** A stats report: anything with `values()` or `forEach` over its entries. */
  getStats(): Promise<{ forEach(visit: (entry: PeerStatsEntry) => void): void }>;
  close(): void;
  onicecandidate: ((event: { candidate: { toJSON(): PeerCandidate } | PeerCandidate | null }) => void) | null;
  ondatachannel: ((event: { channel: PeerDataChannel }) => void) | null;
  onconnectionstatechange: ((event: unknown) => void) | null;
}

export interface IceServer {
  urls: string | string[];
  username?: string;
  credential?: string;
}

// ---------------------------------------------------------------------------------
// The optional transfer benchmark: only a build with VELTO_FILE_BENCHMARK=1 has it. It
// runs on a direct file connection beside the file lane, on a channel of its own.

declare const __VELTO_FILE_BENCHMARK__: boolean;

export interface FileBenchmarkContext {
  role: PeerRole;
  connection: PeerConnection;
  /** The peer's device name for the panel's title. */
  peer: string;
  /** The file connection is live and file offers are permitted. */
  authorized: () => boolean;
  /** No session file transfer runs on this connection. */
  idle: () => boolean;
}

export type FileBenchmarkLoader = () => Promise<{ openFileBenchmark(context: FileBenchmarkContext): () => void }>;

/** The benchmark of this build, or null (every release build). */
export const builtFileBenchmark: FileBenchmarkLoader | null = __VELTO_FILE_BENCHMARK__ ? () => import('../files/activeSessionBenchmark') : null;

export type CreatePeer = (config: { iceServers: IceServer[]; iceTransportPolicy: 'all' | 'relay' }) => PeerConnection;

/** The web view's own RTCPeerConnection, or null where the web view has no WebRTC. */
export function webViewPeer(): CreatePeer | null {
  const Rtc = (globalThis as { RTCPeerConnection?: new (config: unknown) => unknown }).RTCPeerConnection;
  if (typeof Rtc !== 'function') return null;
  return (config) => new Rtc(config) as unknown as PeerConnection;
}

// ---------------------------------------------------------------------------------
// File routes: the file-route coordinator or direct-files child that a transport may
// own. File data of the interactive transport travels only there; the file transfer
// and the runtime reach them through the transport's file-route operations below.

export interface PeerFileRoutes {
  /** Takes one outgoing file data envelope text; true when it was sent. */
  send(text: string): boolean;
  /** A "rtc_signal" payload with a `purpose`. */
  handleSignal(payload: Record<string, unknown>): void;
  /** What relay-path admission said of a relay message (a probe asks to prepare the file socket). */
  observeRelay?(verdict: RelayVerdict): void;
  start?(): void;
  close(): void;
  readonly fileReady: boolean;
  /** A file-route coordinator exists (online with file routing). */
  readonly filePolicyActive: boolean;
  fileRouteFor(transferId: string): string | null;
  fileBufferedAmount(transferId: string): number;
  canReceiveDirectBlocks(transferId: string): boolean;
  usesDirectBlocks(transferId: string): boolean;
  waitFileBlockCapacity(transferId: string): Promise<void>;
  fileFailure(): DirectFileFailure | null;
  prepareFiles(): Promise<boolean>;
  warmFiles(): void;
  refreshFilePreparation(): void;
  updateFilePolicy(policy: unknown): void;
}

/** The file-route operations the runtime and the file transfer call on a transport. */
export interface PeerFileOperations {
  readonly fileReady: boolean;
  readonly filePolicyActive: boolean;
  fileRouteFor(transferId: string): string | null;
  fileBufferedAmount(transferId: string): number;
  canReceiveDirectBlocks(transferId: string): boolean;
  usesDirectBlocks(transferId: string): boolean;
  /** Rejects with "file_channel_busy" when there is no peer. */
  waitFileBlockCapacity(transferId: string): Promise<void>;
  fileFailure(): DirectFileFailure | null;
  prepareFiles(): Promise<boolean>;
  warmFiles(): void;
  refreshFilePreparation(): void;
  updateFilePolicy(policy: unknown): void;
}

export interface PeerTransportDoors {
  now: () => number;
  setTimeout: (run: () => void, ms: number) => unknown;
  clearTimeout: (timer: unknown) => void;
  setInterval: (run: () => void, ms: number) => unknown;
  clearInterval: (timer: unknown) => void;
  /** A random version-4 UUID in lower case. */
  uuid: () => string;
}

export const pageTransportDoors = (): PeerTransportDoors => ({
  now: () => performance.now(),
  setTimeout: (run, ms) => globalThis.setTimeout(run, ms),
  clearTimeout: (timer) => globalThis.clearTimeout(timer as ReturnType<typeof setTimeout>),
  setInterval: (run, ms) => globalThis.setInterval(run, ms),
  clearInterval: (timer) => globalThis.clearInterval(timer as ReturnType<typeof setInterval>),
  uuid: () => crypto.randomUUID(),
});

export interface PeerTransportOptions {
  sessionId: string;
  role: PeerRole;
  /** True while the relay generation that made the transport is open, authenticated and within the lease. */
  authorized: () => boolean;
  /** Whether the session's current permissions allow a payload type. */
  permitted: (type: string) => boolean;
  /** The session's ICE servers (the answer's `iceServers`). */
  iceServers: () => Promise<IceServer[]>;
  /** Sends one "rtc_signal" payload in a fresh envelope over the relay. */
  signal: (payload: Record<string, unknown>) => void;
  /** Sends a whole envelope text over the relay. */
  relay: (text: string) => void;
  /** Delivers an admitted envelope to the runtime. */
  receive: (envelope: Record<string, unknown>) => void;
  status: (status: TransportStatus) => void;
  /** The transport failed; true when a file transfer ran on the peer route. */
  fallback: (fileTransferOnPeer: boolean) => void;
  /** The end-to-end codec of the session's peer records; without one the transport never starts. */
  secureCodec?: SecureCodec | null;
  /** Defaults to the web view's RTCPeerConnection; null: the web view has no WebRTC. */
  createPeer?: CreatePeer | null;
  /** File-only mode: one file lane, signals of one purpose. */
  directFilesOnly?: boolean;
  /** File-only flavour: "direct" (host, srflx and prflx candidates only) or "turn" (relay candidates only). */
  fileIceMode?: 'direct' | 'turn';
  /** This transport never negotiates interactive WebRTC; it only owns its file routes. */
  desktopRelayOnly?: boolean;
  /** The file routes this transport owns (coordinator or direct-files child). */
  fileRoutes?: PeerFileRoutes | null;
  fileIceServers?: () => Promise<IceServer[]>;
  /** The transfer benchmark to open on a direct file connection; defaults to the build's own (none in release). */
  fileBenchmark?: FileBenchmarkLoader | null;
  /** The peer's device name, shown by the transfer benchmark. */
  peerName?: () => string;
  doors?: Partial<PeerTransportDoors>;
}

// ---------------------------------------------------------------------------------
// Helpers

const LOWER_UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const DIRECT_TYPES = new Set(['host', 'srflx', 'prflx']);

/** The candidate type of an ICE candidate line: the word after "typ". */
export function candidateType(line: string): string | null {
  const m = / typ ([a-z]+)/.exec(line);
  return m ? (m[1] as string) : null;
}

function sdpHasForeignCandidate(sdp: string): boolean {
  for (const line of sdp.split(/\r?\n/)) {
    if (!line.startsWith('a=candidate:')) continue;
    const type = candidateType(line);
    if (!type || !DIRECT_TYPES.has(type)) return true;
  }
  return false;
}

function sealedRecord(text: string): SecureRecord | null {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isObject(value)) return null;
  const keys = Object.keys(value);
  if (keys.length !== 2 || typeof value.counter !== 'string' || typeof value.data !== 'string') return null;
  return { counter: value.counter, data: value.data };
}

function stunOnly(servers: IceServer[]): IceServer[] {
  const out: IceServer[] = [];
  for (const server of servers) {
    const urls = (Array.isArray(server.urls) ? server.urls : [server.urls]).filter(
      (u) => typeof u === 'string' && /^stuns?:/i.test(u),
    );
    if (urls.length > 0) out.push({ urls });
  }
  return out;
}

function turnOnly(servers: IceServer[]): IceServer[] {
  const out: IceServer[] = [];
  for (const server of servers) {
    const urls = (Array.isArray(server.urls) ? server.urls : [server.urls]).filter(
      (u) => typeof u === 'string' && /^turns?:/i.test(u),
    );
    if (urls.length > 0) out.push({ ...server, urls });
  }
  return out;
}

/** The public STUN server of the build. */
export function publicStun(): IceServer[] {
  return [{ urls: `stun:${STUN_HOST}:${STUN_PORT}` }];
}

interface LaneState {
  channel: PeerDataChannel | null;
  /** Envelope bytes accepted for sending and not yet handed to the channel. */
  waiting: number;
  seal: Promise<void>;
  open: Promise<void>;
  /** File lane: native open calls running now, and those waiting for a slot. */
  opening: number;
  slotWaiters: (() => void)[];
  /** File lane: direct blocks taken and not yet sent (or dropped), and who waits for one to go. */
  blocksAhead: number;
  blockWaiters: (() => void)[];
}

/** A direct block (or the engine's capacity check) waiting for room on the file channel. */
interface RoomWaiter {
  channel: PeerDataChannel;
  size: number;
  settle: (ok: boolean) => void;
}

class PeerFailure extends Error {
  constructor(readonly kind: DirectFileFailure) {
    super(kind);
  }
}

// ---------------------------------------------------------------------------------

export class SessionPeerTransport implements PeerFileOperations {
  readonly sessionId: string;
  readonly role: PeerRole;
  readonly admission: PeerAdmission;
  readonly #o: PeerTransportOptions;
  readonly #doors: PeerTransportDoors;
  readonly #codec: SecureCodec | null;
  readonly #createPeer: CreatePeer | null;
  readonly #fileOnly: boolean;
  readonly #purpose: SignalPurpose | null;
  readonly #lanes: readonly Lane[];
  readonly #lane = new Map<Lane, LaneState>();

  #pc: PeerConnection | null = null;
  #negotiationId: string | null = null;
  #helloSeen = false;
  #helloAnswered = false;
  #localSdpSent = false;
  #published = false;
  #remoteSet = false;
  #failed = false;
  #closed = false;
  #started = false;
  #failureKind: DirectFileFailure | null = null;
  #heldRemote: PeerCandidate[] = [];
  #heldLocal: PeerCandidate[] = [];
  #helloTimer: unknown;
  #setupTimer: unknown;
  #statsTimer: unknown;
  #signals: Promise<void> = Promise.resolve();
  readonly #reassembler = new FragmentReassembler();
  #unopened = 0;
  #route: { path: TransportPath; rtt: number | null } = { path: 'peer', rtt: null };
  #benchmark: (() => void) | null = null;
  #benchmarkTried = false;

  constructor(options: PeerTransportOptions) {
    this.#o = options;
    this.sessionId = options.sessionId;
    this.role = options.role;
    this.#doors = { ...pageTransportDoors(), ...options.doors };
    this.#codec = options.secureCodec ?? null;
    this.#createPeer = options.createPeer === undefined ? webViewPeer() : options.createPeer;
    this.#fileOnly = options.directFilesOnly === true;
    this.#purpose = this.#fileOnly ? (options.fileIceMode === 'turn' ? 'turn_files' : 'direct_files') : null;
    this.#lanes = this.#fileOnly ? ['file'] : LANES;
    for (const lane of this.#lanes) {
      this.#lane.set(lane, {
        channel: null,
        waiting: 0,
        seal: Promise.resolve(),
        open: Promise.resolve(),
        opening: 0,
        slotWaiters: [],
        blocksAhead: 0,
        blockWaiters: [],
      });
    }
    this.admission = new PeerAdmission({
      sessionId: options.sessionId,
      role: options.role,
      permitted: (type) => this.#permitted(type),
      now: () => this.#doors.now(),
      fileOnly: this.#fileOnly,
      directBlockCapable: () => this.directBlockCapable,
    });
  }

  // --- read-only state ---------------------------------------------------------------

  #authorized(): boolean {
    try {
      return this.#o.authorized() === true;
    } catch {
      return false;
    }
  }

  #permitted(type: string): boolean {
    try {
      return this.#o.permitted(type) === true;
    } catch {
      return false;
    }
  }

  /** Not closed, not failed, and authorized. */
  #live(): boolean {
    return !this.#closed && !this.#failed && this.#authorized();
  }

  #open(lane: Lane): boolean {
    return this.#lane.get(lane)?.channel?.readyState === 'open';
  }

  get ready(): boolean {
    return this.#live() && this.#lanes.every((lane) => this.#open(lane));
  }

  get inputReady(): boolean {
    return this.#live() && !this.#fileOnly && this.#open('control');
  }

  get inputBufferedAmount(): number | null {
    if (!this.inputReady) return null;
    const control = this.#lane.get('control')!;
    return (control.channel?.bufferedAmount ?? 0) + control.waiting;
  }

  get bufferedAmount(): number {
    let n = 0;
    for (const state of this.#lane.values()) n += (state.channel?.bufferedAmount ?? 0) + state.waiting;
    return n;
  }

  /**
   * A direct file peer that can carry whole file blocks as binary frames: file-only
   * "direct", its codec seals direct blocks, ready, and SCTP takes the largest frame.
   */
  get directBlockCapable(): boolean {
    if (!this.#fileOnly || this.#purpose !== 'direct_files' || !this.#codec?.directFile || !this.ready) return false;
    const size = this.#pc?.sctp?.maxMessageSize;
    return typeof size === 'number' && size >= DIRECT_FILE_MESSAGE;
  }

  get unavailable(): boolean {
    return this.#failed || this.#closed;
  }

  /** The recorded failure kind of a file-only transport. */
  get failureKind(): DirectFileFailure | null {
    return this.#failureKind;
  }

  // --- file-route operations (answered by the file routes this transport owns) -------

  get fileReady(): boolean {
    if (this.#fileOnly) return this.ready;
    return this.#o.fileRoutes?.fileReady === true;
  }

  get filePolicyActive(): boolean {
    return this.#o.fileRoutes?.filePolicyActive === true;
  }

  fileRouteFor(transferId: string): string | null {
    return this.#o.fileRoutes?.fileRouteFor(transferId) ?? null;
  }

  fileBufferedAmount(transferId: string): number {
    if (this.#fileOnly) return this.bufferedAmount;
    return this.#o.fileRoutes?.fileBufferedAmount(transferId) ?? 0;
  }

  canReceiveDirectBlocks(transferId: string): boolean {
    if (this.#fileOnly) return this.directBlockCapable;
    return this.#o.fileRoutes?.canReceiveDirectBlocks(transferId) === true;
  }

  usesDirectBlocks(transferId: string): boolean {
    if (this.#fileOnly) return this.admission.usesDirectBlocks(transferId);
    return this.#o.fileRoutes?.usesDirectBlocks(transferId) === true;
  }

  waitFileBlockCapacity(transferId: string): Promise<void> {
    if (this.#fileOnly) return this.waitDirectBlockCapacity();
    const routes = this.#o.fileRoutes;
    if (!routes) return Promise.reject(Object.assign(new Error('file_channel_busy'), { code: 'file_channel_busy' }));
    return routes.waitFileBlockCapacity(transferId);
  }

  fileFailure(): DirectFileFailure | null {
    if (this.#fileOnly) return this.#failureKind;
    return this.#o.fileRoutes?.fileFailure() ?? null;
  }

  prepareFiles(): Promise<boolean> {
    return this.#o.fileRoutes?.prepareFiles() ?? Promise.resolve(false);
  }

  warmFiles(): void {
    this.#o.fileRoutes?.warmFiles();
  }

  refreshFilePreparation(): void {
    this.#o.fileRoutes?.refreshFilePreparation();
  }

  updateFilePolicy(policy: unknown): void {
    this.#o.fileRoutes?.updateFilePolicy(policy);
  }

  // --- start -------------------------------------------------------------------------

  start(): void {
    if (this.#started || this.#closed || !this.#authorized()) return;
    this.#started = true;
    if (this.#o.desktopRelayOnly === true && !this.#fileOnly) {
      this.#report({ path: 'wss', rtt: null });
      this.#o.fileRoutes?.start?.();
      return;
    }
    if (!this.#createPeer) {
      if (this.#fileOnly) this.#fail('unsupported', false);
      else this.#o.fileRoutes?.start?.();
      return;
    }
    // Nothing travels on a channel without the end-to-end codec: such a transport
    // stays on the relay (file routes have their own sealing and may still start).
    if (!this.#codec) {
      this.#report({ path: 'wss', rtt: null });
      if (this.#fileOnly) this.#fail('unknown', false);
      else this.#o.fileRoutes?.start?.();
      return;
    }
    this.#report({ path: 'connecting', rtt: null });
    this.#sendSignal({ kind: 'hello' });
    this.#helloTimer = this.#doors.setInterval(() => this.#helloTick(), HELLO_MS);
    this.#setupTimer = this.#doors.setTimeout(() => {
      this.#setupTimer = undefined;
      this.#fail(this.#remoteSet ? 'timeout' : 'signaling', false);
    }, SETUP_MS);
    this.#o.fileRoutes?.start?.();
  }

  #helloTick(): void {
    if (this.#closed || this.#failed) return;
    if (!this.#authorized()) {
      this.close();
      return;
    }
    if (!this.#helloSeen) this.#sendSignal({ kind: 'hello' });
  }

  #sendSignal(fields: Record<string, unknown>): void {
    const payload: Record<string, unknown> = { type: 'rtc_signal', ...fields };
    if (this.#purpose) {
      payload.purpose = this.#purpose;
      payload.peerRole = this.role;
    }
    this.#o.signal(payload);
  }

  // --- signals -----------------------------------------------------------------------

  /** Takes every "rtc_signal" payload that arrives over the relay. */
  handleSignal(payload: unknown): void {
    if (!isObject(payload)) return;
    const purpose = payload.purpose;
    if (!this.#fileOnly && purpose !== undefined) {
      if (this.role === 'host' && purpose === 'direct_files' && payload.kind === 'hello' && payload.peerRole === 'controller') {
        this.#o.fileRoutes?.warmFiles();
      }
      this.#o.fileRoutes?.handleSignal(payload);
      return;
    }
    if (this.#o.desktopRelayOnly === true && !this.#fileOnly) return;
    if (this.#fileOnly && purpose !== this.#purpose) return;
    if (!this.#live() || !this.#started || !this.#codec || !this.#createPeer) return;
    const peer: Role = this.role === 'host' ? 'controller' : 'host';
    if (payload.peerRole !== undefined && payload.peerRole === this.role) return;
    if (!isRtcSignal(payload, peer)) return;
    if (this.#fileOnly && this.#purpose === 'direct_files' && this.#foreignCandidate(payload)) {
      this.#fail('policy', true);
      return;
    }
    this.#signals = this.#signals
      .then(() => this.#signal(payload))
      .catch((error: unknown) => this.#fail(error instanceof PeerFailure ? error.kind : 'signaling', true));
  }

  #foreignCandidate(payload: Record<string, unknown>): boolean {
    if (typeof payload.sdp === 'string' && sdpHasForeignCandidate(payload.sdp)) return true;
    const c = payload.candidate;
    if (isObject(c) && typeof c.candidate === 'string') {
      const type = candidateType(c.candidate);
      return !type || !DIRECT_TYPES.has(type);
    }
    return false;
  }

  async #signal(p: Record<string, unknown>): Promise<void> {
    if (!this.#live()) return;
    switch (p.kind) {
      case 'hello':
        if (!this.#helloAnswered) {
          this.#helloAnswered = true;
          this.#sendSignal({ kind: 'hello' });
        }
        this.#helloSeen = true;
        if (this.role === 'controller' && !this.#pc) await this.#offer();
        return;
      case 'offer': {
        if (this.role !== 'host' || this.#pc || typeof p.sdp !== 'string' || typeof p.negotiationId !== 'string') return;
        if (!LOWER_UUID.test(p.negotiationId)) return;
        this.#negotiationId = p.negotiationId;
        const pc = await this.#makePeer();
        if (!pc || !this.#current(pc)) return;
        await pc.setRemoteDescription({ type: 'offer', sdp: p.sdp });
        if (!this.#current(pc)) return;
        this.#remoteSet = true;
        await this.#addHeld(pc);
        const answer = await pc.createAnswer();
        if (!this.#current(pc)) return;
        await pc.setLocalDescription(answer);
        if (!this.#current(pc)) return;
        this.#publish('answer', answer.sdp ?? '');
        return;
      }
      default:
        break;
    }
    const pc = this.#pc;
    if (!pc || p.negotiationId !== this.#negotiationId) return;
    switch (p.kind) {
      case 'answer':
        if (this.role !== 'controller' || this.#remoteSet || typeof p.sdp !== 'string') return;
        await pc.setRemoteDescription({ type: 'answer', sdp: p.sdp });
        if (!this.#current(pc)) return;
        this.#remoteSet = true;
        await this.#addHeld(pc);
        return;
      case 'ice': {
        const candidate = p.candidate as PeerCandidate;
        if (this.#remoteSet) {
          await pc.addIceCandidate(candidate);
          return;
        }
        if (this.#heldRemote.length >= MAX_HELD_CANDIDATES) throw new PeerFailure('unknown');
        this.#heldRemote.push(candidate);
        return;
      }
      case 'reset':
        this.#fail('unknown', false);
        return;
      default:
        return;
    }
  }

  #current(pc: PeerConnection): boolean {
    return this.#live() && this.#pc === pc;
  }

  async #addHeld(pc: PeerConnection): Promise<void> {
    const held = this.#heldRemote;
    this.#heldRemote = [];
    for (const candidate of held) {
      if (!this.#current(pc)) return;
      await pc.addIceCandidate(candidate);
    }
  }

  async #offer(): Promise<void> {
    this.#negotiationId = this.#doors.uuid().toLowerCase();
    const pc = await this.#makePeer();
    if (!pc || !this.#current(pc)) return;
    for (const lane of this.#lanes) {
      const label = this.#fileOnly ? DIRECT_FILE_LABEL : LANE_LABELS[lane];
      const options = lane === 'audio' ? { ordered: true, maxRetransmits: 0 } : { ordered: true };
      this.#adopt(lane, pc.createDataChannel(label, options));
    }
    const offer = await pc.createOffer();
    if (!this.#current(pc)) return;
    await pc.setLocalDescription(offer);
    if (!this.#current(pc)) return;
    this.#publish('offer', offer.sdp ?? '');
  }

  async #servers(): Promise<{ servers: IceServer[]; policy: 'all' | 'relay' }> {
    if (this.#fileOnly && this.#purpose === 'turn_files') {
      const source = this.#o.fileIceServers ?? this.#o.iceServers;
      let list: IceServer[];
      try {
        list = await source();
      } catch {
        throw new PeerFailure('signaling');
      }
      const turn = turnOnly(Array.isArray(list) ? list : []);
      if (turn.length === 0) throw new PeerFailure('signaling');
      return { servers: turn, policy: 'relay' };
    }
    if (this.#fileOnly) return { servers: stunOnly(publicStun()), policy: 'all' };
    try {
      const list = await this.#o.iceServers();
      if (Array.isArray(list)) return { servers: list, policy: 'all' };
    } catch {
      // The public STUN server below.
    }
    return { servers: publicStun(), policy: 'all' };
  }

  async #makePeer(): Promise<PeerConnection | null> {
    const { servers, policy } = await this.#servers();
    if (!this.#live() || this.#pc) return null;
    const pc = this.#createPeer!({ iceServers: servers, iceTransportPolicy: policy });
    this.#pc = pc;
    pc.onicecandidate = (event) => this.#localCandidate(pc, event.candidate);
    pc.ondatachannel = (event) => this.#incomingChannel(pc, event.channel);
    pc.onconnectionstatechange = () => {
      if (this.#pc !== pc || this.#closed || this.#failed) return;
      const state = pc.connectionState;
      if (state === 'failed' || state === 'closed' || state === 'disconnected') this.#fail('connection', true);
    };
    return pc;
  }

  #publish(kind: 'offer' | 'answer', sdp: string): void {
    this.#sendSignal({ kind, negotiationId: this.#negotiationId, sdp });
    this.#localSdpSent = true;
    this.#published = true;
    const held = this.#heldLocal;
    this.#heldLocal = [];
    for (const candidate of held) this.#sendSignal({ kind: 'ice', negotiationId: this.#negotiationId, candidate });
  }

  #localCandidate(pc: PeerConnection, raw: { toJSON(): PeerCandidate } | PeerCandidate | null): void {
    if (!raw || this.#pc !== pc || !this.#live() || !this.#negotiationId) return;
    const json = typeof (raw as { toJSON?: unknown }).toJSON === 'function' ? (raw as { toJSON(): PeerCandidate }).toJSON() : (raw as PeerCandidate);
    if (!json || typeof json.candidate !== 'string' || json.candidate === '') return;
    if (this.#fileOnly && this.#purpose === 'direct_files') {
      const type = candidateType(json.candidate);
      if (!type || !DIRECT_TYPES.has(type)) return;
    }
    const candidate: PeerCandidate = { candidate: json.candidate };
    if (json.sdpMid !== undefined) candidate.sdpMid = json.sdpMid;
    if (json.sdpMLineIndex !== undefined) candidate.sdpMLineIndex = json.sdpMLineIndex;
    if (json.usernameFragment !== undefined) candidate.usernameFragment = json.usernameFragment;
    if (!this.#localSdpSent) {
      if (this.#heldLocal.length >= MAX_HELD_CANDIDATES) {
        this.#fail('unknown', true);
        return;
      }
      this.#heldLocal.push(candidate);
      return;
    }
    this.#sendSignal({ kind: 'ice', negotiationId: this.#negotiationId, candidate });
  }

  // --- channels ----------------------------------------------------------------------

  #laneOfLabel(label: string): Lane | null {
    if (this.#fileOnly) return label === DIRECT_FILE_LABEL ? 'file' : null;
    for (const lane of LANES) if (LANE_LABELS[lane] === label) return lane;
    return null;
  }

  #incomingChannel(pc: PeerConnection, channel: PeerDataChannel): void {
    if (this.#pc !== pc || this.#closed || this.#failed) {
      try {
        channel.close();
      } catch {
        // Already closed.
      }
      return;
    }
    const lane = this.role === 'host' ? this.#laneOfLabel(channel.label) : null;
    if (!lane || this.#lane.get(lane)!.channel) {
      try {
        channel.close();
      } catch {
        // Already closed.
      }
      this.#fail('unknown', true);
      return;
    }
    this.#adopt(lane, channel);
  }

  #adopt(lane: Lane, channel: PeerDataChannel): void {
    const state = this.#lane.get(lane)!;
    state.channel = channel;
    if (this.#fileOnly) channel.binaryType = 'arraybuffer';
    const mine = () => state.channel === channel && !this.#closed && !this.#failed;
    channel.onopen = () => {
      if (!mine()) return;
      this.#channelOpened();
    };
    channel.onclose = () => {
      if (!mine()) return;
      this.#fail('channel', true);
    };
    channel.onerror = () => {
      if (!mine()) return;
      this.#fail('channel', true);
    };
    channel.onmessage = (event) => {
      if (!mine() || !this.#authorized()) return;
      this.#received(lane, channel, event.data);
    };
    if (channel.readyState === 'open') this.#channelOpened();
  }

  #channelOpened(): void {
    const usable = this.#fileOnly ? this.ready : this.inputReady;
    if (!usable) {
      this.#report(this.#routeReport());
      return;
    }
    if (this.#setupTimer !== undefined) this.#doors.clearTimeout(this.#setupTimer);
    if (this.#helloTimer !== undefined) this.#doors.clearInterval(this.#helloTimer);
    this.#setupTimer = undefined;
    this.#helloTimer = undefined;
    this.#route = { path: 'peer', rtt: null };
    this.#report(this.#routeReport());
    if (this.#statsTimer === undefined) {
      void this.#sample();
      this.#statsTimer = this.#doors.setInterval(() => void this.#sample(), STATS_MS);
    }
    this.#openBenchmark();
  }

  /**
   * Once per direct file connection with an end-to-end codec (never a TURN one): the
   * transfer benchmark, when this build has it, the session is authorised, file offers
   * are permitted and no file transfer runs. Its failures stay on its own channel.
   */
  #openBenchmark(): void {
    const load = this.#o.fileBenchmark === undefined ? builtFileBenchmark : this.#o.fileBenchmark;
    if (!load || this.#benchmarkTried || !this.#fileOnly || this.#purpose !== 'direct_files' || !this.#codec) return;
    const pc = this.#pc;
    const idle = () => !this.admission.peerTransferActive;
    if (!pc || !this.ready || !this.#permitted('file_offer') || !idle()) return;
    this.#benchmarkTried = true;
    const authorized = () => this.#current(pc) && this.ready && this.#permitted('file_offer');
    let peer = '';
    try {
      peer = this.#o.peerName?.() ?? '';
    } catch {
      peer = '';
    }
    load()
      .then((module) => {
        if (!this.#current(pc) || !this.ready) return;
        this.#benchmark = module.openFileBenchmark({ role: this.role, connection: pc, peer, authorized, idle });
      })
      .catch(() => undefined);
  }

  #closeBenchmark(): void {
    const close = this.#benchmark;
    this.#benchmark = null;
    try {
      close?.();
    } catch {
      // The benchmark's own trouble.
    }
  }

  #routeReport(): TransportStatus {
    const { path, rtt } = this.#route;
    if (this.#lanes.every((lane) => this.#open(lane))) return { path, rtt };
    if (!this.#fileOnly && this.#open('control')) return { path: 'wss', rtt, inputPath: path };
    return { path: 'wss', rtt };
  }

  #report(status: TransportStatus): void {
    try {
      this.#o.status(status);
    } catch {
      // The runtime's view of the route is its own.
    }
  }

  async #sample(): Promise<void> {
    const pc = this.#pc;
    if (!pc || !this.#live()) return;
    let report: { forEach(visit: (entry: PeerStatsEntry) => void): void };
    try {
      report = await pc.getStats();
    } catch {
      return;
    }
    if (!this.#current(pc)) return;
    const entries = new Map<string, PeerStatsEntry>();
    try {
      report.forEach((entry) => {
        if (entry && typeof entry.id === 'string') entries.set(entry.id, entry);
      });
    } catch {
      return;
    }
    let pair: PeerStatsEntry | undefined;
    for (const entry of entries.values()) {
      if (entry.type === 'transport' && typeof entry.selectedCandidatePairId === 'string') {
        pair = entries.get(entry.selectedCandidatePairId);
        if (pair) break;
      }
    }
    if (!pair) {
      for (const entry of entries.values()) {
        if (entry.type === 'candidate-pair' && entry.state === 'succeeded' && entry.nominated === true) {
          pair = entry;
          break;
        }
      }
    }
    if (!pair) return;
    const local = entries.get(String(pair.localCandidateId))?.candidateType;
    const remote = entries.get(String(pair.remoteCandidateId))?.candidateType;
    let path: TransportPath = 'peer';
    if (local === 'relay' || remote === 'relay') path = 'turn';
    else if (DIRECT_TYPES.has(String(local)) && DIRECT_TYPES.has(String(remote))) path = 'direct';
    const seconds = pair.currentRoundTripTime;
    const rtt = typeof seconds === 'number' && Number.isFinite(seconds) && seconds >= 0 ? Math.round(seconds * 1000) : null;
    if (this.#fileOnly && this.#purpose === 'direct_files' && path === 'turn') {
      this.#fail('policy', true);
      return;
    }
    this.#route = { path, rtt };
    this.#report(this.#routeReport());
  }

  // --- sending -----------------------------------------------------------------------

  /**
   * Takes one outgoing envelope text of the runtime. True when it was sent (on a channel
   * or over the relay), false when it was refused; the caller decides what a refusal
   * means (a file message cancels its transfer, a clipboard image shows a notice).
   */
  send(text: string): boolean {
    if (this.#closed || !this.#authorized() || typeof text !== 'string') return false;
    let envelope: unknown;
    try {
      envelope = JSON.parse(text);
    } catch {
      return false;
    }
    const payload = isObject(envelope) ? envelope.payload : undefined;
    const type = isObject(payload) && typeof payload.type === 'string' ? payload.type : null;

    if (type === 'file_notice') {
      if (!this.admission.admitSend(payload, 'relay')) return false;
      return this.#relay(text, type);
    }
    const fileData = type !== null && isFileDataType(type);
    if (!this.#fileOnly && fileData) {
      if (!isObject(envelope) || envelope.sessionId !== this.sessionId) return false;
      const routes = this.#o.fileRoutes;
      if (!routes) return false;
      try {
        return routes.send(text) === true;
      } catch {
        return false;
      }
    }
    if (this.#fileOnly) {
      if (!isObject(envelope) || envelope.sessionId !== this.sessionId || !fileData || !this.ready) return false;
      if (type === 'file_chunk' && isObject(payload) && typeof payload.transferId === 'string' && this.admission.usesDirectBlocks(payload.transferId)) {
        return this.#sendDirectBlock(envelope, payload);
      }
    }
    if (!isObject(envelope) || envelope.sessionId !== this.sessionId || !isObject(payload)) {
      return this.#relay(text, type);
    }
    if (type === null) return false;

    if (type === 'rtc_signal' || RELAY_ONLY_TYPES.has(type)) {
      if (!this.admission.admitSend(payload, 'relay')) return false;
      return this.#relay(text, type);
    }

    // A file message keeps the route of its transfer or batch.
    const bound = fileData ? this.admission.routeOf(payload) : null;
    const peerRoute = bound !== null ? bound === 'peer' : type === 'input' ? this.inputReady : this.ready;
    if (!peerRoute) {
      if (bound === 'peer') return false;
      if (!this.admission.admitSend(payload, 'relay')) return false;
      return this.#relay(text, type);
    }
    return this.#sendOnPeer(text, payload, type);
  }

  #relay(text: string, type: string | null): boolean {
    try {
      this.#o.relay(text);
      return true;
    } catch (error) {
      if (type === 'diagnostic_batch') return false;
      throw error;
    }
  }

  #sendOnPeer(text: string, payload: Record<string, unknown>, type: string): boolean {
    if (type === 'input' ? !this.inputReady : !this.ready) return false;
    if (!this.#permitted(type)) return false;
    const lane = this.#fileOnly ? 'file' : laneOf(type);
    const state = this.#lane.get(lane)!;
    const channel = state.channel!;
    const bytes = utf8Bytes(text);
    if (bytes > MAX_ENVELOPE_BYTES) return false;
    const limit = LANE_LIMITS[lane];
    // A message that could never fit its lane is refused on its own; the lane is fine.
    if (bytes > limit) return false;
    if (channel.bufferedAmount + state.waiting + bytes > limit) {
      if ((lane === 'control' || lane === 'file') && type !== 'diagnostic_batch') this.#fail('unknown', true);
      return false;
    }
    // Admission commits its effects (budgets, transfer progress): the last check.
    if (!this.admission.admitSend(payload, 'peer')) return false;
    let fragments: Fragment[];
    try {
      fragments = fragmentsOf(text, this.#doors.uuid().toLowerCase());
    } catch {
      this.#fail('unknown', true);
      return false;
    }
    state.waiting += bytes;
    const codec = this.#codec!;
    const live = () => !this.#closed && !this.#failed && this.#authorized() && state.channel === channel;
    state.seal = state.seal
      .then(async () => {
        if (!live()) return;
        if (lane === 'file') {
          for (let i = 0; i < fragments.length; i += FILE_LANE_PARALLEL) {
            const batch = fragments.slice(i, i + FILE_LANE_PARALLEL).map((f) => codec.seal(JSON.stringify(f)));
            const sealed = await Promise.all(batch);
            if (!live()) return;
            for (const records of sealed) for (const record of records) channel.send(JSON.stringify(record));
          }
          return;
        }
        for (const fragment of fragments) {
          const records = await codec.seal(JSON.stringify(fragment));
          if (!live()) return;
          for (const record of records) channel.send(JSON.stringify(record));
        }
      })
      .catch(() => {
        if (state.channel === channel) this.#fail('unknown', true);
      })
      .finally(() => {
        state.waiting -= bytes;
      });
    return true;
  }

  // --- direct blocks -----------------------------------------------------------------

  readonly #roomWaiters = new Set<RoomWaiter>();

  /**
   * Sends a "file_chunk" of a binary transfer as one direct block. Its native seal starts
   * at once (at most `DIRECT_BLOCKS_AHEAD` blocks are between here and the channel, see
   * `waitDirectBlockCapacity`); the file lane's seal chain then packs the sealed records
   * into a frame and hands the frames to the channel in the order the blocks came, each
   * once the channel has room. Any failure on the way fails this peer.
   */
  #sendDirectBlock(envelope: Record<string, unknown>, payload: Record<string, unknown>): boolean {
    const direct = this.#codec?.directFile;
    if (!direct || !this.directBlockCapable || !this.#permitted('file_chunk')) return false;
    if (typeof payload.data !== 'string' || typeof payload.offset !== 'number' || typeof envelope.sequence !== 'number') return false;
    const bytes = directBase64Bytes(payload.data);
    if (!bytes) return false;
    let block: Uint8Array;
    try {
      block = directBlock(envelope.sequence, payload.offset, payload.transferId as string, bytes);
    } catch {
      return false;
    }
    if (!this.admission.admitSend(payload, 'peer')) return false;
    const state = this.#lane.get('file')!;
    const channel = state.channel!;
    const transferId = payload.transferId as string;
    const live = () => !this.#closed && !this.#failed && this.#authorized() && state.channel === channel;
    const reserved = DIRECT_FILE_MESSAGE;
    state.waiting += reserved;
    state.blocksAhead++;
    // The record counters may then reach the other side out of order; its replay window
    // takes that, as it does for the text fragments sealed side by side. A sender that
    // did not wait for capacity gets its further blocks sealed in the chain, one by one.
    const early = state.blocksAhead <= DIRECT_BLOCKS_AHEAD ? direct.seal(directBytesBase64(block)) : null;
    early?.catch(() => undefined);
    state.seal = state.seal
      .then(async () => {
        if (!live()) return;
        const records = await (early ?? direct.seal(directBytesBase64(block)));
        if (!live()) return;
        const frame = packDirectFrame(records);
        if (!frame) throw new PeerFailure('unknown');
        await this.#room(channel, frame.length);
        if (!live()) return;
        if (!this.admission.usesDirectBlocks(transferId) || !this.#permitted('file_chunk')) throw new PeerFailure('channel');
        channel.send(frame);
      })
      .catch((error: unknown) => {
        if (state.channel === channel) this.#fail(error instanceof PeerFailure ? error.kind : 'unknown', true);
      })
      .finally(() => {
        state.waiting -= reserved;
        state.blocksAhead--;
        for (const wake of state.blockWaiters.splice(0)) wake();
      });
    return true;
  }

  /**
   * Resolves once the channel's buffer takes `size` more bytes within 256 KiB, waiting
   * for its low-buffer event (threshold min(64 KiB, 256 KiB - size)) at most 8000 ms;
   * rejects with "file_channel_busy" on time-out, on a close of the channel or when
   * files stop being permitted. Several waits may run at once (the seal chain's next
   * frame and the engine's capacity check); one low-buffer handler wakes them all.
   */
  #room(channel: PeerDataChannel, size: number): Promise<void> {
    if (channel.bufferedAmount + size <= DIRECT_FILE_BUFFER) return Promise.resolve();
    return new Promise<void>((resolve, reject) => {
      let timer: unknown;
      const waiter: RoomWaiter = {
        channel,
        size,
        settle: (ok: boolean) => {
          if (!this.#roomWaiters.delete(waiter)) return;
          this.#doors.clearTimeout(timer);
          this.#armRoom(channel);
          if (ok && channel.readyState === 'open' && this.#permitted('file_chunk')) resolve();
          else reject(Object.assign(new PeerFailure('channel'), { code: 'file_channel_busy' }));
        },
      };
      this.#roomWaiters.add(waiter);
      this.#armRoom(channel);
      timer = this.#doors.setTimeout(() => waiter.settle(false), DIRECT_ROOM_MS);
      this.#wakeRoom(channel);
    });
  }

  /** Sets the low-buffer threshold for the largest frame waiting on `channel`, or takes the handler off. */
  #armRoom(channel: PeerDataChannel): void {
    let largest = 0;
    for (const w of this.#roomWaiters) if (w.channel === channel) largest = Math.max(largest, w.size);
    if (largest === 0) {
      if (channel.onbufferedamountlow === this.#roomHandler) channel.onbufferedamountlow = null;
      return;
    }
    try {
      channel.bufferedAmountLowThreshold = Math.min(DIRECT_LOW_BUFFER, DIRECT_FILE_BUFFER - largest);
    } catch {
      // A channel without the setting still reports its low-buffer event.
    }
    channel.onbufferedamountlow = this.#roomHandler;
  }

  #wakeRoom(channel: PeerDataChannel): void {
    for (const w of [...this.#roomWaiters]) {
      if (w.channel === channel && channel.bufferedAmount + w.size <= DIRECT_FILE_BUFFER) w.settle(true);
    }
  }

  readonly #roomHandler = (): void => {
    const channel = this.#lane.get('file')?.channel;
    if (channel) this.#wakeRoom(channel);
  };

  /**
   * Waits until fewer than `DIRECT_BLOCKS_AHEAD` direct blocks are on their way to the
   * channel, then for room for one full frame; "file_channel_busy" without a channel.
   */
  async waitDirectBlockCapacity(): Promise<void> {
    const state = this.#lane.get('file');
    const busy = () => Object.assign(new Error('file_channel_busy'), { code: 'file_channel_busy' });
    if (!this.#fileOnly || !state?.channel || !this.ready) throw busy();
    const channel = state.channel;
    while (state.blocksAhead >= DIRECT_BLOCKS_AHEAD) {
      await new Promise<void>((resolve) => state.blockWaiters.push(resolve));
      if (state.channel !== channel || !this.ready) throw busy();
    }
    if (state.channel !== channel || !this.ready) throw busy();
    try {
      await this.#room(channel, DIRECT_FILE_MESSAGE);
    } catch {
      throw busy();
    }
  }

  #unopenedFrames = 0;

  /** One binary frame on the file lane of a direct peer: records of one direct block. */
  #receivedFrame(channel: PeerDataChannel, data: unknown): void {
    const direct = this.#codec?.directFile;
    let frame: Uint8Array | null = null;
    if (data instanceof ArrayBuffer) frame = new Uint8Array(data);
    else if (ArrayBuffer.isView(data)) frame = new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    if (!direct || !frame || !this.directBlockCapable || frame.length > DIRECT_FILE_MESSAGE) return this.#fail('unknown', true);
    if (this.#unopenedFrames + frame.length > DIRECT_FRAMES_IN_FLIGHT * DIRECT_FILE_MESSAGE) return this.#fail('unknown', true);
    const records = unpackDirectFrame(frame);
    if (!records) return this.#fail('unknown', true);
    const state = this.#lane.get('file')!;
    const size = frame.length;
    this.#unopenedFrames += size;
    const live = () => !this.#closed && !this.#failed && this.#authorized() && state.channel === channel;
    const early = this.#slot(state).then(async () => {
      try {
        return live() ? await direct.open(records) : null;
      } finally {
        this.#freeSlot(state);
      }
    });
    early.catch(() => undefined);
    state.open = state.open
      .then(async () => {
        const opened = await early;
        if (!live() || opened === null) return;
        const plain = directBase64Bytes(opened);
        const block = plain ? readDirectBlock(plain) : null;
        if (!block) throw new PeerFailure('unknown');
        const envelope = {
          sessionId: this.sessionId,
          sequence: block.sequence,
          payload: { type: 'file_chunk', transferId: block.transferId, offset: block.offset, data: directBytesBase64(block.bytes) },
        };
        const verdict = this.admission.admitPeer(envelope, 'file', true);
        if (verdict.verdict === 'fatal') throw new PeerFailure('unknown');
        if (verdict.verdict !== 'deliver') return;
        try {
          this.#o.receive(envelope);
        } catch {
          // The runtime's handling of a message is its own.
        }
      })
      .catch(() => {
        if (state.channel === channel) this.#fail('unknown', true);
      })
      .finally(() => {
        this.#unopenedFrames -= size;
      });
  }

  // --- receiving ---------------------------------------------------------------------

  #received(lane: Lane, channel: PeerDataChannel, data: unknown): void {
    if (typeof data !== 'string') {
      // Binary frames are direct blocks: only on a direct file peer that can take them.
      if (this.#fileOnly) return this.#receivedFrame(channel, data);
      this.#fail('unknown', true);
      return;
    }
    if (data.length > MAX_RECORD_TEXT || this.#unopened + data.length > MAX_UNOPENED_TEXT) {
      this.#fail('unknown', true);
      return;
    }
    const record = sealedRecord(data);
    if (!record) {
      // Only sealed records travel on a channel.
      this.#fail('unknown', true);
      return;
    }
    const state = this.#lane.get(lane)!;
    const size = data.length;
    this.#unopened += size;
    const codec = this.#codec!;
    const live = () => !this.#closed && !this.#failed && this.#authorized() && state.channel === channel;
    // The file lane runs up to six native opens at once; delivery keeps arrival order.
    let early: Promise<string | null> | null = null;
    if (lane === 'file') {
      early = this.#slot(state).then(async () => {
        try {
          return live() ? await codec.open(record) : null;
        } finally {
          this.#freeSlot(state);
        }
      });
      early.catch(() => undefined);
    }
    state.open = state.open
      .then(async () => {
        const text = early ? await early : live() ? await codec.open(record) : null;
        if (!live() || text === null) return;
        this.#fragment(lane, text);
      })
      .catch(() => {
        if (state.channel === channel) this.#fail('unknown', true);
      })
      .finally(() => {
        this.#unopened -= size;
      });
  }

  #slot(state: LaneState): Promise<void> {
    if (state.opening < FILE_LANE_PARALLEL) {
      state.opening++;
      return Promise.resolve();
    }
    return new Promise((resolve) => state.slotWaiters.push(() => resolve()));
  }

  #freeSlot(state: LaneState): void {
    const next = state.slotWaiters.shift();
    if (next) next();
    else state.opening--;
  }

  /** One opened fragment text of `lane`; any violation fails the transport, except the audio lane's drops. */
  #fragment(lane: Lane, value: unknown): void {
    const outcome = this.#reassembler.take(lane, value, this.#doors.now());
    if (outcome.kind === 'fail') return this.#fail('unknown', true);
    if (outcome.kind !== 'message') return;
    const verdict = this.admission.admitPeer(outcome.envelope, lane);
    if (verdict.verdict === 'fatal') return this.#fail('unknown', true);
    if (verdict.verdict === 'drop') return;
    if (verdict.verdict === 'crossingOffer' && !verdict.deliver) return;
    try {
      this.#o.receive(outcome.envelope as Record<string, unknown>);
    } catch {
      // The runtime's handling of a message is its own.
    }
  }

  /** Relay-path admission of an envelope that arrived over the relay. */
  observeRelay(envelope: unknown): boolean {
    const verdict = this.admission.observeRelay(envelope);
    try {
      this.#o.fileRoutes?.observeRelay?.(verdict);
    } catch {
      // The file routes' reaction is their own.
    }
    return verdict.admitted;
  }

  // --- failure and close -------------------------------------------------------------

  #fail(kind: DirectFileFailure, notify: boolean): void {
    if (this.#failed || this.#closed) return;
    this.#failed = true;
    if (this.#fileOnly) this.#failureKind = kind;
    if (notify && this.#negotiationId && this.#published && this.#authorized()) {
      try {
        this.#sendSignal({ kind: 'reset', negotiationId: this.#negotiationId });
      } catch {
        // The relay is gone; the peer's own checks end its side.
      }
    }
    this.#stopPeer();
    this.#report({ path: 'wss', rtt: null });
    try {
      this.#o.fallback(this.admission.peerTransferActive);
    } catch {
      // The runtime's reaction is its own.
    }
  }

  #stopPeer(): void {
    this.#closeBenchmark();
    if (this.#setupTimer !== undefined) this.#doors.clearTimeout(this.#setupTimer);
    if (this.#helloTimer !== undefined) this.#doors.clearInterval(this.#helloTimer);
    if (this.#statsTimer !== undefined) this.#doors.clearInterval(this.#statsTimer);
    this.#setupTimer = this.#helloTimer = this.#statsTimer = undefined;
    for (const state of this.#lane.values()) {
      const channel = state.channel;
      state.channel = null;
      for (const waiter of state.slotWaiters.splice(0)) waiter();
      for (const wake of state.blockWaiters.splice(0)) wake();
      if (!channel) continue;
      channel.onopen = channel.onclose = channel.onerror = null;
      channel.onmessage = null;
      try {
        channel.close();
      } catch {
        // Already closed.
      }
    }
    const pc = this.#pc;
    if (pc) {
      pc.onicecandidate = null;
      pc.ondatachannel = null;
      pc.onconnectionstatechange = null;
      try {
        pc.close();
      } catch {
        // Already closed.
      }
    }
    for (const waiter of [...this.#roomWaiters]) waiter.settle(false);
    this.#reassembler.clear();
    this.#heldRemote = [];
    this.#heldLocal = [];
  }

  /** Ends the transport for good; reports neither status nor fallback. */
  close(): void {
    if (this.#closed) return;
    this.#closed = true;
    try {
      this.#o.fileRoutes?.close();
    } catch {
      // Closing what is already gone.
    }
    this.#stopPeer();
    this.admission.close();
  }
}
