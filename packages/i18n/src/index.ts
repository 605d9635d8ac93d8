export {
  FALLBACK_LOCALE,
  SUPPORTED_LOCALES,
  getCatalog,
  interpolate,
  isLocale,
  lookup,
  resolveLocale,
  translate,
  translateWith,
  type Catalog,
  type Locale,
  type TranslateParams,
} from './catalog';
export { I18nProvider, useI18n, type I18nValue } from './provider';
export * from './families';
