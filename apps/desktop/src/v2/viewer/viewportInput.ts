// Pointer, wheel and key capture on the remote viewport's surface, turned into input
// events for the host.
//
// Only the primary pointer is used. Every accepted button press is preceded by a
// precise move to its point and gets exactly one release, however many pointers held
// the button. Moves go at most one per 25 ms. A printable character typed without
// Ctrl, Alt or Meta goes as text (with Shift let go around it, so the host's keymap
// cannot shift it twice); every other key goes by its code. The wheel goes in whole
// notches. Losing focus, a layout or a stream change releases everything held.
import type { InputEventPayload } from '../../lib/dataChannel';
import { tileInput, type MonitorProjection } from './monitorTiles';
import type { MonitorContext } from './viewportEngine';

export const MOVE_INTERVAL_MS = 25;
export const DIAGNOSTIC_MOVE_INTERVAL_MS = 250;
export const HEARTBEAT_MS = 1000;
export const MAX_OBSERVED = 1000000;
export const SHIFT_KEYS: readonly number[] = [16, 160, 161];

type Button = 'left' | 'middle' | 'right';
const BUTTONS: readonly (Button | undefined)[] = ['left', 'middle', 'right'];

export interface ViewportDiagnostic {
  boundary: 'viewport';
  stage: 'received' | 'heartbeat' | 'error' | 'release';
  code: 'ok' | 'stopped';
  eventKind?: string;
  focused: boolean;
  inputAvailable: boolean;
  pointerCaptured: boolean;
  count: number;
}

export interface ViewportInputDoors {
  sendInput: (event: InputEventPayload, precise: boolean, context: MonitorContext | null) => void;
  onKeyboardFocus?: (focused: boolean) => void;
  onInputDiagnostic?: (diagnostic: ViewportDiagnostic) => void;
  /** The picture is valid and of the current frame's stream. */
  pictureReady: () => boolean;
  /** The current frame's monitor context, if it has one. */
  frameContext: () => MonitorContext | null;
  /** The tiled projection shown now and the source size it maps onto, if any. */
  projection?: () => { projection: MonitorProjection; width: number; height: number } | null;
  now?: () => number;
}

interface Owned {
  element: Element;
  buttons: Set<Button>;
}

/**
 * What one notch of a mouse wheel reads as in each unit a wheel event may report it in.
 * The legacy `wheelDelta` counts 120 a notch (WebKitGTK reports one notch of X's wheel
 * as 86 pixels and a `wheelDelta` of 120); the other units are the fallback of an engine
 * without it.
 */
export const WHEEL_NOTCH = { legacy: 120, pixel: 100, line: 3, page: 1 } as const;

/** The parts of a wheel event the notch count reads; `wheelDeltaX`/`wheelDeltaY` where the engine has them. */
export interface WheelReading {
  deltaX: number;
  deltaY: number;
  deltaMode: number;
  wheelDeltaX?: number;
  wheelDeltaY?: number;
}

/**
 * Turns wheel events into whole notches, the unit the host scrolls by (its X11 side
 * turns a delta of n into n clicks): a mouse wheel's notch is one, while the parts a
 * fine wheel or a touchpad sends add up until they make one. Up and right are positive.
 */
export class WheelNotches {
  private x = 0;
  private y = 0;

  /** The whole notches this event completes, or null when it completes none. */
  take(e: WheelReading): { x: number; y: number } | null {
    let x: number;
    let y: number;
    if (typeof e.wheelDeltaY === 'number' && typeof e.wheelDeltaX === 'number' && (e.wheelDeltaX !== 0 || e.wheelDeltaY !== 0)) {
      // The legacy deltas point the other way: positive is up and left.
      x = -e.wheelDeltaX / WHEEL_NOTCH.legacy;
      y = e.wheelDeltaY / WHEEL_NOTCH.legacy;
    } else {
      const unit = e.deltaMode === 1 ? WHEEL_NOTCH.line : e.deltaMode === 2 ? WHEEL_NOTCH.page : WHEEL_NOTCH.pixel;
      x = e.deltaX / unit;
      y = -e.deltaY / unit;
    }
    if (!Number.isFinite(x) || !Number.isFinite(y)) return null;
    // A turn the other way starts afresh.
    this.x = Math.sign(x) === -Math.sign(this.x) ? x : this.x + x;
    this.y = Math.sign(y) === -Math.sign(this.y) ? y : this.y + y;
    const whole = { x: Math.trunc(this.x), y: Math.trunc(this.y) };
    this.x -= whole.x;
    this.y -= whole.y;
    return whole.x !== 0 || whole.y !== 0 ? { x: whole.x || 0, y: whole.y || 0 } : null;
  }

  reset(): void {
    this.x = 0;
    this.y = 0;
  }
}

/** One printable character: a single code point that is not a control character. */
export function printableCharacter(key: string): boolean {
  const points = [...key];
  if (points.length !== 1) return false;
  const code = points[0]!.codePointAt(0)!;
  return !(code <= 0x1f || (code >= 0x7f && code <= 0x9f));
}

export class ViewportInput {
  private readonly heldKeys = new Set<number>();
  private readonly owned = new Map<number, Owned>();
  private readonly notches = new WheelNotches();
  private lastMove = -Infinity;
  private lastDiagnosticMove = -Infinity;
  private observed = 0;
  private focused = false;
  private readonly now: () => number;
  private readonly stops: (() => void)[] = [];
  private heartbeat: ReturnType<typeof setInterval> | null = null;

  constructor(
    private readonly surface: HTMLElement,
    private readonly canvas: HTMLCanvasElement,
    private readonly doors: ViewportInputDoors,
  ) {
    this.now = doors.now ?? (() => performance.now());
    const win = surface.ownerDocument.defaultView!;
    const on = <K extends keyof HTMLElementEventMap>(target: HTMLElement, type: K, handler: (e: HTMLElementEventMap[K]) => void, capture = false) => {
      target.addEventListener(type, handler as EventListener, { capture, passive: false });
      this.stops.push(() => target.removeEventListener(type, handler as EventListener, { capture }));
    };
    on(surface, 'pointerdown', (e) => this.down(e));
    on(surface, 'pointermove', (e) => this.move(e));
    on(surface, 'pointerup', (e) => this.up(e));
    on(surface, 'pointercancel', (e) => this.cancel(e));
    on(surface, 'lostpointercapture', (e) => this.lost(e));
    on(surface, 'wheel', (e) => this.wheel(e));
    on(surface, 'keydown', (e) => this.keyDown(e));
    on(surface, 'keyup', (e) => this.keyUp(e));
    on(surface, 'blur', () => this.blurred(), true);
    on(surface, 'focus', () => this.reportFocus(), true);
    for (const type of ['contextmenu', 'dragover', 'drop'] as const) on(surface, type, (e) => e.preventDefault());
    // Counting listeners for the pipeline diagnostics.
    for (const type of ['pointerdown', 'pointerup', 'pointermove', 'keydown', 'keyup', 'wheel'] as const) {
      on(surface, type, (e) => this.count(e), true);
    }
    const windowBlur = () => this.blurred();
    const windowFocus = () => this.reportFocus();
    const hidden = () => {
      if (surface.ownerDocument.visibilityState === 'hidden') this.blurred();
    };
    win.addEventListener('blur', windowBlur);
    win.addEventListener('focus', windowFocus);
    surface.ownerDocument.addEventListener('visibilitychange', hidden);
    this.stops.push(() => {
      win.removeEventListener('blur', windowBlur);
      win.removeEventListener('focus', windowFocus);
      surface.ownerDocument.removeEventListener('visibilitychange', hidden);
    });
    this.heartbeat = setInterval(() => this.diagnostic('heartbeat', this.doors.pictureReady() ? 'ok' : 'stopped'), HEARTBEAT_MS);
  }

  dispose(): void {
    this.releaseAll();
    for (const stop of this.stops.splice(0)) stop();
    if (this.heartbeat !== null) clearInterval(this.heartbeat);
    this.heartbeat = null;
  }

  /** The keys held now (key codes sent as pressed). */
  get held(): readonly number[] {
    return [...this.heldKeys];
  }

  private hasKeyboardFocus(): boolean {
    const doc = this.surface.ownerDocument;
    return doc.visibilityState === 'visible' && doc.hasFocus() && this.surface.contains(doc.activeElement);
  }

  private reportFocus(): void {
    const focused = this.hasKeyboardFocus();
    if (focused === this.focused) return;
    this.focused = focused;
    this.doors.onKeyboardFocus?.(focused);
  }

  private blurred(): void {
    this.releaseAll();
    if (this.focused) {
      this.focused = false;
      this.doors.onKeyboardFocus?.(false);
    }
  }

  private usableNow(): boolean {
    return this.doors.frameContext() === null || this.doors.pictureReady();
  }

  private diagnostic(stage: ViewportDiagnostic['stage'], code: ViewportDiagnostic['code'], eventKind?: string): void {
    const diagnostic: ViewportDiagnostic = {
      boundary: 'viewport',
      stage,
      code,
      focused: this.hasKeyboardFocus(),
      inputAvailable: this.doors.pictureReady(),
      pointerCaptured: this.owned.size > 0,
      count: this.observed,
    };
    if (eventKind !== undefined) diagnostic.eventKind = eventKind;
    try {
      this.doors.onInputDiagnostic?.(diagnostic);
    } catch {
      // Diagnostics never stop input.
    }
  }

  private count(e: Event): void {
    if (e.type === 'pointermove') {
      const now = this.now();
      if (now - this.lastDiagnosticMove < DIAGNOSTIC_MOVE_INTERVAL_MS) return;
      this.lastDiagnosticMove = now;
    }
    this.observed = Math.min(MAX_OBSERVED, this.observed + 1);
    const kind = { pointerdown: 'mouse_button_down', pointerup: 'mouse_button_up', pointermove: 'mouse_move', keydown: 'key_down', keyup: 'key_up', wheel: 'mouse_wheel' }[e.type];
    this.diagnostic('received', this.usableNow() ? 'ok' : 'stopped', kind);
  }

  private send(event: InputEventPayload, precise: boolean): void {
    this.doors.sendInput(event, precise, this.doors.frameContext());
  }

  /** The pointer's normalised point on the remote picture, or null where input is not used. */
  private point(e: { clientX: number; clientY: number }): { x: number; y: number } | null {
    if (!this.doors.pictureReady()) return null;
    const rect = this.canvas.getBoundingClientRect();
    if (!(rect.width > 0 && rect.height > 0)) return null;
    if (e.clientX < rect.left || e.clientX > rect.right || e.clientY < rect.top || e.clientY > rect.bottom) return null;
    const x = Math.min(1, Math.max(0, (e.clientX - rect.left) / rect.width));
    const y = Math.min(1, Math.max(0, (e.clientY - rect.top) / rect.height));
    const tiled = this.doors.projection?.() ?? null;
    if (tiled) return tileInput(tiled.projection, Math.min(x, 1 - 1e-9), Math.min(y, 1 - 1e-9), tiled.width, tiled.height);
    return { x, y };
  }

  private buttonOf(e: PointerEvent): Button | undefined {
    return e.pointerType === 'touch' ? 'left' : BUTTONS[e.button];
  }

  private heldElsewhere(button: Button, except?: number): boolean {
    for (const [id, owner] of this.owned) if (id !== except && owner.buttons.has(button)) return true;
    return false;
  }

  private move(e: PointerEvent): void {
    if (!e.isPrimary) return;
    const point = this.point(e);
    if (!point) return;
    const now = this.now();
    if (now - this.lastMove < MOVE_INTERVAL_MS) return;
    this.lastMove = now;
    this.send({ type: 'mouse_move', x: point.x, y: point.y }, false);
  }

  private down(e: PointerEvent): void {
    if (!e.isPrimary) return;
    const button = this.buttonOf(e);
    const point = this.point(e);
    if (!button || !point) return;
    this.send({ type: 'mouse_move', x: point.x, y: point.y }, true);
    this.lastMove = this.now();
    e.preventDefault();
    this.surface.focus({ preventScroll: true });
    this.reportFocus();
    const element = e.target instanceof Element ? e.target : this.surface;
    let owner = this.owned.get(e.pointerId);
    if (owner && owner.element !== element) {
      this.releasePointer(e.pointerId);
      owner = undefined;
    }
    if (!owner) {
      owner = { element, buttons: new Set() };
      this.owned.set(e.pointerId, owner);
    }
    const first = !this.heldElsewhere(button, e.pointerId) && !owner.buttons.has(button);
    owner.buttons.add(button);
    try {
      element.setPointerCapture(e.pointerId);
    } catch {
      this.diagnostic('error', 'stopped', 'mouse_button_down');
    }
    if (first) this.send({ type: 'mouse_button_down', button }, true);
  }

  private up(e: PointerEvent): void {
    const owner = this.owned.get(e.pointerId);
    const button = this.buttonOf(e);
    if (!owner || !button || !owner.buttons.has(button)) return;
    owner.buttons.delete(button);
    if (owner.buttons.size === 0) this.endOwnership(e.pointerId, owner);
    if (!this.heldElsewhere(button)) this.send({ type: 'mouse_button_up', button }, true);
  }

  private endOwnership(pointerId: number, owner: Owned): void {
    this.owned.delete(pointerId);
    try {
      if (owner.element.hasPointerCapture(pointerId)) owner.element.releasePointerCapture(pointerId);
    } catch {
      this.diagnostic('error', 'stopped');
    }
  }

  /** Releases every button a pointer holds (that no other pointer still holds). */
  private releasePointer(pointerId: number): void {
    const owner = this.owned.get(pointerId);
    if (!owner) return;
    const buttons = [...owner.buttons];
    owner.buttons.clear();
    this.endOwnership(pointerId, owner);
    for (const button of buttons) if (!this.heldElsewhere(button)) this.send({ type: 'mouse_button_up', button }, true);
  }

  private cancel(e: PointerEvent): void {
    this.releaseKeys();
    this.releasePointer(e.pointerId);
    this.diagnostic('release', 'ok');
  }

  private lost(e: PointerEvent): void {
    if (!this.owned.has(e.pointerId)) return;
    this.releasePointer(e.pointerId);
    this.diagnostic('release', 'ok');
  }

  private wheel(e: WheelEvent): void {
    e.preventDefault();
    if (!this.usableNow()) return;
    if (this.doors.projection?.() && !this.point(e)) return;
    if (e.deltaX === 0 && e.deltaY === 0) return;
    const turned = this.notches.take(e as WheelEvent & WheelReading);
    if (turned) this.send({ type: 'mouse_wheel', delta_x: turned.x, delta_y: turned.y }, true);
  }

  private keyDown(e: KeyboardEvent): void {
    e.preventDefault();
    const code = e.keyCode;
    if (!this.usableNow() || !this.hasKeyboardFocus() || !(code >= 1 && code <= 254)) return;
    if (!e.ctrlKey && !e.altKey && !e.metaKey && !e.isComposing && printableCharacter(e.key) && !this.heldKeys.has(code)) {
      const shifts = SHIFT_KEYS.filter((k) => this.heldKeys.has(k));
      for (const k of shifts) this.send({ type: 'key_up', key_code: k }, true);
      this.send({ type: 'text_input', text: e.key }, true);
      for (const k of shifts) this.send({ type: 'key_down', key_code: k }, true);
      return;
    }
    this.heldKeys.add(code);
    this.send({ type: 'key_down', key_code: code }, true);
  }

  private keyUp(e: KeyboardEvent): void {
    e.preventDefault();
    const code = e.keyCode;
    if (!this.heldKeys.has(code)) return;
    this.heldKeys.delete(code);
    this.send({ type: 'key_up', key_code: code }, true);
  }

  private releaseKeys(): void {
    const keys = [...this.heldKeys];
    this.heldKeys.clear();
    for (const k of keys) this.send({ type: 'key_up', key_code: k }, true);
  }

  /** Lets go of every held key and owned pointer: blur, hidden, unmount, a layout or stream change. */
  releaseAll(): void {
    const had = this.heldKeys.size > 0 || this.owned.size > 0;
    this.notches.reset();
    this.releaseKeys();
    for (const id of [...this.owned.keys()]) this.releasePointer(id);
    if (had) this.diagnostic('release', 'ok');
  }
}
