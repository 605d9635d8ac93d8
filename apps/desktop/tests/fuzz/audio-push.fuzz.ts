// Fuzz target: mutated chunks into the remote-audio player's `push`, after one good
// chunk with sequence 1. Nothing may throw, and the player must take exactly the chunks
// an independent reading of the format takes: "pcm_s16le", 16000 Hz, one channel, 320
// samples, a safe integer sequence above 1, and 856 base64 characters ending in "==".
import { RemoteAudioPlayer, type PlayerContext } from '../../src/v2/tools/remoteAudio';

export const name = 'audio_push';

const DECODER = new TextDecoder();
const EXACT_DATA = /^[A-Za-z0-9+/]{854}==$/;

function chunk(sequence: number, fill: number): Record<string, unknown> {
  const bytes = Buffer.alloc(640);
  for (let i = 0; i < 640; i++) bytes[i] = (i * fill + 3) & 255;
  return { codec: 'pcm_s16le', sampleRate: 16000, channels: 1, samples: 320, data: bytes.toString('base64'), audioSequence: sequence };
}

export const seeds = [
  JSON.stringify(chunk(2, 7)),
  JSON.stringify(chunk(3, 1)),
  JSON.stringify({ ...chunk(2, 5), data: Buffer.alloc(641).toString('base64') }),
  JSON.stringify({ ...chunk(9, 2), samples: 160 }),
];

class Context implements PlayerContext {
  state = 'running';
  currentTime = 1;
  destination = {} as AudioNode;
  resume = async () => undefined;
  suspend = async () => undefined;
  close = async () => undefined;
  createBuffer(_c: number, length: number, rate: number): AudioBuffer {
    const data = new Float32Array(length);
    return { duration: length / rate, getChannelData: () => data } as unknown as AudioBuffer;
  }
  createBufferSource(): AudioBufferSourceNode {
    return { connect() {}, disconnect() {}, start() {}, stop() {}, onended: null, buffer: null } as unknown as AudioBufferSourceNode;
  }
}

function exact(c: unknown): boolean {
  if (typeof c !== 'object' || c === null || Array.isArray(c)) return false;
  const v = c as Record<string, unknown>;
  return (
    v.codec === 'pcm_s16le' &&
    v.sampleRate === 16000 &&
    v.channels === 1 &&
    v.samples === 320 &&
    Number.isSafeInteger(v.audioSequence) &&
    (v.audioSequence as number) > 1 &&
    typeof v.data === 'string' &&
    EXACT_DATA.test(v.data)
  );
}

export async function run(bytes: Uint8Array): Promise<void> {
  const text = DECODER.decode(bytes);
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    value = { ...chunk(2, 1), data: text };
  }
  const player = new RemoteAudioPlayer(() => undefined, () => new Context());
  await player.setEnabled(true);
  if (!player.push(chunk(1, 1))) throw new Error('the good chunk was refused');
  const taken = player.push(value);
  if (taken !== exact(value)) throw new Error(`push answered ${taken} for ${text.slice(0, 120)}`);
}
