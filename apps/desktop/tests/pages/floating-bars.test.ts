// The shared floating bars in Chromium: window "main" (the lab page) runs the window's
// registry for two controller sessions, their viewers are stand-in viewer pages, and
// the three bar windows the registry creates are the application's own pages, all of
// one browser context over the page harness, which records every window operation.
import { randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { DIST_PAGES, launch, PageServer, shot, type Browser } from './harness';
import { defineFloatingBarCommands } from '../support/fakeSessionWindows';

type Lab = typeof import('../../src/lab/lab').LAB_MODULES;
type LabWindow = Window & { lab: Lab & { ready?: boolean } };
type RegistryState = ReturnType<Lab['floatingBars']['registryState']>;

const BARS = ['controls-shared', 'indicator-shared', 'connections-shared'] as const;

describe('shared floating bars in Chromium', () => {
  const server = new PageServer({ dist: 'pages' });
  let browser: Browser;
  let commands: ReturnType<typeof defineFloatingBarCommands>;

  beforeAll(async () => {
    await server.start();
    commands = defineFloatingBarCommands(server.table, (label) => server.windows.get(label));
    browser = await launch({ locale: 'en-US' });
    // A viewer's address serves the lab page, which plays a minimal viewer of the session.
    const labPage = readFileSync(join(DIST_PAGES, 'lab.html'));
    await browser.context.route(
      (url) => url.pathname === '/' && url.searchParams.has('remote'),
      (route) =>
        route.fulfill({
          status: 200,
          headers: { 'Content-Type': 'text/html; charset=utf-8', 'Content-Security-Policy': server.csp },
          body: labPage,
        }),
    );
  });
  afterAll(async () => {
    await browser?.close();
    await server.stop();
  });
  afterEach(async () => {
    for (const label of [...server.windows.keys()]) await server.destroyWindow(label).catch(() => undefined);
    commands.attached.length = 0;
  });

  async function openMain(): Promise<Page> {
    const main = await server.open(browser.context, '/lab.html', 'main');
    await main.waitForFunction(() => (window as unknown as LabWindow).lab?.ready === true);
    return main;
  }

  async function openViewer(id: string): Promise<Page> {
    const page = await server.open(browser.context, `/?remote=${id}`, `remote-${id}`);
    await page.waitForFunction(() => (window as unknown as LabWindow).lab?.ready === true);
    return page;
  }

  const state = (main: Page) => main.evaluate(() => (window as unknown as LabWindow).lab.floatingBars.registryState()) as Promise<RegistryState>;
  const heard = (viewer: Page) => viewer.evaluate(() => (window as unknown as LabWindow).lab.sessionWindows.viewerHeard.map((m) => ({ ...m })));

  async function allReady(main: Page): Promise<void> {
    await expect
      .poll(async () => {
        const s = await state(main);
        return BARS.map((_, i) => Object.values(s.surfaces)[i]!.ready);
      }, { timeout: 20000 })
      .toEqual([true, true, true]);
  }

  it.each([
    ['viewers open before the sessions register', true],
    ['sessions register before the viewers open', false],
  ] as const)('the ready loops settle when %s; the bar shows the selected session and routes its commands', async (_case, viewersFirst) => {
    const a = { id: randomUUID(), host: false, peer: 'Office desk' };
    const b = { id: randomUUID(), host: false, peer: 'Lab bench' };
    const main = await openMain();
    let viewers: Page[] = [];
    if (viewersFirst) viewers = [await openViewer(a.id), await openViewer(b.id)];
    await main.evaluate(
      ([x, y]) => {
        (window as unknown as LabWindow).lab.floatingBars.register(x);
        (window as unknown as LabWindow).lab.floatingBars.register(y);
        (window as unknown as LabWindow).lab.floatingBars.publishStatus(x);
        (window as unknown as LabWindow).lab.floatingBars.publishStatus(y);
      },
      [a, b] as const,
    );
    if (!viewersFirst) viewers = [await openViewer(a.id), await openViewer(b.id)];
    const [viewerA, viewerB] = viewers as [Page, Page];
    await allReady(main);

    // Every surface was created hidden, unfocused and unclosable, by "main", and shown by it.
    expect(server.windows.get('controls-shared')!.options).toMatchObject({
      width: 650,
      height: 56,
      minWidth: 160,
      minHeight: 56,
      maxHeight: 560,
      decorations: false,
      resizable: false,
      alwaysOnTop: true,
      skipTaskbar: true,
      visible: false,
      focus: false,
      closable: false,
    });
    expect(server.windows.get('indicator-shared')!.options).toMatchObject({ width: 530, height: 44, maxHeight: 44, skipTaskbar: true });
    expect(server.windows.get('connections-shared')!.options).toMatchObject({ width: 320, height: 320, decorations: true, resizable: true, skipTaskbar: false });
    await expect.poll(() => BARS.map((l) => server.windows.get(l)?.visible)).toEqual([true, true, true]);
    for (const label of BARS) {
      const shows = server.windows.get(label)!.ops.filter((o) => o.op === 'show');
      expect(shows.length).toBeGreaterThan(0);
      expect(shows.every((o) => o.by === 'main')).toBe(true);
    }
    expect(server.callsOf('get_platform_info').length).toBeGreaterThan(0);
    expect(server.callsOf('show_passive_session_window').every((c) => c.label === 'main')).toBe(true);
    await expect.poll(() => commands.attached.length).toBeGreaterThan(0);
    expect(server.windows.get('controls-shared')!.parent).toBe(`remote-${commands.attached.at(-1)}`);

    // The status and the snapshot reach the bar.
    const bar = server.windows.get('controls-shared')!.page!;
    const selectedId = (await state(main)).snapshot.controllerId!;
    const selected = selectedId === a.id ? a : b;
    const other = selectedId === a.id ? b : a;
    await expect.poll(() => bar.getByRole('combobox', { name: 'Active connections' }).inputValue()).toBe(selected.id);
    await expect(bar.getByRole('combobox', { name: 'Monitor' }).locator('option').allTextContents()).resolves.toEqual(
      expect.arrayContaining(['All monitors', 'Monitor 1', 'Monitor 2', 'Tiles']),
    );

    // A focused viewer selects its session.
    await server.setFocus(`remote-${other.id}`, true);
    await expect.poll(async () => (await state(main)).snapshot.controllerId).toBe(other.id);
    await expect.poll(() => bar.getByRole('combobox', { name: 'Active connections' }).inputValue()).toBe(other.id);
    const otherViewer = other === a ? viewerA : viewerB;
    const firstViewer = other === a ? viewerB : viewerA;
    await expect.poll(async () => (await heard(otherViewer)).some((m) => m.type === 'controls_ready')).toBe(true);

    // A "monitor" request of the bar reaches only that session's remote channel.
    await bar.getByRole('combobox', { name: 'Monitor' }).selectOption({ label: 'Monitor 2' });
    await expect.poll(async () => (await heard(otherViewer)).filter((m) => m.type === 'monitor')).toEqual([{ type: 'monitor', displayId: 'display-2' }]);
    expect((await heard(firstViewer)).filter((m) => m.type === 'monitor' || m.type === 'viewer_control')).toEqual([]);
    // The viewer window is driven by "main" only; the bar never touched it.
    expect(server.windows.get(`remote-${other.id}`)!.ops.every((o) => o.by === 'main' || o.by === `remote-${other.id}`)).toBe(true);

    // The indicator shows the selected session; the connections list shows its empty list.
    const indicator = server.windows.get('indicator-shared')!.page!;
    await expect.poll(() => indicator.getByRole('combobox', { name: 'Active connections' }).count()).toBe(1);
    const list = server.windows.get('connections-shared')!.page!;
    await expect.poll(() => list.getByRole('heading', { name: 'Active connections' }).count()).toBe(1);
    await expect.poll(() => list.getByRole('listitem').count()).toBe(2);

    // The list's end button asks the main window first, then "stop" reaches only that session's indicator channel.
    await main.evaluate(([x, y]) => {
      const bars = (window as unknown as LabWindow).lab.floatingBars;
      bars.listenIndicator(x);
      bars.listenIndicator(y);
      bars.answerEndConfirmations(true);
    }, [a.id, b.id] as const);
    await list.getByRole('button', { name: `End connection: ${other.peer}` }).click();
    await expect.poll(() => main.evaluate((id) => (window as unknown as LabWindow).lab.floatingBars.indicatorHeard[id], other.id)).toEqual([{ type: 'stop' }]);
    expect(await main.evaluate(() => (window as unknown as LabWindow).lab.floatingBars.requestedPeers)).toEqual([other.peer]);
    expect(await main.evaluate((id) => (window as unknown as LabWindow).lab.floatingBars.indicatorHeard[id], (other === a ? b : a).id)).toEqual([]);
    if (viewersFirst) await shot(list, 'floating-bars-connections');

    if (viewersFirst) {
      await bar.getByRole('button', { name: 'Show control panel' }).click();
      await bar.getByRole('button', { name: 'Display and audio' }).click();
      // The window's own size, as the shell keeps it.
      await bar.setViewportSize({ width: 650, height: 560 });
      await shot(bar, 'floating-bars');
      await main.evaluate((s) => (window as unknown as LabWindow).lab.floatingBars.publishStatus(s, { locale: 'tr-TR' }), other);
      await expect.poll(() => bar.getByRole('button', { name: 'Bağlantıyı sonlandır' }).count()).toBe(1);
      await shot(bar, 'floating-bars', 'tr');
    }

    // The last session ending destroys all three surfaces.
    await main.evaluate(([x, y]) => {
      (window as unknown as LabWindow).lab.floatingBars.unregister(x);
      (window as unknown as LabWindow).lab.floatingBars.unregister(y);
    }, [a.id, b.id] as const);
    await expect.poll(() => BARS.every((l) => server.destroyed.includes(l) && !server.windows.has(l))).toBe(true);
    expect((await state(main)).active).toBe(false);
  });

  it('a host-only session makes no controller bar; the indicator and the list still come', async () => {
    const h = { id: randomUUID(), host: true, peer: 'Helper' };
    const main = await openMain();
    const attachesBefore = server.callsOf('attach_session_controls').length;
    await main.evaluate((s) => {
      (window as unknown as LabWindow).lab.floatingBars.register(s);
      (window as unknown as LabWindow).lab.floatingBars.publishIndicator(s);
    }, h);
    await expect.poll(() => ['indicator-shared', 'connections-shared'].map((l) => server.windows.get(l)?.visible)).toEqual([true, true]);
    expect(server.windows.has('controls-shared')).toBe(false);
    expect(server.callsOf('attach_session_controls').length).toBe(attachesBefore);
    await main.evaluate((id) => (window as unknown as LabWindow).lab.floatingBars.unregister(id), h.id);
    await expect.poll(() => ['indicator-shared', 'connections-shared'].every((l) => server.destroyed.includes(l))).toBe(true);
  });

  it('the indicator shows a clipboard notice of its status in place of the tools, in both languages, until a status without it', async () => {
    const h = { id: randomUUID(), host: true, peer: 'Helper' };
    const main = await openMain();
    await main.evaluate((s) => {
      (window as unknown as LabWindow).lab.floatingBars.register(s);
      (window as unknown as LabWindow).lab.floatingBars.publishIndicator(s);
    }, h);
    await expect.poll(() => server.windows.get('indicator-shared')?.visible).toBe(true);
    const indicator = server.windows.get('indicator-shared')!.page!;
    await indicator.setViewportSize({ width: 530, height: 44 });
    await indicator.getByRole('combobox', { name: 'Active connections' }).waitFor();
    // Collapsed, the bar is narrow; the notice brings it back to its whole width.
    await indicator.getByRole('button', { name: 'Collapse the session bar' }).click();
    const width = () => server.windows.get('indicator-shared')!.size?.[0];
    await expect.poll(width).toBe(240);

    for (const [locale, lang] of [['en-US', 'en'], ['tr-TR', 'tr']] as const) {
      const text = await main.evaluate((l) => (window as unknown as LabWindow).lab.i18n.translate(l, 'identity.clipboardImageTooLarge'), locale);
      const end = await main.evaluate((l) => (window as unknown as LabWindow).lab.i18n.translate(l, 'identity.endSession'), locale);
      await main.evaluate(
        ([s, l]) => (window as unknown as LabWindow).lab.floatingBars.publishIndicator({ ...s, locale: l }, { clipboardNotice: 'identity.clipboardImageTooLarge' }),
        [h, locale] as const,
      );
      await expect.poll(() => indicator.getByRole('status').textContent()).toBe(text);
      await expect.poll(() => indicator.getByRole('button', { name: end }).isEnabled()).toBe(true);
      await expect.poll(width).toBe(530);
      // The whole notice is on the bar: nothing of it is cut off.
      const fits = await indicator.getByRole('status').evaluate((p) => p.scrollHeight <= p.clientHeight + 1 && p.getBoundingClientRect().bottom <= 44);
      expect(fits).toBe(true);
      await shot(indicator, 'session-bar-clipboard', lang);
    }
    // A status without it (the runtime drops it after 10 s) brings the tools back.
    await main.evaluate((s) => (window as unknown as LabWindow).lab.floatingBars.publishIndicator(s, { clipboardNotice: null }), h);
    await expect.poll(() => indicator.getByRole('status').count()).toBe(0);
    await indicator.getByRole('combobox').waitFor();
    // An unknown key shows nothing: once that status is applied (its language shows), no notice.
    await main.evaluate((s) => (window as unknown as LabWindow).lab.floatingBars.publishIndicator({ ...s, locale: 'tr-TR' }, { clipboardNotice: 'identity.endSession' }), h);
    await indicator.getByRole('button', { name: 'Bağlantıyı sonlandır' }).waitFor();
    expect(await indicator.getByRole('status').count()).toBe(0);
    await main.evaluate((id) => (window as unknown as LabWindow).lab.floatingBars.unregister(id), h.id);
  });
});
