// The device-verification dialog of window "main" in Chromium, against the fake peer
// service: what the code field keeps, what approval sends, entries that never open it,
// a changed key, and two sessions waiting at once, in both languages.
import { translate, type Locale } from '@velto/i18n';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { launch, PageServer, shot, waitFor, type Browser } from './harness';

const entry = (handle: string, patch: Record<string, unknown> = {}) => ({
  handle,
  sessionId: `0b0c4e1e-0d2c-4c55-9d1a-00000000000${handle.slice(-1)}`,
  peerName: `Masaüstü ${handle.slice(-1).toUpperCase()}`,
  machine: false,
  code: 'K7PQ2XMN4RTV8WHZ',
  comparisonCode: 'K7PQ2XMN4RTV8WHZ',
  ready: false,
  error: null,
  ...patch,
});

describe('the peer verification dialog', () => {
  const server = new PageServer();
  const peer = server.table.peer;
  let browser: Browser;
  let english: BrowserContext;

  beforeAll(async () => {
    await server.start();
    browser = await launch({ locale: 'tr-TR' });
    english = await browser.newContext({ locale: 'en-US' });
  });
  afterEach(async () => {
    peer.extraPending = [];
    peer.calls.length = 0;
    await server.windows.get('main')?.page?.close();
  });
  afterAll(async () => {
    await browser?.close();
    await server.stop();
  });

  async function mainPage(context: BrowserContext): Promise<Page> {
    const page = await server.open(context, '/index.html', 'main');
    await page.locator('.velto-window[data-view="main"] h1').first().waitFor();
    return page;
  }

  /** Resolves once the page made `n` more polls. */
  async function polls(n: number): Promise<void> {
    const seen = server.callsOf('peer_pending').length;
    await waitFor(() => server.callsOf('peer_pending').length >= seen + n);
  }

  for (const [locale, context] of [
    ['tr-TR', () => browser.context],
    ['en-US', () => english],
  ] as const) {
    const t = (key: string) => translate(locale as Locale, key);

    it(`filters the code, sends it upper-cased without spaces, and says when it failed (${locale})`, async () => {
      peer.extraPending = [entry('h-a')];
      const page = await mainPage(context());
      const dialog = page.getByRole('dialog', { name: t('identity.peerVerifyTitle') });
      await dialog.waitFor();
      expect(await dialog.getByText('Masaüstü A').count()).toBe(1);
      expect(await dialog.getByText('K7PQ 2XMN 4RTV 8WHZ').count()).toBe(1);
      const field = dialog.getByRole('textbox', { name: t('identity.peerEnterCode') });
      expect(await field.evaluate((e) => e === document.activeElement)).toBe(true);
      const confirm = dialog.getByRole('button', { name: t('identity.peerVerifyConfirm') });
      await field.pressSequentially('01OI');
      expect(await field.inputValue()).toBe('OI');
      await field.fill('');
      await field.pressSequentially('abcd efgh 2345 6789');
      expect(await field.inputValue()).toBe('ABCD EFGH 2345 6789');
      expect(await confirm.isEnabled()).toBe(true);
      await shot(page, 'peer-verify');
      await confirm.click();
      await waitFor(() => peer.callsOf('peer_approve').length === 1);
      expect(peer.callsOf('peer_approve')[0]!.args).toEqual({ handle: 'h-a', code: 'ABCDEFGH23456789' });
      // No channel of this page holds the handle: the approval failed.
      await dialog.getByRole('alert').filter({ hasText: t('identity.peerVerifyFailed') }).waitFor();
      peer.calls.length = 0;
      peer.extraPending = [];
      await dialog.waitFor({ state: 'detached' });
      await page.close();
    });

    it(`never opens for a ready entry; a changed key offers reject only (${locale})`, async () => {
      peer.extraPending = [entry('h-r', { ready: true }), entry('h-n', { code: null })];
      const page = await mainPage(context());
      await polls(3);
      expect(await page.getByRole('dialog').count()).toBe(0);

      peer.extraPending = [entry('h-k', { code: null, comparisonCode: null, error: 'peer_key_changed' })];
      const dialog = page.getByRole('dialog', { name: t('identity.peerVerifyTitle') });
      await dialog.waitFor();
      await dialog.getByText(t('identity.peerKeyChanged')).waitFor();
      expect(await dialog.getByRole('button').allTextContents()).toEqual([t('identity.peerVerifyReject')]);
      expect(await dialog.getByRole('textbox').count()).toBe(0);
      await shot(page, 'peer-key-changed');
      await dialog.getByRole('button', { name: t('identity.peerVerifyReject') }).click();
      // Without a channel for it, rejecting closes the native handle.
      await waitFor(() => peer.callsOf('peer_close').some((c) => (c.args as { handle: string }).handle === 'h-k'));
      peer.extraPending = [];
      peer.calls.length = 0;
      await page.close();
    });

    it(`handles two waiting sessions one after the other, in the listed order (${locale})`, async () => {
      peer.extraPending = [entry('h-1'), entry('h-2', { code: 'ZZZZ3333YYYY4444' })];
      const page = await mainPage(context());
      const dialog = page.getByRole('dialog', { name: t('identity.peerVerifyTitle') });
      await dialog.getByText('Masaüstü 1').waitFor();
      await dialog.getByRole('textbox').pressSequentially('ABCD');
      peer.extraPending = [entry('h-1', { ready: true, code: null }), entry('h-2', { code: 'ZZZZ3333YYYY4444' })];
      await dialog.getByText('Masaüstü 2').waitFor();
      expect(await dialog.getByText('ZZZZ 3333 YYYY 4444').count()).toBe(1);
      // A different handle starts with an empty field.
      expect(await dialog.getByRole('textbox').inputValue()).toBe('');
      peer.extraPending = [];
      await dialog.waitFor({ state: 'detached' });
      await page.close();
    });
  }
});
