// The collector of a session's content-free diagnostic records. Each side writes its
// own records into the native diagnostics log; a host also relays its records, and the
// native input worker's, to its controller in bounded batches, so that the controller's
// log holds both ends of the session. Nothing here ever waits on the input path: the
// queues are bounded and drop their oldest record, and every record lost is counted.
import {
  DIAGNOSTIC_EVENT_KINDS,
  DIAGNOSTIC_INPUT_BOUNDARIES,
  DIAGNOSTIC_MAX_BATCH_BYTES,
  DIAGNOSTIC_MAX_BATCH_RECORDS,
  DIAGNOSTIC_SCHEMA,
  isDiagnosticBatch,
  isDiagnosticRecord,
  type DiagnosticBatch,
  type DiagnosticOrigin,
  type DiagnosticRecord,
  type DiagnosticStage,
} from '@velto/shared-types';
import { shell } from '../../lib/shell';

export const DIAGNOSTIC_QUEUE_LIMIT = 256;
/** Room left in a batch for its envelope around the records. */
export const DIAGNOSTIC_SLICE_BYTES = DIAGNOSTIC_MAX_BATCH_BYTES - 256;
export const DIAGNOSTIC_FLUSH_WRITES = 8;
export const MOUSE_MOVE_SAMPLE_MS = 250;

export type DiagnosticDetails = Partial<Omit<DiagnosticRecord, 'origin' | 'atMs' | 'stage'>>;
export type DiagnosticWriter = (sessionId: string, records: DiagnosticRecord[]) => Promise<unknown>;
/** What `drain_session_diagnostics` answers. */
export interface NativeDiagnostics {
  records: unknown;
  dropped: unknown;
}

const encoder = new TextEncoder();
const byteLength = (value: unknown) => encoder.encode(JSON.stringify(value)).length;

export const writeSessionDiagnostics: DiagnosticWriter = (sessionId, records) =>
  shell().invoke('write_session_diagnostics', { sessionId, records });

/**
 * Takes records from the front of `queue` while fewer than `limit` are taken and the
 * JSON array of the taken ones, with the next, stays within the slice's bytes.
 */
export function takeSlice(queue: DiagnosticRecord[], limit: number): DiagnosticRecord[] {
  let bytes = 2; // the brackets
  let n = 0;
  while (n < limit && n < queue.length) {
    const next = byteLength(queue[n]) + (n > 0 ? 1 : 0);
    if (bytes + next > DIAGNOSTIC_SLICE_BYTES) break;
    bytes += next;
    n += 1;
  }
  return queue.splice(0, n);
}

export class SessionDiagnostics {
  private readonly local: DiagnosticRecord[] = [];
  private readonly relay: DiagnosticRecord[] = [];
  private readonly lastSample = new Map<string, number>();
  private droppedCount = 0;
  private relayed = 0;
  private writing = false;

  constructor(
    readonly sessionId: string,
    readonly origin: Exclude<DiagnosticOrigin, 'host_native'>,
    private readonly clock: () => number = Date.now,
    private readonly writer: DiagnosticWriter = writeSessionDiagnostics,
  ) {}

  private get host(): boolean {
    return this.origin === 'host_js';
  }

  /** Records lost since the last batch, from either queue or a failed write. */
  get dropped(): number {
    return this.droppedCount;
  }

  get queued(): { local: number; relay: number } {
    return { local: this.local.length, relay: this.relay.length };
  }

  private drop(n: number): void {
    this.droppedCount = Math.min(Number.MAX_SAFE_INTEGER, this.droppedCount + n);
  }

  private push(queue: DiagnosticRecord[], record: DiagnosticRecord): void {
    if (queue.length >= DIAGNOSTIC_QUEUE_LIMIT) {
      queue.shift();
      this.drop(1);
    }
    queue.push(record);
  }

  /** Makes and queues one record; answers whether it was kept. */
  record(stage: DiagnosticStage, details: DiagnosticDetails = {}): boolean {
    const now = this.clock();
    const record: Record<string, unknown> = { origin: this.origin, atMs: Math.max(0, now), stage };
    for (const [key, value] of Object.entries(details)) if (value !== undefined) record[key] = value;
    if (!isDiagnosticRecord(record)) return false;
    const sample = sampleKey(stage, details);
    if (sample !== null) {
      const last = this.lastSample.get(sample);
      if (last !== undefined && now - last < MOUSE_MOVE_SAMPLE_MS && now >= last) return false;
      this.lastSample.set(sample, now);
    }
    const kept = record as unknown as DiagnosticRecord;
    this.push(this.local, kept);
    if (this.host) this.push(this.relay, kept);
    return true;
  }

  /** A controller takes a host's valid batch into its local queue only. */
  receive(batch: unknown): boolean {
    if (this.host || !isDiagnosticBatch(batch)) return false;
    for (const record of (batch as DiagnosticBatch).records) this.push(this.local, record);
    return true;
  }

  /** Writes what is queued now: at most 256 records in at most 8 writes. */
  async flush(): Promise<void> {
    if (this.writing || this.local.length === 0) return;
    this.writing = true;
    try {
      let budget = Math.min(DIAGNOSTIC_QUEUE_LIMIT, this.local.length);
      for (let i = 0; i < DIAGNOSTIC_FLUSH_WRITES && budget > 0; i++) {
        const slice = takeSlice(this.local, Math.min(DIAGNOSTIC_MAX_BATCH_RECORDS, budget));
        if (slice.length === 0) break;
        budget -= slice.length;
        try {
          await this.writer(this.sessionId, slice);
        } catch {
          this.drop(slice.length);
        }
      }
    } finally {
      this.writing = false;
    }
  }

  /** A host's next batch for its controller, with the native worker's records joined in. */
  relayBatch(native: NativeDiagnostics | null | undefined): DiagnosticBatch | null {
    if (!this.host) return null;
    if (native && Array.isArray(native.records)) {
      for (const record of native.records) {
        if (isDiagnosticRecord(record) && (record as DiagnosticRecord).origin === 'host_native') {
          this.push(this.relay, record as DiagnosticRecord);
        }
      }
    }
    const lost = native?.dropped;
    if (typeof lost === 'number' && Number.isFinite(lost) && lost > 0) this.drop(lost);
    if (this.relay.length === 0) return null;
    const records = takeSlice(this.relay, DIAGNOSTIC_MAX_BATCH_RECORDS);
    const batch: DiagnosticBatch = {
      type: 'diagnostic_batch',
      schema: DIAGNOSTIC_SCHEMA,
      firstRecord: this.relayed,
      dropped: this.droppedCount,
      records,
    };
    this.relayed = Math.min(Number.MAX_SAFE_INTEGER, this.relayed + records.length);
    this.droppedCount = 0;
    return isDiagnosticBatch(batch) ? batch : null;
  }
}

// Mouse moves come in floods: one record per 250 ms per stage and boundary is kept of
// those that say nothing new (a quick step, or an error at a named boundary).
function sampleKey(stage: DiagnosticStage, details: DiagnosticDetails): string | null {
  if (details.eventKind !== 'mouse_move') return null;
  const sampled = stage === 'error' ? details.inputBoundary !== undefined : (details.elapsedMs ?? 0) < MOUSE_MOVE_SAMPLE_MS;
  return sampled ? `${stage}:${details.inputBoundary ?? 'session'}` : null;
}

// ---- Reports of the remote window -------------------------------------------------

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const own = (o: Obj, k: string) => Object.hasOwn(o, k);
const keysIn = (o: Obj, required: readonly string[], optional: readonly string[] = []) => {
  const keys = Object.keys(o);
  return required.every((k) => own(o, k)) && keys.every((k) => required.includes(k) || optional.includes(k));
};
const bool = (v: unknown): v is boolean => typeof v === 'boolean';
const elapsed = (v: unknown) => typeof v === 'number' && Number.isFinite(v) && v >= 0 && v <= 120000;
const countOk = (v: unknown) => Number.isInteger(v) && (v as number) >= 0 && (v as number) <= 1000000;
const oneOf = (list: readonly string[], v: unknown) => typeof v === 'string' && list.includes(v);

const KEYBOARD_STAGES = ['started', 'applied', 'error', 'heartbeat'] as const;
const DRAG_CODES = ['drag_active', 'gesture_ended', 'cancelled'] as const;
const PIPELINE_STAGES = ['received', 'heartbeat', 'release', 'error', 'send', 'applied'] as const;
const PIPELINE_CODES = ['ok', 'stopped', 'expired', 'drag_active', 'send_failed'] as const;

export interface ControllerKeyboardDiagnostic {
  type: 'keyboard_diagnostic';
  stage: (typeof KEYBOARD_STAGES)[number];
  focused: boolean;
  inputAvailable: boolean;
  elapsedMs: number;
  code?: 'ok' | 'stopped' | 'input_injection_failed';
}
export interface ControllerInputDiagnostic {
  type: 'input_diagnostic';
  stage: 'drag';
  code: (typeof DRAG_CODES)[number];
  focused: boolean;
  inputAvailable: boolean;
  elapsedMs: number;
  count: number;
}
export interface ControllerInputPipelineDiagnostic {
  type: 'input_pipeline_diagnostic';
  boundary: (typeof DIAGNOSTIC_INPUT_BOUNDARIES)[number];
  stage: (typeof PIPELINE_STAGES)[number];
  code: (typeof PIPELINE_CODES)[number];
  eventKind?: (typeof DIAGNOSTIC_EVENT_KINDS)[number];
  focused?: boolean;
  inputAvailable: boolean;
  pointerCaptured?: boolean;
  count: number;
}

export function validControllerKeyboardDiagnostic(v: unknown): v is ControllerKeyboardDiagnostic {
  if (!isObj(v) || !keysIn(v, ['type', 'stage', 'focused', 'inputAvailable', 'elapsedMs'], ['code'])) return false;
  if (v.type !== 'keyboard_diagnostic' || !oneOf(KEYBOARD_STAGES, v.stage)) return false;
  if (!bool(v.focused) || !bool(v.inputAvailable) || (v.inputAvailable && !v.focused) || !elapsed(v.elapsedMs)) return false;
  const code = own(v, 'code') ? v.code : undefined;
  switch (v.stage) {
    case 'error':
      return code === 'input_injection_failed' && v.inputAvailable === false;
    case 'started':
      return code === undefined;
    case 'applied':
      return code === 'ok' || code === 'stopped';
    default:
      return code === undefined || code === 'stopped';
  }
}

export function validControllerInputDiagnostic(v: unknown): v is ControllerInputDiagnostic {
  if (!isObj(v) || !keysIn(v, ['type', 'stage', 'code', 'focused', 'inputAvailable', 'elapsedMs', 'count'])) return false;
  if (v.type !== 'input_diagnostic' || v.stage !== 'drag' || !oneOf(DRAG_CODES, v.code)) return false;
  if (!bool(v.focused) || !bool(v.inputAvailable) || (v.inputAvailable && !v.focused)) return false;
  if (v.code === 'drag_active' && v.inputAvailable) return false;
  return elapsed(v.elapsedMs) && countOk(v.count);
}

export function validControllerInputPipelineDiagnostic(v: unknown): v is ControllerInputPipelineDiagnostic {
  const required = ['type', 'boundary', 'stage', 'code', 'inputAvailable', 'count'];
  if (!isObj(v) || !keysIn(v, required, ['eventKind', 'focused', 'pointerCaptured'])) return false;
  if (v.type !== 'input_pipeline_diagnostic' || !oneOf(DIAGNOSTIC_INPUT_BOUNDARIES, v.boundary)) return false;
  if (!oneOf(PIPELINE_STAGES, v.stage) || !oneOf(PIPELINE_CODES, v.code)) return false;
  if (own(v, 'eventKind') && !oneOf(DIAGNOSTIC_EVENT_KINDS, v.eventKind)) return false;
  if (own(v, 'focused') && !bool(v.focused)) return false;
  if (own(v, 'pointerCaptured') && !bool(v.pointerCaptured)) return false;
  if (!bool(v.inputAvailable) || !countOk(v.count)) return false;
  if (v.boundary === 'viewport' && (!own(v, 'focused') || !own(v, 'pointerCaptured'))) return false;
  if (v.boundary === 'viewer' && !own(v, 'focused')) return false;
  return true;
}

/** A pipeline report as record fields; everything else of the report stays behind. */
export function controllerInputPipelineDetails(report: ControllerInputPipelineDiagnostic): DiagnosticDetails {
  const details: DiagnosticDetails = {
    inputBoundary: report.boundary,
    code: report.code,
    inputAvailable: report.inputAvailable,
    count: report.count,
  };
  if (report.focused !== undefined) details.focused = report.focused;
  if (report.pointerCaptured !== undefined) details.pointerCaptured = report.pointerCaptured;
  if (report.eventKind !== undefined) details.eventKind = report.eventKind;
  return details;
}
