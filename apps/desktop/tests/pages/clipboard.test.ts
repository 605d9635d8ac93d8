// The clipboard exchange in Chromium on real timers: a host and a controller, each on a
// lab page of its own browser context with its own fake clipboard, joined by a relay
// the test plays (each page's outgoing envelopes are delivered into the other page). A
// copy arrives once on the other side and never comes back; an image the channel
// refuses shows the notice in the page's language.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import type * as ClipboardLab from '../../src/lab/clipboardLab';
import { launch, PageServer, shot, type Browser } from './harness';

type Lab = { ready?: boolean; clipboard: typeof ClipboardLab };
type LabWindow = { lab: Lab };

/** Waits until both sides have looked at their clipboards `polls` more times. */
async function polled(pages: Page[], polls: number): Promise<void> {
  const reads = (page: Page) => page.evaluate(() => (window as unknown as LabWindow).lab.clipboard.state().reads);
  for (const page of pages) {
    const target = (await reads(page)) + polls;
    await page.waitForFunction((n) => (window as unknown as LabWindow).lab.clipboard.state().reads >= n, target);
  }
}

const lab = (page: Page) => ({
  state: () => page.evaluate(() => (window as unknown as LabWindow).lab.clipboard.state()),
  copy: (text: string) => page.evaluate((t) => (window as unknown as LabWindow).lab.clipboard.copy(t), text),
});

describe('clipboard exchange between two lab pages', () => {
  // One page server per device.
  const servers = [new PageServer({ dist: 'pages' }), new PageServer({ dist: 'pages' })];
  let browser: Browser;

  beforeAll(async () => {
    for (const server of servers) await server.start();
    browser = await launch();
  });
  afterAll(async () => {
    await browser?.close();
    for (const server of servers) await server.stop();
  });

  it.each([['en-US'], ['tr-TR']] as const)('a copy crosses once and never bounces back (%s)', async (locale) => {
    const pages: Page[] = [];
    for (const server of servers) {
      const context = await browser.newContext({ locale });
      const page = await server.open(context, '/lab.html', 'main');
      await page.waitForFunction(() => (window as unknown as { lab?: Lab }).lab?.ready === true);
      pages.push(page);
    }
    const [hostPage, controllerPage] = pages as [Page, Page];
    // The relay: what one page sends is delivered into the other.
    const join = async (from: Page, to: Page) =>
      from.exposeFunction('clipboardRelay', (envelope: string) => {
        void to.evaluate((e) => (window as unknown as LabWindow).lab.clipboard.deliver(e), envelope).catch(() => undefined);
      });
    await join(hostPage, controllerPage);
    await join(controllerPage, hostPage);
    await hostPage.evaluate(() => (window as unknown as LabWindow).lab.clipboard.startClipboard({ role: 'host' }));
    await controllerPage.evaluate(() => (window as unknown as LabWindow).lab.clipboard.startClipboard({ role: 'controller' }));
    const host = lab(hostPage);
    const controller = lab(controllerPage);

    // What both clipboards held before is the baseline: it stays where it is.
    await polled(pages, 1);
    const text = locale === 'tr-TR' ? 'Grüße € — çalışma notları' : 'Grüße € — meeting notes';
    await controller.copy(text);
    await hostPage.waitForFunction((t) => (window as unknown as LabWindow).lab.clipboard.state().text === t, text);
    // The host took it as its own and wrote it; a few polls later nothing came back.
    await polled(pages, 4);
    const hostState = await host.state();
    const controllerState = await controller.state();
    expect(controllerState.sent).toEqual([text]);
    expect(hostState.written).toEqual([text]);
    expect(hostState.sent).toEqual([]);
    expect(controllerState.written).toEqual([]);

    // And the other way: the host's copy reaches the controller once.
    const reply = locale === 'tr-TR' ? 'Ana bilgisayardan' : 'From the host';
    await host.copy(reply);
    await controllerPage.waitForFunction((t) => (window as unknown as LabWindow).lab.clipboard.state().text === t, reply);
    await polled(pages, 4);
    expect((await host.state()).sent).toEqual([reply]);
    expect((await controller.state()).sent).toEqual([text]);

    // An image the channel cannot carry: the notice, in the page's language.
    await controllerPage.evaluate(() => {
      const c = (window as unknown as LabWindow).lab.clipboard;
      c.refuse('clipboard_image', true);
      c.copyImage('QUJD', 'fp-big');
    });
    const alert = controllerPage.getByRole('alert');
    await alert.waitFor();
    expect(await alert.textContent()).toBe(
      locale === 'tr-TR'
        ? 'Kopyalanan görüntü bu bağlantıda paylaşılamayacak kadar büyük. Gönderilmedi.'
        : 'The copied image is too large to share in this connection. It was not sent.',
    );
    await shot(controllerPage, 'clipboard');
    for (const page of pages) await page.context().close();
  });
});
