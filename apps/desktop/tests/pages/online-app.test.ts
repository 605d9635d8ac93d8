// Window "main" of the online application in Chromium against the stand-in control server
// on its fixed ports (scripts/test-env --with=net): a saved account opens straight on the
// owner view without the entry screens ever showing, the guest and owner sign-ins leave no
// secret in the page's storage, and a helper process shows the host form.
import { translate, type Locale } from '@velto/i18n';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { BrowserContext, Page, Response } from 'playwright-core';
import { startControlServer, type ControlServer } from '../standin/index.mjs';
import { launch, PageServer, shot, type Browser } from './harness';

const inPrivateNetwork = process.env.VELTO_TEST_NET === '1';
const PORTS = [47801, 47802, 47803, 47804];

/** Every string the control server hands out under a secret's name, from now on. */
function collectSecrets(context: BrowserContext, into: Set<string>): () => Promise<void> {
  const walk = (value: unknown, key = '') => {
    if (typeof value === 'string') {
      if (/token|password|secret/i.test(key) && value.length >= 8) into.add(value);
    } else if (Array.isArray(value)) value.forEach((v) => walk(v, key));
    else if (value && typeof value === 'object') for (const [k, v] of Object.entries(value)) walk(v, k);
  };
  const reading: Promise<void>[] = [];
  const onResponse = (response: Response) => {
    if (!/^http:\/\/127\.0\.0\.1:4780[1-4]\//.test(response.url())) return;
    reading.push(
      response
        .json()
        .then((body) => walk(body))
        .catch(() => undefined),
    );
  };
  context.on('response', onResponse);
  return async () => {
    context.off('response', onResponse);
    await Promise.all(reading);
  };
}

/** Every bearer and refresh token the control server has handed out, read from its own
 *  records: Chromium can drop a response's body before the test reads it ("No data found
 *  for resource"), so the responses alone miss some. */
function issuedTokens(standin: ControlServer): string[] {
  const { model } = standin;
  return [
    ...model.tokens.keys(),
    ...[...model.logins.values()].map((login) => login.token),
    ...model.accountRefresh.keys(),
    ...model.refreshRetries.keys(),
    ...model.hostRefresh.keys(),
  ];
}

/** localStorage, sessionStorage and every IndexedDB record of the page, as one text. */
function storedText(page: Page): Promise<string> {
  return page.evaluate(async () => {
    const parts: unknown[] = [{ ...localStorage }, { ...sessionStorage }];
    for (const info of await indexedDB.databases()) {
      if (!info.name) continue;
      const db = await new Promise<IDBDatabase>((done, fail) => {
        const open = indexedDB.open(info.name!);
        open.onsuccess = () => done(open.result);
        open.onerror = () => fail(open.error);
      });
      for (const store of Array.from(db.objectStoreNames)) {
        const records = await new Promise<unknown[]>((done, fail) => {
          const all = db.transaction(store, 'readonly').objectStore(store).getAll();
          all.onsuccess = () => done(all.result);
          all.onerror = () => fail(all.error);
        });
        parts.push({ [`${info.name}/${store}`]: records });
      }
      db.close();
    }
    return JSON.stringify(parts);
  });
}

describe.skipIf(!inPrivateNetwork)('the online application in Chromium', () => {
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
    // Whether an entry screen (tabs, quick card, e-mail form) was ever in the document.
    for (const context of [browser.context, english]) {
      await context.addInitScript(() => {
        const w = window as unknown as { entrySeen: boolean };
        w.entrySeen = false;
        const entry = '[role="tab"], .velto-email-form, .velto-quick';
        // Each added node is looked at, so that one added and removed again is seen too.
        new MutationObserver((records) => {
          for (const record of records)
            for (const node of Array.from(record.addedNodes))
              if (node instanceof Element && (node.matches(entry) || node.querySelector(entry))) w.entrySeen = true;
        }).observe(document, { subtree: true, childList: true });
      });
    }
  });
  afterEach(async () => {
    await server.windows.get('main')?.page?.close();
    server.table.accountRecord = null;
    server.table.hostOnly = false;
    standin.faults.clear();
  });
  afterAll(async () => {
    await browser?.close();
    await standin?.close();
    await server.stop();
  });

  for (const [locale, lang, context] of [
    ['tr-TR', 'tr', () => browser.context],
    ['en-US', 'en', () => english],
  ] as const) {
    const t = (key: string) => translate(locale as Locale, key);

    it(`${locale}: a saved account: the loading card, then the owner view, no entry screen in between; no secret stored`, async () => {
      const account = standin.model.addAccount({ email: `owner${++accounts}-${lang}@example.test` });
      const auth = standin.model.loginOwner(account.id) as { refreshToken: string };
      server.table.accountRecord = { server: standin.origins.primary, refresh_token: auth.refreshToken, next_refresh_token: null };
      const secrets = new Set<string>([auth.refreshToken]);
      const hold = standin.faults.set({ path: '/v2/accounts/refresh', hold: true });
      const collected = collectSecrets(context(), secrets);
      const page = await server.open(context(), '/index.html', 'main');
      await page.getByText(t('identity.loading')).waitFor();
      await shot(page, 'online-loading', lang);
      await expect.poll(() => standin.faults.heldCount(hold)).toBe(1);
      standin.faults.clear();
      await page.locator('.velto-signed-in[data-kind="owner"]').waitFor();
      await page.getByRole('button', { name: t('identity.accountManagement') }).waitFor();
      expect(await page.evaluate(() => (window as unknown as { entrySeen: boolean }).entrySeen)).toBe(false);
      // The restore's answer carried a new token and refresh token: none of them is kept.
      await collected();
      for (const token of issuedTokens(standin)) secrets.add(token);
      expect(secrets.size).toBeGreaterThanOrEqual(3);
      const stored = await storedText(page);
      for (const secret of secrets) expect(stored).not.toContain(secret);
    });

    it(`${locale}: the automatic guest sign-in: the signed-in view; no token or password stored`, async () => {
      const secrets = new Set<string>();
      const collected = collectSecrets(context(), secrets);
      const page = await server.open(context(), '/index.html', 'main');
      await page.locator('.velto-signed-in[data-kind="guest"]').waitFor();
      await page.getByRole('button', { name: t('identity.memberTab') }).waitFor();
      await shot(page, 'online-signed-in', lang);
      // The watch works: here the quick card stood while the attempt ran.
      expect(await page.evaluate(() => (window as unknown as { entrySeen: boolean }).entrySeen)).toBe(true);
      await collected();
      for (const token of issuedTokens(standin)) secrets.add(token);
      expect(secrets.size).toBeGreaterThanOrEqual(1);
      const stored = await storedText(page);
      for (const secret of secrets) expect(stored).not.toContain(secret);
    });

    it(`${locale}: a helper process shows the host form without tabs`, async () => {
      server.table.hostOnly = true;
      const page = await server.open(context(), '/index.html', 'main');
      await page.locator('.velto-email-form').waitFor();
      expect(await page.getByRole('tab').count()).toBe(0);
      await shot(page, 'online-host-form', lang);
    });
  }
});
