// The surface of the viewer window on which the host's screen is drawn. The drawing
// itself is the viewport engine's; this view hands it the frames and the monitor
// inventory, shows the waiting or paused text while there is no picture, and scales the
// canvas to the space it has.
import { useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore } from 'react';
import { useI18n } from '../../i18n';
import type { MonitorDescription, MonitorLayout } from './monitorTiles';
import { ViewportEngine, type Acknowledge, type RemoteFrame, type ViewportState } from './viewportEngine';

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
}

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
    <div ref={surface} className="velto-remote-viewport" style={{ position: 'relative', width: '100%', height: '100%', overflow: 'auto', background: '#101820' }}>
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
