// The printer desk in Chromium: window "main" holds a host and a controller session
// whose printer bridges are wired to each other; the desk window "printer-desk" is the
// real page. Sharing, adding and removing go from the window through main's desk, and
// a command that main never answers shows the failure notice after 30 s of page time.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { launch, PageServer, shot, type Browser } from './harness';

type Lab = typeof import('../../src/lab/lab').LAB_MODULES;
type LabWindow = Window & { lab: Lab & { ready?: boolean } };

describe('the printer desk in Chromium', () => {
  const server = new PageServer({ dist: 'pages' });
  let browser: Browser;
  const contexts: BrowserContext[] = [];

  beforeAll(async () => {
    await server.start();
    browser = await launch({ locale: 'en-US' });
  });
  afterEach(async () => {
    for (const label of [...server.windows.keys()]) await server.destroyWindow(label).catch(() => undefined);
    for (const c of contexts.splice(0)) await c.close().catch(() => undefined);
  });
  afterAll(async () => {
    await browser?.close();
    await server.stop();
  });

  async function openDesk(locale: 'en-US' | 'tr-TR', clock = false): Promise<{ main: Page; desk: Page }> {
    const context = await browser.newContext({ locale });
    contexts.push(context);
    if (clock) await context.clock.install();
    const main = await server.open(context, '/lab.html', 'main');
    await main.waitForFunction(() => (window as unknown as LabWindow).lab?.ready === true);
    await main.evaluate(async (l) => {
      const lab = (window as unknown as LabWindow).lab;
      await lab.printerDesk.mountMain({ locale: l });
      lab.printerDesk.open(lab.printerDesk.HOST_SESSION);
    }, locale);
    await expect.poll(() => (server.windows.get('printer-desk')?.page ?? null) !== null, { timeout: 20_000 }).toBe(true);
    const win = server.windows.get('printer-desk')!;
    await win.loaded;
    return { main, desk: win.page! };
  }

  const calls = (main: Page) => main.evaluate(() => (window as unknown as LabWindow).lab.printerDesk.calls.map((c) => ({ ...c })));

  it('shares, adds and removes printers from the desk window, which calls no native command', async () => {
    const { main, desk } = await openDesk('en-US');
    const win = server.windows.get('printer-desk')!;
    expect(win.url).toBe('/?printers=desk');
    expect(win.options).toMatchObject({ width: 680, height: 600, minWidth: 440, minHeight: 360, visible: false, focus: false });
    await expect.poll(() => win.ops.map((o) => o.op).join(' ')).toContain('show focus');

    await desk.getByRole('heading', { name: 'Printer management' }).waitFor();
    await desk.getByRole('checkbox', { name: 'Front desk laser' }).click();
    await expect
      .poll(async () => (await calls(main)).some((c) => c.side === 'host' && c.command === 'set_printer_session' && (c.args.sharedIds as string[]).length === 1))
      .toBe(true);
    await expect.poll(() => desk.getByRole('checkbox', { name: 'Front desk laser' }).isChecked()).toBe(true);

    await desk.getByRole('combobox', { name: 'Active connections' }).selectOption({ label: 'Accounting laptop · Local network' });
    const add = desk.getByRole('button', { name: /Add to the Print menu/ });
    await add.waitFor();
    await expect.poll(() => desk.getByText('Front desk laser').count()).toBeGreaterThan(0);
    await add.click();
    await expect
      .poll(async () => (await calls(main)).filter((c) => c.side === 'controller' && c.command === 'install_peer_printers').length)
      .toBe(1);
    await desk.getByText('Added printers: 1').waitFor();
    await expect.poll(() => add.isDisabled()).toBe(true);
    await shot(desk, 'printer-desk', 'en');

    await desk.getByRole('button', { name: 'Remove added printers' }).click();
    await expect
      .poll(async () =>
        (await calls(main)).some((c) => c.side === 'controller' && c.command === 'sync_peer_printers' && (c.args.keepIds as string[]).length === 0),
      )
      .toBe(true);
    await expect.poll(() => desk.getByText('Added printers: 1').count()).toBe(0);
    expect(server.calls.filter((c) => c.label === 'printer-desk' && /print/.test(c.command))).toEqual([]);
    await main.evaluate(() => (window as unknown as LabWindow).lab.printerDesk.unmount());
  });

  it('adopts the main window\'s language', async () => {
    const { main, desk } = await openDesk('tr-TR');
    const heading = await main.evaluate(() => (window as unknown as LabWindow).lab.i18n.translate('tr-TR', 'identity.printDesk'));
    await desk.getByRole('heading', { name: heading }).waitFor();
    // A click, then the main window's next snapshot shows it ticked (a check() would
    // fail when a snapshot sent before the command lands in between).
    await desk.getByRole('checkbox', { name: 'Front desk laser' }).click();
    await expect.poll(() => desk.getByRole('checkbox', { name: 'Front desk laser' }).isChecked()).toBe(true);
    await shot(desk, 'printer-desk', 'tr');
    await main.evaluate(() => (window as unknown as LabWindow).lab.printerDesk.unmount());
  });

  it('shows the failure notice when a command stays unanswered for 30 s', async () => {
    const { main, desk } = await openDesk('en-US', true);
    await desk.getByRole('checkbox', { name: 'Front desk laser' }).waitFor();
    // Main stops answering commands; its snapshots still flow.
    await main.evaluate(() => {
      const post = BroadcastChannel.prototype.postMessage;
      BroadcastChannel.prototype.postMessage = function (this: BroadcastChannel, message: unknown) {
        if ((message as { type?: unknown })?.type === 'result') return;
        post.call(this, message);
      };
    });
    await desk.getByRole('checkbox', { name: 'Label printer' }).click();
    const notice = desk.getByRole('alert');
    await desk.clock.runFor(29_000);
    expect(await notice.count()).toBe(0);
    await desk.clock.runFor(1_500);
    await expect.poll(() => notice.textContent()).toContain('No confirmation for the printer action');
    await main.evaluate(() => (window as unknown as LabWindow).lab.printerDesk.unmount());
  });
});
