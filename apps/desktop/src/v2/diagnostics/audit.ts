// The local connection history: the user's own record of connections and file results
// in this page's local storage, with optional conversations and reports attached to a
// session's entries. Reading never throws and keeps only well-formed entries; a save
// that fails (storage full) leaves the stored list as it was.
import type { Session } from '../online/client';

export const AUDIT_KEY = 'velto.v2.audit';
/** Sessions whose history was cleared, with the time: their live conversation hides older messages. */
export const AUDIT_CLEARED_KEY = 'velto.v2.audit-cleared';
/** Message ids the user cleared from a conversation, per session. */
export const AUDIT_HIDDEN_KEY = 'velto.v2.audit-hidden';
export const HISTORY_CHANGED_EVENT = 'velto-history-changed';

export const AUDIT_RETENTION_MS = 90 * 86400000;
export const MAX_CLEARED_SESSIONS = 512;
export const MAX_HIDDEN_PER_SESSION = 400;
export const MAX_ENTRY_FILES = 16;
export const MAX_FILE_NAME = 255;
export const MAX_SESSION_MESSAGES = 200;
export const MAX_CONVERSATION_CHARS = 160000;
export const MAX_STORED_CONVERSATION_CHARS = 600000;

export const AUDIT_EVENTS = ['started', 'ended', 'file_sent', 'file_received', 'file_failed', 'file_cancelled'] as const;
export type AuditEvent = (typeof AUDIT_EVENTS)[number];
const FILE_EVENTS: readonly string[] = ['file_sent', 'file_received', 'file_failed', 'file_cancelled'];
const ROLES = ['host', 'controller'] as const;
const MODES = ['quick', 'managed', 'lan'] as const;
const MESSAGE_STATUSES = ['pending', 'delivered', 'received', 'failed'] as const;

export interface ChatMessage {
  id: string;
  text: string;
  own: boolean;
  at: number;
  status: (typeof MESSAGE_STATUSES)[number];
}

export interface AuditEntry {
  at: number;
  sessionId: string;
  event: AuditEvent;
  role: 'host' | 'controller';
  mode: 'quick' | 'managed' | 'lan';
  lanAccess?: 'password' | 'request';
  peerId: string;
  peerName: string;
  reason?: string;
  controllerName?: string;
  controllerIp?: string;
  hostName?: string;
  hostIp?: string;
  startedAt?: number;
  endedAt?: number;
  messages?: ChatMessage[];
  report?: Record<string, unknown>;
  files?: string[];
  transferId?: string;
  direction?: 'send' | 'receive';
  fileRoute?: 'direct' | 'wss' | 'turn';
}

export interface AuditDetails {
  files?: readonly string[];
  transferId?: string;
  direction?: 'send' | 'receive';
  fileRoute?: 'direct' | 'wss' | 'turn';
}

export type AuditSession = Pick<Session, 'id' | 'hostLoginId' | 'mode'> &
  Partial<Pick<Session, 'lanAccess' | 'hostDevice' | 'controllerDevice' | 'startedAt' | 'endedAt'>>;

// ---- Storage ------------------------------------------------------------------------

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

function readJson(key: string): unknown {
  try {
    const text = storage()?.getItem(key);
    return text ? JSON.parse(text) : null;
  } catch {
    return null;
  }
}

function writeJson(key: string, value: unknown): boolean {
  const store = storage();
  if (!store) return false;
  try {
    store.setItem(key, JSON.stringify(value));
    return true;
  } catch {
    return false;
  }
}

function changed(): void {
  if (typeof window !== 'undefined') window.dispatchEvent(new Event(HISTORY_CHANGED_EVENT));
}

function saveEntries(entries: AuditEntry[]): boolean {
  if (!writeJson(AUDIT_KEY, entries)) return false;
  changed();
  return true;
}

// ---- Reading ------------------------------------------------------------------------

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const isText = (v: unknown): v is string => typeof v === 'string';
const isTime = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const inSet = <T extends string>(list: readonly T[], v: unknown): v is T => typeof v === 'string' && (list as readonly string[]).includes(v);

export function validChatMessage(v: unknown): v is ChatMessage {
  return (
    isObj(v) &&
    isText(v.id) &&
    v.id.length <= 64 &&
    isText(v.text) &&
    v.text.length <= 4000 &&
    typeof v.own === 'boolean' &&
    Number.isSafeInteger(v.at) &&
    (v.at as number) >= 0 &&
    inSet(MESSAGE_STATUSES, v.status)
  );
}

const TEXT_FIELDS = ['reason', 'controllerName', 'controllerIp', 'hostName', 'hostIp', 'transferId'] as const;

// One stored value as an entry, or null. Optional fields of the wrong kind are left
// out, so that a view never meets a value it cannot show.
function readEntry(v: unknown): AuditEntry | null {
  if (!isObj(v) || !isTime(v.at) || !isText(v.sessionId)) return null;
  if (!inSet(AUDIT_EVENTS, v.event) || !inSet(ROLES, v.role) || !inSet(MODES, v.mode)) return null;
  const entry: AuditEntry = {
    at: v.at,
    sessionId: v.sessionId,
    event: v.event,
    role: v.role,
    mode: v.mode,
    peerId: isText(v.peerId) ? v.peerId : '',
    peerName: isText(v.peerName) ? v.peerName : '',
  };
  if (inSet(['password', 'request'] as const, v.lanAccess)) entry.lanAccess = v.lanAccess;
  for (const key of TEXT_FIELDS) if (isText(v[key])) entry[key] = v[key] as string;
  if (isTime(v.startedAt)) entry.startedAt = v.startedAt;
  if (isTime(v.endedAt)) entry.endedAt = v.endedAt;
  if (Array.isArray(v.messages)) entry.messages = v.messages.filter(validChatMessage).slice(0, MAX_SESSION_MESSAGES);
  if (isObj(v.report)) entry.report = v.report;
  if (Array.isArray(v.files)) entry.files = normaliseFiles(v.files.filter(isText));
  if (inSet(['send', 'receive'] as const, v.direction)) entry.direction = v.direction;
  if (inSet(['direct', 'wss', 'turn'] as const, v.fileRoute)) entry.fileRoute = v.fileRoute;
  return entry;
}

/** The stored entries, newest first; anything malformed is left out. */
export function readAudit(): AuditEntry[] {
  return parseAudit(readJson(AUDIT_KEY));
}

export function parseAudit(value: unknown): AuditEntry[] {
  if (!Array.isArray(value)) return [];
  const entries: AuditEntry[] = [];
  for (const item of value) {
    const entry = readEntry(item);
    if (entry) entries.push(entry);
  }
  return entries.sort((a, b) => b.at - a.at);
}

// ---- Appending ----------------------------------------------------------------------

/** Base names only: the part after the last "/" or "\", empty ones dropped, each cut to 255 characters. */
export function normaliseFiles(files: readonly string[]): string[] {
  const out: string[] = [];
  for (const file of files) {
    if (out.length >= MAX_ENTRY_FILES) break;
    const name = file.slice(Math.max(file.lastIndexOf('/'), file.lastIndexOf('\\')) + 1);
    if (name) out.push(name.slice(0, MAX_FILE_NAME));
  }
  return out;
}

// When entries go, the conversation and the report of a session that still has
// entries move to its first remaining entry that holds none.
function keepAttachments(before: readonly AuditEntry[], after: AuditEntry[]): void {
  const kept = new Set(after);
  for (const gone of before) {
    if (kept.has(gone)) continue;
    for (const field of ['messages', 'report'] as const) {
      if (gone[field] === undefined) continue;
      const target = after.find((e) => e.sessionId === gone.sessionId && e[field] === undefined);
      if (target) (target as unknown as Obj)[field] = gone[field];
    }
  }
}

function sameEntry(a: AuditEntry, sessionId: string, event: AuditEvent, transferId: string | undefined): boolean {
  if (a.sessionId !== sessionId || a.event !== event) return false;
  return !FILE_EVENTS.includes(event) || a.transferId === transferId;
}

/** Adds one entry for the session; answers whether the history holds it afterwards. */
export function appendAudit(
  session: AuditSession,
  selfId: string | null | undefined,
  event: AuditEvent,
  reason?: string | null,
  details: AuditDetails = {},
  now: number = Date.now(),
): boolean {
  const host = !!selfId && session.hostLoginId === selfId;
  const peer = host ? session.controllerDevice : session.hostDevice;
  const stored = readAudit();
  const entries = stored.filter((e) => e.at >= now - AUDIT_RETENTION_MS);
  keepAttachments(stored, entries);
  if (entries.some((e) => sameEntry(e, session.id, event, details.transferId))) {
    return entries.length === stored.length || saveEntries(entries);
  }
  const entry: AuditEntry = {
    at: now,
    sessionId: session.id,
    event,
    role: host ? 'host' : 'controller',
    mode: session.mode,
    peerId: peer?.id ?? '',
    peerName: peer?.name ?? '',
  };
  if (session.lanAccess) entry.lanAccess = session.lanAccess;
  if (event === 'ended' && reason) entry.reason = reason;
  if (session.controllerDevice?.name) entry.controllerName = session.controllerDevice.name;
  if (session.controllerDevice?.ip) entry.controllerIp = session.controllerDevice.ip;
  if (session.hostDevice?.name) entry.hostName = session.hostDevice.name;
  if (session.hostDevice?.ip) entry.hostIp = session.hostDevice.ip;
  const startEntry = entries.find((e) => e.sessionId === session.id && e.event === 'started');
  const startedAt = session.startedAt ?? startEntry?.startedAt ?? (event === 'started' ? now : undefined);
  if (isTime(startedAt)) entry.startedAt = startedAt;
  if (event === 'ended') entry.endedAt = isTime(session.endedAt) ? session.endedAt : now;
  if (details.files) {
    const files = normaliseFiles(details.files);
    if (files.length) entry.files = files;
  }
  if (details.transferId) entry.transferId = details.transferId;
  if (details.direction) entry.direction = details.direction;
  if (details.fileRoute) entry.fileRoute = details.fileRoute;
  return saveEntries([entry, ...entries]);
}

// ---- Filtering and clearing -----------------------------------------------------------

function localDay(text: string, end: boolean): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (!m) return null;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const day = end ? new Date(y, mo - 1, d, 23, 59, 59, 999) : new Date(y, mo - 1, d, 0, 0, 0, 0);
  // A day that does not exist (the 31st of February) rolls over; such a bound filters nothing.
  if (day.getFullYear() !== y || day.getMonth() !== mo - 1 || day.getDate() !== d) return null;
  return day.getTime();
}

/** Entries from `from`'s local midnight to `to`'s 23:59:59.999; an empty bound is open. */
export function filterAudit(entries: readonly AuditEntry[], from: string, to: string): AuditEntry[] {
  const start = from ? localDay(from, false) : null;
  const end = to ? localDay(to, true) : null;
  return entries.filter((e) => (start === null || e.at >= start) && (end === null || e.at <= end));
}

function readPairs(key: string): [string, unknown][] {
  const value = readJson(key);
  if (!Array.isArray(value)) return [];
  return value.filter((p): p is [string, unknown] => Array.isArray(p) && p.length === 2 && isText(p[0]));
}

function clearedSessions(): Map<string, number> {
  return new Map(readPairs(AUDIT_CLEARED_KEY).filter((p): p is [string, number] => isTime(p[1])));
}

/** Removes the entries of the range (all of them with both bounds empty); answers false when it could not. */
export function clearAudit(from: string, to: string, now: number = Date.now()): boolean {
  const entries = readAudit();
  const doomed = new Set(filterAudit(entries, from, to).map((e) => JSON.stringify(e)));
  const remaining = entries.filter((e) => !doomed.has(JSON.stringify(e)));
  keepAttachments(entries, remaining);
  const left = new Set(remaining.map((e) => e.sessionId));
  const cleared = clearedSessions();
  for (const e of entries) {
    if (left.has(e.sessionId)) continue;
    cleared.delete(e.sessionId);
    cleared.set(e.sessionId, now);
  }
  // The sessions are remembered before the entries go, so that a conversation never
  // shows again what the user just cleared; a refused second write puts them back.
  const previous = readJson(AUDIT_CLEARED_KEY);
  if (!writeJson(AUDIT_CLEARED_KEY, [...cleared].slice(-MAX_CLEARED_SESSIONS))) return false;
  if (saveEntries(remaining)) return true;
  writeJson(AUDIT_CLEARED_KEY, previous ?? []);
  return false;
}

// ---- CSV ----------------------------------------------------------------------------

// A cell a spreadsheet would take for a formula gets an apostrophe in front.
const FORMULA = /^(?:\s*[=+\-@]|[\t\r])/;

function csvCell(value: string): string {
  const text = FORMULA.test(value) ? "'" + value : value;
  return '"' + (text.includes('"') ? text.replaceAll('"', '""') : text) + '"';
}

/** RFC 4180 text behind a byte order mark: CR LF between rows, every cell quoted. */
export function historyCsv(rows: readonly (readonly string[])[]): string {
  const lines: string[] = new Array(rows.length);
  for (let i = 0; i < rows.length; i++) {
    const row = rows[i]!;
    let line = '';
    for (let j = 0; j < row.length; j++) line += (j ? ',' : '') + csvCell(String(row[j]));
    lines[i] = line;
  }
  return '\uFEFF' + lines.join('\r\n');
}

// ---- Conversations ------------------------------------------------------------------

function anchorOf(entries: AuditEntry[], sessionId: string): AuditEntry | undefined {
  return entries.find((e) => e.sessionId === sessionId && e.event === 'started') ?? entries.find((e) => e.sessionId === sessionId);
}

export function readSessionMessages(sessionId: string): ChatMessage[] {
  return readAudit().find((e) => e.sessionId === sessionId && e.messages?.length)?.messages ?? [];
}

type Hidden = Map<string, string[]>;
const messageKey = (m: Pick<ChatMessage, 'own' | 'id'>) => `${m.own ? 1 : 0}:${m.id}`;

function readHidden(): Hidden {
  return new Map(
    readPairs(AUDIT_HIDDEN_KEY)
      .filter((p): p is [string, unknown[]] => Array.isArray(p[1]))
      .map(([id, keys]) => [id, keys.filter(isText)]),
  );
}

/** Drops the messages at or before the session's clearing and the ones the user cleared. */
export function visibleSessionMessages(sessionId: string, messages: readonly ChatMessage[]): ChatMessage[] {
  const clearedAt = clearedSessions().get(sessionId);
  const hidden = new Set(readHidden().get(sessionId) ?? []);
  return messages.filter((m) => (clearedAt === undefined || m.at > clearedAt) && !hidden.has(messageKey(m)));
}

/** Stores the session's visible conversation on its anchor entry; false when there is none or storage fails. */
export function saveSessionMessages(sessionId: string, messages: readonly ChatMessage[]): boolean {
  const entries = readAudit();
  const anchor = anchorOf(entries, sessionId);
  if (!anchor) return false;
  const visible = visibleSessionMessages(sessionId, messages.filter(validChatMessage));
  const keep = new Set<ChatMessage>();
  let total = 0;
  for (const m of [...visible].sort((a, b) => b.at - a.at)) {
    if (keep.size >= MAX_SESSION_MESSAGES || total + m.text.length > MAX_CONVERSATION_CHARS) break;
    total += m.text.length;
    keep.add(m);
  }
  for (const e of entries) if (e.sessionId === sessionId) delete e.messages;
  if (keep.size) anchor.messages = visible.filter((m) => keep.has(m));
  // Across sessions, newest first, conversations stay while the total fits.
  let stored = 0;
  for (const e of entries) {
    if (!e.messages) continue;
    const size = e.messages.reduce((n, m) => n + m.text.length, 0);
    if (stored + size > MAX_STORED_CONVERSATION_CHARS) delete e.messages;
    else stored += size;
  }
  return saveEntries(entries);
}

/** Hides the stored and live messages of the session for good and removes the stored conversation. */
export function clearSessionMessages(sessionId: string, live: readonly ChatMessage[]): boolean {
  const previous = storage()?.getItem(AUDIT_HIDDEN_KEY) ?? null;
  const hidden = readHidden();
  const keys = [...(hidden.get(sessionId) ?? [])];
  for (const m of [...readSessionMessages(sessionId), ...live]) {
    const key = messageKey(m);
    if (!keys.includes(key)) keys.push(key);
  }
  hidden.delete(sessionId);
  hidden.set(sessionId, keys.slice(-MAX_HIDDEN_PER_SESSION));
  if (!writeJson(AUDIT_HIDDEN_KEY, [...hidden].slice(-MAX_CLEARED_SESSIONS))) return false;
  const entries = readAudit();
  for (const e of entries) if (e.sessionId === sessionId) delete e.messages;
  if (saveEntries(entries)) return true;
  try {
    if (previous === null) storage()?.removeItem(AUDIT_HIDDEN_KEY);
    else storage()?.setItem(AUDIT_HIDDEN_KEY, previous);
  } catch {
    // Nothing more can be done with a store that refuses both.
  }
  return false;
}

// ---- Reports ------------------------------------------------------------------------

export const REPORT_PROMPT_KEY = 'velto.v2.report-prompt';
export const REPORT_PROMPT_CHANGED_EVENT = 'velto-report-prompt-changed';
export const MAX_BASIC_REPORT = 8000;
export const MAX_REPORT_TEXT_FIELD = 4000;
export const MAX_REPORT_SHORT_FIELD = 120;

export interface BasicReport {
  schema: 1;
  kind: 'basic';
  text: string;
  updatedAt: number;
}

export interface AdvancedReport {
  schema: 1;
  kind: 'advanced';
  ticketNumber: string;
  requester: string;
  department: string;
  requestedAt: string;
  workPerformed: string;
  status: string;
  notes: string;
  updatedAt: number;
}

export type SessionReport = BasicReport | AdvancedReport;

/** The advanced fields in the order the form and the PDF show them. */
export const ADVANCED_REPORT_FIELDS = ['ticketNumber', 'requester', 'department', 'requestedAt', 'workPerformed', 'status', 'notes'] as const;
export type AdvancedReportField = (typeof ADVANCED_REPORT_FIELDS)[number];

/** Why a report could not be stored: "report_invalid" or "report_session_missing". */
export class ReportError extends Error {
  constructor(readonly code: string) {
    super(code);
    this.name = 'ReportError';
  }
}

// Controls other than tab, line feed and carriage return.
const REPORT_CONTROLS = /[\u0000-\u0008\u000B\u000C\u000E-\u001F\u007F]/;

function reportText(v: unknown, max: number): v is string {
  return typeof v === 'string' && v.length <= max && !REPORT_CONTROLS.test(v);
}

const blank = (text: string) => text.trim() === '';

function exactKeys(v: Obj, keys: readonly string[]): boolean {
  const own = Object.keys(v);
  return own.length === keys.length && keys.every((k) => Object.hasOwn(v, k));
}

/** A calendar date "YYYY-MM-DD" that reads back unchanged when taken as noon UTC of that day. */
export function validReportDate(text: string): boolean {
  if (!/^\d{4}-\d{2}-\d{2}$/.test(text)) return false;
  const day = new Date(`${text}T12:00:00.000Z`);
  return !Number.isNaN(day.getTime()) && day.toISOString().slice(0, 10) === text;
}

export function validSessionReport(v: unknown): v is SessionReport {
  if (!isObj(v) || v.schema !== 1 || !Number.isSafeInteger(v.updatedAt) || (v.updatedAt as number) < 0) return false;
  if (v.kind === 'basic') {
    return exactKeys(v, ['schema', 'kind', 'text', 'updatedAt']) && reportText(v.text, MAX_BASIC_REPORT) && !blank(v.text);
  }
  if (v.kind !== 'advanced' || !exactKeys(v, ['schema', 'kind', ...ADVANCED_REPORT_FIELDS, 'updatedAt'])) return false;
  for (const field of ADVANCED_REPORT_FIELDS) {
    const max = field === 'workPerformed' || field === 'notes' ? MAX_REPORT_TEXT_FIELD : field === 'requestedAt' ? 10 : MAX_REPORT_SHORT_FIELD;
    if (!reportText(v[field], max)) return false;
  }
  if (ADVANCED_REPORT_FIELDS.every((f) => blank(v[f] as string))) return false;
  return v.requestedAt === '' || validReportDate(v.requestedAt as string);
}

/** The report of the session's first entry that holds a valid one. */
export function readSessionReport(sessionId: string, entries: readonly AuditEntry[] = readAudit()): SessionReport | null {
  for (const e of entries) if (e.sessionId === sessionId && validSessionReport(e.report)) return e.report;
  return null;
}

/**
 * Stores the report (or removes it, with null) on the session's anchor entry, its
 * "started" entry or else its first; every other entry of the session loses its report.
 * Throws a ReportError for an invalid report or an unknown session; false when storage
 * refused the write.
 */
export function saveSessionReport(sessionId: string, report: SessionReport | null): boolean {
  if (report !== null && !validSessionReport(report)) throw new ReportError('report_invalid');
  const entries = readAudit();
  const anchor = anchorOf(entries, sessionId);
  if (!anchor) throw new ReportError('report_session_missing');
  for (const e of entries) if (e.sessionId === sessionId) delete e.report;
  if (report !== null) anchor.report = { ...report };
  return saveEntries(entries);
}

/** Whether to ask for a report when a connection ends: only a stored "on" says yes. */
export function reportPromptEnabled(): boolean {
  try {
    return storage()?.getItem(REPORT_PROMPT_KEY) === 'on';
  } catch {
    return false;
  }
}

/** Stores the preference; false when storage refused it. */
export function setReportPromptEnabled(enabled: boolean): boolean {
  const store = storage();
  if (!store) return false;
  try {
    store.setItem(REPORT_PROMPT_KEY, enabled ? 'on' : 'off');
  } catch {
    return false;
  }
  if (typeof window !== 'undefined') window.dispatchEvent(new Event(REPORT_PROMPT_CHANGED_EVENT));
  return true;
}
