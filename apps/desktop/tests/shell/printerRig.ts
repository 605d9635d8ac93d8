// What the printer cases in the real shell share: a TCP sink that a raw CUPS queue
// prints to (one document per connection), small PDFs written by hand, the CUPS tools
// run against the private cupsd of scripts/test-env, and window "main" of velto_pages
// holding a host and a controller printer bridge wired to each other over the native
// printer sharing.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { createServer, type Server } from 'node:net';
import { expect } from 'vitest';
import { launch, type Instance, type LaunchOptions } from './instance';

export const HOST_SESSION = '5e55a0f1-0000-4000-8000-000000000001';
export const CONTROLLER_SESSION = '5e55a0f1-0000-4000-8000-000000000002';

/** The private cupsd and its tools are there. */
export const withCups = !!process.env.CUPS_SERVER;

/** Runs a CUPS tool (or pdfinfo) and answers its output; a failure throws with its text. */
export function tool(cmd: string, args: string[]): Promise<string> {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { env: { ...process.env, LC_ALL: 'C' }, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (err += d));
    child.once('error', reject);
    child.once('exit', (code) => (code === 0 ? resolve(out) : reject(new Error(`${cmd} ${args.join(' ')}: ${code} ${err}`))));
  });
}

/** The device URI of every queue, by name, as `lpstat -v` lists them. */
export async function queues(): Promise<Map<string, string>> {
  const out = await tool('lpstat', ['-v']).catch((e: Error) => (/No destinations/i.test(e.message) ? '' : Promise.reject(e)));
  const map = new Map<string, string>();
  for (const line of out.split('\n')) {
    const m = /^device for (\S+): (\S+)$/.exec(line.trim());
    if (m) map.set(m[1]!, m[2]!);
  }
  return map;
}

export const veltoQueues = async () => [...(await queues()).entries()].filter(([name]) => name.startsWith('Velto-'));

/**
 * A one-page PDF with a correct cross-reference table. With `imageBytes`, the page is
 * covered by an uncompressed RGB image of random pixels about that large, so that the
 * document stays that large through any filter that rewrites it.
 */
export function onePagePdf(imageBytes = 0): Buffer {
  const parts: Buffer[] = [Buffer.from('%PDF-1.4\n%\xe2\xe3\xcf\xd3\n', 'latin1')];
  const offsets: number[] = [];
  let at = parts[0]!.length;
  const add = (chunk: Buffer) => {
    parts.push(chunk);
    at += chunk.length;
  };
  const object = (n: number, body: Buffer[]) => {
    offsets[n] = at;
    add(Buffer.from(`${n} 0 obj\n`));
    for (const b of body) add(b);
    add(Buffer.from('\nendobj\n'));
  };
  const width = 1024;
  const height = Math.ceil(imageBytes / (width * 3));
  const image = imageBytes > 0;
  const text = Buffer.from(`${image ? 'q 612 0 0 792 0 0 cm /Im1 Do Q ' : ''}BT /F1 24 Tf 72 720 Td (Velto test page) Tj ET`);
  const xobjects = image ? ' /XObject << /Im1 6 0 R >>' : '';
  object(1, [Buffer.from('<< /Type /Catalog /Pages 2 0 R >>')]);
  object(2, [Buffer.from('<< /Type /Pages /Kids [3 0 R] /Count 1 >>')]);
  object(3, [Buffer.from(`<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >>${xobjects} >> >>`)]);
  object(4, [Buffer.from(`<< /Length ${text.length} >>\nstream\n`), text, Buffer.from('\nendstream')]);
  object(5, [Buffer.from('<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>')]);
  if (image) {
    const pixels = randomBytes(width * height * 3);
    object(6, [
      Buffer.from(`<< /Type /XObject /Subtype /Image /Width ${width} /Height ${height} /ColorSpace /DeviceRGB /BitsPerComponent 8 /Length ${pixels.length} >>\nstream\n`),
      pixels,
      Buffer.from('\nendstream'),
    ]);
  }
  const count = image ? 7 : 6;
  const xref = at;
  let table = `xref\n0 ${count}\n0000000000 65535 f \n`;
  for (let n = 1; n < count; n++) table += `${String(offsets[n]).padStart(10, '0')} 00000 n \n`;
  add(Buffer.from(`${table}trailer\n<< /Size ${count} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`));
  return Buffer.concat(parts);
}

/** The sink a raw queue prints to: every connection is one document, whole once it closes. */
export class Sink {
  readonly documents: Buffer[] = [];
  private waiters: (() => void)[] = [];
  private server: Server | null = null;
  port = 0;

  async start(): Promise<void> {
    this.server = createServer((socket) => {
      const chunks: Buffer[] = [];
      socket.on('data', (d: Buffer) => chunks.push(d));
      socket.on('error', () => undefined);
      socket.on('end', () => {
        socket.end();
        const doc = Buffer.concat(chunks);
        // The socket backend may open a connection only to see the printer is there.
        if (doc.length === 0) return;
        this.documents.push(doc);
        for (const w of this.waiters.splice(0)) w();
      });
    });
    await new Promise<void>((resolve) => this.server!.listen(0, '127.0.0.1', resolve));
    this.port = (this.server!.address() as { port: number }).port;
  }

  /** Settles with the `n`th document (counted from 1) once it is whole. */
  async document(n: number): Promise<Buffer> {
    while (this.documents.length < n) await new Promise<void>((r) => this.waiters.push(r));
    return this.documents[n - 1]!;
  }

  async stop(): Promise<void> {
    await new Promise<void>((resolve) => (this.server ? this.server.close(() => resolve()) : resolve()));
  }
}

/** velto_pages with the lab page in window "main". */
export async function startPages(options: LaunchOptions = {}): Promise<Instance> {
  const app = await launch(options);
  await app.driver.newSession();
  await app.driver.windowByLabel('main');
  await app.driver.navigate('velto://localhost/lab.html');
  expect(await app.driver.until<boolean>('window.lab && window.lab.ready')).toBe(true);
  return app;
}

/** Mounts the printer desk of the lab page in "main" on the native printer sharing. */
export async function mountNativeDesk(app: Instance, locale = 'en-US'): Promise<void> {
  await app.driver.inPage(`await window.lab.printerDesk.mountMain({ locale: arguments[0], native: true });`, [locale]);
  expect(
    await app.driver.until<boolean>(`(() => {
      const h = window.lab.printerDesk.view('host'), c = window.lab.printerDesk.view('controller');
      return !!h && h.available && !!c && c.available;
    })()`, 30000),
    'both bridges read the local printers',
  ).toBe(true);
}

/** The "print_offer" messages the controller sent, in order. */
export const offersScript = `return window.lab.printerDesk.messages.filter((m) => m.from === 'controller' && m.type === 'print_offer').map((m) => m.fields);`;
