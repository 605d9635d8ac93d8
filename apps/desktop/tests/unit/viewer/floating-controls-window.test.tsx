// The controller bar's own requests: which ones it sends for the selected session, in
// which order for a monitor or a layout, and which the session's state holds back.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { I18nProvider } from '../../../src/i18n';
import { FakeShell } from '../../../src/lib/fakeShell';
import { setShell } from '../../../src/lib/shell';
import type { Message } from '../../../src/v2/session/connectionEngine';
import { controlsRequestAllowed, FloatingControlsWindow } from '../../../src/v2/viewer/FloatingControlsWindow';
import type { SharedBars } from '../../../src/v2/viewer/sharedBars';
import type { BarsSnapshot } from '../../../src/v2/viewer/useFloatingControlsOwner';

const A = '11111111-1111-4111-8111-111111111111';
const MONITORS = [
  { id: 'all-displays:0', left: 0, top: 0, width: 3840, height: 1080, isPrimary: false },
  { id: 'd1', left: 0, top: 0, width: 1920, height: 1080, isPrimary: true },
  { id: 'd2', left: 1920, top: 0, width: 1920, height: 1080, isPrimary: false },
];

function snapshot(remote: Record<string, unknown> = {}, viewer: Record<string, unknown> = {}): BarsSnapshot {
  return {
    connections: [{ id: A, name: 'Desk A', host: false, mode: 'online', createdAt: 1, unread: 0, fileTransferActive: false, indicatorEligible: true }],
    controllerId: A,
    indicatorId: A,
    unread: 0,
    attention: 0,
    remote: {
      type: 'status',
      session: { id: A, mode: 'quick', state: 'active', clipboardAllowed: true, imageAllowed: false, fileAllowed: true },
      inputAllowed: true,
      monitors: { monitors: MONITORS, displayId: 'd1', switching: false, error: null },
      locale: 'en-US',
      ...remote,
    },
    indicator: null,
    viewer: { scale: 'fit', fullScreen: false, monitorLayout: 'native', ...viewer },
  };
}

function mount(snap: BarsSnapshot) {
  const sent: { id: string; message: Message }[] = [];
  const bars: SharedBars = { snapshot: snap, select: () => undefined, chat: () => undefined, send: (id, message) => void sent.push({ id, message }) };
  render(
    <I18nProvider initialLocale="en-US">
      <FloatingControlsWindow bars={bars} confirmEnd={async () => true} />
    </I18nProvider>,
  );
  return sent;
}

beforeEach(() => {
  localStorage.clear();
  setShell(new FakeShell('controls-shared'));
});
afterEach(() => {
  cleanup();
  setShell(null);
});

describe('controller bar requests', () => {
  it.each<[string, Message, boolean, boolean, boolean]>([
    ['audio in a LAN session', { type: 'audio_mode', enabled: true }, true, true, false],
    ['an audio viewer action in a LAN session', { type: 'viewer_control', action: 'audio_on' }, true, true, false],
    ['audio online', { type: 'viewer_control', action: 'audio_on' }, false, true, true],
    ['the input recovery without input', { type: 'refresh_control' }, false, false, false],
    ['a key chord without input', { type: 'viewer_control', action: 'task_manager' }, false, false, false],
    ['Ctrl+Alt+Del without input', { type: 'secure_attention' }, false, false, false],
    ['a key chord with input', { type: 'viewer_control', action: 'ctrl_alt_esc' }, false, true, true],
    ['the view size without input', { type: 'viewer_control', action: 'scale', value: '75' }, false, false, true],
  ])('%s', (_case, message, lan, input, allowed) => {
    expect(controlsRequestAllowed(message, lan, input)).toBe(allowed);
  });

  it('a monitor pick asks for the monitor, then the native layout; a layout pick first shows the composite', () => {
    const sent = mount(snapshot());
    const picker = screen.getByRole('combobox', { name: 'Monitor' });
    fireEvent.change(picker, { target: { value: 'display:d2' } });
    fireEvent.change(picker, { target: { value: 'layout:tiles' } });
    expect(sent.map((s) => s.message)).toEqual([
      { type: 'monitor', displayId: 'd2' },
      { type: 'viewer_control', action: 'monitor_layout', value: 'native' },
      { type: 'monitor', displayId: 'all-displays:0' },
      { type: 'viewer_control', action: 'monitor_layout', value: 'tiles' },
    ]);
    expect(sent.every((s) => s.id === A)).toBe(true);
  });

  it('the picker shows the layout while the composite is shown in a layout', () => {
    mount(snapshot({ monitors: { monitors: MONITORS, displayId: 'all-displays:0', switching: false, error: null } }, { monitorLayout: 'vertical' }));
    expect((screen.getByRole('combobox', { name: 'Monitor' }) as HTMLSelectElement).value).toBe('layout:vertical');
  });

  it('key combinations are disabled while input is not allowed, and the end asks first, then stops', async () => {
    const sent = mount(snapshot({ inputAllowed: false }));
    fireEvent.click(screen.getByRole('button', { name: 'Show control panel' }));
    fireEvent.click(screen.getByRole('button', { name: 'Key combinations' }));
    expect((screen.getByRole('button', { name: 'Task manager' }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole('button', { name: 'Send Ctrl+Alt+Del' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Exchange and permissions' }));
    expect((screen.getByRole('switch', { name: 'Image' }) as HTMLInputElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole('switch', { name: 'Text' }));
    fireEvent.click(screen.getByRole('button', { name: 'End connection' }));
    await waitFor(() => expect(sent.map((s) => s.message)).toEqual([{ type: 'clipboard', enabled: true }, { type: 'stop' }]));
  });
});
