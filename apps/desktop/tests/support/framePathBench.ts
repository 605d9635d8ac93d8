// The viewport's and the frame path's benchmarks as pages run them, in Chromium and in
// the real shell alike. Each function is handed to the page as source text, so it uses
// nothing but its arguments and `window.lab`.
import type * as FramePathLab from '../../src/lab/framePathLab';
import type * as ShellModule from '../../src/lib/shell';
import type * as ViewportEngine from '../../src/v2/viewer/viewportEngine';

interface BenchLab {
  shell: typeof ShellModule;
  viewportEngine: typeof ViewportEngine;
  framePath: typeof FramePathLab;
}

/**
 * Runs in the page: `count` distinct photo-like 1920 × 1080 pictures (gradients,
 * translucent shapes, grain) as base64 JPEG at quality 0.7.
 */
export async function photoFrames(count: number): Promise<string[]> {
  const W = 1920;
  const H = 1080;
  const draw = document.createElement('canvas');
  draw.width = W;
  draw.height = H;
  const g = draw.getContext('2d', { willReadFrequently: true })!;
  const noise = g.createImageData(W, H);
  const frames: string[] = [];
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
    frames.push(draw.toDataURL('image/jpeg', 0.7).split(',')[1]!);
  }
  return frames;
}

export interface ViewportFigures {
  viewportMs: number;
  bitmapMs: number;
  meanBytes: number;
}

/**
 * Runs in the page: each picture from its base64 text through the viewport engine to the
 * painted canvas, against the bare `createImageBitmap` + `drawImage` of the same bytes,
 * alternating picture by picture; both end at a 1-pixel `getImageData`. Medians of the
 * second of two rounds (the first warms both paths up).
 */
export async function measureViewport(pictures: string[]): Promise<ViewportFigures> {
  const { viewportEngine } = (window as unknown as { lab: BenchLab }).lab;
  const W = 1920;
  const H = 1080;
  const frames = pictures.map((base64) => ({ base64, bytes: viewportEngine.base64Bytes(base64) }));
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
  visible.remove();
  bare.remove();
  const median = (xs: number[]) => {
    const s = [...xs].sort((a, b) => a - b);
    return s.length % 2 ? s[(s.length - 1) / 2]! : (s[s.length / 2 - 1]! + s[s.length / 2]!) / 2;
  };
  return { viewportMs: median(ours), bitmapMs: median(theirs), meanBytes: frames.reduce((a, f) => a + f.bytes.length, 0) / frames.length };
}

export interface FramePathInput {
  sessionId: string;
  phaseMs: number;
  /** Phases in all, alternating: the frame path first, then the bare loop, and so on. */
  phases: number;
}

export interface FramePathFigures {
  /** Frames per second acknowledged as decoded through the frame path, per phase. */
  ours: number[];
  /** Frames per second drawn by the bare loop, per phase. */
  bare: number[];
  bareFailures: string[];
}

/**
 * Runs in the window of a started frame path (`lab.framePath.startFramePath`): phases of
 * the frame path (host pulls → channel pair → viewport in the viewer window → decoded
 * acknowledgements back) alternate with phases of a bare 40 ms loop of
 * `next_screen_frame` + `createImageBitmap` + `drawImage` on the same capture.
 */
export async function framePathPhases(input: FramePathInput): Promise<FramePathFigures> {
  const lab = (window as unknown as { lab: BenchLab }).lab;
  const path = lab.framePath.framePath();
  if (!path) throw new Error('no frame path runs');
  const s = lab.shell.shell();
  const canvas = document.createElement('canvas');
  const g = canvas.getContext('2d', { alpha: false })!;
  const out: FramePathFigures = { ours: [], bare: [], bareFailures: [] };
  const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

  type Frame = {
    jpeg_base64: string;
    format?: string;
    unchanged?: boolean;
    screen_width?: number;
    screen_height?: number;
    width: number;
    height: number;
    x?: number;
    y?: number;
    patch_width?: number;
    patch_height?: number;
  };
  const bareLoop = (ms: number) =>
    new Promise<number>((resolve) => {
      let frames = 0;
      let busy = false;
      let keyframe = true;
      const started = performance.now();
      const timer = setInterval(async () => {
        if (performance.now() - started >= ms) {
          clearInterval(timer);
          resolve((frames * 1000) / (performance.now() - started));
          return;
        }
        if (busy) return;
        busy = true;
        try {
          const f = (await s.invoke('next_screen_frame', { sessionId: input.sessionId, forceKeyframe: keyframe })) as Frame | null;
          if (f && !f.unchanged && f.jpeg_base64) {
            keyframe = false;
            const bytes = lab.viewportEngine.base64Bytes(f.jpeg_base64);
            const bitmap = await createImageBitmap(new Blob([bytes], { type: f.format === 'png' ? 'image/png' : 'image/jpeg' }));
            const w = f.screen_width ?? f.width;
            const h = f.screen_height ?? f.height;
            if (canvas.width !== w || canvas.height !== h) {
              canvas.width = w;
              canvas.height = h;
            }
            g.drawImage(bitmap, f.x ?? 0, f.y ?? 0, f.patch_width ?? w, f.patch_height ?? h);
            bitmap.close();
            frames += 1;
          }
        } catch (e) {
          out.bareFailures.push(String((e as Error)?.message ?? e));
        } finally {
          busy = false;
        }
      }, 40);
    });

  path.pause();
  for (let phase = 0; phase < input.phases; phase++) {
    if (phase % 2 === 0) {
      const before = path.counts.acked;
      const started = performance.now();
      path.resume();
      await sleep(input.phaseMs);
      path.pause();
      out.ours.push(((path.counts.acked - before) * 1000) / (performance.now() - started));
    } else {
      out.bare.push(await bareLoop(input.phaseMs));
    }
  }
  path.resume();
  return out;
}
