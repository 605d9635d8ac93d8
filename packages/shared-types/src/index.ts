// Constants and exact-shape checks that both ends of a session apply to the messages
// they exchange, so that the sending and the receiving code agree on one definition.
// Every check answers true only for a value of exactly the allowed shape: unknown
// keys, missing keys, wrong types and out-of-range values answer false, and no input
// makes a check throw.
import {
  CONTROL,
  LOWER_HEX_64,
  charLength,
  has,
  isBase64,
  isInteger,
  isObject,
  isRequestIdText,
  isSafeInteger,
  isString,
  keysAtMost,
  keysExactly,
  safe,
  utf8Length,
  type JsonObject,
  type Role,
} from './checks';

export type { Role } from './checks';
export * from './diagnostics';
export * from './servicePassword';

export const MAX_TRANSFER_FILE_BYTES = 262144000;
export const SERVICE_UPDATE_PHASES = [
  'queued',
  'preparing',
  'ready',
  'committed',
  'installing',
  'succeeded',
  'failed',
  'cancelled',
] as const;
export type ServiceUpdatePhase = (typeof SERVICE_UPDATE_PHASES)[number];

export const ALL_DISPLAYS_PREFIX = 'all-displays:';
export const MAX_MONITORS = 16;
export const MAX_PRINTERS = 16;
export const MAX_PRINT_JOB_BYTES = 52428800;
/** UTF-16 units, as the text area and the native LAN check count them. */
export const MAX_CHAT_CHARACTERS = 4000;
export const MAX_CHAT_BYTES = 8192;
export const MAX_SDP_BYTES = 32768;

// The file policy class the control server gives when relayed routes are permitted.
export const FILE_POLICY_DIRECT_ONLY = 'direct-only';
export const FILE_POLICY_RELAYED = 'relay-allowed';
export type FileRoute = 'direct' | 'wss' | 'turn';

// Counters of the end-to-end channel are u64 nonces; 2^64 - 1 is never used. Compared
// as decimal text so that no digit is lost to floating point.
const COUNTER_LIMIT = '18446744073709551615';

export const isRequestId = safe((value: unknown) => isRequestIdText(value));

export const isMonitorId = safe(
  (value: unknown): boolean => isString(value) && !CONTROL.test(value) && charLength(value) >= 1 && charLength(value) <= 128,
);

export const isAllDisplaysId = safe((value: unknown): boolean => isMonitorId(value) && (value as string).startsWith(ALL_DISPLAYS_PREFIX));

/** `displayId` and `streamGeneration` of an object: both absent, or a monitor id and a request id. */
export const isMonitorContext = safe((value: unknown): boolean => {
  if (!isObject(value)) return false;
  const d = has(value, 'displayId');
  const g = has(value, 'streamGeneration');
  if (!d && !g) return true;
  return d && g && isMonitorId(value.displayId) && isRequestIdText(value.streamGeneration);
});

/** A `monitorFollow` object: exactly a request id and a target that is one display. */
export const isMonitorFollowResult = safe(
  (value: unknown): boolean =>
    isObject(value) &&
    keysExactly(value, ['requestId', 'targetDisplayId']) &&
    isRequestIdText(value.requestId) &&
    isMonitorId(value.targetDisplayId) &&
    !isAllDisplaysId(value.targetDisplayId),
);

const MONITOR_ERRORS = ['display_unavailable', 'display_changed', 'display_failed'];
const MONITOR_ENTRY_KEYS = ['id', 'name', 'width', 'height', 'isPrimary', 'left', 'top'];

function isMonitorEntry(entry: unknown): entry is JsonObject {
  if (!isObject(entry) || !keysAtMost(entry, MONITOR_ENTRY_KEYS)) return false;
  if (!isMonitorId(entry.id)) return false;
  if (has(entry, 'name')) {
    const name = entry.name;
    if (!isString(name) || CONTROL.test(name) || charLength(name) < 1 || charLength(name) > 160) return false;
  }
  if (!isInteger(entry.width, 1, 16384) || !isInteger(entry.height, 1, 16384)) return false;
  if (typeof entry.isPrimary !== 'boolean') return false;
  if (has(entry, 'left') || has(entry, 'top')) {
    if (!isInteger(entry.left, -65536, 65536) || !isInteger(entry.top, -65536, 65536)) return false;
  }
  return true;
}

function absentOr(object: JsonObject, key: string, check: (v: unknown) => boolean): boolean {
  return !has(object, key) || check(object[key]);
}

const isBoolean = (v: unknown) => typeof v === 'boolean';

/** The monitor fields of a host's status message (other fields are not looked at). */
export const isMonitorStatus = safe((value: unknown): boolean => {
  if (!isObject(value) || !isMonitorContext(value)) return false;
  if (!absentOr(value, 'monitorFollowSupported', isBoolean)) return false;
  if (has(value, 'monitorFollow')) {
    if (value.monitorFollowSupported !== true || !isMonitorId(value.displayId)) return false;
    if (!isMonitorFollowResult(value.monitorFollow)) return false;
  }
  if (!absentOr(value, 'monitorSwitching', isBoolean)) return false;
  if (!absentOr(value, 'monitorRequestId', isRequestIdText)) return false;
  if (!absentOr(value, 'monitorError', (v) => MONITOR_ERRORS.includes(v as string))) return false;
  if (has(value, 'monitors')) {
    const list = value.monitors;
    if (!Array.isArray(list) || list.length > MAX_MONITORS + 1) return false;
    const ids = new Set<string>();
    let combined = 0;
    for (const entry of list) {
      if (!isMonitorEntry(entry)) return false;
      const id = entry.id as string;
      if (ids.has(id)) return false;
      ids.add(id);
      if (id.startsWith(ALL_DISPLAYS_PREFIX)) combined++;
    }
    if (combined > 1 || list.length - combined > MAX_MONITORS) return false;
  }
  return true;
});

/** A controller's monitor choice: `displayId` only together with `requestId`. */
export const isMonitorProfile = safe((value: unknown): boolean => {
  if (!isObject(value)) return false;
  if (!absentOr(value, 'requestId', isRequestIdText)) return false;
  if (has(value, 'displayId')) return isMonitorId(value.displayId) && isRequestIdText(value.requestId);
  return true;
});

/** An "input" message's follow click: a left press or release in a monitor context. */
export const isMonitorFollowInput = safe((value: unknown): boolean => {
  if (!isObject(value)) return false;
  if (!has(value, 'followRequestId')) return true;
  const event = value.event;
  return (
    isRequestIdText(value.followRequestId) &&
    isMonitorId(value.displayId) &&
    isRequestIdText(value.streamGeneration) &&
    isObject(event) &&
    (event.type === 'mouse_button_down' || event.type === 'mouse_button_up') &&
    event.button === 'left'
  );
});

function isCounterText(value: unknown): boolean {
  if (!isString(value) || !/^(0|[1-9][0-9]{0,19})$/.test(value)) return false;
  return value.length < COUNTER_LIMIT.length || value < COUNTER_LIMIT;
}

/** A payload of the end-to-end channel, by its sender. */
export const isSecurePayload = safe((value: unknown, sender: Role): boolean => {
  if (!isObject(value)) return false;
  if (value.type === 'secure_handshake') {
    if (!keysExactly(value, ['type', 'step', 'data'])) return false;
    const stepOk = sender === 'host' ? value.step === 2 : sender === 'controller' && (value.step === 1 || value.step === 3);
    return stepOk && isBase64(value.data, 1, 344);
  }
  if (value.type === 'secure_record') {
    return keysExactly(value, ['type', 'counter', 'data']) && isCounterText(value.counter) && isBase64(value.data, 24, 66000);
  }
  return false;
});

const RTC_KEYS = ['type', 'kind', 'purpose', 'peerRole', 'negotiationId', 'sdp', 'candidate'];
const M_LINE = /^m=application [0-9]+(\/[0-9]+)? (UDP\/DTLS\/SCTP|DTLS\/SCTP)( |$)/;
const FINGERPRINT = /^a=fingerprint:sha-256 [0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){31}$/;

function isDataChannelSdp(value: unknown): boolean {
  if (!isString(value) || utf8Length(value) > MAX_SDP_BYTES) return false;
  const lines = value.split(/\r?\n/);
  return lines.some((l) => M_LINE.test(l)) && lines.some((l) => FINGERPRINT.test(l));
}

function nullAbsentOr(object: JsonObject, key: string, check: (v: unknown) => boolean): boolean {
  return !has(object, key) || object[key] === null || check(object[key]);
}

function isIceCandidate(value: unknown): boolean {
  if (!isObject(value) || !keysAtMost(value, ['candidate', 'sdpMid', 'sdpMLineIndex', 'usernameFragment'])) return false;
  const c = value.candidate;
  if (!isString(c) || !c.startsWith('candidate:') || charLength(c) > 2048) return false;
  return (
    nullAbsentOr(value, 'sdpMid', (v) => isString(v) && charLength(v) <= 64) &&
    nullAbsentOr(value, 'sdpMLineIndex', (v) => isInteger(v, 0, 64)) &&
    nullAbsentOr(value, 'usernameFragment', (v) => isString(v) && charLength(v) <= 256)
  );
}

/** An "rtc_signal" payload, by its sender. */
export const isRtcSignal = safe((value: unknown, sender: Role): boolean => {
  if (!isObject(value) || value.type !== 'rtc_signal' || !keysAtMost(value, RTC_KEYS)) return false;
  if (sender !== 'host' && sender !== 'controller') return false;
  if (!absentOr(value, 'purpose', (v) => v === 'direct_files' || v === 'turn_files')) return false;
  if (!absentOr(value, 'peerRole', (v) => v === sender)) return false;
  const kind = value.kind;
  if (kind === 'hello') return !has(value, 'negotiationId') && !has(value, 'sdp') && !has(value, 'candidate');
  if (!isRequestIdText(value.negotiationId)) return false;
  switch (kind) {
    case 'reset':
      return !has(value, 'sdp') && !has(value, 'candidate');
    case 'offer':
    case 'answer':
      if ((kind === 'offer') !== (sender === 'controller')) return false;
      return !has(value, 'candidate') && isDataChannelSdp(value.sdp);
    case 'ice':
      return !has(value, 'sdp') && isIceCandidate(value.candidate);
    default:
      return false;
  }
});

/** "input_recovery" (controller) and "input_recovery_status" (host). */
export const isInputRecoveryPayload = safe((value: unknown, sender: Role): boolean => {
  if (!isObject(value) || !isRequestIdText(value.requestId)) return false;
  if (value.type === 'input_recovery') return sender === 'controller' && keysAtMost(value, ['type', 'requestId']);
  if (value.type === 'input_recovery_status') {
    return (
      sender === 'host' &&
      keysAtMost(value, ['type', 'requestId', 'status']) &&
      (value.status === 'ready' || value.status === 'busy' || value.status === 'failed')
    );
  }
  return false;
});

// Controls, DEL, and the bidirectional embedding, override and isolate characters,
// which could make a printer's name read as something else.
const PRINTER_NAME_FORBIDDEN = /[\u0000-\u001f\u007f\u202a-\u202e\u2066-\u2069]/;

function isPrinterEntry(value: unknown): value is JsonObject {
  if (!isObject(value) || !keysAtMost(value, ['id', 'name']) || !isRequestIdText(value.id)) return false;
  const name = value.name;
  return isString(name) && name.trim() !== '' && utf8Length(name) <= 240 && !PRINTER_NAME_FORBIDDEN.test(name);
}

/** The printer messages of a session. */
export const isPrinterMessage = safe((value: unknown): boolean => {
  if (!isObject(value)) return false;
  switch (value.type) {
    case 'printers': {
      const list = value.printers;
      if (!keysAtMost(value, ['type', 'printers']) || !Array.isArray(list) || list.length > MAX_PRINTERS) return false;
      const ids = new Set<string>();
      for (const p of list) {
        if (!isPrinterEntry(p)) return false;
        const id = (p.id as string).toLowerCase();
        if (ids.has(id)) return false;
        ids.add(id);
      }
      return true;
    }
    case 'print_offer':
      return (
        keysAtMost(value, ['type', 'jobId', 'printerId', 'size', 'sha256']) &&
        isRequestIdText(value.jobId) &&
        isRequestIdText(value.printerId) &&
        isSafeInteger(value.size, 1, MAX_PRINT_JOB_BYTES) &&
        isString(value.sha256) &&
        LOWER_HEX_64.test(value.sha256)
      );
    case 'print_accept':
    case 'print_complete':
      return keysAtMost(value, ['type', 'jobId']) && isRequestIdText(value.jobId);
    case 'print_chunk':
      return (
        keysAtMost(value, ['type', 'jobId', 'offset', 'data']) &&
        isRequestIdText(value.jobId) &&
        isSafeInteger(value.offset, 0, MAX_PRINT_JOB_BYTES - 1) &&
        isBase64(value.data, 1, 65536)
      );
    case 'print_result':
      return (
        keysAtMost(value, ['type', 'jobId', 'status']) &&
        isRequestIdText(value.jobId) &&
        (value.status === 'queued' || value.status === 'failed' || value.status === 'cancelled')
      );
    default:
      return false;
  }
});

const CHAT_FORBIDDEN = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f-\u009f]/;

/** "chat_hello", "chat_ack" and "chat_message". */
export const isChatMessage = safe((value: unknown): boolean => {
  if (!isObject(value)) return false;
  switch (value.type) {
    case 'chat_hello':
      return keysExactly(value, ['type']);
    case 'chat_ack':
      return keysExactly(value, ['type', 'id']) && isRequestIdText(value.id);
    case 'chat_message': {
      const text = value.text;
      return (
        keysExactly(value, ['type', 'id', 'text']) &&
        isRequestIdText(value.id) &&
        isString(text) &&
        text.trim() !== '' &&
        text.length <= MAX_CHAT_CHARACTERS &&
        utf8Length(text) <= MAX_CHAT_BYTES &&
        !CHAT_FORBIDDEN.test(text)
      );
    }
    default:
      return false;
  }
});

export const isFileNotice = safe(
  (value: unknown): boolean =>
    isObject(value) &&
    keysExactly(value, ['type', 'code']) &&
    value.type === 'file_notice' &&
    (value.code === 'size_limit' || value.code === 'server_busy' || value.code === 'route_unavailable'),
);

export const isFileRouteProbe = safe(
  (value: unknown): boolean =>
    isObject(value) &&
    keysExactly(value, ['type', 'requestId', 'route']) &&
    (value.type === 'file_route_probe' || value.type === 'file_route_ready') &&
    isRequestIdText(value.requestId) &&
    (value.route === 'wss' || value.route === 'turn' || value.route === 'direct'),
);

export interface FileTransportPolicy {
  version: 1;
  host: string;
  controller: string;
  maxFileBytes: number;
}

export const isFileTransportPolicy = safe(
  (value: unknown): boolean =>
    isObject(value) &&
    keysExactly(value, ['version', 'host', 'controller', 'maxFileBytes']) &&
    value.version === 1 &&
    (value.host === FILE_POLICY_DIRECT_ONLY || value.host === FILE_POLICY_RELAYED) &&
    value.controller === value.host &&
    value.maxFileBytes === MAX_TRANSFER_FILE_BYTES,
);

/** The routes of a valid policy, best first; none for anything else. */
export function fileTransportRouteOrder(policy: unknown): FileRoute[] {
  if (!isFileTransportPolicy(policy)) return [];
  return (policy as FileTransportPolicy).host === FILE_POLICY_DIRECT_ONLY ? ['direct'] : ['direct', 'wss', 'turn'];
}

const VERSION_PART = '(0|[1-9][0-9]{0,4})';
const VERSION = new RegExp(`^${VERSION_PART}\\.${VERSION_PART}\\.${VERSION_PART}$`);

export const isReleaseVersion = safe(
  (value: unknown): boolean => isString(value) && VERSION.test(value) && value.split('.').every((p) => Number(p) <= 65535),
);

/** A host's service-update capability. */
export interface UpdateCapability {
  protocol: 1;
  version: string;
}

/** A release that a service update installs. */
export interface UpdateRelease {
  version: string;
  sourceCommit: string;
  sha256: string;
  size: number;
}

export const isUpdateCapability = safe(
  (value: unknown): boolean =>
    isObject(value) && keysExactly(value, ['protocol', 'version']) && value.protocol === 1 && isReleaseVersion(value.version),
);

export const isUpdateRelease = safe(
  (value: unknown): boolean =>
    isObject(value) &&
    keysExactly(value, ['version', 'sourceCommit', 'sha256', 'size']) &&
    isReleaseVersion(value.version) &&
    isString(value.sourceCommit) &&
    /^[0-9a-f]{40}$/.test(value.sourceCommit) &&
    isString(value.sha256) &&
    LOWER_HEX_64.test(value.sha256) &&
    isSafeInteger(value.size, 1, 268435456),
);

export const SERVICE_UPDATE_ERRORS = [
  'session_revoked',
  'service_update_expired',
  'service_update_failed',
  'service_update_invalid',
  'service_update_unavailable',
  'service_update_restart_failed',
  'service_update_rollback_failed',
  'service_update_no_release',
  'service_update_reboot_required',
] as const;

const JOB_REQUIRED = [
  'id',
  'identityId',
  'identityEpoch',
  'hostLoginId',
  'hostDeviceId',
  'ownerId',
  'requesterLoginId',
  'requesterDeviceId',
  'sessionId',
  'phase',
  'createdAt',
  'updatedAt',
  'fromVersion',
];
const JOB_IDS = ['id', 'identityId', 'hostLoginId', 'ownerId', 'requesterLoginId', 'sessionId'];
const NIL_UUID = /^0{8}-0{4}-0{4}-0{4}-0{12}$/;
const PHASES_WITH_RELEASE = ['ready', 'committed', 'installing', 'succeeded'];

export const isUpdateJob = safe((value: unknown): boolean => {
  if (!isObject(value) || !keysAtMost(value, [...JOB_REQUIRED, 'release', 'error'])) return false;
  if (!JOB_REQUIRED.every((k) => has(value, k))) return false;
  if (!JOB_IDS.every((k) => isRequestIdText(value[k]) && !NIL_UUID.test(value[k] as string))) return false;
  for (const k of ['hostDeviceId', 'requesterDeviceId']) {
    const v = value[k];
    if (!isString(v) || !LOWER_HEX_64.test(v)) return false;
  }
  if (!isSafeInteger(value.identityEpoch, 1, Number.MAX_SAFE_INTEGER)) return false;
  if (!isSafeInteger(value.createdAt, 0, Number.MAX_SAFE_INTEGER)) return false;
  if (!isSafeInteger(value.updatedAt, value.createdAt as number, Number.MAX_SAFE_INTEGER)) return false;
  if (!(SERVICE_UPDATE_PHASES as readonly unknown[]).includes(value.phase)) return false;
  if (!isReleaseVersion(value.fromVersion)) return false;
  if (has(value, 'release') && !isUpdateRelease(value.release)) return false;
  if (has(value, 'error') && !(SERVICE_UPDATE_ERRORS as readonly unknown[]).includes(value.error)) return false;
  if (PHASES_WITH_RELEASE.includes(value.phase as string) && !has(value, 'release')) return false;
  return true;
});
