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
