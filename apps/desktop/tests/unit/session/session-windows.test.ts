// Session windows: titles, the common factory, readiness in either order, failure
// reports, and the bar drag.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { FakeShell } from '../../../src/lib/fakeShell';
import {
  createSessionWindow,
  reportSessionWindowFailure,
  SESSION_WINDOW_BROWSER_ARGS,
  SessionWindowReadiness,
  sessionWindowDiagnostic,
  sessionWindowTitle,
  WindowDrag,
} from '../../../src/v2/session/sessionWindows';

afterEach(() => vi.restoreAllMocks());

describe('sessionWindowTitle', () => {
  const long = 'x'.repeat(81);
  it.each([
    ['plain name', 'Desk', 'Desk · Remote screen · Velto'],
    ['right-to-left override and isolates removed', '\u202eevil\u202c\u2066name\u2069', 'evilname · Remote screen · Velto'],
    ['C0, DEL and C1 controls removed', 'a\u0000b\u001fc\u007fd\u0085e\u009f', 'abcde · Remote screen · Velto'],
    ['81 characters cut to 80', long, `${'x'.repeat(80)} · Remote screen · Velto`],
    ['blank name leaves it out', '  \u202e  ', 'Remote screen · Velto'],
    ['missing name', null, 'Remote screen · Velto'],
    ['trimmed', '  Desk  ', 'Desk · Remote screen · Velto'],
  ])('%s', (_case, peer, title) => {
    expect(sessionWindowTitle(peer, 'Remote screen')).toBe(title);
  });

  it('leaves out an empty purpose and uses a given brand', () => {
    expect(sessionWindowTitle('Desk', '', 'Brand')).toBe('Desk · Brand');
    expect(sessionWindowTitle('', '', '')).toBe('');
  });

  it('never splits a surrogate pair at the cut', () => {
    const title = sessionWindowTitle('a'.repeat(79) + '😀😀', 'p', 'b');
    expect(title).toBe('a'.repeat(79) + '😀 · p · b');
  });
});

describe('createSessionWindow', () => {
  it('adds the title, drops off and the browser arguments to the given options', async () => {
    const shell = new FakeShell();
    await createSessionWindow('transfer-1', '/?transfer=1', { width: 580, visible: false }, shell);
    await createSessionWindow('remote-1', '/?remote=1', { title: 'Desk · Velto' }, shell);
    expect(shell.windows.get('transfer-1')!.options).toEqual({
      width: 580,
      visible: false,
      title: 'Velto',
      dragDropEnabled: false,
      additionalBrowserArgs: SESSION_WINDOW_BROWSER_ARGS,
    });
    expect(shell.windows.get('remote-1')!.options.title).toBe('Desk · Velto');
    expect(SESSION_WINDOW_BROWSER_ARGS).toBe(
      '--disable-background-timer-throttling --disable-renderer-backgrounding --disable-backgrounding-occluded-windows',
    );
  });
});

describe('SessionWindowReadiness', () => {
  type Step = 'created' | 'ready' | 'fail' | 'dispose';
  it.each<[string, Step[], string]>([
    ['created then ready', ['created', 'ready'], 'ready'],
    ['ready before created', ['ready', 'created'], 'ready'],
    ['created alone', ['created'], 'created'],
    ['ready alone stays pending', ['ready'], 'pending'],
    ['fails while pending (stage create)', ['fail'], 'failed'],
    ['fails once created (stage ready)', ['created', 'fail'], 'failed'],
    ['a page ready before a failure does not count', ['ready', 'fail', 'created'], 'failed'],
    ['a late created after a failure does nothing', ['fail', 'created', 'ready'], 'failed'],
    ['a failure never undoes ready', ['created', 'ready', 'fail'], 'ready'],
    ['dispose freezes it', ['created', 'dispose', 'ready'], 'created'],
    ['a failure after dispose does nothing', ['dispose', 'fail'], 'pending'],
  ])('%s', (_case, steps, phase) => {
    const r = new SessionWindowReadiness();
    for (const step of steps) r[step]();
    expect(r.phase).toBe(phase);
  });

  it('says which step made the window ready', () => {
    const r = new SessionWindowReadiness();
    expect([r.ready(), r.created(), r.ready(), r.created()]).toEqual([false, true, false, false]);
  });
});

describe('session window failures', () => {
  it.each<[string, unknown, string | undefined]>([
    ['upper-case HRESULT', '0x8007000E', '0x8007000E'],
    ['lower-case HRESULT is upper-cased', '0x80070005', '0x80070005'],
    ['lower-case digits', '0xdeadbeef', '0xDEADBEEF'],
    ['from an error object code', { code: '0xc0000005' }, '0xC0000005'],
    ['from an Error message', new Error('0xFFFFFFFF'), '0xFFFFFFFF'],
    ['first digit below 8 is no failure code', '0x7fffffff', undefined],
    ['seven digits', '0x8000000', undefined],
    ['nine digits', '0x800000000', undefined],
    ['text around it', 'failed: 0x80004005', undefined],
    ['a path is never kept', '/home/user/secret', undefined],
    ['nothing', undefined, undefined],
  ])('%s', (_case, error, hresult) => {
    const d = sessionWindowDiagnostic('remote', 'create', error);
    expect(d).toEqual(hresult === undefined ? { kind: 'remote', stage: 'create' } : { kind: 'remote', stage: 'create', hresult });
  });

  it('writes the warning and answers the diagnostic without the raw error', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const d = reportSessionWindowFailure('transfer', 'listener', new Error('listener gone at /tmp/x'));
    expect(d).toEqual({ kind: 'transfer', stage: 'listener' });
    expect(warn).toHaveBeenCalledWith('Velto session window failure', { kind: 'transfer', stage: 'listener' });
  });
});

describe('WindowDrag', () => {
  function setup() {
    const shell = new FakeShell('indicator-shared');
    shell.scale = 2;
    const w = shell.windows.get('indicator-shared')!;
    w.geometry.x = 200;
    w.geometry.y = 100;
    const frames: (() => void)[] = [];
    const drag = new WindowDrag({
      window: () => shell.window('indicator-shared'),
      devicePixelRatio: () => 2,
      requestFrame: (run) => frames.push(run),
    });
    return { shell, w, frames, drag };
  }
  const flush = () => new Promise((r) => setTimeout(r, 0));

  it('hands a primary mouse press to the window manager and ignores other buttons', async () => {
    const { shell, w, drag } = setup();
    shell.pressPrimary('indicator-shared');
    drag.down({ pointerId: 1, pointerType: 'mouse', button: 2, screenX: 0, screenY: 0 }, () => undefined);
    drag.down({ pointerId: 1, pointerType: 'mouse', button: 0, screenX: 0, screenY: 0 }, () => undefined);
    await flush();
    expect(w.ops).toEqual(['start_dragging']);
  });

  it('moves by the touch offset times the pixel ratio, one change at a time, the newest offset winning', async () => {
    const { w, frames, drag } = setup();
    const capture = vi.fn();
    drag.down({ pointerId: 7, pointerType: 'touch', button: 0, screenX: 10, screenY: 10 }, capture);
    expect(capture).toHaveBeenCalled();
    await flush();
    drag.move({ pointerId: 7, screenX: 15, screenY: 12 });
    drag.move({ pointerId: 7, screenX: 20, screenY: 30 });
    drag.move({ pointerId: 8, screenX: 900, screenY: 900 });
    expect(frames).toHaveLength(1);
    frames.shift()!();
    await flush();
    // origin 200,100 physical + (10, 20) × 2 → 220, 140 physical → 110, 70 logical
    expect(w.position).toEqual([110, 70]);
    drag.move({ pointerId: 7, screenX: 30, screenY: 30 });
    frames.shift()!();
    await flush();
    expect(w.position).toEqual([120, 70]);
    expect(drag.touchDragging).toBe(true);
    drag.end(7);
    drag.move({ pointerId: 7, screenX: 90, screenY: 90 });
    expect(frames).toHaveLength(0);
    expect(w.ops.filter((o) => o === 'set_position')).toHaveLength(2);
  });

  it('a failed capture starts no drag', () => {
    const { drag } = setup();
    drag.down({ pointerId: 3, pointerType: 'pen', button: 0, screenX: 0, screenY: 0 }, () => {
      throw new Error('no capture');
    });
    expect(drag.touchDragging).toBe(false);
  });
});
