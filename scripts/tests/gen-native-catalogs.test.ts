import { describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
// @ts-expect-error plain script without type declarations
import { NATIVE_KEYS, buildNativeCatalogs, header } from '../gen-native-catalogs.mjs';

const root = resolve(import.meta.dirname, '../..');
const script = join(root, 'scripts/gen-native-catalogs.mjs');
const source = (code: string) => JSON.parse(readFileSync(join(root, 'packages/i18n/locales', code, 'common.json'), 'utf8'));

function textAt(catalog: unknown, key: string): unknown {
  return key.split('.').reduce<unknown>((node, part) => (node as Record<string, unknown> | undefined)?.[part], catalog);
}

function run(args: string[]): { status: number; stderr: string } {
  try {
    execFileSync(process.execPath, [script, ...args], { stdio: 'pipe' });
    return { status: 0, stderr: '' };
  } catch (error) {
    const e = error as { status: number; stderr: Buffer };
    return { status: e.status, stderr: e.stderr.toString() };
  }
}

function fixtureLocales(edit: (catalog: Record<string, any>, code: string) => void): string {
  const dir = mkdtempSync(join(tmpdir(), 'velto-locales-'));
  for (const code of ['tr', 'en']) {
    const catalog = source(code);
    edit(catalog, code);
    mkdirSync(join(dir, code));
    writeFileSync(join(dir, code, 'common.json'), JSON.stringify(catalog));
  }
  return dir;
}

describe('native catalog generator', () => {
  it('emits the front end catalogs unchanged, with CR LF line ends and the keys the native side reads', () => {
    const documents = buildNativeCatalogs();
    expect(documents.map((d: { code: string }) => d.code)).toEqual(['tr', 'en']);
    for (const { code, text } of documents) {
      expect(text).not.toMatch(/[^\r]\n/);
      expect(text.endsWith('\r\n')).toBe(true);
      const parsed = JSON.parse(text);
      expect(parsed).toEqual(source(code));
      expect(Object.keys(parsed)).toEqual(Object.keys(source(code)));
      for (const key of NATIVE_KEYS) expect(typeof textAt(parsed, key)).toBe('string');
    }
    // The texts the native side shows, straight from the catalogs.
    const [turkish, english] = documents.map((d: { text: string }) => JSON.parse(d.text));
    expect(textAt(english, 'installer.removeDataPrompt')).toBe('Delete saved data? [y/N]');
    expect(textAt(turkish, 'identity.updateInstallationFailed')).toBe(
      'Güncelleme tamamlanamadı veya yönetici onayı iptal edildi. Kurulumu yeniden deneyin.',
    );
  });

  it('covers every key the native modules look up', () => {
    expect(NATIVE_KEYS).toEqual(
      expect.arrayContaining([
        'identity.appName',
        'serviceSetup.title',
        'installer.removeDataTitle',
        'installer.removeDataBody',
        'installer.removeDataKeep',
        'installer.removeDataDelete',
        'installer.removeDataPrompt',
        'identity.updateInstallationFailed',
      ]),
    );
  });

  it('writes the JSON documents and a header holding the same bytes', () => {
    const out = mkdtempSync(join(tmpdir(), 'velto-native-'));
    try {
      expect(run(['--out', out]).status).toBe(0);
      const tr = readFileSync(join(out, 'translations/tr.json'));
      const en = readFileSync(join(out, 'translations/en.json'));
      const h = readFileSync(join(out, 'velto/embedded_translations_data.h'), 'utf8');
      expect(h).toContain(`inline constexpr std::size_t turkish_size = ${tr.length};`);
      expect(h).toContain(`inline constexpr std::size_t english_size = ${en.length};`);
      const bytes = (name: string) =>
        Buffer.from(
          h
            .split(`${name}_bytes[`)[1]!
            .split('{')[1]!
            .split('}')[0]!
            .split(',')
            .map((s) => Number(s.trim())),
        );
      expect(bytes('turkish').equals(tr)).toBe(true);
      expect(bytes('english').equals(en)).toBe(true);
      expect(header(buildNativeCatalogs())).toBe(h);
    } finally {
      rmSync(out, { recursive: true, force: true });
    }
  });

  it.each([
    ['a missing native key', (c: Record<string, any>, code: string) => code === 'en' && delete c.installer.removeDataKeep, /en.*no text for installer\.removeDataKeep/],
    ['a native key that is a group', (c: Record<string, any>) => (c.serviceSetup.title = { nested: 'x' }), /no text for serviceSetup\.title/],
    ['an empty native text', (c: Record<string, any>, code: string) => code === 'tr' && (c.identity.appName = ''), /no text for identity\.appName/],
    ['nesting deeper than three levels', (c: Record<string, any>) => (c.identity.errors.deep = { deeper: 'x' }), /identity\.errors\.deep: nested deeper than three levels/],
    ['a leaf that is not a text', (c: Record<string, any>) => (c.legal.title = 3), /legal\.title: not a text/],
  ])('refuses %s and writes nothing', (_name, edit, message) => {
    const locales = fixtureLocales(edit);
    const out = mkdtempSync(join(tmpdir(), 'velto-native-'));
    try {
      const result = run(['--out', out, '--locales', locales]);
      expect(result.status).toBe(1);
      expect(result.stderr).toMatch(message);
      expect(() => readFileSync(join(out, 'velto/embedded_translations_data.h'))).toThrow();
    } finally {
      rmSync(out, { recursive: true, force: true });
      rmSync(locales, { recursive: true, force: true });
    }
  });

  it('refuses a catalog that does not parse', () => {
    const locales = fixtureLocales(() => undefined);
    writeFileSync(join(locales, 'tr', 'common.json'), '{"identity": ');
    const result = run(['--out', mkdtempSync(join(tmpdir(), 'velto-native-')), '--locales', locales]);
    expect(result.status).toBe(1);
    expect(result.stderr).toMatch(/tr\/common\.json/);
    rmSync(locales, { recursive: true, force: true });
  });
});
