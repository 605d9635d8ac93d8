// The file-manager send dialog of window "main" in Chromium, with the page harness playing
// the native side: the "shell-file-request" event opens it focused, real Tab and
// Shift+Tab stay inside it, Escape dismisses the request, Send hands it to the chosen
// connection, and a refused selection shows its explanation once.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { translate, type Locale } from '@velto/i18n';
import { launch, PageServer, shot, waitFor, type Browser } from './harness';

const R1 = 'c1c1c1c1-1111-4111-8111-111111111111';
const SESSION = 'a0000000-1111-4111-8111-111111111111';
type Lab = { setOwner(id: string, config: unknown): void; sends: { target: string; requestId: string }[] };

describe('shell send dialog', () => {
  const server = new PageServer({ dist: 'pages' });
  let browser: Browser;
  let requests: Record<string, unknown>[] = [];
  let selectionError: string | null = null;

  beforeAll(async () => {
    await server.start();
    browser = await launch({ locale: 'en-US' });
    server.table
      .define('poll_copy_path_files', () => null)
      .define('list_file_send_targets', () => [SESSION])
      .define('list_shell_file_requests', () => requests)
      .define('take_shell_selection_error', () => {
        const kind = selectionError;
        selectionError = null;
        return kind;
      })
      .define('list_service_shell_targets', () => [])
      .define('dismiss_shell_file_request', ({ args }) => {
        const id = args.text('requestId');
        requests = requests.filter((r) => r.requestId !== id);
        return null;
      });
  });
  afterAll(async () => {
    await browser?.close();
    await server.stop();
  });

  async function open(lang: 'en' | 'tr'): Promise<Page> {
    if (server.windows.has('main')) await server.destroyWindow('main');
    const page = await server.open(browser.context, `/lab.html?view=workspace&lang=${lang}`, 'main');
    await page.waitForFunction(() => (window as unknown as { lab?: { ready?: boolean } }).lab?.ready === true);
    await page.evaluate(
      `window.lab.workspace.setOwner('online', { peers: ['Helper desk'], accept: true, targets: [{ id: '${SESSION}', name: 'Helper desk', detail: 'Internet · 123 456 789' }] })`,
    );
    return page;
  }

  it.each(['en', 'tr'] as const)('opens focused on the event, keeps Tab inside, dismisses on Escape and sends to the chosen connection (%s)', async (lang) => {
    const locale: Locale = lang === 'tr' ? 'tr-TR' : 'en-US';
    const t = (key: string) => translate(locale, key);
    const page = await open(lang);
    await page.getByRole('heading', { name: t('identity.activeConnections') }).waitFor();
    requests = [{ requestId: R1, fileNames: ['report.pdf', 'photo.jpg'], fileSizes: [1_572_864, 40_960], totalBytes: 1_613_824, count: 2 }];
    await server.deliver('main', 'shell-file-request');
    const dialog = page.getByRole('dialog', { name: t('identity.shellSendTitle') });
    await dialog.waitFor();
    expect(await dialog.evaluate((el) => el === document.activeElement)).toBe(true);
    expect(await dialog.locator('bdi', { hasText: 'report.pdf' }).count()).toBe(1);

    // Send is disabled until a connection is chosen: radio, Continue, back to the radio.
    const radio = dialog.getByRole('radio', { name: /Helper desk/ });
    const cont = dialog.getByRole('button', { name: t('identity.shellSendContinue') });
    await page.keyboard.press('Tab');
    expect(await radio.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.press('Tab');
    expect(await cont.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.press('Tab');
    expect(await radio.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.press('Shift+Tab');
    expect(await cont.evaluate((el) => el === document.activeElement)).toBe(true);

    // Chosen: Send joins the stops; Shift+Tab from the radio goes round to it.
    await radio.check();
    const send = dialog.getByRole('button', { name: t('identity.sendFile'), exact: true });
    expect(await send.isEnabled()).toBe(true);
    await radio.focus();
    await page.keyboard.press('Shift+Tab');
    expect(await send.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.press('Tab');
    expect(await radio.evaluate((el) => el === document.activeElement)).toBe(true);
    await shot(page, 'shell-send', lang);

    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'hidden' });
    expect(server.callsOf('dismiss_shell_file_request').at(-1)?.args).toEqual({ requestId: R1 });

    // A second request goes to the chosen connection; it leaves the list once handed over.
    requests = [{ requestId: R1.replace('c1', 'c2'), fileNames: ['notes.txt'], fileSizes: [12], totalBytes: 12, count: 1 }];
    await server.deliver('main', 'shell-file-request');
    await dialog.waitFor();
    expect(await dialog.getByRole('radio', { name: /Helper desk/ }).isChecked()).toBe(false);
    await dialog.getByRole('radio', { name: /Helper desk/ }).check();
    await dialog.getByRole('button', { name: t('identity.sendFile'), exact: true }).click();
    await dialog.waitFor({ state: 'hidden' });
    expect((await page.evaluate('window.lab.workspace.sends')) as Lab['sends']).toContainEqual({ target: SESSION, requestId: R1.replace('c1', 'c2') });
    requests = [];
  });

  it.each(['en', 'tr'] as const)('explains a refused selection once (%s)', async (lang) => {
    const locale: Locale = lang === 'tr' ? 'tr-TR' : 'en-US';
    const t = (key: string) => translate(locale, key);
    const page = await open(lang);
    selectionError = 'unsupported';
    await server.deliver('main', 'shell-file-request');
    const alert = page.getByRole('alertdialog', { name: t('identity.shellSendTitle') });
    await alert.waitFor();
    expect(await alert.getByText(t('identity.shellSelectionUnsupported')).count()).toBe(1);
    await shot(page, 'shell-send-error', lang);
    await alert.getByRole('button', { name: t('identity.shellSendContinue') }).click();
    await alert.waitFor({ state: 'hidden' });
    // Later polls leave it gone.
    const polls = server.callsOf('take_shell_selection_error').length;
    await server.deliver('main', 'shell-file-request');
    await waitFor(() => server.callsOf('take_shell_selection_error').length > polls);
    expect(await alert.count()).toBe(0);
  });
});
