// The viewer in the real WebKitGTK shell: window "main" of velto_pages stands in for
// the session's owner on the viewer's broadcast channel and creates window
// "remote-<id>"; xdotool moves the X pointer over the picture, clicks and types into
// it, and "main" records the input the viewer sends (points normalised over the
// picture, keys as pressed) and the native keyboard route's refusal.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { makeFrame, standIn, type Heard } from '../support/viewerStandIn';
import { launch, run, type Instance } from './instance';
import { viewableByRole, XInput } from './xinput';

const inTestEnv = process.env.VELTO_TEST_NET === '1' && !!process.env.DISPLAY;

const SESSION = '3e9b7c12-5d4a-4f6e-8a21-7c0d9e8f6b54';
const LABEL = `remote-${SESSION}`;

const STATUS = {
  type: 'status',
  session: { id: SESSION, state: 'active', mode: 'quick', hostDevice: { name: 'Studio PC' } },
  inputAllowed: true,
  transportReconnecting: false,
  hostLockRemaining: null,
  inputRecoveryState: 'idle',
  captureUnavailable: false,
  audioEnabled: false,
  monitors: { monitors: [], displayId: null, streamGeneration: null, switching: false, error: null },
  locale: 'en-US',
};

describe.skipIf(!inTestEnv)('the viewer window under xdotool (scripts/test-env --with=net,display,bus)', () => {
  let app: Instance;
  let windowId = '';

  const heard = async (): Promise<Heard[]> => {
    await app.driver.windowByLabel('main');
    return app.driver.inPage<Heard[]>('return window.heard;');
  };
  const until = async (test: (messages: Heard[]) => boolean, what: string): Promise<Heard[]> => {
    const end = Date.now() + 20000;
    for (;;) {
      const messages = await heard();
      if (test(messages)) return messages;
      if (Date.now() > end) {
        const seen = messages.map((x) => (x.type === 'input' ? `input:${JSON.stringify(x.event)}` : `${x.type}${x.stage ? `:${x.stage}:${x.code ?? ''}:${x.eventKind ?? ''}` : ''}`));
        throw new Error(`main never heard ${what}; it heard ${[...new Set(seen)].join(', ')}`);
      }
      await new Promise((r) => setTimeout(r, 50));
    }
  };

  beforeAll(async () => {
    // An X server of its own: no other file's windows or held keys can take what is typed here.
    app = await launch({ display: 'own' });
    await app.driver.newSession();
    await app.driver.windowByLabel('main');
    await app.driver.navigate('velto://localhost/lab.html');
    expect(await app.driver.until<boolean>('window.lab && window.lab.ready')).toBe(true);
    await app.driver.inPage(
      `(${standIn.toString()})(arguments[0]);
       window.reply = arguments[1];
       await window.__VELTO__.window.create({ label: arguments[2], url: '/?remote=' + arguments[0], width: 1280, height: 800, visible: true });`,
      [SESSION, STATUS, LABEL],
    );
    await until((m) => m.some((x) => x.type === 'ready'), '"ready"');
    await app.driver.inPage(`window.post(await (${makeFrame.toString()})({ sequence: 1 }));`);
    await until((m) => m.some((x) => x.type === 'frame_ack' && x.decoded === true), 'the frame acknowledged');
    windowId = await viewableByRole(app.display, LABEL);
  });
  afterAll(async () => {
    await app?.stop();
  });

  it('moves, clicks and keys typed into the viewer reach "main" as input, and the keyboard route is refused', async () => {
    const driver = app.driver;
    await driver.windowByLabel(LABEL);
    // The picture's place in the window, in X pixels.
    const box = await driver.inPage<{ left: number; top: number; width: number; height: number; ratio: number }>(
      `const r = document.querySelector('canvas').getBoundingClientRect();
       return { left: r.left, top: r.top, width: r.width, height: r.height, ratio: window.devicePixelRatio };`,
    );
    expect(box.width).toBeGreaterThan(100);
    const input = new XInput(app.display);
    await input.focus(LABEL);
    const at = (x: number, y: number) => [Math.round((box.left + x * box.width) * box.ratio), Math.round((box.top + y * box.height) * box.ratio)];
    const env = { ...process.env, DISPLAY: app.display };
    // Without a window manager nothing raises a window that gets the focus.
    await run('xdotool', ['windowraise', windowId], env);
    const [x1, y1] = at(0.25, 0.5);
    await run('xdotool', ['mousemove', '--window', windowId, String(x1), String(y1)], env);
    // XTEST, as a user's click: a click sent to a window is an event GTK ignores.
    await run('xdotool', ['click', '1'], env);
    await input.key('Left');
    await input.type('Hi');
    // Ctrl held while c is pressed and released, as a user types it.
    await run('xdotool', ['keydown', 'Control_L'], env);
    await run('xdotool', ['key', 'c'], env);
    await run('xdotool', ['keyup', 'Control_L'], env);

    const messages = await until(
      (m) => m.filter((x) => x.type === 'input' && (x.event as { type: string }).type === 'key_up').length >= 4,
      'the typed keys',
    );
    const events = messages.filter((x) => x.type === 'input').map((x) => x.event as Record<string, unknown>);
    const down = events.findIndex((e) => e.type === 'mouse_button_down');
    expect(events[down]).toEqual({ type: 'mouse_button_down', button: 'left' });
    const move = events[down - 1] as { type: string; x: number; y: number };
    expect(move.type).toBe('mouse_move');
    expect(move.x).toBeCloseTo(0.25, 1);
    expect(move.y).toBeCloseTo(0.5, 1);
    expect(events.filter((e) => e.type === 'mouse_button_up')).toEqual([{ type: 'mouse_button_up', button: 'left' }]);
    const keys = events
      .filter((e) => e.type === 'key_down' || e.type === 'key_up' || e.type === 'text_input')
      .map((e) => (e.type === 'text_input' ? `text:${e.text}` : `${e.type}:${e.key_code}`));
    expect(keys).toEqual(['key_down:37', 'key_up:37', 'key_down:16', 'key_up:16', 'text:H', 'key_down:16', 'key_up:16', 'text:i', 'key_down:17', 'key_down:67', 'key_up:67', 'key_up:17']);
    expect(messages.find((x) => x.type === 'keyboard_diagnostic' && x.stage === 'error')).toMatchObject({ code: 'input_injection_failed' });

    await driver.windowByLabel(LABEL);
    await driver.shot('viewer');
  });
});
