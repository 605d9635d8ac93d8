// Window "main" on a first start with no control server answering: the online
// application's quick card and Linux notice, the server light, the settings opened
// from it at the server section, and the keyboard road to the LAN application.
// Nothing listens on the built-in servers' ports here, so every attempt fails.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { translate, type Locale } from '@velto/i18n';
import { launch, PageServer, shot, type Browser } from './harness';

describe.each<[Locale, 'tr' | 'en']>([
  ['tr-TR', 'tr'],
  ['en-US', 'en'],
])('the online application on a first start (%s)', (locale, lang) => {
  const t = (key: string) => translate(locale, key);
  const server = new PageServer({ dist: 'pages' });
  let browser: Browser;

  beforeAll(async () => {
    await server.start();
    browser = await launch({ locale });
  });
  afterAll(async () => {
    await browser?.close();
    await server.stop();
  });

  it('the quick card with the Linux notice and no error; the light says "Checking"; the settings show the server section', async () => {
    const errors: string[] = [];
    const page = await server.open(browser.context, '/index.html', 'main');
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.getByRole('heading', { name: t('identity.quickTitle') }).waitFor();
    expect(await page.getByText(t('identity.linuxPilotNotice')).count()).toBe(1);
    expect(await page.getByRole('alert').count()).toBe(0);
    expect(await page.getByRole('tab', { name: t('identity.quickTab') }).getAttribute('aria-selected')).toBe('true');
    const light = page.getByRole('button', { name: `${t('identity.server')}: ${t('identity.serverChecking')}. ${t('identity.serverOpenSettings')}` });
    expect(await light.count()).toBe(1);
    await shot(page, 'online-entry-quick', lang);
    await shot(page, 'first-run', lang);

    await light.click();
    await page.getByRole('heading', { name: t('identity.settings'), level: 2 }).waitFor();
    // The server section has the focus and lists both servers.
    expect(await page.evaluate(() => document.activeElement?.querySelector('h3')?.textContent)).toBe(t('identity.server'));
    expect(await page.getByRole('list', { name: t('identity.server') }).getByRole('listitem').count()).toBe(2);
    await shot(page, 'online-settings', lang);
    expect(errors).toEqual([]);
    await page.close();
  });

  it('Tab, Tab, Tab, ArrowRight from a fresh page opens the LAN application', async () => {
    const page = await server.open(browser.context, '/index.html', 'main');
    await page.getByRole('heading', { name: t('identity.quickTitle') }).waitFor();
    for (let i = 0; i < 3; i += 1) await page.keyboard.press('Tab');
    await page.keyboard.press('ArrowRight');
    await page.locator('.velto-connection-mode[data-mode="lan"]').waitFor();
    await page.close();
  });
});
