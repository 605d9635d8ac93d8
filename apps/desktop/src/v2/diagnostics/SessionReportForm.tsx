// The work report of one connection: a basic text or the advanced ticket fields, saved
// into the local history, optionally exported as a PDF; and the preference that asks for
// a report when a connection ends.
import { useId, useState, useSyncExternalStore } from 'react';
import { useI18n } from '../../i18n';
import {
  ADVANCED_REPORT_FIELDS,
  MAX_BASIC_REPORT,
  MAX_REPORT_SHORT_FIELD,
  MAX_REPORT_TEXT_FIELD,
  REPORT_PROMPT_CHANGED_EVENT,
  ReportError,
  readSessionReport,
  reportPromptEnabled,
  saveSessionReport,
  setReportPromptEnabled,
  type AdvancedReportField,
  type SessionReport,
} from './audit';
import { exportSessionReport, reportFieldLabels } from './exportSessionReport';

type Kind = SessionReport['kind'];
type Fields = Record<AdvancedReportField, string>;

const ERROR_TEXTS: Record<string, string> = {
  report_export_busy: 'identity.reportBusy',
  report_unsupported_text: 'identity.reportUnsupportedText',
  report_too_large: 'identity.reportTooLarge',
};

function today(): string {
  const d = new Date();
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
}

function initialFields(stored: SessionReport | null): Fields {
  if (stored?.kind === 'advanced') {
    return Object.fromEntries(ADVANCED_REPORT_FIELDS.map((f) => [f, stored[f]])) as Fields;
  }
  const fields = Object.fromEntries(ADVANCED_REPORT_FIELDS.map((f) => [f, ''])) as Fields;
  fields.requestedAt = today();
  if (stored?.kind === 'basic') fields.notes = stored.text;
  return fields;
}

export interface SessionReportFormProps {
  sessionId: string;
  onSaved?: () => void;
  initialKind?: Kind;
}

export function SessionReportForm({ sessionId, onSaved, initialKind = 'basic' }: SessionReportFormProps) {
  const { t, locale } = useI18n();
  const ids = useId();
  const [stored, setStored] = useState(() => readSessionReport(sessionId));
  const [kind, setKind] = useState<Kind>(stored?.kind ?? initialKind);
  const [text, setText] = useState(stored?.kind === 'basic' ? stored.text : '');
  const [fields, setFields] = useState<Fields>(() => initialFields(stored));
  const [includeMessages, setIncludeMessages] = useState(false);
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [confirmDelete, setConfirmDelete] = useState(false);

  const build = (): SessionReport =>
    kind === 'basic' ? { schema: 1, kind, text, updatedAt: Date.now() } : { schema: 1, kind, ...fields, updatedAt: Date.now() };

  const save = (): boolean => {
    setStatus(null);
    setError(null);
    try {
      if (!saveSessionReport(sessionId, build())) throw new ReportError('report_invalid');
    } catch {
      setError(t('identity.reportFailed'));
      return false;
    }
    setStored(readSessionReport(sessionId));
    return true;
  };

  const saveOnly = () => {
    if (!save()) return;
    setStatus(t('identity.reportSaved'));
    onSaved?.();
  };

  const saveAndExport = async () => {
    if (!save()) return;
    setBusy(true);
    setStatus(t('identity.reportPreparing'));
    try {
      const file = await exportSessionReport(sessionId, t, locale, null, includeMessages);
      setStatus(`${t('identity.historySaved')} ${file}`);
      onSaved?.();
    } catch (failure) {
      const code = failure instanceof ReportError ? failure.code : '';
      setStatus(null);
      setError(t(ERROR_TEXTS[code] ?? 'identity.reportFailed'));
    } finally {
      setBusy(false);
    }
  };

  const remove = () => {
    setConfirmDelete(false);
    try {
      if (!saveSessionReport(sessionId, null)) throw new ReportError('report_invalid');
    } catch {
      setError(t('identity.reportFailed'));
      return;
    }
    setStored(null);
    setKind(initialKind);
    setText('');
    setFields(initialFields(null));
    setStatus(null);
    setError(null);
  };

  const field = (name: AdvancedReportField) => {
    const id = `${ids}-${name}`;
    const long = name === 'workPerformed' || name === 'notes';
    const value = fields[name];
    const change = (v: string) => setFields((f) => ({ ...f, [name]: v }));
    return (
      <div className="velto-report-field" key={name}>
        <label htmlFor={id}>{t(reportFieldLabels[name])}</label>
        {long ? (
          <textarea id={id} rows={4} maxLength={MAX_REPORT_TEXT_FIELD} value={value} disabled={busy} onChange={(e) => change(e.target.value)} />
        ) : (
          <input
            id={id}
            type={name === 'requestedAt' ? 'date' : 'text'}
            maxLength={name === 'requestedAt' ? 10 : MAX_REPORT_SHORT_FIELD}
            value={value}
            disabled={busy}
            onChange={(e) => change(e.target.value)}
          />
        )}
      </div>
    );
  };

  return (
    <form className="velto-report-form" aria-label={t('identity.reportDetails')} onSubmit={(e) => e.preventDefault()}>
      <fieldset disabled={busy}>
        <legend>{t('identity.reportType')}</legend>
        {(['basic', 'advanced'] as const).map((k) => (
          <label key={k}>
            <input type="radio" name={`${ids}-kind`} value={k} checked={kind === k} onChange={() => setKind(k)} />
            {t(k === 'basic' ? 'identity.reportBasic' : 'identity.reportAdvanced')}
          </label>
        ))}
      </fieldset>
      <p className="velto-hint">{t('identity.reportLocalNotice')}</p>
      {kind === 'basic' ? (
        <div className="velto-report-field">
          <label htmlFor={`${ids}-text`}>{t('identity.reportNotes')}</label>
          <textarea id={`${ids}-text`} rows={8} maxLength={MAX_BASIC_REPORT} value={text} disabled={busy} onChange={(e) => setText(e.target.value)} />
        </div>
      ) : (
        ADVANCED_REPORT_FIELDS.map(field)
      )}
      <label className="velto-report-include">
        <input type="checkbox" checked={includeMessages} disabled={busy} onChange={(e) => setIncludeMessages(e.target.checked)} />
        {t('identity.chatIncludeExport')}
      </label>
      <div className="velto-settings-actions">
        <button type="button" className="primary" disabled={busy} onClick={saveOnly}>
          {t('identity.reportSave')}
        </button>
        <button type="button" disabled={busy} onClick={() => void saveAndExport()}>
          {t('identity.reportSavePdf')}
        </button>
        {stored && (
          <button type="button" disabled={busy} onClick={() => setConfirmDelete(true)}>
            {t('identity.reportDelete')}
          </button>
        )}
      </div>
      {status && <p role="status">{status}</p>}
      {error && (
        <p role="alert" className="velto-error">
          {error}
        </p>
      )}
      {confirmDelete && (
        <div className="velto-dialog-backdrop">
          <div role="alertdialog" aria-modal="true" aria-labelledby={`${ids}-delete`} className="velto-dialog">
            <p id={`${ids}-delete`}>{t('identity.reportDeleteConfirm')}</p>
            <div className="velto-dialog-actions">
              <button type="button" onClick={() => setConfirmDelete(false)}>
                {t('identity.cancel')}
              </button>
              <button type="button" className="danger" onClick={remove}>
                {t('identity.historyConfirmDelete')}
              </button>
            </div>
          </div>
        </div>
      )}
    </form>
  );
}

function subscribePreference(onChange: () => void): () => void {
  window.addEventListener(REPORT_PROMPT_CHANGED_EVENT, onChange);
  window.addEventListener('storage', onChange);
  return () => {
    window.removeEventListener(REPORT_PROMPT_CHANGED_EVENT, onChange);
    window.removeEventListener('storage', onChange);
  };
}

/** The preference of the after-connection prompt. */
export function useReportPromptEnabled(): boolean {
  return useSyncExternalStore(subscribePreference, reportPromptEnabled, () => false);
}

export function SessionReportSettings() {
  const { t } = useI18n();
  const enabled = useReportPromptEnabled();
  const [failed, setFailed] = useState(false);
  const ids = useId();
  return (
    <section className="velto-settings-section" aria-labelledby={`${ids}-title`}>
      <h3 id={`${ids}-title`}>{t('identity.reportAfterSession')}</h3>
      <label>
        <input type="checkbox" checked={enabled} onChange={(e) => setFailed(!setReportPromptEnabled(e.target.checked))} />
        {t('identity.reportPromptSetting')}
      </label>
      <p className="velto-hint">{t('identity.reportPromptNotice')}</p>
      {failed && (
        <p role="alert" className="velto-error">
          {t('identity.reportPreferenceFailed')}
        </p>
      )}
    </section>
  );
}
