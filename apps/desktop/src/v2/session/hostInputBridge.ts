// The client of the native loopback endpoint "/input": each input event the host
// accepted is injected with one POST, without a window command per event.
//
// The endpoint is opened by a command of window "main" (or by the LAN client's own
// opener) and answers {url, token}. The token is a bearer secret of this window's
// memory: it never goes into a log, an error or a peer message.
//
// Every `open` starts a new generation; an answer that arrives for an older
// generation, after `close`, or (except for "release") once the session is no longer
// eligible is voided with "input_session_expired". Input actions are never replayed.
import { isMonitorFollowResult } from '@velto/shared-types';
import { shell } from '../../lib/shell';
import { HostInputError, errorCode, type HostInputEvent } from './hostInputQueue';

/** What the endpoint and the permission commands answer, reduced to its known fields. */
export interface HostInputStatus {
  elevated: boolean;
  inputAvailable: boolean;
  elevationRequired: boolean;
  /** Present only when true. */
  monitorFollowSupported?: true;
  /** Present only when valid. */
  monitorFollow?: { requestId: string; targetDisplayId: string };
}

export interface MonitorContext {
  displayId: string;
  streamGeneration: string;
}

export interface InputEndpoint {
  url: string;
  token: string;
}

/** Asks for a new endpoint of the session; `requestId` names an input recovery. */
export type EndpointOpener = (requestId?: string) => Promise<unknown>;
export type RequestFunction = (url: string, init: RequestInit) => Promise<Response>;

export const BRIDGE_REQUEST_TIMEOUT_MS = 3500;
/** The code points of one "inject" of text; a longer text goes as several in a row. */
export const TEXT_PIECE_CODE_POINTS = 128;

/** The codes an endpoint's failure keeps; every other failure is "input_worker_unavailable". */
export const BRIDGE_ERROR_CODES: readonly string[] = [
  'input_session_expired',
  'input_queue_full',
  'input_desktop_unavailable',
  'input_elevation_required',
  'input_injection_failed',
  'input_injection_timeout',
  'input_worker_unavailable',
  'input_helper_unavailable',
  'input_helper_protocol_invalid',
  'input_helper_identity_invalid',
  'input_display_changed',
  'input_display_unavailable',
  'input_display_context_invalid',
];

const ENDPOINT_URL = /^http:\/\/127\.0\.0\.1:([1-9][0-9]{0,4})\/input$/;
const ENDPOINT_TOKEN = /^[0-9A-Fa-f-]{32,128}$/;

const expired = () => new HostInputError('input_session_expired');
const unavailable = () => new HostInputError('input_worker_unavailable');

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** The endpoint an opener answered, when it is exactly a loopback "/input" with a usable token. */
export function validEndpoint(value: unknown): InputEndpoint | null {
  if (!isObject(value) || typeof value.url !== 'string' || typeof value.token !== 'string') return null;
  const match = ENDPOINT_URL.exec(value.url);
  if (!match || Number(match[1]) > 65535 || !ENDPOINT_TOKEN.test(value.token)) return null;
  return { url: value.url, token: value.token };
}

/** A status answer reduced to its fields; null unless it carries the three booleans. */
export function readHostInputStatus(value: unknown): HostInputStatus | null {
  if (!isObject(value)) return null;
  const { elevated, inputAvailable, elevationRequired } = value;
  if (typeof elevated !== 'boolean' || typeof inputAvailable !== 'boolean' || typeof elevationRequired !== 'boolean') return null;
  const status: HostInputStatus = { elevated, inputAvailable, elevationRequired };
  if (value.monitorFollowSupported === true) status.monitorFollowSupported = true;
  if (isMonitorFollowResult(value.monitorFollow)) {
    const follow = value.monitorFollow as { requestId: string; targetDisplayId: string };
    status.monitorFollow = { requestId: follow.requestId, targetDisplayId: follow.targetDisplayId };
  }
  return status;
}

/**
 * A text cut into pieces of at most `limit` code points, never inside one. The
 * injector types at most 512 code points per request at a few milliseconds each, and
 * the endpoint takes at most 4096 bytes a body, so a long text goes as several
 * injections in a row.
 */
export function textPieces(text: string, limit = TEXT_PIECE_CODE_POINTS): string[] {
  if (text === '') return [''];
  const pieces: string[] = [];
  let piece = '';
  let count = 0;
  for (const codePoint of text) {
    if (count === limit) {
      pieces.push(piece);
      piece = '';
      count = 0;
    }
    piece += codePoint;
    count += 1;
  }
  pieces.push(piece);
  return pieces;
}

type BridgeAction =
  | { action: 'inject'; event: HostInputEvent; diagnosticSequence?: number; displayId?: string; streamGeneration?: string; followRequestId?: string }
  | { action: 'release' }
  | { action: 'status'; recoveryRequestId?: string };

export class HostInputBridge {
  private endpoint: InputEndpoint | null = null;
  private closed = false;
  private generation = 0;
  private readonly inFlight = new Set<AbortController>();
  private readonly opener: EndpointOpener;
  private readonly request: RequestFunction;

  /**
   * `eligible` is true while the session runs, its transport is not suspended, this
   * device is its host, input is allowed and the lease has not expired.
   */
  constructor(
    readonly sessionId: string,
    private readonly eligible: () => boolean,
    opener?: EndpointOpener,
    request?: RequestFunction,
  ) {
    this.opener =
      opener ??
      ((requestId) =>
        shell().invoke('open_host_input_bridge', requestId === undefined ? { sessionId } : { sessionId, requestId }));
    this.request = request ?? ((url, init) => globalThis.fetch(url, init));
  }

  get isOpen(): boolean {
    return !this.closed && this.endpoint !== null;
  }

  /** Opens a new endpoint; the previous one's answers are void from now on. */
  async open(requestId?: string): Promise<void> {
    if (this.closed || !this.eligible()) throw expired();
    const generation = ++this.generation;
    this.endpoint = null;
    let answer: unknown;
    try {
      answer = await this.opener(requestId);
    } catch (error) {
      if (this.closed || generation !== this.generation) throw expired();
      throw new HostInputError(errorCode(error, 'input_worker_unavailable'));
    }
    if (this.closed || generation !== this.generation || !this.eligible()) throw expired();
    const endpoint = validEndpoint(answer);
    if (!endpoint) throw unavailable();
    this.endpoint = endpoint;
  }

  /**
   * Injects one event. A text longer than one piece goes as consecutive injections,
   * each of at most 128 code points; the last answer is the status.
   */
  async inject(
    event: HostInputEvent,
    diagnosticSequence?: number,
    context?: MonitorContext | null,
    followRequestId?: string,
  ): Promise<HostInputStatus> {
    const base: Omit<Extract<BridgeAction, { action: 'inject' }>, 'event'> = { action: 'inject' };
    if (diagnosticSequence !== undefined) base.diagnosticSequence = diagnosticSequence;
    if (context) {
      base.displayId = context.displayId;
      base.streamGeneration = context.streamGeneration;
    }
    if (followRequestId !== undefined) base.followRequestId = followRequestId;
    if (event.type !== 'text_input') return this.send({ ...base, event });
    let status: HostInputStatus | null = null;
    for (const text of textPieces(event.text)) status = await this.send({ ...base, event: { type: 'text_input', text } });
    return status!;
  }

  /** Releases every held key and button; sent even when the session is no longer eligible. */
  release(): Promise<HostInputStatus> {
    return this.send({ action: 'release' });
  }

  status(recoveryRequestId?: string): Promise<HostInputStatus> {
    return this.send(recoveryRequestId === undefined ? { action: 'status' } : { action: 'status', recoveryRequestId });
  }

  /**
   * The status after the main window renewed the native input grant. The renewal may
   * have let the old endpoint expire before it answered, so an expiry, an unreachable
   * endpoint or a request that timed out opens a new endpoint and asks once more.
   */
  async statusAfterGrantRenewal(): Promise<HostInputStatus> {
    try {
      return await this.status();
    } catch (error) {
      const code = errorCode(error);
      if (code !== 'input_session_expired' && code !== 'input_worker_unavailable') throw error;
    }
    await this.open();
    return this.status();
  }

  close(): void {
    this.closed = true;
    this.generation += 1;
    this.endpoint = null;
    for (const abort of this.inFlight) abort.abort();
    this.inFlight.clear();
  }

  private async send(action: BridgeAction): Promise<HostInputStatus> {
    const cleanUp = action.action === 'release';
    const endpoint = this.endpoint;
    if (this.closed || !endpoint || (!cleanUp && !this.eligible())) throw expired();
    const generation = this.generation;
    const current = () => !this.closed && generation === this.generation && (cleanUp || this.eligible());
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), BRIDGE_REQUEST_TIMEOUT_MS);
    this.inFlight.add(abort);
    try {
      let response: Response;
      let text: string;
      try {
        response = await this.request(endpoint.url, {
          method: 'POST',
          headers: { 'content-type': 'application/json', authorization: `Bearer ${endpoint.token}` },
          body: JSON.stringify(action),
          credentials: 'omit',
          cache: 'no-store',
          redirect: 'error',
          signal: abort.signal,
        });
        if (!current()) throw expired();
        text = await response.text();
      } catch (error) {
        if (!current()) throw expired();
        if (error instanceof HostInputError) throw error;
        // Unreachable, refused, redirected or timed out.
        throw unavailable();
      }
      if (!current()) throw expired();
      let answer: unknown;
      try {
        answer = JSON.parse(text);
      } catch {
        throw unavailable();
      }
      if (!response.ok) {
        const code = isObject(answer) ? answer.error : undefined;
        throw typeof code === 'string' && BRIDGE_ERROR_CODES.includes(code) ? new HostInputError(code) : unavailable();
      }
      const status = readHostInputStatus(answer);
      if (!status) throw unavailable();
      return status;
    } finally {
      clearTimeout(timer);
      this.inFlight.delete(abort);
    }
  }
}
