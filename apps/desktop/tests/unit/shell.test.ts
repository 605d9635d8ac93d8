import { afterEach, describe, expect, it, vi } from 'vitest';
import { CLOSE_REQUESTED_EVENT, ShellError, closeSettled, createWebViewShell, type VeltoBridge } from '../../src/lib/shell';
import { FakeShell } from '../../src/lib/fakeShell';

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
