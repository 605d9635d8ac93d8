// The file transfer panel and the small session pieces, rendered in jsdom.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { translate } from '@velto/i18n';
import { I18nProvider } from '../../../src/i18n';
import { FileTransferPanel, type FileTransferPanelProps } from '../../../src/v2/files/FileTransferPanel';
import type { IncomingFileOffer } from '../../../src/v2/files/fileBatch';
import type { FileTransferView } from '../../../src/v2/files/fileTransferState';
import { formatDuration, UnreadBadge } from '../../../src/v2/session/SessionTools';
import { OPEN_TRANSFERS_EVENT, requestTransferPanel } from '../../../src/v2/files/requestTransferPanel';

const t = (key: string) => translate('en-US', key);
afterEach(cleanup);

const offer = (batchId: string, extra: Partial<IncomingFileOffer> = {}): IncomingFileOffer => ({
  transferId: `${batchId}-t`,
  name: 'report.pdf',
  size: 2048,
  batchId,
  ...extra,
});

function view(extra: Partial<FileTransferView> = {}): FileTransferView {
  return {
    route: 'direct',
    batchId: 'b1',
    direction: 'incoming',
    senderName: 'Office desk',
    recipientName: 'Laptop',
    targetFolder: '/home/ana/Downloads',
    phase: 'receiving',
    currentIndex: 0,
    files: [{ name: 'report.pdf', folder: '', size: 2048, modifiedAt: null, transferred: 1024, state: 'transferring' }],
    totalBytes: 2048,
    transferredBytes: 1024,
    conflict: null,
    ...extra,
  };
}

function panel(props: Partial<FileTransferPanelProps> = {}) {
  const all: FileTransferPanelProps = {
    offer: null,
    status: null,
    transfer: null,
    route: null,
    recipientName: 'Office desk',
    maxFileBytes: 262144000,
    receiveOnly: false,
    accept: vi.fn(),
    reject: vi.fn(),
    sendFiles: vi.fn(),
    cancel: vi.fn(),
    resolveConflict: vi.fn(),
    openFolder: vi.fn(),
    ...props,
  };
  const ui = (p: FileTransferPanelProps) => (
    <I18nProvider initialLocale="en-US">
      <FileTransferPanel {...p} />
    </I18nProvider>
  );
  const rendered = render(ui(all));
  return { props: all, rerender: (next: Partial<FileTransferPanelProps>) => rendered.rerender(ui({ ...all, ...next })) };
}

describe('FileTransferPanel', () => {
  it('ticks overwrite-all again for every new offer and accepts with the box value', () => {
    const { props, rerender } = panel({ offer: offer('b1') });
    const box = () => screen.getByRole('checkbox', { name: t('identity.fileOverwriteAll') }) as HTMLInputElement;
    expect(box().checked).toBe(true);
    fireEvent.click(box());
    expect(box().checked).toBe(false);
    fireEvent.click(screen.getByRole('button', { name: t('identity.acceptFile') }));
    expect(props.accept).toHaveBeenLastCalledWith(false);
    rerender({ offer: offer('b2') });
    expect(box().checked).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: t('identity.acceptFile') }));
    expect(props.accept).toHaveBeenLastCalledWith(true);
    // An offer without a batch id is keyed by its transfer id.
    rerender({ offer: { transferId: 'solo', name: 'a.txt', size: 1 } });
    fireEvent.click(box());
    rerender({ offer: { transferId: 'solo2', name: 'a.txt', size: 1 } });
    expect(box().checked).toBe(true);
  });

  it('settles a conflict: Overwrite off when it cannot overwrite, Rename off while blank, the field reset per conflict', () => {
    const conflict = { transferId: 't1', name: 'report.pdf', folder: '/d', suggestedName: 'report (1).pdf', size: 2048, preflight: true as const, index: 0, canOverwrite: false };
    const { props, rerender } = panel({ transfer: view({ phase: 'conflict', conflict }) });
    expect(screen.getByText(t('identity.filePreflightConflict'))).toBeTruthy();
    expect((screen.getByRole('button', { name: t('identity.fileOverwrite') }) as HTMLButtonElement).disabled).toBe(true);
    const field = screen.getByRole('textbox', { name: t('identity.fileRenameName') }) as HTMLInputElement;
    expect(field.value).toBe('report (1).pdf');
    expect(field.maxLength).toBe(160);
    const renameButton = () => screen.getByRole('button', { name: t('identity.fileRename') }) as HTMLButtonElement;
    fireEvent.change(field, { target: { value: '   ' } });
    expect(renameButton().disabled).toBe(true);
    fireEvent.change(field, { target: { value: 'x'.repeat(200) } });
    expect(field.value).toHaveLength(160);
    fireEvent.click(renameButton());
    expect(props.resolveConflict).toHaveBeenLastCalledWith('rename', 'x'.repeat(160));
    // No cancel button of the whole transfer while a conflict is open.
    expect(screen.queryByRole('button', { name: t('identity.cancelTransfer') })).toBeNull();
    rerender({ transfer: view({ phase: 'conflict', conflict: { ...conflict, index: 1, suggestedName: 'b (1).txt', canOverwrite: true, preflight: undefined } }) });
    expect((screen.getByRole('textbox', { name: t('identity.fileRenameName') }) as HTMLInputElement).value).toBe('b (1).txt');
    expect(screen.getByText(t('identity.fileConflictNotice'))).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: t('identity.fileOverwrite') }));
    expect(props.resolveConflict).toHaveBeenLastCalledWith('overwrite', 'b (1).txt');
  });

  it('lists every name of batchNames with only the offered size, and marks the offered row current', () => {
    panel({ offer: offer('b1', { name: 'b.txt', size: 2048, batchIndex: 1, batchTotal: 3, batchNames: ['a.txt', 'b.txt', 'c.txt'] }) });
    const table = screen.getByRole('table', { name: t('identity.fileManifestTitle') });
    const rows = within(table).getAllByRole('row').slice(1);
    expect(rows.map((row) => within(row).getAllByRole('cell')[0]!.textContent)).toEqual(['a.txt', 'b.txt', 'c.txt']);
    expect(rows.map((row) => within(row).getAllByRole('cell')[3]!.textContent)).toEqual(['—', '2 KB', '—']);
    expect(rows.map((row) => row.getAttribute('aria-current'))).toEqual([null, 'true', null]);
  });

  it('shows a peer notice once per status value; another sequence number shows it again', () => {
    const { rerender } = panel({ status: 'file_peer_size_limit:4' });
    expect(screen.getByRole('heading', { name: t('identity.filePeerNoticeTitle') })).toBeTruthy();
    expect(screen.getByRole('alert').textContent).toBe(t('identity.filePeerSizeLimit'));
    fireEvent.click(screen.getByRole('button', { name: t('identity.filePeerNoticeBack') }));
    expect(screen.queryByRole('heading', { name: t('identity.filePeerNoticeTitle') })).toBeNull();
    expect(screen.getByRole('heading', { name: t('identity.fileTransfer') })).toBeTruthy();
    rerender({ status: 'file_peer_size_limit:4' });
    expect(screen.queryByRole('heading', { name: t('identity.filePeerNoticeTitle') })).toBeNull();
    rerender({ status: 'file_peer_size_limit:5' });
    expect(screen.getByRole('heading', { name: t('identity.filePeerNoticeTitle') })).toBeTruthy();
  });

  it('writes direction controls in peer names as visible escapes, inside bdi', () => {
    panel({ offer: offer('b1', { name: 'x\u202Egpj.exe' }) });
    const cell = screen.getByText('x\\u202Egpj.exe');
    expect(cell.tagName).toBe('BDI');
    expect(document.body.textContent).not.toContain('\u202E');
  });

  it('sends a picked selection at once, refuses one over the limit, and hides sending while receive-only', () => {
    const { props, rerender } = panel({ maxFileBytes: 1000 });
    const picker = screen.getByLabelText(t('identity.chooseFile')) as HTMLInputElement;
    const small = new File(['hello'], 'hello.txt');
    fireEvent.change(picker, { target: { files: [small] } });
    expect(props.sendFiles).toHaveBeenCalledWith([small]);
    expect(screen.getByText(translate('en-US', 'identity.fileSelectedCount', { count: 1 }))).toBeTruthy();
    const big = new File(['x'.repeat(2000)], 'big.bin');
    fireEvent.change(picker, { target: { files: [big] } });
    expect(props.sendFiles).toHaveBeenCalledTimes(1);
    expect(screen.getByRole('alert').textContent).toBe(translate('en-US', 'identity.fileSelectionOverLimit', { total: '2 KB', limit: '1000 B' }));
    expect((screen.getByRole('button', { name: t('identity.sendFile') }) as HTMLButtonElement).disabled).toBe(true);
    rerender({ receiveOnly: true });
    expect(screen.queryByLabelText(t('identity.chooseFile'))).toBeNull();
  });

  it('reads status, route and rows from the tables, and opens the folder of a verified file', () => {
    const { props, rerender } = panel({ transfer: view(), status: 'file_progress:1024/2048', route: 'wss' });
    expect(screen.getByText(`${t('identity.fileRouteLabel')}: ${t('identity.fileRouteDirect')}`, { exact: false })).toBeTruthy();
    expect(screen.getByRole('status').textContent).toBe(`${t('identity.fileBatchBytes')} 1,024 / 2,048`);
    expect(screen.getByText(`· ${t('identity.fileRowTransferring')}`, { exact: false })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: t('identity.cancelTransfer') }));
    expect(props.cancel).toHaveBeenCalled();
    rerender({ transfer: null, status: 'file_route_connecting', route: null });
    expect(screen.getByText(`${t('identity.fileRouteLabel')}: ${t('identity.fileRouteConnecting')}`, { exact: false })).toBeTruthy();
    rerender({ transfer: null, status: 'file_failed', route: 'turn' });
    expect(screen.getByRole('alert').textContent).toBe(t('identity.fileFailed'));
    const done = view({ phase: 'completed', transferredBytes: 2048, files: [{ ...view().files[0]!, transferred: 2048, state: 'verified', savedName: 'report (1).pdf' }] });
    rerender({ transfer: done, status: 'file_verified:/home/ana/Downloads/report (1).pdf' });
    expect(screen.getByText('report (1).pdf')).toBeTruthy();
    expect(screen.getByText(`· ${t('identity.fileRowVerified')}`, { exact: false })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: t('identity.openFolder') }));
    expect(props.openFolder).toHaveBeenCalledWith('/home/ana/Downloads/report (1).pdf');
  });

  it('swallows dropped files', () => {
    panel();
    const section = screen.getByRole('region', { name: t('identity.fileTransfer') });
    const drop = new Event('drop', { bubbles: true, cancelable: true });
    section.dispatchEvent(drop);
    expect(drop.defaultPrevented).toBe(true);
  });
});

describe('session tools', () => {
  it.each([
    [90061000, '01:01:01:01'],
    [0, '00:00:00:00'],
    [-5000, '00:00:00:00'],
    [Number.NaN, '00:00:00:00'],
    [Number.POSITIVE_INFINITY, '00:00:00:00'],
    [59999, '00:00:00:59'],
    [100 * 86400000, '100:00:00:00'],
  ])('formatDuration(%s) is %s', (ms, text) => {
    expect(formatDuration(ms)).toBe(text);
  });

  it('shows 99+ past 99 with the full count as its name and title, and nothing for none', () => {
    const { rerender } = render(<UnreadBadge count={123} />);
    const badge = screen.getByLabelText('123');
    expect(badge.textContent).toBe('99+');
    expect(badge.getAttribute('title')).toBe('123');
    rerender(<UnreadBadge count={7} />);
    expect(screen.getByLabelText('7').textContent).toBe('7');
    rerender(<UnreadBadge count={0} />);
    expect(screen.queryByLabelText('0')).toBeNull();
  });

  it('requestTransferPanel dispatches the window event with the session id', () => {
    const seen: unknown[] = [];
    const listener = (event: Event) => seen.push((event as CustomEvent).detail);
    window.addEventListener(OPEN_TRANSFERS_EVENT, listener);
    requestTransferPanel('s-1');
    window.removeEventListener(OPEN_TRANSFERS_EVENT, listener);
    expect(seen).toEqual([{ id: 's-1' }]);
  });
});
