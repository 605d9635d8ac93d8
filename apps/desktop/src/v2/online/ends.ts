// How the signed-in desk speaks of ended sessions: the codes it shows in its own words,
// the reason an end keeps, the notices of ends the server has not confirmed, which
// replacement of a lost managed session is accepted, and the order in which a program
// close revokes a session's local effects. Plain functions; the desk's engine holds the
// state (onlineSessions.ts).
import { sessionRole, type Session, type SessionPeerBinding } from './client';
import { retryableSessionEnd, sessionEndAuthorityDenied, sessionEndPeerKey } from '../session/sessionEnd';

/** Codes the application shows with their own text; every other code shows as "server_error". */
export const APPLICATION_CODES: ReadonlySet<string> = new Set([
  'peer_record_invalid', 'peer_limit_exceeded', 'peer_transport_failed', 'peer_context_invalid', 'peer_session_unavailable',
  'service_update', 'relay_reconnect_timeout', 'relay_policy_closed', 'host_offline', 'connection_cycle', 'upgrade_required',
  'email_verification_required', 'verification_invalid', 'verification_rate_limited', 'security_unavailable',
  'mfa_already_enabled', 'mfa_not_enabled', 'mfa_required', 'mfa_setup_required', 'username_invalid', 'username_unavailable',
  'email_change_unavailable', 'organization_invite_exists', 'organization_already_joined', 'account_transition_pending',
  'identity_suspended', 'identity_activity_changed', 'session_replaced', 'account_email_changed',
  'organization_membership_changed', 'linux_sharing_cancelled', 'linux_sharing_failed', 'self_connection',
  'host_locked_timeout', 'authentication_failed', 'account_unavailable', 'permission_denied', 'host_login_replaced',
  'session_revoked', 'identity_disabled', 'permission_required', 'desktop_unavailable', 'rate_limited',
  'account_restore_rate_limited', 'share_expired_or_used', 'host_busy', 'lease_expired', 'server_error',
  'server_unavailable', 'malformed_message', 'invalid_server', 'device_storage_failed', 'capture_failed', 'input_failed',
  'too_many_connections', 'ended_by_host', 'ended_by_controller', 'window_close_failed', 'input_helper_cancelled',
  'input_helper_unavailable', 'window_minimize_failed', 'window_indicator_failed', 'host_persistence_failed',
  'connection_rejected', 'connection_cancelled', 'connection_cooldown', 'host_server_changed', 'machine_enrollment_failed',
  'machine_key_unavailable', 'machine_storage_protection_required', 'machine_network_unavailable', 'machine_origin_invalid',
  'machine_authentication_failed', 'machine_enrollment_protocol_invalid', 'machine_service_install_failed',
  'machine_service_start_failed', 'machine_service_stop_failed', 'machine_disable_failed', 'machine_status_failed',
  'machine_admin_required', 'machine_installed_application_required', 'machine_subaccount_required',
  'machine_existing_service_conflict', 'machine_enrollment_timeout', 'machine_secure_attention_policy_blocked',
  'session_end_unconfirmed',
]);

/** Errors cleared when a new session starts. */
export const SESSION_NOTICE_CODES: ReadonlySet<string> = new Set([
  'service_update', 'password_changed', 'connection_cycle', 'host_locked_timeout', 'ended_by_host', 'ended_by_controller',
  'connection_rejected', 'connection_cancelled', 'session_closed', 'session_revoked', 'lease_expired',
  'relay_reconnect_timeout', 'relay_policy_closed', 'peer_record_invalid', 'peer_limit_exceeded', 'peer_transport_failed',
  'peer_context_invalid', 'peer_session_unavailable',
]);

/** The recovery budget of a lost managed session. */
export const RECOVERY_BUDGET_MS = 30000;

/** Transport ends after which a managed session to a machine host may be replaced. */
export const RECOVERABLE_STOPS: ReadonlySet<string> = new Set(['lease_expired', 'relay_reconnect_timeout']);

/** Session windows of a session that a program close destroys, by label prefix. */
export const SESSION_WINDOW_PREFIXES = ['remote-', 'indicator-', 'transfer-', 'controls-'] as const;

/** The code a line shows: its own text when the application knows it, else "server_error". */
export function shownCode(code: string): string {
  return APPLICATION_CODES.has(code) || code === 'session_closed' || code === 'local_stop' ? code : 'server_error';
}

/** The reason an end from this device keeps: none given is the user's own stop. */
export function endingReason(given?: string): string {
  if (given === undefined) return 'local_stop';
  return APPLICATION_CODES.has(given) ? given : 'session_revoked';
}

/**
 * The reason after the server confirmed an end. The server's reason wins when the
 * application knows it, except the mere echo of this device's own role over a reason
 * this device gave itself ("lease_expired" stays "lease_expired" on a host whose end
 * the server files as "ended_by_host").
 */
export function confirmedReason(local: string, server: string | undefined, role: 'host' | 'controller' | null): string {
  if (server === undefined || !APPLICATION_CODES.has(server)) return local;
  const echo = (role === 'host' && server === 'ended_by_host') || (role === 'controller' && server === 'ended_by_controller');
  return echo && local !== 'local_stop' ? local : server;
}

/** A session end this device asked for, as its notice shows it. */
export interface EndState {
  sessionId: string;
  loginId: string;
  peerName: string;
  /** The peer's device id, else its login id. */
  peerKey: string | null;
  pending: boolean;
  reason: string;
  /** The code of a failed confirmation. */
  failure: string | null;
  dismissed: boolean;
  /** Monotonic time the end began, to tell newer sessions from older ones. */
  at: number;
}

/**
 * The end notices to show: this login's, not dismissed, and, once no longer pending,
 * only while no newer active session with the same peer runs.
 */
export function visibleEndStates(states: readonly EndState[], sessions: readonly Session[], loginId: string): EndState[] {
  return states.filter((s) => {
    if (s.loginId !== loginId || s.dismissed) return false;
    if (s.pending || s.peerKey === null) return true;
    return !sessions.some((other) => other.id !== s.sessionId && other.state === 'active' && sessionEndPeerKey(other, loginId) === s.peerKey);
  });
}

/** The status key of an end notice. */
export function endStateStatusKey(state: EndState): string {
  if (state.pending) return 'identity.sessionEndPending';
  return state.failure !== null && sessionEndAuthorityDenied(state.failure)
    ? 'identity.errors.session_end_authority_denied'
    : 'identity.errors.session_end_unconfirmed';
}

/** Whether a failed end notice offers to try again. */
export function endStateRetryable(state: EndState): boolean {
  return !state.pending && state.failure !== null && retryableSessionEnd(state.failure);
}

/** The failure's own line below a failed notice: none when it denies authority. */
export function endStateFailureCode(state: EndState): string | null {
  if (state.pending || state.failure === null || sessionEndAuthorityDenied(state.failure)) return null;
  return shownCode(state.failure);
}

const BINDING_FIELDS = ['identityId', 'identityEpoch', 'hostDeviceId', 'controllerDeviceId', 'hostPublicKey', 'controllerPublicKey'] as const;

/** Whether `replacement` may take the place of the lost managed session `lost`. */
export function replacementAccepted(lost: Session, replacement: Session | null | undefined): boolean {
  if (!replacement || typeof replacement !== 'object') return false;
  if (replacement.recoveredFrom !== lost.id || replacement.id === lost.id) return false;
  if (replacement.hostLoginId !== lost.hostLoginId || replacement.controllerLoginId !== lost.controllerLoginId) return false;
  const a: SessionPeerBinding | undefined = lost.peerBinding;
  const b: SessionPeerBinding | undefined = replacement.peerBinding;
  if (!a || !b) return false;
  return BINDING_FIELDS.every((field) => a[field] === b[field]);
}

/** Whether `session` is one a recovery may replace, apart from the engine's own state. */
export function recoverable(session: Session, loginId: string, identityId: string | undefined): boolean {
  return (
    identityId !== undefined &&
    session.state === 'active' &&
    session.mode === 'managed' &&
    session.hostAccessMode === 'machine' &&
    session.peerBinding?.identityId === identityId &&
    sessionRole(session, loginId) === 'controller'
  );
}

export interface NativeCall {
  command: string;
  args: Record<string, unknown>;
}

/**
 * What a program close asks of the native side for one session, before any server
 * request: the host's input grant and wallpaper, or the controller's keyboard grant.
 */
export function localRevocations(session: Session, loginId: string): NativeCall[] {
  const sessionId = session.id;
  const role = sessionRole(session, loginId);
  if (role === 'host') {
    return [
      { command: 'set_host_input_session', args: { sessionId, role: 'host', active: false, inputAllowed: false, leaseMs: 0 } },
      { command: 'restore_host_wallpaper', args: { sessionId } },
    ];
  }
  if (role === 'controller') {
    return [{ command: 'set_controller_keyboard_session', args: { sessionId, role: 'controller', active: false, keyboardAllowed: false, leaseMs: 0 } }];
  }
  return [];
}

/** The capture and audio stops of one session, after the revocations. */
export function mediaStops(session: Session): NativeCall[] {
  return [
    { command: 'stop_screen_capture', args: { sessionId: session.id } },
    { command: 'stop_system_audio', args: { sessionId: session.id } },
  ];
}
