// The report form in jsdom: a basic report saved and read back, the advanced fields
// prefilled from a stored basic text, a failed PDF that leaves the report saved, and the
// delete behind its confirmation; the prompt preference and its failure notice.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { translate } from '@velto/i18n';
import { I18nProvider } from '../../../src/i18n';
import { AUDIT_KEY, REPORT_PROMPT_KEY, readSessionReport } from '../../../src/v2/diagnostics/audit';
import { SessionReportForm, SessionReportSettings } from '../../../src/v2/diagnostics/SessionReportForm';

const t = (key: string) => translate('en-US', key);
const SESSION = '3f2a1c4e-5b6d-4e7f-8a9b-0c1d2e3f4a5b';

beforeEach(() => {
  localStorage.setItem(AUDIT_KEY, JSON.stringify([{ at: 1000, sessionId: SESSION, event: 'started', role: 'host', mode: 'quick', peerId: '', peerName: 'Helper desk' }]));
});
afterEach(() => {
  cleanup();
  localStorage.clear();
});

const mount = (node: React.ReactNode) => render(<I18nProvider initialLocale="en-US">{node}</I18nProvider>);

describe('SessionReportForm', () => {
  it('saves a basic report, carries its text into the advanced notes, and deletes it after asking', async () => {
    const view = mount(<SessionReportForm sessionId={SESSION} />);
    fireEvent.change(screen.getByRole('textbox', { name: t('identity.reportNotes') }), { target: { value: 'Printer fixed.' } });
    fireEvent.click(screen.getByRole('button', { name: t('identity.reportSave') }));
    expect(await screen.findByText(t('identity.reportSaved'))).toBeTruthy();
    expect(readSessionReport(SESSION)).toMatchObject({ kind: 'basic', text: 'Printer fixed.' });

    // Opened again, the form starts from the stored report; its advanced notes from its text.
    view.unmount();
    const again = mount(<SessionReportForm sessionId={SESSION} />);
    fireEvent.click(screen.getByRole('radio', { name: t('identity.reportAdvanced') }));
    expect((screen.getByRole('textbox', { name: t('identity.reportNotes') }) as HTMLTextAreaElement).value).toBe('Printer fixed.');
    expect((screen.getByLabelText(t('identity.reportRequestedAt')) as HTMLInputElement).value).toMatch(/^\d{4}-\d{2}-\d{2}$/);
    expect((screen.getByRole('textbox', { name: t('identity.reportTicketNumber') }) as HTMLInputElement).maxLength).toBe(120);

    fireEvent.click(screen.getByRole('button', { name: t('identity.reportDelete') }));
    const ask = screen.getByRole('alertdialog');
    expect(ask.textContent).toContain(t('identity.reportDeleteConfirm'));
    fireEvent.click(screen.getByRole('button', { name: t('identity.historyConfirmDelete') }));
    expect(readSessionReport(SESSION)).toBeNull();
    expect(screen.queryByRole('button', { name: t('identity.reportDelete') })).toBeNull();
    again.unmount();
  });

  it('keeps the report saved when the PDF cannot be made', async () => {
    mount(<SessionReportForm sessionId={SESSION} initialKind="advanced" />);
    fireEvent.change(screen.getByRole('textbox', { name: t('identity.reportTicketNumber') }), { target: { value: 'T-7' } });
    fireEvent.click(screen.getByRole('button', { name: t('identity.reportSavePdf') }));
    expect(await screen.findByText(t('identity.reportFailed'))).toBeTruthy();
    expect(readSessionReport(SESSION)).toMatchObject({ kind: 'advanced', ticketNumber: 'T-7' });
  });

  it('refuses an empty basic report and stores nothing', async () => {
    mount(<SessionReportForm sessionId={SESSION} />);
    fireEvent.click(screen.getByRole('button', { name: t('identity.reportSave') }));
    expect(await screen.findByRole('alert')).toBeTruthy();
    expect(readSessionReport(SESSION)).toBeNull();
  });
});

describe('SessionReportSettings', () => {
  it('stores the preference, and says so when storage refuses it', () => {
    mount(<SessionReportSettings />);
    const box = screen.getByRole('checkbox', { name: t('identity.reportPromptSetting') }) as HTMLInputElement;
    expect(box.checked).toBe(false);
    fireEvent.click(box);
    expect(localStorage.getItem(REPORT_PROMPT_KEY)).toBe('on');
    expect(box.checked).toBe(true);
    const setItem = Storage.prototype.setItem;
    Storage.prototype.setItem = () => {
      throw new Error('full');
    };
    try {
      fireEvent.click(box);
    } finally {
      Storage.prototype.setItem = setItem;
    }
    expect(screen.getByRole('alert').textContent).toBe(t('identity.reportPreferenceFailed'));
    expect(localStorage.getItem(REPORT_PROMPT_KEY)).toBe('on');
  });
});
