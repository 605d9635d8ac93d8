import { useId } from 'react';
import { useI18n } from '../../i18n';
import type { ReleaseOffer } from './modeSelection';

export interface UpdateNoticeProps {
  offer: ReleaseOffer;
  installing: boolean;
  failed: boolean;
  onInstall: () => void;
  onLater: () => void;
}

// The offer of a newer release, above the server-connected application's content.
export function UpdateNotice({ offer, installing, failed, onInstall, onLater }: UpdateNoticeProps) {
  const { t } = useI18n();
  const heading = useId();
  return (
    <section className="velto-update-notice" aria-labelledby={heading}>
      <h2 id={heading}>{t('identity.updateAvailable')}</h2>
      <p className="velto-update-versions">
        {t('identity.updateVersions')} {offer.currentVersion} → {offer.version}
      </p>
      <p>{t('identity.updateConsent')}</p>
      {failed && <p role="alert">{t('identity.updateFailed')}</p>}
      <div className="velto-update-actions">
        <button type="button" className="primary" disabled={installing} onClick={onInstall}>
          {installing ? t('identity.updateInstalling') : t('identity.updateInstall')}
        </button>
        <button type="button" disabled={installing} onClick={onLater}>
          {t('identity.updateLater')}
        </button>
      </div>
    </section>
  );
}
