// The lab's server connection: the header indicator and the settings panel driven by
// the real state holder, signing in as a guest when asked ("?view=server-connection",
// "&auto=1" for the automatic connection), so that page tests see the lights and the
// live texts against the stand-in control server.
import { useRef, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { I18nProvider, useI18n } from '../i18n';
import { ApiError, IdentityClient, initialServer } from '../v2/online/client';
import { ServerConnectionIndicator, ServerConnectionPanel } from '../v2/online/ServerConnectionPanel';
import { useServerConnection } from '../v2/online/useServerConnection';
import '../styles.css';

function ServerConnectionDesk({ auto }: { auto: boolean }) {
  const { t } = useI18n();
  const [current, setCurrent] = useState(initialServer());
  const [connected, setConnected] = useState(false);
  const [revision, setRevision] = useState(1);
  const [failure, setFailure] = useState<string | null>(null);
  const section = useRef<HTMLElement>(null);
  const connection = useServerConnection({
    enabled: auto && !connected,
    allowed: () => true,
    login: (server) => new IdentityClient(server).login('guest', '', '', 'Lab desk'),
    selected: setCurrent,
    connected: (server) => {
      setCurrent(server);
      setConnected(true);
    },
    failed: (error) => setFailure(error instanceof ApiError ? error.code : 'server_error'),
    revision,
    restart: () => setRevision((r) => r + 1),
  });
  const active = connected ? current : null;
  return (
    <div className="velto-app">
      <header className="velto-header">
        <div className="velto-header-end">
          <ServerConnectionIndicator
            servers={connection.servers}
            activeServer={active}
            progress={connection.progress}
            onOpenSettings={() => section.current?.focus()}
          />
        </div>
      </header>
      <div className="velto-app-content">
        <section ref={section} tabIndex={-1} aria-labelledby="lab-server-heading">
          <h2 id="lab-server-heading">{t('identity.server')}</h2>
          <ServerConnectionPanel
            servers={connection.servers}
            activeServer={active}
            progress={connection.progress}
            exhausted={connection.exhausted}
            internet={connection.internet}
            retryDisabled={false}
            retry={connection.retry}
            check={connection.checkServers}
          />
          {failure && <p role="alert">{t(`identity.errors.${failure}`)}</p>}
        </section>
      </div>
    </div>
  );
}

export function mountServerConnection(root: HTMLElement, options: { auto: boolean }): void {
  createRoot(root).render(
    <I18nProvider>
      <ServerConnectionDesk auto={options.auto} />
    </I18nProvider>,
  );
}
