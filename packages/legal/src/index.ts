// The legal documents shipped with the application (the native side compiles the same
// catalog.json), whether they are published, and the check of the published manifest
// that tells an installation its documents have been replaced.
import catalogJson from '../catalog.json';

export const LEGAL_KEYS = ['terms', 'privacy', 'kvkk', 'safety'] as const;
export type LegalKey = (typeof LEGAL_KEYS)[number];

export interface LegalDocument {
  key: string;
  locale: string;
  version: string;
  acceptanceRevision: string;
  effectiveAt: string | null;
  publishedAt: string | null;
  status: 'draft' | 'published';
  canonicalUrl: string;
  sourceFile: string;
  sourceSha256: string;
  approvalReference: string | null;
  title: string;
  contentSha256: string;
  text: string;
  html: string;
}

export interface LegalCatalog {
  schemaVersion: number;
  documents: LegalDocument[];
}

export const LEGAL_CATALOG = catalogJson as LegalCatalog;

/** Published only with exactly four documents, every one of them published. */
export function isCatalogPublished(catalog: LegalCatalog = LEGAL_CATALOG): boolean {
  return catalog.documents.length === 4 && catalog.documents.every((d) => d.status === 'published');
}

export const LEGAL_MANIFEST_PATH = '/legal/manifest.json';
export const LEGAL_MANIFEST_MAX_BYTES = 8192;
export const LEGAL_MANIFEST_TIMEOUT_MS = 3000;

interface ManifestRow {
  key: string;
  version: string;
  contentSha256: string;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** The rows of a valid manifest by key; nothing for anything else. */
export function readLegalManifest(value: unknown, keys: readonly string[] = LEGAL_KEYS): Map<string, ManifestRow> | null {
  try {
    if (!isObject(value) || value.schemaVersion !== 1 || !Array.isArray(value.documents) || value.documents.length !== 4) {
      return null;
    }
    const rows = new Map<string, ManifestRow>();
    for (const doc of value.documents as unknown[]) {
      if (!isObject(doc) || doc.status !== 'published' || doc.locale !== 'tr') return null;
      const { key, version, contentSha256 } = doc;
      if (typeof key !== 'string' || !keys.includes(key) || rows.has(key)) return null;
      if (typeof version !== 'string' || version.length > 64) return null;
      if (typeof contentSha256 !== 'string' || !/^[0-9a-f]{64}$/.test(contentSha256)) return null;
      rows.set(key, { key, version, contentSha256 });
    }
    return rows;
  } catch {
    return null;
  }
}

/** A valid manifest that lists another version or text of any embedded document. */
export function manifestRequiresUpdate(manifest: unknown, catalog: LegalCatalog = LEGAL_CATALOG): boolean {
  const rows = readLegalManifest(manifest, catalog.documents.map((d) => d.key));
  if (!rows) return false;
  return catalog.documents.some((d) => {
    const row = rows.get(d.key);
    return row !== undefined && (row.version !== d.version || row.contentSha256 !== d.contentSha256);
  });
}

async function readCapped(response: Response, limit: number): Promise<string | null> {
  const declared = response.headers.get('content-length');
  if (declared !== null && Number(declared) > limit) return null;
  if (!response.body) return null;
  const reader = response.body.getReader();
  const chunks: Uint8Array[] = [];
  let total = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    total += value.byteLength;
    if (total > limit) {
      void reader.cancel().catch(() => undefined);
      return null;
    }
    chunks.push(value);
  }
  const bytes = new Uint8Array(total);
  let at = 0;
  for (const c of chunks) {
    bytes.set(c, at);
    at += c.byteLength;
  }
  return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
}

export interface LegalUpdateCheck {
  /** The web-site origin that publishes the manifest. */
  origin: string;
  catalog?: LegalCatalog;
  fetch?: typeof fetch;
  timeoutMs?: number;
}

/**
 * Whether the published documents have changed. Every failure (offline, LAN-only use,
 * time-out, a redirect, an oversize or invalid answer) means no: the embedded
 * documents stay valid.
 */
export async function checkLegalUpdate(options: LegalUpdateCheck): Promise<boolean> {
  const doFetch = options.fetch ?? globalThis.fetch.bind(globalThis);
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), options.timeoutMs ?? LEGAL_MANIFEST_TIMEOUT_MS);
  try {
    const response = await doFetch(new URL(LEGAL_MANIFEST_PATH, options.origin).toString(), {
      method: 'GET',
      credentials: 'omit',
      cache: 'no-store',
      redirect: 'error',
      signal: controller.signal,
    });
    if (!response.ok) return false;
    const text = await readCapped(response, LEGAL_MANIFEST_MAX_BYTES);
    if (text === null) return false;
    return manifestRequiresUpdate(JSON.parse(text), options.catalog ?? LEGAL_CATALOG);
  } catch {
    return false;
  } finally {
    clearTimeout(timer);
  }
}
