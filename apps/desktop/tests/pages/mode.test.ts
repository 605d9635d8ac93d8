// Window "main"'s connection-mode switch, navigation and update notice in Chromium,
// against the page-test build and the fake native table, driven by the keyboard only.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { translate, type Locale } from '@velto/i18n';
import { launch, PageServer, shot, waitFor, type Browser } from './harness';

const OFFER = { id: 'offer-7', version: '0.1.166', currentVersion: '0.1.165', size: 51_200_000 };

/** What has the focus: its accessible name as a test reads it, and its element. */
function focused(page: Page) {
  return page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    if (!el || el === document.body) return null;
    const label = el.getAttribute('aria-label') ?? (el.closest('label')?.textContent || el.textContent || '').trim();
    return { tag: el.tagName.toLowerCase(), type: el.getAttribute('type'), name: label, group: el.getAttribute('name') };
  });
}

describe.each<[Locale, 'tr' | 'en']>([
  ['tr-TR', 'tr'],
  ['en-US', 'en'],
])('connection modes in Chromium (%s)', (locale, lang) => {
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

  it('keyboard only: Tab reaches the switch, ArrowRight selects "lan", the navigation follows in order', async () => {
    const errors: string[] = [];
    const page = await server.open(browser.context, '/index.html', 'main');
    page.on('pageerror', (e) => errors.push(String(e)));
    const shownNav = page.getByRole('navigation', { name: t('identity.navigation') });
    await shownNav.waitFor();
    expect(await page.locator('.velto-connection-mode').getAttribute('data-mode')).toBe('online');
    // No offer was scripted: the one check answered none, and nothing shows.
    expect(server.callsOf('check_release_update')).toHaveLength(1);
    expect(await page.getByRole('region', { name: t('identity.updateAvailable') }).count()).toBe(0);
    await shot(page, 'mode-online', lang);

    // The brand, the server light, then the switch.
    for (let i = 0; i < 3; i += 1) await page.keyboard.press('Tab');
    expect(await focused(page)).toMatchObject({ type: 'radio', name: t('identity.connectionOnlineShort'), group: 'connection-mode-online' });
    await page.keyboard.press('ArrowRight');
    await page.locator('.velto-connection-mode[data-mode="lan"]').waitFor();
    // The LAN application's switch holds the focus on its own "lan" choice.
    expect(await focused(page)).toMatchObject({ type: 'radio', name: t('identity.connectionLanShort'), group: 'connection-mode-lan' });
    const lanChoice = page.getByRole('group', { name: t('identity.connectionMode') }).locator('label', { hasText: t('identity.connectionLanShort') });
    expect(await lanChoice.getAttribute('class')).toBe('selected');
    expect(await lanChoice.locator('input').getAttribute('name')).toBe('connection-mode-lan');

    const order: (string | undefined)[] = [];
    for (let i = 0; i < 7; i += 1) {
      await page.keyboard.press('Tab');
      order.push((await focused(page))?.name);
    }
    const language = `${t('identity.language')}: ${t(lang === 'tr' ? 'identity.languageTurkish' : 'identity.languageEnglish')}`;
    expect(order).toEqual([t('identity.theme'), language, t('identity.home'), t('identity.chatDesk'), t('identity.printAction'), t('identity.about'), t('identity.settings')]);
    // Enter on settings presses it; the hidden online application did not count.
    await page.keyboard.press('Enter');
    expect(await shownNav.getByRole('button', { name: t('identity.settings') }).getAttribute('aria-pressed')).toBe('true');
    expect(await shownNav.getByRole('button', { name: t('identity.home') }).getAttribute('aria-pressed')).toBe('false');
    await page.keyboard.press('Enter');
    await shot(page, 'mode-lan', lang);

    // Back to "online" with the keyboard: no second release check.
    for (let i = 0; i < 7; i += 1) await page.keyboard.press('Shift+Tab');
    expect(await focused(page)).toMatchObject({ type: 'radio', group: 'connection-mode-lan' });
    await page.keyboard.press('ArrowLeft');
    await page.locator('.velto-connection-mode[data-mode="online"]').waitFor();
    expect(await focused(page)).toMatchObject({ type: 'radio', name: t('identity.connectionOnlineShort'), group: 'connection-mode-online' });
    expect(server.callsOf('check_release_update')).toHaveLength(1);
    expect(errors).toEqual([]);
    await page.close();
  });

  it('a scripted offer shows the notice; install by keyboard asks once for that offer', async () => {
    server.table.script('check_release_update', { answer: OFFER });
    server.table.script('install_release_update', { answer: null });
    const page = await server.open(browser.context, '/index.html', 'main');
    const notice = page.getByRole('region', { name: t('identity.updateAvailable') });
    await notice.waitFor();
    expect(await notice.getByText(`${t('identity.updateVersions')} 0.1.165 → 0.1.166`).count()).toBe(1);
    expect(await notice.getByText(t('identity.updateConsent')).count()).toBe(1);
    await shot(page, 'mode-update-notice', lang);

    const install = notice.getByRole('button', { name: t('identity.updateInstall') });
    await install.focus();
    await page.keyboard.press('Enter');
    await notice.getByRole('button', { name: t('identity.updateInstalling') }).waitFor();
    expect(await notice.getByRole('button', { name: t('identity.updateLater') }).isDisabled()).toBe(true);
    await page.keyboard.press('Enter');
    await waitFor(() => server.table.exitRequested);
    expect(server.callsOf('install_release_update').map((c) => c.args)).toEqual([{ offerId: OFFER.id }]);
    await page.close();
  });
});
