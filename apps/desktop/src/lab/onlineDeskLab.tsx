// The lab's signed-in desk ("?view=online-desk"): the real desk of window "main" inside
// the real workspace, for a login the test made at the stand-in control server, with its
// engine on `window.lab.onlineDesk.engine` so that a test can hand it a managed session
// as the identities desk does.
import { createRoot } from 'react-dom/client';
import { I18nProvider, type Locale } from '../i18n';
import type { Login } from '../v2/online/client';
import { OnlineDesk } from '../v2/online/OnlineDesk';
import type { OnlineSessions } from '../v2/online/onlineSessions';
import { SessionWorkspace } from '../v2/session/SessionWorkspace';
import '../styles.css';

export const desk: { engine: OnlineSessions | null; passwordAsked: string[] } = { engine: null, passwordAsked: [] };

export function mount(options: { server: string; token: string; login: Login; locale?: Locale; deviceName?: string }): void {
  let root = document.getElementById('lab-view');
  if (!root) {
    root = document.createElement('div');
    root.id = 'lab-view';
    document.body.append(root);
  }
  createRoot(root).render(
    <I18nProvider initialLocale={options.locale}>
      <SessionWorkspace>
        <div className="velto-app velto-online-app">
          <div className="velto-app-content">
            <OnlineDesk
              server={options.server}
              token={options.token}
              login={options.login}
              nativeReady
              hostReady
              platform="linux"
              hostOnly={false}
              deviceName={options.deviceName ?? 'Lab desk'}
              onLoginLost={() => undefined}
              onSwitchServer={() => undefined}
              serverSwitchAllowed={() => false}
              onEngine={(engine) => {
                desk.engine = engine;
              }}
              onIdentityPassword={(id) => desk.passwordAsked.push(id)}
            />
          </div>
        </div>
      </SessionWorkspace>
    </I18nProvider>,
  );
}
