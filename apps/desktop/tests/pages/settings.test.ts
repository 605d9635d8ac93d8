// The settings panels on the lab page in Chromium, in both languages, against the
// fake native table: the language picker and the saved-address picker by keys, the
// update settings with a scripted offer and a live session, and the access name.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { translate, type Locale } from '@velto/i18n';
import { launch, PageServer, shot, type Browser } from './harness';

const OFFER = { id: 'offer-9', version: '0.1.170', currentVersion: '0.1.165', size: 51_200_000 };
const BOOK = [
  { name: 'Muhasebe', ip: '192.168.1.20', port: 43897 },
  { name: 'Office', ip: '192.168.1.5', port: 43897 },
  { name: 'Lab bench', ip: '10.0.0.9', port: 50000 },
  { name: 'Laptop', ip: '192.168.1.6', port: 43897 },
];

type LabSettings = { settings: { mount(o?: { blocked?: boolean }): void; setActiveSessions(ids: string[]): void } };

async function mountSettings(page: Page, book: unknown = BOOK): Promise<void> {
  await page.waitForFunction(() => (window as unknown as { lab?: { ready?: boolean } }).lab?.ready === true);
  await page.evaluate((text) => {
    localStorage.setItem('velto.v2.lan-address-book', text);
    (window as unknown as { lab: LabSettings }).lab.settings.mount();
  }, JSON.stringify(book));
}

/** The accessible name of the focused element, as a test reads it. */
const focusedName = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    return el && el !== document.body ? (el.getAttribute('aria-label') ?? el.textContent ?? '').trim() : null;
  });

describe.each<[Locale, 'tr' | 'en']>([
  ['tr-TR', 'tr'],
  ['en-US', 'en'],
])('settings panels in Chromium (%s)', (locale, lang) => {
  const t = (key: string, at: Locale = locale) => translate(at, key);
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

  it('the language picker by keys: ArrowUp opens on English, ArrowDown wraps to Turkish, Escape refocuses; a choice turns the texts', async () => {
    const errors: string[] = [];
    const page = await server.open(browser.context, '/lab.html', 'main');
    page.on('pageerror', (e) => errors.push(String(e)));
    await mountSettings(page);
    const current = (at: Locale) => `${t('identity.language', at)}: ${t(at === 'tr-TR' ? 'identity.languageTurkish' : 'identity.languageEnglish', at)}`;
    const trigger = page.getByRole('button', { name: current(locale) });
    await trigger.focus();
    await page.keyboard.press('ArrowUp');
    const menu = page.getByRole('menu', { name: t('identity.language') });
    await menu.waitFor();
    expect(await focusedName(page)).toContain('English');
    expect(await menu.getByRole('menuitemradio', { checked: true }).textContent()).toContain(
      locale === 'tr-TR' ? 'Türkçe' : 'English',
    );
    await page.keyboard.press('ArrowDown');
    expect(await focusedName(page)).toContain('Türkçe');
    await shot(page, 'settings-language', lang);
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached' });
    expect(await focusedName(page)).toBe(current(locale));

    // Choose the other language by keys, then Turkish again.
    const pick = async (target: Locale) => {
      await page.keyboard.press(target === 'tr-TR' ? 'ArrowDown' : 'ArrowUp');
      await page.getByRole('menu').waitFor();
      await page.keyboard.press('Enter');
      await page.getByRole('heading', { level: 2, name: t('identity.settings', target) }).waitFor();
      expect(await focusedName(page)).toBe(current(target));
    };
    if (locale === 'tr-TR') await pick('en-US');
    await pick('tr-TR');
    expect(await page.getByRole('heading', { name: 'Güncellemeler' }).count()).toBe(1);
    expect(await page.evaluate(() => document.documentElement.lang)).toBe('tr');
    expect(errors).toEqual([]);
    await page.close();
  });

  it('the address picker filters, ArrowDown + Enter picks, Escape closes; the update offer and the access name', async () => {
    server.table.script('check_release_update', { answer: OFFER });
    const page = await server.open(browser.context, '/lab.html', 'main');
    await mountSettings(page);
    expect(await page.getByRole('button', { name: new RegExp(`^${t('identity.language')}: `) }).count()).toBe(1);

    const search = page.getByRole('combobox', { name: t('identity.lanSavedSearch') });
    const list = page.getByRole('listbox', { name: t('identity.lanSavedAddresses') });
    await search.click();
    await list.waitFor();
    expect(await list.getByRole('option').count()).toBe(4);
    await page.keyboard.type('la');
    expect(await list.getByRole('option').allTextContents()).toEqual(['Lab bench 10.0.0.9:50000', 'Laptop 192.168.1.6:43897']);
    await page.keyboard.press('ArrowDown');
    expect(await list.getByRole('option', { selected: true }).textContent()).toContain('Laptop');
    await page.keyboard.press('Enter');
    await list.waitFor({ state: 'hidden' });
    expect(await search.inputValue()).toBe('');
    expect(await page.getByRole('textbox', { name: t('identity.lanRemoteAddress') }).inputValue()).toBe('192.168.1.6');
    expect(await page.getByRole('textbox', { name: t('identity.lanPort') }).inputValue()).toBe('43897');
    expect(await page.getByRole('textbox', { name: t('identity.lanAddressName') }).inputValue()).toBe('Laptop');
    // The focus stayed in the field; typing opens the list again, Escape closes it.
    await page.keyboard.type('x');
    await page.getByText(t('identity.lanSavedNoMatches')).waitFor();
    await page.keyboard.press('Escape');
    await list.waitFor({ state: 'hidden' });
    await page.keyboard.press('Backspace');

    // Saving from the connect section puts the address first.
    await page.getByRole('textbox', { name: t('identity.lanAddressName') }).fill('Dizüstü');
    await page.getByRole('button', { name: t('identity.lanSaveAddress') }).click();
    await page.getByText(t('identity.lanAddressSaved')).waitFor();
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('velto.v2.lan-address-book') ?? 'null'));
    expect(stored.map((e: { name: string }) => e.name)).toEqual(['Dizüstü', 'Muhasebe', 'Office', 'Lab bench']);

    // The update settings with an offer; a live session blocks the install.
    await page.getByRole('button', { name: t('identity.updateCheck') }).click();
    await page.getByText('0.1.165 → 0.1.170').waitFor();
    const install = page.getByRole('button', { name: t('identity.updateInstall') });
    expect(await install.isEnabled()).toBe(true);
    await page.evaluate(() => (window as unknown as { lab: LabSettings }).lab.settings.setActiveSessions(['2f1e6a6c-7f0b-4c35-9b8e-1d2a3b4c5d6e']));
    await page.getByText(t('identity.updateCloseConnections')).waitFor();
    expect(await install.isDisabled()).toBe(true);

    // The access name: open the section, type a name with spaces, save it trimmed.
    await page.getByText(t('identity.accessName'), { exact: false }).first().click();
    const field = page.getByRole('textbox', { name: t('identity.accessName'), exact: true });
    await field.fill('  Ayşe’nin bilgisayarı  ');
    await page.getByRole('button', { name: t('identity.accessNameSave') }).click();
    await page.getByText(t('identity.accessNameSaved')).waitFor();
    expect(await page.evaluate(() => localStorage.getItem('velto.accessName'))).toBe('Ayşe’nin bilgisayarı');

    // The picture: the offer blocked by a session, the access name saved, the list open.
    await search.click();
    await list.waitFor();
    await page.keyboard.press('ArrowDown');
    await shot(page, 'settings', lang);
    expect(server.callsOf('install_release_update')).toHaveLength(0);
    await page.close();
  });
});
