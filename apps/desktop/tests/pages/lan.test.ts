// The LAN application of window "main" in Chromium, against the fake native table's
// scripted LAN mode: a password share, a connect through a saved address by the
// keyboard, and the approval of an incoming request in a modal that holds the focus.
import { afterEach, beforeAll, afterAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { translate, type Locale } from '@velto/i18n';
import { launch, PageServer, shot, waitFor, type Browser } from './harness';

const FINGERPRINT = /^[0-9a-f]{64}$/;
const ALL = { input: true, text: true, image: true, file: true };

function inDialog(page: Page): Promise<boolean> {
  return page.evaluate(() => !!document.activeElement?.closest('[role="dialog"]'));
}

describe.each<[Locale, 'tr' | 'en']>([
  ['tr-TR', 'tr'],
  ['en-US', 'en'],
])('LAN application in Chromium (%s)', (locale, lang) => {
  const t = (key: string) => translate(locale, key);
  let browser: Browser;
  let server: PageServer;
  let errors: string[];

  beforeAll(async () => {
    browser = await launch({ locale });
  });
  afterAll(async () => {
    await browser?.close();
  });
  afterEach(async () => {
    expect(errors).toEqual([]);
    await server?.stop();
  });

  async function openLan(prepare?: (server: PageServer) => void): Promise<Page> {
    server = new PageServer({ dist: 'pages' });
    server.table.lanLaunch = true;
    prepare?.(server);
    await server.start();
    errors = [];
    const page = await server.open(browser.context, '/index.html', 'main');
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.getByRole('heading', { name: t('identity.lanMode'), exact: true }).waitFor();
    await waitFor(() => server.callsOf('lan_status').length > 0 && server.callsOf('lan_stop_requests').length > 0);
    return page;
  }

  it('shares this desktop with the approval set and shows the address and password', async () => {
    const page = await openLan();
    const share = page.getByRole('region', { name: t('identity.lanShare') });
    expect(await share.getByRole('combobox', { name: t('identity.lanLocalAddress') }).inputValue()).toBe('10.0.0.2');
    // The remote address follows the bind address's prefix while untouched.
    const connect = page.getByRole('region', { name: t('identity.lanConnect') });
    expect(await connect.getByRole('textbox', { name: t('identity.lanRemoteAddress') }).inputValue()).toBe('10.0.0.');
    await shot(page, 'lan-main', lang);

    await share.getByText(t('identity.clipboardAndFiles')).click();
    await share.getByRole('checkbox', { name: t('identity.clipboardImage') }).uncheck();
    await share.getByRole('button', { name: t('identity.lanStartShare') }).click();
    const open = page.getByRole('group', { name: t('identity.lanSharing') });
    await open.waitFor();
    const [call] = server.callsOf('lan_start_share');
    expect(call!.args).toEqual({
      bindIp: '10.0.0.2',
      deviceName: 'velto-test',
      port: 43897,
      permissions: { input: true, text: true, image: false, file: true },
      deviceId: expect.stringMatching(FINGERPRINT),
    });
    // The share started inside the desktop's sharing permission of the LAN scope.
    expect(server.callsOf('set_host_sharing_permission').map((c) => c.args)).toEqual([{ owner: 'lan', enabled: true }]);
    const shared = server.table.lan.share!;
    expect(await open.getByRole('textbox', { name: t('identity.password') }).inputValue()).toBe(shared.password);
    expect(await open.getByText('10.0.0.2:43897').count()).toBe(1);
    // An open share listens for requests on its own address.
    await waitFor(() => server.callsOf('lan_listen_requests').length === 1);
    expect(server.callsOf('lan_listen_requests')[0]!.args).toEqual({
      shareId: shared.id,
      bindIp: '10.0.0.2',
      deviceName: 'velto-test',
      deviceId: expect.stringMatching(FINGERPRINT),
    });
    await shot(page, 'lan-sharing', lang);

    await share.getByRole('button', { name: t('identity.lanStopShare') }).click();
    await share.getByRole('button', { name: t('identity.lanStartShare') }).waitFor();
    expect(server.callsOf('lan_stop').map((c) => c.args)).toEqual([{ shareId: shared.id }]);
    // With no share open the permission is given back.
    await waitFor(() => server.callsOf('set_host_sharing_permission').length === 2);
    expect(server.callsOf('set_host_sharing_permission')[1]!.args).toEqual({ owner: 'lan', enabled: false });
    await page.close();
  });

  it('connects by keys through the saved-address picker with the exact arguments', async () => {
    const page = await openLan();
    await page.evaluate(() => localStorage.setItem('velto.v2.lan-address-book', JSON.stringify([{ name: 'Office desk', ip: '10.0.0.7', port: 43900 }])));
    await page.reload();
    const connect = page.getByRole('region', { name: t('identity.lanConnect') });
    await connect.waitFor();
    const button = connect.getByRole('button', { name: t('identity.connect'), exact: true });

    await connect.getByRole('combobox', { name: t('identity.lanSavedSearch') }).focus();
    await page.keyboard.type('office');
    await page.keyboard.press('Enter');
    expect(await connect.getByRole('textbox', { name: t('identity.lanRemoteAddress') }).inputValue()).toBe('10.0.0.7');
    expect(await connect.getByRole('spinbutton', { name: t('identity.lanPort') }).inputValue()).toBe('43900');

    const password = connect.getByLabel(t('identity.password'), { exact: true });
    await password.focus();
    await page.keyboard.type('abcd234');
    // Seven characters keep it disabled; typing shows upper case.
    expect(await password.inputValue()).toBe('ABCD234');
    expect(await button.isDisabled()).toBe(true);
    await page.keyboard.type('5');
    expect(await button.isEnabled()).toBe(true);
    await button.focus();
    await page.keyboard.press('Enter');

    await page.getByRole('button', { name: t('identity.cancelRequest') }).waitFor();
    expect(await page.getByRole('status').filter({ hasText: t('identity.lanConnecting') }).count()).toBe(1);
    expect(server.callsOf('lan_connect').map((c) => c.args)).toEqual([
      { ip: '10.0.0.7', port: 43900, password: 'ABCD2345', deviceName: 'velto-test', deviceId: expect.stringMatching(FINGERPRINT) },
    ]);
    await shot(page, 'lan-connecting', lang);

    const operationId = server.table.lan.operationId;
    await page.getByRole('button', { name: t('identity.cancelRequest') }).click();
    await waitFor(() => server.callsOf('lan_stop').length === 1);
    expect(server.callsOf('lan_stop')[0]!.args).toEqual({ operationId });
    await page.close();
  });

  it('approval: the focus stays inside, Escape never approves, Enter accepts with the exact arguments', async () => {
    const page = await openLan();
    const session = await server.table.lan.openSession('host', { lanAccess: 'request', peerName: 'Ayşe’s laptop' });
    await server.table.lan.moveTo('pending', { requestCode: 'K7P2' });
    const dialog = page.getByRole('dialog', { name: t('identity.incomingConnection') });
    await dialog.waitFor();
    expect(await dialog.getByText('K7P2').count()).toBe(1);
    expect(await dialog.getByText('10.0.0.3').count()).toBe(1);
    expect(await inDialog(page)).toBe(true);
    // Window "main" was brought to the front for the request.
    const main = server.windows.get('main')!;
    expect(main.minimized).toBe(false);
    for (const name of ['giveInputControl', 'clipboardText', 'clipboardImage', 'clipboardFile']) {
      expect(await dialog.getByRole('checkbox', { name: t(`identity.${name}`) }).isChecked()).toBe(true);
    }
    await shot(page, 'lan-approval', lang);

    // Tab and Shift+Tab go round inside the dialog.
    for (let i = 0; i < 8; i += 1) {
      await page.keyboard.press('Tab');
      expect(await inDialog(page)).toBe(true);
    }
    for (let i = 0; i < 8; i += 1) {
      await page.keyboard.press('Shift+Tab');
      expect(await inDialog(page)).toBe(true);
    }
    await page.keyboard.press('Escape');
    expect(await dialog.isVisible()).toBe(true);
    expect(server.callsOf('lan_approve')).toEqual([]);

    // Files off by the keyboard, then Enter on the checkbox accepts.
    const file = dialog.getByRole('checkbox', { name: t('identity.clipboardFile') });
    await file.focus();
    await page.keyboard.press('Space');
    expect(await file.isChecked()).toBe(false);
    await page.keyboard.press('Enter');
    await dialog.waitFor({ state: 'detached' });
    expect(server.callsOf('lan_approve').map((c) => c.args)).toEqual([
      { connectionId: server.table.lan.connectionId, accept: true, permissions: { ...ALL, file: false }, confirmationCode: 'K7P2' },
    ]);
    expect(server.table.lan.phase).toBe('preparing');
    expect(server.table.lan.session!.id).toBe(session.id);
    await page.getByRole('status').filter({ hasText: t('identity.lanPreparing') }).first().waitFor();
    await page.close();
  });
});
