// The remote-audio player on the lab page: a test renders chunks of a tone through an
// `OfflineAudioContext` on a clock it steps itself, starts the player on the page's
// real `AudioContext`, and measures how far ahead the schedule runs under jittered
// arrivals.
import { AUDIO_CHUNK_SAMPLES, AUDIO_SAMPLE_RATE, RemoteAudioPlayer, type AudioChunk, type PlayerContext } from '../v2/tools/remoteAudio';

/** Chunk `index` (from 0) of a sine tone at `hz`, as the host sends it. */
export function toneChunk(index: number, hz = 440, amplitude = 12000): { chunk: AudioChunk; samples: Int16Array } {
  const samples = new Int16Array(AUDIO_CHUNK_SAMPLES);
  let binary = '';
  for (let i = 0; i < AUDIO_CHUNK_SAMPLES; i++) {
    const n = index * AUDIO_CHUNK_SAMPLES + i;
    const v = Math.round(amplitude * Math.sin((2 * Math.PI * hz * n) / AUDIO_SAMPLE_RATE));
    samples[i] = v;
    binary += String.fromCharCode(v & 255, (v >> 8) & 255);
  }
  return {
    chunk: { codec: 'pcm_s16le', sampleRate: 16000, channels: 1, samples: 320, data: btoa(binary), audioSequence: index + 1 },
    samples,
  };
}

/** A context whose clock the caller steps, drawing into `target`'s graph. */
class SteppedContext implements PlayerContext {
  state = 'suspended';
  currentTime = 0;
  constructor(private readonly target: BaseAudioContext) {}
  get destination(): AudioNode {
    return this.target.destination;
  }
  resume = async () => void (this.state = 'running');
  suspend = async () => void (this.state = 'suspended');
  close = async () => void (this.state = 'closed');
  createBuffer(channels: number, length: number, rate: number): AudioBuffer {
    return this.target.createBuffer(channels, length, rate);
  }
  createBufferSource(): AudioBufferSourceNode {
    return this.target.createBufferSource();
  }
}

export interface RenderResult {
  accepted: number;
  /** The largest difference from the sent samples, in 16-bit steps. */
  maxDifferenceLsb: number;
  /** Rendered samples inside the played span that are silent where the tone is not. */
  gapSamples: number;
  /** Where the first chunk began, in samples. */
  startSample: number;
}

/** Plays `count` tone chunks, each arriving on time, and compares what was rendered. */
export async function renderTone(count: number): Promise<RenderResult> {
  const length = Math.ceil((count * AUDIO_CHUNK_SAMPLES * 1.5) / 128) * 128 + 4096;
  const offline = new OfflineAudioContext(1, length, AUDIO_SAMPLE_RATE);
  const clock = new SteppedContext(offline);
  const player = new RemoteAudioPlayer(() => undefined, () => clock);
  await player.setEnabled(true);
  const sent: Int16Array[] = [];
  let accepted = 0;
  for (let i = 0; i < count; i++) {
    clock.currentTime = i * 0.02;
    const { chunk, samples } = toneChunk(i);
    sent.push(samples);
    if (player.push(chunk)) accepted += 1;
  }
  const rendered = (await offline.startRendering()).getChannelData(0);
  const startSample = Math.round(0.035 * AUDIO_SAMPLE_RATE);
  let maxDifferenceLsb = 0;
  let gapSamples = 0;
  for (let c = 0; c < count; c++) {
    for (let i = 0; i < AUDIO_CHUNK_SAMPLES; i++) {
      const expected = sent[c]![i]!;
      const got = rendered[startSample + c * AUDIO_CHUNK_SAMPLES + i]! * 32768;
      maxDifferenceLsb = Math.max(maxDifferenceLsb, Math.abs(got - expected));
      if (expected !== 0 && got === 0) gapSamples += 1;
    }
  }
  return { accepted, maxDifferenceLsb, gapSamples, startSample };
}

/**
 * `seconds` of chunks produced every 20 ms and arriving up to `jitterMs` early or late
 * (in order), on a stepped clock: the most the schedule ran ahead, in milliseconds.
 */
export async function scheduleUnderJitter(seconds: number, jitterMs: number, seed = 7): Promise<{ maxAheadMs: number; chunks: number }> {
  const offline = new OfflineAudioContext(1, 128, AUDIO_SAMPLE_RATE);
  const clock = new SteppedContext(offline);
  const player = new RemoteAudioPlayer(() => undefined, () => clock);
  await player.setEnabled(true);
  let state = seed;
  const random = () => ((state = (state * 1103515245 + 12345) % 2147483648) / 2147483648);
  const count = Math.round(seconds / 0.02);
  const arrivals: number[] = [];
  for (let i = 0; i < count; i++) arrivals.push(i * 0.02 + ((random() * 2 - 1) * jitterMs) / 1000);
  // A transport delivers in order: a chunk never arrives before the one before it.
  for (let i = 1; i < count; i++) arrivals[i] = Math.max(arrivals[i]!, arrivals[i - 1]!);
  let maxAhead = 0;
  for (let i = 0; i < count; i++) {
    clock.currentTime = Math.max(0, arrivals[i]!);
    player.push(toneChunk(i).chunk);
    maxAhead = Math.max(maxAhead, player.scheduledAhead);
  }
  return { maxAheadMs: maxAhead * 1000, chunks: count };
}

/** The player on the page's own `AudioContext`: whether it runs and takes a chunk. */
export async function realContext(): Promise<{ running: boolean; pushed: boolean; error: string | null }> {
  const errors: string[] = [];
  const player = new RemoteAudioPlayer((code) => void errors.push(code));
  try {
    await player.setEnabled(true);
  } catch (error) {
    return { running: false, pushed: false, error: error instanceof Error ? error.message : String(error) };
  }
  const pushed = player.push(toneChunk(0).chunk);
  player.stop();
  return { running: true, pushed, error: errors[0] ?? null };
}
