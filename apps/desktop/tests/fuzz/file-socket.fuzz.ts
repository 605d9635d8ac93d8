// Fuzz target: the files socket port, fed server frames. An input is lines; each line is
// one text frame, except that a line starting with "R" is the rest sealed as a fragment
// of a "record" frame (its second character picks the record flags) and "C" closes the
// socket with the code that follows. Nothing may throw; the port fails at most once per
// socket, through its callback, with "unavailable" or "busy"; whatever it delivers is
// an envelope of this session with a positive sequence and a "file_" payload type.
import { FileWssTransport } from '../../src/v2/transport/fileWssTransport';
import { FakeSocket } from '../support/fakeFileRoutes';

export const name = 'file_socket';

const SESSION = '0f8fad5b-d9cb-469f-a165-70867728950e';
const DECODER = new TextDecoder();
const ENCODER = new TextEncoder();

const seal = (text: string) => ({ counter: '1', data: Buffer.from(`k|${text}`, 'utf8').toString('base64') });

export async function run(bytes: Uint8Array): Promise<void> {
  const socket = new FakeSocket();
  const failures: string[] = [];
  const delivered: Record<string, unknown>[] = [];
  let now = 0;
  const wss = new FileWssTransport({
    sessionId: SESSION,
    authorized: () => true,
    open: async () => socket,
    codec: {
      seal: async (text) => [seal(text)],
      open: async (record) => {
        const text = Buffer.from(record.data, 'base64').toString('utf8');
        if (!text.startsWith('k|')) throw new Error('peer_record_invalid');
        return text.slice(2);
      },
    },
    deliver: (envelope) => void delivered.push(envelope),
    failed: (state) => void failures.push(state),
    doors: { now: () => now, setTimeout: () => 0, clearTimeout: () => undefined, uuid: () => '11111111-1111-4111-8111-111111111111' },
  });
  const opening = wss.prepare();
  while (!socket.listening) await Promise.resolve();
  for (const line of DECODER.decode(bytes).split('\n').slice(0, 64)) {
    now += 100;
    if (line.startsWith('R')) {
      const flags = line.charCodeAt(1) % 4;
      const frame: Record<string, unknown> = { type: 'record', record: { type: 'secure_record', ...seal(line.slice(2)) } };
      if (flags & 1) frame.probe = true;
      if (flags & 2) frame.offeredSize = 1000;
      socket.frame(frame);
    } else if (line.startsWith('C')) {
      socket.serverClose(Number(line.slice(1)) || 1000);
    } else socket.frame(line);
  }
  for (let i = 0; i < 64; i++) await Promise.resolve();
  wss.close();
  const state = await opening;
  if (!['ready', 'unavailable', 'busy'].includes(state)) throw new Error(`opening settled ${state}`);
  if (failures.length > 1) throw new Error(`failed ${failures.length} times`);
  for (const f of failures) if (f !== 'unavailable' && f !== 'busy') throw new Error(`failure ${f}`);
  for (const e of delivered) {
    const payload = e.payload as Record<string, unknown>;
    if (e.sessionId !== SESSION || typeof e.sequence !== 'number' || e.sequence < 1) throw new Error('foreign envelope delivered');
    if (typeof payload?.type !== 'string' || !payload.type.startsWith('file_')) throw new Error('non-file message delivered');
  }
}

const fragment = (envelope: unknown, index = 0, total = 1) =>
  JSON.stringify({ messageId: '22222222-2222-4222-8222-222222222222', index, total, text: JSON.stringify(envelope) });
const probe = { type: 'data', sessionId: SESSION, sequence: 2, payload: { type: 'file_route_probe', requestId: '33333333-3333-4333-8333-333333333333', route: 'wss' } };
const offer = { type: 'data', sessionId: SESSION, sequence: 3, payload: { type: 'file_offer', transferId: '44444444-4444-4444-8444-444444444444', name: 'a', size: 1000 } };
const start = ['{"type":"authenticated"}', '{"type":"peer_ready"}'];

export const seeds: Uint8Array[] = [
  [...start, `R1${fragment(probe)}`, `R2${fragment(offer)}`].join('\n'),
  [...start, `R0${fragment(probe)}`].join('\n'),
  ['{"type":"authenticated"}', '{"type":"peer_waiting","reason":"x"}', '{"type":"peer_ready"}', '{"type":"peer_waiting","reason":"x"}'].join('\n'),
  [...start, 'C1013'].join('\n'),
  [...start, `R0${fragment(offer, 0, 2)}`, `R0${fragment(offer, 1, 2)}`].join('\n'),
].map((text) => ENCODER.encode(text));
