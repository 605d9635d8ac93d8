// Privacy-safe diagnostic records of the input path, as a session exchanges and logs
// them: what happened and when, never input content or raw native errors.
import { has, isFiniteIn, isObject, isSafeInteger, keysAtMost, safe, utf8Length } from './checks';

export const DIAGNOSTIC_SCHEMA = 1;
export const DIAGNOSTIC_MAX_BATCH_RECORDS = 32;
export const DIAGNOSTIC_MAX_BATCH_BYTES = 8192;
export const DIAGNOSTIC_MAX_BATCHES_PER_SECOND = 2;

export const DIAGNOSTIC_ORIGINS = ['host_native', 'host_js', 'controller_js'] as const;
export const DIAGNOSTIC_STAGES = [
  'send',
  'received',
  'queued',
  'started',
  'applied',
  'error',
  'heartbeat',
  'grant',
  'release',
  'clipboard',
  'drag',
  'frame',
] as const;
export const DIAGNOSTIC_EVENT_KINDS = [
  'mouse_move',
  'mouse_button_down',
  'mouse_button_up',
  'mouse_wheel',
  'key_down',
  'key_up',
  'text',
] as const;
export const DIAGNOSTIC_CODES = [
  'ok',
  'input_session_expired',
  'input_desktop_unavailable',
  'input_elevation_required',
  'input_injection_failed',
  'input_injection_timeout',
  'input_queue_full',
  'input_queue_stale',
  'drag_active',
  'gesture_ended',
  'clipboard_unavailable',
  'clipboard_busy',
  'clipboard_unsupported',
  'clipboard_limit',
  'clipboard_empty',
  'cancelled',
  'send_failed',
  'receive_failed',
  'expired',
  'stopped',
] as const;
export const DIAGNOSTIC_INPUT_BOUNDARIES = ['viewport', 'viewer', 'main', 'outgoing', 'transport'] as const;

export type DiagnosticOrigin = (typeof DIAGNOSTIC_ORIGINS)[number];
export type DiagnosticStage = (typeof DIAGNOSTIC_STAGES)[number];

export interface DiagnosticRecord {
  origin: DiagnosticOrigin;
  atMs: number;
  stage: DiagnosticStage;
  sequence?: number;
  eventKind?: (typeof DIAGNOSTIC_EVENT_KINDS)[number];
  elapsedMs?: number;
  frameAgeMs?: number;
  ackAgeMs?: number;
  queueDepth?: number;
  leaseMs?: number;
  count?: number;
  hidden?: boolean;
  minimized?: boolean;
  focused?: boolean;
  inputAvailable?: boolean;
  elevationRequired?: boolean;
  code?: (typeof DIAGNOSTIC_CODES)[number];
  inputBoundary?: (typeof DIAGNOSTIC_INPUT_BOUNDARIES)[number];
  pointerCaptured?: boolean;
}

export interface DiagnosticBatch {
  type: 'diagnostic_batch';
  schema: 1;
  firstRecord: number;
  dropped: number;
  records: DiagnosticRecord[];
}

const oneOf = (list: readonly string[]) => (v: unknown) => typeof v === 'string' && list.includes(v);
const bool = (v: unknown) => typeof v === 'boolean';
const range = (max: number) => (v: unknown) => isFiniteIn(v, 0, max);

const OPTIONAL: Record<string, (v: unknown) => boolean> = {
  sequence: (v) => isSafeInteger(v, 1, Number.MAX_SAFE_INTEGER),
  eventKind: oneOf(DIAGNOSTIC_EVENT_KINDS),
  elapsedMs: range(120000),
  frameAgeMs: range(120000),
  ackAgeMs: range(120000),
  queueDepth: range(256),
  leaseMs: range(35000),
  count: range(1000000),
  hidden: bool,
  minimized: bool,
  focused: bool,
  inputAvailable: bool,
  elevationRequired: bool,
  code: oneOf(DIAGNOSTIC_CODES),
};
const CONTROLLER_ONLY: Record<string, (v: unknown) => boolean> = {
  inputBoundary: oneOf(DIAGNOSTIC_INPUT_BOUNDARIES),
  pointerCaptured: bool,
};
const RECORD_KEYS = ['origin', 'atMs', 'stage', ...Object.keys(OPTIONAL), ...Object.keys(CONTROLLER_ONLY)];

export const isDiagnosticRecord = safe((value: unknown): boolean => {
  if (!isObject(value) || !keysAtMost(value, RECORD_KEYS)) return false;
  if (!oneOf(DIAGNOSTIC_ORIGINS)(value.origin)) return false;
  if (!isFiniteIn(value.atMs, 0, Number.MAX_SAFE_INTEGER)) return false;
  if (!oneOf(DIAGNOSTIC_STAGES)(value.stage)) return false;
  for (const [key, check] of Object.entries(OPTIONAL)) {
    if (has(value, key) && !check(value[key])) return false;
  }
  for (const [key, check] of Object.entries(CONTROLLER_ONLY)) {
    if (has(value, key) && (value.origin !== 'controller_js' || !check(value[key]))) return false;
  }
  return true;
});

/** A host's batch for its controller; controller records never travel. */
export const isDiagnosticBatch = safe((value: unknown): boolean => {
  if (!isObject(value) || !keysAtMost(value, ['type', 'schema', 'firstRecord', 'dropped', 'records'])) return false;
  if (value.type !== 'diagnostic_batch' || value.schema !== DIAGNOSTIC_SCHEMA) return false;
  if (!isSafeInteger(value.firstRecord, 0, Number.MAX_SAFE_INTEGER)) return false;
  if (!isSafeInteger(value.dropped, 0, Number.MAX_SAFE_INTEGER)) return false;
  const records = value.records;
  if (!Array.isArray(records) || records.length < 1 || records.length > DIAGNOSTIC_MAX_BATCH_RECORDS) return false;
  if (!records.every((r) => isDiagnosticRecord(r) && (r as DiagnosticRecord).origin !== 'controller_js')) return false;
  return utf8Length(JSON.stringify(value)) <= DIAGNOSTIC_MAX_BATCH_BYTES;
});
