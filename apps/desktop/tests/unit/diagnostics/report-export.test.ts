// The export of a report PDF around its worker: which worker answers pass through, the
// 60 s stop, the 20 MiB cap, one export at a time, assets loaded once and retried after a
// failure, and the base64 handed to save_history_pdf in the shell.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setShell } from '../../../src/lib/shell';
import { FakeShell } from '../../../src/lib/fakeShell';
import { NativeTable } from '../../support/nativeTable';
import { AUDIT_KEY, ReportError } from '../../../src/v2/diagnostics/audit';
import {
  MAX_REPORT_PDF_BYTES,
  exportSessionReport,
  pdfBase64,
  renderReportPdf,
  resetReportAssets,
  type ReportWorker,
} from '../../../src/v2/diagnostics/exportSessionReport';
import type { ReportPdfModel } from '../../../src/v2/diagnostics/reportPdf';

const SESSION = '3f2a1c4e-5b6d-4e7f-8a9b-0c1d2e3f4a5b';
const t = (key: string) => key;
const model = { events: [] } as unknown as ReportPdfModel;
const assets = { regular: new Uint8Array(1), bold: new Uint8Array(1) };

/** A worker that answers each posted request with `answer` (or nothing). */
function fakeWorker(answer: ((message: unknown) => unknown) | null, fail = false) {
  const worker: ReportWorker & { posted: unknown[]; terminated: number } = {
    posted: [],
    terminated: 0,
    onmessage: null,
    onerror: null,
    postMessage(message) {
      this.posted.push(message);
      queueMicrotask(() => {
        if (fail) this.onerror?.(new Event('error') as ErrorEvent);
        else if (answer) this.onmessage?.(new MessageEvent('message', { data: answer(message) }));
      });
    },
    terminate() {
      this.terminated++;
    },
  };
  return worker;
}

const codeOf = (p: Promise<unknown>) =>
  p.then(
    () => 'resolved',
    (e: unknown) => (e instanceof ReportError ? e.code : String(e)),
  );

afterEach(() => {
  vi.useRealTimers();
  setShell(null);
  delete window.__VELTO_IPC_BASE__;
  localStorage.clear();
  resetReportAssets();
});

describe('renderReportPdf', () => {
  it.each<[string, unknown, string]>([
    ['unsupported text', { ok: false, error: 'report_unsupported_text' }, 'report_unsupported_text'],
    ['too large', { ok: false, error: 'report_too_large' }, 'report_too_large'],
    ['another error', { ok: false, error: 'boom' }, 'report_export_failed'],
    ['an answer without bytes', { ok: true }, 'report_export_failed'],
    ['more than 20 MiB', { ok: true, bytes: new ArrayBuffer(MAX_REPORT_PDF_BYTES + 1) }, 'report_export_failed'],
    ['garbage', 'x', 'report_export_failed'],
  ])('%s', async (_name, answer, code) => {
    const worker = fakeWorker(() => answer);
    expect(await codeOf(renderReportPdf(model, assets, () => worker))).toBe(code);
    expect(worker.terminated).toBe(1);
    expect(worker.posted).toEqual([{ model, assets }]);
  });

  it('answers the bytes of exactly 20 MiB, and fails on a worker error', async () => {
    const worker = fakeWorker(() => ({ ok: true, bytes: new ArrayBuffer(MAX_REPORT_PDF_BYTES) }));
    expect((await renderReportPdf(model, assets, () => worker)).byteLength).toBe(MAX_REPORT_PDF_BYTES);
    expect(await codeOf(renderReportPdf(model, assets, () => fakeWorker(null, true)))).toBe('report_export_failed');
  });

  it('stops a worker that has not answered after 60 s as too large', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const worker = fakeWorker(null);
    const outcome = codeOf(renderReportPdf(model, assets, () => worker));
    await vi.advanceTimersByTimeAsync(59999);
    expect(worker.terminated).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(await outcome).toBe('report_too_large');
    expect(worker.terminated).toBe(1);
  });
});

describe('exportSessionReport', () => {
  beforeEach(() => {
    localStorage.setItem(
      AUDIT_KEY,
      JSON.stringify([{ at: 1000, sessionId: SESSION, event: 'started', role: 'host', mode: 'quick', peerId: '', peerName: 'Helper desk' }]),
    );
  });

  it('saves through save_history_pdf with the whole document in base64', async () => {
    const table = new NativeTable();
    const saved: { fileName: string; pdfBase64: string }[] = [];
    table.define('save_history_pdf', ({ args, label }) => {
      const entry = { fileName: args.text('fileName'), pdfBase64: args.text('pdfBase64') };
      if (label !== 'main') throw new Error('not main');
      saved.push(entry);
      return `/home/u/Downloads/${entry.fileName}`;
    });
    setShell(new FakeShell('main', { native: table }));
    const bytes = Uint8Array.from({ length: 20000 }, (_, i) => (i * 7919) % 256);
    const worker = fakeWorker(() => ({ ok: true, bytes: bytes.slice().buffer }));
    const name = await exportSessionReport(SESSION, t, 'en-US', null, false, { inShell: true, createWorker: () => worker, loadAssets: async () => assets });
    expect(name).toBe(`/home/u/Downloads/Velto-Report-${SESSION}.pdf`);
    expect(saved).toHaveLength(1);
    expect(saved[0]!.fileName).toBe(`Velto-Report-${SESSION}.pdf`);
    expect(saved[0]!.pdfBase64).toBe(Buffer.from(bytes).toString('base64'));
  });

  it('runs one export at a time and fails a second meanwhile', async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const download = vi.fn();
    const doors = {
      inShell: false,
      download,
      loadAssets: async () => (await gate, assets),
      createWorker: () => fakeWorker(() => ({ ok: true, bytes: new ArrayBuffer(8) })),
    };
    const first = exportSessionReport(SESSION, t, 'en-US', null, false, doors);
    expect(await codeOf(exportSessionReport(SESSION, t, 'en-US', null, false, doors))).toBe('report_export_busy');
    release();
    expect(await first).toBe(`Velto-Report-${SESSION}.pdf`);
    expect(download).toHaveBeenCalledWith(expect.any(Uint8Array), `Velto-Report-${SESSION}.pdf`);
  });

  it('loads the assets once, and again after a failed load', async () => {
    const load = vi.fn<() => Promise<typeof assets>>().mockRejectedValueOnce(new Error('offline')).mockResolvedValue(assets);
    const doors = { inShell: false, download: () => undefined, loadAssets: load, createWorker: () => fakeWorker(() => ({ ok: true, bytes: new ArrayBuffer(8) })) };
    expect(await codeOf(exportSessionReport(SESSION, t, 'en-US', null, false, doors))).toBe('report_export_failed');
    expect(await codeOf(exportSessionReport(SESSION, t, 'en-US', null, false, doors))).toBe('resolved');
    expect(await codeOf(exportSessionReport(SESSION, t, 'en-US', null, false, doors))).toBe('resolved');
    expect(load).toHaveBeenCalledTimes(2);
    expect(await codeOf(exportSessionReport('missing', t, 'en-US', null, false, doors))).toBe('report_session_missing');
  });

  it('encodes base64 in slices without breaking the text', () => {
    for (const size of [0, 1, 8191, 8192, 8193, 3 * 8192 + 2]) {
      const bytes = Uint8Array.from({ length: size }, (_, i) => (i * 31 + 7) % 256);
      expect(pdfBase64(bytes)).toBe(Buffer.from(bytes).toString('base64'));
    }
  });
});
