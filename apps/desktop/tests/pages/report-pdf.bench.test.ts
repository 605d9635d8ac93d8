// The report PDF in Chromium, on the lab page: the background worker's export of a
// 300-event report against bare pdf-lib drawing the same texts with the same fonts in
// the page, side by side in one run. Runs only with VELTO_BENCH=1.
import { afterAll, beforeAll, expect, it } from 'vitest';
import { launch, PageServer, type Browser } from './harness';

const bench = process.env.VELTO_BENCH === '1';
let server: PageServer;
let browser: Browser;

beforeAll(async () => {
  if (!bench) return;
  server = new PageServer({ dist: 'pages' });
  await server.start();
  browser = await launch({ locale: 'en-US' });
});
afterAll(async () => {
  await browser?.close();
  await server?.stop();
});

it.skipIf(!bench)('worker export of a 300-event report against bare pdf-lib', async () => {
  const page = await server.open(browser.context, '/lab.html', 'main');
  await page.waitForFunction(() => (window as unknown as { lab?: { ready?: boolean } }).lab?.ready === true);
  const figures = await page.evaluate(() =>
    (window as unknown as { lab: { reports: { benchReportPdf(e: number, r: number): Promise<{ oursMs: number; bareMs: number; pages: number }> } } }).lab.reports.benchReportPdf(300, 9),
  );
  expect(figures.pages).toBeGreaterThan(1);
  console.log(`ratio report_pdf_vs_bare_pdflib ${(figures.oursMs / figures.bareMs).toFixed(3)}`);
  console.log(`figure report_pdf_300_events_ms ${figures.oursMs.toFixed(1)} ms`);
  console.log(`figure bare_pdflib_300_events_ms ${figures.bareMs.toFixed(1)} ms`);
}, 300000);
