import { afterEach, describe, expect, it, vi } from 'vitest';
import { CLOSE_REQUESTED_EVENT, ShellError, closeSettled, createWebViewShell, type VeltoBridge } from '../../src/lib/shell';
import { FAKE_MONITOR, FakeShell } from '../../src/lib/fakeShell';

type Call = { command: string; args: unknown };

// A stand-in for the bridge the shell injects: commands answer through `reply`,
// events are played with `dispatch`.
function fakeBridge(reply: (command: string, args: unknown) => unknown) {
  const calls: Call[] = [];
  const listeners = new Map<string, Set<(e: { event: string; windowLabel: string; payload: unknown }) => void>>();
  const bridge: VeltoBridge = {
    label: 'remote-abc',
    invoke: async (command, args) => {
      calls.push({ command, args });
      return reply(command, args);
    },
    listen: async (event, handler) => {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(handler);
      return () => set.delete(handler);
    },
  };
  const dispatch = (event: string, payload: unknown) =>
    listeners.get(event)?.forEach((h) => h({ event, windowLabel: 'remote-abc', payload }));
  return { win: { __VELTO__: bridge } as unknown as Window, calls, dispatch };
}

// The same wire without the bridge: POSTs to the IPC scheme.
function fetchWindow(reply: (command: string, body: unknown) => Response) {
  const calls: { url: string; body: unknown; init: RequestInit }[] = [];
  const win = {
    __VELTO_WINDOW_LABEL__: 'transfer-1',
    fetch: vi.fn(async (url: string, init: RequestInit) => {
      const body = JSON.parse(String(init.body));
      calls.push({ url, body, init });
      if (url.includes('unreachable')) throw new TypeError('Failed to fetch');
      return reply(decodeURIComponent(url.slice(url.lastIndexOf('/') + 1)), body);
    }),
  } as unknown as Window;
  return { win, calls };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

afterEach(() => vi.restoreAllMocks());

describe('shell adapter over the injected bridge', () => {
  it('passes commands through and turns refusals into error codes', async () => {
    const { win, calls } = fakeBridge((command) => {
      if (command === 'lan_status') return { ok: [1, 2] };
      if (command === 'broken') throw new SyntaxError('Unexpected token');
      if (command === 'odd') throw { not: 'a code' };
      throw 'permission_denied';
    });
    const shell = createWebViewShell(win);
    expect(shell.currentLabel()).toBe('remote-abc');
    expect(await shell.invoke('lan_status', { sessionId: 'x' })).toEqual({ ok: [1, 2] });
    await expect(shell.invoke('lan_stop')).rejects.toEqual(new ShellError('permission_denied'));
    await expect(shell.invoke('broken')).rejects.toMatchObject({ code: 'malformed_message' });
    await expect(shell.invoke('odd')).rejects.toMatchObject({ code: 'shell_unavailable' });
    expect(calls[0]).toEqual({ command: 'lan_status', args: { sessionId: 'x' } });
  });

  it('keeps the code and step of an object refusal', async () => {
    const { win } = fakeBridge((command) => {
      if (command === 'restart_host_input') throw { code: 'input_worker_unavailable', step: 'release' };
      if (command === 'coded') throw { code: 'permission_denied' };
      throw { code: '', step: 'release' };
    });
    const shell = createWebViewShell(win);
    const failure = await shell.invoke('restart_host_input').catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(ShellError);
    expect(failure).toMatchObject({ code: 'input_worker_unavailable', step: 'release' });
    const coded = await shell.invoke('coded').catch((e: unknown) => e);
    expect(coded).toMatchObject({ code: 'permission_denied' });
    expect((coded as ShellError).step).toBeUndefined();
    await expect(shell.invoke('empty')).rejects.toMatchObject({ code: 'shell_unavailable' });
  });

  it('delivers event payloads until unlisten; a throwing listener does not stop the rest', async () => {
    const { win, dispatch } = fakeBridge(() => null);
    const shell = createWebViewShell(win);
    const heard: unknown[] = [];
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    shell.listen('lan-state', () => {
      throw new Error('broken');
    });
    const stop = shell.listen('lan-state', (payload) => heard.push(payload));
    await tick();
    dispatch('lan-state', { a: 1 });
    dispatch('other', 1);
    stop();
    dispatch('lan-state', { a: 2 });
    expect(heard).toEqual([{ a: 1 }]);
  });

  it('maps windows and events between windows onto the shell plugins', async () => {
    const { win, calls } = fakeBridge((command) => (command === 'plugin:window|exists' ? true : null));
    const shell = createWebViewShell(win);
    await shell.emit('velto:identity-desk', { kind: 'hello' }, 'identities-desk');
    await shell.emit('velto-theme', 'dark');
    const child = await shell.createWindow('transfer-1', '/?transfer=1', { visible: false, width: 400 });
    await child.setPosition(10, 20);
    await child.setTheme(null);
    expect(await child.exists()).toBe(true);
    expect(calls).toEqual([
      { command: 'plugin:event|emit_to', args: { target: 'identities-desk', event: 'velto:identity-desk', payload: { kind: 'hello' } } },
      { command: 'plugin:event|emit', args: { event: 'velto-theme', payload: 'dark' } },
      { command: 'plugin:window|create', args: { options: { visible: false, width: 400, label: 'transfer-1', url: '/?transfer=1' } } },
      { command: 'plugin:window|set_position', args: { x: 10, y: 20, label: 'transfer-1' } },
      { command: 'plugin:window|set_theme', args: { theme: null, label: 'transfer-1' } },
      { command: 'plugin:window|exists', args: { label: 'transfer-1' } },
    ]);
  });

  it('switches close interception on at the first handler and destroys the window when no handler keeps it', async () => {
    const { win, calls, dispatch } = fakeBridge(() => null);
    const shell = createWebViewShell(win);
    expect(calls).toEqual([]);
    shell.onCloseRequested(() => undefined);
    shell.onCloseRequested(() => undefined);
    await tick();
    expect(calls).toEqual([{ command: 'plugin:window|intercept_close', args: { label: 'remote-abc', enabled: true } }]);
    dispatch(CLOSE_REQUESTED_EVENT, {});
    expect(await closeSettled(shell)).toBe(true);
    expect(calls.at(-1)).toEqual({ command: 'plugin:window|destroy', args: { label: 'remote-abc' } });
  });
});

describe('shell adapter without the bridge', () => {
  it('posts the argument object to the IPC scheme and answers its JSON', async () => {
    const { win, calls } = fetchWindow(() => new Response('{"ok":true}', { status: 200 }));
    const shell = createWebViewShell(win);
    expect(await shell.invoke('lan_status', { a: 1 })).toEqual({ ok: true });
    expect(calls[0]!.url).toBe('velto-ipc://localhost/lan_status');
    expect(calls[0]!.init.method).toBe('POST');
    expect(calls[0]!.body).toEqual({ a: 1 });
    expect(shell.currentLabel()).toBe('transfer-1');
  });

  it.each([
    ['empty', new Response('', { status: 200 }), null],
    ['refused', new Response('"permission_denied"', { status: 400 }), new ShellError('permission_denied')],
    ['bare refusal', new Response('', { status: 500 }), new ShellError('shell_unavailable')],
    ['garbage', new Response('{not json', { status: 200 }), new ShellError('malformed_message')],
    ['object refusal', new Response('{"code":"input_desktop_unavailable","step":"restart"}', { status: 400 }), new ShellError('input_desktop_unavailable', 'restart')],
  ])('%s answer', async (_name, response, expected) => {
    const { win } = fetchWindow(() => response);
    const result = createWebViewShell(win).invoke('x');
    if (expected instanceof ShellError) await expect(result).rejects.toEqual(expected);
    else expect(await result).toEqual(expected);
  });

  it('an unreachable transport rejects with ipc_unreachable; a given base is honoured', async () => {
    const { win, calls } = fetchWindow(() => new Response('null'));
    await expect(createWebViewShell(win).invoke('unreachable')).rejects.toMatchObject({ code: 'ipc_unreachable' });
    (win as unknown as Record<string, string>).__VELTO_IPC_BASE__ = 'http://127.0.0.1:9/__ipc/';
    await createWebViewShell(win).invoke('a b');
    expect(calls.at(-1)!.url).toBe('http://127.0.0.1:9/__ipc/a%20b');
  });

  it('takes events from the dispatch hook', () => {
    const { win } = fetchWindow(() => new Response('null'));
    const shell = createWebViewShell(win);
    const heard: unknown[] = [];
    shell.listen('shell-file-request', (p) => heard.push(p));
    win.__veltoShellDispatch!('shell-file-request', { paths: 2 });
    expect(heard).toEqual([{ paths: 2 }]);
  });
});

describe('close interception', () => {
  it.each([
    ['no handler: the shell closes it', [], true],
    ['a handler that lets it close', [() => undefined], true],
    ['a handler that prevents it', [(r: { preventDefault(): void }) => r.preventDefault()], false],
    ['a failing handler', [() => Promise.reject(new Error('unsaved'))], false],
    ['one of two handlers prevents it', [() => undefined, (r: { preventDefault(): void }) => r.preventDefault()], false],
  ])('%s', async (_name, handlers, closes) => {
    const fake = new FakeShell('transfer-1');
    for (const h of handlers) fake.onCloseRequested(h as never);
    expect(await fake.requestClose()).toBe(closes);
    expect(fake.windows.get('transfer-1')!.destroyed).toBe(closes);
  });

  it('an async handler is awaited before the decision; once all are gone the window closes', async () => {
    const fake = new FakeShell();
    const order: string[] = [];
    const stop = fake.onCloseRequested(async (request) => {
      await new Promise((r) => setTimeout(r, 5));
      order.push('asked');
      request.preventDefault();
    });
    expect(await fake.requestClose()).toBe(false);
    expect(order).toEqual(['asked']);
    stop();
    expect(await fake.requestClose()).toBe(true);
  });
});

describe('fake shell', () => {
  it('answers through handlers, records calls and turns thrown texts into error codes', async () => {
    const fake = new FakeShell('main').handle('ping', (args) => ({ pong: args.n })).handle('fail', () => {
      throw 'host_busy';
    });
    expect(await fake.invoke('ping', { n: 2 })).toEqual({ pong: 2 });
    await expect(fake.invoke('fail')).rejects.toEqual(new ShellError('host_busy'));
    await expect(fake.invoke('missing')).rejects.toMatchObject({ code: 'unknown_command' });
    expect(fake.calls.map((c) => c.command)).toEqual(['ping', 'fail', 'missing']);
    await expect(fake.window('nope').show()).rejects.toMatchObject({ code: 'window_not_found' });
    await fake.createWindow('chat-desk', '/?chat=desk');
    await expect(fake.createWindow('chat-desk', '/?chat=desk')).rejects.toMatchObject({ code: 'window_label_taken' });
  });
});

describe('window events and queries', () => {
  const events: [string, string, unknown, unknown][] = [
    ['created', 'velto://window-created', { label: 'remote-1' }, { type: 'created', label: 'remote-1' }],
    [
      'error',
      'velto://window-error',
      { label: 'remote-1', code: 'window_process_gone' },
      { type: 'error', label: 'remote-1', code: 'window_process_gone' },
    ],
    ['destroyed', 'velto://window-destroyed', { label: 'remote-1' }, { type: 'destroyed', label: 'remote-1' }],
    ['focus', 'velto://window-focus', { label: 'remote-1', focused: false }, { type: 'focus', label: 'remote-1', focused: false }],
    ['moved', 'velto://window-moved', { label: 'remote-1', x: -40, y: 12 }, { type: 'moved', label: 'remote-1', x: -40, y: 12 }],
    [
      'resized',
      'velto://window-resized',
      { label: 'remote-1', width: 1280, height: 800 },
      { type: 'resized', label: 'remote-1', width: 1280, height: 800 },
    ],
  ];

  it.each(events)('maps the native %s event of the watched window', async (_type, name, payload, expected) => {
    const { win, dispatch } = fakeBridge(() => null);
    const shell = createWebViewShell(win);
    const heard: unknown[] = [];
    const stop = shell.onWindowEvent('remote-1', (e) => heard.push(e));
    await tick();
    dispatch(name, { ...(payload as object), label: 'transfer-1' });
    dispatch(name, payload);
    stop();
    dispatch(name, payload);
    expect(heard).toEqual([expected]);
  });

  it.each([
    ['velto://window-error', { label: 'a', code: 'boom' }],
    ['velto://window-focus', { label: 'a', focused: 'yes' }],
    ['velto://window-moved', { label: 'a', x: 1.5, y: 0 }],
    ['velto://window-resized', { label: 'a', width: 10 }],
    ['velto://window-created', { name: 'a' }],
    ['velto://window-destroyed', null],
  ])('drops a malformed %s payload', async (name, payload) => {
    const { win, dispatch } = fakeBridge(() => null);
    const shell = createWebViewShell(win);
    const heard: unknown[] = [];
    shell.onWindowEvent('a', (e) => heard.push(e));
    await tick();
    dispatch(name, payload);
    expect(heard).toEqual([]);
  });

  const monitor = {
    name: 'Right',
    x: 1280,
    y: 0,
    width: 640,
    height: 540,
    scaleFactor: 1,
    workArea: { x: 1280, y: 0, width: 640, height: 500 },
  };
  const answers: Record<string, unknown> = {
    'plugin:window|outer_position': { x: -8, y: 30 },
    'plugin:window|outer_size': { width: 1290, height: 830 },
    'plugin:window|inner_size': { width: 1280, height: 800 },
    'plugin:window|scale_factor': 2,
    'plugin:window|current_monitor': monitor,
    'plugin:window|primary_monitor': null,
    'plugin:window|is_fullscreen': true,
  };

  it('asks the window plugin and answers what it says', async () => {
    const { win, calls } = fakeBridge((command) => answers[command] ?? null);
    const w = createWebViewShell(win).window('remote-1');
    expect(await w.outerPosition()).toEqual({ x: -8, y: 30 });
    expect(await w.outerSize()).toEqual({ width: 1290, height: 830 });
    expect(await w.innerSize()).toEqual({ width: 1280, height: 800 });
    expect(await w.scaleFactor()).toBe(2);
    expect(await w.currentMonitor()).toEqual(monitor);
    expect(await w.primaryMonitor()).toBeNull();
    expect(await w.isFullscreen()).toBe(true);
    await w.requestUserAttention(true);
    await w.requestUserAttention();
    await w.startDragging();
    await w.setFullscreen(false);
    expect(calls.map((c) => [c.command, c.args])).toEqual([
      ...Object.keys(answers).map((command) => [command, { label: 'remote-1' }]),
      ['plugin:window|request_user_attention', { critical: true, label: 'remote-1' }],
      ['plugin:window|request_user_attention', { critical: false, label: 'remote-1' }],
      ['plugin:window|start_dragging', { label: 'remote-1' }],
      ['plugin:window|set_fullscreen', { fullscreen: false, label: 'remote-1' }],
    ]);
  });

  it('passes the new create options on and refusals through', async () => {
    const { win, calls } = fakeBridge((command) => {
      if (command === 'plugin:window|create') return 'transfer-1';
      throw command === 'plugin:window|outer_position' ? 'window_position_unavailable' : 'window_drag_unavailable';
    });
    const shell = createWebViewShell(win);
    await shell.createWindow('transfer-1', '/?transfer=1', { parent: 'remote-1', maxWidth: 900, maxHeight: 560 });
    expect(calls[0]!.args).toEqual({
      options: { parent: 'remote-1', maxWidth: 900, maxHeight: 560, label: 'transfer-1', url: '/?transfer=1' },
    });
    await expect(shell.window('transfer-1').outerPosition()).rejects.toEqual(new ShellError('window_position_unavailable'));
    await expect(shell.window('transfer-1').startDragging()).rejects.toEqual(new ShellError('window_drag_unavailable'));
  });

  it.each([
    ['outerPosition', 'plugin:window|outer_position', { x: '1', y: 2 }],
    ['innerSize', 'plugin:window|inner_size', null],
    ['scaleFactor', 'plugin:window|scale_factor', 0],
    ['currentMonitor', 'plugin:window|current_monitor', { ...monitor, workArea: null }],
    ['primaryMonitor', 'plugin:window|primary_monitor', { ...monitor, scaleFactor: '1' }],
    ['isFullscreen', 'plugin:window|is_fullscreen', 'yes'],
  ] as const)('a malformed %s answer is malformed_message', async (method, command, answer) => {
    const { win } = fakeBridge((c) => (c === command ? answer : null));
    await expect(createWebViewShell(win).window('a')[method]()).rejects.toMatchObject({ code: 'malformed_message' });
  });
});

describe('fake shell windows', () => {
  const seen = (fake: FakeShell, label: string) => {
    const out: unknown[] = [];
    fake.onWindowEvent(label, (e) => out.push(e));
    return out;
  };

  it('plays what the shell sends through a window handle, and queries follow', async () => {
    const fake = new FakeShell('main');
    fake.frame = { left: 1, top: 24, right: 1, bottom: 4 };
    const heard = seen(fake, 'remote-1');
    const w = await fake.createWindow('remote-1', '/?remote=1', { width: 1280, height: 800, maxHeight: 700 });
    fake.playWindowEvent({ type: 'created', label: 'remote-1' });
    expect(await w.innerSize()).toEqual({ width: 1280, height: 700 });
    expect(await w.outerSize()).toEqual({ width: 1282, height: 728 });
    await w.focus();
    await w.setPosition(100, 50);
    await w.setPosition(100, 50);
    await w.setSize(640, 900);
    await fake.window('main').focus();
    await w.destroy();
    expect(heard).toEqual([
      { type: 'created', label: 'remote-1' },
      { type: 'focus', label: 'remote-1', focused: true },
      { type: 'moved', label: 'remote-1', x: 100, y: 50 },
      { type: 'resized', label: 'remote-1', width: 640, height: 700 },
      { type: 'focus', label: 'remote-1', focused: false },
      { type: 'destroyed', label: 'remote-1' },
    ]);
    await expect(w.outerPosition()).rejects.toMatchObject({ code: 'window_not_found' });
  });

  it('keeps parents, monitors, attention and drags as the shell does', async () => {
    const fake = new FakeShell('main');
    await expect(fake.createWindow('transfer-1', '/?transfer=1', { parent: 'remote-1' })).rejects.toMatchObject({
      code: 'window_not_found',
    });
    await fake.createWindow('remote-1', '/?remote=1', { width: 400, height: 300 });
    const t = await fake.createWindow('transfer-1', '/?transfer=1', { parent: 'remote-1' });
    expect(fake.windows.get('transfer-1')!.parent).toBe('remote-1');

    const right = { ...FAKE_MONITOR, name: 'Right', x: 1920, width: 1280, workArea: { ...FAKE_MONITOR.workArea, x: 1920, width: 1280 } };
    fake.monitors = [FAKE_MONITOR, right];
    expect(await t.currentMonitor()).toEqual(FAKE_MONITOR);
    fake.playWindowEvent({ type: 'moved', label: 'transfer-1', x: 2000, y: 10 });
    expect(await t.currentMonitor()).toEqual(right);
    expect(await t.primaryMonitor()).toEqual(FAKE_MONITOR);
    fake.wayland = true;
    await expect(t.outerPosition()).rejects.toMatchObject({ code: 'window_position_unavailable' });

    await t.requestUserAttention(true);
    expect(fake.windows.get('transfer-1')!.attention).toEqual({ critical: true });
    await t.focus();
    expect(fake.windows.get('transfer-1')!.attention).toBeNull();

    await expect(t.startDragging()).rejects.toMatchObject({ code: 'window_drag_unavailable' });
    fake.pressPrimary('transfer-1');
    await t.startDragging();
    await expect(t.startDragging()).rejects.toMatchObject({ code: 'window_drag_unavailable' });
    fake.playWindowEvent({ type: 'error', label: 'transfer-1', code: 'window_process_gone' });
    expect(fake.windows.get('transfer-1')!.ops).toContain('start_dragging');
  });
});
