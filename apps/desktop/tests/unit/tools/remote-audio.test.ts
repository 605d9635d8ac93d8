// @vitest-environment node
// The host's sound in a session, on fake timers: the host's owner against the fake
// native table's real answers and scripted ones, the controller's opt-in and opt-out,
// and the player's schedule on a fake audio clock.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  AUDIO_POLL_MS,
  decodeChunkData,
  RemoteAudioHost,
  RemoteAudioPlayer,
  remoteAudioTool,
  type AudioChunk,
  type PlayerContext,
} from '../../../src/v2/tools/remoteAudio';
import { toolSide } from '../../support/toolSession';

beforeEach(() => {
  vi.useFakeTimers({ now: 1_000_000 });
});
afterEach(() => {
  vi.useRealTimers();
});

function chunk(sequence: number, fill = 0): AudioChunk {
  const bytes = Buffer.alloc(640);
  for (let i = 0; i < 320; i++) bytes.writeInt16LE(((i * 97 + fill) % 2000) - 1000, 2 * i);
  return { codec: 'pcm_s16le', sampleRate: 16000, channels: 1, samples: 320, data: bytes.toString('base64'), audioSequence: sequence };
}

async function host(options: Parameters<typeof toolSide>[2] = {}) {
  const errors: string[] = [];
  const tool = remoteAudioTool({ onError: (code) => void errors.push(code) });
  const side = await toolSide('host', { audio: tool }, options);
  return { ...side, tool, errors, statuses: () => side.channel().of('audio_status') };
}

async function controller(options: Parameters<typeof toolSide>[2] = {}) {
  const chunks: AudioChunk[] = [];
  const tool = remoteAudioTool({ onChunk: (c) => void chunks.push(c) });
  const side = await toolSide('controller', { audio: tool }, options);
  return { ...side, tool, chunks, modes: () => side.channel().of('audio_mode'), set: (on: boolean) => tool.setAudioEnabled(side.run(), on) };
}

describe('the host', () => {
  it('answers an opt-in with one "capture_unavailable" status against the real codes, never the native code', async () => {
    const h = await host();
    h.deliver({ type: 'audio_mode', enabled: true });
    await vi.advanceTimersByTimeAsync(AUDIO_POLL_MS * 5);
    expect(h.calls('start_system_audio')).toEqual([{ sessionId: h.session.id, leaseMs: 10000 }]);
    expect(h.statuses()).toEqual([{ available: false, error: 'capture_unavailable' }]);
    expect(h.errors).toEqual(['audio_windows_required']);
    // Stopped before the start and after the failure; nothing is pulled.
    expect(h.calls('stop_system_audio')).toHaveLength(2);
    expect(h.calls('next_system_audio')).toEqual([]);
  });

  it('an opt-out crossing a slow start sends no status, and never undoes the opt-in after it', async () => {
    const h = await host();
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    h.table.script('start_system_audio', { until: held, answer: null });
    h.table.script('next_system_audio', { answer: [chunk(1)] });
    h.deliver({ type: 'audio_mode', enabled: true });
    await vi.advanceTimersByTimeAsync(0);
    h.deliver({ type: 'audio_mode', enabled: false });
    await vi.advanceTimersByTimeAsync(0);
    release();
    await vi.advanceTimersByTimeAsync(0);
    expect(h.statuses()).toEqual([]);

    // Out again during a held start, then in again: the late start stays inert.
    let again!: () => void;
    h.table.script('start_system_audio', { until: new Promise<void>((r) => (again = r)), answer: null });
    h.table.script('start_system_audio', { answer: null });
    h.deliver({ type: 'audio_mode', enabled: true });
    await vi.advanceTimersByTimeAsync(0);
    h.deliver({ type: 'audio_mode', enabled: false });
    h.deliver({ type: 'audio_mode', enabled: true });
    await vi.advanceTimersByTimeAsync(0);
    again();
    await vi.advanceTimersByTimeAsync(AUDIO_POLL_MS);
    expect(h.statuses()).toEqual([{ available: true }]);
    expect(h.tool.owner(h.run())!.capturing).toBe(true);
    expect(h.channel().of('audio_chunk').map((c) => c.audioSequence)).toEqual([1]);
  });

  it('sends scripted chunks, drops the one the send refuses, and keeps one pull at a time', async () => {
    const h = await host();
    h.table.script('start_system_audio', { answer: null });
    let release!: () => void;
    h.table.script(
      'next_system_audio',
      { answer: [chunk(1), chunk(2)] },
      { answer: [chunk(3)] },
      { until: new Promise<void>((r) => (release = r)), answer: [chunk(4), { ...chunk(5), samples: 321 }] },
    );
    h.deliver({ type: 'audio_mode', enabled: true });
    await vi.advanceTimersByTimeAsync(AUDIO_POLL_MS);
    h.channel().bufferedAmount = 131_073;
    await vi.advanceTimersByTimeAsync(AUDIO_POLL_MS);
    h.channel().bufferedAmount = 131_072;
    await vi.advanceTimersByTimeAsync(AUDIO_POLL_MS * 4);
    expect(h.calls('next_system_audio')).toHaveLength(3);
    release();
    await vi.advanceTimersByTimeAsync(0);
    // Chunk 3 was refused; the malformed one never goes out.
    expect(h.channel().of('audio_chunk').map((c) => c.audioSequence)).toEqual([1, 2, 4]);
    expect(h.calls('next_system_audio').every((a) => a.leaseMs === 10000)).toBe(true);
  });

  it('a pull the native side refuses takes the failure path and stops the capture once', async () => {
    const h = await host();
    h.table.script('start_system_audio', { answer: null });
    h.deliver({ type: 'audio_mode', enabled: true });
    await vi.advanceTimersByTimeAsync(AUDIO_POLL_MS * 3);
    expect(h.statuses()).toEqual([{ available: true }, { available: false, error: 'capture_unavailable' }]);
    expect(h.errors).toEqual(['audio_capture_not_started']);
    expect(h.calls('next_system_audio')).toHaveLength(1);
  });

  it('the clean-up stops the capture after what runs', async () => {
    const h = await host();
    h.table.script('start_system_audio', { answer: null }).script('next_system_audio', { answer: [] }, { answer: [] });
    h.deliver({ type: 'audio_mode', enabled: true });
    await vi.advanceTimersByTimeAsync(AUDIO_POLL_MS);
    const before = h.calls('stop_system_audio').length;
    await h.runtime.shutdown();
    expect(h.calls('stop_system_audio')).toHaveLength(before + 1);
  });
});

describe('the host owner alone', () => {
  it.each([
    ['a lease at 0', () => 0.9, 'audio_lease_expired'],
    ['a lease already past', () => -5, 'audio_lease_expired'],
  ])('%s takes the failure path without a start', async (_name, remainingMs, code) => {
    const invoke = vi.fn(async () => null);
    const sent: [string, Record<string, unknown>][] = [];
    const errors: string[] = [];
    const owner = new RemoteAudioHost({
      sessionId: 's',
      canCapture: () => true,
      remainingMs,
      send: (type, fields) => (sent.push([type, fields]), true),
      invoke,
      onError: (c) => void errors.push(c),
    });
    await owner.setEnabled(true);
    expect(invoke.mock.calls.map((c) => (c as unknown[])[0])).toEqual(['stop_system_audio', 'stop_system_audio']);
    expect(sent).toEqual([['audio_status', { available: false, error: 'capture_unavailable' }]]);
    expect(errors).toEqual([code]);
  });
});

describe('the controller', () => {
  it('opts in, switches off on "unavailable" with "audio_mode" false, and shows the notice', async () => {
    const c = await controller();
    expect(c.modes()).toEqual([{ enabled: false }]);
    c.set(true);
    expect(c.modes().at(-1)).toEqual({ enabled: true });
    c.deliver({ type: 'audio_chunk', ...chunk(1) });
    c.deliver({ type: 'audio_status', available: false, error: 'capture_unavailable' });
    expect(c.modes().at(-1)).toEqual({ enabled: false });
    expect(c.runtime.snapshot()).toMatchObject({ audioEnabled: false, audioUnavailable: true });
    // Chunks go to the viewer only while audio is wanted.
    c.deliver({ type: 'audio_chunk', ...chunk(2) });
    expect(c.chunks.map((x) => x.audioSequence)).toEqual([1]);
  });

  it('is confirmed by "available" true, and says what it wants again after a reconnect', async () => {
    const c = await controller();
    c.set(true);
    c.deliver({ type: 'audio_status', available: true });
    expect(c.runtime.snapshot()).toMatchObject({ audioEnabled: true, audioUnavailable: false });
    // A close forgets it: the new channel hears "audio_mode" false.
    await c.reconnect();
    expect(c.runtime.snapshot()).toMatchObject({ audioEnabled: false });
    expect(c.channel().of('audio_mode')).toEqual([{ enabled: false }]);
    c.set(true);
    expect(c.channel().of('audio_mode')).toEqual([{ enabled: false }, { enabled: true }]);
  });

  it('in LAN mode ignores the opt-in, so "audio_mode" after authentication always says false', async () => {
    const c = await controller({ mode: 'lan', features: { endToEnd: 1, wallpaper: true } });
    c.set(true);
    expect(c.modes()).toEqual([{ enabled: false }]);
    expect(c.runtime.snapshot()).toMatchObject({ audioEnabled: false, audioUnavailable: false });
  });
});

// ---------------------------------------------------------------------------------
// The player

class FakeContext implements PlayerContext {
  state = 'suspended';
  currentTime = 10;
  destination = {} as AudioNode;
  readonly started: number[] = [];
  stopped = 0;
  resume = async () => void (this.state = 'running');
  suspend = async () => void (this.state = 'suspended');
  close = async () => void (this.state = 'closed');
  createBuffer(_c: number, length: number, rate: number): AudioBuffer {
    const data = new Float32Array(length);
    return { duration: length / rate, getChannelData: () => data } as unknown as AudioBuffer;
  }
  createBufferSource(): AudioBufferSourceNode {
    const ctx = this;
    return {
      buffer: null,
      onended: null,
      connect: () => undefined,
      disconnect: () => undefined,
      start: (at: number) => void ctx.started.push(at),
      stop: () => void (ctx.stopped += 1),
    } as unknown as AudioBufferSourceNode;
  }
}

async function player() {
  const context = new FakeContext();
  const errors: string[] = [];
  const p = new RemoteAudioPlayer((code) => void errors.push(code), () => context);
  await p.setEnabled(true);
  return { p, context, errors };
}

const near = (a: number, b: number) => Math.abs(a - b) < 1e-9;

describe('the player', () => {
  it('starts 35 ms ahead and plays chunks back to back', async () => {
    const { p, context } = await player();
    for (let s = 1; s <= 4; s++) expect(p.push(chunk(s))).toBe(true);
    expect(context.started.map((t) => t - 10)).toSatisfy((ts: number[]) => ts.every((t, i) => near(t, 0.035 + 0.02 * i)));
  });

  it.each([
    ['7 after 5 is a gap: the schedule resets', [5, 7], 1],
    ['more than 0.12 s ahead resets', [1, 2, 3, 4, 5, 6], 1],
  ])('%s', async (_name, sequences, resets) => {
    const { p, context } = await player();
    for (const s of sequences) p.push(chunk(s));
    expect(context.stopped).toBeGreaterThanOrEqual(resets);
    expect(near(context.started.at(-1)!, 10.035)).toBe(true);
  });

  it('a schedule behind the clock resets to 35 ms ahead', async () => {
    const { p, context } = await player();
    p.push(chunk(1));
    context.currentTime = 11;
    p.push(chunk(2));
    expect(near(context.started.at(-1)!, 11.035)).toBe(true);
  });

  const good = chunk(5).data;
  it.each([
    ['5 after 5', { audioSequence: 5 }],
    ['4 after 5', { audioSequence: 4 }],
    ['638 decoded bytes', { data: Buffer.alloc(638).toString('base64') }],
    ['855 characters', { data: good.slice(1) }],
    ['857 characters', { data: good + 'A' }],
    ['856 ending "A="', { data: good.slice(0, 854) + 'A=' }],
    ['856 with a character outside the alphabet', { data: '-' + good.slice(1) }],
    ['another codec', { codec: 'opus' }],
    ['8000 Hz', { sampleRate: 8000 }],
    ['two channels', { channels: 2 }],
    ['321 samples', { samples: 321 }],
    ['an unsafe sequence', { audioSequence: 2 ** 53 }],
    ['a fractional sequence', { audioSequence: 6.5 }],
  ])('refuses %s', async (_name, change) => {
    const { p, context } = await player();
    expect(p.push(chunk(5))).toBe(true);
    expect(p.push({ ...chunk(6), ...change })).toBe(false);
    expect(context.started).toHaveLength(1);
  });

  it('decodes exactly 640 bytes only from 856 characters ending in "=="', () => {
    expect(decodeChunkData(good)?.length).toBe(640);
    expect(decodeChunkData(good.slice(0, 854) + 'A=')).toBeNull();
    expect(decodeChunkData(good.slice(0, 854) + 'AA')).toBeNull();
  });

  it('refuses everything while off, and a context that does not run fails with "audio_playback_unavailable"', async () => {
    const { p, context } = await player();
    await p.setEnabled(false);
    expect(p.push(chunk(1))).toBe(false);
    expect(context.state).toBe('suspended');

    const stuck = new FakeContext();
    stuck.resume = async () => undefined;
    const errors: string[] = [];
    const q = new RemoteAudioPlayer((code) => void errors.push(code), () => stuck);
    await expect(q.setEnabled(true)).rejects.toThrow('audio_playback_unavailable');
    expect(errors).toEqual(['audio_playback_unavailable']);
    const none = new RemoteAudioPlayer(() => undefined, () => null);
    await expect(none.setEnabled(true)).rejects.toThrow('audio_playback_unavailable');
  });

  it('a chunk the context cannot schedule disables the player and reports it', async () => {
    const { p, context, errors } = await player();
    context.createBufferSource = () => {
      throw new Error('gone');
    };
    expect(p.push(chunk(1))).toBe(false);
    expect(errors).toEqual(['audio_playback_unavailable']);
    expect(p.playing).toBe(false);
  });
});
