import { useI18n } from '../i18n';
import { ThemePicker } from '../Theme';
import logoUrl from '../assets/velto-logo.png';
import { PeerSecurityPanel } from './session/PeerSecurityPanel';

// Window "main": the product header above the connection-mode application, which
// mounts here once it exists, and the device-verification dialog over whatever is shown.
export function MainFrame() {
  const { t } = useI18n();
  return (
    <div className="velto-main">
      <header className="velto-header">
        <img className="velto-mark" src={logoUrl} alt="" width={32} height={32} />
        <div className="velto-title">
          <h1>{t('identity.appName')}</h1>
          <p>{t('identity.subtitle')}</p>
        </div>
        <ThemePicker />
      </header>
      <PeerSecurityPanel />
    </div>
  );
}
