// An online session between two real instances, end to end: the host's velto_pages on
// an X server of its own shows the witness's test card; the controller's, on another
// with openbox, connects through the stand-in control server's relay. The screen goes
// one way (the card in the controller's viewer, as the X server holds the viewer's
// window), the input the other (xdotool on the controller's display into the viewer,
// recorded by the witness on the host's display). The stand-in logs every relayed frame:
// nothing but the sealed channel's messages cross it. Then the faults: a dropped socket
// (1006) resumes without a new handshake; a 1008 "session_revoked" ends both sides; the
// controller killed with SIGKILL leaves the host to end on its lease and stop capturing;
// alt+F4 on the viewer, confirmed, ends the session once. The second set-up is done by
// keyboard alone, as the release program is driven.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { FrameEntry } from '../standin/index.mjs';
import { run, XTOOL_EXE } from './instance';
import { HOST_SIZE, MAGENTA, QUADRANTS, RED, SCREENSHOTS, startPair, trace, type Connected, type Pair, type WitnessEvent } from './onlinePair';
import { by } from './roles';
import { join } from 'node:path';

const inTestEnv = process.env.VELTO_TEST_NET === '1' && !!process.env.DISPLAY;
const TYPED = 'Velto e2e 1';
const JPEG_TOLERANCE = 28;

const near = (a: number[], b: number[], tolerance = JPEG_TOLERANCE) => a.every((c, i) => Math.abs(c - b[i]!) <= tolerance);

describe.skipIf(!inTestEnv)('an online session of two instances through the relay (scripts/test-env --with=net,display,bus)', { timeout: 180000 }, () => {
  let pair: Pair;
  let session: Connected;
  const xdo = (display: string, ...args: string[]) => run('xdotool', args, { ...process.env, DISPLAY: display });
  const onController = (...args: string[]) => xdo(pair.controller.display, ...args);

  /** Relayed text frames of the stand-in's signaling sockets, parsed. */
  const relayed = (from = 0) =>
    pair.standin.log
      .frames((f: FrameEntry) => f.socket === 'signaling' && typeof f.text === 'string')
      .slice(from)
      .map((f) => ({ frame: f, message: JSON.parse(f.text!) as { type?: string; payload?: { type?: string; data?: string } } }));

  const inHostMain = async <T,>(body: string, args: unknown[] = [], timeoutMs?: number) => {
    await pair.host.driver.windowByLabel('main');
    return pair.host.driver.inPage<T>(body, args, timeoutMs);
  };
  const inControllerMain = async <T,>(body: string, args: unknown[] = []) => {
    await pair.controller.driver.windowByLabel('main');
    return pair.controller.driver.inPage<T>(body, args);
  };
  const history = (side: 'host' | 'controller', sessionId: string) =>
    (side === 'host' ? inHostMain : inControllerMain)<string[]>(
      `return JSON.parse(localStorage.getItem('velto.v2.audit') || '[]').filter((e) => e.sessionId === arguments[0]).map((e) => e.event);`,
      [sessionId],
    );

  /** Clicks host pixel (x, y) in the viewer and answers the witness's press. */
  const clickAt = async (x: number, y: number, button = 1) => {
    const from = pair.witness.events.length;
    const point = await pair.screenPoint(session.viewer, x, y);
    const sent = () => pair.standin.log.frames((f) => f.direction === 'in' && f.loginId === pair.controllerLogin()).length;
    const before = sent();
    await onController('mousemove', '--sync', String(point.x), String(point.y), 'click', String(button));
    return pair.witness.next((e) => e.kind === 'button_press' && e.button === button, from).catch(async (error: unknown) => {
      trace(`click at ${JSON.stringify(point)}: ${sent() - before} frames from the controller since; pointer ${await onController('getmouselocation')}`);
      await run(XTOOL_EXE, ['shot', join(SCREENSHOTS, 'shell-e2e-trace-controller-screen.png')], { ...process.env, DISPLAY: pair.controller.display });
      await run(XTOOL_EXE, ['shot', join(SCREENSHOTS, 'shell-e2e-trace-host-screen.png')], { ...process.env, DISPLAY: pair.host.display });
      throw error;
    });
  };

  /**
   * Waits until the host applies the controller's input: the host drops input (it never
   * replays it) until its own record of the session is active and its input lease is
   * granted, which may come after the first frame. Each try moves the pointer to another
   * point of the viewer and waits for the witness to see that motion.
   */
  const hostTakesInput = async () => {
    const from = pair.witness.events.length;
    const tried: number[] = [];
    // A motion of any try counts, however late it comes.
    const reached = (e: WitnessEvent) => e.kind === 'motion' && Math.abs(e.y - 700) <= 2 && tried.some((x) => Math.abs(e.x - x) <= 2);
    for (let i = 0; i < 30; i += 1) {
      const x = 800 + 10 * i;
      tried.push(x);
      const point = await pair.screenPoint(session.viewer, x, 700);
      await onController('mousemove', '--sync', String(point.x), String(point.y));
      if (await pair.witness.next(reached, from, 1500).catch(() => null)) return;
    }
    throw new Error('the host never applied the controller\'s input');
  };

  /**
   * A new session under a new share: a controller approved once in a share comes in again
   * without a dialog, so the host stops sharing first (by keyboard too in that mode) and
   * the new share asks its user again.
   */
  const connectAgain = async (mode: 'driver' | 'keyboard') => {
    const stop = by('button', pair.t('identity.stopShare'));
    await pair.host.driver.windowByLabel('main');
    if (await pair.hostUi.exists(stop)) {
      if (mode === 'driver') {
        await pair.hostUi.click(stop);
      } else {
        await pair.hostKeys.focus('main');
        for (let i = 0; i < 40 && (await pair.hostUi.focusedName()) !== stop.name; i += 1) await pair.hostKeys.key('Tab');
        expect(await pair.hostUi.focusedName()).toBe(stop.name);
        await pair.hostKeys.key('Return');
      }
      await pair.hostUi.waitFor(by('button', pair.t('identity.resumeShare')), 30000);
    }
    return pair.connect(mode);
  };

  beforeAll(async () => {
    pair = await startPair();
    session = await pair.connect('driver');
  }, 240000);
  afterAll(async () => {
    await pair?.stop();
  }, 120000);

  it('the viewer shows the host\'s card: its quadrants in an XGetImage of the viewer', async () => {
    // The first picture: the canvas takes the host's size once a frame was decoded.
    await pair.controller.driver.windowByLabel(session.viewer, 30000);
    const first = await pair.controller.driver.until<number>(
      `(() => { const c = document.querySelector('canvas'); return c && c.width === ${HOST_SIZE.width} && c.height === ${HOST_SIZE.height} ? Date.now() : 0; })()`,
      45000,
    );
    expect(first).not.toBeNull();
    console.log(`figure e2e_approval_to_first_frame_ms ${first! - session.approvedAt} ms`);
    expect(await pair.viewerShows(session.viewer, QUADRANTS, 45000)).not.toBeNull();

    const file = join(SCREENSHOTS, 'shell-e2e-controller-viewer.png');
    const { picture, canvas } = await pair.viewerPicture(session.viewer, file);
    const sample = (x: number, y: number) =>
      picture.at(Math.round(canvas.left + ((x + 0.5) * canvas.width) / HOST_SIZE.width), Math.round(canvas.top + ((y + 0.5) * canvas.height) / HOST_SIZE.height));
    for (const [x, y, rgb] of QUADRANTS) expect(sample(x, y), `host pixel ${x},${y}`).toSatisfy((px: number[]) => near(px, rgb));

    await run(XTOOL_EXE, ['shot', join(SCREENSHOTS, 'shell-e2e-host-screen.png')], { ...process.env, DISPLAY: pair.host.display });
  });

  it('after a click in the viewer the square shows at the mapped point in a later frame', async () => {
    const file = join(SCREENSHOTS, 'shell-e2e-controller-viewer.png');
    await hostTakesInput();
    const press = await clickAt(600, 300);
    expect(Math.abs(press.x - 600)).toBeLessThanOrEqual(2);
    expect(Math.abs(press.y - 300)).toBeLessThanOrEqual(2);
    // The square is 40 px around the click; the quadrant beside it is still red.
    expect(await pair.viewerShows(session.viewer, [[600, 285, MAGENTA], [585, 300, MAGENTA], [450, 400, RED]], 30000)).not.toBeNull();
    await pair.viewerPicture(session.viewer, file);
  });

  // One wheel notch in the viewer goes to the host as one notch: one click of button 4.
  it('moves, a left click at (1500, 300), a right click and a wheel notch reach the witness in order', async () => {
    const from = pair.witness.events.length;
    for (const [x, y] of [[400, 400], [900, 500], [1400, 320]] as const) {
      const point = await pair.screenPoint(session.viewer, x, y);
      await onController('mousemove', '--sync', String(point.x), String(point.y));
      const moved = await pair.witness.next((e) => e.kind === 'motion' && Math.abs(e.x - x) <= 2 && Math.abs(e.y - y) <= 2, from);
      expect(moved).toBeDefined();
    }
    trace('moved');
    const left = await clickAt(1500, 300, 1);
    trace('left click');
    expect([left.x, left.y].map((v, i) => Math.abs(v - [1500, 300][i]!))).toSatisfy((d: number[]) => d.every((v) => v <= 2));
    // Elsewhere: `xdotool mousemove --sync` to where the pointer already is waits for a
    // motion that never comes.
    await clickAt(1540, 300, 3);
    trace('right click');
    await onController('click', '4');
    await pair.witness.next((e) => e.kind === 'button_press' && e.button === 4, from);
    trace('wheel');
    const buttons = pair.witness.events
      .slice(from)
      .filter((e) => e.kind === 'button_press' || e.kind === 'button_release')
      .map((e) => `${e.kind === 'button_press' ? '+' : '-'}${e.button}`);
    expect(buttons).toEqual(['+1', '-1', '+3', '-3', '+4', '-4']);
  });

  it('typed text arrives as that text, Shift+A as "A"; a key held when the viewer loses focus is released on the host', async () => {
    await hostTakesInput();
    await pair.focusWitness();
    const keys = pair.controllerKeys;
    await keys.focus(session.viewer);
    const typed = (from: number) =>
      pair.witness.events
        .slice(from)
        .filter((e) => e.kind === 'key_press')
        .map((e) => e.text ?? '')
        .join('');
    let from = pair.witness.events.length;
    await keys.type(TYPED);
    await pair.witness.next((e) => e.kind === 'key_release' && e.keysym === '1'.charCodeAt(0), from);
    expect(typed(from)).toBe(TYPED);

    from = pair.witness.events.length;
    await keys.key('shift+a');
    await pair.witness.next((e) => e.kind === 'key_release' && (e.keysym === 0x41 || e.keysym === 0x61), from);
    expect(typed(from)).toBe('A');

    from = pair.witness.events.length;
    await onController('keydown', 'b');
    const pressed = await pair.witness.next((e) => e.kind === 'key_press' && e.text === 'b', from);
    // Focus leaves the viewer for the controller's main window with the key still down.
    await keys.focus('main');
    const released = await pair.witness.next((e) => e.kind === 'key_release' && e.keycode === pressed.keycode, from);
    expect(released.keycode).toBe(pressed.keycode);
    await onController('keyup', 'b');
    await keys.focus(session.viewer);
  });

  it('inside the sealed channel: only handshake and sealed records cross the relay; both sides show one code', async () => {
    const forbidden = [TYPED, 'mouse_move', 'jpegBase64'];
    const data = relayed().filter(({ message }) => message.type === 'data' && message.payload);
    expect(data.length).toBeGreaterThan(0);
    const types = new Set(data.map(({ message }) => message.payload!.type));
    expect([...types].sort()).toEqual(['secure_handshake', 'secure_record']);
    for (const { frame, message } of relayed()) {
      for (const word of forbidden) expect(frame.text!.includes(word), `${word} in a relayed frame`).toBe(false);
      const record = message.payload?.data;
      if (typeof record === 'string') {
        const opened = Buffer.from(record, 'base64').toString('latin1');
        for (const word of forbidden) expect(opened.includes(word), `${word} in a record`).toBe(false);
      }
    }

    const codes = await Promise.all(
      [pair.host, pair.controller].map(async (app) => {
        await app.driver.windowByLabel('main');
        const pending = await app.driver.inPage<{ sessionId: string; comparisonCode?: string; code?: string }[]>(
          `return await window.__VELTO__.invoke('peer_pending', {});`,
        );
        return pending.filter((p) => p.sessionId === session.sessionId).map((p) => p.comparisonCode);
      }),
    );
    expect(codes[0]).toHaveLength(1);
    expect(codes[0]![0]).toMatch(/\S/);
    expect(codes[1]).toEqual(codes[0]);

  });

  it('the controller\'s route reads as the server\'s', async () => {
    // The session's route, as the controller's floating controls show it.
    await pair.controller.driver.windowByLabel('controls-shared', 30000);
    const expand = by('button', pair.t('identity.showControlPanel'));
    if (await pair.controllerUi.exists(expand)) await pair.controllerUi.click(expand);
    // The route sits in the panel's connection information.
    const info = by('button', pair.t('identity.controlConnectionInfo'));
    await pair.controllerUi.waitFor(info, 30000);
    await pair.controllerUi.click(info);
    const route = `${pair.t('identity.transportLabel')}: ${pair.t('identity.transportWss')}`;
    expect(await pair.controller.driver.until<boolean>(`[...document.querySelectorAll('p')].some((p) => p.textContent.startsWith(${JSON.stringify(route)}))`, 30000)).toBe(true);
  });

  it('a dropped socket (1006) on both sides resumes without a new handshake, and the sealed records flow again', async () => {
    const before = relayed().length;
    const sockets = [pair.hostLogin(), pair.controllerLogin()].flatMap((loginId) => pair.standin.sockets.list({ kind: 'signaling', loginId, open: true }));
    expect(sockets).toHaveLength(2);
    for (const socket of sockets) socket.terminate();
    for (const loginId of [pair.hostLogin(), pair.controllerLogin()]) {
      await pair.standin.sockets.waitFor((s) => s.kind === 'signaling' && s.loginId === loginId && s.authenticated && !s.closed && !sockets.includes(s));
    }
    // Both sides speak again on the new sockets: the controller's heartbeat is answered.
    await expect
      .poll(() => relayed(before).filter(({ frame, message }) => frame.direction === 'in' && frame.loginId === pair.hostLogin() && message.payload?.type === 'secure_record').length, { timeout: 30000 })
      .toBeGreaterThan(0);
    // Input works again once the host streams under its new stream generation and the
    // controller's viewer took that stream's first picture: input aimed at the old one is
    // dropped on purpose.
    await hostTakesInput();
    const press = await clickAt(1000, 720);
    expect(Math.abs(press.x - 1000)).toBeLessThanOrEqual(2);
    expect(Math.abs(press.y - 720)).toBeLessThanOrEqual(2);
    const after = relayed(before).filter(({ message }) => message.type === 'data').map(({ message }) => message.payload?.type);
    expect(after).toContain('secure_record');
    expect(after).not.toContain('secure_handshake');
  });

  it('a 1008 "session_revoked" ends both sides with that reason', async () => {
    const notice = `${pair.t('identity.disconnected')}: ${pair.t('identity.errors.session_revoked')}`;
    // As a server revokes a session: it ends it with that reason and closes both sockets so.
    pair.standin.model.endSession(session.sessionId, 'session_revoked');
    for (const loginId of [pair.hostLogin(), pair.controllerLogin()]) {
      for (const socket of pair.standin.sockets.list({ kind: 'signaling', loginId, open: true })) socket.close(1008, 'session_revoked');
    }
    for (const app of [pair.host, pair.controller]) {
      await app.driver.windowByLabel('main');
      const shown = await app.driver.until<boolean>(`document.body.textContent.includes(${JSON.stringify(notice)})`, 45000);
      if (!shown) trace(`no notice: ${(await app.driver.execute<string>('return document.body.textContent;')).slice(0, 1200)}`);
      expect(shown).toBe(true);
    }
  });

  it('by keyboard alone the set-up passes again', async () => {
    session = await connectAgain('keyboard');
    expect(await pair.viewerShows(session.viewer, QUADRANTS, 45000)).not.toBeNull();
  });

  it('alt+F4 on the viewer, confirmed, ends the session once; both histories hold "started" and "ended"', async () => {
    const ends = () => pair.standin.log.requests((r) => r.method === 'POST' && r.path === `/v2/sessions/${session.sessionId}/end`);
    await pair.controllerKeys.focus(session.viewer);
    await pair.controllerKeys.key('alt+F4');
    // The confirmation's own button: the desk has an "end" button of that name as well.
    const confirm = by('button', pair.t('identity.endSession'), pair.t('identity.endSession'));
    await pair.controller.driver.windowByLabel('main');
    await pair.controllerUi.waitFor(by('dialog', pair.t('identity.endSession')), 30000);
    await pair.controllerUi.click(confirm);
    await expect.poll(() => ends().length, { timeout: 30000 }).toBe(1);
    await expect.poll(() => pair.standin.model.sessions.get(session.sessionId)!.state, { timeout: 30000 }).toBe('ended');
    for (const side of ['host', 'controller'] as const) {
      await expect.poll(() => history(side, session.sessionId), { timeout: 30000 }).toEqual(expect.arrayContaining(['started', 'ended']));
    }
    expect(ends()).toHaveLength(1);
    session = await connectAgain('driver');
    expect(await pair.viewerShows(session.viewer, QUADRANTS, 45000)).not.toBeNull();
  });

  // The controller no longer renews anything once killed: a server ends the session when
  // the controller's lease runs out. The stand-in keeps no such clock, so the case ends
  // the session there as "lease_expired" once the controller's sockets are gone; the
  // host learns it from its own poll, as it would from a server.
  it('kill -9 of the controller: the host ends on its lease, its input stays still and capture stops', async () => {
    if (pair.standin.model.sessions.get(session.sessionId)!.state !== 'active') {
      session = await connectAgain('driver');
      expect(await pair.viewerShows(session.viewer, QUADRANTS, 45000)).not.toBeNull();
    }
    const held = pair.standin.sockets.list({ kind: 'signaling', loginId: pair.controllerLogin(), open: true });
    expect(held.length).toBeGreaterThan(0);
    const killedAt = Date.now();
    await pair.controller.kill9();
    for (const socket of held) await pair.standin.sockets.waitFor((h) => h === socket && h.closed);
    pair.standin.model.endSession(session.sessionId, 'lease_expired');
    // Capture stops once the host's run is cleaned up: the frame pull then fails.
    const stopped = await inHostMain<number>(
      `const [id] = arguments;
       for (const end = Date.now() + 45000; Date.now() < end; ) {
         try { await window.__VELTO__.invoke('next_screen_frame', { sessionId: id }); }
         catch (e) { return Date.now(); }
         await new Promise((r) => setTimeout(r, 50));
       }
       throw new Error('capture still answers');`,
      [session.sessionId],
      50000,
    );
    console.log(`figure e2e_kill_to_capture_stop_ms ${stopped - killedAt} ms`);
    await expect.poll(() => history('host', session.sessionId), { timeout: 30000 }).toEqual(expect.arrayContaining(['started', 'ended']));
    // Nothing reached the witness since the end: the next event it sees is a local marker.
    const from = pair.witness.events.length;
    await xdo(pair.host.display, 'mousemove', '--sync', '77', '77');
    const marker = await pair.witness.next((e) => e.kind === 'motion' && e.x === 77 && e.y === 77, from);
    expect(pair.witness.events.slice(from, pair.witness.events.indexOf(marker))).toEqual([]);
    const bridge = await inHostMain<string>(
      `try { await window.__VELTO__.invoke('open_host_input_bridge', { sessionId: arguments[0] }); return 'opened'; } catch (e) { return String(e && (e.code || e.message || e)); }`,
      [session.sessionId],
    );
    expect(bridge).toMatch(/input_session_expired|permission_denied/);
  });
});
