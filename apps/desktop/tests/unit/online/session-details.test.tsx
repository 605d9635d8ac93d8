// The details card of an active session, from a connection handle a test fills: the
// controller's route line, the viewer-window status, and the embedded viewer with its
// profile and monitor selects, monitor notice and input-recovery control once the viewer
// window failed; the host's line when restoring input failed.
import { afterEach, describe, expect, it, onTestFinished, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { I18nProvider } from '../../../src/i18n';
import { IdentityClient, type Login, type Session } from '../../../src/v2/online/client';
import { SessionDetails } from '../../../src/v2/online/OnlineDesk';
import { OnlineSessions } from '../../../src/v2/online/onlineSessions';
import type { ConnectionHandle } from '../../../src/v2/session/ConnectionRuntime';

afterEach(cleanup);

const login = { id: 'me', kind: 'guest', name: 'Me' } as Login;
const clock = { now: () => 0, setInterval: () => 0, clearInterval: () => undefined, setTimeout: () => 0, clearTimeout: () => undefined };

function session(role: 'host' | 'controller'): Session {
  return {
    id: '0f0e0d0c-0b0a-4909-8807-060504030201',
    hostLoginId: role === 'host' ? 'me' : 'peer',
    controllerLoginId: role === 'host' ? 'peer' : 'me',
    mode: 'quick',
    state: 'active',
    reason: null,
    createdAt: 0,
    expiresAt: 0,
    startedAt: 0,
    inputAllowed: true,
    hostDevice: { id: 'host-device-000000', name: 'Host desk' },
    controllerDevice: { id: 'helper-device-0000', name: 'Helper laptop' },
  };
}

function handle(snapshot: Record<string, unknown>, phase: ConnectionHandle['remoteWindowPhase'], stage?: string): ConnectionHandle & { ops: Record<string, ReturnType<typeof vi.fn>> } {
  const ops = { changeProfile: vi.fn(), changeMonitor: vi.fn(), refreshControl: vi.fn(), acknowledgeFrame: vi.fn(), refreshFrame: vi.fn(), sendInput: vi.fn() };
  return {
    ops,
    remote: { snapshot: { stats: { fps: 30, kbps: 800, rtt: 12 }, ...snapshot } as never, operations: ops as never },
    clipboardEnabled: true,
    imageEnabled: true,
    fileEnabled: true,
    setClipboardEnabled: () => undefined,
    setImageEnabled: () => undefined,
    setFileEnabled: () => undefined,
    remoteWindowPhase: phase,
    remoteWindowFailure: stage ? ({ kind: 'remote', stage } as never) : null,
    hostLockRemaining: null,
    hasFrame: false,
    shutdown: async () => undefined,
  };
}

function show(s: Session, connection: ConnectionHandle) {
  const client = new IdentityClient('http://127.0.0.1:9');
  const engine = new OnlineSessions(client, { login, nativeReady: true }, { clock });
  render(
    <I18nProvider initialLocale="en-US">
      <SessionDetails engine={engine} state={engine.snapshot()} session={s} connection={connection} client={client} />
    </I18nProvider>,
  );
}

const monitors = {
  monitors: [
    { id: 'a', width: 1920, height: 1080 },
    { id: 'b', width: 1280, height: 1024 },
  ],
  displayId: 'a',
  streamGeneration: 'g1',
  switching: false,
  error: 'display_changed',
};

describe('the details card of a controller', () => {
  it('names the route and the open viewer window, with no embedded viewer in the shell', () => {
    window.__VELTO_IPC_BASE__ = '/__ipc/main/';
    onTestFinished(() => void delete window.__VELTO_IPC_BASE__);
    show(session('controller'), handle({ transport: { path: 'direct', inputPath: 'wss', rtt: 12 } }, 'ready'));
    expect(screen.getByText('Connection route: Direct · Input route: Through the server')).toBeTruthy();
    expect(screen.getByText('Open remote screen')).toBeTruthy();
    expect(screen.queryByRole('combobox', { name: 'Image quality' })).toBeNull();
  });

  it.each([
    ['create', 'The remote screen window could not be created.'],
    ['ready', null],
  ])('embeds the viewer once the viewer window failed at "%s"', (stage, text) => {
    const connection = handle(
      { transport: { path: 'wss', rtt: 12 }, profile: 'good', monitors, inputRecoveryState: 'failed', inputRecoverySupported: true },
      'failed',
      stage,
    );
    show(session('controller'), connection);
    if (text) expect(screen.getByText(text)).toBeTruthy();
    const profile = screen.getByRole('combobox', { name: 'Image quality' }) as HTMLSelectElement;
    expect(profile.value).toBe('good');
    fireEvent.change(profile, { target: { value: 'speed' } });
    expect(connection.ops.changeProfile).toHaveBeenCalledWith('speed');
    const monitor = screen.getByRole('combobox', { name: 'Monitor' }) as HTMLSelectElement;
    expect([...monitor.options].map((o) => o.textContent)).toEqual(['Monitor 1 · 1920 × 1080', 'Monitor 2 · 1280 × 1024']);
    fireEvent.change(monitor, { target: { value: 'b' } });
    expect(connection.ops.changeMonitor).toHaveBeenCalledWith('b');
    expect(screen.getAllByRole('status').some((s) => /changed/i.test(s.textContent ?? ''))).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Refresh control' }));
    expect(connection.ops.refreshControl).toHaveBeenCalled();
  });
});

describe('the details card of a host', () => {
  it('shows the failing step of an input-recovery failure with its code\'s text', () => {
    show(session('host'), handle({ inputRecoveryFailure: { step: 'bridge', code: 'input_helper_unavailable' } }, 'pending'));
    expect(screen.getByText('Reconnecting the input channel: The input helper on the remote computer did not respond.')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Refresh control' })).toBeNull();
  });
});
