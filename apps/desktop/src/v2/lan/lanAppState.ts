// The rules of the LAN application that hold no view: which native snapshot is taken,
// which error it shows, the lease deadline it sets, the remote-address prefix that
// follows the bind address, and the text key of an error code.
import { ownAttempt } from './lanSessions';
import { LAN_FAILURE_CODES, type LanSnapshot } from './localLan';

export const IDLE_LAN_SNAPSHOT: LanSnapshot = Object.freeze({
  role: null,
  phase: 'idle',
  login: null,
  session: null,
  connectionId: null,
  share: null,
  peers: [],
  permissions: { input: false, text: false, image: false, file: false },
  leaseMs: 0,
  peerName: null,
  error: null,
}) as LanSnapshot;

export const PREPARING_LEASE_MS = 120000;
export const ACTIVE_LEASE_MS = 8000;
export const DEFAULT_SHARE_PORT = '43897';
/** The error shown when no code names the failure. */
export const GENERIC_LAN_ERROR = 'lan_failed';

/** Monotonic deadline a snapshot sets: now + min(max(leaseMs, 0), 120 s while preparing, else 8 s). */
export function lanLeaseDeadline(snapshot: Pick<LanSnapshot, 'leaseMs' | 'phase'>, now: number): number {
  const lease = Number.isFinite(snapshot.leaseMs) ? Math.max(snapshot.leaseMs, 0) : 0;
  return now + Math.min(lease, snapshot.phase === 'preparing' ? PREPARING_LEASE_MS : ACTIVE_LEASE_MS);
}

const PEER_ERRORS = new Set([
  'peer_verification_timeout',
  'peer_limit_exceeded',
  'peer_transport_failed',
  'peer_record_invalid',
  'peer_authentication_failed',
  'peer_session_unavailable',
  'peer_verification_rejected',
  'peer_encryption_required',
]);

const ERROR_KEYS: Record<string, string> = {
  peer_verification_required: 'identity.errors.peer_encryption_required',
  self_connection: 'identity.errors.self_connection',
  host_busy: 'identity.errors.host_busy',
  linux_desktop_unavailable: 'identity.linuxHostUnavailable',
  lan_request_listener_failed: 'identity.lanRequestListenerFailed',
  connection_cycle: 'identity.lanCycleBlocked',
  lan_machine_host_enabled: 'identity.lanMachineBlocked',
  lan_authentication_failed: 'identity.lanAuthenticationFailed',
  lan_connection_rejected: 'identity.lanRejected',
  lease_expired: 'identity.lanExpired',
  lan_session_expired: 'identity.lanExpired',
  session_revoked: 'identity.lanConnectionLost',
  lan_connection_closed: 'identity.lanConnectionLost',
  lan_connection_lost: 'identity.lanConnectionLost',
  capture_failed: 'identity.lanCaptureFailed',
  lan_connection_timeout: 'identity.lanConnectionTimeout',
  lan_message_invalid: 'identity.lanProtocolFailed',
  lan_session_invalid: 'identity.lanIdentityFailed',
  permission_denied: 'identity.lanIdentityFailed',
};

/**
 * The text key of an error code. `hostSharingCodes` are the host-sharing permission's
 * own codes, shown through "identity.errors.<code>".
 */
export function lanErrorKey(code: string | null, hostSharingCodes: ReadonlySet<string> = new Set()): string {
  if (code === null) return 'identity.lanFailed';
  if (hostSharingCodes.has(code) || PEER_ERRORS.has(code)) return `identity.errors.${code}`;
  return ERROR_KEYS[code] ?? 'identity.lanFailed';
}

const DISPLAYABLE = new Set([
  ...LAN_FAILURE_CODES,
  'connection_cycle',
  'self_connection',
  'linux_desktop_unavailable',
  'host_busy',
  'lan_machine_host_enabled',
  'lan_authentication_failed',
  'lan_connection_rejected',
  'lease_expired',
  'lan_session_expired',
  'session_revoked',
  'lan_connection_closed',
  'lan_connection_lost',
  'capture_failed',
  'lan_connection_timeout',
  'lan_message_invalid',
  'lan_session_invalid',
  'permission_denied',
  'lan_pairing_failed',
  'lan_native_unavailable',
  'lan_queue_full',
  'lan_busy',
  'lan_permission_denied',
  'lan_record_too_large',
  'lan_counter_exhausted',
  'lan_share_expired',
  'lan_connection_failed',
]);

/** The code shown as a diagnostic line under the error, or null. */
export function lanDiagnosticCode(code: string | null): string | null {
  return code !== null && code !== 'connection_cycle' && DISPLAYABLE.has(code) ? code : null;
}

/** "192.168.1." for "192.168.1.20"; empty for anything that is not a dotted quad. */
export function addressPrefix(address: string): string {
  const parts = address.split('.');
  return parts.length === 4 ? `${parts.slice(0, 3).join('.')}.` : '';
}

/** The remote address field after the bind address changed: an untouched field follows. */
export function remoteAfterBindChange(previousBind: string, nextBind: string, remote: string): string {
  return remote === '' || remote === addressPrefix(previousBind) ? addressPrefix(nextBind) : remote;
}

// ---------------------------------------------------------------------------------
// Applying snapshots.

export interface LanViewState {
  snapshot: LanSnapshot;
  revision: number;
  leaseDeadline: number;
  /** The shown error code, or null. */
  error: string | null;
  /** Identities of the attempts in progress, each with its last error. */
  attempts: Map<string, string | null>;
  /** Terminations already reported (identity + error), so a repeat never brings one back. */
  reported: Set<string>;
}

export function initialLanViewState(): LanViewState {
  return { snapshot: IDLE_LAN_SNAPSHOT, revision: -1, leaseDeadline: 0, error: null, attempts: new Map(), reported: new Set() };
}

function identity(s: LanSnapshot): string | null {
  return s.connectionId ?? s.operationId ?? s.session?.id ?? null;
}

function inProgress(s: LanSnapshot): boolean {
  return (s.phase === 'pending' || s.phase === 'preparing' || s.phase === 'active') && !s.error;
}

/**
 * The state after one native snapshot, or the same state when the snapshot is ignored
 * (a session not of mode "lan", a lower revision).
 */
export function applyLanSnapshot(state: LanViewState, snapshot: LanSnapshot, now: number): LanViewState {
  if (snapshot.session && snapshot.session.mode !== 'lan') return state;
  const revision = typeof snapshot.revision === 'number' ? snapshot.revision : state.revision;
  if (revision < state.revision) return state;
  const all = [snapshot, ...(snapshot.peers ?? [])];
  const attempts = new Map<string, string | null>();
  for (const s of all) {
    const id = identity(s);
    if (id !== null && inProgress(s)) attempts.set(id, null);
  }
  let error = state.error;
  const fresh = [...attempts.keys()].some((id) => !state.attempts.has(id));
  const reported = new Set(state.reported);
  if (fresh) {
    error = null;
  } else {
    const ended = [...state.attempts.keys()].some((id) => !attempts.has(id));
    const before = state.snapshot;
    const changed = ended || snapshot.error !== before.error || identity(snapshot) !== identity(before);
    for (const s of all) {
      if (!s.error || (s === snapshot && !changed)) continue;
      const id = identity(s) ?? '';
      const mark = `${id}\n${s.error}`;
      // Shown once per attempt and error: a repeat of a past termination, or of one the
      // user dismissed, never comes back.
      if (reported.has(mark)) continue;
      reported.add(mark);
      if (s.error !== 'lan_user_closed') error = s.error;
    }
  }
  // The lease is the own attempt's, which the native side may list among the peers.
  return { snapshot, revision, leaseDeadline: lanLeaseDeadline(ownAttempt(snapshot), now), error, attempts, reported };
}

/** A snapshot a "/lan" poll relayed: the own connection keeps this share, peers and revision; a listed peer is replaced. */
export function applyBridgeSnapshot(state: LanViewState, polled: LanSnapshot, now: number): LanViewState {
  const current = state.snapshot;
  if (polled.connectionId !== null && polled.connectionId === current.connectionId) {
    const merged = { ...polled, share: current.share, peers: current.peers, revision: current.revision };
    return { ...state, snapshot: merged, leaseDeadline: lanLeaseDeadline(merged, now) };
  }
  const peers = current.peers ?? [];
  const at = peers.findIndex((p) => p.connectionId !== null && p.connectionId === polled.connectionId);
  if (at < 0 || (polled.revision ?? 0) < (peers[at]!.revision ?? 0)) return state;
  const next = [...peers];
  next[at] = polled;
  return { ...state, snapshot: { ...current, peers: next } };
}

export function dismissLanError(state: LanViewState): LanViewState {
  return { ...state, error: null };
}
