// The remote viewport and the frame path in the real WebKitGTK shell, measured. First
// the lab page draws 60 distinct photo-like 1920 × 1080 JPEG pictures and times each
// from its base64 text through the viewport engine to the painted canvas against the
// bare `createImageBitmap` + `drawImage` of the same bytes, alternating picture by
// picture. Then, on an X server of its own with the witness's animated card, the real
// capture runs through the frame path (host pulls, channel pair, a viewport in a second
// window, acknowledgements back) in 20 s phases alternating with a bare 40 ms loop of
// `next_screen_frame` + `createImageBitmap` + `drawImage` on the same capture.
// Runs only with VELTO_BENCH=1 (scripts/bench).
import { spawn, type ChildProcess } from 'node:child_process';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { framePathPhases, measureViewport, photoFrames, type FramePathFigures, type ViewportFigures } from '../support/framePathBench';
import { launch, lineOf, WITNESS_EXE, type Instance } from './instance';

const bench = process.env.VELTO_BENCH === '1' && !!process.env.DISPLAY;
const SESSION = '4c6e8a0b-2d4f-4a6c-8e0b-2c4e6a8c0e1f';
const CHANNEL = `velto.test.frames.${SESSION}`;
const VIEWER = `remote-${SESSION}`;

let app: Instance;
let witness: ChildProcess;

beforeAll(async () => {
  if (!bench) return;
  app = await launch({ display: 'own', screen: '1920x1080x24' });
  const driver = app.driver;
  await driver.newSession();
  await driver.windowByLabel('main');
  await driver.navigate('velto://localhost/lab.html');
  expect(await driver.until<boolean>('window.lab && window.lab.ready')).toBe(true);
  expect(await driver.until<boolean>(`document.visibilityState === 'visible'`)).toBe(true);
}, 120000);
afterAll(async () => {
  witness?.kill('SIGKILL');
  await app?.stop();
});

const mean = (xs: number[]) => xs.reduce((a, b) => a + b, 0) / xs.length;

it.skipIf(!bench)('viewport: base64 JPEG to painted against bare createImageBitmap + drawImage', { timeout: 300000 }, async () => {
  const figures = await app.driver.inPage<ViewportFigures>(
    `return await (${measureViewport.toString()})(await (${photoFrames.toString()})(60));`,
    [],
    240000,
  );
  expect(figures.bitmapMs).toBeGreaterThan(0);
  process.stdout.write(
    [
      `ratio viewport_jpeg1080_vs_bitmap_webkit ${(figures.viewportMs / figures.bitmapMs).toFixed(3)}`,
      `figure viewport_jpeg1080_ms_webkit ${figures.viewportMs.toFixed(2)} ms`,
      `figure bitmap_jpeg1080_ms_webkit ${figures.bitmapMs.toFixed(2)} ms`,
      `figure viewport_jpeg1080_bytes_webkit ${Math.round(figures.meanBytes)} bytes`,
    ].join('\n') + '\n',
  );
});

it.skipIf(!bench)('frame path: the real capture of the animated card through the viewport against a bare loop', { timeout: 300000 }, async () => {
  const driver = app.driver;
  await driver.inPage(`await window.__VELTO__.window.create({ label: arguments[0], url: '/lab.html', visible: true });`, [VIEWER]);
  await driver.windowByLabel(VIEWER);
  expect(await driver.until<boolean>('window.lab && window.lab.ready')).toBe(true);
  await driver.execute(`window.viewerSide = window.lab.framePath.mountViewer({ channel: arguments[0] });`, [CHANNEL]);

  witness = spawn(WITNESS_EXE, ['--animate'], { env: { ...process.env, DISPLAY: app.display }, stdio: ['ignore', 'pipe', 'inherit'] });
  await lineOf(witness.stdout!, (l) => l.includes('"ready"'));
  witness.stdout!.resume();

  await driver.windowByLabel('main');
  await driver.execute(`window.lab.framePath.startFramePath({ sessionId: arguments[0], channel: arguments[1] });`, [SESSION, CHANNEL]);
  expect(await driver.until<boolean>('window.lab.framePath.framePath().counts.acked > 0', 30000)).toBe(true);
  // The phases outlast one driver call: the page keeps the outcome, read once it is there.
  await driver.execute(
    `window.benchOutcome = null;
     (${framePathPhases.toString()})(arguments[0]).then((value) => (window.benchOutcome = { value }),
       (e) => (window.benchOutcome = { failure: String((e && e.message) || e) }));`,
    [{ sessionId: SESSION, phaseMs: 20000, phases: 4 }],
  );
  let outcome: { value?: FramePathFigures; failure?: string } | null = null;
  for (let tries = 0; !outcome && tries < 6; tries++) outcome = await driver.until('window.benchOutcome', 40000);
  expect(outcome?.failure).toBeUndefined();
  const figures = outcome!.value!;
  await driver.inPage(`await window.lab.framePath.framePath().stop();`);
  expect(figures.bareFailures).toEqual([]);
  process.stdout.write(
    [
      `figure frame_path_fps_webkit ${mean(figures.ours).toFixed(2)} fps`,
      `ratio frame_path_fps_vs_bare_loop_webkit ${(mean(figures.ours) / mean(figures.bare)).toFixed(3)}`,
      `figure bare_loop_fps_webkit ${mean(figures.bare).toFixed(2)} fps`,
    ].join('\n') + '\n',
  );
});
