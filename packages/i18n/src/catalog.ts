import en from '../locales/en/common.json';
import tr from '../locales/tr/common.json';

export const SUPPORTED_LOCALES = ['tr-TR', 'en-US'] as const;
export type Locale = (typeof SUPPORTED_LOCALES)[number];
export const FALLBACK_LOCALE: Locale = 'en-US';

export interface Catalog {
  readonly [key: string]: string | Catalog;
}

const catalogs: Record<Locale, Catalog> = { 'tr-TR': tr, 'en-US': en };

export function isLocale(value: unknown): value is Locale {
  return value === 'tr-TR' || value === 'en-US';
}

// System and browser locales come in every spelling ("tr", "TR-cy", "tr_TR.UTF-8");
// only the language decides, and anything that is not Turkish reads as English.
export function resolveLocale(value: string | null | undefined): Locale {
  if (!value) return FALLBACK_LOCALE;
  return value.toLowerCase().startsWith('tr') ? 'tr-TR' : FALLBACK_LOCALE;
}

export function getCatalog(locale: Locale): Catalog {
  return catalogs[locale];
}

// Walks own properties only, so keys such as "constructor" or "__proto__" never
// reach the object prototype; a group (an object) is not a text.
export function lookup(catalog: Catalog, key: string): string | undefined {
  let node: string | Catalog | undefined = catalog;
  for (const part of key.split('.')) {
    if (typeof node !== 'object' || node === null || !Object.hasOwn(node, part)) return undefined;
    node = node[part];
  }
  return typeof node === 'string' ? node : undefined;
}

export type TranslateParams = Readonly<Record<string, string | number>>;

// Placeholders without a value stay visible as "{name}" instead of turning blank.
export function interpolate(text: string, params?: TranslateParams): string {
  if (!params) return text;
  return text.replace(/\{([a-zA-Z]+)\}/g, (whole, name: string) =>
    Object.hasOwn(params, name) ? String(params[name]) : whole,
  );
}

// The window's language first, then English, then the key itself, so that a missing
// text shows up as its key rather than as an empty space.
export function translateWith(
  from: Readonly<Record<Locale, Catalog>>,
  locale: Locale,
  key: string,
  params?: TranslateParams,
): string {
  const text = lookup(from[locale], key) ?? lookup(from[FALLBACK_LOCALE], key);
  return text === undefined ? key : interpolate(text, params);
}

export function translate(locale: Locale, key: string, params?: TranslateParams): string {
  return translateWith(catalogs, locale, key, params);
}
