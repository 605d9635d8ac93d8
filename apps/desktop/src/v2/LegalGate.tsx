import { useEffect, useRef, useState, type ReactNode } from 'react';
import { LEGAL_CATALOG, checkLegalUpdate, isCatalogPublished, type LegalCatalog, type LegalDocument } from '@velto/legal';
import { isLocale, useI18n } from '../i18n';
import { shell } from '../lib/shell';
import { PUBLIC_WEB_ORIGIN } from './online/servers';

export interface LegalStatus {
  required: boolean;
  accepted: boolean;
  preview: boolean;
  canAccept: boolean;
  platform: string;
}

export interface GateStatus extends LegalStatus {
  updateRequired: boolean;
}

function isLegalStatus(value: unknown): value is LegalStatus {
  if (typeof value !== 'object' || value === null) return false;
  const v = value as Record<string, unknown>;
  return (
    typeof v.required === 'boolean' &&
    typeof v.accepted === 'boolean' &&
    typeof v.preview === 'boolean' &&
    typeof v.canAccept === 'boolean' &&
    typeof v.platform === 'string'
  );
}

/** The gate's start: status, the notice of presented documents, the update check. */
export async function loadGateStatus(
  catalog: LegalCatalog,
  checkUpdate: () => Promise<boolean>,
): Promise<GateStatus> {
  const status = await shell().invoke<unknown>('legal_status');
  if (!isLegalStatus(status)) throw new Error('malformed_message');
  if (status.required && status.canAccept) await shell().invoke('legal_documents_presented');
  const updateRequired = isCatalogPublished(catalog) && status.canAccept ? await checkUpdate() : false;
  return { ...status, updateRequired };
}

export interface LegalGateProps {
  children?: ReactNode;
  catalog?: LegalCatalog;
  /** The legal-update check; by default the web site's manifest. */
  checkUpdate?: () => Promise<boolean>;
  /** The update settings shown when newer documents require an update. */
  updateSettings?: (platform: string) => ReactNode;
}

// Wraps every routed view: nothing of the application mounts until the native side
// says the documents are accepted or not required. The native command gate refuses
// every other command meanwhile, so the page cannot get around this screen.
export function LegalGate({ children, catalog = LEGAL_CATALOG, checkUpdate, updateSettings }: LegalGateProps) {
  const { t } = useI18n();
  const [status, setStatus] = useState<GateStatus | null>(null);
  const [failed, setFailed] = useState(false);
  const [selected, setSelected] = useState('terms');
  const [checked, setChecked] = useState(false);
  const [busy, setBusy] = useState(false);
  const [rejected, setRejected] = useState(false);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    const check = checkUpdate ?? (() => checkLegalUpdate({ origin: PUBLIC_WEB_ORIGIN, catalog }));
    loadGateStatus(catalog, check).then(
      (s) => live.current && setStatus(s),
      () => live.current && setFailed(true),
    );
    return () => {
      live.current = false;
    };
  }, [catalog, checkUpdate]);

  if (status?.updateRequired) {
    return (
      <section className="velto-legal" aria-labelledby="velto-legal-update">
        <h1 id="velto-legal-update">{t('legal.updateRequired')}</h1>
        {updateSettings?.(status.platform || 'unknown')}
      </section>
    );
  }
  if (status && (status.accepted || !status.required)) return <>{children}</>;
  if (status && !status.canAccept) {
    return (
      <section className="velto-legal">
        <p>{t('legal.mainRequired')}</p>
      </section>
    );
  }

  const accept = async () => {
    if (!checked || busy || !status) return;
    setBusy(true);
    setFailed(false);
    try {
      await shell().invoke('accept_legal_documents', { checked: true });
      if (live.current) setStatus({ ...status, accepted: true });
    } catch {
      if (live.current) setFailed(true);
    } finally {
      if (live.current) setBusy(false);
    }
  };

  const docs = catalog.documents;
  const current = docs.find((d) => d.key === selected) ?? docs[0];
  return (
    <section className="velto-legal" aria-labelledby="velto-legal-title">
      <LanguageSelect />
      <h1 id="velto-legal-title">{t('legal.title')}</h1>
      {!isCatalogPublished(catalog) && (
        <p className="velto-legal-draft" role="note">
          {t('legal.draft')}
        </p>
      )}
      {!status && !failed && <p aria-live="polite">{t('legal.loading')}</p>}
      {failed && <p role="alert">{t('legal.error')}</p>}
      {rejected ? (
        <div className="velto-legal-rejected">
          <p>{t('legal.rejected')}</p>
          <button type="button" onClick={() => setRejected(false)}>
            {t('legal.reviewAgain')}
          </button>
        </div>
      ) : (
        <>
          <p>{t('legal.summary')}</p>
          <p>{t('legal.turkishOnly')}</p>
          <nav aria-label={t('legal.documents')}>
            {docs.map((d) => (
              <button
                type="button"
                key={d.key}
                lang="tr"
                aria-current={d.key === current?.key ? 'page' : undefined}
                onClick={() => setSelected(d.key)}
              >
                {d.title}
              </button>
            ))}
          </nav>
          {current && <DocumentReader doc={current} />}
          <p>{t('legal.noticeSeparation')}</p>
          <label>
            <input type="checkbox" checked={checked} onChange={(e) => setChecked(e.target.checked)} />
            {t('legal.acceptLabel')}
          </label>
          <div className="velto-legal-actions">
            <button type="button" className="primary" disabled={!status || !checked || busy} onClick={() => void accept()}>
              {t('legal.accept')}
            </button>
            <button
              type="button"
              onClick={() => {
                setChecked(false);
                setRejected(true);
              }}
            >
              {t('legal.reject')}
            </button>
          </div>
        </>
      )}
    </section>
  );
}

function LanguageSelect() {
  const { t, locale, setLocale } = useI18n();
  return (
    <label className="velto-legal-language">
      {t('legal.language')}
      <select value={locale} onChange={(e) => isLocale(e.target.value) && setLocale(e.target.value)}>
        <option value="tr-TR">Türkçe</option>
        <option value="en-US">English</option>
      </select>
    </label>
  );
}

// The catalog's own rendering of each document, shipped with the application and
// never taken from the network.
function DocumentReader({ doc }: { doc: LegalDocument }) {
  const { t } = useI18n();
  return (
    <article className="velto-legal-document">
      <div
        className="velto-legal-reader"
        role="document"
        tabIndex={0}
        aria-label={doc.title}
        lang="tr"
        dangerouslySetInnerHTML={{ __html: doc.html }}
      />
      <p className="velto-legal-hash">
        {doc.version} · SHA-256: {doc.contentSha256}
      </p>
      <div className="velto-legal-document-actions">
        <button type="button" onClick={() => openFullText(doc)}>
          {t('legal.fullText')}
        </button>
        <button type="button" onClick={() => downloadSource(doc)}>
          {t('legal.download')}
        </button>
        <button type="button" onClick={() => window.print()}>
          {t('legal.print')}
        </button>
      </div>
    </article>
  );
}

const READER_STYLE =
  'body{font-family:"Noto Sans",sans-serif;max-width:48rem;margin:2rem auto;padding:0 1rem;line-height:1.5;color:#1b1f24}' +
  'h1{font-size:1.5rem}h2{font-size:1.15rem;margin-top:1.5rem}.hash{font-family:monospace;font-size:.8rem;word-break:break-all}';

function escapeHtml(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

export function fullTextPage(doc: LegalDocument): string {
  return (
    `<!doctype html><html lang="tr"><head><meta charset="utf-8"><title>${escapeHtml(doc.title)}</title>` +
    `<style>${READER_STYLE}</style></head><body>${doc.html}` +
    `<p class="hash">SHA-256: ${escapeHtml(doc.contentSha256)}</p></body></html>`
  );
}

function openFullText(doc: LegalDocument): void {
  const url = URL.createObjectURL(new Blob([fullTextPage(doc)], { type: 'text/html' }));
  window.open(url, '_blank', 'noopener');
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

function downloadSource(doc: LegalDocument): void {
  const url = URL.createObjectURL(new Blob([doc.text], { type: 'text/markdown;charset=utf-8' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = `Velto-${doc.key}-${doc.version}.md`;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 30000);
}
