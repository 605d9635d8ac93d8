// The settings panels on the lab page: the language picker in a header, the access
// name and the update settings of a settings panel, and a LAN connect section with
// the saved-address picker, all over the page's own storage and the shell's fake
// native side. A test drives it by role and name, and sets the live sessions.
import '../styles.css';
import { StrictMode, useEffect, useState, type FormEvent } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { I18nProvider, resolveLocale, useI18n } from '../i18n';
import { ThemeProvider } from '../Theme';
import { AccessNameSetting } from '../v2/settings/AccessNameSetting';
import { readAccessName, saveAccessName } from '../v2/settings/accessName';
import { LanAddressPicker } from '../v2/settings/LanAddressPicker';
import { readLanAddresses, saveLanAddress, type LanAddress } from '../v2/settings/lanAddressBook';
import { LanguagePicker } from '../v2/settings/LanguagePicker';
import { DesktopHostSection, FileManagerMenuSection } from '../v2/settings/PlatformSections';
import { UpdateSettings, type ActiveSessionSource } from '../v2/settings/UpdateSettings';

class LabSessions implements ActiveSessionSource {
  private ids: readonly string[] = [];
  private readonly listeners = new Set<() => void>();
  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };
  activeSessionIds = () => this.ids;
  set(ids: readonly string[]): void {
    this.ids = [...ids];
    for (const l of [...this.listeners]) l();
  }
}

export const sessions = new LabSessions();

function LanConnectSection() {
  const { t } = useI18n();
  const [book, setBook] = useState<LanAddress[]>(() => readLanAddresses());
  const [ip, setIp] = useState('');
  const [port, setPort] = useState('');
  const [name, setName] = useState('');
  const [saved, setSaved] = useState<'saved' | 'failed' | null>(null);
  const save = (event: FormEvent) => {
    event.preventDefault();
    try {
      setBook(saveLanAddress({ name, ip, port: Number(port) }));
      setSaved('saved');
    } catch {
      setSaved('failed');
    }
  };
  return (
    <section className="velto-settings-section" aria-label={t('identity.lanConnect')}>
      <h3>{t('identity.lanConnect')}</h3>
      <LanAddressPicker
        entries={book}
        onPick={(entry) => {
          setIp(entry.ip);
          setPort(String(entry.port));
          setName(entry.name);
          setSaved(null);
        }}
      />
      <form className="velto-lab-connect" onSubmit={save}>
        <label>
          {t('identity.lanRemoteAddress')}
          <input value={ip} onChange={(e) => setIp(e.target.value)} />
        </label>
        <label>
          {t('identity.lanPort')}
          <input value={port} inputMode="numeric" onChange={(e) => setPort(e.target.value)} />
        </label>
        <label>
          {t('identity.lanAddressName')}
          <input value={name} onChange={(e) => setName(e.target.value)} />
        </label>
        <button type="submit">{t('identity.lanSaveAddress')}</button>
      </form>
      {saved === 'saved' && <p role="status">{t('identity.lanAddressSaved')}</p>}
      {saved === 'failed' && (
        <p role="alert" className="velto-error">
          {t('identity.lanAddressSaveFailed')}
        </p>
      )}
    </section>
  );
}

function SettingsLab({ blocked }: { blocked: boolean }) {
  const { t, locale } = useI18n();
  const [name, setName] = useState(() => readAccessName(t('identity.deviceDefault')));
  useEffect(() => {
    document.documentElement.lang = locale.slice(0, 2);
  }, [locale]);
  return (
    <div className="velto-window">
      <header className="velto-header">
        <h1 className="velto-brand">{t('identity.appName')}</h1>
        <div className="velto-header-end">
          <LanguagePicker />
        </div>
      </header>
      <main className="velto-app-content velto-settings">
        <h2>{t('identity.settings')}</h2>
        <AccessNameSetting name={name} onSave={(next) => setName(saveAccessName(next))} />
        <DesktopHostSection />
        <FileManagerMenuSection />
        <UpdateSettings blocked={blocked} workspace={sessions} />
        <LanConnectSection />
      </main>
    </div>
  );
}

let root: Root | null = null;

/** Replaces the lab page's content with the settings panels. */
export function mount(options: { blocked?: boolean } = {}): void {
  const element = document.getElementById('lab');
  if (!element) throw new Error('lab element not found');
  root?.unmount();
  root = createRoot(element);
  root.render(
    <StrictMode>
      <I18nProvider initialLocale={resolveLocale(navigator.language)}>
        <ThemeProvider>
          <SettingsLab blocked={options.blocked ?? false} />
        </ThemeProvider>
      </I18nProvider>
    </StrictMode>,
  );
}

export function setActiveSessions(ids: string[]): void {
  sessions.set(ids);
}
