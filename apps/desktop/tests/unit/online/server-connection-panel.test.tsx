// The server connection's views: the settings panel's rows, diagnosis texts, live
// progress and buttons, and the header indicator's name and tooltip, in both languages.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { I18nProvider, translate, type Locale } from '../../../src/i18n';
import { VELTO_SERVERS } from '../../../src/v2/online/servers';
import { ServerConnectionIndicator, ServerConnectionPanel, type ServerConnectionPanelProps } from '../../../src/v2/online/ServerConnectionPanel';
import type { ServerAvailability, ServerDiagnosis, ServerProgress } from '../../../src/v2/online/serverConnection';

const [PRIMARY, SECONDARY] = VELTO_SERVERS;
const host = (s: string) => new URL(s).host;

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const servers = (a: Partial<ServerAvailability> = {}, b: Partial<ServerAvailability> = {}): ServerAvailability[] => [
  { server: PRIMARY, light: 'online', diagnosis: 'reachable', checking: false, ...a },
  { server: SECONDARY, light: 'online', diagnosis: 'reachable', checking: false, ...b },
];

function panel(props: Partial<ServerConnectionPanelProps> = {}, locale: Locale = 'en-US') {
  const all: ServerConnectionPanelProps = {
    servers: servers(),
    activeServer: null,
    progress: null,
    exhausted: false,
    internet: 'unknown',
    retryDisabled: false,
    retry: vi.fn(),
    check: vi.fn(),
    ...props,
  };
  const view = render(
    <I18nProvider initialLocale={locale}>
      <ServerConnectionPanel {...all} />
    </I18nProvider>,
  );
  return { ...view, props: all };
}

const row = (server: string) => screen.getByText(host(server)).closest('li')!;
const text = (key: string, params?: Record<string, string | number>, locale: Locale = 'en-US') => translate(locale, key, params);

describe('the server panel', () => {
  it.each<[ServerDiagnosis, string]>([
    ['dns', 'identity.networkDns'],
    ['tls', 'identity.networkTls'],
    ['protocol', 'identity.networkProtocol'],
    ['http', 'identity.networkHttp'],
    ['timeout', 'identity.networkTimeout'],
    ['connect', 'identity.networkUnknown'],
    ['unknown', 'identity.networkUnknown'],
  ])('an offline server with diagnosis "%s" shows %s', (diagnosis, key) => {
    panel({ servers: servers({}, { light: 'offline', diagnosis }) });
    expect(within(row(SECONDARY)).getByText(text(key))).toBeTruthy();
    expect(within(row(SECONDARY)).getByText(text('identity.serverOffline'))).toBeTruthy();
    expect(row(SECONDARY).querySelector('.velto-server-light')!.classList.contains('offline')).toBe(true);
    // An online server carries no diagnosis.
    expect(row(PRIMARY).textContent).toBe(`${host(PRIMARY)}${text('identity.serverOnline')}`);
  });

  it('marks a re-check and the connected server; the full panel explains the fixed order', () => {
    panel({ servers: servers({ checking: true }, { light: 'checking' }), activeServer: PRIMARY });
    expect(within(row(PRIMARY)).getByText(`Online · Checking · ${text('identity.serverConnected')}`)).toBeTruthy();
    expect(within(row(SECONDARY)).getByText('Checking')).toBeTruthy();
    expect(screen.getByText(text('identity.fixedServer'))).toBeTruthy();
    cleanup();
    panel({ compact: true });
    expect(screen.queryByText(text('identity.fixedServer'))).toBeNull();
  });

  it('the live region counts down a wait every second, then shows the attempt', () => {
    vi.useFakeTimers();
    const now = Date.now();
    const at = { server: SECONDARY, serverIndex: 1, round: 2, attempt: 3 };
    const waiting: ServerProgress = { ...at, phase: 'waiting', nextAt: now + 14200 };
    const view = panel({ progress: waiting });
    const status = screen.getByRole('status');
    const waitText = (seconds: number) => text('identity.serverWaiting', { server: host(SECONDARY), round: 2, attempt: 3, seconds });
    expect(status.textContent).toBe(waitText(15));
    act(() => void vi.advanceTimersByTime(1000));
    expect(status.textContent).toBe(waitText(14));
    act(() => void vi.advanceTimersByTime(13000));
    expect(status.textContent).toBe(waitText(1));
    act(() => void vi.advanceTimersByTime(5000));
    expect(status.textContent).toBe(waitText(0));
    view.rerender(
      <I18nProvider initialLocale="en-US">
        <ServerConnectionPanel {...view.props} progress={{ ...at, phase: 'trying' }} />
      </I18nProvider>,
    );
    expect(status.textContent).toBe(text('identity.serverTrying', { server: host(SECONDARY), round: 2, attempt: 3 }));
    expect(status.textContent).toContain('Round 2/3 · Attempt 3/3');
  });

  it.each([
    ['offline', 'identity.networkOffline'],
    ['available', 'identity.networkInternetAvailable'],
    ['unknown', 'identity.networkUnknown'],
  ] as const)('exhausted with internet "%s": the finished text, %s and the retry button', (internet, key) => {
    const { props } = panel({ exhausted: true, internet, servers: servers({ light: 'offline' }, { light: 'offline' }) });
    expect(screen.getByRole('status').textContent).toBe(text('identity.serverAttemptsFinished') + text(key));
    const retry = screen.getByRole('button', { name: text('identity.serverRetry') });
    fireEvent.click(retry);
    expect(props.retry).toHaveBeenCalledTimes(1);
  });

  it('the retry button follows retryDisabled; without exhaustion there is none', () => {
    panel({ exhausted: true, retryDisabled: true });
    expect((screen.getByRole('button', { name: text('identity.serverRetry') }) as HTMLButtonElement).disabled).toBe(true);
    cleanup();
    panel();
    expect(screen.queryByRole('button', { name: text('identity.serverRetry') })).toBeNull();
  });

  it('"Test server connection" runs a round; while any server is checked it reads "Checking", stays focused and does nothing', () => {
    const { props, rerender } = panel();
    const button = screen.getByRole('button', { name: text('identity.testServer') });
    fireEvent.click(button);
    expect(props.check).toHaveBeenCalledTimes(1);
    button.focus();
    rerender(
      <I18nProvider initialLocale="en-US">
        <ServerConnectionPanel {...props} servers={servers({}, { checking: true })} />
      </I18nProvider>,
    );
    const busy = screen.getByRole('button', { name: text('identity.serverChecking') });
    expect(busy).toBe(button);
    expect(busy.getAttribute('aria-disabled')).toBe('true');
    expect(document.activeElement).toBe(busy);
    fireEvent.click(busy);
    expect(props.check).toHaveBeenCalledTimes(1);
  });

  it('Turkish texts come from the Turkish catalog', () => {
    panel({ servers: servers({}, { light: 'offline', diagnosis: 'dns' }), progress: { server: PRIMARY, serverIndex: 0, round: 1, attempt: 1, phase: 'trying' } }, 'tr-TR');
    expect(screen.getByText(text('identity.networkDns', undefined, 'tr-TR'))).toBeTruthy();
    expect(screen.getByRole('status').textContent).toBe(text('identity.serverTrying', { server: host(PRIMARY), round: 1, attempt: 1 }, 'tr-TR'));
    expect(screen.getByRole('button', { name: text('identity.testServer', undefined, 'tr-TR') })).toBeTruthy();
  });
});

describe('the server indicator', () => {
  function indicator(list: ServerAvailability[], progress: ServerProgress | null = null, locale: Locale = 'en-US') {
    const open = vi.fn();
    render(
      <I18nProvider initialLocale={locale}>
        <ServerConnectionIndicator servers={list} activeServer={SECONDARY} progress={progress} onOpenSettings={open} />
      </I18nProvider>,
    );
    return open;
  }

  it.each([
    [servers({ light: 'offline' }), null, 'Online'],
    [servers({ light: 'offline' }, { light: 'offline', checking: true }), null, 'Checking'],
    [servers({ light: 'offline' }, { light: 'offline' }), { server: PRIMARY, serverIndex: 0, round: 1, attempt: 2, phase: 'trying' } as const, 'Checking'],
    [servers({ light: 'offline' }, { light: 'offline' }), null, 'Unreachable'],
  ])('is named by the aggregate status (%#): %s', (list, progress, status) => {
    indicator(list, progress);
    expect(screen.getByRole('button', { name: `Server connection: ${status}. Open server settings` })).toBeTruthy();
    // Host names stay in the tooltip.
    expect(screen.queryByText(new RegExp(host(PRIMARY).replace(/\./g, '\\.')))).toBeNull();
  });

  it('focus shows one tooltip line per server; Escape hides it; pressing opens the settings', () => {
    const open = indicator(servers({ light: 'offline', checking: true }));
    const button = screen.getByRole('button', { name: /^Server connection: Online\./ });
    act(() => button.focus());
    const tip = screen.getByRole('tooltip');
    expect(button.getAttribute('aria-describedby')).toBe(tip.id);
    expect([...tip.children].map((c) => c.textContent)).toEqual([
      `${host(PRIMARY)}: Unreachable · Checking`,
      `${host(SECONDARY)}: Online · Connected server`,
    ]);
    fireEvent.keyDown(button, { key: 'Escape' });
    expect(screen.queryByRole('tooltip')).toBeNull();
    fireEvent.click(button);
    expect(open).toHaveBeenCalledTimes(1);
    act(() => button.blur());
    fireEvent.mouseEnter(button.parentElement!);
    expect(screen.getByRole('tooltip')).toBeTruthy();
    fireEvent.mouseLeave(button.parentElement!);
    expect(screen.queryByRole('tooltip')).toBeNull();
  });

  it('speaks Turkish in a Turkish window', () => {
    indicator(servers(), null, 'tr-TR');
    const name = `${text('identity.server', undefined, 'tr-TR')}: ${text('identity.serverOnline', undefined, 'tr-TR')}. ${text('identity.serverOpenSettings', undefined, 'tr-TR')}`;
    expect(screen.getByRole('button', { name })).toBeTruthy();
  });
});
