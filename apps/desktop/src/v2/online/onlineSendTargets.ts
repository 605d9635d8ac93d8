// The connections of the server-connected application that a file-manager selection can
// go to: one per listed session that has a live connection and a known role.
import { sessionRole, type Session } from './client';
import { DEFAULT_SHELL_SEND_LIMIT, type FileSendTarget } from '../files/shellSend';
import type { ConnectionHandle } from '../session/connectionEngine';

export interface OnlineSendCandidate {
  session: Session;
  /** This device's side of the session; none while it is not known. */
  role: 'host' | 'controller' | null;
  /** The session's connection, when one runs. */
  connection: {
    recovering: boolean;
    /** The connection's own file-transfer preference. */
    filesPreferred: boolean;
    transferActive: boolean;
    sendShellFiles: (requestId: string) => Promise<boolean>;
  } | null;
}

export interface OnlineSendTexts {
  deviceDefault: string;
  connectionOnlineShort: string;
}

/**
 * The send targets of `candidates`: the peer's name (or the default device name), the
 * connection kind and the peer's device id, allowed only while the session is active and
 * not recovering, files are allowed and preferred, the application is not closing and the
 * lease deadline lies ahead of `now` (the monotonic clock of the lease).
 */
export function onlineSendTargets(
  candidates: readonly OnlineSendCandidate[],
  options: { closing: boolean; now: number; texts: OnlineSendTexts },
): FileSendTarget[] {
  const out: FileSendTarget[] = [];
  for (const { session, role, connection } of candidates) {
    if (!connection || !role) continue;
    const peer = role === 'host' ? session.controllerDevice : session.hostDevice;
    const deadline = session.localLeaseDeadline;
    const allowed =
      session.state === 'active' &&
      !connection.recovering &&
      session.fileAllowed === true &&
      connection.filesPreferred &&
      !options.closing &&
      typeof deadline === 'number' &&
      deadline > options.now;
    const limit = session.fileTransportPolicy?.maxFileBytes;
    out.push({
      id: session.id,
      name: peer?.name?.trim() ? peer.name : options.texts.deviceDefault,
      detail: `${options.texts.connectionOnlineShort} · ${peer?.id ?? ''}`,
      allowed,
      busy: connection.transferActive,
      maxFileBytes: typeof limit === 'number' && Number.isSafeInteger(limit) && limit > 0 ? limit : DEFAULT_SHELL_SEND_LIMIT,
      send: (requestId) => connection.sendShellFiles(requestId),
    });
  }
  return out;
}

/**
 * The candidates of the listed sessions: each with this login's side and the connection
 * runtime's handle it published, where one runs. The send is the handle's own
 * `sendShellFiles`; a handle without one refuses.
 */
export function onlineSendCandidates(
  sessions: readonly Session[],
  loginId: string,
  handles: Readonly<Record<string, ConnectionHandle>>,
  recovering: (sessionId: string) => boolean,
): OnlineSendCandidate[] {
  return sessions.map((session) => {
    const handle = handles[session.id];
    const operations = handle?.remote.operations;
    return {
      session,
      role: sessionRole(session, loginId),
      connection: handle
        ? {
            recovering: recovering(session.id),
            filesPreferred: handle.fileEnabled,
            transferActive: handle.remote.snapshot.fileTransfer != null,
            sendShellFiles: (requestId: string) => operations?.sendShellFiles?.(requestId) ?? Promise.resolve(false),
          }
        : null,
    };
  });
}
