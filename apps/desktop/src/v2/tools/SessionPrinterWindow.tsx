// The desk window "printer-desk": it shows the main window's snapshots and forwards
// the user's selections and commands; it never calls a native command itself.
import { useEffect, useRef, useState } from 'react';
import { useI18n } from '../../i18n';
import { inShell, shell } from '../../lib/shell';
import { PRINTER_COMMAND_TIMEOUT_MS, PRINTER_DESK_CHANNEL, PRINTER_DESK_LABEL, PRINTER_SNAPSHOT_MS, type PrinterCommand, type PrinterSnapshot } from './printerDesk';
import { PrinterDeskContents } from './PrinterDesk';
import './printers.css';

export function SessionPrinterWindow() {
  const { t, locale, setLocale } = useI18n();
  const [snapshot, setSnapshot] = useState<PrinterSnapshot | null>(null);
  const [failed, setFailed] = useState(false);
  const channelRef = useRef<BroadcastChannel | null>(null);
  const pending = useRef(new Map<string, ReturnType<typeof setTimeout>>());

  useEffect(() => {
    if (typeof BroadcastChannel !== 'function') return;
    const channel = new BroadcastChannel(PRINTER_DESK_CHANNEL);
    channelRef.current = channel;
    let seen = false;
    const ready = setInterval(() => {
      if (!seen) channel.postMessage({ type: 'ready' });
    }, PRINTER_SNAPSHOT_MS);
    channel.postMessage({ type: 'ready' });
    channel.onmessage = (event: MessageEvent) => {
      const m = event.data as Record<string, unknown> | null;
      if (!m || typeof m !== 'object') return;
      if (m.type === 'snapshot') {
        seen = true;
        setSnapshot(m as unknown as PrinterSnapshot);
        return;
      }
      if (m.type === 'result' && typeof m.requestId === 'string') {
        const timer = pending.current.get(m.requestId);
        if (timer === undefined) return;
        clearTimeout(timer);
        pending.current.delete(m.requestId);
        if (m.accepted !== true) setFailed(true);
      }
    };
    const timers = pending.current;
    return () => {
      clearInterval(ready);
      for (const timer of timers.values()) clearTimeout(timer);
      timers.clear();
      channel.close();
      channelRef.current = null;
    };
  }, []);

  useEffect(() => {
    if (snapshot && (snapshot.locale === 'tr-TR' || snapshot.locale === 'en-US') && snapshot.locale !== locale) setLocale(snapshot.locale);
  }, [snapshot, locale, setLocale]);

  const command = (id: string, c: PrinterCommand) => {
    const requestId = crypto.randomUUID();
    setFailed(false);
    pending.current.set(
      requestId,
      setTimeout(() => {
        pending.current.delete(requestId);
        setFailed(true);
      }, PRINTER_COMMAND_TIMEOUT_MS),
    );
    channelRef.current?.postMessage({ type: 'command', id, requestId, command: c });
  };

  const close = () => {
    if (inShell()) void shell().window(PRINTER_DESK_LABEL).destroy().catch(() => undefined);
    else window.close();
  };

  return (
    <main className="velto-printer-window">
      <PrinterDeskContents
        threads={snapshot?.threads ?? []}
        selected={snapshot?.selected ?? null}
        onSelect={(id) => channelRef.current?.postMessage({ type: 'select', id })}
        onCommand={command}
      />
      {failed && <p role="alert">{t('identity.printActionFailed')}</p>}
      <button type="button" onClick={close}>
        {t('identity.historyClose')}
      </button>
    </main>
  );
}
