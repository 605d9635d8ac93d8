// The file-transfer benchmark of a live session: how fast files move over the direct
// peer-to-peer file connection with three block strategies, every file verified by
// SHA-256. It is an optional part of the build, loaded on demand by the peer transport
// when its direct file connection opens; it has its own negotiated data channel and its
// own small protocol, and touches neither the session's file transfer nor the native
// side. A failure closes only its own channel, never the session's peer connection.
//
// The host sends, the controller receives once its user confirmed readiness. Control
// messages are JSON texts; a block travels as one binary frame of a flag byte (0 plain,
// 1 raw deflate) and the block. The clock, the timers, hashing and the codecs are doors,
// so a test drives the whole exchange with a fake clock and an in-memory channel pair.
import { BENCHMARK_CATALOGS, benchmarkLanguage, fill, type BenchmarkCatalogs, type BenchmarkTexts } from './activeSessionBenchmarkTexts';

export const BENCHMARK_LABEL = 'velto.file-benchmark.v1';
export const BENCHMARK_CHANNEL = Object.freeze({ negotiated: true, id: 120, ordered: true });
export const BENCHMARK_BLOCK = 49152;
export const BENCHMARK_FRAME = BENCHMARK_BLOCK + 1;
export const BENCHMARK_MAX_FILES = 16;
export const BENCHMARK_MAX_TOTAL = 262_144_000;
export const BENCHMARK_SESSION_LIMIT = 262_144_000;
export const BENCHMARK_MAX_TEXT = 16000;
export const DECISION_MS = 120_000;
export const WAIT_MS = 30_000;
/** A file whose first block deflates to more than this share of its size goes plain. */
export const COMPRESS_KEEP = 0.92;

export type BenchmarkMode = 'single' | 'window' | 'adaptive';
export const BENCHMARK_MODES: readonly BenchmarkMode[] = ['single', 'window', 'adaptive'];
export const MODE_WINDOW: Readonly<Record<BenchmarkMode, number>> = Object.freeze({ single: 1, window: 8, adaptive: 8 });

/** Names that are compressed already: never deflated. */
export const INCOMPRESSIBLE = Object.freeze([
  'zip', 'gz', '7z', 'rar', 'zst', 'jpg', 'jpeg', 'png', 'webp', 'avif',
  'mp3', 'mp4', 'mkv', 'mov', 'pdf', 'msi', 'exe', 'docx', 'xlsx', 'pptx',
]);

export type BenchmarkFailure =
  | 'noDirect'
  | 'invalidMeasure'
  | 'sessionLimit'
  | 'badSelection'
  | 'rejected'
  | 'receiverBusy'
  | 'receiverUnavailable'
  | 'ackMismatch'
  | 'hashMismatch'
  | 'badBlock'
  | 'badMessage'
  | 'timeout'
  | 'channelClosed'
  | 'readinessLost'
  | 'unauthorized';

export type BenchmarkRole = 'host' | 'controller';

/** The parts of RTCDataChannel and RTCPeerConnection the benchmark uses. */
export interface BenchmarkChannel {
  readonly readyState: string;
  binaryType: string;
  send(data: string | ArrayBufferView<ArrayBuffer>): void;
  close(): void;
  onopen: ((event: unknown) => void) | null;
  onclose: ((event: unknown) => void) | null;
  onerror: ((event: unknown) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
}

export interface BenchmarkStatsEntry {
  id: string;
  type: string;
  [field: string]: unknown;
}

export interface BenchmarkPeer {
  getStats(): Promise<{ forEach(visit: (entry: BenchmarkStatsEntry) => void): void }>;
}

export interface BenchmarkDoors {
  now: () => number;
  /** Wall-clock time for the record. */
  date: () => Date;
  setTimeout: (run: () => void, ms: number) => unknown;
  clearTimeout: (timer: unknown) => void;
  /** Lower-case hexadecimal SHA-256. */
  sha256: (bytes: Uint8Array<ArrayBuffer>) => Promise<string>;
  deflate: (bytes: Uint8Array<ArrayBuffer>) => Promise<Uint8Array<ArrayBuffer>>;
  /** Exactly `expected` bytes, or null for anything else (stops at the first byte beyond). */
  inflate: (bytes: Uint8Array<ArrayBuffer>, expected: number) => Promise<Uint8Array<ArrayBuffer> | null>;
}

export interface BenchmarkOptions {
  /** The peer's device name. */
  peer: string;
  /** The session's size limit in bytes. */
  sessionLimit: number;
  /** No session file transfer is active. */
  idle: () => boolean;
  role: BenchmarkRole;
  connection: BenchmarkPeer;
  channel: BenchmarkChannel;
  /** The file connection is live, file offers are permitted and the session's transfer is idle. */
  authorized: () => boolean;
  doors?: Partial<BenchmarkDoors>;
}

export interface BenchmarkFile {
  name: string;
  size: number;
  read: () => Promise<Uint8Array<ArrayBuffer>>;
}

export interface RouteFacts {
  pairId: string;
  local: string;
  remote: string;
  rttMs: number | null;
  bytesSent: number;
  bytesReceived: number;
}

export interface BenchmarkRecord {
  direction: 'send' | 'receive';
  mode: BenchmarkMode;
  time: string;
  seconds: number;
  originalBytes: number;
  encodedBytes: number;
  compressedBlocks: number;
  iceBytesSent: number;
  iceBytesReceived: number;
  route: { local: string; remote: string; rttMs: number | null };
  files: { index: number; size: number; sha256: string }[];
  veltoSessionAttested: true;
}

export interface BenchmarkProgress {
  direction: 'send' | 'receive';
  mode: BenchmarkMode;
  index: number;
  count: number;
  done: number;
  total: number;
}

export interface BenchmarkState {
  role: BenchmarkRole;
  open: boolean;
  /** Controller: its own readiness box. Host: what the controller last said. */
  ready: boolean;
  peerReady: boolean;
  running: boolean;
  /** An offer waiting for the user (controller). */
  proposal: { count: number; size: number } | null;
  phase: 'idle' | 'offered' | 'running' | 'done' | 'failed';
  progress: BenchmarkProgress | null;
  failure: BenchmarkFailure | null;
  /** The channel was closed by a failure: the benchmark is over. */
  closed: boolean;
  results: BenchmarkRecord[];
  /** Files of the "adaptive" run, kept for download (controller). */
  kept: { name: string; bytes: Uint8Array<ArrayBuffer> }[];
}

// ---------------------------------------------------------------------------------
// Checks

const FORBIDDEN_NAME = /[\u0000-\u001f\\/:*?<>|"]/;
const HEX64 = /^[0-9a-f]{64}$/;

/** A file name of an offer: 1..255 characters, not "." or "..", no control or reserved character. */
export function validBenchmarkName(name: unknown): name is string {
  if (typeof name !== 'string' || name.length < 1 || name.length > 255) return false;
  if (name === '.' || name === '..') return false;
  return !FORBIDDEN_NAME.test(name);
}

export type SelectionVerdict = { ok: true; total: number } | { ok: false; failure: 'badSelection' | 'sessionLimit' };

/** 1..16 files with valid names and sizes; a total of 1 .. the smaller of the limits. */
export function checkSelection(files: readonly { name: unknown; size: unknown }[], sessionLimit: number): SelectionVerdict {
  if (!Array.isArray(files) || files.length < 1 || files.length > BENCHMARK_MAX_FILES) return { ok: false, failure: 'badSelection' };
  let total = 0;
  for (const file of files) {
    if (!file || !validBenchmarkName(file.name)) return { ok: false, failure: 'badSelection' };
    const size = file.size;
    if (typeof size !== 'number' || !Number.isSafeInteger(size) || size < 0) return { ok: false, failure: 'badSelection' };
    total += size;
  }
  if (total < 1) return { ok: false, failure: 'badSelection' };
  const limit = Math.min(BENCHMARK_MAX_TOTAL, Number.isSafeInteger(sessionLimit) && sessionLimit >= 0 ? sessionLimit : 0);
  if (total > limit) return { ok: false, failure: 'sessionLimit' };
  return { ok: true, total };
}

/** Whether a file's blocks are tried with deflate: not for names of compressed formats, in any letter case. */
export function compressible(name: string): boolean {
  const dot = name.lastIndexOf('.');
  if (dot < 0) return true;
  return !INCOMPRESSIBLE.includes(name.slice(dot + 1).toLowerCase());
}

const DIRECT_TYPES = new Set(['host', 'srflx', 'prflx']);

/** The selected candidate pair when it succeeded and both ends are direct candidates; else null. */
export async function directRoute(connection: BenchmarkPeer): Promise<RouteFacts | null> {
  const entries = new Map<string, BenchmarkStatsEntry>();
  try {
    const report = await connection.getStats();
    report.forEach((entry) => {
      if (entry && typeof entry.id === 'string') entries.set(entry.id, entry);
    });
  } catch {
    return null;
  }
  let pair: BenchmarkStatsEntry | undefined;
  for (const entry of entries.values()) {
    if (entry.type === 'transport' && typeof entry.selectedCandidatePairId === 'string') {
      pair = entries.get(entry.selectedCandidatePairId);
      if (pair) break;
    }
  }
  if (!pair) {
    for (const entry of entries.values()) {
      if (entry.type === 'candidate-pair' && entry.selected === true) {
        pair = entry;
        break;
      }
    }
  }
  if (!pair || pair.type !== 'candidate-pair' || pair.state !== 'succeeded') return null;
  const local = entries.get(String(pair.localCandidateId))?.candidateType;
  const remote = entries.get(String(pair.remoteCandidateId))?.candidateType;
  if (typeof local !== 'string' || typeof remote !== 'string' || !DIRECT_TYPES.has(local) || !DIRECT_TYPES.has(remote)) return null;
  const seconds = pair.currentRoundTripTime;
  const rttMs = typeof seconds === 'number' && Number.isFinite(seconds) && seconds >= 0 ? Math.round(seconds * 1000) : null;
  const count = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) && value >= 0 ? value : 0);
  return { pairId: pair.id, local, remote, rttMs, bytesSent: count(pair.bytesSent), bytesReceived: count(pair.bytesReceived) };
}

// ---------------------------------------------------------------------------------
// Control messages

export type ControlMessage =
  | { type: 'benchmark_ready'; ready: boolean }
  | { type: 'offer'; mode: string; files: { name: string; size: number }[] }
  | { type: 'decision'; accepted: boolean; reason?: string }
  | { type: 'file'; index: number; sha256: string }
  | { type: 'ack'; count: number }
  | { type: 'end'; index: number }
  | { type: 'verified' }
  | { type: 'finish' }
  | { type: 'done' };

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const isCount = (v: unknown): v is number => typeof v === 'number' && Number.isSafeInteger(v) && v >= 0;

/**
 * Reads one control text; null for anything that is not one of the messages with its
 * fields of the right kind. An offer's mode and files are only checked for shape here:
 * the receiver answers an unknown mode or a bad list with a refusal.
 */
export function readControl(text: unknown): ControlMessage | null {
  if (typeof text !== 'string' || text.length > BENCHMARK_MAX_TEXT) return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isRecord(value)) return null;
  switch (value.type) {
    case 'benchmark_ready':
      return typeof value.ready === 'boolean' ? { type: 'benchmark_ready', ready: value.ready } : null;
    case 'offer': {
      if (typeof value.mode !== 'string' || !Array.isArray(value.files)) return null;
      const files: { name: string; size: number }[] = [];
      for (const file of value.files) {
        if (!isRecord(file) || typeof file.name !== 'string' || typeof file.size !== 'number') return null;
        files.push({ name: file.name, size: file.size });
      }
      return { type: 'offer', mode: value.mode, files };
    }
    case 'decision':
      if (typeof value.accepted !== 'boolean') return null;
      if (value.reason !== undefined && typeof value.reason !== 'string') return null;
      return value.reason === undefined ? { type: 'decision', accepted: value.accepted } : { type: 'decision', accepted: value.accepted, reason: value.reason };
    case 'file':
      return isCount(value.index) && typeof value.sha256 === 'string' && HEX64.test(value.sha256) ? { type: 'file', index: value.index, sha256: value.sha256 } : null;
    case 'ack':
      return isCount(value.count) ? { type: 'ack', count: value.count } : null;
    case 'end':
      return isCount(value.index) ? { type: 'end', index: value.index } : null;
    case 'verified':
    case 'finish':
    case 'done':
      return { type: value.type };
    default:
      return null;
  }
}

/** The bytes of a binary message, or null when it is not one. */
export function frameBytes(data: unknown): Uint8Array<ArrayBuffer> | null {
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data) && data.buffer instanceof ArrayBuffer) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  return null;
}

// ---------------------------------------------------------------------------------
// Codecs of the page

async function pageSha256(bytes: Uint8Array<ArrayBuffer>): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  let hex = '';
  for (const b of digest) hex += b.toString(16).padStart(2, '0');
  return hex;
}

async function pageDeflate(bytes: Uint8Array<ArrayBuffer>): Promise<Uint8Array<ArrayBuffer>> {
  const stream = new CompressionStream('deflate-raw');
  const writer = stream.writable.getWriter();
  void writer.write(bytes).catch(() => undefined);
  void writer.close().catch(() => undefined);
  const reader = stream.readable.getReader();
  const chunks: Uint8Array[] = [];
  let length = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    chunks.push(value as Uint8Array);
    length += (value as Uint8Array).length;
  }
  const out = new Uint8Array(length);
  let at = 0;
  for (const chunk of chunks) {
    out.set(chunk, at);
    at += chunk.length;
  }
  return out;
}

/**
 * Inflates raw deflate into a buffer of the expected length and gives up at the first
 * byte beyond it, so a small frame cannot make the receiver produce more than one
 * block's worth (plus the one chunk in which the excess showed). `produced` says how
 * many bytes came out before it stopped.
 */
export async function inflateExact(
  bytes: Uint8Array<ArrayBuffer>,
  expected: number,
): Promise<{ bytes: Uint8Array<ArrayBuffer> | null; produced: number }> {
  const out = new Uint8Array(expected);
  let produced = 0;
  let stream: DecompressionStream;
  try {
    stream = new DecompressionStream('deflate-raw');
  } catch {
    return { bytes: null, produced };
  }
  const writer = stream.writable.getWriter();
  const reader = stream.readable.getReader();
  // Fed in pieces so that the stream's own back-pressure holds the output to what is read.
  const feeding = (async () => {
    for (let at = 0; at < bytes.length; at += 1024) await writer.write(bytes.subarray(at, Math.min(bytes.length, at + 1024)));
    await writer.close();
  })();
  feeding.catch(() => undefined);
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      const chunk = value as Uint8Array;
      if (produced + chunk.length > expected) {
        produced += chunk.length;
        await reader.cancel().catch(() => undefined);
        await writer.abort().catch(() => undefined);
        return { bytes: null, produced };
      }
      out.set(chunk, produced);
      produced += chunk.length;
    }
    await feeding;
  } catch {
    await writer.abort().catch(() => undefined);
    return { bytes: null, produced };
  }
  return { bytes: produced === expected ? out : null, produced };
}

export const pageBenchmarkDoors = (): BenchmarkDoors => ({
  now: () => performance.now(),
  date: () => new Date(),
  setTimeout: (run, ms) => globalThis.setTimeout(run, ms),
  clearTimeout: (timer) => globalThis.clearTimeout(timer as ReturnType<typeof setTimeout>),
  sha256: pageSha256,
  deflate: pageDeflate,
  inflate: async (bytes, expected) => (await inflateExact(bytes, expected)).bytes,
});

// ---------------------------------------------------------------------------------
// The engine

class Stop extends Error {
  constructor(readonly failure: BenchmarkFailure) {
    super(failure);
  }
}

interface Waiter {
  type: ControlMessage['type'];
  resolve: (message: ControlMessage) => void;
  reject: (error: Stop) => void;
  timer: unknown;
}

interface Incoming {
  mode: BenchmarkMode;
  files: { name: string; size: number }[];
  /** Waiting for the user's answer (not yet accepted). */
  pending: boolean;
  route: RouteFacts | null;
  started: number;
  next: number;
  file: { index: number; sha256: string; buffer: Uint8Array<ArrayBuffer>; filled: number; blocks: number } | null;
  count: number;
  encodedBytes: number;
  compressedBlocks: number;
  hashes: { index: number; size: number; sha256: string }[];
  kept: { name: string; bytes: Uint8Array<ArrayBuffer> }[];
  finished: boolean;
  /** Frames are checked and inflated one after another, in arrival order. */
  chain: Promise<void>;
}

export class TransferBenchmark {
  readonly #o: BenchmarkOptions;
  readonly #doors: BenchmarkDoors;
  readonly #listeners = new Set<() => void>();
  #state: BenchmarkState;
  #waiter: Waiter | null = null;
  #incoming: Incoming | null = null;
  #idleTimer: unknown;
  #disposed = false;
  /** Bumped on every stop: asynchronous steps of an older run give up. */
  #run = 0;

  constructor(options: BenchmarkOptions) {
    this.#o = options;
    this.#doors = { ...pageBenchmarkDoors(), ...options.doors };
    this.#state = {
      role: options.role,
      open: options.channel.readyState === 'open',
      ready: options.role === 'host',
      peerReady: false,
      running: false,
      proposal: null,
      phase: 'idle',
      progress: null,
      failure: null,
      closed: false,
      results: [],
      kept: [],
    };
    const channel = options.channel;
    channel.binaryType = 'arraybuffer';
    channel.onopen = () => {
      if (this.#disposed) return;
      this.#set({ open: true });
      if (this.#o.role === 'controller') this.#sendControl({ type: 'benchmark_ready', ready: this.#state.ready });
    };
    channel.onclose = () => this.#channelGone();
    channel.onerror = () => this.#channelGone();
    channel.onmessage = (event) => this.#received(event.data);
    if (this.#state.open && options.role === 'controller') this.#sendControl({ type: 'benchmark_ready', ready: false });
  }

  // --- store ---------------------------------------------------------------------------

  get state(): BenchmarkState {
    return this.#state;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  };

  getState = (): BenchmarkState => this.#state;

  #set(patch: Partial<BenchmarkState>): void {
    this.#state = { ...this.#state, ...patch };
    for (const listener of [...this.#listeners]) {
      try {
        listener();
      } catch {
        // A view's trouble is its own.
      }
    }
  }

  /** The host may start: channel open, nothing running, the controller ready, the session allows it. */
  get canSend(): boolean {
    const s = this.#state;
    return this.#o.role === 'host' && s.open && !s.closed && !s.running && s.peerReady && this.#allowed();
  }

  #allowed(): boolean {
    try {
      return this.#o.authorized() === true && this.#o.idle() === true;
    } catch {
      return false;
    }
  }

  // --- channel -------------------------------------------------------------------------

  #sendControl(message: ControlMessage): void {
    if (this.#o.channel.readyState !== 'open') throw new Stop('channelClosed');
    this.#o.channel.send(JSON.stringify(message));
  }

  #channelGone(): void {
    if (this.#disposed || this.#state.closed) return;
    this.#stop('channelClosed');
  }

  #received(data: unknown): void {
    if (this.#disposed || this.#state.closed) return;
    if (typeof data !== 'string') {
      const frame = frameBytes(data);
      if (!frame || this.#o.role !== 'controller') return this.#stop('badMessage');
      return this.#frame(frame);
    }
    const message = readControl(data);
    if (!message) return this.#stop('badMessage');
    try {
      if (this.#o.role === 'host') this.#hostMessage(message);
      else this.#controllerMessage(message);
    } catch (error) {
      this.#stop(error instanceof Stop ? error.failure : 'badMessage');
    }
  }

  /** Queues a step of the running receive behind the frames still being inflated. */
  #chain(incoming: Incoming, step: () => Promise<void>): void {
    const run = this.#run;
    incoming.chain = incoming.chain.then(async () => {
      if (this.#run !== run || this.#incoming !== incoming) return;
      try {
        await step();
      } catch (error) {
        if (this.#run === run) this.#stop(error instanceof Stop ? error.failure : 'badMessage');
      }
    });
  }

  /** Ends the running test with one fixed message; the benchmark channel closes. */
  #stop(failure: BenchmarkFailure): void {
    if (this.#state.closed) return;
    this.#run++;
    this.#clearWaits(failure);
    this.#incoming = null;
    this.#set({ running: false, proposal: null, phase: 'failed', failure, closed: true, progress: null, open: false });
    const channel = this.#o.channel;
    channel.onmessage = null;
    try {
      channel.close();
    } catch {
      // Already closed.
    }
  }

  #clearWaits(failure: BenchmarkFailure): void {
    if (this.#idleTimer !== undefined) this.#doors.clearTimeout(this.#idleTimer);
    this.#idleTimer = undefined;
    const waiter = this.#waiter;
    this.#waiter = null;
    if (waiter) {
      this.#doors.clearTimeout(waiter.timer);
      waiter.reject(new Stop(failure));
    }
  }

  /** Closing the panel: stops whatever runs, quietly. */
  dispose(): void {
    if (this.#disposed) return;
    this.#stop('channelClosed');
    this.#disposed = true;
    this.#listeners.clear();
  }

  // --- host: sending -------------------------------------------------------------------

  #hostMessage(message: ControlMessage): void {
    if (message.type === 'benchmark_ready') {
      this.#set({ peerReady: message.ready });
      if (!message.ready && this.#state.running) this.#stop('readinessLost');
      return;
    }
    if (message.type === 'offer') {
      this.#sendControl({ type: 'decision', accepted: false, reason: 'unsupported' });
      return;
    }
    const waiter = this.#waiter;
    if (!waiter || waiter.type !== message.type) return this.#stop('badMessage');
    this.#waiter = null;
    this.#doors.clearTimeout(waiter.timer);
    waiter.resolve(message);
  }

  #wait(type: ControlMessage['type'], ms: number): Promise<ControlMessage> {
    return new Promise((resolve, reject) => {
      const timer = this.#doors.setTimeout(() => {
        if (this.#waiter?.timer === timer) this.#stop('timeout');
      }, ms);
      this.#waiter = { type, resolve, reject, timer };
    });
  }

  /**
   * Runs the three modes over the picked files. Resolves when the suite ended, with
   * the failure that ended it early (null when every mode completed).
   */
  async runSuite(files: readonly BenchmarkFile[]): Promise<BenchmarkFailure | null> {
    if (this.#o.role !== 'host' || this.#state.closed || this.#state.running) return this.#state.failure ?? 'badMessage';
    const verdict = checkSelection(files, this.#o.sessionLimit);
    if (!verdict.ok) {
      this.#set({ failure: verdict.failure, phase: 'failed' });
      return verdict.failure;
    }
    if (!this.canSend) {
      const failure: BenchmarkFailure = this.#state.peerReady ? 'unauthorized' : 'readinessLost';
      this.#set({ failure, phase: 'failed' });
      return failure;
    }
    const run = ++this.#run;
    this.#set({ running: true, failure: null, phase: 'offered', progress: null });
    try {
      for (const mode of BENCHMARK_MODES) {
        if (!this.#allowed()) throw new Stop('unauthorized');
        await this.#sendMode(run, mode, files);
      }
      this.#set({ running: false, phase: 'done', progress: null });
      return null;
    } catch (error) {
      const failure = error instanceof Stop ? error.failure : 'badMessage';
      if (this.#run === run) {
        if (failure === 'rejected' || failure === 'receiverBusy' || failure === 'receiverUnavailable') {
          this.#set({ running: false, phase: 'failed', failure, progress: null });
        } else {
          this.#stop(failure);
        }
      }
      return this.#state.failure ?? failure;
    }
  }

  #live(run: number): void {
    if (this.#run !== run || this.#state.closed) throw new Stop(this.#state.failure ?? 'channelClosed');
    if (!this.#allowed()) throw new Stop('unauthorized');
    if (!this.#state.peerReady) throw new Stop('readinessLost');
  }

  async #sendMode(run: number, mode: BenchmarkMode, files: readonly BenchmarkFile[]): Promise<void> {
    const window = MODE_WINDOW[mode];
    const total = files.reduce((n, f) => n + f.size, 0);
    this.#set({ phase: 'offered', progress: { direction: 'send', mode, index: 0, count: files.length, done: 0, total } });
    this.#sendControl({ type: 'offer', mode, files: files.map((f) => ({ name: f.name, size: f.size })) });
    const decision = (await this.#wait('decision', DECISION_MS)) as Extract<ControlMessage, { type: 'decision' }>;
    if (!decision.accepted) {
      throw new Stop(decision.reason === 'declined' ? 'rejected' : decision.reason === 'busy' ? 'receiverBusy' : 'receiverUnavailable');
    }
    this.#live(run);
    const route = await directRoute(this.#o.connection);
    this.#live(run);
    if (!route) throw new Stop('noDirect');
    const started = this.#doors.now();
    this.#set({ phase: 'running' });
    let count = 0;
    let encodedBytes = 0;
    let compressedBlocks = 0;
    let done = 0;
    const hashes: BenchmarkRecord['files'] = [];
    for (let index = 0; index < files.length; index++) {
      const file = files[index]!;
      const bytes = await file.read();
      this.#live(run);
      if (bytes.length !== file.size) throw new Stop('badSelection');
      const sha256 = await this.#doors.sha256(bytes);
      this.#live(run);
      hashes.push({ index, size: file.size, sha256 });
      this.#sendControl({ type: 'file', index, sha256 });
      let compress = mode === 'adaptive' && compressible(file.name);
      let inWindow = 0;
      for (let at = 0, block = 0; at < bytes.length; at += BENCHMARK_BLOCK, block++) {
        const plain = bytes.subarray(at, Math.min(bytes.length, at + BENCHMARK_BLOCK));
        let frame: Uint8Array<ArrayBuffer> | null = null;
        if (compress) {
          const packed = await this.#doors.deflate(plain);
          this.#live(run);
          if (block === 0 && packed.length > plain.length * COMPRESS_KEEP) compress = false;
          if (packed.length < plain.length) {
            frame = new Uint8Array(packed.length + 1);
            frame[0] = 1;
            frame.set(packed, 1);
            compressedBlocks++;
          }
        }
        if (!frame) {
          frame = new Uint8Array(plain.length + 1);
          frame.set(plain, 1);
        }
        if (this.#o.channel.readyState !== 'open') throw new Stop('channelClosed');
        this.#o.channel.send(frame);
        encodedBytes += frame.length;
        count++;
        inWindow++;
        done += plain.length;
        const last = at + BENCHMARK_BLOCK >= bytes.length;
        if (inWindow === window || last) {
          inWindow = 0;
          this.#set({ progress: { direction: 'send', mode, index, count: files.length, done, total } });
          const ack = (await this.#wait('ack', WAIT_MS)) as Extract<ControlMessage, { type: 'ack' }>;
          this.#live(run);
          if (ack.count !== count) throw new Stop('ackMismatch');
        }
      }
      this.#sendControl({ type: 'end', index });
      await this.#wait('verified', WAIT_MS);
      this.#live(run);
    }
    this.#sendControl({ type: 'finish' });
    await this.#wait('done', WAIT_MS);
    this.#live(run);
    const seconds = (this.#doors.now() - started) / 1000;
    const after = await directRoute(this.#o.connection);
    this.#live(run);
    if (!after || after.pairId !== route.pairId) throw new Stop('invalidMeasure');
    this.#record('send', mode, seconds, total, encodedBytes, compressedBlocks, route, after, hashes);
  }

  #record(
    direction: 'send' | 'receive',
    mode: BenchmarkMode,
    seconds: number,
    originalBytes: number,
    encodedBytes: number,
    compressedBlocks: number,
    before: RouteFacts,
    after: RouteFacts,
    files: BenchmarkRecord['files'],
  ): void {
    const record: BenchmarkRecord = {
      direction,
      mode,
      time: this.#doors.date().toISOString(),
      seconds: Math.round(seconds * 1000) / 1000,
      originalBytes,
      encodedBytes,
      compressedBlocks,
      iceBytesSent: Math.max(0, after.bytesSent - before.bytesSent),
      iceBytesReceived: Math.max(0, after.bytesReceived - before.bytesReceived),
      route: { local: before.local, remote: before.remote, rttMs: after.rttMs ?? before.rttMs },
      files,
      veltoSessionAttested: true,
    };
    this.#set({ results: [...this.#state.results, record] });
  }

  // --- controller: receiving -----------------------------------------------------------

  /** The controller's readiness box; clearing it during a test stops the test. */
  setReady(ready: boolean): void {
    if (this.#o.role !== 'controller' || this.#state.closed) return;
    this.#set({ ready });
    try {
      this.#sendControl({ type: 'benchmark_ready', ready });
    } catch {
      return this.#stop('channelClosed');
    }
    const incoming = this.#incoming;
    if (!ready && incoming && !incoming.pending) return this.#stop('readinessLost');
    if (ready && incoming?.pending) void this.#accept(incoming);
  }

  /** The user's answer to a shown offer. */
  decide(accept: boolean): void {
    const incoming = this.#incoming;
    if (!incoming?.pending || this.#state.closed) return;
    if (!accept) {
      this.#incoming = null;
      this.#set({ proposal: null, phase: 'idle' });
      try {
        this.#sendControl({ type: 'decision', accepted: false, reason: 'declined' });
      } catch {
        this.#stop('channelClosed');
      }
      return;
    }
    if (!this.#state.ready) this.setReady(true);
    else void this.#accept(incoming);
  }

  async #accept(incoming: Incoming): Promise<void> {
    incoming.pending = false;
    const run = this.#run;
    const route = await directRoute(this.#o.connection);
    if (this.#run !== run || this.#incoming !== incoming) return;
    if (!route) return this.#stop('noDirect');
    incoming.route = route;
    incoming.started = this.#doors.now();
    const total = incoming.files.reduce((n, f) => n + f.size, 0);
    this.#set({
      proposal: null,
      running: true,
      phase: 'running',
      failure: null,
      progress: { direction: 'receive', mode: incoming.mode, index: 0, count: incoming.files.length, done: 0, total },
    });
    try {
      this.#sendControl({ type: 'decision', accepted: true });
    } catch {
      return this.#stop('channelClosed');
    }
    this.#expect();
  }

  /** Every wait of the receiver for its sender ends after the same time. */
  #expect(): void {
    if (this.#idleTimer !== undefined) this.#doors.clearTimeout(this.#idleTimer);
    const timer = this.#doors.setTimeout(() => {
      if (this.#idleTimer !== timer) return;
      this.#idleTimer = undefined;
      this.#stop('timeout');
    }, WAIT_MS);
    this.#idleTimer = timer;
  }

  #refuse(reason: 'busy' | 'unsupported'): void {
    this.#sendControl({ type: 'decision', accepted: false, reason });
  }

  #controllerMessage(message: ControlMessage): void {
    const incoming = this.#incoming;
    if (message.type === 'offer') {
      if (incoming) return this.#refuse('busy');
      const mode = BENCHMARK_MODES.find((m) => m === message.mode);
      const verdict = checkSelection(message.files, this.#o.sessionLimit);
      if (!mode || !verdict.ok || !this.#allowed()) return this.#refuse('unsupported');
      const next: Incoming = {
        mode,
        files: message.files,
        pending: true,
        route: null,
        started: 0,
        next: 0,
        file: null,
        count: 0,
        encodedBytes: 0,
        compressedBlocks: 0,
        hashes: [],
        kept: [],
        finished: false,
        chain: Promise.resolve(),
      };
      this.#incoming = next;
      this.#set({ proposal: { count: message.files.length, size: verdict.total }, phase: 'offered', failure: null });
      if (this.#state.ready) void this.#accept(next);
      return;
    }
    if (!incoming || incoming.pending || !incoming.route) return this.#stop('badMessage');
    // Control messages keep their place behind the frames still being inflated.
    this.#chain(incoming, () => this.#controlInTest(incoming, message));
  }

  async #controlInTest(incoming: Incoming, message: ControlMessage): Promise<void> {
    if (!this.#allowed()) return this.#stop('unauthorized');
    switch (message.type) {
      case 'file': {
        if (incoming.file || message.index !== incoming.next || message.index >= incoming.files.length) return this.#stop('badMessage');
        const size = incoming.files[message.index]!.size;
        incoming.file = { index: message.index, sha256: message.sha256, buffer: new Uint8Array(size), filled: 0, blocks: 0 };
        this.#expect();
        return;
      }
      case 'end': {
        const file = incoming.file;
        if (!file || message.index !== file.index || file.filled !== file.buffer.length) return this.#stop('badMessage');
        const run = this.#run;
        const sha256 = await this.#doors.sha256(file.buffer);
        if (this.#run !== run || this.#incoming !== incoming) return;
        if (sha256 !== file.sha256) return this.#stop('hashMismatch');
        incoming.hashes.push({ index: file.index, size: file.buffer.length, sha256 });
        if (incoming.mode === 'adaptive') incoming.kept.push({ name: incoming.files[file.index]!.name, bytes: file.buffer });
        incoming.file = null;
        incoming.next++;
        this.#sendControl({ type: 'verified' });
        this.#expect();
        return;
      }
      case 'finish': {
        if (incoming.file || incoming.next !== incoming.files.length) return this.#stop('badMessage');
        const seconds = (this.#doors.now() - incoming.started) / 1000;
        const run = this.#run;
        const after = await directRoute(this.#o.connection);
        if (this.#run !== run || this.#incoming !== incoming) return;
        if (!after || after.pairId !== incoming.route!.pairId || !this.#state.ready) return this.#stop('invalidMeasure');
        if (this.#idleTimer !== undefined) this.#doors.clearTimeout(this.#idleTimer);
        this.#idleTimer = undefined;
        const total = incoming.files.reduce((n, f) => n + f.size, 0);
        this.#record('receive', incoming.mode, seconds, total, incoming.encodedBytes, incoming.compressedBlocks, incoming.route!, after, incoming.hashes);
        this.#incoming = null;
        this.#set({ running: false, phase: 'done', progress: null, kept: incoming.mode === 'adaptive' ? incoming.kept : this.#state.kept });
        this.#sendControl({ type: 'done' });
        return;
      }
      default:
        return this.#stop('badMessage');
    }
  }

  #frame(frame: Uint8Array<ArrayBuffer>): void {
    const incoming = this.#incoming;
    if (!incoming || incoming.pending || !incoming.route) return this.#stop('badMessage');
    if (frame.length < 2 || frame.length > BENCHMARK_FRAME) return this.#stop('badBlock');
    this.#chain(incoming, () => this.#block(incoming, frame));
  }

  async #block(incoming: Incoming, frame: Uint8Array<ArrayBuffer>): Promise<void> {
    const file = incoming.file;
    if (!file) return this.#stop('badMessage');
    const expected = Math.min(BENCHMARK_BLOCK, file.buffer.length - file.filled);
    if (expected < 1) return this.#stop('badBlock');
    const flag = frame[0];
    const body = frame.subarray(1);
    let block: Uint8Array<ArrayBuffer>;
    if (flag === 0) {
      if (body.length !== expected) return this.#stop('badBlock');
      block = body;
    } else if (flag === 1) {
      if (incoming.mode !== 'adaptive' || body.length >= expected) return this.#stop('badBlock');
      const run = this.#run;
      let inflated: Uint8Array<ArrayBuffer> | null;
      try {
        inflated = await this.#doors.inflate(body, expected);
      } catch {
        inflated = null;
      }
      if (this.#run !== run || this.#incoming !== incoming) return;
      if (!inflated || inflated.length !== expected) return this.#stop('badBlock');
      block = inflated;
      incoming.compressedBlocks++;
    } else {
      return this.#stop('badBlock');
    }
    file.buffer.set(block, file.filled);
    file.filled += expected;
    file.blocks++;
    incoming.count++;
    incoming.encodedBytes += frame.length;
    const done = incoming.hashes.reduce((n, f) => n + f.size, 0) + file.filled;
    const progress = this.#state.progress;
    if (progress) this.#set({ progress: { ...progress, index: file.index, done } });
    if (file.blocks % MODE_WINDOW[incoming.mode] === 0 || file.filled === file.buffer.length) {
      this.#sendControl({ type: 'ack', count: incoming.count });
    }
    this.#expect();
  }
}

// ---------------------------------------------------------------------------------
// The panel: a plain view of the engine's state; every action is one engine call.

export const REPORT_NAME = 'velto-internet-olcum.json';

export interface MountOptions extends BenchmarkOptions {
  /** The page's language; defaults to the browser's. */
  language?: string;
}

function element<K extends keyof HTMLElementTagNameMap>(tag: K, props: Partial<HTMLElementTagNameMap[K]> = {}, ...children: (Node | string)[]): HTMLElementTagNameMap[K] {
  const node = Object.assign(document.createElement(tag), props);
  node.append(...children);
  return node;
}

/** Mounts the benchmark's measurement section into `root`; the returned function stops it and unmounts. */
export function mountTransferBenchmark(root: HTMLElement, catalogs: BenchmarkCatalogs, options: MountOptions): () => void {
  const language = benchmarkLanguage(options.language ?? globalThis.navigator?.language);
  const t: BenchmarkTexts = catalogs[language];
  const numbers = new Intl.NumberFormat(language === 'tr' ? 'tr-TR' : 'en-US');
  const seconds = new Intl.NumberFormat(language === 'tr' ? 'tr-TR' : 'en-US', { minimumFractionDigits: 3, maximumFractionDigits: 3 });
  const engine = new TransferBenchmark(options);
  const urls: string[] = [];
  let picked: File[] = [];

  const title = element('h2', { textContent: fill(t.suiteTitle, { peer: options.peer }) });
  title.style.cssText = 'font-size:15px;margin:0;flex:1';
  const body = element('div');
  const toggle = element('button', { type: 'button', textContent: '▾' });
  toggle.setAttribute('aria-label', t.collapse);
  toggle.setAttribute('aria-expanded', 'true');
  toggle.onclick = () => {
    const open = body.hidden;
    body.hidden = !open;
    toggle.textContent = open ? '▾' : '▸';
    toggle.setAttribute('aria-label', open ? t.collapse : t.expand);
    toggle.setAttribute('aria-expanded', String(open));
  };
  const header = element('div', {}, title, toggle);
  header.style.cssText = 'display:flex;gap:8px;align-items:center';

  const consent = element('input', { type: 'checkbox', checked: options.role === 'host', disabled: options.role === 'host' });
  consent.onchange = () => engine.setReady(consent.checked);
  const consentRow = element('label', {}, consent, ` ${t.suiteConsent}`);
  consentRow.style.cssText = 'display:block;margin:8px 0';

  const picker = element('input', { type: 'file', multiple: true });
  picker.setAttribute('aria-label', t.pickFiles);
  picker.onchange = () => {
    picked = Array.from(picker.files ?? []);
    render();
  };
  const sendButton = element('button', { type: 'button', textContent: t.send });
  sendButton.onclick = () => {
    const files: BenchmarkFile[] = picked.map((file) => ({ name: file.name, size: file.size, read: async () => new Uint8Array(await file.arrayBuffer()) }));
    void engine.runSuite(files);
  };
  const sendRow = element('div', {}, element('label', {}, `${t.pickFiles} `, picker), ' ', sendButton);
  sendRow.style.cssText = 'margin:8px 0';

  const proposalText = element('p');
  const acceptButton = element('button', { type: 'button', textContent: t.accept });
  acceptButton.onclick = () => engine.decide(true);
  const declineButton = element('button', { type: 'button', textContent: t.decline });
  declineButton.onclick = () => engine.decide(false);
  const proposalRow = element('div', {}, proposalText, acceptButton, ' ', declineButton);

  const bar = element('progress', { max: 1, value: 0 });
  bar.setAttribute('aria-label', t.progress);
  bar.style.cssText = 'width:100%';
  const status = element('p', { role: 'status' } as Partial<HTMLParagraphElement>);
  status.setAttribute('role', 'status');
  const downloadsTitle = element('h3', { textContent: t.downloads });
  downloadsTitle.style.cssText = 'font-size:13px;margin:8px 0 4px';
  const downloadList = element('ul');
  downloadList.style.cssText = 'display:flex;flex-wrap:wrap;gap:2px 14px;list-style:none;padding:0;margin:0';
  const downloads = element('div', {}, downloadsTitle, downloadList);
  const reportButton = element('button', { type: 'button', textContent: t.report });
  reportButton.style.marginTop = '8px';
  reportButton.onclick = () => {
    const blob = new Blob([JSON.stringify(engine.state.results, null, 2)], { type: 'application/json' });
    const url = URL.createObjectURL(blob);
    const link = element('a', { href: url, download: REPORT_NAME });
    link.hidden = true;
    root.append(link);
    link.click();
    link.remove();
    globalThis.setTimeout(() => URL.revokeObjectURL(url), 0);
  };
  const ALIGN = ['left', 'right', 'right', 'left'];
  const cell = (node: HTMLTableCellElement, column: number) => {
    node.style.cssText = `text-align:${ALIGN[column]};padding:3px 8px;border-bottom:1px solid #e3e7eb`;
    return node;
  };
  const head = element('tr', {}, ...[t.colMode, t.colSeconds, t.colEncoded, t.colSha].map((text, i) => cell(element('th', { scope: 'col', textContent: text }), i)));
  const rows = element('tbody');
  const caption = element('caption', { textContent: t.results });
  caption.style.cssText = 'text-align:left;font-weight:600;padding:4px 0';
  const table = element('table', {}, caption, element('thead', {}, head), rows);
  table.style.cssText = 'width:100%;border-collapse:collapse;margin-top:8px;font-variant-numeric:tabular-nums';

  if (options.role === 'controller') body.append(consentRow, proposalRow);
  else body.append(sendRow);
  body.append(bar, status, downloads, reportButton, table);
  const section = element('section', {}, header, body);
  section.setAttribute('aria-label', fill(t.suiteTitle, { peer: options.peer }));
  root.append(section);

  let shownKept: BenchmarkState['kept'] | null = null;
  const statusText = (s: BenchmarkState): string => {
    if (s.failure) return t[s.failure];
    const p = s.progress;
    if (s.phase === 'running' && p) return fill(p.direction === 'send' ? t.statusSending : t.statusReceiving, { mode: p.mode, index: p.index + 1, count: p.count });
    if (s.phase === 'offered' && options.role === 'host') return t.statusOffered;
    if (s.phase === 'done') return t.statusDone;
    if (options.role === 'host') return s.peerReady ? t.statusIdle : t.statusWaitingPeer;
    return '';
  };
  function render(): void {
    const s = engine.state;
    consent.checked = s.ready;
    if (options.role === 'controller') consent.disabled = s.closed;
    sendButton.disabled = !engine.canSend || picked.length === 0;
    picker.disabled = s.closed || s.running;
    proposalRow.hidden = !s.proposal;
    if (s.proposal) proposalText.textContent = fill(t.proposal, { count: numbers.format(s.proposal.count), size: numbers.format(s.proposal.size) });
    acceptButton.disabled = !s.proposal;
    declineButton.disabled = !s.proposal;
    bar.value = s.progress && s.progress.total > 0 ? s.progress.done / s.progress.total : s.phase === 'done' ? 1 : 0;
    status.textContent = statusText(s);
    reportButton.disabled = s.results.length === 0;
    if (shownKept !== s.kept) {
      shownKept = s.kept;
      for (const url of urls.splice(0)) URL.revokeObjectURL(url);
      downloadList.replaceChildren(
        ...s.kept.map((file) => {
          const url = URL.createObjectURL(new Blob([file.bytes]));
          urls.push(url);
          return element('li', {}, element('a', { href: url, download: file.name, textContent: file.name }));
        }),
      );
    }
    downloads.hidden = s.kept.length === 0;
    rows.replaceChildren(
      ...s.results.map((r) =>
        element(
          'tr',
          {},
          cell(element('td', { textContent: r.mode }), 0),
          cell(element('td', { textContent: seconds.format(r.seconds) }), 1),
          cell(element('td', { textContent: numbers.format(r.encodedBytes) }), 2),
          cell(element('td', { textContent: t.verified }), 3),
        ),
      ),
    );
  }
  const unsubscribe = engine.subscribe(render);
  render();
  return () => {
    unsubscribe();
    engine.dispose();
    for (const url of urls.splice(0)) URL.revokeObjectURL(url);
    section.remove();
  };
}

/** Adds the benchmark panel to the page; the returned function stops it and removes the panel. */
export function openActiveSessionBenchmark(options: MountOptions): () => void {
  const panel = document.createElement('div');
  panel.style.cssText = [
    'position:fixed',
    'right:12px',
    'bottom:12px',
    'z-index:2147483647',
    'box-sizing:border-box',
    'width:min(90vw,620px)',
    'max-width:min(90%,620px)',
    'max-height:75%',
    'overflow:auto',
    'padding:12px',
    'background:#fff',
    'color:#1b1f24',
    'border:1px solid #c5ccd3',
    'border-radius:8px',
    'box-shadow:0 6px 24px rgba(0,0,0,.18)',
    'font:13px/1.4 system-ui,sans-serif',
  ].join(';');
  document.body.append(panel);
  const unmount = mountTransferBenchmark(panel, BENCHMARK_CATALOGS, options);
  let closed = false;
  return () => {
    if (closed) return;
    closed = true;
    unmount();
    panel.remove();
  };
}

/** What a peer connection must offer the benchmark: its statistics and a negotiated channel. */
export interface BenchmarkConnection extends BenchmarkPeer {
  createDataChannel(label: string, options?: { ordered?: boolean; negotiated?: boolean; id?: number }): BenchmarkChannel;
}

/** The peer transport's door: opens the benchmark channel on a direct file connection and shows the panel. */
export function openFileBenchmark(context: {
  role: BenchmarkRole;
  connection: BenchmarkConnection;
  peer: string;
  authorized: () => boolean;
  idle: () => boolean;
}): () => void {
  if (typeof document === 'undefined') return () => undefined;
  const channel = context.connection.createDataChannel(BENCHMARK_LABEL, { ...BENCHMARK_CHANNEL });
  return openActiveSessionBenchmark({
    peer: context.peer,
    sessionLimit: BENCHMARK_SESSION_LIMIT,
    idle: context.idle,
    role: context.role,
    connection: context.connection,
    channel,
    authorized: context.authorized,
  });
}

export type { BenchmarkCatalogs, BenchmarkTexts };
export { BENCHMARK_CATALOGS, benchmarkLanguage, fill };
