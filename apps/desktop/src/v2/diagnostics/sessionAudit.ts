// The native session event log's feed: content-free lifecycle and file events (never
// credentials, names, paths or media), which the crash reports draw on. A write that
// fails never fails the session that made it.
import { inShell, shell } from '../../lib/shell';
import { sessionRole, type Session } from '../online/client';

export { SessionDiagnostics } from './sessionDiagnostics';

export type SessionEventName =
  | 'connection_requested'
  | 'connection_started'
  | 'connection_ended'
  | 'connection_interrupted'
  | 'file_started'
  | 'file_finished'
  | 'file_cancelled'
  | 'file_failed';

export interface SessionEvent {
  event: SessionEventName;
  sessionId: string;
  role: 'host' | 'controller';
  reason?: string;
  closeCode?: number;
  transferId?: string;
  bytes?: number;
  verified?: boolean;
}

/** Reasons a server may give for closing a channel with code 1008. */
export const KNOWN_CLOSE_REASONS: readonly string[] = [
  'session_revoked',
  'session_replaced',
  'host_login_replaced',
  'host_offline',
  'ended_by_host',
  'ended_by_controller',
  'service_update',
  'lease_expired',
  'authentication_failed',
  'permission_denied',
  'policy_authority_unavailable',
  'peer_record_invalid',
  'peer_limit_exceeded',
  'peer_transport_failed',
];

const ENDED_REASONS = ['relay_reconnect_timeout', 'relay_policy_closed'];

export function relayCloseReason(code: number, reason: unknown): string {
  if (code !== 1008) return 'relay_closed';
  return typeof reason === 'string' && KNOWN_CLOSE_REASONS.includes(reason) ? reason : 'relay_policy_closed';
}

async function writeEvent(event: SessionEvent): Promise<void> {
  if (!inShell()) return;
  try {
    await shell().invoke('write_session_event', { event });
  } catch {
    // The log is best effort: the session goes on without it.
  }
}

export function recordRelayInterruption(sessionId: string, role: 'host' | 'controller', code: number, reason: unknown): Promise<void> {
  const event: SessionEvent = { event: 'connection_interrupted', sessionId, role, reason: relayCloseReason(code, reason) };
  if (Number.isInteger(code) && code >= 1000 && code <= 4999) event.closeCode = code;
  return writeEvent(event);
}

export function recordSessionEvent(
  session: Pick<Session, 'id' | 'hostLoginId' | 'controllerLoginId' | 'reason'>,
  selfId: string | null | undefined,
  event: SessionEventName,
  transferId?: string,
  bytes?: number,
  verified?: boolean,
): Promise<void> {
  const role = sessionRole(session, selfId);
  if (!role) return Promise.resolve();
  const record: SessionEvent = { event, sessionId: session.id, role };
  if (event === 'connection_ended' && session.reason && ENDED_REASONS.includes(session.reason)) record.reason = session.reason;
  if (transferId !== undefined) record.transferId = transferId;
  if (bytes !== undefined) record.bytes = bytes;
  if (verified !== undefined) record.verified = verified;
  return writeEvent(record);
}
