import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { LEGAL_CATALOG, type LegalCatalog } from '@velto/legal';
import { I18nProvider } from '../../src/i18n';
import { FakeShell } from '../../src/lib/fakeShell';
import { setShell } from '../../src/lib/shell';
import { LegalGate } from '../../src/v2/LegalGate';

afterEach(() => {
  cleanup();
  setShell(null);
});

const REQUIRED = { accepted: false, canAccept: true, platform: 'linux', preview: false, required: true };

function published(): LegalCatalog {
  const c = structuredClone(LEGAL_CATALOG);
  for (const d of c.documents) d.status = 'published';
  return c;
}

function renderGate(shell: FakeShell, props: Parameters<typeof LegalGate>[0] = {}) {
  setShell(shell);
  return render(
    <I18nProvider initialLocale="en-US">
      <LegalGate {...props}>
        <p data-testid="app">application</p>
      </LegalGate>
    </I18nProvider>,
  );
}

describe('legal gate', () => {
  it('mounts the view at once when nothing is required, without presenting documents', async () => {
    const shell = new FakeShell();
    renderGate(shell);
    await screen.findByTestId('app');
    expect(shell.callsOf('legal_documents_presented')).toHaveLength(0);
    expect(screen.queryByText('Before you continue')).toBeNull();
  });

  it('keeps the view closed until the status arrives, and on a failed status', async () => {
    const shell = new FakeShell().handle('legal_status', () => {
      throw 'legal_storage_failed';
    });
    renderGate(shell);
    expect(screen.queryByTestId('app')).toBeNull();
    await screen.findByRole('alert');
    expect(screen.queryByTestId('app')).toBeNull();
    expect((screen.getByRole('button', { name: 'Accept and continue' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('presents the documents, takes the acceptance and opens', async () => {
    let accepted = false;
    const shell = new FakeShell()
      .handle('legal_status', () => ({ ...REQUIRED, accepted }))
      .handle('legal_documents_presented', () => null)
      .handle('accept_legal_documents', (args) => {
        if (args.checked !== true) throw 'legal_acceptance_required';
        accepted = true;
        return null;
      });
    renderGate(shell);
    await waitFor(() => expect(shell.callsOf('legal_documents_presented')).toHaveLength(1));
    // The draft warning, since the embedded catalog is not published.
    expect(screen.getByText(/DRAFT \/ TEST PREVIEW/)).toBeTruthy();
    const nav = screen.getByRole('navigation', { name: 'Legal documents' });
    expect(nav.querySelectorAll('button')).toHaveLength(4);
    const terms = LEGAL_CATALOG.documents[0]!;
    expect(screen.getByRole('document', { name: terms.title })).toBeTruthy();
    expect(screen.getByText(`${terms.version} · SHA-256: ${terms.contentSha256}`)).toBeTruthy();

    const privacy = LEGAL_CATALOG.documents[1]!;
    fireEvent.click(screen.getByRole('button', { name: privacy.title }));
    expect(screen.getByRole('document', { name: privacy.title })).toBeTruthy();
    expect(screen.getByRole('button', { name: privacy.title }).getAttribute('aria-current')).toBe('page');

    const accept = screen.getByRole('button', { name: 'Accept and continue' }) as HTMLButtonElement;
    expect(accept.disabled).toBe(true);
    fireEvent.click(screen.getByRole('checkbox'));
    expect(accept.disabled).toBe(false);
    fireEvent.click(accept);
    await screen.findByTestId('app');
    expect(shell.callsOf('accept_legal_documents').map((c) => c.args)).toEqual([{ checked: true }]);
  });

  it('shows the error when acceptance fails and stays closed', async () => {
    const shell = new FakeShell()
      .handle('legal_status', () => REQUIRED)
      .handle('legal_documents_presented', () => null)
      .handle('accept_legal_documents', () => {
        throw 'legal_storage_failed';
      });
    renderGate(shell);
    fireEvent.click(await screen.findByRole('checkbox'));
    await waitFor(() => expect((screen.getByRole('button', { name: 'Accept and continue' }) as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(screen.getByRole('button', { name: 'Accept and continue' }));
    await screen.findByRole('alert');
    expect(screen.queryByTestId('app')).toBeNull();
  });

  it('rejecting and reviewing again shows the documents with the box cleared', async () => {
    const shell = new FakeShell().handle('legal_status', () => REQUIRED).handle('legal_documents_presented', () => null);
    renderGate(shell);
    fireEvent.click(await screen.findByRole('checkbox'));
    fireEvent.click(screen.getByRole('button', { name: 'Reject / cancel' }));
    expect(screen.getByText(/Not accepted/)).toBeTruthy();
    expect(screen.queryByRole('checkbox')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Review documents again' }));
    expect((screen.getByRole('checkbox') as HTMLInputElement).checked).toBe(false);
  });

  it('a child window only points to the main window and presents nothing', async () => {
    const shell = new FakeShell('remote-1').handle('legal_status', () => ({ ...REQUIRED, canAccept: false }));
    renderGate(shell);
    await screen.findByText('Review and accept the documents in the Velto main window first.');
    expect(shell.callsOf('legal_documents_presented')).toHaveLength(0);
  });

  it('checks for newer documents only with a published catalog, and then shows the update screen', async () => {
    let checks = 0;
    const checkUpdate = async () => {
      checks++;
      return true;
    };
    const draft = new FakeShell();
    renderGate(draft, { checkUpdate });
    await screen.findByTestId('app');
    expect(checks).toBe(0);
    cleanup();

    const shell = new FakeShell();
    renderGate(shell, { catalog: published(), checkUpdate, updateSettings: (p) => <p>settings for {p}</p> });
    await screen.findByText('settings for linux');
    expect(checks).toBe(1);
    expect(screen.getByRole('heading').textContent).toBe(
      'The published legal documents have changed. Update the application to review the current documents.',
    );
    expect(screen.queryByTestId('app')).toBeNull();
  });
});
