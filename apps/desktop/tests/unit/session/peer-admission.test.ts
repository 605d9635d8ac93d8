import { describe, expect, it } from 'vitest';
import {
  PeerAdmission,
  validPeerPayload,
  type Lane,
  type PeerVerdict,
  type Role,
} from '../../../src/v2/session/peerAdmission';

const SESSION = '0f8fad5b-d9cb-469f-a165-70867728950e';
const GEN = '7c9e6679-7425-40de-944b-e07fc1f90ae7';
const REQ = 'a1b2c3d4-0000-4000-8000-000000000001';
const NEG = 'a1b2c3d4-0000-4000-8000-000000000002';
const FINGERPRINT = Array.from({ length: 32 }, () => 'AB').join(':');

type Outcome = 'admitted' | 'dropped' | 'fatal';

class Clock {
  t = 1_000_000;
  now = () => this.t;
}

function admission(role: Role, extra: Partial<ConstructorParameters<typeof PeerAdmission>[0]> = {}, clock = new Clock()) {
  return new PeerAdmission({ sessionId: SESSION, role, now: clock.now, ...extra });
}

const env = (sequence: number, payload: unknown, sessionId = SESSION) => ({ sessionId, sequence, payload });

function outcome(v: PeerVerdict): Outcome {
  if (v.verdict === 'deliver') return 'admitted';
  if (v.verdict === 'fatal') return 'fatal';
  if (v.verdict === 'crossingOffer') return v.deliver ? 'admitted' : 'dropped';
  return 'dropped';
}

const b64 = (chars: number, tail = '') => 'A'.repeat(chars - tail.length) + tail;

const frame = (fields: Record<string, unknown> = {}) => ({
  type: 'frame',
  width: 1920,
  height: 1080,
  jpegBase64: b64(400),
  ...fields,
});
const composite = { displayId: 'all-displays:0', streamGeneration: GEN };
const patch = { screenWidth: 1920, screenHeight: 1080, x: 0, y: 0, patchWidth: 1920, patchHeight: 1080, keyframe: true };
const { x: _x, ...withoutX } = patch;

const audio = (data: string) => ({
  type: 'audio_chunk',
  codec: 'pcm_s16le',
  sampleRate: 16000,
  channels: 1,
  samples: 320,
  audioSequence: 1,
  data,
});

function sdp(bytes: number) {
  const head = `v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=fingerprint:sha-256 ${FINGERPRINT}\r\na=x:`;
  return head + 'x'.repeat(bytes - head.length);
}
const offerSignal = (bytes: number) => ({ type: 'rtc_signal', kind: 'offer', negotiationId: NEG, sdp: sdp(bytes) });
const ice = (chars: number) => ({
  type: 'rtc_signal',
  kind: 'ice',
  negotiationId: NEG,
  candidate: { candidate: 'candidate:' + 'x'.repeat(chars - 10), sdpMid: '0', sdpMLineIndex: 0 },
});

describe('payload × sender × path × lane', () => {
  type Row = [
    name: string,
    receiver: Role,
    path: 'peer' | 'relay',
    lane: Lane,
    payload: unknown,
    expected: Outcome,
    prepare?: (a: PeerAdmission) => void,
  ];
  const wantAudio = (a: PeerAdmission) => expect(a.admitSend({ type: 'audio_mode', enabled: true }, 'relay')).toBe(true);
  const rows: Row[] = [
    ['a frame from the host', 'controller', 'peer', 'frame', frame(), 'admitted'],
    ['a frame from the controller', 'host', 'peer', 'frame', frame(), 'fatal'],
    ['an input from the host', 'controller', 'peer', 'control', { type: 'input', event: { type: 'key_down', key_code: 30 } }, 'fatal'],
    // 8193 × 4096 is 4096 pixels over the composite limit of 33554432, so the wide
    // composite that passes is one row shorter.
    ['a composite frame of 8193 × 4095', 'controller', 'peer', 'frame', frame({ width: 8193, height: 4095, ...composite }), 'admitted'],
    ['a plain frame of 8193 × 4095', 'controller', 'peer', 'frame', frame({ width: 8193, height: 4095, displayId: 'HDMI-1', streamGeneration: GEN }), 'fatal'],
    ['a composite frame of 8193 × 4096, over 33554432 pixels', 'controller', 'peer', 'frame', frame({ width: 8193, height: 4096, ...composite }), 'fatal'],
    ['a composite frame of 16385 pixels wide', 'controller', 'peer', 'frame', frame({ width: 16385, height: 100, ...composite }), 'fatal'],
    ['a composite whose screen is over 33554432 pixels', 'controller', 'peer', 'frame', frame({ ...composite, width: 100, height: 100, screenWidth: 16384, screenHeight: 2049, x: 0, y: 0, patchWidth: 100, patchHeight: 100, keyframe: false }), 'fatal'],
    ['a keyframe patch equal to the screen', 'controller', 'peer', 'frame', frame(patch), 'admitted'],
    ['a frame with keyframe but no x', 'controller', 'peer', 'frame', frame(withoutX), 'fatal'],
    ['a keyframe that is not at 0,0', 'controller', 'peer', 'frame', frame({ ...patch, x: 1, patchWidth: 1919 }), 'fatal'],
    ['a patch past the screen edge', 'controller', 'peer', 'frame', frame({ ...patch, keyframe: false, x: 1 }), 'fatal'],
    ['a frame with half a monitor context', 'controller', 'peer', 'frame', frame({ displayId: 'HDMI-1' }), 'fatal'],
    ['a frame over the relay with half a monitor context', 'controller', 'relay', 'frame', frame({ displayId: 'HDMI-1' }), 'dropped'],
    ['a frame on the control lane', 'controller', 'peer', 'control', frame(), 'fatal'],
    ['an audio chunk of 640 bytes', 'controller', 'peer', 'audio', audio(b64(856, '==')), 'admitted', wantAudio],
    ['an audio chunk while audio is not wanted', 'controller', 'peer', 'audio', audio(b64(856, '==')), 'dropped'],
    ['856 characters decoding to 639 bytes', 'controller', 'peer', 'audio', audio(b64(856, '===')), 'fatal', wantAudio],
    ['856 characters decoding to 641 bytes', 'controller', 'peer', 'audio', audio(b64(856, '=')), 'fatal', wantAudio],
    ['a desktop status on a data channel', 'controller', 'peer', 'control', { type: 'desktop_status', captureAvailable: true, inputAvailable: true }, 'fatal'],
    ['a desktop status over the relay', 'controller', 'relay', 'control', { type: 'desktop_status', captureAvailable: true, inputAvailable: true }, 'admitted'],
    ['a desktop status over the relay with an input error while input works', 'controller', 'relay', 'control', { type: 'desktop_status', captureAvailable: true, inputAvailable: true, inputError: 'input_injection_failed' }, 'dropped'],
    ['an offer of 32768 SDP bytes', 'host', 'peer', 'control', offerSignal(32768), 'admitted'],
    ['an offer of 32769 SDP bytes', 'host', 'peer', 'control', offerSignal(32769), 'fatal'],
    ['an offer from the host', 'controller', 'peer', 'control', offerSignal(500), 'fatal'],
    ['a candidate of 2048 characters', 'host', 'peer', 'control', ice(2048), 'admitted'],
    ['a candidate of 2049 characters', 'host', 'peer', 'control', ice(2049), 'fatal'],
    ['key code 255', 'host', 'peer', 'control', { type: 'input', event: { type: 'key_up', key_code: 255 } }, 'admitted'],
    ['key code 256', 'host', 'peer', 'control', { type: 'input', event: { type: 'key_up', key_code: 256 } }, 'fatal'],
    ['text input of 4097 units', 'host', 'peer', 'control', { type: 'input', event: { type: 'text_input', text: 'x'.repeat(4097) } }, 'fatal'],
    ['a follow click with the right button', 'host', 'peer', 'control', { type: 'input', displayId: 'HDMI-1', streamGeneration: GEN, followRequestId: REQ, event: { type: 'mouse_button_down', button: 'right' } }, 'fatal'],
    ['a clipboard text of 4096 two-byte characters', 'host', 'peer', 'control', { type: 'clipboard', text: 'é'.repeat(4096) }, 'admitted'],
    ['a clipboard text over 8192 UTF-8 bytes', 'host', 'peer', 'control', { type: 'clipboard', text: '€'.repeat(2731) }, 'fatal'],
    ['a file message on an interactive transport', 'host', 'peer', 'file', { type: 'file_cancel', transferId: REQ }, 'dropped'],
    ['an envelope of another session', 'host', 'peer', 'control', { type: 'ping', nonce: '0123456789abcdef' }, 'fatal', undefined],
    ['a service status message', 'controller', 'peer', 'control', { type: 'service_status' }, 'fatal'],
    ['a payload that is a list', 'controller', 'peer', 'control', [], 'fatal'],
  ];
  for (const [name, receiver, path, lane, payload, expected, prepare] of rows) {
    it(`${expected}: ${name}`, () => {
      const a = admission(receiver);
      prepare?.(a);
      const sessionId = name.startsWith('an envelope of another') ? '1f8fad5b-d9cb-469f-a165-70867728950e' : SESSION;
      const envelope = env(1, payload, sessionId);
      if (path === 'peer') expect(outcome(a.admitPeer(envelope, lane))).toBe(expected);
      else expect(a.observeRelay(envelope).admitted ? 'admitted' : 'dropped').toBe(expected);
    });
  }

  it('no payload, however odd, makes validPeerPayload or an admission throw', () => {
    const hostile = new Proxy({}, { get: () => { throw new Error('boom'); }, ownKeys: () => { throw new Error('boom'); } });
    const a = admission('host');
    expect(validPeerPayload(hostile, 'controller')).toBe(false);
    expect(a.admitPeer(env(1, hostile), 'control')).toEqual({ verdict: 'fatal', reason: 'rules' });
    expect(a.observeRelay(hostile).admitted).toBe(false);
    expect(a.admitSend(hostile, 'peer')).toBe(false);
  });
});

describe('sequences per lane and path', () => {
  const frameAck = (n: number) => env(n, { type: 'frame_ack', frameSequence: n });
  const clipboardModes = (n: number) => env(n, { type: 'clipboard_modes', textEnabled: false, image: true, file: true });
  const keyUp = (n: number) => env(n, { type: 'input', event: { type: 'key_up', key_code: 30 } });

  it('a peer frame acknowledgement that overtakes relay-only messages does not make them look old', () => {
    const host = admission('host');
    expect(outcome(host.admitPeer(frameAck(40), 'control'))).toBe('admitted');
    expect(host.observeRelay(clipboardModes(38)).admitted).toBe(true);
    expect(host.observeRelay(env(39, { type: 'input_recovery', requestId: REQ })).admitted).toBe(true);
  });

  it('a relay-only message that overtakes the control channel does not make the peer input behind it look old', () => {
    const host = admission('host');
    expect(host.observeRelay(env(50, { type: 'audio_mode', enabled: true })).admitted).toBe(true);
    expect(outcome(host.admitPeer(keyUp(49), 'control'))).toBe('admitted');
  });

  it('a relay copy of a message the peer already delivered is still dropped', () => {
    const host = admission('host');
    expect(outcome(host.admitPeer(keyUp(60), 'control'))).toBe('admitted');
    expect(host.observeRelay(keyUp(60)).admitted).toBe(false);
    expect(host.observeRelay(keyUp(59)).admitted).toBe(false);
    expect(outcome(host.admitPeer(keyUp(60), 'control'))).toBe('dropped');
    expect(host.observeRelay(keyUp(61)).admitted).toBe(true);
  });

  it('a relay-only message is refused when it does not rise above the last relay-only one', () => {
    const host = admission('host');
    expect(host.observeRelay(clipboardModes(10)).admitted).toBe(true);
    expect(host.observeRelay(clipboardModes(10)).admitted).toBe(false);
    expect(host.observeRelay(clipboardModes(9)).admitted).toBe(false);
    expect(host.observeRelay(clipboardModes(11)).admitted).toBe(true);
  });

  it('lanes keep their own highest sequence; a sequence must be a positive safe integer', () => {
    const controller = admission('controller');
    expect(outcome(controller.admitPeer(env(100, { type: 'pong', nonce: '0123456789abcdef' }), 'control'))).toBe('admitted');
    expect(outcome(controller.admitPeer(env(5, frame()), 'frame'))).toBe('admitted');
    for (const bad of [0, -1, 1.5, 2 ** 53, '7', null]) {
      expect(outcome(controller.admitPeer(env(bad as number, frame()), 'frame'))).toBe('dropped');
    }
  });
});

describe('budgets slide', () => {
  type Row = [name: string, receiver: Role, limit: number, windowMs: number, make: (i: number) => unknown, path: 'peer' | 'relay', lane: Lane];
  const choice = (i: number) => ({ type: 'profile', value: 'balanced', displayId: `DP-${i}`, requestId: REQ });
  const batch = () => ({ type: 'diagnostic_batch', schema: 1, firstRecord: 0, dropped: 0, records: [{ origin: 'host_js', atMs: 1, stage: 'frame' }] });
  const rows: Row[] = [
    ['monitor choices on the peer path', 'host', 10, 1000, choice, 'peer', 'control'],
    ['monitor choices over the relay', 'host', 10, 1000, choice, 'relay', 'control'],
    ['diagnostic batches over the relay', 'controller', 2, 1000, batch, 'relay', 'control'],
    ['file notices over the relay', 'host', 2, 10000, () => ({ type: 'file_notice', code: 'size_limit' }), 'relay', 'control'],
  ];
  for (const [name, receiver, limit, windowMs, make, path, lane] of rows) {
    it(`receiving ${name}: ${limit} pass, the next is dropped, and one passes once the window slid`, () => {
      const clock = new Clock();
      const a = admission(receiver, {}, clock);
      let seq = 1;
      const admit = (i: number) => {
        const e = env(seq++, make(i));
        return path === 'peer' ? outcome(a.admitPeer(e, lane)) === 'admitted' : a.observeRelay(e).admitted;
      };
      const start = clock.t;
      for (let i = 0; i < limit; i++) {
        clock.t = start + i;
        expect(admit(i)).toBe(true);
      }
      clock.t = start + windowMs - 1;
      expect(admit(limit)).toBe(false);
      clock.t = start + windowMs;
      expect(admit(limit + 1)).toBe(true);
      expect(admit(limit + 2)).toBe(false);
    });
  }

  it('sending: the 11th monitor choice within a second is refused, and sent again after the window slid', () => {
    const clock = new Clock();
    const controller = admission('controller', {}, clock);
    for (let i = 0; i < 10; i++) expect(controller.admitSend(choice(i), 'peer')).toBe(true);
    expect(controller.admitSend(choice(10), 'relay')).toBe(false);
    expect(controller.admitSend({ type: 'profile', value: 'speed' }, 'peer')).toBe(true);
    clock.t += 1000;
    expect(controller.admitSend(choice(11), 'relay')).toBe(true);
  });

  it('relay preparation probes: two per ten seconds each way, never delivered', () => {
    const clock = new Clock();
    const a = admission('host', {}, clock);
    const probe = { type: 'file_route_probe', requestId: REQ, route: 'wss' };
    expect([1, 2, 3].map((n) => a.observeRelay(env(n, probe)))).toEqual([
      { admitted: false, prepareFiles: true },
      { admitted: false, prepareFiles: true },
      { admitted: false },
    ]);
    expect([1, 2, 3].map(() => a.admitSend(probe, 'relay'))).toEqual([true, true, false]);
    clock.t += 10000;
    expect(a.observeRelay(env(4, probe))).toEqual({ admitted: false, prepareFiles: true });
    expect(a.admitSend(probe, 'relay')).toBe(true);
  });
});

// ---------------------------------------------------------------------------------
// File transfers between two admissions, each message checked by the sender before it
// leaves and by the receiver when it arrives.

const T1 = '11111111-1111-4111-8111-111111111111';
const T2 = '22222222-2222-4222-8222-222222222222';
const T3 = '33333333-3333-4333-8333-333333333333';
const BATCH = 'bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb';
const BLOCK = 'AAAA'; // 3 bytes

class Pair {
  clock = new Clock();
  seq = { host: 0, controller: 0 };
  host: PeerAdmission;
  controller: PeerAdmission;
  constructor(
    readonly route: 'peer' | 'wss',
    directBlocks = false,
  ) {
    const options = { fileOnly: route === 'peer', directBlockCapable: () => directBlocks };
    this.host = admission('host', options, this.clock);
    this.controller = admission('controller', options, this.clock);
  }
  side(role: Role) {
    return role === 'host' ? this.host : this.controller;
  }
  /** Checked on the way out; answers false when the sender refused it. */
  send(from: Role, payload: Record<string, unknown>): boolean {
    return this.side(from).admitSend(payload, this.route);
  }
  /** Delivered to the other side as it arrives. */
  arrive(from: Role, payload: unknown, directBlock = false): PeerVerdict {
    const to = this.side(from === 'host' ? 'controller' : 'host');
    const e = env(++this.seq[from], payload);
    return this.route === 'peer' ? to.admitPeer(e, 'file', directBlock) : to.admitFileSocket(e);
  }
  /** Sent and delivered. */
  pass(from: Role, payload: Record<string, unknown>): Outcome | 'refused' {
    if (!this.send(from, payload)) return 'refused';
    return outcome(this.arrive(from, payload));
  }
}

const offer = (transferId: string, size: number, batch?: { id: string; index: number; total: number }) => ({
  type: 'file_offer',
  transferId,
  name: `file-${transferId.slice(0, 4)}.bin`,
  size,
  ...(batch ? { batchId: batch.id, batchIndex: batch.index, batchTotal: batch.total } : {}),
});
const chunk = (transferId: string, offset: number, data = BLOCK) => ({ type: 'file_chunk', transferId, offset, data });
const ack = (transferId: string, offset: number) => ({ type: 'file_ack', transferId, offset });
const complete = (transferId: string) => ({ type: 'file_complete', transferId, sha256: 'a'.repeat(64) });
const result = (transferId: string) => ({ type: 'file_result', transferId, success: true, verified: true, destinationFolder: '' });
const cancel = (transferId: string) => ({ type: 'file_cancel', transferId });

describe('file transfer tracking', () => {
  it('walks a transfer: offer, accept, 16 chunks in flight, the 17th refused, acknowledgements, completion, result', () => {
    const p = new Pair('peer');
    const size = 17 * 3;
    expect(p.pass('host', offer(T1, size))).toBe('admitted');
    expect(p.pass('host', chunk(T1, 0))).toBe('refused'); // not accepted yet
    expect(p.pass('host', { type: 'file_accept', transferId: T1 })).toBe('refused'); // only the receiver accepts
    expect(p.pass('controller', { type: 'file_accept', transferId: T1, destinationFolder: 'Downloads' })).toBe('admitted');
    for (let i = 0; i < 16; i++) expect(p.pass('host', chunk(T1, i * 3))).toBe('admitted');
    expect(p.send('host', chunk(T1, 48))).toBe(false);
    expect(outcome(p.arrive('host', chunk(T1, 48)))).toBe('fatal');
    expect(p.pass('host', complete(T1))).toBe('refused'); // bytes still unacknowledged
    expect(p.pass('controller', ack(T1, 6))).toBe('refused'); // acknowledgements come in order
    expect(p.pass('controller', ack(T1, 3))).toBe('admitted');
    expect(p.pass('host', chunk(T1, 48))).toBe('admitted');
    expect(p.pass('host', chunk(T1, 51))).toBe('refused'); // past the size
    for (let end = 6; end <= size; end += 3) expect(p.pass('controller', ack(T1, end))).toBe('admitted');
    expect(p.pass('controller', result(T1))).toBe('refused'); // not complete yet
    expect(p.pass('host', complete(T1))).toBe('admitted');
    expect(p.pass('host', complete(T1))).toBe('refused');
    expect(p.pass('controller', result(T1))).toBe('admitted');
    // Ended: a new offer may start, the old id may not come back.
    expect(p.pass('host', offer(T1, 3))).toBe('refused');
    expect(outcome(p.arrive('host', offer(T1, 3)))).toBe('fatal');
    expect(p.pass('controller', offer(T2, 3))).toBe('admitted');
  });

  it('unacknowledged chunk window: 1 on the file socket, 16 on a peer route, 128 with direct blocks', () => {
    const cases: [name: string, pair: Pair, binary: boolean, window: number][] = [
      ['file socket', new Pair('wss'), false, 1],
      ['peer', new Pair('peer'), false, 16],
      ['peer, receiver without direct blocks', new Pair('peer', true), false, 16],
      ['direct blocks', new Pair('peer', true), true, 128],
    ];
    for (const [name, p, binary, window] of cases) {
      expect(p.pass('host', offer(T1, 300 * 3)), name).toBe('admitted');
      const accept = binary ? { type: 'file_accept', transferId: T1, acceptsBinaryFile: 1 } : { type: 'file_accept', transferId: T1 };
      expect(p.pass('controller', accept), name).toBe('admitted');
      expect(p.host.usesDirectBlocks(T1), name).toBe(binary);
      let sent = 0;
      while (p.send('host', chunk(T1, sent * 3)) && sent < 300) {
        expect(outcome(p.arrive('host', chunk(T1, sent * 3), binary)), name).toBe('admitted');
        sent++;
      }
      expect(sent, name).toBe(window);
    }
  });

  it('a direct block needs a transfer in direct-block mode, and a direct block may be up to 131072 bytes', () => {
    const p = new Pair('peer', true);
    p.pass('host', offer(T1, 262144));
    p.pass('controller', { type: 'file_accept', transferId: T1 });
    const big = chunk(T1, 0, 'A'.repeat(174764).slice(0, 174760) + 'AA==');
    expect(outcome(p.arrive('host', big, true))).toBe('fatal'); // not in binary mode
    const q = new Pair('peer', true);
    q.pass('host', offer(T1, 262144));
    q.pass('controller', { type: 'file_accept', transferId: T1, acceptsBinaryFile: 1 });
    expect(q.send('host', big)).toBe(true);
    expect(outcome(q.arrive('host', big, true))).toBe('admitted');
    expect(outcome(q.arrive('host', { ...chunk(T1, 131071), encoding: 'deflate', originalLength: 4096 }, true))).toBe('fatal');
  });

  it('a late chunk is absorbed 29 s after a cancellation and fatal at 31 s', () => {
    const p = new Pair('peer');
    p.pass('host', offer(T1, 30));
    p.pass('controller', { type: 'file_accept', transferId: T1 });
    expect(p.pass('host', chunk(T1, 0))).toBe('admitted');
    expect(p.pass('controller', cancel(T1))).toBe('admitted');
    const start = p.clock.t;
    expect(p.send('host', chunk(T1, 3))).toBe(false); // the sender refuses traffic of an ended transfer
    p.clock.t = start + 29000;
    expect(p.arrive('host', chunk(T1, 3))).toEqual({ verdict: 'drop', reason: 'absorbed' });
    expect(p.arrive('host', chunk(T1, 30))).toEqual({ verdict: 'fatal', reason: 'file_rule' }); // ends past the size
    p.clock.t = start + 31000;
    expect(p.arrive('host', chunk(T1, 6))).toEqual({ verdict: 'fatal', reason: 'file_rule' });
  });

  it('a cancellation of a completed transfer is admitted once, then absorbed', () => {
    const p = new Pair('peer');
    p.pass('host', offer(T1, 3));
    p.pass('controller', { type: 'file_accept', transferId: T1 });
    p.pass('host', chunk(T1, 0));
    p.pass('controller', ack(T1, 3));
    p.pass('host', complete(T1));
    expect(p.pass('controller', result(T1))).toBe('admitted');
    expect(p.pass('host', cancel(T1))).toBe('admitted');
    expect(p.send('host', cancel(T1))).toBe(false);
    expect(p.arrive('host', cancel(T1))).toEqual({ verdict: 'drop', reason: 'absorbed' });
  });

  it('cancelling a batch absorbs its later offers from the same sender and its cancellations', () => {
    const p = new Pair('peer');
    const batch = { type: 'file_offer', transferId: T1, name: 'a.txt', size: 3, batchId: BATCH, batchIndex: 0, batchTotal: 2,
      batchFiles: [{ name: 'a.txt', folder: '', size: 3, modifiedAt: null }, { name: 'b.txt', folder: '', size: 3, modifiedAt: 5 }] };
    expect(p.pass('host', batch)).toBe('admitted');
    expect(p.pass('controller', { type: 'file_cancel', batchId: BATCH })).toBe('admitted');
    const second = { ...batch, transferId: T2, name: 'b.txt', size: 3, batchIndex: 1 };
    expect(p.arrive('host', second)).toEqual({ verdict: 'drop', reason: 'absorbed' });
    expect(p.arrive('host', { type: 'file_cancel', batchId: BATCH })).toEqual({ verdict: 'drop', reason: 'absorbed' });
    expect(p.send('host', second)).toBe(false);
  });

  describe('crossing offers', () => {
    function crossed(route: 'peer' | 'wss') {
      const p = new Pair(route);
      expect(p.send('host', offer(T1, 3))).toBe(true);
      expect(p.send('controller', offer(T2, 3))).toBe(true);
      return p;
    }
    for (const route of ['peer', 'wss'] as const) {
      it(`on the ${route} route the host keeps its offer; the controller withdraws its own and takes the host's`, () => {
        const p = crossed(route);
        expect(p.arrive('controller', offer(T2, 3))).toEqual({ verdict: 'crossingOffer', deliver: false, withdrawnTransferId: null });
        expect(p.arrive('host', offer(T1, 3))).toEqual({ verdict: 'crossingOffer', deliver: true, withdrawnTransferId: T2 });
        // The host's transfer runs to its end on both sides.
        expect(p.pass('controller', { type: 'file_accept', transferId: T1 })).toBe('admitted');
        expect(p.pass('host', chunk(T1, 0))).toBe('admitted');
        expect(p.pass('controller', ack(T1, 3))).toBe('admitted');
        expect(p.pass('host', complete(T1))).toBe('admitted');
        expect(p.pass('controller', result(T1))).toBe('admitted');
        // The withdrawn offer is gone on the controller without a message.
        expect(p.send('controller', cancel(T2))).toBe(false);
        expect(p.controller.routeOf({ transferId: T2 })).toBeNull();
      });
    }

    it('the same verdict in the other order of arrival', () => {
      const p = crossed('peer');
      expect(outcome(p.arrive('host', offer(T1, 3)))).toBe('admitted');
      expect(outcome(p.arrive('controller', offer(T2, 3)))).toBe('dropped');
      expect(p.pass('controller', { type: 'file_accept', transferId: T1 })).toBe('admitted');
    });

    type Row = [name: string, setup: (p: Pair) => void, incoming: unknown, expected: PeerVerdict['verdict']];
    const rows: Row[] = [
      ['a malformed offer', (p) => p.send('host', offer(T1, 3)), { ...offer(T2, 3), name: '../x' }, 'fatal'],
      ['an offer reusing the own offer id', (p) => p.send('host', offer(T1, 3)), offer(T1, 3), 'fatal'],
      ['an offer while the own offer was already accepted', (p) => { p.pass('host', offer(T1, 3)); p.pass('controller', { type: 'file_accept', transferId: T1 }); }, offer(T2, 3), 'fatal'],
      ['a second offer of the peer', (p) => p.pass('controller', offer(T3, 3)), offer(T2, 3), 'fatal'],
    ];
    for (const [name, setup, incoming, expected] of rows) {
      it(`stays ${expected}: ${name}`, () => {
        const p = new Pair('peer');
        setup(p);
        expect(p.arrive('controller', incoming).verdict).toBe(expected);
      });
    }
  });
});
