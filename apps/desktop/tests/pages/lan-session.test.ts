// LAN sessions of the LAN application in Chromium, against the fake native table's
// scripted LAN mode: a controller's active session, with a scripted host at the far end
// of its connection speaking the end-to-end channel, opens the real viewer page as window
// "remote-<id>", which draws the host's frames and sends its keys to the host; the
// indicator and the transfer window go with the session. The host's peer cards show the
// selected peer with its grants.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { translate, type Locale } from '@velto/i18n';
import { defineFloatingBarCommands, defineSessionWindowCommands } from '../support/fakeSessionWindows';
import { LanHostPeer } from '../support/lanHostPeer';
import { makeFrame } from '../support/viewerStandIn';
import { launch, PageServer, shot, waitFor, type Browser } from './harness';

const ALL = { input: true, text: true, image: true, file: true };

describe.each<[Locale, 'tr' | 'en']>([
  ['tr-TR', 'tr'],
  ['en-US', 'en'],
])('LAN sessions in Chromium (%s)', (locale, lang) => {
  const t = (key: string) => translate(locale, key);
  let browser: Browser;
  let server: PageServer;
  let errors: string[];
  let host: LanHostPeer | null = null;
  let bars: { attached: string[] };

  beforeAll(async () => {
    browser = await launch({ locale });
  });
  afterAll(async () => {
    await browser?.close();
  });
  afterEach(async () => {
    host?.close();
    host = null;
    expect(errors).toEqual([]);
    await server?.stop();
  });

  async function openLan(): Promise<Page> {
    server = new PageServer({ dist: 'pages' });
    server.table.lanLaunch = true;
    defineSessionWindowCommands(server.table, (label) => server.windows.has(label));
    bars = defineFloatingBarCommands(server.table, (label) => server.windows.get(label));
    for (const name of ['clear_file_receive_plan', 'set_file_transfer_session']) server.table.define(name, () => null);
    await server.start();
    errors = [];
    const page = await server.open(browser.context, '/index.html', 'main');
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.getByRole('heading', { name: t('identity.lanMode'), exact: true }).waitFor();
    await waitFor(() => server.callsOf('lan_status').length > 0);
    return page;
  }

  it('an active controller session draws the host\'s frames in its viewer, sends its keys to the host, and its windows go with it', async () => {
    const page = await openLan();
    const lan = server.table.lan;
    const connect = page.getByRole('region', { name: t('identity.lanConnect') });
    await connect.getByRole('textbox', { name: t('identity.lanRemoteAddress') }).fill('10.0.0.7');
    const password = connect.getByLabel(t('identity.password'), { exact: true });
    await password.fill('ABCD2345');
    await connect.getByRole('button', { name: t('identity.connect'), exact: true }).click();
    await waitFor(() => lan.operationId !== null);
    // The host took the password and approved: the session is active, and the host at the
    // far end of the connection answers the page's end-to-end handshake.
    const session = await lan.openSession('controller', { phase: 'active', permissions: ALL, peerName: 'Host desk' });
    const peer = new LanHostPeer(lan);
    host = peer;
    await peer.join();
    const remote = `remote-${session.id}`;
    const transfer = `transfer-${session.id}`;
    await waitFor(() => server.windows.has(remote));
    const viewer = server.windows.get(remote)!;
    expect(viewer.url).toBe(`/?remote=${session.id}`);
    expect(viewer.options).toMatchObject({ title: expect.stringContaining('Velto'), width: 1100, height: 760, visible: false });
    await viewer.loaded;
    // The viewer page answers "ready": it is shown and brought forward.
    await waitFor(() => viewer.visible);
    const card = page.getByRole('region', { name: t('identity.remoteDesktop') });
    await card.waitFor();
    expect(await card.getByText('Host desk').count()).toBe(1);

    // Frames of the host's screen, whole pictures as a host without patches sends them:
    // the viewer decodes each, and its acknowledgement comes back to the host, which
    // sends the next one only then.
    const { keyframe: _whole, ...frame } = await page.evaluate(makeFrame, {});
    for (let i = 0; i < 2; i += 1) {
      const sequence = peer.send(frame as { type: 'frame' });
      await waitFor(() => peer.received.some((p) => p.type === 'frame_ack' && p.frameSequence === sequence), 30000);
    }
    // The picture on screen is the host's: its size, and the pale panel (#f4f1e8) of the
    // test picture, give or take the JPEG.
    const screen = viewer.page!.getByRole('img', { name: t('identity.remoteDesktop') });
    await screen.evaluate((canvas: HTMLCanvasElement) =>
      new Promise<void>((done) => {
        const check = () => (canvas.width === 1280 && canvas.height === 720 ? done() : requestAnimationFrame(check));
        check();
      }),
    );
    const pixel = await screen.evaluate((canvas: HTMLCanvasElement) => [...canvas.getContext('2d')!.getImageData(200, 300, 1, 1).data.slice(0, 3)]);
    pixel.forEach((v, i) => expect(Math.abs(v - [244, 241, 232][i]!)).toBeLessThan(12));

    // Keys pressed in the viewer reach the host as input messages, sealed on the way:
    // the page's "/lan" carried nothing but the secure channel's own payloads.
    const box = (await screen.boundingBox())!;
    await viewer.page!.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    // The click gives the picture the keyboard.
    await viewer.page!.waitForFunction(() => document.activeElement?.classList.contains('velto-remote-viewport') === true);
    await viewer.page!.keyboard.press('ArrowLeft');
    await viewer.page!.keyboard.press('Enter');
    const keys = () =>
      peer.inputEvents()
        .filter((e) => e.type === 'key_down' || e.type === 'key_up')
        .map((e) => `${e.type}:${e.key_code}`);
    await waitFor(() => keys().length >= 4, 30000);
    expect(keys()).toEqual(['key_down:37', 'key_up:37', 'key_down:13', 'key_up:13']);
    expect(new Set(lan.sent.map((w) => (JSON.parse(w) as { payload: { type: string } }).payload.type))).toEqual(new Set(['secure_handshake', 'secure_record']));

    // The shared indicator comes up with the session, and the controller bar follows its viewer.
    await waitFor(() => server.windows.get('indicator-shared')?.visible === true && bars.attached.includes(session.id));
    // The typed password goes a little after the session became active.
    await page.waitForFunction(() => {
      const field = [...document.querySelectorAll<HTMLInputElement>('input.velto-lan-password')].find((el) => !el.readOnly);
      return field?.value === '';
    });
    expect(await password.inputValue()).toBe('');
    await shot(page, 'lan-active-controller', lang);
    await shot(viewer.page!, 'lan-viewer', lang);

    await card.getByRole('button', { name: t('identity.fileTransfer') }).click();
    await waitFor(() => server.windows.has(transfer));
    expect(server.windows.get(transfer)!.options).toMatchObject({ width: 660, height: 580, parent: remote });
    expect(server.windows.get(transfer)!.url).toBe(`/?transfer=${session.id}`);

    await lan.closeConnection('lan_connection_closed');
    await waitFor(() => [remote, transfer, 'indicator-shared', 'controls-shared'].every((label) => !server.windows.has(label)));
    await page.getByRole('alert').filter({ hasText: t('identity.lanConnectionLost') }).waitFor();
    await page.close();
  });

  it('the host shows the selected peer card with its grants, and a revoked grant sends all four', async () => {
    const page = await openLan();
    // No controller answers here: the peers' runtimes hold at their first native step, so
    // their sessions stay active while the cards are examined.
    server.table.define('set_session_topology', ({ args }) => ((args.payload as { leaseMs?: unknown } | null)?.leaseMs === 0 ? null : new Promise(() => undefined)));
    const lan = server.table.lan;
    const peerSession = (n: number) => ({
      id: `0000000${n}-0000-4000-8000-000000000000`,
      hostLoginId: 'a'.repeat(64),
      controllerLoginId: `${n}`.repeat(64),
      mode: 'lan' as const,
      lanAccess: 'password' as const,
      state: 'active' as const,
      reason: null,
      createdAt: Date.now(),
      expiresAt: Date.now() + 900000,
      startedAt: Date.now() - 65000,
      hostDevice: { id: 'a'.repeat(64), name: 'Host desk', ip: '10.0.0.2' },
      controllerDevice: { id: `${n}`.repeat(64), name: `Laptop ${n}`, ip: `10.0.0.${10 + n}` },
    });
    for (const n of [1, 2]) {
      await lan.addPeer({
        phase: 'active',
        session: peerSession(n) as never,
        login: { id: 'a'.repeat(64) },
        permissions: ALL,
        leaseMs: 8000,
        peerName: `Laptop ${n}`,
      });
    }
    const first = page.getByRole('region', { name: 'Laptop 1' });
    await first.waitFor();
    // Only the selected card shows; it is drawn in the selection colours.
    expect(await page.getByRole('region', { name: 'Laptop 2' }).count()).toBe(0);
    const colours = await first.evaluate((el) => {
      const s = getComputedStyle(el);
      return [s.borderTopColor, s.backgroundColor];
    });
    expect(colours).toEqual(['rgb(23, 98, 181)', 'rgb(241, 246, 254)']);
    for (const name of ['giveInputControl', 'clipboardText', 'clipboardImage', 'clipboardFile']) {
      expect(await first.getByRole('checkbox', { name: t(`identity.${name}`) }).isChecked()).toBe(true);
    }
    await shot(page, 'lan-peer-cards', lang);

    await first.getByRole('checkbox', { name: t('identity.clipboardFile') }).uncheck({ force: true }).catch(() => undefined);
    await waitFor(() => server.callsOf('lan_set_permissions').length === 1);
    expect(server.callsOf('lan_set_permissions')[0]!.args).toEqual({ sessionId: peerSession(1).id, permissions: { ...ALL, file: false } });
    await page.close();
  });
});
