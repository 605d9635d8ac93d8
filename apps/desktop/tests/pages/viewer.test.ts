// The viewer window in Chromium: a page at "/?remote=<id>" as window "remote-<id>",
// and a stand-in for window "main" in the same browser context that speaks to it on
// the session's broadcast channel. Mouse, wheel, touch and keys are real input through
// the DevTools protocol; what the viewer sends back is recorded in the stand-in.
import { randomUUID } from 'node:crypto';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { BrowserContext, CDPSession, Page } from 'playwright-core';
import { makeFrame, standIn, type Heard, type StandIn } from '../support/viewerStandIn';
import { launch, PageServer, shot, type Browser } from './harness';


const SESSION_ID = randomUUID();
const LABEL = `remote-${SESSION_ID}`;

function status(fields: Record<string, unknown> = {}) {
  return {
    type: 'status',
    session: { id: SESSION_ID, state: 'active', mode: 'quick', hostDevice: { name: 'Studio PC' } },
    fps: 25,
    kbps: 900,
    rtt: 12,
    inputAllowed: true,
    inputUnavailable: false,
    captureUnavailable: false,
    transportReconnecting: false,
    hostLockRemaining: null,
    inputRecoveryState: 'idle',
    inputRecoverySupported: true,
    audioEnabled: false,
    audioUnavailable: false,
    monitors: { monitors: [], displayId: null, streamGeneration: null, switching: false, error: null },
    locale: 'en-US',
    ...fields,
  };
}

describe('viewer window', () => {
  const server = new PageServer();
  let browser: Browser;
  let context: BrowserContext;
  let main: Page;
  let viewer: Page;
  let cdp: CDPSession;
  let sequence = 0;

  const heard = () => main.evaluate(() => (window as unknown as StandIn).heard);
  const post = (message: unknown) => main.evaluate((m) => (window as unknown as StandIn).post(m), message);
  const clear = () => main.evaluate(() => void ((window as unknown as StandIn).heard.length = 0));
  /** The "input" events the viewer sent, in order. */
  const inputs = async () => (await heard()).filter((m) => m.type === 'input').map((m) => m.event as Record<string, unknown>);
  const keys = async () =>
    (await inputs())
      .filter((e) => e.type === 'key_down' || e.type === 'key_up' || e.type === 'text_input')
      .map((e) => (e.type === 'text_input' ? `text:${e.text}` : `${e.type}:${e.key_code}`));

  async function showFrame(fields: Record<string, unknown> = {}): Promise<number> {
    const frameSequence = ++sequence;
    const frame = await main.evaluate(makeFrame, { sequence: frameSequence, ...fields });
    await post(frame);
    await expect.poll(async () => (await heard()).some((m) => m.type === 'frame_ack' && m.frameSequence === frameSequence && m.decoded === true)).toBe(true);
    await viewer.waitForFunction(() => {
      const c = document.querySelector('canvas');
      return !!c && c.getBoundingClientRect().width > 0;
    });
    return frameSequence;
  }

  async function canvasCentre(): Promise<{ x: number; y: number }> {
    const box = (await viewer.getByRole('img', { name: 'Remote screen' }).boundingBox())!;
    return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  }

  /** A click on the picture: the surface takes the keyboard. */
  async function focusPicture(): Promise<void> {
    const { x, y } = await canvasCentre();
    await viewer.mouse.click(x, y);
    await viewer.waitForFunction(() => document.activeElement?.classList.contains('velto-remote-viewport') === true);
  }

  async function openViewer(): Promise<void> {
    await main.evaluate((s) => void ((window as unknown as StandIn).reply = s), status());
    viewer = await server.open(context, `/index.html?remote=${SESSION_ID}`, LABEL);
    cdp = await context.newCDPSession(viewer);
    await expect.poll(async () => (await heard()).some((m) => m.type === 'ready')).toBe(true);
    await viewer.bringToFront();
    await showFrame();
  }

  beforeAll(async () => {
    await server.start();
    browser = await launch({ locale: 'en-US' });
    context = await browser.newContext({ hasTouch: true, viewport: { width: 1280, height: 800 } });
    main = await server.open(context, '/index.html?controls=stand-in', 'main');
    await main.evaluate(standIn, SESSION_ID);
  });
  afterAll(async () => {
    await browser?.close();
    await server.stop();
  });
  beforeEach(async () => {
    if (!viewer || viewer.isClosed()) await openViewer();
    await post(status());
    await focusPicture();
    await clear();
  });

  it('reports the refused keyboard route and keeps capturing keys itself', async () => {
    await viewer.evaluate(() => window.dispatchEvent(new Event('blur')));
    await clear();
    await focusPicture();
    // The refusal of the route's "on" (its "off" after the blur is refused as well).
    await expect
      .poll(async () => (await heard()).find((m) => m.type === 'keyboard_diagnostic' && m.stage === 'error' && m.focused === true))
      .toMatchObject({ code: 'input_injection_failed' });
    const calls = server.callsOf('set_controller_keyboard_enabled');
    expect(calls.at(-1)).toMatchObject({ label: LABEL, args: { enabled: true } });
    await viewer.keyboard.press('ArrowLeft');
    await expect.poll(keys).toEqual(['key_down:37', 'key_up:37']);
  });

  it('Shift+A lets Shift go around the text; Ctrl+C goes as keys only', async () => {
    await viewer.keyboard.down('Shift');
    await viewer.keyboard.press('A');
    await viewer.keyboard.up('Shift');
    await expect.poll(keys).toEqual(['key_down:16', 'key_up:16', 'text:A', 'key_down:16', 'key_up:16']);
    await clear();
    await viewer.keyboard.down('Control');
    await viewer.keyboard.press('c');
    await viewer.keyboard.up('Control');
    await expect.poll(keys).toEqual(['key_down:17', 'key_down:67', 'key_up:67', 'key_up:17']);
  });

  it('a move before the press, one down and one up for two pointers holding left, a notch down is a negative delta_y', async () => {
    const { x, y } = await canvasCentre();
    await viewer.mouse.move(x - 40, y - 20);
    await viewer.mouse.down();
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x: x + 60, y: y + 30, id: 1 }] });
    await viewer.mouse.up();
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
    await expect.poll(async () => (await inputs()).filter((e) => e.type === 'mouse_button_up').length).toBe(1);
    const events = await inputs();
    const buttons = events.filter((e) => e.type === 'mouse_button_down' || e.type === 'mouse_button_up');
    expect(buttons).toEqual([
      { type: 'mouse_button_down', button: 'left' },
      { type: 'mouse_button_up', button: 'left' },
    ]);
    const down = events.findIndex((e) => e.type === 'mouse_button_down');
    expect(events[down - 1]).toMatchObject({ type: 'mouse_move' });
    const move = events[down - 1] as { x: number; y: number };
    expect(move.x).toBeGreaterThan(0);
    expect(move.x).toBeLessThan(0.5);
    const precise = (await heard()).filter((m) => m.type === 'input' && (m.event as { type: string }).type === 'mouse_button_down');
    expect(precise.every((m) => m.precise === true)).toBe(true);

    await clear();
    await viewer.mouse.wheel(0, 100);
    await expect.poll(async () => (await inputs()).find((e) => e.type === 'mouse_wheel')).toMatchObject({ delta_x: 0, delta_y: -1 });
  });

  it('a key held when the window loses focus is released then, and its later key-up sends nothing', async () => {
    await viewer.keyboard.down('ArrowRight');
    await expect.poll(keys).toEqual(['key_down:39']);
    await viewer.evaluate(() => window.dispatchEvent(new Event('blur')));
    await expect.poll(keys).toEqual(['key_down:39', 'key_up:39']);
    await viewer.keyboard.up('ArrowRight');
    await viewer.keyboard.press('Escape');
    await expect.poll(keys).toEqual(['key_down:39', 'key_up:39', 'key_down:27', 'key_up:27']);
  });

  it('with the close prompt open, a held key is still released but a new key press is refused', async () => {
    await viewer.keyboard.down('ArrowUp');
    await expect.poll(keys).toEqual(['key_down:38']);
    await server.requestClose(LABEL);
    await expect.poll(() => main.evaluate(() => (window as unknown as StandIn).confirmations.length)).toBe(1);
    const [request] = await main.evaluate(() => (window as unknown as StandIn).confirmations);
    expect(request).toMatchObject({ type: 'request', peer: 'Studio PC' });
    await expect.poll(keys).toEqual(['key_down:38', 'key_up:38']);
    await viewer.keyboard.up('ArrowUp');
    await focusPicture();
    await viewer.keyboard.down('ArrowDown');
    await expect
      .poll(async () => (await heard()).some((m) => m.type === 'input_pipeline_diagnostic' && m.boundary === 'viewer' && m.stage === 'error' && m.eventKind === 'key_down'))
      .toBe(true);
    expect(await keys()).toEqual(['key_down:38', 'key_up:38']);
    await viewer.keyboard.up('ArrowDown');
    // Declined: the viewer goes on, and the window stays.
    await main.evaluate((id) => (window as unknown as StandIn).answer(id, false), request!.id as string);
    await expect.poll(async () => {
      await clear();
      await focusPicture();
      await viewer.keyboard.press('ArrowDown');
      return (await keys()).includes('key_down:40');
    }).toBe(true);
    expect((await heard()).some((m) => m.type === 'close_confirmed')).toBe(false);
    expect(viewer.isClosed()).toBe(false);
  });

  it('audio that no status confirms within 5000 ms is turned off and shown unavailable', async () => {
    await post({ type: 'viewer_control', action: 'audio_on' });
    const dialog = viewer.getByRole('dialog', { name: 'Share computer audio' });
    await dialog.waitFor();
    await shot(viewer, 'viewer');
    await dialog.getByRole('button', { name: 'Play remote audio' }).click();
    await expect
      .poll(async () => (await heard()).some((m) => m.type === 'viewer_state' && m.audioPlaybackUnavailable === true), { timeout: 20000 })
      .toBe(true);
    const modes = (await heard()).filter((m) => m.type === 'audio_mode').map((m) => m.enabled);
    expect(modes.at(-1)).toBe(false);
  });

  it('shows the clipboard notice of the status over the picture until a status without it, in both languages', async () => {
    const notice = viewer.getByRole('status');
    for (const [locale, lang, text] of [
      ['en-US', 'en', 'The copied image is too large to share in this connection. It was not sent.'],
      ['tr-TR', 'tr', 'Kopyalanan görüntü bu bağlantıda paylaşılamayacak kadar büyük. Gönderilmedi.'],
    ] as const) {
      await post(status({ locale, clipboardNotice: 'identity.clipboardImageTooLarge' }));
      await expect.poll(() => notice.textContent()).toBe(text);
      await shot(viewer, 'viewer-clipboard-notice', lang);
    }
    // The picture keeps the keyboard and the input under the notice.
    await clear();
    await viewer.keyboard.press('ArrowRight');
    await expect.poll(keys).toEqual(['key_down:39', 'key_up:39']);
    await post(status({ clipboardNotice: null }));
    await expect.poll(() => notice.count()).toBe(0);
    // Only the notices the viewer knows are shown: once the status is applied (its
    // language shows), there is none.
    await post(status({ locale: 'tr-TR', clipboardNotice: 'identity.sessionEnded' }));
    await expect.poll(() => viewer.locator('main').getAttribute('aria-label')).not.toBe('Remote screen');
    expect(await notice.count()).toBe(0);
    await post(status());
  });

  it('follows the locale of the status (screenshot in Turkish)', async () => {
    await post(status({ locale: 'tr-TR' }));
    await post({ type: 'viewer_control', action: 'audio_on' });
    const dialog = viewer.getByRole('dialog');
    await dialog.waitFor();
    await expect.poll(() => dialog.locator('h2').textContent()).not.toBe('Share computer audio');
    await shot(viewer, 'viewer', 'tr');
    await dialog.getByRole('button').nth(1).click();
    await post(status());
  });

  // Last: from now on the viewer needs the current stream for every frame and input.
  it('a frame of an old stream generation is not shown once a status names a new one', async () => {
    const monitor = { id: 'd1', name: 'Display 1', left: 0, top: 0, width: 1280, height: 720, isPrimary: true };
    const monitors = (generation: string) => ({ monitors: [monitor], displayId: 'd1', streamGeneration: generation, switching: false, error: null });
    await post(status({ monitors: monitors('7d1f7b1e-0000-4000-8000-000000000001') }));
    await showFrame({ displayId: 'd1', streamGeneration: '7d1f7b1e-0000-4000-8000-000000000001' });
    await post(status({ monitors: monitors('7d1f7b1e-0000-4000-8000-000000000002') }));
    const old = ++sequence;
    await post(await main.evaluate(makeFrame, { sequence: old, displayId: 'd1', streamGeneration: '7d1f7b1e-0000-4000-8000-000000000001' }));
    const fresh = await showFrame({ displayId: 'd1', streamGeneration: '7d1f7b1e-0000-4000-8000-000000000002' });
    const acks = (await heard()).filter((m) => m.type === 'frame_ack').map((m) => m.frameSequence);
    expect(acks).toContain(fresh);
    expect(acks).not.toContain(old);
    // Input goes with the stream of the picture shown.
    await clear();
    await focusPicture();
    await viewer.keyboard.press('ArrowLeft');
    await expect.poll(async () => (await heard()).find((m) => m.type === 'input')).toMatchObject({ displayId: 'd1', streamGeneration: '7d1f7b1e-0000-4000-8000-000000000002' });
  });
});
