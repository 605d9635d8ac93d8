// Fuzz target: the session report's checks and the PDF line wrapper.
//
// The input, as UTF-8 text, fills a basic report and the fields of an advanced one (split
// at "|"): the check must never throw, and a report it takes must hold its own rules
// (lengths, no refused control, a calendar date). The same text, kept to the characters
// of the regular face, is wrapped to the usable width at 10 points: no line may be wider
// than 507.28 points by the face's own metrics, and no character but spaces and line
// feeds may be lost or reordered.
import { readFileSync } from 'node:fs';
import { PDFDocument, type PDFFont } from 'pdf-lib';
import fontkit from '@pdf-lib/fontkit';
import { ADVANCED_REPORT_FIELDS, validReportDate, validSessionReport } from '../../src/v2/diagnostics/audit';
import { TextMeasure, UNUSED_POSITIONING, USABLE_WIDTH, normaliseReportText, wrapText } from '../../src/v2/diagnostics/reportPdf';
import { NOTO_REGULAR } from '../../reportAssets';

export const name = 'report_wrap';

const doc = await PDFDocument.create();
doc.registerFontkit(fontkit);
// Embedded as the report embeds it: with the mark positioning on, fontkit's own shaper
// throws on some runs of combining marks, which the report never asks it to do.
const font: PDFFont = await doc.embedFont(new Uint8Array(readFileSync(NOTO_REGULAR)), { subset: true, features: UNUSED_POSITIONING });
const known = new Set(font.getCharacterSet());
const measure = new TextMeasure(font, 10);
const DECODER = new TextDecoder();
const REFUSED = /[\u0000-\u0008\u000B\u000C\u000E-\u001F\u007F]/;

function checkReport(value: unknown): void {
  if (!validSessionReport(value)) return;
  const texts = value.kind === 'basic' ? [value.text] : ADVANCED_REPORT_FIELDS.map((f) => value[f]);
  if (texts.some((t) => REFUSED.test(t))) throw new Error('a refused control was taken');
  if (value.kind === 'basic' && (value.text.length > 8000 || !value.text.trim())) throw new Error('a basic text out of bounds was taken');
  if (value.kind === 'advanced') {
    if (value.requestedAt !== '' && !validReportDate(value.requestedAt)) throw new Error('a date that is no day was taken');
    if (value.workPerformed.length > 4000 || value.notes.length > 4000 || value.department.length > 120) throw new Error('a field too long was taken');
  }
}

export function run(bytes: Uint8Array): void {
  const text = DECODER.decode(bytes);
  checkReport({ schema: 1, kind: 'basic', text, updatedAt: bytes.length });
  const parts = text.split('|');
  const advanced: Record<string, unknown> = { schema: 1, kind: 'advanced', updatedAt: 0 };
  ADVANCED_REPORT_FIELDS.forEach((f, i) => (advanced[f] = parts[i] ?? ''));
  checkReport(advanced);
  checkReport(JSON.parse(JSON.stringify({ ...advanced, extra: parts[8] })));

  const printable = [...normaliseReportText(text)].filter((ch) => ch === '\n' || known.has(ch.codePointAt(0)!)).join('');
  const lines = wrapText(printable, USABLE_WIDTH, measure);
  for (const line of lines) {
    const width = font.widthOfTextAtSize(line, 10);
    if (width > USABLE_WIDTH + 1e-9) throw new Error(`a line of ${width} points: ${JSON.stringify(line)}`);
  }
  const kept = lines.join('').replace(/ /g, '');
  if (kept !== printable.replace(/[ \n]/g, '')) throw new Error('the wrapped lines lost or moved characters');
}

export const seeds: Uint8Array[] = [
  '',
  'Fixed the printer queue.',
  'T-1|Ayşe|Accounts|2031-02-31|work|open|notes',
  '|||2032-02-29||||',
  'W'.repeat(300),
  'fi fl ffi ﬁ office ' + 'i'.repeat(200),
  'a\tb\r\nc\rd\u000Be\u0000',
  '​ ̀́ x  ' + '\u00A0'.repeat(90),
  'ÇĞİÖŞÜçğıöşü €  — … ’ «»',
  'eWVWWWWWWWWWWWWWWVWWWWWWWWWWGWWWĞ̸ÖŞ',
].map((s) => new TextEncoder().encode(s));
