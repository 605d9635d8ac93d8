// The shared floating bars, owned by window "main": the controller bar
// "controls-shared", the session indicator "indicator-shared" and the connections list
// "connections-shared" serve every active session of the process. The registry keeps
// one entry per session, creates, shows, hides and destroys the three windows, posts
// one snapshot to them on "velto.session.bars" and routes their requests to the right
// session over its own channels. The surfaces hold no authority of their own: every
// request is checked here against the surface it came from and the session selected.
import { useEffect, useRef } from 'react';
import { inShell, shell as currentShell, type Shell, type Unlisten, type WindowOptions } from '../../lib/shell';
import { fileTransferActive, type FileTransferView } from '../files/fileTransferState';
import { broadcastChannel } from '../session/ConnectionRuntime';
import {
  indicatorChannelName,
  remoteChannelName,
  remoteLabel,
  type EngineClock,
  type Message,
  type SharedBarsDoor,
  type WindowChannel,
} from '../session/connectionEngine';
import { createSessionWindow, reportSessionWindowFailure } from '../session/sessionWindows';
import { clipboardNoticeKey } from '../tools/clipboardExchange';

export const BARS_CHANNEL = 'velto.session.bars';
export const BARS_READY_INTERVAL_MS = 500;
export const BARS_UPDATE_INTERVAL_MS = 500;
export const EXPLICIT_SELECTION_MS = 2000;
export const PLATFORM_QUERY_INTERVAL_MS = 2000;
/** Seen notice keys kept per session; the oldest go first. */
export const MAX_NOTICE_KEYS = 256;

export type BarsSurface = 'controls' | 'indicator' | 'connections';
export const BARS_SURFACES: readonly BarsSurface[] = ['controls', 'indicator', 'connections'];

export const CONTROLS_LABEL = 'controls-shared';
export const INDICATOR_LABEL = 'indicator-shared';
export const CONNECTIONS_LABEL = 'connections-shared';

export const CONTROLS_SIZE = { collapsedWidth: 160, expandedWidth: 650, height: 56, maxHeight: 560 } as const;
export const INDICATOR_SIZE = { collapsedWidth: 240, expandedWidth: 530, height: 44 } as const;

// Every surface starts hidden, without the focus, and cannot be closed by the user.
const SURFACE_BASE: WindowOptions = { visible: false, focus: false, closable: false };

export const CONTROLS_WINDOW: WindowOptions = {
  ...SURFACE_BASE,
  width: 650,
  height: 56,
  minWidth: 160,
  minHeight: 56,
  maxHeight: 560,
  decorations: false,
  resizable: false,
  alwaysOnTop: true,
  skipTaskbar: true,
};
export const INDICATOR_WINDOW: WindowOptions = {
  ...SURFACE_BASE,
  width: 530,
  height: 44,
  minWidth: 240,
  minHeight: 44,
  maxHeight: 44,
  decorations: false,
  resizable: false,
  alwaysOnTop: true,
  skipTaskbar: true,
};
/** An ordinary window of its own, placed by the user. */
export const CONNECTIONS_INDEPENDENT_WINDOW: WindowOptions = {
  ...SURFACE_BASE,
  width: 320,
  height: 320,
  minWidth: 320,
  minHeight: 160,
  maxHeight: 1000,
  decorations: true,
  resizable: true,
  alwaysOnTop: false,
  skipTaskbar: false,
};
/** Docked beside the main window, as its child. */
export const CONNECTIONS_DOCKED_WINDOW: WindowOptions = {
  ...SURFACE_BASE,
  width: 264,
  height: 480,
  minWidth: 264,
  minHeight: 160,
  maxHeight: 1000,
  decorations: false,
  resizable: false,
  alwaysOnTop: false,
  skipTaskbar: true,
  parent: 'main',
};

export const surfaceUrl = (surface: BarsSurface) => `/?${surface}=shared`;

export interface BarConnection {
  id: string;
  /** The peer device's name: the controller's on a host entry, the host's otherwise. */
  name: string;
  host: boolean;
  mode: string;
  createdAt: number;
  unread: number;
  fileTransferActive: boolean;
  indicatorEligible: boolean;
}

export interface BarsSnapshot {
  connections: BarConnection[];
  controllerId: string | null;
  indicatorId: string | null;
  unread: number;
  attention: number;
  remote: Message | null;
  indicator: Message | null;
  viewer: Message | null;
}

export type BarsMessage =
  | ({ type: 'bars_status' } & BarsSnapshot)
  | { type: 'bars_ready'; surface: BarsSurface }
  | { type: 'bars_select'; surface: BarsSurface; id: string }
  | { type: 'bars_chat'; id: string }
  | { type: 'bars_command'; surface: BarsSurface; id: string; message: Message };

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const swallow = (): void => undefined;
const isSurface = (v: unknown): v is BarsSurface => v === 'controls' || v === 'indicator' || v === 'connections';

// ---------------------------------------------------------------------------------
// Notice keys

const FINAL_FILE_PHASES = new Set(['conflict', 'completed', 'cancelled', 'failed']);
const FILE_STATUS_WORDS = [
  'failed',
  'unavailable',
  'busy',
  'limit',
  'security',
  'recovery',
  'checksum',
  'verified',
  'sent',
  'cancel',
  'rejected',
  'conflict',
];
const UNAVAILABLE_FLAGS = ['captureUnavailable', 'inputUnavailable', 'audioUnavailable', 'wallpaperUnavailable'] as const;

/** An indicator status says whether this device hosts; a viewer status does not. */
const isIndicatorStatus = (status: Message) => typeof status.host === 'boolean';

/**
 * The notices a status carries, one key each: only what makes a notice new (its file
 * batch and phase, its status code, its monitor error, a flag that turned on), never
 * progress, paths or message texts, so a status that repeats raises no attention.
 */
export function sessionBarNoticeKeys(status: Message): Set<string> {
  const keys = new Set<string>();
  const transfer = status.fileTransfer;
  const offer = status.incomingFile;
  if (isRecord(transfer) && typeof transfer.batchId === 'string') {
    const phase = typeof transfer.phase === 'string' && FINAL_FILE_PHASES.has(transfer.phase) ? transfer.phase : 'active';
    keys.add(`file:${transfer.batchId}:${phase}`);
  } else if (isRecord(offer)) {
    const id = typeof offer.batchId === 'string' && offer.batchId !== '' ? offer.batchId : typeof offer.transferId === 'string' ? offer.transferId : null;
    if (id !== null) keys.add(`file:${id}:active`);
  }
  if (typeof status.fileStatus === 'string' && status.fileStatus !== '') {
    const colon = status.fileStatus.indexOf(':');
    const code = colon < 0 ? status.fileStatus : status.fileStatus.slice(0, colon);
    if (FILE_STATUS_WORDS.some((word) => code.includes(word))) keys.add(`file-status:${code}`);
  }
  const clipboard = clipboardNoticeKey(status.clipboardNotice);
  if (clipboard !== null) keys.add(`clipboard:${clipboard}`);
  if (!isIndicatorStatus(status)) {
    const monitors = status.monitors;
    if (isRecord(monitors) && typeof monitors.error === 'string' && monitors.error !== '') keys.add(`monitor:${monitors.error}`);
    for (const flag of UNAVAILABLE_FLAGS) if (status[flag] === true) keys.add(flag);
    if (typeof status.sasStatus === 'string' && status.sasStatus !== '' && status.sasStatus !== 'requested') keys.add(`sas:${status.sasStatus}`);
  }
  return keys;
}

// ---------------------------------------------------------------------------------
// Command filters

/** What the controller bar may ask of the selected controller session's viewer and runtime. */
export const CONTROLS_COMMANDS: ReadonlySet<string> = new Set([
  'monitor',
  'monitor_follow',
  'profile',
  'refresh',
  'secure_attention',
  'refresh_control',
  'audio_mode',
  'cursor',
  'wallpaper_mode',
  'clipboard',
  'image_clipboard',
  'file_clipboard',
  'show_files',
  'show_printers',
  'viewer_control',
  'stop',
]);
export const INDICATOR_COMMANDS: ReadonlySet<string> = new Set(['show_files', 'show_printers', 'restore', 'stop']);
export const CONNECTIONS_COMMANDS: ReadonlySet<string> = new Set(['stop']);

export const SURFACE_COMMANDS: Readonly<Record<BarsSurface, ReadonlySet<string>>> = {
  controls: CONTROLS_COMMANDS,
  indicator: INDICATOR_COMMANDS,
  connections: CONNECTIONS_COMMANDS,
};

// ---------------------------------------------------------------------------------
// The registry

export interface RegistryDoors {
  shell: Shell;
  clock: EngineClock;
  openChannel(name: string, onMessage: (message: Message) => void): WindowChannel;
}

interface Entry {
  id: string;
  host: boolean;
  select: () => void;
  remote: Message | null;
  indicator: Message | null;
  viewer: Message | null;
  remoteChannel: WindowChannel;
  indicatorChannel: WindowChannel;
  chatId: string | null;
  /** When the newest unread message arrived, by the registry's own count. */
  chatMark: number;
  unread: number;
  fileActive: boolean;
  keys: Set<string>;
}

interface Surface {
  readonly key: BarsSurface;
  readonly label: string;
  /** Settles once the last create of this label settled; never rejects. */
  creation: Promise<void> | null;
  created: boolean;
  failed: boolean;
  ready: boolean;
  shown: boolean;
  /** The session the controller bar is transient for. */
  attached: string | null;
  /** The connections list's mode when it was created. */
  independent: boolean;
  /** Settles once the last destroy of this label finished. */
  retired: Promise<void>;
  epoch: number;
}

function newSurface(key: BarsSurface, label: string): Surface {
  return { key, label, creation: null, created: false, failed: false, ready: false, shown: false, attached: null, independent: true, retired: Promise.resolve(), epoch: 0 };
}

const nameOf = (session: Record<string, unknown> | null, host: boolean): string => {
  const device = session?.[host ? 'controllerDevice' : 'hostDevice'];
  return isRecord(device) && typeof device.name === 'string' ? device.name : '';
};

export class FloatingControlsRegistry {
  private readonly entries = new Map<string, Entry>();
  private running = false;
  private epoch = 0;
  private bars: WindowChannel | null = null;
  private timer: unknown = null;
  private stopTimer: unknown = null;
  private geometry: Unlisten | null = null;
  private readonly surfaces: Record<BarsSurface, Surface> = {
    controls: newSurface('controls', CONTROLS_LABEL),
    indicator: newSurface('indicator', INDICATOR_LABEL),
    connections: newSurface('connections', CONNECTIONS_LABEL),
  };
  private controllerId: string | null = null;
  private indicatorId: string | null = null;
  private attention = 0;
  private chatMarks = 0;
  private independent = true;
  private eligible = new Set<string>();
  private platformKnown = false;
  private nextPlatformAt = 0;
  private explicitUntil = 0;
  private updating = false;
  private updateAgain = false;

  constructor(private readonly doors: RegistryDoors) {}

  get active(): boolean {
    return this.running;
  }

  /** Adds a session; the first one starts the registry. Answers its removal. */
  register(id: string, host: boolean, select: () => void): () => void {
    const existing = this.entries.get(id);
    if (existing) {
      existing.host = host;
      existing.select = select;
    } else {
      this.entries.set(id, {
        id,
        host,
        select,
        remote: null,
        indicator: null,
        viewer: null,
        remoteChannel: this.doors.openChannel(remoteChannelName(id), swallow),
        indicatorChannel: this.doors.openChannel(indicatorChannelName(id), swallow),
        chatId: null,
        chatMark: 0,
        unread: 0,
        fileActive: false,
        keys: new Set(),
      });
    }
    if (this.stopTimer !== null) {
      this.doors.clock.clearTimeout(this.stopTimer);
      this.stopTimer = null;
    }
    if (!this.running) this.start();
    else {
      this.publish();
      void this.update();
    }
    const entry = this.entries.get(id)!;
    return () => this.remove(id, entry);
  }

  private remove(id: string, entry: Entry): void {
    if (this.entries.get(id) !== entry) return;
    this.entries.delete(id);
    entry.remoteChannel.close();
    entry.indicatorChannel.close();
    this.eligible.delete(id);
    if (this.entries.size > 0) {
      this.publish();
      void this.update();
      return;
    }
    // A remount puts the same session back in the same turn: stop only when it stays empty.
    if (this.stopTimer === null) {
      this.stopTimer = this.doors.clock.setTimeout(() => {
        this.stopTimer = null;
        if (this.entries.size === 0) this.stop();
      }, 0);
    }
  }

  private start(): void {
    this.running = true;
    this.epoch += 1;
    this.bars = this.doors.openChannel(BARS_CHANNEL, (m) => this.barsMessage(m));
    try {
      this.geometry = this.doors.shell.onWindowEvent('main', (event) => {
        if (event.type === 'moved' || event.type === 'resized') void this.update();
      });
    } catch {
      this.geometry = null;
    }
    this.createSurface(this.surfaces.indicator, INDICATOR_WINDOW);
    this.timer = this.doors.clock.setInterval(() => void this.update(), BARS_UPDATE_INTERVAL_MS);
    this.publish();
    void this.update();
  }

  private stop(): void {
    if (!this.running) return;
    this.running = false;
    this.epoch += 1;
    this.geometry?.();
    this.geometry = null;
    this.doors.clock.clearInterval(this.timer);
    this.timer = null;
    this.bars?.close();
    this.bars = null;
    for (const surface of BARS_SURFACES) this.retire(this.surfaces[surface]);
    this.controllerId = null;
    this.indicatorId = null;
    this.eligible = new Set();
    this.explicitUntil = 0;
    this.platformKnown = false;
    this.nextPlatformAt = 0;
    this.independent = true;
  }

  // -------------------------------------------------------------------------------
  // Surfaces

  /** Creates the surface's window once the previous window of its label is gone. */
  private createSurface(s: Surface, options: WindowOptions): void {
    if (s.creation) return;
    const epoch = this.epoch;
    s.epoch = epoch;
    s.created = false;
    s.failed = false;
    s.ready = false;
    s.shown = false;
    s.attached = null;
    s.independent = this.independent;
    const creation: Promise<void> = s.retired
      .then(() => {
        if (epoch !== this.epoch || s.creation !== creation) return undefined;
        return createSessionWindow(s.label, surfaceUrl(s.key), options, this.doors.shell).then(() => {
          if (s.creation === creation) s.created = true;
        });
      })
      .catch((error) => {
        if (s.creation !== creation) return;
        s.failed = true;
        reportSessionWindowFailure(s.key, 'create', error);
      });
    s.creation = creation;
  }

  /** Destroys the surface's window once its creation settled; a new one waits for that. */
  private retire(s: Surface): void {
    const creation = s.creation;
    if (!creation) return;
    s.creation = null;
    s.created = false;
    s.ready = false;
    s.shown = false;
    s.attached = null;
    const win = this.doors.shell.window(s.label);
    s.retired = creation.then(() => win.destroy()).then(swallow, swallow);
  }

  /** Shows or hides a surface that is created, ready and of this epoch. */
  private async setVisible(s: Surface, want: boolean, epoch: number): Promise<void> {
    if (!s.creation || !s.created || !s.ready || s.epoch !== epoch || epoch !== this.epoch) return;
    const win = this.doors.shell.window(s.label);
    const actual = await win.isVisible().catch(() => !want);
    if (epoch !== this.epoch || !s.created) return;
    if (s.shown === want && actual === want) return;
    const passive = await this.doors.shell.invoke<unknown>('show_passive_session_window', { label: s.label, visible: want }).catch(() => false);
    if (epoch !== this.epoch || !s.created) return;
    if (passive !== true) await (want ? win.show() : win.hide());
    if (epoch !== this.epoch) return;
    s.shown = want;
  }

  // -------------------------------------------------------------------------------
  // Selection and the snapshot

  private controllerIds(): string[] {
    return [...this.entries.values()].filter((e) => !e.host).map((e) => e.id);
  }

  /** Applies the snapshot's selection rules. */
  private normalize(): void {
    const controllers = this.controllerIds();
    if (this.controllerId === null || !controllers.includes(this.controllerId)) this.controllerId = controllers[0] ?? null;
    const eligible = [...this.entries.keys()].filter((id) => this.eligible.has(id));
    if (this.indicatorId === null || !eligible.includes(this.indicatorId)) this.indicatorId = eligible[0] ?? null;
  }

  snapshot(): BarsSnapshot {
    this.normalize();
    const connections: BarConnection[] = [];
    let unread = 0;
    for (const e of this.entries.values()) {
      const status = (e.indicator ?? e.remote) as Record<string, unknown> | null;
      const session = isRecord(status?.session) ? status.session : null;
      const started = session?.startedAt;
      connections.push({
        id: e.id,
        name: nameOf(session, e.host),
        host: e.host,
        mode: typeof session?.mode === 'string' ? session.mode : 'online',
        createdAt: typeof started === 'number' ? started : typeof session?.createdAt === 'number' ? session.createdAt : 0,
        unread: e.unread,
        fileTransferActive: e.fileActive,
        indicatorEligible: this.eligible.has(e.id),
      });
      unread += e.unread;
    }
    const controller = this.controllerId ? this.entries.get(this.controllerId) : undefined;
    const indicator = this.indicatorId ? this.entries.get(this.indicatorId) : undefined;
    return {
      connections,
      controllerId: this.controllerId,
      indicatorId: this.indicatorId,
      unread,
      attention: this.attention,
      remote: controller?.remote ?? null,
      indicator: indicator?.indicator ?? null,
      viewer: controller?.viewer ?? null,
    };
  }

  private publish(): void {
    if (!this.running || !this.bars) return;
    this.bars.post({ type: 'bars_status', ...this.snapshot() });
  }

  /** Brings a session forward in the bars; with `restore` it wins over automatic selection for a while. */
  select(id: string, restore: boolean): void {
    const entry = this.entries.get(id);
    if (!entry || !this.running) return;
    this.indicatorId = id;
    if (restore) this.explicitUntil = this.doors.clock.now() + EXPLICIT_SELECTION_MS;
    if (!entry.host) {
      this.controllerId = id;
      entry.remoteChannel.post({ type: 'controls_ready' });
    }
    try {
      entry.select();
    } catch {
      // The owner's own trouble; the bars go on.
    }
    this.publish();
    if (restore) entry.indicatorChannel.post({ type: 'restore' });
    void this.update();
  }

  private note(entry: Entry, keys: Iterable<string>): void {
    for (const key of keys) {
      if (entry.keys.has(key)) continue;
      entry.keys.add(key);
      this.attention += 1;
      if (entry.keys.size > MAX_NOTICE_KEYS) entry.keys.delete(entry.keys.values().next().value as string);
    }
  }

  publishStatus(id: string, status: Message): void {
    const entry = this.entries.get(id);
    if (!entry || !isRecord(status)) return;
    if (isIndicatorStatus(status)) {
      entry.indicator = status;
      if (typeof status.chatUnread === 'number' && status.chatUnread >= 0) entry.unread = status.chatUnread;
    } else entry.remote = status;
    this.note(entry, sessionBarNoticeKeys(status));
    const latest = entry.indicator ?? entry.remote;
    entry.fileActive = fileTransferActive((latest?.fileTransfer ?? null) as FileTransferView | null) || isRecord(latest?.incomingFile);
    this.publish();
  }

  publishViewer(id: string, state: Message): void {
    const entry = this.entries.get(id);
    if (!entry || !isRecord(state)) return;
    entry.viewer = state;
    this.normalize();
    if (this.controllerId === id) this.publish();
  }

  publishChat(id: string, lastId: string | null, unread: number): void {
    const entry = this.entries.get(id);
    if (!entry) return;
    const count = Number.isInteger(unread) && unread > 0 ? unread : 0;
    if (lastId !== null && lastId !== entry.chatId && count > 0) {
      entry.chatMark = ++this.chatMarks;
      this.attention += 1;
    }
    entry.chatId = lastId;
    entry.unread = count;
    this.publish();
  }

  // -------------------------------------------------------------------------------
  // Requests of the surfaces

  private barsMessage(m: Message): void {
    if (!this.running || !isRecord(m) || typeof m.type !== 'string') return;
    switch (m.type) {
      case 'bars_ready': {
        if (!isSurface(m.surface)) return;
        const s = this.surfaces[m.surface];
        if (s.creation) s.ready = true;
        this.publish();
        void this.update();
        return;
      }
      case 'bars_select': {
        if (!isSurface(m.surface) || typeof m.id !== 'string') return;
        const entry = this.entries.get(m.id);
        if (!entry) return;
        if (m.surface === 'indicator') {
          if (!this.eligible.has(m.id)) return;
          this.indicatorId = m.id;
          this.publish();
          return;
        }
        if (m.surface === 'controls' && entry.host) return;
        this.select(m.id, true);
        return;
      }
      case 'bars_chat': {
        if (typeof m.id !== 'string') return;
        let target: Entry | undefined;
        for (const e of this.entries.values()) if (e.unread > 0 && e.chatMark > 0 && (!target || e.chatMark > target.chatMark)) target = e;
        target ??= this.entries.get(m.id);
        target?.indicatorChannel.post({ type: 'show_chat' });
        return;
      }
      case 'bars_command':
        this.command(m.surface, m.id, m.message);
        return;
      default:
        return;
    }
  }

  private command(surface: unknown, id: unknown, message: unknown): void {
    if (!isSurface(surface) || typeof id !== 'string' || !isRecord(message) || typeof message.type !== 'string') return;
    const entry = this.entries.get(id);
    if (!entry || !SURFACE_COMMANDS[surface].has(message.type)) return;
    this.normalize();
    if (surface === 'controls') {
      if (entry.host || this.controllerId !== id) return;
      entry.remoteChannel.post(message);
    } else if (surface === 'indicator') {
      if (this.indicatorId !== id) return;
      entry.indicatorChannel.post(message);
    } else {
      entry.indicatorChannel.post({ type: 'stop' });
    }
  }

  // -------------------------------------------------------------------------------
  // Update

  /** Runs one update at a time; a request during one runs once more after it. */
  async update(): Promise<void> {
    if (!this.running) return;
    if (this.updating) {
      this.updateAgain = true;
      return;
    }
    this.updating = true;
    try {
      do {
        this.updateAgain = false;
        try {
          await this.updateOnce(this.epoch);
        } catch {
          // Retried on the next tick.
        }
      } while (this.updateAgain && this.running);
    } finally {
      this.updating = false;
    }
  }

  private async updateOnce(epoch: number): Promise<void> {
    const { shell, clock } = this.doors;
    const current = () => epoch === this.epoch && this.running;

    // 1. The platform.
    if (!this.platformKnown && clock.now() >= this.nextPlatformAt) {
      this.nextPlatformAt = clock.now() + PLATFORM_QUERY_INTERVAL_MS;
      const answer = await shell.invoke<unknown>('get_platform_info').catch(() => null);
      if (!current()) return;
      this.platformKnown = answer === 'windows' || answer === 'linux' || answer === 'macos';
      this.independent = !this.platformKnown || answer === 'linux';
    }
    const connections = this.surfaces.connections;
    if (connections.creation && connections.independent !== this.independent) this.retire(connections);
    if (!connections.creation) this.createSurface(connections, this.independent ? CONNECTIONS_INDEPENDENT_WINDOW : CONNECTIONS_DOCKED_WINDOW);
    if (!this.surfaces.indicator.creation) this.createSurface(this.surfaces.indicator, INDICATOR_WINDOW);

    // 2. The controller bar exists while a controller session does.
    const controls = this.surfaces.controls;
    const controllers = this.controllerIds();
    if (controllers.length === 0 || controls.failed) this.retire(controls);
    else if (!controls.creation) this.createSurface(controls, CONTROLS_WINDOW);

    // 3. The viewers.
    const visible: string[] = [];
    const minimized = new Set<string>();
    for (const id of controllers) {
      const win = shell.window(remoteLabel(id));
      const [shown, small] = await Promise.all([win.isVisible().catch(() => false), win.isMinimized().catch(() => false)]);
      if (!current()) return;
      if (small) minimized.add(id);
      else if (shown) visible.push(id);
    }

    // 4. A visible viewer takes the bar unless the user chose another one just now.
    this.normalize();
    if (visible.length > 0 && (this.controllerId === null || !visible.includes(this.controllerId)) && clock.now() >= this.explicitUntil) {
      const id = visible[0]!;
      this.controllerId = id;
      this.publish();
      this.entries.get(id)?.remoteChannel.post({ type: 'controls_ready' });
    }

    // 5. The controller bar follows the selected viewer.
    if (controls.created && controls.epoch === epoch && visible.length > 0 && this.controllerId && controls.attached !== this.controllerId) {
      const id = this.controllerId;
      const ok = await shell.invoke('attach_session_controls', { sessionId: id }).then(
        () => true,
        () => false,
      );
      if (!current()) return;
      if (ok && controls.created) controls.attached = id;
    }
    await this.setVisible(controls, visible.length > 0, epoch);
    if (!current()) return;

    // 6. The indicator.
    let mainMinimized = false;
    if (!this.independent || connections.creation) {
      mainMinimized = await shell
        .window('main')
        .isMinimized()
        .catch(() => false);
      if (!current()) return;
    }
    const eligible = new Set<string>();
    for (const e of this.entries.values()) {
      if (this.independent || (e.host ? mainMinimized : minimized.has(e.id))) eligible.add(e.id);
    }
    const changed = eligible.size !== this.eligible.size || [...eligible].some((id) => !this.eligible.has(id));
    this.eligible = eligible;
    if (changed) this.publish();
    await this.setVisible(this.surfaces.indicator, eligible.size > 0, epoch);
    if (!current()) return;

    // 7. The connections list.
    if (!this.independent && !mainMinimized) await this.dock(connections, epoch).catch(swallow);
    if (!current()) return;
    await this.setVisible(connections, !mainMinimized, epoch);
  }

  /** Places the docked list beside the main window, as high as it, inside the work area. */
  private async dock(s: Surface, epoch: number): Promise<void> {
    if (!s.created || s.independent) return;
    const { shell } = this.doors;
    const main = shell.window('main');
    const [position, size, scale, monitor] = await Promise.all([main.outerPosition(), main.outerSize(), main.scaleFactor(), main.currentMonitor()]);
    if (epoch !== this.epoch) return;
    const ratio = scale > 0 ? scale : 1;
    const area = monitor?.workArea ?? null;
    let height = Math.min(1000, Math.max(160, Math.round(size.height / ratio)));
    if (area) height = Math.min(height, Math.floor(area.height / ratio));
    let x = Math.round((position.x + size.width) / ratio) + 8;
    let y = Math.round(position.y / ratio);
    if (area) {
      const left = area.x / ratio;
      const top = area.y / ratio;
      x = Math.round(Math.min(Math.max(x, left), left + area.width / ratio - CONNECTIONS_DOCKED_WINDOW.width!));
      y = Math.round(Math.min(Math.max(y, top), top + area.height / ratio - height));
    }
    const win = shell.window(s.label);
    const inner = await win.innerSize();
    if (Math.abs(inner.width - CONNECTIONS_DOCKED_WINDOW.width! * ratio) > 1 || Math.abs(inner.height - height * ratio) > 1) {
      await win.setSize(CONNECTIONS_DOCKED_WINDOW.width!, height);
    }
    await win.setPosition(x, y);
  }

  /** The surfaces' state and the eligible sessions, as the lab page shows them. */
  debugState(): { surfaces: Record<BarsSurface, { created: boolean; ready: boolean; shown: boolean; attached: string | null; exists: boolean }>; eligible: string[]; epoch: number } {
    const view = (s: Surface) => ({ created: s.created, ready: s.ready, shown: s.shown, attached: s.attached, exists: s.creation !== null });
    return {
      surfaces: { controls: view(this.surfaces.controls), indicator: view(this.surfaces.indicator), connections: view(this.surfaces.connections) },
      eligible: [...this.eligible],
      epoch: this.epoch,
    };
  }
}

// ---------------------------------------------------------------------------------
// The window's registry and the functions the session owners call

const pageClock: EngineClock = {
  now: () => performance.now(),
  setTimeout: (run, ms) => globalThis.setTimeout(run, ms),
  clearTimeout: (timer) => globalThis.clearTimeout(timer as ReturnType<typeof setTimeout>),
  setInterval: (run, ms) => globalThis.setInterval(run, ms),
  clearInterval: (timer) => globalThis.clearInterval(timer as ReturnType<typeof setInterval>),
};

let registry: FloatingControlsRegistry | null = null;

/** The registry of this window (made on first use with the page's shell and clock). */
export function floatingControlsRegistry(): FloatingControlsRegistry {
  registry ??= new FloatingControlsRegistry({ shell: currentShell(), clock: pageClock, openChannel: broadcastChannel });
  return registry;
}

/** Replaces the window's registry (tests; the lab page). */
export function setFloatingControlsRegistry(next: FloatingControlsRegistry | null): void {
  registry = next;
}

/** Registers a session with the shared bars while it is active (and the page runs in the shell). */
export function useFloatingControlsOwner(sessionId: string | null | undefined, active: boolean, host: boolean, onSelected: (sessionId: string) => void): void {
  const selected = useRef(onSelected);
  selected.current = onSelected;
  const enabled = active && !!sessionId && inShell();
  useEffect(() => {
    if (!enabled || !sessionId) return undefined;
    return floatingControlsRegistry().register(sessionId, host, () => selected.current(sessionId));
  }, [enabled, sessionId, host]);
}

export function publishSessionBarStatus(id: string, status: Message): void {
  registry?.publishStatus(id, status);
}

export function publishSessionBarViewer(id: string, state: Message): void {
  registry?.publishViewer(id, state);
}

export function publishSessionBarChat(id: string, lastMessageId: string | null, unread: number): void {
  registry?.publishChat(id, lastMessageId, unread);
}

/** A viewer window gained the focus. */
export function selectSessionBar(id: string): void {
  registry?.select(id, false);
}

/** The user navigated to a session on purpose. */
export function restoreSessionBar(id: string): void {
  registry?.select(id, true);
}

/** The door the connection runtime publishes through. */
export const sharedBarsDoor: SharedBarsDoor = {
  remoteStatus: publishSessionBarStatus,
  indicatorStatus: publishSessionBarStatus,
  viewerState: publishSessionBarViewer,
  chat: publishSessionBarChat,
  select: selectSessionBar,
};
