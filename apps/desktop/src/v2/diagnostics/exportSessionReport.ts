// A session's report as texts (the history's summary cell) and as a PDF: the model is
// built here from the local history, the document in a background worker of its own,
// and the file saved through the native side into the user's download folder.
import { regularUrl, boldUrl } from 'virtual:velto-report-fonts';
import logoUrl from '../../assets/velto-logo.png';
import { inShell, shell } from '../../lib/shell';
import {
  ADVANCED_REPORT_FIELDS,
  ReportError,
  readAudit,
  readSessionReport,
  validSessionReport,
  visibleSessionMessages,
  type AdvancedReportField,
  type AuditEntry,
  type SessionReport,
} from './audit';
import { dateFormatter, endStatusKey, formatDuration, networkKey, type Translate } from './historyModel';
import type { ReportPair, ReportPdfAssets, ReportPdfEvent, ReportPdfModel } from './reportPdf';

export const advancedReportFields = ADVANCED_REPORT_FIELDS;

export const reportFieldLabels: Readonly<Record<AdvancedReportField, string>> = Object.freeze({
  ticketNumber: 'identity.reportTicketNumber',
  requester: 'identity.reportRequester',
  department: 'identity.reportDepartment',
  requestedAt: 'identity.reportRequestedAt',
  workPerformed: 'identity.reportWorkPerformed',
  status: 'identity.reportStatus',
  notes: 'identity.reportNotes',
});

export const REPORT_WORKER_TIMEOUT_MS = 60000;
export const MAX_REPORT_PDF_BYTES = 20 * 1024 * 1024;
const BASE64_SLICE = 8192;

/** The report's label and value pairs: its type, then its text or its fields in order. */
export function reportFields(report: SessionReport, t: Translate): ReportPair[] {
  const pairs: ReportPair[] = [[t('identity.reportType'), t(report.kind === 'basic' ? 'identity.reportBasic' : 'identity.reportAdvanced')]];
  if (report.kind === 'basic') pairs.push([t('identity.reportNotes'), report.text]);
  else for (const field of ADVANCED_REPORT_FIELDS) pairs.push([t(reportFieldLabels[field]), report[field]]);
  return pairs;
}

/** One "label: value" line per pair; empty for no report or an invalid one. */
export function reportSummary(report: unknown, t: Translate): string {
  if (!validSessionReport(report)) return '';
  return reportFields(report, t)
    .map(([label, value]) => `${label}: ${value}`)
    .join('\n');
}

/** "Velto-Report-" and the id kept to A–Z, a–z, 0–9 and "-", cut to 64, then ".pdf". */
export function reportFileName(sessionId: string): string {
  return `Velto-Report-${sessionId.replace(/[^A-Za-z0-9-]/g, '').slice(0, 64)}.pdf`;
}

function eventLabelKey(e: AuditEntry): string {
  switch (e.event) {
    case 'started':
      return 'identity.auditStarted';
    case 'ended':
      return 'identity.auditEnded';
    case 'file_sent':
      return 'identity.auditFileSent';
    case 'file_received':
      return 'identity.auditFileReceived';
    case 'file_failed':
      return 'identity.historyFailed';
    default:
      return 'identity.historyCancelled';
  }
}

export interface SelectedEntry {
  sessionId: string;
  at: number;
  event: string;
  transferId?: string;
}

/** The PDF model of a session from the history's entries; throws a ReportError. */
export function reportPdfModel(
  sessionId: string,
  entries: readonly AuditEntry[],
  t: Translate,
  locale: string,
  selected: SelectedEntry | null = null,
  includeMessages = false,
  now: number = Date.now(),
): ReportPdfModel {
  const own = entries.filter((e) => e.sessionId === sessionId).sort((a, b) => a.at - b.at);
  if (!own.length) throw new ReportError('report_session_missing');
  let rows = own;
  if (selected) {
    const match = own.filter((e) => e.sessionId === selected.sessionId && e.at === selected.at && e.event === selected.event && e.transferId === selected.transferId);
    if (match.length !== 1) throw new ReportError('report_entry_missing');
    rows = match;
  }
  const date = dateFormatter(locale);
  const unknown = t('identity.historyUnknown');
  const first = own.find((e) => e.event === 'started') ?? own[0]!;
  const last = own.find((e) => e.event === 'ended');
  const start = first.startedAt ?? first.at;
  const end = last ? (last.endedAt ?? last.at) : undefined;
  const pick = (field: 'controllerName' | 'controllerIp' | 'hostName' | 'hostIp') => own.find((e) => e[field])?.[field];
  const peerAs = (role: 'host' | 'controller') => own.find((e) => e.role === role && e.peerName)?.peerName;
  const controller = pick('controllerName') ?? peerAs('host') ?? unknown;
  const host = pick('hostName') ?? peerAs('controller') ?? unknown;
  const status = endStatusKey(last);
  const connection: ReportPair[] = [
    [t('identity.historyController'), `${controller} / ${pick('controllerIp') ?? unknown}`],
    [t('identity.historyHost'), `${host} / ${pick('hostIp') ?? unknown}`],
    [t('identity.historyNetwork'), t(networkKey(first))],
    [t('identity.reportSessionId'), sessionId],
    [t('identity.historyStart'), date(start) ?? unknown],
    [t('identity.historyEnd'), date(end) ?? unknown],
    [t('identity.historyDuration'), end !== undefined ? formatDuration(end - start) : unknown],
    [t('identity.historyStatus'), status ? t(status) : unknown],
  ];
  const stored = readSessionReport(sessionId, own);
  const report: ReportPair[] = stored ? reportFields(stored, t) : [];
  if (includeMessages) {
    const messages = visibleSessionMessages(sessionId, own.find((e) => e.messages?.length)?.messages ?? []);
    const you = t('identity.chatYou');
    const peer = first.peerName || unknown;
    for (const m of messages) report.push([`${date(m.at) ?? unknown} · ${m.own ? you : peer}`, m.text]);
  }
  const events: ReportPdfEvent[] = rows.map((e) => {
    const fields: ReportPair[] = [];
    if (e.files?.length) fields.push([t('identity.historyDescription'), e.files.join(', ')]);
    if (e.reason) fields.push([t('identity.historyStatus'), t(endStatusKey(e) ?? 'identity.historyDisconnected')]);
    return { title: `${date(e.at) ?? unknown} - ${t(eventLabelKey(e))}`, fields };
  });
  return {
    appName: t('identity.appName'),
    title: t('identity.reportTitle'),
    generatedAt: date(now) ?? '',
    connectionTitle: t('identity.reportConnection'),
    reportTitle: t('identity.reportDetails'),
    eventsTitle: t('identity.reportEvents'),
    pageLabel: t('identity.historyPage'),
    continuedLabel: t('identity.reportContinued'),
    connection,
    report,
    events,
  };
}

// ---- Export ---------------------------------------------------------------------------

export interface ReportWorker {
  postMessage(message: unknown): void;
  terminate(): void;
  onmessage: ((event: MessageEvent) => void) | null;
  onerror: ((event: ErrorEvent) => void) | null;
}

export interface ExportDoors {
  createWorker?: () => ReportWorker;
  loadAssets?: () => Promise<ReportPdfAssets>;
  inShell?: boolean;
  /** Saves the file outside the shell (a browser download). */
  download?: (bytes: Uint8Array, fileName: string) => void;
  now?: number;
}

const defaultWorker = (): ReportWorker => new Worker(new URL('./reportPdf.worker.ts', import.meta.url), { type: 'module', name: 'velto-report-pdf' });

async function fetchBytes(url: string): Promise<ArrayBuffer> {
  const response = await fetch(url);
  if (!response.ok) throw new Error(`${url}: ${response.status}`);
  return response.arrayBuffer();
}

async function defaultAssets(): Promise<ReportPdfAssets> {
  const [regular, bold, logo] = await Promise.all([fetchBytes(regularUrl), fetchBytes(boldUrl), fetchBytes(logoUrl)]);
  return { regular, bold, logo };
}

let assetsOnce: Promise<ReportPdfAssets> | null = null;
let exporting = false;

function loadAssetsOnce(load: () => Promise<ReportPdfAssets>): Promise<ReportPdfAssets> {
  assetsOnce ??= load().catch((error) => {
    // A failed load is tried again by the next export.
    assetsOnce = null;
    throw error;
  });
  return assetsOnce;
}

const PASSING = new Set(['report_unsupported_text', 'report_too_large']);

/** Runs one worker for one document: stopped after its answer or after 60 s. */
export function renderReportPdf(model: ReportPdfModel, assets: ReportPdfAssets, createWorker: () => ReportWorker = defaultWorker): Promise<Uint8Array> {
  return new Promise<Uint8Array>((resolve, reject) => {
    let worker: ReportWorker;
    try {
      worker = createWorker();
    } catch {
      reject(new ReportError('report_export_failed'));
      return;
    }
    let done = false;
    const finish = (outcome: Uint8Array | string) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      worker.onmessage = null;
      worker.onerror = null;
      worker.terminate();
      if (typeof outcome === 'string') reject(new ReportError(outcome));
      else resolve(outcome);
    };
    const timer = setTimeout(() => finish('report_too_large'), REPORT_WORKER_TIMEOUT_MS);
    worker.onmessage = (event) => {
      const data = event.data as { ok?: unknown; bytes?: unknown; error?: unknown } | null;
      if (data?.ok === true && data.bytes instanceof ArrayBuffer) {
        finish(data.bytes.byteLength > MAX_REPORT_PDF_BYTES ? 'report_export_failed' : new Uint8Array(data.bytes));
      } else {
        finish(typeof data?.error === 'string' && PASSING.has(data.error) ? data.error : 'report_export_failed');
      }
    };
    worker.onerror = () => finish('report_export_failed');
    try {
      worker.postMessage({ model, assets });
    } catch {
      finish('report_export_failed');
    }
  });
}

/** Base64 of the bytes, turned into text in slices of 8192 bytes. */
export function pdfBase64(bytes: Uint8Array): string {
  let binary = '';
  for (let at = 0; at < bytes.length; at += BASE64_SLICE) {
    binary += String.fromCharCode.apply(null, bytes.subarray(at, at + BASE64_SLICE) as unknown as number[]);
  }
  return btoa(binary);
}

function browserDownload(bytes: Uint8Array, fileName: string): void {
  const url = URL.createObjectURL(new Blob([bytes as BlobPart], { type: 'application/pdf' }));
  const link = document.createElement('a');
  link.href = url;
  link.download = fileName;
  link.click();
  setTimeout(() => URL.revokeObjectURL(url), 0);
}

/** Makes the session's PDF and saves it; answers the saved file's name. Throws a ReportError. */
export async function exportSessionReport(
  sessionId: string,
  t: Translate,
  locale: string,
  selected: SelectedEntry | null = null,
  includeMessages = false,
  doors: ExportDoors = {},
): Promise<string> {
  if (exporting) throw new ReportError('report_export_busy');
  exporting = true;
  try {
    const model = reportPdfModel(sessionId, readAudit(), t, locale, selected, includeMessages, doors.now);
    let assets: ReportPdfAssets;
    try {
      assets = await loadAssetsOnce(doors.loadAssets ?? defaultAssets);
    } catch {
      throw new ReportError('report_export_failed');
    }
    const bytes = await renderReportPdf(model, assets, doors.createWorker);
    const fileName = reportFileName(sessionId);
    if (doors.inShell ?? inShell()) {
      try {
        const saved = await shell().invoke<unknown>('save_history_pdf', { fileName, pdfBase64: pdfBase64(bytes) });
        return typeof saved === 'string' && saved ? saved : fileName;
      } catch {
        throw new ReportError('report_export_failed');
      }
    }
    (doors.download ?? browserDownload)(bytes, fileName);
    return fileName;
  } finally {
    exporting = false;
  }
}

/** The fonts and the logo, fetched once per page lifetime. */
export function loadReportAssets(): Promise<ReportPdfAssets> {
  return loadAssetsOnce(defaultAssets);
}

/** Forgets the loaded assets (tests). */
export function resetReportAssets(): void {
  assetsOnce = null;
}
