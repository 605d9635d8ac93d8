// Window "main" left alone on a first start with no control server answering: the
// server light pulses while a health probe is on its way and stands still, yellow,
// while the automatic connection waits for its next attempt, so that an idle window
// has no endless animation making the web process redraw.
// The page's health requests are held by the browser and failed on the test's word;
// nothing leaves the machine.
import { execFileSync } from 'node:child_process';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page, Route } from 'playwright-core';
import { translate } from '@velto/i18n';
import { launch, PageServer, type Browser } from './harness';

// In the private namespace the browser calls itself offline without a link (see
// online-first-run.test.ts); a veth pair with a private address gives it one.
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

/** Every running animation of the page that never ends, by name and the element it moves. */
function endless(page: Page): Promise<string[]> {
  return page.evaluate(() =>
    document
      .getAnimations()
      .filter((a) => a.playState === 'running' && a.effect?.getComputedTiming().iterations === Infinity)
      .map((a) => {
        const target = (a.effect as KeyframeEffect | null)?.target as Element | null;
        return `${(a as CSSAnimation).animationName} on ${target?.closest('button')?.getAttribute('aria-label') ?? target?.className}`;
      }),
  );
}

describe('the idle main window', () => {
  const t = (key: string) => translate('en-US', key);
  const server = new PageServer();
  let browser: Browser;

  beforeAll(async () => {
    await server.start();
    browser = await launch({ locale: 'en-US' });
  });
  afterAll(async () => {
    await browser?.close();
    await server.stop();
  });

  it('pulses the server light only while a probe is on its way, and is still while the next attempt waits', async () => {
    const held: Route[] = [];
    let failAll = false;
    await browser.context.route(/\/health$/, (route) => {
      if (failAll) void route.abort('connectionrefused');
      else held.push(route);
    });
    const page = await server.open(browser.context, '/index.html', 'main');
    await page.getByRole('heading', { name: t('identity.quickTitle') }).waitFor();

    // A probe is held on its way: the light says so in motion.
    await expect.poll(() => held.length, { timeout: 20000 }).toBeGreaterThan(0);
    const label = `${t('identity.server')}: ${t('identity.serverChecking')}. ${t('identity.serverOpenSettings')}`;
    await expect.poll(() => endless(page), { timeout: 20000 }).toEqual([`velto-server-pulse on ${label}`]);

    // Every probe fails; the automatic connection waits for its next attempt, still
    // "Checking", and nothing on the page animates.
    failAll = true;
    for (const route of held.splice(0)) await route.abort('connectionrefused');
    await expect.poll(() => endless(page), { timeout: 20000 }).toEqual([]);
    expect(await page.getByRole('button', { name: label }).count()).toBe(1);
    await page.close();
  });
});
