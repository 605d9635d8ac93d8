// Which connection application window "main" shows, and the release offer it makes.
//
// The start-up checks decide, before any sign-in or network effect, whether this
// process is an incoming-only host helper or was launched for LAN use. After that the
// user (or an application asking for attention) chooses a mode; every choice raises
// the navigation revision, which makes both applications close their open panel.
// The release check runs at most once, only inside the native shell, never in a
// helper, and never before "online" was first shown.

export type ConnectionModeName = 'online' | 'lan';
export type ConnectionModeView = 'loading' | ConnectionModeName;

export interface ReleaseOffer {
  id: string;
  version: string;
  currentVersion: string;
  size: number;
}

export interface ModeSelectionState {
  readonly mode: ConnectionModeView;
  readonly helper: boolean;
  readonly serviceUi: boolean;
  readonly visited: { readonly online: boolean; readonly lan: boolean };
  readonly revision: number;
  readonly offer: ReleaseOffer | null;
  readonly installing: boolean;
  readonly updateFailed: boolean;
}

export interface ModeSelectionDoors {
  /** A native command of window "main"; rejects on an error answer. */
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  /** True inside the native shell, where release checks make sense. */
  inShell(): boolean;
}

export const INITIAL_MODE_STATE: ModeSelectionState = {
  mode: 'loading',
  helper: false,
  serviceUi: false,
  visited: { online: false, lan: false },
  revision: 0,
  offer: null,
  installing: false,
  updateFailed: false,
};

export function isReleaseOffer(value: unknown): value is ReleaseOffer {
  if (typeof value !== 'object' || value === null) return false;
  const v = value as Record<string, unknown>;
  return (
    typeof v.id === 'string' &&
    v.id !== '' &&
    typeof v.version === 'string' &&
    typeof v.currentVersion === 'string' &&
    typeof v.size === 'number' &&
    Number.isFinite(v.size) &&
    v.size >= 0
  );
}

export class ModeSelection {
  private state: ModeSelectionState = INITIAL_MODE_STATE;
  private readonly listeners = new Set<() => void>();
  private started = false;
  private checked = false;
  // Answers are applied only while a view is attached. React's development mode
  // detaches and re-attaches the same view once at mount, so a start already under
  // way simply carries on; after the real unmount, late answers are dropped.
  private attached = false;

  constructor(private readonly doors: ModeSelectionDoors) {}

  getState = (): ModeSelectionState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  /** Called when the view mounts: runs the start-up checks the first time. */
  attach(): void {
    this.attached = true;
    if (this.started) return;
    this.started = true;
    void this.start();
  }

  detach(): void {
    this.attached = false;
  }

  private set(next: Partial<ModeSelectionState>): void {
    if (!this.attached) return;
    this.state = { ...this.state, ...next };
    for (const listener of [...this.listeners]) listener();
  }

  private async start(): Promise<void> {
    const [helper, lan, serviceUi] = await Promise.allSettled([
      this.doors.invoke('is_host_helper'),
      this.doors.invoke('is_lan_launch'),
      this.doors.invoke('is_service_ui'),
    ]);
    if (!this.attached) return;
    // A helper answer that did arrive still counts: a helper never mounts the LAN
    // application nor checks for updates, even when the launch check failed.
    const isHelper = helper.status === 'fulfilled' && helper.value === true;
    const serviceUiFlag = serviceUi.status === 'fulfilled' && serviceUi.value === true;
    const failed = helper.status === 'rejected' || lan.status === 'rejected';
    const lanLaunch = !failed && lan.status === 'fulfilled' && lan.value === true;
    const mode: ConnectionModeName = !isHelper && lanLaunch ? 'lan' : 'online';
    this.set({
      mode,
      helper: isHelper,
      serviceUi: serviceUiFlag,
      visited: { online: mode === 'online', lan: mode === 'lan' },
    });
    if (mode === 'online') this.checkRelease();
  }

  /** The user chose a mode, or an application asked to be revealed. */
  choose(mode: ConnectionModeName): void {
    const s = this.state;
    if (s.mode === 'loading') return;
    // A helper has no LAN application to show.
    if (mode === 'lan' && s.helper) return;
    this.set({ mode, revision: s.revision + 1, visited: { ...s.visited, [mode]: true } });
    if (mode === 'online') this.checkRelease();
  }

  private checkRelease(): void {
    if (this.checked || this.state.helper || !this.doors.inShell()) return;
    this.checked = true;
    this.doors.invoke('check_release_update').then(
      (answer) => {
        if (isReleaseOffer(answer)) this.set({ offer: answer });
      },
      () => undefined,
    );
  }

  /** Starts installing the offered release; ignored without an offer or while installing. */
  async install(): Promise<void> {
    const { offer, installing } = this.state;
    if (!offer || installing || !this.attached) return;
    this.set({ installing: true, updateFailed: false });
    try {
      await this.doors.invoke('install_release_update', { offerId: offer.id });
      // On success the native side hands over to the update finisher and the
      // application exits; the page keeps showing "installing" until then.
    } catch {
      this.set({ installing: false, updateFailed: true });
    }
  }

  /** Drops the offer for the rest of this window's life. */
  later(): void {
    if (this.state.installing) return;
    this.set({ offer: null, updateFailed: false });
  }
}
