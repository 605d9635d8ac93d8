// Fuzz target: the receiving side of the transfer benchmark. The controller, ready,
// accepts a fixed offer of two files in the mode the input's first byte picks; then the
// input is a script of segments separated by 0xff: "T<text>" a control text ("$H0" and
// "$H1" stand for the two files' SHA-256), "B<bytes>" a raw binary frame, "P<f><k>" and
// "Z<f><k>" block k of file f as a plain or a deflated frame, "R" a readiness toggle and
// "W" the receiver's wait running out. Nothing may throw, and a test that stops ends
// with one of the fixed messages, its channel closed and nothing sent after.
import { createHash } from 'node:crypto';
import { deflateRawSync } from 'node:zlib';
import { BENCHMARK_BLOCK, BENCHMARK_CATALOGS, BENCHMARK_CHANNEL, BENCHMARK_LABEL, inflateExact, TransferBenchmark, WAIT_MS } from '../../src/v2/files/activeSessionBenchmark';
import { FakeChannel, FakeClock } from '../support/fakeRtc';

export const name = 'benchmark_receiver';

/** How the last run ended (for a look at what the seeds reach). */
export let lastEnd = '';

const MODES = ['single', 'window', 'adaptive'];
const CONTENT = [
  new TextEncoder().encode('a line the benchmark sends and deflate likes\n'.repeat(2400)).subarray(0, 2 * BENCHMARK_BLOCK + 777),
  Uint8Array.from({ length: 300 }, (_, i) => (i * 7919) & 0xff),
];
const HASHES = CONTENT.map((c) => createHash('sha256').update(c).digest('hex'));
const DECODER = new TextDecoder();
const STATS = [
  { id: 'T', type: 'transport', selectedCandidatePairId: 'P' },
  { id: 'P', type: 'candidate-pair', state: 'succeeded', localCandidateId: 'L', remoteCandidateId: 'R' },
  { id: 'L', type: 'local-candidate', candidateType: 'host' },
  { id: 'R', type: 'remote-candidate', candidateType: 'prflx' },
];

const tick = () => new Promise<void>((resolve) => setImmediate(resolve));
/** Inflations still running (they finish on the thread pool). */
let inflating = 0;
async function flush(): Promise<void> {
  for (let i = 0; i < 6 || inflating > 0; i++) await tick();
}
const inflate = async (bytes: Uint8Array<ArrayBuffer>, expected: number) => {
  inflating++;
  try {
    return (await inflateExact(bytes, expected)).bytes;
  } finally {
    inflating--;
  }
};

function block(file: number, k: number): Uint8Array {
  const content = CONTENT[file % 2]!;
  const at = (k % 4) * BENCHMARK_BLOCK;
  return content.subarray(Math.min(at, content.length), Math.min(content.length, at + BENCHMARK_BLOCK));
}

function frame(flag: number, body: Uint8Array): Uint8Array {
  const out = new Uint8Array(body.length + 1);
  out[0] = flag;
  out.set(body, 1);
  return out;
}

export async function run(bytes: Uint8Array): Promise<void> {
  const clock = new FakeClock();
  const channel = new FakeChannel(BENCHMARK_LABEL, BENCHMARK_CHANNEL);
  const doors = clock.doors();
  const engine = new TransferBenchmark({
    peer: 'fuzz',
    sessionLimit: 262_144_000,
    idle: () => true,
    role: 'controller',
    connection: { getStats: async () => ({ forEach: (visit) => STATS.forEach(visit) }) },
    channel,
    authorized: () => true,
    // Node's hash answers within the same turn and every inflation is waited for, so each
    // step of the script lands on the state the one before left.
    doors: { now: doors.now, setTimeout: doors.setTimeout, clearTimeout: doors.clearTimeout, date: () => new Date(0), sha256: async (b) => createHash('sha256').update(b).digest('hex'), inflate },
  });
  channel.open();
  engine.setReady(true);
  const mode = MODES[(bytes[0] ?? 0) % 3]!;
  channel.inject(JSON.stringify({ type: 'offer', mode, files: [{ name: 'notes.txt', size: CONTENT[0]!.length }, { name: 'b.bin', size: CONTENT[1]!.length }] }));
  await flush();
  let sentAtStop = -1;
  const segments: Uint8Array[] = [];
  for (let at = 1, start = 1; at <= bytes.length; at++) {
    if (at === bytes.length || bytes[at] === 0xff) {
      segments.push(bytes.subarray(start, at));
      start = at + 1;
    }
  }
  for (const segment of segments.slice(0, 64)) {
    const kind = String.fromCharCode(segment[0] ?? 0);
    const rest = segment.subarray(1);
    if (kind === 'T') channel.inject(DECODER.decode(rest).replaceAll('$H0', HASHES[0]!).replaceAll('$H1', HASHES[1]!));
    else if (kind === 'B') channel.inject(rest.slice().buffer);
    else if (kind === 'P') channel.inject(frame(0, block(rest[0] ?? 0, rest[1] ?? 0)).buffer);
    else if (kind === 'Z') channel.inject(frame(1, new Uint8Array(deflateRawSync(block(rest[0] ?? 0, rest[1] ?? 0)))).buffer);
    else if (kind === 'R') engine.setReady(!engine.state.ready);
    else if (kind === 'W') clock.advance(WAIT_MS);
    await flush();
    const state = engine.state;
    if (state.closed) {
      if (sentAtStop < 0) sentAtStop = channel.sent.length;
      if (!state.failure || !(state.failure in BENCHMARK_CATALOGS.en)) throw new Error(`stopped without a fixed message: ${String(state.failure)}`);
      if (state.running || channel.readyState !== 'closed') throw new Error('a stopped test still runs');
      if (channel.sent.length !== sentAtStop) throw new Error('sent after the stop');
    }
  }
  lastEnd = `${engine.state.phase}:${engine.state.failure ?? ''}:${engine.state.results.length}`;
  engine.dispose();
}

const seed = (mode: number, ...segments: string[]) => new Uint8Array([mode, ...segments.flatMap((s, i) => [...(i ? [0xff] : []), ...Buffer.from(s, 'latin1')])]);
const fileOf = (i: number) => `T{"type":"file","index":${i},"sha256":"$H${i}"}`;

export const seeds: Uint8Array[] = [
  // A whole adaptive run: both files, compressed and plain blocks, "finish".
  seed(2, fileOf(0), 'Z\x00\x00', 'Z\x00\x01', 'P\x00\x02', 'T{"type":"end","index":0}', fileOf(1), 'P\x01\x00', 'T{"type":"end","index":1}', 'T{"type":"finish"}'),
  // A window run.
  seed(1, fileOf(0), 'P\x00\x00', 'P\x00\x01', 'P\x00\x02', 'T{"type":"end","index":0}', fileOf(1), 'P\x01\x00', 'T{"type":"end","index":1}', 'T{"type":"finish"}'),
  // Wrong hash, wrong order, compressed in single mode, readiness cleared, a wait running out.
  seed(0, 'T{"type":"file","index":0,"sha256":"' + '0'.repeat(64) + '"}', 'P\x00\x00', 'P\x00\x01', 'P\x00\x02', 'T{"type":"end","index":0}'),
  seed(0, fileOf(1)),
  seed(0, fileOf(0), 'Z\x00\x00'),
  seed(2, fileOf(0), 'P\x00\x00', 'R', 'P\x00\x01'),
  seed(1, fileOf(0), 'W'),
  seed(2, fileOf(0), 'B\x01\x00\x00'),
];
