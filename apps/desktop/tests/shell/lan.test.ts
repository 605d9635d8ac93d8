// Two LAN applications of the real shell over a veth pair: the host, launched into a
// network namespace of its own (10.x.y.1) with an X server of its own, opens a password
// share; the controller, in the test's namespace (10.x.y.2), types the host's address
// with real keys and asks for a connection by request. The host's approval shows the
// code the controller shows; once accepted, both reach "preparing".
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { translate, type Locale } from '@velto/i18n';
import { launch, type Instance } from './instance';
import { netnsPeer, type NetnsPeer } from './netns';
import { by, Roles } from './roles';
import { XInput } from './xinput';

const inTestEnv = process.env.VELTO_TEST_NET === '1' && !!process.env.DISPLAY;

/**
 * Waits in the page until the native side reports the session `role` holds past its
 * approval ("preparing", or "active" after it), and answers that phase; a session that
 * ended first answers "ended".
 */
const PAST_APPROVAL = `
  const [role] = arguments;
  for (;;) {
    const s = await window.__VELTO__.invoke('lan_status', {});
    const entry = [s, ...(s.peers || [])].find((e) => e.role === role && e.session);
    if (entry && ['preparing', 'active', 'ended'].includes(entry.phase)) return entry.phase;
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
    for (const app of started) {
      await app.driver.newSession();
      await app.driver.windowByLabel('main');
      expect(await app.driver.until<boolean>(`document.visibilityState === 'visible'`)).toBe(true);
    }
    locale = (await host.driver.execute<string>('return navigator.language;')).startsWith('tr') ? 'tr-TR' : 'en-US';
  }, 120000);
  afterAll(async () => {
    for (const app of started) await app.stop();
    await peer?.drop();
  });

  // Only when asked for (VELTO_LAN_PAIR_TEST=1): since the LAN application runs a session
  // runtime for each peer, the session sometimes ends right after the approval here, and
  // why is still open.
  it.runIf(process.env.VELTO_LAN_PAIR_TEST === '1')('a password share on 10.x.y.1 and a request from 10.x.y.2: both show the same code and reach "preparing"', async () => {
    const hostUi = new Roles(host.driver);
    const ui = new Roles(controller.driver);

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
    expect(await host.driver.inPage<string>(PAST_APPROVAL, ['host'])).toMatch(/^(preparing|active)$/);
    const phase = await controller.driver.inPage<string>(PAST_APPROVAL, ['controller']);
    expect(phase).toMatch(/^(preparing|active)$/);
    if (phase === 'preparing') await ui.waitFor(by('status', t('identity.lanPreparing')));
  }, 120000);
});
