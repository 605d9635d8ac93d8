// How far ahead the remote-audio player schedules in Chromium, over 10 s of chunks that
// arrive up to 30 ms early or late (the limit is 120 ms). Runs only with VELTO_BENCH=1.
import { afterAll, beforeAll, expect, it } from 'vitest';
import { launch, PageServer, type Browser } from './harness';

type Lab = typeof import('../../src/lab/lab').LAB_MODULES;
type LabWindow = Window & { lab: Lab & { ready?: boolean } };

const bench = process.env.VELTO_BENCH === '1';
let server: PageServer;
let browser: Browser;

beforeAll(async () => {
  if (!bench) return;
  server = new PageServer({ dist: 'pages' });
  await server.start();
  browser = await launch({ locale: 'en-US' });
});
afterAll(async () => {
  await browser?.close();
  await server?.stop();
});

it.skipIf(!bench)('audio scheduled ahead under jitter', async () => {
  const page = await server.open(browser.context, '/lab.html', 'main');
  await page.waitForFunction(() => (window as unknown as LabWindow).lab?.ready === true);
  let worst = 0;
  for (const seed of [7, 11, 13]) {
    const r = await page.evaluate((s) => (window as unknown as LabWindow).lab.audio.scheduleUnderJitter(10, 30, s), seed);
    expect(r.chunks).toBe(500);
    worst = Math.max(worst, r.maxAheadMs);
  }
  console.log(`figure audio_max_scheduled_ahead_ms ${worst.toFixed(1)} ms`);
  expect(worst).toBeLessThanOrEqual(120);
});
