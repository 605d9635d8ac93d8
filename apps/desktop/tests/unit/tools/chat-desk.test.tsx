// The messages desk without windows: threads from the live set and the local history,
// registration of a live conversation (saving, locally deleted messages hidden), the
// desk's operations, and the messages window's requests over the desk channel, each
// request id run once.
import { randomUUID } from 'node:crypto';
import { act, render, renderHook, screen, waitFor } from '@testing-library/react';
import { I18nProvider } from '../../../src/i18n';
import { FakeShell } from '../../../src/lib/fakeShell';
import { setShell, ShellError } from '../../../src/lib/shell';
import { ChatDesk } from '../../../src/v2/tools/ChatDesk';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { appendAudit, readAudit, readSessionMessages, type ChatMessage } from '../../../src/v2/diagnostics/audit';
import type { Session } from '../../../src/v2/online/client';
import {
  ConversationStore,
  DeskOperations,
  deskThreads,
  handleDeskMessage,
  RequestIds,
  requestChatPanel,
  useSessionConversation,
  type LiveConversation,
} from '../../../src/v2/tools/chatDesk';
import { EMPTY_CHAT_VIEW, type ChatView } from '../../../src/v2/tools/sessionChat';

const NOW = 1_800_000_000_000;

function session(id: string, peer = 'Front desk'): Session {
  return {
    id,
    hostLoginId: 'me',
    controllerLoginId: 'them',
    mode: 'quick',
    state: 'active',
    reason: null,
    createdAt: 0,
    expiresAt: 0,
    controllerDevice: { id: 'd', name: peer },
  } as Session;
}

const msg = (text: string, own: boolean, at = NOW): ChatMessage => ({ id: randomUUID(), text, own, at, status: own ? 'delivered' : 'received' });

function live(id: string, view: ChatView, ops: Partial<Pick<LiveConversation, 'send' | 'read' | 'clear'>> = {}): LiveConversation {
  return { sessionId: id, peerName: 'Front desk', mode: 'lan', active: true, view, storageFailed: false, send: () => true, read: () => undefined, clear: () => undefined, ...ops };
}

beforeEach(() => localStorage.clear());

describe('threads', () => {
  it('lists live conversations first, then stored ones, without repeats and without stored ones that have no messages', () => {
    const stored = randomUUID();
    const both = randomUUID();
    const empty = randomUUID();
    for (const id of [stored, both, empty]) appendAudit(session(id, 'Archive'), 'me', 'started');
    const entries = readAudit().map((e) => (e.sessionId === empty ? e : { ...e, messages: [msg('old', false)] }));
    const threads = deskThreads([live(both, { ...EMPTY_CHAT_VIEW, available: true })], entries);
    expect(threads.map((x) => x.id)).toEqual([both, stored]);
    expect(threads[1]).toMatchObject({ peerName: 'Archive', mode: 'quick', active: false, view: { unread: 0, available: false } });
  });
});

describe('registration', () => {
  it('saves a changed conversation into the history and hides what was deleted locally', () => {
    const id = randomUUID();
    const s = session(id);
    appendAudit(s, 'me', 'started');
    const store = new ConversationStore();
    const first = msg('hello', false);
    const view: ChatView = { available: true, messages: [first], unread: 1, limited: false };
    const { rerender } = renderHook(({ v }) => useSessionConversation(s, { id: 'me' }, v, () => true, () => undefined, () => undefined, store), { initialProps: { v: view } });
    expect(readSessionMessages(id).map((m) => m.text)).toEqual(['hello']);
    expect(store.get(id)!.view.unread).toBe(1);
    expect(store.unread()).toBe(1);

    const threads = () => deskThreads(store.list());
    const ops = new DeskOperations(store, { t: (k) => k, locale: () => 'en-US', now: () => NOW, saveCsv: async () => true }, threads, () => undefined);
    expect(ops.clear(id)).toBe(true);
    expect(readSessionMessages(id)).toEqual([]);
    // The runtime's view still holds the message until its bridge clears; the desk never shows it again.
    rerender({ v: { ...view, messages: [...view.messages] } });
    expect(store.get(id)!.view.messages).toEqual([]);
    expect(store.get(id)!.view.unread).toBe(0);
  });
});

describe('desk requests', () => {
  function desk() {
    const store = new ConversationStore();
    const id = randomUUID();
    const send = vi.fn(() => true);
    const read = vi.fn();
    store.set(live(id, { available: true, messages: [msg('=2+2', false), msg('@you', true)], unread: 1, limited: false }, { send, read }));
    const saved: { csv: string; fileName: string }[] = [];
    const ops = new DeskOperations(
      store,
      { t: (k) => k, locale: () => 'en-US', now: () => NOW, saveCsv: async (csv, fileName) => (saved.push({ csv, fileName }), true) },
      () => deskThreads(store.list()),
      () => undefined,
    );
    const posted: Record<string, unknown>[] = [];
    let selected: string | null = null;
    const context = {
      port: { post: (m: unknown) => posted.push(m as Record<string, unknown>) },
      ops,
      ids: new RequestIds(),
      threads: () => deskThreads(store.list()),
      select: (x: string) => void (selected = x),
      snapshot: () => ({ type: 'snapshot' as const, locale: 'en-US', selected, threads: deskThreads(store.list()) }),
    };
    return { id, send, read, saved, posted, context, selected: () => selected };
  }

  it('answers "ready" with a snapshot, selects only known threads and reads', async () => {
    const d = desk();
    await handleDeskMessage({ type: 'ready' }, d.context);
    expect(d.posted[0]).toMatchObject({ type: 'snapshot', threads: [{ id: d.id }] });
    await handleDeskMessage({ type: 'select', id: randomUUID() }, d.context);
    expect(d.selected()).toBeNull();
    await handleDeskMessage({ type: 'select', id: d.id }, d.context);
    expect(d.selected()).toBe(d.id);
    await handleDeskMessage({ type: 'read', id: d.id }, d.context);
    expect(d.read).toHaveBeenCalledOnce();
  });

  it('runs each send once per request id and refuses bad ids and over-long texts without an answer', async () => {
    const d = desk();
    const requestId = randomUUID();
    await handleDeskMessage({ type: 'send', id: d.id, text: 'hi', requestId }, d.context);
    await handleDeskMessage({ type: 'send', id: d.id, text: 'hi', requestId }, d.context);
    for (const bad of [
      { type: 'send', id: d.id, text: 'hi', requestId: 'short' },
      { type: 'send', id: d.id, text: 'a'.repeat(3999) + '😀', requestId: randomUUID() },
      { type: 'send', id: d.id, text: 42, requestId: randomUUID() },
    ]) {
      await handleDeskMessage(bad, d.context);
    }
    expect(d.send).toHaveBeenCalledOnce();
    expect(d.posted).toEqual([{ type: 'sent', requestId, accepted: true }]);
  });

  it('forgets request ids beyond the last 256', () => {
    const ids = new RequestIds();
    const first = randomUUID();
    expect(ids.take(first)).toBe(true);
    expect(ids.take(first)).toBe(false);
    for (let i = 0; i < 256; i++) ids.take(randomUUID());
    expect(ids.size).toBe(256);
    expect(ids.take(first)).toBe(true);
  });

  it('downloads the thread as "Velto-messages-<ms>.csv" with guarded cells, then posts a fresh snapshot', async () => {
    const d = desk();
    const requestId = randomUUID();
    await handleDeskMessage({ type: 'download', id: d.id, requestId }, d.context);
    expect(d.saved).toHaveLength(1);
    expect(d.saved[0]!.fileName).toBe(`Velto-messages-${NOW}.csv`);
    expect(d.saved[0]!.csv).toContain(`"'=2+2"`);
    expect(d.saved[0]!.csv).toContain(`"'@you"`);
    expect(d.posted.map((m) => m.type)).toEqual(['sent', 'snapshot']);
    expect(d.posted[0]).toEqual({ type: 'sent', requestId, accepted: true });
  });
});

describe('the desk window', () => {
  function inTheShell(shell: FakeShell) {
    setShell(shell);
    (window as unknown as { __VELTO__?: unknown }).__VELTO__ = { label: 'main' };
    return () => {
      delete (window as unknown as { __VELTO__?: unknown }).__VELTO__;
      setShell(null);
    };
  }

  it('creates "chat-desk" hidden and unfocused, then shows and focuses it; a second request raises it', async () => {
    const shell = new FakeShell('main');
    const done = inTheShell(shell);
    try {
      const view = render(
        <I18nProvider initialLocale="en-US">
          <ChatDesk store={new ConversationStore()} />
        </I18nProvider>,
      );
      act(() => requestChatPanel());
      await waitFor(() => expect(shell.windows.get('chat-desk')?.ops).toEqual(['show', 'focus']));
      const win = shell.windows.get('chat-desk')!;
      expect(win.url).toBe('/?chat=desk');
      expect(win.options).toMatchObject({ width: 740, height: 580, minWidth: 420, minHeight: 400, visible: false, focus: false });
      act(() => requestChatPanel(randomUUID()));
      await waitFor(() => expect(win.ops).toEqual(['show', 'focus', 'unminimize', 'show', 'focus']));
      view.unmount();
      expect(shell.windows.get('chat-desk')!.destroyed).toBe(true);
    } finally {
      done();
    }
  });

  it('says so when the window cannot be created', async () => {
    const shell = new FakeShell('main');
    shell.createWindow = async () => {
      throw new ShellError('window_create_failed');
    };
    const done = inTheShell(shell);
    try {
      render(
        <I18nProvider initialLocale="en-US">
          <ChatDesk store={new ConversationStore()} />
        </I18nProvider>,
      );
      act(() => requestChatPanel());
      expect((await screen.findByRole('alert')).textContent).toBe('The messages window could not open. Try again.');
    } finally {
      done();
    }
  });
});
