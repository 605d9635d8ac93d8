import { useEffect, useState } from 'react';
import { useI18n } from '../../i18n';
import { inShell, shell } from '../../lib/shell';

// The installation diagnostics switch, where the platform has one: a null answer (this
// platform's main window) shows nothing.
export function InstallationDiagnostics() {
  const { t } = useI18n();
  const [enabled, setEnabled] = useState<boolean | null>(null);
  const [failed, setFailed] = useState(false);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (!inShell()) return;
    let live = true;
    shell()
      .invoke<unknown>('installation_diagnostics_enabled')
      .then((answer) => live && setEnabled(typeof answer === 'boolean' ? answer : null))
      .catch(() => live && setFailed(true));
    return () => {
      live = false;
    };
  }, []);

  const change = async (next: boolean) => {
    setBusy(true);
    try {
      const answer = await shell().invoke<unknown>('installation_diagnostics_enabled', { enabled: next });
      setEnabled(typeof answer === 'boolean' ? answer : null);
      setFailed(false);
    } catch {
      setFailed(true);
    } finally {
      setBusy(false);
    }
  };

  if (enabled === null) return failed ? <p role="alert">{t('identity.installationDiagnosticsFailed')}</p> : null;
  return (
    <section className="velto-installation-diagnostics">
      <label className="velto-history-check">
        <input type="checkbox" checked={enabled} disabled={busy} onChange={(e) => void change(e.target.checked)} />
        {t('identity.installationDiagnostics')}
      </label>
      <p className="velto-history-muted">{t('identity.installationDiagnosticsNotice')}</p>
      {failed && <p role="alert">{t('identity.installationDiagnosticsFailed')}</p>}
    </section>
  );
}
