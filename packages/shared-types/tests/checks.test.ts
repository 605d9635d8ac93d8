import { describe, expect, it } from 'vitest';
import {
  MAX_TRANSFER_FILE_BYTES,
  fileTransportRouteOrder,
  isAllDisplaysId,
  isChatMessage,
  isFileNotice,
  isFileRouteProbe,
  isFileTransportPolicy,
  isInputRecoveryPayload,
  isMonitorContext,
  isMonitorFollowInput,
  isMonitorId,
  isMonitorProfile,
  isMonitorStatus,
  isPrinterMessage,
  isRequestId,
  isRtcSignal,
  isSecurePayload,
  isUpdateCapability,
  isUpdateJob,
  isUpdateRelease,
  type Role,
} from '../src';

const ID = '5b0c4e1e-0d2c-4c55-9d1a-1111111111aa';
const ID2 = '6c0c4e1e-0d2c-4c55-9d1a-2222222222bb';
const B64_24 = 'A'.repeat(24);

type Case = [name: string, value: unknown, expected: boolean];
function table(check: (v: unknown) => boolean, cases: Case[]) {
  for (const [name, value, expected] of cases) {
    it(`${expected ? 'passes' : 'fails'}: ${name}`, () => expect(check(value)).toBe(expected));
  }
}

describe('ids', () => {
  table(isRequestId, [
    ['lower-case uuid', ID, true],
    ['upper-case uuid', ID.toUpperCase(), true],
    ['braces', `{${ID}}`, false],
    ['32 digits', ID.replace(/-/g, ''), false],
    ['not text', 5, false],
  ]);
  table(isMonitorId, [
    ['one character', 'x', true],
    ['128 characters', 'x'.repeat(128), true],
    ['128 astral characters', '😀'.repeat(128), true],
    ['129 characters', 'x'.repeat(129), false],
    ['empty', '', false],
    ['control character', 'a\u0007', false],
    ['C1 control', 'a\u0085', false],
  ]);
  it('knows the combined view', () => {
    expect(isAllDisplaysId('all-displays:abc')).toBe(true);
    expect(isAllDisplaysId('display-1')).toBe(false);
  });
});

describe('monitor records', () => {
  const entry = (id: string, extra: Record<string, unknown> = {}) => ({ id, width: 1920, height: 1080, isPrimary: false, ...extra });
  const ordinary = (n: number) => Array.from({ length: n }, (_, i) => entry(`display-${i}`));
  table(isMonitorStatus, [
    ['no monitor fields', { type: 'status', other: 1 }, true],
    ['context', { displayId: 'd1', streamGeneration: ID }, true],
    ['half context', { displayId: 'd1' }, false],
    ['null context', { displayId: null, streamGeneration: null }, false],
    ['16 ordinary and one combined', { monitors: [...ordinary(16), entry('all-displays:x')] }, true],
    ['17 ordinary', { monitors: ordinary(17) }, false],
    ['two combined', { monitors: [entry('all-displays:a'), entry('all-displays:b')] }, false],
    ['repeated id', { monitors: [entry('d'), entry('d')] }, false],
    ['width 16384', { monitors: [entry('d', { width: 16384 })] }, true],
    ['width 16385', { monitors: [entry('d', { width: 16385 })] }, false],
    ['width 0', { monitors: [entry('d', { width: 0 })] }, false],
    ['fractional height', { monitors: [entry('d', { height: 1.5 })] }, false],
    ['left without top', { monitors: [entry('d', { left: 0 })] }, false],
    ['left and top at the bound', { monitors: [entry('d', { left: -65536, top: 65536 })] }, true],
    ['top past the bound', { monitors: [entry('d', { left: 0, top: 65537 })] }, false],
    ['name of 160', { monitors: [entry('d', { name: 'n'.repeat(160) })] }, true],
    ['name of 161', { monitors: [entry('d', { name: 'n'.repeat(161) })] }, false],
    ['unknown entry key', { monitors: [entry('d', { scale: 2 })] }, false],
    ['isPrimary missing', { monitors: [{ id: 'd', width: 1, height: 1 }] }, false],
    [
      'follow when supported',
      { displayId: 'd1', streamGeneration: ID, monitorFollowSupported: true, monitorFollow: { requestId: ID, targetDisplayId: 'd2' } },
      true,
    ],
    [
      'follow when not supported',
      { displayId: 'd1', streamGeneration: ID, monitorFollow: { requestId: ID, targetDisplayId: 'd2' } },
      false,
    ],
    [
      'follow to the combined view',
      { displayId: 'd1', streamGeneration: ID, monitorFollowSupported: true, monitorFollow: { requestId: ID, targetDisplayId: 'all-displays:x' } },
      false,
    ],
    ['monitor error', { monitorError: 'display_changed' }, true],
    ['unknown monitor error', { monitorError: 'gone' }, false],
    ['switching not boolean', { monitorSwitching: 1 }, false],
  ]);
  table(isMonitorProfile, [
    ['empty', {}, true],
    ['display with request', { displayId: 'd', requestId: ID }, true],
    ['display without request', { displayId: 'd' }, false],
    ['request alone', { requestId: ID }, true],
    ['bad request', { requestId: 'x' }, false],
  ]);
  table(isMonitorContext, [
    ['absent', {}, true],
    ['both', { displayId: 'd', streamGeneration: ID }, true],
    ['generation alone', { streamGeneration: ID }, false],
  ]);
  const click = (type: string, button = 'left') => ({ type, button, x: 1, y: 1 });
  table(isMonitorFollowInput, [
    ['no follow request', { event: { type: 'mouse_move' } }, true],
    ['left press', { followRequestId: ID, displayId: 'd', streamGeneration: ID2, event: click('mouse_button_down') }, true],
    ['left release', { followRequestId: ID, displayId: 'd', streamGeneration: ID2, event: click('mouse_button_up') }, true],
    ['right press', { followRequestId: ID, displayId: 'd', streamGeneration: ID2, event: click('mouse_button_down', 'right') }, false],
    ['a move', { followRequestId: ID, displayId: 'd', streamGeneration: ID2, event: { type: 'mouse_move' } }, false],
    ['no context', { followRequestId: ID, event: click('mouse_button_down') }, false],
  ]);
});

describe('secure payload', () => {
  const record = (counter: unknown, data: unknown = B64_24) => ({ type: 'secure_record', counter, data });
  const cases: [string, unknown, Role, boolean][] = [
    ['counter 0', record('0'), 'host', true],
    ['counter 2^64 - 2', record('18446744073709551614'), 'controller', true],
    ['counter 2^64 - 1', record('18446744073709551615'), 'host', false],
    ['counter 2^64', record('18446744073709551616'), 'host', false],
    ['21 digits', record('100000000000000000000'), 'host', false],
    ['leading zero', record('01'), 'host', false],
    ['counter as number', record(5), 'host', false],
    ['negative', record('-1'), 'host', false],
    ['data of 23', record('1', 'A'.repeat(20) + 'AAA'), 'host', false],
    ['data of 66000', record('1', 'A'.repeat(66000)), 'host', true],
    ['data of 66004', record('1', 'A'.repeat(66004)), 'host', false],
    ['data with three pads', record('1', 'A'.repeat(21) + '==='), 'host', false],
    ['data with two pads', record('1', 'A'.repeat(22) + '=='), 'host', true],
    ['extra key', { ...record('1'), extra: 1 }, 'host', false],
    ['handshake step 2 from host', { type: 'secure_handshake', step: 2, data: 'AAAA' }, 'host', true],
    ['handshake step 2 from controller', { type: 'secure_handshake', step: 2, data: 'AAAA' }, 'controller', false],
    ['handshake step 3 from controller', { type: 'secure_handshake', step: 3, data: 'AAAA' }, 'controller', true],
    ['handshake data of 348', { type: 'secure_handshake', step: 1, data: 'A'.repeat(348) }, 'controller', false],
    ['handshake data of 344', { type: 'secure_handshake', step: 1, data: 'A'.repeat(344) }, 'controller', true],
    ['handshake empty data', { type: 'secure_handshake', step: 1, data: '' }, 'controller', false],
  ];
  for (const [name, value, role, expected] of cases) {
    it(`${expected ? 'passes' : 'fails'}: ${name}`, () => expect(isSecurePayload(value, role)).toBe(expected));
  }
});

describe('rtc signal', () => {
  const fp = Array.from({ length: 32 }, () => 'AB').join(':');
  const sdp = `v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=fingerprint:sha-256 ${fp}\r\n`;
  const sig = (kind: string, extra: Record<string, unknown> = {}) => ({ type: 'rtc_signal', kind, negotiationId: ID, ...extra });
  const cases: [string, unknown, Role, boolean][] = [
    ['hello', { type: 'rtc_signal', kind: 'hello' }, 'host', true],
    ['hello with negotiation', sig('hello'), 'host', false],
    ['reset', sig('reset'), 'controller', true],
    ['reset without negotiation', { type: 'rtc_signal', kind: 'reset' }, 'host', false],
    ['offer from controller', sig('offer', { sdp }), 'controller', true],
    ['offer from host', sig('offer', { sdp }), 'host', false],
    ['answer from host', sig('answer', { sdp }), 'host', true],
    ['answer from controller', sig('answer', { sdp }), 'controller', false],
    ['sdp without fingerprint', sig('offer', { sdp: 'm=application 9 DTLS/SCTP 5000\r\n' }), 'controller', false],
    ['sdp with sha-1 fingerprint', sig('offer', { sdp: sdp.replace('sha-256', 'sha-1') }), 'controller', false],
    ['sdp of 32769 bytes', sig('offer', { sdp: sdp + 'x'.repeat(32769 - sdp.length) }), 'controller', false],
    ['sdp of 32768 bytes', sig('offer', { sdp: sdp + 'x'.repeat(32768 - sdp.length) }), 'controller', true],
    ['ice', sig('ice', { candidate: { candidate: 'candidate:1 1 udp 1 10.0.0.1 5000 typ host', sdpMid: '0', sdpMLineIndex: 0 } }), 'host', true],
    ['ice with nulls', sig('ice', { candidate: { candidate: 'candidate:x', sdpMid: null, sdpMLineIndex: null, usernameFragment: null } }), 'host', true],
    ['ice line index 65', sig('ice', { candidate: { candidate: 'candidate:x', sdpMLineIndex: 65 } }), 'host', false],
    ['ice not a candidate', sig('ice', { candidate: { candidate: 'a=candidate' } }), 'host', false],
    ['ice with sdp', sig('ice', { sdp, candidate: { candidate: 'candidate:x' } }), 'host', false],
    ['peer role of the sender', { type: 'rtc_signal', kind: 'hello', peerRole: 'host' }, 'host', true],
    ['peer role of the other side', { type: 'rtc_signal', kind: 'hello', peerRole: 'controller' }, 'host', false],
    ['purpose', { type: 'rtc_signal', kind: 'hello', purpose: 'turn_files' }, 'host', true],
    ['unknown purpose', { type: 'rtc_signal', kind: 'hello', purpose: 'files' }, 'host', false],
    ['unknown kind', sig('bye'), 'host', false],
    ['unknown key', { type: 'rtc_signal', kind: 'hello', extra: true }, 'host', false],
  ];
  for (const [name, value, role, expected] of cases) {
    it(`${expected ? 'passes' : 'fails'}: ${name}`, () => expect(isRtcSignal(value, role)).toBe(expected));
  }
});

describe('input recovery', () => {
  it('takes each type from its own sender only', () => {
    expect(isInputRecoveryPayload({ type: 'input_recovery', requestId: ID }, 'controller')).toBe(true);
    expect(isInputRecoveryPayload({ type: 'input_recovery', requestId: ID }, 'host')).toBe(false);
    expect(isInputRecoveryPayload({ type: 'input_recovery_status', requestId: ID, status: 'busy' }, 'host')).toBe(true);
    expect(isInputRecoveryPayload({ type: 'input_recovery_status', requestId: ID, status: 'done' }, 'host')).toBe(false);
    expect(isInputRecoveryPayload({ type: 'input_recovery_status', requestId: ID, status: 'ready' }, 'controller')).toBe(false);
    expect(isInputRecoveryPayload({ type: 'input_recovery', requestId: ID, extra: 1 }, 'controller')).toBe(false);
  });
});

describe('printer messages', () => {
  const printer = (id: string, name: unknown = 'Office') => ({ id, name });
  const ids = (n: number) => Array.from({ length: n }, (_, i) => `5b0c4e1e-0d2c-4c55-9d1a-${String(i).padStart(12, '0')}`);
  table(isPrinterMessage, [
    ['16 printers', { type: 'printers', printers: ids(16).map((i) => printer(i)) }, true],
    ['17 printers', { type: 'printers', printers: ids(17).map((i) => printer(i)) }, false],
    ['repeated id', { type: 'printers', printers: [printer(ID), printer(ID.toUpperCase())] }, false],
    ['blank name', { type: 'printers', printers: [printer(ID, '  ')] }, false],
    ['name of 240 bytes', { type: 'printers', printers: [printer(ID, 'é'.repeat(120))] }, true],
    ['name of 241 bytes', { type: 'printers', printers: [printer(ID, 'é'.repeat(120) + 'x')] }, false],
    ['bidirectional override', { type: 'printers', printers: [printer(ID, 'Office\u202e')] }, false],
    ['offer', { type: 'print_offer', jobId: ID, printerId: ID2, size: 52428800, sha256: 'a'.repeat(64) }, true],
    ['offer over 50 MiB', { type: 'print_offer', jobId: ID, printerId: ID2, size: 52428801, sha256: 'a'.repeat(64) }, false],
    ['offer of 0', { type: 'print_offer', jobId: ID, printerId: ID2, size: 0, sha256: 'a'.repeat(64) }, false],
    ['offer upper-case hash', { type: 'print_offer', jobId: ID, printerId: ID2, size: 1, sha256: 'A'.repeat(64) }, false],
    ['chunk at the last offset', { type: 'print_chunk', jobId: ID, offset: 52428799, data: 'AAAA' }, true],
    ['chunk at 52428800', { type: 'print_chunk', jobId: ID, offset: 52428800, data: 'AAAA' }, false],
    ['chunk of 65540 characters', { type: 'print_chunk', jobId: ID, offset: 0, data: 'A'.repeat(65540) }, false],
    ['accept', { type: 'print_accept', jobId: ID }, true],
    ['complete with extra key', { type: 'print_complete', jobId: ID, more: 1 }, false],
    ['result', { type: 'print_result', jobId: ID, status: 'cancelled' }, true],
    ['result unknown status', { type: 'print_result', jobId: ID, status: 'printed' }, false],
  ]);
});

describe('chat messages', () => {
  table(isChatMessage, [
    ['hello', { type: 'chat_hello' }, true],
    ['hello with extra key', { type: 'chat_hello', id: ID }, false],
    ['ack', { type: 'chat_ack', id: ID }, true],
    ['message of 4000 ascii characters', { type: 'chat_message', id: ID, text: 'a'.repeat(4000) }, true],
    ['message of 4001 characters', { type: 'chat_message', id: ID, text: 'a'.repeat(4001) }, false],
    ['3999 units and an emoji: 4001 UTF-16 units', { type: 'chat_message', id: ID, text: 'a'.repeat(3999) + '😀' }, false],
    ['3998 units and an emoji: 4000 UTF-16 units', { type: 'chat_message', id: ID, text: 'a'.repeat(3998) + '😀' }, true],
    ['form feed', { type: 'chat_message', id: ID, text: 'a\fb' }, false],
    ['8193 bytes', { type: 'chat_message', id: ID, text: '€'.repeat(2731) }, false],
    ['tab, line feed, carriage return', { type: 'chat_message', id: ID, text: 'a\tb\nc\r' }, true],
    ['bell character', { type: 'chat_message', id: ID, text: 'a\u0007' }, false],
    ['blank', { type: 'chat_message', id: ID, text: ' \n ' }, false],
  ]);
  it('refuses 4000 characters that take 8193 UTF-8 bytes', () => {
    const text = '€'.repeat(2731) + 'a'.repeat(4000 - 2731); // 8193 + 1269 bytes
    expect([...text].length).toBe(4000);
    expect(isChatMessage({ type: 'chat_message', id: ID, text })).toBe(false);
    const fits = '€'.repeat(2730) + 'aa'; // 8192 bytes
    expect(isChatMessage({ type: 'chat_message', id: ID, text: fits })).toBe(true);
  });
});

describe('file messages and policy', () => {
  table(isFileNotice, [
    ['size limit', { type: 'file_notice', code: 'size_limit' }, true],
    ['unknown code', { type: 'file_notice', code: 'full' }, false],
  ]);
  table(isFileRouteProbe, [
    ['probe', { type: 'file_route_probe', requestId: ID, route: 'turn' }, true],
    ['ready', { type: 'file_route_ready', requestId: ID, route: 'direct' }, true],
    ['unknown route', { type: 'file_route_probe', requestId: ID, route: 'lan' }, false],
  ]);
  const policy = (host: string, controller = host, maxFileBytes = MAX_TRANSFER_FILE_BYTES) => ({ version: 1, host, controller, maxFileBytes });
  table(isFileTransportPolicy, [
    ['direct only', policy('direct-only'), true],
    ['relays permitted', policy('relay-allowed'), true],
    ['sides differ', policy('direct-only', 'relay-allowed'), false],
    ['other limit', policy('direct-only', 'direct-only', 1), false],
    ['unknown class', policy('anything'), false],
    ['version 2', { ...policy('direct-only'), version: 2 }, false],
  ]);
  it('orders routes by policy', () => {
    expect(fileTransportRouteOrder(policy('direct-only'))).toEqual(['direct']);
    expect(fileTransportRouteOrder(policy('relay-allowed'))).toEqual(['direct', 'wss', 'turn']);
    expect(fileTransportRouteOrder(policy('x'))).toEqual([]);
  });
});

describe('remote machine-host updates', () => {
  const release = { version: '1.2.3', sourceCommit: 'a'.repeat(40), sha256: 'b'.repeat(64), size: 268435456 };
  table(isUpdateCapability, [
    ['version 65535.0.0', { protocol: 1, version: '65535.0.0' }, true],
    ['version 65536.0.0', { protocol: 1, version: '65536.0.0' }, false],
    ['leading zero', { protocol: 1, version: '1.02.3' }, false],
    ['two parts', { protocol: 1, version: '1.2' }, false],
    ['protocol 2', { protocol: 2, version: '1.2.3' }, false],
  ]);
  table(isUpdateRelease, [
    ['largest size', release, true],
    ['size past the limit', { ...release, size: 268435457 }, false],
    ['short commit', { ...release, sourceCommit: 'a'.repeat(39) }, false],
  ]);
  const job = {
    id: ID,
    identityId: ID2,
    identityEpoch: 1,
    hostLoginId: ID,
    hostDeviceId: 'c'.repeat(64),
    ownerId: ID,
    requesterLoginId: ID,
    requesterDeviceId: 'd'.repeat(64),
    sessionId: ID2,
    phase: 'queued',
    createdAt: 10,
    updatedAt: 10,
    fromVersion: '0.1.165',
  };
  table(isUpdateJob, [
    ['queued', job, true],
    ['ready with a release', { ...job, phase: 'ready', release }, true],
    ['ready without a release', { ...job, phase: 'ready' }, false],
    ['nil id', { ...job, id: '00000000-0000-0000-0000-000000000000' }, false],
    ['updated before created', { ...job, updatedAt: 9 }, false],
    ['epoch 0', { ...job, identityEpoch: 0 }, false],
    ['unknown error', { ...job, error: 'oops' }, false],
    ['known error', { ...job, phase: 'failed', error: 'service_update_failed' }, true],
    ['missing key', (({ fromVersion: _, ...rest }) => rest)(job), false],
    ['unknown key', { ...job, note: '' }, false],
  ]);
});

describe('hostile input', () => {
  const hostile: unknown[] = [
    null,
    undefined,
    0,
    NaN,
    '',
    [],
    [1, 2],
    Object.create(null),
    JSON.parse('{"__proto__":{"type":"chat_hello"}}'),
    new Proxy({}, { ownKeys: () => { throw new Error('no'); }, get: () => { throw new Error('no'); } }),
    { get type() { throw new Error('getter'); } },
  ];
  const checks: ((v: unknown) => boolean)[] = [
    isRequestId,
    isMonitorId,
    isMonitorStatus,
    isMonitorProfile,
    isMonitorFollowInput,
    (v) => isSecurePayload(v, 'host'),
    (v) => isRtcSignal(v, 'controller'),
    (v) => isInputRecoveryPayload(v, 'host'),
    isPrinterMessage,
    isChatMessage,
    isFileNotice,
    isFileRouteProbe,
    isFileTransportPolicy,
    isUpdateCapability,
    isUpdateRelease,
    isUpdateJob,
  ];
  it('answers false and never throws', () => {
    for (const check of checks) {
      for (const value of hostile) {
        expect(() => check(value)).not.toThrow();
        if (value !== null && typeof value === 'object' && !Array.isArray(value)) continue;
        expect(check(value)).toBe(false);
      }
    }
    // A hostile object that some checks would otherwise accept when empty.
    expect(isChatMessage(hostile[9])).toBe(false);
    expect(isUpdateJob(hostile[10])).toBe(false);
    expect(isChatMessage(hostile[8])).toBe(false);
  });
});
