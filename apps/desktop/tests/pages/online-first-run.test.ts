// Window "main" on a first start with no control server answering: the online
// application's quick card and Linux notice, the server light, the settings opened
// from it at the server section, and the keyboard road to the LAN application.
// Nothing listens on the built-in servers' ports here, so every attempt fails.
import { execFileSync } from 'node:child_process';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { translate, type Locale } from '@velto/i18n';
import { launch, PageServer, shot, type Browser } from './harness';

// The private namespace holds only loopback, and a browser there calls itself offline.
// A veth pair with a private address gives it a link, as a machine on a network has; the
// servers stay unreachable all the same, nothing listening on their ports.
beforeAll(() => {
  if (process.env.VELTO_TEST_NET !== '1') return;
  const ip = (...args: string[]) => execFileSync('ip', args, { stdio: 'pipe' });
  try {
    ip('link', 'add', 'vfr0', 'type', 'veth', 'peer', 'name', 'vfr1');
  } catch {
    return; // made by an earlier file in this namespace
  }
  ip('addr', 'add', '10.254.0.1/30', 'dev', 'vfr0');
  ip('link', 'set', 'vfr0', 'up');
  ip('link', 'set', 'vfr1', 'up');
});

describe.each<[Locale, 'tr' | 'en']>([
  ['tr-TR', 'tr'],
  ['en-US', 'en'],
])('the online application on a first start (%s)', (locale, lang) => {
  const t = (key: string) => translate(locale, key);
  /** The attempts (server, round, attempt) that the progress texts name. */
  const attempts = (texts: string[]) => {
    const found = new Set<string>();
    for (const key of ['identity.serverTrying', 'identity.serverWaiting']) {
      const template = t(key);
      const names = [...template.matchAll(/\{(\w+)\}/g)].map((m) => m[1]!);
      const pattern = new RegExp(`^${template.replace(/[.*+?^$()|[\]\\]/g, '\\$&').replace(/\{\w+\}/g, '(.+?)')}$`);
      for (const text of texts) {
        const match = pattern.exec(text);
        if (!match) continue;
        const value = (name: string) => match[names.indexOf(name) + 1];
        found.add(`${value('server')} ${value('round')} ${value('attempt')}`);
      }
    }
    return found;
  };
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
    // The LAN application, mounted but hidden, carries its own notice.
    expect(await page.getByText(t('identity.linuxPilotNotice')).filter({ visible: true }).count()).toBe(1);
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

  it('the fake clock run through 255 s: 18 attempts, "Unreachable", the attempts finished with the internet line; offline, and a retry starts again', async () => {
    // The native probe finds the web site reachable and the servers refusing.
    server.answer = (command, args) => {
      if (command !== 'probe_server_network') return undefined;
      const index = (args as { serverIndex?: number }).serverIndex;
      return { status: 200, body: JSON.stringify({ status: index === 2 ? 'reachable' : 'dns', httpStatus: index === 2 ? 200 : 0 }) };
    };
    const context = await browser.newContext();
    await context.clock.install();
    const page = await server.open(context, '/index.html', 'main');
    const errors: string[] = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.getByRole('heading', { name: t('identity.quickTitle') }).waitFor();
    const lightNamed = (key: string) =>
      page.getByRole('button', { name: `${t('identity.server')}: ${t(key)}. ${t('identity.serverOpenSettings')}` });
    await lightNamed('identity.serverChecking').click();
    await page.getByRole('heading', { name: t('identity.settings'), level: 2 }).waitFor();
    // Every text the progress line shows, as it changes.
    await page.evaluate(() => {
      const seen: string[] = [];
      (window as unknown as { seenProgress: string[] }).seenProgress = seen;
      const note = () => {
        const text = document.querySelector('.velto-server-progress')?.textContent ?? '';
        if (seen[seen.length - 1] !== text) seen.push(text);
      };
      note();
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    const retry = page.getByRole('button', { name: t('identity.serverRetry') });
    const runUntilFinished = async () => {
      // One second at a time, so that each refused fetch settles between the steps.
      for (let s = 0; s < 400 && (await retry.count()) === 0; s += 1) await page.clock.runFor(1000);
    };
    await runUntilFinished();
    // The online application stayed in front all along (a LAN error would have shown the
    // LAN application and hidden the retry button).
    expect(await page.locator('.velto-connection-mode').getAttribute('data-mode')).toBe('online');
    const seen = await page.evaluate(() => (window as unknown as { seenProgress: string[] }).seenProgress);
    // An attempt shows as "trying", then "waiting" with the same server, round and attempt.
    expect(attempts(seen).size).toBe(18);
    expect(await lightNamed('identity.serverOffline').count()).toBe(1);
    const status = page.getByRole('status');
    await expect.poll(() => status.textContent()).toContain(t('identity.networkInternetAvailable'));
    expect(await status.textContent()).toContain(t('identity.serverAttemptsFinished'));
    const rows = page.getByRole('list', { name: t('identity.server') }).getByRole('listitem');
    for (const row of await rows.all()) {
      expect(await row.textContent()).toContain(t('identity.serverOffline'));
      expect(await row.textContent()).toContain(t('identity.networkDns'));
    }
    // The host names in the light's tooltip.
    await lightNamed('identity.serverOffline').hover();
    expect((await page.getByRole('tooltip').textContent())?.length ?? 0).toBeGreaterThan(0);
    await shot(page, 'first-run-finished', lang);

    // Offline, as the system reports it: the retry starts the run again. (The context's
    // own offline switch would also cut the page from the fake native side, which in the
    // shell is no network at all: the LAN application's status reads would fail and
    // bring it to the front.)
    await page.evaluate(() => {
      Object.defineProperty(navigator, 'onLine', { configurable: true, get: () => false });
      window.dispatchEvent(new Event('offline'));
    });
    await retry.click();
    await expect.poll(async () => attempts([(await status.textContent()) ?? '']).size).toBe(1);
    expect(await retry.count()).toBe(0);
    // The second run ends with the offline line in place of the internet line.
    await runUntilFinished();
    expect(await retry.count()).toBe(1);
    expect(await status.textContent()).toContain(t('identity.networkOffline'));
    expect(await status.textContent()).not.toContain(t('identity.networkInternetAvailable'));
    expect(errors).toEqual([]);
    server.answer = null;
    await page.close();
    await context.close();
  }, 180_000);

  it('Tab, Tab, Tab, ArrowRight from a fresh page opens the LAN application', async () => {
    const page = await server.open(browser.context, '/index.html', 'main');
    await page.getByRole('heading', { name: t('identity.quickTitle') }).waitFor();
    for (let i = 0; i < 3; i += 1) await page.keyboard.press('Tab');
    await page.keyboard.press('ArrowRight');
    await page.locator('.velto-connection-mode[data-mode="lan"]').waitFor();
    await page.close();
  });
});
