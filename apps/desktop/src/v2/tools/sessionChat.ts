// The chat bridge of one authenticated session channel: greets the peer, sends and
// acknowledges short text messages, rate-limits both directions and marks own messages
// that were never acknowledged as failed. Messages go raw on the session channel (the
// run's own send), never on the peer transport's data channels.
//
// `sessionChatTool` plugs the bridge into the session runtime: a new bridge on every
// "authenticated" with the feature `chat` 1 (the previous one closed first), seeded with
// the session's stored conversation; closed on channel close and at clean-up.
import { isChatMessage } from '@velto/shared-types';
import { readSessionMessages, type ChatMessage } from '../diagnostics/audit';
import type { RunContext, SessionFeatures, SessionTool } from '../session/sessionRuntime';
import type { SessionPayload } from '../session/sessionMessages';

export type ChatItem = ChatMessage;

export interface ChatView {
  /** The peer's chat answered. */
  available: boolean;
  /** At most the last `MAX_CHAT_VIEW` messages. */
  messages: readonly ChatItem[];
  /** Received and not yet read, at most `MAX_CHAT_UNREAD`. */
  unread: number;
  /** This side hit the send rate limit. */
  limited: boolean;
}

export const EMPTY_CHAT_VIEW: ChatView = Object.freeze({ available: false, messages: Object.freeze([]) as readonly ChatItem[], unread: 0, limited: false });

export const CHAT_RATE_COUNT = 10;
export const CHAT_RATE_WINDOW_MS = 10_000;
export const CHAT_FAILED_MS = 15_000;
export const CHAT_GREETING_GAP_MS = 1000;
export const CHAT_GREETING_EVERY_MS = 10_000;
export const MAX_CHAT_VIEW = 200;
export const MAX_CHAT_UNREAD = 200;
export const MAX_REMEMBERED_IDS = 256;
export const CHAT_TIMER_MS = 1000;
/** The most UTF-16 units of one message (the text area's limit counts the same units). */
export const MAX_CHAT_TEXT = 4000;

export interface ChatDoors {
  /** Local time, milliseconds since 1970 (the messages' `at`). */
  now: () => number;
  setInterval: (run: () => void, ms: number) => unknown;
  clearInterval: (timer: unknown) => void;
  randomId: () => string;
}

const defaultDoors = (): ChatDoors => ({
  now: () => Date.now(),
  setInterval: (run, ms) => globalThis.setInterval(run, ms),
  clearInterval: (timer) => globalThis.clearInterval(timer as ReturnType<typeof setInterval>),
  randomId: () => crypto.randomUUID(),
});

export interface SessionChatOptions {
  initial?: readonly ChatItem[];
  /** Running, authenticated, the same channel and open, before the deadline. */
  allowed: () => boolean;
  /** Sends one chat payload raw on the session channel; false when it was not taken. */
  send: (type: string, fields?: Record<string, unknown>) => boolean;
  changed?: (view: ChatView) => void;
  doors?: Partial<ChatDoors>;
}

export class SessionChat {
  private state: ChatView;
  private sends: number[] = [];
  private receipts: number[] = [];
  private lastGreeting = -Infinity;
  private greeted = false;
  /** Received ids, oldest first; the set mirrors the list. */
  private readonly remembered: string[] = [];
  private readonly rememberedSet = new Set<string>();
  private stopped = false;
  private timer: unknown;
  private readonly doors: ChatDoors;

  constructor(private readonly options: SessionChatOptions) {
    this.doors = { ...defaultDoors(), ...options.doors };
    const initial = (options.initial ?? []).slice(-MAX_CHAT_VIEW).map((m) => ({ ...m }));
    this.state = { available: false, messages: initial, unread: 0, limited: false };
    this.greet();
    this.timer = this.doors.setInterval(() => this.tick(), CHAT_TIMER_MS);
  }

  get view(): ChatView {
    return this.state;
  }

  /** How many received ids are remembered now (bounded by `MAX_REMEMBERED_IDS`). */
  get rememberedCount(): number {
    return this.remembered.length;
  }

  /** Takes one received chat payload; whether it was accepted. Never throws. */
  handle(message: unknown): boolean {
    if (this.stopped || !isChatMessage(message)) return false;
    try {
      if (!this.options.allowed()) return false;
    } catch {
      return false;
    }
    const m = message as { type: string; id?: string; text?: string };
    switch (m.type) {
      case 'chat_hello': {
        const first = !this.greeted;
        this.greeted = true;
        if (!this.state.available) this.update({ available: true });
        // Only the first greeting is answered at once; answering every one would keep two
        // bridges greeting each other without end once a round trip reaches the gap.
        if (first) {
          this.lastGreeting = -Infinity;
          this.greet();
        }
        return true;
      }
      case 'chat_ack': {
        const index = this.state.messages.findIndex((x) => x.own && x.id === m.id);
        if (index >= 0 && this.state.messages[index]!.status !== 'delivered') {
          const messages = this.state.messages.slice();
          messages[index] = { ...messages[index]!, status: 'delivered' };
          this.update({ messages });
        }
        return true;
      }
      case 'chat_message': {
        const id = m.id!;
        if (this.rememberedSet.has(id) || this.state.messages.some((x) => !x.own && x.id === id)) {
          this.options.send('chat_ack', { id });
          return true;
        }
        const now = this.doors.now();
        this.receipts = this.receipts.filter((t) => now - t < CHAT_RATE_WINDOW_MS);
        if (this.receipts.length >= CHAT_RATE_COUNT) return false;
        this.receipts.push(now);
        this.remember(id);
        const messages = [...this.state.messages, { id, text: m.text!, at: now, own: false, status: 'received' as const }].slice(-MAX_CHAT_VIEW);
        this.update({ messages, unread: Math.min(MAX_CHAT_UNREAD, this.state.unread + 1), available: true });
        this.options.send('chat_ack', { id });
        return true;
      }
      default:
        return false;
    }
  }

  /** Sends `text` trimmed; whether it went out. */
  send(text: string): boolean {
    if (this.stopped || typeof text !== 'string') return false;
    try {
      if (!this.options.allowed()) return false;
    } catch {
      return false;
    }
    if (!this.state.available) return false;
    const id = this.doors.randomId();
    const trimmed = text.trim();
    if (!isChatMessage({ type: 'chat_message', id, text: trimmed })) return false;
    const now = this.doors.now();
    this.sends = this.sends.filter((t) => now - t < CHAT_RATE_WINDOW_MS);
    if (this.sends.length >= CHAT_RATE_COUNT) {
      if (!this.state.limited) this.update({ limited: true });
      return false;
    }
    this.sends.push(now);
    const messages = [...this.state.messages, { id, text: trimmed, at: now, own: true, status: 'pending' as const }].slice(-MAX_CHAT_VIEW);
    this.update({ messages });
    // A message the channel did not take stays pending and turns failed like any other.
    this.options.send('chat_message', { id, text: trimmed });
    return true;
  }

  read(): void {
    if (this.state.unread !== 0) this.update({ unread: 0 });
  }

  /** Empties the view; a late repeat of a cleared message is acknowledged, not shown. */
  clear(): void {
    for (const m of this.state.messages) if (!m.own) this.remember(m.id);
    this.update({ messages: [], unread: 0 });
  }

  close(): void {
    if (this.stopped) return;
    this.stopped = true;
    this.doors.clearInterval(this.timer);
    this.state = EMPTY_CHAT_VIEW;
    this.notify();
  }

  private tick(): void {
    if (this.stopped) return;
    const now = this.doors.now();
    this.sends = this.sends.filter((t) => now - t < CHAT_RATE_WINDOW_MS);
    this.receipts = this.receipts.filter((t) => now - t < CHAT_RATE_WINDOW_MS);
    const change: Partial<ChatView> = {};
    if (this.state.limited && this.sends.length < CHAT_RATE_COUNT) change.limited = false;
    if (this.state.messages.some((m) => m.own && m.status === 'pending' && now - m.at >= CHAT_FAILED_MS)) {
      change.messages = this.state.messages.map((m) => (m.own && m.status === 'pending' && now - m.at >= CHAT_FAILED_MS ? { ...m, status: 'failed' as const } : m));
    }
    if (Object.keys(change).length) this.update(change);
    if (now - this.lastGreeting >= CHAT_GREETING_EVERY_MS) this.greet();
  }

  private greet(): void {
    if (this.stopped) return;
    const now = this.doors.now();
    if (now - this.lastGreeting < CHAT_GREETING_GAP_MS) return;
    try {
      if (!this.options.allowed()) return;
    } catch {
      return;
    }
    this.lastGreeting = now;
    this.options.send('chat_hello');
  }

  private remember(id: string): void {
    if (this.rememberedSet.has(id)) return;
    this.remembered.push(id);
    this.rememberedSet.add(id);
    while (this.remembered.length > MAX_REMEMBERED_IDS) this.rememberedSet.delete(this.remembered.shift()!);
  }

  private update(change: Partial<ChatView>): void {
    this.state = { ...this.state, ...change };
    this.notify();
  }

  private notify(): void {
    try {
      this.options.changed?.(this.state);
    } catch {
      // A view that fails to take a change never stops the bridge.
    }
  }
}

/** The chat tool of a session runtime, with the operations the views call. */
export interface SessionChatTool extends SessionTool {
  readonly chat: SessionChat | null;
  readonly view: ChatView;
  sendChat(text: string): boolean;
  readChat(): void;
  clearChat(): void;
}

export function sessionChatTool(options: { doors?: Partial<ChatDoors>; initial?: (sessionId: string) => readonly ChatItem[] } = {}): SessionChatTool {
  let chat: SessionChat | null = null;
  let lastIncomingId: string | null = null;
  const initial = options.initial ?? readSessionMessages;
  const close = (run: RunContext): void => {
    if (!chat) return;
    const previous = chat;
    chat = null;
    lastIncomingId = null;
    previous.close();
    run.changed();
  };
  return {
    types: ['chat_hello', 'chat_message', 'chat_ack'],
    get chat() {
      return chat;
    },
    get view() {
      return chat?.view ?? EMPTY_CHAT_VIEW;
    },
    authenticated(run: RunContext, features: SessionFeatures) {
      close(run);
      if (features.chat !== 1) return;
      const channel = run.channel();
      let seed: readonly ChatItem[] = [];
      try {
        seed = initial(run.sessionId);
      } catch {
        seed = [];
      }
      let made: SessionChat | null = null;
      made = new SessionChat({
        initial: seed,
        allowed: () => run.live(channel) && run.authenticated(),
        send: (type, fields) => run.send(type, fields),
        changed: (view) => {
          if (chat !== made) return;
          for (let i = view.messages.length - 1; i >= 0; i--) {
            const m = view.messages[i]!;
            if (!m.own) {
              lastIncomingId = m.id;
              break;
            }
          }
          run.changed();
        },
        doors: options.doors,
      });
      chat = made;
      run.changed();
    },
    message(_run: RunContext, payload: SessionPayload) {
      chat?.handle(payload);
    },
    close(run: RunContext) {
      close(run);
    },
    cleanup(run: RunContext, step) {
      if (step === 'bridges') close(run);
    },
    snapshot() {
      const view = chat?.view ?? EMPTY_CHAT_VIEW;
      return { chat: { ...view, lastIncomingId }, chatAvailable: view.available, chatUnread: view.unread };
    },
    sendChat(text: string) {
      return chat?.send(text) ?? false;
    },
    readChat() {
      chat?.read();
    },
    clearChat() {
      chat?.clear();
    },
  };
}
