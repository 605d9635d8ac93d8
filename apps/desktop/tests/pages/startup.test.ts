import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { launch, openPage, PageServer, waitFor, type Browser } from './harness';

const READY = 'startup_animation_ready';
const FINISH = 'finish_startup_animation';

describe('start-up page in Chromium', () => {
  const server = new PageServer();
  let browser: Browser;
  let reduced: Browser;

  beforeAll(async () => {
    await server.start();
    browser = await launch();
    reduced = await launch({ reducedMotion: 'reduce' });
  });
  afterAll(async () => {
    await browser?.close();
    await reduced?.close();
    await server.stop();
  });
  afterEach(() => {
    server.calls.length = 0;
    server.answer = () => ({ status: 200, body: 'null' });
  });

  const commands = () => server.calls.map((c) => c.command);
  const overlayCount = (page: import('playwright-core').Page) => page.locator('.velto-startup').count();

  it('plays: reports ready when playback starts, then completion once, and removes the overlay', async () => {
    const page = await openPage(browser, server, '/startup.html', 'startup');
    await waitFor(() => server.callsOf(READY).length === 1);
    expect(await page.locator('.velto-startup[data-playing]').count()).toBe(1);
    await waitFor(() => server.callsOf(FINISH).length === 1);
    expect(commands()).toEqual([READY, FINISH]);
    expect(await overlayCount(page)).toBe(0);
    expect(server.calls.every((c) => JSON.stringify(c.args) === '{}')).toBe(true);
    await page.close();
  });

  it('with reduced motion preferred: completes at once and never reports ready', async () => {
    const page = await openPage(reduced, server, '/startup.html', 'startup');
    await waitFor(() => server.callsOf(FINISH).length === 1);
    expect(await overlayCount(page)).toBe(0);
    await page.waitForTimeout(500);
    expect(commands()).toEqual([FINISH]);
    await page.close();
  });

  it('Escape during playback completes once, even after the playback timer would have fired', async () => {
    const page = await openPage(browser, server, '/startup.html', 'startup');
    await waitFor(() => server.callsOf(READY).length === 1);
    await page.keyboard.press('Escape');
    await waitFor(() => server.callsOf(FINISH).length === 1);
    expect(await overlayCount(page)).toBe(0);
    // Past both the playback and the maximum timer: nothing more is reported.
    await page.waitForTimeout(4500);
    expect(commands()).toEqual([READY, FINISH]);
    await page.close();
  });

  it('other keys do not end the animation early', async () => {
    const page = await openPage(browser, server, '/startup.html', 'startup');
    await waitFor(() => server.callsOf(READY).length === 1);
    await page.keyboard.press('Enter');
    await page.keyboard.press('a');
    expect(server.callsOf(FINISH)).toHaveLength(0);
    expect(await page.locator('.velto-startup[data-playing]').count()).toBe(1);
    await waitFor(() => server.callsOf(FINISH).length === 1);
    await page.close();
  });

  it('an animation image that fails to load completes without ever reporting ready', async () => {
    const page = await browser.context.newPage();
    await page.route(/velto-startup-compact-.*\.svg$/, (route) => route.abort());
    await page.addInitScript((base) => {
      (window as unknown as Record<string, string>).__VELTO_IPC_BASE__ = base;
    }, '/__ipc/startup/');
    await page.goto(server.origin + '/startup.html');
    await waitFor(() => server.callsOf(FINISH).length === 1);
    await page.waitForTimeout(300);
    expect(commands()).toEqual([FINISH]);
    expect(await overlayCount(page)).toBe(0);
    await page.close();
  });

  it('an animation script that fails to load still reports completion', async () => {
    const page = await browser.context.newPage();
    await page.route(/\/assets\/velto-startup-[^/]*\.js$/, (route) => route.abort());
    await page.addInitScript((base) => {
      (window as unknown as Record<string, string>).__VELTO_IPC_BASE__ = base;
    }, '/__ipc/startup/');
    await page.goto(server.origin + '/startup.html');
    await waitFor(() => server.callsOf(FINISH).length === 1);
    expect(server.callsOf(READY)).toHaveLength(0);
    await page.close();
  });

  it('refused commands are ignored: the page raises no error and still completes', async () => {
    server.answer = () => ({ status: 403, body: 'startup_window_unavailable' });
    const page = await browser.context.newPage();
    const errors: string[] = [];
    page.on('pageerror', (error) => errors.push(String(error)));
    await page.addInitScript((base) => {
      (window as unknown as Record<string, string>).__VELTO_IPC_BASE__ = base;
    }, '/__ipc/startup/');
    await page.goto(server.origin + '/startup.html');
    await waitFor(() => server.callsOf(FINISH).length === 1);
    expect(commands()).toEqual([READY, FINISH]);
    expect(errors).toEqual([]);
    await page.close();
  });

  it('the inline style and the overlay match what the shell serves', async () => {
    const page = await openPage(reduced, server, '/startup.html', 'startup');
    const html = await (await fetch(server.origin + '/startup.html')).text();
    expect(html).toContain('<style>html,body{margin:0;background:transparent;overflow:hidden}</style>');
    expect(html).toMatch(/<div class="velto-startup" aria-hidden="true">\s*<img src="\/assets\/velto-startup-compact-[^"]+\.svg" width="160" height="160"[^>]*fetchpriority="high"/);
    expect(await page.evaluate(() => document.documentElement.lang)).toBe('tr');
    await page.close();
  });
});
