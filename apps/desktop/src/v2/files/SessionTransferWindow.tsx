// The page of a session's transfer window ("transfer-<session id>"): the header with the
// peer's name, the file transfer panel fed from window "main", and the confirmation that
// guards closing while a transfer is under way.
import { useEffect, useMemo, useState, useSyncExternalStore } from 'react';
import { resolveLocale, useI18n } from '../../i18n';
import { shell } from '../../lib/shell';
import { MAX_TRANSFER_FILE_BYTES } from '@velto/shared-types';
import { FileTransferPanel } from './FileTransferPanel';
import { PeerText } from './peerText';
import { TransferWindowEngine, type TransferChannel } from './transferWindow';

function openChannel(name: string, onMessage: (message: unknown) => void): TransferChannel {
  if (typeof BroadcastChannel !== 'function') return { post: () => undefined, close: () => undefined };
  const channel = new BroadcastChannel(name);
  channel.onmessage = (event: MessageEvent) => onMessage(event.data);
  return {
    post: (message) => {
      try {
        channel.postMessage(message);
      } catch {
        // A closed channel: nobody is listening any more.
      }
    },
    close: () => channel.close(),
  };
}

export function SessionTransferWindow({ search }: { search?: string }) {
  const { setLocale } = useI18n();
  const sessionId = useMemo(() => new URLSearchParams(search ?? window.location.search).get('transfer') ?? '', [search]);
  const [engine, setEngine] = useState<TransferWindowEngine | null>(null);

  useEffect(() => {
    const s = shell();
    const label = s.currentLabel();
    const made = new TransferWindowEngine(sessionId, {
      openChannel,
      setInterval: (run, ms) => globalThis.setInterval(run, ms),
      clearInterval: (timer) => globalThis.clearInterval(timer as ReturnType<typeof setInterval>),
      destroyWindow: () => s.window(label).destroy(),
      applyLocale: (locale) => {
        if (typeof locale === 'string' && locale !== '') setLocale(resolveLocale(locale));
      },
    });
    made.start();
    let stopGuard: () => void = () => undefined;
    try {
      stopGuard = s.onCloseRequested((request) => {
        if (!made.windowCloseRequested()) request.preventDefault();
      });
    } catch {
      made.guardFailed();
    }
    setEngine(made);
    return () => {
      stopGuard();
      made.dispose();
      setEngine(null);
    };
  }, [sessionId, setLocale]);

  if (!engine) return null;
  return <TransferWindowView engine={engine} />;
}

export function TransferWindowView({ engine }: { engine: TransferWindowEngine }) {
  const { t } = useI18n();
  const state = useSyncExternalStore(engine.subscribe, engine.getState);
  const status = state.status;
  if (state.closed) return null;
  const post = (message: Record<string, unknown> & { type: string }) => engine.post(message);
  return (
    <main className="velto-transfer-window" aria-label={t('identity.fileTransfer')}>
      <header className="velto-transfer-header">
        <h1>
          {t('identity.fileTransfer')}
          {status?.peerName ? (
            <>
              {' · '}
              <PeerText text={status.peerName} />
            </>
          ) : null}
        </h1>
        <button type="button" className="velto-transfer-close" aria-label={t('identity.dismiss')} title={t('identity.dismiss')} onClick={() => engine.requestClose()}>
          ×
        </button>
      </header>
      {state.confirming ? (
        <section className="velto-transfer-confirm" role="alertdialog" aria-modal="true" aria-labelledby="velto-transfer-close-title" aria-describedby="velto-transfer-close-notice">
          <h2 id="velto-transfer-close-title">{t('identity.fileCloseTitle')}</h2>
          <p id="velto-transfer-close-notice">{t('identity.fileCloseNotice')}</p>
          <div className="velto-file-actions">
            <button type="button" onClick={() => engine.cancelAndClose()}>
              {t('identity.fileCancelAndClose')}
            </button>
            <button type="button" className="primary" autoFocus onClick={() => engine.keepOpen()}>
              {t('identity.fileKeepOpen')}
            </button>
          </div>
        </section>
      ) : null}
      {status && (
        <FileTransferPanel
          offer={status.offer}
          status={status.fileStatus}
          transfer={status.transfer}
          route={status.route}
          recipientName={status.peerName}
          maxFileBytes={MAX_TRANSFER_FILE_BYTES}
          receiveOnly={!status.fileEnabled}
          accept={(overwriteExisting) => post({ type: 'accept_file', overwriteExisting })}
          reject={() => post({ type: 'reject_file' })}
          sendFiles={status.fileEnabled ? (files) => post({ type: 'send_file', files }) : undefined}
          cancel={() => engine.requestClose()}
          resolveConflict={(choice, name) => post({ type: 'resolve_file_conflict', choice, name })}
          openFolder={(path) => post({ type: 'open_downloads', path })}
        />
      )}
    </main>
  );
}
