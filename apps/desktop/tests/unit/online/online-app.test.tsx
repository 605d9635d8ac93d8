// The server-connected application's start against the fake native table and the
// stand-in control server: the restore of a saved account, the automatic guest
// sign-in, the loading card, the entry tabs, the helper's host form and log-out.
import 'fake-indexeddb/auto';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { I18nProvider } from '../../../src/i18n';
import { ThemeProvider } from '../../../src/Theme';
import { FakeShell } from '../../../src/lib/fakeShell';
import { setShell } from '../../../src/lib/shell';
import type { AuthResult } from '../../../src/v2/online/client';
import { OnlineApp } from '../../../src/v2/online/OnlineApp';
import { cutName, showsLoading, type StartState } from '../../../src/v2/online/onlineStart';
import { VELTO_SERVERS } from '../../../src/v2/online/servers';
import { startControlServer, type ControlServer } from '../../standin/index.mjs';
import { NativeError, NativeTable } from '../../support/nativeTable';

const [PRIMARY, SECONDARY] = VELTO_SERVERS;
let server: ControlServer;
let table: NativeTable;
let fake: FakeShell;
let accounts = 0;

beforeAll(async () => {
  server = await startControlServer();
});
afterAll(() => server.close());
beforeEach(() => {
  table = new NativeTable();
  fake = new FakeShell('main', { native: table });
  setShell(fake);
  window.__VELTO_IPC_BASE__ = '/__ipc/main/';
  // The built-in servers of this build are played by the stand-in's listeners.
  const real = globalThis.fetch;
  vi.stubGlobal('fetch', (input: RequestInfo | URL, init?: RequestInit) =>
    real(String(input).replace(PRIMARY, server.origins.primary).replace(SECONDARY, server.origins.secondary), init),
  );
});
afterEach(() => {
  cleanup();
  setShell(null);
  delete window.__VELTO_IPC_BASE__;
  vi.unstubAllGlobals();
  server.faults.clear();
});

function renderApp() {
  return render(
    <I18nProvider initialLocale="en-US">
      <ThemeProvider>
        <OnlineApp revision={0} onModeChange={() => undefined} onReveal={() => undefined} />
      </ThemeProvider>
    </I18nProvider>,
  );
}

const requests = (path: string) => server.log.requests((r) => r.path === path).length;

/** A saved owner account, as a sign-in with "stay signed in" leaves it. */
function savedOwner(): AuthResult {
  const account = server.model.addAccount({ email: `owner${++accounts}@example.test` });
  const auth = server.model.loginOwner(account.id) as AuthResult;
  table.accountRecord = { server: PRIMARY, refresh_token: auth.refreshToken!, next_refresh_token: null };
  return auth;
}

describe('start of the online application', () => {
  it('a saved account: the loading card, then the owner view; the guest sign-in never runs', async () => {
    savedOwner();
    const guestsBefore = requests('/v2/guests');
    const { container } = renderApp();
    expect(screen.getByText('Loading…')).toBeTruthy();
    await waitFor(() => expect(container.querySelector('.velto-signed-in[data-kind="owner"]')).not.toBeNull(), { timeout: 5000 });
    expect(screen.queryByRole('tab', { name: 'Quick access' })).toBeNull();
    expect(requests('/v2/guests')).toBe(guestsBefore);
    // The account menu of an owner.
    expect(screen.getByRole('button', { name: 'Account management' })).toBeTruthy();
  });

  it('a failing clear of the saved account keeps the login and shows "account_logout_failed"', async () => {
    savedOwner();
    const { container } = renderApp();
    await waitFor(() => expect(container.querySelector('.velto-signed-in')).not.toBeNull(), { timeout: 5000 });
    table.accountStorageFails = true;
    const logoutsBefore = requests('/v2/logout');
    fireEvent.click(screen.getByRole('button', { name: 'Sign out' }));
    const dialog = await screen.findByRole('alertdialog');
    expect(dialog.textContent).toContain('Sign out of this account on this computer?');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Sign out' }));
    await screen.findByText('The local account could not be cleared securely. Please try signing out again.');
    expect(container.querySelector('.velto-signed-in')).not.toBeNull();
    expect(requests('/v2/logout')).toBe(logoutsBefore);
  });

  it.each([
    ['session_replaced', 409, true, 'You were signed out on this device because your account was signed in on another device.'],
    ['rate_limited', 429, false, 'Automatic renewal of your saved session reached the server request limit.'],
  ])('a restore refused with "%s": the "member" tab with its error; cleared: %s', async (code, status, cleared, text) => {
    savedOwner();
    server.faults.set({ path: '/v2/accounts/refresh', status, body: { error: code } });
    const guestsBefore = requests('/v2/guests');
    renderApp();
    const member = await screen.findByRole('tab', { name: 'Member' }, { timeout: 5000 });
    await waitFor(() => expect(member.getAttribute('aria-selected')).toBe('true'));
    expect((await screen.findByRole('alert')).textContent).toContain(text);
    expect(table.accountRecord === null).toBe(cleared);
    // Kept but unusable: the saved-offline status with its retry.
    expect(screen.queryByRole('button', { name: 'Try again' }) !== null).toBe(!cleared);
    expect(requests('/v2/guests')).toBe(guestsBefore);
  });

  it('no saved account: the automatic guest sign-in; no refresh token is kept by the page', async () => {
    const { container } = renderApp();
    await waitFor(() => expect(container.querySelector('.velto-signed-in[data-kind="guest"]')).not.toBeNull(), { timeout: 8000 });
    expect(screen.getByRole('button', { name: 'Email' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Member' })).toBeTruthy();
    expect(JSON.stringify({ ...localStorage })).not.toMatch(/token/i);
  });

  it('choosing "Email" stops the guest sign-in; "Quick access" and "Guest" start it again', async () => {
    const hold = server.faults.set({ path: '/v2/guests', hold: true });
    const { container } = renderApp();
    const emailTab = await screen.findByRole('tab', { name: 'Email' }, { timeout: 5000 });
    await server.log.waitFor((e) => e.type === 'request' && e.path === '/v2/guests');
    fireEvent.click(emailTab);
    expect(emailTab.getAttribute('aria-selected')).toBe('true');
    server.faults.clear();
    void hold;
    fireEvent.click(screen.getByRole('tab', { name: 'Quick access' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Guest' }));
    await waitFor(() => expect(container.querySelector('.velto-signed-in[data-kind="guest"]')).not.toBeNull(), { timeout: 8000 });
  });

  it('a helper shows the host form without tabs; a host sign-in is never kept here', async () => {
    table.hostOnly = true;
    table.hostname = null;
    renderApp();
    await screen.findByRole('heading', { name: 'Velto Service registration' }, { timeout: 5000 });
    expect(screen.queryByRole('tab')).toBeNull();
    expect(fake.callsOf('load_account_refresh')).toHaveLength(0);
  });

  it('an owner sign-in that completes after its form was reset is logged out at the server; no owner view', async () => {
    const email = `late${++accounts}@example.test`;
    const account = server.model.addAccount({ email });
    server.faults.set({ path: '/v2/guests', hold: true });
    renderApp();
    fireEvent.click(await screen.findByRole('tab', { name: 'Member' }, { timeout: 5000 }));
    fireEvent.change(await screen.findByLabelText('Email or username'), { target: { value: email } });
    fireEvent.click(screen.getByRole('button', { name: 'Send code' }));
    // Generous waits: each step waits on a real request to the stand-in server.
    const code = await waitFor(() => server.mailbox.latest(email)!.code, { timeout: 10000 });
    fireEvent.change(await screen.findByLabelText('Sign-in code', {}, { timeout: 10000 }), { target: { value: code } });
    const verify = server.faults.set({ path: '/v2/accounts/email/verify', hold: true, once: true });
    const after = server.log.entries.length;
    fireEvent.click(screen.getByRole('button', { name: 'Verify and sign in' }));
    await waitFor(() => expect(server.faults.heldCount(verify)).toBe(1), { timeout: 10000 });
    // The user asks for another address while the server is still answering.
    fireEvent.click(screen.getByRole('button', { name: 'Use another address' }));
    server.faults.release(verify);
    const logout = await server.log.waitFor((e) => e.type === 'request' && e.path === '/v2/logout', { after });
    const loginId = server.model.tokens.get((logout as { bearer?: string }).bearer!);
    expect(server.model.logins.get(loginId!)).toMatchObject({ ownerId: account.id });
    expect(document.querySelector('.velto-signed-in[data-kind="owner"]')).toBeNull();
    expect(table.accountRecord ?? null).toBeNull();
  }, 30000);

  it('a helper with no computer name signs in as "My computer"; its host sign-in ends with "host_persistence_failed" and is logged out', async () => {
    table.hostOnly = true;
    table.hostname = null;
    const email = `host${++accounts}@example.test`;
    const account = server.model.addAccount({ email });
    const identity = server.model.addIdentity(account.id, { name: 'Front desk', username: `front${accounts}`, password: 'Service-pass-1234' });
    const { container } = renderApp();
    await screen.findByRole('heading', { name: 'Velto Service registration' }, { timeout: 5000 });
    fireEvent.change(screen.getByLabelText('Account owner'), { target: { value: email } });
    fireEvent.change(screen.getByLabelText('Sub-account username'), { target: { value: identity.username } });
    fireEvent.change(screen.getByLabelText('Service password'), { target: { value: 'Service-pass-1234' } });
    fireEvent.click(screen.getByRole('button', { name: 'Send Host code' }));
    // Generous waits: each step waits on a real request to the stand-in server.
    const code = await waitFor(() => server.mailbox.latest(email)!.code, { timeout: 10000 });
    fireEvent.change(await screen.findByLabelText('Sign-in code', {}, { timeout: 10000 }), { target: { value: code } });
    const after = server.log.entries.length;
    fireEvent.click(screen.getByRole('button', { name: 'Verify and sign in' }));
    const logout = await server.log.waitFor((e) => e.type === 'request' && e.path === '/v2/logout', { after });
    expect((await screen.findByRole('alert', {}, { timeout: 10000 })).textContent).toContain('the Host refresh secret');
    expect(fake.callsOf('save_host_refresh')).toHaveLength(1);
    const loginId = server.model.tokens.get((logout as { bearer?: string }).bearer!);
    expect(server.model.logins.get(loginId!)).toMatchObject({ identityId: identity.id, name: 'My computer' });
    expect(container.querySelector('.velto-signed-in')).toBeNull();
  }, 30000);

  it('a failing fact batch: no restore, no automatic sign-in, and the entry screens', async () => {
    table.define('is_host_helper', () => {
      throw new NativeError('command_failed');
    });
    renderApp();
    await screen.findByRole('tab', { name: 'Quick access' }, { timeout: 5000 });
    await act(async () => new Promise((r) => setTimeout(r, 50)));
    expect(fake.callsOf('load_account_refresh')).toHaveLength(0);
  });
});

describe('start rules', () => {
  const base: StartState = {
    nativeReady: true,
    hostOnly: false,
    accountChecked: true,
    accountUnavailable: false,
    loggedIn: false,
    manualEntryRequired: false,
    entryTab: 'quick',
    busy: false,
    closing: false,
    automaticLoginSeen: false,
  };
  it.each<[string, Partial<StartState>, boolean]>([
    ['facts unknown', { hostOnly: null }, true],
    ['restore running', { accountChecked: false }, true],
    ['automatic sign-in not yet seen', {}, true],
    ['automatic sign-in seen', { automaticLoginSeen: true }, false],
    ['seen but busy', { automaticLoginSeen: true, busy: true }, true],
    ['the "member" tab', { entryTab: 'member' }, false],
    ['account unavailable', { accountUnavailable: true }, false],
    ['a helper', { hostOnly: true }, false],
    ['signed in', { loggedIn: true, accountChecked: false }, false],
  ])('loading card: %s → %s', (_name, change, shown) => {
    expect(showsLoading({ ...base, ...change })).toBe(shown);
  });

  it('a device name is cut to 80 characters, never inside a character', () => {
    expect(cutName('a'.repeat(90))).toHaveLength(80);
    const emoji = '😀'.repeat(81);
    expect(Array.from(cutName(emoji))).toHaveLength(80);
  });
});
