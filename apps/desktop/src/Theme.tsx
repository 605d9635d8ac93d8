import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { useI18n } from './i18n';
import { shell } from './lib/shell';

export type ThemePreference = 'system' | 'light' | 'dark';
export type EffectiveTheme = 'light' | 'dark';

export const THEME_STORAGE_KEY = 'velto.theme';
export const THEME_CHANNEL = 'velto-theme';
const DARK_QUERY = '(prefers-color-scheme: dark)';

export function isThemePreference(value: unknown): value is ThemePreference {
  return value === 'system' || value === 'light' || value === 'dark';
}

export function readThemePreference(storage: Pick<Storage, 'getItem'> | null | undefined): ThemePreference {
  try {
    const value = storage?.getItem(THEME_STORAGE_KEY);
    return isThemePreference(value) ? value : 'system';
  } catch {
    return 'system';
  }
}

export function effectiveTheme(preference: ThemePreference, systemDark: boolean): EffectiveTheme {
  if (preference === 'system') return systemDark ? 'dark' : 'light';
  return preference;
}

function safeStorage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

function darkQuery(): MediaQueryList | null {
  return typeof window.matchMedia === 'function' ? window.matchMedia(DARK_QUERY) : null;
}

function openChannel(): BroadcastChannel | null {
  try {
    return typeof BroadcastChannel === 'function' ? new BroadcastChannel(THEME_CHANNEL) : null;
  } catch {
    return null;
  }
}

export interface ThemeValue {
  preference: ThemePreference;
  theme: EffectiveTheme;
  setPreference: (value: unknown) => void;
}

const ThemeContext = createContext<ThemeValue | null>(null);

export function ThemeProvider({ children }: { children?: ReactNode }) {
  const [preference, setPreferenceState] = useState<ThemePreference>(() => readThemePreference(safeStorage()));
  const [systemDark, setSystemDark] = useState<boolean>(() => darkQuery()?.matches ?? false);
  const theme = effectiveTheme(preference, systemDark);

  useEffect(() => {
    const root = document.documentElement;
    root.setAttribute('data-theme', theme);
    root.style.colorScheme = theme;
    const app = shell();
    void app
      .window(app.currentLabel())
      .setTheme(preference === 'system' ? null : theme)
      .catch(() => undefined);
  }, [theme, preference]);

  useEffect(() => {
    const query = darkQuery();
    if (!query) return;
    const onChange = (event: MediaQueryListEvent) => setSystemDark(event.matches);
    query.addEventListener('change', onChange);
    return () => query.removeEventListener('change', onChange);
  }, []);

  // Other windows of the program tell us about a choice over the channel, and storage
  // events cover a window that missed the message.
  useEffect(() => {
    const channel = openChannel();
    if (channel) {
      channel.onmessage = (event: MessageEvent) => {
        if (isThemePreference(event.data)) setPreferenceState(event.data);
      };
    }
    const onStorage = (event: StorageEvent) => {
      if (event.key === THEME_STORAGE_KEY || event.key === null) setPreferenceState(readThemePreference(safeStorage()));
    };
    window.addEventListener('storage', onStorage);
    return () => {
      window.removeEventListener('storage', onStorage);
      channel?.close();
    };
  }, []);

  const setPreference = useCallback((value: unknown) => {
    if (!isThemePreference(value)) return;
    setPreferenceState(value);
    try {
      safeStorage()?.setItem(THEME_STORAGE_KEY, value);
    } catch {
      // The choice still holds in this window.
    }
    const channel = openChannel();
    if (channel) {
      try {
        channel.postMessage(value);
      } catch {
        // Same as storage: this window keeps the choice.
      } finally {
        channel.close();
      }
    }
  }, []);

  const value = useMemo(() => ({ preference, theme, setPreference }), [preference, theme, setPreference]);
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeValue {
  const value = useContext(ThemeContext);
  if (!value) throw new Error('useTheme must be used within a ThemeProvider');
  return value;
}

export function ThemePicker({ disabled = false }: { disabled?: boolean }) {
  const { t } = useI18n();
  const { preference, setPreference } = useTheme();
  return (
    <select
      className="velto-theme-picker"
      aria-label={t('identity.theme')}
      value={preference}
      disabled={disabled}
      onChange={(event) => setPreference(event.target.value)}
    >
      <option value="system">{t('identity.themeSystem')}</option>
      <option value="light">{t('identity.themeLight')}</option>
      <option value="dark">{t('identity.themeDark')}</option>
    </select>
  );
}
