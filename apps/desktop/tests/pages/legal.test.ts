import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launch, openPage, PageServer, type Browser } from './harness';

describe('legal screen in Chromium', () => {
  const server = new PageServer();
  let browser: Browser;
  let accepted = false;

  beforeAll(async () => {
    // A native side whose catalog is in force: nothing but the legal commands answer
    // until the acceptance is stored.
    server.answer = (command, args) => {
      const ok = (value: unknown) => ({ status: 200, body: JSON.stringify(value) });
      switch (command) {
        case 'legal_status':
          return ok({ accepted, canAccept: true, platform: 'linux', preview: false, required: true });
        case 'legal_documents_presented':
          return ok(null);
        case 'accept_legal_documents':
          if ((args as { checked?: unknown })?.checked !== true) return { status: 400, body: '"legal_acceptance_required"' };
          accepted = true;
          return ok(null);
        default:
          return accepted || command.startsWith('plugin:') ? ok(null) : { status: 400, body: '"legal_acceptance_required"' };
      }
    };
    await server.start();
    browser = await launch();
  });
  afterAll(async () => {
    await browser?.close();
    await server.stop();
  });

  it('shows the documents, records them as presented, takes the acceptance and opens the application', async () => {
    const page = await openPage(browser, server, '/index.html', 'main');
    const errors: string[] = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.locator('.velto-legal').waitFor();
    await page.locator('.velto-legal select').selectOption('en-US');
    await page.getByRole('heading', { name: 'Before you continue' }).waitFor();
    expect(await page.locator('.velto-window').count()).toBe(0);

    const nav = page.getByRole('navigation', { name: 'Legal documents' });
    expect(await nav.getByRole('button').count()).toBe(4);
    const firstTitle = await nav.getByRole('button').nth(0).textContent();
    expect(await page.getByRole('document', { name: firstTitle ?? '' }).locator('h1').count()).toBe(1);
    await nav.getByRole('button').nth(2).click();
    const thirdTitle = await nav.getByRole('button').nth(2).textContent();
    await page.getByRole('document', { name: thirdTitle ?? '' }).waitFor();
    expect(await nav.getByRole('button').nth(2).getAttribute('aria-current')).toBe('page');
    expect(await page.getByText(/SHA-256: [0-9a-f]{64}/).count()).toBe(1);

    const accept = page.getByRole('button', { name: 'Accept and continue' });
    expect(await accept.isDisabled()).toBe(true);
    await page.getByRole('checkbox').check();
    await accept.click();
    await page.locator('.velto-window[data-view="main"] .velto-main').getByRole('heading', { level: 1 }).waitFor();
    expect(await page.locator('.velto-legal').count()).toBe(0);

    const legalCalls = server.calls.filter((c) => c.command.includes('legal'));
    expect(legalCalls.map((c) => c.command)).toEqual(['legal_status', 'legal_documents_presented', 'accept_legal_documents']);
    expect(legalCalls[2]!.args).toEqual({ checked: true });
    expect(errors).toEqual([]);
    await page.close();
  });
});
