// The clipboard shared in a session, one exchange state per run of the session runtime.
//
// Every 250 ms the local clipboard is looked at: a text or image that changed since the
// last one sent or received goes to the peer. The first text read after the poll became
// active only sets the baseline, so what was in the clipboard before sharing began
// stays here. A received text or image is written into the local clipboard and
// remembered, so the next poll does not send it back. On the host nothing is shared
// before the controller announced its modes, and then only the kinds it enabled.
//
// Text goes through the channel's end-to-end clipboard where the channel has one
// (online), else through `get_clipboard_text` / `set_clipboard_text`; images always
// through the native commands, whose fingerprints suppress the echo of an image this
// side wrote or sent.
import type { SessionChannel } from '../online/relay';
import type { SessionPayload } from '../session/sessionMessages';
import type { CleanupStep, RunContext, SessionTool } from '../session/sessionRuntime';
import { ClipboardReader, mainClipboardReader } from './clipboardReader';
import { shell } from '../../lib/shell';

export const CLIPBOARD_POLL_MS = 250;
export const MAX_CLIPBOARD_TEXT_UNITS = 4096;
export const MAX_CLIPBOARD_TEXT_BYTES = 8192;
export const MAX_CLIPBOARD_IMAGE_CHARS = 1_600_000;
/** How long the notice of an image that could not be sent stays up. */
export const CLIPBOARD_NOTICE_MS = 10_000;
export const CLIPBOARD_IMAGE_TOO_LARGE = 'identity.clipboardImageTooLarge';

/** The catalog key of a status's clipboard notice; anything else shows nothing. */
export function clipboardNoticeKey(value: unknown): string | null {
  return value === CLIPBOARD_IMAGE_TOO_LARGE ? value : null;
}

const BASE64 = /^[A-Za-z0-9+/]*={0,2}$/;
const utf8 = new TextEncoder();

/** A text worth sending: not empty, at most 4096 UTF-16 units and 8192 bytes of UTF-8. */
export function isShareableText(value: unknown): value is string {
  if (typeof value !== 'string' || value.length === 0 || value.length > MAX_CLIPBOARD_TEXT_UNITS) return false;
  // At most three bytes per unit: only long texts need the count.
  return value.length * 3 <= MAX_CLIPBOARD_TEXT_BYTES || utf8.encode(value).length <= MAX_CLIPBOARD_TEXT_BYTES;
}

function isImagePayload(p: Record<string, unknown>): p is { format: 'png' | 'jpeg'; data: string } {
  return (
    (p.format === 'png' || p.format === 'jpeg') &&
    typeof p.data === 'string' &&
    p.data.length > 0 &&
    p.data.length <= MAX_CLIPBOARD_IMAGE_CHARS &&
    BASE64.test(p.data)
  );
}

interface ClipboardImage {
  format: 'png' | 'jpeg';
  data: string;
  fingerprint: string;
  wireFingerprint?: string;
}

function readImage(value: unknown): ClipboardImage | null {
  if (typeof value !== 'object' || value === null) return null;
  const v = value as Record<string, unknown>;
  const { fingerprint, wireFingerprint } = v;
  if (!isImagePayload(v) || typeof fingerprint !== 'string' || fingerprint === '') return null;
  const image: ClipboardImage = { format: v.format, data: v.data, fingerprint };
  if (typeof wireFingerprint === 'string' && wireFingerprint !== '') image.wireFingerprint = wireFingerprint;
  return image;
}

/** The diagnostic code of a failed image read. */
export function clipboardFailureCode(error: unknown): 'clipboard_busy' | 'clipboard_unsupported' | 'clipboard_unavailable' {
  const text = error instanceof Error ? error.message : typeof error === 'string' ? error : '';
  if (text === 'file_clipboard_busy') return 'clipboard_busy';
  if (text === 'file_selection_unsupported') return 'clipboard_unsupported';
  return 'clipboard_unavailable';
}

interface ExchangeState {
  lastText: string | null;
  baseline: boolean;
  imageSequence: number;
  fingerprints: string[];
  textBusy: boolean;
  imageBusy: boolean;
  paused: boolean;
  timer: unknown;
  notice: string | null;
  noticeTimer: unknown;
}

export interface ClipboardTimers {
  setInterval(run: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface ClipboardExchangeOptions {
  /** The shared reader of `get_clipboard_text`; window main's by default. */
  reader?: ClipboardReader;
  timers?: ClipboardTimers;
  /** The session's diagnostics collector, when one runs. */
  diagnostics?: (run: RunContext) => { record(stage: 'clipboard', details: { code: string }): unknown } | null;
}

const pageTimers: ClipboardTimers = {
  setInterval: (run, ms) => globalThis.setInterval(run, ms),
  clearInterval: (h) => globalThis.clearInterval(h as ReturnType<typeof setInterval>),
  setTimeout: (run, ms) => globalThis.setTimeout(run, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
};

type TextClipboard = NonNullable<SessionChannel['textClipboard']>;

export class ClipboardExchange implements SessionTool {
  readonly types = ['clipboard', 'clipboard_image'] as const;
  private readonly states = new WeakMap<RunContext, ExchangeState>();
  private readonly timers: ClipboardTimers;
  private readonly reader: () => ClipboardReader;

  constructor(private readonly options: ClipboardExchangeOptions = {}) {
    this.timers = options.timers ?? pageTimers;
    const given = options.reader;
    this.reader = given ? () => given : () => mainClipboardReader((command) => shell().invoke(command));
  }

  private state(run: RunContext): ExchangeState {
    let s = this.states.get(run);
    if (!s) {
      s = { lastText: null, baseline: false, imageSequence: 0, fingerprints: [], textBusy: false, imageBusy: false, paused: false, timer: null, notice: null, noticeTimer: null };
      this.states.set(run, s);
    }
    return s;
  }

  // ---------------------------------------------------------------------------------
  // Hooks of the runtime

  async start(run: RunContext): Promise<void> {
    const s = this.state(run);
    try {
      const sequence = await run.invoke('get_clipboard_sequence');
      if (s.imageSequence === 0 && Number.isSafeInteger(sequence)) s.imageSequence = sequence as number;
    } catch {
      // Unknown: 0.
    }
    if (!run.running()) return;
    s.timer ??= this.timers.setInterval(() => this.poll(run), CLIPBOARD_POLL_MS);
  }

  cleanup(run: RunContext, step: CleanupStep): void {
    if (step !== 'timers') return;
    const s = this.states.get(run);
    if (!s) return;
    if (s.timer !== null) this.timers.clearInterval(s.timer);
    if (s.noticeTimer !== null) this.timers.clearTimeout(s.noticeTimer);
    s.timer = null;
    s.noticeTimer = null;
  }

  snapshot(run?: RunContext): Record<string, unknown> {
    const s = run ? this.states.get(run) : undefined;
    return { clipboardNotice: s?.notice ?? null };
  }

  message(run: RunContext, payload: SessionPayload): void {
    if (payload.type === 'clipboard') this.receiveText(run, payload);
    else if (payload.type === 'clipboard_image') void this.receiveImage(run, payload);
    // "clipboard_modes": the runtime keeps the peer modes; the next poll reads them.
  }

  // ---------------------------------------------------------------------------------
  // File transfer interplay

  /** Paused while a received file is verified. */
  setPaused(run: RunContext, paused: boolean): void {
    this.state(run).paused = paused;
  }

  /** A saved file changed the clipboard: that change is not sent. */
  fileSaved(run: RunContext, clipboardSequence: unknown): void {
    if (Number.isSafeInteger(clipboardSequence) && (clipboardSequence as number) > 0) this.state(run).imageSequence = clipboardSequence as number;
  }

  // ---------------------------------------------------------------------------------
  // The poll

  private textChannel(run: RunContext): TextClipboard | null {
    return run.channel()?.textClipboard ?? null;
  }

  private readText(run: RunContext, paste: boolean): Promise<string | null> {
    const e2e = this.textChannel(run);
    if (e2e) return e2e.read();
    const reader = this.reader();
    return paste ? reader.pasteText() : reader.text();
  }

  private writeText(run: RunContext, text: string): Promise<unknown> {
    const e2e = this.textChannel(run);
    return e2e ? e2e.write(text) : run.invoke('set_clipboard_text', { text });
  }

  private textShared(run: RunContext): boolean {
    return run.flags().text && (run.role === 'controller' || run.peerModes().text);
  }

  private imageShared(run: RunContext): boolean {
    return run.flags().image && (run.role === 'controller' || run.peerModes().image);
  }

  /** One look at the clipboard (every 250 ms). */
  poll(run: RunContext): void {
    const s = this.state(run);
    const flags = run.flags();
    if (!run.running() || !run.authenticated() || s.paused || !(flags.text || flags.image) || !run.live()) {
      s.lastText = null;
      s.baseline = false;
      return;
    }
    if (flags.image && !s.imageBusy) void this.pollImage(run, s);
    if (!this.textShared(run)) {
      s.lastText = null;
      s.baseline = false;
    } else if (!s.textBusy) void this.pollText(run, s);
  }

  private async pollText(run: RunContext, s: ExchangeState): Promise<void> {
    s.textBusy = true;
    const channel = run.channel();
    const generation = run.inputGeneration();
    try {
      const value = await this.readText(run, false);
      if (!run.live(channel) || !run.authenticated() || run.inputGeneration() !== generation || !this.textShared(run)) return;
      const valid = isShareableText(value);
      if (!s.baseline) {
        s.baseline = true;
        s.lastText = valid ? value : null;
        return;
      }
      if (!valid) {
        s.lastText = null;
        return;
      }
      if (value === s.lastText) return;
      s.lastText = value;
      run.send('clipboard', { text: value });
    } catch {
      // A read failure is retried by the next poll.
    } finally {
      s.textBusy = false;
    }
  }

  private async pollImage(run: RunContext, s: ExchangeState): Promise<void> {
    s.imageBusy = true;
    const channel = run.channel();
    const fileGeneration = run.fileGeneration();
    const current = () => run.live(channel) && run.authenticated() && run.fileGeneration() === fileGeneration;
    try {
      const sequence = await run.invoke('get_clipboard_sequence');
      if (!current() || !Number.isSafeInteger(sequence) || sequence === 0 || sequence === s.imageSequence) return;
      if (!this.imageShared(run)) return;
      const image = readImage(await run.invoke('get_clipboard_image'));
      if (!current() || !image || !this.imageShared(run)) return;
      // The clipboard changed during the read: the next poll reads it again.
      if ((await run.invoke('get_clipboard_sequence')) !== sequence || !current()) return;
      s.imageSequence = sequence as number;
      if (s.fingerprints.includes(image.fingerprint)) return;
      if (run.send('clipboard_image', { format: image.format, data: image.data })) {
        s.fingerprints = image.wireFingerprint ? [image.fingerprint, image.wireFingerprint] : [image.fingerprint];
      } else if (run.live(channel)) {
        // The channel is up but would not carry it (too large for its lane): the image
        // counts as not sent, so copying it again tries again.
        this.notify(run, s, CLIPBOARD_IMAGE_TOO_LARGE);
      }
    } catch (error) {
      try {
        this.options.diagnostics?.(run)?.record('clipboard', { code: clipboardFailureCode(error) });
      } catch {
        // Diagnostics never stop the exchange.
      }
    } finally {
      s.imageBusy = false;
    }
  }

  private notify(run: RunContext, s: ExchangeState, notice: string): void {
    if (s.noticeTimer !== null) this.timers.clearTimeout(s.noticeTimer);
    s.notice = notice;
    s.noticeTimer = this.timers.setTimeout(() => {
      s.noticeTimer = null;
      s.notice = null;
      run.changed();
    }, CLIPBOARD_NOTICE_MS);
    run.changed();
  }

  // ---------------------------------------------------------------------------------
  // Received values

  private receiveText(run: RunContext, payload: SessionPayload): void {
    const text = payload.text;
    if (!run.flags().text || !isShareableText(text)) return;
    const s = this.state(run);
    s.lastText = text;
    const channel = run.channel();
    const queue = run.hostQueue;
    if (run.role === 'host' && queue) {
      queue.clipboard(async () => {
        if (!run.live(channel)) return;
        await this.writeText(run, text).catch(() => undefined);
      });
      return;
    }
    void this.writeText(run, text).catch(() => undefined);
  }

  private async receiveImage(run: RunContext, payload: SessionPayload): Promise<void> {
    if (!run.flags().image || !isImagePayload(payload)) return;
    const s = this.state(run);
    try {
      const fingerprint = await run.invoke('set_clipboard_image', { format: payload.format, data: payload.data });
      if (typeof fingerprint === 'string' && fingerprint !== '') s.fingerprints = [fingerprint];
    } catch {
      return;
    }
    try {
      const sequence = await run.invoke('get_clipboard_sequence');
      if (Number.isSafeInteger(sequence)) s.imageSequence = sequence as number;
    } catch {
      // The sequence stays.
    }
  }

  // ---------------------------------------------------------------------------------
  // The paste push

  /**
   * The controller's clipboard text for a Ctrl+V about to be sent, or null: read now (a
   * read already running is waited for and then a new one made), valid, with the
   * session, channel and input generation unchanged. The caller sends it as
   * "clipboard" {text} just before the key_down; the poll then does not send it again.
   */
  async pasteText(run: RunContext): Promise<string | null> {
    if (run.role !== 'controller' || !run.flags().text || !run.live()) return null;
    const channel = run.channel();
    const generation = run.inputGeneration();
    let value: string | null;
    try {
      value = await this.readText(run, true);
    } catch {
      return null;
    }
    if (!isShareableText(value) || !run.live(channel) || run.inputGeneration() !== generation || !run.flags().text) return null;
    this.state(run).lastText = value;
    return value;
  }
}
