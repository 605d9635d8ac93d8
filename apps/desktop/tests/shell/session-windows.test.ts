// The session windows in the real WebKitGTK shell, checked on the X server: window
// "main" (the lab page) runs the connection engine of one controller session; its viewer
// window stays unmapped until the viewer says "ready" (the test says it from the viewer's
// own page), is then mapped and focused; the transfer window is transient for it; a
// session bar placed as the bar places itself sits 12 px inside the work area's right
// edge and 56 px above its bottom; alt+F4 on the viewer, once confirmed, stops the
// session.
// Under VELTO_BENCH=1 it also times the viewer window from creation to ready and shown
// against a bare creation of the same page to its first "ready".
import { randomUUID } from 'node:crypto';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launch, REPO_ROOT, run, type Instance } from './instance';
import { viewableByRole, windowByRole, XInput } from './xinput';

const inTestEnv = process.env.VELTO_TEST_NET === '1' && !!process.env.DISPLAY;
const bench = process.env.VELTO_BENCH === '1';

const numberAfter = (text: string, label: string) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(text)?.[1]);
const windowIds = (text: string) => [...text.matchAll(/0x[0-9a-f]+/gi)].map((m) => Number.parseInt(m[0], 16));

describe.skipIf(!inTestEnv)('session windows in the shell (scripts/test-env --with=net,display,bus,wm)', () => {
  let app: Instance;
  let env: NodeJS.ProcessEnv;
  const sessionId = randomUUID();
  const remote = `remote-${sessionId}`;
  const transfer = `transfer-${sessionId}`;

  const inMain = async <T,>(body: string, args: unknown[] = []) => {
    await app.driver.windowByLabel('main');
    return app.driver.inPage<T>(body, args);
  };
  const labState = () =>
    inMain<{ phase: string | null; failure: unknown; events: { kind: string; detail: unknown }[] }>(
      'return window.lab.sessionWindows.state();',
    );

  beforeAll(async () => {
    app = await launch({ display: 'shared' });
    env = { ...process.env, DISPLAY: app.display };
    await app.driver.newSession();
    await app.driver.windowByLabel('main');
    await app.driver.navigate('velto://localhost/lab.html');
    expect(await app.driver.until<boolean>('window.lab && window.lab.ready')).toBe(true);
    expect(await app.driver.until<boolean>(`document.visibilityState === 'visible'`)).toBe(true);
  });
  afterAll(async () => {
    await app?.stop();
  });

  it('keeps the viewer unmapped until ready, then maps and focuses it; the transfer window is transient for it', async () => {
    await inMain('window.lab.sessionWindows.mountMain({ sessionId: arguments[0], hostName: "Office desk" });', [sessionId]);
    // The page loaded ("created"); a viewer page that does not announce itself yet leaves
    // the window there, and nothing of it is on screen until the test says "ready" from
    // that page. (A viewer page that announces itself goes straight to "ready".)
    await expect
      .poll(async () => (await labState()).phase, { timeout: 20000, interval: 100 })
      .toMatch(/^(created|ready)$/);
    if ((await labState()).phase === 'created') {
      const early = await windowByRole(app.display, remote);
      if (early) expect(await run('xwininfo', ['-id', early], env)).toMatch(/Map State: IsUnMapped/);
      await app.driver.windowByLabel(remote);
      await app.driver.execute('new BroadcastChannel("velto.remote." + arguments[0]).postMessage({ type: "ready" });', [sessionId]);
    }
    const viewer = await viewableByRole(app.display, remote);
    expect((await labState()).phase).toBe('ready');
    await expect
      .poll(async () => windowIds(await run('xprop', ['-root', '_NET_ACTIVE_WINDOW'], env))[0], { timeout: 10000, interval: 100 })
      .toBe(Number.parseInt(viewer, 16));
    const title = await run('xprop', ['-id', viewer, '_NET_WM_NAME'], env);
    expect(title).toContain('Office desk · ');

    // An incoming offer opens the transfer window as the viewer's child.
    await inMain('window.lab.sessionWindows.setSnapshot({ incomingFile: { batchId: "b1", transferId: "t1", name: "a.txt" } });');
    const child = await viewableByRole(app.display, transfer);
    const transient = await run('xprop', ['-id', child, 'WM_TRANSIENT_FOR'], env);
    expect(windowIds(transient)).toEqual([Number.parseInt(viewer, 16)]);
    await inMain('window.lab.sessionWindows.setSnapshot({ incomingFile: { batchId: "b1", transferId: "t2", name: "b.txt" } });');
  });

  it('places the session bar 12 px inside the work area\'s right edge and 56 px above its bottom', async () => {
    await inMain('await window.lab.sessionWindows.openIndicator();');
    const bar = await viewableByRole(app.display, 'indicator-shared');
    const area = await run('xprop', ['-root', '_NET_WORKAREA'], env);
    const [wx, wy, ww, wh] = area.split('=')[1]!.split(',').map((n) => Number(n.trim()));
    await expect
      .poll(async () => {
        const info = await run('xwininfo', ['-id', bar], env);
        const x = numberAfter(info, 'Absolute upper-left X');
        const y = numberAfter(info, 'Absolute upper-left Y');
        const width = numberAfter(info, 'Width');
        return [wx! + ww! - (x + width), wy! + wh! - y];
      }, { timeout: 10000, interval: 100 })
      .toEqual([12, 56]);
    // The whole screen: main, the viewer, its transfer window and the bar at the bottom right.
    mkdirSync(join(REPO_ROOT, 'build/screenshots'), { recursive: true });
    await run('scrot', ['--overwrite', join(REPO_ROOT, 'build/screenshots/shell-session-windows.png')], env);
  });

  it('alt+F4 on the viewer stops the session', async () => {
    // The viewer asks before it closes; main stands in for the end-confirmation dialog.
    await inMain(
      `const confirm = new BroadcastChannel('velto.desktop.connection.confirmation');
       confirm.onmessage = (e) => { if (e.data && e.data.type === 'request') confirm.postMessage({ type: 'result', id: e.data.id, confirmed: true }); };
       window.confirmEnd = confirm;`,
    );
    const input = new XInput(app.display);
    await input.focus(remote);
    await input.key('alt+F4');
    await expect
      .poll(async () => (await labState()).events.filter((e) => e.kind === 'stop').map((e) => e.detail), { timeout: 15000, interval: 100 })
      .toEqual([[sessionId, 'local_stop']]);
    await inMain('await window.lab.sessionWindows.unmountMain();');
  });

  it.skipIf(!bench)('benchmark: viewer window ready and shown against a bare create of the same page', async () => {
    const probe = await inMain<number | null>('return await window.lab.sessionWindows.timeBareWindow(arguments[0], 5000);', [randomUUID()]);
    if (probe === null) {
      console.log('skip remote_window_ready: the page at "/?remote=" does not announce itself yet');
      return;
    }
    const ours: number[] = [];
    const bare: number[] = [];
    for (let round = 0; round < 10; round++) {
      // Alternating, so that both see the same load.
      ours.push(await inMain<number>('return await window.lab.sessionWindows.timeRemoteWindow(arguments[0]);', [randomUUID()]));
      const b = await inMain<number | null>('return await window.lab.sessionWindows.timeBareWindow(arguments[0]);', [randomUUID()]);
      if (b !== null) bare.push(b);
    }
    const median = (v: number[]) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)]!;
    const o = median(ours);
    const b = median(bare);
    console.log(`figure remote_window_ready_ms ${o.toFixed(1)} ms`);
    console.log(`figure bare_window_ready_ms ${b.toFixed(1)} ms`);
    console.log(`ratio remote_window_ready_vs_bare ${(o / b).toFixed(3)}`);
  }, 300000);
});
