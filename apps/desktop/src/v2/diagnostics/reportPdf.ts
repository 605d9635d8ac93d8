// The session report as a PDF document: A4 pages with a head, the connection details in
// two columns, the report's fields, the recorded actions and a footer with page numbers.
// Both Noto Sans faces are embedded as subsets. Plain TypeScript with no DOM, so that the
// background worker, the tests and the benchmarks run the same code.
import { PDFDocument, rgb, type PDFFont, type PDFImage, type PDFPage } from 'pdf-lib';
import fontkit from '@pdf-lib/fontkit';

export type ReportPair = [label: string, value: string];

export interface ReportPdfEvent {
  title: string;
  fields: ReportPair[];
}

export interface ReportPdfModel {
  appName: string;
  title: string;
  generatedAt: string;
  connectionTitle: string;
  reportTitle: string;
  eventsTitle: string;
  pageLabel: string;
  continuedLabel: string;
  connection: ReportPair[];
  report: ReportPair[];
  events: ReportPdfEvent[];
}

export interface ReportPdfAssets {
  regular: ArrayBuffer | Uint8Array;
  bold: ArrayBuffer | Uint8Array;
  /** The product logo (PNG); the head goes without it when absent. */
  logo?: ArrayBuffer | Uint8Array | null;
}

/** One text as the layout drew it (pages counted from 0), for comparing drawing costs. */
export interface DrawnText {
  page: number;
  text: string;
  x: number;
  y: number;
  size: number;
  bold: boolean;
}

export type ReportPdfError = 'report_unsupported_text' | 'report_too_large' | 'report_export_failed';

export class ReportPdfFailure extends Error {
  constructor(readonly code: ReportPdfError) {
    super(code);
    this.name = 'ReportPdfFailure';
  }
}

export const PAGE_WIDTH = 595.28;
export const PAGE_HEIGHT = 841.89;
export const MARGIN = 44;
export const USABLE_WIDTH = PAGE_WIDTH - 2 * MARGIN;
export const MAX_REPORT_EVENTS = 2000;
export const MAX_REPORT_PAGES = 200;

const INK = rgb(0.08, 0.14, 0.22);
const MUTED = rgb(0.37, 0.43, 0.51);
const ACCENT = rgb(0.08, 0.3, 0.58);
const RULE = rgb(0.86, 0.9, 0.94);

const BOTTOM = 48;
const FIELD_BREAK = 58;
const COLUMN_GAP = 24;

/** CR LF and CR become LF; a tab becomes four spaces. */
export function normaliseReportText(text: string): string {
  return text.replace(/\r\n?/g, '\n').replace(/\t/g, '    ');
}

/** Measures text at one size by the face's advance widths, a character at a time. */
export class TextMeasure {
  private readonly widths = new Map<string, number>();
  constructor(
    readonly font: Pick<PDFFont, 'widthOfTextAtSize'>,
    readonly size: number,
  ) {}

  width(text: string): number {
    let total = 0;
    for (const ch of text) total += this.char(ch);
    return total;
  }

  char(ch: string): number {
    let w = this.widths.get(ch);
    if (w === undefined) {
      w = this.font.widthOfTextAtSize(ch, this.size);
      this.widths.set(ch, w);
    }
    return w;
  }
}

/**
 * Wraps text to `maxWidth`: each paragraph (split at line feeds) is filled word by word,
 * words split at runs of spaces; a word too wide for a line of its own is broken between
 * characters; an empty paragraph gives an empty line.
 */
export function wrapText(text: string, maxWidth: number, measure: TextMeasure): string[] {
  const lines: string[] = [];
  const space = measure.char(' ');
  for (const paragraph of text.split('\n')) {
    const words = paragraph.split(/ +/).filter((w) => w !== '');
    if (!words.length) {
      lines.push('');
      continue;
    }
    let line = '';
    let width = 0;
    for (const word of words) {
      const w = measure.width(word);
      if (line && width + space + w <= maxWidth) {
        line += ' ' + word;
        width += space + w;
        continue;
      }
      if (line) lines.push(line);
      if (w <= maxWidth) {
        line = word;
        width = w;
        continue;
      }
      // Broken between characters; what is left starts the next line.
      line = '';
      width = 0;
      for (const ch of word) {
        const c = measure.char(ch);
        if (line && width + c > maxWidth) {
          lines.push(line);
          line = '';
          width = 0;
        }
        line += ch;
        width += c;
      }
    }
    lines.push(line);
  }
  return lines;
}

function allTexts(model: ReportPdfModel): string[] {
  const texts = [model.appName, model.title, model.generatedAt, model.connectionTitle, model.reportTitle, model.eventsTitle];
  texts.push(model.pageLabel, model.continuedLabel, ' / ', ' (', ')', '-', '0123456789');
  for (const [l, v] of [...model.connection, ...model.report]) texts.push(l, v);
  for (const e of model.events) {
    texts.push(e.title);
    for (const [l, v] of e.fields) texts.push(l, v);
  }
  return texts;
}

function checkCharacters(model: ReportPdfModel, regular: PDFFont): void {
  const known = new Set(regular.getCharacterSet());
  for (const text of allTexts(model)) {
    for (const ch of text) {
      if (ch === '\n' || ch === '\r' || ch === '\t') continue;
      if (!known.has(ch.codePointAt(0)!)) throw new ReportPdfFailure('report_unsupported_text');
    }
  }
}

// pdf-lib writes glyph ids and the faces' own advance widths, never positions, so the
// positioning features only cost time when every line is shaped: without them a
// 300-event report took about 200 ms instead of 350 ms on a warm page thread in Chromium.
export const UNUSED_POSITIONING = { kern: false, mark: false, mkmk: false, curs: false };

// A fixed subset tag per face: readers show the font as a subset by its "ABCDEF+" prefix.
const SUBSET_TAGS = { regular: 'VLTREG', bold: 'VLTBLD' } as const;

class Layout {
  private page!: PDFPage;
  private y = 0;
  readonly pages: PDFPage[] = [];
  private readonly value: TextMeasure;

  constructor(
    private readonly doc: PDFDocument,
    private readonly model: ReportPdfModel,
    private readonly regular: PDFFont,
    private readonly bold: PDFFont,
    private readonly logo: PDFImage | null,
    private readonly trace: DrawnText[] | null,
  ) {
    this.value = new TextMeasure(regular, 10);
  }

  newPage(): void {
    if (this.pages.length >= MAX_REPORT_PAGES) throw new ReportPdfFailure('report_too_large');
    this.page = this.doc.addPage([PAGE_WIDTH, PAGE_HEIGHT]);
    this.pages.push(this.page);
    const y = PAGE_HEIGHT - 48;
    if (this.logo) this.page.drawImage(this.logo, { x: MARGIN, y: y - 9, width: 26, height: 26 });
    this.text(this.model.appName, this.logo ? MARGIN + 36 : MARGIN, y, this.bold, 13, ACCENT);
    this.text(this.model.generatedAt, this.logo ? MARGIN + 36 : MARGIN, y - 20, this.regular, 8, MUTED);
    this.rule(y - 33, 0.7);
    this.y = y - 60;
  }

  private text(text: string, x: number, y: number, font: PDFFont, size: number, color = INK): void {
    if (!text) return;
    this.page.drawText(text, { x, y, font, size, color });
    this.trace?.push({ page: this.pages.length - 1, text, x, y, size, bold: font === this.bold });
  }

  private rule(y: number, thickness: number): void {
    this.page.drawLine({ start: { x: MARGIN, y }, end: { x: PAGE_WIDTH - MARGIN, y }, thickness, color: RULE });
  }

  private need(height: number): void {
    if (this.y - height < BOTTOM) this.newPage();
  }

  title(): void {
    this.text(this.model.title, MARGIN, this.y, this.bold, 20);
    this.y -= 34;
  }

  heading(text: string): void {
    this.need(54);
    this.text(text, MARGIN, this.y, this.bold, 12, ACCENT);
    this.y -= 23;
  }

  connection(pairs: readonly ReportPair[]): void {
    const column = (USABLE_WIDTH - COLUMN_GAP) / 2;
    const second = MARGIN + (USABLE_WIDTH + COLUMN_GAP) / 2;
    for (let i = 0; i < pairs.length; i += 2) {
      const row = pairs.slice(i, i + 2).map(([label, value]) => ({ label, lines: wrapText(value || '-', column, this.value) }));
      const height = 25 + 15 * Math.max(...row.map((c) => c.lines.length));
      this.need(height);
      row.forEach((cell, n) => {
        const x = n === 0 ? MARGIN : second;
        this.text(cell.label, x, this.y, this.bold, 9, MUTED);
        cell.lines.forEach((line, k) => this.text(line, x, this.y - 17 - 15 * k, this.regular, 10));
      });
      this.y -= height;
    }
  }

  field([label, value]: ReportPair): void {
    this.need(38);
    this.text(label, MARGIN, this.y, this.bold, 9, MUTED);
    this.y -= 17;
    for (const line of wrapText(value || '-', USABLE_WIDTH, this.value)) {
      if (this.y < FIELD_BREAK) {
        this.newPage();
        this.text(`${label} (${this.model.continuedLabel})`, MARGIN, this.y, this.bold, 9, MUTED);
        this.y -= 17;
      }
      this.text(line, MARGIN, this.y, this.regular, 10);
      this.y -= 15;
    }
    this.y -= 9;
  }

  event(event: ReportPdfEvent): void {
    this.need(55);
    this.text(event.title, MARGIN, this.y, this.bold, 10);
    this.y -= 20;
    for (const pair of event.fields) this.field(pair);
    this.rule(this.y + 4, 0.4);
    this.y -= 12;
  }

  footers(): void {
    const measure = new TextMeasure(this.regular, 8);
    this.pages.forEach((page, i) => {
      page.drawLine({ start: { x: MARGIN, y: 35 }, end: { x: PAGE_WIDTH - MARGIN, y: 35 }, thickness: 0.5, color: RULE });
      page.drawText(this.model.appName, { x: MARGIN, y: 21, font: this.regular, size: 8, color: MUTED });
      const label = `${this.model.pageLabel} ${i + 1} / ${this.pages.length}`;
      page.drawText(label, { x: PAGE_WIDTH - MARGIN - measure.width(label), y: 21, font: this.regular, size: 8, color: MUTED });
    });
  }
}

function normaliseModel(model: ReportPdfModel): ReportPdfModel {
  const n = normaliseReportText;
  const pairs = (list: readonly ReportPair[]) => list.map(([l, v]) => [n(l), n(v)] as ReportPair);
  return {
    ...model,
    connection: pairs(model.connection),
    report: pairs(model.report),
    events: model.events.map((e) => ({ title: n(e.title), fields: pairs(e.fields) })),
  };
}

// Labels, statuses and the like repeat on every event; each distinct text is shaped once
// (a 300-event report: about 350 ms instead of 600 ms on a warm page thread in Chromium).
// A subset face records its glyphs on the first encoding, so a cached one stays valid.
function cacheEncodings(font: PDFFont): void {
  const encode = font.encodeText.bind(font);
  const cache = new Map<string, ReturnType<PDFFont['encodeText']>>();
  font.encodeText = (text: string) => {
    let hex = cache.get(text);
    if (!hex) {
      hex = encode(text);
      cache.set(text, hex);
    }
    return hex;
  };
}

const bytesOf = (b: ArrayBuffer | Uint8Array) => (b instanceof Uint8Array ? b : new Uint8Array(b));

/**
 * Lays the report out and answers the PDF's bytes; fails with a ReportPdfFailure. With
 * `trace`, every text drawn (footers aside) is also listed there.
 */
export async function createReportPdf(input: ReportPdfModel, assets: ReportPdfAssets, trace: DrawnText[] | null = null): Promise<Uint8Array> {
  if (input.events.length > MAX_REPORT_EVENTS) throw new ReportPdfFailure('report_too_large');
  const model = normaliseModel(input);
  const doc = await PDFDocument.create();
  doc.registerFontkit(fontkit);
  const regular = await doc.embedFont(bytesOf(assets.regular), { subset: true, customName: `${SUBSET_TAGS.regular}+NotoSans-Regular`, features: UNUSED_POSITIONING });
  const bold = await doc.embedFont(bytesOf(assets.bold), { subset: true, customName: `${SUBSET_TAGS.bold}+NotoSans-Bold`, features: UNUSED_POSITIONING });
  checkCharacters(model, regular);
  cacheEncodings(regular);
  cacheEncodings(bold);
  const logo = assets.logo ? await doc.embedPng(bytesOf(assets.logo)) : null;
  doc.setTitle(model.title);
  doc.setCreator(model.appName);
  doc.setProducer(model.appName);

  const layout = new Layout(doc, model, regular, bold, logo, trace);
  layout.newPage();
  layout.title();
  layout.heading(model.connectionTitle);
  layout.connection(model.connection);
  if (model.report.length) {
    layout.heading(model.reportTitle);
    for (const pair of model.report) layout.field(pair);
  }
  layout.heading(model.eventsTitle);
  for (const event of model.events) layout.event(event);
  layout.footers();
  return doc.save({ useObjectStreams: true });
}
