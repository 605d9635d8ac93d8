// One reader of the local clipboard text for window "main". The native side runs one
// clipboard read at a time for the whole process and refuses a second one ("Clipboard
// read already pending"), so every session's callers share the read that runs: a poll
// joins it. A paste must see the clipboard as it is at the key press, so a paste read
// that finds a read running waits for it and then reads once more.
//
// An empty or text-less clipboard answers null: a valid value, not a failure.

export type TextRead = () => Promise<string | null>;

export class ClipboardReader {
  private running: Promise<string | null> | null = null;
  /** The read a paste started after the one it waited for, shared by pastes meanwhile. */
  private fresh: Promise<string | null> | null = null;

  constructor(private readonly read: TextRead) {}

  /** The clipboard text now, sharing a read that runs. */
  text(): Promise<string | null> {
    return this.running ?? this.start();
  }

  /** The clipboard text at this moment: a read that started earlier is waited for, then a new one runs. */
  async pasteText(): Promise<string | null> {
    if (this.fresh) return this.fresh;
    const earlier = this.running;
    if (!earlier) return this.start();
    const next = (async () => {
      await earlier.catch(() => undefined);
      return this.running ?? this.start();
    })();
    this.fresh = next;
    try {
      return await next;
    } finally {
      if (this.fresh === next) this.fresh = null;
    }
  }

  private start(): Promise<string | null> {
    const read = (async () => {
      const value = await this.read();
      return typeof value === 'string' ? value : null;
    })();
    this.running = read;
    const done = () => {
      if (this.running === read) this.running = null;
    };
    read.then(done, done);
    return read;
  }
}

let mainReader: ClipboardReader | null = null;

/** The reader of window "main" over `get_clipboard_text`; made on first use. */
export function mainClipboardReader(invoke: (command: string) => Promise<unknown>): ClipboardReader {
  mainReader ??= new ClipboardReader(async () => {
    const value = await invoke('get_clipboard_text');
    if (value !== null && typeof value !== 'string') throw new Error('clipboard_unavailable');
    return value;
  });
  return mainReader;
}
