// The background worker that makes a report's PDF, off the page's main thread. It takes
// one request {model, assets} and answers {ok true, bytes} (the buffer moved to the
// page) or {ok false, error}; the page ends it after the answer.
import { createReportPdf, ReportPdfFailure, type ReportPdfAssets, type ReportPdfModel } from './reportPdf';

interface Request {
  model: ReportPdfModel;
  assets: ReportPdfAssets;
}

const scope = self as unknown as {
  onmessage: ((event: MessageEvent<Request>) => void) | null;
  postMessage(message: unknown, transfer?: Transferable[]): void;
};

scope.onmessage = (event) => {
  void (async () => {
    try {
      const { model, assets } = event.data;
      const pdf = await createReportPdf(model, assets);
      const bytes = pdf.buffer.slice(pdf.byteOffset, pdf.byteOffset + pdf.byteLength) as ArrayBuffer;
      scope.postMessage({ ok: true, bytes }, [bytes]);
    } catch (error) {
      scope.postMessage({ ok: false, error: error instanceof ReportPdfFailure ? error.code : 'report_export_failed' });
    }
  })();
};
