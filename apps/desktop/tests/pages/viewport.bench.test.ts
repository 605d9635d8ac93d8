// The remote viewport in Chromium, on the lab page: a 1920 × 1080 JPEG from its base64
// text to the painted canvas, against the page's bare `createImageBitmap` + `drawImage`
// of the same bytes, alternating frame by frame over 60 distinct photo-like pictures.
// Both end at a 1-pixel `getImageData`. Then the sustained frame path on fake captures
// whose `next_screen_frame` always has a fresh frame: host, channel pair, a viewport in
// a second page and its acknowledgements, in phases alternating with a bare 40 ms loop
// of `next_screen_frame` + `createImageBitmap` + `drawImage`. Runs only with
// VELTO_BENCH=1.
import { afterAll, beforeAll, expect, it } from 'vitest';
import { framePathPhases, measureViewport, photoFrames, type FramePathFigures, type ViewportFigures } from '../support/framePathBench';
import { launch, PageServer, type Browser } from './harness';

const bench = process.env.VELTO_BENCH === '1';
let server: PageServer;
let browser: Browser;

beforeAll(async () => {
  if (!bench) return;
  server = new PageServer({ dist: 'pages' });
  await server.start();
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
  await server?.stop();
});

it.skipIf(!bench)('viewport: base64 JPEG to painted against bare createImageBitmap + drawImage', { timeout: 300000 }, async () => {
  const page = await server.open(browser.context, '/lab.html', 'main');
  await page.waitForFunction(() => (window as unknown as { lab?: { ready?: boolean } }).lab?.ready === true);
  const figures = (await page.evaluate(`(async () => (${measureViewport.toString()})(await (${photoFrames.toString()})(60)))()`)) as ViewportFigures;
  expect(figures.bitmapMs).toBeGreaterThan(0);
  // Straight to the output, past the console capture of the pages project.
  process.stdout.write(
    [
      `ratio viewport_jpeg1080_vs_bitmap_chromium ${(figures.viewportMs / figures.bitmapMs).toFixed(3)}`,
      `figure viewport_jpeg1080_ms_chromium ${figures.viewportMs.toFixed(2)} ms`,
      `figure bitmap_jpeg1080_ms_chromium ${figures.bitmapMs.toFixed(2)} ms`,
      `figure viewport_jpeg1080_bytes_chromium ${Math.round(figures.meanBytes)} bytes`,
    ].join('\n') + '\n',
  );
  await page.close();
});

const SESSION = '7e1d3c5b-9a2f-4b6d-8e0c-1a3b5c7d9e2f';
const DISPLAY = { id: 'x11:1:100', name: 'X11 1920 × 1080', left: 0, top: 0, width: 1920, height: 1080, is_primary: true };

// Two fake captures that always have a fresh frame: a desktop with a moving bar (a
// photo-like keyframe when asked for one, else a small patch where the bar moved), and
// a stream of full photo-like keyframes, the heaviest a capture can send.
type Capture = 'animated' | 'photo';

async function framePathRun(kind: Capture, pictures: string[], patches: string[]): Promise<FramePathFigures> {
  let capture: { displayId?: string; streamGeneration?: string } = {};
  let timestamp = 0;
  const t = server.table;
  for (const name of ['set_host_capture_session', 'set_host_input_session', 'stop_screen_capture']) t.define(name, () => null);
  t.define('set_host_input_display', () => ({ elevated: false, inputAvailable: true, elevationRequired: false }));
  t.define('get_host_displays', () => [DISPLAY]);
  t.define('start_screen_capture', ({ args }) => {
    capture = { displayId: args.optionalText('displayId') ?? undefined, streamGeneration: args.optionalText('streamGeneration') ?? undefined };
    return null;
  });
  t.define('next_screen_frame', ({ args }) => {
    timestamp += 1;
    const full = kind === 'photo' || args.optionalBoolean('forceKeyframe') === true;
    const base = { display_id: capture.displayId, stream_generation: capture.streamGeneration, timestamp_ms: timestamp, format: 'jpeg', screen_width: 1920, screen_height: 1080, unchanged: false };
    if (full) {
      return { ...base, width: 1920, height: 1080, jpeg_base64: pictures[timestamp % pictures.length], x: 0, y: 0, patch_width: 1920, patch_height: 1080, keyframe: true };
    }
    const x = (timestamp * 8) % (1920 - 80);
    return { ...base, width: 80, height: 56, jpeg_base64: patches[timestamp % patches.length], x, y: 0, patch_width: 80, patch_height: 56, keyframe: false };
  });

  const channel = `velto.test.frames.${SESSION}`;
  const main = await server.open(browser.context, '/lab.html', 'main');
  const viewer = await server.open(browser.context, '/lab.html', `remote-${SESSION}`);
  for (const page of [main, viewer]) await page.waitForFunction(() => (window as unknown as { lab?: { ready?: boolean } }).lab?.ready === true);
  await viewer.evaluate((name) => {
    const w = window as unknown as { lab: { framePath: { mountViewer(o: { channel: string }): unknown } }; viewerSide: unknown };
    w.viewerSide = w.lab.framePath.mountViewer({ channel: name });
  }, channel);
  await main.evaluate(
    ([sessionId, name]) => {
      const w = window as unknown as { lab: { framePath: { startFramePath(o: { sessionId: string; channel: string }): unknown } } };
      w.lab.framePath.startFramePath({ sessionId, channel: name });
    },
    [SESSION, channel] as const,
  );
  await viewer.waitForFunction(() => (window as unknown as { viewerSide: { acks: unknown[] } }).viewerSide.acks.length > 0);
  const figures = (await main.evaluate(
    `(${framePathPhases.toString()})(${JSON.stringify({ sessionId: SESSION, phaseMs: 8000, phases: 4 })})`,
  )) as FramePathFigures;
  await main.evaluate(() => (window as unknown as { lab: { framePath: { framePath(): { stop(): Promise<void> } | null } } }).lab.framePath.framePath()?.stop());
  await viewer.close();
  await main.close();
  expect(figures.bareFailures).toEqual([]);
  return figures;
}

it.skipIf(!bench)('frame path: fake captures through host, channel pair and viewport against a bare loop', { timeout: 300000 }, async () => {
  const maker = await server.open(browser.context, '/lab.html', 'main');
  await maker.waitForFunction(() => (window as unknown as { lab?: { ready?: boolean } }).lab?.ready === true);
  const pictures = (await maker.evaluate(`(${photoFrames.toString()})(30)`)) as string[];
  // The bar's patches: a white bar over changing backgrounds, as JPEG.
  const patches = await maker.evaluate(() =>
    Array.from({ length: 30 }, (_, i) => {
      const c = document.createElement('canvas');
      c.width = 80;
      c.height = 56;
      const g = c.getContext('2d')!;
      g.fillStyle = `hsl(${i * 12} 50% 40%)`;
      g.fillRect(0, 0, 80, 56);
      g.fillStyle = '#fff';
      g.fillRect(8, 4, 64, 48);
      return c.toDataURL('image/jpeg', 0.7).split(',')[1]!;
    }),
  );
  await maker.close();
  const mean = (xs: number[]) => xs.reduce((a, b) => a + b, 0) / xs.length;
  const lines: string[] = [];
  for (const kind of ['animated', 'photo'] as const) {
    const figures = await framePathRun(kind, pictures, patches);
    const suffix = kind === 'photo' ? '_photo' : '';
    lines.push(
      `figure frame_path${suffix}_fps_chromium ${mean(figures.ours).toFixed(2)} fps`,
      `ratio frame_path${suffix}_fps_vs_bare_loop_chromium ${(mean(figures.ours) / mean(figures.bare)).toFixed(3)}`,
      `figure bare_loop${suffix}_fps_chromium ${mean(figures.bare).toFixed(2)} fps`,
    );
  }
  process.stdout.write(lines.join('\n') + '\n');
});
