// The compact session bar: one bar for every active local session, with a selector of
// the sessions it may show. It places itself at the bottom right of its monitor's work
// area the first time a status arrives, and sends its requests to window "main" on the
// session's indicator channel through `send`.
import { useEffect, useRef, useState } from 'react';
import { isLocale, useI18n } from '../../i18n';
import { shell as currentShell, type ShellWindow } from '../../lib/shell';
import { clipboardNoticeKey } from '../tools/clipboardExchange';
import { useSessionWindowDrag } from './sessionWindows';

export const INDICATOR_RIGHT_GAP = 12;
export const INDICATOR_BOTTOM_OFFSET = 56;
export const INDICATOR_EXPANDED_WIDTH = 530;

export interface IndicatorEntry {
  sessionId: string;
  name: string | null;
  /** The bar may show this session (active, local). */
  eligible: boolean;
  /** Wall-clock start of the session, for the duration. */
  startedAt: number | null;
  fileEnabled: boolean;
  chatUnread: number;
}

/** Where the bar goes: the bottom right of the work area of its monitor (else the primary one), in logical pixels. */
export async function placeSessionIndicator(win: ShellWindow, expandedWidth: number = INDICATOR_EXPANDED_WIDTH): Promise<boolean> {
  const monitor = (await win.currentMonitor().catch(() => null)) ?? (await win.primaryMonitor().catch(() => null));
  if (!monitor) return false;
  const scale = monitor.scaleFactor > 0 ? monitor.scaleFactor : 1;
  const right = monitor.workArea.x + monitor.workArea.width;
  const bottom = monitor.workArea.y + monitor.workArea.height;
  const x = Math.round(right / scale - expandedWidth - INDICATOR_RIGHT_GAP);
  const y = Math.round(bottom / scale - INDICATOR_BOTTOM_OFFSET);
  await win.setPosition(x, y);
  return true;
}

export function formatDuration(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const two = (n: number) => String(n).padStart(2, '0');
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
}

export interface SessionIndicatorProps {
  entries: readonly IndicatorEntry[];
  selectedId: string | null;
  /** A status has reached the bar (the first one places it). */
  hasStatus: boolean;
  onSelect: (sessionId: string) => void;
  send: (sessionId: string, message: Record<string, unknown>) => void;
  /** Asks the user, through the main window, to confirm ending the session. */
  confirmEnd: (entry: IndicatorEntry) => Promise<boolean>;
  expanded: boolean;
  onExpandedChange: (expanded: boolean) => void;
  expandedWidth?: number;
  now?: () => number;
  /** The locale of the latest status. */
  locale?: unknown;
  /** The clipboard notice of the latest status (a catalog key), while it lasts. */
  notice?: unknown;
}

export function SessionIndicator(props: SessionIndicatorProps) {
  const { t, locale, setLocale } = useI18n();
  const drag = useSessionWindowDrag();
  const placed = useRef(false);
  const width = props.expandedWidth ?? INDICATOR_EXPANDED_WIDTH;
  const now = props.now ?? Date.now;
  const [, setTick] = useState(0);
  const [ending, setEnding] = useState(false);

  useEffect(() => {
    if (!props.hasStatus || placed.current) return;
    placed.current = true;
    const s = currentShell();
    void placeSessionIndicator(s.window(s.currentLabel()), width).catch(() => undefined);
  }, [props.hasStatus, width]);

  useEffect(() => {
    if (isLocale(props.locale) && props.locale !== locale) setLocale(props.locale);
  }, [props.locale, locale, setLocale]);

  useEffect(() => {
    if (!props.expanded) return;
    const timer = setInterval(() => setTick((n) => n + 1), 1000);
    return () => clearInterval(timer);
  }, [props.expanded]);

  const eligible = props.entries.filter((e) => e.eligible);
  const entry = eligible.find((e) => e.sessionId === props.selectedId) ?? null;
  if (!entry) return null;
  const send = (message: Record<string, unknown>) => props.send(entry.sessionId, message);
  const end = async () => {
    if (ending) return;
    setEnding(true);
    try {
      if (await props.confirmEnd(entry)) send({ type: 'stop' });
    } finally {
      setEnding(false);
    }
  };

  const notice = clipboardNoticeKey(props.notice);
  const endButton = (
    <button type="button" disabled={ending} onClick={() => void end()}>
      {t('identity.endSession')}
    </button>
  );

  // The bar keeps its fixed size: while a notice lasts it takes the place of the
  // session's tools, and only the handle, the logo and the end button stay beside it.
  if (notice) {
    return (
      <div className="velto-session-indicator" data-expanded={true} data-notice={true}>
        <button type="button" className="velto-drag-handle" aria-label={t('identity.moveControls')} {...drag} />
        <span className="velto-indicator-logo" aria-hidden="true">
          V
        </span>
        <p role="status" className="velto-indicator-notice">
          {t(notice)}
        </p>
        {endButton}
      </div>
    );
  }

  return (
    <div className="velto-session-indicator" data-expanded={props.expanded}>
      <button type="button" className="velto-drag-handle" aria-label={t('identity.moveControls')} {...drag} />
      <button
        type="button"
        className="velto-indicator-logo"
        aria-expanded={props.expanded}
        aria-label={t(props.expanded ? 'identity.collapseSessionBar' : 'identity.expandSessionBar')}
        onClick={() => props.onExpandedChange(!props.expanded)}
      >
        V
      </button>
      <select aria-label={t('identity.activeConnections')} value={entry.sessionId} onChange={(e) => props.onSelect(e.target.value)}>
        {eligible.map((e) => (
          <option key={e.sessionId} value={e.sessionId}>
            {e.name || t('identity.unknownPeer')}
          </option>
        ))}
      </select>
      {props.expanded && (
        <>
          <span aria-label={t('identity.connectionDuration')}>{entry.startedAt ? formatDuration(now() - entry.startedAt) : ''}</span>
          <button type="button" disabled={!entry.fileEnabled} onClick={() => send({ type: 'show_files' })}>
            {t('identity.fileTransfer')}
          </button>
          <button type="button" onClick={() => send({ type: 'show_chat' })}>
            {t('identity.chat')}
            {entry.chatUnread > 0 && <span className="velto-badge">{entry.chatUnread}</span>}
          </button>
          <button type="button" onClick={() => send({ type: 'show_printers' })}>
            {t('identity.printers')}
          </button>
          <button type="button" onClick={() => send({ type: 'restore' })}>
            {t('identity.restoreConnection')}
          </button>
          {endButton}
        </>
      )}
    </div>
  );
}
