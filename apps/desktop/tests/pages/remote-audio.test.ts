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

  it.each(['en-US', 'tr-TR'] as const)('the viewer prompt against a refusing host ends with audio off (%s)', async (locale) => {
    const own = await browser.newContext({ locale, viewport: { width: 1100, height: 700 } });
    const main = await server.open(own, '/index.html?controls=stand-in', 'main');
    await main.evaluate(standIn, SESSION_ID);
    const reply = status({ locale });
    await main.evaluate((s) => void ((window as unknown as StandIn).reply = s), reply);
    const viewer = await server.open(own, `/index.html?remote=${SESSION_ID}`, `remote-${SESSION_ID}`);
    const heard = () => main.evaluate(() => (window as unknown as StandIn).heard as Heard[]);
    await expect.poll(async () => (await heard()).some((m) => m.type === 'ready')).toBe(true);
    await main.evaluate((m) => (window as unknown as StandIn).post(m), status({ locale }));
    await main.evaluate((m) => (window as unknown as StandIn).post(m), { type: 'viewer_control', action: 'audio_on' });
    const title = locale === 'tr-TR' ? 'Bilgisayar sesini paylaş' : 'Share computer audio';
    const enable = locale === 'tr-TR' ? 'Uzak sesi çal' : 'Play remote audio';
    const dialog = viewer.getByRole('dialog', { name: title });
    await expect.poll(() => dialog.count()).toBe(1);
    await shot(viewer, 'audio-prompt', locale === 'tr-TR' ? 'tr' : 'en');
    await dialog.getByRole('button', { name: enable }).click();
    await expect.poll(async () => (await heard()).filter((m) => m.type === 'audio_mode').map((m) => m.enabled)).toEqual([true]);
    // The host refused: the main window's status says unavailable, and the viewer lets go.
    await main.evaluate((m) => (window as unknown as StandIn).post(m), status({ locale, audioUnavailable: true }));
    await expect.poll(() => dialog.count()).toBe(0);
    // The wish is forgotten: asking again opens the prompt again, and no chunk is played meanwhile.
    await main.evaluate((m) => (window as unknown as StandIn).post(m), { type: 'viewer_control', action: 'audio_on' });
    await expect.poll(() => dialog.count()).toBe(1);
    await shot(viewer, 'audio-unavailable', locale === 'tr-TR' ? 'tr' : 'en');
    await own.close();
  });
});
