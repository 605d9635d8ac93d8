// @vitest-environment node
// The clipboard exchange inside the session runtime, on fake timers: a LAN session whose
// channel the test drives, a fake shell whose clipboard the test sets between polls,
// and the messages the exchange sends for each sequence of reads.
import { randomUUID } from 'node:crypto';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeShell } from '../../../src/lib/fakeShell';
import type { Session } from '../../../src/v2/online/client';
import { ChannelCloseEvent, type SessionChannel } from '../../../src/v2/online/relay';
import { SessionRuntime, type Role, type RunContext } from '../../../src/v2/session/sessionRuntime';
import { CLIPBOARD_IMAGE_TOO_LARGE, CLIPBOARD_POLL_MS, ClipboardExchange, isShareableText } from '../../../src/v2/tools/clipboardExchange';
import { ClipboardReader } from '../../../src/v2/tools/clipboardReader';
import { defineHostInputCommands } from '../../support/fakeInputEndpoint';
import { NativeTable } from '../../support/nativeTable';

const HOST = 'login-host';
const CONTROLLER = 'login-controller';

class StubChannel extends EventTarget implements SessionChannel {
  readyState = 1;
  bufferedAmount = 0;
  onmessage: ((event: MessageEvent<string>) => void) | null = null;
  onclose: ((event: ChannelCloseEvent) => void) | null = null;
  onerror: ((event: Event) => void) | null = null;
  readonly sent: Record<string, unknown>[] = [];
  /** Message types the channel refuses while staying open. */
  refuse = new Set<string>();
  send(text: string): void {
    if (this.readyState !== 1) throw new Error('closed');
    const envelope = JSON.parse(text) as { payload: { type: string } };
    if (this.refuse.has(envelope.payload.type)) throw new Error('too_large');
    this.sent.push(envelope);
  }
  close(): void {
    if (this.readyState === 3) return;
    this.readyState = 3;
    this.onclose?.(new ChannelCloseEvent(1000, ''));
  }
  private sequence = 1000;
  deliver(payload: Record<string, unknown>, sessionId: string): void {
    this.onmessage?.({ data: JSON.stringify({ type: 'data', sessionId, sequence: ++this.sequence, payload }) } as MessageEvent<string>);
  }
  of(type: string): Record<string, unknown>[] {
    return this.sent.map((e) => e.payload as Record<string, unknown>).filter((p) => p.type === type);
  }
}

/** The native clipboard: text, and an image with a sequence number the test scripts. */
interface Clip {
  text: string | null;
  /** A held text read: resolved by the test. */
  hold: boolean;
  held: (() => void)[];
  sequence: number;
  image: { format: string; data: string; fingerprint: string; wireFingerprint?: string } | null;
  written: { format: string; data: string }[];
}

function newSession(): Session {
  return {
    id: randomUUID(),
    hostLoginId: HOST,
    controllerLoginId: CONTROLLER,
    mode: 'quick',
    state: 'active',
    reason: null,
    createdAt: 0,
    expiresAt: 0,
    hostDevice: { id: randomUUID(), name: 'host' },
    controllerDevice: { id: randomUUID(), name: 'controller' },
    clipboardAllowed: true,
    imageAllowed: true,
    fileAllowed: true,
  } as Session;
}

async function exchangeSide(role: Role, options: { text?: boolean; image?: boolean } = {}) {
  const table = new NativeTable();
  defineHostInputCommands(table);
  const shell = new FakeShell('main', { native: table });
  const clip: Clip = { text: null, hold: false, held: [], sequence: 0, image: null, written: [] };
  shell
    .handle('open_host_input_bridge', () => ({ url: 'http://127.0.0.1:4100/input', token: 'a'.repeat(32) }))
    .handle('set_file_transfer_session', () => null)
    .handle('clear_file_receive_plan', () => null)
    .handle('stop_screen_capture', () => null)
    .handle('get_clipboard_text', async () => {
      if (clip.hold) await new Promise<void>((done) => clip.held.push(done));
      return clip.text;
    })
    .handle('set_clipboard_text', (args) => {
      clip.text = args.text as string;
      return null;
    })
    .handle('get_clipboard_sequence', () => clip.sequence)
    .handle('get_clipboard_image', () => clip.image)
    .handle('set_clipboard_image', (args) => {
      clip.written.push({ format: args.format as string, data: args.data as string });
      clip.sequence += 1;
      return `fp-${args.data as string}`;
    });
  const exchange = new ClipboardExchange({ reader: new ClipboardReader(() => shell.invoke('get_clipboard_text')) });
  const session = newSession();
  const channel = new StubChannel();
  const stops: string[] = [];
  const runtime = new SessionRuntime({
    onStopped: (_id, reason) => void stops.push(reason),
    tools: { clipboard: exchange },
    doors: {
      now: () => Date.now(),
      invoke: (command, args) => shell.invoke(command, args),
      fetch: async () => new Response(JSON.stringify({ elevated: false, inputAvailable: true, elevationRequired: false }), { status: 200 }),
    },
  });
  runtime.update({
    client: { mode: 'lan', request: vi.fn(async () => ({})), openChannel: vi.fn(async () => channel) } as never,
    loginId: role === 'host' ? HOST : CONTROLLER,
    session,
    locallyAllowed: role === 'host',
    leaseDeadline: Date.now() + 600_000,
    clipboardModes: { text: options.text ?? true, image: options.image ?? true, file: false },
  });
  await vi.advanceTimersByTimeAsync(0);
  channel.onmessage?.({ data: JSON.stringify({ type: 'authenticated', transportId: randomUUID(), features: {} }) } as MessageEvent<string>);
  await vi.advanceTimersByTimeAsync(0);
  const deliver = (payload: Record<string, unknown>) => channel.deliver(payload, session.id);
  /** Sets the clipboard, then lets one poll run. */
  const copy = async (text: string | null) => {
    clip.text = text;
    await vi.advanceTimersByTimeAsync(CLIPBOARD_POLL_MS);
  };
  const texts = () => channel.of('clipboard').map((p) => p.text);
  const run = () => runtime.current!.context as RunContext;
  return { shell, clip, exchange, channel, runtime, stops, deliver, copy, texts, run };
}

beforeEach(() => {
  vi.useFakeTimers({ now: 1_000_000 });
});
afterEach(() => {
  vi.useRealTimers();
});

const LONG = 'a'.repeat(4097);
const WIDE = '€'.repeat(2731);

describe('text the poll sends', () => {
  it.each([
    ['the baseline is not sent; A, A, B, A sends A, B, A', ['X', 'A', 'A', 'B', 'A'], ['A', 'B', 'A']],
    ['an empty clipboard is a baseline: the first copy after it is sent', [null, 'A'], ['A']],
    ['a text-less read between two equal copies sends nothing twice', ['A', 'A', null, 'A'], ['A']],
    ['4097 units are never sent; the same valid text later is', ['A', LONG, 'A'], ['A']],
    ['8193 bytes of UTF-8 are never sent; the same valid text later is', ['A', WIDE, 'A'], ['A']],
    ['a long baseline counts as none', [LONG, 'A', 'A'], ['A']],
  ] as const)('%s', async (_name, reads, sent) => {
    const side = await exchangeSide('controller');
    for (const value of reads) await side.copy(value);
    expect(side.texts()).toEqual(sent);
  });

  it('the limits: 4096 units and 8192 bytes are shareable, empty text is not', () => {
    expect(isShareableText('a'.repeat(4096))).toBe(true);
    expect(isShareableText('€'.repeat(2730))).toBe(true);
    expect([LONG, WIDE, '', null].some((v) => isShareableText(v))).toBe(false);
  });

  it('text sharing switched off forgets the baseline: switching it on again takes a new one', async () => {
    const side = await exchangeSide('controller');
    await side.copy('A');
    await side.copy('B');
    const inputs = side.runtime.latest!;
    side.runtime.update({ ...inputs, clipboardModes: { text: false, image: true, file: false } });
    await side.copy('C');
    side.runtime.update({ ...inputs, clipboardModes: { text: true, image: true, file: false } });
    await side.copy('D');
    await side.copy('E');
    expect(side.texts()).toEqual(['B', 'E']);
  });
});

describe('the host', () => {
  it('sends nothing before "clipboard_modes", then only the kinds the controller enabled, and stops at once when text goes off', async () => {
    const side = await exchangeSide('host');
    await side.copy('A');
    await side.copy('B');
    expect(side.texts()).toEqual([]);
    side.deliver({ type: 'clipboard_modes', textEnabled: true, image: false, file: false });
    await side.copy('C');
    await side.copy('D');
    expect(side.texts()).toEqual(['D']);

    // A read already running when text goes off is dropped.
    side.clip.hold = true;
    side.clip.text = 'E';
    await vi.advanceTimersByTimeAsync(CLIPBOARD_POLL_MS);
    side.deliver({ type: 'clipboard_modes', textEnabled: false, image: false, file: false });
    side.clip.hold = false;
    for (const done of side.clip.held.splice(0)) done();
    await side.copy('F');
    expect(side.texts()).toEqual(['D']);

    // No image either while the controller has images off.
    side.clip.sequence = 7;
    side.clip.image = { format: 'png', data: 'AAAA', fingerprint: 'fp-local' };
    await vi.advanceTimersByTimeAsync(CLIPBOARD_POLL_MS);
    expect(side.channel.of('clipboard_image')).toEqual([]);
  });

  it('writes a received text through its input queue and does not send it back', async () => {
    const side = await exchangeSide('host');
    side.deliver({ type: 'clipboard_modes', textEnabled: true, image: false, file: false });
    await side.copy('A');
    side.deliver({ type: 'clipboard', text: 'from the controller' });
    await vi.advanceTimersByTimeAsync(0);
    expect(side.shell.callsOf('set_clipboard_text').map((c) => c.args)).toEqual([{ text: 'from the controller' }]);
    await vi.advanceTimersByTimeAsync(CLIPBOARD_POLL_MS * 4);
    expect(side.texts()).toEqual([]);
  });

  it.each([
    ['too long', { text: LONG }],
    ['too wide', { text: WIDE }],
    ['empty', { text: '' }],
    ['not text', { text: 42 }],
  ])('does not write a received text that is %s', async (_name, fields) => {
    const side = await exchangeSide('host');
    side.deliver({ type: 'clipboard_modes', textEnabled: true, image: false, file: false });
    side.deliver({ type: 'clipboard', ...fields });
    await vi.advanceTimersByTimeAsync(0);
    expect(side.shell.callsOf('set_clipboard_text')).toEqual([]);
  });
});

describe('the paste read', () => {
  it('answers the clipboard text even when the poll already sent it', async () => {
    const side = await exchangeSide('controller');
    await side.copy('X');
    await side.copy('A');
    expect(side.texts()).toEqual(['A']);
    await expect(side.exchange.pasteText(side.run())).resolves.toBe('A');
  });

  it('while a poll read runs, waits for it and reads the clipboard again', async () => {
    const side = await exchangeSide('controller');
    await side.copy('X');
    side.clip.hold = true;
    await vi.advanceTimersByTimeAsync(CLIPBOARD_POLL_MS);
    expect(side.clip.held).toHaveLength(1);
    side.clip.text = 'copied just before Ctrl+V';
    const paste = side.exchange.pasteText(side.run());
    side.clip.hold = false;
    side.clip.held.splice(0)[0]!();
    await expect(paste).resolves.toBe('copied just before Ctrl+V');
    // The baseline, the poll's read and the paste's own read.
    expect(side.shell.callsOf('get_clipboard_text')).toHaveLength(3);
    // The poll sends the new text once, and not again after the paste took it.
    await vi.advanceTimersByTimeAsync(CLIPBOARD_POLL_MS * 2);
    expect(side.texts()).toEqual(['copied just before Ctrl+V']);
  });

  it('answers nothing for an invalid text or with text sharing off', async () => {
    const side = await exchangeSide('controller', { text: false });
    side.clip.text = 'A';
    await expect(side.exchange.pasteText(side.run())).resolves.toBeNull();
    const on = await exchangeSide('controller');
    on.clip.text = LONG;
    await expect(on.exchange.pasteText(on.run())).resolves.toBeNull();
  });
});

describe('one text reader for the window', () => {
  it('concurrent reads share one native read; a paste read finding one running reads again after it', async () => {
    let calls = 0;
    const pending: ((v: string | null) => void)[] = [];
    const reader = new ClipboardReader(() => {
      calls += 1;
      return new Promise((resolve) => pending.push(resolve));
    });
    const a = reader.text();
    const b = reader.text();
    const paste = reader.pasteText();
    expect(calls).toBe(1);
    pending.shift()!('first');
    await expect(Promise.all([a, b])).resolves.toEqual(['first', 'first']);
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toBe(2);
    pending.shift()!('second');
    await expect(paste).resolves.toBe('second');
  });
});

describe('images', () => {
  it('an image the transport refuses shows the notice for 10 s and is tried again when copied again; an accepted one is not sent again', async () => {
    const side = await exchangeSide('controller');
    side.channel.refuse.add('clipboard_image');
    side.clip.sequence = 5;
    side.clip.image = { format: 'png', data: 'QUJD', fingerprint: 'fp-1', wireFingerprint: 'fp-1w' };
    await vi.advanceTimersByTimeAsync(CLIPBOARD_POLL_MS);
    expect(side.runtime.snapshot().clipboardNotice).toBe(CLIPBOARD_IMAGE_TOO_LARGE);
    expect(side.runtime.snapshot().phase).toBe('authenticated');
    await vi.advanceTimersByTimeAsync(CLIPBOARD_POLL_MS * 4);
    expect(side.channel.of('clipboard_image')).toEqual([]);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(side.runtime.snapshot().clipboardNotice).toBeNull();

    side.channel.refuse.clear();
    side.clip.sequence = 6;
    await vi.advanceTimersByTimeAsync(CLIPBOARD_POLL_MS);
    expect(side.channel.of('clipboard_image')).toEqual([{ type: 'clipboard_image', format: 'png', data: 'QUJD' }]);
    side.clip.sequence = 7;
    await vi.advanceTimersByTimeAsync(CLIPBOARD_POLL_MS * 4);
    expect(side.channel.of('clipboard_image')).toHaveLength(1);
    expect(side.stops).toEqual([]);
  });

  it('a received image is written once and not sent back; an invalid one is not written', async () => {
    const side = await exchangeSide('controller');
    side.deliver({ type: 'clipboard_image', format: 'png', data: 'QUJD' });
    side.deliver({ type: 'clipboard_image', format: 'gif', data: 'QUJD' });
    side.deliver({ type: 'clipboard_image', format: 'png', data: 'not base64!' });
    await vi.advanceTimersByTimeAsync(0);
    expect(side.clip.written).toEqual([{ format: 'png', data: 'QUJD' }]);
    // The clipboard now holds what was written, under a new sequence.
    side.clip.image = { format: 'png', data: 'QUJD', fingerprint: 'fp-QUJD' };
    await vi.advanceTimersByTimeAsync(CLIPBOARD_POLL_MS * 4);
    expect(side.channel.of('clipboard_image')).toEqual([]);
  });

  it('reads no image while the native sequence is 0', async () => {
    const side = await exchangeSide('controller');
    side.clip.image = { format: 'png', data: 'QUJD', fingerprint: 'fp-1' };
    await vi.advanceTimersByTimeAsync(CLIPBOARD_POLL_MS * 4);
    expect(side.shell.callsOf('get_clipboard_image')).toEqual([]);
  });
});
