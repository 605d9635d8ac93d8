// Ends, their notices and the recovery notice of the signed-in desk in Chromium, on the
// stand-in control server (scripts/test-env --with=net): a host ends an active session
// while the server holds its answer (the pending notice), then cannot confirm it (the
// unconfirmed notice), retries it by keys and dismisses the disconnect notice by keys;
// the error banner goes the same way; an owner's managed session to a machine host that
// lapses shows the recovery notice, whose cancel is reached by Tab and pressed by Enter.
import { translate, type Locale } from '@velto/i18n';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { startControlServer, type ControlServer } from '../standin/index.mjs';
import { defineHostInputCommands } from '../support/fakeInputEndpoint';
import { launch, PageServer, shot, type Browser } from './harness';

const inPrivateNetwork = process.env.VELTO_TEST_NET === '1';
const PORTS = [47801, 47802, 47803, 47804];
const PASSWORD = 'service password 123';

/** Presses Tab until the element named `name` has the focus. */
async function tabTo(page: Page, role: 'textbox' | 'button', name: string): Promise<void> {
  const target = page.getByRole(role, { name, exact: true });
  await target.first().waitFor();
  for (let i = 0; i < 80; i++) {
    if (await target.evaluate((el) => el === document.activeElement).catch(() => false)) return;
    await page.keyboard.press('Tab');
  }
  throw new Error(`${name} never took the focus`);
}

describe.skipIf(!inPrivateNetwork)('session ends and notices in Chromium', () => {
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
      // The channel stays opening: these cases are about the session's end, not its data.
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
    const t = (key: string, params?: Record<string, string>) => translate(locale as Locale, key, params);

    it(`${locale}: an end the server cannot confirm, retried and dismissed by keys; the error banner dismissed by keys`, async () => {
      const hostContext = await browser.newContext({ locale });
      const controllerContext = await browser.newContext({ locale });
      contexts.push(hostContext, controllerContext);
      const host = await hostSide.open(hostContext, '/index.html', 'main');
      const controller = await controllerSide.open(controllerContext, '/index.html', 'main');

      await host.getByRole('button', { name: t('identity.resumeShare') }).click();
      const idField = host.getByRole('textbox', { name: t('identity.yourQuickId') });
      await idField.waitFor();
      const quickId = (await idField.inputValue()).replace(/ /g, '');
      const password = await host.getByRole('region', { name: t('identity.shareTitle') }).getByRole('textbox', { name: t('identity.password') }).inputValue();

      // A wrong password first: the banner, dismissed by keys.
      await controller.getByRole('textbox', { name: t('identity.quickId') }).fill(quickId);
      await controller.getByRole('textbox', { name: t('identity.password') }).fill('WRONG');
      await controller.getByRole('button', { name: t('identity.connect'), exact: true }).click();
      const banner = controller.getByRole('alert').filter({ hasText: t('identity.errors.share_expired_or_used') });
      await banner.waitFor();
      await tabTo(controller, 'button', t('identity.dismiss'));
      await controller.keyboard.press('Enter');
      await banner.waitFor({ state: 'detached' });

      await controller.getByRole('textbox', { name: t('identity.password') }).fill(password);
      await controller.getByRole('button', { name: t('identity.connect'), exact: true }).click();
      const dialog = host.getByRole('alertdialog', { name: t('identity.incomingConnection') });
      await dialog.getByRole('button', { name: t('identity.acceptConnection') }).click();
      await host.getByRole('heading', { name: new RegExp(t('identity.sharingNow')) }).waitFor({ timeout: 60000 });
      const session = [...standin.model.sessions.values()].find((s) => s.shareId === quickId && s.state === 'active')!;
      expect(session).toBeDefined();

      // The server holds the end's answer: the notice says the end is pending.
      const held = standin.faults.set({ method: 'POST', path: `/v2/sessions/${session.id}/end`, once: true, hold: true, status: 503, body: { error: 'server_unavailable' } });
      standin.faults.set({ path: `/v2/sessions/${session.id}/**`, status: 503, body: { error: 'server_unavailable' } });
      await host.getByRole('button', { name: t('identity.endSession') }).click();
      const confirm = host.getByRole('alertdialog', { name: t('identity.endSession') });
      await confirm.getByRole('button', { name: t('identity.endSession') }).click();
      await standin.faults.held(held);
      const pending = host.getByRole('status').filter({ hasText: t('identity.sessionEndPending') });
      await pending.waitFor();
      await expect.poll(() => host.getByRole('heading', { name: new RegExp(t('identity.sharingNow')) }).count()).toBe(0);
      await shot(host, 'online-end-pending', lang);

      // It cannot be confirmed: the notice keeps the failure and offers a retry.
      standin.faults.release(held);
      const failed = host.getByRole('status').filter({ hasText: t('identity.errors.session_end_unconfirmed') });
      await failed.waitFor({ timeout: 60000 });
      await failed.getByText(t('identity.errors.server_unavailable')).waitFor();
      await shot(host, 'online-end-failed', lang);

      standin.faults.clear();
      await tabTo(host, 'button', t('identity.retrySessionEnd'));
      await host.keyboard.press('Enter');
      await failed.waitFor({ state: 'detached', timeout: 60000 });
      const disconnected = host.getByRole('status').filter({ hasText: `${t('identity.disconnected')}: ` });
      await disconnected.waitFor();
      await tabTo(host, 'button', t('identity.dismiss'));
      await host.keyboard.press('Enter');
      await disconnected.waitFor({ state: 'detached' });
    });

    it(`${locale}: a lapsed managed session shows the recovery notice, cancelled by keys`, async () => {
      const account = standin.model.addAccount({ email: `recover-${lang}@example.test` });
      const identity = standin.model.addIdentity(account.id, { name: 'Kiosk', password: PASSWORD });
      standin.model.addMachineHost(identity.id, { hostPublicKey: 'd4'.repeat(32), autoReady: true, name: 'Kiosk PC' });
      const auth = standin.model.loginOwner(account.id, { deviceId: `owner-${lang}`, name: 'Owner laptop' });
      const context = await browser.newContext({ locale });
      contexts.push(context);
      const page = await controllerSide.open(context, '/lab.html?view=online-desk', 'main');
      await page.waitForFunction(() => window.lab?.ready === true);
      await page.evaluate(
        ([server, token, login, loc]) => window.lab!.onlineDesk.mount({ server, token, login, locale: loc }),
        [standin.origins.primary, auth.token, auth.login, locale] as const,
      );
      await page.getByRole('heading', { name: t('identity.connectQuick') }).waitFor();
      const sessionId = await page.evaluate(
        async ([server, token, identityId, password]) => {
          const lab = window.lab!;
          const session = await new lab.client.IdentityClient(server, token).connectManaged(identityId, password, 'Owner laptop');
          lab.onlineDesk.desk.engine!.addManaged(session, { identityId, password });
          return session.id;
        },
        [standin.origins.primary, auth.token, identity.id, PASSWORD] as const,
      );
      await page.getByRole('heading', { name: new RegExp(t('identity.remoteDesktop')) }).waitFor();

      // The lease lapses on the host's side; the reconnect waits at the server.
      const held = standin.faults.set({ method: 'POST', path: `/v2/sessions/${sessionId}/reconnect`, hold: true });
      standin.model.endSession(sessionId, 'lease_expired', 'host_presence');
      const notice = page.getByRole('status').filter({ hasText: t('identity.transportReconnecting') });
      await notice.waitFor({ timeout: 30000 });
      await notice.getByText('Kiosk PC', { exact: false }).waitFor();
      await standin.faults.held(held);
      // The lab's module list is no part of the desk.
      await page.evaluate(() => document.getElementById('lab')?.setAttribute('hidden', ''));
      await shot(page, 'online-recovering', lang);

      await tabTo(page, 'button', t('identity.cancelRequest'));
      await page.keyboard.press('Enter');
      await notice.waitFor({ state: 'detached' });
      standin.faults.release(held);
      await expect.poll(() => page.getByRole('status').filter({ hasText: t('identity.transportReconnecting') }).count()).toBe(0);
    });
  }
});
