// The file transfer of one session: pick files to send, accept or reject an offer, settle
// a name conflict, follow every file of the batch, cancel, open the folder of a saved file
// and read the route and the status. The panel keeps nothing but its own input fields;
// everything else comes from the session runtime and every action goes back to it.
import { useEffect, useState, type DragEvent } from 'react';
import { useI18n } from '../../i18n';
import { fileSelectionFits, fileSelectionTotal, FILE_NAME_LENGTH, type IncomingFileOffer } from './fileBatch';
import {
  directFileFailureKey,
  fileTransferActive,
  formatFileSize,
  type FileDataRoute,
  type FileRowState,
  type FileTransferView,
} from './fileTransferState';
import { PeerText } from './peerText';
import './fileTransfer.css';

export type ConflictChoice = 'overwrite' | 'rename' | 'cancel';

export interface FileTransferPanelProps {
  offer: IncomingFileOffer | null;
  status: string | null;
  transfer: FileTransferView | null;
  route: FileDataRoute | null;
  recipientName: string;
  maxFileBytes: number;
  receiveOnly: boolean;
  accept: (overwriteExisting: boolean) => void;
  reject: () => void;
  sendFiles?: (files: File[]) => void;
  cancel?: () => void;
  resolveConflict?: (choice: ConflictChoice, name: string) => void;
  openFolder: (path: string) => void;
}

const STATUS_KEYS: Readonly<Record<string, string>> = {
  file_route_connecting: 'identity.fileRouteConnecting',
  file_recovery_required: 'identity.fileRecoveryRequired',
  file_security_blocked: 'identity.fileSecurityBlocked',
  file_checksum_failed: 'identity.fileChecksumFailed',
  file_preflight: 'identity.filePreflight',
  file_sent: 'identity.fileSent',
  file_waiting_accept: 'identity.fileWaiting',
  file_finalizing: 'identity.fileFinalizing',
  file_failed: 'identity.fileFailed',
  file_conflict: 'identity.fileConflictNotice',
  file_conflict_failed: 'identity.fileConflictFailed',
  file_cancelled: 'identity.fileCancelled',
  file_unavailable: 'identity.fileUnavailable',
  file_receiving: 'identity.fileReceiving',
};
const VERIFIED = 'file_verified:';
const PROGRESS = 'file_progress:';

/** The message key of a file status; `withView` picks the batch wording of progress. */
export function fileStatusKey(status: string, withView: boolean): string {
  const failure = directFileFailureKey(status);
  if (failure !== null) return failure;
  if (Object.hasOwn(STATUS_KEYS, status)) return STATUS_KEYS[status] as string;
  if (status.startsWith(VERIFIED)) return 'identity.fileVerified';
  if (status.startsWith(PROGRESS)) return withView ? 'identity.fileBatchBytes' : 'identity.fileProgress';
  return 'identity.fileSaved';
}

const ROUTE_KEYS: Readonly<Record<FileDataRoute, string>> = {
  wss: 'identity.fileRouteWss',
  turn: 'identity.fileRouteTurn',
  direct: 'identity.fileRouteDirect',
};

export function fileRouteKey(route: FileDataRoute | null, status: string | null): string {
  if (route !== null && Object.hasOwn(ROUTE_KEYS, route)) return ROUTE_KEYS[route];
  return status === 'file_route_connecting' ? 'identity.fileRouteConnecting' : 'identity.fileRouteUnknown';
}

const ROW_KEYS: Readonly<Record<FileRowState, string>> = {
  verified: 'identity.fileRowVerified',
  verifying: 'identity.fileRowVerifying',
  transferring: 'identity.fileRowTransferring',
  failed: 'identity.fileFailed',
  cancelled: 'identity.fileCancelled',
  waiting: 'identity.fileRowWaiting',
};

interface ManifestRow {
  name: string;
  folder: string;
  size: number | null;
  modifiedAt: number | null;
  savedName?: string;
  transferred?: number;
  state?: FileRowState;
}

function manifestRows(offer: IncomingFileOffer | null, view: FileTransferView | null): ManifestRow[] {
  if (view) return view.files;
  if (!offer) return [];
  if (offer.batchFiles) return offer.batchFiles;
  if (offer.batchNames) {
    // Only the offered file's size is known from a list of names.
    const offered = offer.batchIndex ?? offer.batchNames.indexOf(offer.name);
    return offer.batchNames.map((name, i) => ({ name, folder: '', size: i === offered ? offer.size : null, modifiedAt: null }));
  }
  return [{ name: offer.name, folder: '', size: offer.size, modifiedAt: null }];
}

const offerKey = (offer: IncomingFileOffer | null) => (offer ? (offer.batchId ?? offer.transferId) : null);

function progressOf(status: string): [number, number] | null {
  const match = /^file_progress:(\d+)\/(\d+)$/.exec(status);
  return match ? [Number(match[1]), Number(match[2])] : null;
}

function swallow(event: DragEvent) {
  // Files are never taken by drag and drop: the drop must not open them either.
  event.preventDefault();
  event.stopPropagation();
  if (event.dataTransfer) event.dataTransfer.dropEffect = 'none';
}

export function FileTransferPanel(props: FileTransferPanelProps) {
  const { t, locale } = useI18n();
  const { offer, transfer: view, status } = props;
  const active = fileTransferActive(view);
  const [dismissedNotice, setDismissedNotice] = useState<string | null>(null);
  const [overwriteAll, setOverwriteAll] = useState<{ key: string | null; value: boolean }>({ key: null, value: true });
  const [rename, setRename] = useState<{ key: string | null; value: string }>({ key: null, value: '' });
  const [picked, setPicked] = useState<File[]>([]);
  const [detailsOpen, setDetailsOpen] = useState(false);

  const currentOffer = offerKey(offer);
  const overwriteChecked = overwriteAll.key === currentOffer ? overwriteAll.value : true;
  const conflict = view?.conflict ?? null;
  const conflictKey = conflict ? JSON.stringify([conflict.transferId, conflict.index ?? null, conflict.name, conflict.suggestedName]) : null;
  const renameValue = conflict && rename.key === conflictKey ? rename.value : (conflict?.suggestedName ?? '');

  const offered = view?.phase === 'offered';
  useEffect(() => setPicked([]), [active, currentOffer, offered, props.recipientName]);

  const number = new Intl.NumberFormat(locale, { maximumFractionDigits: 0 });
  const dates = new Intl.DateTimeFormat(locale, { dateStyle: 'short', timeStyle: 'short' });
  const size = (value: number | null | undefined) => formatFileSize(value, locale);

  const failureKey = status ? directFileFailureKey(status) : null;
  if (status && status.startsWith('file_peer_') && status !== dismissedNotice && !offer && !active) {
    return (
      <section className="velto-file-panel" aria-label={t('identity.fileTransfer')} onDragOver={swallow} onDrop={swallow}>
        <h2>{t('identity.filePeerNoticeTitle')}</h2>
        <p role="alert">{t(fileStatusKey(status, false))}</p>
        <p>{t('identity.filePeerNoticeHint')}</p>
        <button type="button" className="primary" onClick={() => setDismissedNotice(status)}>
          {t('identity.filePeerNoticeBack')}
        </button>
      </section>
    );
  }

  const routeName = t(fileRouteKey(view?.route ?? props.route, status));
  const canSend = !props.receiveOnly && !offer && !active && props.sendFiles !== undefined;
  const pickedTotal = fileSelectionTotal(picked.map((file) => file.size));
  const fits = picked.length > 0 && fileSelectionFits(picked, props.maxFileBytes);
  const rows = manifestRows(offer, view);
  const currentIndex = view?.currentIndex ?? offer?.batchIndex ?? 0;
  const showStatus = !!status && (!offer || failureKey !== null);

  return (
    <section className="velto-file-panel" aria-label={t('identity.fileTransfer')} onDragEnter={swallow} onDragOver={swallow} onDrop={swallow}>
      <h2>{t('identity.fileTransfer')}</h2>
      <p className="velto-file-route">
        {t('identity.fileRouteLabel')}: {routeName}{' '}
        <button type="button" aria-expanded={detailsOpen} aria-controls="velto-file-route-details" onClick={() => setDetailsOpen((open) => !open)}>
          {t('identity.fileRouteDetails')}
        </button>
      </p>
      {detailsOpen && (
        <p id="velto-file-route-details" className="velto-file-route-details">
          {t('identity.fileRouteLabel')}: {routeName}
          {canSend && (
            <>
              <br />
              {t('identity.fileSendHint')}
            </>
          )}
        </p>
      )}

      {canSend && (
        <div className="velto-file-send">
          <p>
            {t('identity.fileRecipient')}: <PeerText text={props.recipientName} />
          </p>
          <label className="velto-file-picker">
            {t('identity.chooseFile')}
            <input
              type="file"
              multiple
              onChange={(event) => {
                const input = event.currentTarget;
                const files = Array.from(input.files ?? []);
                input.value = '';
                setPicked(files);
                if (files.length > 0 && fileSelectionFits(files, props.maxFileBytes)) props.sendFiles?.(files);
              }}
            />
          </label>
          {picked.length > 0 && (
            <>
              <p>{t('identity.fileSelectedCount', { count: picked.length })}</p>
              <ul aria-label={t('identity.fileManifestTitle')}>
                {picked.map((file, i) => (
                  <li key={`${i}:${file.name}`}>
                    {file.name} · {size(file.size)}
                  </li>
                ))}
              </ul>
              <p>
                {t('identity.fileSelectedTotal')}: {size(pickedTotal)}
              </p>
              {!fits && (
                <p role="alert">{t('identity.fileSelectionOverLimit', { total: size(pickedTotal), limit: size(props.maxFileBytes) })}</p>
              )}
              <button type="button" className="primary" disabled={!fits} onClick={() => props.sendFiles?.(picked)}>
                {t('identity.sendFile')}
              </button>
            </>
          )}
        </div>
      )}

      {offer && (
        <div className="velto-file-offer">
          <label>
            <input
              type="checkbox"
              checked={overwriteChecked}
              onChange={(event) => setOverwriteAll({ key: currentOffer, value: event.currentTarget.checked })}
            />
            {t('identity.fileOverwriteAll')}
          </label>
          <p className="velto-hint">{t('identity.fileOverwriteAllHint')}</p>
          <div className="velto-file-actions">
            <button type="button" className="primary" onClick={() => props.accept(overwriteChecked)}>
              {t('identity.acceptFile')}
            </button>
            <button type="button" onClick={() => props.reject()}>
              {t('identity.rejectFile')}
            </button>
          </div>
          <p className="velto-hint">{t('identity.receiveFolderHint')}</p>
        </div>
      )}

      {conflict && (
        <div className="velto-file-conflict" role="alert">
          <h3>{t(conflict.preflight ? 'identity.filePreflightConflict' : 'identity.fileConflictNotice')}</h3>
          <p>
            <PeerText text={conflict.name} />
          </p>
          <label>
            {t('identity.fileRenameName')}
            <input
              type="text"
              maxLength={FILE_NAME_LENGTH}
              value={renameValue}
              onChange={(event) => setRename({ key: conflictKey, value: event.currentTarget.value.slice(0, FILE_NAME_LENGTH) })}
            />
          </label>
          <div className="velto-file-actions">
            <button type="button" disabled={conflict.canOverwrite === false} onClick={() => props.resolveConflict?.('overwrite', renameValue)}>
              {t('identity.fileOverwrite')}
            </button>
            <button type="button" className="primary" disabled={renameValue.trim() === ''} onClick={() => props.resolveConflict?.('rename', renameValue)}>
              {t('identity.fileRename')}
            </button>
            <button type="button" onClick={() => props.resolveConflict?.('cancel', renameValue)}>
              {t('identity.fileConflictCancel')}
            </button>
          </div>
        </div>
      )}

      {rows.length > 0 && (
        <div className="velto-file-manifest">
          <h3>{t('identity.fileManifestTitle')}</h3>
          {view && (
            <dl>
              <dt>{t('identity.fileSender')}</dt>
              <dd>
                <PeerText text={view.senderName} />
              </dd>
              <dt>{t('identity.fileRecipient')}</dt>
              <dd>
                <PeerText text={view.recipientName} />
              </dd>
              <dt>{t('identity.fileTargetFolder')}</dt>
              <dd>{view.targetFolder ? <PeerText text={view.targetFolder} /> : t('identity.fileTargetWaiting')}</dd>
            </dl>
          )}
          <div className="velto-file-table" style={{ maxHeight: 205, overflowY: 'auto' }}>
            <table aria-label={t('identity.fileManifestTitle')}>
              <thead>
                <tr>
                  <th scope="col">{t('identity.fileName')}</th>
                  <th scope="col">{t('identity.fileFolder')}</th>
                  <th scope="col">{t('identity.fileModified')}</th>
                  <th scope="col">{t('identity.fileSize')}</th>
                  {view && <th scope="col">{t('identity.fileProgress')}</th>}
                </tr>
              </thead>
              <tbody>
                {rows.map((row, i) => {
                  const current = i === currentIndex;
                  const done = row.state === 'verified';
                  return (
                    <tr key={i} aria-current={current ? 'true' : undefined} className={current ? 'velto-current' : undefined}>
                      <td>
                        <PeerText text={row.name} />
                        {row.savedName && row.savedName !== row.name && (
                          <div className="velto-saved-name">
                            <PeerText text={row.savedName} />
                          </div>
                        )}
                      </td>
                      <td>{row.folder ? <PeerText text={row.folder} /> : '—'}</td>
                      <td>{row.modifiedAt === null ? '—' : dates.format(row.modifiedAt)}</td>
                      <td>{size(row.size)}</td>
                      {view && (
                        <td>
                          <progress max={row.size ?? 1} value={done ? (row.size ?? 1) : (row.transferred ?? 0)} aria-label={row.name} />{' '}
                          {size(done ? row.size : (row.transferred ?? 0))} / {size(row.size)} · {t(ROW_KEYS[row.state ?? 'waiting'])}
                        </td>
                      )}
                    </tr>
                  );
                })}
              </tbody>
            </table>
          </div>
        </div>
      )}

      {view && (
        <div className="velto-file-total">
          <span>
            {t('identity.fileTotalProgress')}: {size(view.transferredBytes)} / {size(view.totalBytes)}
          </span>
          <progress
            aria-label={t('identity.fileTotalProgress')}
            max={Math.max(1, view.totalBytes)}
            value={view.phase === 'completed' ? Math.max(1, view.totalBytes) : view.transferredBytes}
          />
        </div>
      )}

      {active && props.cancel && !conflict && (
        <div className="velto-file-actions">
          <button type="button" onClick={() => props.cancel?.()}>
            {t('identity.cancelTransfer')}
          </button>
        </div>
      )}

      {showStatus && status && (
        <StatusLine status={status} view={view} failure={failureKey !== null} number={number} openFolder={props.openFolder} />
      )}
    </section>
  );
}

function StatusLine(props: {
  status: string;
  view: FileTransferView | null;
  failure: boolean;
  number: Intl.NumberFormat;
  openFolder: (path: string) => void;
}) {
  const { t } = useI18n();
  const { status, view } = props;
  const message = t(fileStatusKey(status, view !== null));
  const progress = progressOf(status);
  const counts = progress ? (view ? [view.transferredBytes, view.totalBytes] : progress) : null;
  const path = status.startsWith(VERIFIED) ? status.slice(VERIFIED.length) : null;
  return (
    <div className="velto-file-status" role={props.failure || status === 'file_failed' ? 'alert' : 'status'}>
      {message}
      {counts && ` ${props.number.format(counts[0]!)} / ${props.number.format(counts[1]!)}`}
      {path && (
        <>
          {' '}
          <button type="button" onClick={() => props.openFolder(path)}>
            {t('identity.openFolder')}
          </button>
        </>
      )}
    </div>
  );
}
