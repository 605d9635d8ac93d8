// Ending a session at the control server, and the prompts that come before a user's end
// request. Locally a session ends at once; remotely the server must learn of it, and
// `SessionEndSynchronizer` makes that report reliable within a bounded time without ever
// claiming an end the server did not confirm: only the end request's own answer or a
// status of "ended" confirms.
import { ApiError, type Session } from '../online/client';
import { inShell, shell, ShellError } from '../../lib/shell';

export type SessionEndResult = { confirmed: true; reason?: string } | { confirmed: false; code: string };

/** What the synchroniser needs of the control-server client. */
export interface SessionEndClient {
  request<T = unknown>(path: string, method?: 'GET' | 'POST', body?: unknown, timeoutMs?: number): Promise<T>;
}

export interface SessionEndOptions {
  /** Monotonic milliseconds. */
  now?: () => number;
  sleep?: (ms: number) => Promise<void>;
  budgetMs?: number;
  retryDelaysMs?: readonly number[];
}

export const SESSION_END_BUDGET_MS = 20000;
export const SESSION_END_RETRY_DELAYS_MS: readonly number[] = [500, 1500];
export const END_REQUEST_LIMIT_MS = 4000;
export const STATUS_REQUEST_LIMIT_MS = 2000;
export const MAX_CONFIRMED_ENDS = 64;
export const CONFIRMATION_CHANNEL = 'velto.desktop.connection.confirmation';
export const CONFIRMATION_TIMEOUT_MS = 60000;

const RETRYABLE = new Set(['rate_limited', 'server_unavailable', 'server_error']);
const AUTHORITY_DENIED = new Set(['permission_denied', 'authentication_failed', 'session_revoked', 'session_replaced', 'host_login_replaced']);

export function retryableSessionEnd(code: string): boolean {
  return RETRYABLE.has(code);
}

export function sessionEndAuthorityDenied(code: string): boolean {
  return AUTHORITY_DENIED.has(code);
}

// A server's error code as it stands; anything else (an abort, a network fault) is the
// server being out of reach.
function codeOf(error: unknown): string {
  return error instanceof ApiError ? error.code : 'server_unavailable';
}

function reasonOf(answer: unknown): string | undefined {
  if (typeof answer !== 'object' || answer === null) return undefined;
  const reason = (answer as Record<string, unknown>).reason;
  return typeof reason === 'string' && reason !== '' ? reason : undefined;
}

function confirmed(reason: string | undefined): SessionEndResult {
  return reason === undefined ? { confirmed: true } : { confirmed: true, reason };
}

const defaultSleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export class SessionEndSynchronizer {
  private readonly pending = new Map<string, Promise<SessionEndResult>>();
  private readonly failed = new Set<string>();
  /** Confirmed ids with their reasons, oldest first. */
  private readonly confirmedIds = new Map<string, string | undefined>();
  private readonly now: () => number;
  private readonly sleep: (ms: number) => Promise<void>;
  private readonly budgetMs: number;
  private readonly delays: readonly number[];

  constructor(
    private readonly client: SessionEndClient,
    options: SessionEndOptions = {},
  ) {
    this.now = options.now ?? (() => performance.now());
    this.sleep = options.sleep ?? defaultSleep;
    this.budgetMs = options.budgetMs ?? SESSION_END_BUDGET_MS;
    this.delays = options.retryDelaysMs ?? SESSION_END_RETRY_DELAYS_MS;
  }

  /** Tells the server that the session ended; one shared operation per id. */
  end(id: string): Promise<SessionEndResult> {
    const running = this.pending.get(id);
    if (running) return running;
    if (this.confirmedIds.has(id)) return Promise.resolve(confirmed(this.confirmedIds.get(id)));
    this.failed.delete(id);
    const run = this.synchronise(id)
      .catch((): SessionEndResult => ({ confirmed: false, code: 'server_unavailable' }))
      .then((result) => {
        this.pending.delete(id);
        if (result.confirmed) {
          this.confirmedIds.set(id, result.reason);
          while (this.confirmedIds.size > MAX_CONFIRMED_ENDS) this.confirmedIds.delete(this.confirmedIds.keys().next().value!);
        } else {
          this.failed.add(id);
        }
        return result;
      });
    this.pending.set(id, run);
    return run;
  }

  /** Ids whose end is still running or last failed. */
  outstandingIds(): string[] {
    return [...new Set([...this.pending.keys(), ...this.failed])];
  }

  private async synchronise(id: string): Promise<SessionEndResult> {
    const deadline = this.now() + this.budgetMs;
    const path = `/v2/sessions/${encodeURIComponent(id)}`;
    let code = 'server_unavailable';
    for (let attempt = 0; attempt <= this.delays.length; attempt++) {
      let remaining = deadline - this.now();
      if (remaining <= 0) break;
      try {
        const answer = await this.client.request(`${path}/end`, 'POST', {}, Math.min(END_REQUEST_LIMIT_MS, remaining));
        return confirmed(reasonOf(answer));
      } catch (error) {
        code = codeOf(error);
        // A refusal of authority is never overridden by asking again.
        if (!retryableSessionEnd(code)) return { confirmed: false, code };
      }
      // The end may have reached the server even though its answer was lost.
      remaining = deadline - this.now();
      if (remaining > 0) {
        try {
          const status = await this.client.request<unknown>(`${path}/status`, 'GET', undefined, Math.min(STATUS_REQUEST_LIMIT_MS, remaining));
          if (typeof status === 'object' && status !== null && (status as Record<string, unknown>).state === 'ended') {
            return confirmed(reasonOf(status));
          }
        } catch (error) {
          const statusCode = codeOf(error);
          if (!retryableSessionEnd(statusCode)) return { confirmed: false, code: statusCode };
        }
      }
      const delay = this.delays[attempt];
      if (delay === undefined || deadline - this.now() <= delay) break;
      try {
        await this.sleep(delay);
      } catch {
        return { confirmed: false, code };
      }
    }
    return { confirmed: false, code };
  }
}

/**
 * Ends every active id and every outstanding one, each once; true only when the server
 * confirmed all of them.
 */
export async function confirmSessionEnds(
  synchronizer: SessionEndSynchronizer,
  activeIds: readonly string[],
  end: (id: string) => Promise<SessionEndResult> = (id) => synchronizer.end(id),
): Promise<boolean> {
  const ids = [...new Set([...activeIds, ...synchronizer.outstandingIds()])];
  const results = await Promise.all(ids.map((id) => end(id).catch((): SessionEndResult => ({ confirmed: false, code: 'server_unavailable' }))));
  return results.every((r) => r.confirmed);
}

// ---- Confirmations ------------------------------------------------------------------

export type Translator = (key: string) => string;

export interface ConfirmDoors {
  /** The page's own confirmation box; none answers false. */
  confirm?: ((message: string) => boolean) | null;
  inShell?: boolean;
}

let promptOpen = false;

/**
 * Asks the user to confirm an action; at most one prompt at a time (a second call
 * meanwhile answers false). The shell's native prompt is tried first; where the
 * platform has none ("confirmation_unsupported"), the page's own box is shown.
 */
export async function confirmUserAction(title: string, message: string, doors: ConfirmDoors = {}): Promise<boolean> {
  if (promptOpen) return false;
  promptOpen = true;
  try {
    const withShell = doors.inShell ?? inShell();
    if (withShell) {
      try {
        return (await shell().invoke<unknown>('confirm_user_action', { title, message })) === true;
      } catch (error) {
        if (!(error instanceof ShellError) || error.code !== 'confirmation_unsupported') return false;
      }
    }
    const box = doors.confirm === undefined ? (typeof window !== 'undefined' && typeof window.confirm === 'function' ? window.confirm.bind(window) : null) : doors.confirm;
    if (!box) return false;
    try {
      return box(message) === true;
    } catch {
      return false;
    }
  } finally {
    promptOpen = false;
  }
}

export interface ConfirmationRequest {
  type: 'request';
  id: string;
  peer: string;
}
export interface ConfirmationResult {
  type: 'result';
  id: string;
  confirmed: boolean;
}

function randomId(): string {
  return globalThis.crypto.randomUUID();
}

/**
 * Asks the main window's end-confirmation dialog, over the confirmation channel, whether
 * the connection to `peerName` may end; false after 60 s or without broadcast channels.
 */
export function confirmConnectionEnd(t: Translator, peerName: string): Promise<boolean> {
  if (typeof BroadcastChannel !== 'function') return Promise.resolve(false);
  let channel: BroadcastChannel;
  try {
    channel = new BroadcastChannel(CONFIRMATION_CHANNEL);
  } catch {
    return Promise.resolve(false);
  }
  const id = randomId();
  const peer = peerName.trim() ? peerName : t('identity.unknownPeer');
  return new Promise<boolean>((resolve) => {
    let done = false;
    const finish = (answer: boolean) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      channel.onmessage = null;
      channel.close();
      resolve(answer);
    };
    const timer = setTimeout(() => finish(false), CONFIRMATION_TIMEOUT_MS);
    channel.onmessage = (event: MessageEvent) => {
      const data = event.data as Partial<ConfirmationResult> | null;
      if (data && data.type === 'result' && data.id === id && typeof data.confirmed === 'boolean') finish(data.confirmed);
    };
    try {
      channel.postMessage({ type: 'request', id, peer } satisfies ConfirmationRequest);
    } catch {
      finish(false);
    }
  });
}

// ---- Service sessions and notices ---------------------------------------------------

/** Ends a session of the service interface through the service's own channel. */
export async function endServiceSession(id: string): Promise<void> {
  const answer = await shell().invoke<unknown>('service_chat_request', { request: { action: 'end', session_id: id } });
  if (typeof answer !== 'object' || answer === null || (answer as Record<string, unknown>).accepted !== true) {
    throw new ShellError('service_session_end_failed');
  }
}

/** An end notice of an older session shows only while no other session is live. */
export function sessionEndNoticeAllowed(id: string, sessions: readonly Pick<Session, 'id' | 'state'>[]): boolean {
  return !sessions.some((s) => s.id !== id && (s.state === 'active' || s.state === 'pending'));
}

/** The peer's stable key: its device id, else its login id; none without a self id or role. */
export function sessionEndPeerKey(
  session: Pick<Session, 'hostLoginId' | 'controllerLoginId' | 'hostDevice' | 'controllerDevice'>,
  selfId: string | null | undefined,
): string | null {
  if (!selfId) return null;
  if (session.hostLoginId === selfId) return session.controllerDevice?.id || session.controllerLoginId || null;
  if (session.controllerLoginId === selfId) return session.hostDevice?.id || session.hostLoginId || null;
  return null;
}
