// The file-manager send dialog against a scripted native side: which connections it
// offers, how it weighs the sizes, what it keeps on screen while a send runs, and how its
// polling starts, never overlaps and stops.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { createElement } from 'react';
import { I18nProvider, translate } from '../../../src/i18n';
import { FakeShell } from '../../../src/lib/fakeShell';
import { setShell } from '../../../src/lib/shell';
import { ShellSendPanel, type FileSendTarget } from '../../../src/v2/files/ShellSendPanel';
import { onlineSendCandidates, onlineSendTargets } from '../../../src/v2/online/onlineSendTargets';
import type { ConnectionHandle } from '../../../src/v2/session/connectionEngine';
import type { Session } from '../../../src/v2/online/client';

const t = (key: string, params?: Record<string, string | number>) => translate('en-US', key, params);
const R1 = 'aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa';
const R2 = 'bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb';
const LIMIT = 262_144_000;

interface Native {
  shell: FakeShell;
  requests: Record<string, unknown>[];
  leases: string[];
  selectionError: string | null;
  /** Calls of the refresh's commands in flight right now, and the most ever. */
  inFlight: number;
  maxInFlight: number;
  /** When set, list_shell_file_requests waits for this before answering. */
  gate: Promise<void> | null;
}

function request(requestId: string, names: string[], sizes: (number | null)[]) {
  const known = sizes.every((s) => s !== null);
  return { requestId, fileNames: names, fileSizes: sizes, totalBytes: known ? sizes.reduce<number>((a, s) => a + (s ?? 0), 0) : null, count: names.length };
}

function nativeSide(): Native {
  const shell = new FakeShell('main');
  const n: Native = { shell, requests: [], leases: [], selectionError: null, inFlight: 0, maxInFlight: 0, gate: null };
  const tracked = (fn: () => unknown) => async () => {
    n.inFlight++;
    n.maxInFlight = Math.max(n.maxInFlight, n.inFlight);
    try {
      if (fn === listRequests && n.gate) await n.gate;
      return fn();
    } finally {
      n.inFlight--;
    }
  };
  const listRequests = () => n.requests.map((r) => ({ ...r }));
  shell
    .handle('poll_copy_path_files', tracked(() => null))
    .handle('list_file_send_targets', tracked(() => [...n.leases]))
    .handle('list_shell_file_requests', tracked(listRequests))
    .handle(
      'take_shell_selection_error',
      tracked(() => {
        const kind = n.selectionError;
        n.selectionError = null;
        return kind;
      }),
    )
    .handle('list_service_shell_targets', tracked(() => []))
    .handle('dismiss_shell_file_request', (args) => {
      n.requests = n.requests.filter((r) => r.requestId !== args.requestId);
      return null;
    });
  return n;
}

function target(id: string, over: Partial<FileSendTarget> = {}): FileSendTarget {
  return { id, name: `Desk ${id}`, detail: `Internet · dev-${id}`, allowed: true, busy: false, maxFileBytes: LIMIT, send: async () => true, ...over };
}

function mount(targets: FileSendTarget[], enabled = true) {
  const view = (ts: FileSendTarget[], on: boolean) =>
    createElement(I18nProvider, { initialLocale: 'en-US' }, createElement(ShellSendPanel, { enabled: on, targets: ts }));
  const r = render(view(targets, enabled));
  return { rerender: (ts: FileSendTarget[], on = true) => r.rerender(view(ts, on)), unmount: r.unmount };
}

const tick = (ms = 500) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
const dialog = () => screen.getByRole('dialog', { name: t('identity.shellSendTitle') });
const sendButton = () => screen.getByRole('button', { name: t('identity.sendFile') });

let native: Native;
beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  window.__VELTO_IPC_BASE__ = '/__ipc/main/';
  native = nativeSide();
  setShell(native.shell);
});
afterEach(() => {
  cleanup();
  setShell(null);
  delete window.__VELTO_IPC_BASE__;
  vi.useRealTimers();
});

describe('targets', () => {
  it('offers only allowed targets that hold a native lease, and one that gains it by the next poll', async () => {
    native.requests = [request(R1, ['a.txt'], [10])];
    mount([target('A'), target('B'), target('C', { allowed: false })]);
    await tick(0);
    expect(dialog()).toBeTruthy();
    expect(screen.queryByRole('radio')).toBeNull();
    expect(screen.getByText(t('identity.shellSendNoTargets'))).toBeTruthy();

    // B is allowed in the view but holds no lease; C holds one but is not allowed.
    native.leases = ['A', 'C'];
    await tick(500);
    const group = screen.getByRole('radiogroup', { name: t('identity.shellSendChooseTarget') });
    expect(within(group).getAllByRole('radio').map((r) => (r as HTMLInputElement).value)).toEqual(['A']);
    expect(screen.queryByText(t('identity.shellSendNoTargets'))).toBeNull();
    expect(native.shell.callsOf('poll_copy_path_files').every((c) => c.args.enabled === true)).toBe(true);
  });

  it('polls with enabled false while no target is allowed', async () => {
    mount([target('A', { allowed: false })]);
    await tick(0);
    expect(native.shell.callsOf('poll_copy_path_files')[0]?.args).toEqual({ enabled: false });
  });

  it('builds the online targets from the sessions and their connections', () => {
    const base: Session = {
      id: 'S1',
      hostLoginId: 'h',
      controllerLoginId: 'c',
      mode: 'quick',
      state: 'active',
      reason: null,
      createdAt: 1,
      expiresAt: 2,
      hostDevice: { id: 'host-dev', name: 'Host PC' },
      controllerDevice: { id: 'ctl-dev', name: '' },
      fileAllowed: true,
      localLeaseDeadline: 2000,
    };
    const connection = { recovering: false, filesPreferred: true, transferActive: false, sendShellFiles: async () => true };
    const texts = { deviceDefault: t('identity.deviceDefault'), connectionOnlineShort: t('identity.connectionOnlineShort') };
    const build = (session: Partial<Session>, conn: Partial<typeof connection> | null = {}, role: 'host' | 'controller' | null = 'controller', now = 1000, closing = false) =>
      onlineSendTargets([{ session: { ...base, ...session }, role, connection: conn && { ...connection, ...conn } }], { closing, now, texts });

    const [ok] = build({});
    expect(ok).toMatchObject({ id: 'S1', name: 'Host PC', detail: `${t('identity.connectionOnlineShort')} · host-dev`, allowed: true, busy: false, maxFileBytes: LIMIT });
    expect(build({}, {}, 'host')[0]?.name).toBe(t('identity.deviceDefault'));
    expect(build({}, null)).toEqual([]);
    expect(build({}, {}, null)).toEqual([]);
    expect(build({}, { transferActive: true })[0]?.busy).toBe(true);
    for (const [session, conn, now, closing] of [
      [{ state: 'pending' }, {}, 1000, false],
      [{}, { recovering: true }, 1000, false],
      [{ fileAllowed: false }, {}, 1000, false],
      [{}, { filesPreferred: false }, 1000, false],
      [{}, {}, 1000, true],
      [{}, {}, 2000, false],
    ] as const) {
      expect(build(session as Partial<Session>, conn, 'controller', now, closing)[0]?.allowed).toBe(false);
    }
  });

  it('takes each session\'s connection from the handle its runtime published, and sends through it', async () => {
    const session = (id: string, fields: Partial<Session> = {}): Session => ({
      id,
      hostLoginId: 'h',
      controllerLoginId: 'c',
      mode: 'quick',
      state: 'active',
      reason: null,
      createdAt: 1,
      expiresAt: 2,
      hostDevice: { id: `dev-${id}`, name: `Host ${id}` },
      controllerDevice: { id: 'ctl-dev', name: 'Laptop' },
      fileAllowed: true,
      localLeaseDeadline: 2000,
      ...fields,
    });
    const sendShellFiles = vi.fn(async () => true);
    const handle = (fields: Partial<ConnectionHandle>, snapshot: Record<string, unknown> = {}, operations: Record<string, unknown> = { sendShellFiles }) =>
      ({ fileEnabled: true, remote: { snapshot, operations }, ...fields }) as unknown as ConnectionHandle;
    const handles = {
      live: handle({}),
      busy: handle({}, { fileTransfer: { batchId: 'b1' } }),
      off: handle({ fileEnabled: false }),
      recovering: handle({}),
      bare: handle({}, {}, {}),
    };
    const sessions = [session('live'), session('busy'), session('off'), session('recovering'), session('bare'), session('unpublished'), session('ended', { state: 'ended' })];
    const texts = { deviceDefault: t('identity.deviceDefault'), connectionOnlineShort: t('identity.connectionOnlineShort') };
    const targets = onlineSendTargets(onlineSendCandidates(sessions, 'c', handles, (id) => id === 'recovering'), { closing: false, now: 1000, texts });
    expect(targets.map(({ id, allowed, busy }) => ({ id, allowed, busy }))).toEqual([
      { id: 'live', allowed: true, busy: false },
      { id: 'busy', allowed: true, busy: true },
      { id: 'off', allowed: false, busy: false },
      { id: 'recovering', allowed: false, busy: false },
      { id: 'bare', allowed: true, busy: false },
    ]);
    expect(targets[0]).toMatchObject({ name: 'Host live', detail: `${t('identity.connectionOnlineShort')} · dev-live` });
    await expect(targets[0]!.send(R1)).resolves.toBe(true);
    expect(sendShellFiles).toHaveBeenCalledWith(R1);
    // A runtime that offers no send refuses instead of failing.
    await expect(targets[4]!.send(R2)).resolves.toBe(false);
    expect(sendShellFiles).toHaveBeenCalledTimes(1);
    // A session this login has no side in is no target.
    expect(onlineSendTargets(onlineSendCandidates([session('live')], 'other', handles, () => false), { closing: false, now: 1000, texts })).toEqual([]);
  });
});

describe('service targets', () => {
  it('lists a service target after the leased ones; its refused send reports a failure', async () => {
    native.leases = ['A'];
    native.requests = [request(R1, ['a.txt'], [1])];
    native.shell
      .handle('list_service_shell_targets', () => [{ sessionId: '12345678-9abc-4def-8123-456789abcdef', grant: 'g1', name: '' }])
      .handle('send_to_service_shell_target', () => {
        throw 'shell_send_unavailable';
      });
    mount([target('A')]);
    await tick(0);
    expect(native.shell.callsOf('list_service_shell_targets')[0]?.args).toEqual({ requestId: R1 });
    const radios = screen.getAllByRole('radio') as HTMLInputElement[];
    expect(radios.map((r) => r.value)).toEqual(['A', 'service:12345678-9abc-4def-8123-456789abcdef:g1']);
    const service = screen.getByRole('radio', { name: new RegExp(t('identity.unknownPeer')) });
    expect(service.closest('label')?.textContent).toContain(`${t('identity.shellSendServiceConnection')} · 12345678`);
    fireEvent.click(service);
    await act(async () => void fireEvent.click(sendButton()));
    expect(native.shell.callsOf('send_to_service_shell_target')[0]?.args).toEqual({ requestId: R1, sessionId: '12345678-9abc-4def-8123-456789abcdef', grant: 'g1' });
    expect(screen.getByRole('alert').textContent).toBe(t('identity.shellSendFailed'));
  });

  it('asks for no service targets in the service interface', async () => {
    native.requests = [request(R1, ['a.txt'], [1])];
    render(createElement(I18nProvider, { initialLocale: 'en-US' }, createElement(ShellSendPanel, { enabled: true, targets: [target('A')], service: true })));
    await tick(0);
    expect(dialog()).toBeTruthy();
    expect(native.shell.callsOf('list_service_shell_targets')).toEqual([]);
  });
});

describe('sizes and limits', () => {
  it('compares known sizes when one is unknown and shows the unknown-size notice', async () => {
    native.leases = ['A'];
    native.requests = [request(R1, ['a.txt', 'b.bin'], [100, null])];
    mount([target('A')]);
    await tick(0);
    expect(screen.getByText(t('identity.fileSelectionSizeUnknown'))).toBeTruthy();
    expect(within(dialog()).getByText('b.bin').closest('li')?.textContent).toContain('—');
    fireEvent.click(screen.getByRole('radio', { name: /Desk A/ }));
    expect((sendButton() as HTMLButtonElement).disabled).toBe(false);
    expect(screen.getByText(t('identity.fileTargetLimit', { limit: '250 MB' }))).toBeTruthy();
  });

  it.each([
    ['a known total over the limit', [LIMIT + 1], 'identity.fileSelectionOverLimit'],
    ['a known size over the limit beside an unknown one', [LIMIT + 1, null], 'identity.fileSizeLimit'],
  ])('%s disables Send with the alert', async (_name, sizes, key) => {
    native.leases = ['A'];
    native.requests = [request(R1, sizes.map((_, i) => `f${i}`), sizes)];
    mount([target('A')]);
    await tick(0);
    fireEvent.click(screen.getByRole('radio', { name: /Desk A/ }));
    expect((sendButton() as HTMLButtonElement).disabled).toBe(true);
    const alert = screen.getByRole('alert');
    expect(alert.textContent).toBe(key === 'identity.fileSizeLimit' ? t(key) : t(key, { total: '250 MB', limit: '250 MB' }));
  });

  it('disables Send for a busy target and says why', async () => {
    native.leases = ['A'];
    native.requests = [request(R1, ['a.txt'], [1])];
    mount([target('A', { busy: true })]);
    await tick(0);
    fireEvent.click(screen.getByRole('radio', { name: /Desk A/ }));
    expect((sendButton() as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByRole('alert').textContent).toBe(t('identity.shellSendTargetBusy'));
  });
});

describe('sending and dismissing', () => {
  it('keeps a request the native side stops listing while its send runs, and reports a refusal', async () => {
    native.leases = ['A'];
    native.requests = [request(R1, ['a.txt'], [5])];
    let answer: (ok: boolean) => void = () => undefined;
    const send = vi.fn(() => new Promise<boolean>((resolve) => (answer = resolve)));
    mount([target('A', { send })]);
    await tick(0);
    fireEvent.click(screen.getByRole('radio', { name: /Desk A/ }));
    fireEvent.click(sendButton());
    expect(send).toHaveBeenCalledWith(R1);
    native.requests = [];
    await tick(500);
    expect(within(dialog()).getByText('a.txt')).toBeTruthy();
    expect((screen.getByRole('button', { name: t('identity.shellSendContinue') }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => answer(false));
    expect(screen.getByRole('alert').textContent).toBe(t('identity.shellSendFailed'));
    expect(within(dialog()).getByText('a.txt')).toBeTruthy();
  });

  it('shows the failure key of a rejected send', async () => {
    native.leases = ['A'];
    native.requests = [request(R1, ['a.txt'], [5])];
    mount([target('A', { send: async () => Promise.reject(new Error('file_transfer_busy')) })]);
    await tick(0);
    fireEvent.click(screen.getByRole('radio', { name: /Desk A/ }));
    await act(async () => void fireEvent.click(sendButton()));
    expect(screen.getByRole('alert').textContent).toBe(t('identity.fileTransferBusy'));
  });

  it('starts the second of two requests with no target chosen, after a send and after Escape', async () => {
    native.leases = ['A'];
    native.requests = [request(R1, ['one.txt'], [1]), request(R2, ['two.txt'], [2])];
    const send = vi.fn(async () => {
      native.requests = native.requests.slice(1);
      return true;
    });
    mount([target('A', { send })]);
    await tick(0);
    expect(within(dialog()).getByText('one.txt')).toBeTruthy();
    fireEvent.click(screen.getByRole('radio', { name: /Desk A/ }));
    await act(async () => void fireEvent.click(sendButton()));
    expect(within(dialog()).getByText('two.txt')).toBeTruthy();
    expect((screen.getByRole('radio', { name: /Desk A/ }) as HTMLInputElement).checked).toBe(false);
    expect((sendButton() as HTMLButtonElement).disabled).toBe(true);

    await act(async () => void fireEvent.keyDown(dialog(), { key: 'Escape' }));
    expect(native.shell.callsOf('dismiss_shell_file_request').map((c) => c.args)).toEqual([{ requestId: R2 }]);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('focuses a new request and wraps Tab within the enabled controls', async () => {
    native.leases = ['A', 'B'];
    native.requests = [request(R1, ['a.txt'], [1])];
    mount([target('A'), target('B')]);
    await tick(0);
    expect(document.activeElement).toBe(dialog());
    const cont = screen.getByRole('button', { name: t('identity.shellSendContinue') });
    // Send is disabled without a choice, so Continue is the last stop.
    cont.focus();
    fireEvent.keyDown(cont, { key: 'Tab' });
    expect(document.activeElement).toBe(screen.getByRole('radio', { name: /Desk A/ }));
    fireEvent.keyDown(document.activeElement!, { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(cont);
  });
});

describe('selection errors and polling', () => {
  it('shows a selection error once and keeps it gone after Continue while polls go on', async () => {
    native.selectionError = 'too_many';
    mount([target('A')]);
    await tick(0);
    const alert = screen.getByRole('alertdialog', { name: t('identity.shellSendTitle') });
    expect(within(alert).getByText(t('identity.shellSelectionTooMany'))).toBeTruthy();
    fireEvent.click(within(alert).getByRole('button', { name: t('identity.shellSendContinue') }));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    const polls = native.shell.callsOf('take_shell_selection_error').length;
    await tick(1500);
    expect(native.shell.callsOf('take_shell_selection_error').length).toBeGreaterThan(polls);
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });

  it('focuses a request that waited behind the selection alert once the alert goes', async () => {
    native.selectionError = 'unavailable';
    native.requests = [request(R1, ['a.txt'], [1])];
    mount([target('A')]);
    await tick(0);
    fireEvent.click(screen.getByRole('button', { name: t('identity.shellSendContinue') }));
    expect(document.activeElement).toBe(dialog());
  });

  it.each([
    ['unsupported', 'identity.shellSelectionUnsupported'],
    ['unavailable', 'identity.shellSelectionUnavailable'],
    ['size_limit', 'identity.shellSelectionSizeLimit'],
    ['something_else', 'identity.shellSelectionInvalid'],
  ])('names the selection error %s', async (kind, key) => {
    native.selectionError = kind;
    mount([target('A')]);
    await tick(0);
    expect(within(screen.getByRole('alertdialog')).getByText(t(key))).toBeTruthy();
  });

  it('never overlaps refreshes, refreshes on the event, and stops with enabled false', async () => {
    native.requests = [];
    let open: () => void = () => undefined;
    native.gate = new Promise<void>((resolve) => (open = resolve));
    const view = mount([target('A')]);
    await tick(0);
    // The first refresh hangs; ticks and events must not start a second one.
    await tick(2000);
    act(() => native.shell.deliver('shell-file-request'));
    expect(native.shell.callsOf('list_shell_file_requests').length).toBe(1);
    native.gate = null;
    native.requests = [request(R1, ['late.txt'], [1])];
    await act(async () => open());
    await tick(0);
    expect(within(dialog()).getByText('late.txt')).toBeTruthy();
    expect(native.maxInFlight).toBe(1);

    const before = native.shell.callsOf('list_shell_file_requests').length;
    act(() => native.shell.deliver('shell-file-request'));
    await tick(0);
    expect(native.shell.callsOf('list_shell_file_requests').length).toBe(before + 1);

    view.unmount();
    expect(native.shell.callsOf('poll_copy_path_files').at(-1)?.args).toEqual({ enabled: false });
    expect(native.shell.listenerCount('shell-file-request')).toBe(0);
    const after = native.shell.calls.length;
    await tick(2000);
    expect(native.shell.calls.length).toBe(after);
  });

  it('sends the last poll only after a refresh still running, and takes no selection error once stopped', async () => {
    let open: () => void = () => undefined;
    native.gate = new Promise<void>((resolve) => (open = resolve));
    native.selectionError = 'too_many';
    const view = mount([target('A')]);
    await tick(0);
    view.unmount();
    expect(native.shell.callsOf('poll_copy_path_files').map((c) => c.args)).toEqual([{ enabled: true }]);
    await act(async () => open());
    await tick(0);
    expect(native.shell.callsOf('poll_copy_path_files').map((c) => c.args)).toEqual([{ enabled: true }, { enabled: false }]);
    expect(native.maxInFlight).toBe(1);
    expect(native.selectionError).toBe('too_many');
  });

  it('stops when disabled and shows nothing', async () => {
    native.requests = [request(R1, ['a.txt'], [1])];
    const view = mount([target('A')]);
    await tick(0);
    expect(dialog()).toBeTruthy();
    view.rerender([target('A')], false);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(native.shell.callsOf('poll_copy_path_files').at(-1)?.args).toEqual({ enabled: false });
  });
});
