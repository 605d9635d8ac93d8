// The trusted-devices section against the fake peer service, and the dialog's poller.
import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { translate } from '@velto/i18n';
import { I18nProvider } from '../../../src/i18n';
import { FakeShell } from '../../../src/lib/fakeShell';
import { setShell } from '../../../src/lib/shell';
import { filterCode, groupCode, PendingWatch, TrustedPeers } from '../../../src/v2/session/PeerSecurityPanel';
import { NativeTable } from '../../support/nativeTable';

const t = (key: string) => translate('en-US', key);

afterEach(() => {
  cleanup();
  setShell(null);
});

function renderSection(table: NativeTable) {
  setShell(new FakeShell('main', { native: table }));
  return render(
    <I18nProvider initialLocale="en-US">
      <TrustedPeers />
    </I18nProvider>,
  );
}

describe('trusted devices', () => {
  it('lists pins, forgets one, switches the code policy, and keeps machine pairing hidden here', async () => {
    const table = new NativeTable();
    const id = '1b0c4e1e-0d2c-4c55-9d1a-111111111111';
    table.peer.pins.set(id, { id, name: 'Office desk', publicKey: 'c'.repeat(64), trustedAt: 1700000000 });
    renderSection(table);
    const list = await screen.findByRole('list', { name: t('identity.peerTrustedDevices') });
    expect(within(list).getByText('Office desk')).toBeTruthy();
    fireEvent.click(within(list).getByRole('button', { name: t('identity.peerForget') }));
    await screen.findByText(t('identity.peerNoTrustedDevices'));
    expect(table.peer.callsOf('peer_forget')[0]!.args).toEqual({ id });

    const policy = screen.getByRole('checkbox', { name: t('identity.peerRequireFirstUseCode') }) as HTMLInputElement;
    expect(policy.checked).toBe(false);
    fireEvent.click(policy);
    await waitFor(() => expect(policy.checked).toBe(true));
    expect(table.peer.requireFirstUseCode).toBe(true);
    expect(table.peer.callsOf('peer_set_verification_policy')[0]!.args).toEqual({ required: true });
    expect(screen.getByText(table.peer.publicKey)).toBeTruthy();
    expect(screen.queryByText(t('identity.peerMachineSettings'))).toBeNull();
  });

  it('says when the store fails, and shows open connections\' codes in groups of four', async () => {
    const table = new NativeTable();
    table.peer.storeError = 'peer_store_unavailable';
    table.peer.extraPending = [
      { handle: 'a', sessionId: 's', peerName: 'Lab desk', code: null, comparisonCode: 'ABCDEFGH23456789', ready: true, error: null },
      { handle: 'b', sessionId: 't', peerName: 'Broken desk', code: null, comparisonCode: 'ZZZZZZZZZZZZZZZZ', ready: false, error: 'peer_key_changed' },
    ];
    const { container } = renderSection(table);
    await screen.findByRole('alert');
    expect(screen.getByRole('alert').textContent).toBe(t('identity.peerStoreFailed'));
    const details = container.querySelector('details')!;
    details.open = true;
    fireEvent(details, new Event('toggle'));
    const codes = await screen.findByRole('list', { name: t('identity.peerShowSessionCodes') });
    await within(codes).findByText('ABCD EFGH 2345 6789');
    expect(within(codes).queryByText(/Broken desk/)).toBeNull();
  });
});

describe('the code field and the poller', () => {
  it.each([
    ['01OI', false, 'OI'],
    ['abcd efgh 2345 6789x', false, 'ABCD EFGH 2345 6789'],
    ['é-?ab', false, 'AB'],
    ['0a1b 9fzz', true, '0A1B9F'],
    ['f'.repeat(70), true, 'F'.repeat(64)],
  ])('%j (machine %s) keeps %j', (typed, machine, kept) => {
    expect(filterCode(typed, machine)).toBe(kept);
  });

  it('groups a code by four', () => {
    expect(groupCode('ABCDEFGH23456789')).toBe('ABCD EFGH 2345 6789');
  });

  it('never runs two polls at a time, and shows the first entry that waits', async () => {
    let release!: (v: unknown) => void;
    let calls = 0;
    const watch = new PendingWatch(<T,>() => {
      calls += 1;
      return new Promise<T>((r) => (release = r as (v: unknown) => void));
    });
    watch.start();
    void watch.poll();
    void watch.poll();
    expect(calls).toBe(1);
    release([
      { handle: 'r', sessionId: 's', peerName: 'Ready', code: 'X', ready: true, error: null },
      { handle: 'w', sessionId: 's', peerName: 'Waiting', code: 'Y', ready: false, error: null },
    ]);
    await waitFor(() => expect(watch.current()?.handle).toBe('w'));
    watch.stop();
  });
});
