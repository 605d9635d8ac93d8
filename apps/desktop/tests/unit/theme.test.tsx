import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { I18nProvider } from '../../src/i18n';
import { THEME_STORAGE_KEY, ThemePicker, ThemeProvider, effectiveTheme, readThemePreference, useTheme } from '../../src/Theme';
import { FakeShell } from '../../src/lib/fakeShell';
import { setShell } from '../../src/lib/shell';

let dark = false;
const mediaListeners = new Set<(event: { matches: boolean }) => void>();

function installMatchMedia() {
  window.matchMedia = ((query: string) => ({
    get matches() {
      return query.includes('dark') && dark;
    },
    media: query,
    addEventListener: (_: string, fn: (event: { matches: boolean }) => void) => mediaListeners.add(fn),
    removeEventListener: (_: string, fn: (event: { matches: boolean }) => void) => mediaListeners.delete(fn),
  })) as unknown as typeof window.matchMedia;
}

function setSystemDark(value: boolean) {
  dark = value;
  act(() => mediaListeners.forEach((fn) => fn({ matches: value })));
}

function Probe() {
  const { preference, theme, setPreference } = useTheme();
  return (
    <div>
      <span data-testid="preference">{preference}</span>
      <span data-testid="theme">{theme}</span>
      <button onClick={() => setPreference('sepia')}>bad</button>
    </div>
  );
}

function renderTheme(shell = new FakeShell()) {
  setShell(shell);
  render(
    <I18nProvider initialLocale="en-US">
      <ThemeProvider>
        <Probe />
        <ThemePicker />
      </ThemeProvider>
    </I18nProvider>,
  );
  return shell;
}

const flush = () => act(async () => new Promise((r) => setTimeout(r, 0)));

beforeEach(() => {
  dark = false;
  mediaListeners.clear();
  localStorage.clear();
  installMatchMedia();
});
afterEach(() => {
  cleanup();
  setShell(null);
  document.documentElement.removeAttribute('data-theme');
});

describe('theme preference', () => {
  it.each([
    [null, 'system'],
    ['light', 'light'],
    ['dark', 'dark'],
    ['system', 'system'],
    ['Dark', 'system'],
    ['', 'system'],
    ['"dark"', 'system'],
  ])('stored %s reads as %s', (stored, expected) => {
    if (stored !== null) localStorage.setItem(THEME_STORAGE_KEY, stored);
    expect(readThemePreference(localStorage)).toBe(expected);
  });

  it('an unreadable storage reads as system', () => {
    expect(readThemePreference({ getItem: () => { throw new Error('denied'); } })).toBe('system');
    expect(readThemePreference(null)).toBe('system');
  });

  it.each([
    ['system', false, 'light'],
    ['system', true, 'dark'],
    ['light', true, 'light'],
    ['dark', false, 'dark'],
  ] as const)('%s with system dark %s is %s', (preference, systemDark, expected) => {
    expect(effectiveTheme(preference, systemDark)).toBe(expected);
  });
});

describe('ThemeProvider', () => {
  it('follows the platform while on "system" and asks the shell to follow the system', async () => {
    const shell = renderTheme();
    await flush();
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
    expect(document.documentElement.style.colorScheme).toBe('light');
    expect(shell.windows.get('main')?.theme).toBeNull();
    expect(shell.windows.get('main')?.ops).toContain('set_theme');
    setSystemDark(true);
    await flush();
    expect(screen.getByTestId('theme').textContent).toBe('dark');
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    expect(shell.windows.get('main')?.theme).toBeNull();
  });

  it('choosing a theme applies it at once, stores it and tells the other windows', async () => {
    const channel = new BroadcastChannel('velto-theme');
    const heard: unknown[] = [];
    channel.onmessage = (event) => heard.push(event.data);
    const shell = renderTheme();
    fireEvent.change(screen.getByRole('combobox', { name: 'Theme' }), { target: { value: 'dark' } });
    await flush();
    expect(screen.getByTestId('theme').textContent).toBe('dark');
    expect(localStorage.getItem(THEME_STORAGE_KEY)).toBe('dark');
    expect(shell.windows.get('main')?.theme).toBe('dark');
    await vi.waitFor(() => expect(heard).toEqual(['dark']));
    channel.close();
  });

  it('ignores a value that is not a theme', async () => {
    renderTheme();
    act(() => screen.getByText('bad').click());
    await flush();
    expect(screen.getByTestId('preference').textContent).toBe('system');
    expect(localStorage.getItem(THEME_STORAGE_KEY)).toBeNull();
  });

  it('adopts a valid value from another window and ignores anything else', async () => {
    renderTheme();
    const other = new BroadcastChannel('velto-theme');
    other.postMessage('nonsense');
    other.postMessage('dark');
    await vi.waitFor(() => expect(screen.getByTestId('preference').textContent).toBe('dark'));
    other.close();
  });

  it('reads the stored preference again on a storage event for its key or a clear', async () => {
    renderTheme();
    localStorage.setItem(THEME_STORAGE_KEY, 'dark');
    act(() => void window.dispatchEvent(new StorageEvent('storage', { key: 'unrelated' })));
    expect(screen.getByTestId('preference').textContent).toBe('system');
    act(() => void window.dispatchEvent(new StorageEvent('storage', { key: THEME_STORAGE_KEY })));
    expect(screen.getByTestId('preference').textContent).toBe('dark');
    localStorage.clear();
    act(() => void window.dispatchEvent(new StorageEvent('storage', { key: null })));
    expect(screen.getByTestId('preference').textContent).toBe('system');
  });

  it('keeps the choice in this window when storage and the shell refuse', async () => {
    const shell = new FakeShell().refuseWindowOp('set_theme');
    const setItem = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('quota');
    });
    renderTheme(shell);
    fireEvent.change(screen.getByRole('combobox', { name: 'Theme' }), { target: { value: 'light' } });
    await flush();
    expect(screen.getByTestId('preference').textContent).toBe('light');
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
    setItem.mockRestore();
  });

  it('the picker offers the three choices and can be disabled', () => {
    setShell(new FakeShell());
    render(
      <I18nProvider initialLocale="tr-TR">
        <ThemeProvider>
          <ThemePicker disabled />
        </ThemeProvider>
      </I18nProvider>,
    );
    const select = screen.getByRole('combobox') as HTMLSelectElement;
    expect(select.disabled).toBe(true);
    expect([...select.options].map((o) => o.value)).toEqual(['system', 'light', 'dark']);
    expect(select.getAttribute('aria-label')).toBe('Tema');
  });
});
