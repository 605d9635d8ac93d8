// The prompts after a connection ends: while the preference is on, each session that
// ends from now on (with a start recorded and no report yet) gets a collapsible card
// offering a basic or an advanced report; at most the last four stay.
import { useEffect, useRef, useState } from 'react';
import { useI18n } from '../../i18n';
import { HISTORY_CHANGED_EVENT, REPORT_PROMPT_CHANGED_EVENT, readAudit, readSessionReport, reportPromptEnabled, type AuditEntry } from './audit';
import { SessionReportForm } from './SessionReportForm';

export const MAX_REPORT_PROMPTS = 4;

interface Prompt {
  sessionId: string;
  peerName: string;
  kind: 'basic' | 'advanced' | null;
}

const endedIds = (entries: readonly AuditEntry[]) => new Set(entries.filter((e) => e.event === 'ended').map((e) => e.sessionId));

/** Folds one history reading into the prompts; `seen` holds the sessions already decided. */
export function nextPrompts(prompts: readonly Prompt[], entries: readonly AuditEntry[], seen: Set<string>, enabled: boolean): Prompt[] {
  const fresh: Prompt[] = [];
  for (const e of [...entries].sort((a, b) => a.at - b.at)) {
    if (e.event !== 'ended' || seen.has(e.sessionId)) continue;
    const started = e.startedAt !== undefined || entries.some((x) => x.sessionId === e.sessionId && x.event === 'started');
    if (!started) continue;
    seen.add(e.sessionId);
    if (enabled && !readSessionReport(e.sessionId, entries)) fresh.push({ sessionId: e.sessionId, peerName: e.peerName, kind: null });
  }
  if (!enabled) return [];
  const present = new Set(entries.map((e) => e.sessionId));
  return [...prompts.filter((p) => present.has(p.sessionId)), ...fresh].slice(-MAX_REPORT_PROMPTS);
}

export function ReportAfterSession() {
  const { t } = useI18n();
  const seen = useRef<Set<string> | null>(null);
  const [prompts, setPrompts] = useState<Prompt[]>([]);

  useEffect(() => {
    seen.current ??= endedIds(readAudit());
    const update = () => setPrompts((current) => nextPrompts(current, readAudit(), seen.current!, reportPromptEnabled()));
    window.addEventListener(HISTORY_CHANGED_EVENT, update);
    window.addEventListener(REPORT_PROMPT_CHANGED_EVENT, update);
    window.addEventListener('storage', update);
    return () => {
      window.removeEventListener(HISTORY_CHANGED_EVENT, update);
      window.removeEventListener(REPORT_PROMPT_CHANGED_EVENT, update);
      window.removeEventListener('storage', update);
    };
  }, []);

  if (!prompts.length) return null;
  const close = (id: string) => setPrompts((list) => list.filter((p) => p.sessionId !== id));
  const open = (id: string, kind: 'basic' | 'advanced') => setPrompts((list) => list.map((p) => (p.sessionId === id ? { ...p, kind } : p)));
  return (
    <aside className="velto-report-prompts" aria-label={t('identity.reportAfterSession')}>
      {prompts.map((p, i) => (
        <details key={p.sessionId} className="velto-card velto-report-prompt" open={i === 0}>
          <summary>{`${t('identity.reportAfterSession')} · ${p.peerName || t('identity.unknownPeer')}`}</summary>
          {p.kind === null ? (
            <>
              <p>{t('identity.reportPromptQuestion')}</p>
              <div className="velto-settings-actions">
                <button type="button" onClick={() => open(p.sessionId, 'basic')}>
                  {t('identity.reportBasic')}
                </button>
                <button type="button" onClick={() => open(p.sessionId, 'advanced')}>
                  {t('identity.reportAdvanced')}
                </button>
                <button type="button" onClick={() => close(p.sessionId)}>
                  {t('identity.reportLater')}
                </button>
              </div>
            </>
          ) : (
            <SessionReportForm sessionId={p.sessionId} initialKind={p.kind} onSaved={() => close(p.sessionId)} />
          )}
        </details>
      ))}
    </aside>
  );
}
