// The two other shared surfaces as their windows show them: the session indicator
// "indicator-shared" over `SessionIndicator`, and the connections list
// "connections-shared", an empty list until the list view is in place.
import { useEffect } from 'react';
import { isLocale, useI18n } from '../../i18n';
import { INDICATOR_EXPANDED_WIDTH, SessionIndicator, type IndicatorEntry } from '../session/SessionIndicator';
import { askConnectionEnd } from './endConfirmation';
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
  useSessionBarSize(expanded ? INDICATOR_SIZE.expandedWidth : INDICATOR_SIZE.collapsedWidth, INDICATOR_SIZE.height);
  const status = isRecord(snapshot?.indicator) ? snapshot.indicator : null;
  return (
    <SessionIndicator
      entries={indicatorEntries(snapshot)}
      selectedId={snapshot?.indicatorId ?? null}
      hasStatus={snapshot !== null}
      onSelect={bars.select}
      send={(id, message) => (message.type === 'show_chat' ? bars.chat(id) : bars.send(id, message))}
      confirmEnd={(entry) => askConnectionEnd(t, entry.name)}
      expanded={expanded}
      onExpandedChange={setExpanded}
      expandedWidth={INDICATOR_EXPANDED_WIDTH}
      locale={status?.locale}
    />
  );
}

export function ConnectionsSurface() {
  const { t, locale, setLocale } = useI18n();
  const { snapshot } = useSharedBars('connections');
  // The list speaks the main window's language, as its statuses carry it.
  const wanted = (isRecord(snapshot?.indicator) ? snapshot.indicator.locale : undefined) ?? (isRecord(snapshot?.remote) ? snapshot.remote.locale : undefined);
  useEffect(() => {
    if (isLocale(wanted) && wanted !== locale) setLocale(wanted);
  }, [wanted, locale, setLocale]);
  return (
    <section className="velto-connections-surface" aria-labelledby="velto-connections-title">
      <h1 id="velto-connections-title">{t('identity.activeConnections')}</h1>
      <ul aria-labelledby="velto-connections-title" />
    </section>
  );
}
