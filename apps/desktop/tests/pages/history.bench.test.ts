// The history in Chromium, on the lab page's copy of the modules: the CSV of 5000
// entries against a bare quote-and-join of the same cells, and the time the history
// tab takes to show 2000 sessions. Runs only with VELTO_BENCH=1.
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

interface Figures {
  csvMs: number;
  joinMs: number;
  renderMs: number;
  bytes: number;
}

// Runs in the page.
async function measure(rounds: number): Promise<Figures> {
  type Any = any; // the lab page's modules, untyped inside the page
  const lab = (window as Any).lab;
  const { historyModel, csvRows, dateFormatter } = lab.historyModel;
  const { historyCsv } = lab.audit;
  const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;
  const now = Date.now();
  const entriesFor = (sessions: number) => {
    const out: unknown[] = [];
    for (let i = 0; i < sessions; i++) {
      const at = now - i * 60000;
      const base = { sessionId: `s-${i}`, role: i % 2 ? 'host' : 'controller', mode: i % 3 ? 'quick' : 'lan', peerId: 'p', peerName: `peer "${i}"`, controllerIp: '10.0.0.9', startedAt: at };
      out.push({ ...base, at, event: 'started' });
      out.push({ ...base, at: at + 1000, event: 'file_sent', files: [`=report-${i}.pdf`, 'b.txt'], transferId: `t-${i}`, direction: 'send' });
      out.push({ ...base, at: at + 30000, event: 'ended', reason: 'local_stop' });
    }
    return out;
  };

  // 5000 entries: 1667 sessions of three.
  const entries = lab.audit.parseAudit(entriesFor(1667)).slice(0, 5000);
  const model = historyModel(entries, '', '');
  const t = (k: string) => k.slice(k.lastIndexOf('.') + 1);
  const rows: string[][] = csvRows(model, { t, date: dateFormatter('en-US'), active: new Set(), bySession: model.bySession, reportSummary: () => '' }, false);
  const bare = (cells: string[][]) => '\uFEFF' + cells.map((r) => r.map((c) => '"' + c.replaceAll('"', '""') + '"').join(',')).join('\r\n');
  const csvTimes: number[] = [];
  const joinTimes: number[] = [];
  let bytes = 0;
  for (let i = 0; i < rounds * 4; i++) {
    let t0 = performance.now();
    const a = historyCsv(rows);
    csvTimes.push(performance.now() - t0);
    t0 = performance.now();
    const b = bare(rows);
    joinTimes.push(performance.now() - t0);
    bytes = a.length + (b.length & 0);
  }

  // 2000 sessions in storage; from mounting to the painted first page.
  localStorage.setItem('velto.v2.audit', JSON.stringify(entriesFor(2000)));
  const renderTimes: number[] = [];
  for (let i = 0; i < rounds; i++) {
    const t0 = performance.now();
    lab.diagnostics.mountSettings({ locale: 'en-US' });
    for (;;) {
      await new Promise((r) => requestAnimationFrame(r));
      if (document.body.textContent?.includes('Page 1 / 200 · 2000')) break;
    }
    renderTimes.push(performance.now() - t0);
  }
  return { csvMs: median(csvTimes), joinMs: median(joinTimes), renderMs: median(renderTimes), bytes };
}

it.skipIf(!bench)('history: CSV against a bare quote-and-join, and the first page of 2000 sessions', { timeout: 300000 }, async () => {
  const page = await server.open(browser.context, '/lab.html', 'main');
  await page.waitForFunction(() => (window as unknown as { lab?: { ready?: boolean } }).lab?.ready === true);
  const figures = (await page.evaluate(`(${measure.toString()})(7)`)) as Figures;
  expect(figures.bytes).toBeGreaterThan(0);
  process.stdout.write(
    [
      `ratio history_csv_vs_join ${(figures.csvMs / figures.joinMs).toFixed(3)}`,
      `figure history_view_render_ms ${figures.renderMs.toFixed(1)} ms`,
    ].join('\n') + '\n',
  );
});
