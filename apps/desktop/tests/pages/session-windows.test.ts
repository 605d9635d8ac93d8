// The session windows in Chromium: window "main" runs the connection engine of one
// controller session on the lab page; the viewer window it creates is a real page of the
// same context, which plays a minimal viewer that answers "ready" before or after the
// shell's "created", or never. The window operations are read from the page harness.
import { randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { DIST_PAGES, launch, PageServer, shot, type Browser } from './harness';
import { defineSessionWindowCommands } from '../support/fakeSessionWindows';

type Lab = typeof import('../../src/lab/lab').LAB_MODULES;
type LabWindow = Window & { lab: Lab & { ready?: boolean } };

async function labReady(page: Page): Promise<void> {
  await page.waitForFunction(() => (window as unknown as LabWindow).lab?.ready === true);
}

describe('session windows in Chromium', () => {
  const server = new PageServer({ dist: 'pages' });
  let browser: Browser;
  let commands: ReturnType<typeof defineSessionWindowCommands>;

  beforeAll(async () => {
    await server.start();
    commands = defineSessionWindowCommands(server.table, (label) => server.windows.has(label));
    browser = await launch({ locale: 'en-US' });
    // Until the viewer view exists, a viewer's address serves the lab page, which plays one.
    const lab = readFileSync(join(DIST_PAGES, 'lab.html'));
    await browser.context.route(
      (url) => url.pathname === '/' && url.searchParams.has('remote'),
      (route) =>
        route.fulfill({
          status: 200,
          headers: { 'Content-Type': 'text/html; charset=utf-8', 'Content-Security-Policy': server.csp },
          body: lab,
        }),
    );
  });
  afterAll(async () => {
    await browser?.close();
    await server.stop();
  });

  async function openMain(mode: 'now' | 'after-created' | 'never', locale: 'en-US' | 'tr-TR' = 'en-US') {
    const sessionId = randomUUID();
    const main = await server.open(browser.context, '/lab.html', 'main');
    await labReady(main);
    await main.evaluate(
      ([id, m, l]) => {
        const w = window as unknown as LabWindow;
        localStorage.setItem(w.lab.sessionWindows.VIEWER_MODE_KEY + id, m);
        w.lab.sessionWindows.mountMain({ sessionId: id, hostName: 'Office \u202edesk', locale: l as 'en-US' });
      },
      [sessionId, mode, locale] as const,
    );
    return { main, sessionId, label: `remote-${sessionId}` };
  }

  afterEach(async () => {
    for (const label of [...server.windows.keys()]) await server.destroyWindow(label).catch(() => undefined);
  });

  const phase = (main: Page) => main.evaluate(() => (window as unknown as LabWindow).lab.sessionWindows.state().phase);

  async function closeAll(): Promise<void> {
    for (const label of [...server.windows.keys()]) await server.destroyWindow(label).catch(() => undefined);
  }

  it.each([
    ['"ready" before "created"', 'now', ['ready', 'created']],
    ['"ready" after "created"', 'after-created', ['created', 'ready']],
  ] as const)('the viewer becomes ready with %s, then shown, focused and brought forward', async (_case, mode, order) => {
    const { main, label, sessionId } = await openMain(mode);
    await expect.poll(() => phase(main), { timeout: 20000 }).toBe('ready');
    const viewer = server.windows.get(label)!;
    expect(await viewer.page!.evaluate(() => (window as unknown as LabWindow).lab.sessionWindows.viewerSteps.slice(0, 2))).toEqual(order);
    await expect.poll(() => viewer.ops.map((o) => o.op).join(' ')).toBe('unminimize show focus');
    expect(viewer.ops.every((o) => o.by === 'main')).toBe(true);
    expect(viewer.options).toMatchObject({
      title: 'Office desk · Remote screen · Velto',
      width: 1280,
      height: 800,
      minWidth: 640,
      minHeight: 480,
      visible: false,
      focus: false,
      additionalBrowserArgs: '--disable-background-timer-throttling --disable-renderer-backgrounding --disable-backgrounding-occluded-windows',
    });
    expect(viewer.url).toBe(`/?remote=${sessionId}`);
    expect([viewer.visible, viewer.focused, viewer.attention]).toEqual([true, true, null]);
    await expect.poll(() => server.callsOf('foreground_remote_window').map((c) => c.args)).toContainEqual({ label });
    // The viewer heard its status, and the grant was tried and refused without a trace.
    await expect
      .poll(() => viewer.page!.evaluate(() => (window as unknown as LabWindow).lab.sessionWindows.viewerHeard.some((m) => m.type === 'status')))
      .toBe(true);
    const grants = () => server.callsOf('set_controller_keyboard_session').filter((c) => (c.args as { sessionId: string }).sessionId === sessionId);
    await expect.poll(() => grants().length).toBeGreaterThan(0);
    expect(grants()[0]!.args).toEqual({
      sessionId,
      role: 'controller',
      active: true,
      keyboardAllowed: true,
      leaseMs: 35000,
    });
    const errors = await main.evaluate(() =>
      (window as unknown as LabWindow).lab.sessionWindows.state().events.filter((e) => e.kind === 'error' || e.kind === 'stop'),
    );
    expect(errors).toEqual([]);

    // The user closes the viewer: the session stops.
    await server.requestClose(label);
    await expect
      .poll(() =>
        main.evaluate(() => (window as unknown as LabWindow).lab.sessionWindows.state().events.filter((e) => e.kind === 'stop').map((e) => e.detail)),
      )
      .toEqual([[sessionId, 'local_stop']]);
    await closeAll();
  });

  it('destroys a viewer that never answers at 15 s, and main paints the frames', async () => {
    const { main, label } = await openMain('never');
    await expect.poll(() => server.windows.has(label)).toBe(true);
    await expect.poll(() => phase(main), { timeout: 40000, interval: 250 }).toBe('failed');
    expect(await main.evaluate(() => (window as unknown as LabWindow).lab.sessionWindows.state().failure)).toEqual({ kind: 'remote', stage: 'ready' });
    await expect.poll(() => server.destroyed.includes(label)).toBe(true);
    const viewerOps = server.destroyed.includes(label) ? [] : server.windows.get(label)!.ops.map((o) => o.op);
    expect(viewerOps).not.toContain('show');
    await main.evaluate(() => {
      const lab = (window as unknown as LabWindow).lab.sessionWindows;
      lab.setSnapshot({ frame: lab.testFrame(1) });
    });
    await expect
      .poll(() =>
        main.evaluate(() =>
          (window as unknown as LabWindow).lab.sessionWindows.state().events.some((e) => e.kind === 'painted' && (e.detail as { decoded: boolean }).decoded),
        ),
      )
      .toBe(true);
    // The main window's canvas shows the card: its top-left quadrant is red.
    const pixel = await main.evaluate(async () => {
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const canvas = document.querySelector('canvas')!;
      const g = canvas.getContext('2d')!;
      return [...g.getImageData(Math.floor(canvas.width / 8), Math.floor(canvas.height / 2.5), 1, 1).data.slice(0, 3)];
    });
    expect(pixel[0]).toBeGreaterThan(150);
    expect(pixel[1]).toBeLessThan(100);
    await shot(main, 'session-windows', 'en');
    await closeAll();

    // The same failure in Turkish.
    const tr = await openMain('never', 'tr-TR');
    await expect.poll(() => phase(tr.main), { timeout: 40000, interval: 250 }).toBe('failed');
    await tr.main.evaluate(() => {
      const lab = (window as unknown as LabWindow).lab.sessionWindows;
      lab.setSnapshot({ frame: lab.testFrame(1), hostLockStarted: performance.now() });
    });
    await expect.poll(() => tr.main.getByRole('alert').count()).toBe(1);
    await expect
      .poll(() => tr.main.evaluate(() => (window as unknown as LabWindow).lab.sessionWindows.state().events.some((e) => e.kind === 'painted')))
      .toBe(true);
    await shot(tr.main, 'session-windows', 'tr');
    await closeAll();
    expect(commands.opened).toEqual([]);
  }, 150000);
});
