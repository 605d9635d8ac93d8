// Viewer input to "/input" in the real WebKitGTK shell: pointer moves (30 a second), a
// click a second and a key every 500 ms typed with xdotool into the viewer window
// "remote-<id>" of velto_pages, timed on this process's clock from the xdotool call to
// the arrival of the event at a stand-in "/input". Ours: viewer → the session's
// broadcast channel → window "main" → controller `sendInput` → channel pair → host →
// host input queue → "/input" client. Bare: a listener in the viewer posting each event
// itself. The two alternate in 5-second phases over 40 seconds. Runs only with
// VELTO_BENCH=1 (scripts/bench).
import { createServer, type IncomingMessage, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { InputTimings, PHASE_MS, PHASES, printInputFigures } from '../support/inputTimings';
import { installBareListener, startPipeline } from '../support/viewerInputBench';
import { makeFrame } from '../support/viewerStandIn';
import { launch, run, type Instance } from './instance';
import { viewableByRole, XInput } from './xinput';

const bench = process.env.VELTO_BENCH === '1' && !!process.env.DISPLAY;
const SESSION = '6c2f1a9e-4b3d-4e8a-9f71-2d5c8b0a3e14';
const LABEL = `remote-${SESSION}`;
const TOKEN = 'c'.repeat(32);
const ORIGIN = 'velto://localhost';

const timings = new InputTimings();
const sink = createServer((req: IncomingMessage, res: ServerResponse) => {
  const cors = {
    'access-control-allow-origin': ORIGIN,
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

let app: Instance;

beforeAll(async () => {
  if (!bench) return;
  await new Promise<void>((done) => sink.listen(0, '127.0.0.1', done));
  timings.url = `http://127.0.0.1:${(sink.address() as AddressInfo).port}/input`;
  app = await launch({ display: 'shared' });
  await app.driver.newSession();
  await app.driver.windowByLabel('main');
  await app.driver.navigate('velto://localhost/lab.html');
  expect(await app.driver.until<boolean>('window.lab && window.lab.ready')).toBe(true);
}, 120000);
afterAll(async () => {
  await app?.stop();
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
    const driver = app.driver;
    await driver.inPage(`await (${startPipeline.toString()})(arguments[0]);`, [{ sessionId: SESSION, url: timings.url, token: TOKEN, status }], 60000);
    await driver.inPage(`await window.__VELTO__.window.create({ label: arguments[0], url: '/?remote=' + arguments[1], width: 1280, height: 800, visible: true });`, [LABEL, SESSION]);
    expect(await driver.until<boolean>('window.benchViewerReady === true')).toBe(true);
    await driver.inPage(`window.benchChannel.postMessage(await (${makeFrame.toString()})({ sequence: 1 }));`);
    const windowId = await viewableByRole(app.display, LABEL);
    await driver.windowByLabel(LABEL);
    await driver.inPage(`(${installBareListener.toString()})(arguments[0], arguments[1]);`, [timings.url, TOKEN]);
    expect(await driver.until<boolean>(`(document.querySelector('canvas')?.getBoundingClientRect().width ?? 0) > 0`)).toBe(true);
    const box = await driver.inPage<{ left: number; top: number; width: number; height: number }>(
      `const r = document.querySelector('canvas').getBoundingClientRect(); return { left: r.left, top: r.top, width: r.width, height: r.height };`,
    );
    timings.width = box.width;
    const env = { ...process.env, DISPLAY: app.display };
    const xdotool = (...args: string[]) => run('xdotool', args, env);
    await xdotool('windowraise', windowId);
    await new XInput(app.display).focus(LABEL);
    const clickY = String(Math.round(box.top + box.height * 0.8));
    const clickX = String(Math.round(box.left + box.width / 2));
    await xdotool('mousemove', '--window', windowId, clickX, clickY);
    await xdotool('click', '1');
    await xdotool('key', 'Left');
    for (let i = 0; i < 200 && timings.arrivalCount < 2; i++) await new Promise((r) => setTimeout(r, 50));
    expect(timings.arrivedKinds).toEqual(['ours:click', 'ours:key']);
    timings.reset();

    const moveY = String(Math.round(box.top + box.height * 0.3));
    await timings.drive(
      async (road) => {
        timings.road = road;
        await driver.inPage('window.benchSetRoad(arguments[0]);', [road]);
      },
      {
        width: box.width,
        move: async (i) => {
          const x = String(Math.round(box.left + timings.movePixel(i)));
          timings.dispatched('move', i, performance.now());
          await xdotool('mousemove', '--window', windowId, x, moveY);
        },
        clickAt: async () => void (await xdotool('mousemove', '--window', windowId, clickX, clickY)),
        click: async (i) => {
          timings.dispatched('click', i, performance.now());
          await xdotool('click', '1');
        },
        key: async (i) => {
          timings.dispatched('key', i, performance.now());
          await xdotool('key', 'Left');
        },
      },
    );
    const figures = printInputFigures('webkit', timings);
    expect(figures.ours.count).toBeGreaterThan(0);
    expect(figures.bare.count).toBeGreaterThan(0);
  },
  PHASES * PHASE_MS + 120000,
);
