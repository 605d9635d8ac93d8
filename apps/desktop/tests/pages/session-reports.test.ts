// Session report PDFs in Chromium: the background worker writes the document, the page
// saves it through save_history_pdf, and poppler's tools read it back (both faces
// embedded as subsets, a long field continued on the next page under its label). A
// character the font lacks and too many events fail with their codes, the report kept.
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { launch, PageServer, SCREENSHOTS, type Browser } from './harness';
import { NativeError } from '../support/nativeTable';
import type { AuditEntry } from '../../src/v2/diagnostics/audit';
import type { ReportPdfModel } from '../../src/v2/diagnostics/reportPdf';

const SESSION = '3f2a1c4e-5b6d-4e7f-8a9b-0c1d2e3f4a5b';
const START = Date.parse('2031-05-06T07:08:00Z');

const poppler = (() => {
  try {
    execFileSync('pdfinfo', ['-v'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
})();

function history(report: unknown): AuditEntry[] {
  const base = { sessionId: SESSION, role: 'host', mode: 'quick', peerId: 'p', peerName: 'Helper desk', controllerName: 'Helper desk', hostName: 'Office PC', hostIp: '10.0.0.5', startedAt: START } as const;
  return [
    { ...base, at: START + 3723000, event: 'ended', reason: 'ended_by_host', endedAt: START + 3723000 },
    { ...base, at: START + 60000, event: 'file_sent', files: ['invoice.pdf', 'notes.txt'], transferId: 't1', direction: 'send', fileRoute: 'wss' },
    { ...base, at: START, event: 'started', report } as AuditEntry,
  ];
}

type Lab = {
  reports: {
    renderModel(model: ReportPdfModel): Promise<{ pdf?: string; error?: string }>;
    exportReport(id: string, locale: string, includeMessages?: boolean): Promise<{ fileName?: string; error?: string }>;
  };
  audit: { readSessionReport(id: string): unknown };
};

function model(patch: Partial<ReportPdfModel> = {}): ReportPdfModel {
  return {
    appName: 'Velto',
    title: 'Connection Report',
    generatedAt: '06/05/2031, 09:08:00 GMT+2',
    connectionTitle: 'Connection details',
    reportTitle: 'Work report',
    eventsTitle: 'Session actions',
    pageLabel: 'Page',
    continuedLabel: 'continued',
    connection: [['Session ID', SESSION]],
    report: [],
    events: [],
    ...patch,
  };
}

describe.skipIf(!poppler)('session report PDFs', () => {
  const server = new PageServer({ dist: 'pages' });
  const saved: { fileName: string; pdfBase64: string }[] = [];
  let browser: Browser;
  let page: Page;
  let dir: string;

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), 'velto-report-'));
    server.table.define('save_history_pdf', ({ args, label }) => {
      const pdfBase64 = args.text('pdfBase64');
      const fileName = args.text('fileName');
      if (label !== 'main' || !/^Velto-[A-Za-z0-9._-]*\.pdf$/.test(fileName) || pdfBase64.length > 29360128) throw new NativeError('history_export_failed');
      saved.push({ fileName, pdfBase64 });
      return fileName;
    });
    await server.start();
    browser = await launch({ locale: 'en-US' });
    page = await server.open(browser.context, '/lab.html', 'main');
    await page.waitForFunction(() => (window as unknown as { lab?: { ready?: boolean } }).lab?.ready === true);
  });
  afterAll(async () => {
    await browser?.close();
    await server.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  const seed = (report: unknown) => page.evaluate((entries) => localStorage.setItem('velto.v2.audit', JSON.stringify(entries)), history(report));
  const write = (name: string, base64: string) => {
    const file = join(dir, name);
    writeFileSync(file, Buffer.from(base64, 'base64'));
    return file;
  };

  it('writes the PDF in the worker and saves it through the shell', async () => {
    const report = { schema: 1, kind: 'advanced', ticketNumber: 'T-4711', requester: 'Ayşe Yılmaz', department: 'Accounts', requestedAt: '2031-05-06', workPerformed: 'Reinstalled the printer driver.\tChecked the queue.', status: 'Closed', notes: 'Çalışıyor – ok.', updatedAt: START };
    await seed(report);
    const answer = await page.evaluate((id) => (window as unknown as { lab: Lab }).lab.reports.exportReport(id, 'en-US'), SESSION);
    expect(answer).toEqual({ fileName: `Velto-Report-${SESSION}.pdf` });
    expect(saved.map((s) => s.fileName)).toEqual([`Velto-Report-${SESSION}.pdf`]);
    const file = write(saved[0]!.fileName, saved[0]!.pdfBase64);

    const info = execFileSync('pdfinfo', [file], { encoding: 'utf8' });
    expect(info).toMatch(/^Title:\s+Connection Report$/m);
    expect(info).toMatch(/^Creator:\s+Velto Remote Support$/m);
    expect(info).toMatch(/^Page size:\s+595\.28 x 841\.89 pts \(A4\)$/m);

    // name type encoding emb sub uni object ID: both faces, embedded and subset.
    const fonts = execFileSync('pdffonts', [file], { encoding: 'utf8' }).split('\n').slice(2).filter(Boolean);
    const faces = fonts.map((line) => line.split(/\s+/)).map((cols) => ({ name: cols[0], emb: cols.at(-5), sub: cols.at(-4) }));
    expect(faces).toEqual(
      expect.arrayContaining([
        { name: expect.stringMatching(/^[A-Z]{6}\+NotoSans-Regular$/), emb: 'yes', sub: 'yes' },
        { name: expect.stringMatching(/^[A-Z]{6}\+NotoSans-Bold$/), emb: 'yes', sub: 'yes' },
      ]),
    );
    expect(faces).toHaveLength(2);

    const text = execFileSync('pdftotext', ['-layout', file, '-'], { encoding: 'utf8' });
    for (const part of ['Connection Report', 'Ticket number', 'T-4711', 'Ayşe Yılmaz', 'Çalışıyor – ok.', 'invoice.pdf, notes.txt', 'Ended by Host', 'Page 1 / ']) {
      expect(text).toContain(part);
    }
    mkdirSync(SCREENSHOTS, { recursive: true });
    execFileSync('pdftoppm', ['-png', '-r', '80', '-f', '1', '-l', '1', '-singlefile', file, join(dir, 'page1')]);
    copyFileSync(join(dir, 'page1.png'), join(SCREENSHOTS, 'report-page1.png'));
  });

  it('continues a 9000-character field on page 2 under its label', async () => {
    const words = Array.from({ length: 1500 }, (_, i) => `w${String(i).padStart(4, '0')}`).join(' ');
    expect(words.length).toBe(8999);
    const result = await page.evaluate((m) => (window as unknown as { lab: Lab }).lab.reports.renderModel(m), model({ report: [['Description / notes', words + '.']] }));
    expect(result.error).toBeUndefined();
    const file = write('long.pdf', result.pdf!);
    const pages = Number(/^Pages:\s+(\d+)$/m.exec(execFileSync('pdfinfo', [file], { encoding: 'utf8' }))![1]);
    expect(pages).toBeGreaterThanOrEqual(2);
    const second = execFileSync('pdftotext', ['-f', '2', '-l', '2', file, '-'], { encoding: 'utf8' });
    expect(second).toContain('Description / notes (continued)');
    const first = execFileSync('pdftotext', ['-f', '1', '-l', '1', file, '-'], { encoding: 'utf8' });
    expect(first).not.toContain('(continued)');
    // Every word arrives once, in order, over the two pages.
    const all = execFileSync('pdftotext', [file, '-'], { encoding: 'utf8' }).match(/w\d{4}/g)!;
    expect(all).toEqual(words.split(' '));
  });

  it('refuses a character the font lacks and keeps the report saved', async () => {
    const report = { schema: 1, kind: 'basic', text: 'All done 😀', updatedAt: START };
    await seed(report);
    const before = saved.length;
    const answer = await page.evaluate((id) => (window as unknown as { lab: Lab }).lab.reports.exportReport(id, 'en-US'), SESSION);
    expect(answer).toEqual({ error: 'report_unsupported_text' });
    expect(saved.length).toBe(before);
    expect(await page.evaluate((id) => (window as unknown as { lab: Lab }).lab.audit.readSessionReport(id), SESSION)).toEqual(report);
  });

  it('refuses 2001 events as too large', async () => {
    const events = Array.from({ length: 2001 }, (_, i) => ({ title: `Event ${i}`, fields: [] }));
    const result = await page.evaluate((m) => (window as unknown as { lab: Lab }).lab.reports.renderModel(m), model({ events }));
    expect(result).toEqual({ error: 'report_too_large' });
  });
});
