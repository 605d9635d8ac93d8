// The lab's device-verification dialog ("?view=peer-security"): the real dialog of
// window "main" over the lab page, so that shell tests see it against the native
// peer commands of channels the page opens itself.
import { createRoot } from 'react-dom/client';
import { I18nProvider } from '../i18n';
import { PeerSecurityPanel } from '../v2/session/PeerSecurityPanel';
import '../styles.css';

export function mountPeerSecurity(root: HTMLElement): void {
  createRoot(root).render(
    <I18nProvider>
      <PeerSecurityPanel />
    </I18nProvider>,
  );
}
