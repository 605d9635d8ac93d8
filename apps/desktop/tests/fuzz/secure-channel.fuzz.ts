// Fuzz target: the payload rules of the end-to-end channel and its raw-message reader.
//
// An input is lines; the first character of the first line picks the channel's role.
// Every line is checked by the payload rules for both roles, then handed to a channel
// as one raw message. The channel's native side answers in memory: an exchange answers
// the next step with a confirmation, and "open" answers the record's own bytes as the
// opened text, so the input also reaches the envelope checks inside records. Nothing may
// throw, and a channel that ends names a "peer_" code, or "session_closed" when the
// target closes it.
import { Buffer } from 'node:buffer';
import type { ChannelCloseEvent, ChannelClosure, SessionChannel } from '../../src/v2/online/relay';
import type { Session } from '../../src/v2/online/client';
import { SecureSessionChannel, validSecurePayload, type SecureChannelDoors } from '../../src/v2/session/secureChannel';

export const name = 'secure_channel';

const SESSION = '0f8fad5b-d9cb-469f-a165-70867728950e';
const DECODER = new TextDecoder();
const ENCODER = new TextEncoder();
const CLOSE_REASON = /^(peer_[a-z_]{1,60}|session_closed)$/;

class Raw extends EventTarget implements SessionChannel {
  readyState = 1;
  bufferedAmount = 0;
  closure: ChannelClosure | null = null;
  sent = 0;
  onmessage: ((event: MessageEvent<string>) => void) | null = null;
  onclose: ((event: ChannelCloseEvent) => void) | null = null;
  onerror: ((event: Event) => void) | null = null;
  send(): void {
    this.sent += 1;
  }
  close(): void {
    this.readyState = 3;
  }
}

let handles = 0;

function doors(ready: boolean): SecureChannelDoors {
  const reply = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status });
  return {
    invoke: async <T>(command: string, args?: Record<string, unknown>): Promise<T> => {
      const role = args?.role;
      switch (command) {
        case 'peer_begin':
          handles += 1;
          return { handle: `h${handles}`, response: role === 'controller' ? { step: 1, data: 'AAAA' } : null, confirmation: null, ready: false } as T;
        case 'peer_record_bridge':
          return { url: 'http://127.0.0.1:9/peer', token: 'a'.repeat(64) } as T;
        case 'peer_exchange':
          return {
            handle: args?.handle,
            response: args?.step === 1 ? { step: 2, data: 'AAAA' } : args?.step === 2 ? { step: 3, data: 'AAAA' } : null,
            confirmation: { counter: '0', data: 'A'.repeat(24) },
            ready,
          } as T;
        default:
          return null as T;
      }
    },
    fetch: async (_url, init) => {
      const body = JSON.parse(String(init.body)) as { action: string; record?: { data: string }; data?: string };
      if (body.action === 'open') {
        const text = Buffer.from(body.record?.data ?? '', 'base64').toString('utf8');
        return reply({ data: text.startsWith('{') ? text : null, ready });
      }
      if (body.action === 'seal') return reply([{ counter: '1', data: Buffer.from(body.data ?? '').toString('base64').padEnd(24, 'A') }]);
      return reply({}, body.action === 'close' ? 200 : 409);
    },
    setTimeout: () => 0,
    clearTimeout: () => undefined,
    now: () => 0,
  };
}

function session(): Session {
  return {
    id: SESSION,
    hostLoginId: 'h',
    controllerLoginId: 'c',
    mode: 'quick',
    state: 'active',
    reason: null,
    createdAt: 0,
    expiresAt: 0,
    hostDevice: { id: '1b0c4e1e-0d2c-4c55-9d1a-111111111111', name: 'H' },
    controllerDevice: { id: '2b0c4e1e-0d2c-4c55-9d1a-222222222222', name: 'C' },
  };
}

const settle = async () => {
  for (let i = 0; i < 8; i += 1) await new Promise((r) => setImmediate(r));
};

export async function run(bytes: Uint8Array): Promise<void> {
  const lines = DECODER.decode(bytes).split('\n').slice(0, 64);
  const mode = lines[0]?.charCodeAt(0) ?? 0;
  const role = mode % 2 === 0 ? 'host' : 'controller';
  for (const line of lines) {
    let value: unknown = line;
    try {
      value = JSON.parse(line);
    } catch {
      // The text itself is the value.
    }
    const payload = typeof value === 'object' && value !== null && 'payload' in value ? (value as { payload: unknown }).payload : value;
    validSecurePayload(payload, 'host');
    validSecurePayload(payload, 'controller');
  }
  const raw = new Raw();
  const channel = await SecureSessionChannel.create(raw, { session: session(), role }, 'http://127.0.0.1:47801', doors((mode & 2) === 0));
  let reason: string | null = null;
  channel.addEventListener('close', (event) => (reason = (event as ChannelCloseEvent).reason));
  channel.onmessage = (event) => {
    // What reaches the runtime is always JSON text.
    JSON.parse(event.data);
  };
  for (const line of lines.slice(1)) {
    raw.onmessage?.(new MessageEvent('message', { data: line }));
    if ((mode & 4) !== 0) await settle();
  }
  await settle();
  if (reason !== null && !CLOSE_REASON.test(reason)) throw new Error(`channel ended with ${JSON.stringify(reason)}`);
  channel.close();
  if (reason === null || !CLOSE_REASON.test(reason)) throw new Error(`channel ended with ${JSON.stringify(reason)}`);
}

const data = (payload: unknown) => JSON.stringify({ type: 'data', sessionId: SESSION, payload });
const record = (envelope: unknown) => data({ type: 'secure_record', counter: '1', data: Buffer.from(JSON.stringify(envelope)).toString('base64') });
const AUTH = JSON.stringify({ type: 'authenticated', features: { endToEnd: 1 } });

export const seeds: Uint8Array[] = [
  ['h', AUTH, data({ type: 'secure_handshake', step: 1, data: 'AAAA' }), data({ type: 'secure_handshake', step: 3, data: 'AAAA' }), record({ sessionId: SESSION, sequence: 1, payload: { type: 'ping', nonce: '0123456789abcdef' } })].join('\n'),
  ['c', AUTH, data({ type: 'secure_handshake', step: 2, data: 'AAAA' }), record({ sessionId: SESSION, sequence: 1, payload: { type: 'pong', nonce: '0123456789abcdef' } }), AUTH].join('\n'),
  ['f', AUTH, data({ type: 'secure_record', counter: '18446744073709551614', data: 'A'.repeat(24) }), data({ type: 'secure_handshake', step: 1, data: 'A'.repeat(344) }), '{"type":'].join('\n'),
  ['b', AUTH, record({ sessionId: SESSION, sequence: 2, payload: { type: 'frame', width: 1, height: 1, jpegBase64: 'AAAA' } }), 'x'.repeat(1000)].join('\n'),
].map((text) => ENCODER.encode(text));
