// The messages desk of the main window. It keeps the threads (live conversations first,
// then stored ones), opens on "velto-open-chat": in the shell as the window "chat-desk",
// served over the channel "velto.chat.desk", elsewhere as a panel in the page.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { inShell, shell as currentShell } from '../../lib/shell';
import { useI18n } from '../../i18n';
import { AUDIT_KEY } from '../diagnostics/audit';
import { createSessionWindow } from '../session/sessionWindows';
import {
  CHAT_DESK_CHANNEL,
  CHAT_DESK_LABEL,
  CHAT_DESK_SIZE,
  CHAT_DESK_URL,
  conversations,
  DeskOperations,
  deskThreads,
  handleDeskMessage,
  HISTORY_CHANGED_EVENT,
  OPEN_CHAT_EVENT,
  requestChatPanel,
  RequestIds,
  saveChatCsv,
  type ConversationStore,
  type DeskSnapshot,
} from './chatDesk';
import { ConversationPanel } from './ConversationPanel';

function useLive(store: ConversationStore): number {
  return useSyncExternalStore(
    (l) => store.subscribe(l),
    () => store.revision,
    () => store.revision,
  );
}

/** Opens or raises the window "chat-desk"; false when it could not be created. */
async function openDeskWindow(): Promise<boolean> {
  const target = currentShell();
  const existing = target.window(CHAT_DESK_LABEL);
  try {
    await existing.unminimize();
    await existing.show();
    await existing.focus();
    return true;
  } catch {
    // Not there yet: create it.
  }
  try {
    const win = await createSessionWindow(CHAT_DESK_LABEL, CHAT_DESK_URL, { ...CHAT_DESK_SIZE, visible: false, focus: false }, target);
    await win.show();
    await win.focus();
    return true;
  } catch {
    return false;
  }
}

export function ChatDesk({ store = conversations }: { store?: ConversationStore }) {
  const { t, locale } = useI18n();
  const liveRevision = useLive(store);
  const [history, setHistory] = useState(0);
  const [selected, setSelected] = useState<string | null>(null);
  const [open, setOpen] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const shellMode = inShell();

  useEffect(() => {
    const reread = () => setHistory((n) => n + 1);
    const onStorage = (e: StorageEvent) => {
      if (e.key === null || e.key.startsWith(AUDIT_KEY)) reread();
    };
    window.addEventListener(HISTORY_CHANGED_EVENT, reread);
    window.addEventListener('storage', onStorage);
    return () => {
      window.removeEventListener(HISTORY_CHANGED_EVENT, reread);
      window.removeEventListener('storage', onStorage);
    };
  }, []);

  // eslint-disable-next-line react-hooks/exhaustive-deps
  const threads = useMemo(() => deskThreads(store.list()), [store, liveRevision, history]);
  const current = threads.some((x) => x.id === selected) ? selected : (threads[0]?.id ?? null);
  const latest = useRef({ threads, current, locale, t });
  latest.current = { threads, current, locale, t };

  const historyChanged = useCallback(() => {
    setHistory((n) => n + 1);
    window.dispatchEvent(new Event(HISTORY_CHANGED_EVENT));
  }, []);
  const ops = useMemo(
    () =>
      new DeskOperations(
        store,
        { t: (key) => latest.current.t(key), locale: () => latest.current.locale, now: () => Date.now(), saveCsv: saveChatCsv },
        () => latest.current.threads,
        historyChanged,
      ),
    [store, historyChanged],
  );

  useEffect(() => {
    const onOpen = (event: Event) => {
      const id = (event as CustomEvent<{ id?: unknown }>).detail?.id;
      if (typeof id === 'string') setSelected(id);
      setError(null);
      if (!inShell()) {
        setOpen(true);
        return;
      }
      void openDeskWindow().then((ok) => {
        if (!ok) setError(latest.current.t('identity.chatWindowFailed'));
      });
    };
    window.addEventListener(OPEN_CHAT_EVENT, onOpen);
    return () => window.removeEventListener(OPEN_CHAT_EVENT, onOpen);
  }, []);

  // The messages window's channel, in the shell.
  const channel = useRef<BroadcastChannel | null>(null);
  const snapshot = useCallback(
    (): DeskSnapshot => ({ type: 'snapshot', locale: latest.current.locale, selected: latest.current.current, threads: latest.current.threads }),
    [],
  );
  useEffect(() => {
    if (!shellMode || typeof BroadcastChannel !== 'function') return;
    const port = new BroadcastChannel(CHAT_DESK_CHANNEL);
    channel.current = port;
    const ids = new RequestIds();
    port.onmessage = (event: MessageEvent) =>
      void handleDeskMessage(event.data, {
        port: { post: (message) => port.postMessage(message) },
        ops,
        ids,
        threads: () => latest.current.threads,
        select: (id) => {
          latest.current.current = id;
          setSelected(id);
        },
        snapshot,
      }).catch(() => undefined);
    return () => {
      channel.current = null;
      port.close();
      void currentShell()
        .window(CHAT_DESK_LABEL)
        .destroy()
        .catch(() => undefined);
    };
  }, [shellMode, ops, snapshot]);
  useEffect(() => {
    channel.current?.postMessage(snapshot());
  }, [threads, current, locale, snapshot]);

  // The panel in the page marks the selected thread read while it is open.
  const selectedUnread = threads.find((x) => x.id === current)?.view.unread ?? 0;
  useEffect(() => {
    if (open && current && selectedUnread > 0) ops.read(current);
  }, [open, current, selectedUnread, ops]);

  return (
    <>
      {error && (
        <p role="alert" className="velto-error">
          {error}
        </p>
      )}
      {open && !shellMode && (
        <div className="velto-chat-overlay">
          <ConversationPanel
            threads={threads}
            selected={current}
            onSelect={setSelected}
            onSend={(id, text) => ops.send(id, text)}
            onClear={(id) => ops.clear(id)}
            onDownload={(id) => ops.download(id)}
            onClose={() => setOpen(false)}
          />
        </div>
      )}
    </>
  );
}

/** The navigation's messages button with the live unread total. */
export function MessagesMenuButton({ store = conversations }: { store?: ConversationStore }) {
  const { t } = useI18n();
  useLive(store);
  const unread = store.unread();
  return (
    <button type="button" className="velto-nav-messages" onClick={() => requestChatPanel()}>
      {t('identity.chatDesk')}
      {unread > 0 && <span className="velto-chat-unread"> {unread}</span>}
    </button>
  );
}
