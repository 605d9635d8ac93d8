// The chat bridge under fake timers: two bridges joined by a stand-in channel with a
// chosen one-way delay, repeats and clearing, both rate limits, failed and late
// acknowledgements, the text rules, the greeting rhythm at a slow round trip, and the
// guarded cells of the CSV export.
import { randomUUID } from 'node:crypto';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { historyCsv } from '../../../src/v2/diagnostics/audit';
import { chatCsvRows } from '../../../src/v2/tools/chatExport';
import { SessionChat, sessionChatTool, type ChatView } from '../../../src/v2/tools/sessionChat';
import type { RunContext } from '../../../src/v2/session/sessionRuntime';

interface Sent {
  type: string;
  fields: Record<string, unknown>;
  at: number;
}

/** One side: its bridge, what it sent, and delivery to the other side after `delay` ms. */
class Side {
  chat!: SessionChat;
  readonly sent: Sent[] = [];
  peer: Side | null = null;
  allowed = true;
  /** Dropped outgoing payloads of these types (a lost acknowledgement). */
  readonly drop = new Set<string>();
  views: ChatView[] = [];
  constructor(readonly delay: number) {}
  start(): this {
    this.chat = new SessionChat({
      allowed: () => this.allowed,
      send: (type, fields = {}) => {
        this.sent.push({ type, fields, at: Date.now() });
        if (this.drop.has(type)) return true;
        const peer = this.peer;
        const payload = { ...fields, type };
        setTimeout(() => peer?.chat.handle(payload), this.delay);
        return true;
      },
      changed: (view) => this.views.push(view),
    });
    return this;
  }
  count(type: string): number {
    return this.sent.filter((s) => s.type === type).length;
  }
}

function pair(delay: number): [Side, Side] {
  const a = new Side(delay);
  const b = new Side(delay);
  a.peer = b;
  b.peer = a;
  a.start();
  b.start();
  return [a, b];
}

const message = (id: string, text = 'hello') => ({ type: 'chat_message', id, text });

beforeEach(() => {
  vi.useFakeTimers({ now: 1_800_000_000_000 });
});
afterEach(() => {
  vi.useRealTimers();
});

describe('receiving', () => {
  it('shows a repeat once and acknowledges it twice; after clearing a late repeat is acknowledged, not shown', () => {
    const side = new Side(0).start();
    side.chat.handle({ type: 'chat_hello' });
    const id = randomUUID();
    expect(side.chat.handle(message(id))).toBe(true);
    expect(side.chat.handle(message(id))).toBe(true);
    expect(side.chat.view.messages.filter((m) => m.id === id)).toHaveLength(1);
    expect(side.chat.view.unread).toBe(1);
    expect(side.sent.filter((s) => s.type === 'chat_ack' && s.fields.id === id)).toHaveLength(2);

    side.chat.clear();
    expect(side.chat.view.messages).toEqual([]);
    expect(side.chat.view.unread).toBe(0);
    side.chat.handle(message(id));
    expect(side.chat.view.messages).toEqual([]);
    expect(side.sent.filter((s) => s.type === 'chat_ack' && s.fields.id === id)).toHaveLength(3);
  });

  it("gives a peer's eleventh message within 10 s no acknowledgement, and takes messages again once the window frees", () => {
    const side = new Side(0).start();
    const ids = Array.from({ length: 11 }, () => randomUUID());
    for (const id of ids) side.chat.handle(message(id));
    const acked = new Set(side.sent.filter((s) => s.type === 'chat_ack').map((s) => s.fields.id));
    expect(ids.slice(0, 10).every((id) => acked.has(id))).toBe(true);
    expect(acked.has(ids[10])).toBe(false);
    expect(side.chat.view.messages.map((m) => m.id)).toEqual(ids.slice(0, 10));
    vi.advanceTimersByTime(10_000);
    const late = randomUUID();
    expect(side.chat.handle(message(late))).toBe(true);
    expect(side.sent.at(-1)).toMatchObject({ type: 'chat_ack', fields: { id: late } });
  });

  it('keeps the last 200 messages, caps unread at 200 and remembers at most 256 ids', () => {
    const side = new Side(0).start();
    for (let i = 0; i < 300; i++) {
      side.chat.handle(message(randomUUID(), `m${i}`));
      vi.advanceTimersByTime(1000);
    }
    expect(side.chat.view.messages).toHaveLength(200);
    expect(side.chat.view.messages.at(-1)!.text).toBe('m299');
    expect(side.chat.view.unread).toBe(200);
    expect(side.chat.rememberedCount).toBe(256);
    side.chat.read();
    expect(side.chat.view.unread).toBe(0);
  });

  it('refuses invalid messages and everything once closed or not allowed', () => {
    const side = new Side(0).start();
    const cases: unknown[] = [
      { type: 'chat_message', id: 'not-a-uuid', text: 'x' },
      { type: 'chat_message', id: randomUUID(), text: 'x', extra: 1 },
      { type: 'chat_hello', id: randomUUID() },
      { type: 'chat_ack' },
      null,
      'chat_hello',
    ];
    for (const c of cases) expect(side.chat.handle(c)).toBe(false);
    side.allowed = false;
    expect(side.chat.handle({ type: 'chat_hello' })).toBe(false);
    side.allowed = true;
    side.chat.handle(message(randomUUID()));
    side.chat.close();
    expect(side.chat.view).toEqual({ available: false, messages: [], unread: 0, limited: false });
    expect(side.chat.handle(message(randomUUID()))).toBe(false);
    expect(side.chat.send('after close')).toBe(false);
  });
});

describe('sending', () => {
  it('refuses the eleventh send within 10 s and stays limited until the window frees', () => {
    const [a] = pair(0);
    vi.advanceTimersByTime(0);
    expect(a.chat.view.available).toBe(true);
    for (let i = 0; i < 10; i++) expect(a.chat.send(`n${i}`)).toBe(true);
    expect(a.chat.send('eleventh')).toBe(false);
    expect(a.chat.view.limited).toBe(true);
    vi.advanceTimersByTime(5000);
    expect(a.chat.view.limited).toBe(true);
    expect(a.chat.send('still')).toBe(false);
    vi.advanceTimersByTime(5000);
    expect(a.chat.view.limited).toBe(false);
    expect(a.chat.send('again')).toBe(true);
    expect(a.count('chat_message')).toBe(11);
  });

  it('refuses to send before the peer greeted', () => {
    const side = new Side(0).start();
    expect(side.chat.send('too early')).toBe(false);
    expect(side.count('chat_message')).toBe(0);
  });

  it('turns an unacknowledged message failed after 15 s, then delivered on a late acknowledgement', () => {
    const [a, b] = pair(10);
    vi.advanceTimersByTime(20);
    b.drop.add('chat_ack');
    expect(a.chat.send('are you there?')).toBe(true);
    const id = a.chat.view.messages.at(-1)!.id;
    expect(a.chat.view.messages.at(-1)!.status).toBe('pending');
    vi.advanceTimersByTime(14_000);
    expect(a.chat.view.messages.at(-1)!.status).toBe('pending');
    // The next tick of the 1000 ms timer after 15 s.
    vi.advanceTimersByTime(2000);
    expect(a.chat.view.messages.at(-1)!.status).toBe('failed');
    a.chat.handle({ type: 'chat_ack', id });
    expect(a.chat.view.messages.at(-1)!.status).toBe('delivered');
  });

  it('delivers a message and its acknowledgement between two bridges', () => {
    const [a, b] = pair(30);
    vi.advanceTimersByTime(60);
    expect(a.chat.send('  hi there \n')).toBe(true);
    vi.advanceTimersByTime(60);
    expect(b.chat.view.messages).toMatchObject([{ text: 'hi there', own: false, status: 'received' }]);
    expect(a.chat.view.messages).toMatchObject([{ text: 'hi there', own: true, status: 'delivered' }]);
  });

  it.each([
    ['4001 units', 'a'.repeat(4001)],
    ['3999 × "a" and an emoji (4001 units)', 'a'.repeat(3999) + '😀'],
    ['4000 units in 8193 UTF-8 bytes', '€'.repeat(2731) + 'a'.repeat(1269)],
    ['a form feed', 'page\fbreak'],
    ['blank', ' \t\n '],
  ])('never sends %s', (_name, text) => {
    const [a] = pair(0);
    vi.advanceTimersByTime(0);
    expect(a.chat.send(text)).toBe(false);
    expect(a.count('chat_message')).toBe(0);
    expect(a.chat.view.messages).toEqual([]);
  });
});

describe('greetings', () => {
  it('at a round trip of 1500 ms each side sends its start greeting and one answer, then one greeting per 10 s', () => {
    const [a, b] = pair(750);
    vi.advanceTimersByTime(9_000);
    for (const side of [a, b]) {
      expect(side.count('chat_hello')).toBe(2);
      expect(side.chat.view.available).toBe(true);
    }
    vi.advanceTimersByTime(50_000);
    for (const side of [a, b]) {
      const hellos = side.sent.filter((s) => s.type === 'chat_hello').map((s) => s.at);
      // The start greeting, the answer, then one every 10 s.
      expect(hellos.length).toBe(2 + 5);
      for (let i = 2; i < hellos.length; i++) expect(hellos[i]! - hellos[i - 1]!).toBeGreaterThanOrEqual(10_000);
    }
  });

  it('answers only the first greeting at once', () => {
    const side = new Side(0).start();
    side.chat.handle({ type: 'chat_hello' });
    side.chat.handle({ type: 'chat_hello' });
    expect(side.count('chat_hello')).toBe(2);
    const [first, second] = side.sent.filter((s) => s.type === 'chat_hello');
    expect(first!.at).toBe(second!.at); // the first answer waives the gap
    side.chat.handle({ type: 'chat_hello' });
    expect(side.count('chat_hello')).toBe(2);
  });
});

describe('the runtime tool', () => {
  function fakeRun(): { run: RunContext; sent: Sent[]; live: { value: boolean } } {
    const sent: Sent[] = [];
    const live = { value: true };
    const channel = {};
    const run = {
      sessionId: 'session-1',
      live: (c?: unknown) => live.value && (c === undefined || c === channel),
      channel: () => channel,
      authenticated: () => true,
      send: (type: string, fields: Record<string, unknown> = {}) => {
        sent.push({ type, fields, at: Date.now() });
        return true;
      },
      changed: () => undefined,
    } as unknown as RunContext;
    return { run, sent, live };
  }

  it('makes a bridge only with the chat feature, seeds it with the stored conversation and closes it on channel close', () => {
    const stored = [{ id: randomUUID(), text: 'earlier', own: true, at: 1, status: 'delivered' as const }];
    const tool = sessionChatTool({ initial: () => stored });
    const { run, sent } = fakeRun();
    tool.authenticated!(run, {});
    expect(tool.chat).toBeNull();
    tool.authenticated!(run, { chat: 1 });
    const first = tool.chat!;
    expect(first.view.messages).toMatchObject([{ text: 'earlier' }]);
    expect(sent.map((s) => s.type)).toEqual(['chat_hello']);
    tool.authenticated!(run, { chat: 1 });
    expect(tool.chat).not.toBe(first);
    expect(first.view.messages).toEqual([]);
    tool.message!(run, { type: 'chat_hello' }, {}, false);
    expect(tool.snapshot!()).toMatchObject({ chatAvailable: true, chatUnread: 0 });
    tool.close!(run, { code: 1000, reason: '' });
    expect(tool.chat).toBeNull();
    expect(tool.snapshot!()).toMatchObject({ chatAvailable: false, chatUnread: 0, chat: { messages: [] } });
  });
});

describe('export', () => {
  it('guards every cell a spreadsheet would evaluate, the peer name and the texts included', () => {
    const texts = ['=1', ' +1', '@x', '\t=1', '\r=1'];
    const rows = chatCsvRows({
      sessionId: 's-1',
      mode: 'quick',
      peerName: '=HYPERLINK(1)',
      messages: texts.map((text, i) => ({ id: randomUUID(), text, at: 1_800_000_000_000 + i, own: i % 2 === 0, status: i % 2 === 0 ? 'delivered' : 'received' })),
      t: (key) => key,
      locale: 'en',
    });
    const csv = historyCsv(rows);
    const lines = csv.slice(1).split('\r\n');
    expect(lines[0]).toBe('"identity.chatExportConnection","identity.chatExportPeer","identity.chatExportTime","identity.chatExportSender","identity.chatMessage","identity.chatExportStatus"');
    expect(lines).toHaveLength(1 + texts.length);
    for (const text of texts) expect(lines.join('\n')).toContain(`"'${text}"`);
    expect(csv).toContain(`"'=HYPERLINK(1)"`);
    expect(csv).not.toMatch(/(^|,)"=HYPERLINK/m);
  });
});
