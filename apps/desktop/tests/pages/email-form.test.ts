// The e-mail account form on the lab page in Chromium, against the stand-in control
// server on its fixed ports (scripts/test-env --with=net): sign up and sign in with a
// second factor by keyboard alone, the codes read from the stand-in's mailbox, in both
// languages.
import { translate, type Locale } from '@velto/i18n';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { startControlServer, totp, type ControlServer } from '../standin/index.mjs';
import { launch, PageServer, shot, type Browser } from './harness';

const inPrivateNetwork = process.env.VELTO_TEST_NET === '1';
const PORTS = [47801, 47802, 47803, 47804];
const SECRET = 'JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP';

type Lab = {
  ready: boolean;
  emailForm: {
    mount(root: HTMLElement, options: { server: string; entryMode?: string; deviceName?: string }): void;
    logins: { kind: string; name: string; current: boolean }[];
  };
};

describe.skipIf(!inPrivateNetwork)('the e-mail account form in Chromium', () => {
  const server = new PageServer({ dist: 'pages' });
  let standin: ControlServer;
  let browser: Browser;
  let english: BrowserContext;

  beforeAll(async () => {
    await server.start();
    standin = await startControlServer({ ports: PORTS, pageOrigins: [server.origin] });
    browser = await launch({ locale: 'tr-TR' });
    english = await browser.newContext({ locale: 'en-US' });
  });
  afterEach(async () => {
    await server.windows.get('main')?.page?.close();
  });
  afterAll(async () => {
    await browser?.close();
    await standin?.close();
    await server.stop();
  });

  async function formPage(context: BrowserContext, entryMode: 'register' | 'sign_in'): Promise<Page> {
    const page = await server.open(context, '/lab.html', 'main');
    await page.waitForFunction(() => (window as unknown as { lab?: Lab }).lab?.ready === true);
    await page.evaluate(
      ([origin, mode]) => (window as unknown as { lab: Lab }).lab.emailForm.mount(document.getElementById('lab')!, { server: origin!, entryMode: mode, deviceName: 'Lab desk' }),
      [standin.origins.primary, entryMode],
    );
    return page;
  }

  const logins = (page: Page) => page.evaluate(() => (window as unknown as { lab: Lab }).lab.emailForm.logins);
  const focusedName = (page: Page) => page.evaluate(() => (document.activeElement as HTMLInputElement | null)?.labels?.[0]?.textContent ?? null);

  for (const [locale, context] of [
    ['tr-TR', () => browser.context],
    ['en-US', () => english],
  ] as const) {
    const t = (key: string) => translate(locale as Locale, key);
    const lang = locale.slice(0, 2);

    it(`signs up by keyboard alone with the mailed key typed in lower case (${locale})`, async () => {
      const page = await formPage(context(), 'register');
      await page.getByRole('heading', { name: t('identity.emailTitle') }).waitFor();
      const email = `signup-${lang}@example.test`;
      await page.keyboard.press('Tab');
      expect(await focusedName(page)).toBe(t('identity.emailAddress'));
      await page.keyboard.type(email);
      await page.keyboard.press('Tab');
      expect(await focusedName(page)).toBe(t('identity.registrationUsername'));
      await page.keyboard.type(`Lab.${lang}`);
      expect(await page.getByRole('textbox', { name: t('identity.registrationUsername') }).inputValue()).toBe(`lab.${lang}`);
      await page.keyboard.press('Enter');

      const code = page.getByRole('textbox', { name: t('identity.emailLoginLabel') });
      await code.waitFor();
      const mail = await standin.mailbox.waitFor((m) => m.to === email);
      expect(mail.purpose).toBe('register');
      expect(await focusedName(page)).toBe(t('identity.emailLoginLabel'));
      await page.keyboard.type(mail.code.toLowerCase());
      expect(await code.inputValue()).toBe(mail.code);
      expect(await page.getByText(t('identity.mailQueued')).count()).toBe(1);
      expect(await page.getByRole('button', { name: new RegExp(`^${t('identity.mailNewCode')}`) }).isDisabled()).toBe(true);
      await shot(page, 'email-form');
      await page.keyboard.press('Enter');

      await page.getByRole('status').filter({ hasText: 'Lab desk' }).waitFor();
      expect(await logins(page)).toEqual([{ kind: 'owner', name: 'Lab desk', current: true }]);
      expect(standin.model.accounts.size).toBeGreaterThan(0);
      expect([...standin.model.accounts.values()].find((a) => a.email === email)).toMatchObject({ username: `lab.${lang}` });
    });

    it(`signs in to an account with an authenticator, by keyboard alone (${locale})`, async () => {
      const email = `mfa-${lang}@example.test`;
      standin.model.addAccount({ email, totpSecret: SECRET });
      const page = await formPage(context(), 'sign_in');
      await page.getByRole('heading', { name: t('identity.emailSignInTitle') }).waitFor();
      await page.keyboard.press('Tab');
      expect(await focusedName(page)).toBe(t('identity.emailIdentifier'));
      await page.keyboard.type(email);
      await page.keyboard.press('Enter');
      const code = page.getByRole('textbox', { name: t('identity.emailLoginLabel') });
      await code.waitFor();
      const mail = await standin.mailbox.waitFor((m) => m.to === email);
      await page.keyboard.type(mail.code.toLowerCase());
      await page.keyboard.press('Enter');

      const second = page.getByRole('textbox', { name: t('identity.mfaCodeOrRecovery') });
      await second.waitFor();
      expect(await page.getByText(t('identity.mfaLoginIntro')).count()).toBe(1);
      expect(await focusedName(page)).toBe(t('identity.mfaCodeOrRecovery'));
      await page.keyboard.type(totp(SECRET, Date.now()));
      await shot(page, 'email-form-mfa');
      await page.keyboard.press('Enter');
      await page.getByRole('status').filter({ hasText: 'Lab desk' }).waitFor();
      expect(await logins(page)).toEqual([{ kind: 'owner', name: 'Lab desk', current: true }]);
    });
  }
});
