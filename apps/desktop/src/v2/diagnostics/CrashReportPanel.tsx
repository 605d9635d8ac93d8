import { useEffect, useId, useRef, useState } from 'react';
import { useI18n } from '../../i18n';
import { inShell, shell } from '../../lib/shell';
import { dateFormatter } from './historyModel';
import './diagnostics.css';

export interface CrashReportSummary {
  reportId: string;
  appVersion: string;
  platform: string;
  startedAt: number;
  endedAt?: number | null;
  kind: string;
  exitCode?: number | null;
  sent: boolean;
}

/** An exit code as "0x" and its 32-bit two's complement in eight upper-case digits. */
export function exitCodeText(code: number): string {
  return '0x' + (code >>> 0).toString(16).toUpperCase().padStart(8, '0');
}

function summaries(value: unknown): CrashReportSummary[] {
  if (!Array.isArray(value)) throw new Error('crash_unavailable');
  return value.filter(
    (r): r is CrashReportSummary => typeof r === 'object' && r !== null && typeof (r as CrashReportSummary).reportId === 'string',
  );
}

// The crash reports of earlier runs: reporting on or off, sending one, clearing them.
// One operation at a time; a failure leaves the list as it was.
export function CrashReportPanel() {
  const { t, locale } = useI18n();
  const ids = useId();
  const [enabled, setEnabled] = useState<boolean | null>(null);
  const [reports, setReports] = useState<CrashReportSummary[]>([]);
  const [busy, setBusy] = useState<string | null>(null);
  const [notice, setNotice] = useState('');
  const [confirming, setConfirming] = useState(false);
  const running = useRef(false);
  const date = dateFormatter(locale);

  const run = async (what: string, op: () => Promise<void>, failure = 'identity.crashReportFailed') => {
    if (running.current) return;
    running.current = true;
    setBusy(what);
    try {
      await op();
    } catch {
      setNotice(t(failure));
    } finally {
      running.current = false;
      setBusy(null);
    }
  };

  useEffect(() => {
    if (!inShell()) return;
    void run('open', async () => {
      const on = await shell().invoke<boolean>('crash_report_enabled');
      setEnabled(on === true);
      if (on === true) setReports(summaries(await shell().invoke('list_crash_reports')));
    });
  }, []);

  if (!inShell()) return null;

  const toggle = () =>
    run('toggle', async () => {
      const on = await shell().invoke<boolean>('crash_report_enabled', { enabled: !enabled });
      setEnabled(on === true);
      setNotice('');
      setReports(on === true ? summaries(await shell().invoke('list_crash_reports')) : []);
    });
  const send = (id: string) =>
    run(`send:${id}`, async () => {
      await shell().invoke('send_crash_report', { reportId: id });
      setReports((list) => list.map((r) => (r.reportId === id ? { ...r, sent: true } : r)));
      setNotice(t('identity.crashReportSent'));
    });
  const clear = () => {
    setConfirming(false);
    void run(
      'clear',
      async () => {
        await shell().invoke('clear_crash_reports');
        setReports([]);
        setNotice(t('identity.crashCleared'));
      },
      'identity.crashClearFailed',
    );
  };

  return (
    <section className="velto-crash" aria-labelledby={`${ids}-title`}>
      <h2 id={`${ids}-title`}>{t('identity.crashReports')}</h2>
      <p className="velto-history-muted">{t('identity.crashReportScope')}</p>
      <div className="velto-history-actions">
        <button type="button" disabled={busy !== null || enabled === null} onClick={() => void toggle()}>
          {enabled ? t('identity.crashDisable') : t('identity.crashEnable')}
        </button>
        {enabled && (
          <button type="button" disabled={busy !== null || reports.length === 0} onClick={() => setConfirming(true)}>
            {t('identity.crashClear')}
          </button>
        )}
      </div>
      <p role="status" className="velto-history-notice">
        {notice}
      </p>
      {enabled && reports.length === 0 && <p>{t('identity.crashReportEmpty')}</p>}
      {enabled && reports.length > 0 && (
        <ul className="velto-crash-list" aria-label={t('identity.crashReports')}>
          {reports.map((r) => (
            <li key={r.reportId} className="velto-history-row">
              <strong>{r.kind === 'interrupted' ? t('identity.crashInterrupted') : t('identity.crashUnexpected')}</strong>
              <div>
                {r.appVersion} · {r.platform} · {date(r.endedAt ?? r.startedAt)}
                {typeof r.exitCode === 'number' ? ` · ${exitCodeText(r.exitCode)}` : ''}
              </div>
              <div className="velto-history-muted">
                {t('identity.crashReportId')}: <code>{r.reportId}</code>
              </div>
              <button type="button" disabled={r.sent || busy !== null} onClick={() => void send(r.reportId)}>
                {r.sent
                  ? t('identity.crashReportAlreadySent')
                  : busy === `send:${r.reportId}`
                    ? t('identity.crashReportSending')
                    : t('identity.crashReportSend')}
              </button>
            </li>
          ))}
        </ul>
      )}
      {confirming && (
        <div className="velto-dialog-backdrop">
          <div role="alertdialog" aria-modal="true" aria-labelledby={`${ids}-confirm`} className="velto-dialog">
            <p id={`${ids}-confirm`}>{t('identity.crashClearConfirm')}</p>
            <div className="velto-history-actions">
              <button type="button" autoFocus onClick={() => setConfirming(false)}>
                {t('identity.historyCancel')}
              </button>
              <button type="button" className="danger" onClick={clear}>
                {t('identity.historyConfirmDelete')}
              </button>
            </div>
          </div>
        </div>
      )}
    </section>
  );
}
