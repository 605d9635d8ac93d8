// The remote viewport on the lab page: a test mounts it with frames, monitors and a
// layout of its choice and reads back what it acknowledged, asked for and painted.
import { createRoot, type Root } from 'react-dom/client';
import { I18nProvider, resolveLocale } from '../i18n';
import type { MonitorDescription, MonitorLayout } from '../v2/viewer/monitorTiles';
import { RemoteViewport } from '../v2/viewer/RemoteViewport';
import type { MonitorContext, RemoteFrame, ViewportEngine } from '../v2/viewer/viewportEngine';

export interface ViewerLabProps {
  frame: RemoteFrame | null;
  unavailable?: boolean;
  monitors?: MonitorDescription[];
  layout?: MonitorLayout;
  width?: number;
  height?: number;
}

export const acks: { sequence: number; context: MonitorContext | null; decoded: boolean }[] = [];
export const refreshes: number[] = [];
export let engine: ViewportEngine | null = null;
let root: Root | null = null;
let host: HTMLElement | null = null;

export function mount(props: ViewerLabProps): void {
  if (!host) {
    host = document.createElement('div');
    document.body.append(host);
    root = createRoot(host);
  }
  host.style.width = `${props.width ?? 960}px`;
  host.style.height = `${props.height ?? 540}px`;
  root!.render(
    <I18nProvider initialLocale={resolveLocale(navigator.language)}>
      <RemoteViewport
        frame={props.frame}
        unavailable={props.unavailable ?? false}
        actualSize={false}
        zoom={1}
        monitors={props.monitors ?? []}
        layout={props.layout ?? 'native'}
        acknowledge={(sequence, context, decoded) => acks.push({ sequence, context, decoded })}
        refresh={() => refreshes.push(Date.now())}
        onEngine={(made) => (engine = made)}
      />
    </I18nProvider>,
  );
}

/** The visible canvas of the mounted viewport. */
export function canvas(): HTMLCanvasElement | null {
  return host?.querySelector('canvas') ?? null;
}
