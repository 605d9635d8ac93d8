// The messages the two front ends of a session exchange: the envelope, the sequence
// counter, the catalogue of types with their direction and route, the shapes of the
// input event and of a frame, the answers to the retired drag-and-drop control, and the
// dispatch of every received channel message to the part of the runtime that owns it.
// Pure functions and one small counter class; nothing here sends or waits.
import { ALL_DISPLAYS_PREFIX, isMonitorContext, type Role } from '@velto/shared-types';

export type { Role } from '@velto/shared-types';

type JsonObject = Record<string, unknown>;

export interface SessionPayload {
  type: string;
  [field: string]: unknown;
}

/** Every message between the two front ends: exactly these three keys. */
export interface SessionEnvelope {
  sessionId: string;
  sequence: number;
  payload: SessionPayload;
}

export function isObject(value: unknown): value is JsonObject {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function has(object: JsonObject, key: string): boolean {
  return Object.hasOwn(object, key);
}

/** A positive integer below 2^53. */
export function isSequence(value: unknown): value is number {
  return typeof value === 'number' && Number.isSafeInteger(value) && value >= 1;
}

/**
 * The sender's one counter for a session: every message of every type takes the next
 * value, starting at 1. Attaching a channel raises it to the channel's `sequenceBase`,
 * so the first message on a new channel is above everything the relay already saw.
 */
export class SessionSequence {
  #value = 0;

  get current(): number {
    return this.#value;
  }

  next(): number {
    if (this.#value >= Number.MAX_SAFE_INTEGER) throw new RangeError('session_sequence_exhausted');
    this.#value += 1;
    return this.#value;
  }

  /** A base that is not a non-negative safe integer is ignored. */
  attach(sequenceBase: unknown): void {
    if (typeof sequenceBase === 'number' && Number.isSafeInteger(sequenceBase) && sequenceBase > this.#value) {
      this.#value = sequenceBase;
    }
  }

  reset(): void {
    this.#value = 0;
  }
}

export function sessionEnvelope(sessionId: string, sequence: number, payload: SessionPayload): SessionEnvelope {
  return { sessionId, sequence, payload };
}

/** Exactly `sessionId`, `sequence` and `payload`, the payload an object with a text `type`. */
export function isSessionEnvelope(value: unknown, sessionId?: string): value is SessionEnvelope {
  if (!isObject(value)) return false;
  const keys = Object.keys(value);
  if (keys.length !== 3 || !has(value, 'sessionId') || !has(value, 'sequence') || !has(value, 'payload')) return false;
  if (typeof value.sessionId !== 'string' || (sessionId !== undefined && value.sessionId !== sessionId)) return false;
  return isSequence(value.sequence) && isObject(value.payload) && typeof value.payload.type === 'string';
}

// ---------------------------------------------------------------------------------
// Catalogue

/** C→H: controller to host; H→C: host to controller. */
export type Direction = 'C→H' | 'H→C' | 'both';
/** "relay" types always travel on the session channel; "peer" types move to the peer transport while it is live. */
export type MessageRoute = 'relay' | 'peer';

export interface CatalogueEntry {
  direction: Direction;
  route: MessageRoute;
}

const entry = (direction: Direction, route: MessageRoute): CatalogueEntry => Object.freeze({ direction, route });

export const MESSAGE_CATALOGUE: Readonly<Record<string, CatalogueEntry>> = Object.freeze({
  input: entry('C→H', 'peer'),
  profile: entry('C→H', 'peer'),
  frame: entry('H→C', 'peer'),
  frame_ack: entry('C→H', 'peer'),
  ping: entry('C→H', 'peer'),
  pong: entry('H→C', 'peer'),
  clipboard_modes: entry('C→H', 'relay'),
  desktop_status: entry('H→C', 'relay'),
  desktop_state: entry('H→C', 'relay'),
  secure_attention: entry('C→H', 'relay'),
  secure_attention_status: entry('H→C', 'relay'),
  input_recovery: entry('C→H', 'relay'),
  input_recovery_status: entry('H→C', 'relay'),
  diagnostic_batch: entry('H→C', 'relay'),
  clipboard: entry('both', 'peer'),
  clipboard_image: entry('both', 'peer'),
  audio_mode: entry('C→H', 'relay'),
  audio_status: entry('H→C', 'relay'),
  audio_chunk: entry('H→C', 'peer'),
  wallpaper_mode: entry('C→H', 'relay'),
  wallpaper_status: entry('H→C', 'relay'),
  file_offer: entry('both', 'peer'),
  file_accept: entry('both', 'peer'),
  file_chunk: entry('both', 'peer'),
  file_ack: entry('both', 'peer'),
  file_complete: entry('both', 'peer'),
  file_result: entry('both', 'peer'),
  file_cancel: entry('both', 'peer'),
  file_notice: entry('both', 'relay'),
  file_route_probe: entry('both', 'peer'),
  file_route_ready: entry('both', 'peer'),
  file_drag_request: entry('C→H', 'relay'),
  file_drag_result: entry('both', 'relay'),
  rtc_signal: entry('both', 'relay'),
  chat_hello: entry('both', 'relay'),
  chat_message: entry('both', 'relay'),
  chat_ack: entry('both', 'relay'),
  printers: entry('both', 'relay'),
  print_offer: entry('both', 'relay'),
  print_accept: entry('both', 'relay'),
  print_chunk: entry('both', 'relay'),
  print_complete: entry('both', 'relay'),
  print_result: entry('both', 'relay'),
});

export function isCatalogued(type: string): boolean {
  return Object.hasOwn(MESSAGE_CATALOGUE, type);
}

/**
 * File data: the types that begin with "file_" except the notice and the two drag
 * messages. Online it travels only on the file routes, never on the session relay.
 */
export function isFileDataType(type: string): boolean {
  return type.startsWith('file_') && type !== 'file_notice' && type !== 'file_drag_request' && type !== 'file_drag_result';
}

// ---------------------------------------------------------------------------------
// Input event

export const INPUT_EVENT_TYPES = [
  'mouse_move',
  'mouse_button_down',
  'mouse_button_up',
  'mouse_wheel',
  'key_down',
  'key_up',
  'text_input',
] as const;
export type InputEventType = (typeof INPUT_EVENT_TYPES)[number];

export const MAX_WHEEL_DELTA = 10000;
export const MAX_TEXT_INPUT_UNITS = 4096;
// The boundary admits every code of the catalogue (1..255). The viewer never sends 255
// and the native injector refuses it with an error of its own; a peer that sends it
// therefore loses that one event instead of failing the whole transport.
export const MIN_KEY_CODE = 1;
export const MAX_KEY_CODE = 255;

const finiteIn = (v: unknown, min: number, max: number) =>
  typeof v === 'number' && Number.isFinite(v) && v >= min && v <= max;

/** The `event` of an "input" message. */
export function isInputEvent(event: unknown): boolean {
  if (!isObject(event)) return false;
  switch (event.type) {
    case 'mouse_move':
      return finiteIn(event.x, 0, 1) && finiteIn(event.y, 0, 1);
    case 'mouse_button_down':
    case 'mouse_button_up':
      return event.button === 'left' || event.button === 'middle' || event.button === 'right';
    case 'mouse_wheel':
      return finiteIn(event.delta_x, -MAX_WHEEL_DELTA, MAX_WHEEL_DELTA) && finiteIn(event.delta_y, -MAX_WHEEL_DELTA, MAX_WHEEL_DELTA);
    case 'key_down':
    case 'key_up':
      return Number.isInteger(event.key_code) && (event.key_code as number) >= MIN_KEY_CODE && (event.key_code as number) <= MAX_KEY_CODE;
    case 'text_input':
      return typeof event.text === 'string' && event.text.length <= MAX_TEXT_INPUT_UNITS;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------------
// Frame

export const FRAME_SIDE_LIMIT = 8192;
export const COMPOSITE_FRAME_SIDE_LIMIT = 16384;
export const COMPOSITE_FRAME_PIXELS = 33554432;
export const MAX_FRAME_BASE64 = 1800000;

const PATCH_FIELDS = ['screenWidth', 'screenHeight', 'x', 'y', 'patchWidth', 'patchHeight', 'keyframe'] as const;

/** A frame of the combined view of all displays may be larger than one display. */
export function isCompositeDisplay(displayId: unknown): boolean {
  return typeof displayId === 'string' && displayId.startsWith(ALL_DISPLAYS_PREFIX);
}

export function frameSideLimit(displayId: unknown): number {
  return isCompositeDisplay(displayId) ? COMPOSITE_FRAME_SIDE_LIMIT : FRAME_SIDE_LIMIT;
}

// Base64 checks of large fields (a frame's picture is up to 1.8 million characters)
// scan the text's bytes two characters per table lookup: a regular expression over the
// same text took longer than parsing the whole envelope.
const BASE64_ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const SINGLE = new Uint8Array(256);
for (let i = 0; i < BASE64_ALPHABET.length; i++) SINGLE[BASE64_ALPHABET.charCodeAt(i)] = 1;
// Both bytes of a 16-bit unit are alphabet characters; byte order does not matter.
const PAIR = new Uint8Array(65536);
for (let i = 0; i < 65536; i++) PAIR[i] = (SINGLE[i & 255] as number) & (SINGLE[i >>> 8] as number);
const ENCODER = new TextEncoder();
let scratch = new Uint8Array(0);
let scratchWords = new Uint32Array(0);

function isAlphabetText(text: string, end: number): boolean {
  if (scratch.length < text.length) {
    scratch = new Uint8Array(Math.ceil(text.length / 4) * 4);
    scratchWords = new Uint32Array(scratch.buffer);
  }
  // A character outside ASCII takes more than one byte, so the text does not fit.
  const { read, written } = ENCODER.encodeInto(text, scratch);
  if (read !== text.length || written !== text.length) return false;
  const bytes = scratch;
  const words = scratchWords;
  const whole = end >>> 2;
  let ok = 1;
  let i = 0;
  for (; i + 1 < whole; i += 2) {
    const a = words[i] as number;
    const b = words[i + 1] as number;
    ok &= (PAIR[a & 0xffff] as number) & (PAIR[a >>> 16] as number) & (PAIR[b & 0xffff] as number) & (PAIR[b >>> 16] as number);
  }
  for (; i < whole; i++) {
    const a = words[i] as number;
    ok &= (PAIR[a & 0xffff] as number) & (PAIR[a >>> 16] as number);
  }
  for (let j = whole * 4; j < end; j++) ok &= SINGLE[bytes[j] as number] as number;
  return ok === 1;
}

/** A non-empty text of at most `max` characters of the standard base64 alphabet followed by at most two "=". */
export function isBoundedBase64(value: unknown, max: number): value is string {
  if (typeof value !== 'string' || value.length < 1 || value.length > max) return false;
  let end = value.length;
  if (value.charCodeAt(end - 1) === 61) end--;
  if (end > 0 && value.charCodeAt(end - 1) === 61) end--;
  return isAlphabetText(value, end);
}

const isIntegerIn = (v: unknown, min: number, max: number): v is number =>
  typeof v === 'number' && Number.isInteger(v) && v >= min && v <= max;

/** A "frame" payload: its monitor context, picture, size and, when present, the whole patch group. */
export function isFramePayload(payload: JsonObject): boolean {
  const limit = frameSideLimit(payload.displayId);
  if (isCompositeDisplay(payload.displayId)) {
    const width = payload.width as number;
    const height = payload.height as number;
    const screenWidth = (has(payload, 'screenWidth') ? payload.screenWidth : width) as number;
    const screenHeight = (has(payload, 'screenHeight') ? payload.screenHeight : height) as number;
    if (width * height > COMPOSITE_FRAME_PIXELS || screenWidth * screenHeight > COMPOSITE_FRAME_PIXELS) return false;
  }
  if (!isMonitorContext(payload)) return false;
  if (!isBoundedBase64(payload.jpegBase64, MAX_FRAME_BASE64)) return false;
  if (!isIntegerIn(payload.width, 1, limit) || !isIntegerIn(payload.height, 1, limit)) return false;
  if (has(payload, 'format') && payload.format !== 'jpeg' && payload.format !== 'png') return false;
  const present = PATCH_FIELDS.filter((k) => has(payload, k)).length;
  if (present === 0) return true;
  if (present !== PATCH_FIELDS.length) return false;
  const { screenWidth, screenHeight, x, y, patchWidth, patchHeight, keyframe } = payload;
  if (!isIntegerIn(screenWidth, 1, limit) || !isIntegerIn(screenHeight, 1, limit)) return false;
  if (!isIntegerIn(patchWidth, 1, limit) || !isIntegerIn(patchHeight, 1, limit)) return false;
  if (!isIntegerIn(x, 0, Number.MAX_SAFE_INTEGER) || !isIntegerIn(y, 0, Number.MAX_SAFE_INTEGER)) return false;
  if (typeof keyframe !== 'boolean') return false;
  if (x + patchWidth > screenWidth || y + patchHeight > screenHeight) return false;
  if (keyframe && (x !== 0 || y !== 0 || patchWidth !== screenWidth || patchHeight !== screenHeight)) return false;
  return true;
}

// ---------------------------------------------------------------------------------
// Retired drag-and-drop control

const LOWER_UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

export function isLowerUuid(value: unknown): value is string {
  return typeof value === 'string' && LOWER_UUID.test(value);
}

/**
 * Drag-and-drop control is refused. Answers null for a payload that is not drag
 * control (an ordinary offer included); otherwise the reply to send, or null to stay
 * silent: a host refuses a drag request, and a drag-marked offer is cancelled.
 */
export function legacyDragReply(payload: unknown, role: Role): { reply: SessionPayload | null } | null {
  if (!isObject(payload)) return null;
  switch (payload.type) {
    case 'file_drag_request':
      if (role === 'host' && isLowerUuid(payload.dragRequestId)) {
        return { reply: { type: 'file_drag_result', dragRequestId: payload.dragRequestId, success: false } };
      }
      return { reply: null };
    case 'file_drag_result':
      return { reply: null };
    case 'file_offer':
      if (!has(payload, 'targetPoint') && !has(payload, 'dragRequestId')) return null;
      return { reply: isLowerUuid(payload.transferId) ? { type: 'file_cancel', transferId: payload.transferId } : null };
    default:
      return null;
  }
}

// ---------------------------------------------------------------------------------
// Dispatch

/** Who handles a received channel message. */
export type Receiver =
  | 'ignore'
  | 'authenticated'
  | 'fileRelayObserver'
  | 'chat'
  | 'printers'
  | 'rtcSignal'
  | 'fileNotice'
  | 'handler'
  | 'drop'
  | 'malformed';

export interface DispatchContext {
  /** The runtime is running, the message came from the current channel, and the deadline is ahead. */
  running: boolean;
  currentChannel: boolean;
  deadlineAhead: boolean;
  sessionId: string;
  /** A server-connected session (false in LAN mode). */
  online: boolean;
  /** The message was delivered by the peer transport rather than the session relay. */
  fromPeer: boolean;
  chatBridge: boolean;
  printerBridge: boolean;
  /** The peer transport, when one exists: its relay-path admission. */
  transport?: { observeRelay(envelope: JsonObject): boolean } | null;
}

export type Dispatch =
  | { receiver: 'ignore' | 'drop' | 'malformed' }
  | { receiver: 'authenticated'; message: JsonObject }
  | { receiver: Exclude<Receiver, 'ignore' | 'drop' | 'malformed' | 'authenticated'>; envelope: JsonObject; payload: SessionPayload };

const IGNORE: Dispatch = Object.freeze({ receiver: 'ignore' });
const DROP: Dispatch = Object.freeze({ receiver: 'drop' });
const MALFORMED: Dispatch = Object.freeze({ receiver: 'malformed' });

/**
 * Names the receiver of one received channel message. `message` is the channel's text,
 * or the parsed message; an envelope that the peer transport admitted may be passed as
 * it is (it counts as a "data" message). Text that is not JSON, a payload whose `type`
 * is present but not text, and any failure while deciding answer "malformed", which
 * ends the session. Never throws.
 */
export function dispatchSessionMessage(message: unknown, context: DispatchContext): Dispatch {
  if (!context.running || !context.currentChannel || !context.deadlineAhead) return IGNORE;
  try {
    return dispatch(message, context);
  } catch {
    return MALFORMED;
  }
}

function dispatch(message: unknown, context: DispatchContext): Dispatch {
  const value: unknown = typeof message === 'string' ? JSON.parse(message) : message;
  if (!isObject(value)) return IGNORE;
  if (!context.fromPeer && value.type === 'authenticated') return { receiver: 'authenticated', message: value };
  const isData = value.type === 'data' || (context.fromPeer && !has(value, 'type'));
  if (!isData || value.sessionId !== context.sessionId) return IGNORE;
  const payload = value.payload;
  if (payload === undefined || payload === null) return IGNORE;
  if (!isObject(payload)) return IGNORE;
  if (has(payload, 'type') && typeof payload.type !== 'string') return MALFORMED;
  const type = payload.type;
  if (typeof type !== 'string') return IGNORE;
  const typed = payload as SessionPayload;
  const to = (receiver: Exclude<Receiver, 'ignore' | 'drop' | 'malformed' | 'authenticated'>): Dispatch => ({
    receiver,
    envelope: value,
    payload: typed,
  });
  const fromRelay = !context.fromPeer;

  if (context.online && fromRelay) {
    if (type === 'file_route_probe' || type === 'file_route_ready') return to('fileRelayObserver');
    if (isFileDataType(type)) return DROP;
  }
  if (type.startsWith('chat_')) return context.chatBridge ? to('chat') : DROP;
  if (type === 'printers' || type.startsWith('print_')) return context.printerBridge ? to('printers') : DROP;
  if (type === 'rtc_signal') return context.transport ? to('rtcSignal') : DROP;
  if (context.fromPeer && (type === 'input_recovery' || type === 'input_recovery_status')) return DROP;
  if (context.online && fromRelay && context.transport && !context.transport.observeRelay(value)) return DROP;
  if (type === 'file_notice') return to('fileNotice');
  return isCatalogued(type) ? to('handler') : IGNORE;
}
