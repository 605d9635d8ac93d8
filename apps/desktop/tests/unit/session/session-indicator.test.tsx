// The session bar, the three status views, and the connection runtime mounted in a view.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { randomUUID } from 'node:crypto';
import { translate } from '@velto/i18n';
import { I18nProvider } from '../../../src/i18n';
import { FakeShell } from '../../../src/lib/fakeShell';
import { setShell } from '../../../src/lib/shell';
import type { Session } from '../../../src/v2/online/client';
import { ConnectionRuntime, type ConnectionHandle } from '../../../src/v2/session/ConnectionRuntime';
import { ConnectionRoute, HostLockNotice, InputRecoveryControl } from '../../../src/v2/session/SessionConnectionState';
import { placeSessionIndicator, SessionIndicator, type IndicatorEntry } from '../../../src/v2/session/SessionIndicator';
import type { SessionClient } from '../../../src/v2/session/sessionRuntime';
import { NativeTable } from '../../support/nativeTable';

const t = (key: string) => translate('en-US', key);

afterEach(() => {
  cleanup();
  setShell(null);
});

const wrap = (node: React.ReactNode) => render(<I18nProvider initialLocale="en-US">{node}</I18nProvider>);

describe('placeSessionIndicator', () => {
  it.each([
    ['its own monitor at scale 1', [{ x: 0, y: 0, w: 1920, h: 1040, s: 1 }], 0, [1920 - 530 - 12, 1040 - 56]],
    ['a scaled monitor, in logical pixels', [{ x: 0, y: 0, w: 3840, h: 2100, s: 2 }], 0, [1920 - 530 - 12, 1050 - 56]],
    ['the monitor it sits on', [{ x: 0, y: 0, w: 1920, h: 1080, s: 1 }, { x: 1920, y: 0, w: 1280, h: 1000, s: 1 }], 1, [3200 - 530 - 12, 1000 - 56]],
  ])('%s', async (_case, monitors, on, position) => {
    const shell = new FakeShell('indicator-shared');
    shell.monitors = monitors.map((m, i) => ({
      name: `m${i}`,
      x: m.x,
      y: 0,
      width: m.w,
      height: 1080 * m.s,
      scaleFactor: m.s,
      workArea: { x: m.x, y: m.y, width: m.w, height: m.h },
    }));
    shell.windows.get('indicator-shared')!.geometry.x = monitors[on]!.x + 10;
    expect(await placeSessionIndicator(shell.window('indicator-shared'))).toBe(true);
    expect(shell.windows.get('indicator-shared')!.position).toEqual(position);
  });
});

describe('SessionIndicator', () => {
  const entry = (over: Partial<IndicatorEntry> = {}): IndicatorEntry => ({
    sessionId: 's1',
    name: 'Desk',
    eligible: true,
    startedAt: 1000,
    fileEnabled: true,
    chatUnread: 2,
    ...over,
  });

  it('places itself at the first status, shows the selected entry and sends its requests', async () => {
    const shell = new FakeShell('indicator-shared');
    setShell(shell);
    const send = vi.fn();
    const confirmEnd = vi.fn(async () => true);
    const props = {
      entries: [entry(), entry({ sessionId: 's2', name: null }), entry({ sessionId: 's3', eligible: false })],
      selectedId: 's1',
      hasStatus: false,
      onSelect: vi.fn(),
      send,
      confirmEnd,
      expanded: true,
      onExpandedChange: vi.fn(),
      now: () => 66000,
    };
    const view = wrap(<SessionIndicator {...props} />);
    expect(shell.windows.get('indicator-shared')!.position).toBeNull();
    view.rerender(
      <I18nProvider initialLocale="en-US">
        <SessionIndicator {...props} hasStatus />
      </I18nProvider>,
    );
    await vi.waitFor(() => expect(shell.windows.get('indicator-shared')!.position).toEqual([1920 - 530 - 12, 1080 - 56]));
    const select = screen.getByRole('combobox', { name: t('identity.activeConnections') });
    expect([...select.querySelectorAll('option')].map((o) => o.textContent)).toEqual(['Desk', t('identity.unknownPeer')]);
    expect(screen.getByText('01:05')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: t('identity.fileTransfer') }));
    fireEvent.click(screen.getByRole('button', { name: t('identity.restoreConnection') }));
    fireEvent.click(screen.getByRole('button', { name: t('identity.endSession') }));
    await vi.waitFor(() => expect(send).toHaveBeenCalledTimes(3));
    expect(send.mock.calls).toEqual([
      ['s1', { type: 'show_files' }],
      ['s1', { type: 'restore' }],
      ['s1', { type: 'stop' }],
    ]);
    fireEvent.click(screen.getByRole('button', { name: t('identity.collapseSessionBar') }));
    expect(props.onExpandedChange).toHaveBeenCalledWith(false);
  });

  it('sends no stop when the end is not confirmed, and shows nothing for an ineligible entry', async () => {
    const send = vi.fn();
    setShell(new FakeShell('indicator-shared'));
    const common = { hasStatus: false, onSelect: vi.fn(), send, expanded: true, onExpandedChange: vi.fn() };
    const view = wrap(<SessionIndicator {...common} entries={[entry()]} selectedId="s1" confirmEnd={async () => false} />);
    fireEvent.click(screen.getByRole('button', { name: t('identity.endSession') }));
    await act(async () => undefined);
    expect(send).not.toHaveBeenCalled();
    view.unmount();
    const empty = wrap(<SessionIndicator {...common} entries={[entry({ eligible: false })]} selectedId="s1" confirmEnd={async () => true} />);
    expect(empty.container.textContent).toBe('');
  });
});

describe('status views', () => {
  it.each([
    ['wss', undefined, `${t('identity.transportLabel')}: ${t('identity.transportWss')}`],
    ['direct', 'direct', `${t('identity.transportLabel')}: ${t('identity.transportDirect')}`],
    [
      'peer',
      'turn',
      `${t('identity.transportLabel')}: ${t('identity.transportPeer')} · ${t('identity.inputTransportLabel')}: ${t('identity.transportTurn')}`,
    ],
    ['lan', null, `${t('identity.transportLabel')}: ${t('identity.transportLan')}`],
  ])('route %s with input path %s', (path, inputPath, text) => {
    const view = wrap(<ConnectionRoute path={path} inputPath={inputPath} />);
    expect(view.container.textContent).toBe(text);
  });

  it('the input-recovery control', () => {
    const onRefresh = vi.fn();
    const view = wrap(<InputRecoveryControl state="pending" supported disabled={false} onRefresh={onRefresh} />);
    expect((screen.getByRole('button', { name: t('identity.refreshControl') }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByRole('status').textContent).toBe(t('identity.inputRecoveryPending'));
    view.unmount();
    wrap(<InputRecoveryControl state="idle" supported={false} disabled={false} onRefresh={onRefresh} />);
    expect(screen.getByRole('status').textContent).toBe(t('identity.inputRecoveryUnavailable'));
    expect((screen.getByRole('button', { name: t('identity.refreshControl') }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('the host-lock notice', () => {
    const none = wrap(<HostLockNotice remaining={null} />);
    expect(none.container.textContent).toBe('');
    none.unmount();
    wrap(<HostLockNotice remaining={17} />);
    expect(screen.getByRole('heading', { name: t('identity.hostLockedTitle') })).toBeTruthy();
    expect(screen.getByText(`${t('identity.hostLockedRemaining')}: 17 ${t('identity.seconds')}`)).toBeTruthy();
  });
});

describe('ConnectionRuntime in a view', () => {
  it('publishes a handle for its session and withdraws it when the view ends', async () => {
    setShell(new FakeShell('main', { native: new NativeTable() }).handle('set_file_transfer_session', () => null).handle('clear_file_receive_plan', () => null));
    const session = {
      id: randomUUID(),
      hostLoginId: 'h',
      controllerLoginId: 'c',
      mode: 'quick',
      state: 'active',
      reason: null,
      createdAt: 0,
      expiresAt: 0,
      clipboardAllowed: true,
      imageAllowed: false,
      fileAllowed: true,
    } as Session;
    const client = { request: vi.fn(async () => ({})), openChannel: vi.fn(() => new Promise(() => undefined)) } as unknown as SessionClient;
    const published: [string, ConnectionHandle | null][] = [];
    const view = wrap(
      <ConnectionRuntime
        client={client}
        login={{ id: 'c' }}
        session={session}
        leaseDeadline={performance.now() + 30000}
        locallyAllowed={false}
        enabled
        selected
        nativeReady
        hostOnly={false}
        closing={false}
        nativeCloseAllowed={false}
        dismissed={new Set()}
        liveSessions={[session]}
        stop={vi.fn()}
        setError={vi.fn()}
        onSelect={vi.fn()}
        onReveal={vi.fn()}
        publish={(id, handle) => void published.push([id, handle])}
      />,
    );
    await vi.waitFor(() => expect(published.length).toBeGreaterThan(0));
    const handle = published.at(-1)![1]!;
    expect(handle).toMatchObject({ clipboardEnabled: true, imageEnabled: false, fileEnabled: true, hostLockRemaining: null, hasFrame: false });
    view.unmount();
    expect(published.at(-1)).toEqual([session.id, null]);
  });
});
