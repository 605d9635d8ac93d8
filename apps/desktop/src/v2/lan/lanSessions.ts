// The LAN application's sessions as the session runtime and the connection runtime see
// them: which snapshot carries the own session, the session record with the native
// grants folded in, the stop code a runtime's report turns into, the window sizes and
// lease of a LAN viewer, the send targets and the order of the shutdown.
import type { Login, Session } from '../online/client';
import type { ConnectionProfile } from '../session/connectionEngine';
import type { LanPermissions, LanSnapshot } from './localLan';

/** A LAN viewer: 1100 × 760, its transfer window 660 × 580, keyboard leases of at most 8 s, input and files held to the grants. */
export const LAN_CONNECTION_PROFILE: ConnectionProfile = Object.freeze({
  remoteWindow: Object.freeze({ width: 1100, height: 760 }),
  transferWindow: Object.freeze({ width: 660, height: 580 }),
  keyboardMaxLeaseMs: 8000,
  permissionGated: true,
});

/** The largest file one LAN send target takes. */
export const LAN_TARGET_FILE_LIMIT = 250 * 1024 * 1024;
/** A controller's typed password stays this long after its session became active. */
export const PASSWORD_CLEAR_MS = 3000;

/**
 * This device's own attempt. The native side keeps a controller's connection among the
 * connections it lists in `peers` (role "controller", or no role yet with the operation
 * that started it), beside the controllers connected to a host: while the snapshot
 * itself holds no attempt, that entry is the own one.
 */
export function ownAttempt(snapshot: LanSnapshot): LanSnapshot {
  if (snapshot.role !== null || snapshot.operationId || snapshot.connectionId) return snapshot;
  return (snapshot.peers ?? []).find((p) => p.phase !== 'ended' && isOwnEntry(p)) ?? snapshot;
}

function isOwnEntry(entry: LanSnapshot): boolean {
  return entry.role === 'controller' || (entry.role === null && !!entry.operationId);
}

/** The own session's snapshot: the own attempt while it carries a session that has not ended. */
export function ownSessionSnapshot(snapshot: LanSnapshot): LanSnapshot | null {
  const own = ownAttempt(snapshot);
  return own.session && own.phase !== 'ended' ? own : null;
}

/** A host serves its session from "preparing" on. */
export function lanHostMode(s: LanSnapshot): boolean {
  return s.role === 'host' && (s.phase === 'preparing' || s.phase === 'active');
}

/**
 * The session record the runtimes take: the native record with its state following the
 * LAN phase and its allowances the granted permissions, so a revoked grant closes the
 * viewer's gate at once.
 */
export function lanRuntimeSession(s: LanSnapshot | null): Session | null {
  if (!s?.session) return null;
  const p: LanPermissions = s.permissions;
  const state = s.phase === 'active' ? 'active' : s.phase === 'ended' ? 'ended' : 'pending';
  return {
    ...s.session,
    state,
    inputAllowed: p.input === true,
    clipboardAllowed: p.text === true,
    imageAllowed: p.image === true,
    fileAllowed: p.file === true,
  };
}

export function lanLogin(s: LanSnapshot | null): Login | null {
  return s?.login ?? null;
}

/**
 * The code a runtime's stop report becomes: "server_unavailable" means the LAN channel
 * failed, any other reason stands, and no reason is a closed connection.
 */
export function lanStopCode(reason: string | null | undefined): string {
  if (reason === 'server_unavailable') return 'lan_connection_failed';
  return typeof reason === 'string' && reason !== '' ? reason : 'lan_connection_closed';
}

/** Every snapshot that carries a session of this device: the own one first, then the peers. */
export function lanSessionSnapshots(snapshot: LanSnapshot): LanSnapshot[] {
  const own = ownSessionSnapshot(snapshot);
  const peers = (snapshot.peers ?? []).filter((p) => p.session && p.phase !== 'ended' && p.session.id !== own?.session?.id);
  return own ? [own, ...peers] : peers;
}

/** The controllers connected to this host whose sessions have not ended: each gets a card. */
export function hostPeers(snapshot: LanSnapshot): LanSnapshot[] {
  return (snapshot.peers ?? []).filter((p) => p.phase !== 'ended' && !isOwnEntry(p));
}

/**
 * The session whose runtime the text and image clipboard follow: the chosen one while it
 * runs here, else the own session, else the first connected controller's, the one whose
 * card shows selected. A host with a single controller thus shares its clipboard without
 * anyone having picked that session first.
 */
export function clipboardSessionId(snapshot: LanSnapshot, chosen: string | null): string | null {
  const own = ownSessionSnapshot(snapshot);
  const ids = [own, ...hostPeers(snapshot)].flatMap((s) => (s?.session && s.phase !== 'ended' ? [s.session.id] : []));
  return chosen !== null && ids.includes(chosen) ? chosen : (ids[0] ?? null);
}

/** The peer a card shows selected: the chosen one while listed, else the first. */
export function selectedPeer(peers: readonly LanSnapshot[], chosen: string | null): LanSnapshot | null {
  return peers.find((p) => p.connectionId !== null && p.connectionId === chosen) ?? peers[0] ?? null;
}
