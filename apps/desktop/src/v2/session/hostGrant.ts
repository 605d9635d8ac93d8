// The host's grant of its native leases for one session: the capture and input leases,
// the display the injected coordinates belong to, the "/input" endpoint, and the input
// status that the host publishes from them.
//
// The session runtime owns the state object and calls these on its 2-second renewal,
// when the lease deadline moves, when the transport resumes and when the channel
// closes. Every native host-input call of a session runs on the session's one serial
// chain, so a renewal never overtakes a recovery or the other way round.
import type { Shell } from '../../lib/shell';
import { errorCode } from './hostInputQueue';
import type { HostInputBridge, HostInputStatus, MonitorContext } from './hostInputBridge';

/** The longest lease one renewal grants the native side. */
export const MAX_HOST_LEASE_MS = 35000;
/** The longest lease a LAN client renews through its own bridge. */
export const MAX_LAN_HOST_LEASE_MS = 8000;

/** Runs work one piece at a time, in the order it was handed in. */
export class SerialChain {
  private tail: Promise<unknown> = Promise.resolve();

  run<T>(work: () => Promise<T> | T): Promise<T> {
    const next = this.tail.then(work);
    this.tail = next.catch(() => undefined);
    return next;
  }
}

export interface HostLeaseRenewal {
  inputAllowed: boolean;
  leaseMs: number;
  displayId?: string;
  streamGeneration?: string;
}

/** What the grant needs of the session's client (the LAN client renews leases itself). */
export interface HostSessionClient {
  /** True when the client renewed the host's leases itself. */
  renewHostLease?: (renewal: HostLeaseRenewal) => Promise<boolean>;
}

/** The host side of one session's input, as the session runtime keeps it. */
export interface HostGrantState {
  readonly sessionId: string;
  running: boolean;
  /** Monotonic milliseconds at which the session's lease ends. */
  deadline: number;
  /** The host's user consented to this session on this device. */
  consent: boolean;
  /** The session's permissions allow input. */
  allowed: boolean;
  /** The transport is suspended. */
  suspended: boolean;
  /** The monitor context frames are sent in now, if any. */
  context: MonitorContext | null;
  /** The monitor context the native input session was last bound to. */
  nativeContext: MonitorContext | null;
  bridge: Pick<HostInputBridge, 'open' | 'statusAfterGrantRenewal'>;
  bridgeOpen: boolean;
  inputPaused: boolean;
  /** Why input is paused, as a normalised input code. */
  inputFailure: string | null;
  recovering: boolean;
  /** The host can follow the controller's clicks onto another monitor. */
  followSupported: boolean;
  /** The session's serial chain of native host-input calls. */
  readonly chain: SerialChain;
}

export type GrantDiagnostic = (stage: 'grant' | 'error', fields: Record<string, unknown>) => void;

export interface HostGrantDoors {
  /** Monotonic milliseconds. */
  now: () => number;
  invoke: Shell['invoke'];
  client?: HostSessionClient;
  diagnostic?: GrantDiagnostic;
  /** Publishes the desktop status; with the follow result when it may go with it. */
  publishDesktop: (monitorFollow?: NonNullable<HostInputStatus['monitorFollow']>) => void;
  /**
   * True when a follow onto this display may be announced: capture not paused, the
   * monitor ready with no switch running, and the display in the announced list.
   */
  followTarget?: (targetDisplayId: string) => boolean;
}

const INPUT_CODE = /^input_[a-z_]+$/;

/** An input failure code as the user sees it: any other text is "input_injection_failed". */
export function normalizeInputCode(code: unknown): string {
  return typeof code === 'string' && INPUT_CODE.test(code) ? code : 'input_injection_failed';
}

/** The lease one renewal grants: what is left until the deadline, at most 35 s. */
export function hostLeaseMs(deadline: number, now: number): number {
  const left = Math.floor(deadline - now);
  return Math.min(MAX_HOST_LEASE_MS, Math.max(0, Number.isFinite(left) ? left : 0));
}

export function pauseInput(state: HostGrantState, error: unknown): void {
  state.inputPaused = true;
  state.inputFailure = normalizeInputCode(errorCode(error));
}

/** The `inputError` a desktop status carries while input is paused. */
export function desktopInputError(state: HostGrantState): string | undefined {
  if (!state.inputPaused) return undefined;
  const failure = state.inputFailure;
  return failure === 'input_elevation_required' || failure === 'input_desktop_unavailable' ? failure : 'input_injection_failed';
}

/** Takes an input status from the native side as the host's own and publishes it. */
export function publishInputStatus(state: HostGrantState, status: HostInputStatus, doors: HostGrantDoors): void {
  state.inputPaused = !status.inputAvailable;
  state.followSupported = status.monitorFollowSupported === true;
  state.inputFailure = status.elevationRequired
    ? 'input_elevation_required'
    : state.inputPaused
      ? 'input_desktop_unavailable'
      : null;
  const follow = status.monitorFollow;
  const withFollow =
    follow !== undefined && state.allowed && !state.inputPaused && (doors.followTarget?.(follow.targetDisplayId) ?? false);
  doors.publishDesktop(withFollow ? follow : undefined);
}

async function grantNow(state: HostGrantState, doors: HostGrantDoors): Promise<void> {
  if (!state.running) return;
  const started = doors.now();
  const leaseMs = hostLeaseMs(state.deadline, started);
  doors.diagnostic?.('grant', { leaseMs });
  const allowed = state.allowed && !state.suspended;
  const context = state.context;
  const sessionId = state.sessionId;
  try {
    let independent = false;
    const renewHostLease = doors.client?.renewHostLease;
    if (leaseMs > 0 && state.consent && renewHostLease) {
      const renewal: HostLeaseRenewal = { inputAllowed: allowed, leaseMs: Math.min(MAX_LAN_HOST_LEASE_MS, leaseMs) };
      if (context) {
        renewal.displayId = context.displayId;
        renewal.streamGeneration = context.streamGeneration;
      }
      independent = (await renewHostLease.call(doors.client, renewal)) === true;
    }
    if (!independent) {
      await doors.invoke('set_host_capture_session', { sessionId, active: leaseMs > 0 && state.consent, leaseMs });
      await doors.invoke('set_host_input_session', {
        sessionId,
        role: 'host',
        active: leaseMs > 0 && allowed,
        inputAllowed: state.consent && allowed,
        leaseMs,
      });
    }
    if (!allowed) {
      // The capture lease stays while consent and lease remain.
      state.bridgeOpen = false;
      state.nativeContext = null;
      state.inputPaused = true;
      return;
    }
    if (context) {
      if (!independent) {
        await doors.invoke('set_host_input_display', {
          sessionId,
          displayId: context.displayId,
          streamGeneration: context.streamGeneration,
        });
      }
      state.nativeContext = context;
    }
    if (!state.bridgeOpen) {
      await state.bridge.open();
      state.bridgeOpen = true;
    }
    doors.diagnostic?.('grant', { elapsedMs: doors.now() - started, leaseMs, code: 'ok' });
  } catch (error) {
    doors.diagnostic?.('error', { code: 'input_injection_failed', elapsedMs: doors.now() - started });
    throw error;
  }
}

async function statusNow(state: HostGrantState, doors: HostGrantDoors): Promise<void> {
  if (!state.running || state.recovering || !state.allowed || state.suspended) return;
  const bridge = state.bridge;
  const current = () => state.running && !state.recovering && state.bridge === bridge;
  let status: HostInputStatus;
  try {
    status = await bridge.statusAfterGrantRenewal();
  } catch (error) {
    if (!current()) return;
    pauseInput(state, error);
    doors.publishDesktop();
    return;
  }
  if (current() && typeof status.inputAvailable === 'boolean') publishInputStatus(state, status, doors);
}

/** Grants the session's native leases for what is left of its lease; fails the grant on any failure. */
export function grantHostInput(state: HostGrantState, doors: HostGrantDoors): Promise<void> {
  return state.chain.run(() => grantNow(state, doors));
}

/**
 * The grant, then the input status after it (reopening an endpoint that expired in the
 * meantime once). A failure of either pauses input and publishes the desktop status;
 * it never ends the session.
 */
export function renewHostInput(state: HostGrantState, doors: HostGrantDoors): Promise<void> {
  return state.chain.run(async () => {
    try {
      await grantNow(state, doors);
    } catch (error) {
      pauseInput(state, error);
      doors.publishDesktop();
      return;
    }
    await statusNow(state, doors);
  });
}
