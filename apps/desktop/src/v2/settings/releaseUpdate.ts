// The engine of the update settings: one release check at a time, the offer it
// found, and its installation. The view hands in whether installing is blocked
// (sessions are live) and the owner's preparation step.
import { isReleaseOffer, type ReleaseOffer } from './modeSelection';

export type UpdateStatus = 'idle' | 'checking' | 'current' | 'failed' | 'installing' | 'installFailed';

export interface UpdateSettingsState {
  readonly status: UpdateStatus;
  readonly offer: ReleaseOffer | null;
}

export interface UpdateDoors {
  /** A native command of window "main"; rejects on an error answer. */
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
}

/** Runs before the installation starts; rejecting (e.g. "update_busy") stops it. */
export type PrepareInstall = () => Promise<void> | void;

export const INITIAL_UPDATE_STATE: UpdateSettingsState = { status: 'idle', offer: null };

export class UpdateSettingsEngine {
  private state: UpdateSettingsState = INITIAL_UPDATE_STATE;
  private readonly listeners = new Set<() => void>();
  private attached = false;
  // Raised when the view goes away, so answers of an earlier life are dropped.
  private generation = 0;

  constructor(private readonly doors: UpdateDoors) {}

  getState = (): UpdateSettingsState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  attach(): void {
    this.attached = true;
  }

  detach(): void {
    this.attached = false;
    this.generation++;
    // Work cut off by the detach must not leave the panel busy for ever.
    if (this.busy()) this.state = { ...this.state, status: 'idle' };
  }

  private busy(): boolean {
    return this.state.status === 'checking' || this.state.status === 'installing';
  }

  private set(next: Partial<UpdateSettingsState>): void {
    this.state = { ...this.state, ...next };
    for (const listener of [...this.listeners]) listener();
  }

  /** True while `generation` is still the view's life the work began in. */
  private live(generation: number): boolean {
    return this.attached && generation === this.generation;
  }

  /** Asks for a newer release; ignored while a check or an installation runs. */
  async check(): Promise<void> {
    if (!this.attached || this.busy()) return;
    const generation = this.generation;
    this.set({ status: 'checking', offer: null });
    let answer: unknown;
    try {
      answer = await this.doors.invoke('check_release_update');
    } catch {
      if (this.live(generation)) this.set({ status: 'failed' });
      return;
    }
    if (!this.live(generation)) return;
    if (answer === null || answer === undefined) this.set({ status: 'current' });
    else if (isReleaseOffer(answer)) this.set({ status: 'idle', offer: answer });
    else this.set({ status: 'failed' });
  }

  /**
   * Installs the offered release: the preparation step, then the native hand-off. On
   * success the application exits, so the panel stays "installing" until then.
   */
  async install(blocked: boolean, prepare?: PrepareInstall): Promise<void> {
    const { offer } = this.state;
    if (!this.attached || !offer || blocked || this.busy()) return;
    const generation = this.generation;
    this.set({ status: 'installing' });
    try {
      await prepare?.();
      if (!this.live(generation)) return;
      await this.doors.invoke('install_release_update', { offerId: offer.id });
    } catch {
      if (this.live(generation)) this.set({ status: 'installFailed' });
    }
  }

  /** Drops the offer; not while installing. */
  later(): void {
    if (this.state.status === 'installing') return;
    this.set({ status: 'idle', offer: null });
  }

  /** Opens the download page through the shell; a failure shows as "failed". */
  async openDownloads(): Promise<void> {
    const generation = this.generation;
    try {
      await this.doors.invoke('open_about_link', { link: 'downloads' });
    } catch {
      // A running check or installation reports its own outcome.
      if (this.live(generation) && !this.busy()) this.set({ status: 'failed' });
    }
  }
}
