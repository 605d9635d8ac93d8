// The printer desk of the main window. In the shell it serves the desk window
// "printer-desk" over the desk channel; without the shell it opens as a panel here.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { useI18n } from '../../i18n';
import { inShell, shell } from '../../lib/shell';
import { createSessionWindow } from '../session/sessionWindows';
import {
  executePrinterCommand,
  OPEN_PRINTERS_EVENT,
  PRINTER_DESK_CHANNEL,
  PRINTER_DESK_LABEL,
  PRINTER_DESK_SIZE,
  PRINTER_DESK_URL,
  PrinterDeskHost,
  printerRegistry,
  printerThreads,
  type PrinterThread,
} from './printerDesk';
import { onPrinterPanelRequest, PrinterPanel } from './PrinterPanel';
import './printers.css';

/** Shows the desk window: an existing one comes forward, else it is created hidden and then shown. */
export async function showPrinterDeskWindow(): Promise<void> {
  const s = shell();
  const existing = s.window(PRINTER_DESK_LABEL);
  if (await existing.exists().catch(() => false)) {
    await existing.unminimize().catch(() => undefined);
    await existing.show();
    await existing.focus();
    return;
  }
  const created = await createSessionWindow(PRINTER_DESK_LABEL, PRINTER_DESK_URL, {
    ...PRINTER_DESK_SIZE,
    visible: false,
    focus: false,
  });
  await created.show();
  await created.focus();
}

/** The selector of active connections and the selected one's panel. */
export function PrinterDeskContents({
  threads,
  selected,
  onSelect,
  onCommand,
}: {
  threads: PrinterThread[];
  selected: string | null;
  onSelect: (id: string) => void;
  onCommand: (id: string, command: Parameters<typeof PrinterPanel>[0]['onCommand'] extends (c: infer C) => void ? C : never) => void;
}) {
  const { t } = useI18n();
  const current = threads.find((th) => th.id === selected) ?? threads[0] ?? null;
  const label = (th: PrinterThread) =>
    `${th.peer} · ${th.mode === 'lan' ? t('identity.connectionLanShort') : t('identity.connectionOnlineShort')}`;
  return (
    <>
      <h1>{t('identity.printDesk')}</h1>
      {threads.length === 0 ? (
        <p>{t('identity.noActiveConnections')}</p>
      ) : (
        <>
          <label>
            {t('identity.activeConnections')}{' '}
            <select value={current?.id ?? ''} onChange={(e) => onSelect(e.currentTarget.value)}>
              {threads.map((th) => (
                <option key={th.id} value={th.id}>
                  {label(th)}
                </option>
              ))}
            </select>
          </label>
          {current && <PrinterPanel view={current.view} peer={current.peer} onCommand={(c) => onCommand(current.id, c)} />}
        </>
      )}
    </>
  );
}

export function PrinterDesk() {
  const { t, locale } = useI18n();
  const localeRef = useRef(locale);
  localeRef.current = locale;
  const hostRef = useRef<PrinterDeskHost | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [panelOpen, setPanelOpen] = useState(false);
  const [selected, setSelected] = useState<string | null>(null);
  const version = useSyncExternalStore(printerRegistry.subscribe, printerRegistry.getVersion, printerRegistry.getVersion);

  useEffect(() => {
    if (!inShell() || typeof BroadcastChannel !== 'function') return;
    const host = new PrinterDeskHost({
      registry: printerRegistry,
      channel: new BroadcastChannel(PRINTER_DESK_CHANNEL),
      now: () => performance.now(),
      locale: () => localeRef.current,
      setInterval: (run, ms) => globalThis.setInterval(run, ms),
      clearInterval: (timer) => globalThis.clearInterval(timer as ReturnType<typeof setInterval>),
    });
    hostRef.current = host;
    return () => {
      host.close();
      hostRef.current = null;
      void shell().window(PRINTER_DESK_LABEL).destroy().catch(() => undefined);
    };
  }, []);

  const open = useCallback(
    (id: string | null) => {
      if (id && printerRegistry.get(id)) setSelected(id);
      if (!inShell()) {
        setPanelOpen(true);
        return;
      }
      hostRef.current?.select(id);
      setError(null);
      showPrinterDeskWindow().catch(() => setError(t('identity.printWindowFailed')));
    },
    [t],
  );

  useEffect(() => {
    if (!inShell()) return onPrinterPanelRequest(open);
    return shell().listen(OPEN_PRINTERS_EVENT, (payload) => {
      const id = payload && typeof payload === 'object' ? (payload as { id?: unknown }).id : null;
      open(typeof id === 'string' ? id : null);
    });
  }, [open]);

  void version;
  return (
    <>
      {error && <p role="alert">{error}</p>}
      {panelOpen && (
        <section className="velto-printer-desk" aria-label={t('identity.printDesk')}>
          <PrinterDeskContents
            threads={printerThreads(printerRegistry, performance.now())}
            selected={selected}
            onSelect={setSelected}
            onCommand={(id, command) => executePrinterCommand(printerRegistry, id, command, performance.now())}
          />
          <button type="button" onClick={() => setPanelOpen(false)}>
            {t('identity.historyClose')}
          </button>
        </section>
      )}
    </>
  );
}
