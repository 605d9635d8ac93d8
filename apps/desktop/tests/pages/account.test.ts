// The account page on the lab page in Chromium, against the stand-in control server
// (scripts/test-env --with=net), in both languages: the tabs by arrow keys, Home and
// End; a username change behind a mailed step-up; the authenticator set up by
// keyboard alone, its QR code decoded from the canvas and its code computed here; the
// recovery codes; an organization administrator's settings.
import { createHmac } from 'node:crypto';
import { translate, type Locale } from '@velto/i18n';
import jsQR from 'jsqr';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { BrowserContext, Locator, Page } from 'playwright-core';
import { startControlServer, type AuthResult, type ControlServer } from '../standin/index.mjs';
import { launch, PageServer, shot, type Browser } from './harness';

const inPrivateNetwork = process.env.VELTO_TEST_NET === '1';
const PORTS = [47801, 47802, 47803, 47804];

type Lab = {
  ready: boolean;
  account: { mount(root: HTMLElement, options: { server: string; auth: AuthResult; identities?: unknown[] }): void; events: string[] };
};

function base32(text: string): Buffer {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = '';
  for (const c of text.replace(/=+$/, '').toUpperCase()) bits += alphabet.indexOf(c).toString(2).padStart(5, '0');
  const bytes = [];
  for (let i = 0; i + 8 <= bits.length; i += 8) bytes.push(parseInt(bits.slice(i, i + 8), 2));
  return Buffer.from(bytes);
}

/** RFC 6238 with SHA-1, 30-second steps and six digits. */
function totpCode(secret: string, now = Date.now()): string {
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(now / 30000)));
  const mac = createHmac('sha1', base32(secret)).update(counter).digest();
  const offset = mac[mac.length - 1]! & 15;
  const value = (mac.readUInt32BE(offset) & 0x7fffffff) % 1000000;
  return String(value).padStart(6, '0');
}

describe.skipIf(!inPrivateNetwork)('the account page in Chromium', () => {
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
    await server.windows.get('main')?.page?.close();
  });
  afterAll(async () => {
    await browser?.close();
    await standin?.close();
    await server.stop();
  });

  function owner(lang: string, admin = false) {
    accounts += 1;
    const account = standin.model.addAccount({ email: `owner${accounts}-${lang}@example.test`, username: `owner${accounts}${lang}` });
    if (admin) standin.model.addOrganization(account.id);
    return { account, auth: standin.model.loginOwner(account.id, { name: 'Lab desk' }) };
  }

  async function accountPage(context: BrowserContext, auth: AuthResult, identities: unknown[] = []): Promise<Page> {
    const page = await server.open(context, '/lab.html', 'main');
    await page.waitForFunction(() => (window as unknown as { lab?: Lab }).lab?.ready === true);
    await page.evaluate(
      ([origin, login, list]) =>
        (window as unknown as { lab: Lab }).lab.account.mount(document.getElementById('lab')!, { server: origin as string, auth: login as AuthResult, identities: list as unknown[] }),
      [standin.origins.primary, auth, identities] as const,
    );
    return page;
  }

  const focused = (locator: Locator) => locator.evaluate((el) => el === document.activeElement);
  /** Presses Tab until the element has the focus (keyboard only). */
  async function tabTo(page: Page, locator: Locator): Promise<void> {
    for (let i = 0; i < 40; i += 1) {
      if (await focused(locator)) return;
      await page.keyboard.press('Tab');
    }
    throw new Error('the element was never focused');
  }

  for (const [locale, context] of [
    ['tr-TR', () => browser.context],
    ['en-US', () => english],
  ] as const) {
    const t = (key: string, params?: Record<string, string | number>) => translate(locale as Locale, key, params);
    const lang = locale.slice(0, 2);

    it(`moves between the tabs with the arrow keys, Home and End (${locale})`, async () => {
      const { auth, account } = owner(lang);
      const page = await accountPage(context(), auth);
      const tab = (key: string) => page.getByRole('tab', { exact: true, name: t(key) });
      await page.getByRole('textbox', { exact: true, name: t('identity.uniqueUsername') }).waitFor();
      await expect.poll(() => page.getByText(account.email, { exact: true }).first().isVisible()).toBe(true);
      await shot(page, 'account-profile');
      await tabTo(page, tab('identity.accountTab'));
      for (const [key, expected] of [
        ['ArrowRight', 'identity.accountSecurityTab'],
        ['ArrowRight', 'identity.accountChildrenTab'],
        ['ArrowRight', 'identity.accountTab'],
        ['ArrowLeft', 'identity.accountChildrenTab'],
        ['Home', 'identity.accountTab'],
        ['End', 'identity.accountChildrenTab'],
      ] as const) {
        await page.keyboard.press(key);
        expect(await focused(tab(expected))).toBe(true);
        expect(await tab(expected).getAttribute('aria-selected')).toBe('true');
      }
      await expect.poll(() => page.getByRole('button', { exact: true, name: t('identity.openAccountsDevices') }).isVisible()).toBe(true);
    });

    it(`changes the username through a mailed step-up and keeps the other tabs shut meanwhile (${locale})`, async () => {
      const { auth, account } = owner(lang);
      const page = await accountPage(context(), auth);
      const field = page.getByRole('textbox', { exact: true, name: t('identity.uniqueUsername') });
      await field.fill(`Renamed.${lang}`);
      expect(await field.inputValue()).toBe(`renamed.${lang}`);
      await page.getByRole('button', { exact: true, name: t('identity.saveUsername') }).click();
      const dialog = page.getByRole('dialog', { exact: true, name: t('identity.saveUsername') });
      await dialog.getByText(t('identity.securityEmailIntro')).waitFor();
      expect(await page.getByRole('tab', { exact: true, name: t('identity.accountSecurityTab') }).isDisabled()).toBe(true);
      const code = dialog.getByRole('textbox', { exact: true, name: t('identity.emailLoginLabel') });
      expect(await code.isDisabled()).toBe(true);
      await dialog.getByRole('button', { exact: true, name: t('identity.emailSend') }).click();
      const mail = await standin.mailbox.waitFor((m) => m.to === account.email && m.purpose === 'step_up');
      await code.fill(mail.code.toLowerCase());
      await shot(page, 'account-stepup');
      await dialog.getByRole('button', { exact: true, name: t('identity.emailSignInVerify') }).click();
      await dialog.waitFor({ state: 'detached' });
      expect(account.username).toBe(`renamed.${lang}`);
      expect(await page.getByRole('tab', { exact: true, name: t('identity.accountSecurityTab') }).isDisabled()).toBe(false);
    });

    it(`sets up the authenticator by keyboard alone from the QR code (${locale})`, async () => {
      const { auth, account } = owner(lang);
      const page = await accountPage(context(), auth);
      const securityTab = page.getByRole('tab', { exact: true, name: t('identity.accountSecurityTab') });
      await page.getByRole('textbox', { exact: true, name: t('identity.uniqueUsername') }).waitFor();
      await tabTo(page, page.getByRole('tab', { exact: true, name: t('identity.accountTab') }));
      await page.keyboard.press('ArrowRight');
      expect(await focused(securityTab)).toBe(true);
      const setUp = page.getByRole('button', { exact: true, name: t('identity.mfaEnable') });
      await setUp.waitFor();
      await tabTo(page, setUp);
      await page.keyboard.press('Enter');
      const dialog = page.getByRole('dialog', { exact: true, name: t('identity.mfaEnable') });
      const send = dialog.getByRole('button', { exact: true, name: t('identity.emailSend') });
      await send.waitFor();
      await tabTo(page, send);
      await page.keyboard.press('Enter');
      const mail = await standin.mailbox.waitFor((m) => m.to === account.email && m.purpose === 'step_up');
      const code = dialog.getByRole('textbox', { exact: true, name: t('identity.emailLoginLabel') });
      await expect.poll(() => code.isEnabled()).toBe(true);
      await tabTo(page, code);
      await page.keyboard.type(mail.code);
      await page.keyboard.press('Enter');

      const canvas = page.getByRole('img', { exact: true, name: t('identity.mfaQrAlt') });
      await canvas.waitFor();
      await dialog.waitFor({ state: 'detached' });
      const setupAnswer = standin.log.requests((r) => r.path === '/v2/account/mfa/setup' && r.bearer === auth.token);
      expect(setupAnswer).toHaveLength(1);
      const picture = await canvas.evaluate((el) => {
        const c = el as HTMLCanvasElement;
        const data = c.getContext('2d')!.getImageData(0, 0, c.width, c.height);
        return { width: c.width, height: c.height, data: Array.from(data.data) };
      });
      expect([picture.width, picture.height]).toEqual([240, 240]);
      const decoded = jsQR(Uint8ClampedArray.from(picture.data), picture.width, picture.height);
      expect(decoded).not.toBeNull();
      const uri = new URL(decoded!.data);
      expect(uri.protocol).toBe('otpauth:');
      const secret = uri.searchParams.get('secret')!;
      await shot(page, 'account-mfa');

      const cannotScan = page.getByRole('button', { exact: true, name: t('identity.mfaCannotScan') });
      await tabTo(page, cannotScan);
      await page.keyboard.press('Enter');
      expect(await page.getByText(secret, { exact: true }).isVisible()).toBe(true);
      const six = page.getByRole('textbox', { exact: true, name: t('identity.mfaCode') });
      await tabTo(page, six);
      await page.keyboard.type(totpCode(secret));
      await page.keyboard.press('Enter');

      const box = page.getByRole('checkbox', { exact: true, name: t('identity.recoverySaved') });
      await box.waitFor();
      expect(account.totpSecret).toBe(secret);
      const codes = await page.getByRole('textbox', { exact: true, name: t('identity.recoveryCodes') }).inputValue();
      const lines = codes.split('\n');
      expect(lines).toHaveLength(10);
      for (const line of lines) expect(line).toMatch(/^[A-Z0-9]{4}(-[A-Z0-9]{4}){3}$/);
      const dismiss = page.getByRole('button', { exact: true, name: t('identity.dismiss') });
      expect(await dismiss.isDisabled()).toBe(true);
      await shot(page, 'account-recovery');
      await tabTo(page, box);
      await page.keyboard.press('Space');
      expect(await dismiss.isEnabled()).toBe(true);
      await tabTo(page, dismiss);
      await page.keyboard.press('Enter');
      await box.waitFor({ state: 'detached' });
      await page.getByText(t('identity.mfaEnabled')).waitFor();
    });

    it(`shows an administrator's organization, the requirement off without an own authenticator (${locale})`, async () => {
      const { auth, account } = owner(lang, true);
      const member = standin.model.addAccount({ email: `member${accounts}-${lang}@example.test` });
      member.organizationId = account.id;
      const identity = standin.model.addIdentity(account.id, { name: `Front desk ${lang}`, password: 'Tq8!vLm2#xPz4kRw9@yN' });
      const page = await accountPage(context(), auth, [standin.model.identityRecord(identity)]);
      const require = page.getByRole('button', { exact: true, name: t('identity.organizationMfaOn') });
      await require.waitFor();
      expect(await require.isDisabled()).toBe(true);
      expect(await page.getByRole('button', { exact: true, name: `${t('identity.organizationRemove')} · ${member.email}` }).isVisible()).toBe(true);
      expect(await page.getByRole('button', { exact: true, name: `${t('identity.organizationRemove')} · ${account.email}` }).count()).toBe(0);
      await page.getByRole('textbox', { exact: true, name: t('identity.emailAddress') }).fill(` Invitee-${lang}@Example.test `);
      await page.getByRole('button', { exact: true, name: t('identity.organizationInvite') }).click();
      const dialog = page.getByRole('dialog', { exact: true, name: t('identity.organizationInviteConfirm', { email: `Invitee-${lang}@Example.test` }) });
      await dialog.waitFor();
      await dialog.getByRole('button', { exact: true, name: t('identity.emailSend') }).click();
      const mail = await standin.mailbox.waitFor((m) => m.to === account.email && m.purpose === 'step_up');
      await dialog.getByRole('textbox', { exact: true, name: t('identity.emailLoginLabel') }).fill(mail.code);
      await dialog.getByRole('button', { exact: true, name: t('identity.emailSignInVerify') }).click();
      await dialog.waitFor({ state: 'detached' });
      await page.getByText(t('identity.organizationInvitePending')).waitFor();
      expect(await page.getByRole('textbox', { exact: true, name: t('identity.emailAddress') }).inputValue()).toBe('');
      await shot(page, 'account-organization');
    });
  }
});
