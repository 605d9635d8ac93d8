// The connection runtime's engine on the fake shell with a fake clock and a stub
// runtime: the viewer window's life, the message table, the session bar and transfer
// window, the host lock countdown, the keyboard grant and the shutdown.
import { randomUUID } from 'node:crypto';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeShell } from '../../../src/lib/fakeShell';
import type { Session } from '../../../src/v2/online/client';
import {
  ConnectionEngine,
  HostLockCountdown,
  type ConnectionCallbacks,
  type ConnectionHandle,
  type ConnectionInputs,
  type Message,
  type SessionOperations,
} from '../../../src/v2/session/connectionEngine';
import type { RuntimeSnapshot } from '../../../src/v2/session/sessionRuntime';

const KEYBOARD_REFUSAL = 'Native Controller keyboard routing is Windows only';

/** Broadcast channels of one page group: a post reaches every other end of the name. */
class Bus {
  private readonly ends = new Map<string, Set<{ deliver: (m: Message) => void }>>();
  readonly log: { name: string; message: Message }[] = [];
  open(name: string, onMessage: (m: Message) => void) {
    const end = { deliver: onMessage };
    let set = this.ends.get(name);
    if (!set) this.ends.set(name, (set = new Set()));
    set.add(end);
    return {
      post: (message: Message) => {
        this.log.push({ name, message });
        for (const other of [...set!]) if (other !== end) other.deliver(structuredClone(message));
      },
      close: () => void set!.delete(end),
    };
  }
  /** A child window's end: what it heard, and a way to talk. */
  child(name: string) {
    const heard: Message[] = [];
    const end = this.open(name, (m) => heard.push(m));
    return { heard, post: end.post, types: () => heard.map((m) => m.type), close: end.close };
  }
}

function snapshotOf(fields: Record<string, unknown> = {}): RuntimeSnapshot {
  return {
    sessionId: null,
    role: 'controller',
    phase: 'authenticated',
    stats: { fps: 0, kbps: 0, rtt: 0 },
    transport: { path: 'wss', rtt: null },
    transportReconnecting: false,
    supportsDiagnostics: false,
    supportsInputRecovery: false,
    supportsWallpaper: false,
    frame: null,
    ...fields,
  };
}

const OPERATIONS: (keyof SessionOperations)[] = [
  'sendInput',
  'acknowledgeFrame',
  'changeMonitor',
  'changeMonitorFollow',
  'changeProfile',
  'refreshFrame',
  'changeCursorVisibility',
  'requestSecureAttention',
  'refreshControl',
  'setAudioEnabled',
  'changeWallpaperVisibility',
  'sendFiles',
  'acceptFile',
  'rejectFile',
  'cancelFileTransfer',
  'dismissFileTransfer',
  'resolveFileConflict',
  'recordControllerKeyboardDiagnostic',
  'recordControllerInputDiagnostic',
  'recordControllerInputPipelineDiagnostic',
  'recordControllerNativeInput',
];

function setup(options: { role?: 'host' | 'controller'; inShell?: boolean; hostOnly?: boolean; session?: Partial<Session> } = {}) {
  const id = randomUUID();
  const role = options.role ?? 'controller';
  const shell = new FakeShell('main')
    .handle('foreground_remote_window', (args) => {
      const w = shell.windows.get(String(args.label));
      if (!w || w.destroyed) throw 'window_unavailable';
      return true;
    })
    .handle('set_controller_keyboard_session', () => {
      throw KEYBOARD_REFUSAL;
    })
    .handle('get_controller_keyboard_status', () => {
      throw 'Native Controller keyboard diagnostics are Windows only';
    })
    .handle('open_received_folder', () => null);
  const bus = new Bus();
  const session: Session = {
    id,
    hostLoginId: 'host-login',
    controllerLoginId: 'controller-login',
    mode: 'quick',
    state: 'active',
    reason: null,
    createdAt: 0,
    expiresAt: 0,
    hostDevice: { id: randomUUID(), name: 'Host \u202eDesk' },
    controllerDevice: { id: randomUUID(), name: 'Helper' },
    clipboardAllowed: true,
    imageAllowed: true,
    fileAllowed: true,
    inputAllowed: true,
    ...options.session,
  } as Session;
  let snapshot = snapshotOf();
  const calls: { op: string; args: unknown[] }[] = [];
  const ops: Partial<SessionOperations> = {};
  for (const name of OPERATIONS) {
    (ops as Record<string, unknown>)[name] = (...args: unknown[]) => {
      calls.push({ op: name, args });
      return undefined;
    };
  }
  const shutdownOrder: string[] = [];
  const runtime = {
    snapshot: () => snapshot,
    operations: () => ops,
    shutdown: async () => void shutdownOrder.push('runtime'),
  };
  const stops: [string, string][] = [];
  const errors: string[] = [];
  const reveals: string[] = [];
  const selects: string[] = [];
  const handles: (ConnectionHandle | null)[] = [];
  const callbacks: ConnectionCallbacks = {
    stop: (sid, reason) => void stops.push([sid, reason]),
    setError: (code) => void errors.push(code),
    onSelect: (sid) => void selects.push(sid),
    onReveal: (sid) => void reveals.push(sid),
    publish: (_sid, handle) => void handles.push(handle),
  };
  const saved: [string, boolean][] = [];
  let inputs: ConnectionInputs = {
    loginId: role === 'controller' ? 'controller-login' : 'host-login',
    session,
    leaseDeadline: Date.now() + 60000,
    enabled: true,
    selected: true,
    nativeReady: true,
    hostOnly: 'hostOnly' in options ? options.hostOnly : false,
    recovering: false,
    closing: false,
    nativeCloseAllowed: false,
    dismissed: new Set(),
    otherSessionsLive: false,
  };
  const engine = new ConnectionEngine(
    {
      shell,
      clock: {
        now: () => Date.now(),
        setTimeout: (run, ms) => setTimeout(run, ms),
        clearTimeout: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
        setInterval: (run, ms) => setInterval(run, ms),
        clearInterval: (t) => clearInterval(t as ReturnType<typeof setInterval>),
      },
      openChannel: (name, onMessage) => bus.open(name, onMessage),
      inShell: options.inShell ?? true,
      locale: () => 'en-US',
      text: (key) => (key === 'identity.remoteDesktop' ? 'Remote screen' : key === 'identity.fileTransfer' ? 'File transfer' : key),
      loadToggles: () => ({ text: true, image: true, file: true }),
      saveToggle: (name, value) => void saved.push([name, value]),
    },
    runtime,
    callbacks,
    inputs,
  );
  const update = (change: Partial<ConnectionInputs> = {}) => {
    inputs = { ...inputs, ...change };
    engine.update(inputs);
  };
  const setSnapshot = (fields: Record<string, unknown>) => {
    snapshot = { ...snapshot, ...fields };
    engine.update(inputs);
  };
  const remote = `remote-${id}`;
  const transfer = `transfer-${id}`;
  return {
    id,
    shell,
    bus,
    engine,
    session,
    calls,
    stops,
    errors,
    reveals,
    selects,
    handles,
    saved,
    shutdownOrder,
    update,
    setSnapshot,
    remote,
    transfer,
    created: () => shell.playWindowEvent({ type: 'created', label: remote }),
    lastHandle: () => handles.filter((h) => h !== null).at(-1)!,
  };
}

const settle = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('the viewer window', () => {
  it('is created hidden and unfocused with its title, size and address', async () => {
    const t = setup();
    t.update();
    await settle();
    const w = t.shell.windows.get(t.remote)!;
    expect(w.url).toBe(`/?remote=${encodeURIComponent(t.id)}`);
    expect(w.options).toMatchObject({
      title: 'Host Desk · Remote screen · Velto',
      width: 1280,
      height: 800,
      minWidth: 640,
      minHeight: 480,
      visible: false,
      focus: false,
    });
    expect(w.visible).toBe(false);
  });

  it.each([
    ['"ready" after "created"', ['created', 'ready']],
    ['"ready" before "created"', ['ready', 'created']],
  ])('becomes ready with %s and is then shown, focused and brought forward once', async (_case, order) => {
    const t = setup();
    t.update();
    await settle();
    const viewer = t.bus.child(`velto.remote.${t.id}`);
    for (const step of order) {
      if (step === 'created') t.created();
      else viewer.post({ type: 'ready' });
      await settle();
    }
    const w = t.shell.windows.get(t.remote)!;
    expect(t.engine.remoteWindowPhase).toBe('ready');
    expect(w.ops).toEqual(['unminimize', 'show', 'focus']);
    expect([w.visible, w.focused, w.attention]).toEqual([true, true, null]);
    expect(t.shell.callsOf('foreground_remote_window').map((c) => c.args)).toEqual([{ label: t.remote }]);
    expect(viewer.types()).toContain('status');
    // Later heartbeats never take the focus again.
    viewer.post({ type: 'ready' });
    await vi.advanceTimersByTimeAsync(20000);
    expect(w.ops).toEqual(['unminimize', 'show', 'focus']);
    expect(t.lastHandle().remoteWindowPhase).toBe('ready');
  });

  it('asks for attention when the window cannot be brought to the front', async () => {
    const t = setup();
    t.shell.handle('foreground_remote_window', () => false);
    t.update();
    await settle();
    t.created();
    t.bus.child(`velto.remote.${t.id}`).post({ type: 'ready' });
    await settle();
    expect(t.shell.windows.get(t.remote)!.attention).toEqual({ critical: false });
  });

  it('is destroyed on "created" when the session is no longer allowed', async () => {
    const t = setup();
    t.update();
    await settle();
    t.update({ dismissed: new Set([t.id]) });
    t.created();
    await settle();
    expect(t.shell.windows.get(t.remote)!.destroyed).toBe(true);
    expect(t.stops).toEqual([]);
  });

  it('never shows a window whose session ended while it was being brought forward', async () => {
    const t = setup();
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const real = t.shell.window.bind(t.shell);
    t.shell.window = (label: string) => {
      const w = real(label);
      return { ...w, unminimize: async () => (await gate, w.unminimize()) };
    };
    t.update();
    await settle();
    t.created();
    t.bus.child(`velto.remote.${t.id}`).post({ type: 'ready' });
    await settle();
    t.update({ leaseDeadline: Date.now() - 1 });
    release();
    await settle();
    const w = t.shell.windows.get(t.remote)!;
    expect(w.ops).not.toContain('show');
    expect(w.ops).not.toContain('focus');
    expect(t.shell.callsOf('foreground_remote_window')).toEqual([]);
  });

  it.each([
    ['no "created" within 15 s fails at stage create', [], 'create'],
    ['no "ready" within 15 s fails at stage ready', ['created'], 'ready'],
  ])('%s; the window goes and the main window paints the frames', async (_case, steps, stage) => {
    const t = setup();
    t.update();
    await settle();
    for (const step of steps) if (step === 'created') t.created();
    await vi.advanceTimersByTimeAsync(14999);
    expect(t.engine.remoteWindowPhase).not.toBe('failed');
    await vi.advanceTimersByTimeAsync(1);
    await settle();
    expect(t.engine.remoteWindowPhase).toBe('failed');
    expect(t.lastHandle().remoteWindowFailure).toEqual({ kind: 'remote', stage });
    expect(t.shell.windows.get(t.remote)!.destroyed).toBe(true);
    expect(t.reveals).toEqual([t.id]);
    expect(t.stops).toEqual([]);
    // Frames now reach the main window's handle, each one.
    const frame = { sequence: 1, width: 2, height: 2, jpegBase64: 'x', format: 'jpeg' };
    const before = t.handles.length;
    t.setSnapshot({ frame });
    t.setSnapshot({ frame: { ...frame, sequence: 2 } });
    expect(t.handles.length).toBe(before + 2);
    expect(t.lastHandle().hasFrame).toBe(true);
  });

  it('fails at stage create on the shell\'s window error, keeping only a platform error number', async () => {
    const t = setup();
    t.update();
    await settle();
    t.shell.playWindowEvent({ type: 'error', label: t.remote, code: 'window_load_failed' });
    await settle();
    expect(t.lastHandle().remoteWindowFailure).toEqual({ kind: 'remote', stage: 'create' });
    // A failed window never becomes ready through a late page.
    t.bus.child(`velto.remote.${t.id}`).post({ type: 'ready' });
    t.created();
    expect(t.engine.remoteWindowPhase).toBe('failed');
  });

  it('fails at stage create when the shell refuses the window', async () => {
    const t = setup();
    await t.shell.createWindow(`remote-${t.id}`, '/taken');
    t.update();
    await settle();
    expect(t.lastHandle().remoteWindowFailure).toEqual({ kind: 'remote', stage: 'create' });
  });

  it('stops the session when the user closes the viewer; ending the session destroys it without a stop', async () => {
    const t = setup();
    t.update();
    await settle();
    t.created();
    await t.shell.window(t.remote).destroy();
    expect(t.stops).toEqual([[t.id, 'local_stop']]);

    const u = setup();
    u.update();
    await settle();
    u.created();
    const viewer = u.bus.child(`velto.remote.${u.id}`);
    u.update({ session: { ...u.session, state: 'ended' } });
    await settle();
    expect(viewer.types().at(-1)).toBe('ended');
    expect(u.shell.windows.get(u.remote)!.destroyed).toBe(true);
    expect(u.stops).toEqual([]);
  });

  it('a failed viewer\'s last "closed" does not end the session, and a close stops it once', async () => {
    const t = setup();
    t.update();
    await settle();
    const viewer = t.bus.child(`velto.remote.${t.id}`);
    t.shell.playWindowEvent({ type: 'error', label: t.remote, code: 'window_process_gone' });
    viewer.post({ type: 'closed' });
    expect(t.stops).toEqual([]);

    const u = setup();
    u.update();
    await settle();
    u.created();
    const other = u.bus.child(`velto.remote.${u.id}`);
    other.post({ type: 'closed' });
    await u.shell.window(u.remote).destroy();
    expect(u.stops).toEqual([[u.id, 'local_stop']]);
  });

  it('a viewer ready while the session recovers is ready, and hears the recovery wait', async () => {
    const t = setup();
    t.update({ recovering: true });
    await settle();
    t.created();
    const viewer = t.bus.child(`velto.remote.${t.id}`);
    viewer.post({ type: 'ready' });
    await settle();
    expect(t.engine.remoteWindowPhase).toBe('ready');
    expect(viewer.types()).toEqual(['recovery_wait', 'clear_frame']);
    await vi.advanceTimersByTimeAsync(20000);
    expect(t.engine.remoteWindowPhase).toBe('ready');
  });

  it('a window still being created when its session ends is destroyed once it exists', async () => {
    const t = setup();
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const create = t.shell.createWindow.bind(t.shell);
    t.shell.createWindow = async (label, url, options) => {
      await gate;
      return create(label, url, options);
    };
    t.update();
    await settle();
    t.update({ session: { ...t.session, state: 'ended' } });
    release();
    await settle();
    const w = t.shell.windows.get(t.remote)!;
    expect([w.destroyed, w.visible]).toEqual([true, false]);
  });

  it('a new run of the same session makes its window only after the old one is gone', async () => {
    const t = setup();
    t.update();
    await settle();
    t.created();
    t.update({ session: { ...t.session, state: 'ended' } });
    t.update({ session: { ...t.session, state: 'active' } });
    await settle();
    await settle();
    const w = t.shell.windows.get(t.remote)!;
    expect(w.destroyed).toBe(false);
    expect(t.engine.remoteWindowPhase).toBe('pending');
    expect(t.lastHandle().remoteWindowFailure).toBeNull();
    expect(t.stops).toEqual([]);
  });

  it('opens no viewer for a host, outside the shell, or while closing', async () => {
    for (const t of [setup({ role: 'host' }), setup({ inShell: false })]) {
      t.update();
      await settle();
      expect(t.shell.windows.has(t.remote)).toBe(false);
    }
    const c = setup();
    c.update({ closing: true });
    await settle();
    expect(c.shell.windows.has(c.remote)).toBe(false);
  });
});

describe('posts to the viewer', () => {
  it('sends the status, the frames and clear_frame, and only recovery_wait while recovering', async () => {
    const t = setup();
    t.update();
    await settle();
    const viewer = t.bus.child(`velto.remote.${t.id}`);
    viewer.post({ type: 'ready' });
    const status = viewer.heard.find((m) => m.type === 'status')!;
    expect(status).toMatchObject({
      session: { id: t.id },
      clipboardEnabled: true,
      imageEnabled: true,
      fileEnabled: true,
      inputAllowed: true,
      hostLockRemaining: null,
      approvalRemaining: 0,
      locale: 'en-US',
      transport: { path: 'wss', rtt: null },
    });
    viewer.heard.length = 0;
    t.setSnapshot({ stats: { fps: 0, kbps: 0, rtt: 0 } });
    expect(viewer.types()).toEqual([]);
    t.setSnapshot({ stats: { fps: 24, kbps: 900, rtt: 12 } });
    expect(viewer.heard).toMatchObject([{ type: 'status', fps: 24, kbps: 900, rtt: 12 }]);
    viewer.heard.length = 0;
    const frame = { sequence: 3, width: 4, height: 4, jpegBase64: 'abc', format: 'png' };
    t.setSnapshot({ frame });
    t.setSnapshot({ frame: null });
    expect(viewer.heard).toEqual([{ ...frame, type: 'frame' }, { type: 'clear_frame' }]);
    viewer.heard.length = 0;
    t.update({ recovering: true });
    t.setSnapshot({ stats: { fps: 1, kbps: 1, rtt: 1 } });
    expect(viewer.types()).toEqual(['recovery_wait']);
  });

  it('admits only "ready", "stop", "closed" and "close_confirmed" while recovering', async () => {
    const t = setup();
    t.update({ recovering: true });
    await settle();
    const viewer = t.bus.child(`velto.remote.${t.id}`);
    viewer.post({ type: 'refresh' });
    viewer.post({ type: 'input', event: { type: 'key_down', keyCode: 65 } });
    viewer.post({ type: 'ready' });
    expect(t.calls).toEqual([]);
    expect(viewer.types()).toContain('recovery_wait');
    viewer.post({ type: 'close_confirmed' });
    expect(t.stops).toEqual([[t.id, 'local_stop']]);
  });
});

describe('the viewer message table', () => {
  const ctx = { displayId: 'd1', streamGeneration: 'g1' };
  const pipeline = { type: 'input_pipeline_diagnostic', boundary: 'viewer', stage: 'received', code: 'ok', focused: true, inputAvailable: true, count: 1 };
  const rows: [string, Message, { op: string; args: unknown[] }[]][] = [
    [
      'input with context',
      { type: 'input', event: { type: 'key_down', keyCode: 65 }, precise: false, ...ctx },
      [
        {
          op: 'recordControllerInputPipelineDiagnostic',
          args: [{ type: 'input_pipeline_diagnostic', boundary: 'main', stage: 'received', code: 'ok', eventKind: 'key_down', inputAvailable: true, count: 1 }],
        },
        { op: 'sendInput', args: [{ type: 'key_down', keyCode: 65 }, false, ctx] },
      ],
    ],
    [
      'precise input without a whole context',
      { type: 'input', event: { type: 'mouse_move', x: 0.5, y: 0.5 }, precise: true, displayId: 'd1' },
      [
        { op: 'recordControllerInputPipelineDiagnostic', args: [expect.objectContaining({ eventKind: 'mouse_move' })] },
        { op: 'sendInput', args: [{ type: 'mouse_move', x: 0.5, y: 0.5 }, true, null] },
      ],
    ],
    ['frame_ack decoded', { type: 'frame_ack', frameSequence: 7, ...ctx }, [{ op: 'acknowledgeFrame', args: [7, ctx, true] }]],
    ['frame_ack not decoded', { type: 'frame_ack', frameSequence: 8, decoded: false }, [{ op: 'acknowledgeFrame', args: [8, null, false] }]],
    ['monitor', { type: 'monitor', displayId: 'd2' }, [{ op: 'changeMonitor', args: ['d2'] }]],
    ['monitor_follow', { type: 'monitor_follow', enabled: true }, [{ op: 'changeMonitorFollow', args: [true] }]],
    ['monitor_follow without a boolean', { type: 'monitor_follow', enabled: 'yes' }, []],
    ['profile', { type: 'profile', value: 'speed' }, [{ op: 'changeProfile', args: ['speed'] }]],
    ['refresh', { type: 'refresh' }, [{ op: 'refreshFrame', args: [] }]],
    ['cursor', { type: 'cursor', visible: false }, [{ op: 'changeCursorVisibility', args: [false] }]],
    ['secure_attention', { type: 'secure_attention' }, [{ op: 'requestSecureAttention', args: [] }]],
    ['refresh_control', { type: 'refresh_control' }, [{ op: 'refreshControl', args: [] }]],
    ['audio_mode', { type: 'audio_mode', enabled: true }, [{ op: 'setAudioEnabled', args: [true] }]],
    ['wallpaper_mode', { type: 'wallpaper_mode', enabled: false }, [{ op: 'changeWallpaperVisibility', args: [false] }]],
    ['send_file', { type: 'send_file', paths: ['/a'] }, [{ op: 'sendFiles', args: [{ paths: ['/a'] }] }]],
    ['accept_file', { type: 'accept_file', transferId: 't' }, [{ op: 'acceptFile', args: [{ transferId: 't' }] }]],
    ['reject_file', { type: 'reject_file', transferId: 't' }, [{ op: 'rejectFile', args: [{ transferId: 't' }] }]],
    ['cancel_file', { type: 'cancel_file' }, [{ op: 'cancelFileTransfer', args: [{}] }]],
    ['resolve_file_conflict', { type: 'resolve_file_conflict', choice: 'rename' }, [{ op: 'resolveFileConflict', args: [{ choice: 'rename' }] }]],
    ['a valid viewer pipeline diagnostic', pipeline, [{ op: 'recordControllerInputPipelineDiagnostic', args: [pipeline] }]],
    ['a pipeline diagnostic of another boundary', { ...pipeline, boundary: 'main' }, []],
    ['an invalid keyboard diagnostic', { type: 'keyboard_diagnostic', stage: 'started', focused: 'x' }, []],
    [
      'a valid keyboard diagnostic',
      { type: 'keyboard_diagnostic', stage: 'started', focused: true, inputAvailable: true, elapsedMs: 5 },
      [{ op: 'recordControllerKeyboardDiagnostic', args: [expect.objectContaining({ stage: 'started' })] }],
    ],
    ['an unknown message', { type: 'format_disk' }, []],
  ];

  it.each(rows)('%s', async (_case, message, expected) => {
    const t = setup();
    t.update();
    await settle();
    t.bus.child(`velto.remote.${t.id}`).post(message);
    expect(t.calls).toEqual(expected);
  });

  it('drops every request once the window is no longer allowed', async () => {
    const t = setup();
    t.update();
    await settle();
    const viewer = t.bus.child(`velto.remote.${t.id}`);
    t.update({ loginId: 'someone-else' });
    viewer.post({ type: 'refresh' });
    expect(t.calls).toEqual([]);
  });

  it('handles the window and exchange requests', async () => {
    const t = setup({ session: { imageAllowed: false } });
    t.update();
    await settle();
    const viewer = t.bus.child(`velto.remote.${t.id}`);
    viewer.post({ type: 'clipboard', enabled: false });
    viewer.post({ type: 'image_clipboard', enabled: false });
    viewer.post({ type: 'file_clipboard', enabled: false });
    expect(t.saved).toEqual([
      ['text', false],
      ['file', false],
    ]);
    expect(t.selects).toEqual([t.id, t.id]);
    expect(t.lastHandle()).toMatchObject({ clipboardEnabled: false, imageEnabled: false, fileEnabled: false });
    // Only the folder of a file this run saved opens.
    viewer.post({ type: 'open_downloads', path: '/home/u/Downloads/a.txt' });
    t.setSnapshot({ fileStatus: 'file_verified:/home/u/Downloads/a.txt' });
    t.setSnapshot({ fileStatus: 'file_receiving' });
    viewer.post({ type: 'open_downloads', path: '/etc/passwd' });
    viewer.post({ type: 'open_downloads', path: '/home/u/Downloads/a.txt' });
    viewer.post({ type: 'viewer_control', action: 'audio_on' });
    await settle();
    expect(t.shell.callsOf('open_received_folder').map((c) => c.args)).toEqual([{ path: '/home/u/Downloads/a.txt' }]);
    expect(t.shell.callsOf('foreground_remote_window').map((c) => c.args)).toEqual([{ label: t.remote }]);
    viewer.post({ type: 'stop' });
    expect(t.stops).toEqual([[t.id, 'local_stop']]);
  });
});

describe('the session bar and the transfer window', () => {
  it('posts the status on the indicator channel and answers "ready"', async () => {
    const t = setup({ role: 'host' });
    t.update();
    const bar = t.bus.child(`velto.indicator.${t.id}`);
    bar.post({ type: 'ready' });
    expect(bar.heard.at(-1)).toMatchObject({ type: 'status', host: true, fileEnabled: true, fileRoute: null, locale: 'en-US', session: { id: t.id } });
    bar.post({ type: 'window_error' });
    expect(t.errors).toEqual(['window_indicator_failed']);
  });

  it('carries the runtime\'s clipboard notice to the session bar while it lasts', async () => {
    const t = setup({ role: 'host' });
    t.update();
    const bar = t.bus.child(`velto.indicator.${t.id}`);
    bar.post({ type: 'ready' });
    expect(bar.heard.at(-1)).toMatchObject({ type: 'status', clipboardNotice: null });
    t.setSnapshot({ clipboardNotice: 'identity.clipboardImageTooLarge' });
    await settle();
    expect(bar.heard.at(-1)).toMatchObject({ type: 'status', clipboardNotice: 'identity.clipboardImageTooLarge' });
    t.setSnapshot({ clipboardNotice: null });
    await settle();
    expect(bar.heard.at(-1)).toMatchObject({ type: 'status', clipboardNotice: null });
  });

  it('opens the transfer window once for two offers of one batch, as a child of the viewer', async () => {
    const t = setup();
    t.update();
    await settle();
    t.created();
    t.setSnapshot({ incomingFile: { batchId: 'b1', transferId: 't1', name: 'a' } });
    await settle();
    t.setSnapshot({ incomingFile: { batchId: 'b1', transferId: 't2', name: 'b' } });
    await settle();
    const w = t.shell.windows.get(t.transfer)!;
    expect(w.url).toBe(`/?transfer=${encodeURIComponent(t.id)}`);
    expect(w.options).toMatchObject({ width: 580, height: 440, minWidth: 420, minHeight: 320, visible: false, focus: false, parent: t.remote });
    expect(w.options.title).toBe('Host Desk · File transfer · Velto');
    t.shell.playWindowEvent({ type: 'created', label: t.transfer });
    await settle();
    expect([w.visible, w.focused]).toEqual([true, true]);
    // One window, raised again by a new batch, not created twice.
    t.setSnapshot({ incomingFile: { batchId: 'b2', transferId: 't3' } });
    await settle();
    expect(w.ops.filter((o) => o === 'focus').length).toBe(2);
  });

  it('an offer before the viewer is ready never shows the viewer', async () => {
    const t = setup();
    t.update();
    await settle();
    t.setSnapshot({ incomingFile: { batchId: 'b1', transferId: 't1' } });
    await settle();
    expect(t.shell.windows.get(t.remote)!.ops).toEqual([]);
    expect(t.shell.windows.get(t.transfer)!.parent).toBe(t.remote);
  });

  it('opens the transfer window on a peer file failure and keys an offer without a batch by its transfer id', async () => {
    const t = setup({ role: 'host' });
    t.update();
    t.setSnapshot({ fileStatus: 'file_peer_rejected' });
    await settle();
    const w = t.shell.windows.get(t.transfer)!;
    expect(w.parent).toBeNull();
    expect(w.options.title).toBe('Helper · File transfer · Velto');
    await t.shell.window(t.transfer).destroy();
    t.setSnapshot({ incomingFile: { transferId: 'x1' } });
    await settle();
    expect(t.shell.windows.get(t.transfer)!.destroyed).toBe(false);
  });

  it('opens the transfer window when a view asks for this session, and not for another', async () => {
    const t = setup({ role: 'host' });
    t.update();
    t.engine.showTransfers('another-session');
    await settle();
    expect(t.shell.windows.has(t.transfer)).toBe(false);
    t.engine.showTransfers(t.id);
    await settle();
    expect(t.shell.windows.get(t.transfer)!.url).toBe(`/?transfer=${encodeURIComponent(t.id)}`);
  });

  it('routes the bar\'s requests and restores the main window after "stop"', async () => {
    const t = setup({ role: 'host' });
    t.update();
    const bar = t.bus.child(`velto.indicator.${t.id}`);
    bar.post({ type: 'accept_file', transferId: 't' });
    bar.post({ type: 'dismiss_file_transfer', batchId: 'b' });
    bar.post({ type: 'send_file', paths: ['/x'] });
    expect(t.calls.map((c) => c.op)).toEqual(['acceptFile', 'dismissFileTransfer', 'sendFiles']);
    bar.post({ type: 'restore' });
    await settle();
    expect(t.selects).toEqual([t.id]);
    expect(t.reveals).toEqual([t.id]);
    expect(t.shell.windows.get('main')!.ops).toEqual(['unminimize', 'show', 'focus']);
    t.shell.refuseWindowOp('unminimize');
    bar.post({ type: 'stop' });
    await settle();
    expect(t.stops).toEqual([[t.id, 'local_stop']]);
    expect(t.errors).toEqual(['window_minimize_failed']);
  });

  it('refuses to send files past the deadline or when the session does not allow them', async () => {
    const t = setup({ role: 'host', session: { fileAllowed: false } });
    t.update();
    const bar = t.bus.child(`velto.indicator.${t.id}`);
    bar.post({ type: 'send_file', paths: ['/x'] });
    t.update({ session: { ...t.session, fileAllowed: true }, leaseDeadline: Date.now() - 1 });
    bar.post({ type: 'send_file', paths: ['/x'] });
    bar.post({ type: 'accept_file', transferId: 't' });
    expect(t.calls).toEqual([]);
  });
});

describe('the host lock countdown', () => {
  function countdown() {
    const remaining: (number | null)[] = [];
    const expired = vi.fn();
    const c = new HostLockCountdown(
      {
        now: () => Date.now(),
        setTimeout: (r, ms) => setTimeout(r, ms),
        clearTimeout: (x) => clearTimeout(x as ReturnType<typeof setTimeout>),
        setInterval: (r, ms) => setInterval(r, ms),
        clearInterval: (x) => clearInterval(x as ReturnType<typeof setInterval>),
      },
      (s) => remaining.push(s),
      expired,
    );
    return { c, remaining, expired };
  }

  it('ends once after 30 s of lock', async () => {
    const { c, remaining, expired } = countdown();
    const start = Date.now();
    c.update(start);
    expect(remaining).toEqual([30]);
    await vi.advanceTimersByTimeAsync(29999);
    expect(expired).not.toHaveBeenCalled();
    expect(remaining.at(-1)).toBe(1);
    await vi.advanceTimersByTimeAsync(250);
    expect(expired).toHaveBeenCalledTimes(1);
    expect(remaining.at(-1)).toBe(0);
    // Later renders of the same lock change nothing.
    await vi.advanceTimersByTimeAsync(5000);
    c.update(start);
    expect(expired).toHaveBeenCalledTimes(1);
  });

  it('an unlock at 29 s clears the countdown', async () => {
    const { c, remaining, expired } = countdown();
    c.update(Date.now());
    await vi.advanceTimersByTimeAsync(29000);
    expect(remaining.at(-1)).toBe(1);
    c.update(null);
    expect(c.remaining).toBeNull();
    await vi.advanceTimersByTimeAsync(10000);
    expect(expired).not.toHaveBeenCalled();
    expect(remaining.at(-1)).toBeNull();
  });

  it('stops an active controller\'s session with host_locked_timeout and shows the seconds in the handle and status', async () => {
    const t = setup();
    t.update();
    await settle();
    const viewer = t.bus.child(`velto.remote.${t.id}`);
    t.setSnapshot({ hostLockStarted: Date.now() });
    expect(t.lastHandle().hostLockRemaining).toBe(30);
    await vi.advanceTimersByTimeAsync(1000);
    expect(t.lastHandle().hostLockRemaining).toBe(29);
    expect(viewer.heard.filter((m) => m.type === 'status').at(-1)!.hostLockRemaining).toBe(29000);
    await vi.advanceTimersByTimeAsync(29000);
    expect(t.stops).toEqual([[t.id, 'host_locked_timeout']]);
    t.setSnapshot({ hostLockStarted: null });
    expect(t.lastHandle().hostLockRemaining).toBeNull();
  });
});

describe('the controller keyboard grant', () => {
  it('renews when the viewer is ready and every 2000 ms, ignores the refusals, and revokes after the renewal in flight', async () => {
    const t = setup();
    let releaseRenewal: (() => void) | null = null;
    t.shell.handle('set_controller_keyboard_session', async (args) => {
      if (args.active === true && releaseRenewal === null) await new Promise<void>((r) => (releaseRenewal = r));
      throw KEYBOARD_REFUSAL;
    });
    t.update();
    await settle();
    // Not before the viewer is ready.
    await vi.advanceTimersByTimeAsync(2000);
    expect(t.shell.callsOf('set_controller_keyboard_session')).toEqual([]);
    t.created();
    t.bus.child(`velto.remote.${t.id}`).post({ type: 'ready' });
    await settle();
    const first = t.shell.callsOf('set_controller_keyboard_session');
    expect(first.map((c) => c.args)).toEqual([
      { sessionId: t.id, role: 'controller', active: true, keyboardAllowed: true, leaseMs: 35000 },
    ]);
    // A renewal is in flight: the timer skips, and ending waits for it.
    await vi.advanceTimersByTimeAsync(2000);
    expect(t.shell.callsOf('set_controller_keyboard_session')).toHaveLength(1);
    t.update({ session: { ...t.session, state: 'ended' } });
    await settle();
    expect(t.shell.callsOf('set_controller_keyboard_session')).toHaveLength(1);
    releaseRenewal!();
    await settle();
    const calls = t.shell.callsOf('set_controller_keyboard_session').map((c) => c.args);
    expect(calls).toEqual([
      expect.objectContaining({ active: true }),
      { sessionId: t.id, role: 'controller', active: false, keyboardAllowed: false, leaseMs: 0 },
    ]);
    expect(t.shell.callsOf('get_controller_keyboard_status').map((c) => c.args)).toEqual([{ sessionId: t.id }]);
    expect(t.errors).toEqual([]);
  });

  it('takes valid key events of its session from the native route', async () => {
    const t = setup({ session: { inputAllowed: false } });
    t.update();
    await settle();
    const deliver = (event: unknown, sessionId = t.id) => t.shell.deliver('controller-keyboard-input', { sessionId, event });
    deliver({ type: 'key_down', keyCode: 65 });
    deliver({ type: 'key_down', keyCode: 255 });
    deliver({ type: 'text_input', text: 'a\u0007' });
    deliver({ type: 'mouse_move', x: 1, y: 1 });
    deliver({ type: 'key_up', keyCode: 65 }, randomUUID());
    expect(t.calls).toEqual([
      { op: 'recordControllerNativeInput', args: [{ type: 'key_down', keyCode: 65 }, true] },
      { op: 'sendInput', args: [{ type: 'key_down', keyCode: 65 }] },
    ]);
    t.update({ leaseDeadline: Date.now() - 1 });
    t.calls.length = 0;
    deliver({ type: 'text_input', text: 'hé' });
    expect(t.calls).toEqual([{ op: 'recordControllerNativeInput', args: [{ type: 'text_input', text: 'hé' }, false] }]);
  });

  it('runs only for a controller known not to be a helper', async () => {
    const t = setup({ hostOnly: undefined });
    t.update();
    await settle();
    expect(t.shell.listenerCount('controller-keyboard-input')).toBe(0);
    t.update({ hostOnly: false });
    expect(t.shell.listenerCount('controller-keyboard-input')).toBe(1);
    t.update({ recovering: true });
    expect(t.shell.listenerCount('controller-keyboard-input')).toBe(0);
  });
});

describe('shutdown', () => {
  it('cancels the transfer, shuts the runtime, revokes the grant, then ends the viewer and closes the bar', async () => {
    const t = setup();
    t.update();
    await settle();
    t.created();
    t.bus.child(`velto.remote.${t.id}`).post({ type: 'ready' });
    await settle();
    const viewer = t.bus.child(`velto.remote.${t.id}`);
    const bar = t.bus.child(`velto.indicator.${t.id}`);
    await t.lastHandle().shutdown();
    expect(t.calls.map((c) => c.op)).toEqual(['cancelFileTransfer']);
    expect(t.shutdownOrder).toEqual(['runtime']);
    expect(t.shell.callsOf('set_controller_keyboard_session').at(-1)!.args).toMatchObject({ active: false, leaseMs: 0 });
    expect(viewer.types()).toEqual(['ended']);
    expect(bar.types()).toEqual(['force_close']);
  });
});

describe('the transfer window\'s requests reach the file engine', () => {
  it('passes files, the overwrite choice and the conflict decision, and drops what is not a file', async () => {
    const { fileRequests } = await import('../../../src/v2/session/ConnectionRuntime');
    const calls: [string, unknown[]][] = [];
    const record = (name: string) => (...args: unknown[]) => {
      calls.push([name, args]);
      return Promise.resolve();
    };
    const remote = {
      sendFiles: record('sendFiles'),
      acceptFile: record('acceptFile'),
      rejectFile: record('rejectFile'),
      cancelFileTransfer: record('cancelFileTransfer'),
      dismissFileTransfer: record('dismissFileTransfer'),
      resolveFileConflict: record('resolveFileConflict'),
    } as unknown as import('../../../src/v2/session/useRemote').RemoteHandle;
    const ops = fileRequests(() => remote);
    const file = new File(['x'], 'a.txt');
    ops.sendFiles!({ type: 'send_file', files: [file, { name: 'fake', size: 1 }, 'path'] });
    ops.acceptFile!({ type: 'accept_file', overwriteExisting: 'yes' });
    ops.acceptFile!({ type: 'accept_file', overwriteExisting: true });
    ops.resolveFileConflict!({ type: 'resolve_file_conflict', choice: 'rename', name: 'b.txt' });
    ops.resolveFileConflict!({ type: 'resolve_file_conflict', choice: 7 });
    ops.dismissFileTransfer!('b1');
    expect(calls).toEqual([
      ['sendFiles', [[file]]],
      ['acceptFile', [false]],
      ['acceptFile', [true]],
      ['resolveFileConflict', ['rename', 'b.txt']],
      ['resolveFileConflict', ['cancel', undefined]],
      ['dismissFileTransfer', ['b1']],
    ]);
    // Without a runtime nothing happens.
    expect(() => fileRequests(() => null).sendFiles!({ type: 'send_file', files: [file] })).not.toThrow();
  });
});
