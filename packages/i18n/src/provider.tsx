import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from 'react';
import { resolveLocale, translate, type Locale, type TranslateParams } from './catalog';

export interface I18nValue {
  locale: Locale;
  setLocale: (locale: Locale) => void;
  t: (key: string, params?: TranslateParams) => string;
}

const I18nContext = createContext<I18nValue | null>(null);

function browserLanguage(): string {
  return typeof navigator === 'undefined' ? '' : navigator.language ?? '';
}

export function I18nProvider({ initialLocale, children }: { initialLocale?: Locale; children?: ReactNode }) {
  // The choice lives in memory only: child windows take the main window's locale
  // from its status messages rather than from storage.
  const [locale, setLocale] = useState<Locale>(() => initialLocale ?? resolveLocale(browserLanguage()));
  const t = useCallback((key: string, params?: TranslateParams) => translate(locale, key, params), [locale]);
  const value = useMemo(() => ({ locale, setLocale, t }), [locale, t]);
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

export function useI18n(): I18nValue {
  const value = useContext(I18nContext);
  if (!value) throw new Error('useI18n must be used within an I18nProvider');
  return value;
}
