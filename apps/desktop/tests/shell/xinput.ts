// Real keyboard input for the shell tests, through XTEST (xdotool): a window is found by
// its WM_WINDOW_ROLE, which the shell sets to the window's label (the witness X client's
// is "witness"), never by its title, which follows the page's language. The scan reads
// the window manager's client list and the root's own children (an override-redirect
// window, such as the witness's, is in no client list).
import { run } from './instance';

function ids(text: string): string[] {
  return [...text.matchAll(/0x[0-9a-fA-F]+/g)].map((m) => m[0]);
}

/** The X id ("0x...") of the window whose WM_WINDOW_ROLE is `role` on `display`, or null. */
export async function windowByRole(display: string, role: string): Promise<string | null> {
  const env = { ...process.env, DISPLAY: display };
  const clients = await run('xprop', ['-root', '-notype', '_NET_CLIENT_LIST'], env).catch(() => '');
  const tree = await run('xwininfo', ['-root', '-children'], env);
  // xwininfo names the root first: its own id is not a candidate.
  const root = ids(tree.split('\n').find((l) => l.includes('Root window id')) ?? '')[0];
  const candidates = [...new Set([...ids(clients.split(':').slice(1).join(':')), ...ids(tree)])].filter((id) => id !== root);
  const roles = await Promise.all(
    candidates.map((id) => run('xprop', ['-id', id, '-notype', 'WM_WINDOW_ROLE'], env).catch(() => '')),
  );
  const wanted = `WM_WINDOW_ROLE = ${JSON.stringify(role)}`;
  const at = roles.findIndex((line) => line.trim() === wanted);
  return at < 0 ? null : candidates[at]!;
}

/**
 * Waits until a window with this role exists and is viewable (a GTK window has no X
 * window before it is first shown); answers its id.
 */
export async function viewableByRole(display: string, role: string, timeoutMs = 15000): Promise<string> {
  const env = { ...process.env, DISPLAY: display };
  const end = Date.now() + timeoutMs;
  for (let wait = 20; ; wait = Math.min(wait * 2, 250)) {
    const id = await windowByRole(display, role);
    if (id && /Map State: IsViewable/.test(await run('xwininfo', ['-id', id], env).catch(() => ''))) return id;
    if (Date.now() > end) throw new Error(`no viewable window with the role "${role}" on ${display}`);
    await new Promise((r) => setTimeout(r, wait));
  }
}

export class XInput {
  constructor(readonly display: string) {}

  private xdotool(args: string[]): Promise<string> {
    return run('xdotool', args, { ...process.env, DISPLAY: this.display });
  }

  /** Gives the window with this role the input focus and waits until it has it. */
  async focus(role: string): Promise<string> {
    const id = await windowByRole(this.display, role);
    if (!id) throw new Error(`no window with the role "${role}" on ${this.display}`);
    await this.xdotool(['windowfocus', '--sync', id]);
    return id;
  }

  /**
   * Waits until the window with this role holds the X input focus (given by the window
   * manager or the application, not by this helper); answers its id.
   */
  async focusedOn(role: string, timeoutMs = 15000): Promise<string> {
    const end = Date.now() + timeoutMs;
    for (let wait = 20; ; wait = Math.min(wait * 2, 250)) {
      const id = await windowByRole(this.display, role);
      const focused = await this.xdotool(['getwindowfocus']).catch(() => '');
      if (id && focused.trim() !== '' && Number(focused.trim()) === Number(id)) return id;
      if (Date.now() > end) throw new Error(`the window with the role "${role}" on ${this.display} never took the input focus`);
      await new Promise((r) => setTimeout(r, wait));
    }
  }

  /** Presses and releases keys by keysym name ("a", "Return", "ctrl+v"). */
  async key(...keys: string[]): Promise<void> {
    await this.xdotool(['key', '--clearmodifiers', ...keys]);
  }

  /** Types text as key strokes. */
  async type(text: string): Promise<void> {
    await this.xdotool(['type', '--clearmodifiers', '--', text]);
  }
}
