// The messages desk of the main window: the live conversations of every session runtime,
// the stored ones of the local history, the desk's operations on them, and the protocol
// of the messages window over the channel "velto.chat.desk". Nothing here renders.
import { useEffect, useRef } from 'react';
import { shell as currentShell, inShell } from '../../lib/shell';
import {
  appendAudit,
  clearSessionMessages,
  HISTORY_CHANGED_EVENT,
  historyCsv,
  readAudit,
  readSessionMessages,
  saveSessionMessages,
  visibleSessionMessages,
  type AuditEntry,
  type ChatMessage,
} from '../diagnostics/audit';
import type { Session } from '../online/client';
import { chatCsvFileName, chatCsvRows } from './chatExport';
import { EMPTY_CHAT_VIEW, MAX_CHAT_TEXT, type ChatView } from './sessionChat';

export const OPEN_CHAT_EVENT = 'velto-open-chat';
export const CHAT_DESK_CHANNEL = 'velto.chat.desk';
export const CHAT_DESK_LABEL = 'chat-desk';
export const CHAT_DESK_URL = '/?chat=desk';
export const CHAT_DESK_SIZE = { width: 740, height: 580, minWidth: 420, minHeight: 400 } as const;
export const MAX_REQUEST_IDS = 256;
export const REQUEST_ID_LENGTH = 36;

/** Asks the desk to open, on the thread of `sessionId` when one is given. */
export function requestChatPanel(sessionId?: string): void {
  window.dispatchEvent(new CustomEvent(OPEN_CHAT_EVENT, { detail: { id: sessionId ?? null } }));
}

// ---- Live conversations ----------------------------------------------------------------

export interface LiveConversation {
  sessionId: string;
  peerName: string;
  mode: string;
  active: boolean;
  view: ChatView;
  storageFailed: boolean;
  send(text: string): boolean;
  read(): void;
  clear(): void;
}

type Listener = () => void;

/** The live set: one conversation per session runtime that registered one. */
export class ConversationStore {
  private readonly live = new Map<string, LiveConversation>();
  private readonly listeners = new Set<Listener>();
  private version = 0;

  list(): LiveConversation[] {
    return [...this.live.values()];
  }

  get(sessionId: string): LiveConversation | undefined {
    return this.live.get(sessionId);
  }

  get revision(): number {
    return this.version;
  }

  set(conversation: LiveConversation): void {
    this.live.set(conversation.sessionId, conversation);
    this.notify();
  }

  remove(sessionId: string): void {
    if (this.live.delete(sessionId)) this.notify();
  }

  /** The unread total of the live conversations. */
  unread(): number {
    let n = 0;
    for (const c of this.live.values()) n += c.view.unread;
    return n;
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  }

  private notify(): void {
    this.version++;
    for (const l of [...this.listeners]) {
      try {
        l();
      } catch {
        // One broken listener never keeps the others from hearing.
      }
    }
  }
}

export const conversations = new ConversationStore();

function peerOf(session: Session, loginId: string | null): string {
  const host = !!loginId && session.hostLoginId === loginId;
  return (host ? session.controllerDevice?.name : session.hostDevice?.name) ?? '';
}

/**
 * Registers a session runtime's live conversation with the desk: saves it into the local
 * history when its messages changed, shows only what was not deleted locally, and asks
 * for the user's attention in the informational way when the unread count grew.
 */
export function useSessionConversation(
  session: Session | null,
  login: { id: string } | null,
  view: ChatView,
  send: (text: string) => boolean,
  read: () => void,
  clear: () => void,
  store: ConversationStore = conversations,
): void {
  const saved = useRef<readonly ChatMessage[] | null>(null);
  const failed = useRef(false);
  const unread = useRef(0);
  const last = useRef<unknown[] | null>(null);
  const ops = useRef({ send, read, clear });
  ops.current = { send, read, clear };
  const sessionId = session?.id ?? null;

  useEffect(() => {
    if (!session) return;
    if (view.messages !== saved.current && view.messages.length > 0) {
      if (view.available && !readAudit().some((e) => e.sessionId === session.id)) appendAudit(session, login?.id ?? null, 'started');
      const ok = saveSessionMessages(session.id, view.messages);
      failed.current = !ok;
      if (ok) saved.current = view.messages;
    }
    const messages = visibleSessionMessages(session.id, view.messages);
    const received = messages.filter((m) => !m.own).length;
    const shown: ChatView = { ...view, messages, unread: Math.min(view.unread, received) };
    if (shown.unread > unread.current && inShell()) {
      void currentShell()
        .window('main')
        .requestUserAttention(false)
        .catch(() => undefined);
    }
    unread.current = shown.unread;
    const peerName = peerOf(session, login?.id ?? null);
    const active = session.state === 'active';
    // A runtime re-renders far more often than its conversation changes; the desk hears only changes.
    const key = [session.id, peerName, session.mode, active, view.messages, view.unread, view.available, view.limited, failed.current, messages.length];
    if (last.current && key.every((v, i) => v === last.current![i])) return;
    last.current = key;
    store.set({
      sessionId: session.id,
      peerName,
      mode: session.mode,
      active,
      view: shown,
      storageFailed: failed.current,
      send: (text) => ops.current.send(text),
      read: () => ops.current.read(),
      clear: () => ops.current.clear(),
    });
  });

  useEffect(() => {
    if (!sessionId) return;
    return () => {
      last.current = null;
      store.remove(sessionId);
    };
  }, [sessionId, store]);
}

// ---- Threads ---------------------------------------------------------------------------

export interface ChatThread {
  id: string;
  peerName: string;
  mode: string;
  active: boolean;
  view: ChatView;
  storageFailed: boolean;
}

/** Live conversations first, then the stored conversations of the local history, without repeats. */
export function deskThreads(live: readonly LiveConversation[], history: readonly AuditEntry[] = readAudit()): ChatThread[] {
  const threads: ChatThread[] = live.map((c) => ({ id: c.sessionId, peerName: c.peerName, mode: c.mode, active: c.active, view: c.view, storageFailed: c.storageFailed }));
  const seen = new Set(threads.map((t) => t.id));
  for (const e of history) {
    if (seen.has(e.sessionId)) continue;
    const messages = e.messages?.length ? visibleSessionMessages(e.sessionId, e.messages) : [];
    if (!e.messages?.length) continue;
    seen.add(e.sessionId);
    threads.push({ id: e.sessionId, peerName: e.peerName ?? '', mode: e.mode ?? 'quick', active: false, view: { ...EMPTY_CHAT_VIEW, messages }, storageFailed: false });
  }
  return threads;
}

// ---- Operations ------------------------------------------------------------------------

export interface DeskDoors {
  t: (key: string) => string;
  locale: () => string;
  now: () => number;
  /** Saves the CSV; true when it was written. */
  saveCsv: (csv: string, fileName: string) => Promise<boolean>;
}

/** In the shell the CSV goes into the download folder; in a page it is offered as a download. */
export async function saveChatCsv(csv: string, fileName: string): Promise<boolean> {
  if (inShell()) {
    try {
      await currentShell().invoke('save_history_csv', { csv, fileName });
      return true;
    } catch {
      return false;
    }
  }
  try {
    const url = URL.createObjectURL(new Blob([csv], { type: 'text/csv;charset=utf-8' }));
    const a = document.createElement('a');
    a.href = url;
    a.download = fileName;
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 0);
    return true;
  } catch {
    return false;
  }
}

export class DeskOperations {
  constructor(
    private readonly store: ConversationStore,
    private readonly doors: DeskDoors,
    private readonly threads: () => ChatThread[],
    private readonly historyChanged: () => void,
  ) {}

  read(id: string): void {
    const live = this.store.get(id);
    if (live?.active) live.read();
  }

  send(id: string, text: unknown): boolean {
    const live = this.store.get(id);
    if (!live?.active || typeof text !== 'string' || text.length > MAX_CHAT_TEXT) return false;
    return live.send(text);
  }

  clear(id: string): boolean {
    const live = this.store.get(id);
    const shown = this.threads().find((t) => t.id === id)?.view.messages ?? [];
    const messages = live ? live.view.messages : shown;
    if (!clearSessionMessages(id, [...messages, ...readSessionMessages(id)])) return false;
    if (live) {
      live.clear();
      live.read();
    }
    this.historyChanged();
    return true;
  }

  async download(id: string): Promise<boolean> {
    const thread = this.threads().find((t) => t.id === id);
    if (!thread || thread.view.messages.length === 0) return false;
    const csv = historyCsv(chatCsvRows({ sessionId: thread.id, mode: thread.mode, peerName: thread.peerName, messages: thread.view.messages, t: this.doors.t, locale: this.doors.locale() }));
    return this.doors.saveCsv(csv, chatCsvFileName(this.doors.now()));
  }
}

// ---- The messages window's protocol --------------------------------------------------

export interface DeskSnapshot {
  type: 'snapshot';
  locale: string;
  selected: string | null;
  threads: ChatThread[];
}

/** Request ids already executed, the last 256: each request runs once. */
export class RequestIds {
  private readonly ids: string[] = [];
  private readonly set = new Set<string>();
  take(id: unknown): boolean {
    if (typeof id !== 'string' || id.length !== REQUEST_ID_LENGTH || this.set.has(id)) return false;
    this.ids.push(id);
    this.set.add(id);
    while (this.ids.length > MAX_REQUEST_IDS) this.set.delete(this.ids.shift()!);
    return true;
  }
  get size(): number {
    return this.ids.length;
  }
}

export interface DeskPort {
  post(message: unknown): void;
}

/**
 * One message of the messages window; answers are posted on `port`. `select` changes
 * the selection of a known thread; "send", "clear" and "download" run once per request id.
 */
export async function handleDeskMessage(
  message: unknown,
  context: {
    port: DeskPort;
    ops: DeskOperations;
    ids: RequestIds;
    threads: () => ChatThread[];
    select: (id: string) => void;
    snapshot: () => DeskSnapshot;
  },
): Promise<void> {
  if (typeof message !== 'object' || message === null) return;
  const m = message as Record<string, unknown>;
  const id = typeof m.id === 'string' ? m.id : null;
  switch (m.type) {
    case 'ready':
      context.port.post(context.snapshot());
      return;
    case 'select':
      if (id && context.threads().some((t) => t.id === id)) context.select(id);
      return;
    case 'read':
      if (id) context.ops.read(id);
      return;
    case 'send': {
      if (!id || typeof m.text !== 'string' || m.text.length > MAX_CHAT_TEXT || !context.ids.take(m.requestId)) return;
      context.port.post({ type: 'sent', requestId: m.requestId, accepted: context.ops.send(id, m.text) });
      return;
    }
    case 'clear':
    case 'download': {
      if (!id || !context.ids.take(m.requestId)) return;
      const accepted = m.type === 'clear' ? context.ops.clear(id) : await context.ops.download(id);
      context.port.post({ type: 'sent', requestId: m.requestId, accepted });
      context.port.post(context.snapshot());
      return;
    }
    default:
      return;
  }
}

export { HISTORY_CHANGED_EVENT };
