import { StrictMode, useState, type ComponentType } from 'react';
import { createRoot } from 'react-dom/client';
import { I18nProvider } from './i18n';
import { ThemeProvider } from './Theme';
import { LegalGate } from './v2/LegalGate';
import { MainFrame } from './v2/MainFrame';
import { SessionTransferWindow } from './v2/files/SessionTransferWindow';
import { SessionPrinterWindow } from './v2/tools/SessionPrinterWindow';
import { ConnectionsSurface, IndicatorSurface } from './v2/viewer/BarSurfaces';
import { FloatingControlsSurface } from './v2/viewer/FloatingControlsWindow';
import { SessionChatWindow } from './v2/tools/SessionChatWindow';
import { ManagedIdentitiesWindow } from './v2/online/ManagedIdentities';
import { RemoteWindow } from './v2/viewer/RemoteWindow';

// The query keys that choose a window's view, first match wins; presence alone
// counts, the value is the view's own business.
export const ROUTE_KEYS = [
  'service-chat',
  'service-indicator',
  'connections',
  'identities',
  'chat',
  'transfer',
  'printers',
  'indicator',
  'controls',
  'remote',
] as const;
export type RouteKey = (typeof ROUTE_KEYS)[number];
export type ViewId = RouteKey | 'main';

export function routeView(search: string): ViewId {
  const query = new URLSearchParams(search);
  return ROUTE_KEYS.find((key) => query.has(key)) ?? 'main';
}

// Views that have not been built yet render nothing, so their windows still resolve
// and pass the same providers.
const Nothing: ComponentType = () => null;

export const VIEWS: Record<ViewId, ComponentType> = {
  'service-chat': Nothing,
  'service-indicator': Nothing,
  connections: ConnectionsSurface,
  identities: ManagedIdentitiesWindow,
  chat: SessionChatWindow,
  transfer: SessionTransferWindow,
  printers: SessionPrinterWindow,
  indicator: IndicatorSurface,
  controls: FloatingControlsSurface,
  remote: RemoteWindow,
  main: MainFrame,
};

export function App({ search }: { search?: string }) {
  // Read once at mount: a window keeps its view for its whole life.
  const [view] = useState<ViewId>(() => routeView(search ?? window.location.search));
  const View = VIEWS[view];
  return (
    <I18nProvider>
      <ThemeProvider>
        <LegalGate>
          <div className="velto-window" data-view={view}>
            <View />
          </div>
        </LegalGate>
      </ThemeProvider>
    </I18nProvider>
  );
}

export function mountApplication(doc: Document = document): void {
  const root = doc.getElementById('root');
  if (!root) throw new Error('root element not found');
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
