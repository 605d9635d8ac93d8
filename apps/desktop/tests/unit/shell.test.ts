import { afterEach, describe, expect, it, vi } from 'vitest';
import { CLOSE_REQUESTED_EVENT, ShellError, closeSettled, createWebViewShell } from '../../src/lib/shell';
import { FakeShell } from '../../src/lib/fakeShell';

type Call = { url: string; body: unknown };

function fakeWindow(reply: (command: string, body: unknown) => Response | Promise<Response>) {
  const calls: Call[] = [];
  const win = {
    __VELTO_WINDOW_LABEL__: 'remote-abc',
    fetch: vi.fn(async (url: string, init: RequestInit) => {
      const body = JSON.parse(String(init.body));
      calls.push({ url, body });
      expect(init.method).toBe('POST');
      return reply(decodeURIComponent(url.slice(url.lastIndexOf('/') + 1)), body);
    }),
  } as unknown as Window;
  return { win, calls };
}

afterEach(() => vi.restoreAllMocks());

describe('web-view shell adapter', () => {
  it('posts a command with its argument object to the IPC scheme and answers its JSON', async () => {
    const { win, calls } = fakeWindow(() => new Response('{"ok":[1,2]}', { status: 200 }));
    const shell = createWebViewShell(win);
    expect(await shell.invoke('lan_status', { sessionId: 'x' })).toEqual({ ok: [1, 2] });
    expect(calls).toEqual([{ url: 'velto-ipc://localhost/lan_status', body: { sessionId: 'x' } }]);
    expect(shell.currentLabel()).toBe('remote-abc');
  });

  it('an empty answer is null; a refusal rejects with the error code; garbage is malformed', async () => {
    const answers: Record<string, Response> = {
      empty: new Response('', { status: 200 }),
      refused: new Response('permission_denied', { status: 400 }),
      bare: new Response('', { status: 500 }),
      garbage: new Response('{not json', { status: 200 }),
    };
    const { win } = fakeWindow((command) => answers[command]!);
    const shell = createWebViewShell(win);
    expect(await shell.invoke('empty')).toBeNull();
    await expect(shell.invoke('refused')).rejects.toEqual(new ShellError('permission_denied'));
    await expect(shell.invoke('bare')).rejects.toMatchObject({ code: 'shell_unavailable' });
    await expect(shell.invoke('garbage')).rejects.toMatchObject({ code: 'malformed_message' });
  });

  it('a transport failure rejects with shell_unavailable', async () => {
    const { win } = fakeWindow(() => {
      throw new TypeError('Failed to fetch');
    });
    await expect(createWebViewShell(win).invoke('x')).rejects.toMatchObject({ code: 'shell_unavailable' });
  });

  it('honours an IPC base given before the scripts run', async () => {
    const { win, calls } = fakeWindow(() => new Response('null'));
    (win as unknown as Record<string, string>).__VELTO_IPC_BASE__ = 'http://127.0.0.1:9/__ipc/';
    await createWebViewShell(win).invoke('a b');
    expect(calls[0]!.url).toBe('http://127.0.0.1:9/__ipc/a%20b');
  });

  it('delivers shell events to listeners until they unlisten; a throwing listener does not stop the rest', () => {
    const { win } = fakeWindow(() => new Response('null'));
    const shell = createWebViewShell(win);
    const heard: unknown[] = [];
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    shell.listen('lan-state', () => {
      throw new Error('broken');
    });
    const stop = shell.listen('lan-state', (payload, source) => heard.push([payload, source]));
    win.__veltoShellDispatch!('lan-state', { a: 1 }, 'main');
    win.__veltoShellDispatch!('other', 1);
    stop();
    win.__veltoShellDispatch!('lan-state', { a: 2 });
    expect(heard).toEqual([[{ a: 1 }, 'main']]);
  });

  it('maps window requests and events between windows onto shell commands', async () => {
    const { win, calls } = fakeWindow(() => new Response('null'));
    const shell = createWebViewShell(win);
    await shell.emit('velto:identity-desk', { kind: 'hello' }, 'identities-desk');
    const child = await shell.createWindow('transfer-1', '/?transfer=1', { visible: false, width: 400 });
    await child.setPosition(10, 20);
    await child.setTheme(null);
    expect(calls.map((c) => [c.url.replace('velto-ipc://localhost/', ''), c.body])).toEqual([
      ['shell%3Aemit', { event: 'velto:identity-desk', payload: { kind: 'hello' }, target: 'identities-desk' }],
      ['shell%3Awindow_create', { label: 'transfer-1', url: '/?transfer=1', options: { visible: false, width: 400 } }],
      ['shell%3Awindow', { label: 'transfer-1', op: 'set_position', x: 10, y: 20 }],
      ['shell%3Awindow', { label: 'transfer-1', op: 'set_theme', theme: null }],
    ]);
  });

  it('a close request with no handler destroys the window itself', async () => {
    const { win, calls } = fakeWindow(() => new Response('null'));
    const shell = createWebViewShell(win);
    win.__veltoShellDispatch!(CLOSE_REQUESTED_EVENT, null);
    expect(await closeSettled(shell)).toBe(true);
    expect(calls.at(-1)!.body).toEqual({ label: 'remote-abc', op: 'destroy' });
  });
});

describe('close interception', () => {
  it.each([
    ['no handler', [], true],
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

  it('an async handler is awaited before the decision, and unlisten removes it', async () => {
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
    await expect(fake.createWindow('chat-desk', '/?chat=desk')).rejects.toMatchObject({ code: 'window_exists' });
  });
});
