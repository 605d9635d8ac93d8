// The logic of a session's transfer window: it asks window "main" for the session's
// status on the session's indicator channel, keeps the latest answer, guards closing
// while a transfer is under way and closes exactly once. The view renders its state.
import { validateIncomingFileOffer, type IncomingFileOffer } from './fileBatch';
import { fileTransferActive, type FileDataRoute, type FileTransferView } from './fileTransferState';

export const TRANSFER_READY_INTERVAL_MS = 500;
export const transferChannelName = (id: string) => `velto.indicator.${id}`;

export type TransferMessage = Record<string, unknown> & { type: string };

export interface TransferChannel {
  post(message: TransferMessage): void;
  close(): void;
}

export interface TransferWindowDoors {
  openChannel(name: string, onMessage: (message: unknown) => void): TransferChannel;
  setInterval(run: () => void, ms: number): unknown;
  clearInterval(timer: unknown): void;
  /** Takes the window away without asking. */
  destroyWindow(): Promise<void>;
  applyLocale(locale: unknown): void;
}

export interface TransferStatus {
  host: boolean;
  peerName: string;
  fileEnabled: boolean;
  offer: IncomingFileOffer | null;
  fileStatus: string | null;
  route: FileDataRoute | null;
  transfer: FileTransferView | null;
}

export interface TransferWindowState {
  status: TransferStatus | null;
  confirming: boolean;
  closed: boolean;
}

const FINISHED = new Set(['completed', 'cancelled', 'failed']);
const ROUTES = new Set(['direct', 'turn', 'wss']);

const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

function deviceName(session: unknown, key: 'hostDevice' | 'controllerDevice'): string {
  if (!isRecord(session)) return '';
  const device = session[key];
  return isRecord(device) && typeof device.name === 'string' ? device.name : '';
}

function transferOf(value: unknown): FileTransferView | null {
  if (!isRecord(value) || typeof value.batchId !== 'string' || typeof value.phase !== 'string' || !Array.isArray(value.files)) return null;
  return value as unknown as FileTransferView;
}

/** The fields of a "status" message this window uses, or null for a message of another shape. */
export function transferStatusOf(m: Record<string, unknown>): TransferStatus {
  const host = m.host === true;
  return {
    host,
    // The other side's device: the controller on the host, the host on the controller.
    peerName: deviceName(m.session, host ? 'controllerDevice' : 'hostDevice'),
    fileEnabled: m.fileEnabled === true,
    offer: m.incomingFile == null ? null : validateIncomingFileOffer(m.incomingFile),
    fileStatus: typeof m.fileStatus === 'string' ? m.fileStatus : null,
    route: typeof m.fileRoute === 'string' && ROUTES.has(m.fileRoute) ? (m.fileRoute as FileDataRoute) : null,
    transfer: transferOf(m.fileTransfer),
  };
}

export class TransferWindowEngine {
  private state: TransferWindowState = { status: null, confirming: false, closed: false };
  private readonly listeners = new Set<() => void>();
  private channel: TransferChannel | null = null;
  private timer: unknown = null;
  private closing = false;

  constructor(
    readonly sessionId: string,
    private readonly doors: TransferWindowDoors,
  ) {}

  readonly subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };
  readonly getState = () => this.state;

  private set(next: Partial<TransferWindowState>): void {
    this.state = { ...this.state, ...next };
    for (const listener of [...this.listeners]) listener();
  }

  start(): void {
    if (this.channel || this.state.closed) return;
    this.channel = this.doors.openChannel(transferChannelName(this.sessionId), (m) => this.message(m));
    this.post({ type: 'ready' });
    this.timer = this.doors.setInterval(() => this.post({ type: 'ready' }), TRANSFER_READY_INTERVAL_MS);
  }

  post(message: TransferMessage): void {
    if (!this.state.closed) this.channel?.post(message);
  }

  active(): boolean {
    return fileTransferActive(this.state.status?.transfer);
  }

  private message(m: unknown): void {
    if (this.state.closed || !isRecord(m) || typeof m.type !== 'string') return;
    switch (m.type) {
      case 'status': {
        const status = transferStatusOf(m);
        this.doors.applyLocale(m.locale);
        this.set({ status, confirming: this.state.confirming && fileTransferActive(status.transfer) });
        if (status.transfer?.phase === 'cancelled') void this.close();
        return;
      }
      case 'force_close':
      case 'ended':
        this.closing = true;
        this.stop();
        this.set({ status: null, confirming: false, closed: true });
        void this.doors.destroyWindow().catch(() => undefined);
        return;
      default:
        return;
    }
  }

  private stop(): void {
    if (this.timer !== null) this.doors.clearInterval(this.timer);
    this.timer = null;
    this.channel?.close();
  }

  /** Says goodbye to window "main": the finished view is forgotten, then the close is reported. */
  private farewell(): boolean {
    if (this.closing) return false;
    this.closing = true;
    const view = this.state.status?.transfer;
    if (view && FINISHED.has(view.phase)) this.post({ type: 'dismiss_file_transfer', batchId: view.batchId });
    this.post({ type: 'transfer_closed' });
    this.stop();
    this.set({ confirming: false, closed: true });
    return true;
  }

  /** Closes the window, once. */
  async close(): Promise<void> {
    if (this.farewell()) await this.doors.destroyWindow().catch(() => undefined);
  }

  /** The × button or the panel's cancel: asks first while a transfer is under way. */
  requestClose(): void {
    if (this.closing) return;
    if (this.active()) this.set({ confirming: true });
    else void this.close();
  }

  /** The window manager's close; answers whether the window may go now. */
  windowCloseRequested(): boolean {
    if (this.closing) return true;
    if (this.active()) {
      this.set({ confirming: true });
      return false;
    }
    this.farewell();
    return true;
  }

  cancelAndClose(): void {
    if (this.active()) this.post({ type: 'cancel_file' });
    void this.close();
  }

  keepOpen(): void {
    this.set({ confirming: false });
  }

  /** The close guard could not be installed. */
  guardFailed(): void {
    this.post({ type: 'window_error' });
  }

  dispose(): void {
    this.stop();
    this.channel = null;
  }
}
