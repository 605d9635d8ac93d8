import { workspaceActiveSessionIds } from '../session/SessionWorkspace';
import { reportSummary } from './exportSessionReport';
import { useCallback, useEffect, useId, useMemo, useState, useSyncExternalStore } from 'react';
import { useI18n } from '../../i18n';
import { inShell, shell } from '../../lib/shell';
import { AUDIT_KEY, HISTORY_CHANGED_EVENT, clearAudit, historyCsv, readAudit, type AuditEntry } from './audit';
import {
  copyText,
  csvFileName,
  csvRows,
  dateFormatter,
  headers,
  historyModel,
  historyPage,
  networkKey,
  pageCount,
  rowValues,
  type HistorySession,
  type RowContext,
} from './historyModel';
import './diagnostics.css';

// The history as a store: the stored text is read again on every change of this
// window and on storage events of the others.
let cachedText: string | null | undefined;
let cachedEntries: AuditEntry[] = [];
function snapshot(): AuditEntry[] {
  let text: string | null = null;
  try {
    text = localStorage.getItem(AUDIT_KEY);
  } catch {
    text = null;
  }
  if (text !== cachedText) {
    cachedText = text;
    cachedEntries = readAudit();
  }
  return cachedEntries;
}
function subscribe(onChange: () => void): () => void {
  const onStorage = (e: StorageEvent) => {
    if (e.key === null || e.key === AUDIT_KEY) onChange();
  };
  window.addEventListener(HISTORY_CHANGED_EVENT, onChange);
  window.addEventListener('storage', onStorage);
  return () => {
    window.removeEventListener(HISTORY_CHANGED_EVENT, onChange);
    window.removeEventListener('storage', onStorage);
  };
}


export interface HistoryViewProps {
  /** Sessions active in this window. */
  activeIds?: readonly string[];
}

async function copyToClipboard(text: string): Promise<void> {
  if (inShell()) await shell().invoke('set_clipboard_text', { text });
  else await navigator.clipboard.writeText(text);
}

function download(name: string, text: string): void {
  const url = URL.createObjectURL(new Blob([text], { type: 'text/csv;charset=utf-8' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.click();
  setTimeout(() => URL.revokeObjectURL(url), 0);
}

export function HistoryView({ activeIds = [] }: HistoryViewProps) {
  const { t, locale } = useI18n();
  const entries = useSyncExternalStore(subscribe, snapshot);
  const [from, setFrom] = useState('');
  const [to, setTo] = useState('');
  const [includeMessages, setIncludeMessages] = useState(false);
  const [page, setPage] = useState(1);
  const [notice, setNotice] = useState('');
  const [confirming, setConfirming] = useState<'range' | 'all' | null>(null);
  const [viewing, setViewing] = useState<AuditEntry | null>(null);
  const ids = useId();

  const model = useMemo(() => historyModel(entries, from, to), [entries, from, to]);
  const ctx: RowContext = useMemo(
    () => ({ t, date: dateFormatter(locale), active: new Set([...activeIds, ...workspaceActiveSessionIds()]), bySession: model.bySession, reportSummary: (report) => reportSummary(report, t) }),
    [t, locale, activeIds, model],
  );
  const pages = pageCount(model.sessions.length);
  const current = Math.min(page, pages);
  useEffect(() => {
    if (page > pages) setPage(pages);
  }, [page, pages]);
  const { open, earlier, earlierCount } = historyPage(model.sessions, current);
  const rowsOf = useMemo(() => {
    const map = new Map<string, AuditEntry[]>();
    for (const e of model.rows) map.set(e.sessionId, [...(map.get(e.sessionId) ?? []), e]);
    return map;
  }, [model]);

  const copy = useCallback(
    async (e: AuditEntry) => {
      try {
        await copyToClipboard(copyText(rowValues(e, ctx), t));
        setNotice(t('identity.historyCopied'));
      } catch {
        setNotice(t('identity.historyStorageError'));
      }
    },
    [ctx, t],
  );

  const exportCsv = async () => {
    const csv = historyCsv(csvRows(model, ctx, includeMessages));
    const fileName = csvFileName(from, to);
    try {
      if (inShell()) {
        const saved = await shell().invoke<string>('save_history_csv', { csv, fileName });
        setNotice(`${t('identity.historySaved')} ${saved}`);
      } else {
        download(fileName, csv);
      }
    } catch {
      setNotice(t('identity.historyStorageError'));
    }
  };

  const confirmClear = () => {
    const ok = confirming === 'range' ? clearAudit(from, to) : clearAudit('', '');
    setConfirming(null);
    setNotice(ok ? '' : t('identity.historyStorageError'));
    if (ok) setPage(1);
  };

  const renderSession = (s: HistorySession, isOpen: boolean) => {
    const head = s.start ?? s.entries[0]!;
    const peer = head.peerName || t('identity.historyUnknown');
    return (
      <details key={s.id} className="velto-history-session" open={isOpen}>
        <summary>
          <strong>{peer}</strong> · {t(networkKey(head))} · {ctx.date(head.at)}
        </summary>
        <ul className="velto-history-rows">
          {(rowsOf.get(s.id) ?? []).map((e) => {
            const v = rowValues(e, ctx);
            return (
              <li key={`${e.at}:${e.event}:${e.transferId ?? ''}`} className="velto-history-row">
                <div className="velto-history-row-head">
                  <span className="velto-history-action">{v[7]}</span>
                  <span className="velto-history-status">{v[9]}</span>
                  {v[10] ? <span className="velto-history-badge">{t('identity.historyReport')}</span> : null}
                </div>
                <div>
                  {v[0]} → {v[1]} · {v[2]}
                </div>
                <div className="velto-history-muted">
                  {v[6]} · {t('identity.historyDuration')} {v[5]}
                </div>
                {v[8] ? <div className="velto-history-files">{v[8]}</div> : null}
                <div className="velto-history-row-actions">
                  <button type="button" onClick={() => void copy(e)} aria-label={`${t('identity.historyCopy')} ${v[7]} ${v[6]}`}>
                    {t('identity.historyCopy')}
                  </button>
                  <button type="button" onClick={() => setViewing(e)} aria-label={`${t('identity.historyView')} ${v[7]} ${v[6]}`}>
                    {t('identity.historyView')}
                  </button>
                </div>
              </li>
            );
          })}
        </ul>
      </details>
    );
  };

  const viewed = viewing ? rowValues(viewing, ctx) : null;
  const labels = headers(t);
  return (
    <section className="velto-history" aria-labelledby={`${ids}-title`}>
      <h2 id={`${ids}-title`}>{t('identity.localAudit')}</h2>
      <div className="velto-history-filters">
        <label>
          {t('identity.historyFrom')}
          <input
            type="date"
            value={from}
            onChange={(e) => {
              setFrom(e.target.value);
              setPage(1);
            }}
          />
        </label>
        <label>
          {t('identity.historyTo')}
          <input
            type="date"
            value={to}
            onChange={(e) => {
              setTo(e.target.value);
              setPage(1);
            }}
          />
        </label>
        <label className="velto-history-check">
          <input type="checkbox" checked={includeMessages} onChange={(e) => setIncludeMessages(e.target.checked)} />
          {t('identity.chatIncludeExport')}
        </label>
      </div>
      <div className="velto-history-actions">
        <button type="button" disabled={model.rows.length === 0} onClick={() => void exportCsv()}>
          {t('identity.historyExport')}
        </button>
        <button type="button" disabled={!(from || to) || model.rows.length === 0} onClick={() => setConfirming('range')}>
          {t('identity.historyClearRange')}
        </button>
        <button type="button" disabled={entries.length === 0} onClick={() => setConfirming('all')}>
          {t('identity.historyClearAll')}
        </button>
      </div>
      <p role="status" className="velto-history-notice">
        {notice}
      </p>
      {model.sessions.length === 0 ? (
        <p>{t('identity.auditEmpty')}</p>
      ) : (
        <>
          {open.map((s) => renderSession(s, true))}
          {earlier.length > 0 && (
            <section className="velto-history-earlier" aria-labelledby={`${ids}-earlier`}>
              <h3 id={`${ids}-earlier`}>
                {t('identity.historyOlder')} ({earlierCount})
              </h3>
              {earlier.map((s) => renderSession(s, false))}
            </section>
          )}
          <nav className="velto-history-pages" aria-label={t('identity.historyPage')}>
            <button type="button" disabled={current <= 1} onClick={() => setPage(current - 1)}>
              {t('identity.historyPrevious')}
            </button>
            <span>
              {t('identity.historyPage')} {current} / {pages} · {model.sessions.length}
            </span>
            <button type="button" disabled={current >= pages} onClick={() => setPage(current + 1)}>
              {t('identity.historyNext')}
            </button>
          </nav>
        </>
      )}
      <p className="velto-history-muted">{t('identity.historyRetention')}</p>

      {confirming && (
        <div className="velto-dialog-backdrop">
          <div role="alertdialog" aria-modal="true" aria-labelledby={`${ids}-confirm`} className="velto-dialog">
            <p id={`${ids}-confirm`}>{t('identity.historyConfirm')}</p>
            <div className="velto-history-actions">
              <button type="button" autoFocus onClick={() => setConfirming(null)}>
                {t('identity.historyCancel')}
              </button>
              <button type="button" className="danger" onClick={confirmClear}>
                {t('identity.historyConfirmDelete')}
              </button>
            </div>
          </div>
        </div>
      )}
      {viewing && viewed && (
        <div className="velto-dialog-backdrop">
          <div role="dialog" aria-modal="true" aria-labelledby={`${ids}-view`} className="velto-dialog">
            <h3 id={`${ids}-view`}>{viewed[7]}</h3>
            <dl className="velto-history-details">
              {labels.slice(0, 10).map((label, i) => (
                <div key={label}>
                  <dt>{label}</dt>
                  <dd>{viewed[i] || '-'}</dd>
                </div>
              ))}
            </dl>
            {viewed[10] ? <pre className="velto-history-report">{viewed[10]}</pre> : null}
            <label className="velto-history-check">
              <input type="checkbox" checked={includeMessages} onChange={(e) => setIncludeMessages(e.target.checked)} />
              {t('identity.chatIncludeExport')}
            </label>
            <div className="velto-history-actions">
              <button type="button" onClick={() => void copy(viewing)}>
                {t('identity.historyCopy')}
              </button>
              <button type="button" autoFocus onClick={() => setViewing(null)}>
                {t('identity.historyClose')}
              </button>
            </div>
          </div>
        </div>
      )}
    </section>
  );
}
