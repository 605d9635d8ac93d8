// One session's printer panel, its registration with the desk and the desk's menu button.
import { useEffect, useRef } from 'react';
import { useI18n } from '../../i18n';
import { inShell, shell } from '../../lib/shell';
import type { Session } from '../online/client';
import { OPEN_PRINTERS_EVENT, printerRegistry, type PrinterCommand, type PrinterOperations } from './printerDesk';
import { MAX_SHARED_PRINTERS, type PrinterView } from './sessionPrinters';

const openListeners = new Set<(id: string | null) => void>();

/** Opens the printer desk, selecting session `id` when given. */
export function requestPrinterPanel(id?: string | null): void {
  const payload = { id: id ?? null };
  if (inShell()) {
    void shell()
      .emit(OPEN_PRINTERS_EVENT, payload, 'main')
      .catch(() => undefined);
    return;
  }
  for (const l of [...openListeners]) l(payload.id);
}

/** Outside the shell the desk listens here rather than to a window event. */
export function onPrinterPanelRequest(listener: (id: string | null) => void): () => void {
  openListeners.add(listener);
  return () => void openListeners.delete(listener);
}

/** Registers a session's printer view and operations under its id while it lives. */
export function usePrinterPanelOwner(
  session: Session | null,
  selfId: string | null,
  deadline: number,
  view: PrinterView | null,
  operations: PrinterOperations,
): void {
  const ops = useRef(operations);
  ops.current = operations;
  const id = session?.id ?? null;
  useEffect(() => {
    if (!session || !id || !view) return;
    printerRegistry.set(id, {
      session,
      selfId,
      deadline,
      view,
      share: (ids) => ops.current.share(ids),
      install: (printerId) => ops.current.install(printerId),
      remove: () => ops.current.remove(),
    });
  }, [id, session, selfId, deadline, view]);
  useEffect(() => {
    if (!id) return;
    return () => printerRegistry.remove(id);
  }, [id]);
}

/** The navigation button that opens the printer desk. */
export function PrintMenuButton() {
  const { t } = useI18n();
  return (
    <button type="button" onClick={() => requestPrinterPanel()}>
      {t('identity.printAction')}
    </button>
  );
}

export interface PrinterPanelProps {
  view: PrinterView;
  peer: string;
  onCommand: (command: PrinterCommand) => void;
}

/** The controls of one session's printers; every action goes out as a command. */
export function PrinterPanel({ view, peer, onCommand }: PrinterPanelProps) {
  const { t } = useI18n();
  const title = [t('identity.printers'), peer].filter((p) => p !== '').join(' · ');
  const shared = new Set(view.shared);
  const installed = new Set(view.installedIds);
  const toggle = (printerId: string, on: boolean) => {
    const ids = on ? [...view.shared.filter((v) => v !== printerId), printerId] : view.shared.filter((v) => v !== printerId);
    onCommand({ action: 'share', ids });
  };
  return (
    <details open className="velto-printer-panel">
      <summary>{title}</summary>
      {!view.available ? (
        <p>{t('identity.printUnavailable')}</p>
      ) : (
        <>
          <p>{t('identity.printConsent')}</p>
          <p>{t('identity.printSetupHelp')}</p>
          <h3>{t('identity.printShareLocal')}</h3>
          {view.local.length === 0 ? (
            <p>{t('identity.printNoLocal')}</p>
          ) : (
            <ul>
              {view.local.map((p) => (
                <li key={p.id}>
                  <label>
                    <input
                      type="checkbox"
                      checked={shared.has(p.id)}
                      disabled={!shared.has(p.id) && view.shared.length >= MAX_SHARED_PRINTERS}
                      onChange={(e) => toggle(p.id, e.currentTarget.checked)}
                    />
                    {p.name}
                  </label>
                </li>
              ))}
            </ul>
          )}
          <h3>{[t('identity.printPeer'), peer].filter((p) => p !== '').join(' · ')}</h3>
          {view.peer.length === 0 ? (
            <p>{t('identity.printNoPeer')}</p>
          ) : (
            <ul>
              {view.peer.map((p) => (
                <li key={p.id}>
                  <span>{p.name}</span>{' '}
                  <button
                    type="button"
                    className="primary"
                    aria-label={`${t('identity.printInstall')}: ${p.name}`}
                    disabled={view.busy || installed.has(p.id)}
                    onClick={() => onCommand({ action: 'install', printerId: p.id })}
                  >
                    {t('identity.printInstall')}
                  </button>
                </li>
              ))}
            </ul>
          )}
          <button type="button" disabled={view.busy || view.installed === 0} onClick={() => onCommand({ action: 'remove' })}>
            {t('identity.printRemove')}
          </button>
          <p className="velto-hint">{t('identity.printSessionOnly')}</p>
          {view.installed > 0 && (
            <p>
              {t('identity.printInstalled')}: {view.installed}
            </p>
          )}
          <p role="status">{t(`identity.printStatus_${view.status}`)}</p>
        </>
      )}
    </details>
  );
}
