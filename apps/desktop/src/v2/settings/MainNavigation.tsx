import { useState, type ReactNode } from 'react';
import { useI18n } from '../../i18n';
import { PrintMenuButton } from '../tools/PrinterPanel';
import logoUrl from '../../assets/velto-logo.png';

export type MainPanel = 'settings' | 'about' | 'account' | null;

/**
 * An application's open header panel. A new navigation revision (the user chose a
 * mode) closes it, so an application revealed again starts on its home view.
 */
export function useMainPanel(revision: number): [MainPanel, (panel: MainPanel) => void] {
  const [held, setHeld] = useState<{ panel: MainPanel; revision: number }>({ panel: null, revision });
  const panel = held.revision === revision ? held.panel : null;
  return [panel, (next) => setHeld({ panel: next, revision })];
}

export interface MainNavigationProps {
  panel: MainPanel;
  onPanel: (panel: MainPanel) => void;
  showSettings?: boolean;
  /** The owner's messages control, in place of the chat menu button. */
  messages?: ReactNode;
  /** The owner's own controls after the settings button (the account menu). */
  extra?: ReactNode;
}

function SettingsIcon() {
  return (
    <svg aria-hidden="true" focusable="false" width="18" height="18" viewBox="0 0 24 24">
      <path
        fill="currentColor"
        d="M19.14 12.94a7.1 7.1 0 0 0 .05-.94 7.1 7.1 0 0 0-.05-.94l2.03-1.58a.5.5 0 0 0 .12-.64l-1.92-3.32a.5.5 0 0 0-.6-.22l-2.39.96a7 7 0 0 0-1.63-.94l-.36-2.54a.5.5 0 0 0-.5-.42h-3.84a.5.5 0 0 0-.5.42l-.36 2.54a7 7 0 0 0-1.63.94l-2.39-.96a.5.5 0 0 0-.6.22L2.65 8.84a.5.5 0 0 0 .12.64l2.03 1.58a7.1 7.1 0 0 0 0 1.88l-2.03 1.58a.5.5 0 0 0-.12.64l1.92 3.32a.5.5 0 0 0 .6.22l2.39-.96a7 7 0 0 0 1.63.94l.36 2.54a.5.5 0 0 0 .5.42h3.84a.5.5 0 0 0 .5-.42l.36-2.54a7 7 0 0 0 1.63-.94l2.39.96a.5.5 0 0 0 .6-.22l1.92-3.32a.5.5 0 0 0-.12-.64ZM12 15.5A3.5 3.5 0 1 1 12 8.5a3.5 3.5 0 0 1 0 7Z"
      />
    </svg>
  );
}

// The navigation every connection application puts in its header, in this order:
// home, messages, printers, about, settings, the owner's controls. The messages and
// printer menu buttons of the session tools go in their places once those exist.
export function MainNavigation({ panel, onPanel, showSettings = true, messages, extra }: MainNavigationProps) {
  const { t } = useI18n();
  const toggle = (which: Exclude<MainPanel, null>) => onPanel(panel === which ? null : which);
  return (
    <nav className="velto-main-navigation" aria-label={t('identity.navigation')}>
      <button type="button" aria-pressed={panel === null} onClick={() => onPanel(null)}>
        {t('identity.home')}
      </button>
      {messages ?? null}
      <PrintMenuButton />
      <button type="button" aria-pressed={panel === 'about'} onClick={() => toggle('about')}>
        {t('identity.about')}
      </button>
      {showSettings && (
        <button
          type="button"
          className="velto-icon-button"
          aria-label={t('identity.settings')}
          title={t('identity.settings')}
          aria-pressed={panel === 'settings'}
          onClick={() => toggle('settings')}
        >
          <SettingsIcon />
        </button>
      )}
      {extra ?? null}
    </nav>
  );
}

/** The product mark and name at the start of an application's header. */
export function ProductBrand({ onHome }: { onHome?: () => void }) {
  const { t } = useI18n();
  const mark = (
    <>
      <img className="velto-mark" src={logoUrl} alt="" width={32} height={32} />
      <span>{t('identity.appName')}</span>
    </>
  );
  // With `onHome` the brand is a button that goes back to the home view.
  return (
    <h1 className="velto-brand">
      {onHome ? (
        <button type="button" className="velto-brand-button" onClick={onHome}>
          {mark}
        </button>
      ) : (
        mark
      )}
    </h1>
  );
}
