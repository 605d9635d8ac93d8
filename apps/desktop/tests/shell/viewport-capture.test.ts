// The frame path of a session in the real shell, on an X server of its own with two
// monitors side by side (`xrandr --setmonitor`) and the witness's test card over both:
// window "main" runs a host whose frame engine captures for real and a controller, their
// session messages crossing a channel pair, and the controller hands every frame to a
// remote viewport in a second lab window. The viewport shows the left monitor's
// quadrants; a click made with xdotool moves the card's square, which then shows at the
// mapped point; asking for the other monitor shows its quadrants.
import { spawn, type ChildProcess } from 'node:child_process';
import { createInterface } from 'node:readline';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launch, lineOf, run, WITNESS_EXE, type Instance } from './instance';

const inTestEnv = process.env.VELTO_TEST_NET === '1' && !!process.env.DISPLAY;

const SESSION = '2f4e6a8c-1b3d-4f5a-9c7e-0d2b4f6a8c1e';
const CHANNEL = `velto.test.frames.${SESSION}`;
const VIEWER = `remote-${SESSION}`;

// The card's colours (velto::testing::TestCardColours).
const RED = [0xd0, 0x30, 0x30];
const GREEN = [0x30, 0xa0, 0x40];
const BLUE = [0x30, 0x50, 0xd0];
const YELLOW = [0xe0, 0xc0, 0x20];
const MAGENTA = [0xe0, 0x20, 0xe0];

type Probe = [x: number, y: number, rgb: number[]];

interface Display {
  id: string;
  left: number;
  width: number;
  is_primary: boolean;
}

describe.skipIf(!inTestEnv)('frames from the real capture to a remote viewport (scripts/test-env --with=net,display,bus)', () => {
  let app: Instance;
  let witness: ChildProcess;
  const clicks: { x: number; y: number }[] = [];
  const waiters: (() => void)[] = [];

  beforeAll(async () => {
    app = await launch({ display: 'own', screen: '3840x1080x24' });
    const env = { ...process.env, DISPLAY: app.display };
    await run('sh', ['-c', 'xrandr --setmonitor Left 1920/508x1080/286+0+0 screen && xrandr --setmonitor Right 1920/508x1080/286+1920+0 none'], env);
    const driver = app.driver;
    await driver.newSession();
    await driver.windowByLabel('main');
    await driver.navigate('velto://localhost/lab.html');
    expect(await driver.until<boolean>('window.lab && window.lab.ready')).toBe(true);
    expect(await driver.until<boolean>(`document.visibilityState === 'visible'`)).toBe(true);

    // The viewer's window first, so that the witness maps over every window of the shell.
    await driver.inPage(`await window.__VELTO__.window.create({ label: arguments[0], url: '/lab.html', visible: true });`, [VIEWER]);
    await driver.windowByLabel(VIEWER);
    expect(await driver.until<boolean>('window.lab && window.lab.ready')).toBe(true);
    await driver.execute(`window.viewerSide = window.lab.framePath.mountViewer({ channel: arguments[0] });`, [CHANNEL]);

    witness = spawn(WITNESS_EXE, [], { env, stdio: ['ignore', 'pipe', 'inherit'] });
    await lineOf(witness.stdout!, (l) => l.includes('"ready"'));
    createInterface({ input: witness.stdout! }).on('line', (line) => {
      const event = JSON.parse(line) as { kind: string; x: number; y: number };
      if (event.kind === 'button_press') clicks.push({ x: event.x, y: event.y });
      for (const w of waiters.splice(0)) w();
    });

    await driver.windowByLabel('main');
    await driver.execute(`window.lab.framePath.startFramePath({ sessionId: arguments[0], channel: arguments[1] });`, [SESSION, CHANNEL]);
  });
  afterAll(async () => {
    await app?.driver
      .windowByLabel('main')
      .then(() => app.driver.inPage(`await window.lab.framePath.framePath()?.stop();`))
      .catch(() => undefined);
    witness?.kill('SIGKILL');
    await app?.stop();
  });

  /** Waits in the viewer until its canvas shows the source size and every probe's colour. */
  const viewerShows = async (probes: Probe[], timeoutMs = 30000) => {
    await app.driver.windowByLabel(VIEWER);
    return app.driver.until<boolean>(
      `(() => {
         const canvas = window.viewerSide.canvas();
         if (!canvas || canvas.width !== 1920 || canvas.height !== 1080) return false;
         const g = canvas.getContext('2d', { alpha: false });
         return ${JSON.stringify(probes)}.every(([x, y, rgb]) => {
           const px = g.getImageData(x, y, 1, 1).data;
           return rgb.every((c, i) => Math.abs(px[i] - c) <= 28);
         });
       })()`,
      timeoutMs,
    );
  };

  const inMain = async <T>(body: string, args: unknown[] = []) => {
    await app.driver.windowByLabel('main');
    return app.driver.inPage<T>(body, args);
  };

  it('the left monitor arrives as painted quadrants, acknowledged as decoded', async () => {
    // Away from the checker board in the middle of the card and from the square.
    expect(await viewerShows([[480, 270, RED], [480, 810, BLUE], [1500, 100, RED], [1500, 1000, BLUE]])).toBe(true);
    const acks = await app.driver.execute<{ sequence: number; decoded: boolean }[]>('return window.viewerSide.acks;');
    expect(acks.length).toBeGreaterThan(0);
    expect(acks.every((a) => a.decoded)).toBe(true);

    const state = await inMain<{ monitors: Display[]; displayId: string; switching: boolean; acked: number }>(
      `const path = window.lab.framePath.framePath();
       const displays = await window.lab.shell.shell().invoke('get_host_displays');
       return { monitors: displays, displayId: path.controller.monitorState.displayId,
                switching: path.controller.monitorState.switching, acked: path.counts.acked };`,
    );
    const ordinary = state.monitors.filter((d) => !d.id.startsWith('all-displays:'));
    expect(ordinary.map((d) => [d.left, d.width])).toEqual([
      [0, 1920],
      [1920, 1920],
    ]);
    expect(state.displayId).toBe(ordinary.find((d) => d.is_primary)!.id);
    expect(state.acked).toBeGreaterThan(0);
  });

  it('after an xdotool click the square shows at the mapped point', async () => {
    const clicked = new Promise<void>((resolve) => {
      const check = () => (clicks.length > 0 ? resolve() : waiters.push(check));
      check();
    });
    await run('xdotool', ['mousemove', '--sync', '600', '300', 'click', '1'], { ...process.env, DISPLAY: app.display });
    await clicked;
    expect(clicks[0]).toEqual({ x: 600, y: 300 });
    // Beside the pointer's own picture, inside the 40-pixel square; the old square at the
    // middle of the card has gone.
    expect(await viewerShows([[600, 285, MAGENTA], [585, 300, MAGENTA], [480, 270, RED]])).toBe(true);
    await app.driver.shot('viewport-capture');
  });

  it('changeMonitor shows the second monitor', async () => {
    // A change is refused while the host still switches.
    await app.driver.windowByLabel('main');
    expect(await app.driver.until<boolean>(`!window.lab.framePath.framePath().controller.monitorState.switching`)).toBe(true);
    const right = await inMain<string>(
      `const path = window.lab.framePath.framePath();
       const right = path.controller.monitorState.monitors.find((m) => m.left === 1920 && !m.id.startsWith('all-displays:'));
       if (!path.controller.changeMonitor(right.id)) throw new Error('the change was refused');
       return right.id;`,
    );
    expect(await viewerShows([[480, 270, GREEN], [480, 810, YELLOW], [1500, 100, GREEN], [1500, 1000, YELLOW]])).toBe(true);
    await app.driver.windowByLabel('main');
    const state = await app.driver.until<{ displayId: string; switching: boolean; error: string | null }>(
      `(() => { const m = window.lab.framePath.framePath().controller.monitorState;
         return !m.switching && { displayId: m.displayId, switching: m.switching, error: m.error }; })()`,
    );
    expect(state).toEqual({ displayId: right, switching: false, error: null });
  });
});
