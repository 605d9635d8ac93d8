import { describe, expect, it } from 'vitest';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { getCatalog, lookup } from '../../src/i18n';

// Every literal key the views pass to the translate function must be a text in both
// catalogs; a typo would otherwise only show up as a bare key on screen.
const SRC = resolve(import.meta.dirname, '../../src');

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.(ts|tsx)$/.test(name) ? [path] : [];
  });
}

function literalKeys(text: string): string[] {
  return [...text.matchAll(/\bt\(\s*['"`]([A-Za-z][\w.]*)['"`]/g)].map((m) => m[1]!);
}

describe('translation keys used by the views', () => {
  const used = sources(SRC).flatMap((file) => literalKeys(readFileSync(file, 'utf8')).map((key) => ({ file, key })));

  it('finds the keys in the source', () => {
    expect(literalKeys(`t('identity.appName'); t("legal.title", { count: 2 }); const x = at('no');`)).toEqual([
      'identity.appName',
      'legal.title',
    ]);
    expect(used.length).toBeGreaterThan(0);
  });

  it.each(['tr-TR', 'en-US'] as const)('%s has a text for every key the views use', (locale) => {
    const missing = used.filter(({ key }) => lookup(getCatalog(locale), key) === undefined);
    expect(missing).toEqual([]);
  });
});
