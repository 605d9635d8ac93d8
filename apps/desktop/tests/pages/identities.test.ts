// The identities desk in Chromium against the stand-in control server (scripts/test-env
// --with=net), in both languages: window "main" is the lab page with an owner's
// "Accounts and Devices" control, the desk is a real "identities-desk" page of the same
// context, and the two talk through the native table's relay. Everything on the desk is
// done by keyboard alone.
import { translate, type Locale } from '@velto/i18n';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { BrowserContext, Locator, Page } from 'playwright-core';
import { startControlServer, type AuthResult, type ControlServer } from '../standin/index.mjs';
import { launch, PageServer, shot, waitFor, type Browser } from './harness';

const inPrivateNetwork = process.env.VELTO_TEST_NET === '1';
const PORTS = [47801, 47802, 47803, 47804];

type Lab = {
  ready: boolean;
  identities: { mount(root: HTMLElement, options: { server: string; auth: AuthResult }): void; events: string[] };
};

describe.skipIf(!inPrivateNetwork)('the identities desk in Chromium', () => {
  const server = new PageServer({ dist: 'pages' });
  let standin: ControlServer;
  let browser: Browser;
  let english: BrowserContext;
  let accounts = 0;

  beforeAll(async () => {
    await server.start();
    standin = await startControlServer({ ports: PORTS, pageOrigins: [server.origin] });
    browser = await launch({ locale: 'tr-TR' });
    english = await browser.newContext({ locale: 'en-US' });
  });
  afterEach(async () => {
    await server.windows.get('identities-desk')?.page?.close();
    await server.windows.get('main')?.page?.close();
  });
  afterAll(async () => {
    await browser?.close();
    await standin?.close();
    await server.stop();
  });

  const focused = (locator: Locator) => locator.evaluate((el) => el === document.activeElement);
  /** Presses Tab until the element has the focus. */
  async function tabTo(page: Page, locator: Locator): Promise<void> {
    for (let i = 0; i < 60; i += 1) {
      if (await focused(locator)) return;
      await page.keyboard.press('Tab');
    }
    throw new Error('the element was never focused');
  }

  /**
   * A check box of the desk's forms reads as one: a box of normal size at the left edge of
   * the field above it, followed by its label in the form's own weight and colour.
   */
  async function expectPlainCheck(checkbox: Locator, field: Locator): Promise<void> {
    const look = await checkbox.evaluate((box) => {
      const label = box.closest('label')!;
      const text = label.querySelector('span') ?? label;
      const form = label.closest('form')!;
      const r = box.getBoundingClientRect();
      return {
        box: [Math.round(r.width), Math.round(r.height)],
        left: Math.round(r.left),
        labelLeft: Math.round(text.getBoundingClientRect().left - r.right),
        weight: getComputedStyle(text).fontWeight,
        colour: getComputedStyle(text).color === getComputedStyle(form).color,
      };
    });
    const fieldLeft = Math.round((await field.boundingBox())!.x);
    expect(look.box[0]).toBeGreaterThanOrEqual(13);
    expect(look.box[1]).toBeGreaterThanOrEqual(13);
    expect(look).toMatchObject({ left: fieldLeft, weight: '400', colour: true });
    expect(look.labelLeft).toBeGreaterThan(0);
    expect(look.labelLeft).toBeLessThan(16);
  }

  for (const [locale, context] of [
    ['tr-TR', () => browser.context],
    ['en-US', () => english],
  ] as const) {
    const t = (key: string, params?: Record<string, string | number>) => translate(locale as Locale, key, params);

    it(`opens one desk beside main and manages an identity by keyboard alone (${locale})`, async () => {
      accounts += 1;
      const account = standin.model.addAccount({ email: `desk${accounts}@example.test`, username: `desk${accounts}${locale.slice(0, 2)}` });
      const reception = standin.model.addIdentity(account.id, { name: 'Reception', group: 'Customers', username: `reception${accounts}`, password: 'Tq7!mZr2@Lp9xWv4' });
      standin.model.addMachineHost(reception.id, { name: 'Reception PC' });
      standin.model.addIdentity(account.id, { name: 'Warehouse', group: 'Customers', password: 'Tq7!mZr2@Lp9xWv4' });
      standin.model.addIdentity(account.id, { name: 'Spare laptop', password: 'Tq7!mZr2@Lp9xWv4' });
      const auth = standin.model.loginOwner(account.id, { name: 'Lab desk' });

      const creates = () => server.callsOf('plugin:window|create').filter((c) => (c.args as { options?: { label?: string } }).options?.label === 'identities-desk').length;
      const createdBefore = creates();
      const main = await server.open(context(), '/lab.html', 'main');
      await main.waitForFunction(() => (window as unknown as { lab?: Lab }).lab?.ready === true);
      await main.evaluate(
        ([origin, login]) => (window as unknown as { lab: Lab }).lab.identities.mount(document.getElementById('lab')!, { server: origin as string, auth: login as AuthResult }),
        [standin.origins.primary, auth] as const,
      );
      // Window "main" sits at (100, 60), 900 px wide: the desk goes 8 px right of it.
      server.windows.get('main')!.position = [100, 60];
      server.windows.get('main')!.size = [900, 700];
      const open = main.getByRole('button', { exact: true, name: t('identity.accountsDevices') });
      await open.click();
      await waitFor(() => server.windows.get('identities-desk')?.visible === true && server.windows.get('identities-desk')?.focused === true, 30000);
      const win = server.windows.get('identities-desk')!;
      expect(win.url).toBe('/?identities=desk');
      expect(win.options).toMatchObject({ width: 620, height: 640, minWidth: 380, minHeight: 360, visible: false, focus: false, title: t('identity.accountsDevices') });
      expect(win.focused).toBe(true);
      expect(win.position).toEqual([1008, 60]);

      // A second click shows the same window again instead of making another.
      await server.setFocus('main', true);
      await open.click();
      await waitFor(() => server.windows.get('identities-desk')?.focused === true);
      expect(creates() - createdBefore).toBe(1);

      const desk = win.page!;
      await desk.getByRole('heading', { name: t('identity.identities') }).waitFor();
      const groups = await desk.locator('section[aria-label] > h3 > button').allTextContents();
      expect(groups.map((g) => g.replace(/\s+/g, ' ').trim())).toEqual([`▾ Customers 0/1/2/2`, `▾ ${t('identity.identityUngrouped')} 0/0/1/1`]);
      expect(await desk.getByRole('status').first().textContent()).toBe(t('identity.identitySearchCount', { count: 3, total: 3 }));
      await shot(desk, 'identities-list');

      // Create an identity with a generated password, by keyboard.
      await tabTo(desk, desk.getByRole('button', { exact: true, name: t('identity.addSubaccount') }));
      await desk.keyboard.press('Enter');
      const nameField = desk.getByRole('textbox', { exact: true, name: t('identity.identityName') });
      await nameField.waitFor();
      expect(await focused(nameField)).toBe(true);
      await desk.keyboard.type('Front office');
      await desk.keyboard.press('Tab');
      await desk.keyboard.type('Customers');
      await desk.keyboard.press('Tab');
      await desk.keyboard.type(`Front.Office${accounts}`);
      await tabTo(desk, desk.getByRole('button', { exact: true, name: t('identity.servicePasswordGenerate') }));
      await desk.keyboard.press('Enter');
      await tabTo(desk, desk.getByRole('checkbox', { name: t('identity.showPassword') }));
      await desk.keyboard.press('Space');
      await expectPlainCheck(desk.getByRole('checkbox', { name: t('identity.showPassword') }), desk.getByLabel(t('identity.servicePassword'), { exact: true }));
      await shot(desk, 'identities-create');
      await tabTo(desk, desk.getByRole('button', { exact: true, name: t('identity.createIdentity') }));
      await desk.keyboard.press('Enter');

      // The credential panel, and its copy through the native clipboard.
      const password = desk.getByRole('textbox', { exact: true, name: t('identity.password') });
      await password.waitFor();
      const created = [...standin.model.identities.values()].find((i) => i.name === 'Front office' && i.accountId === account.id)!;
      expect(created).toMatchObject({ group: 'Customers', username: `front.office${accounts}` });
      expect(await password.inputValue()).toBe(created.password);
      expect(created.password).toHaveLength(20);
      expect(await desk.getByRole('textbox', { exact: true, name: t('identity.childId') }).first().inputValue()).toBe(`front.office${accounts}`);
      await tabTo(desk, desk.getByRole('button', { exact: true, name: t('identity.copyPassword') }));
      await desk.keyboard.press('Enter');
      await desk.getByRole('button', { exact: true, name: `✓ ${t('identity.copied')}` }).waitFor();
      expect(server.callsOf('set_clipboard_text').map((c) => [c.label, (c.args as { text: string }).text])).toContainEqual(['identities-desk', created.password]);
      await desk.getByRole('listitem', { name: 'Front office' }).waitFor();
      await shot(desk, 'identities-credential');

      // Freeze it through the confirmation, which shows the current count.
      const card = desk.getByRole('listitem', { name: 'Front office' });
      await tabTo(desk, card.getByRole('button', { exact: true, name: t('identity.subaccountActions') }));
      await desk.keyboard.press('Enter');
      await tabTo(desk, desk.getByRole('menuitem', { name: t('identity.freezeSubaccount') }));
      await desk.keyboard.press('Enter');
      const confirm = desk.getByRole('alertdialog');
      await confirm.waitFor();
      expect(await confirm.textContent()).toContain(`${t('identity.activeConnections')}: 0`);
      expect(await focused(confirm.getByRole('button', { exact: true, name: t('identity.disable') }))).toBe(true);
      await shot(desk, 'identities-confirm');
      await desk.keyboard.press('Enter');
      await confirm.waitFor({ state: 'detached' });
      await expect.poll(() => standin.model.identities.get(created.id)?.enabled).toBe(false);
      await card.getByRole('img', { name: new RegExp(t('identity.subaccountFrozen')) }).waitFor();

      // Connect asks for the password at once, since this computer keeps none; the box to
      // remember it is there but cannot be ticked.
      const receptionCard = desk.getByRole('listitem', { name: 'Reception' });
      await tabTo(desk, receptionCard.getByRole('button', { exact: true, name: t('identity.connect') }));
      await desk.keyboard.press('Enter');
      const target = desk.getByLabel(t('identity.targetPassword'), { exact: true });
      await target.waitFor();
      expect(await focused(target)).toBe(true);
      const remember = desk.getByRole('checkbox', { name: t('identity.saveCredential') });
      expect(await remember.isDisabled()).toBe(true);
      await expectPlainCheck(remember, target);
      await shot(desk, 'identities-connect');
      await desk.keyboard.press('Escape');
      await target.waitFor({ state: 'detached' });

      // Escape closes the editor, then the menu, then the window.
      await tabTo(desk, card.getByRole('button', { exact: true, name: t('identity.subaccountActions') }));
      await desk.keyboard.press('Enter');
      await tabTo(desk, desk.getByRole('menuitem', { name: t('identity.identityEdit') }));
      await desk.keyboard.press('Enter');
      await nameField.waitFor();
      await tabTo(desk, card.getByRole('button', { exact: true, name: t('identity.subaccountActions') }));
      await desk.keyboard.press('Enter');
      await desk.getByRole('menu').waitFor();
      await desk.keyboard.press('Escape');
      await nameField.waitFor({ state: 'detached' });
      expect(await desk.getByRole('menu').count()).toBe(1);
      await desk.keyboard.press('Escape');
      await desk.getByRole('menu').waitFor({ state: 'detached' });
      // This key closes the page it is pressed on; the press may not see its own end.
      await desk.keyboard.press('Escape').catch(() => undefined);
      await waitFor(() => server.destroyed.includes('identities-desk'));
    });
  }
});
