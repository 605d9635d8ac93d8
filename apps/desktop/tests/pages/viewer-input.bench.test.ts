// Viewer input to "/input" in Chromium: pointer moves (30 a second), a click a second
// and a key every 500 ms, dispatched through the DevTools protocol into the viewer
// window, timed on this process's clock from the dispatch to the arrival of the event
// at a stand-in "/input". Ours: viewer → the session's broadcast channel → window
// "main" → controller `sendInput` → channel pair → host → host input queue → "/input"
// client. Bare: a listener in the viewer posting each event itself. The two alternate
// in 5-second phases over 40 seconds. Runs only with VELTO_BENCH=1.
import { randomUUID } from 'node:crypto';
import { createServer, type IncomingMessage, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { installBareListener, startPipeline } from '../support/viewerInputBench';
import { makeFrame } from '../support/viewerStandIn';
import { launch, PageServer, type Browser } from './harness';
import { InputTimings, PHASE_MS, PHASES, printInputFigures, type Road } from '../support/inputTimings';

const bench = process.env.VELTO_BENCH === '1';
const SESSION = randomUUID();
const TOKEN = 'b'.repeat(32);

let server: PageServer;
let browser: Browser;
const timings = new InputTimings();
let origin = '';
const sink = createServer((req: IncomingMessage, res: ServerResponse) => {
  const cors = {
    'access-control-allow-origin': origin,
    'access-control-allow-methods': 'POST',
    'access-control-allow-headers': 'authorization, content-type',
    'access-control-max-age': '600',
  };
  if (req.method === 'OPTIONS') {
    res.writeHead(204, cors).end();
    return;
  }
  const chunks: Buffer[] = [];
  req.on('data', (c: Buffer) => chunks.push(c));
  req.on('end', () => {
    const at = performance.now();
    try {
      timings.arrived(JSON.parse(Buffer.concat(chunks).toString('utf8')), at);
    } catch {
      // Not a body of ours.
    }
    res.writeHead(200, { ...cors, 'content-type': 'application/json' }).end(JSON.stringify({ elevated: false, inputAvailable: true, elevationRequired: false }));
  });
});

beforeAll(async () => {
  if (!bench) return;
  await new Promise<void>((done) => sink.listen(0, '127.0.0.1', done));
  const inputUrl = `http://127.0.0.1:${(sink.address() as AddressInfo).port}/input`;
  server = new PageServer({ dist: 'pages', connect: [new URL(inputUrl).origin] });
  await server.start();
  origin = server.pageOrigin();
  // The shell gives every session window these flags, so that a window in the
  // background keeps its pace; the bench's windows get them too.
  browser = await launch({
    locale: 'en-US',
    args: ['--disable-background-timer-throttling', '--disable-renderer-backgrounding', '--disable-backgrounding-occluded-windows'],
  });
  timings.url = inputUrl;
});
afterAll(async () => {
  await browser?.close();
  await server?.stop();
  sink.closeAllConnections();
  await new Promise<void>((done) => sink.close(() => done()));
});

const status = {
  type: 'status',
  session: { id: SESSION, state: 'active', mode: 'quick', hostDevice: { name: 'host' } },
  inputAllowed: true,
  transportReconnecting: false,
  hostLockRemaining: null,
  inputRecoveryState: 'idle',
  captureUnavailable: false,
  monitors: { monitors: [], displayId: null, streamGeneration: null, switching: false, error: null },
  locale: 'en-US',
};

it.skipIf(!bench)(
  'viewer input reaches "/input" through the session road and bare, alternating',
  async () => {
    const context = browser.context;
    const main: Page = await server.open(context, '/lab.html', 'main');
    await main.waitForFunction(() => (window as unknown as { lab?: { ready?: boolean } }).lab?.ready === true);
    await main.evaluate(startPipeline, { sessionId: SESSION, url: timings.url, token: TOKEN, status });
    const viewer = await server.open(context, `/index.html?remote=${SESSION}`, `remote-${SESSION}`);
    await viewer.bringToFront();
    await viewer.evaluate(`(${installBareListener.toString()})(${JSON.stringify(timings.url)}, ${JSON.stringify(TOKEN)})`);
    await main.evaluate(async (frame) => (window as unknown as { benchChannel: BroadcastChannel }).benchChannel.postMessage(frame), await main.evaluate(makeFrame, { sequence: 1 }));
    const canvas = viewer.getByRole('img', { name: 'Remote screen' });
    await canvas.waitFor();
    await viewer.waitForFunction(() => (document.querySelector('canvas')?.getBoundingClientRect().width ?? 0) > 0);
    const box = (await canvas.boundingBox())!;
    // The click that gives the picture the keyboard; its arrival is not a sample.
    timings.width = box.width;
    await viewer.mouse.click(box.x + box.width / 2, box.y + box.height * 0.8);
    await viewer.keyboard.press('ArrowLeft');
    await expect.poll(() => timings.arrivedKinds, { timeout: 10000 }).toEqual(['ours:click', 'ours:key']);
    timings.reset();

    const setRoad = async (road: Road) => {
      timings.road = road;
      await main.evaluate((r) => void ((window as unknown as { benchRoad: string }).benchRoad = r), road);
      await viewer.evaluate((bare) => void ((window as unknown as { benchBare: boolean }).benchBare = bare), road === 'bare');
    };
    await timings.drive(setRoad, {
      move: async (i) => {
        const px = box.x + timings.movePixel(i);
        timings.dispatched('move', i, performance.now());
        await viewer.mouse.move(px, box.y + box.height * 0.3);
      },
      click: async (i) => {
        timings.dispatched('click', i, performance.now());
        await viewer.mouse.down();
        await viewer.mouse.up();
      },
      key: async (i) => {
        timings.dispatched('key', i, performance.now());
        await viewer.keyboard.press('ArrowLeft');
      },
      width: box.width,
      clickAt: async () => viewer.mouse.move(box.x + box.width / 2, box.y + box.height * 0.8),
    });
    const figures = printInputFigures('chromium', timings);
    expect(figures.ours.count).toBeGreaterThan(0);
    expect(figures.bare.count).toBeGreaterThan(0);
  },
  PHASES * PHASE_MS + 60000,
);
