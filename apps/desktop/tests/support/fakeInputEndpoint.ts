// A stand-in for the native "/input" endpoint and the host input commands behind it,
// for tests of the front end's host input path.
//
// `FakeInputEndpoint` listens on 127.0.0.1 on an ephemeral port and makes the native
// endpoint's checks in its order: Origin (when one is set), Host, path, preflight,
// method, bearer token, content type, the 4096-byte body, then a strict body and the
// injector's own limits; it answers the native codes with their statuses and records
// every accepted action. `defineHostInputCommands` puts `set_host_capture_session`,
// `set_host_input_session`, `set_host_input_display`, `open_host_input_bridge` and the
// system-audio and wallpaper commands on a fake native table, with leases on the table's clock; an endpoint lives only while
// its session's input lease does.
import { randomUUID } from 'node:crypto';
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { NativeError, parseUuid, type NativeTable } from './nativeTable';

export const INPUT_BODY_LIMIT = 4096;
export const MAX_TEXT_CODE_POINTS = 512;

/** The status of each code the endpoint answers for a failed action. */
const ERROR_STATUS: Record<string, number> = {
  input_queue_full: 503,
  input_event_invalid: 400,
  input_session_expired: 410,
  input_display_changed: 409,
  input_diagnostic_invalid: 400,
  input_elevation_required: 409,
  input_worker_unavailable: 503,
  input_helper_unavailable: 503,
  input_display_unavailable: 409,
  input_desktop_unavailable: 409,
  input_display_context_invalid: 400,
  input_helper_protocol_invalid: 503,
  input_helper_identity_invalid: 503,
};

/** The status and code an action's failure goes out with. */
export function inputErrorStatus(code: string): [number, string] {
  const status = ERROR_STATUS[code];
  return status === undefined ? [409, 'input_injection_failed'] : [status, code];
}

export interface InputStatusAnswer {
  elevated: boolean;
  inputAvailable: boolean;
  elevationRequired: boolean;
  monitorFollowSupported: boolean;
  monitorFollow?: { requestId: string; targetDisplayId: string };
}

export type InputAction =
  | { action: 'inject'; event: Record<string, unknown>; diagnosticSequence?: number; displayId?: string; streamGeneration?: string; followRequestId?: string }
  | { action: 'release' | 'status'; recoveryRequestId?: string };

/** One scripted answer to the next accepted action. */
export interface InputReply {
  /** Fails the action with this code (and its status). */
  error?: string;
  /** Answers this raw status and body instead. */
  raw?: { status: number; body: string };
  /** Waits this long first. */
  delayMs?: number;
  /** Waits for this first. */
  until?: Promise<unknown>;
}

const KEYS: Record<string, readonly string[]> = {
  inject: ['event', 'diagnosticSequence', 'displayId', 'streamGeneration', 'followRequestId'],
  release: ['recoveryRequestId'],
  status: ['recoveryRequestId'],
};
const EVENT_KEYS: Record<string, readonly string[]> = {
  mouse_move: ['x', 'y'],
  mouse_button_down: ['button'],
  mouse_button_up: ['button'],
  mouse_wheel: ['delta_x', 'delta_y'],
  key_down: ['key_code'],
  key_up: ['key_code'],
  text_input: ['text'],
};

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

/** The body's action, read as strictly as the native reader: null for anything it refuses. */
export function parseInputAction(body: string): InputAction | null {
  let value: unknown;
  try {
    value = JSON.parse(body);
  } catch {
    return null;
  }
  if (!isObject(value) || typeof value.action !== 'string' || !Object.hasOwn(KEYS, value.action)) return null;
  const keys = KEYS[value.action]!;
  for (const key of Object.keys(value)) if (key !== 'action' && !keys.includes(key)) return null;
  if (value.action !== 'inject') {
    const id = value.recoveryRequestId;
    if (id !== undefined && id !== null && typeof id !== 'string') return null;
    return value as InputAction;
  }
  const event = value.event;
  if (!isObject(event) || typeof event.type !== 'string' || !Object.hasOwn(EVENT_KEYS, event.type)) return null;
  const fields = EVENT_KEYS[event.type]!;
  for (const key of Object.keys(event)) if (key !== 'type' && !fields.includes(key)) return null;
  for (const key of fields) if (!Object.hasOwn(event, key)) return null;
  for (const key of ['displayId', 'streamGeneration', 'followRequestId']) {
    if (value[key] !== undefined && value[key] !== null && typeof value[key] !== 'string') return null;
  }
  const sequence = value.diagnosticSequence;
  if (sequence !== undefined && sequence !== null && !(Number.isInteger(sequence) && (sequence as number) >= 0)) return null;
  return value as InputAction;
}

/** The validation of the native side and its injector: a code, or null when the action may run. */
export function checkInputAction(action: InputAction): string | null {
  if (action.action !== 'inject') {
    if (action.recoveryRequestId !== undefined && action.recoveryRequestId !== null && !parseUuid(action.recoveryRequestId)) {
      return 'input_diagnostic_invalid';
    }
    return null;
  }
  const seq = action.diagnosticSequence;
  if (seq !== undefined && seq !== null && (seq < 1 || seq > Number.MAX_SAFE_INTEGER)) return 'input_diagnostic_invalid';
  const hasDisplay = action.displayId !== undefined && action.displayId !== null;
  const hasGeneration = action.streamGeneration !== undefined && action.streamGeneration !== null;
  if (hasDisplay !== hasGeneration) return 'input_display_context_invalid';
  const e = action.event;
  switch (e.type) {
    case 'mouse_move':
    case 'mouse_wheel': {
      const [a, b] = e.type === 'mouse_move' ? [e.x, e.y] : [e.delta_x, e.delta_y];
      if (typeof a !== 'number' || typeof b !== 'number') return 'input_event_invalid';
      return null;
    }
    case 'mouse_button_down':
    case 'mouse_button_up':
      return ['left', 'right', 'middle'].includes(e.button as string) ? null : 'input_event_invalid';
    case 'key_down':
    case 'key_up':
      return Number.isInteger(e.key_code) && (e.key_code as number) >= 1 && (e.key_code as number) <= 254 ? null : 'input_event_invalid';
    case 'text_input': {
      if (typeof e.text !== 'string' || Buffer.byteLength(e.text) > 4096) return 'input_event_invalid';
      // The injector's own refusal of a long or controlling text.
      let count = 0;
      for (const c of e.text) {
        const cp = c.codePointAt(0)!;
        count += 1;
        if (count > MAX_TEXT_CODE_POINTS || cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return 'input_text_invalid';
      }
      return null;
    }
    default:
      return 'input_event_invalid';
  }
}

export class FakeInputEndpoint {
  /** Two random UUIDs joined, as the native side makes it. */
  readonly token = randomUUID() + randomUUID();
  port = 0;
  stopped = false;
  /** Every request as it arrived. */
  readonly requests: { method: string; path: string; origin: string | undefined; authorization: string | undefined; contentType: string | undefined; bytes: number }[] = [];
  /** Every action that reached the session, in order. */
  readonly actions: InputAction[] = [];
  status: InputStatusAnswer = { elevated: false, inputAvailable: true, elevationRequired: false, monitorFollowSupported: false };
  /** While it answers false, every request is 410 "input_session_expired". */
  live: () => boolean = () => true;
  private readonly replies: InputReply[] = [];
  private readonly server: Server;

  constructor(readonly allowedOrigin: string | null = null) {
    this.server = createServer((req, res) => void this.serve(req, res));
    this.server.keepAliveTimeout = 0;
  }

  get url(): string {
    return `http://127.0.0.1:${this.port}/input`;
  }

  get injected(): Record<string, unknown>[] {
    return this.actions.flatMap((a) => (a.action === 'inject' ? [a.event] : []));
  }

  async start(): Promise<this> {
    await new Promise<void>((done) => this.server.listen(0, '127.0.0.1', done));
    this.port = (this.server.address() as AddressInfo).port;
    return this;
  }

  /** Queues answers for the next accepted actions. */
  reply(...replies: InputReply[]): this {
    this.replies.push(...replies);
    return this;
  }

  stop(): void {
    if (this.stopped) return;
    this.stopped = true;
    this.server.closeAllConnections();
    this.server.close();
  }

  private send(res: ServerResponse, status: number, body: string, cors: boolean): void {
    const headers: Record<string, string> = { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' };
    if (cors && this.allowedOrigin) {
      headers['Access-Control-Allow-Origin'] = this.allowedOrigin;
      headers['Vary'] = 'Origin';
      headers['Access-Control-Allow-Methods'] = 'POST';
      headers['Access-Control-Allow-Headers'] = 'authorization, content-type';
    }
    res.writeHead(status, headers).end(body);
  }

  private error(res: ServerResponse, status: number, code: string, cors = true): void {
    this.send(res, status, JSON.stringify({ error: code }), cors);
  }

  private async serve(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const entry = {
      method: req.method ?? '',
      path: req.url ?? '',
      origin: req.headers.origin,
      authorization: req.headers.authorization,
      contentType: req.headers['content-type'],
      bytes: 0,
    };
    this.requests.push(entry);
    if (this.stopped) return void res.socket?.destroy();
    if (this.allowedOrigin !== null && req.headers.origin !== this.allowedOrigin) return this.error(res, 403, 'input_bridge_origin_denied', false);
    if (req.headers.host !== `127.0.0.1:${this.port}`) return this.error(res, 400, 'input_bridge_request_invalid');
    if (req.url !== '/input') return this.error(res, 404, 'input_bridge_request_invalid');
    if (!this.live()) return this.error(res, 410, 'input_session_expired');
    if (req.method === 'OPTIONS') {
      if (req.headers['access-control-request-method'] !== 'POST') return this.error(res, 403, 'input_bridge_request_invalid');
      return this.send(res, 204, '', true);
    }
    if (req.method !== 'POST') return this.error(res, 405, 'input_bridge_request_invalid');
    if (req.headers.authorization !== `Bearer ${this.token}`) return this.error(res, 401, 'input_bridge_unauthorized');
    if (req.headers['content-type'] !== 'application/json') return this.error(res, 415, 'input_bridge_request_invalid');
    if (Number(req.headers['content-length'] ?? 0) > INPUT_BODY_LIMIT) return this.error(res, 413, 'input_bridge_body_limit');
    const chunks: Buffer[] = [];
    let size = 0;
    for await (const chunk of req) {
      size += (chunk as Buffer).length;
      if (size > INPUT_BODY_LIMIT) return this.error(res, 413, 'input_bridge_body_limit');
      chunks.push(chunk as Buffer);
    }
    entry.bytes = size;
    const action = parseInputAction(Buffer.concat(chunks).toString('utf8'));
    if (!action) return this.error(res, 400, 'input_event_invalid');
    const refused = checkInputAction(action);
    if (refused) return this.error(res, ...inputErrorStatus(refused));
    const scripted = this.replies.shift();
    if (scripted?.delayMs) await new Promise((r) => setTimeout(r, scripted.delayMs));
    if (scripted?.until) await scripted.until;
    if (this.stopped) return void res.socket?.destroy();
    if (!this.live()) return this.error(res, 410, 'input_session_expired');
    if (scripted?.raw) return this.send(res, scripted.raw.status, scripted.raw.body, true);
    if (scripted?.error) return this.error(res, ...inputErrorStatus(scripted.error));
    this.actions.push(action);
    this.send(res, 200, JSON.stringify(this.status), true);
  }
}

interface InputSession {
  inputUntil: number;
  captureUntil: number;
  display: { displayId: string; streamGeneration: string } | null;
  endpoint: FakeInputEndpoint | null;
}

/** What `defineHostInputCommands` keeps, for the test to look at and steer. */
export interface HostInputModel {
  readonly sessions: Map<string, InputSession>;
  /** Every endpoint opened, in order. */
  readonly endpoints: FakeInputEndpoint[];
  /** Called with each new endpoint before it is handed out (to script it). */
  onOpen?: (endpoint: FakeInputEndpoint) => void;
  stopAll(): void;
}

const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;

/** The host input commands of window "main" over a model of input sessions and their endpoints. */
export function defineHostInputCommands(table: NativeTable, allowedOrigin: string | null = null): HostInputModel {
  const model: HostInputModel = {
    sessions: new Map(),
    endpoints: [],
    stopAll: () => {
      for (const e of model.endpoints) e.stop();
    },
  };
  const main = (label: string) => {
    if (label !== 'main') throw new NativeError('input_main_window_required');
  };
  const session = (id: string) => {
    if (!parseUuid(id)) throw new NativeError('input_session_invalid');
    let s = model.sessions.get(id);
    if (!s) model.sessions.set(id, (s = { inputUntil: 0, captureUntil: 0, display: null, endpoint: null }));
    return s;
  };
  const inputLive = (s: InputSession) => s.inputUntil > table.now();
  // A step scripted with `table.script(name, ...)` answers first.
  const NOT_SCRIPTED = Symbol('not scripted');
  const scripted = (name: string) => table.scripted(name, { answer: NOT_SCRIPTED });

  table.define('set_host_capture_session', async ({ args, label }) => {
    const step = await scripted('set_host_capture_session');
    if (step !== NOT_SCRIPTED) return step;
    const sessionId = args.text('sessionId');
    const active = args.boolean('active');
    const leaseMs = args.unsigned('leaseMs');
    main(label);
    const s = session(sessionId);
    s.captureUntil = active && leaseMs > 0 ? table.now() + Math.min(leaseMs, 35000) : 0;
    return null;
  });
  // System audio and the wallpaper, after their argument and window checks: without a
  // live capture lease "input_session_expired", with one this platform's refusal; stop
  // and restore always succeed. A scripted step replaces the answer after the checks.
  const captureLive = (id: string) => (model.sessions.get(id)?.captureUntil ?? 0) > table.now();
  const platform = async (name: string, refusal: () => never): Promise<unknown> => {
    const step = await table.scripted(name, { answer: NOT_SCRIPTED });
    if (step !== NOT_SCRIPTED) return step;
    return refusal();
  };
  const audio = (name: string, notLive: string, checkId: boolean) =>
    table.define(name, async ({ args, label }) => {
      const sessionId = args.text('sessionId');
      const leaseMs = args.unsigned('leaseMs');
      if (label !== 'main') throw new NativeError('audio_main_window_required');
      if (checkId && !parseUuid(sessionId)) throw new NativeError('audio_session_invalid');
      if (leaseMs < 1 || leaseMs > 10000) throw new NativeError('audio_lease_invalid');
      return platform(name, () => {
        throw new NativeError(captureLive(sessionId) ? notLive : 'input_session_expired');
      });
    });
  audio('start_system_audio', 'audio_windows_required', true);
  audio('next_system_audio', 'audio_capture_not_started', false);
  table.define('stop_system_audio', async ({ args, label }) => {
    args.text('sessionId');
    if (label !== 'main') throw new NativeError('audio_main_window_required');
    return platform('stop_system_audio', () => null as never);
  });
  table.define('set_host_wallpaper', async ({ args, label }) => {
    const sessionId = args.text('sessionId');
    args.boolean('visible');
    const leaseMs = args.unsigned('leaseMs');
    if (label !== 'main') throw new NativeError('wallpaper_main_window_required');
    if (leaseMs < 1 || leaseMs > 10000) throw new NativeError('wallpaper_lease_invalid');
    return platform('set_host_wallpaper', () => {
      throw new NativeError(captureLive(sessionId) ? 'wallpaper_windows_required' : 'input_session_expired');
    });
  });
  table.define('restore_host_wallpaper', async ({ args, label }) => {
    args.text('sessionId');
    if (label !== 'main') throw new NativeError('wallpaper_main_window_required');
    return platform('restore_host_wallpaper', () => null as never);
  });
  table.define('set_host_input_session', async ({ args, label }) => {
    const step = await scripted('set_host_input_session');
    if (step !== NOT_SCRIPTED) return step;
    const sessionId = args.text('sessionId');
    const role = args.text('role');
    const active = args.boolean('active');
    const inputAllowed = args.boolean('inputAllowed');
    const leaseMs = args.unsigned('leaseMs');
    main(label);
    const s = session(sessionId);
    if (active && inputAllowed && role === 'host' && leaseMs >= 1 && leaseMs <= 35000) {
      s.inputUntil = table.now() + leaseMs;
    } else {
      s.inputUntil = 0;
      s.display = null;
      s.endpoint?.stop();
      s.endpoint = null;
    }
    return null;
  });
  table.define('set_host_input_display', async ({ args, label }) => {
    const step = await scripted('set_host_input_display');
    if (step !== NOT_SCRIPTED) return step;
    const sessionId = args.text('sessionId');
    const displayId = args.text('displayId');
    const streamGeneration = args.text('streamGeneration');
    main(label);
    const s = session(sessionId);
    const bytes = Buffer.byteLength(displayId);
    if (bytes < 1 || bytes > 128 || CONTROL.test(displayId) || !parseUuid(streamGeneration)) throw new NativeError('input_display_context_invalid');
    if (!inputLive(s)) throw new NativeError('input_session_expired');
    s.display = { displayId, streamGeneration };
    return { elevated: false, inputAvailable: true, elevationRequired: false, monitorFollowSupported: false };
  });
  table.define('open_host_input_bridge', async ({ args, label }) => {
    const step = await scripted('open_host_input_bridge');
    if (step !== NOT_SCRIPTED) return step;
    const sessionId = args.text('sessionId');
    const requestId = args.optionalText('requestId');
    main(label);
    if (requestId !== null && !parseUuid(requestId)) throw new NativeError('input_diagnostic_invalid');
    const s = session(sessionId);
    if (!inputLive(s)) throw new NativeError('input_session_expired');
    const endpoint = await new FakeInputEndpoint(allowedOrigin).start();
    endpoint.live = () => inputLive(s) && s.endpoint === endpoint;
    s.endpoint?.stop();
    s.endpoint = endpoint;
    model.endpoints.push(endpoint);
    model.onOpen?.(endpoint);
    return { url: endpoint.url, token: endpoint.token };
  });
  return model;
}
