// The conversation view shared by the messages desk and the messages window: the thread
// list, the selected thread's messages as a polite live log, its history actions and the
// text area. It only shows and asks; its owner runs every operation.
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { useI18n } from '../../i18n';
import type { ChatThread } from './chatDesk';
import { MAX_CHAT_TEXT } from './sessionChat';
import './chat.css';

export interface ConversationPanelProps {
  threads: readonly ChatThread[];
  selected: string | null;
  onSelect: (id: string) => void;
  onSend: (id: string, text: string) => Promise<boolean> | boolean;
  onClose?: () => void;
  /** History actions; absent, the buttons are not shown. */
  onClear?: (id: string) => Promise<boolean> | boolean;
  onDownload?: (id: string) => Promise<boolean> | boolean;
}

function modeLabel(mode: string): string {
  return mode === 'lan' ? 'identity.connectionLanShort' : 'identity.connectionOnlineShort';
}

export function ConversationPanel({ threads, selected, onSelect, onSend, onClose, onClear, onDownload }: ConversationPanelProps) {
  const { t, locale } = useI18n();
  const thread = threads.find((x) => x.id === selected) ?? threads[0] ?? null;
  const [text, setText] = useState('');
  const [busy, setBusy] = useState(false);
  const [sending, setSending] = useState(false);
  const [failed, setFailed] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const field = useRef<HTMLTextAreaElement>(null);
  const log = useRef<HTMLOListElement>(null);
  const threadId = thread?.id ?? null;

  useEffect(() => {
    setText('');
    setFailed(false);
    setConfirming(false);
    field.current?.focus();
  }, [threadId]);

  const count = thread?.view.messages.length ?? 0;
  useEffect(() => {
    const el = log.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [count, threadId]);

  const canType = !!thread && thread.active && thread.view.available && !sending;
  const canSend = canType && !thread!.view.limited && text.trim() !== '';

  const send = async () => {
    if (!thread || !canSend) return;
    setSending(true);
    setFailed(false);
    let ok = false;
    try {
      ok = await onSend(thread.id, text);
    } catch {
      ok = false;
    }
    setSending(false);
    if (ok) setText('');
    else setFailed(true);
  };

  const act = async (action: ((id: string) => Promise<boolean> | boolean) | undefined) => {
    if (!thread || !action) return;
    setBusy(true);
    setFailed(false);
    let ok = false;
    try {
      ok = await action(thread.id);
    } catch {
      ok = false;
    }
    setBusy(false);
    if (!ok) setFailed(true);
  };

  const onKey = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === 'Enter' && !event.shiftKey) {
      event.preventDefault();
      void send();
    }
  };

  const peer = (x: ChatThread) => x.peerName || t('identity.deviceDefault');
  const when = (at: number) => new Date(at).toLocaleString(locale);

  return (
    <section className="velto-chat" aria-label={t('identity.chatDesk')}>
      <header className="velto-chat-header">
        <h2>{t('identity.chatDesk')}</h2>
        {onClose && (
          <button type="button" onClick={onClose}>
            {t('identity.historyClose')}
          </button>
        )}
      </header>
      <div className="velto-chat-body">
        <nav className="velto-chat-threads" aria-label={t('identity.activeConnections')}>
          <ul>
            {threads.map((x) => (
              <li key={x.id}>
                <button type="button" aria-current={x.id === thread?.id ? 'true' : undefined} onClick={() => onSelect(x.id)}>
                  <span className="velto-chat-thread-peer">{peer(x)}</span>
                  <span className="velto-chat-thread-mode">
                    {t(modeLabel(x.mode))} · {t(x.active ? 'identity.historyActive' : 'identity.historyDisconnected')}
                  </span>
                  {x.view.unread > 0 && <span className="velto-chat-unread">{x.view.unread}</span>}
                </button>
              </li>
            ))}
          </ul>
        </nav>
        <div className="velto-chat-thread">
          <div className="velto-chat-thread-head">
            <h3>{thread ? thread.peerName || t('identity.chat') : t('identity.chat')}</h3>
            {onDownload && (
              <button type="button" disabled={busy || count === 0} onClick={() => void act(onDownload)}>
                {t('identity.chatDownload')}
              </button>
            )}
            {onClear && (
              <button type="button" disabled={busy || count === 0} onClick={() => setConfirming(true)}>
                {t('identity.chatClear')}
              </button>
            )}
          </div>
          {confirming && (
            <div role="alertdialog" aria-label={t('identity.chatClear')} className="velto-chat-confirm">
              <p>{t('identity.chatClearConfirm')}</p>
              <button type="button" onClick={() => setConfirming(false)}>
                {t('identity.historyCancel')}
              </button>
              <button
                type="button"
                disabled={busy}
                onClick={() => {
                  setConfirming(false);
                  void act(onClear);
                }}
              >
                {t('identity.historyConfirmDelete')}
              </button>
            </div>
          )}
          {thread?.active && !thread.view.available && <p className="velto-chat-note">{t('identity.chatUnavailable')}</p>}
          <p className="velto-chat-note">{t('identity.chatMemory')}</p>
          {thread?.storageFailed && <p role="alert">{t('identity.historyStorageError')}</p>}
          {failed && <p role="alert">{t('identity.chatStatus_failed')}</p>}
          <ol className="velto-chat-log" role="log" aria-live="polite" aria-label={t('identity.chatDesk')} ref={log}>
            {count === 0 && <li className="velto-chat-empty">{t('identity.chatEmpty')}</li>}
            {thread?.view.messages.map((m) => (
              <li key={`${m.own ? 1 : 0}:${m.id}`} className={m.own ? 'velto-chat-own' : 'velto-chat-peer'}>
                <div className="velto-chat-meta">
                  {m.own ? t('identity.chatYou') : peer(thread)} · {when(m.at)} · {t(`identity.chatStatus_${m.status}`)}
                </div>
                <div className="velto-chat-text">{m.text}</div>
              </li>
            ))}
          </ol>
          <div className="velto-chat-compose">
            <textarea
              ref={field}
              aria-label={t('identity.chatMessage')}
              maxLength={MAX_CHAT_TEXT}
              value={text}
              disabled={!canType}
              onChange={(e) => setText(e.target.value)}
              onKeyDown={onKey}
            />
            <button type="button" disabled={!canSend} onClick={() => void send()}>
              {t('identity.chatSend')}
            </button>
          </div>
        </div>
      </div>
    </section>
  );
}
