// The remote viewport in Chromium, on the lab page: a 1920 × 1080 JPEG from its base64
// text to the painted canvas, against the page's bare `createImageBitmap` + `drawImage`
// of the same bytes, alternating frame by frame over 60 distinct photo-like pictures.
// Both end at a 1-pixel `getImageData`. Runs only with VELTO_BENCH=1.
import { afterAll, beforeAll, expect, it } from 'vitest';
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

interface Figures {
  viewportMs: number;
  bitmapMs: number;
  meanBytes: number;
}

// Runs in the page.
async function measure(count: number): Promise<Figures> {
  type Lab = typeof import('../../src/lab/lab').LAB_MODULES;
  const { viewportEngine } = (window as unknown as { lab: Lab }).lab;
  const W = 1920;
  const H = 1080;
  const draw = document.createElement('canvas');
  draw.width = W;
  draw.height = H;
  const g = draw.getContext('2d', { willReadFrequently: true })!;
  const noise = g.createImageData(W, H);
  const frames: { base64: string; bytes: Uint8Array<ArrayBuffer> }[] = [];
  let seed = 12345;
  const rand = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff);
  for (let f = 0; f < count; f++) {
    const sky = g.createLinearGradient(0, 0, W, H);
    sky.addColorStop(0, `hsl(${(f * 29) % 360} 55% 35%)`);
    sky.addColorStop(1, `hsl(${(f * 29 + 140) % 360} 60% 70%)`);
    g.fillStyle = sky;
    g.fillRect(0, 0, W, H);
    for (let i = 0; i < 60; i++) {
      g.fillStyle = `hsl(${rand() * 360} 50% ${30 + rand() * 40}% / 0.7)`;
      g.beginPath();
      g.ellipse(rand() * W, rand() * H, 20 + rand() * 200, 20 + rand() * 120, rand() * 3, 0, Math.PI * 2);
      g.fill();
    }
    // Grain, as a photograph has.
    const px = g.getImageData(0, 0, W, H);
    const d = px.data;
    const n = noise.data;
    for (let i = 0; i < d.length; i += 4) {
      const v = (rand() - 0.5) * 64;
      n[i] = d[i]! + v;
      n[i + 1] = d[i + 1]! + v;
      n[i + 2] = d[i + 2]! + v;
      n[i + 3] = 255;
    }
    g.putImageData(noise, 0, 0);
    const base64 = draw.toDataURL('image/jpeg', 0.7).split(',')[1]!;
    frames.push({ base64, bytes: viewportEngine.base64Bytes(base64) });
  }

  const visible = document.createElement('canvas');
  document.body.append(visible);
  let painted: (() => void) | null = null;
  const engine = new viewportEngine.ViewportEngine(visible, {
    acknowledge: () => undefined,
    refresh: () => undefined,
    painted: () => painted?.(),
  });
  const bare = document.createElement('canvas');
  bare.width = W;
  bare.height = H;
  document.body.append(bare);
  const bareContext = bare.getContext('2d', { alpha: false })!;
  const context = { displayId: 'screen-1', streamGeneration: '6f1c2a4e-0b7d-4c1e-9a55-3d2f0e8b7c61' };

  const ours: number[] = [];
  const theirs: number[] = [];
  // Two rounds: the first warms both paths up and is not counted.
  for (let round = 0; round < 2; round++) {
    for (let f = 0; f < frames.length; f++) {
      const frame = frames[f]!;
      const t0 = performance.now();
      await new Promise<void>((done) => {
        painted = done;
        engine.show({ width: W, height: H, jpegBase64: frame.base64, sequence: round * 1000 + f + 1, ...context });
      });
      visible.getContext('2d', { alpha: false })!.getImageData(W / 2, H / 2, 1, 1);
      const t1 = performance.now();
      const bitmap = await createImageBitmap(new Blob([frame.bytes], { type: 'image/jpeg' }));
      bareContext.drawImage(bitmap, 0, 0);
      bitmap.close();
      bareContext.getImageData(W / 2, H / 2, 1, 1);
      const t2 = performance.now();
      if (round === 1) {
        ours.push(t1 - t0);
        theirs.push(t2 - t1);
      }
    }
  }
  engine.dispose();
  const median = (xs: number[]) => {
    const s = [...xs].sort((a, b) => a - b);
    return s.length % 2 ? s[(s.length - 1) / 2]! : (s[s.length / 2 - 1]! + s[s.length / 2]!) / 2;
  };
  return { viewportMs: median(ours), bitmapMs: median(theirs), meanBytes: frames.reduce((a, f) => a + f.bytes.length, 0) / frames.length };
}

it.skipIf(!bench)('viewport: base64 JPEG to painted against bare createImageBitmap + drawImage', { timeout: 300000 }, async () => {
  const page = await server.open(browser.context, '/lab.html', 'main');
  await page.waitForFunction(() => (window as unknown as { lab?: { ready?: boolean } }).lab?.ready === true);
  const figures = (await page.evaluate(`(${measure.toString()})(60)`)) as Figures;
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
});
