// @vitest-environment node
// The host's wallpaper in a session, on fake timers: the host's owner against the fake
// native table's real answers and scripted ones, its restores and renewals, and the
// controller's wanted state and the statuses it counts.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { remoteWallpaperTool, WALLPAPER_RENEW_MS } from '../../../src/v2/tools/remoteWallpaper';
import { toolSide } from '../../support/toolSession';

beforeEach(() => {
  vi.useFakeTimers({ now: 1_000_000 });
});
afterEach(() => {
  vi.useRealTimers();
});

const SUPPORTED = { wallpaper: true };
const UNAVAILABLE = { visible: false, available: false, error: 'wallpaper_unavailable' };

async function host(features: Record<string, unknown> = SUPPORTED) {
  const tool = remoteWallpaperTool();
  const side = await toolSide('host', { wallpaper: tool }, { features });
  await vi.advanceTimersByTimeAsync(0);
  return {
    ...side,
    tool,
    statuses: () => side.channel().of('wallpaper_status'),
    applied: () => side.calls('set_host_wallpaper').map((a) => a.visible),
    restores: () => side.calls('restore_host_wallpaper').length,
  };
}

async function controller(features: Record<string, unknown> = SUPPORTED) {
  const tool = remoteWallpaperTool();
  const side = await toolSide('controller', { wallpaper: tool }, { features });
  return { ...side, tool, modes: () => side.channel().of('wallpaper_mode'), change: (v: boolean) => tool.changeWallpaperVisibility(side.run(), v) };
}

const shown = (v: boolean) => ({ answer: { requestedVisible: v, visible: v } });

describe('the host', () => {
  it('fails the first apply against the real codes, restores, and reports it unavailable', async () => {
    const h = await host();
    expect(h.calls('set_host_wallpaper')).toEqual([{ sessionId: h.session.id, visible: false, leaseMs: 10000 }]);
    expect(h.statuses()).toEqual([{ requestedVisible: false, ...UNAVAILABLE }]);
    expect(h.restores()).toBe(1);
    expect(h.runtime.snapshot()).toMatchObject({ wallpaperUnavailable: true });
    // A failed owner does not renew, but a change applies again; each failure restores.
    await vi.advanceTimersByTimeAsync(WALLPAPER_RENEW_MS * 2);
    expect(h.applied()).toEqual([false]);
    h.deliver({ type: 'wallpaper_mode', visible: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(h.statuses().at(-1)).toEqual({ requestedVisible: true, ...UNAVAILABLE });
    expect(h.restores()).toBe(2);
    await h.runtime.shutdown();
    expect(h.restores()).toBe(3);
  });

  it('renews a success every 3000 ms and restores at stop', async () => {
    const h = await (async () => {
      const tool = remoteWallpaperTool();
      const side = await toolSide('host', { wallpaper: tool }, { features: SUPPORTED });
      return side;
    })();
    // The first apply already ran against the real codes; script the next ones.
    h.table.script('set_host_wallpaper', shown(true), shown(true), shown(true), shown(true));
    h.deliver({ type: 'wallpaper_mode', visible: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(h.channel().of('wallpaper_status').at(-1)).toEqual({ requestedVisible: true, visible: true, available: true });
    await vi.advanceTimersByTimeAsync(WALLPAPER_RENEW_MS - 1);
    expect(h.calls('set_host_wallpaper')).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    await vi.advanceTimersByTimeAsync(WALLPAPER_RENEW_MS);
    expect(h.calls('set_host_wallpaper').map((a) => a.visible)).toEqual([false, true, true, true]);
    const restores = h.calls('restore_host_wallpaper').length;
    await h.runtime.shutdown();
    expect(h.calls('restore_host_wallpaper')).toHaveLength(restores + 1);
  });

  it('two quick changes while a call runs: only the last is applied once that call returned', async () => {
    const h = await host();
    let release!: () => void;
    h.table.script('set_host_wallpaper', { until: new Promise<void>((r) => (release = r)), ...shown(true) }, shown(true));
    h.deliver({ type: 'wallpaper_mode', visible: true });
    await vi.advanceTimersByTimeAsync(0);
    h.deliver({ type: 'wallpaper_mode', visible: false });
    h.deliver({ type: 'wallpaper_mode', visible: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(h.applied()).toEqual([false, true]);
    release();
    await vi.advanceTimersByTimeAsync(0);
    // The superseded call's answer is inert: one status, for the last state.
    expect(h.applied()).toEqual([false, true, true]);
    expect(h.statuses().slice(1)).toEqual([{ requestedVisible: true, visible: true, available: true }]);
  });

  it("the host's teardown waits for the restore before it lets go of input", async () => {
    const h = await host();
    let release!: () => void;
    h.table.script('restore_host_wallpaper', { until: new Promise<void>((r) => (release = r)), answer: null });
    const done = h.runtime.shutdown();
    await vi.advanceTimersByTimeAsync(0);
    const revoked = () => h.calls('set_host_input_session').filter((a) => a.active === false).length;
    expect(h.restores()).toBe(2);
    expect(revoked()).toBe(0);
    release();
    await done;
    expect(revoked()).toBe(1);
  });

  it('without the feature still applies and restores natively, but sends no status', async () => {
    const h = await host({});
    expect(h.applied()).toEqual([false]);
    expect(h.restores()).toBe(1);
    expect(h.statuses()).toEqual([]);
  });

  it('a new channel gets a new owner after the old one restored, first hidden again', async () => {
    const h = await host();
    h.table.script('set_host_wallpaper', shown(true));
    h.deliver({ type: 'wallpaper_mode', visible: true });
    await vi.advanceTimersByTimeAsync(0);
    const first = h.tool.owner(h.run());
    await h.reconnect();
    await vi.advanceTimersByTimeAsync(0);
    expect(h.tool.owner(h.run())).not.toBe(first);
    expect(h.applied()).toEqual([false, true, false]);
    expect(h.restores()).toBe(3);
  });
});

describe('the controller', () => {
  it('says "hidden" after authentication, counts only a status for the wanted state, and shows the failure', async () => {
    const c = await controller();
    expect(c.modes()).toEqual([{ visible: false }]);
    expect(c.runtime.snapshot()).toMatchObject({ wallpaperSupported: true, wallpaperVisible: false, wallpaperUnavailable: false });
    c.deliver({ type: 'wallpaper_status', requestedVisible: false, ...UNAVAILABLE });
    expect(c.runtime.snapshot()).toMatchObject({ wallpaperUnavailable: true });
    c.change(true);
    c.change(false);
    c.change(true);
    expect(c.modes()).toEqual([{ visible: false }, { visible: true }, { visible: false }, { visible: true }]);
    expect(c.runtime.snapshot()).toMatchObject({ wallpaperVisible: true, wallpaperUnavailable: false });
    // An answer to the state no longer wanted is ignored.
    c.deliver({ type: 'wallpaper_status', requestedVisible: false, visible: false, available: true });
    expect(c.runtime.snapshot()).toMatchObject({ wallpaperVisible: true, wallpaperUnavailable: false });
    c.deliver({ type: 'wallpaper_status', requestedVisible: true, ...UNAVAILABLE });
    expect(c.runtime.snapshot()).toMatchObject({ wallpaperVisible: false, wallpaperUnavailable: true });
  });

  it('without the feature offers no control and sends nothing', async () => {
    const c = await controller({});
    c.change(true);
    expect(c.modes()).toEqual([]);
    expect(c.runtime.snapshot()).toMatchObject({ wallpaperSupported: false, wallpaperVisible: false });
  });
});
