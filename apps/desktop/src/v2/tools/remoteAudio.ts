// The host's system sound in a session.
//
// `RemoteAudioHost` runs in window "main" of a host that owns its desktop: once the
// controller opts in it starts the native capture under a lease of at most 10 s, pulls
// the 20 ms chunks captured since the last pull every 40 ms (one pull at a time) and
// sends them as "audio_chunk"; a chunk the channel cannot take at once is dropped, never
// queued. Start and stop run strictly one after the other; a generation makes every late
// answer inert, so an opt-out crossing a slow start sends nothing and a late stop never
// undoes a later opt-in. A failure stops the capture and tells the controller only
// "capture_unavailable", never the native code.
//
// `RemoteAudioPlayer` runs in the controller's viewer window: it schedules each chunk
// right after the previous one, 35 ms ahead at the start, and resets the schedule on a
// gap, when more than 0.12 s is scheduled ahead, or when the schedule fell behind, so a
// stalled transport is never replayed late.
//
// `remoteAudioTool` plugs both sides into the session runtime: the host's owner per run,
// and the controller's wanted / confirmed / unavailable state with `setAudioEnabled`.
import type { SessionPayload } from '../session/sessionMessages';
import type { RunContext, SessionTool } from '../session/sessionRuntime';

export const AUDIO_POLL_MS = 40;
export const MAX_AUDIO_LEASE_MS = 10_000;
/** Above this many bytes buffered by the channel and the peer transport a chunk is dropped. */
export const MAX_AUDIO_BUFFERED_BYTES = 131_072;
export const AUDIO_CODEC = 'pcm_s16le';
export const AUDIO_SAMPLE_RATE = 16_000;
export const AUDIO_CHANNELS = 1;
export const AUDIO_CHUNK_SAMPLES = 320;
export const AUDIO_CHUNK_BYTES = AUDIO_CHUNK_SAMPLES * 2;
/** 640 bytes in base64: 213 full groups and one of a single byte, so exactly two "=". */
export const AUDIO_CHUNK_CHARS = 856;
/** Seconds the schedule starts ahead of the context's clock. */
export const AUDIO_START_AHEAD_S = 0.035;
/** Seconds ahead above which the schedule is reset. */
export const AUDIO_MAX_AHEAD_S = 0.12;
export const AUDIO_CHUNK_S = AUDIO_CHUNK_SAMPLES / AUDIO_SAMPLE_RATE;

export const CAPTURE_UNAVAILABLE = 'capture_unavailable';
export const PLAYBACK_UNAVAILABLE = 'audio_playback_unavailable';

export interface AudioChunk {
  codec: typeof AUDIO_CODEC;
  sampleRate: typeof AUDIO_SAMPLE_RATE;
  channels: typeof AUDIO_CHANNELS;
  samples: typeof AUDIO_CHUNK_SAMPLES;
  data: string;
  audioSequence: number;
}

// ---------------------------------------------------------------------------------
// The chunk format

const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const SEXTETS = new Int16Array(128).fill(-1);
for (let i = 0; i < ALPHABET.length; i++) SEXTETS[ALPHABET.charCodeAt(i)] = i;

function sextet(text: string, i: number): number {
  const code = text.charCodeAt(i);
  return code < 128 ? SEXTETS[code]! : -1;
}

/**
 * The 640 sample bytes of a chunk's `data`, or null unless it is exactly 856 characters
 * of the standard alphabet ending in "==" (the only form of 640 bytes: 856 characters
 * may otherwise stand for 641 or 642).
 */
export function decodeChunkData(data: unknown): Uint8Array | null {
  if (typeof data !== 'string' || data.length !== AUDIO_CHUNK_CHARS) return null;
  if (data.charCodeAt(854) !== 61 || data.charCodeAt(855) !== 61) return null;
  const out = new Uint8Array(AUDIO_CHUNK_BYTES);
  let o = 0;
  for (let i = 0; i < 852; i += 4) {
    const a = sextet(data, i);
    const b = sextet(data, i + 1);
    const c = sextet(data, i + 2);
    const d = sextet(data, i + 3);
    if ((a | b | c | d) < 0) return null;
    const n = (a << 18) | (b << 12) | (c << 6) | d;
    out[o++] = n >> 16;
    out[o++] = (n >> 8) & 255;
    out[o++] = n & 255;
  }
  const a = sextet(data, 852);
  const b = sextet(data, 853);
  if ((a | b) < 0) return null;
  out[o] = (a << 2) | (b >> 4);
  return out;
}

/** The fields of an exact chunk; anything else is refused. */
export function isAudioChunk(value: unknown): value is AudioChunk {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return false;
  const c = value as Record<string, unknown>;
  return (
    c.codec === AUDIO_CODEC &&
    c.sampleRate === AUDIO_SAMPLE_RATE &&
    c.channels === AUDIO_CHANNELS &&
    c.samples === AUDIO_CHUNK_SAMPLES &&
    typeof c.audioSequence === 'number' &&
    Number.isSafeInteger(c.audioSequence) &&
    c.audioSequence >= 1 &&
    typeof c.data === 'string' &&
    c.data.length === AUDIO_CHUNK_CHARS
  );
}

/** Little-endian signed 16-bit samples as floats in [-1, 1). */
export function pcmToFloat(bytes: Uint8Array): Float32Array {
  const out = new Float32Array(bytes.length >> 1);
  for (let i = 0; i < out.length; i++) {
    const v = bytes[2 * i]! | (bytes[2 * i + 1]! << 8);
    out[i] = (v >= 0x8000 ? v - 0x10000 : v) / 32768;
  }
  return out;
}

// ---------------------------------------------------------------------------------
// Host

export interface IntervalDoors {
  setInterval: (run: () => void, ms: number) => unknown;
  clearInterval: (timer: unknown) => void;
}

const globalIntervals = (): IntervalDoors => ({
  setInterval: (run, ms) => globalThis.setInterval(run, ms),
  clearInterval: (timer) => globalThis.clearInterval(timer as ReturnType<typeof setInterval>),
});

export interface RemoteAudioHostOptions {
  sessionId: string;
  /** Running, authenticated, locally allowed, before the deadline, the channel open. */
  canCapture: () => boolean;
  /** Milliseconds left of the session's lease. */
  remainingMs: () => number;
  /** Sends one message; false when the channel could not take it (a chunk is then dropped). */
  send: (type: string, fields: Record<string, unknown>) => boolean;
  invoke: (command: string, args?: Record<string, unknown>) => Promise<unknown>;
  /** The native code of a failure (or "audio_capture_unavailable" when it had none). */
  onError?: (code: string) => void;
  doors?: Partial<IntervalDoors>;
}

const ignore = (): void => undefined;

function failureCode(error: unknown): string {
  if (typeof error === 'string' && error !== '') return error;
  if (error instanceof Error && /^[a-z][a-z0-9_]*$/.test(error.message)) return error.message;
  return 'audio_capture_unavailable';
}

export class RemoteAudioHost {
  private enabled = false;
  private closed = false;
  private generation = 0;
  private timer: unknown = null;
  private polling = false;
  private chain: Promise<void> = Promise.resolve();
  private failureStop: Promise<void> = Promise.resolve();
  private readonly doors: IntervalDoors;

  constructor(private readonly options: RemoteAudioHostOptions) {
    this.doors = { ...globalIntervals(), ...options.doors };
  }

  get capturing(): boolean {
    return this.enabled && this.timer !== null;
  }

  /** The controller's wish; completes when the operation it queued has run. */
  setEnabled(enabled: boolean): Promise<void> {
    const wanted = enabled && !this.closed && this.options.canCapture();
    if (wanted === this.enabled) return this.chain;
    this.enabled = wanted;
    const generation = ++this.generation;
    this.stopTimer();
    this.chain = this.chain.then(() => this.operate(generation, wanted)).catch(ignore);
    return this.chain;
  }

  /** Closed for good: waits for what runs, then stops the native capture. */
  stop(): Promise<void> {
    this.closed = true;
    this.enabled = false;
    this.generation += 1;
    this.stopTimer();
    this.chain = Promise.all([this.chain, this.failureStop]).then(() => this.stopNative());
    return this.chain;
  }

  private current(generation: number): boolean {
    return generation === this.generation && !this.closed;
  }

  private stopNative(): Promise<void> {
    return this.options.invoke('stop_system_audio', { sessionId: this.options.sessionId }).then(ignore, ignore);
  }

  private leaseMs(): number {
    return Math.min(MAX_AUDIO_LEASE_MS, Math.floor(this.options.remainingMs()));
  }

  private async operate(generation: number, wanted: boolean): Promise<void> {
    await this.failureStop;
    await this.stopNative();
    if (!wanted || !this.current(generation) || !this.options.canCapture()) return;
    try {
      const leaseMs = this.leaseMs();
      if (!(leaseMs > 0)) throw new Error('audio_lease_expired');
      await this.options.invoke('start_system_audio', { sessionId: this.options.sessionId, leaseMs });
      if (!this.enabled || !this.current(generation)) {
        await this.stopNative();
        return;
      }
      this.options.send('audio_status', { available: true });
      this.timer = this.doors.setInterval(() => void this.poll(generation), AUDIO_POLL_MS);
    } catch (error) {
      await this.fail(generation, error);
    }
  }

  private async poll(generation: number): Promise<void> {
    if (this.polling || !this.enabled || !this.current(generation)) return;
    const leaseMs = this.leaseMs();
    if (!this.options.canCapture() || !(leaseMs > 0)) {
      void this.setEnabled(false);
      return;
    }
    this.polling = true;
    try {
      const chunks = await this.options.invoke('next_system_audio', { sessionId: this.options.sessionId, leaseMs });
      if (!this.enabled || !this.current(generation) || !Array.isArray(chunks)) return;
      for (const chunk of chunks) {
        if (!isAudioChunk(chunk)) continue;
        const { codec, sampleRate, channels, samples, data, audioSequence } = chunk;
        // Refused means dropped: the player sees a gap and restarts its schedule.
        this.options.send('audio_chunk', { codec, sampleRate, channels, samples, data, audioSequence });
      }
    } catch (error) {
      void this.fail(generation, error);
    } finally {
      this.polling = false;
    }
  }

  private fail(generation: number, error: unknown): Promise<void> {
    if (!this.current(generation)) return Promise.resolve();
    this.enabled = false;
    const failed = ++this.generation;
    this.stopTimer();
    const stop = this.stopNative();
    this.failureStop = stop;
    return stop.then(() => {
      if (!this.current(failed)) return;
      this.options.send('audio_status', { available: false, error: CAPTURE_UNAVAILABLE });
      this.options.onError?.(failureCode(error));
    });
  }

  private stopTimer(): void {
    if (this.timer !== null) this.doors.clearInterval(this.timer);
    this.timer = null;
  }
}

// ---------------------------------------------------------------------------------
// Player

/** What the player needs of an audio context (a real `AudioContext`, or a test's). */
export interface PlayerContext {
  readonly state: string;
  readonly currentTime: number;
  readonly destination: AudioNode;
  resume(): Promise<void>;
  suspend(): Promise<void>;
  close(): Promise<void>;
  createBuffer(channels: number, length: number, sampleRate: number): AudioBuffer;
  createBufferSource(): AudioBufferSourceNode;
}

function pageContext(): PlayerContext | null {
  if (typeof AudioContext === 'undefined') return null;
  return new AudioContext({ latencyHint: 'interactive' }) as unknown as PlayerContext;
}

export class RemoteAudioPlayer {
  private context: PlayerContext | null = null;
  private enabled = false;
  private nextStart = 0;
  private lastSequence = 0;
  private readonly sources = new Set<AudioBufferSourceNode>();
  private generation = 0;

  constructor(
    private readonly onError: (code: string) => void = ignore,
    private readonly createContext: () => PlayerContext | null = pageContext,
  ) {}

  get playing(): boolean {
    return this.enabled;
  }

  /** Seconds scheduled ahead of the context's clock (0 when nothing is). */
  get scheduledAhead(): number {
    return this.context && this.enabled ? Math.max(0, this.nextStart - this.context.currentTime) : 0;
  }

  /** On: inside the user's click (a page may start sound only there). Fails with "audio_playback_unavailable". */
  async setEnabled(enabled: boolean): Promise<void> {
    const generation = ++this.generation;
    if (!enabled) {
      this.enabled = false;
      this.clear();
      this.lastSequence = 0;
      const context = this.context;
      if (context && context.state !== 'closed') void context.suspend().catch(ignore);
      return;
    }
    try {
      if (!this.context || this.context.state === 'closed') this.context = this.createContext();
      const context = this.context;
      if (!context) throw new Error(PLAYBACK_UNAVAILABLE);
      await context.resume();
      if (generation !== this.generation) return;
      if (context.state !== 'running') throw new Error(PLAYBACK_UNAVAILABLE);
      this.nextStart = context.currentTime + AUDIO_START_AHEAD_S;
      this.lastSequence = 0;
      this.enabled = true;
    } catch {
      if (generation === this.generation) this.failed();
      throw new Error(PLAYBACK_UNAVAILABLE);
    }
  }

  /** Schedules one chunk; false when it was refused. */
  push(chunk: unknown): boolean {
    const context = this.context;
    if (!this.enabled || !context || context.state !== 'running' || !isAudioChunk(chunk)) return false;
    if (chunk.audioSequence <= this.lastSequence) return false;
    const bytes = decodeChunkData(chunk.data);
    if (!bytes) return false;
    try {
      const gap = this.lastSequence !== 0 && chunk.audioSequence !== this.lastSequence + 1;
      this.lastSequence = chunk.audioSequence;
      const now = context.currentTime;
      if (gap || this.nextStart - now > AUDIO_MAX_AHEAD_S || this.nextStart < now) {
        this.clear();
        this.nextStart = now + AUDIO_START_AHEAD_S;
      }
      const buffer = context.createBuffer(AUDIO_CHANNELS, AUDIO_CHUNK_SAMPLES, AUDIO_SAMPLE_RATE);
      buffer.getChannelData(0).set(pcmToFloat(bytes));
      const source = context.createBufferSource();
      source.buffer = buffer;
      source.connect(context.destination);
      source.onended = () => void this.sources.delete(source);
      this.sources.add(source);
      source.start(this.nextStart);
      this.nextStart += buffer.duration;
      return true;
    } catch {
      this.failed();
      return false;
    }
  }

  /** Off for good: the context is closed. */
  stop(): void {
    this.enabled = false;
    this.generation += 1;
    this.clear();
    this.lastSequence = 0;
    const context = this.context;
    this.context = null;
    if (context && context.state !== 'closed') void context.close().catch(ignore);
  }

  private failed(): void {
    this.enabled = false;
    this.clear();
    this.lastSequence = 0;
    this.onError(PLAYBACK_UNAVAILABLE);
  }

  private clear(): void {
    for (const source of this.sources) {
      source.onended = null;
      try {
        source.stop();
      } catch {
        // Never started or already ended.
      }
      try {
        source.disconnect();
      } catch {
        // Already disconnected.
      }
    }
    this.sources.clear();
  }
}

// ---------------------------------------------------------------------------------
// The session tool

interface AudioRunState {
  /** The host's owner (only a host that owns its desktop has one). */
  owner: RemoteAudioHost | null;
  /** The controller wants audio. */
  wanted: boolean;
  /** The host confirmed. */
  enabled: boolean;
  unavailable: boolean;
}

export interface RemoteAudioToolOptions {
  /** The controller's chunks, for the viewer window's player. */
  onChunk?: (chunk: AudioChunk) => void;
  /** The host's capture failed with this native code. */
  onError?: (code: string) => void;
  doors?: Partial<IntervalDoors>;
}

export interface RemoteAudioTool extends SessionTool {
  /** The controller's opt-in or opt-out (ignored in LAN mode, on a host, when not active or past the deadline). */
  setAudioEnabled(run: RunContext | null | undefined, enabled: boolean): void;
  /** The host's owner of `run`, if it has one. */
  owner(run: RunContext): RemoteAudioHost | null;
}

const isBool = (v: unknown): v is boolean => typeof v === 'boolean';

export function remoteAudioTool(options: RemoteAudioToolOptions = {}): RemoteAudioTool {
  const states = new WeakMap<RunContext, AudioRunState>();
  let latest: RunContext | null = null;
  const stateOf = (run: RunContext): AudioRunState => {
    let state = states.get(run);
    if (!state) {
      state = { owner: null, wanted: false, enabled: false, unavailable: false };
      states.set(run, state);
      latest = run;
      if (run.ownsDesktop) {
        state.owner = new RemoteAudioHost({
          sessionId: run.sessionId,
          canCapture: () => run.live() && run.authenticated(),
          remainingMs: () => run.deadline() - run.now(),
          send: (type, fields) => (type === 'audio_chunk' && run.bufferedBytes() > MAX_AUDIO_BUFFERED_BYTES ? false : run.send(type, fields)),
          invoke: (command, args) => run.invoke(command, args),
          onError: options.onError,
          doors: options.doors,
        });
      }
    }
    return state;
  };
  const reset = (state: AudioRunState): void => {
    state.wanted = false;
    state.enabled = false;
    state.unavailable = false;
  };
  return {
    types: ['audio_mode', 'audio_status', 'audio_chunk'],
    start(run) {
      stateOf(run);
    },
    setAudioEnabled(run, enabled) {
      if (!run || !run.online || run.role !== 'controller' || !run.sessionId) return;
      if (run.session().state !== 'active' || !(run.deadline() > run.now())) return;
      const state = stateOf(run);
      state.wanted = enabled;
      if (!enabled) state.enabled = false;
      state.unavailable = false;
      if (run.live()) run.send('audio_mode', { enabled });
      run.changed();
    },
    owner(run) {
      return states.get(run)?.owner ?? null;
    },
    message(run: RunContext, payload: SessionPayload) {
      const state = stateOf(run);
      const p = payload as Record<string, unknown>;
      if (run.role === 'host') {
        if (p.type === 'audio_mode' && isBool(p.enabled)) void state.owner?.setEnabled(p.enabled);
        return;
      }
      if (p.type === 'audio_status') {
        const unavailable = state.wanted && p.available !== true;
        state.unavailable = unavailable;
        if (state.wanted && p.available === true) state.enabled = true;
        if (unavailable) {
          state.wanted = false;
          state.enabled = false;
          run.send('audio_mode', { enabled: false });
        }
        run.changed();
      } else if (p.type === 'audio_chunk' && state.wanted && isAudioChunk(p)) {
        options.onChunk?.(p);
      }
    },
    close(run) {
      const state = stateOf(run);
      void state.owner?.setEnabled(false);
      if (run.role === 'controller' && (state.wanted || state.enabled || state.unavailable)) {
        reset(state);
        run.changed();
      }
    },
    cleanup(run, step) {
      if (step !== 'channel') return;
      const state = stateOf(run);
      reset(state);
      return state.owner?.stop();
    },
    snapshot(run) {
      const target = run ?? latest;
      const state = target ? states.get(target) : undefined;
      return {
        audioWanted: state?.wanted === true,
        audioEnabled: state?.enabled === true,
        audioUnavailable: state?.unavailable === true,
      };
    },
  };
}
