// Admission of session messages at the authenticated boundaries between host and
// controller: which role may send which type, the exact shape of every payload, which
// types only travel on the relay, the lane of each type, per-lane sequences, rate
// budgets, the audio gate, and the tracking of file transfers that keeps both ends of
// a transfer in step. These rules are a second line of defence: they never grant an
// identity or a permission (the runtime's `permitted` callback decides permissions).
//
// One `PeerAdmission` belongs to one transport; its clock is handed to it. No input
// makes it throw: a hostile value answers a refusal.
import {
  isChatMessage,
  isDiagnosticBatch,
  isFileNotice,
  isFileRouteProbe,
  isInputRecoveryPayload,
  isMonitorContext,
  isMonitorFollowInput,
  isMonitorProfile,
  isMonitorStatus,
  isPrinterMessage,
  isRtcSignal,
  type Role,
} from '@velto/shared-types';
import { validateIncomingFileOffer } from '../files/fileBatch';
import { DIRECT_FILE_BLOCK, INTERNET_FILE_BLOCK, fileBlockLength } from '../files/fileBlocks';
import {
  isBoundedBase64,
  isFileDataType,
  isFramePayload,
  isInputEvent,
  isLowerUuid,
  isObject,
  isSequence,
} from './sessionMessages';

export type { Role } from '@velto/shared-types';
type JsonObject = Record<string, unknown>;

export type Lane = 'control' | 'frame' | 'file' | 'audio';
/** The route a file transfer's messages travel: a peer connection, or the file socket. */
export type TransferRoute = 'peer' | 'wss';

export const HOST_ONLY_TYPES: ReadonlySet<string> = new Set([
  'frame',
  'audio_chunk',
  'audio_status',
  'wallpaper_status',
  'desktop_status',
  'desktop_state',
  'secure_attention_status',
  'pong',
  'diagnostic_batch',
]);

export const CONTROLLER_ONLY_TYPES: ReadonlySet<string> = new Set([
  'input',
  'profile',
  'frame_ack',
  'ping',
  'audio_mode',
  'wallpaper_mode',
  'clipboard_modes',
  'secure_attention',
  'file_drag_request',
]);

/** Always sent on the relay; one arriving on a data channel fails the transport. */
export const RELAY_ONLY_TYPES: ReadonlySet<string> = new Set([
  'audio_mode',
  'audio_status',
  'wallpaper_mode',
  'wallpaper_status',
  'clipboard_modes',
  'desktop_status',
  'desktop_state',
  'secure_attention',
  'secure_attention_status',
  'file_notice',
  'file_drag_request',
  'file_drag_result',
  'diagnostic_batch',
  'input_recovery',
  'input_recovery_status',
]);

export function laneOf(type: string): Lane {
  if (type === 'frame') return 'frame';
  if (type === 'file_notice') return 'control';
  if (type.startsWith('file_')) return 'file';
  if (type === 'audio_chunk') return 'audio';
  return 'control';
}

const otherRole = (role: Role): Role => (role === 'host' ? 'controller' : 'host');

// ---------------------------------------------------------------------------------
// Payload rules

const TERMINAL_MS = 30000;
const MAX_BATCH_RECORDS = 16;
const MAX_TERMINAL_RECORDS = 64;
const MAX_CANCELLED_BATCHES = 16;
const WINDOW_WSS = 1;
const WINDOW_PEER = 16;
const WINDOW_DIRECT_BLOCKS = 128;

const PROFILE_VALUES = ['speed', 'balanced', 'good', 'quality'];
const INPUT_ERRORS = ['input_elevation_required', 'input_desktop_unavailable', 'input_injection_failed'];
const ATTENTION_STATUSES = ['requested', 'service_required', 'policy_required', 'failed'];
const NONCE = /^[0-9a-f]{16}$/;
const SHA256 = /^[0-9a-f]{64}$/;
const LEAF_FORBIDDEN = /[\\/:*?"<>|\u0000-\u001f]/;
const UTF8 = new TextEncoder();

const has = (o: JsonObject, k: string) => Object.hasOwn(o, k);
const isBool = (v: unknown): v is boolean => typeof v === 'boolean';
const absentOrBool = (o: JsonObject, k: string) => !has(o, k) || isBool(o[k]);
const isSafeIntegerFrom = (v: unknown, min: number): v is number =>
  typeof v === 'number' && Number.isSafeInteger(v) && v >= min;
const finiteIn = (v: unknown, min: number, max: number) =>
  typeof v === 'number' && Number.isFinite(v) && v >= min && v <= max;

function codePoints(text: string): number {
  let n = 0;
  for (const _ of text) n++;
  return n;
}

/** A file or folder name as a peer may report it; `empty` admits "". */
function isLeafName(value: unknown, empty: boolean): boolean {
  if (typeof value !== 'string') return false;
  if (value === '') return empty;
  if (value === '.' || value === '..') return false;
  return codePoints(value) <= 160 && !LEAF_FORBIDDEN.test(value);
}

function isFilePayload(p: JsonObject, sender: Role, directBlock: boolean): boolean {
  switch (p.type) {
    case 'file_offer':
      if (!isLowerUuid(p.transferId) || (has(p, 'batchId') && !isLowerUuid(p.batchId))) return false;
      return validateIncomingFileOffer(p) !== null;
    case 'file_accept':
      return (
        isLowerUuid(p.transferId) &&
        (!has(p, 'destinationFolder') || isLeafName(p.destinationFolder, true)) &&
        (!has(p, 'acceptsDeflate') || p.acceptsDeflate === true) &&
        (!has(p, 'acceptsBinaryFile') || p.acceptsBinaryFile === 1)
      );
    case 'file_chunk':
      if (!isLowerUuid(p.transferId) || !isSafeIntegerFrom(p.offset, 0)) return false;
      if (directBlock && (has(p, 'encoding') || has(p, 'originalLength'))) return false;
      return fileBlockLength(p, directBlock ? DIRECT_FILE_BLOCK : INTERNET_FILE_BLOCK) > 0;
    case 'file_ack':
      return isLowerUuid(p.transferId) && isSafeIntegerFrom(p.offset, 1);
    case 'file_complete':
      return isLowerUuid(p.transferId) && typeof p.sha256 === 'string' && SHA256.test(p.sha256);
    case 'file_result':
      return (
        isLowerUuid(p.transferId) &&
        p.success === true &&
        p.verified === true &&
        (!has(p, 'destinationFolder') || isLeafName(p.destinationFolder, true)) &&
        (!has(p, 'savedName') || isLeafName(p.savedName, false))
      );
    case 'file_cancel': {
      const t = has(p, 'transferId');
      const b = has(p, 'batchId');
      return (t || b) && (!t || isLowerUuid(p.transferId)) && (!b || isLowerUuid(p.batchId));
    }
    case 'file_drag_request': {
      const point = p.point;
      return isLowerUuid(p.dragRequestId) && isObject(point) && finiteIn(point.x, 0, 1) && finiteIn(point.y, 0, 1);
    }
    case 'file_drag_result':
      if (!isLowerUuid(p.dragRequestId) || !isBool(p.success)) return false;
      if (has(p, 'batchId') && !isLowerUuid(p.batchId)) return false;
      if (p.success) return sender === 'controller' && isLowerUuid(p.batchId) && p.verified === true;
      return sender !== 'host' || !has(p, 'batchId');
    case 'file_route_probe':
    case 'file_route_ready':
      return isFileRouteProbe(p);
    case 'file_notice':
      return isFileNotice(p);
    default:
      return false;
  }
}

function isPayload(p: JsonObject, sender: Role, directBlock: boolean): boolean {
  const type = p.type;
  if (typeof type !== 'string') return false;
  if (sender === 'controller' && HOST_ONLY_TYPES.has(type)) return false;
  if (sender === 'host' && CONTROLLER_ONLY_TYPES.has(type)) return false;
  if (type.startsWith('file_')) return isFilePayload(p, sender, directBlock);
  if (type.startsWith('chat_')) return isChatMessage(p);
  if (type === 'printers' || type.startsWith('print_')) return isPrinterMessage(p);
  switch (type) {
    case 'rtc_signal':
      return isRtcSignal(p, sender);
    case 'input_recovery':
    case 'input_recovery_status':
      return isInputRecoveryPayload(p, sender);
    case 'audio_mode':
      return isBool(p.enabled);
    case 'audio_status':
      if (!isBool(p.available) || !absentOrBool(p, 'enabled')) return false;
      return !has(p, 'error') || (p.error === 'capture_unavailable' && p.available === false);
    case 'wallpaper_mode':
      return isBool(p.visible);
    case 'wallpaper_status':
      return isBool(p.visible) && isBool(p.available);
    case 'clipboard_modes':
      return isBool(p.textEnabled) && isBool(p.image) && isBool(p.file);
    case 'frame':
      return isFramePayload(p);
    case 'input': {
      const event = p.event;
      return isMonitorContext(p) && isMonitorFollowInput(p) && isObject(event) && absentOrBool(p, 'precise') && isInputEvent(event);
    }
    case 'diagnostic_batch':
      return isDiagnosticBatch(p);
    case 'profile':
      return isMonitorProfile(p) && PROFILE_VALUES.includes(p.value as string) && absentOrBool(p, 'showCursor');
    case 'desktop_status':
      if (!isMonitorStatus(p) || !isBool(p.captureAvailable) || !isBool(p.inputAvailable)) return false;
      if (!absentOrBool(p, 'inputRecoverySupported')) return false;
      return !has(p, 'inputError') || (p.inputAvailable === false && INPUT_ERRORS.includes(p.inputError as string));
    case 'desktop_state':
      return p.state === 'locked' || p.state === 'unlocked';
    case 'secure_attention':
      return true;
    case 'secure_attention_status':
      return ATTENTION_STATUSES.includes(p.status as string);
    case 'frame_ack':
      return isMonitorContext(p) && isSafeIntegerFrom(p.frameSequence, 1);
    case 'ping':
    case 'pong':
      return typeof p.nonce === 'string' && NONCE.test(p.nonce);
    case 'clipboard':
      return typeof p.text === 'string' && p.text.length <= 4096 && UTF8.encode(p.text).length <= 8192;
    case 'clipboard_image':
      return (p.format === 'png' || p.format === 'jpeg') && isBoundedBase64(p.data, 1600000);
    case 'audio_chunk':
      return (
        p.codec === 'pcm_s16le' &&
        p.sampleRate === 16000 &&
        p.channels === 1 &&
        p.samples === 320 &&
        isSafeIntegerFrom(p.audioSequence, 1) &&
        // 856 characters carry 640 bytes only with two padding characters.
        typeof p.data === 'string' &&
        p.data.length === 856 &&
        p.data.endsWith('==') &&
        isBoundedBase64(p.data, 856)
      );
    default:
      // Mode, status and identity messages of the service never come from a peer.
      return false;
  }
}

/** Whether `sender` may send `payload`, and in exactly this shape. Never throws. */
export function validPeerPayload(payload: unknown, sender: Role, directBlock = false): boolean {
  try {
    return isObject(payload) && (sender === 'host' || sender === 'controller') && isPayload(payload, sender, directBlock === true);
  } catch {
    return false;
  }
}

// ---------------------------------------------------------------------------------
// Verdicts

export type DropReason = 'wrong_transport' | 'sequence' | 'not_permitted' | 'budget' | 'audio' | 'absorbed' | 'crossing';
export type FatalReason = 'session' | 'payload' | 'relay_only' | 'lane' | 'rules' | 'file_rule';

/**
 * The outcome of a received envelope. "fatal" fails a peer transport (on the file
 * socket it refuses only the message). "crossingOffer": both sides offered at once;
 * the host keeps its own offer and drops the incoming one (`deliver` false); the
 * controller has withdrawn its own offer, `withdrawnTransferId`, without a message and
 * takes the host's (`deliver` true).
 */
export type PeerVerdict =
  | { verdict: 'deliver' }
  | { verdict: 'drop'; reason: DropReason }
  | { verdict: 'fatal'; reason: FatalReason }
  | { verdict: 'crossingOffer'; deliver: boolean; withdrawnTransferId: string | null };

export interface RelayVerdict {
  /** The runtime may act on the message. */
  admitted: boolean;
  /** A relay probe of this session within its budget: the file socket should be prepared. */
  prepareFiles?: true;
  /** An admitted "server_busy" notice: the file socket is busy. */
  fileSocketBusy?: true;
}

const DELIVER: PeerVerdict = Object.freeze({ verdict: 'deliver' });
const drop = (reason: DropReason): PeerVerdict => ({ verdict: 'drop', reason });
const fatal = (reason: FatalReason): PeerVerdict => ({ verdict: 'fatal', reason });
const ADMITTED: RelayVerdict = Object.freeze({ admitted: true });
const REFUSED: RelayVerdict = Object.freeze({ admitted: false });

// ---------------------------------------------------------------------------------
// State

/** A sliding window: at most `limit` admitted events within `windowMs`. */
class Budget {
  readonly #times: number[] = [];
  constructor(
    readonly limit: number,
    readonly windowMs: number,
  ) {}

  fits(now: number): boolean {
    while (this.#times.length > 0 && (this.#times[0] as number) <= now - this.windowMs) this.#times.shift();
    return this.#times.length < this.limit;
  }

  take(now: number): void {
    this.#times.push(now);
  }
}

function budgets() {
  return {
    monitor: new Budget(10, 1000),
    diagnostics: new Budget(2, 1000),
    notice: new Budget(2, 10000),
    probe: new Budget(2, 10000),
  };
}

type Counters = Record<Lane, number>;
const counters = (): Counters => ({ control: 0, frame: 0, file: 0, audio: 0 });

interface Transfer {
  id: string;
  route: TransferRoute;
  /** The role that offered it. */
  sender: Role;
  size: number;
  accepted: boolean;
  /** Direct-block mode. */
  binary: boolean;
  sent: number;
  acked: number;
  awaiting: number[];
  completed: boolean;
  batchId: string | null;
}

interface Terminal {
  transfer: Transfer;
  expires: number;
  cancelled: boolean;
}

type FileRuleResult = 'ok' | 'refused' | { crossing: true; withdrawn: string | null };

export interface PeerAdmissionOptions {
  sessionId: string;
  /** This side's role; received messages come from the other. */
  role: Role;
  /** Whether the session's current permissions allow a payload type. */
  permitted?: (type: string) => boolean;
  now?: () => number;
  /** A file-only transport (a direct or relay-candidate file peer) carries file data and nothing else. */
  fileOnly?: boolean;
  /** This transport can carry direct blocks (binary frames); asked when a transfer is accepted. */
  directBlockCapable?: () => boolean;
}

/** Every check that depends on what came before, for one transport. */
export class PeerAdmission {
  readonly sessionId: string;
  readonly role: Role;
  readonly #peer: Role;
  readonly #permitted: (type: string) => boolean;
  readonly #now: () => number;
  readonly #fileOnly: boolean;
  readonly #directBlockCapable: () => boolean;

  // The highest sequence accepted per lane, shared by both paths so that a message
  // that arrives late over the relay is never replayed after the peer delivered a newer
  // one. The relay-only types never travel on a peer lane: they keep counters of their
  // own, so a peer acknowledgement that overtakes them on the relay cannot make them
  // look old, and they cannot make a peer message queued behind them look old either.
  readonly #shared = counters();
  readonly #relayOnly = counters();
  readonly #receive = budgets();
  readonly #send = budgets();
  #audioWanted = false;
  #lastAudioSequence = 0;

  readonly #tracked = new Map<string, Transfer>();
  readonly #batches = new Map<string, { route: TransferRoute; sender: Role }>();
  readonly #terminal = new Map<string, Terminal>();
  readonly #cancelledBatches = new Map<string, { sender: Role; expires: number }>();

  constructor(options: PeerAdmissionOptions) {
    this.sessionId = options.sessionId;
    this.role = options.role;
    this.#peer = otherRole(options.role);
    this.#permitted = options.permitted ?? (() => true);
    this.#now = options.now ?? (() => Date.now());
    this.#fileOnly = options.fileOnly === true;
    this.#directBlockCapable = options.directBlockCapable ?? (() => false);
  }

  get audioWanted(): boolean {
    return this.#audioWanted;
  }

  /** A positive safe integer above the lane's highest accepted sequence; accepting raises it. */
  acceptSequence(lane: Lane, sequence: unknown): boolean {
    return accept(this.#shared, lane, sequence);
  }

  /** Envelope admission for an envelope completed on a data channel's `lane`. */
  admitPeer(envelope: unknown, lane: Lane, directBlock = false): PeerVerdict {
    try {
      return this.#peerPath(envelope, lane, directBlock === true);
    } catch {
      return fatal('rules');
    }
  }

  /** Admission of an envelope that arrived on the file socket. A "fatal" verdict refuses the message only. */
  admitFileSocket(envelope: unknown): PeerVerdict {
    try {
      return this.#fileSocketPath(envelope);
    } catch {
      return fatal('rules');
    }
  }

  /** Relay-path admission: whether the runtime may act on an envelope that arrived over the relay. */
  observeRelay(envelope: unknown): RelayVerdict {
    try {
      return this.#relayPath(envelope);
    } catch {
      return REFUSED;
    }
  }

  /**
   * Sending-side admission of one payload this side is about to send on `path`: the
   * relay, a peer connection, or the file socket. Admission commits its effects (send
   * budgets, transfer progress and the bookkeeping of results and cancellations), so
   * call it once, as the last check before the message leaves.
   */
  admitSend(payload: unknown, path: 'relay' | 'peer' | 'wss'): boolean {
    try {
      return this.#sendPath(payload, path);
    } catch {
      return false;
    }
  }

  /** The route of the transfer or batch a file message belongs to, when one is tracked. */
  routeOf(payload: unknown): TransferRoute | null {
    if (!isObject(payload)) return null;
    const transfer = typeof payload.transferId === 'string' ? this.#tracked.get(payload.transferId) : undefined;
    if (transfer) return transfer.route;
    const batch = typeof payload.batchId === 'string' ? this.#batches.get(payload.batchId) : undefined;
    return batch ? batch.route : null;
  }

  usesDirectBlocks(transferId: string): boolean {
    return this.#tracked.get(transferId)?.binary === true;
  }

  /** A transfer is tracked on the peer route (its transport's failure interrupts it). */
  get peerTransferActive(): boolean {
    for (const t of this.#tracked.values()) if (t.route === 'peer') return true;
    return false;
  }

  /** The transport closed: every transfer, batch and cancelled record is forgotten. */
  close(): void {
    this.#tracked.clear();
    this.#batches.clear();
    this.#terminal.clear();
    this.#cancelledBatches.clear();
  }

  // -------------------------------------------------------------------------------

  #peerPath(envelope: unknown, lane: Lane, directBlock: boolean): PeerVerdict {
    const payload = isObject(envelope) ? envelope.payload : undefined;
    const type = isObject(payload) && typeof payload.type === 'string' ? payload.type : null;
    if (type !== null && isFileDataType(type) !== this.#fileOnly) return drop('wrong_transport');

    if (!isObject(envelope) || envelope.sessionId !== this.sessionId) return fatal('session');
    if (!isObject(payload)) return fatal('payload');
    if (type === null) return fatal('rules');
    if (RELAY_ONLY_TYPES.has(type)) return fatal('relay_only');
    if (laneOf(type) !== lane) return fatal('lane');
    if (!validPeerPayload(payload, this.#peer, directBlock)) return fatal('rules');

    const now = this.#now();
    if (!accept(this.#shared, lane, envelope.sequence)) return drop('sequence');
    if (!this.#permitted(type)) return drop('not_permitted');
    const monitorChoice = type === 'profile' && has(payload, 'displayId');
    if (monitorChoice && !this.#receive.monitor.fits(now)) return drop('budget');
    if (type === 'diagnostic_batch' && !this.#receive.diagnostics.fits(now)) return drop('budget');
    if (type === 'audio_chunk') {
      const sequence = payload.audioSequence as number;
      if (!this.#audioWanted || sequence <= this.#lastAudioSequence) return drop('audio');
    }
    const fileData = isFileDataType(type);
    if (fileData && this.#absorbed(payload, this.#peer, directBlock)) return drop('absorbed');

    let crossing: PeerVerdict | null = null;
    if (fileData && !isProbe(type)) {
      const rule = this.#fileRule(payload, this.#peer, 'peer', directBlock);
      if (rule === 'refused') return fatal('file_rule');
      if (rule !== 'ok') crossing = crossingVerdict(rule.withdrawn, this.role);
    }

    if (monitorChoice) this.#receive.monitor.take(now);
    if (type === 'diagnostic_batch') this.#receive.diagnostics.take(now);
    if (type === 'audio_chunk') this.#lastAudioSequence = payload.audioSequence as number;
    if (crossing) return crossing;
    this.#bookkeeping(payload);
    return DELIVER;
  }

  #fileSocketPath(envelope: unknown): PeerVerdict {
    if (!isObject(envelope) || envelope.sessionId !== this.sessionId) return fatal('session');
    const payload = envelope.payload;
    if (!isObject(payload)) return fatal('payload');
    const type = payload.type;
    if (typeof type !== 'string' || !isFileDataType(type)) return fatal('rules');
    if (!validPeerPayload(payload, this.#peer, false)) return fatal('rules');
    if (!accept(this.#shared, 'file', envelope.sequence)) return drop('sequence');
    if (!this.#permitted(type)) return drop('not_permitted');
    if (this.#absorbed(payload, this.#peer, false)) return drop('absorbed');
    if (!isProbe(type)) {
      const rule = this.#fileRule(payload, this.#peer, 'wss', false);
      if (rule === 'refused') return fatal('file_rule');
      if (rule !== 'ok') return crossingVerdict(rule.withdrawn, this.role);
    }
    this.#bookkeeping(payload);
    return DELIVER;
  }

  #relayPath(envelope: unknown): RelayVerdict {
    if (!isObject(envelope)) return ADMITTED;
    const payload = envelope.payload;
    const type = isObject(payload) && typeof payload.type === 'string' ? payload.type : null;
    const now = this.#now();

    if (type === 'file_route_probe' || type === 'file_route_ready') {
      // A probe over the relay never proves a route; it only asks this side to prepare its file socket.
      if (
        type === 'file_route_probe' &&
        envelope.sessionId === this.sessionId &&
        isSequence(envelope.sequence) &&
        isFileRouteProbe(payload) &&
        this.#receive.probe.fits(now)
      ) {
        this.#receive.probe.take(now);
        return { admitted: false, prepareFiles: true };
      }
      return REFUSED;
    }
    if (type !== null && isFileDataType(type)) return REFUSED;
    if (envelope.sessionId !== this.sessionId || !isObject(payload) || type === null) return ADMITTED;

    if (type === 'file_notice') {
      if (!isFileNotice(payload) || !this.#permitted(type) || !this.#receive.notice.fits(now)) return REFUSED;
      if (!accept(this.#relayOnly, 'control', envelope.sequence)) return REFUSED;
      this.#receive.notice.take(now);
      return payload.code === 'server_busy' ? { admitted: true, fileSocketBusy: true } : ADMITTED;
    }
    if ((type === 'frame' || type === 'input' || type === 'frame_ack') && !isMonitorContext(payload)) return REFUSED;
    if ((type === 'profile' || type === 'desktop_status') && !validPeerPayload(payload, this.#peer)) return REFUSED;
    if (type === 'diagnostic_batch' && (!validPeerPayload(payload, this.#peer) || !this.#receive.diagnostics.fits(now))) {
      return REFUSED;
    }
    if (type === 'rtc_signal') return ADMITTED;

    const relayOnly = RELAY_ONLY_TYPES.has(type);
    if (has(envelope, 'sequence') && !accept(relayOnly ? this.#relayOnly : this.#shared, laneOf(type), envelope.sequence)) {
      return REFUSED;
    }
    const monitorChoice = type === 'profile' && has(payload, 'displayId');
    if (monitorChoice && !this.#receive.monitor.fits(now)) return REFUSED;
    if (monitorChoice) this.#receive.monitor.take(now);
    if (type === 'diagnostic_batch') this.#receive.diagnostics.take(now);
    // The gate follows only an "audio_mode" the runtime will act on.
    if (type === 'audio_mode' && this.role === 'host' && isBool(payload.enabled)) this.#setAudio(payload.enabled);
    return ADMITTED;
  }

  #sendPath(payload: unknown, path: 'relay' | 'peer' | 'wss'): boolean {
    if (!isObject(payload) || typeof payload.type !== 'string') return false;
    const type = payload.type;
    const now = this.#now();
    const self = this.role;

    if (type === 'file_route_probe' && path === 'relay') {
      if (!isFileRouteProbe(payload) || !this.#send.probe.fits(now)) return false;
      this.#send.probe.take(now);
      return true;
    }
    if ((type === 'frame' || type === 'input' || type === 'frame_ack') && !isMonitorContext(payload)) return false;
    if ((type === 'profile' || type === 'desktop_status') && !validPeerPayload(payload, self)) return false;
    const monitorChoice = type === 'profile' && has(payload, 'displayId');
    if (monitorChoice && !this.#send.monitor.fits(now)) return false;
    if (type === 'diagnostic_batch') {
      if (!validPeerPayload(payload, self) || !this.#permitted(type) || !this.#send.diagnostics.fits(now)) return false;
    }
    if (type === 'file_notice') {
      if (!isFileNotice(payload) || !this.#permitted(type) || !this.#send.notice.fits(now)) return false;
    }
    const fileData = isFileDataType(type);
    const directBlock = type === 'file_chunk' && typeof payload.transferId === 'string' && this.usesDirectBlocks(payload.transferId);
    if (fileData && this.#absorbed(payload, self, directBlock)) return false;

    if (path !== 'relay') {
      if (!validPeerPayload(payload, self, directBlock) || !this.#permitted(type)) return false;
      if (type === 'audio_chunk' && !this.#audioWanted) return false;
      if (fileData && !isProbe(type) && this.#fileRule(payload, self, path, directBlock) !== 'ok') return false;
    }

    if (monitorChoice) this.#send.monitor.take(now);
    if (type === 'diagnostic_batch') this.#send.diagnostics.take(now);
    if (type === 'file_notice') this.#send.notice.take(now);
    if (type === 'audio_mode' && self === 'controller' && isBool(payload.enabled)) this.#setAudio(payload.enabled);
    this.#bookkeeping(payload);
    return true;
  }

  #setAudio(enabled: boolean): void {
    this.#audioWanted = enabled;
    if (!enabled) this.#lastAudioSequence = 0;
  }

  // -------------------------------------------------------------------------------
  // File transfers

  #prune(): void {
    const now = this.#now();
    for (const [id, t] of this.#terminal) if (t.expires <= now) this.#terminal.delete(id);
    for (const [id, b] of this.#cancelledBatches) if (b.expires <= now) this.#cancelledBatches.delete(id);
  }

  /** The file rule: whether `sender` may send this file message on `route` now; admission advances the transfer. */
  #fileRule(p: JsonObject, sender: Role, route: TransferRoute, directBlock: boolean): FileRuleResult {
    this.#prune();
    const type = p.type;
    const id = typeof p.transferId === 'string' ? p.transferId : null;
    const batchId = typeof p.batchId === 'string' ? p.batchId : null;

    if (type === 'file_offer') {
      const offer = validateIncomingFileOffer(p);
      if (offer === null || id === null || this.#tracked.has(id) || this.#terminal.has(id)) return 'refused';
      if (this.#tracked.size > 0) return this.#crossing(sender, route, offer.size, id, batchId);
      this.#track(id, route, sender, offer.size, batchId);
      return 'ok';
    }
    if (type === 'file_cancel' && id === null) return batchId !== null && this.#batches.has(batchId) ? 'ok' : 'refused';
    if (id === null) return 'refused';
    const t = this.#tracked.get(id);
    if (type === 'file_cancel' && t === undefined) {
      const ended = this.#terminal.get(id);
      if (ended === undefined || ended.cancelled || ended.transfer.route !== route) return 'refused';
      return batchId === null || batchId === ended.transfer.batchId ? 'ok' : 'refused';
    }
    if (t === undefined || t.route !== route) return 'refused';
    const fromSender = sender === t.sender;

    switch (type) {
      case 'file_cancel':
        return batchId === null || batchId === t.batchId ? 'ok' : 'refused';
      case 'file_accept':
        if (fromSender || t.accepted) return 'refused';
        t.accepted = true;
        t.binary = route === 'peer' && p.acceptsBinaryFile === 1 && this.#directBlockCapable();
        return 'ok';
      case 'file_chunk': {
        if (directBlock && !t.binary) return 'refused';
        if (!fromSender || !t.accepted || t.completed) return 'refused';
        const window = route === 'wss' ? WINDOW_WSS : t.binary ? WINDOW_DIRECT_BLOCKS : WINDOW_PEER;
        if (t.awaiting.length >= window || p.offset !== t.sent) return 'refused';
        const length = fileBlockLength(p, directBlock ? DIRECT_FILE_BLOCK : INTERNET_FILE_BLOCK);
        if (length < 1 || t.sent + length > t.size) return 'refused';
        t.sent += length;
        t.awaiting.push(t.sent);
        return 'ok';
      }
      case 'file_ack':
        if (fromSender || !t.accepted || t.awaiting.length === 0 || p.offset !== t.awaiting[0]) return 'refused';
        t.awaiting.shift();
        t.acked = p.offset as number;
        return 'ok';
      case 'file_complete':
        if (!fromSender || !t.accepted || t.completed || t.acked !== t.size) return 'refused';
        t.completed = true;
        return 'ok';
      case 'file_result':
        return !fromSender && t.completed ? 'ok' : 'refused';
      default:
        return 'refused';
    }
  }

  /**
   * An offer that arrives while this side's own offer waits for its answer: both users
   * sent at the same moment. That is not a protocol fault. The host's offer wins: a host
   * keeps its own, and a controller closes its own record as cancelled (it sends
   * nothing; its file engine withdraws the offer) and takes the host's.
   */
  #crossing(sender: Role, route: TransferRoute, size: number, id: string, batchId: string | null): FileRuleResult {
    const own = [...this.#tracked.values()][0];
    if (this.#tracked.size !== 1 || own === undefined) return 'refused';
    if (own.sender !== this.role || sender === this.role || own.accepted) return 'refused';
    if (this.role === 'host') return { crossing: true, withdrawn: null };
    this.#bookkeeping({ type: 'file_cancel', transferId: own.id });
    this.#track(id, route, sender, size, batchId);
    return { crossing: true, withdrawn: own.id };
  }

  #track(id: string, route: TransferRoute, sender: Role, size: number, batchId: string | null): void {
    this.#tracked.set(id, {
      id,
      route,
      sender,
      size,
      accepted: false,
      binary: false,
      sent: 0,
      acked: 0,
      awaiting: [],
      completed: false,
      batchId,
    });
    if (batchId !== null && !this.#batches.has(batchId)) {
      this.#batches.set(batchId, { route, sender });
      trim(this.#batches, MAX_BATCH_RECORDS);
    }
  }

  #end(transfer: Transfer, cancelled: boolean): void {
    this.#tracked.delete(transfer.id);
    this.#terminal.delete(transfer.id);
    this.#terminal.set(transfer.id, { transfer, expires: this.#now() + TERMINAL_MS, cancelled });
    trim(this.#terminal, MAX_TERMINAL_RECORDS);
  }

  /** After a "file_result" or "file_cancel" was sent or admitted. */
  #bookkeeping(p: JsonObject): void {
    const id = typeof p.transferId === 'string' ? p.transferId : null;
    if (p.type === 'file_result') {
      const t = id === null ? undefined : this.#tracked.get(id);
      if (t) this.#end(t, false);
      return;
    }
    if (p.type !== 'file_cancel') return;
    const t = id === null ? undefined : (this.#tracked.get(id) ?? this.#terminal.get(id)?.transfer);
    if (t) this.#end(t, true);
    const batchId = typeof p.batchId === 'string' ? p.batchId : (t?.batchId ?? null);
    if (batchId === null) return;
    const sender = this.#batches.get(batchId)?.sender ?? t?.sender;
    if (sender !== undefined) {
      this.#cancelledBatches.delete(batchId);
      this.#cancelledBatches.set(batchId, { sender, expires: this.#now() + TERMINAL_MS });
      trim(this.#cancelledBatches, MAX_CANCELLED_BATCHES);
    }
    this.#batches.delete(batchId);
    for (const other of [...this.#tracked.values()]) if (other.batchId === batchId) this.#end(other, true);
  }

  /** Late traffic of an ended transfer or a cancelled batch: dropped, never fatal. */
  #absorbed(p: JsonObject, sender: Role, directBlock: boolean): boolean {
    this.#prune();
    const type = p.type;
    const batchId = typeof p.batchId === 'string' ? p.batchId : null;
    const ended = typeof p.transferId === 'string' ? this.#terminal.get(p.transferId) : undefined;
    if (ended !== undefined && (batchId === null || batchId === ended.transfer.batchId)) {
      const t = ended.transfer;
      const fromSender = sender === t.sender;
      switch (type) {
        case 'file_cancel':
          return ended.cancelled;
        case 'file_chunk': {
          if (!fromSender || (directBlock && !t.binary)) return false;
          const length = fileBlockLength(p, directBlock ? DIRECT_FILE_BLOCK : INTERNET_FILE_BLOCK);
          return length > 0 && isSafeIntegerFrom(p.offset, 0) && p.offset + length <= t.size;
        }
        case 'file_complete':
          return fromSender;
        case 'file_ack':
          return !fromSender && isSafeIntegerFrom(p.offset, 1) && p.offset <= t.size;
        case 'file_accept':
        case 'file_result':
          return !fromSender;
        default:
          return false;
      }
    }
    if (batchId === null) return false;
    const cancelled = this.#cancelledBatches.get(batchId);
    if (cancelled === undefined) return false;
    return type === 'file_cancel' || (type === 'file_offer' && cancelled.sender === sender);
  }
}

function isProbe(type: string): boolean {
  return type === 'file_route_probe' || type === 'file_route_ready';
}

function crossingVerdict(withdrawn: string | null, role: Role): PeerVerdict {
  return { verdict: 'crossingOffer', deliver: role === 'controller', withdrawnTransferId: withdrawn };
}

function accept(table: Counters, lane: Lane, sequence: unknown): boolean {
  if (!isSequence(sequence) || sequence <= table[lane]) return false;
  table[lane] = sequence;
  return true;
}

function trim<K, V>(map: Map<K, V>, max: number): void {
  while (map.size > max) {
    const oldest = map.keys().next();
    if (oldest.done) return;
    map.delete(oldest.value);
  }
}
