// The surface of the viewer window on which the host's screen is drawn. The drawing
// itself is the viewport engine's; this view hands it the frames and the monitor
// inventory, shows the waiting or paused text while there is no picture, and scales the
// canvas to the space it has.
import { useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore } from 'react';
import { useI18n } from '../../i18n';
import type { InputEventPayload } from '../../lib/dataChannel';
import type { MonitorDescription, MonitorLayout } from './monitorTiles';
import { ViewportEngine, type Acknowledge, type MonitorContext, type RemoteFrame, type ViewportState } from './viewportEngine';
import { ViewportInput, type ViewportDiagnostic } from './viewportInput';

export type { RemoteFrame } from './viewportEngine';

export interface RemoteViewportProps {
  frame: RemoteFrame | null;
  /** Capture is paused on the host. */
  unavailable: boolean;
  actualSize: boolean;
  /** Scale factor used with `actualSize` (1 = 100 %). */
  zoom: number;
  monitors: readonly MonitorDescription[];
  layout: MonitorLayout;
  acknowledge: Acknowledge;
  refresh: () => void;
  releaseInput?: () => void;
  /** Hands the engine out, for input mapping through its projection. */
  onEngine?: (engine: ViewportEngine | null) => void;
  /** Input captured on the surface; without it the surface captures nothing. */
  sendInput?: (event: InputEventPayload, precise: boolean, context: MonitorContext | null) => void;
  onKeyboardFocus?: (focused: boolean) => void;
  onInputDiagnostic?: (diagnostic: ViewportDiagnostic) => void;
}

const frameContext = (frame: RemoteFrame | null): MonitorContext | null =>
  frame && frame.displayId !== undefined && frame.streamGeneration !== undefined
    ? { displayId: frame.displayId, streamGeneration: frame.streamGeneration }
    : null;

const NO_PICTURE: ViewportState = { dimensions: null, valid: false };
const idle = () => () => undefined;

export function viewportScale(
  dimensions: { width: number; height: number } | null,
  available: { width: number; height: number },
  actualSize: boolean,
  zoom: number,
  devicePixelRatio: number,
): number {
  if (actualSize) return zoom / (devicePixelRatio > 0 ? devicePixelRatio : 1);
  if (!dimensions || available.width <= 0 || available.height <= 0) return 1;
  return Math.min(available.width / dimensions.width, available.height / dimensions.height);
}

export function RemoteViewport(props: RemoteViewportProps) {
  const { t } = useI18n();
  const surface = useRef<HTMLDivElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);
  const [engine, setEngine] = useState<ViewportEngine | null>(null);
  const [available, setAvailable] = useState({ width: 0, height: 0 });
  // The latest callbacks, so that the engine never holds a stale one.
  const doors = useRef(props);
  doors.current = props;

  useLayoutEffect(() => {
    const element = canvas.current;
    if (!element) return;
    const made = new ViewportEngine(element, {
      acknowledge: (sequence, context, decoded) => doors.current.acknowledge(sequence, context, decoded),
      refresh: () => doors.current.refresh(),
      releaseInput: () => doors.current.releaseInput?.(),
    });
    setEngine(made);
    doors.current.onEngine?.(made);
    return () => {
      made.dispose();
      doors.current.onEngine?.(null);
    };
  }, []);

  useEffect(() => {
    engine?.setMonitors(props.monitors, props.layout);
  }, [engine, props.monitors, props.layout]);

  const capture = props.sendInput !== undefined;
  const input = useRef<ViewportInput | null>(null);
  useEffect(() => {
    const element = surface.current;
    const drawn = canvas.current;
    if (!engine || !element || !drawn || !capture) return;
    const made = new ViewportInput(element, drawn, {
      sendInput: (event, precise, context) => doors.current.sendInput?.(event, precise, context),
      onKeyboardFocus: (focused) => doors.current.onKeyboardFocus?.(focused),
      onInputDiagnostic: (diagnostic) => doors.current.onInputDiagnostic?.(diagnostic),
      pictureReady: () => engine.getState().valid,
      frameContext: () => frameContext(doors.current.frame),
      projection: () => {
        const projection = engine.currentProjection();
        const source = engine.sourceSize();
        return projection && source ? { projection, width: source.width, height: source.height } : null;
      },
    });
    input.current = made;
    return () => {
      made.dispose();
      input.current = null;
    };
  }, [engine, capture]);

  // A layout or stream change lets go of everything held.
  const streamKey = props.frame ? `${props.frame.displayId ?? ''}\n${props.frame.streamGeneration ?? ''}` : null;
  const previous = useRef({ layout: props.layout, streamKey });
  useEffect(() => {
    const before = previous.current;
    previous.current = { layout: props.layout, streamKey };
    if (before.layout !== props.layout || (before.streamKey !== streamKey && before.streamKey !== null && streamKey !== null)) input.current?.releaseAll();
  }, [props.layout, streamKey]);

  useEffect(() => {
    engine?.show(props.frame);
  }, [engine, props.frame]);

  useEffect(() => {
    const element = surface.current;
    if (!element || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(([entry]) => {
      if (entry) setAvailable({ width: entry.contentRect.width, height: entry.contentRect.height });
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  const state = useSyncExternalStore(engine?.subscribe ?? idle, engine?.getState ?? (() => NO_PICTURE));
  const dimensions = state.dimensions;
  const scale = viewportScale(dimensions, available, props.actualSize, props.zoom, typeof window === 'undefined' ? 1 : window.devicePixelRatio);
  const waiting = props.frame === null || dimensions === null;

  return (
    <div ref={surface} className="velto-remote-viewport" tabIndex={capture ? 0 : undefined} style={{ outline: 'none', touchAction: capture ? 'none' : undefined, position: 'relative', width: '100%', height: '100%', overflow: 'auto', background: '#101820' }}>
      <canvas
        ref={canvas}
        role="img"
        aria-label={t('identity.remoteDesktop')}
        style={{
          display: dimensions ? 'block' : 'none',
          margin: 'auto',
          width: dimensions ? `${dimensions.width * scale}px` : undefined,
          height: dimensions ? `${dimensions.height * scale}px` : undefined,
        }}
      />
      {waiting && (
        <p role="status" style={{ position: 'absolute', inset: 0, display: 'grid', placeItems: 'center', margin: 0, color: '#e8eef5' }}>
          {props.frame === null && props.unavailable ? t('identity.capturePaused') : t('identity.waitingFrames')}
        </p>
      )}
    </div>
  );
}
