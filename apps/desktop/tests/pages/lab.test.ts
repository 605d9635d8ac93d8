// The page-test build in Chromium: the lab page under the shell's content-security
// policy, windows created by a page, events between them and the identities desk's
// routing, against the fake native side.
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { DIST, launch, PageServer, shot, waitFor, type Browser } from './harness';

// The shell module as the lab page exposes it.
type LabShell = {
  shell(): {
    invoke(c: string, a?: unknown): Promise<unknown>;
    listen(e: string, h: (p: unknown) => void): () => void;
    emit(e: string, p?: unknown, t?: string): Promise<void>;
    createWindow(l: string, u: string, o?: unknown): Promise<{ exists(): Promise<boolean>; show(): Promise<void>; destroy(): Promise<void> }>;
    window(l: string): { show(): Promise<void>; destroy(): Promise<void> };
    onCloseRequested(h: (r: { preventDefault(): void }) => void): () => void;
  };
};

async function lab(page: Page): Promise<void> {
  await page.waitForFunction(() => (window as unknown as { lab?: { ready?: boolean } }).lab?.ready === true);
}

describe('the lab page of the page-test build', () => {
  const server = new PageServer({ dist: 'pages' });
  let browser: Browser;

  beforeAll(async () => {
    await server.start();
    browser = await launch({ locale: 'tr-TR' });
  });
  afterAll(async () => {
    await browser?.close();
    await server.stop();
  });

  it('puts its modules on window.lab with the page-test origins, in both languages', async () => {
    const english = await browser.newContext({ locale: 'en-US' });
    for (const [context, heading] of [
      [browser.context, 'Velto Uzaktan Destek'],
      [english, 'Velto Remote Support'],
    ] as const) {
      const page = await server.open(context, '/lab.html', 'main');
      await lab(page);
      const servers = await page.evaluate(() => {
        const s = (window as unknown as { lab: { servers: Record<string, unknown> } }).lab.servers;
        return { list: s.VELTO_SERVERS, web: s.PUBLIC_WEB_ORIGIN, legacy: s.LEGACY_SERVER, fallback: s.DEFAULT_SERVER };
      });
      expect(servers).toEqual({
        list: ['http://127.0.0.1:47801', 'http://127.0.0.1:47802'],
        web: 'http://127.0.0.1:47803',
        legacy: 'http://127.0.0.1:47804',
        fallback: 'http://127.0.0.1:47801',
      });
      expect(await page.getByRole('heading', { level: 1 }).textContent()).toBe(heading);
      await shot(page, 'lab');
      await page.close();
    }
    await english.close();
  });

  it('a WebSocket to a loopback port the policy does not list raises a violation', async () => {
    const page = await server.open(browser.context, '/lab.html', 'main');
    await lab(page);
    const violation = await page.evaluate(
      () =>
        new Promise<{ directive: string; blocked: string }>((resolve) => {
          document.addEventListener('securitypolicyviolation', (e) => resolve({ directive: e.effectiveDirective, blocked: e.blockedURI }), {
            once: true,
          });
          try {
            new WebSocket('ws://127.0.0.1:47899/v2/signaling');
          } catch {
            // Chromium raises the violation event and may also throw.
          }
        }),
    );
    expect(violation.directive).toBe('connect-src');
    expect(violation.blocked).toContain('127.0.0.1:47899');
    await page.close();
  });

  it('a created window is a real page: it hears emit_to, its label is taken once, and it closes on request', async () => {
    const main = await server.open(browser.context, '/lab.html', 'main');
    await lab(main);
    const created = await main.evaluate(async () => {
      const s = (window as unknown as { lab: { shell: LabShell } }).lab.shell.shell();
      await s.createWindow('chat-lab', '/lab.html?window=chat', { visible: false, title: 'Lab' });
      let again = '';
      await s.createWindow('chat-lab', '/lab.html').catch((e: { code: string }) => (again = e.code));
      let missing = '';
      await s.window('chat-nowhere').show().catch((e: { code: string }) => (missing = e.code));
      return { again, missing };
    });
    expect(created).toEqual({ again: 'window_label_taken', missing: 'window_not_found' });
    const win = server.windows.get('chat-lab')!;
    expect(win.visible).toBe(false);
    await win.loaded;
    const child = win.page!;
    await lab(child);
    expect(new URL(child.url()).search).toBe('?window=chat');
    await child.evaluate(() => {
      const s = (window as unknown as { lab: { shell: LabShell } }).lab.shell.shell();
      const w = window as unknown as { heard: unknown[] };
      w.heard = [];
      s.listen('lab-ping', (p) => w.heard.push(p));
    });
    await main.evaluate(async () => {
      const s = (window as unknown as { lab: { shell: LabShell } }).lab.shell.shell();
      await s.emit('lab-ping', { n: 1 }, 'chat-lab');
      await s.window('chat-lab').show();
    });
    await child.waitForFunction(() => (window as unknown as { heard: unknown[] }).heard.length === 1);
    expect(await child.evaluate(() => (window as unknown as { heard: unknown[] }).heard)).toEqual([{ n: 1 }]);
    expect(win.visible).toBe(true);
    expect(win.ops.map((o) => o.op)).toEqual(['show']);
    // A native event played by the test reaches the page the same way.
    await server.deliver('chat-lab', 'lab-ping', { n: 2 });
    await child.waitForFunction(() => (window as unknown as { heard: unknown[] }).heard.length === 2);

    // Close interception: the page keeps the window once, then lets it go.
    await child.evaluate(() => {
      const s = (window as unknown as { lab: { shell: LabShell } }).lab.shell.shell();
      const w = window as unknown as { closes: number };
      w.closes = 0;
      s.onCloseRequested((r) => {
        w.closes += 1;
        if (w.closes === 1) r.preventDefault();
      });
    });
    await waitFor(() => win.interceptClose);
    await server.requestClose('chat-lab');
    await child.waitForFunction(() => (window as unknown as { closes: number }).closes === 1);
    expect(server.windows.has('chat-lab')).toBe(true);
    await server.requestClose('chat-lab');
    await waitFor(() => !server.windows.has('chat-lab'));
    expect(server.destroyed).toContain('chat-lab');
    await main.close();
  });

  it('the identities desk: "action" from main is refused, from the desk it reaches main', async () => {
    const main = await server.open(browser.context, '/lab.html', 'main');
    await lab(main);
    const refused = await main.evaluate(async () => {
      const s = (window as unknown as { lab: { shell: LabShell } }).lab.shell.shell();
      const w = window as unknown as { desk: unknown[] };
      w.desk = [];
      s.listen('velto:identity-desk', (p) => w.desk.push(p));
      return s.invoke('identity_desk_message', { payload: { type: 'action', id: 1 } }).then(
        () => 'answered',
        (e: { code: string }) => e.code,
      );
    });
    expect(refused).toBe('identity_desk_unavailable');
    // Without the desk window, a snapshot for it fails too.
    const noDesk = await main.evaluate(() =>
      (window as unknown as { lab: { shell: LabShell } }).lab.shell
        .shell()
        .invoke('identity_desk_message', { payload: { type: 'snapshot' } })
        .then(
          () => 'answered',
          (e: { code: string }) => e.code,
        ),
    );
    expect(noDesk).toBe('identity_desk_unavailable');
    const desk = await server.open(browser.context, '/lab.html?identities=desk', 'identities-desk');
    await lab(desk);
    await desk.evaluate(() =>
      (window as unknown as { lab: { shell: LabShell } }).lab.shell.shell().invoke('identity_desk_message', { payload: { type: 'action', id: 2 } }),
    );
    await main.waitForFunction(() => (window as unknown as { desk: unknown[] }).desk.length === 1);
    expect(await main.evaluate(() => (window as unknown as { desk: unknown[] }).desk)).toEqual([{ type: 'action', id: 2 }]);
    await desk.close();
    await main.close();
  });

  it('two browser contexts are two devices with their own windows and storage', async () => {
    const other = new PageServer({ dist: 'pages' });
    await other.start();
    const second = await browser.newContext();
    try {
      const a = await server.open(browser.context, '/lab.html', 'main');
      const b = await other.open(second, '/lab.html', 'main');
      await a.evaluate(() => localStorage.setItem('velto.lab', 'a'));
      expect(await b.evaluate(() => localStorage.getItem('velto.lab'))).toBeNull();
      await b.evaluate(() => (window as unknown as { lab: { shell: LabShell } }).lab.shell.shell().invoke('get_platform_info'));
      expect(other.callsOf('get_platform_info')).toHaveLength(1);
      expect(server.callsOf('get_platform_info')).toHaveLength(0);
      await a.close();
    } finally {
      await second.close();
      await other.stop();
    }
  });
});

describe('the release build', () => {
  it('holds no lab page and none of the page-test origins', () => {
    expect(existsSync(join(DIST, 'index.html'))).toBe(true);
    expect(existsSync(join(DIST, 'lab.html'))).toBe(false);
    const files = (dir: string): string[] =>
      readdirSync(dir, { withFileTypes: true }).flatMap((e) => (e.isDirectory() ? files(join(dir, e.name)) : [join(dir, e.name)]));
    const leaking = files(DIST).filter((f) => readFileSync(f).includes('127.0.0.1:478'));
    expect(leaking).toEqual([]);
    expect(files(DIST).some((f) => f.includes('/assets/lab-'))).toBe(false);
  });
});
