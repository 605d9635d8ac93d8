import { describe, expect, it } from 'vitest';
import en from '../locales/en/common.json';
import tr from '../locales/tr/common.json';
import vocabulary from './fixtures/vocabulary.json';
import { ERROR_CODES, KEY_FAMILIES, SERVICE_UPDATE_PHASES, lookup, type Catalog } from '../src';

// The vocabulary other views cite: the sections and keys both catalogs must hold, in
// catalog order. The fixture lists the flat "identity" keys by their leading word.
const SECTION_ORDER = [
  'app',
  'nav',
  'home',
  'devices',
  'connectionRequest',
  'remoteDesktop',
  'settings',
  'logs',
  'permissions',
  'errors',
  'identity',
  'installer',
  'legal',
  'serviceSetup',
];
const PLACEHOLDERS = new Set([
  'count', 'name', 'total', 'seconds', 'email', 'server', 'round', 'attempt', 'limit', 'device',
  'identity', 'peer', 'size', 'code', 'path', 'connected', 'ready', 'enabled', 'version', 'date',
]);
// Names and words that read the same in both languages.
const SAME_IN_BOTH = new Set([
  'identity.emailBrandName',
  'identity.developerName',
  'identity.languageTurkish',
  'identity.languageEnglish',
  'identity.role_host',
  'identity.authenticator',
  'serviceSetup.appBrand',
]);

const catalogs: [string, Catalog][] = [
  ['en-US', en],
  ['tr-TR', tr],
];

function leaves(node: unknown, path = ''): [string, unknown][] {
  if (typeof node !== 'object' || node === null || Array.isArray(node)) return [[path, node]];
  return Object.entries(node).flatMap(([key, value]) => {
    const where = path ? `${path}.${key}` : key;
    return typeof value === 'object' && value !== null && !Array.isArray(value) ? leaves(value, where) : [[where, value]];
  });
}

const placeholders = (text: string) => [...text.matchAll(/\{([^{}]*)\}/g)].map((m) => m[1]).sort();

describe('translation catalogs', () => {
  const enLeaves = leaves(en);
  const trLeaves = leaves(tr);
  const trByKey = new Map(trLeaves);

  it('hold exactly the same keys, in the same order', () => {
    expect(trLeaves.map(([k]) => k)).toEqual(enLeaves.map(([k]) => k));
  });

  it.each(catalogs)('%s: every leaf is a non-empty text without stray white space', (_locale, catalog) => {
    const bad = leaves(catalog).filter(([, v]) => typeof v !== 'string' || v.trim() === '' || v !== v.trim());
    expect(bad).toEqual([]);
  });

  it('each text carries the same placeholders in both languages, all of them known ones', () => {
    const mismatched = enLeaves.filter(([k, v]) => JSON.stringify(placeholders(v as string)) !== JSON.stringify(placeholders(trByKey.get(k) as string)));
    expect(mismatched).toEqual([]);
    const unknown = [...enLeaves, ...trLeaves].filter(([, v]) => placeholders(v as string).some((p) => !PLACEHOLDERS.has(p!)));
    expect(unknown).toEqual([]);
    const unbalanced = [...enLeaves, ...trLeaves].filter(([, v]) => ((v as string).match(/[{}]/g)?.length ?? 0) !== placeholders(v as string).length * 2);
    expect(unbalanced).toEqual([]);
  });

  it('every Turkish text is a translation, apart from names that read the same', () => {
    const untranslated = enLeaves.filter(([k, v]) => trByKey.get(k) === v && !SAME_IN_BOTH.has(k)).map(([k]) => k);
    expect(untranslated).toEqual([]);
  });

  it.each(catalogs)('%s: sections follow the catalog order', (_locale, catalog) => {
    const sections = Object.keys(catalog);
    expect(sections).toEqual(SECTION_ORDER.filter((s) => sections.includes(s)));
    expect(sections).toEqual(expect.arrayContaining(['identity', 'installer', 'legal', 'serviceSetup']));
  });

  it.each(catalogs)('%s: holds the whole vocabulary and nothing else, in its order', (_locale, catalog) => {
    const identity = catalog.identity as Catalog;
    const flat = Object.keys(identity).filter((k) => typeof identity[k] === 'string');
    expect(flat).toEqual(Object.values(vocabulary.identity).flat());
    expect(Object.keys(identity)).toEqual([...flat, 'errors', 'serviceUpdateProgress']);
    expect(Object.keys(identity.errors as Catalog)).toEqual(vocabulary['identity.errors']);
    expect(Object.keys(identity.serviceUpdateProgress as Catalog)).toEqual(vocabulary['identity.serviceUpdateProgress']);
    expect(Object.keys(catalog.installer as Catalog)).toEqual(vocabulary.installer);
    expect(Object.keys(catalog.legal as Catalog)).toEqual(vocabulary.legal);
    expect(Object.keys(catalog.serviceSetup as Catalog)).toEqual(vocabulary.serviceSetup);
  });

  it('the code tables and the catalogs name the same error codes and update phases', () => {
    expect([...ERROR_CODES]).toEqual(vocabulary['identity.errors']);
    expect([...SERVICE_UPDATE_PHASES]).toEqual(vocabulary['identity.serviceUpdateProgress']);
  });
});

describe('key families built at run time', () => {
  it.each(catalogs)('%s: every value of every family has its own text', (_locale, catalog) => {
    const missing = KEY_FAMILIES.flatMap(({ values, key }) => values.map(key)).filter((k) => lookup(catalog, k) === undefined);
    expect(missing).toEqual([]);
  });

  it('no catalog key of a family is left without a value that reaches it', () => {
    const reachable = new Set(KEY_FAMILIES.flatMap(({ values, key }) => values.map(key)));
    const prefixes = ['identity.linuxPermission_', 'identity.inputPermission_', 'identity.inputRecoveryStep_', 'identity.monitorLayout_', 'identity.chatStatus_', 'identity.printStatus_', 'identity.role_', 'identity.errors.', 'identity.serviceUpdateProgress.'];
    const orphans = enLeaves().filter((k) => prefixes.some((p) => k.startsWith(p)) && !reachable.has(k));
    expect(orphans).toEqual([]);
  });
});

function enLeaves(): string[] {
  return leaves(en).map(([k]) => k);
}
