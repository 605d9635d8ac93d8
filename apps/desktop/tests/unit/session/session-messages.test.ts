import { describe, expect, it, vi } from 'vitest';
import {
  SessionSequence,
  dispatchSessionMessage,
  isInputEvent,
  isSessionEnvelope,
  legacyDragReply,
  type DispatchContext,
  type Receiver,
} from '../../../src/v2/session/sessionMessages';

const SESSION = '0f8fad5b-d9cb-469f-a165-70867728950e';
const OTHER = '1f8fad5b-d9cb-469f-a165-70867728950e';
const REQ = 'a1b2c3d4-0000-4000-8000-000000000001';

const data = (payload: unknown, sessionId = SESSION) => JSON.stringify({ type: 'data', sessionId, sequence: 7, payload });

function context(extra: Partial<DispatchContext> = {}): DispatchContext {
  return {
    running: true,
    currentChannel: true,
    deadlineAhead: true,
    sessionId: SESSION,
    online: true,
    fromPeer: false,
    chatBridge: true,
    printerBridge: true,
    transport: null,
    ...extra,
  };
}

const admitAll = { observeRelay: () => true };
const refuseAll = { observeRelay: () => false };

describe('dispatch of received channel messages', () => {
  type Row = [name: string, message: unknown, context: Partial<DispatchContext>, receiver: Receiver];
  const rows: Row[] = [
    ['a message for another session id', data({ type: 'ping', nonce: '0123456789abcdef' }, OTHER), {}, 'ignore'],
    ['a data message without payload', JSON.stringify({ type: 'data', sessionId: SESSION, sequence: 1 }), {}, 'ignore'],
    ['a null payload', data(null), {}, 'ignore'],
    ['a relay file chunk without a peer transport', data({ type: 'file_chunk', transferId: REQ, offset: 0, data: 'AAAA' }), {}, 'drop'],
    ['a relay file chunk with a peer transport', data({ type: 'file_chunk', transferId: REQ, offset: 0, data: 'AAAA' }), { transport: admitAll }, 'drop'],
    ['a file chunk on the LAN channel', data({ type: 'file_chunk', transferId: REQ, offset: 0, data: 'AAAA' }), { online: false }, 'handler'],
    ['a file chunk the peer transport delivered', data({ type: 'file_chunk', transferId: REQ, offset: 0, data: 'AAAA' }), { fromPeer: true, transport: admitAll }, 'handler'],
    ['input recovery from a data channel', data({ type: 'input_recovery', requestId: REQ }), { fromPeer: true, transport: admitAll }, 'drop'],
    ['input recovery over the relay', data({ type: 'input_recovery', requestId: REQ }), { transport: admitAll }, 'handler'],
    ['input recovery refused by relay-path admission', data({ type: 'input_recovery', requestId: REQ }), { transport: refuseAll }, 'drop'],
    ['text that is not JSON', '{"type": "data", ', {}, 'malformed'],
    ['a payload whose type is not text', data({ type: 7 }), {}, 'malformed'],
    ['a payload of an unknown type', data({ type: 'remote_shell' }), {}, 'ignore'],
    ['a payload without a type', data({ nonce: 'x' }), {}, 'ignore'],
    ['JSON that is not an object', '[1, 2]', {}, 'ignore'],
    ['the channel is ready', JSON.stringify({ type: 'authenticated', features: { endToEnd: 1 } }), {}, 'authenticated'],
    ['a message while the runtime is not running', data({ type: 'ping', nonce: '0123456789abcdef' }), { running: false }, 'ignore'],
    ['a message from an earlier channel', '{not json', { currentChannel: false }, 'ignore'],
    ['a message after the deadline', data({ type: 'ping', nonce: '0123456789abcdef' }), { deadlineAhead: false }, 'ignore'],
    ['a route probe over the relay', data({ type: 'file_route_probe', requestId: REQ, route: 'wss' }), { transport: admitAll }, 'fileRelayObserver'],
    ['a chat message', data({ type: 'chat_hello' }), {}, 'chat'],
    ['a chat message without a chat bridge', data({ type: 'chat_hello' }), { chatBridge: false }, 'drop'],
    ['a printer list', data({ type: 'printers', printers: [] }), {}, 'printers'],
    ['a print chunk without a printer bridge', data({ type: 'print_chunk' }), { printerBridge: false }, 'drop'],
    ['a signal with a peer transport', data({ type: 'rtc_signal', kind: 'hello' }), { transport: refuseAll }, 'rtcSignal'],
    ['a signal without a peer transport', data({ type: 'rtc_signal', kind: 'hello' }), {}, 'drop'],
    ['a file notice', data({ type: 'file_notice', code: 'server_busy' }), {}, 'fileNotice'],
    ['a file notice refused by relay-path admission', data({ type: 'file_notice', code: 'server_busy' }), { transport: refuseAll }, 'drop'],
    ['a frame', data({ type: 'frame' }), {}, 'handler'],
    ['an envelope the peer transport delivered as it is', { sessionId: SESSION, sequence: 3, payload: { type: 'frame_ack', frameSequence: 2 } }, { fromPeer: true }, 'handler'],
  ];
  for (const [name, message, extra, receiver] of rows) {
    it(`${receiver}: ${name}`, () => {
      expect(dispatchSessionMessage(message, context(extra)).receiver).toBe(receiver);
    });
  }

  it('hands the relay observer the parsed envelope, and a throwing observer ends the session', () => {
    const observeRelay = vi.fn(() => true);
    const text = data({ type: 'desktop_state', state: 'locked' });
    const result = dispatchSessionMessage(text, context({ transport: { observeRelay } }));
    expect(result).toEqual({ receiver: 'handler', envelope: JSON.parse(text), payload: { type: 'desktop_state', state: 'locked' } });
    expect(observeRelay).toHaveBeenCalledWith(JSON.parse(text));
    const throwing = { observeRelay: () => { throw new Error('boom'); } };
    expect(dispatchSessionMessage(text, context({ transport: throwing })).receiver).toBe('malformed');
  });
});

describe('envelope and sequence', () => {
  it('counts from 1 and rises to the channel sequence base on attach, never down', () => {
    const sequence = new SessionSequence();
    expect([sequence.next(), sequence.next()]).toEqual([1, 2]);
    sequence.attach(100);
    expect(sequence.next()).toBe(101);
    sequence.attach(5);
    for (const bad of [-1, 1.5, Number.NaN, '500', null, 2 ** 53]) sequence.attach(bad);
    expect(sequence.next()).toBe(102);
  });

  type Row = [name: string, value: unknown, expected: boolean];
  const rows: Row[] = [
    ['the three keys', { sessionId: SESSION, sequence: 1, payload: { type: 'ping' } }, true],
    ['an extra key', { sessionId: SESSION, sequence: 1, payload: { type: 'ping' }, type: 'data' }, false],
    ['sequence 0', { sessionId: SESSION, sequence: 0, payload: { type: 'ping' } }, false],
    ['sequence 2^53', { sessionId: SESSION, sequence: 2 ** 53, payload: { type: 'ping' } }, false],
    ['sequence 2^53 - 1', { sessionId: SESSION, sequence: 2 ** 53 - 1, payload: { type: 'ping' } }, true],
    ['a payload without a text type', { sessionId: SESSION, sequence: 1, payload: { type: 1 } }, false],
  ];
  for (const [name, value, expected] of rows) {
    it(`${expected ? 'is' : 'is not'} an envelope: ${name}`, () => expect(isSessionEnvelope(value, SESSION)).toBe(expected));
  }
});

describe('input events', () => {
  type Row = [event: unknown, expected: boolean];
  const rows: Row[] = [
    [{ type: 'mouse_move', x: 0, y: 1 }, true],
    [{ type: 'mouse_move', x: 1.0001, y: 0.5 }, false],
    [{ type: 'mouse_move', x: Number.NaN, y: 0.5 }, false],
    [{ type: 'mouse_button_down', button: 'middle' }, true],
    [{ type: 'mouse_button_up', button: 'back' }, false],
    [{ type: 'mouse_wheel', delta_x: -10000, delta_y: 10000 }, true],
    [{ type: 'mouse_wheel', delta_x: 0, delta_y: 10000.5 }, false],
    [{ type: 'key_down', key_code: 0 }, false],
    [{ type: 'key_down', key_code: 1 }, true],
    [{ type: 'key_up', key_code: 255 }, true],
    [{ type: 'key_up', key_code: 256 }, false],
    [{ type: 'key_up', key_code: 30.5 }, false],
    [{ type: 'text_input', text: '😀'.repeat(2048) }, true],
    [{ type: 'text_input', text: 'a'.repeat(4097) }, false],
    [{ type: 'key_press', key_code: 30 }, false],
  ];
  for (const [event, expected] of rows) {
    it(`${expected ? 'accepts' : 'refuses'} ${JSON.stringify(event).slice(0, 60)}`, () => expect(isInputEvent(event)).toBe(expected));
  }
});

describe('retired drag-and-drop control', () => {
  const DRAG = 'd0d0d0d0-0000-4000-8000-000000000001';
  type Row = [name: string, payload: unknown, role: 'host' | 'controller', expected: ReturnType<typeof legacyDragReply>];
  const rows: Row[] = [
    ['a host refuses a drag request', { type: 'file_drag_request', dragRequestId: DRAG, point: { x: 0.5, y: 0.5 } }, 'host',
      { reply: { type: 'file_drag_result', dragRequestId: DRAG, success: false } }],
    ['a host stays silent for an upper-case request id', { type: 'file_drag_request', dragRequestId: DRAG.toUpperCase() }, 'host', { reply: null }],
    ['a controller ignores a drag request', { type: 'file_drag_request', dragRequestId: DRAG }, 'controller', { reply: null }],
    ['a drag result is ignored', { type: 'file_drag_result', dragRequestId: DRAG, success: true }, 'controller', { reply: null }],
    ['a drag-marked offer is cancelled', { type: 'file_offer', transferId: REQ, dragRequestId: DRAG }, 'controller', { reply: { type: 'file_cancel', transferId: REQ } }],
    ['an offer with a target point is cancelled', { type: 'file_offer', transferId: REQ, targetPoint: { x: 0, y: 0 } }, 'host', { reply: { type: 'file_cancel', transferId: REQ } }],
    ['a drag-marked offer with a bad id is ignored', { type: 'file_offer', transferId: 'x', dragRequestId: DRAG }, 'host', { reply: null }],
    ['an ordinary offer is not drag control', { type: 'file_offer', transferId: REQ, name: 'a', size: 1 }, 'host', null],
  ];
  for (const [name, payload, role, expected] of rows) {
    it(name, () => expect(legacyDragReply(payload, role)).toEqual(expected));
  }
});
