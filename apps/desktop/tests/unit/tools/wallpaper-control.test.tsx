// The wallpaper control of an active controller session in the online details card:
// disabled with the notice while the host offers no wallpaper control, a change going to
// the session's operation, and the notice again when the host reports it unavailable.
import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { I18nProvider } from '../../../src/i18n';
import { SessionDetails } from '../../../src/v2/online/OnlineDesk';
import type { IdentityClient, Session } from '../../../src/v2/online/client';
import type { OnlineSessions, OnlineState } from '../../../src/v2/online/onlineSessions';
import type { ConnectionHandle } from '../../../src/v2/session/connectionEngine';

afterEach(cleanup);

const session = {
  id: 'online-1',
  hostLoginId: 'login-host',
  controllerLoginId: 'login-controller',
  mode: 'quick',
  state: 'active',
  createdAt: 1_700_000_000_000,
  startedAt: 1_700_000_000_000,
  hostDevice: { id: 'host-device', name: 'Office desk' },
  controllerDevice: { id: 'controller-device', name: 'Helper laptop' },
} as unknown as Session;

function details(snapshot: Record<string, unknown>, login = 'login-controller') {
  const change = vi.fn();
  const connection = { remote: { snapshot, operations: { changeWallpaperVisibility: change } }, remoteWindowPhase: 'ready' } as unknown as ConnectionHandle;
  render(
    <I18nProvider initialLocale="en-US">
      <SessionDetails
        engine={{} as OnlineSessions}
        state={{ login: { id: login } } as unknown as OnlineState}
        session={session}
        connection={connection}
        client={{ serverNow: () => 1_700_000_060_000 } as unknown as IdentityClient}
      />
    </I18nProvider>,
  );
  const card = screen.getByRole('region', { name: /Office desk|Helper laptop/ });
  return { card, change, box: () => within(card).queryByRole('checkbox', { name: 'Show the remote wallpaper' }) };
}

const NOTICE = 'Desktop wallpaper cannot be changed on this computer.';

describe('the wallpaper control in the online details card', () => {
  it.each([
    ['unsupported: disabled, with the notice', { wallpaperSupported: false }, { disabled: true, checked: false, notice: true }],
    ['supported and hidden', { wallpaperSupported: true, wallpaperVisible: false }, { disabled: false, checked: false, notice: false }],
    ['supported and shown', { wallpaperSupported: true, wallpaperVisible: true }, { disabled: false, checked: true, notice: false }],
    ['supported but unavailable', { wallpaperSupported: true, wallpaperUnavailable: true }, { disabled: false, checked: false, notice: true }],
  ])('%s', (_name, snapshot, want) => {
    const { card, box } = details({ stats: { fps: 0, kbps: 0, rtt: 0 }, ...snapshot });
    const input = box() as HTMLInputElement;
    expect({ disabled: input.disabled, checked: input.checked, notice: within(card).queryByText(NOTICE) !== null }).toEqual(want);
  });

  it('a change asks the session to show the wallpaper; a host sees no control', () => {
    const { box, change } = details({ wallpaperSupported: true, wallpaperVisible: false });
    fireEvent.click(box()!);
    expect(change).toHaveBeenCalledWith(true);
    cleanup();
    expect(details({ wallpaperSupported: true }, 'login-host').box()).toBeNull();
  });
});
