import { useEffect, useId, useState, useSyncExternalStore } from 'react';
import { useI18n } from '../../i18n';
import { inShell, shell } from '../../lib/shell';
import { DOWNLOADS_PAGE } from '../online/servers';
import { usePlatformName } from './PlatformSections';
import { UpdateSettingsEngine, type PrepareInstall, type UpdateDoors } from './releaseUpdate';

/**
 * The live sessions of the session workspace, as far as installing cares: the
 * workspace passes itself; without one nothing is live.
 */
export interface ActiveSessionSource {
  subscribe(listener: () => void): () => void;
  activeSessionIds(): readonly string[];
}

const NO_SESSIONS: ActiveSessionSource = { subscribe: () => () => undefined, activeSessionIds: () => [] };

const SHELL_DOORS: UpdateDoors = { invoke: (command, args) => shell().invoke(command, args) };

export interface UpdateSettingsProps {
  /** The platform name; asked of the native side when not given. */
  platform?: string | null;
  /** The owner's own reason not to install now (busy, sessions of its own). */
  blocked?: boolean;
  /** The owner's step before installing; rejecting stops the installation. */
  prepare?: PrepareInstall;
  workspace?: ActiveSessionSource;
  doors?: UpdateDoors;
  /** Whether the page runs in the native shell; the shell check by default. */
  shellCheck?: () => boolean;
}

// The update settings: check for a release, install it or put it off, or go to the
// download page. Installing waits until no session is live.
export function UpdateSettings({
  platform: given,
  blocked: ownerBlocked = false,
  prepare,
  workspace = NO_SESSIONS,
  doors = SHELL_DOORS,
  shellCheck = inShell,
}: UpdateSettingsProps) {
  const { t } = useI18n();
  const heading = useId();
  const [engine] = useState(() => new UpdateSettingsEngine(doors));
  const { status, offer } = useSyncExternalStore(engine.subscribe, engine.getState);
  const asked = usePlatformName();
  const platform = given === undefined ? asked : given;
  const sessionsLive = useSyncExternalStore(workspace.subscribe, () => workspace.activeSessionIds().length > 0);
  const blocked = ownerBlocked || sessionsLive;
  const inTheShell = shellCheck();
  const supported = inTheShell && (platform === 'linux' || platform === 'windows');
  // Until the platform is known only the heading and the link show, so the panel
  // does not flash the manual-download text first.
  const known = platform !== undefined;

  useEffect(() => {
    engine.attach();
    return () => engine.detach();
  }, [engine]);

  const checking = status === 'checking';
  const installing = status === 'installing';
  const busy = checking || installing;

  return (
    <section className="velto-settings-section velto-update-settings" aria-labelledby={heading}>
      <h3 id={heading}>{t('identity.updateSettings')}</h3>
      {supported ? (
        <>
          <div className="velto-settings-row">
            <button type="button" disabled={busy} onClick={() => void engine.check()}>
              {checking ? t('identity.updateChecking') : t('identity.updateCheck')}
            </button>
          </div>
          {status === 'current' && <p role="status">{t('identity.updateCurrent')}</p>}
          {status === 'failed' && (
            <p role="alert" className="velto-error">
              {t('identity.updateCheckFailed')}
            </p>
          )}
          {offer && (
            <div className="velto-update-offer">
              <p>
                <strong>{t('identity.updateAvailable')}</strong> · <span className="velto-update-versions">{offer.currentVersion} → {offer.version}</span>
              </p>
              <p>{t('identity.updateConsent')}</p>
              {blocked && (
                <p role="status" className="velto-warning">
                  {t('identity.updateCloseConnections')}
                </p>
              )}
              <div className="velto-settings-row">
                <button type="button" className="primary" disabled={busy || blocked} onClick={() => void engine.install(blocked, prepare)}>
                  {installing ? t('identity.updateInstalling') : t('identity.updateInstall')}
                </button>
                <button type="button" disabled={installing} onClick={() => engine.later()}>
                  {t('identity.updateLater')}
                </button>
              </div>
              {status === 'installFailed' && (
                <p role="alert" className="velto-error">
                  {t('identity.updateFailed')}
                </p>
              )}
            </div>
          )}
        </>
      ) : (
        known && (
          <>
            <p>{t('identity.updateManualDownload')}</p>
            {status === 'failed' && (
              <p role="alert" className="velto-error">
                {t('identity.updateCheckFailed')}
              </p>
            )}
          </>
        )
      )}
      <p>
        <a
          href={DOWNLOADS_PAGE}
          target="_blank"
          rel="noopener noreferrer"
          onClick={(event) => {
            // The web view opens no browser itself: the shell hands the page to the desktop.
            if (!inTheShell) return;
            event.preventDefault();
            void engine.openDownloads();
          }}
        >
          {t('identity.updateDownloads')}
        </a>
      </p>
    </section>
  );
}
