// The server connection in Chromium: the lab's indicator and settings panel against
// the stand-in on its fixed ports (only ever bound inside `scripts/test-env --with=net`)
// and the fake native probe: lights that follow the stand-in's faults, the catalog's
// texts filled in, the keyboard road to "Test server connection", the tooltip on focus,
// and the automatic guest connection with its live progress.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { startControlServer, type ControlServer } from '../standin/index.mjs';
import { launch, PageServer, shot, type Browser } from './harness';

const inPrivateNetwork = process.env.VELTO_TEST_NET === '1';
const PORTS = [47801, 47802, 47803, 47804];
const PRIMARY_HOST = '127.0.0.1:47801';
const SECONDARY_HOST = '127.0.0.1:47802';

type Lang = 'tr' | 'en';
const catalogs = Object.fromEntries(
  (['tr', 'en'] as const).map((lang) => [
    lang,
    JSON.parse(readFileSync(resolve(import.meta.dirname, `../../../../packages/i18n/locales/${lang}/common.json`), 'utf8')).identity,
  ]),
) as Record<Lang, Record<string, string>>;
const fill = (text: string | undefined, params: Record<string, string | number>) => (text ?? "").replace(/\{(\w+)\}/g, (_m, k: string) => String(params[k]));

describe.skipIf(!inPrivateNetwork)('the server connection in a page (scripts/test-env --with=net)', () => {
  const server = new PageServer({ dist: 'pages' });
  let standin: ControlServer;
  let browser: Browser;

  beforeAll(async () => {
    await server.start();
    standin = await startControlServer({ ports: PORTS, pageOrigins: [server.origin] });
    browser = await launch({ locale: 'tr-TR' });
  });
  afterAll(async () => {
    await browser?.close();
    await standin?.close();
    await server.stop();
  });
  afterEach(() => {
    standin.faults.clear();
  });

  const contexts: Partial<Record<Lang, BrowserContext>> = {};
  async function open(lang: Lang, query = ''): Promise<Page> {
    contexts[lang] ??= lang === 'tr' ? browser.context : await browser.newContext({ locale: 'en-US' });
    // Window "main": the only window the native probe answers.
    const page = await server.open(contexts[lang]!, `/lab.html?view=server-connection${query}`, 'main');
    await page.waitForFunction(() => (window as unknown as { lab?: { ready?: boolean } }).lab?.ready === true);
    return page;
  }

  const row = (page: Page, host: string) => page.getByRole('listitem').filter({ hasText: host });
  const healthCount = () => standin.log.requests((r) => r.path === '/health').length;

  it.each(['en', 'tr'] as const)('lights follow the stand-in (%s): online, an HTTP failure, a redirect the native probe calls "dns"', async (lang) => {
    const t = catalogs[lang];
    const page = await open(lang);
    const primary = row(page, PRIMARY_HOST);
    const secondary = row(page, SECONDARY_HOST);
    await expect.poll(() => primary.textContent()).toBe(`${PRIMARY_HOST}${t.serverOnline}`);
    await expect.poll(() => secondary.textContent()).toBe(`${SECONDARY_HOST}${t.serverOnline}`);
    expect(await page.locator('.velto-server-light.online').count()).toBe(3);

    standin.faults.set({ path: '/health', server: 'secondary', status: 503, body: {} });
    standin.faults.set({ path: '/health', server: 'primary', redirect: 'http://127.0.0.1:47803/health' });
    server.table.script('probe_server_network', { answer: { status: 'dns', httpStatus: null } });
    const before = healthCount();
    await page.getByRole('button', { name: t.testServer }).click();
    await expect.poll(() => secondary.textContent()).toBe(`${SECONDARY_HOST}${t.serverOffline}${t.networkHttp}`);
    await expect.poll(() => primary.textContent()).toBe(`${PRIMARY_HOST}${t.serverOffline}${t.networkDns}`);
    expect(healthCount() - before).toBe(2);
    // Only the redirected server was a case for the native probe.
    expect(server.callsOf('probe_server_network').map((c) => c.args)).toContainEqual({ serverIndex: 0 });
    expect(server.callsOf('probe_server_network').map((c) => c.args)).not.toContainEqual({ serverIndex: 1 });
    expect(await page.locator('.velto-server-light.offline').count()).toBe(3);
    const indicator = page.getByRole('button', { name: `${t.server}: ${t.serverOffline}. ${t.serverOpenSettings}` });
    await expect.poll(() => indicator.count()).toBe(1);

    // Focus shows the tooltip with one line per server; then the panel for the screenshot.
    await indicator.focus();
    const tip = page.getByRole('tooltip');
    expect(await tip.locator('span').allTextContents()).toEqual([`${PRIMARY_HOST}: ${t.serverOffline}`, `${SECONDARY_HOST}: ${t.serverOffline}`]);
    await shot(page, 'server-panel', lang);
    await page.close();
  });

  it('Tab reaches "Test server connection" and Enter runs one round of checks', async () => {
    const t = catalogs.en;
    const page = await open('en');
    const test = page.getByRole('button', { name: t.testServer });
    await expect.poll(() => test.count()).toBe(1);
    let reached = false;
    for (let i = 0; i < 12 && !reached; i++) {
      await page.keyboard.press('Tab');
      reached = await test.evaluate((el) => el === document.activeElement);
    }
    expect(reached).toBe(true);
    const before = healthCount();
    await page.keyboard.press('Enter');
    await expect.poll(() => healthCount() - before).toBe(2);
    // The button keeps the focus through the check and reads its name again afterwards.
    await expect.poll(() => test.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.close();
  });

  it('the automatic connection shows its attempts and waits with the catalog texts, then connects as a guest', async () => {
    const t = catalogs.en;
    const down = standin.faults.set({ path: '/health', server: 'primary', status: 503, body: {} });
    const page = await open('en', '&auto=1');
    const status = page.getByRole('status');
    const waitingText = (seconds: number) => fill(t.serverWaiting, { server: PRIMARY_HOST, round: 1, attempt: 1, seconds });
    const waiting = new RegExp(`^${fill(t.serverWaiting, { server: PRIMARY_HOST, round: 1, attempt: 1, seconds: 'SECONDS' }).replace(/[.*+?^${}()|[\]\\]/g, '\\$&').replace('SECONDS', '(\\d+)')}$`);
    await expect.poll(() => status.textContent(), { timeout: 20000 }).toMatch(waiting);
    const first = Number(waiting.exec((await status.textContent())!)![1]);
    expect(first).toBeLessThanOrEqual(15);
    // The countdown moves every second.
    await expect.poll(() => status.textContent(), { timeout: 5000 }).toBe(waitingText(first - 1));
    await shot(page, 'server-panel-waiting', 'en');
    standin.faults.clear(down);
    // The second attempt, 15 s after the first, finds the primary healthy and signs in.
    await expect.poll(() => row(page, PRIMARY_HOST).textContent(), { timeout: 25000 }).toBe(`${PRIMARY_HOST}${t.serverOnline} · ${t.serverConnected}`);
    expect(await status.textContent()).toBe('');
    const guests = standin.log.requests((r) => r.path === '/v2/guests' && r.status === 200);
    expect(guests.map((g) => g.server)).toEqual(['primary']);
    await page.close();
  }, 60000);
});
