// The lab page's door to the report PDFs: runs the background worker on a model the test
// gives and answers the document as base64, or the error code.
import { translate, type Locale } from '../i18n';
import { ReportError } from '../v2/diagnostics/audit';
import { exportSessionReport, loadReportAssets, pdfBase64, renderReportPdf } from '../v2/diagnostics/exportSessionReport';
import type { ReportPdfModel } from '../v2/diagnostics/reportPdf';

const codeOf = (error: unknown) => (error instanceof ReportError ? error.code : String(error));

export async function renderModel(model: ReportPdfModel): Promise<{ pdf?: string; error?: string }> {
  try {
    return { pdf: pdfBase64(await renderReportPdf(model, await loadReportAssets())) };
  } catch (error) {
    return { error: codeOf(error) };
  }
}

export async function exportReport(sessionId: string, locale: Locale, includeMessages = false): Promise<{ fileName?: string; error?: string }> {
  try {
    return { fileName: await exportSessionReport(sessionId, (key) => translate(locale, key), locale, null, includeMessages) };
  } catch (error) {
    return { error: codeOf(error) };
  }
}

// ---- Benchmark --------------------------------------------------------------------

/** A report with `events` file events, a basic text and a full connection block. */
export function benchModel(events: number): ReportPdfModel {
  const connection: [string, string][] = [
    ['Controller name / IP', 'Helper desk / 10.0.0.9'],
    ['Host name / IP', 'Office PC / 10.0.0.5'],
    ['Connection type', 'Internet'],
    ['Session ID', '3f2a1c4e-5b6d-4e7f-8a9b-0c1d2e3f4a5b'],
    ['Session start', '05/06/2031, 07:08:00 AM UTC'],
    ['Session end', '05/06/2031, 09:08:00 AM UTC'],
    ['Duration', '00:02:00:00'],
    ['Status', 'Ended by Host'],
  ];
  return {
    appName: 'Velto Remote Support',
    title: 'Connection Report',
    generatedAt: '05/06/2031, 09:10:00 AM UTC',
    connectionTitle: 'Connection details',
    reportTitle: 'Work report',
    eventsTitle: 'Session actions',
    pageLabel: 'Page',
    continuedLabel: 'continued',
    connection,
    report: [
      ['Report type', 'Basic report'],
      ['Description / notes', 'Reinstalled the printer driver, cleared the queue and checked the spooler. '.repeat(20)],
    ],
    events: Array.from({ length: events }, (_, i) => ({
      title: `05/06/2031, 07:${String(i % 60).padStart(2, '0')}:00 AM UTC - File sent`,
      fields: [
        ['Action details', `invoice-${i}.pdf, notes-${i}.txt, scan-${i}.png`],
        ['Status', 'File sent successfully'],
      ] as [string, string][],
    })),
  };
}

/** Times the worker's export of `model` against bare pdf-lib drawing the same texts. */
export async function benchReportPdf(events: number, rounds: number): Promise<{ oursMs: number; bareMs: number; pages: number }> {
  const [{ PDFDocument }, { default: fontkit }, { createReportPdf }] = await Promise.all([
    import('pdf-lib'),
    import('@pdf-lib/fontkit'),
    import('../v2/diagnostics/reportPdf'),
  ]);
  const model = benchModel(events);
  const assets = await loadReportAssets();
  const trace: import('../v2/diagnostics/reportPdf').DrawnText[] = [];
  await createReportPdf(model, assets, trace);
  const pages = trace.reduce((n, d) => Math.max(n, d.page + 1), 0);
  const bare = async () => {
    const doc = await PDFDocument.create();
    doc.registerFontkit(fontkit);
    const regular = await doc.embedFont(new Uint8Array(assets.regular as ArrayBuffer), { subset: true });
    const bold = await doc.embedFont(new Uint8Array(assets.bold as ArrayBuffer), { subset: true });
    const list = Array.from({ length: pages }, () => doc.addPage([595.28, 841.89]));
    for (const d of trace) list[d.page]!.drawText(d.text, { x: d.x, y: d.y, size: d.size, font: d.bold ? bold : regular });
    return doc.save({ useObjectStreams: true });
  };
  const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;
  const ours: number[] = [];
  const base: number[] = [];
  for (let i = 0; i < rounds; i++) {
    let t0 = performance.now();
    await renderReportPdf(model, assets);
    ours.push(performance.now() - t0);
    t0 = performance.now();
    await bare();
    base.push(performance.now() - t0);
  }
  return { oursMs: median(ours), bareMs: median(base), pages };
}
