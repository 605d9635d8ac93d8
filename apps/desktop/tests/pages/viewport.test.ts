// The remote viewport in Chromium, on the lab page: a JPEG keyframe and PNG patches
// drawn by the page itself reach the visible canvas as they were drawn, patches it
// cannot place are refused with a request for a fresh picture, and the composite
// surface is shown as tiles.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { launch, PageServer, shot, type Browser } from './harness';

interface Outcome {
  keyframeMeanDiff: number;
  patchesExact: boolean[];
  outsidePatchesMeanDiff: number;
  acks: { sequence: number; decoded: boolean; context: unknown }[];
  refreshes: number;
  dimensions: { width: number; height: number } | null;
}

async function ready(page: Page): Promise<void> {
  await page.waitForFunction(() => (window as unknown as { lab?: { ready?: boolean } }).lab?.ready === true);
}

// Runs in the page: a photo-like source picture, its JPEG keyframe, then PNG patches.
async function keyframeThenPatches(): Promise<Outcome> {
  type Lab = typeof import('../../src/lab/lab').LAB_MODULES;
  const { viewer } = (window as unknown as { lab: Lab }).lab;
  const generation = '6f1c2a4e-0b7d-4c1e-9a55-3d2f0e8b7c61';
  const source = document.createElement('canvas');
  source.width = 1920;
  source.height = 1080;
  const g = source.getContext('2d')!;
  const sky = g.createLinearGradient(0, 0, 1920, 1080);
  sky.addColorStop(0, '#2a6fb0');
  sky.addColorStop(1, '#f0c080');
  g.fillStyle = sky;
  g.fillRect(0, 0, 1920, 1080);
  for (let i = 0; i < 40; i++) {
    g.fillStyle = `hsl(${(i * 37) % 360} 60% 50%)`;
    g.beginPath();
    g.arc((i * 211) % 1920, (i * 137) % 1080, 40 + (i % 5) * 20, 0, Math.PI * 2);
    g.fill();
  }
  const base64 = (canvas: HTMLCanvasElement, type: string, quality?: number) => canvas.toDataURL(type, quality).split(',')[1]!;
  const pixels = (canvas: HTMLCanvasElement, x = 0, y = 0, w = canvas.width, h = canvas.height) =>
    canvas.getContext('2d')!.getImageData(x, y, w, h).data;
  const settle = async (acks: number) => {
    const start = performance.now();
    while (viewer.acks.length < acks || (viewer.engine?.getState().dimensions ?? null) === null) {
      if (performance.now() - start > 20000) throw new Error('the viewport did not settle');
      await new Promise((r) => setTimeout(r, 10));
    }
    // One more animation frame: the paint follows the acknowledgement.
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  };
  const meanDiff = (a: Uint8ClampedArray, b: Uint8ClampedArray, skip?: (i: number) => boolean) => {
    let sum = 0;
    let n = 0;
    for (let i = 0; i < a.length; i += 4) {
      if (skip?.(i / 4)) continue;
      sum += Math.abs(a[i]! - b[i]!) + Math.abs(a[i + 1]! - b[i + 1]!) + Math.abs(a[i + 2]! - b[i + 2]!);
      n += 3;
    }
    return sum / n;
  };

  const context = { displayId: 'screen-1', streamGeneration: generation };
  viewer.mount({ frame: { width: 1920, height: 1080, jpegBase64: base64(source, 'image/jpeg', 0.9), sequence: 1, ...context }, width: 1920, height: 1080 });
  await settle(1);
  const visible = viewer.canvas()!;
  const keyframeMeanDiff = meanDiff(pixels(visible), pixels(source));

  // Patches at known offsets: each repaints its box of the source with a sharp pattern
  // and is sent as PNG, cut out of the source.
  const boxes = [
    [0, 0, 64, 48],
    [1000, 333, 257, 129],
    [1856, 1031, 64, 49],
  ] as const;
  let sequence = 2;
  for (const [x, y, w, h] of boxes) {
    for (let i = 0; i < w; i += 4) {
      g.fillStyle = i % 8 === 0 ? '#ff0000' : '#00ff7f';
      g.fillRect(x + i, y, 4, h);
    }
    g.fillStyle = '#0b0b0b';
    g.fillRect(x + 3, y + 3, 5, 5);
    const cut = document.createElement('canvas');
    cut.width = w;
    cut.height = h;
    cut.getContext('2d')!.drawImage(source, x, y, w, h, 0, 0, w, h);
    viewer.mount({
      frame: {
        width: w,
        height: h,
        jpegBase64: base64(cut, 'image/png'),
        format: 'png',
        sequence,
        screenWidth: 1920,
        screenHeight: 1080,
        x,
        y,
        patchWidth: w,
        patchHeight: h,
        keyframe: false,
        ...context,
      },
      width: 1920,
      height: 1080,
    });
    await settle(sequence);
    sequence++;
  }
  const patchesExact = boxes.map(([x, y, w, h]) => {
    const a = pixels(visible, x, y, w, h);
    const b = pixels(source, x, y, w, h);
    return a.every((v, i) => v === b[i]);
  });
  const inBox = (p: number) => {
    const px = p % 1920;
    const py = Math.floor(p / 1920);
    return boxes.some(([x, y, w, h]) => px >= x && px < x + w && py >= y && py < y + h);
  };
  const outsidePatchesMeanDiff = meanDiff(pixels(visible), pixels(source), inBox);
  return {
    keyframeMeanDiff,
    patchesExact,
    outsidePatchesMeanDiff,
    acks: viewer.acks.map((a) => ({ ...a })),
    refreshes: viewer.refreshes.length,
    dimensions: viewer.engine!.getState().dimensions,
  };
}

// Runs in the page: patches the viewport cannot place.
async function refusedPatches(): Promise<{ before: unknown; otherGeneration: unknown; refreshes: number }> {
  type Lab = typeof import('../../src/lab/lab').LAB_MODULES;
  const { viewer } = (window as unknown as { lab: Lab }).lab;
  const png = (w: number, h: number, colour: string) => {
    const c = document.createElement('canvas');
    c.width = w;
    c.height = h;
    const g = c.getContext('2d')!;
    g.fillStyle = colour;
    g.fillRect(0, 0, w, h);
    return c.toDataURL('image/png').split(',')[1]!;
  };
  const waitAcks = async (n: number) => {
    const start = performance.now();
    while (viewer.acks.length < n) {
      if (performance.now() - start > 20000) throw new Error('no acknowledgement');
      await new Promise((r) => setTimeout(r, 10));
    }
  };
  const a = { displayId: 'screen-1', streamGeneration: '11111111-2222-4333-8444-555555555555' };
  const b = { displayId: 'screen-1', streamGeneration: '99999999-2222-4333-8444-555555555555' };
  const patch = (sequence: number, context: typeof a) => ({
    width: 32,
    height: 32,
    jpegBase64: png(32, 32, '#ff00ff'),
    format: 'png' as const,
    sequence,
    screenWidth: 640,
    screenHeight: 360,
    x: 8,
    y: 8,
    patchWidth: 32,
    patchHeight: 32,
    keyframe: false,
    ...context,
  });
  viewer.acks.length = 0;
  viewer.refreshes.length = 0;
  viewer.mount({ frame: null });
  viewer.mount({ frame: patch(10, a) });
  await waitAcks(1);
  const before = { ack: viewer.acks[0], refreshes: viewer.refreshes.length };
  viewer.mount({ frame: { width: 640, height: 360, jpegBase64: png(640, 360, '#204060'), format: 'png', sequence: 11, ...a } });
  await waitAcks(2);
  viewer.mount({ frame: patch(12, b) });
  await waitAcks(3);
  return { before, otherGeneration: viewer.acks.slice(1), refreshes: viewer.refreshes.length };
}

// Runs in the page: three monitors of the composite, each painted its own colour with
// its name, shown in the tiles layout.
async function compositeTiles(): Promise<{ dimensions: unknown; centres: number[][]; gutter: number[] }> {
  type Lab = typeof import('../../src/lab/lab').LAB_MODULES;
  const { viewer } = (window as unknown as { lab: Lab }).lab;
  const monitors = [
    { id: 'all-displays:3', name: 'All', left: 0, top: 0, width: 5760, height: 1080, isPrimary: false },
    { id: 'DP-1', name: 'DP-1', left: 0, top: 0, width: 1920, height: 1080, isPrimary: true },
    { id: 'DP-2', name: 'DP-2', left: 1920, top: 0, width: 1920, height: 1080, isPrimary: false },
    { id: 'HDMI-1', name: 'HDMI-1', left: 3840, top: 0, width: 1920, height: 1080, isPrimary: false },
  ];
  // The host sends the composite at half size.
  const source = document.createElement('canvas');
  source.width = 2880;
  source.height = 540;
  const g = source.getContext('2d')!;
  const colours = ['#c0392b', '#27ae60', '#2980b9'];
  colours.forEach((colour, i) => {
    g.fillStyle = colour;
    g.fillRect(i * 960, 0, 960, 540);
    g.fillStyle = '#ffffff';
    g.font = 'bold 96px sans-serif';
    g.fillText(monitors[i + 1]!.name, i * 960 + 260, 300);
  });
  viewer.acks.length = 0;
  viewer.mount({
    frame: { width: 2880, height: 540, jpegBase64: source.toDataURL('image/png').split(',')[1]!, format: 'png', sequence: 20, displayId: 'all-displays:3', streamGeneration: '0a0b0c0d-1111-4222-8333-444455556666' },
    monitors,
    layout: 'tiles',
    width: 960,
    height: 540,
  });
  const start = performance.now();
  while (viewer.acks.length < 1 || viewer.engine?.getState().dimensions?.width !== 1920) {
    if (performance.now() - start > 20000) throw new Error('the tiles were not painted');
    await new Promise((r) => setTimeout(r, 10));
  }
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const visible = viewer.canvas()!;
  const at = (x: number, y: number) => [...visible.getContext('2d')!.getImageData(x, y, 1, 1).data.slice(0, 3)];
  return { dimensions: viewer.engine!.getState().dimensions, centres: [at(100, 540), at(1900, 20), at(1900, 1060)], gutter: at(480, 100) };
}

describe('the remote viewport in Chromium', () => {
  const server = new PageServer({ dist: 'pages' });
  let browser: Browser;

  beforeAll(async () => {
    await server.start();
    browser = await launch({ locale: 'en-US' });
  });
  afterAll(async () => {
    await browser?.close();
    await server.stop();
  });

  it('paints a 1920 × 1080 JPEG keyframe and PNG patches at their offsets as the source shows them', async () => {
    const page = await server.open(browser.context, '/lab.html', 'main');
    await ready(page);
    const outcome = (await page.evaluate(`(${keyframeThenPatches.toString()})()`)) as Outcome;
    expect(outcome.dimensions).toEqual({ width: 1920, height: 1080 });
    expect(outcome.keyframeMeanDiff).toBeLessThan(3);
    expect(outcome.patchesExact).toEqual([true, true, true]);
    expect(outcome.outsidePatchesMeanDiff).toBeLessThan(3);
    const context = { displayId: 'screen-1', streamGeneration: '6f1c2a4e-0b7d-4c1e-9a55-3d2f0e8b7c61' };
    expect(outcome.acks).toEqual([1, 2, 3, 4].map((sequence) => ({ sequence, decoded: true, context })));
    expect(outcome.refreshes).toBe(0);
    await page.close();
  });

  it('refuses a patch before any keyframe and a patch of another stream generation, asking for a fresh picture', async () => {
    const page = await server.open(browser.context, '/lab.html', 'main');
    await ready(page);
    const outcome = (await page.evaluate(`(${refusedPatches.toString()})()`)) as {
      before: { ack: unknown; refreshes: number };
      otherGeneration: unknown[];
      refreshes: number;
    };
    const a = { displayId: 'screen-1', streamGeneration: '11111111-2222-4333-8444-555555555555' };
    const b = { displayId: 'screen-1', streamGeneration: '99999999-2222-4333-8444-555555555555' };
    expect(outcome.before).toEqual({ ack: { sequence: 10, context: a, decoded: false }, refreshes: 1 });
    expect(outcome.otherGeneration).toEqual([
      { sequence: 11, context: a, decoded: true },
      { sequence: 12, context: b, decoded: false },
    ]);
    expect(outcome.refreshes).toBe(2);
    // Without a picture the surface says it is waiting.
    await expect(page.getByRole('status').textContent()).resolves.toBe('Waiting for screen frames…');
    await page.close();
  });

  it('shows the composite of three monitors as tiles, the first spanning the left column', async () => {
    for (const locale of ['en-US', 'tr-TR']) {
      const context = await browser.newContext({ locale });
      const page = await server.open(context, '/lab.html', 'main');
      await ready(page);
      const outcome = (await page.evaluate(`(${compositeTiles.toString()})()`)) as { dimensions: unknown; centres: number[][]; gutter: number[] };
      expect(outcome.dimensions).toEqual({ width: 1920, height: 1080 });
      const near = (got: number[], want: number[]) => got.every((v, i) => Math.abs(v - want[i]!) <= 2);
      expect(near(outcome.centres[0]!, [0xc0, 0x39, 0x2b])).toBe(true);
      expect(near(outcome.centres[1]!, [0x27, 0xae, 0x60])).toBe(true);
      expect(near(outcome.centres[2]!, [0x29, 0x80, 0xb9])).toBe(true);
      expect(outcome.gutter).toEqual([0x10, 0x18, 0x20]);
      await expect(page.getByRole('img', { name: locale === 'tr-TR' ? /./ : 'Remote screen' }).count()).resolves.toBe(1);
      await shot(page, 'viewport-tiles');
      await context.close();
    }
  });
});
