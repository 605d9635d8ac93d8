import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launch, openPage, PageServer, waitFor, type Browser } from './harness';

describe('main page in Chromium', () => {
  const server = new PageServer();
  let browser: Browser;

  beforeAll(async () => {
    await server.start();
    browser = await launch();
  });
  afterAll(async () => {
    await browser?.close();
    await server.stop();
  });

  it('mounts the main frame with the product name and no page error', async () => {
    const errors: string[] = [];
    browser.context.once('page', (page) => page.on('pageerror', (error) => errors.push(String(error))));
    const page = await openPage(browser, server, '/index.html');
    // The shown application's product heading; the hidden one is out of the tree.
    await page.locator('.velto-window[data-view="main"]').getByRole('heading', { level: 1 }).waitFor();
    // The page title is the Turkish full name whatever the window's language.
    expect(await page.title()).toBe('Velto Uzaktan Destek');
    expect((await page.getByRole('heading', { level: 1 }).textContent())?.length).toBeGreaterThan(0);
    expect(errors).toEqual([]);
    await page.close();
  });

  it('routes every window URL to its view', async () => {
    const cases: [string, string][] = [
      ['/?remote=5b0c4e1e-0d2c-4c55-9d1a-111111111111', 'remote'],
      ['/?transfer=abc&remote=abc', 'transfer'],
      ['/?controls=shared', 'controls'],
      ['/?service-chat=1&locale=tr-TR', 'service-chat'],
      ['/?unrelated=1', 'main'],
    ];
    const page = await openPage(browser, server, '/index.html');
    for (const [url, view] of cases) {
      await page.goto(server.origin + url);
      await page.locator(`.velto-window[data-view="${view}"]`).waitFor({ state: 'attached' });
    }
    await page.close();
  });

  it('choosing dark in one window turns the other open windows dark without a reload', async () => {
    const first = await openPage(browser, server, '/index.html', 'main');
    const second = await openPage(browser, server, '/?controls=shared', 'controls-shared');
    await second.locator('.velto-window').waitFor({ state: 'attached' });
    const theme = (page: typeof first) => page.evaluate(() => document.documentElement.getAttribute('data-theme'));
    expect(await theme(second)).toBe('light');
    await first.getByRole('combobox', { name: 'Theme' }).or(first.getByRole('combobox', { name: 'Tema' })).selectOption('dark');
    await second.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'dark');
    expect(await theme(first)).toBe('dark');
    expect(await second.evaluate(() => localStorage.getItem('velto.theme'))).toBe('dark');
    // The window asks the shell for its own theme.
    await waitFor(() =>
      server.calls.some(
        (c) => c.command === 'plugin:window|set_theme' && JSON.stringify(c.args) === JSON.stringify({ theme: 'dark', label: 'main' }),
      ),
    );
    await first.getByRole('combobox').selectOption('system');
    await second.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'light');
    await first.close();
    await second.close();
  });
});
