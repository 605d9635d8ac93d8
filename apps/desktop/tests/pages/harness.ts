// Serves the built front end (apps/desktop/dist) on 127.0.0.1 and answers the shell's
// command requests at "/__ipc/<command>", recording each one, so that the real pages
// run in Debian's Chromium against a stand-in for the native shell.
import { createServer, type IncomingMessage, type ServerResponse } from 'node:http';
import { mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve } from 'node:path';
import type { AddressInfo } from 'node:net';
import { chromium, type BrowserContext, type Page } from 'playwright-core';

export const DRAFT_LEGAL_STATUS = { accepted: true, canAccept: true, platform: 'linux', preview: true, required: false };

export const DIST = resolve(import.meta.dirname, '../../dist');

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.map': 'application/json',
};

export interface IpcCall {
  command: string;
  args: unknown;
  at: number;
}

export type IpcAnswer = { status: number; body: string };

export class PageServer {
  readonly calls: IpcCall[] = [];
  // The shipped build's legal status (a draft catalog: nothing to accept), else null.
  answer: (command: string, args: unknown) => IpcAnswer = (command) =>
    command === 'legal_status' ? { status: 200, body: JSON.stringify(DRAFT_LEGAL_STATUS) } : { status: 200, body: 'null' };
  private server = createServer((req, res) => void this.serve(req, res));
  origin = '';

  async start(): Promise<void> {
    await new Promise<void>((done) => this.server.listen(0, '127.0.0.1', done));
    this.origin = `http://127.0.0.1:${(this.server.address() as AddressInfo).port}`;
  }

  async stop(): Promise<void> {
    await new Promise<void>((done) => this.server.close(() => done()));
  }

  callsOf(command: string): IpcCall[] {
    return this.calls.filter((c) => c.command === command);
  }

  private async serve(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const url = new URL(req.url ?? '/', 'http://localhost');
    if (url.pathname.startsWith('/__ipc/')) {
      const chunks: Buffer[] = [];
      for await (const chunk of req) chunks.push(chunk as Buffer);
      const command = decodeURIComponent(url.pathname.slice('/__ipc/'.length));
      const text = Buffer.concat(chunks).toString('utf8');
      let args: unknown = null;
      try {
        args = JSON.parse(text);
      } catch {
        args = text;
      }
      this.calls.push({ command, args, at: Date.now() });
      const { status, body } = this.answer(command, args);
      res.writeHead(status, { 'Content-Type': 'application/json' }).end(body);
      return;
    }
    const path = normalize(join(DIST, url.pathname === '/' ? 'index.html' : url.pathname));
    if (!path.startsWith(DIST)) {
      res.writeHead(403).end();
      return;
    }
    try {
      if (!statSync(path).isFile()) throw new Error('not a file');
      res.writeHead(200, { 'Content-Type': TYPES[extname(path)] ?? 'application/octet-stream' }).end(readFileSync(path));
    } catch {
      res.writeHead(404).end();
    }
  }
}

// Debian's Chromium, never a downloaded browser; the flags keep it off the network
// and away from any profile but a fresh empty one.
export const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export interface Browser {
  context: BrowserContext;
  close(): Promise<void>;
}

export async function launch(options: { reducedMotion?: 'reduce' | 'no-preference' } = {}): Promise<Browser> {
  const profile = mkdtempSync(join(tmpdir(), 'velto-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_FLAGS,
    reducedMotion: options.reducedMotion ?? 'no-preference',
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** A page whose shell adapter talks to `server`, with the window label it should report. */
export async function openPage(browser: Browser, server: PageServer, path: string, label = 'main'): Promise<Page> {
  const page = await browser.context.newPage();
  await page.addInitScript(
    ([base, windowLabel]) => {
      (window as unknown as Record<string, string>).__VELTO_IPC_BASE__ = base;
      (window as unknown as Record<string, string>).__VELTO_WINDOW_LABEL__ = windowLabel;
    },
    [`${server.origin}/__ipc/`, label] as const,
  );
  await page.goto(server.origin + path);
  return page;
}

export async function waitFor(condition: () => boolean, timeoutMs = 10000): Promise<void> {
  const end = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > end) throw new Error('condition not met in time');
    await new Promise((r) => setTimeout(r, 25));
  }
}
