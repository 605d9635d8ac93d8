// The clipboard exchange of one side of a session on the lab page, on real timers: the
// page's own fake clipboard (text, and images under a sequence number the test sets),
// or in the real shell the system clipboard through the native commands; a channel
// whose envelopes leave through `window.clipboardRelay` (which a test joins to the
// other side's page) and arrive through `deliver`; and a card that shows the clipboard
// and the exchange's notice in the page's language.
import { translate, resolveLocale } from '../i18n';
import { shell } from '../lib/shell';
import { HostInputQueue } from '../v2/session/hostInputQueue';
import type { RunContext } from '../v2/session/sessionRuntime';
import { ClipboardExchange } from '../v2/tools/clipboardExchange';
import { ClipboardReader, mainClipboardReader } from '../v2/tools/clipboardReader';

declare global {
  interface Window {
    clipboardRelay?: (envelope: string) => void;
  }
}

interface Side {
  exchange: ClipboardExchange;
  run: RunContext;
  clipboard: { text: string | null; sequence: number; image: { format: 'png'; data: string; fingerprint: string } | null };
  /** Every "clipboard" text this side sent and wrote, in order; when each was sent (wall clock). */
  sent: string[];
  sentAt: number[];
  /** The image formats and sizes this side sent. */
  images: number;
  written: string[];
  /** Text reads of the clipboard so far (one per poll). */
  reads: number;
  /** Message types the channel refuses while staying open. */
  refuse: Set<string>;
  /** The host's peer modes, as the runtime keeps them. */
  peer: { text: boolean; image: boolean; file: boolean };
  render(): void;
}

let side: Side | null = null;
const SESSION_ID = '5e551011-0000-4000-8000-0000000c11b0';

/**
 * Starts this page's side of the exchange: "host" or "controller", with text and image
 * on; `native` reads and writes the system clipboard through the shell's commands.
 */
export async function startClipboard(options: { role: 'host' | 'controller'; native?: boolean }): Promise<void> {
  if (side) throw new Error('a clipboard exchange runs already');
  const locale = resolveLocale(navigator.language);
  const card = document.createElement('section');
  card.setAttribute('aria-label', translate(locale, 'identity.clipboardSync'));
  card.style.cssText = 'font: 15px system-ui, sans-serif; max-width: 520px; margin: 16px; padding: 16px; border: 1px solid #c9d1d9; border-radius: 8px; background: #fff;';
  document.getElementById('lab')?.remove();
  document.body.append(card);
  const channel = { readyState: 1, bufferedAmount: 0 };
  let sequence = 0;
  const s: Side = {
    exchange: null as unknown as ClipboardExchange,
    run: null as unknown as RunContext,
    clipboard: { text: null, sequence: 0, image: null },
    sent: [],
    sentAt: [],
    images: 0,
    written: [],
    reads: 0,
    refuse: new Set(),
    peer: { text: false, image: false, file: false },
    render: () => undefined,
  };
  const fake = async (command: string, args?: Record<string, unknown>): Promise<unknown> => {
    switch (command) {
      case 'get_clipboard_text':
        s.reads += 1;
        return s.clipboard.text;
      case 'set_clipboard_text':
        s.clipboard.text = String(args?.text);
        s.written.push(s.clipboard.text);
        s.render();
        return null;
      case 'get_clipboard_sequence':
        return s.clipboard.sequence;
      case 'get_clipboard_image':
        return s.clipboard.image;
      case 'set_clipboard_image':
        s.clipboard.sequence += 1;
        return `written-${s.clipboard.sequence}`;
      default:
        throw new Error('unknown_command');
    }
  };
  const invoke = options.native
    ? async (command: string, args?: Record<string, unknown>): Promise<unknown> => {
        if (command === 'get_clipboard_text') s.reads += 1;
        const answer = await shell().invoke(command, args);
        if (command === 'set_clipboard_text') {
          s.written.push(String(args?.text));
          s.clipboard.text = String(args?.text);
          s.render();
        }
        return answer;
      }
    : fake;
  const run = {
    sessionId: SESSION_ID,
    role: options.role,
    online: false,
    running: () => side === s,
    live: (c?: unknown) => side === s && (c ?? channel) === channel && channel.readyState === 1,
    channel: () => channel,
    authenticated: () => true,
    send: (type: string, fields: Record<string, unknown> = {}) => {
      if (s.refuse.has(type)) return false;
      if (type === 'clipboard') {
        s.sent.push(String(fields.text));
        s.sentAt.push(Date.now());
      }
      if (type === 'clipboard_image') s.images += 1;
      window.clipboardRelay?.(JSON.stringify({ type: 'data', sessionId: SESSION_ID, sequence: ++sequence, payload: { ...fields, type } }));
      return true;
    },
    flags: () => ({ text: true, image: true, file: false }),
    peerModes: () => ({ ...s.peer }),
    invoke,
    changed: () => s.render(),
    inputGeneration: () => 0,
    fileGeneration: () => 0,
    hostQueue: options.role === 'host' ? new HostInputQueue({ recover: () => undefined, report: () => undefined, now: () => performance.now() }) : null,
  } as unknown as RunContext;
  s.run = run;
  const reader = options.native
    ? mainClipboardReader(async (command) => {
        // The window's one reader outlives a side: it counts for the side running now.
        if (side) side.reads += 1;
        const value = await shell().invoke(command);
        // The card shows what the system clipboard held at the last look.
        const now = side;
        if (now && typeof (value ?? '') === 'string' && now.clipboard.text !== value) {
          now.clipboard.text = (value as string | null) ?? null;
          now.render();
        }
        return value;
      })
    : new ClipboardReader(async () => (await invoke('get_clipboard_text')) as string | null);
  s.exchange = new ClipboardExchange({ reader });
  s.render = () => {
    const notice = s.exchange.snapshot(run).clipboardNotice;
    const title = document.createElement('h2');
    title.textContent = translate(locale, 'identity.clipboardSync');
    title.style.margin = '0 0 8px';
    const label = document.createElement('div');
    label.textContent = translate(locale, 'identity.clipboardText');
    label.style.cssText = 'color: #57606a; font-size: 13px;';
    const value = document.createElement('pre');
    value.setAttribute('aria-label', 'clipboard text');
    value.textContent = s.clipboard.text ?? '';
    value.style.cssText = 'margin: 4px 0 12px; padding: 8px; background: #f6f8fa; border-radius: 4px; white-space: pre-wrap;';
    const parts: HTMLElement[] = [title, label, value];
    if (typeof notice === 'string') {
      const alert = document.createElement('p');
      alert.setAttribute('role', 'alert');
      alert.textContent = translate(locale, notice);
      alert.style.cssText = 'margin: 0; padding: 8px 12px; border-radius: 4px; background: #fff8c5; border: 1px solid #d4a72c;';
      parts.push(alert);
    }
    card.replaceChildren(...parts);
  };
  side = s;
  s.render();
  if (options.role === 'controller') run.send('clipboard_modes', { textEnabled: true, image: true, file: false });
  await s.exchange.start(run);
}

/** An envelope text from the other side. */
export function deliver(envelope: string): void {
  const s = side;
  if (!s) return;
  const { payload } = JSON.parse(envelope) as { payload: Record<string, unknown> & { type: string } };
  if (payload.type === 'clipboard_modes') {
    s.peer = { text: payload.textEnabled === true, image: payload.image === true, file: payload.file === true };
    return;
  }
  s.exchange.message(s.run, payload);
}

/** The user copies a text on this side. */
export function copy(text: string): void {
  if (!side) return;
  side.clipboard.text = text;
  side.render();
}

/** The user copies an image on this side (the native sequence moves on). */
export function copyImage(data: string, fingerprint: string): void {
  if (!side) return;
  side.clipboard.sequence += 1;
  side.clipboard.image = { format: 'png', data, fingerprint };
}

/** The channel refuses (or accepts again) one message type. */
export function refuse(type: string, refused: boolean): void {
  if (!side) return;
  if (refused) side.refuse.add(type);
  else side.refuse.delete(type);
}

export function state(): { text: string | null; sent: string[]; sentAt: number[]; images: number; written: string[]; reads: number; notice: unknown } {
  const s = side;
  if (!s) return { text: null, sent: [], sentAt: [], images: 0, written: [], reads: 0, notice: null };
  return {
    text: s.clipboard.text,
    sent: [...s.sent],
    sentAt: [...s.sentAt],
    images: s.images,
    written: [...s.written],
    reads: s.reads,
    notice: s.exchange.snapshot(s.run).clipboardNotice,
  };
}

/** Ends this page's side (its poll stops). */
export function stopClipboard(): void {
  const s = side;
  if (!s) return;
  side = null;
  s.exchange.cleanup(s.run, 'timers');
}
