// The signed-in desk in Chromium, two browser contexts as two devices on the stand-in
// control server (scripts/test-env --with=net): one shares its screen, the other connects
// by keyboard alone, the host's request dialog opens with "reject" focused and is accepted
// by keys, and both ends reach an active session.
import { translate, type Locale } from '@velto/i18n';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { startControlServer, type ControlServer } from '../standin/index.mjs';
import { defineHostInputCommands } from '../support/fakeInputEndpoint';
import { launch, PageServer, shot, type Browser } from './harness';

const inPrivateNetwork = process.env.VELTO_TEST_NET === '1';
const PORTS = [47801, 47802, 47803, 47804];

/** Presses Tab until the element named `name` with `role` has the focus. */
async function tabTo(page: Page, role: 'textbox' | 'button', name: string): Promise<void> {
  const target = page.getByRole(role, { name, exact: true });
  for (let i = 0; i < 80; i++) {
    if (await target.evaluate((el) => el === document.activeElement).catch(() => false)) return;
    await page.keyboard.press('Tab');
  }
  throw new Error(`${name} never took the focus`);
}

describe.skipIf(!inPrivateNetwork)('the signed-in desk in Chromium', () => {
  const hostSide = new PageServer({ dist: 'pages' });
  const controllerSide = new PageServer({ dist: 'pages' });
  let standin: ControlServer;
  let browser: Browser;
  const contexts: BrowserContext[] = [];

  beforeAll(async () => {
    await hostSide.start();
    await controllerSide.start();
    defineHostInputCommands(hostSide.table, hostSide.origin);
    for (const side of [hostSide, controllerSide]) {
      side.table.define('set_file_transfer_session', () => null);
      side.table.define('clear_file_receive_plan', () => null);
      // The end-to-end handshake is another case's subject: here it stays open, so that
      // both desks show the active session for as long as the case looks at them.
      side.table.define('peer_record_bridge', () => new Promise(() => undefined));
    }
    standin = await startControlServer({ ports: PORTS, pageOrigins: [hostSide.origin, controllerSide.origin] });
    browser = await launch({ locale: 'en-US' });
  });
  afterEach(async () => {
    for (const side of [hostSide, controllerSide]) {
      for (const win of [...side.windows.values()]) await win.page?.close().catch(() => undefined);
      side.windows.clear();
    }
    for (const c of contexts.splice(0)) await c.close().catch(() => undefined);
    standin.faults.clear();
  });
  afterAll(async () => {
    await browser?.close();
    await standin?.close();
    await hostSide.stop();
    await controllerSide.stop();
  });

  for (const [locale, lang] of [
    ['tr-TR', 'tr'],
    ['en-US', 'en'],
  ] as const) {
    const t = (key: string) => translate(locale as Locale, key);

    it(`${locale}: share, connect by keyboard, accept by keys, both sessions active`, async () => {
      const hostContext = await browser.newContext({ locale });
      const controllerContext = await browser.newContext({ locale });
      contexts.push(hostContext, controllerContext);
      const host = await hostSide.open(hostContext, '/index.html', 'main');
      const controller = await controllerSide.open(controllerContext, '/index.html', 'main');

      // The host shares.
      await host.getByRole('button', { name: t('identity.resumeShare') }).click();
      const idField = host.getByRole('textbox', { name: t('identity.yourQuickId') });
      await idField.waitFor();
      const shownId = await idField.inputValue();
      expect(shownId).toMatch(/^\d{3} \d{3} \d{3}$/);
      const password = await host.getByRole('region', { name: t('identity.shareTitle') }).getByRole('textbox', { name: t('identity.password') }).inputValue();
      await host.getByRole('button', { name: t('identity.copyIdentity') }).click();
      await expect.poll(() => hostSide.callsOf('set_clipboard_text').at(-1)?.args).toEqual({ text: shownId.replace(/ /g, '') });
      await host.getByRole('button', { name: t('identity.copyIdentity') }).filter({ hasText: '✓✓' }).waitFor();
      await shot(host, 'online-share', lang);

      // The controller types the id and the password, keys only.
      await controller.getByRole('heading', { name: t('identity.connectQuick') }).waitFor();
      await tabTo(controller, 'textbox', t('identity.quickId'));
      await controller.keyboard.type(shownId.replace(/ /g, ''));
      await expect.poll(() => controller.getByRole('textbox', { name: t('identity.quickId') }).inputValue()).toBe(shownId);
      await controller.keyboard.press('Tab');
      await controller.keyboard.type(password.toLowerCase());
      await shot(controller, 'online-connect', lang);
      await controller.keyboard.press('Enter');
      await new Promise((r) => setTimeout(r, 3000));

      // The host's dialog opens with "reject" focused.
      const dialog = host.getByRole('alertdialog', { name: t('identity.incomingConnection') });
      await dialog.waitFor();
      const reject = dialog.getByRole('button', { name: t('identity.rejectConnection') });
      await expect.poll(() => reject.evaluate((el) => el === document.activeElement)).toBe(true);
      await dialog.getByText(t('identity.approvalDeclineNotice'), { exact: false }).waitFor();
      expect(hostSide.callsOf('reveal_main_window').length).toBeGreaterThan(0);
      await shot(host, 'online-approval-host', lang);

      const waiting = controller.getByRole('alertdialog', { name: t('identity.awaitingApproval') });
      await waiting.waitFor();
      await waiting.getByRole('button', { name: t('identity.cancelRequest') }).waitFor();
      await shot(controller, 'online-approval-controller', lang);

      // Accept by keys: from "reject" the next control is "accept".
      await host.keyboard.press('Tab');
      await expect
        .poll(() => dialog.getByRole('button', { name: t('identity.acceptConnection') }).evaluate((el) => el === document.activeElement))
        .toBe(true);
      await host.keyboard.press('Enter');
      await dialog.waitFor({ state: 'detached' });

      // Both ends reach an active session.
      await expect
        .poll(() => [...standin.model.sessions.values()].some((s) => s.state === 'active' && s.shareId === shownId.replace(/ /g, '')), {
          timeout: 30000,
        })
        .toBe(true);
      await waiting.waitFor({ state: 'detached', timeout: 30000 });
      await new Promise((r) => setTimeout(r, 3000));
      const details = host.getByRole('heading', { name: new RegExp(t('identity.sharingNow')) });
      await details.waitFor({ timeout: 30000 });
      await host.getByRole('group', { name: t('identity.clipboardAndFiles') }).waitFor();
      await shot(host, 'online-details', lang);
      await controller.getByRole('heading', { name: new RegExp(t('identity.remoteDesktop')) }).waitFor({ timeout: 30000 });
    });
  }
});
