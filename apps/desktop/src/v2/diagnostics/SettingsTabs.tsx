import { useId, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { useI18n } from '../../i18n';
import { inShell } from '../../lib/shell';
import { CrashReportPanel } from './CrashReportPanel';
import { HistoryView } from './HistoryView';
import { SessionReportSettings } from './SessionReportForm';
import { InstallationDiagnostics } from './InstallationDiagnostics';
import './diagnostics.css';

export interface SettingsTabsProps {
  general?: ReactNode;
  legal?: ReactNode;
  permissions?: ReactNode;
  trustedPeers?: ReactNode;
  /** Sessions active in this window, for the history's status. */
  activeIds?: readonly string[];
  initialTab?: SettingsTab;
}

export type SettingsTab = 'general' | 'permissions' | 'logs';
const TABS: readonly { id: SettingsTab; key: string }[] = [
  { id: 'general', key: 'identity.settingsGeneral' },
  { id: 'permissions', key: 'identity.settingsPermissions' },
  { id: 'logs', key: 'identity.localAudit' },
];

// The settings in three tabs; the arrows move between them in a ring, Home and End
// go to the first and the last.
export function SettingsTabs({ general, legal, permissions, trustedPeers, activeIds, initialTab = 'general' }: SettingsTabsProps) {
  const { t } = useI18n();
  const ids = useId();
  const [tab, setTab] = useState<SettingsTab>(initialTab);
  const buttons = useRef<(HTMLButtonElement | null)[]>([]);

  const select = (index: number) => {
    const next = TABS[(index + TABS.length) % TABS.length]!;
    setTab(next.id);
    buttons.current[TABS.indexOf(next)]?.focus();
  };
  const onKey = (e: KeyboardEvent, index: number) => {
    const moves: Record<string, number> = { ArrowLeft: index - 1, ArrowRight: index + 1, Home: 0, End: TABS.length - 1 };
    if (!(e.key in moves)) return;
    e.preventDefault();
    select(moves[e.key]!);
  };

  return (
    <div className="velto-settings-tabs">
      <div role="tablist" aria-label={t('identity.settings')}>
        {TABS.map((item, i) => (
          <button
            key={item.id}
            ref={(el) => {
              buttons.current[i] = el;
            }}
            type="button"
            role="tab"
            id={`${ids}-${item.id}`}
            aria-selected={tab === item.id}
            aria-controls={`${ids}-${item.id}-panel`}
            tabIndex={tab === item.id ? 0 : -1}
            onClick={() => setTab(item.id)}
            onKeyDown={(e) => onKey(e, i)}
          >
            {t(item.key)}
          </button>
        ))}
      </div>
      <div role="tabpanel" id={`${ids}-${tab}-panel`} aria-labelledby={`${ids}-${tab}`} className="velto-settings-panel">
        {tab === 'general' && (
          <>
            {general}
            {legal}
          </>
        )}
        {tab === 'permissions' && (
          <>
            {permissions}
            {trustedPeers}
          </>
        )}
        {tab === 'logs' && (
          <>
            <InstallationDiagnostics />
            {inShell() && <CrashReportPanel />}
            <SessionReportSettings />
            <HistoryView activeIds={activeIds} />
          </>
        )}
      </div>
    </div>
  );
}
