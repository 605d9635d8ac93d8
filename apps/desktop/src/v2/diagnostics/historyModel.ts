// What the history view shows, as plain values: its sessions and rows, the eleven
// columns of a row, pages, the copy text and the CSV rows. No React here, so that the
// view and its tests and benchmarks share one definition.
import { filterAudit, readSessionMessages, visibleSessionMessages, type AuditEntry } from './audit';

export const HISTORY_PAGE_SIZE = 10;
export const HISTORY_OPEN_SESSIONS = 3;

/** The header keys of the eleven columns, in order. */
export const HISTORY_COLUMNS = [
  'identity.historyController',
  'identity.historyHost',
  'identity.historyNetwork',
  'identity.historyStart',
  'identity.historyEnd',
  'identity.historyDuration',
  'identity.historyActionTime',
  'identity.historyAction',
  'identity.historyDescription',
  'identity.historyStatus',
  'identity.historyReport',
] as const;

export type Translate = (key: string) => string;

export interface HistorySession {
  id: string;
  entries: AuditEntry[];
  start?: AuditEntry;
  end?: AuditEntry;
}

export interface HistoryModel {
  sessions: HistorySession[];
  /** The filtered entries less an "ended" entry whose "started" entry is among them. */
  rows: AuditEntry[];
  bySession: Map<string, HistorySession>;
}

/** Groups the whole history by session; the filter picks which sessions and rows show. */
export function historyModel(all: readonly AuditEntry[], from: string, to: string): HistoryModel {
  const bySession = new Map<string, HistorySession>();
  for (const e of all) {
    let s = bySession.get(e.sessionId);
    if (!s) bySession.set(e.sessionId, (s = { id: e.sessionId, entries: [] }));
    s.entries.push(e);
    if (e.event === 'started' && !s.start) s.start = e;
    if (e.event === 'ended' && !s.end) s.end = e;
  }
  const filtered = filterAudit(all, from, to);
  const startedIn = new Set(filtered.filter((e) => e.event === 'started').map((e) => e.sessionId));
  const rows = filtered.filter((e) => !(e.event === 'ended' && startedIn.has(e.sessionId)));
  const ids: string[] = [];
  const seen = new Set<string>();
  for (const e of filtered) {
    if (!seen.has(e.sessionId)) {
      seen.add(e.sessionId);
      ids.push(e.sessionId);
    }
  }
  return { sessions: ids.map((id) => bySession.get(id)!), rows, bySession };
}

export function pageCount(sessions: number): number {
  return Math.max(1, Math.ceil(sessions / HISTORY_PAGE_SIZE));
}

/** The sessions of a page: the open ones, then those of "Earlier connections" and its count. */
export function historyPage<T>(sessions: readonly T[], page: number): { open: T[]; earlier: T[]; earlierCount: number } {
  const slice = sessions.slice((page - 1) * HISTORY_PAGE_SIZE, page * HISTORY_PAGE_SIZE);
  if (page === 1) {
    return {
      open: slice.slice(0, HISTORY_OPEN_SESSIONS),
      earlier: slice.slice(HISTORY_OPEN_SESSIONS),
      earlierCount: Math.max(0, sessions.length - HISTORY_OPEN_SESSIONS),
    };
  }
  return { open: [], earlier: slice, earlierCount: Math.max(0, sessions.length - (page - 1) * HISTORY_PAGE_SIZE) };
}

const text = (v: string | undefined) => (v ? v : undefined);

export function networkKey(e: Pick<AuditEntry, 'mode' | 'lanAccess'>): string {
  if (e.mode !== 'lan') return 'identity.connectionOnlineShort';
  return e.lanAccess === 'request' ? 'identity.connectionLanRequest' : 'identity.connectionLanShort';
}

export function actionKey(e: AuditEntry): string {
  if (e.event === 'file_sent') return 'identity.auditFileSent';
  if (e.event === 'file_received') return 'identity.auditFileReceived';
  if (e.direction) return e.direction === 'send' ? 'identity.auditFileSend' : 'identity.auditFileReceive';
  if (e.event === 'file_failed' || e.event === 'file_cancelled') return 'identity.fileTransfer';
  return e.event === 'ended' ? 'identity.auditEnded' : 'identity.auditStarted';
}

const FILE_STATUS: Record<string, string> = {
  file_sent: 'identity.historySent',
  file_received: 'identity.historyReceived',
  file_failed: 'identity.historyFailed',
  file_cancelled: 'identity.historyCancelled',
};

/** How a session ended, from its "ended" entry; null when it has none. */
export function endStatusKey(end: AuditEntry | undefined): string | null {
  if (!end) return null;
  if (end.reason === 'ended_by_host' || (end.reason === 'local_stop' && end.role === 'host')) return 'identity.historyHostEnded';
  if (end.reason === 'ended_by_controller' || (end.reason === 'local_stop' && end.role === 'controller')) return 'identity.historyControllerEnded';
  return 'identity.historyDisconnected';
}

export function statusKey(e: AuditEntry, session: HistorySession | undefined, active: ReadonlySet<string>): string {
  const file = FILE_STATUS[e.event];
  if (file) return file;
  return endStatusKey(session?.end) ?? (active.has(e.sessionId) ? 'identity.historyActive' : 'identity.historyDisconnected');
}

/** days:hours:minutes:seconds, each at least two digits. */
export function formatDuration(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const parts = [Math.floor(total / 86400), Math.floor((total % 86400) / 3600), Math.floor((total % 3600) / 60), total % 60];
  return parts.map((n) => String(n).padStart(2, '0')).join(':');
}

export function dateFormatter(locale: string): (ms: number | undefined) => string | undefined {
  const format = new Intl.DateTimeFormat(locale, {
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
    timeZoneName: 'short',
  });
  return (ms) => (ms === undefined || !Number.isFinite(ms) ? undefined : format.format(ms));
}

export interface RowContext {
  t: Translate;
  date: (ms: number | undefined) => string | undefined;
  active: ReadonlySet<string>;
  bySession: Map<string, HistorySession>;
  /** The report's summary, one "label: value" line per pair. */
  reportSummary: (report: Record<string, unknown> | undefined) => string;
}

export function sessionStart(e: AuditEntry, session: HistorySession | undefined): number | undefined {
  return e.startedAt ?? session?.start?.startedAt ?? session?.start?.at;
}

export function sessionEnd(session: HistorySession | undefined): number | undefined {
  return session?.end ? (session.end.endedAt ?? session.end.at) : undefined;
}

/** The eleven values of a row, in column order. */
export function rowValues(e: AuditEntry, ctx: RowContext): string[] {
  const { t, date } = ctx;
  const unknown = t('identity.historyUnknown');
  const session = ctx.bySession.get(e.sessionId);
  const controller = text(e.controllerName) ?? (e.role === 'host' ? text(e.peerName) : undefined) ?? unknown;
  const host = text(e.hostName) ?? (e.role === 'controller' ? text(e.peerName) : undefined) ?? unknown;
  const start = sessionStart(e, session);
  const end = sessionEnd(session);
  const report = session?.entries.find((x) => x.report)?.report;
  return [
    `${controller} / ${text(e.controllerIp) ?? unknown}`,
    `${host} / ${text(e.hostIp) ?? unknown}`,
    t(networkKey(e)),
    date(start) ?? unknown,
    date(end) ?? unknown,
    start !== undefined && end !== undefined ? formatDuration(end - start) : unknown,
    date(e.at) ?? unknown,
    t(actionKey(e)),
    (e.files ?? []).join(', '),
    t(statusKey(e, session, ctx.active)),
    ctx.reportSummary(report),
  ];
}

export function headers(t: Translate): string[] {
  return HISTORY_COLUMNS.map((key) => t(key));
}

/** The copy text of a row: one "header: value" line per column. */
export function copyText(values: readonly string[], t: Translate): string {
  return headers(t)
    .map((h, i) => `${h}: ${values[i] ?? ''}`)
    .join('\n');
}

/** The conversation cell of a row's session: date · sender: text, one line per message. */
export function conversationText(e: AuditEntry, ctx: RowContext): string {
  const messages = visibleSessionMessages(e.sessionId, readSessionMessages(e.sessionId));
  const you = ctx.t('identity.chatYou');
  const peer = e.peerName || ctx.t('identity.historyUnknown');
  return messages.map((m) => `${ctx.date(m.at) ?? ''} · ${m.own ? you : peer}: ${m.text}`).join('\n');
}

export function csvRows(model: HistoryModel, ctx: RowContext, includeMessages: boolean): string[][] {
  const head = headers(ctx.t);
  if (includeMessages) head.push(ctx.t('identity.chat'));
  const rows = [head];
  for (const e of model.rows) {
    const values = rowValues(e, ctx);
    if (includeMessages) values.push(conversationText(e, ctx));
    rows.push(values);
  }
  return rows;
}

export function csvFileName(from: string, to: string): string {
  return `Velto-${from || 'all'}-${to || 'all'}.csv`;
}
