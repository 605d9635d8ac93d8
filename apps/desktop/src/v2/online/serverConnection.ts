// Choosing a control server before anyone has signed in: the attempt schedule over the
// two built-in servers, the health probe of one server, the classification of a failed
// probe and the queue in front of the native network probe.
//
// Nothing here holds state between calls except the native probe queue; the state
// holder (useServerConnection) keeps the lights and runs the schedule.
import { ApiError } from './client';
import { VELTO_SERVERS } from './servers';

export const SERVER_ATTEMPTS = 3;
export const SERVER_ROUNDS = 3;
/** Minimum time between the starts of two attempts. */
export const SERVER_RETRY_MS = 15000;
export const HEALTH_TIMEOUT_MS = 8000;
export const HEALTH_MAX_BYTES = 2048;
export const HEALTH_PROTOCOL_VERSION = 2;
/** How long this side waits for the native probe's answer. */
export const NATIVE_PROBE_TIMEOUT_MS = 4500;
export const MONITOR_INTERVAL_MS = 30000;
/** `serverIndex` of the service's public web site in the native probe's table. */
export const WEB_SITE_INDEX = 2;

export type ServerLight = 'checking' | 'online' | 'offline';
export type NetworkDiagnosis = 'reachable' | 'dns' | 'connect' | 'tls' | 'timeout' | 'http' | 'unknown';
export type ServerDiagnosis = NetworkDiagnosis | 'protocol';
export type ProbeFailure = 'network' | 'timeout' | 'http' | 'protocol';
export type InternetState = 'unknown' | 'offline' | 'available';

export interface ServerAttempt {
  server: string;
  /** 0-based position in `VELTO_SERVERS`. */
  serverIndex: number;
  /** 1..SERVER_ROUNDS */
  round: number;
  /** 1..SERVER_ATTEMPTS */
  attempt: number;
}

export type ServerProgress =
  | (ServerAttempt & { phase: 'trying' })
  | (ServerAttempt & { phase: 'waiting'; /** Wall-clock time of the next start. */ nextAt: number });

export interface ServerAvailability {
  server: string;
  light: ServerLight;
  diagnosis: ServerDiagnosis;
  /** A probe of this server is running. */
  checking: boolean;
}

export class ServerProbeError extends Error {
  constructor(readonly reason: ProbeFailure) {
    super(reason);
    this.name = 'ServerProbeError';
  }
}

export class ServerAttemptsExhausted extends Error {
  constructor() {
    super('servers_unavailable');
    this.name = 'ServerAttemptsExhausted';
  }
}

/** The error every abandoned attempt, wait or probe ends with. */
export function cancellationError(): Error {
  const error = new Error('Connection attempt cancelled');
  error.name = 'AbortError';
  return error;
}

export function connectionCancelled(error: unknown): boolean {
  return typeof error === 'object' && error !== null && (error as { name?: unknown }).name === 'AbortError';
}

/** Wall-clock milliseconds; read through the global so that a test's fake clock applies. */
export type Clock = () => number;
const wallClock: Clock = () => Date.now();

/** Resolves after `ms`; an abort ends the wait with the cancellation error. */
export function abortableWait(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal.aborted) {
      reject(cancellationError());
      return;
    }
    const onAbort = () => {
      clearTimeout(timer);
      reject(cancellationError());
    };
    const timer = setTimeout(() => {
      signal.removeEventListener('abort', onAbort);
      resolve();
    }, Math.max(0, ms));
    signal.addEventListener('abort', onAbort, { once: true });
  });
}

export interface ServerAttemptsOptions<T> {
  signal: AbortSignal;
  attempt(server: string, signal: AbortSignal): Promise<T>;
  allowed(): boolean;
  progress(value: ServerProgress): void;
  failed?(server: string, error: unknown): void;
  /** False ends the schedule with that error; every error continues it when absent. */
  retryable?(error: unknown): boolean;
  now?: Clock;
}

/**
 * Tries the servers in list order, each SERVER_ATTEMPTS times, for SERVER_ROUNDS rounds,
 * with at least SERVER_RETRY_MS between two starts; an attempt never overlaps the next.
 */
export async function runServerAttempts<T>(options: ServerAttemptsOptions<T>): Promise<{ server: string; value: T }> {
  const { signal, attempt, allowed, progress, failed, retryable } = options;
  const now = options.now ?? wallClock;
  const stopIfCancelled = () => {
    if (signal.aborted || !allowed()) throw cancellationError();
  };
  const total = SERVER_ROUNDS * VELTO_SERVERS.length * SERVER_ATTEMPTS;
  let made = 0;
  for (let round = 1; round <= SERVER_ROUNDS; round++) {
    for (let serverIndex = 0; serverIndex < VELTO_SERVERS.length; serverIndex++) {
      const server = VELTO_SERVERS[serverIndex]!;
      for (let n = 1; n <= SERVER_ATTEMPTS; n++) {
        stopIfCancelled();
        const at: ServerAttempt = { server, serverIndex, round, attempt: n };
        progress({ ...at, phase: 'trying' });
        const startedAt = now();
        made++;
        let value: T;
        try {
          value = await attempt(server, signal);
        } catch (error) {
          stopIfCancelled();
          if (connectionCancelled(error)) throw error;
          if (retryable && !retryable(error)) throw error;
          failed?.(server, error);
          if (made < total) {
            const nextAt = Math.max(now(), startedAt + SERVER_RETRY_MS);
            progress({ ...at, phase: 'waiting', nextAt });
            await abortableWait(nextAt - now(), signal);
          }
          continue;
        }
        stopIfCancelled();
        return { server, value };
      }
    }
  }
  throw new ServerAttemptsExhausted();
}

// ---------------------------------------------------------------------------------
// Health probe.

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

const DIGITS = /^[0-9]+$/;

/**
 * Reads a health answer's body: at most HEALTH_MAX_BYTES, strict UTF-8, a JSON object
 * with `status` "ok" and the protocol version this client speaks. Anything else fails
 * with "protocol"; the body is cancelled whenever it is not read to its end.
 */
export async function readHealthAnswer(contentLength: string | null, body: ReadableStream<Uint8Array> | null): Promise<void> {
  if (contentLength !== null && (!DIGITS.test(contentLength) || Number(contentLength) > HEALTH_MAX_BYTES)) {
    void body?.cancel().catch(() => undefined);
    throw new ServerProbeError('protocol');
  }
  if (!body) throw new ServerProbeError('protocol');
  const reader = body.getReader();
  const bytes = new Uint8Array(HEALTH_MAX_BYTES);
  let length = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    if (length + value.byteLength > HEALTH_MAX_BYTES) {
      void reader.cancel().catch(() => undefined);
      throw new ServerProbeError('protocol');
    }
    bytes.set(value, length);
    length += value.byteLength;
  }
  let answer: unknown;
  try {
    answer = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes.subarray(0, length)));
  } catch {
    throw new ServerProbeError('protocol');
  }
  if (!isObject(answer) || answer.status !== 'ok' || answer.protocolVersion !== HEALTH_PROTOCOL_VERSION) {
    throw new ServerProbeError('protocol');
  }
}

/**
 * Resolves when `server`'s health endpoint answers as a server of this protocol;
 * rejects with a `ServerProbeError`, or the cancellation error when `signal` aborts.
 * A login page, a redirect or an oversized answer never counts as healthy.
 */
export async function probeServer(server: string, signal?: AbortSignal, doFetch: typeof fetch = (i, o) => globalThis.fetch(i, o)): Promise<void> {
  if (!VELTO_SERVERS.includes(server)) throw new ServerProbeError('protocol');
  if (signal?.aborted) throw cancellationError();
  const abort = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    abort.abort();
  }, HEALTH_TIMEOUT_MS);
  const onAbort = () => abort.abort();
  signal?.addEventListener('abort', onAbort, { once: true });
  try {
    const response = await doFetch(`${server}/health`, {
      method: 'GET',
      credentials: 'omit',
      cache: 'no-store',
      redirect: 'error',
      signal: abort.signal,
    });
    if (!response.ok) {
      void response.body?.cancel().catch(() => undefined);
      throw new ServerProbeError('http');
    }
    await readHealthAnswer(response.headers.get('content-length'), response.body);
  } catch (error) {
    if (signal?.aborted) throw cancellationError();
    if (timedOut) throw new ServerProbeError('timeout');
    if (error instanceof ServerProbeError) throw error;
    throw new ServerProbeError('network');
  } finally {
    clearTimeout(timer);
    signal?.removeEventListener('abort', onAbort);
  }
}

/** The diagnosis a failed web probe gives before any native evidence. */
export function probeDiagnosis(error: unknown): ServerDiagnosis {
  if (error instanceof ServerProbeError) {
    if (error.reason === 'protocol' || error.reason === 'http') return error.reason;
    if (error.reason === 'timeout') return 'timeout';
  }
  return 'unknown';
}

/** Whether the native probe may add evidence to this diagnosis. */
export function nativeEvidenceWanted(diagnosis: ServerDiagnosis): boolean {
  return diagnosis !== 'protocol' && diagnosis !== 'http';
}

/** Sign-in failures after which the schedule goes on to the next attempt. */
const RETRYABLE_CODES = new Set(['server_unavailable', 'server_error', 'rate_limited']);

export function retryableServerError(error: unknown): boolean {
  return error instanceof ServerProbeError || (error instanceof ApiError && RETRYABLE_CODES.has(error.code));
}

export interface ServerScope {
  sessions: number;
  connections: number;
  ending: number;
  busy: boolean;
  closing: boolean;
  machine: boolean;
}

/** The application may sign in on, or move to, another server only while nothing depends on the current one. */
export function serverSwitchAllowed({ sessions, connections, ending, busy, closing, machine }: ServerScope): boolean {
  return sessions === 0 && connections === 0 && ending === 0 && !busy && !closing && !machine;
}

export function aggregateServerLight(servers: readonly Pick<ServerAvailability, 'light' | 'checking'>[], progress: ServerProgress | null): ServerLight {
  if (servers.some((s) => s.light === 'online')) return 'online';
  if (progress !== null || servers.some((s) => s.light === 'checking' || s.checking)) return 'checking';
  return 'offline';
}

/** The host name shown for a server ("host:port" where the origin names a port). */
export function serverHost(server: string): string {
  try {
    return new URL(server).host;
  } catch {
    return server;
  }
}

// ---------------------------------------------------------------------------------
// Native network probe.

export type NativeInvoke = (command: string, args: Record<string, unknown>) => Promise<unknown>;

const NATIVE_DIAGNOSES = new Set<NetworkDiagnosis>(['reachable', 'dns', 'connect', 'tls', 'timeout', 'http', 'unknown']);
/** The native answers that replace the web probe's diagnosis. */
const EVIDENCE = new Set<NetworkDiagnosis>(['dns', 'connect', 'tls', 'timeout', 'http']);

function nativeDiagnosis(answer: unknown): NetworkDiagnosis | null {
  if (!isObject(answer) || typeof answer.status !== 'string') return null;
  return NATIVE_DIAGNOSES.has(answer.status as NetworkDiagnosis) ? (answer.status as NetworkDiagnosis) : null;
}

/** Whether a native answer is evidence that changes a server's diagnosis. */
export function isNativeEvidence(diagnosis: NetworkDiagnosis | null): diagnosis is Exclude<NetworkDiagnosis, 'reachable' | 'unknown'> {
  return diagnosis !== null && EVIDENCE.has(diagnosis);
}

/**
 * The native probe runs one at a time in the whole process and answers
 * "network_probe_pending" to a second caller, while the status monitor probes both
 * servers at once: requests therefore wait here in one queue, and each is sent only
 * once the previous native call has settled. Each is awaited for at most
 * NATIVE_PROBE_TIMEOUT_MS from the moment it is sent; a late answer is dropped.
 */
export class NativeProbeQueue {
  private tail: Promise<void> = Promise.resolve();

  constructor(private readonly invoke: NativeInvoke) {}

  /** The native diagnosis of `serverIndex`, or null for a failed, refused, late or cancelled probe. */
  ask(serverIndex: number, signal?: AbortSignal): Promise<NetworkDiagnosis | null> {
    return new Promise((resolve) => {
      const turn = this.tail.then(
        () =>
          new Promise<void>((next) => {
            if (signal?.aborted) {
              resolve(null);
              next();
              return;
            }
            const give = (value: NetworkDiagnosis | null) => {
              clearTimeout(timer);
              signal?.removeEventListener('abort', onAbort);
              resolve(value);
            };
            const onAbort = () => give(null);
            // "network_probe_timeout": this side stops waiting; the native call runs on.
            const timer = setTimeout(() => give(null), NATIVE_PROBE_TIMEOUT_MS);
            signal?.addEventListener('abort', onAbort, { once: true });
            let call: Promise<unknown>;
            try {
              call = this.invoke('probe_server_network', { serverIndex });
            } catch (error) {
              call = Promise.reject(error);
            }
            call.then(
              (answer) => give(nativeDiagnosis(answer)),
              () => give(null),
            ).finally(next);
          }),
      );
      this.tail = turn;
    });
  }
}
