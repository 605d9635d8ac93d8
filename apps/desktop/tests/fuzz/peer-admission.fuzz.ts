// Fuzz target: the payload rules and the three admissions (peer path, relay path,
// sending side) plus the file socket, driven by a script of messages.
//
// An input is lines of "<operation><where><JSON>": the operation character picks what
// to do with the JSON value (an envelope, or a payload for the sending side and the
// payload rules); the second character picks the admission (host or controller, of an
// interactive or a file-only transport) and the data-channel lane. The same script runs twice
// on fresh host and controller admissions with the same fake clock; nothing may throw
// and the verdicts must repeat.
import { PeerAdmission, validPeerPayload, type Lane, type Role } from '../../src/v2/session/peerAdmission';
import { dispatchSessionMessage } from '../../src/v2/session/sessionMessages';

export const name = 'peer_admission';

const SESSION = '0f8fad5b-d9cb-469f-a165-70867728950e';
const LANES: Lane[] = ['control', 'frame', 'file', 'audio'];
const DECODER = new TextDecoder();
const ENCODER = new TextEncoder();

type Step = { op: number; side: number; lane: Lane; value: unknown; text: string };

function parse(bytes: Uint8Array): Step[] {
  const steps: Step[] = [];
  for (const line of DECODER.decode(bytes).split('\n').slice(0, 256)) {
    if (line.length < 2) continue;
    const text = line.slice(2);
    let value: unknown = text;
    try {
      value = JSON.parse(text);
    } catch {
      // Not JSON: the text itself is the value, which every admission must refuse calmly.
    }
    const where = line.charCodeAt(1);
    steps.push({ op: line.charCodeAt(0) % 7, side: (where >> 2) % 4, lane: LANES[where % 4] as Lane, value, text });
  }
  return steps;
}

function payloadOf(value: unknown): unknown {
  return typeof value === 'object' && value !== null && 'payload' in value ? (value as { payload: unknown }).payload : value;
}

function play(steps: Step[]): string[] {
  let now = 1_000_000;
  const clock = () => now;
  const make = (role: Role, fileOnly: boolean) =>
    new PeerAdmission({ sessionId: SESSION, role, now: clock, fileOnly, directBlockCapable: () => true });
  const sides = [make('host', false), make('controller', false), make('host', true), make('controller', true)];
  const out: string[] = [];
  steps.forEach((step, i) => {
    const side = sides[step.side] as PeerAdmission;
    const payload = payloadOf(step.value);
    switch (step.op) {
      case 0:
        out.push(JSON.stringify(side.admitPeer(step.value, step.lane, step.lane === 'file' && i % 2 === 0)));
        break;
      case 1:
        out.push(JSON.stringify(side.observeRelay(step.value)));
        break;
      case 2:
        out.push(String(side.admitSend(payload, 'peer')));
        break;
      case 3:
        out.push(String(side.admitSend(payload, i % 2 === 0 ? 'relay' : 'wss')));
        break;
      case 4:
        out.push(JSON.stringify(side.admitFileSocket(step.value)));
        break;
      case 5:
        now += typeof payload === 'number' && Number.isFinite(payload) ? Math.abs(payload) % 60000 : 1000;
        out.push(String(now));
        break;
      default: {
        const verdicts = [validPeerPayload(payload, 'host'), validPeerPayload(payload, 'controller', true)];
        const dispatch = dispatchSessionMessage(step.text, {
          running: true,
          currentChannel: true,
          deadlineAhead: true,
          sessionId: SESSION,
          online: i % 2 === 0,
          fromPeer: i % 3 === 0,
          chatBridge: true,
          printerBridge: false,
          transport: { observeRelay: (e) => side.observeRelay(e).admitted },
        });
        out.push(`${verdicts.join(',')} ${dispatch.receiver}`);
      }
    }
  });
  return out;
}

export function run(bytes: Uint8Array): void {
  const steps = parse(bytes);
  const first = play(steps);
  const second = play(steps);
  for (let i = 0; i < first.length; i++) {
    if (first[i] !== second[i]) throw new Error(`verdict ${i} did not repeat: ${first[i]} then ${second[i]}`);
  }
}

// ---------------------------------------------------------------------------------
// Seeds: real message sequences.

const T = '11111111-1111-4111-8111-111111111111';
const B = 'bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb';
const GEN = '7c9e6679-7425-40de-944b-e07fc1f90ae7';
const REQ = 'a1b2c3d4-0000-4000-8000-000000000001';
const env = (sequence: number, payload: unknown) => JSON.stringify({ sessionId: SESSION, sequence, payload });
const line = (op: string, where: string, json: string) => `${op}${where}${json}`;
// Operation characters: code % 7 → 0 peer, 1 relay, 2 send on a peer, 3 send on the
// relay or the file socket, 4 file socket, 5 clock, 6 payload rules and dispatch.
const PEER = '#'; // 35 % 7 = 0
const RELAY = '$';
const SEND = '%';
const SEND_OTHER = '&';
const FILE_SOCKET = "'";
const CLOCK = '(';
const RULES = ')';
// Where: side (0 host, 1 controller, 2 file-only host, 3 file-only controller) and lane.
const at = (side: number, lane: number) => String.fromCharCode(64 + side * 4 + lane);
const [CONTROL, FRAME, FILE, AUDIO] = [0, 1, 2, 3];
const HOST = 0;
const CTRL = 1;
const FILE_HOST = 2;
const FILE_CTRL = 3;

const offer = { type: 'file_offer', transferId: T, name: 'a.txt', size: 6, batchId: B, batchIndex: 0, batchTotal: 1 };
const seedTexts: string[] = [
  [
    line(PEER, at(CTRL, FRAME), env(1, { type: 'frame', width: 8, height: 8, jpegBase64: 'AAAA', displayId: 'all-displays:0', streamGeneration: GEN })),
    line(PEER, at(HOST, CONTROL), env(2, { type: 'input', event: { type: 'key_down', key_code: 30 } })),
    line(RELAY, at(HOST, CONTROL), env(3, { type: 'clipboard_modes', textEnabled: true, image: false, file: true })),
    line(RELAY, at(HOST, CONTROL), env(4, { type: 'profile', value: 'good', displayId: 'DP-1', requestId: REQ })),
    line(SEND, at(CTRL, AUDIO), JSON.stringify({ type: 'audio_mode', enabled: true })),
    line(PEER, at(CTRL, AUDIO), env(5, { type: 'audio_chunk', codec: 'pcm_s16le', sampleRate: 16000, channels: 1, samples: 320, audioSequence: 1, data: 'A'.repeat(854) + '==' })),
  ].join('\n'),
  [
    line(SEND, at(FILE_HOST, FILE), JSON.stringify(offer)),
    line(PEER, at(FILE_CTRL, FILE), env(1, offer)),
    line(SEND, at(FILE_CTRL, FILE), JSON.stringify({ type: 'file_accept', transferId: T, acceptsBinaryFile: 1 })),
    line(PEER, at(FILE_HOST, FILE), env(1, { type: 'file_accept', transferId: T, acceptsBinaryFile: 1 })),
    line(SEND, at(FILE_HOST, FILE), JSON.stringify({ type: 'file_chunk', transferId: T, offset: 0, data: 'AAAA' })),
    line(PEER, at(FILE_CTRL, FILE), env(2, { type: 'file_chunk', transferId: T, offset: 0, data: 'AAAA' })),
    line(SEND, at(FILE_CTRL, FILE), JSON.stringify({ type: 'file_cancel', transferId: T, batchId: B })),
    line(PEER, at(FILE_HOST, FILE), env(2, { type: 'file_cancel', transferId: T, batchId: B })),
    line(CLOCK, at(HOST, CONTROL), '29000'),
    line(PEER, at(FILE_CTRL, FILE), env(3, { type: 'file_chunk', transferId: T, offset: 3, data: 'AAAA' })),
    line(CLOCK, at(HOST, CONTROL), '2000'),
    line(PEER, at(FILE_CTRL, FILE), env(4, { type: 'file_complete', transferId: T, sha256: 'a'.repeat(64) })),
  ].join('\n'),
  [
    line(SEND_OTHER, at(HOST, FILE), JSON.stringify(offer)),
    line(FILE_SOCKET, at(CTRL, FILE), env(1, offer)),
    line(SEND_OTHER, at(CTRL, FILE), JSON.stringify({ type: 'file_route_probe', requestId: REQ, route: 'wss' })),
    line(RELAY, at(HOST, FILE), env(1, { type: 'file_route_probe', requestId: REQ, route: 'wss' })),
    line(RELAY, at(CTRL, CONTROL), env(2, { type: 'file_notice', code: 'server_busy' })),
    line(RELAY, at(CTRL, CONTROL), env(3, { type: 'rtc_signal', kind: 'hello' })),
    line(RULES, at(HOST, CONTROL), JSON.stringify({ type: 'data', sessionId: SESSION, sequence: 9, payload: { type: 'input_recovery', requestId: REQ } })),
    line(RULES, at(HOST, CONTROL), '{"type": "data", '),
  ].join('\n'),
];

export const seeds: Uint8Array[] = seedTexts.map((text) => ENCODER.encode(text));
