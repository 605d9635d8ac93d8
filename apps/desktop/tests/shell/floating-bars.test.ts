// The shared floating bars in the real WebKitGTK shell, checked on the X server: window
// "main" (the lab page) registers a controller session whose viewer window is open;
// the registry creates the three bar windows from the application's own pages. The
// controller bar is transient for the viewer, kept above and out of the taskbar;
// expanding it keeps it within 560 px; the indicator sits at the work area's bottom
// right; a drag on the bar's handle moves it; the last session's end takes all three
// windows away.
import { randomUUID } from 'node:crypto';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launch, REPO_ROOT, run, type Instance } from './instance';
import { viewableByRole, windowByRole } from './xinput';

const inTestEnv = process.env.VELTO_TEST_NET === '1' && !!process.env.DISPLAY;

const numberAfter = (text: string, label: string) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(text)?.[1]);
const windowIds = (text: string) => [...text.matchAll(/0x[0-9a-f]+/gi)].map((m) => Number.parseInt(m[0], 16));
const BARS = ['controls-shared', 'indicator-shared', 'connections-shared'] as const;

describe.skipIf(!inTestEnv)('shared floating bars in the shell (scripts/test-env --with=net,display,bus,wm)', () => {
  let app: Instance;
  let env: NodeJS.ProcessEnv;
  const sessionId = randomUUID();
  const remote = `remote-${sessionId}`;
  const session = { id: sessionId, host: false, peer: 'Office desk' };

  const inMain = async <T,>(body: string, args: unknown[] = []) => {
    await app.driver.windowByLabel('main');
    return app.driver.inPage<T>(body, args);
  };
  const inWindow = async <T,>(label: string, body: string, args: unknown[] = []) => {
    await app.driver.windowByLabel(label);
    return app.driver.inPage<T>(body, args);
  };
  const geometry = async (id: string) => {
    const info = await run('xwininfo', ['-id', id], env);
    return {
      x: numberAfter(info, 'Absolute upper-left X'),
      y: numberAfter(info, 'Absolute upper-left Y'),
      width: numberAfter(info, 'Width'),
      height: numberAfter(info, 'Height'),
    };
  };

  beforeAll(async () => {
    app = await launch({ display: 'shared' });
    env = { ...process.env, DISPLAY: app.display };
    await app.driver.newSession();
    await app.driver.windowByLabel('main');
    await app.driver.navigate('velto://localhost/lab.html');
    expect(await app.driver.until<boolean>('window.lab && window.lab.ready')).toBe(true);
  });
  afterAll(async () => {
    await app?.stop();
  });

  it('keeps the controller bar transient for the viewer, above it and out of the taskbar', async () => {
    await inMain('await window.lab.floatingBars.openViewerWindow(arguments[0], "Office desk");', [sessionId]);
    const viewer = await viewableByRole(app.display, remote);
    await inMain('window.lab.floatingBars.register(arguments[0]); window.lab.floatingBars.publishStatus(arguments[0]);', [session]);
    const bar = await viewableByRole(app.display, 'controls-shared', 30000);
    await expect
      .poll(async () => windowIds(await run('xprop', ['-id', bar, 'WM_TRANSIENT_FOR'], env).catch(() => '')), { timeout: 15000, interval: 100 })
      .toEqual([Number.parseInt(viewer, 16)]);
    await expect
      .poll(async () => await run('xprop', ['-id', bar, '_NET_WM_STATE'], env), { timeout: 10000, interval: 100 })
      .toMatch(/_NET_WM_STATE_ABOVE/);
    expect(await run('xprop', ['-id', bar, '_NET_WM_STATE'], env)).toMatch(/_NET_WM_STATE_SKIP_TASKBAR/);
  });

  it('stays within 560 px high when expanded with its panel open', async () => {
    const bar = (await windowByRole(app.display, 'controls-shared'))!;
    await inWindow(
      'controls-shared',
      `const byText = (t) => [...document.querySelectorAll('button')].find((b) => b.textContent === t);
       byText('Show control panel')?.click();
       // The section's button comes with the panel's next render.
       while (!byText('Display and audio')) await new Promise((r) => requestAnimationFrame(r));
       byText('Display and audio').click();`,
    );
    await expect
      .poll(async () => (await geometry(bar)).height, { timeout: 10000, interval: 100 })
      .toBeGreaterThan(56);
    const { width, height } = await geometry(bar);
    expect(height).toBeLessThanOrEqual(560);
    expect(width).toBe(650);
  });

  it('places the indicator 12 px inside the work area\'s right edge and 56 px above its bottom', async () => {
    const indicator = await viewableByRole(app.display, 'indicator-shared', 30000);
    const area = await run('xprop', ['-root', '_NET_WORKAREA'], env);
    const [wx, wy, ww, wh] = area.split('=')[1]!.split(',').map((n) => Number(n.trim()));
    await expect
      .poll(async () => {
        const g = await geometry(indicator);
        return [wx! + ww! - (g.x + 530), wy! + wh! - g.y];
      }, { timeout: 10000, interval: 100 })
      .toEqual([12, 56]);
    await viewableByRole(app.display, 'connections-shared', 30000);
    mkdirSync(join(REPO_ROOT, 'build/screenshots'), { recursive: true });
    await run('scrot', ['--overwrite', join(REPO_ROOT, 'build/screenshots/shell-floating-bars.png')], env);
  });

  it('moves the bar by a drag on its handle', async () => {
    const bar = (await windowByRole(app.display, 'controls-shared'))!;
    const before = await geometry(bar);
    const handle = await inWindow<{ x: number; y: number }>(
      'controls-shared',
      `const r = document.querySelector('[aria-label="Move controls"]').getBoundingClientRect();
       return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`,
    );
    const x = before.x + handle.x;
    const y = before.y + handle.y;
    await run('xdotool', ['mousemove', '--sync', String(x), String(y)], env);
    await run('xdotool', ['mousedown', '1'], env);
    for (let step = 1; step <= 10; step++) await run('xdotool', ['mousemove', '--sync', String(x - step * 15), String(y + step * 10)], env);
    await run('xdotool', ['mouseup', '1'], env);
    await expect
      .poll(async () => {
        const g = await geometry(bar);
        return Math.abs(g.x - before.x) + Math.abs(g.y - before.y);
      }, { timeout: 10000, interval: 100 })
      .toBeGreaterThan(40);
  });

  it('unmaps and destroys all three windows when the last session ends', async () => {
    // One scan at a time: each runs an xprop per window.
    const rolesNow = async () => {
      const found: (string | null)[] = [];
      for (const label of BARS) found.push(await windowByRole(app.display, label));
      return found;
    };
    // All three are there first; the connections list can come up after the other two.
    let ids: (string | null)[] = [];
    await expect
      .poll(async () => {
        ids = await rolesNow();
        return Object.fromEntries(BARS.map((l, i) => [l, ids[i] !== null]));
      }, { timeout: 15000, interval: 100 })
      .toEqual({ 'controls-shared': true, 'indicator-shared': true, 'connections-shared': true });
    await inMain('window.lab.floatingBars.unregister(arguments[0]);', [sessionId]);
    await expect
      .poll(async () => (await rolesNow()).every((id) => id === null), { timeout: 15000, interval: 100 })
      .toBe(true);
    for (const id of ids) {
      const info = await run('xwininfo', ['-id', id!], env).catch(() => 'gone');
      expect(info).not.toMatch(/IsViewable/);
    }
    expect(await inMain<boolean>('return window.lab.floatingBars.registryState().active;')).toBe(false);
  });
});
