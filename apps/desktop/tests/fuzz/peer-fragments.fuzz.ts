// Fuzz target: the peer transport's fragment reassembler and the envelope path behind
// it (peer-path admission of every completed envelope, on a host and a controller).
//
// An input is lines of "<operation><lane><text>": the operation character picks what to
// do with the text: hand it over as one fragment text; cut it into 1..9 fragments of one
// message id (the digit after the lane says how many, and whether one goes missing or
// comes twice); or move the clock on. Nothing may throw, every outcome is one of the
// reassembler's, its bounds hold after every step, and the same script repeats its
// outcomes on a fresh reassembler.
import { PeerAdmission, type Lane } from '../../src/v2/session/peerAdmission';
import { FragmentReassembler, MAX_PARTIAL_BYTES, MAX_PARTIALS, fragmentsOf } from '../../src/v2/transport/peerFragments';

export const name = 'peer_fragments';

const SESSION = '0f8fad5b-d9cb-469f-a165-70867728950e';
const LANES: Lane[] = ['control', 'frame', 'file', 'audio'];
const DECODER = new TextDecoder();
const ENCODER = new TextEncoder();
const IDS = [
  '11111111-1111-4111-8111-111111111111',
  '22222222-2222-4222-8222-222222222222',
  '33333333-3333-4333-8333-333333333333',
];
const KINDS = new Set(['fail', 'drop', 'partial', 'message']);
const VERDICTS = new Set(['deliver', 'drop', 'fatal', 'crossingOffer']);

export function play(bytes: Uint8Array): string[] {
  let now = 1_000_000;
  const reassembler = new FragmentReassembler();
  const admissions = [new PeerAdmission({ sessionId: SESSION, role: 'host', now: () => now }), new PeerAdmission({ sessionId: SESSION, role: 'controller', now: () => now })];
  const out: string[] = [];
  const feed = (lane: Lane, text: unknown) => {
    const outcome = reassembler.take(lane, text, now);
    if (!KINDS.has(outcome.kind)) throw new Error(`unknown outcome ${JSON.stringify(outcome)}`);
    if (reassembler.size > MAX_PARTIALS || reassembler.bytes < 0 || reassembler.bytes > MAX_PARTIAL_BYTES) {
      throw new Error(`bounds broken: ${reassembler.size} partials, ${reassembler.bytes} bytes`);
    }
    let verdicts = '';
    if (outcome.kind === 'message') {
      for (const admission of admissions) {
        const verdict = admission.admitPeer(outcome.envelope, lane);
        if (!VERDICTS.has(verdict.verdict)) throw new Error(`unknown verdict ${JSON.stringify(verdict)}`);
        verdicts += ` ${verdict.verdict}`;
      }
    }
    out.push(outcome.kind + verdicts);
  };
  const lines = DECODER.decode(bytes).split('\n').slice(0, 256);
  lines.forEach((line, i) => {
    if (line.length < 2) return;
    const op = line.charCodeAt(0) % 3;
    const lane = LANES[line.charCodeAt(1) % 4] as Lane;
    const text = line.slice(2);
    if (op === 0) {
      feed(lane, text);
      return;
    }
    if (op === 1) {
      const digit = text.charCodeAt(0) % 10;
      const body = text.slice(1);
      const parts = Math.max(1, digit);
      const size = Math.max(1, Math.ceil(body.length / parts));
      const id = IDS[i % IDS.length] as string;
      const fragments = [];
      for (let k = 0; k < parts; k++) fragments.push({ messageId: id, index: k, total: parts, text: body.slice(k * size, (k + 1) * size) });
      // 0: whole; 7: one missing; 8: one twice; 9: out of order.
      if (digit === 7 && fragments.length > 1) fragments.splice(1, 1);
      if (digit === 8) fragments.push(fragments[0]!);
      if (digit === 9) fragments.reverse();
      for (const f of fragments) feed(lane, JSON.stringify(f));
      return;
    }
    const step = Number(text);
    now += Number.isFinite(step) ? Math.abs(step) % 20000 : 1000;
  });
  return out;
}

export function run(bytes: Uint8Array): void {
  const first = play(bytes);
  const second = play(bytes);
  for (let i = 0; i < first.length; i++) {
    if (first[i] !== second[i]) throw new Error(`outcome ${i} did not repeat: ${first[i]} then ${second[i]}`);
  }
}

// ---------------------------------------------------------------------------------
// Seeds: fragments of real envelopes, as the sending side cuts them.

const env = (sequence: number, payload: unknown) => JSON.stringify({ type: 'data', sessionId: SESSION, sequence, payload });
// Operation characters: code % 3 → 0 one fragment text, 1 cut into fragments, 2 clock.
const ONE = '0'; // 48 % 3 = 0
const CUT = '1';
const CLOCK = '2';
// Lane characters: code % 4 → control, frame, file, audio.
const [CONTROL, FRAME, , AUDIO] = ['0', '1', '2', '3'];
const real = (lane: string, text: string, id = IDS[0]!) => fragmentsOf(text, id).map((f) => `${ONE}${lane}${JSON.stringify(f)}`);
const ping = env(1, { type: 'ping', nonce: '00000000000000aa' });
const pong = env(2, { type: 'pong', nonce: '00000000000000aa' });
const frame = env(3, { type: 'frame', jpegBase64: 'A'.repeat(400), width: 8, height: 8 });
const audio = env(4, { type: 'audio_chunk', codec: 'pcm_s16le', sampleRate: 16000, channels: 1, samples: 320, audioSequence: 1, data: 'A'.repeat(854) + '==' });
const status = env(5, { type: 'desktop_status', captureAvailable: true, inputAvailable: true });

const seedTexts: string[] = [
  [...real(CONTROL, ping), ...real(CONTROL, pong, IDS[1]), ...real(FRAME, frame, IDS[2])].join('\n'),
  [`${CUT}${FRAME}3${frame}`, `${CUT}${AUDIO}7${audio}`, `${CUT}${CONTROL}8${ping}`, `${CLOCK}${CONTROL}6000`, `${CUT}${CONTROL}9${pong}`].join('\n'),
  [
    `${ONE}${AUDIO}${JSON.stringify({ messageId: IDS[0], index: 1, total: 2, text: 'x' })}`,
    `${ONE}${CONTROL}${JSON.stringify({ messageId: IDS[0], index: 1, total: 2, text: 'x' })}`,
    `${CUT}${CONTROL}1${status}`,
    `${ONE}${CONTROL}{"messageId":"${IDS[1]}","index":0,"total":129,"text":""}`,
    `${ONE}${FRAME}not json`,
  ].join('\n'),
];

export const seeds: Uint8Array[] = seedTexts.map((text) => ENCODER.encode(text));
