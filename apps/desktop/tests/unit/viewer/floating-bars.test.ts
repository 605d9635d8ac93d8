// The shared floating bars: notice keys and the attention serial, the command filter
// of each surface, selection, and the life of the three windows, driven through a
// fake shell, in-memory broadcast channels and a hand-moved clock.
import { renderHook, act } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { FakeShell } from '../../../src/lib/fakeShell';
import type { Message, WindowChannel } from '../../../src/v2/session/connectionEngine';
import { SharedBarsClient, SurfaceSizer, useSessionBarExpansion } from '../../../src/v2/viewer/sharedBars';
import {
  BARS_CHANNEL,
  CONNECTIONS_LABEL,
  CONTROLS_LABEL,
  FloatingControlsRegistry,
  INDICATOR_LABEL,
  sessionBarNoticeKeys,
  type BarsSnapshot,
} from '../../../src/v2/viewer/useFloatingControlsOwner';

const A = '11111111-1111-4111-8111-111111111111';
const B = '22222222-2222-4222-8222-222222222222';
const H = '33333333-3333-4333-8333-333333333333';

/** Broadcast channels of one origin: a post reaches every other open end of the name. */
class ChannelBus {
  private readonly ends = new Map<string, Set<{ deliver: (m: Message) => void }>>();
  readonly log: { name: string; message: Message }[] = [];

  open = (name: string, onMessage: (m: Message) => void): WindowChannel => {
    let set = this.ends.get(name);
    if (!set) this.ends.set(name, (set = new Set()));
    const end = { deliver: onMessage };
    set.add(end);
    return {
      post: (message) => {
        this.log.push({ name, message });
        for (const other of [...set!]) if (other !== end) queueMicrotask(() => other.deliver(structuredClone(message)));
      },
      close: () => void set!.delete(end),
    };
  };

  posted(name: string, type?: string): Message[] {
    return this.log.filter((e) => e.name === name && (type === undefined || e.message.type === type)).map((e) => e.message);
  }
}

class ManualClock {
  time = 1000;
  private timers: { at: number; every: number | null; run: () => void; id: number }[] = [];
  private next = 1;
  now = () => this.time;
  setTimeout = (run: () => void, ms: number) => this.add(run, ms, null);
  setInterval = (run: () => void, ms: number) => this.add(run, ms, ms);
  clearTimeout = (id: unknown) => void (this.timers = this.timers.filter((t) => t.id !== id));
  clearInterval = (id: unknown) => this.clearTimeout(id);
  private add(run: () => void, ms: number, every: number | null): number {
    const id = this.next++;
    this.timers.push({ at: this.time + ms, every, run, id });
    return id;
  }
  advance(ms: number): void {
    const end = this.time + ms;
    for (;;) {
      const due = this.timers.filter((t) => t.at <= end).sort((a, b) => a.at - b.at)[0];
      if (!due) break;
      this.time = Math.max(this.time, due.at);
      if (due.every === null) this.clearTimeout(due.id);
      else due.at += due.every;
      due.run();
    }
    this.time = end;
  }
}

const flush = async () => {
  for (let i = 0; i < 6; i += 1) await new Promise((r) => setTimeout(r, 0));
};

interface Rig {
  shell: FakeShell;
  bus: ChannelBus;
  clock: ManualClock;
  registry: FloatingControlsRegistry;
  selected: string[];
  surface(name: 'controls' | 'indicator' | 'connections'): { post(m: Message): void; heard: Message[] };
  last(): BarsSnapshot;
}

function rig(platform: unknown = 'linux'): Rig {
  const shell = new FakeShell('main');
  shell.handle('get_platform_info', () => platform);
  shell.handle('attach_session_controls', (args) => {
    if (!shell.windows.get(`remote-${String(args.sessionId)}`)) throw 'controls_window_unavailable';
    return null;
  });
  shell.handle('show_passive_session_window', () => false);
  const bus = new ChannelBus();
  const clock = new ManualClock();
  const registry = new FloatingControlsRegistry({ shell, clock, openChannel: bus.open });
  const selected: string[] = [];
  const surfaces = new Map<string, { post(m: Message): void; heard: Message[] }>();
  return {
    shell,
    bus,
    clock,
    registry,
    selected,
    surface(name) {
      let s = surfaces.get(name);
      if (!s) {
        const heard: Message[] = [];
        const end = bus.open(BARS_CHANNEL, (m) => heard.push(m));
        s = { post: (m) => end.post(m), heard };
        surfaces.set(name, s);
      }
      return s;
    },
    last() {
      const all = bus.posted(BARS_CHANNEL, 'bars_status');
      const { type: _t, ...snapshot } = all[all.length - 1]!;
      return snapshot as unknown as BarsSnapshot;
    },
  };
}

/** A viewer window of a controller session, as the connection runtime leaves it. */
async function openViewer(r: Rig, id: string, visible = true): Promise<void> {
  await r.shell.createWindow(`remote-${id}`, `/?remote=${id}`, { visible });
}

function register(r: Rig, id: string, host: boolean): () => void {
  return r.registry.register(id, host, () => r.selected.push(id));
}

async function allReady(r: Rig): Promise<void> {
  await flush();
  for (const s of ['controls', 'indicator', 'connections'] as const) r.surface(s).post({ type: 'bars_ready', surface: s });
  await flush();
  await r.registry.update();
  await flush();
}

const viewerStatus = (fields: Record<string, unknown> = {}): Message => ({
  type: 'status',
  session: { id: A, hostDevice: { name: 'Desk A' }, controllerDevice: { name: 'Me' }, mode: 'quick', createdAt: 5 },
  ...fields,
});

const live = (r: Rig, label: string) => {
  const w = r.shell.windows.get(label);
  return !!w && !w.destroyed;
};

afterEach(() => undefined);

describe('notice keys', () => {
  it.each<[string, Message, string[]]>([
    ['an active transfer', { fileTransfer: { batchId: 'b1', phase: 'sending', transferredBytes: 10 } }, ['file:b1:active']],
    ['a final transfer phase', { fileTransfer: { batchId: 'b1', phase: 'completed' } }, ['file:b1:completed']],
    ['an offer by batch', { incomingFile: { batchId: 'b2', transferId: 't2' } }, ['file:b2:active']],
    ['an offer without batch', { incomingFile: { transferId: 't3' } }, ['file:t3:active']],
    ['a listed file status word', { fileStatus: 'file_checksum_failed:/home/x/file.txt' }, ['file-status:file_checksum_failed']],
    ['a file status without a listed word', { fileStatus: 'file_progress:42' }, []],
    ['a monitor error', { monitors: { monitors: [], error: 'display_changed' } }, ['monitor:display_changed']],
    ['unavailable flags', { captureUnavailable: true, inputUnavailable: false, audioUnavailable: true }, ['captureUnavailable', 'audioUnavailable']],
    ['a secure-attention result', { sasStatus: 'policy_required' }, ['sas:policy_required']],
    ['a secure-attention request is no notice', { sasStatus: 'requested' }, []],
    ['viewer-only keys stay out of an indicator status', { host: true, captureUnavailable: true, sasStatus: 'failed', fileStatus: 'file_busy' }, ['file-status:file_busy']],
    ['a clipboard notice, in a viewer status', { clipboardNotice: 'identity.clipboardImageTooLarge' }, ['clipboard:identity.clipboardImageTooLarge']],
    ['a clipboard notice, in an indicator status', { host: true, clipboardNotice: 'identity.clipboardImageTooLarge' }, ['clipboard:identity.clipboardImageTooLarge']],
    ['a clipboard notice the bars do not know', { clipboardNotice: 'identity.sessionEnded' }, []],
  ])('%s', (_case, status, keys) => {
    expect([...sessionBarNoticeKeys(status)].sort()).toEqual([...keys].sort());
  });

  it('a repeated key keeps the serial, a new file-status code raises it, progress never does', async () => {
    const r = rig();
    register(r, A, false);
    await flush();
    const serial = () => (r.registry.snapshot().attention);
    r.registry.publishStatus(A, viewerStatus({ fileStatus: 'file_busy' }));
    const first = serial();
    r.registry.publishStatus(A, viewerStatus({ fileStatus: 'file_busy:again' }));
    r.registry.publishStatus(A, viewerStatus({ fileStatus: 'file_busy', fps: 30 }));
    expect(serial()).toBe(first);
    r.registry.publishStatus(A, viewerStatus({ fileStatus: 'file_limit_exceeded' }));
    expect(serial()).toBe(first + 1);
    r.registry.publishStatus(A, viewerStatus({ fileTransfer: { batchId: 'b', phase: 'sending', transferredBytes: 1 } }));
    r.registry.publishStatus(A, viewerStatus({ fileTransfer: { batchId: 'b', phase: 'receiving', transferredBytes: 99 } }));
    expect(serial()).toBe(first + 2);
    expect(r.last().attention).toBe(first + 2);
  });

  it('a new unread chat message raises the serial once and counts in the snapshot', async () => {
    const r = rig();
    register(r, A, false);
    await flush();
    const before = r.registry.snapshot().attention;
    r.registry.publishChat(A, 'm1', 1);
    r.registry.publishChat(A, 'm1', 1);
    expect(r.registry.snapshot().attention).toBe(before + 1);
    r.registry.publishChat(A, 'm2', 2);
    expect(r.last()).toMatchObject({ attention: before + 2, unread: 2 });
  });
});

describe('the controller bar window', () => {
  it('host-only sessions make no controller bar; the first controller session makes it', async () => {
    const r = rig();
    register(r, H, true);
    await allReady(r);
    expect(live(r, INDICATOR_LABEL)).toBe(true);
    expect(live(r, CONNECTIONS_LABEL)).toBe(true);
    expect(live(r, CONTROLS_LABEL)).toBe(false);
    expect(r.shell.windows.get(INDICATOR_LABEL)!.options).toMatchObject({
      width: 530,
      height: 44,
      minWidth: 240,
      maxHeight: 44,
      decorations: false,
      alwaysOnTop: true,
      skipTaskbar: true,
      visible: false,
      focus: false,
      closable: false,
    });
    expect(r.shell.windows.get(CONNECTIONS_LABEL)!.options).toMatchObject({ width: 320, height: 320, decorations: true, resizable: true, skipTaskbar: false });
    await openViewer(r, A);
    register(r, A, false);
    await allReady(r);
    expect(live(r, CONTROLS_LABEL)).toBe(true);
    expect(r.shell.windows.get(CONTROLS_LABEL)!.options).toMatchObject({ width: 650, height: 56, minWidth: 160, minHeight: 56, maxHeight: 560 });
    expect(r.shell.windows.get(CONTROLS_LABEL)!.url).toBe('/?controls=shared');
  });

  it('attaches to the visible viewer, shows through the shell when the passive show declines, hides without a viewer', async () => {
    const r = rig();
    await openViewer(r, A);
    register(r, A, false);
    await allReady(r);
    expect(r.shell.callsOf('attach_session_controls').map((c) => c.args)).toEqual([{ sessionId: A }]);
    expect(r.shell.callsOf('show_passive_session_window').some((c) => c.args.label === CONTROLS_LABEL && c.args.visible === true)).toBe(true);
    expect(r.shell.windows.get(CONTROLS_LABEL)!.visible).toBe(true);
    expect(r.shell.windows.get(INDICATOR_LABEL)!.visible).toBe(true);
    expect(r.shell.windows.get(CONNECTIONS_LABEL)!.visible).toBe(true);
    await r.shell.window(`remote-${A}`).hide();
    await r.registry.update();
    await flush();
    expect(r.shell.windows.get(CONTROLS_LABEL)!.visible).toBe(false);
  });

  it('retires the bar only after its creation settled, and makes the next one only after that removal', async () => {
    const r = rig();
    const order: string[] = [];
    let release!: () => void;
    const held = new Promise<void>((done) => (release = done));
    const create = r.shell.createWindow.bind(r.shell);
    r.shell.createWindow = async (label, url, options) => {
      if (label === CONTROLS_LABEL) {
        order.push('create');
        if (order.filter((o) => o === 'create').length === 1) await held;
        const win = await create(label, url, options);
        order.push('created');
        return win;
      }
      return create(label, url, options);
    };
    const destroy = r.shell.window.bind(r.shell);
    r.shell.window = (label) => {
      const w = destroy(label);
      if (label !== CONTROLS_LABEL) return w;
      return { ...w, destroy: async () => (order.push('destroy'), w.destroy()) };
    };
    await openViewer(r, A);
    const off = register(r, A, false);
    await flush();
    expect(order).toEqual(['create']);
    off();
    register(r, H, true);
    await r.registry.update();
    await flush();
    expect(order).toEqual(['create']);
    register(r, B, false);
    await r.registry.update();
    await flush();
    expect(order).toEqual(['create']);
    release();
    await flush();
    await r.registry.update();
    await flush();
    expect(order).toEqual(['create', 'created', 'destroy', 'create', 'created']);
    expect(live(r, CONTROLS_LABEL)).toBe(true);
  });

  it('the last session ending destroys all three surfaces; a new session makes them again', async () => {
    const r = rig();
    await openViewer(r, A);
    const offA = register(r, A, false);
    const offH = register(r, H, true);
    await allReady(r);
    expect([CONTROLS_LABEL, INDICATOR_LABEL, CONNECTIONS_LABEL].map((l) => live(r, l))).toEqual([true, true, true]);
    offA();
    offH();
    r.clock.advance(0);
    await flush();
    expect([CONTROLS_LABEL, INDICATOR_LABEL, CONNECTIONS_LABEL].map((l) => live(r, l))).toEqual([false, false, false]);
    expect(r.registry.active).toBe(false);
    register(r, B, false);
    await openViewer(r, B);
    await allReady(r);
    expect([CONTROLS_LABEL, INDICATOR_LABEL, CONNECTIONS_LABEL].map((l) => live(r, l))).toEqual([true, true, true]);
  });

  it('a removal and a registration in the same turn keep the registry running', async () => {
    const r = rig();
    const off = register(r, A, false);
    await flush();
    off();
    register(r, A, false);
    r.clock.advance(0);
    await flush();
    expect(r.registry.active).toBe(true);
  });
});

describe('requests of the surfaces', () => {
  async function twoControllers() {
    const r = rig();
    await openViewer(r, A);
    await openViewer(r, B);
    register(r, A, false);
    register(r, B, false);
    register(r, H, true);
    await allReady(r);
    return r;
  }

  it.each<[string, 'controls' | 'indicator' | 'connections', string, Message, string | null, Message | null]>([
    ['the bar to the selected controller', 'controls', A, { type: 'monitor', displayId: 'd2' }, `velto.remote.${A}`, { type: 'monitor', displayId: 'd2' }],
    ['the bar to a session that is not selected', 'controls', B, { type: 'monitor', displayId: 'd2' }, null, null],
    ['the bar to a host session', 'controls', H, { type: 'stop' }, null, null],
    ['the bar with a type outside its list', 'controls', A, { type: 'send_file' }, null, null],
    ['the indicator to its session', 'indicator', A, { type: 'show_files' }, `velto.indicator.${A}`, { type: 'show_files' }],
    ['the indicator with a viewer command', 'indicator', A, { type: 'monitor', displayId: 'd2' }, null, null],
    ['the indicator to a session it does not show', 'indicator', B, { type: 'stop' }, null, null],
    ['the connections list ends a session', 'connections', B, { type: 'stop', extra: 1 }, `velto.indicator.${B}`, { type: 'stop' }],
    ['the connections list asks anything else', 'connections', B, { type: 'restore' }, null, null],
  ])('%s', async (_case, surface, id, message, channel, expected) => {
    const r = await twoControllers();
    expect(r.last()).toMatchObject({ controllerId: A, indicatorId: A });
    const before = r.bus.log.length;
    r.surface(surface).post({ type: 'bars_command', surface, id, message });
    await flush();
    const routed = r.bus.log.slice(before).filter((e) => e.name !== BARS_CHANNEL);
    if (channel === null) expect(routed).toEqual([]);
    else expect(routed).toEqual([{ name: channel, message: expected }]);
  });

  it('the connections list client itself sends nothing but "stop"', async () => {
    const bus = new ChannelBus();
    const clock = new ManualClock();
    const client = new SharedBarsClient('connections', { clock, openChannel: bus.open });
    client.open();
    client.send(A, { type: 'monitor', displayId: 'x' });
    client.send(A, { type: 'show_files' });
    client.send(A, { type: 'stop' });
    expect(bus.posted(BARS_CHANNEL, 'bars_command')).toEqual([{ type: 'bars_command', surface: 'connections', id: A, message: { type: 'stop' } }]);
  });

  it('a focused viewer selects its session; an explicit choice wins over visibility for 2000 ms', async () => {
    const r = await twoControllers();
    r.registry.select(B, false);
    await flush();
    expect(r.last().controllerId).toBe(B);
    expect(r.bus.posted(`velto.remote.${B}`, 'controls_ready').length).toBeGreaterThan(0);
    expect(r.selected).toContain(B);
    // B's viewer goes away: the visible A takes the bar at once.
    await r.shell.window(`remote-${B}`).hide();
    await r.registry.update();
    await flush();
    expect(r.last().controllerId).toBe(A);
    // An explicit choice of the hidden B holds for 2000 ms, then visibility wins again.
    r.surface('controls').post({ type: 'bars_select', surface: 'controls', id: B });
    await flush();
    expect(r.bus.posted(`velto.indicator.${B}`, 'restore').length).toBe(1);
    await r.registry.update();
    await flush();
    expect(r.last().controllerId).toBe(B);
    r.clock.advance(2000);
    await r.registry.update();
    await flush();
    expect(r.last().controllerId).toBe(A);
  });

  it('the bar cannot select a host session; chat goes to the session whose message came last', async () => {
    const r = await twoControllers();
    r.surface('controls').post({ type: 'bars_select', surface: 'controls', id: H });
    await flush();
    expect(r.last().controllerId).toBe(A);
    r.registry.publishChat(B, 'm1', 1);
    r.surface('indicator').post({ type: 'bars_chat', id: A });
    await flush();
    expect(r.bus.posted(`velto.indicator.${B}`, 'show_chat')).toHaveLength(1);
    expect(r.bus.posted(`velto.indicator.${A}`, 'show_chat')).toHaveLength(0);
  });

  it('the snapshot names each peer from its own side and carries the selected statuses', async () => {
    const r = await twoControllers();
    r.registry.publishStatus(A, viewerStatus({ fps: 12 }));
    r.registry.publishStatus(H, { type: 'status', host: true, session: { id: H, controllerDevice: { name: 'Helper' }, hostDevice: { name: 'Me' }, mode: 'lan', startedAt: 77 }, chatUnread: 3 });
    r.registry.publishViewer(A, { scale: 'fit', fullScreen: false });
    const s = r.last();
    expect(s.connections.find((c) => c.id === A)).toMatchObject({ name: 'Desk A', host: false, mode: 'quick', createdAt: 5 });
    expect(s.connections.find((c) => c.id === H)).toMatchObject({ name: 'Helper', host: true, mode: 'lan', createdAt: 77, unread: 3 });
    expect(s.connections.find((c) => c.id === B)).toMatchObject({ name: '', mode: 'online' });
    expect(s).toMatchObject({ controllerId: A, unread: 3, remote: { fps: 12 }, viewer: { scale: 'fit' } });
  });

  it('on a docking platform only minimised viewers and a minimised main window make sessions eligible', async () => {
    const r = rig('windows');
    await openViewer(r, A);
    register(r, A, false);
    register(r, H, true);
    await allReady(r);
    expect(r.shell.windows.get(CONNECTIONS_LABEL)!.options).toMatchObject({ width: 264, parent: 'main', decorations: false });
    expect(r.last().connections.map((c) => c.indicatorEligible)).toEqual([false, false]);
    r.shell.windows.get(`remote-${A}`)!.minimized = true;
    r.shell.windows.get('main')!.minimized = true;
    await r.registry.update();
    await flush();
    expect(r.last().connections.map((c) => c.indicatorEligible)).toEqual([true, true]);
    expect(r.shell.windows.get(CONNECTIONS_LABEL)!.visible).toBe(false);
  });
});

describe('the surface side', () => {
  it('announces itself at once and every 500 ms until a snapshot arrives', async () => {
    const bus = new ChannelBus();
    const clock = new ManualClock();
    const client = new SharedBarsClient('indicator', { clock, openChannel: bus.open });
    const main = bus.open(BARS_CHANNEL, () => undefined);
    client.open();
    expect(bus.posted(BARS_CHANNEL, 'bars_ready')).toHaveLength(1);
    clock.advance(1000);
    expect(bus.posted(BARS_CHANNEL, 'bars_ready')).toHaveLength(3);
    main.post({ type: 'bars_status', connections: [], controllerId: null, indicatorId: null, unread: 0, attention: 0, remote: null, indicator: null, viewer: null });
    await flush();
    expect(client.snapshot).toMatchObject({ connections: [], attention: 0 });
    clock.advance(2000);
    expect(bus.posted(BARS_CHANNEL, 'bars_ready')).toHaveLength(3);
  });

  it('expands again only when the attention serial rises', () => {
    const { result, rerender } = renderHook(({ attention }) => useSessionBarExpansion(attention), { initialProps: { attention: 3 } });
    act(() => result.current[1](false));
    rerender({ attention: 3 });
    expect(result.current[0]).toBe(false);
    rerender({ attention: 4 });
    expect(result.current[0]).toBe(true);
  });

  describe('size', () => {
    function sized(scale = 1) {
      const shell = new FakeShell('controls-shared');
      shell.scale = scale;
      const sizer = new SurfaceSizer({
        window: () => shell.window('controls-shared'),
        onWindowEvent: (h) => shell.onWindowEvent('controls-shared', h),
      });
      sizer.start();
      return { shell, sizer, win: shell.windows.get('controls-shared')! };
    }

    it.each<[string, number, { x: number; y: number }, [number, number], [number, number] | null]>([
      ['grown past the bottom: moved up inside the work area', 1, { x: 100, y: 1000 }, [650, 560], [100, 520]],
      ['grown past the right edge: moved left', 1, { x: 1800, y: 100 }, [650, 56], [1270, 100]],
      ['grown but inside: not moved', 1, { x: 100, y: 100 }, [650, 560], null],
      ['scale 2: logical bounds of a physical work area', 2, { x: 3000, y: 2000 }, [650, 560], [1270, 520]],
    ])('%s', async (_case, scale, at, [w, h], moved) => {
      const { shell, sizer, win } = sized(scale);
      shell.monitors = [{ ...shell.monitors[0]!, width: 1920 * scale, height: 1080 * scale, scaleFactor: scale, workArea: { x: 0, y: 0, width: 1920 * scale, height: 1080 * scale } }];
      win.geometry = { x: at.x, y: at.y, width: 160 * scale, height: 56 * scale };
      await sizer.resize(w, h);
      expect(win.size).toEqual([w, h]);
      expect(win.position).toEqual(moved);
    });

    it('sets the size again when the window ends up more than one device pixel off, not within one', async () => {
      const { shell, sizer, win } = sized();
      await sizer.resize(650, 56);
      const sets = () => win.ops.filter((o) => o === 'set_size').length;
      expect(sets()).toBe(1);
      shell.playWindowEvent({ type: 'resized', label: 'controls-shared', width: 651, height: 56 });
      await sizer.idle();
      expect(sets()).toBe(1);
      shell.playWindowEvent({ type: 'resized', label: 'controls-shared', width: 400, height: 56 });
      await sizer.idle();
      await sizer.idle();
      expect(sets()).toBe(2);
      expect(win.size).toEqual([650, 56]);
    });
  });
});
