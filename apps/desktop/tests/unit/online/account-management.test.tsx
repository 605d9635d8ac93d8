// The account page's views without a server: the tabs a login gets, the account card's
// fallbacks, the tab keys, the recovery-code box and a status that fails to load.
import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, render, screen, waitFor } from '@testing-library/react';
import { I18nProvider, translate } from '../../../src/i18n';
import { AccountManagement, nextTab } from '../../../src/v2/online/AccountManagement';
import { ApiError, type AuthResult } from '../../../src/v2/online/client';
import type { AccountClient } from '../../../src/v2/online/AccountVerification';

afterEach(cleanup);
const t = (key: string) => translate('en-US', key);

const login = (kind: 'owner' | 'host' | 'guest', extra: Partial<AuthResult> = {}): AuthResult => ({
  token: 'token',
  login: { id: 'l', kind, ownerId: kind === 'owner' ? 'o' : null, identityId: null, deviceId: 'd', name: 'Desk', epoch: 1, expiresAt: 0, consent: true, desktopReady: true },
  ...extra,
});

function client(answer: (path: string) => unknown): AccountClient {
  return {
    base: 'http://127.0.0.1:1',
    request: async (path: string) => {
      const value = answer(path);
      if (value instanceof Error) throw value;
      return value as never;
    },
    proof: async () => ({ challengeId: 'c', deviceName: 'Desk', publicKey: 'k', signature: 's' }),
  };
}

function page(auth: AuthResult, c: AccountClient) {
  return render(
    <I18nProvider initialLocale="en-US">
      <AccountManagement login={auth} client={c} deviceName="Desk" identities={[]} />
    </I18nProvider>,
  );
}

describe('AccountManagement', () => {
  it('gives a guest only the account tab, with the fallbacks for a missing name and address', () => {
    page(login('guest'), client(() => new ApiError('permission_denied')));
    expect(screen.getAllByRole('tab').map((tab) => tab.textContent)).toEqual([t('identity.accountTab')]);
    expect(screen.getAllByText('—')).toHaveLength(2);
    expect(screen.queryByRole('textbox')).toBeNull();
  });

  it('names a host by its identity and owner when no status is loaded', () => {
    page(login('host', { identityName: 'Front desk', ownerName: 'owner@example.test' }), client(() => new ApiError('permission_denied')));
    expect(screen.getByText('Front desk')).toBeTruthy();
    expect(screen.getByText('owner@example.test')).toBeTruthy();
  });

  it('shows a failed status load through the account errors, others as server_error', async () => {
    page(login('owner'), client(() => new ApiError('security_unavailable')));
    expect(screen.getAllByRole('tab')).toHaveLength(3);
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe(t('identity.errors.security_unavailable')));
    cleanup();
    page(login('owner'), client(() => new ApiError('host_busy')));
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe(t('identity.errors.server_error')));
  });

  it.each([
    ['account', 'ArrowRight', 'security'],
    ['children', 'ArrowRight', 'account'],
    ['account', 'ArrowLeft', 'children'],
    ['security', 'Home', 'account'],
    ['security', 'End', 'children'],
    ['security', 'Enter', null],
  ] as const)('from %s, %s moves to %s', (from, key, to) => {
    expect(nextTab(['account', 'security', 'children'], from, key)).toBe(to);
  });
});
