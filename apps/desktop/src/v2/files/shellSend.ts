// The file-manager send request engine: polls the native side for the pending requests
// and the sessions that hold a live file lease, keeps one chosen connection per shown
// request and hands the request to that connection. No React here; the panel renders
// its state.
import { fileSelectionTotal } from './fileBatch';
import { directFileFailureKey } from './fileTransferState';

/** A connection a file-manager selection can go to, as an application view supplies it. */
export interface FileSendTarget {
  id: string;
  name: string;
  detail: string;
  allowed: boolean;
  busy: boolean;
  maxFileBytes: number;
  send: (requestId: string) => Promise<boolean>;
}

/** One pending send request as the native side lists it. */
export interface ShellRequest {
  requestId: string;
  fileNames: string[];
  fileSizes: (number | null)[];
  totalBytes: number | null;
  count: number;
}

export type ShellSelectionError = 'too_many' | 'unsupported' | 'unavailable' | 'size_limit' | 'invalid';

export const SHELL_SELECTION_KEYS: Readonly<Record<ShellSelectionError, string>> = {
  too_many: 'identity.shellSelectionTooMany',
  unsupported: 'identity.shellSelectionUnsupported',
  unavailable: 'identity.shellSelectionUnavailable',
  size_limit: 'identity.shellSelectionSizeLimit',
  invalid: 'identity.shellSelectionInvalid',
};

export const SHELL_SEND_REFRESH_MS = 500;
/** The limit of one send when a session names none (250 MiB). */
export const DEFAULT_SHELL_SEND_LIMIT = 262_144_000;

interface ServiceTarget {
  sessionId: string;
  grant: string;
  name: string;
  maxFileBytes: number;
}

export interface ShellSendState {
  requests: readonly ShellRequest[];
  nativeTargets: readonly string[];
  serviceTargets: readonly ServiceTarget[];
  choice: { requestId: string; targetId: string } | null;
  busy: boolean;
  /** A failure key, or "failed". */
  error: string | null;
  selectionError: ShellSelectionError | null;
  retained: ShellRequest | null;
}

export interface ShellSendDoors {
  invoke: <T = unknown>(command: string, args?: Record<string, unknown>) => Promise<T>;
  listen: (event: string, handler: () => void) => () => void;
  setInterval?: (fn: () => void, ms: number) => unknown;
  clearInterval?: (handle: unknown) => void;
  /** The service interface asks for no service targets. */
  service?: boolean;
  /** The texts service targets need: an unnamed peer and the connection kind. */
  labels?: { unknownPeer: string; serviceConnection: string };
}

const EMPTY: ShellSendState = {
  requests: [],
  nativeTargets: [],
  serviceTargets: [],
  choice: null,
  busy: false,
  error: null,
  selectionError: null,
  retained: null,
};

function isSize(value: unknown): value is number {
  return typeof value === 'number' && Number.isSafeInteger(value) && value >= 0;
}

/** The requests of a `list_shell_file_requests` answer; malformed entries are left out. */
export function parseShellRequests(value: unknown): ShellRequest[] {
  if (!Array.isArray(value)) return [];
  const out: ShellRequest[] = [];
  for (const item of value) {
    const r = item as Partial<Record<keyof ShellRequest, unknown>> | null;
    if (!r || typeof r.requestId !== 'string' || !r.requestId) continue;
    if (!Array.isArray(r.fileNames) || !r.fileNames.every((n) => typeof n === 'string')) continue;
    const names = r.fileNames as string[];
    const sizes = Array.isArray(r.fileSizes) && r.fileSizes.length === names.length ? r.fileSizes : names.map(() => null);
    out.push({
      requestId: r.requestId,
      fileNames: names,
      fileSizes: sizes.map((s) => (isSize(s) ? s : null)),
      totalBytes: isSize(r.totalBytes) ? r.totalBytes : null,
      count: isSize(r.count) ? r.count : names.length,
    });
  }
  return out;
}

function parseServiceTargets(value: unknown): ServiceTarget[] {
  if (!Array.isArray(value)) return [];
  const out: ServiceTarget[] = [];
  for (const item of value) {
    const t = item as Record<string, unknown> | null;
    if (!t || typeof t.sessionId !== 'string' || typeof t.grant !== 'string') continue;
    const name = typeof t.name === 'string' ? t.name : typeof t.peerName === 'string' ? t.peerName : '';
    out.push({ sessionId: t.sessionId, grant: t.grant, name, maxFileBytes: isSize(t.maxFileBytes) ? t.maxFileBytes : DEFAULT_SHELL_SEND_LIMIT });
  }
  return out;
}

export function selectionErrorOf(kind: unknown): ShellSelectionError | null {
  if (kind === null || kind === undefined || kind === '') return null;
  return typeof kind === 'string' && Object.hasOwn(SHELL_SELECTION_KEYS, kind) ? (kind as ShellSelectionError) : 'invalid';
}

/** The request the dialog shows: the first listed one. */
export function shownRequest(state: ShellSendState): ShellRequest | null {
  return state.requests[0] ?? null;
}

/** The selection's total, or null when any size is unknown. */
export function requestTotal(request: ShellRequest): number | null {
  return fileSelectionTotal(request.fileSizes);
}

/** Over the limit: the known total above it, or any known size above it. */
export function overLimit(request: ShellRequest, maxFileBytes: number): boolean {
  const total = requestTotal(request);
  if (total !== null && total > maxFileBytes) return true;
  return request.fileSizes.some((s) => s !== null && s > maxFileBytes);
}

export interface EligibleTarget extends FileSendTarget {
  service: boolean;
}

export class ShellSendEngine {
  private state: ShellSendState = EMPTY;
  private readonly listeners = new Set<() => void>();
  private targets: readonly FileSendTarget[] = [];
  private timer: unknown = null;
  private unlisten: (() => void) | null = null;
  private running = false;
  private current: Promise<void> | null = null;
  private again = false;
  private started = false;

  constructor(private readonly doors: ShellSendDoors) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getState = (): ShellSendState => this.state;

  /** The targets the application views supply now. */
  setTargets(targets: readonly FileSendTarget[]): void {
    this.targets = targets;
    this.update({});
  }

  start(): void {
    if (this.started) return;
    this.started = true;
    const every = this.doors.setInterval ?? ((fn, ms) => setInterval(fn, ms));
    this.timer = every(() => void this.refresh(), SHELL_SEND_REFRESH_MS);
    this.unlisten = this.doors.listen('shell-file-request', () => void this.refresh());
    void this.refresh();
  }

  stop(): void {
    if (!this.started) return;
    this.started = false;
    const clear = this.doors.clearInterval ?? ((h) => clearInterval(h as ReturnType<typeof setInterval>));
    clear(this.timer);
    this.timer = null;
    this.unlisten?.();
    this.unlisten = null;
    this.again = false;
    // The native side refuses a poll that overlaps another, so the last one waits for
    // the refresh still running.
    const off = () => void this.doors.invoke('poll_copy_path_files', { enabled: false }).catch(() => undefined);
    if (this.current) void this.current.then(off);
    else off();
  }

  /** One refresh; a call while one runs makes it run once more afterwards. */
  async refresh(): Promise<void> {
    if (!this.started) return;
    if (this.running) {
      this.again = true;
      return;
    }
    this.running = true;
    const run = (async () => {
      do {
        this.again = false;
        await this.refreshOnce();
      } while (this.again && this.started);
    })();
    this.current = run;
    try {
      await run;
    } finally {
      this.running = false;
      this.current = null;
    }
  }

  private async refreshOnce(): Promise<void> {
    const { invoke } = this.doors;
    try {
      await invoke('poll_copy_path_files', { enabled: this.targets.some((t) => t.allowed) }).catch(() => undefined);
      if (!this.started) return;
      const native = await invoke<unknown>('list_file_send_targets').catch(() => []);
      const nativeTargets = Array.isArray(native) ? native.filter((id): id is string => typeof id === 'string') : [];
      const requests = parseShellRequests(await invoke<unknown>('list_shell_file_requests'));
      // A stopped panel leaves the selection error for the next one to show.
      if (!this.started) return;
      const kind = selectionErrorOf(await invoke<unknown>('take_shell_selection_error').catch(() => null));
      if (!this.started) return;
      const s = this.state;
      let list: readonly ShellRequest[];
      let retained = s.retained;
      if (requests.length > 0) {
        list = requests;
        if (retained && retained.requestId !== requests[0]!.requestId) retained = null;
      } else if (retained) {
        list = [retained];
      } else {
        list = [];
      }
      const shown = list[0] ?? null;
      let serviceTargets: ServiceTarget[] = [];
      if (!this.doors.service && shown) {
        serviceTargets = parseServiceTargets(await invoke<unknown>('list_service_shell_targets', { requestId: shown.requestId }).catch(() => []));
      }
      if (!this.started) return;
      this.update({
        requests: list,
        retained,
        nativeTargets,
        serviceTargets,
        ...(kind ? { selectionError: kind } : {}),
      });
    } catch {
      // The next refresh retries.
    }
  }

  /** The targets the shown request can go to, in the supplied order, service ones last. */
  eligible(): EligibleTarget[] {
    const s = this.state;
    const out: EligibleTarget[] = this.targets.filter((t) => t.allowed && s.nativeTargets.includes(t.id)).map((t) => ({ ...t, service: false }));
    const anyBusy = this.targets.some((t) => t.busy);
    const labels = this.doors.labels ?? { unknownPeer: '', serviceConnection: '' };
    for (const st of s.serviceTargets) {
      out.push({
        id: `service:${st.sessionId}:${st.grant}`,
        name: st.name || labels.unknownPeer,
        detail: `${labels.serviceConnection} · ${st.sessionId.slice(0, 8)}`,
        allowed: true,
        busy: anyBusy,
        maxFileBytes: st.maxFileBytes,
        service: true,
        send: async (id) => {
          const answer = await this.doors.invoke<unknown>('send_to_service_shell_target', { requestId: id, sessionId: st.sessionId, grant: st.grant });
          return answer !== false;
        },
      });
    }
    return out;
  }

  chosen(): EligibleTarget | null {
    const choice = this.state.choice;
    if (!choice) return null;
    return this.eligible().find((t) => t.id === choice.targetId) ?? null;
  }

  choose(targetId: string): void {
    const shown = shownRequest(this.state);
    if (!shown || this.state.busy) return;
    if (!this.eligible().some((t) => t.id === targetId)) return;
    this.update({ choice: { requestId: shown.requestId, targetId }, error: null });
  }

  canSend(): boolean {
    const shown = shownRequest(this.state);
    const target = this.chosen();
    return !!shown && !!target && !this.state.busy && target.allowed && !target.busy && !overLimit(shown, target.maxFileBytes);
  }

  async send(): Promise<void> {
    const shown = shownRequest(this.state);
    const target = this.chosen();
    if (!shown || !target || !this.canSend()) return;
    if (!target.service && !this.state.nativeTargets.includes(target.id)) return;
    this.update({ retained: shown, busy: true, error: null });
    let error: string | null = null;
    let sent = false;
    try {
      sent = (await target.send(shown.requestId)) === true;
      if (!sent) error = 'failed';
    } catch (failure) {
      const f = failure as { message?: unknown; code?: unknown } | null;
      error = directFileFailureKey(f?.code) ?? directFileFailureKey(f?.message) ?? 'failed';
    }
    if (sent) {
      this.update({ busy: false, retained: null, requests: this.state.requests.filter((r) => r.requestId !== shown.requestId) });
    } else {
      this.update({ busy: false, error });
    }
  }

  async dismiss(): Promise<void> {
    const shown = shownRequest(this.state);
    if (!shown || this.state.busy) return;
    try {
      await this.doors.invoke('dismiss_shell_file_request', { requestId: shown.requestId });
      this.update({ retained: null, error: null, requests: this.state.requests.filter((r) => r.requestId !== shown.requestId) });
    } catch {
      this.update({ error: 'failed' });
    }
  }

  clearSelectionError(): void {
    this.update({ selectionError: null });
  }

  // Applies a change; another shown request starts with no choice and no error, and a
  // chosen target that is no longer eligible is dropped with its error.
  private update(change: Partial<ShellSendState>): void {
    const before = this.state;
    this.state = { ...before, ...change };
    const shown = this.state.requests[0] ?? null;
    if (shown && before.requests[0]?.requestId !== shown.requestId) this.state = { ...this.state, error: null };
    const choice = this.state.choice;
    if (choice && (!shown || choice.requestId !== shown.requestId)) {
      this.state = { ...this.state, choice: null };
    } else if (choice && !this.state.busy && !this.eligible().some((t) => t.id === choice.targetId)) {
      this.state = { ...this.state, choice: null, error: null };
    }
    for (const l of [...this.listeners]) l();
  }
}
