// The host's sound in Chromium (started with the autoplay policy that needs no gesture):
// chunks of a tone rendered through an `OfflineAudioContext` by the player on the lab
// page, the player on the page's own audio context, and the viewer window's audio prompt
// against a host that refuses, with a stand-in for window "main" that answers as the
// main window does for such a host.
import { randomUUID } from 'node:crypto';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { standIn, type Heard, type StandIn } from '../support/viewerStandIn';
import { launch, PageServer, shot, type Browser } from './harness';
import { defineFloatingBarCommands } from '../support/fakeSessionWindows';

type Lab = typeof import('../../src/lab/lab').LAB_MODULES;
type LabWindow = Window & { lab: Lab & { ready?: boolean } };

const SESSION_ID = randomUUID();

function status(fields: Record<string, unknown> = {}) {
  return {
    type: 'status',
    session: { id: SESSION_ID, state: 'active', mode: 'quick', hostDevice: { name: 'Studio PC' } },
    inputAllowed: true,
    captureUnavailable: false,
    inputUnavailable: false,
    transportReconnecting: false,
    hostLockRemaining: null,
    audioEnabled: false,
    audioUnavailable: false,
    monitors: { monitors: [], displayId: null, streamGeneration: null, switching: false, error: null },
    locale: 'en-US',
    ...fields,
  };
}

describe('remote audio in Chromium', () => {
  const server = new PageServer({ dist: 'pages' });
  let browser: Browser;
  let context: BrowserContext;

  beforeAll(async () => {
    await server.start();
    defineFloatingBarCommands(server.table, (label) => server.windows.get(label));
    browser = await launch({ locale: 'en-US', args: ['--autoplay-policy=no-user-gesture-required'] });
    context = browser.context;
  });
  afterAll(async () => {
    await browser?.close();
    await server.stop();
  });

  async function lab(): Promise<Page> {
    const page = await server.open(context, '/lab.html', 'main');
    await page.waitForFunction(() => (window as unknown as LabWindow).lab?.ready === true);
    return page;
  }

  it('50 chunks of a 440 Hz tone render to the same samples, within one step, with no gap', async () => {
    const page = await lab();
    const result = await page.evaluate(() => (window as unknown as LabWindow).lab.audio.renderTone(50));
    expect(result).toMatchObject({ accepted: 50, gapSamples: 0, startSample: 560 });
    expect(result.maxDifferenceLsb).toBeLessThanOrEqual(1);
    // The page's own context runs without a gesture under this policy and takes a chunk.
    expect(await page.evaluate(() => (window as unknown as LabWindow).lab.audio.realContext())).toEqual({ running: true, pushed: true, error: null });
    await page.close();
  });

  it.each(['en-US', 'tr-TR'] as const)('the viewer prompt against a refusing host ends with audio off and the notice in the bar (%s)', async (locale) => {
    const own = await browser.newContext({ locale, viewport: { width: 1100, height: 700 } });
    const tr = locale === 'tr-TR';
    // Window "main": the lab page runs the bars' registry and answers the viewer as the
    // main window does for a host whose capture refuses.
    const main = await server.open(own, '/lab.html', 'main');
    await main.waitForFunction(() => (window as unknown as LabWindow).lab?.ready === true);
    await main.evaluate(standIn, SESSION_ID);
    const labSession = { id: SESSION_ID, host: false, peer: 'Studio PC', locale };
    await main.evaluate((s) => void ((window as unknown as StandIn).reply = s), status({ locale }));
    const viewer = await server.open(own, `/index.html?remote=${SESSION_ID}`, `remote-${SESSION_ID}`);
    const heard = () => main.evaluate(() => (window as unknown as StandIn).heard as Heard[]);
    const post = (m: unknown) => main.evaluate((x) => (window as unknown as StandIn).post(x), m);
    await expect.poll(async () => (await heard()).some((m) => m.type === 'ready')).toBe(true);
    await main.evaluate((s) => {
      const bars = (window as unknown as LabWindow).lab.floatingBars;
      bars.register(s);
      bars.publishStatus(s, { audioEnabled: false, audioUnavailable: false });
    }, labSession);
    await post(status({ locale }));
    await post({ type: 'viewer_control', action: 'audio_on' });
    const dialog = viewer.getByRole('dialog', { name: tr ? 'Bilgisayar sesini paylaş' : 'Share computer audio' });
    await expect.poll(() => dialog.count()).toBe(1);
    await shot(viewer, 'audio-prompt', tr ? 'tr' : 'en');
    await dialog.getByRole('button', { name: tr ? 'Uzak sesi çal' : 'Play remote audio' }).click();
    await expect.poll(async () => (await heard()).filter((m) => m.type === 'audio_mode').map((m) => m.enabled)).toEqual([true]);

    // The host refused: the status says unavailable to the viewer and to the bar.
    const refused = { audioEnabled: false, audioUnavailable: true };
    await post(status({ locale, ...refused }));
    await main.evaluate(([s, f]) => (window as unknown as LabWindow).lab.floatingBars.publishStatus(s, f), [labSession, refused] as const);
    await expect.poll(() => dialog.count()).toBe(0);
    const bar = await (async () => {
      await expect.poll(() => server.windows.get('controls-shared')?.page != null, { timeout: 20000 }).toBe(true);
      return server.windows.get('controls-shared')!.page!;
    })();
    await bar.getByRole('button', { name: tr ? 'Denetim panelini göster' : 'Show control panel' }).click();
    await bar.getByRole('button', { name: tr ? 'Görüntü ve ses' : 'Display and audio' }).click();
    const notice = tr ? 'Diğer bilgisayarın sesi şu anda kullanılamıyor.' : 'Audio from the other computer is unavailable right now.';
    await expect.poll(() => bar.getByText(notice).count(), { timeout: 20000 }).toBe(1);
    await bar.setViewportSize({ width: 650, height: 560 });
    await shot(bar, 'audio-unavailable', tr ? 'tr' : 'en');
    // The wish is forgotten: asking again opens the prompt again.
    await post({ type: 'viewer_control', action: 'audio_on' });
    await expect.poll(() => dialog.count()).toBe(1);
    await main.evaluate((id) => (window as unknown as LabWindow).lab.floatingBars.unregister(id), SESSION_ID);
    for (const label of [...server.windows.keys()]) await server.destroyWindow(label).catch(() => undefined);
    await own.close();
  });
});
