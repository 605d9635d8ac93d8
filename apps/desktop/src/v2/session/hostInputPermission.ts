// The host user's wish to allow remote input, the native permission behind it, and the
// desktop sharing permission that must come before a share is offered on Linux.
//
// The wish is kept in the page's local storage; it never prepares the native
// permission by itself: only the user's own button does (`prepare`). A stored opt-out
// also ends a native permission left over from a page that was reloaded.
//
// One epoch counter voids the answers of superseded requests; a change in progress
// blocks polls and further changes.
import { shell, type Shell } from '../../lib/shell';
import { errorCode } from './hostInputQueue';
import { readHostInputStatus, type HostInputStatus } from './hostInputBridge';

/** The stored key keeps its historic name: pages of earlier versions wrote it. */
export const INPUT_PERMISSION_KEY = 'velto.windowsInputPermission.requested';

export type PermissionPhase = 'off' | 'approval' | 'preparing' | 'ready' | 'unavailable' | 'cancelled' | 'failed';

export interface PermissionSnapshot {
  /** The user wants remote input allowed. */
  requested: boolean;
  phase: PermissionPhase;
  /** The wish could not be read or stored. */
  storageFailed: boolean;
}

const CANCELLED_CODES = ['input_helper_cancelled', 'input_wayland_cancelled', 'linux_portal_cancelled'];

type Invoke = Shell['invoke'];
type WishStorage = Pick<Storage, 'getItem' | 'setItem'>;

export interface HostInputPermissionDoors {
  invoke?: Invoke;
  /** The page's local storage; may throw when storage is unavailable. */
  storage?: () => WishStorage;
}

function defaultStorage(): WishStorage {
  return globalThis.localStorage;
}

/** "ready" when input can be injected on this desktop; throws on a malformed answer. */
export function phaseOf(answer: unknown, linux: boolean): PermissionPhase {
  const status = readHostInputStatus(answer);
  if (!status) throw Object.assign(new Error('input_helper_unavailable'), { code: 'input_helper_unavailable' });
  return phaseOfStatus(status, linux);
}

export function phaseOfStatus(status: HostInputStatus, linux: boolean): PermissionPhase {
  return (linux || status.elevated) && status.inputAvailable && !status.elevationRequired ? 'ready' : 'unavailable';
}

export class HostInputPermission {
  private state: PermissionSnapshot;
  private readonly listeners = new Set<(snapshot: PermissionSnapshot) => void>();
  private readonly invoke: Invoke;
  private readonly storage: () => WishStorage;
  private linux = false;
  private epoch = 0;
  private changing = false;
  private polling = false;

  constructor(doors: HostInputPermissionDoors = {}) {
    this.invoke = doors.invoke ?? ((command, args) => shell().invoke(command, args));
    this.storage = doors.storage ?? defaultStorage;
    let requested = true;
    let storageFailed = false;
    try {
      requested = this.storage().getItem(INPUT_PERMISSION_KEY) !== 'false';
    } catch {
      storageFailed = true;
    }
    this.state = { requested, phase: requested ? 'approval' : 'off', storageFailed };
  }

  setPlatform(platform: string): void {
    this.linux = platform === 'linux';
  }

  snapshot(): PermissionSnapshot {
    return this.state;
  }

  subscribe(listener: (snapshot: PermissionSnapshot) => void): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  /** Polls the native permission (the settings and LAN screens call it periodically). */
  async refresh(): Promise<void> {
    if (this.listeners.size === 0 || this.changing || this.polling || this.state.phase === 'preparing') return;
    const epoch = this.epoch;
    this.polling = true;
    try {
      const answer = await this.invoke('get_host_input_permission');
      if (epoch !== this.epoch) return;
      if (!this.state.requested) {
        if (answer !== null && answer !== undefined) {
          await this.invoke('disable_host_input_permission');
          if (epoch !== this.epoch) return;
        }
        this.publish({ phase: 'off' });
        return;
      }
      if (answer === null || answer === undefined) {
        if (this.state.phase !== 'cancelled' && this.state.phase !== 'failed') this.publish({ phase: 'approval' });
        return;
      }
      this.publish({ phase: phaseOf(answer, this.linux) });
    } catch {
      if (epoch === this.epoch) this.publish({ phase: 'failed' });
    } finally {
      this.polling = false;
    }
  }

  async setRequested(requested: boolean): Promise<void> {
    if (this.changing) return;
    const epoch = ++this.epoch;
    let storageFailed = false;
    try {
      this.storage().setItem(INPUT_PERMISSION_KEY, requested ? 'true' : 'false');
    } catch {
      storageFailed = true;
    }
    this.publish({ requested, phase: requested ? 'approval' : 'off', storageFailed });
    if (requested) return;
    this.changing = true;
    try {
      await this.invoke('disable_host_input_permission');
    } catch {
      if (epoch === this.epoch) this.publish({ phase: 'failed' });
    } finally {
      this.changing = false;
    }
  }

  /** Prepares the native permission; only from the user's own button. */
  async prepare(): Promise<void> {
    if (this.listeners.size === 0 || !this.state.requested || this.changing || this.state.phase === 'preparing') return;
    const epoch = ++this.epoch;
    this.publish({ phase: 'preparing' });
    let phase: PermissionPhase;
    try {
      phase = phaseOf(await this.invoke('prepare_host_input_permission'), this.linux);
    } catch (error) {
      phase = CANCELLED_CODES.includes(errorCode(error, '')) ? 'cancelled' : 'failed';
    }
    if (epoch === this.epoch) this.publish({ phase });
  }

  /** Ends the native permission for now and goes back to waiting for approval. */
  async suspend(): Promise<void> {
    const epoch = ++this.epoch;
    this.publish({ phase: this.state.requested ? 'approval' : 'off' });
    try {
      await this.invoke('disable_host_input_permission');
    } catch {
      if (epoch === this.epoch) this.publish({ phase: 'failed' });
    }
  }

  private publish(change: Partial<PermissionSnapshot>): void {
    const next = { ...this.state, ...change };
    if (next.requested === this.state.requested && next.phase === this.state.phase && next.storageFailed === this.state.storageFailed) return;
    this.state = next;
    for (const listener of [...this.listeners]) {
      try {
        listener(next);
      } catch (error) {
        console.error(error);
      }
    }
  }
}

// ---------------------------------------------------------------------------------
// The desktop sharing permission (Wayland portal) around offering a share.

export type SharingOwner = 'internet' | 'lan';

/**
 * Runs `start` under the sharing permission of `owner`: on Linux the system's approval
 * comes first; a start that fails gives back this owner's hold, never another's.
 */
export async function withHostSharingPermission<T>(
  platform: string,
  owner: SharingOwner,
  start: () => Promise<T> | T,
  invoke: Invoke = (command, args) => shell().invoke(command, args),
): Promise<T> {
  if (platform !== 'linux') return start();
  await invoke('set_host_sharing_permission', { owner, enabled: true });
  try {
    return await start();
  } catch (error) {
    try {
      await invoke('set_host_sharing_permission', { owner, enabled: false });
    } catch {
      // The start's failure is what the caller needs to see.
    }
    throw error;
  }
}

export async function releaseHostSharingPermission(
  platform: string,
  owner: SharingOwner,
  invoke: Invoke = (command, args) => shell().invoke(command, args),
): Promise<void> {
  if (platform !== 'linux') return;
  await invoke('set_host_sharing_permission', { owner, enabled: false });
}

/** The message a failed share start shows for a sharing-permission failure, if it was one. */
export function hostSharingError(error: unknown): 'linux_sharing_cancelled' | 'linux_sharing_failed' | null {
  const code = typeof error === 'string' ? error : error instanceof Error ? error.message : '';
  if (!code.startsWith('linux_portal_') && !code.startsWith('linux_pipewire_')) return null;
  return code === 'linux_portal_cancelled' || code === 'linux_portal_denied' ? 'linux_sharing_cancelled' : 'linux_sharing_failed';
}
