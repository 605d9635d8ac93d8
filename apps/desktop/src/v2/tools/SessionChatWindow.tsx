// The messages window ("/?chat=desk"): shows the desk's snapshots and posts requests on
// the channel "velto.chat.desk", each with its own time limit. It never reaches the
// network or the native side itself.
import { useCallback, useEffect, useRef, useState } from 'react';
import { SUPPORTED_LOCALES, useI18n, type Locale } from '../../i18n';
import { CHAT_DESK_CHANNEL, type DeskSnapshot } from './chatDesk';
import { ConversationPanel } from './ConversationPanel';

export const READY_EVERY_MS = 500;
export const SEND_WAIT_MS = 5000;
export const ACTION_WAIT_MS = 10_000;

interface Waiting {
  resolve: (accepted: boolean) => void;
  timer: ReturnType<typeof setTimeout>;
}

function visibleAndFocused(): boolean {
  return document.visibilityState === 'visible' && document.hasFocus();
}

export function SessionChatWindow() {
  const { locale, setLocale } = useI18n();
  const [snapshot, setSnapshot] = useState<DeskSnapshot | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const port = useRef<BroadcastChannel | null>(null);
  const waiting = useRef(new Map<string, Waiting>());
  const [attention, setAttention] = useState(0);

  useEffect(() => {
    if (typeof BroadcastChannel !== 'function') return;
    const channel = new BroadcastChannel(CHAT_DESK_CHANNEL);
    port.current = channel;
    let got = false;
    channel.onmessage = (event: MessageEvent) => {
      const m = event.data as Record<string, unknown> | null;
      if (!m || typeof m !== 'object') return;
      if (m.type === 'snapshot' && Array.isArray(m.threads)) {
        got = true;
        setSnapshot(m as unknown as DeskSnapshot);
      } else if (m.type === 'sent' && typeof m.requestId === 'string') {
        const w = waiting.current.get(m.requestId);
        if (!w) return;
        waiting.current.delete(m.requestId);
        clearTimeout(w.timer);
        w.resolve(m.accepted === true);
      }
    };
    const ready = () => {
      if (!got) channel.postMessage({ type: 'ready' });
    };
    ready();
    const timer = setInterval(() => {
      if (got) clearInterval(timer);
      else ready();
    }, READY_EVERY_MS);
    const pending = waiting.current;
    return () => {
      clearInterval(timer);
      for (const w of pending.values()) {
        clearTimeout(w.timer);
        w.resolve(false);
      }
      pending.clear();
      port.current = null;
      channel.close();
    };
  }, []);

  // The desk's locale is the window's.
  const wanted = snapshot?.locale;
  useEffect(() => {
    if (wanted && wanted !== locale && (SUPPORTED_LOCALES as readonly string[]).includes(wanted)) setLocale(wanted as Locale);
  }, [wanted, locale, setLocale]);

  useEffect(() => {
    document.documentElement.lang = locale.slice(0, 2);
  }, [locale]);

  const request = useCallback((message: Record<string, unknown>, wait: number): Promise<boolean> => {
    const channel = port.current;
    if (!channel) return Promise.resolve(false);
    const requestId = crypto.randomUUID();
    return new Promise<boolean>((resolve) => {
      const timer = setTimeout(() => {
        waiting.current.delete(requestId);
        resolve(false);
      }, wait);
      waiting.current.set(requestId, { resolve, timer });
      channel.postMessage({ ...message, requestId });
    });
  }, []);

  const threads = snapshot?.threads ?? [];
  const chosen = selected ?? snapshot?.selected ?? null;
  const current = threads.some((x) => x.id === chosen) ? chosen : (threads[0]?.id ?? null);
  const unread = threads.find((x) => x.id === current)?.view.unread ?? 0;

  useEffect(() => {
    const poke = () => setAttention((n) => n + 1);
    window.addEventListener('focus', poke);
    document.addEventListener('visibilitychange', poke);
    return () => {
      window.removeEventListener('focus', poke);
      document.removeEventListener('visibilitychange', poke);
    };
  }, []);
  useEffect(() => {
    if (current && unread > 0 && visibleAndFocused()) port.current?.postMessage({ type: 'read', id: current });
  }, [current, unread, attention]);

  const select = (id: string) => {
    setSelected(id);
    port.current?.postMessage({ type: 'select', id });
  };

  return (
    <main className="velto-chat-window">
      <ConversationPanel
        threads={threads}
        selected={current}
        onSelect={select}
        onSend={(id, text) => request({ type: 'send', id, text }, SEND_WAIT_MS)}
        onClear={(id) => request({ type: 'clear', id }, ACTION_WAIT_MS)}
        onDownload={(id) => request({ type: 'download', id }, ACTION_WAIT_MS)}
      />
    </main>
  );
}
