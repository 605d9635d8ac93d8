// Two LAN applications of the real shell over a veth pair: the host, launched into a
// network namespace of its own (10.x.y.1) with an X server of its own, opens a password
// share; the controller, in the test's namespace (10.x.y.2), types the host's address
// with real keys and asks for a connection by request. The host's approval shows the
// code the controller shows; once accepted, both sessions run: the host's runtime makes
// it active, and the controller shows its own session, which the native side lists
// among its connections. The controller's viewer shows the host's desktop, and a key
// typed into it with real keys reaches the witness X client on the host's display.
import { spawn, type ChildProcess } from 'node:child_process';
import { createInterface } from 'node:readline';
import { afterAll, beforeAll, describe, expect, it, onTestFailed } from 'vitest';
import { translate, type Locale } from '@velto/i18n';
import { launch, lineOf, run, WITNESS_EXE, type Instance } from './instance';
import { netnsPeer, type NetnsPeer } from './netns';
import { by, Roles } from './roles';
import { XInput } from './xinput';

const inTestEnv = process.env.VELTO_TEST_NET === '1' && !!process.env.DISPLAY;

/**
 * Waits in the page until the native side reports the session `role` holds in one of
 * the `wanted` phases, and answers that phase; a session that ended first answers
 * "ended:<its error>", so a failure names why it ended.
 */
const SESSION_PHASE = `
  const [role, wanted] = arguments;
  for (;;) {
    const s = await window.__VELTO__.invoke('lan_status', {});
    const entry = [s, ...(s.peers || [])].find((e) => e.role === role && e.session);
    if (entry && wanted.includes(entry.phase)) return entry.phase;
    if ((entry && entry.phase === 'ended') || (!entry && s.error)) return 'ended:' + ((entry && entry.error) || s.error);
    await new Promise((r) => setTimeout(r, 50));
  }`;

describe.skipIf(!inTestEnv)('two LAN applications over a veth pair (scripts/test-env --with=net,display,bus,wm)', () => {
  let peer: NetnsPeer;
  const started: Instance[] = [];
  let host: Instance;
  let controller: Instance;
  let locale: Locale = 'en-US';
  const t = (key: string) => translate(locale, key);

  beforeAll(async () => {
    peer = await netnsPeer();
    [host, controller] = await Promise.all([
      launch({ netns: peer, display: 'own', wm: true, args: ['--lan'] }),
      launch({ args: ['--lan'] }),
    ]);
    started.push(host, controller);
    // The host's desktop is one colour the controller's viewer must show.
    await run('xsetroot', ['-solid', '#2e8b57'], { ...process.env, DISPLAY: host.display });
    for (const app of started) {
      await app.driver.newSession();
      await app.driver.windowByLabel('main');
      expect(await app.driver.until<boolean>(`document.visibilityState === 'visible'`)).toBe(true);
    }
    locale = (await host.driver.execute<string>('return navigator.language;')).startsWith('tr') ? 'tr-TR' : 'en-US';
  }, 120000);
  let witness: ChildProcess | undefined;
  afterAll(async () => {
    witness?.kill('SIGKILL');
    for (const app of started) await app.stop();
    await peer?.drop();
  });

  it('a password share on 10.x.y.1 and a request from 10.x.y.2: both show the same code, and once accepted both sessions run', async () => {
    const hostUi = new Roles(host.driver);
    const ui = new Roles(controller.driver);
    // A failure says what each side showed and what its native side reported.
    onTestFailed(async () => {
      for (const [side, app] of [['host', host], ['controller', controller]] as const) {
        const seen = await app.driver
          .inPage<unknown>(
            `const s = await window.__VELTO__.invoke('lan_status', {});
             const alerts = [...document.querySelectorAll('[role="alert"], [role="status"]')].map((e) => e.textContent);
             return { alerts, phases: [s, ...(s.peers || [])].map((e) => [e.role, e.phase, e.error]) };`,
          )
          .catch((error: unknown) => String(error));
        const exit = await Promise.race([app.exited, Promise.resolve('running')]);
        console.error(`${side} (${exit}): ${JSON.stringify(seen)}\n${app.output().slice(-2000)}`);
      }
    });

    // The host's share binds its namespace's address, on the default port.
    const start = by('button', t('identity.lanStartShare'));
    await hostUi.waitUntil(start, '!el.disabled');
    expect(await hostUi.value(by('textbox', t('identity.lanLocalAddress')))).toBe(peer.address);
    await hostUi.click(start);
    // The open share's group holds its password, next to the address it listens on.
    const password = await host.driver.until<string>(`(document.querySelector('.velto-lan-open-share input') || {}).value`);
    expect(password).toMatch(/^[0-9A-Z]{8,}$/);
    expect(await host.driver.execute<string>(`return document.querySelector('.velto-lan-open-share code').textContent;`)).toBe(
      `${peer.address}:43897`,
    );
    await host.driver.shot('lan-host');

    // The controller types the host's address with real keys and asks by request.
    const keys = new XInput(controller.display);
    const remote = by('textbox', t('identity.lanRemoteAddress'));
    await ui.waitFor(remote);
    await keys.focus('main');
    await ui.focus(remote);
    await keys.key('ctrl+a');
    await keys.type(peer.address);
    await ui.waitUntil(remote, `el.value === ${JSON.stringify(peer.address)}`);
    await ui.click(by('button', t('identity.lanRequestConnect')));

    const dialog = t('identity.incomingConnection');
    await hostUi.waitFor(by('dialog', dialog));
    const hostCode = await host.driver.execute<string>(`return document.querySelector('.velto-lan-code-large').textContent;`);
    expect(hostCode).toMatch(/^[0-9A-Z]{4}$/);
    expect(await controller.driver.until<string>(`(document.querySelector('.velto-lan-compare .velto-lan-code') || {}).textContent`)).toBe(hostCode);
    // The request came from this side of the pair.
    expect(await hostUi.text(by('dialog', dialog))).toContain(peer.localAddress);
    await host.driver.shot('lan-approval');
    await controller.driver.shot('lan-request');

    await hostUi.click(by('button', t('identity.lanRequestAccept'), dialog));
    await hostUi.waitGone(by('dialog', dialog));
    // The host's runtime readies its side, which makes the session active on both ends;
    // the controller runs its own session from where the native side lists it.
    expect(await host.driver.inPage<string>(SESSION_PHASE, ['host', ['active']], 60000)).toBe('active');
    expect(await controller.driver.inPage<string>(SESSION_PHASE, ['controller', ['active']], 60000)).toBe('active');
    await ui.waitFor(by('region', t('identity.remoteDesktop')));
    expect(await controller.driver.inPage<string>(SESSION_PHASE, ['controller', ['active']])).toBe('active');
    await host.driver.shot('lan-active-host');
  }, 120000);

  it("the controller's viewer shows the host's desktop, a key typed into it reaches the host's focused window, and a controller that dies leaves the host with a lost connection", async () => {
    const sessionId = await controller.driver.inPage<string>(
      `const s = await window.__VELTO__.invoke('lan_status', {});
       return [s, ...(s.peers || [])].find((e) => e.role === 'controller' && e.session).session.id;`,
    );
    // The viewer window draws the host's frames: its corner shows the host's colour
    // (46, 139, 87), away from the windows open there.
    await controller.driver.windowByLabel(`remote-${sessionId}`, 60000);
    const painted = await controller.driver.until<boolean>(
      `(() => {
         const canvas = document.querySelector('canvas');
         if (!canvas || canvas.width < 64 || canvas.height < 64) return false;
         const px = canvas.getContext('2d').getImageData(canvas.width - 8, canvas.height - 8, 1, 1).data;
         return [46, 139, 87].every((c, i) => Math.abs(px[i] - c) <= 24);
       })()`,
      60000,
    );
    expect(painted).toBe(true);
    await controller.driver.shot('lan-viewer');

    // The witness X client on the host's display takes the host's keyboard focus.
    witness = spawn(WITNESS_EXE, [], { env: { ...process.env, DISPLAY: host.display }, stdio: ['ignore', 'pipe', 'inherit'] });
    await lineOf(witness.stdout!, (l) => l.includes('"ready"'));
    const typed: string[] = [];
    let wake = () => {};
    createInterface({ input: witness.stdout! }).on('line', (line) => {
      const seen = JSON.parse(line) as { kind: string; text?: string };
      if (seen.kind === 'key_press' && seen.text) typed.push(seen.text);
      wake();
    });
    await new XInput(host.display).focus('witness');
    // A key typed into the focused viewer's picture reaches the host's focused window.
    const keys = new XInput(controller.display);
    await keys.focus(`remote-${sessionId}`);
    // The picture takes the keys once it holds the page's focus (as after a click into it,
    // which would also click on the host's desktop).
    await controller.driver.execute(`document.querySelector('.velto-remote-viewport').focus(); return null;`);
    expect(
      await controller.driver.until<boolean>(`document.hasFocus() && document.activeElement === document.querySelector('.velto-remote-viewport')`),
    ).toBe(true);
    await keys.type('v');
    await new Promise<void>((resolve) => {
      wake = () => typed.includes('v') && resolve();
      wake();
    });
    expect(typed).toContain('v');

    // The controller ends without a word: the host tells its user the connection was lost.
    await controller.kill9();
    await new Roles(host.driver).waitFor(by('alert', t('identity.lanConnectionLost')), 60000);
  }, 120000);
});
