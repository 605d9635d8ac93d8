// The messages desk on the lab page. A test mounts window "main" of one device with the
// real workspace (and so the real desk), the navigation's messages button and one live
// session whose real chat bridge sends through `window.chatOut`; the test carries what
// one device's bridge sends to the other's `deliver`, as the session channel would.
import '../styles.css';
import { useEffect, useState, useSyncExternalStore } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { I18nProvider, type Locale } from '../i18n';
import type { Session } from '../v2/online/client';
import { SessionWorkspace } from '../v2/session/SessionWorkspace';
import { MessagesMenuButton } from '../v2/tools/ChatDesk';
import { useSessionConversation } from '../v2/tools/chatDesk';
import { SessionChat, type ChatView } from '../v2/tools/sessionChat';
import * as audit from '../v2/diagnostics/audit';

declare global {
  interface Window {
    chatOut?: (payload: Record<string, unknown>) => void;
  }
}

export interface ChatLabOptions {
  sessionId: string;
  /** This device's role in the session; the peer's name is the other device's. */
  role: 'host' | 'controller';
  selfName: string;
  peerName: string;
  locale?: Locale;
}

let chat: SessionChat | null = null;
let view: ChatView = { available: false, messages: [], unread: 0, limited: false };
let root: Root | null = null;
const listeners = new Set<() => void>();

/** A payload the other device's bridge sent. */
export function deliver(payload: Record<string, unknown>): boolean {
  return chat?.handle(payload) ?? false;
}

export const currentView = () => view;

function Owner({ session, loginId }: { session: Session; loginId: string }) {
  const shown = useSyncExternalStore(
    (l) => (listeners.add(l), () => listeners.delete(l)),
    () => view,
  );
  useSessionConversation(
    session,
    { id: loginId },
    shown,
    (text) => chat?.send(text) ?? false,
    () => chat?.read(),
    () => chat?.clear(),
  );
  return null;
}

function Main({ options }: { options: ChatLabOptions }) {
  const [session] = useState<Session>(
    () =>
      ({
        id: options.sessionId,
        hostLoginId: 'lab-host',
        controllerLoginId: 'lab-controller',
        mode: 'quick',
        state: 'active',
        reason: null,
        createdAt: 0,
        expiresAt: 0,
        startedAt: Date.now(),
        hostDevice: { id: 'lab-host-device', name: options.role === 'host' ? options.selfName : options.peerName },
        controllerDevice: { id: 'lab-controller-device', name: options.role === 'host' ? options.peerName : options.selfName },
      }) as Session,
  );
  const loginId = options.role === 'host' ? 'lab-host' : 'lab-controller';
  useEffect(() => {
    audit.appendAudit(session, loginId, 'started');
  }, [session, loginId]);
  return (
    <SessionWorkspace>
      <header className="velto-lab-chat">
        <MessagesMenuButton />
      </header>
      <Owner session={session} loginId={loginId} />
    </SessionWorkspace>
  );
}

let peer: SessionChat | null = null;

/** The other device's bridge of `mountWithPeer`, living in this same page. */
export const peerView = () => peer?.view ?? null;

/** The other device's bridge sends `text` (false when it refused). */
export const peerSend = (text: string) => peer?.send(text) ?? false;

/**
 * Mounts window "main" with both bridges of one session in this page: the other device's
 * bridge has no view, and each bridge's messages reach the other on a later task, as they
 * would over the session channel.
 */
export function mountWithPeer(options: ChatLabOptions): void {
  peer?.close();
  window.chatOut = (payload) => void setTimeout(() => peer?.handle(payload), 0);
  mount(options);
  peer = new SessionChat({
    allowed: () => true,
    send: (type, fields = {}) => {
      const payload = { ...fields, type };
      setTimeout(() => chat?.handle(payload), 0);
      return true;
    },
  });
}

/** Mounts window "main" of one device and starts its bridge. */
export function mount(options: ChatLabOptions): void {
  document.getElementById('lab')?.remove();
  const locale = options.locale ?? 'en-US';
  document.documentElement.lang = locale.slice(0, 2);
  chat?.close();
  chat = new SessionChat({
    allowed: () => true,
    send: (type, fields = {}) => {
      window.chatOut?.({ ...fields, type });
      return true;
    },
    changed: (next) => {
      view = next;
      for (const l of [...listeners]) l();
    },
  });
  view = chat.view;
  let host = document.getElementById('chat-lab');
  if (!host) {
    host = document.createElement('div');
    host.id = 'chat-lab';
    document.body.append(host);
  }
  root?.unmount();
  root = createRoot(host);
  root.render(
    <I18nProvider initialLocale={locale}>
      <Main options={options} />
    </I18nProvider>,
  );
}
