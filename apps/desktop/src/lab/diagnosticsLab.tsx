// The lab page's door to the diagnostics screens: mounts the settings tabs on the
import '../styles.css';
// history tab in a language of the test's choice.
import { createRoot, type Root } from 'react-dom/client';
import { I18nProvider, type Locale } from '../i18n';
import { SettingsTabs, type SettingsTab } from '../v2/diagnostics/SettingsTabs';

let root: Root | null = null;

export function mountSettings(options: { locale: Locale; tab?: SettingsTab; activeIds?: string[] }): void {
  let host = document.getElementById('lab-view');
  if (!host) {
    host = document.createElement('div');
    host.id = 'lab-view';
    document.body.append(host);
  }
  document.getElementById('lab')?.remove();
  document.documentElement.lang = options.locale.slice(0, 2);
  root?.unmount();
  root = createRoot(host);
  root.render(
    <I18nProvider initialLocale={options.locale}>
      <main className="velto-window" style={{ padding: 16, maxWidth: 900 }}>
        <SettingsTabs initialTab={options.tab ?? 'logs'} activeIds={options.activeIds} />
      </main>
    </I18nProvider>,
  );
}
