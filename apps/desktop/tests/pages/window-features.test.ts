// The page harness plays the shell's window features to real pages: life events reach
// the window, its creator and "main"; parents, size caps, geometry, monitors, attention
// and dragging answer as the native window plugin does.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { launch, PageServer, type Browser } from './harness';

type LabWindow = {
  outerPosition(): Promise<{ x: number; y: number }>;
  outerSize(): Promise<{ width: number; height: number }>;
  innerSize(): Promise<{ width: number; height: number }>;
  currentMonitor(): Promise<{ name: string; workArea: { height: number } } | null>;
  requestUserAttention(critical?: boolean): Promise<void>;
  startDragging(): Promise<void>;
  focus(): Promise<void>;
  destroy(): Promise<void>;
};
type LabShell = {
  createWindow(l: string, u: string, o?: unknown): Promise<LabWindow>;
  window(l: string): LabWindow;
  onWindowEvent(label: string, handler: (e: unknown) => void): () => void;
};
type Lab = { lab: { ready?: boolean; shell: { shell(): LabShell } }; heard?: unknown[] };

async function ready(page: Page): Promise<void> {
  await page.waitForFunction(() => (window as unknown as Lab).lab?.ready === true);
}

/** Starts recording the events of window `label` on `page` into `window.heard`. */
async function record(page: Page, label: string): Promise<void> {
  await page.evaluate((l) => {
    const w = window as unknown as Lab;
    w.heard = [];
    w.lab.shell.shell().onWindowEvent(l, (e) => w.heard!.push(e));
  }, label);
}

const heard = (page: Page) => page.evaluate(() => (window as unknown as Lab).heard ?? []);

describe('window features of the page harness', () => {
  const server = new PageServer({ dist: 'pages' });
  let browser: Browser;

  beforeAll(async () => {
    await server.start();
    browser = await launch({ locale: 'en-US' });
  });
  afterAll(async () => {
    await browser?.close();
    await server.stop();
  });

  it('sends created, focus, moved, resized and destroyed to main, in order', async () => {
    const main = await server.open(browser.context, '/lab.html', 'main');
    await ready(main);
    await record(main, 'chat-desk');
    await main.evaluate(() => (window as unknown as Lab).lab.shell.shell().createWindow('chat-desk', '/lab.html', { maxHeight: 560 }));
    await server.windows.get('chat-desk')!.loaded;
    await expect.poll(() => heard(main)).toHaveLength(1);
    await server.setFocus('chat-desk', true);
    await server.moveWindow('chat-desk', 40, 50);
    await server.resizeWindow('chat-desk', 400, 900);
    await server.destroyWindow('chat-desk');
    await expect.poll(() => heard(main)).toHaveLength(5);
    expect(await heard(main)).toEqual([
      { type: 'created', label: 'chat-desk' },
      { type: 'focus', label: 'chat-desk', focused: true },
      { type: 'moved', label: 'chat-desk', x: 40, y: 50 },
      { type: 'resized', label: 'chat-desk', width: 400, height: 560 },
      { type: 'destroyed', label: 'chat-desk' },
    ]);
    await main.close();
  });

  it('answers parents, geometry, monitors, attention and dragging as the shell does', async () => {
    server.frame = { left: 2, top: 24, right: 2, bottom: 2 };
    server.monitors = [
      { name: 'left', x: 0, y: 0, width: 1920, height: 1080, scaleFactor: 1, workArea: { x: 0, y: 0, width: 1920, height: 1040 } },
      { name: 'right', x: 1920, y: 0, width: 1920, height: 1080, scaleFactor: 1, workArea: { x: 1920, y: 0, width: 1920, height: 1080 } },
    ];
    const main = await server.open(browser.context, '/lab.html', 'main');
    await ready(main);
    const result = await main.evaluate(async () => {
      const shell = (window as unknown as Lab).lab.shell.shell();
      const codeOf = (p: Promise<unknown>) => p.then(() => 'ok', (e: { code?: string }) => e.code ?? String(e));
      const orphan = await codeOf(shell.createWindow('transfer-x', '/lab.html', { parent: 'remote-x' }));
      const child = await shell.createWindow('printer-desk', '/lab.html', { parent: 'main' });
      await shell.window('printer-desk').focus();
      const drag = await codeOf(child.startDragging());
      await child.requestUserAttention(true);
      return { orphan, drag, inner: await child.innerSize(), outer: await child.outerSize() };
    });
    expect(result).toEqual({
      orphan: 'window_not_found',
      drag: 'window_drag_unavailable',
      inner: { width: 1100, height: 760 },
      outer: { width: 1104, height: 786 },
    });
    const desk = server.windows.get('printer-desk')!;
    expect([desk.parent, desk.attention]).toEqual(['main', { critical: true }]);

    await server.moveWindow('printer-desk', 2000, 10);
    desk.pressed = true;
    const after = await main.evaluate(async () => {
      const w = (window as unknown as Lab).lab.shell.shell().window('printer-desk');
      await w.startDragging();
      return { monitor: (await w.currentMonitor())?.name, position: await w.outerPosition() };
    });
    expect(after).toEqual({ monitor: 'right', position: { x: 2000, y: 10 } });
    expect(desk.pressed).toBe(false);

    // The parent goes first: the child stays, without a parent.
    await server.destroyWindow('main');
    expect([server.windows.has('printer-desk'), desk.parent]).toEqual([true, null]);
    server.wayland = true;
    const page = desk.page!;
    const code = await page.evaluate(() =>
      (window as unknown as Lab).lab.shell
        .shell()
        .window('printer-desk')
        .outerPosition()
        .then(
          () => 'ok',
          (e: { code?: string }) => e.code,
        ),
    );
    expect(code).toBe('window_position_unavailable');
    server.wayland = false;
    await server.destroyWindow('printer-desk');
  });
});
