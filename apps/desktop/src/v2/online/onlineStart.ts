// The rules of the server-connected application's start: the native facts it reads
// once, what a failed restore of the saved account turns into, which error a failed
// action shows, when the automatic guest sign-in may run and when the loading card
// stands in for the entry screens. Plain functions, so that the view stays a view.
import { ApiError } from './client';

export const DEVICE_NAME_MAX = 80;

export type MachineHostStatus = { installed: boolean; running: boolean; enabled: boolean; serviceName: string };

export interface NativeFacts {
  platform: string;
  hostOnly: boolean;
  /** The computer's own name; null when it could not be read. */
  computerName: string | null;
  /** Null when the status could not be read: hosting stays blocked until it is read again. */
  machineHost: MachineHostStatus | null;
  nativeHostAvailable: boolean;
}

export type Invoke = (command: string, args?: Record<string, unknown>) => Promise<unknown>;

function machineHost(value: unknown): MachineHostStatus | null {
  if (typeof value !== 'object' || value === null) return null;
  const v = value as Record<string, unknown>;
  if (typeof v.installed !== 'boolean' || typeof v.running !== 'boolean' || typeof v.enabled !== 'boolean') return null;
  return { installed: v.installed, running: v.running, enabled: v.enabled, serviceName: typeof v.serviceName === 'string' ? v.serviceName : '' };
}

// The facts never change while the program runs: one batch per shell.
const asked = new WeakMap<object, Promise<NativeFacts>>();

/** The facts of this shell, asked once however often the application mounts. */
export function nativeFactsOnce(owner: object, invoke: Invoke): Promise<NativeFacts> {
  let answer = asked.get(owner);
  if (!answer) {
    answer = readNativeFacts(invoke);
    asked.set(owner, answer);
  }
  return answer;
}

/**
 * The five facts, asked together. The platform and the helper flag decide everything
 * else, so their failure fails the batch; the other three fall back on their own.
 */
export async function readNativeFacts(invoke: Invoke): Promise<NativeFacts> {
  const [platform, helper, computer, machine, canHost] = await Promise.all([
    invoke('get_platform_info'),
    invoke('is_host_helper'),
    invoke('get_device_display_name').catch(() => null),
    invoke('machine_host_status').catch(() => null),
    invoke('native_host_available').catch(() => false),
  ]);
  if (typeof platform !== 'string' || typeof helper !== 'boolean') throw new ApiError('server_error');
  return {
    platform,
    hostOnly: helper,
    computerName: typeof computer === 'string' && computer.trim() !== '' ? computer : null,
    machineHost: machineHost(machine),
    nativeHostAvailable: canHost === true,
  };
}

/** Cuts to at most `max` characters, never through a surrogate pair. */
export function cutName(text: string, max = DEVICE_NAME_MAX): string {
  return Array.from(text).slice(0, max).join('');
}

export function nativeReady(platform: string): boolean {
  return platform === 'windows' || platform === 'linux';
}

export function hostReady(facts: Pick<NativeFacts, 'platform' | 'nativeHostAvailable'>): boolean {
  return facts.platform === 'windows' || facts.nativeHostAvailable;
}

export function codeOf(error: unknown): string | null {
  return error instanceof ApiError ? error.code : null;
}

/** Codes of a saved account the server no longer accepts: the record is cleared. */
const ACCOUNT_GONE = new Set(['authentication_failed', 'session_revoked', 'session_replaced']);

export type RestoreFailure =
  /** Clear the saved record, then show `code` on the "member" tab. */
  | { clear: true; code: string }
  /** Keep the record, mark the account unavailable and show `code`. */
  | { clear: false; code: string };

export function restoreFailure(error: unknown): RestoreFailure {
  const code = codeOf(error);
  if (code !== null && ACCOUNT_GONE.has(code)) return { clear: true, code };
  if (code === 'rate_limited') return { clear: false, code: 'account_restore_rate_limited' };
  if (code !== null && code !== 'account_persistence_failed') return { clear: false, code };
  return { clear: false, code: 'account_persistence_failed' };
}

/** Codes that belong to the e-mail form's own line and never to the application's. */
const FORM_CODES = new Set([
  'email_unavailable',
  'email_delivery_failed',
  'email_code_invalid',
  'account_already_registered',
  'account_not_registered',
  'account_persistence_failed',
  'account_logout_failed',
]);

/** The error a failed action shows. */
export function shownError(error: unknown): string {
  const code = codeOf(error);
  if (code === null || FORM_CODES.has(code)) return 'server_error';
  return code;
}

export interface StartState {
  nativeReady: boolean;
  hostOnly: boolean | null;
  accountChecked: boolean;
  accountUnavailable: boolean;
  loggedIn: boolean;
  manualEntryRequired: boolean;
  entryTab: EntryTab;
  busy: boolean;
  closing: boolean;
  automaticLoginSeen: boolean;
}

export type EntryTab = 'quick' | 'register' | 'member';

/** Whether the automatic guest sign-in may run now. */
export function automaticSignInEnabled(s: StartState): boolean {
  return (
    s.nativeReady &&
    s.hostOnly === false &&
    s.accountChecked &&
    !s.accountUnavailable &&
    !s.loggedIn &&
    !s.manualEntryRequired &&
    s.entryTab === 'quick' &&
    !s.busy &&
    !s.closing
  );
}

/**
 * Whether the loading card shows in place of the entry screens: while no login exists
 * and an automatic sign-in is still to come, so the choice form never flashes up.
 */
export function showsLoading(s: StartState): boolean {
  if (s.loggedIn) return false;
  if (!s.accountChecked || s.hostOnly === null) return true;
  return (
    s.nativeReady &&
    !s.hostOnly &&
    s.entryTab === 'quick' &&
    !s.accountUnavailable &&
    (!s.automaticLoginSeen || s.busy)
  );
}
