import { createHash } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import {
  LEGAL_CATALOG,
  LEGAL_KEYS,
  checkLegalUpdate,
  isCatalogPublished,
  manifestRequiresUpdate,
  readLegalManifest,
  type LegalCatalog,
} from '../src';

const sha256 = (text: string) => createHash('sha256').update(text, 'utf8').digest('hex');

function published(change?: (c: LegalCatalog) => void): LegalCatalog {
  const c = structuredClone(LEGAL_CATALOG);
  for (const d of c.documents) d.status = 'published';
  change?.(c);
  return c;
}

function manifestOf(catalog: LegalCatalog) {
  return {
    schemaVersion: 1,
    documents: catalog.documents.map((d) => ({ key: d.key, locale: 'tr', status: 'published', version: d.version, contentSha256: d.contentSha256 })),
  };
}

describe('embedded catalog', () => {
  it('holds the four documents in order, each hash over its own text', () => {
    expect(LEGAL_CATALOG.schemaVersion).toBe(1);
    expect(LEGAL_CATALOG.documents.map((d) => d.key)).toEqual([...LEGAL_KEYS]);
    for (const d of LEGAL_CATALOG.documents) {
      expect(d.locale).toBe('tr');
      expect(d.contentSha256).toBe(sha256(d.text));
      expect(d.title.length).toBeGreaterThan(0);
      expect(d.html).toContain('<h1>');
    }
  });

  it('is a draft; only four published documents make it published', () => {
    expect(isCatalogPublished()).toBe(false);
    expect(isCatalogPublished(published())).toBe(true);
    expect(isCatalogPublished(published((c) => c.documents.pop()))).toBe(false);
    expect(isCatalogPublished(published((c) => c.documents.push(c.documents[0]!)))).toBe(false);
    expect(isCatalogPublished(published((c) => (c.documents[3]!.status = 'draft')))).toBe(false);
  });
});

describe('legal manifest', () => {
  const catalog = published();
  const same = manifestOf(catalog);
  const cases: [string, unknown, boolean][] = [
    ['the embedded documents', same, false],
    ['a new terms version', { ...same, documents: same.documents.map((d, i) => (i === 0 ? { ...d, version: 'v2' } : d)) }, true],
    ['a new kvkk text', { ...same, documents: same.documents.map((d, i) => (i === 2 ? { ...d, contentSha256: 'f'.repeat(64) } : d)) }, true],
    ['five documents', { ...same, documents: [...same.documents, { ...same.documents[0], version: 'v2' }] }, false],
    ['a repeated key', { ...same, documents: [same.documents[0], same.documents[0], same.documents[1], { ...same.documents[2], version: 'v9' }] }, false],
    ['an upper-case hash', { ...same, documents: same.documents.map((d, i) => (i === 0 ? { ...d, contentSha256: 'F'.repeat(64) } : d)) }, false],
    ['an unknown key', { ...same, documents: same.documents.map((d, i) => (i === 3 ? { ...d, key: 'cookies', version: 'v2' } : d)) }, false],
    ['a draft row', { ...same, documents: same.documents.map((d, i) => (i === 0 ? { ...d, status: 'draft', version: 'v2' } : d)) }, false],
    ['a 65-character version', { ...same, documents: same.documents.map((d, i) => (i === 0 ? { ...d, version: 'v'.repeat(65) } : d)) }, false],
    ['schema 2', { ...same, schemaVersion: 2, documents: same.documents.map((d) => ({ ...d, version: 'v2' })) }, false],
    ['not an object', [same], false],
  ];
  for (const [name, manifest, update] of cases) {
    it(`${name}: ${update ? 'update required' : 'no update'}`, () => expect(manifestRequiresUpdate(manifest, catalog)).toBe(update));
  }
  it('reads rows by key', () => {
    expect(readLegalManifest(same)?.get('privacy')?.version).toBe(catalog.documents[1]!.version);
    expect(readLegalManifest(null)).toBeNull();
  });
});

describe('legal update check', () => {
  const catalog = published();
  const changed = JSON.stringify({ ...manifestOf(catalog), documents: manifestOf(catalog).documents.map((d) => ({ ...d, version: 'v2' })) });
  const answer = (body: BodyInit | null, init: ResponseInit = {}) => async () => new Response(body, init);

  it('asks the web site once, without credentials, caching or redirects', async () => {
    const seen: { url: string; init: RequestInit }[] = [];
    const fetch = async (url: string | URL | Request, init?: RequestInit) => {
      seen.push({ url: String(url), init: init ?? {} });
      return new Response(changed);
    };
    expect(await checkLegalUpdate({ origin: 'https://site.example', catalog, fetch: fetch as typeof globalThis.fetch })).toBe(true);
    expect(seen).toHaveLength(1);
    expect(seen[0]!.url).toBe('https://site.example/legal/manifest.json');
    expect(seen[0]!.init).toMatchObject({ credentials: 'omit', cache: 'no-store', redirect: 'error' });
  });

  it('treats every failure as no update', async () => {
    const padded = changed + ' '.repeat(9000 - changed.length);
    const stream = () =>
      new ReadableStream<Uint8Array>({
        start(c) {
          const bytes = new TextEncoder().encode(padded);
          for (let i = 0; i < bytes.length; i += 1000) c.enqueue(bytes.slice(i, i + 1000));
          c.close();
        },
      });
    const failing: [string, typeof fetch][] = [
      ['a 9000-byte body without a length', answer(stream()) as typeof fetch],
      ['a declared length over 8192', answer(changed, { headers: { 'Content-Length': '9000' } }) as typeof fetch],
      ['a server error', answer(changed, { status: 500 }) as typeof fetch],
      ['invalid JSON', answer('{') as typeof fetch],
      ['offline', (async () => { throw new TypeError('Failed to fetch'); }) as typeof fetch],
      [
        'no answer in time',
        ((_: unknown, init?: RequestInit) =>
          new Promise((_, reject) => init?.signal?.addEventListener('abort', () => reject(new Error('aborted'))))) as typeof fetch,
      ],
    ];
    for (const [name, fetch] of failing) {
      expect(await checkLegalUpdate({ origin: 'https://site.example', catalog, fetch, timeoutMs: 50 }), name).toBe(false);
    }
    // The same body within the limit does count.
    expect(await checkLegalUpdate({ origin: 'https://site.example', catalog, fetch: answer(changed) as typeof fetch })).toBe(true);
  });
});
