// The drawing engine of the remote viewport. It owns the visible canvas and a back
// buffer holding the host's screen at its own size: each frame is decoded with
// `createImageBitmap` as soon as it arrives, results are applied to the back buffer in
// arrival order, and the damaged part is copied to the visible canvas once per
// animation frame (through the monitor projection when the composite surface is tiled).
// Every frame is acknowledged with whether it was decoded; whenever the picture cannot
// be trusted any more the host is asked for a fresh full one.
import { projectMonitors, type MonitorDescription, type MonitorLayout, type MonitorProjection, type Rect } from './monitorTiles';

export interface MonitorContext {
  displayId: string;
  streamGeneration: string;
}

/** One frame as the viewer window passes it on. */
export interface RemoteFrame {
  width: number;
  height: number;
  jpegBase64: string;
  sequence: number;
  format?: 'jpeg' | 'png';
  screenWidth?: number;
  screenHeight?: number;
  x?: number;
  y?: number;
  patchWidth?: number;
  patchHeight?: number;
  keyframe?: boolean;
  displayId?: string;
  streamGeneration?: string;
}

export type Acknowledge = (sequence: number, context: MonitorContext | null, decoded: boolean) => void;

export interface DecodedPicture {
  readonly width: number;
  readonly height: number;
  close?(): void;
}

export interface ViewportDoors {
  acknowledge: Acknowledge;
  /** Asks the host for a fresh full picture. */
  refresh: () => void;
  /** Lets go of every key and button held through the viewport. */
  releaseInput?: () => void;
  decode?: (blob: Blob) => Promise<DecodedPicture>;
  requestAnimationFrame?: (paint: () => void) => unknown;
  createCanvas?: () => HTMLCanvasElement;
  /** Told after each paint of the visible canvas. */
  painted?: () => void;
}

export interface ViewportState {
  /** The visible canvas's logical size, null while no valid picture is shown. */
  dimensions: { width: number; height: number } | null;
  valid: boolean;
}

export const VIEWPORT_FILL = '#101820';

// The context as a comparable key: "" for a frame without one.
function contextKey(frame: { displayId?: string; streamGeneration?: string }): string {
  return frame.displayId !== undefined && frame.streamGeneration !== undefined ? `${frame.displayId}\n${frame.streamGeneration}` : '';
}

function contextOf(frame: RemoteFrame): MonitorContext | null {
  return frame.displayId !== undefined && frame.streamGeneration !== undefined
    ? { displayId: frame.displayId, streamGeneration: frame.streamGeneration }
    : null;
}

const hasFromBase64 = typeof (Uint8Array as unknown as { fromBase64?: unknown }).fromBase64 === 'function';

export function base64Bytes(text: string): Uint8Array<ArrayBuffer> {
  if (hasFromBase64) return (Uint8Array as unknown as { fromBase64(t: string): Uint8Array<ArrayBuffer> }).fromBase64(text);
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

interface Pending {
  frame: RemoteFrame;
  epoch: number;
  picture: Promise<DecodedPicture | null>;
}

function union(a: Rect | null, b: Rect): Rect {
  if (!a) return b;
  const x = Math.min(a.x, b.x);
  const y = Math.min(a.y, b.y);
  return { x, y, width: Math.max(a.x + a.width, b.x + b.width) - x, height: Math.max(a.y + a.height, b.y + b.height) - y };
}

export class ViewportEngine {
  private readonly back: HTMLCanvasElement;
  private readonly decode: (blob: Blob) => Promise<DecodedPicture>;
  private readonly nextAnimationFrame: (paint: () => void) => unknown;
  private state: ViewportState = { dimensions: null, valid: false };
  private readonly listeners = new Set<() => void>();

  private frame: RemoteFrame | null = null;
  private monitors: readonly MonitorDescription[] = [];
  private layout: MonitorLayout = 'native';
  private inventoryKey = 'native';
  private valid = false;
  // The context of the last decoded picture; undefined before any.
  private decodedKey: string | undefined = undefined;
  private decodedDisplay: string | undefined = undefined;
  private projection: MonitorProjection | null = null;
  private damage: Rect | null = null;
  private repaintAll = false;
  private paintQueued = false;
  private epoch = 0;
  private readonly queue: Pending[] = [];
  private applying = false;
  private disposed = false;

  constructor(
    private readonly canvas: HTMLCanvasElement,
    private readonly doors: ViewportDoors,
  ) {
    this.back = doors.createCanvas?.() ?? canvas.ownerDocument.createElement('canvas');
    this.decode = doors.decode ?? ((blob) => createImageBitmap(blob));
    this.nextAnimationFrame = doors.requestAnimationFrame ?? ((paint) => requestAnimationFrame(paint));
  }

  getState = (): ViewportState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  /** The projection shown now, for mapping input on a tiled canvas. */
  currentProjection(): MonitorProjection | null {
    return this.projection;
  }

  /** The back buffer's size: the host screen as decoded. */
  sourceSize(): { width: number; height: number } | null {
    return this.valid ? { width: this.back.width, height: this.back.height } : null;
  }

  dispose(): void {
    this.disposed = true;
    this.epoch++;
    this.queue.length = 0;
    this.listeners.clear();
  }

  /** A new frame from the viewer window, or null when there is none. */
  show(frame: RemoteFrame | null): void {
    if (this.disposed || frame === this.frame) return;
    const previous = this.frame;
    this.frame = frame;
    const streamChanged = frame === null || previous === null || contextKey(frame) !== contextKey(previous);
    if (streamChanged && (frame === null || contextKey(frame) !== this.decodedKey)) this.resetStream();
    if (frame === null) return;
    const epoch = this.epoch;
    let picture: Promise<DecodedPicture | null>;
    try {
      const blob = new Blob([base64Bytes(frame.jpegBase64)], { type: `image/${frame.format === 'png' ? 'png' : 'jpeg'}` });
      picture = this.decode(blob).catch(() => null);
    } catch {
      picture = Promise.resolve(null);
    }
    this.queue.push({ frame, epoch, picture });
    void this.applyQueued();
  }

  /** The announced monitors and the chosen layout; a change repaints the picture. */
  setMonitors(monitors: readonly MonitorDescription[], layout: MonitorLayout): void {
    const key = layout + '|' + monitors.map((m) => [m.id, m.left, m.top, m.width, m.height].join(',')).join(';');
    this.monitors = monitors;
    this.layout = layout;
    if (key === this.inventoryKey) return;
    this.inventoryKey = key;
    this.doors.releaseInput?.();
    if (this.valid) {
      this.repaintAll = true;
      this.schedulePaint();
    }
  }

  private resetStream(): void {
    this.doors.releaseInput?.();
    this.epoch++;
    this.valid = false;
    this.decodedKey = undefined;
    this.decodedDisplay = undefined;
    this.projection = null;
    this.damage = null;
    this.publish({ dimensions: null, valid: false });
  }

  private async applyQueued(): Promise<void> {
    if (this.applying) return;
    this.applying = true;
    try {
      while (this.queue.length > 0) {
        const next = this.queue[0] as Pending;
        const picture = await next.picture;
        this.queue.shift();
        if (this.disposed) {
          picture?.close?.();
          return;
        }
        // Overtaken: the stream was reset meanwhile, or a newer full picture follows.
        const overtaken =
          next.epoch !== this.epoch ||
          this.queue.some((later) => later.epoch === next.epoch && later.frame.keyframe !== false && contextKey(later.frame) === contextKey(next.frame));
        if (overtaken) {
          picture?.close?.();
          continue;
        }
        this.apply(next.frame, picture);
      }
    } finally {
      this.applying = false;
    }
  }

  private refuse(frame: RemoteFrame): void {
    this.doors.acknowledge(frame.sequence, contextOf(frame), false);
    this.doors.refresh();
  }

  private apply(frame: RemoteFrame, picture: DecodedPicture | null): void {
    if (!picture) {
      this.refuse(frame);
      return;
    }
    try {
      const screenWidth = frame.screenWidth ?? frame.width;
      const screenHeight = frame.screenHeight ?? frame.height;
      const full = frame.keyframe !== false;
      const key = contextKey(frame);
      if (!full && (!this.valid || key !== this.decodedKey || this.back.width !== screenWidth || this.back.height !== screenHeight)) {
        this.refuse(frame);
        return;
      }
      if (this.back.width !== screenWidth || this.back.height !== screenHeight) {
        this.back.width = screenWidth;
        this.back.height = screenHeight;
        this.repaintAll = true;
      }
      const context = this.back.getContext('2d', { alpha: false });
      if (!context) {
        this.doors.acknowledge(frame.sequence, contextOf(frame), false);
        return;
      }
      const at: Rect = { x: frame.x ?? 0, y: frame.y ?? 0, width: frame.patchWidth ?? screenWidth, height: frame.patchHeight ?? screenHeight };
      context.drawImage(picture as unknown as CanvasImageSource, at.x, at.y, at.width, at.height);
      this.damage = union(this.damage, at);
      this.valid = true;
      this.decodedKey = key;
      this.decodedDisplay = frame.displayId;
    } finally {
      picture.close?.();
    }
    this.doors.acknowledge(frame.sequence, contextOf(frame), true);
    this.schedulePaint();
  }

  private schedulePaint(): void {
    if (this.paintQueued) return;
    this.paintQueued = true;
    this.nextAnimationFrame(() => {
      this.paintQueued = false;
      if (!this.disposed) this.paint();
    });
  }

  // Back buffer to visible canvas: the damaged part, or everything through a projection.
  private paint(): void {
    if (!this.valid) return;
    const damage = this.damage;
    this.damage = null;
    const ok = this.paintNow(damage);
    if (ok) this.doors.painted?.();
    else {
      this.valid = false;
      this.repaintAll = true;
      this.publish({ dimensions: null, valid: false });
      this.doors.refresh();
    }
  }

  private paintNow(damage: Rect | null): boolean {
    try {
      const source = this.back;
      const projection = projectMonitors(this.monitors, this.decodedDisplay, source.width, source.height, this.layout);
      const width = projection ? projection.width : source.width;
      const height = projection ? projection.height : source.height;
      let whole = this.repaintAll || projection !== null || this.projection !== null;
      if (this.canvas.width !== width || this.canvas.height !== height) {
        this.canvas.width = width;
        this.canvas.height = height;
        whole = true;
      }
      const context = this.canvas.getContext('2d', { alpha: false });
      if (!context) return false;
      if (projection) {
        context.fillStyle = VIEWPORT_FILL;
        context.fillRect(0, 0, width, height);
        for (const tile of projection.tiles) {
          const s = tile.source;
          const d = tile.destination;
          context.drawImage(source, s.x, s.y, s.width, s.height, d.x, d.y, d.width, d.height);
        }
      } else if (whole) {
        context.drawImage(source, 0, 0);
      } else if (damage) {
        context.drawImage(source, damage.x, damage.y, damage.width, damage.height, damage.x, damage.y, damage.width, damage.height);
      }
      this.projection = projection;
      this.repaintAll = false;
      this.publish({ dimensions: { width, height }, valid: true });
      return true;
    } catch {
      return false;
    }
  }

  private publish(patch: Partial<ViewportState>): void {
    const next = { ...this.state, ...patch };
    const d0 = this.state.dimensions;
    const d1 = next.dimensions;
    const same = next.valid === this.state.valid && (d0 === d1 || (d0 !== null && d1 !== null && d0.width === d1.width && d0.height === d1.height));
    if (same) return;
    this.state = next;
    for (const listener of [...this.listeners]) listener();
  }
}
