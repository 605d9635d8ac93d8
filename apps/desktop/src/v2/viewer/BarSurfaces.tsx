// The two other shared surfaces as their windows show them: the session indicator
// "indicator-shared" over `SessionIndicator`, and the connections list
// "connections-shared" over `ConnectionListWindow`.
import { useEffect } from 'react';
import { isLocale, useI18n } from '../../i18n';
import { confirmConnectionEnd } from '../session/sessionEnd';
import { clipboardNoticeKey } from '../tools/clipboardExchange';
import { INDICATOR_EXPANDED_WIDTH, SessionIndicator, type IndicatorEntry } from '../session/SessionIndicator';
import { ConnectionListWindow, type ConnectionListItem } from '../session/SessionWorkspace';
import { useSessionBarExpansion, useSessionBarSize, useSharedBars } from './sharedBars';
import { INDICATOR_SIZE, type BarsSnapshot } from './useFloatingControlsOwner';

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

/** The indicator's rows: every connection, its own file flag only for the one shown. */
export function indicatorEntries(snapshot: BarsSnapshot | null): IndicatorEntry[] {
  if (!snapshot) return [];
  const status = isRecord(snapshot.indicator) ? snapshot.indicator : null;
  return snapshot.connections.map((c) => ({
    sessionId: c.id,
    name: c.name === '' ? null : c.name,
    eligible: c.indicatorEligible,
    startedAt: c.createdAt > 0 ? c.createdAt : null,
    fileEnabled: c.id === snapshot.indicatorId && status?.fileEnabled === true,
    chatUnread: c.unread,
  }));
}

export function IndicatorSurface() {
  const { t } = useI18n();
  const bars = useSharedBars('indicator');
  const snapshot = bars.snapshot;
  const [expanded, setExpanded] = useSessionBarExpansion(snapshot?.attention ?? 0);
  const status = isRecord(snapshot?.indicator) ? snapshot.indicator : null;
  // A notice needs the whole width of the bar.
  const notice = clipboardNoticeKey(status?.clipboardNotice);
  useSessionBarSize(expanded || notice ? INDICATOR_SIZE.expandedWidth : INDICATOR_SIZE.collapsedWidth, INDICATOR_SIZE.height);
  return (
    <SessionIndicator
      entries={indicatorEntries(snapshot)}
      selectedId={snapshot?.indicatorId ?? null}
      hasStatus={snapshot !== null}
      onSelect={bars.select}
      send={(id, message) => (message.type === 'show_chat' ? bars.chat(id) : bars.send(id, message))}
      confirmEnd={(entry) => confirmConnectionEnd(t, entry.name ?? '')}
      expanded={expanded}
      onExpandedChange={setExpanded}
      expandedWidth={INDICATOR_EXPANDED_WIDTH}
      locale={status?.locale}
      notice={notice}
    />
  );
}

/** The list's cards: every connection of the snapshot, the indicator's session marked. */
export function connectionListItems(snapshot: BarsSnapshot | null): ConnectionListItem[] {
  if (!snapshot) return [];
  return snapshot.connections.map((c) => ({
    id: c.id,
    peerName: c.name,
    network: c.mode === 'lan' ? 'lan' : 'online',
    side: c.host ? 'host' : 'controller',
    startedAt: c.createdAt > 0 ? c.createdAt : null,
    unread: c.unread,
    fileTransferActive: c.fileTransferActive,
    selected: c.id === snapshot.indicatorId,
  }));
}

export function ConnectionsSurface() {
  const { t, locale, setLocale } = useI18n();
  const bars = useSharedBars('connections');
  const snapshot = bars.snapshot;
  // The list speaks the main window's language, as its statuses carry it.
  const wanted = (isRecord(snapshot?.indicator) ? snapshot.indicator.locale : undefined) ?? (isRecord(snapshot?.remote) ? snapshot.remote.locale : undefined);
  useEffect(() => {
    if (isLocale(wanted) && wanted !== locale) setLocale(wanted);
  }, [wanted, locale, setLocale]);
  return (
    <section className="velto-connections-surface" aria-labelledby="velto-connections-title">
      <h1 id="velto-connections-title">{t('identity.activeConnections')}</h1>
      <ConnectionListWindow items={connectionListItems(snapshot)} onSelect={bars.select} onStop={(id) => bars.send(id, { type: 'stop' })} />
    </section>
  );
}
