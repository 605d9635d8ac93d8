// Session reports: which reports are valid, where a saved one is kept, the texts and the
// PDF model made from the history, the file name, and the PDF layout itself (wrapping,
// continued fields, the font's character set, the size limits) with the real Noto faces.
import { readFileSync } from 'node:fs';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { PDFDocument } from 'pdf-lib';
import {
  AUDIT_KEY,
  REPORT_PROMPT_CHANGED_EVENT,
  REPORT_PROMPT_KEY,
  ReportError,
  clearAudit,
  readAudit,
  readSessionReport,
  reportPromptEnabled,
  saveSessionReport,
  setReportPromptEnabled,
  validSessionReport,
  type AuditEntry,
} from '../../../src/v2/diagnostics/audit';
import { reportFileName, reportPdfModel, reportSummary } from '../../../src/v2/diagnostics/exportSessionReport';
import { createReportPdf, ReportPdfFailure, TextMeasure, USABLE_WIDTH, wrapText, type ReportPdfModel } from '../../../src/v2/diagnostics/reportPdf';
import { NOTO_BOLD, NOTO_REGULAR } from '../../../reportAssets';

const SESSION = '3f2a1c4e-5b6d-4e7f-8a9b-0c1d2e3f4a5b';
const t = (key: string) => `«${key.replace('identity.', '')}»`;

const basic = (text: string) => ({ schema: 1, kind: 'basic', text, updatedAt: 1 });
const advanced = (fields: Record<string, string> = {}) => ({
  schema: 1,
  kind: 'advanced',
  ticketNumber: '',
  requester: '',
  department: '',
  requestedAt: '',
  workPerformed: '',
  status: '',
  notes: '',
  updatedAt: 1,
  ...fields,
});

function entry(at: number, event: AuditEntry['event'], extra: Partial<AuditEntry> = {}): AuditEntry {
  return { at, sessionId: SESSION, event, role: 'host', mode: 'quick', peerId: 'p', peerName: 'Helper desk', ...extra };
}

beforeEach(() => localStorage.clear());
afterEach(() => localStorage.clear());

describe('validSessionReport', () => {
  it.each<[string, unknown, boolean]>([
    ['a basic report', basic('Printer fixed.'), true],
    ['tab, line feed and carriage return', basic('a\tb\nc\r\nd'), true],
    ['8000 characters', basic('x'.repeat(8000)), true],
    ['8001 characters', basic('x'.repeat(8001)), false],
    ['a blank text', basic(' \n\t '), false],
    ['U+000B', basic('a\u000Bb'), false],
    ['U+0000', basic('a\u0000'), false],
    ['U+007F', basic('a\u007F'), false],
    ['U+001F', basic('\u001F'), false],
    ['schema 2', { ...basic('a'), schema: 2 }, false],
    ['an extra key', { ...basic('a'), extra: 1 }, false],
    ['a missing key', { schema: 1, kind: 'basic', text: 'a' }, false],
    ['a negative time', { ...basic('a'), updatedAt: -1 }, false],
    ['a time of 2^53', { ...basic('a'), updatedAt: 2 ** 53 }, false],
    ['only the request date', advanced({ requestedAt: '2031-05-06' }), true],
    ['every field blank', advanced({ notes: '   ' }), false],
    ['the 31st of February', advanced({ requestedAt: '2031-02-31', notes: 'n' }), false],
    ['the 29th of February of a leap year', advanced({ requestedAt: '2032-02-29' }), true],
    ['a date written otherwise', advanced({ requestedAt: '2031-5-6', notes: 'n' }), false],
    ['121 characters of a short field', advanced({ department: 'd'.repeat(121) }), false],
    ['4000 characters of work', advanced({ workPerformed: 'w'.repeat(4000) }), true],
    ['4001 characters of notes', advanced({ notes: 'w'.repeat(4001) }), false],
    ['a field that is not text', advanced({ status: 5 as unknown as string }), false],
    ['a basic report with advanced keys', { ...advanced({ notes: 'n' }), kind: 'basic' }, false],
  ])('%s', (_name, value, valid) => {
    expect(validSessionReport(value)).toBe(valid);
  });
});

describe('stored reports', () => {
  it('keeps the report on the "started" entry and clears it from every other entry', () => {
    localStorage.setItem(
      AUDIT_KEY,
      JSON.stringify([entry(3000, 'ended', { reason: 'ended_by_host', report: basic('old') }), entry(1000, 'started'), entry(5, 'started', { sessionId: 'other' })]),
    );
    expect(readSessionReport(SESSION)).toEqual(basic('old'));
    expect(saveSessionReport(SESSION, advanced({ ticketNumber: 'T-1' }) as never)).toBe(true);
    const entries = readAudit();
    expect(entries.find((e) => e.event === 'started' && e.sessionId === SESSION)!.report).toEqual(advanced({ ticketNumber: 'T-1' }));
    expect(entries.find((e) => e.event === 'ended')!.report).toBeUndefined();
    expect(saveSessionReport(SESSION, null)).toBe(true);
    expect(readSessionReport(SESSION)).toBeNull();
  });

  it('moves the report to the first remaining entry when its "started" anchor is cleared', () => {
    const day = Date.UTC(2031, 4, 6, 12);
    localStorage.setItem(AUDIT_KEY, JSON.stringify([entry(day + 86400000, 'ended', { reason: 'ended_by_host' }), entry(day, 'started')]));
    expect(saveSessionReport(SESSION, basic('kept') as never)).toBe(true);
    expect(readAudit().find((e) => e.event === 'started')!.report).toEqual(basic('kept'));
    const first = new Date(day);
    const date = `${first.getFullYear()}-${String(first.getMonth() + 1).padStart(2, '0')}-${String(first.getDate()).padStart(2, '0')}`;
    expect(clearAudit(date, date)).toBe(true);
    const left = readAudit();
    expect(left.map((e) => e.event)).toEqual(['ended']);
    expect(left[0]!.report).toEqual(basic('kept'));
    expect(readSessionReport(SESSION)).toEqual(basic('kept'));
  });

  it('refuses an invalid report and a session without entries', () => {
    localStorage.setItem(AUDIT_KEY, JSON.stringify([entry(1000, 'ended')]));
    const codeOf = (f: () => unknown) => {
      try {
        f();
      } catch (e) {
        return (e as ReportError).code;
      }
      return 'saved';
    };
    expect(codeOf(() => saveSessionReport(SESSION, basic('') as never))).toBe('report_invalid');
    expect(codeOf(() => saveSessionReport('missing', basic('a') as never))).toBe('report_session_missing');
    // Without a "started" entry the first entry holds it.
    expect(codeOf(() => saveSessionReport(SESSION, basic('a') as never))).toBe('saved');
    expect(readAudit()[0]!.report).toEqual(basic('a'));
  });

  it('reads the prompt preference as off unless "on", and announces every change', () => {
    let changes = 0;
    const count = () => changes++;
    window.addEventListener(REPORT_PROMPT_CHANGED_EVENT, count);
    expect(reportPromptEnabled()).toBe(false);
    localStorage.setItem(REPORT_PROMPT_KEY, 'yes');
    expect(reportPromptEnabled()).toBe(false);
    expect(setReportPromptEnabled(true)).toBe(true);
    expect(localStorage.getItem(REPORT_PROMPT_KEY)).toBe('on');
    expect(reportPromptEnabled()).toBe(true);
    setReportPromptEnabled(false);
    expect(localStorage.getItem(REPORT_PROMPT_KEY)).toBe('off');
    expect(changes).toBe(2);
    window.removeEventListener(REPORT_PROMPT_CHANGED_EVENT, count);
  });
});

describe('texts and the PDF model', () => {
  it('names the file after the id', () => {
    expect(reportFileName(SESSION)).toBe(`Velto-Report-${SESSION}.pdf`);
    expect(reportFileName('../a b/ç?d')).toBe('Velto-Report-abd.pdf');
    expect(reportFileName('x'.repeat(100))).toBe(`Velto-Report-${'x'.repeat(64)}.pdf`);
  });

  it('summarises a report one pair a line', () => {
    expect(reportSummary(basic('Fixed\nthe printer'), t)).toBe('«reportType»: «reportBasic»\n«reportNotes»: Fixed\nthe printer');
    expect(reportSummary(advanced({ ticketNumber: 'T-9' }), t).split('\n')).toEqual([
      '«reportType»: «reportAdvanced»',
      '«reportTicketNumber»: T-9',
      '«reportRequester»: ',
      '«reportDepartment»: ',
      '«reportRequestedAt»: ',
      '«reportWorkPerformed»: ',
      '«reportStatus»: ',
      '«reportNotes»: ',
    ]);
    expect(reportSummary(basic(''), t)).toBe('');
    expect(reportSummary(undefined, t)).toBe('');
  });

  it('builds the connection, report and event rows from the entries', () => {
    const entries = [
      entry(61_000 + 3_723_000, 'ended', { reason: 'ended_by_host', endedAt: 61_000 + 3_723_000 }),
      entry(30_000, 'file_sent', { files: ['a.txt', 'b.png'], transferId: 'x1' }),
      entry(1000, 'started', { startedAt: 1000, hostName: 'Office PC', hostIp: '10.0.0.5', report: basic('Done') }),
    ];
    const model = reportPdfModel(SESSION, entries, t, 'en-US');
    const pairs = Object.fromEntries(model.connection);
    expect(pairs['«historyController»']).toBe('Helper desk / «historyUnknown»');
    expect(pairs['«historyHost»']).toBe('Office PC / 10.0.0.5');
    expect(pairs['«reportSessionId»']).toBe(SESSION);
    expect(pairs['«historyDuration»']).toBe('00:01:03:03');
    expect(pairs['«historyStatus»']).toBe('«historyHostEnded»');
    expect(model.report).toEqual([
      ['«reportType»', '«reportBasic»'],
      ['«reportNotes»', 'Done'],
    ]);
    expect(model.events.map((e) => e.title.split(' - ')[1])).toEqual(['«auditStarted»', '«auditFileSent»', '«auditEnded»']);
    expect(model.events[1]!.fields).toEqual([['«historyDescription»', 'a.txt, b.png']]);
    expect(model.events[2]!.fields).toEqual([['«historyStatus»', '«historyHostEnded»']]);
    const one = reportPdfModel(SESSION, entries, t, 'en-US', { sessionId: SESSION, at: 30_000, event: 'file_sent', transferId: 'x1' });
    expect(one.events).toHaveLength(1);
    expect(() => reportPdfModel(SESSION, entries, t, 'en-US', { sessionId: SESSION, at: 30_000, event: 'file_sent' })).toThrow('report_entry_missing');
    expect(() => reportPdfModel('none', entries, t, 'en-US')).toThrow('report_session_missing');
  });
});

describe('the PDF layout', () => {
  const assets = { regular: new Uint8Array(readFileSync(NOTO_REGULAR)), bold: new Uint8Array(readFileSync(NOTO_BOLD)) };
  const model = (patch: Partial<ReportPdfModel> = {}): ReportPdfModel => ({
    appName: 'Velto',
    title: 'Connection Report',
    generatedAt: '06/05/2031, 09:08:00 GMT+2',
    connectionTitle: 'Connection details',
    reportTitle: 'Work report',
    eventsTitle: 'Session actions',
    pageLabel: 'Page',
    continuedLabel: 'continued',
    connection: [['Session ID', SESSION]],
    report: [['Description / notes', 'Fixed the printer queue.']],
    events: [{ title: 'Connected', fields: [] }],
    ...patch,
  });

  it('wraps every line within the usable width by the face metrics', async () => {
    const doc = await PDFDocument.create();
    const { default: fontkit } = await import('@pdf-lib/fontkit');
    doc.registerFontkit(fontkit);
    const font = await doc.embedFont(assets.regular, { subset: true });
    const measure = new TextMeasure(font, 10);
    const text = 'word '.repeat(300) + '\n\n' + 'W'.repeat(400) + '\nshort';
    const lines = wrapText(text, USABLE_WIDTH, measure);
    for (const line of lines) expect(font.widthOfTextAtSize(line, 10)).toBeLessThanOrEqual(USABLE_WIDTH);
    expect(lines).toContain('');
    expect(lines.at(-1)).toBe('short');
    expect(lines.join('').replace(/ /g, '')).toBe(text.replace(/[ \n]/g, ''));
  });

  it('continues a long field on the next page', async () => {
    const bytes = await createReportPdf(model({ report: [['Description / notes', 'lorem ipsum '.repeat(750)]] }), assets);
    const doc = await PDFDocument.load(bytes);
    expect(doc.getPageCount()).toBeGreaterThan(1);
    expect(doc.getTitle()).toBe('Connection Report');
    expect(doc.getCreator()).toBe('Velto');
  });

  it.each<[string, Partial<ReportPdfModel>, string]>([
    ['an emoji', { report: [['Description / notes', 'Done 😀']] }, 'report_unsupported_text'],
    ['2001 events', { events: Array.from({ length: 2001 }, () => ({ title: 'Connected', fields: [] })) }, 'report_too_large'],
    ['more than 200 pages', { events: Array.from({ length: 2000 }, () => ({ title: 'Connected', fields: [['Action details', 'a.txt']] })) }, 'report_too_large'],
  ])('fails on %s', async (_name, patch, code) => {
    const failure = await createReportPdf(model(patch), assets).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(ReportPdfFailure);
    expect((failure as ReportPdfFailure).code).toBe(code);
  });
});

describe('the after-connection prompts', () => {
  const ended = (id: string, at: number, extra: Partial<AuditEntry> = {}) => entry(at, 'ended', { sessionId: id, startedAt: at - 1000, peerName: `peer ${id}`, ...extra });

  it('prompts only sessions that end from now on, with a start and no report, at most four', async () => {
    const { nextPrompts } = await import('../../../src/v2/diagnostics/ReportAfterSession');
    const before = [ended('old', 10)];
    const seen = new Set(before.filter((e) => e.event === 'ended').map((e) => e.sessionId));
    const later = [
      ...before,
      ended('s1', 20),
      ended('s2', 30, { report: basic('done') }),
      entry(40, 'ended', { sessionId: 'nostart' }),
      ended('s3', 50),
      ended('s4', 60),
      ended('s5', 70),
      ended('s6', 80),
    ];
    const prompts = nextPrompts([], later, seen, true);
    expect(prompts.map((p) => p.sessionId)).toEqual(['s3', 's4', 's5', 's6']);
    expect(prompts[0]!.peerName).toBe('peer s3');
    // Seen sessions are never prompted again; sessions gone from the history drop out.
    expect(nextPrompts(prompts, later.filter((e) => e.sessionId !== 's4'), seen, true).map((p) => p.sessionId)).toEqual(['s3', 's5', 's6']);
    // With the preference off every prompt closes, and what ended meanwhile is seen.
    expect(nextPrompts(prompts, [...later, ended('s7', 90)], seen, false)).toEqual([]);
    expect(nextPrompts([], [...later, ended('s7', 90)], seen, true)).toEqual([]);
  });
});
