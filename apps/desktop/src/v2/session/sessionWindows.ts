// The windows a session opens besides the main window: a common factory, the readiness
// of a window (the shell's "created" and the page's own "ready"), the failure report,
// the title rule and the drag of the small bar windows.
import { useCallback, useEffect, useRef, type PointerEvent as ReactPointerEvent } from 'react';
import { shell as currentShell, type Shell, type ShellWindow, type WindowOptions } from '../../lib/shell';

/** The application's name, the default title of every window (the main window's own title). */
export const APP_NAME = 'Velto';

/** The same browser arguments as the main window: a hidden or covered session window keeps its timers. */
export const SESSION_WINDOW_BROWSER_ARGS =
  '--disable-background-timer-throttling --disable-renderer-backgrounding --disable-backgrounding-occluded-windows';

export type SessionWindowPhase = 'pending' | 'created' | 'ready' | 'failed';
export type SessionWindowKind = 'remote' | 'indicator' | 'transfer' | 'controls' | 'connections';
export type SessionWindowFailureStage = 'create' | 'ready' | 'show' | 'listener';

export interface SessionWindowDiagnostic {
  kind: SessionWindowKind;
  stage: SessionWindowFailureStage;
  hresult?: string;
}

/** What a session window's options may add to the shell's: native file drops (always off here). */
export type SessionWindowOptions = WindowOptions & { dragDropEnabled?: boolean };

// Bidirectional embeddings and overrides (U+202A–U+202E), isolates (U+2066–U+2069) and
// the C0 and C1 controls: a peer's name could otherwise reorder or hide the rest of the title.
const TITLE_UNSAFE = /[\u0000-\u001f\u007f-\u009f\u202a-\u202e\u2066-\u2069]/g;
export const MAX_TITLE_PEER_CHARS = 80;

/** The title of a session window: the peer's cleaned name, the purpose and the brand, joined by " · ". */
export function sessionWindowTitle(peerName: string | null | undefined, purpose: string, brand: string = APP_NAME): string {
  const cleaned = (peerName ?? '').replace(TITLE_UNSAFE, '').trim();
  // Cut by code points, so a pair of surrogates is never split.
  const peer = Array.from(cleaned).slice(0, MAX_TITLE_PEER_CHARS).join('').trim();
  return [peer, purpose.trim(), brand.trim()].filter((part) => part !== '').join(' · ');
}

/** Creates a session window with the options every window of the application shares. */
export function createSessionWindow(
  label: string,
  url: string,
  options: WindowOptions = {},
  target: Shell = currentShell(),
): Promise<ShellWindow> {
  const full: SessionWindowOptions = {
    ...options,
    title: options.title ?? APP_NAME,
    dragDropEnabled: false,
    additionalBrowserArgs: SESSION_WINDOW_BROWSER_ARGS,
  };
  return target.createWindow(label, url, full);
}

/**
 * A window is ready only once the shell reported it created and its page said "ready",
 * in either order. After a failure or `dispose` nothing moves it any more; a failure
 * never undoes "ready".
 */
export class SessionWindowReadiness {
  private state: SessionWindowPhase = 'pending';
  private pageReady = false;
  private frozen = false;

  get phase(): SessionWindowPhase {
    return this.state;
  }

  get disposed(): boolean {
    return this.frozen;
  }

  /** The shell's "created" event; true when this made the window ready. */
  created(): boolean {
    if (this.frozen || this.state !== 'pending') return false;
    this.state = this.pageReady ? 'ready' : 'created';
    return this.state === 'ready';
  }

  /** The page's "ready" message; true when this made the window ready. */
  ready(): boolean {
    if (this.frozen || this.state === 'failed' || this.state === 'ready') return false;
    this.pageReady = true;
    if (this.state === 'created') this.state = 'ready';
    return this.state === 'ready';
  }

  /** True when the window failed now. */
  fail(): boolean {
    if (this.frozen || this.state === 'ready' || this.state === 'failed') return false;
    this.state = 'failed';
    return true;
  }

  dispose(): void {
    this.frozen = true;
  }
}

// Only a platform error number (a failure HRESULT: top bit set) is kept; any other
// error text could carry a path or a name and stays out of the report.
const HRESULT = /^0x[89a-f][0-9a-f]{7}$/i;

function errorText(error: unknown): string | null {
  if (typeof error === 'string') return error;
  if (typeof error === 'object' && error !== null) {
    const code = (error as { code?: unknown }).code;
    if (typeof code === 'string') return code;
    const message = (error as { message?: unknown }).message;
    if (typeof message === 'string') return message;
  }
  return null;
}

export function sessionWindowDiagnostic(kind: SessionWindowKind, stage: SessionWindowFailureStage, error?: unknown): SessionWindowDiagnostic {
  const diagnostic: SessionWindowDiagnostic = { kind, stage };
  const text = errorText(error)?.trim();
  if (text && HRESULT.test(text)) diagnostic.hresult = '0x' + text.slice(2).toUpperCase();
  return diagnostic;
}

/** Writes the failure of a session window to the console and answers its diagnostic. */
export function reportSessionWindowFailure(kind: SessionWindowKind, stage: SessionWindowFailureStage, error?: unknown): SessionWindowDiagnostic {
  const diagnostic = sessionWindowDiagnostic(kind, stage, error);
  console.warn('Velto session window failure', diagnostic);
  return diagnostic;
}

// ---------------------------------------------------------------------------------
// Dragging a bar window

export interface WindowDragDoors {
  window: () => ShellWindow;
  devicePixelRatio: () => number;
  requestFrame: (run: () => void) => unknown;
}

interface TouchDrag {
  pointerId: number;
  startX: number;
  startY: number;
  origin: { x: number; y: number } | null;
  /** The newest offset not yet applied. */
  pending: { dx: number; dy: number } | null;
  moving: boolean;
}

/**
 * Moves a bar window by pointer: a primary mouse button hands the drag to the window
 * manager; touch and pen move the window by the pointer's screen offset (times the
 * device pixel ratio), one position change at a time, a newer offset replacing a
 * pending one.
 */
export class WindowDrag {
  private drag: TouchDrag | null = null;

  constructor(private readonly doors: WindowDragDoors) {}

  get touchDragging(): boolean {
    return this.drag !== null;
  }

  down(event: { pointerId: number; pointerType: string; button: number; screenX: number; screenY: number }, capture: () => void): void {
    if (event.pointerType === 'mouse') {
      if (event.button === 0) void this.doors.window().startDragging().catch(() => undefined);
      return;
    }
    if (event.pointerType !== 'touch' && event.pointerType !== 'pen') return;
    try {
      capture();
    } catch {
      return;
    }
    const drag: TouchDrag = { pointerId: event.pointerId, startX: event.screenX, startY: event.screenY, origin: null, pending: null, moving: false };
    this.drag = drag;
    void this.doors
      .window()
      .outerPosition()
      .then(
        (origin) => {
          if (this.drag !== drag) return;
          drag.origin = origin;
          this.pump(drag);
        },
        () => {
          if (this.drag === drag) this.drag = null;
        },
      );
  }

  move(event: { pointerId: number; screenX: number; screenY: number }): void {
    const drag = this.drag;
    if (!drag || drag.pointerId !== event.pointerId) return;
    const ratio = this.doors.devicePixelRatio() || 1;
    drag.pending = { dx: (event.screenX - drag.startX) * ratio, dy: (event.screenY - drag.startY) * ratio };
    this.pump(drag);
  }

  /** Pointer up, cancel or lost capture. */
  end(pointerId?: number): void {
    if (this.drag && (pointerId === undefined || this.drag.pointerId === pointerId)) this.drag = null;
  }

  private pump(drag: TouchDrag): void {
    if (drag.moving || !drag.origin || !drag.pending) return;
    drag.moving = true;
    this.doors.requestFrame(() => {
      const offset = drag.pending;
      drag.pending = null;
      if (this.drag !== drag || !offset || !drag.origin) {
        drag.moving = false;
        return;
      }
      const ratio = this.doors.devicePixelRatio() || 1;
      // The shell positions in logical pixels; the offset is in physical ones.
      const x = Math.round((drag.origin.x + offset.dx) / ratio);
      const y = Math.round((drag.origin.y + offset.dy) / ratio);
      void this.doors
        .window()
        .setPosition(x, y)
        .catch(() => undefined)
        .finally(() => {
          drag.moving = false;
          if (this.drag === drag) this.pump(drag);
        });
    });
  }
}

export interface SessionWindowDragHandlers {
  onPointerDown: (event: ReactPointerEvent<HTMLElement>) => void;
  onPointerMove: (event: ReactPointerEvent<HTMLElement>) => void;
  onPointerUp: (event: ReactPointerEvent<HTMLElement>) => void;
  onPointerCancel: (event: ReactPointerEvent<HTMLElement>) => void;
  onLostPointerCapture: (event: ReactPointerEvent<HTMLElement>) => void;
  onContextMenu: (event: { preventDefault(): void }) => void;
}

/** Pointer handlers for a bar window's move handle. */
export function useSessionWindowDrag(target: () => Shell = currentShell): SessionWindowDragHandlers {
  const dragRef = useRef<WindowDrag | null>(null);
  if (!dragRef.current) {
    dragRef.current = new WindowDrag({
      window: () => {
        const s = target();
        return s.window(s.currentLabel());
      },
      devicePixelRatio: () => (typeof window === 'undefined' ? 1 : window.devicePixelRatio),
      requestFrame: (run) => (typeof requestAnimationFrame === 'function' ? requestAnimationFrame(run) : setTimeout(run, 0)),
    });
  }
  const drag = dragRef.current;
  useEffect(() => () => drag.end(), [drag]);
  const onPointerDown = useCallback(
    (event: ReactPointerEvent<HTMLElement>) => {
      const element = event.currentTarget;
      const pointerId = event.pointerId;
      drag.down(event, () => element.setPointerCapture(pointerId));
    },
    [drag],
  );
  const onPointerMove = useCallback((event: ReactPointerEvent<HTMLElement>) => drag.move(event), [drag]);
  const onEnd = useCallback((event: ReactPointerEvent<HTMLElement>) => drag.end(event.pointerId), [drag]);
  const onContextMenu = useCallback(
    (event: { preventDefault(): void }) => {
      if (drag.touchDragging) event.preventDefault();
    },
    [drag],
  );
  return { onPointerDown, onPointerMove, onPointerUp: onEnd, onPointerCancel: onEnd, onLostPointerCapture: onEnd, onContextMenu };
}
