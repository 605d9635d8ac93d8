// The signed-in desk as a user meets it, on the fake native table and the stand-in
// control server: sharing inside the sharing permission, the copy marks through
// `set_clipboard_text`, stopping the share, and the quick-connect form's own rules.
import 'fake-indexeddb/auto';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { I18nProvider } from '../../../src/i18n';
import { ThemeProvider } from '../../../src/Theme';
import { FakeShell } from '../../../src/lib/fakeShell';
import { setShell } from '../../../src/lib/shell';
import { OnlineApp } from '../../../src/v2/online/OnlineApp';
import { VELTO_SERVERS } from '../../../src/v2/online/servers';
import { startControlServer, type ControlServer } from '../../standin/index.mjs';
import { NativeTable } from '../../support/nativeTable';

const [PRIMARY, SECONDARY] = VELTO_SERVERS;
let server: ControlServer;
let fake: FakeShell;

beforeAll(async () => {
  server = await startControlServer();
});
afterAll(() => server.close());
beforeEach(() => {
  fake = new FakeShell('main', { native: new NativeTable() });
  setShell(fake);
  window.__VELTO_IPC_BASE__ = '/__ipc/main/';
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
  vi.useRealTimers();
  server.faults.clear();
});

async function signedIn() {
  const view = render(
    <I18nProvider initialLocale="en-US">
      <ThemeProvider>
        <OnlineApp revision={0} onModeChange={() => undefined} onReveal={() => undefined} />
      </ThemeProvider>
    </I18nProvider>,
  );
  await waitFor(() => expect(screen.getByRole('button', { name: 'Resume sharing' }).hasAttribute('disabled')).toBe(false), { timeout: 10000 });
  return view;
}

const shareCard = () => within(screen.getByRole('region', { name: 'Share this screen' }));

describe('the share card', () => {
  it('shares inside the sharing permission, copies through set_clipboard_text and marks the copy for 5 s', async () => {
    await signedIn();
    fireEvent.click(screen.getByRole('button', { name: 'Resume sharing' }));
    const idField = await shareCard().findByRole('textbox', { name: 'Your ID' }, { timeout: 5000 });
    const id = (idField as HTMLInputElement).value;
    expect(id).toMatch(/^\d{3} \d{3} \d{3}$/);
    expect(fake.callsOf('set_host_sharing_permission')[0]?.args).toEqual({ owner: 'internet', enabled: true });
    const copy = shareCard().getByRole('button', { name: 'Copy ID' });
    expect(copy.textContent).toBe('⧉');
    fireEvent.click(copy);
    await waitFor(() => expect(copy.textContent).toBe('✓✓'));
    expect(fake.callsOf('set_clipboard_text').at(-1)?.args).toEqual({ text: id.replace(/ /g, '') });
    await waitFor(() => expect(copy.textContent).toBe('⧉'), { timeout: 20000 });
  }, 40000);

  it('stop sharing withdraws the share and gives the permission back', async () => {
    await signedIn();
    fireEvent.click(screen.getByRole('button', { name: 'Resume sharing' }));
    await shareCard().findByRole('textbox', { name: 'Your ID' }, { timeout: 5000 });
    const before = server.log.requests((r) => r.path === '/v2/quick-shares' && r.method === 'DELETE').length;
    fireEvent.click(shareCard().getByRole('button', { name: 'Stop sharing' }));
    await screen.findByRole('button', { name: 'Resume sharing' });
    await waitFor(() => expect(server.log.requests((r) => r.path === '/v2/quick-shares' && r.method === 'DELETE').length).toBe(before + 1));
    expect(fake.callsOf('set_host_sharing_permission').at(-1)?.args).toEqual({ owner: 'internet', enabled: false });
  });
});

describe('the quick-connect form', () => {
  it('groups the id while typing, upper-cases the password, and refuses this device\'s own id', async () => {
    await signedIn();
    fireEvent.click(screen.getByRole('button', { name: 'Resume sharing' }));
    const id = ((await shareCard().findByRole('textbox', { name: 'Your ID' }, { timeout: 5000 })) as HTMLInputElement).value;
    const form = within(screen.getByRole('region', { name: 'Quick connect' }));
    const idInput = form.getByRole('textbox', { name: 'ID' }) as HTMLInputElement;
    fireEvent.change(idInput, { target: { value: id.replace(/ /g, '-') } });
    expect(idInput.value).toBe(id);
    expect(idInput.getAttribute('inputmode')).toBe('numeric');
    const password = form.getByLabelText('Password') as HTMLInputElement;
    expect(password.getAttribute('autocomplete')).toBe('off');
    fireEvent.change(password, { target: { value: 'abc1' } });
    expect(password.value).toBe('ABC1');
    fireEvent.click(form.getByRole('button', { name: 'Show password' }));
    expect(password.type).toBe('text');
    const quick = server.log.requests((r) => r.path === '/v2/sessions/quick').length;
    await act(async () => {
      fireEvent.click(form.getByRole('button', { name: 'Connect' }));
    });
    expect((await screen.findByRole('alert')).textContent).toContain('You cannot connect to your own computer.');
    expect(server.log.requests((r) => r.path === '/v2/sessions/quick').length).toBe(quick);
  });

  it('a "connection_cooldown" answer disables connect and counts the wait down', async () => {
    await signedIn();
    server.faults.set({ method: 'POST', path: '/v2/sessions/quick', status: 429, body: { error: 'connection_cooldown' }, once: true });
    const form = within(screen.getByRole('region', { name: 'Quick connect' }));
    fireEvent.change(form.getByRole('textbox', { name: 'ID' }), { target: { value: '123456789' } });
    fireEvent.change(form.getByLabelText('Password'), { target: { value: 'X' } });
    fireEvent.click(form.getByRole('button', { name: 'Connect' }));
    const status = await form.findByText(/You can try again in \d seconds/);
    expect(status.textContent).toMatch(/in [1-5] seconds/);
    expect(form.getByRole('button', { name: 'Connect' }).hasAttribute('disabled')).toBe(true);
    await waitFor(() => expect(form.getByRole('button', { name: 'Connect' }).hasAttribute('disabled')).toBe(false), { timeout: 20000 });
  }, 40000);
});

describe('the request dialog', () => {
  it('opens on "reject" for a pending request to this share, reveals the window, and rejecting ends the session', async () => {
    await signedIn();
    fireEvent.click(screen.getByRole('button', { name: 'Resume sharing' }));
    const id = ((await shareCard().findByRole('textbox', { name: 'Your ID' }, { timeout: 5000 })) as HTMLInputElement).value.replace(/ /g, '');
    const share = server.model.shares.get(id)!;
    const host = server.model.logins.get(share.loginId)!;
    const guest = server.model.guest({ deviceId: 'desk-controller', name: 'Helper laptop' });
    const session = server.model.makeSession({ host, controller: server.model.logins.get(guest.login.id)!, mode: 'quick', shareId: id });
    const dialog = await screen.findByRole('alertdialog', { name: 'Incoming connection request' }, { timeout: 10000 });
    expect(within(dialog).getByText('Helper laptop')).toBeTruthy();
    const reject = within(dialog).getByRole('button', { name: 'Reject' });
    await waitFor(() => expect(document.activeElement).toBe(reject));
    expect(within(dialog).getByRole('status').textContent).toMatch(/^Declined automatically in \d+ seconds$/);
    expect(fake.callsOf('reveal_main_window').length).toBeGreaterThan(0);
    fireEvent.click(reject);
    await waitFor(() => expect(screen.queryByRole('alertdialog')).toBeNull());
    await waitFor(() => expect(server.model.sessions.get(session.id)!.state).toBe('ended'));
    expect(server.model.sessions.get(session.id)!.reason).toBe('ended_by_host');
  }, 30000);
});
