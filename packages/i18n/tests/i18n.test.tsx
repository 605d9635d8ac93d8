import { describe, expect, it, vi, afterEach } from 'vitest';
import { render, screen, act, cleanup } from '@testing-library/react';
import {
  I18nProvider,
  getCatalog,
  interpolate,
  lookup,
  resolveLocale,
  translate,
  translateWith,
  useI18n,
  type Catalog,
  type Locale,
} from '../src';

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe('resolveLocale', () => {
  it.each([
    ['', 'en-US'],
    [null, 'en-US'],
    [undefined, 'en-US'],
    ['tr', 'tr-TR'],
    ['TR-cy', 'tr-TR'],
    ['tr_TR.UTF-8', 'tr-TR'],
    ['en-GB', 'en-US'],
    ['en', 'en-US'],
    ['de-DE', 'en-US'],
    ['C.UTF-8', 'en-US'],
  ])('%s resolves to %s', (value, expected) => {
    expect(resolveLocale(value)).toBe(expected);
  });
});

describe('translate with fallbacks', () => {
  const catalogs: Record<Locale, Catalog> = {
    'en-US': {
      identity: { hello: 'Hello {name}', onlyEnglish: 'English only', errors: { host_busy: 'Busy' } },
    },
    'tr-TR': { identity: { hello: 'Merhaba {name}', errors: { host_busy: 'Meşgul' }, broken: { deeper: 'x' } } },
  };

  it.each<[Locale, string, string]>([
    ['tr-TR', 'identity.errors.host_busy', 'Meşgul'],
    ['en-US', 'identity.errors.host_busy', 'Busy'],
    // A group is not a text: the key itself comes back.
    ['tr-TR', 'identity.errors', 'identity.errors'],
    ['en-US', 'identity', 'identity'],
    // Only in English: a Turkish window shows the English text.
    ['tr-TR', 'identity.onlyEnglish', 'English only'],
    // Unknown everywhere: the key itself, in both languages.
    ['tr-TR', 'identity.nothing', 'identity.nothing'],
    ['en-US', 'identity.nothing', 'identity.nothing'],
    // A path through a text, a trailing dot, prototype names.
    ['en-US', 'identity.hello.more', 'identity.hello.more'],
    ['en-US', 'identity.errors.', 'identity.errors.'],
    ['en-US', 'constructor', 'constructor'],
    ['en-US', 'identity.__proto__', 'identity.__proto__'],
    ['en-US', 'identity.toString', 'identity.toString'],
    ['en-US', '', ''],
  ])('%s %s → %s', (locale, key, expected) => {
    expect(translateWith(catalogs, locale, key)).toBe(expected);
  });

  it('fills the placeholders it is given and leaves the others visible', () => {
    expect(translateWith(catalogs, 'tr-TR', 'identity.hello', { name: 'Ada' })).toBe('Merhaba Ada');
    expect(interpolate('{count} of {total}', { count: 3 })).toBe('3 of {total}');
    expect(interpolate('{count}', { count: 0 })).toBe('0');
    expect(interpolate('{name}', { name: '{count}' })).toBe('{count}');
  });

  it('the real catalogs answer texts, and the key for anything unknown', () => {
    expect(translate('tr-TR', 'identity.appName')).toBe(lookup(getCatalog('tr-TR'), 'identity.appName'));
    expect(translate('tr-TR', 'identity.appName')).not.toBe('identity.appName');
    expect(translate('en-US', 'identity.no_such_key_anywhere')).toBe('identity.no_such_key_anywhere');
    expect(translate('tr-TR', 'identity.errors')).toBe('identity.errors');
  });
});

describe('I18nProvider', () => {
  function Probe() {
    const { locale, t, setLocale } = useI18n();
    return (
      <div>
        <span data-testid="locale">{locale}</span>
        <span data-testid="text">{t('identity.themeDark')}</span>
        <button onClick={() => setLocale(locale === 'tr-TR' ? 'en-US' : 'tr-TR')}>switch</button>
      </div>
    );
  }

  it('fails with its exact message outside a provider', () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    expect(() => render(<Probe />)).toThrow(new Error('useI18n must be used within an I18nProvider'));
  });

  it.each([
    ['tr-TR', 'tr-TR'],
    ['tr', 'tr-TR'],
    ['de-DE', 'en-US'],
    ['', 'en-US'],
  ])('starts from the browser language %s as %s, and switches in memory', (language, expected) => {
    vi.spyOn(navigator, 'language', 'get').mockReturnValue(language);
    render(
      <I18nProvider>
        <Probe />
      </I18nProvider>,
    );
    expect(screen.getByTestId('locale').textContent).toBe(expected);
    const before = screen.getByTestId('text').textContent;
    expect(before).toBe(translate(expected as Locale, 'identity.themeDark'));
    act(() => screen.getByText('switch').click());
    const other: Locale = expected === 'tr-TR' ? 'en-US' : 'tr-TR';
    expect(screen.getByTestId('locale').textContent).toBe(other);
    expect(screen.getByTestId('text').textContent).toBe(translate(other, 'identity.themeDark'));
    expect(localStorage.length).toBe(0);
  });
});
